/*
 * Builds one transcript row and keeps its labels, colours and accessible names in step with a
 * stored segment and colour. The constructor lays out empty labels and lets updateTexts fill them,
 * the same path setSegment takes later. The setters compare new values with the stored ones first,
 * so repeated updates with the same content do not disturb the labels.
 */
#include "screens/TranscriptBubble.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

#include "screens/Kit.h"
#include "screens/Theme.h"

namespace mr {

namespace {

using namespace Qt::StringLiterals;

constexpr int kBarWidth = 3;
constexpr int kBarHeight = 12;
constexpr qreal kBarRadius = 1;

// The small rounded bar in the speaker's colour before the name.
class SpeakerBar : public QWidget {
public:
    explicit SpeakerBar(QWidget* parent) : QWidget(parent) { setFixedSize(kBarWidth, kBarHeight); }
    void setColor(const QColor& color) {
        color_ = color;
        // Schedules a repaint; several changes before the next paint event are merged into one.
        update();
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(color_);
        p.drawRoundedRect(QRectF(rect()), kBarRadius, kBarRadius);
    }

private:
    QColor color_;
};

// Edits a copy of the label's palette so that its other roles survive. WindowText is the role a
// QLabel draws its text with by default.
void setTextColor(QLabel* label, const QColor& color) {
    QPalette pal = label->palette();
    pal.setColor(QPalette::WindowText, color);
    label->setPalette(pal);
}

}  // namespace

TranscriptBubble::TranscriptBubble(const TranscriptSegment& segment, const QColor& color, QWidget* parent)
    : QWidget(parent), segment_(segment), color_(color) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(10, 5, 10, 5);
    column->setSpacing(2);

    auto* nameLine = new QHBoxLayout;
    nameLine->setSpacing(5);
    auto* bar = new SpeakerBar(this);
    bar->setColor(color_);
    // Stored as a plain QWidget because SpeakerBar is local to this source file. The cast in
    // setColor relies on this being the only kind of object ever put in bar_.
    bar_ = bar;
    name_ = kit::makeLabel(QString(), theme::systemFont(10, QFont::Bold), color_, this);
    // Without this, QLabel guesses the format, and a name that looks like markup would be rendered
    // as such.
    name_->setTextFormat(Qt::PlainText);
    nameLine->addWidget(bar_, 0, Qt::AlignVCenter);
    nameLine->addWidget(name_, 0, Qt::AlignVCenter);
    nameLine->addStretch(1);
    column->addLayout(nameLine);

    text_ = kit::makeLabel(QString(), theme::systemFont(12), theme::primary(), this, true);
    text_->setTextFormat(Qt::PlainText);
    text_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    text_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    text_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    column->addWidget(text_);

    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    updateTexts();
}

QString TranscriptBubble::speakerAccessibleName(const QString& displayName) { return u"Speaker: "_s + displayName; }

QString TranscriptBubble::spokenAccessibleName(const QString& displayName, const QString& text) {
    return displayName + u" said: "_s + text;
}

void TranscriptBubble::setSegment(const TranscriptSegment& segment) {
    // Must be worked out before the assignment below, which overwrites the old values. A change in
    // any other field is still stored but does not touch the labels, since setting a label's text
    // would drop the user's selection.
    const bool shownChanged = segment.displayName != segment_.displayName || segment.text != segment_.text;
    segment_ = segment;
    if (shownChanged) updateTexts();
}

void TranscriptBubble::setColor(const QColor& color) {
    if (color == color_) return;
    color_ = color;
    static_cast<SpeakerBar*>(bar_)->setColor(color_);
    setTextColor(name_, color_);
}

void TranscriptBubble::updateTexts() {
    name_->setText(segment_.displayName);
    text_->setText(segment_.text);
    const QString speaker = speakerAccessibleName(segment_.displayName);
    const QString spoken = spokenAccessibleName(segment_.displayName, segment_.text);
    name_->setAccessibleName(speaker);
    text_->setAccessibleName(spoken);
    // The row reads as one element: its children's labels combined.
    setAccessibleName(speaker + u", "_s + spoken);
}

}  // namespace mr
