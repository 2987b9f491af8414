/*
 * Shows the live transcript controls (TranscriptCard) and the transcript area itself
 * (TranscriptPanel) from the state of one RecorderScreenModel. Button clicks go straight to model
 * methods, and no widget state is flipped locally. Each refresh() reads the model again and sets
 * texts, colours and visibility from it. Neither class connects to a change notification here, so
 * new model state appears only once refresh() is called. The model is held by reference and must
 * outlive both widgets.
 */
#include "screens/TranscriptCard.h"

#include "screens/InlineTranscriptList.h"
#include "screens/Kit.h"
#include "screens/LanguageRow.h"
#include "screens/RecorderScreenModel.h"
#include "screens/Symbols.h"
#include "screens/Theme.h"
#include "transcription/ServerTranscriptManager.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

namespace mr {

namespace {

using namespace Qt::StringLiterals;

const QString kShow = u"Show Live Transcript"_s;
const QString kHide = u"Hide Live Transcript"_s;
const QString kExpand = u"Expand"_s;
const QString kCollapse = u"Collapse"_s;
const QString kExpandHelp = u"Show more lines of live transcript"_s;
const QString kCollapseHelp = u"Use a shorter transcript panel"_s;
const QString kRetryServer = u"Retry server"_s;
const QString kUseOnDevice = u"Use on-device preview"_s;
const QString kListening = u"Listening..."_s;

// Multiplied by the line spacing of the error label's font to cap its height.
constexpr int kErrorLines = 3;

// Labels that may carry text from the model are made here, so that QLabel never interprets a
// message as rich text.
QLabel* plainLabel(const QString& text, const QFont& font, const QColor& color, QWidget* parent, bool wrap) {
    QLabel* label = kit::makeLabel(text, font, color, parent, wrap);
    label->setTextFormat(Qt::PlainText);
    return label;
}

}  // namespace

// Stacks the language row, the show/hide button, the header and the fallback row from top to
// bottom. Texts and colours given here for changing parts are only starting values; the closing
// refresh() replaces them before the card is first shown.
TranscriptCard::TranscriptCard(RecorderScreenModel& model, QWidget* parent) : QWidget(parent), model_(model) {
    setObjectName(u"transcriptCard"_s);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(10);

    languageRow_ = new LanguageRow(model_, true, this);
    languageRow_->setContentsMargins(4, 0, 4, 0);
    column->addWidget(languageRow_);

    toggle_ = new kit::FilledButton(kShow, this);
    toggle_->setObjectName(u"transcriptToggle"_s);
    toggle_->setLabelFont(theme::systemFont(12, QFont::Medium));
    toggle_->setVerticalPadding(9);
    toggle_->setCornerRadius(8);
    toggle_->setLabelSpacing(8);
    // The click only tells the model. The button's label and fill change when refresh() next reads
    // transcriptVisible().
    connect(toggle_, &QAbstractButton::clicked, &model_, &RecorderScreenModel::toggleLiveTranscript);
    column->addWidget(toggle_);

    header_ = new QWidget(this);
    header_->setObjectName(u"transcriptHeaderRow"_s);
    auto* header = new QHBoxLayout(header_);
    header->setContentsMargins(4, 0, 4, 0);
    header->setSpacing(8);
    expand_ = new kit::TextButton(kExpand, theme::systemFont(10, QFont::Medium), theme::secondary(), header_);
    expand_->setObjectName(u"transcriptExpand"_s);
    connect(expand_, &QAbstractButton::clicked, &model_, &RecorderScreenModel::toggleTranscriptExpanded);
    header->addWidget(expand_);
    header->addStretch(1);
    auto* indicator = new QHBoxLayout;
    indicator->setSpacing(4);
    dot_ = new kit::Dot(6, theme::systemGray(), header_);
    badge_ = plainLabel({}, theme::systemFont(9), theme::secondary(), header_, false);
    badge_->setObjectName(u"transcriptModeBadge"_s);
    indicator->addWidget(dot_);
    indicator->addWidget(badge_);
    header->addLayout(indicator);
    column->addWidget(header_);

    fallback_ = new kit::Card(theme::withOpacity(theme::orange(), 0.06), 8, this);
    fallback_->setObjectName(u"serverFallbackRow"_s);
    auto* fallback = new QVBoxLayout(fallback_);
    fallback->setContentsMargins(10, 10, 10, 10);
    fallback->setSpacing(8);
    fallbackMessage_ = plainLabel({}, theme::systemFont(10), theme::orange(), fallback_, true);
    fallback->addWidget(fallbackMessage_);
    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(8);
    retry_ = new kit::PushButton(kRetryServer, fallback_);
    onDevice_ = new kit::PushButton(kUseOnDevice, fallback_);
    for (kit::PushButton* button : {retry_, onDevice_}) {
        button->setLabelFont(theme::systemFont(11));
        buttons->addWidget(button);
    }
    // Takes up the spare width so both buttons stay at the left at their natural size.
    buttons->addStretch(1);
    fallback->addLayout(buttons);
    connect(retry_, &QAbstractButton::clicked, &model_, &RecorderScreenModel::retryServerTranscript);
    connect(onDevice_, &QAbstractButton::clicked, &model_, &RecorderScreenModel::switchToOnDevicePreview);
    column->addWidget(fallback_);

    refresh();
}

void TranscriptCard::refresh() {
    // The info part is wanted for every mode except on-device.
    languageRow_->setShowsInfo(model_.transcriptMode() != TranscriptMode::onDevice);
    languageRow_->refresh();

    const bool visible = model_.transcriptVisible();
    // The label names what a click will do, while the symbol and fill show the present state: with
    // the transcript visible it reads "Hide Live Transcript" in white on solid orange, otherwise
    // "Show Live Transcript" in orange on a 10% tint.
    toggle_->setText(visible ? kHide : kShow);
    toggle_->setSymbol(visible ? u"text.bubble.fill"_s : u"text.bubble"_s, symbols::boxForFontSize(13));
    toggle_->setFill(visible ? theme::orange() : theme::withOpacity(theme::orange(), 0.1));
    toggle_->setTextColor(visible ? QColor(Qt::white) : theme::orange());

    // The expand button, dot and badge sit inside the header, so hiding it hides them too. They
    // are still updated below and are therefore right as soon as it reappears.
    header_->setVisible(visible);
    const bool expanded = model_.transcriptExpanded();
    expand_->setText(expanded ? kCollapse : kExpand);
    expand_->setSymbol(expanded ? u"arrow.down.right.and.arrow.up.left"_s : u"arrow.up.left.and.arrow.down.right"_s,
                       symbols::boxForFontSize(10));
    expand_->setToolTip(expanded ? kCollapseHelp : kExpandHelp);
    // "Expand" and "Collapse" differ in width, so the layout is told to ask for the size hint
    // again.
    expand_->updateGeometry();
    dot_->setColor(model_.transcriptModeColor());
    badge_->setText(model_.transcriptModeBadge());

    const bool offered = model_.showsServerFallbackRow();
    fallback_->setVisible(offered);
    const TranscriptStatus& status = model_.serverTranscriptManager().status();
    // The row can be offered without an error, in which case only its two buttons show and the
    // message takes up no space.
    fallbackMessage_->setVisible(offered && status.isError());
    fallbackMessage_->setText(status.errorMessage());
}

// Puts the error box, the list and the placeholder in one column. refresh() leaves exactly one of
// them visible, and hidden widgets take no room in the layout, so they act as alternatives in the
// same place.
TranscriptPanel::TranscriptPanel(RecorderScreenModel& model, QWidget* parent) : QWidget(parent), model_(model) {
    setObjectName(u"liveTranscriptPanel"_s);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    errorBox_ = new kit::Card(theme::withOpacity(theme::orange(), 0.06), 8, this);
    errorBox_->setObjectName(u"transcriptErrorBox"_s);
    auto* error = new QHBoxLayout(errorBox_);
    error->setContentsMargins(10, 10, 10, 10);
    error->setSpacing(6);
    error->addWidget(
        new kit::SymbolView(u"exclamationmark.triangle"_s, symbols::boxForFontSize(11), theme::orange(), errorBox_));
    errorText_ = plainLabel({}, theme::systemFont(10), theme::secondary(), errorBox_, true);
    // Three lines at most; a longer message is cut (the fallback row shows it whole).
    errorText_->setMaximumHeight(QFontMetrics(errorText_->font()).lineSpacing() * kErrorLines);
    error->addWidget(errorText_, 1);
    column->addWidget(errorBox_);

    list_ = new InlineTranscriptList(this);
    column->addWidget(list_);

    placeholder_ = new kit::Card(theme::controlBackground(), 12, this);
    placeholder_->setObjectName(u"transcriptPlaceholder"_s);
    auto* waiting = new QVBoxLayout(placeholder_);
    waiting->setContentsMargins(0, 24, 0, 24);
    waiting->setSpacing(8);
    // The spinner and the waveform share the place above the caption; refresh() shows one or the
    // other.
    spinner_ = new kit::Spinner(14, theme::secondary(), placeholder_);
    waveform_ = new kit::SymbolView(u"waveform"_s, symbols::boxForFontSize(22),
                                    theme::withOpacity(theme::secondary(), 0.4), placeholder_);
    waiting->addWidget(spinner_, 0, Qt::AlignHCenter);
    waiting->addWidget(waveform_, 0, Qt::AlignHCenter);
    waiting->addWidget(plainLabel(kListening, theme::font(theme::TextStyle::caption), theme::secondary(), placeholder_,
                                  false),
                       0, Qt::AlignHCenter);
    column->addWidget(placeholder_);
    refresh();
}

void TranscriptPanel::refresh() {
    // Taken once, so every decision below rests on the same state.
    const TranscriptPanelInput input = model_.transcriptPanelInput();
    const bool showsError = input.errorText.has_value();
    // An error wins over rows, and rows win over the placeholder. With an error and five segments
    // only the error box shows; with no error and no segments only the placeholder does.
    const bool showsRows = !showsError && !input.segments.isEmpty();
    errorBox_->setVisible(showsError);
    // The optional may be read only when it holds a value. Otherwise the box is hidden and its old
    // text does no harm.
    if (showsError) errorText_->setText(*input.errorText);
    list_->setExpanded(model_.transcriptExpanded());
    // While an error shows or there are no segments, the hidden list is not handed new rows; it
    // gets the current ones when it is next shown.
    if (showsRows) list_->setSegments(input.segments);
    list_->setVisible(showsRows);
    placeholder_->setVisible(!showsError && !showsRows);
    // Concerns only the inside of the placeholder: the spinner while starting, the still waveform
    // once waiting for speech. It has no visible effect while the placeholder is hidden.
    spinner_->setVisible(input.isStarting);
    waveform_->setVisible(!input.isStarting);
}

}  // namespace mr
