/*
 * Turns one recording from the server into a clickable row with a status badge, title, details,
 * date and age. The free functions parse and format the values, and give a placeholder, the raw
 * text or an empty text where a value is missing or malformed. The constructor calls them once, so
 * the age is measured against the `now` it was given and does not advance with time. After that
 * hovering changes the colours, and a click builds the recording's link and opens it in the
 * browser.
 */
#include "screens/RecordingRow.h"

#include "screens/BrowserLink.h"
#include "screens/Symbols.h"
#include "screens/Theme.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QPainter>
#include <QRegularExpression>
#include <QTimeZone>
#include <QUrl>
#include <QVBoxLayout>

namespace mr {

using namespace Qt::StringLiterals;

namespace {

const QString kAccessibleRecording = u"Recording: "_s;
const QString kNoDate = u"--"_s;
const QString kJustNow = u"Just now"_s;
const QString kBatchQuery = u"?type=batch"_s;
const QString kRecordingPath = u"/recording/"_s;

constexpr qint64 kHourMs = 3'600'000;
// The limits of relativeAge() in minutes: 24 × 60 = 1440 for a day and 7 × 1440 = 10080 for a
// week.
constexpr qint64 kMinutesPerHour = 60;
constexpr qint64 kMinutesPerDay = 1440;
constexpr qint64 kMinutesPerWeek = 10080;

// A small circle of the status colour with the status symbol on it.
class StatusBadge : public QWidget {
public:
    StatusBadge(const QString& symbol, const QColor& color, QWidget* parent = nullptr)
        : QWidget(parent), symbol_(symbol), color_(color) {
        setFixedSize(30, 30);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        // No outline: a pen along rect() would lie half outside the widget and be cut off.
        p.setPen(Qt::NoPen);
        p.setBrush(theme::withOpacity(color_, 0.15));
        p.drawEllipse(rect());
        const int box = symbols::boxForFontSize(11);
        const QPixmap mark = symbols::pixmap(symbol_, box, color_, devicePixelRatioF());
        p.drawPixmap(QRect((width() - box) / 2, (height() - box) / 2, box, box), mark);
    }

private:
    QString symbol_;
    QColor color_;
};

// A symbol in a font's size beside a text, for the meta line.
QWidget* symbolLabel(const QString& symbol, const QString& text, const QFont& font) {
    auto* item = new QWidget;
    auto* h = new QHBoxLayout(item);
    h->setContentsMargins(0, 0, 0, 0);
    h->setSpacing(3);
    // The font must have its size set in pixels; for one set in points pixelSize() returns -1.
    h->addWidget(new kit::SymbolView(symbol, symbols::boxForFontSize(font.pixelSize()), theme::secondary()), 0,
                 Qt::AlignVCenter);
    auto* label = kit::makeLabel(text, font, theme::secondary());
    label->setTextFormat(Qt::PlainText);
    h->addWidget(label, 0, Qt::AlignVCenter);
    return item;
}

}  // namespace

// Reads a date and time with optional fraction and zone, and returns it in UTC:
// 2024-03-05T10:20:30.5+02:00 becomes 08:20:30.500 on that day. The fraction is cut or padded to
// three digits, so .5 means 500 ms and .123456 means 123. A text of another form gives nullopt.
std::optional<QDateTime> parseServerTime(const QString& text) {
    static const QRegularExpression kForm(
        uR"(^(\d{4})-(\d{2})-(\d{2})[Tt](\d{2}):(\d{2}):(\d{2})(?:\.(\d+))?(?:([Zz])|([+-])(\d{2}):(\d{2}))?$)"_s);
    const QRegularExpressionMatch m = kForm.match(text);
    if (!m.hasMatch()) return std::nullopt;
    const QDate date(m.captured(1).toInt(), m.captured(2).toInt(), m.captured(3).toInt());
    // Fractions finer than a millisecond are dropped.
    const int millis = m.hasCaptured(7) ? m.captured(7).left(3).leftJustified(3, u'0').toInt() : 0;
    const QTime time(m.captured(4).toInt(), m.captured(5).toInt(), m.captured(6).toInt(), millis);
    // The pattern checks digits, not ranges, so 30 February, hour 24 or second 60 is turned away
    // here.
    if (!date.isValid() || !time.isValid()) return std::nullopt;
    // Stays zero for Z and also when the text names no zone, so such a time is read as UTC and not
    // as local time.
    int offsetSeconds = 0;
    if (m.hasCaptured(9)) {
        const int hours = m.captured(10).toInt();
        const int minutes = m.captured(11).toInt();
        if (hours > 23 || minutes > 59) return std::nullopt;
        // The sign applies to hours and minutes together: -05:30 gives -(5 × 60 + 30) × 60 =
        // -19800 seconds.
        offsetSeconds = (hours * 60 + minutes) * 60 * (m.captured(9) == u"-"_s ? -1 : 1);
    }
    return QDateTime(date, time, QTimeZone(offsetSeconds)).toUTC();
}

// Leaves hours out below one hour and drops part seconds: 65,000 ms gives 1:05, 59,999 ms gives
// 0:59 and 3,725,000 ms gives 1:02:05. Hours are not wrapped into days.
QString formatDuration(qint64 milliseconds) {
    const qint64 s = milliseconds / 1000;
    if (milliseconds < kHourMs)
        return u"%1:%2"_s.arg(s / 60).arg(s % 60, 2, 10, QChar(u'0'));
    return u"%1:%2:%3"_s.arg(milliseconds / kHourMs).arg((s % 3600) / 60, 2, 10, QChar(u'0')).arg(s % 60, 2, 10, QChar(u'0'));
}

// The day is that of the user's time zone: 23:30 UTC on 5 March shows as 6 March two hours further
// east. A text that cannot be parsed is shown by its first ten characters, which is the whole of a
// bare 2024-03-05.
QString formatShortDate(const std::optional<QString>& text) {
    if (!text) return kNoDate;
    if (const auto instant = parseServerTime(*text)) return QLocale().toString(instant->toLocalTime(), u"d MMM"_s);
    return text->left(10);
}

// Each unit is rounded down: 59 seconds give "Just now", 90 minutes "1h ago" and 10079 minutes "6d
// ago". A time ahead of `now`, as with clocks that differ, also counts as just now. From a full
// week on, and for a missing or unreadable time, the result is empty.
QString relativeAge(const std::optional<QString>& text, const QDateTime& now) {
    if (!text) return {};
    const auto instant = parseServerTime(*text);
    if (!instant) return {};
    const qint64 minutes = instant->secsTo(now) / 60;
    if (minutes <= 0) return kJustNow;
    if (minutes < kMinutesPerHour) return u"%1m ago"_s.arg(minutes);
    if (minutes < kMinutesPerDay) return u"%1h ago"_s.arg(minutes / kMinutesPerHour);
    if (minutes < kMinutesPerWeek) return u"%1d ago"_s.arg(minutes / kMinutesPerDay);
    return {};
}

// Turns "en,de" into "EN / DE"; empty pieces, as in "en,,de", are skipped and leave no stray
// separator.
QString languagesText(const QString& language) {
    QStringList pieces;
    for (const QString& piece : language.split(u',', Qt::SkipEmptyParts)) pieces << kit::trimmedBlanks(piece).toUpper();
    return pieces.join(u" / "_s);
}

QString recordingTitle(const Recording& recording) {
    // The file name stands in only when the title is absent; a title that is present but empty is
    // used as it is.
    return recording.ai_title.value_or(recording.original_filename);
}

QString recordingLink(const Recording& recording, const QString& serverURL) {
    // Slashes are cut from both ends, because the path added below brings its own leading one. A
    // text of nothing but slashes leaves an empty base.
    qsizetype begin = 0;
    qsizetype end = serverURL.size();
    while (begin < end && serverURL.at(begin) == u'/') ++begin;
    while (end > begin && serverURL.at(end - 1) == u'/') --end;
    const QString base = serverURL.mid(begin, end - begin);
    // Server ids stay one path segment whatever they hold.
    const auto segment = [](const QString& id) { return QString::fromLatin1(QUrl::toPercentEncoding(id)); };
    // A recording that belongs to a batch links to the batch, not to itself: the batch id replaces
    // its own id and the query marks the kind. An id such as a/b becomes a%2Fb in either case.
    if (recording.batch_id) return base + kRecordingPath + segment(*recording.batch_id) + kBatchQuery;
    return base + kRecordingPath + segment(recording.id);
}

RecordingRow::RecordingRow(Recording recording, QString serverURL, const QDateTime& now, QWidget* parent)
    : kit::PlainButton(parent), recording_(std::move(recording)), serverURL_(std::move(serverURL)) {
    setCursor(Qt::PointingHandCursor);
    // Read the member from here on, since the parameter has been moved from. The match is exact,
    // and any status other than these two, even an unknown one, gets the orange waveform.
    if (recording_.status == u"completed"_s) {
        badgeColor_ = theme::green();
        badgeSymbol_ = u"checkmark"_s;
    } else if (recording_.status == u"error"_s) {
        badgeColor_ = theme::red();
        badgeSymbol_ = u"xmark"_s;
    } else {
        badgeColor_ = theme::orange();
        badgeSymbol_ = u"waveform"_s;
    }

    auto* h = new QHBoxLayout(this);
    h->setContentsMargins(12, 9, 12, 9);
    h->setSpacing(10);
    h->addWidget(new StatusBadge(badgeSymbol_, badgeColor_), 0, Qt::AlignVCenter);

    auto* texts = new QVBoxLayout;
    texts->setContentsMargins(0, 0, 0, 0);
    texts->setSpacing(2);
    title_ = new kit::ElidedLabel(theme::systemFont(12, QFont::Medium), theme::primary());
    title_->setText(recordingTitle(recording_));
    texts->addWidget(title_);

    auto* meta = new QHBoxLayout;
    meta->setContentsMargins(0, 0, 0, 0);
    meta->setSpacing(8);
    const QFont metaFont = theme::systemFont(10);
    // A missing, zero or negative duration adds no item; 1 to 999 ms still shows as 0:00.
    if (recording_.duration_ms && *recording_.duration_ms >= 1) {
        const QString duration = formatDuration(*recording_.duration_ms);
        meta->addWidget(symbolLabel(u"clock"_s, duration, metaFont));
        // Each item shown is also noted in metaItems_ in display order, here as symbol name and
        // text such as "clock 1:05", so a new item has to be added in both places.
        metaItems_ << u"clock "_s + duration;
    }
    if (recording_.language) {
        const QString languages = languagesText(*recording_.language);
        auto* label = kit::makeLabel(languages, theme::systemFont(10, QFont::DemiBold), theme::secondary());
        label->setTextFormat(Qt::PlainText);
        meta->addWidget(label);
        metaItems_ << languages;
    }
    // An empty speaker list is treated like a missing one, so the row never shows a count of 0.
    if (recording_.speaker_list && !recording_.speaker_list->empty()) {
        const QString count = QLocale().toString(static_cast<qlonglong>(recording_.speaker_list->size()));
        meta->addWidget(symbolLabel(u"person.2"_s, count, metaFont));
        metaItems_ << u"person.2 "_s + count;
    }
    meta->addStretch(1);
    texts->addLayout(meta);
    // Joining the nested layouts to the row's own makes their widgets children of the row. That
    // has to happen before the findChildren() loop below, which would otherwise miss them.
    h->addLayout(texts, 1);

    auto* when = new QVBoxLayout;
    when->setContentsMargins(0, 0, 0, 0);
    when->setSpacing(2);
    date_ = kit::makeLabel(formatShortDate(recording_.created_at), theme::systemFont(10), theme::secondary());
    date_->setTextFormat(Qt::PlainText);
    age_ = kit::makeLabel(relativeAge(recording_.created_at, now), theme::systemFont(9), theme::tertiary());
    // An empty age takes no room, so the date alone sits centred.
    age_->setVisible(!age_->text().isEmpty());
    when->addStretch(1);
    when->addWidget(date_, 0, Qt::AlignRight);
    when->addWidget(age_, 0, Qt::AlignRight);
    when->addStretch(1);
    h->addLayout(when);

    arrow_ = new kit::SymbolView(u"arrow.up.right"_s, symbols::boxForFontSize(9), theme::systemGray());
    h->addWidget(arrow_, 0, Qt::AlignVCenter);

    // The whole row is the button: its parts never take the pointer.
    for (QWidget* child : findChildren<QWidget*>()) child->setAttribute(Qt::WA_TransparentForMouseEvents);
    // The title sits in a child label, so the button needs a name of its own for screen readers.
    setAccessibleName(kAccessibleRecording + recordingTitle(recording_));
    connect(this, &QAbstractButton::clicked, this, &RecordingRow::openInBrowser);
    // Gives the arrow its resting colour before the pointer has ever entered.
    updateHover();
}

void RecordingRow::openInBrowser() { openBrowserLinkOrTell(recordingLink(recording_, serverURL_)); }

QString RecordingRow::titleText() const { return title_->text(); }
QString RecordingRow::dateText() const { return date_->text(); }
QString RecordingRow::ageText() const { return age_->text(); }

void RecordingRow::paintEvent(QPaintEvent*) {
    QPainter p(this);
    // Paints just the background; the child widgets draw themselves on top of it.
    p.fillRect(rect(), hovering() ? theme::withOpacity(theme::orange(), 0.08) : theme::controlBackground());
}

void RecordingRow::enterEvent(QEnterEvent* event) {
    // The base handler goes first, as updateHover() reads hovering() and must see the state after
    // the event. leaveEvent() keeps the same order.
    kit::PlainButton::enterEvent(event);
    updateHover();
}

void RecordingRow::leaveEvent(QEvent* event) {
    kit::PlainButton::leaveEvent(event);
    updateHover();
}

void RecordingRow::updateHover() {
    arrow_->setColor(hovering() ? theme::orange() : theme::withOpacity(theme::systemGray(), 0.4));
    // The arrow gets its colour directly, but the row's background is chosen in paintEvent(), so a
    // repaint has to be requested.
    update();
}

}  // namespace mr
