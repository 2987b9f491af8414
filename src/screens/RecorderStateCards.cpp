/*
 * Builds the panels that follow a recording: the choice to keep it, the progress of its upload,
 * and how that ended. Shared helpers make the headers and buttons, and each card's constructor
 * lays them out, connects clicks to the screen model and ends with refresh(), so the children must
 * exist before that call. Data flows one way: refresh() reads the recorder's state and the model
 * and fills the widgets, while a click just calls the model and leaves the card as it is. When the
 * recorder is in another state, the upload and error cards fall back to zero, empty or hidden
 * content.
 */
#include "screens/RecorderStateCards.h"

#include "recording/AudioRecorder.h"
#include "screens/Animation.h"
#include "screens/RecorderScreenModel.h"
#include "screens/Symbols.h"
#include "screens/Theme.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

namespace mr {

namespace {

using namespace Qt::StringLiterals;
using theme::TextStyle;

const QString kSaveTitle = u"Save this recording?"_s;
const QString kDiscard = u"Discard"_s;
const QString kDiscardLabel = u"Discard recording"_s;
const QString kSaveAndUpload = u"Save & Upload"_s;
const QString kSaveAndUploadLabel = u"Save and upload recording"_s;
const QString kUploadingTitle = u"Uploading to Mirelvandost..."_s;
const QString kUploadedTitle = u"Uploaded successfully"_s;
const QString kViewRecording = u"View Recording"_s;
const QString kRecordAnother = u"Record Another"_s;
const QString kRetryUpload = u"Retry upload"_s;
const QString kStartOver = u"Start over"_s;
const QString kTryAgain = u"Try Again"_s;

constexpr int kCardPadding = 16;
constexpr qreal kCardRadius = 12;
constexpr qreal kCardTintOpacity = 0.05;
constexpr qreal kButtonRadius = 8;
constexpr int kBarHeight = 6;
constexpr int kBarAnimationMs = 200;
// Dimmed while a press waits for the recorder.
constexpr qreal kBusyOpacity = 0.45;

kit::SymbolView* symbolView(const QString& symbol, qreal fontSize, const QColor& color, QWidget* parent) {
    return new kit::SymbolView(symbol, symbols::boxForFontSize(fontSize), color, parent);
}

// Relies on the theme's fonts being sized in pixels: QFont::pixelSize() returns -1 for a font
// sized in points.
qreal styleSize(TextStyle style) { return theme::font(style).pixelSize(); }

// Text is fixed to plain because QLabel otherwise guesses the format: a recording name or an error
// message containing something like <b> would be rendered as markup instead of being shown as
// typed. The label starts empty, and the caller sets its text.
QLabel* plainLabel(const QFont& font, const QColor& color, QWidget* parent, bool wrap = false) {
    QLabel* label = kit::makeLabel(QString(), font, color, parent, wrap);
    label->setTextFormat(Qt::PlainText);
    return label;
}

// A card's header: its symbol in the title-3 size, then a title with a line of
// small print under it (leading-aligned, spacing 2) taking the rest of the row.
QHBoxLayout* cardHeader(const QString& symbol, const QColor& tint, const QString& title, QFont::Weight weight,
                        int spacing, QLabel*& detail, QWidget* card) {
    // The row has no parent until the caller adds it to the card's column. The small-print label
    // is handed back through `detail`, still empty, so that the card's refresh() can fill it
    // later; the heading is set once and stays.
    auto* row = new QHBoxLayout;
    row->setSpacing(spacing);
    row->addWidget(symbolView(symbol, styleSize(TextStyle::title3), tint, card));
    auto* block = new QWidget(card);
    auto* column = new QVBoxLayout(block);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(2);
    QLabel* heading = plainLabel(theme::font(TextStyle::subheadline, weight), theme::primary(), block);
    heading->setText(title);
    detail = plainLabel(theme::font(TextStyle::caption), theme::secondary(), block, true);
    column->addWidget(heading);
    column->addWidget(detail);
    // The stretch gives the text block the width left beside the symbol, which is also the width
    // the small print wraps in.
    row->addWidget(block, 1);
    return row;
}

// A filled button of the cards: the symbol (none when empty) and the text of
// size 12 in the given weight, on its fill.
kit::FilledButton* cardButton(const QString& text, QFont::Weight weight, const QString& symbol, qreal symbolSize,
                              int spacing, int verticalPadding, qreal radius, QWidget* parent) {
    // Sets shape and text but no fill, which is left to the caller: accentButton() uses solid
    // orange, while SaveCard sets its Discard colours again on each refresh.
    auto* button = new kit::FilledButton(text, parent);
    button->setLabelFont(theme::systemFont(12, weight));
    // Without a symbol the size is not used, so ErrorCard passes an empty string and 0.
    if (!symbol.isEmpty()) button->setSymbol(symbol, symbols::boxForFontSize(symbolSize));
    button->setLabelSpacing(spacing);
    button->setVerticalPadding(verticalPadding);
    button->setCornerRadius(radius);
    return button;
}

// The filled orange label the save and success cards share: white symbol and
// text on solid orange, the whole width, rounded 8.
kit::FilledButton* accentButton(const QString& text, const QString& symbol, qreal symbolSize, int spacing,
                                int verticalPadding, QWidget* parent) {
    auto* button = cardButton(text, QFont::DemiBold, symbol, symbolSize, spacing, verticalPadding, kButtonRadius, parent);
    button->setFill(theme::orange());
    button->setTextColor(Qt::white);
    return button;
}

// A bordered push button, its own width.
kit::PushButton* borderedButton(const QString& text, qreal fontSize, int verticalPadding, qreal radius,
                                QWidget* parent) {
    auto* button = new kit::PushButton(text, parent);
    button->setLabelFont(theme::systemFont(fontSize, QFont::Medium));
    button->setVerticalPadding(verticalPadding);
    button->setCornerRadius(radius);
    return button;
}

}  // namespace

// TintedCard ---------------------------------------------------------------------

TintedCard::TintedCard(const QColor& tint, const QString& name, int spacing, QWidget* parent)
    : kit::Card(theme::withOpacity(tint, kCardTintOpacity), kCardRadius, parent), column_(new QVBoxLayout(this)) {
    // The column was created with the card as its parent, which makes it the card's layout, so
    // rows added through column() become children of the card.
    setObjectName(name);
    column_->setContentsMargins(kCardPadding, kCardPadding, kCardPadding, kCardPadding);
    column_->setSpacing(spacing);
}

// SaveCard ------------------------------------------------------------------------

SaveCard::SaveCard(RecorderScreenModel& model, QWidget* parent)
    : TintedCard(theme::orange(), u"pendingSaveCard"_s, 14, parent), model_(model) {
    // The `this->` is needed: the local variable hides the method of the same name from its own
    // initializer onwards.
    QVBoxLayout* column = this->column();

    // Assigns duration_ through the reference parameter, so this has to run before the refresh()
    // at the end of the constructor. The same holds for name_ in UploadedCard.
    column->addLayout(cardHeader(u"waveform.badge.magnifyingglass"_s, theme::orange(), kSaveTitle, QFont::DemiBold, 10,
                                 duration_, this));

    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(10);
    discard_ = cardButton(kDiscard, QFont::Medium, u"trash"_s, 11, 4, 8, kButtonRadius, this);
    discard_->setAccessibleName(kDiscardLabel);
    save_ = accentButton(kSaveAndUpload, u"arrow.up.circle.fill"_s, 11, 4, 8, this);
    save_->setAccessibleName(kSaveAndUploadLabel);
    // Equal stretch factors let the two buttons share the row evenly, though their captions differ
    // in length.
    buttons->addWidget(discard_, 1);
    buttons->addWidget(save_, 1);
    column->addLayout(buttons);

    // The card is the context object, so the connection ends with it. The model is held by
    // reference and has to outlive the card's last click.
    connect(discard_, &QAbstractButton::clicked, this, [this] { model_.discardRecording(); });
    connect(save_, &QAbstractButton::clicked, this, [this] { model_.saveAndUpload(); });
    refresh();
}

// The length is read from the recorder on each call, not kept here. While the model disallows the
// save actions, both buttons are disabled and their colours are dimmed by hand.
void SaveCard::refresh() {
    duration_->setText(RecorderScreenModel::formatElapsed(model_.recorder().elapsed()));
    const bool enabled = model_.saveActionsEnabled();
    const qreal opacity = enabled ? 1.0 : kBusyOpacity;
    discard_->setEnabled(enabled);
    // The busy factor multiplies the normal tint: 0.08 when enabled, 0.08 * 0.45 = 0.036 while
    // busy. The text goes from 1.0 to 0.45 in step with it.
    discard_->setFill(theme::withOpacity(theme::red(), 0.08 * opacity));
    discard_->setTextColor(theme::withOpacity(theme::red(), opacity));
    save_->setEnabled(enabled);
    // Only the fill fades here; the white text set by accentButton() is left alone.
    save_->setFill(theme::withOpacity(theme::orange(), opacity));
}

// UploadProgressCard --------------------------------------------------------------------

// A thin track with the blue fill; new values animate linearly over 0.2 s.
class UploadProgressCard::Bar : public QWidget {
public:
    explicit Bar(QWidget* parent) : QWidget(parent), shown_(new AnimatedValue(this, kBarAnimationMs)) {
        setFixedHeight(kBarHeight);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        setAttribute(Qt::WA_TranslucentBackground);
    }
    qreal shown() const { return shown_->value(); }
    double target() const { return shown_->target(); }
    // Out-of-range progress is clamped, so 1.2 becomes 1 and the fill cannot run past the track.
    // The comparison is with the target, not with the value now on screen, so a refresh that
    // brings the same progress during an animation does not start it again.
    void setTarget(double value) {
        value = std::clamp(value, 0.0, 1.0);
        if (value != shown_->target()) shown_->animateTo(value);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const qreal r = height() / 2.0;
        QPainterPath track;
        track.addRoundedRect(QRectF(rect()), r, r);
        p.fillPath(track, theme::withOpacity(theme::blue(), 0.15));
        // Uses the animated value, not the target, so the fill moves between two progress reports.
        const qreal w = width() * shown();
        // At zero just the pale track is drawn; without this return the minimum width below would
        // show a blue dot before anything was uploaded.
        if (w <= 0) return;
        QPainterPath fill;
        // The fill is never narrower than its two round ends. With height 6, r is 3: on a bar 200
        // wide at 0.01, w is 2 but the fill is drawn 6 wide, a full circle instead of a squeezed
        // sliver.
        fill.addRoundedRect(QRectF(0, 0, std::max(w, 2 * r), height()), r, r);
        p.fillPath(fill, theme::blue());
    }

private:
    AnimatedValue* shown_;
};

UploadProgressCard::UploadProgressCard(RecorderScreenModel& model, QWidget* parent)
    : TintedCard(theme::blue(), u"uploadProgressCard"_s, 8, parent), model_(model) {
    QVBoxLayout* column = this->column();
    auto* row = new QHBoxLayout;
    row->setSpacing(8);
    row->addWidget(symbolView(u"arrow.up.circle.fill"_s, styleSize(TextStyle::subheadline), theme::blue(), this));
    QLabel* title = plainLabel(theme::font(TextStyle::subheadline), theme::primary(), this);
    title->setText(kUploadingTitle);
    row->addWidget(title);
    row->addStretch(1);
    percent_ = plainLabel(theme::monospacedDigitFont(12, QFont::DemiBold), theme::blue(), this);
    row->addWidget(percent_);
    column->addLayout(row);
    bar_ = new Bar(this);
    column->addWidget(bar_);
    refresh();
}

// The constructor calls this too, possibly in another state; as<>() then gives null and the card
// shows zero progress. The label changes at once, while the bar takes its animation time to catch
// up.
void UploadProgressCard::refresh() {
    const auto* uploading = model_.recorder().state().as<RecordingState::Uploading>();
    const double progress = uploading ? uploading->progress : 0.0;
    percent_->setText(RecorderScreenModel::percentText(progress));
    bar_->setTarget(progress);
}

// Defined here and not in the header, because Bar is just a declared name there and its methods
// cannot be called from it.
double UploadProgressCard::barValue() const { return bar_->target(); }

double UploadProgressCard::barShownValue() const { return bar_->shown(); }

// UploadedCard ---------------------------------------------------------------------------

UploadedCard::UploadedCard(RecorderScreenModel& model, QWidget* parent)
    : TintedCard(theme::green(), u"uploadedCard"_s, 12, parent), model_(model) {
    QVBoxLayout* column = this->column();
    column->addLayout(
        cardHeader(u"checkmark.circle.fill"_s, theme::green(), kUploadedTitle, QFont::Medium, 8, name_, this));
    view_ = accentButton(kViewRecording, u"arrow.up.right.square.fill"_s, 12, 6, 9, this);
    column->addWidget(view_);
    recordAnother_ = borderedButton(kRecordAnother, 11, 3, 5, this);
    column->addWidget(recordAnother_, 0, Qt::AlignHCenter);
    // Reads id_ at the time of the click, so a later refresh() changes what is opened without
    // connecting again.
    connect(view_, &QAbstractButton::clicked, this, [this] { model_.openUploadedRecording(id_); });
    connect(recordAnother_, &QAbstractButton::clicked, this, [this] { model_.recordAnother(); });
    refresh();
}

// The id is optional: an upload that ended without one still shows its name, but id_ is empty and
// the view button is hidden, which keeps the button from being clicked with an empty id. Outside
// the uploaded state both name and id are cleared.
void UploadedCard::refresh() {
    const auto* uploaded = model_.recorder().state().as<RecordingState::Uploaded>();
    name_->setText(uploaded ? uploaded->name : QString());
    id_ = uploaded && uploaded->id ? *uploaded->id : QString();
    view_->setVisible(uploaded && uploaded->id.has_value());
}

// ErrorCard --------------------------------------------------------------------------------

ErrorCard::ErrorCard(RecorderScreenModel& model, QWidget* parent)
    : TintedCard(theme::red(), u"errorCard"_s, 12, parent), model_(model) {
    QVBoxLayout* column = this->column();
    auto* row = new QHBoxLayout;
    row->setSpacing(8);
    row->addWidget(symbolView(u"exclamationmark.triangle.fill"_s, styleSize(TextStyle::body), theme::red(), this), 0,
                   Qt::AlignTop);
    message_ = plainLabel(theme::font(TextStyle::caption), theme::red(), this, true);
    // Lets the user select the message with the mouse, for example to copy it.
    message_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    row->addWidget(message_, 1, Qt::AlignVCenter);
    column->addLayout(row);

    retry_ = cardButton(kRetryUpload, QFont::Medium, QString(), 0, 0, 5, 6, this);
    retry_->setFill(theme::orange());
    // Keeps the button at its own size, unlike the full-width buttons of the save and success
    // cards.
    retry_->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    column->addWidget(retry_, 0, Qt::AlignHCenter);
    startOver_ = borderedButton(kStartOver, 12, 5, 6, this);
    column->addWidget(startOver_, 0, Qt::AlignHCenter);

    connect(retry_, &QAbstractButton::clicked, this, [this] { model_.retryUpload(); });
    connect(startOver_, &QAbstractButton::clicked, this, [this] { model_.startOver(); });
    refresh();
}

// Stores the model's answer in shownRetryable_ so that paintEvent() can tell when the buttons no
// longer match it. With a retry on offer the second button reads "Start over"; without one it is
// the sole way on and reads "Try Again". Both captions call the same startOver().
void ErrorCard::refresh() {
    const auto* error = model_.recorder().state().as<RecordingState::Error>();
    message_->setText(error ? error->message : QString());
    shownRetryable_ = model_.isFailedUploadRetryable();
    retry_->setVisible(shownRetryable_);
    startOver_->setText(shownRetryable_ ? kStartOver : kTryAgain);
    startOver_->updateGeometry();
}

void ErrorCard::paintEvent(QPaintEvent* event) {
    // A kept file that disappeared (or came back) changes the buttons on this draw's next turn.
    if (model_.isFailedUploadRetryable() != shownRetryable_) {
        // Queued because hiding a button and changing a caption alter the layout, which must not
        // happen in the middle of painting. This draw still shows the old buttons. The refresh
        // updates shownRetryable_, so the following draw finds both values equal and the
        // repainting stops. If the card is destroyed first, Qt drops the call.
        QMetaObject::invokeMethod(this, &ErrorCard::refresh, Qt::QueuedConnection);
    }
    kit::Card::paintEvent(event);
}

}  // namespace mr
