#pragma once

#include "account/Recording.h"
#include "screens/Kit.h"

#include <QDateTime>
#include <QString>

#include <optional>

class QLabel;

namespace mr {

namespace kit {
class ElidedLabel;
class SymbolView;
}  // namespace kit

// The instant of a server time: an internet date-time with or without
// fractional seconds and with a zone ("Z" or an offset), or the same without a
// zone, read as UTC. Absent for anything else.
std::optional<QDateTime> parseServerTime(const QString& text);

// "m:ss" below an hour, else "h:mm:ss"; whole seconds, truncated.
QString formatDuration(qint64 milliseconds);
// "d MMM" of the instant in the local time zone and the current locale; "--"
// when absent; the first 10 characters of a text that is no server time.
QString formatShortDate(const std::optional<QString>& text);
// How long before `now` the instant was: "Just now" (also for the future),
// "Nm ago", "Nh ago", "Nd ago", and "" from 7 days on or for an unreadable text.
QString relativeAge(const std::optional<QString>& text, const QDateTime& now);
// The language codes split at ",", blanks trimmed, upper-cased, joined by " / ".
QString languagesText(const QString& language);
// `ai_title` when present (even empty), else the file name.
QString recordingTitle(const Recording& recording);
// The recording's page: the base without "/" at either end, then "/recording/"
// and the batch id (with "?type=batch") or the id, as one percent-encoded segment.
QString recordingLink(const Recording& recording, const QString& serverURL);

// One row of the uploaded recordings: status badge, title, meta line (duration,
// languages, speakers), date and age, and an arrow that lights up under the
// pointer. A click opens the recording's page in the browser.
//
// Main thread only. The texts are computed when the row is built (the list
// builds its rows afresh at every load).
class RecordingRow : public kit::PlainButton {
    Q_OBJECT
public:
    RecordingRow(Recording recording, QString serverURL, const QDateTime& now, QWidget* parent = nullptr);

    // The click action: opens recordingLink() in the browser.
    void openInBrowser();

    const Recording& recording() const { return recording_; }
    bool hovering() const { return isHovered(); }

    // The parts tests read.
    QString badgeSymbol() const { return badgeSymbol_; }
    QColor badgeColor() const { return badgeColor_; }
    QString titleText() const;
    // The meta line's items in order: "clock <duration>", "<languages>", "person.2 <n>".
    QStringList metaItems() const { return metaItems_; }
    QString dateText() const;
    QString ageText() const;
    kit::SymbolView* arrow() const { return arrow_; }

protected:
    void paintEvent(QPaintEvent*) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    void updateHover();

    Recording recording_;
    QString serverURL_;
    QColor badgeColor_;
    QString badgeSymbol_;
    kit::ElidedLabel* title_ = nullptr;
    QLabel* date_ = nullptr;
    QLabel* age_ = nullptr;
    kit::SymbolView* arrow_ = nullptr;
    QStringList metaItems_;
};

}  // namespace mr
