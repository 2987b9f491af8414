/*
 * Lays out the recording screen and decides which of its parts are visible. A fixed top area holds
 * the setup widgets, and a scroll area below it holds the record control, the live cards and the
 * result cards. Signals from the recorder and the screen model lead to refresh() or the narrower
 * refreshTranscript(), which read the current state afresh, so repeated calls do no harm. The
 * consent sheet follows its own signal: the model says when it shows, and the sheet's answers go
 * back to the model.
 */
#include "screens/RecorderView.h"

#include "recording/AudioRecorder.h"
#include "screens/Kit.h"
#include "screens/LevelMeter.h"
#include "screens/MicrophoneCard.h"
#include "screens/RecordControl.h"
#include "screens/RecorderScreenModel.h"
#include "screens/RecorderSetupCard.h"
#include "screens/RecorderStateCards.h"
#include "screens/RecordingConsentView.h"
#include "screens/TranscriptCard.h"

#include <QPointer>
#include <QScrollArea>
#include <QShowEvent>
#include <QVBoxLayout>
#include <QWindow>

namespace mr {

namespace {

using namespace Qt::StringLiterals;

constexpr int kEdge = 24;

// Runs `then` once `widget`'s window is on screen. A dialog opened over a window the
// window manager has not placed yet is centred on where the window is not.
class WhenExposed : public QObject {
public:
    // The window is the parent, so if it is destroyed before it is exposed, this object goes with
    // it and `then` does not run.
    WhenExposed(QWindow* window, std::function<void()> then) : QObject(window), then_(std::move(then)) {
        window->installEventFilter(this);
    }

protected:
    // The filter is installed on a QWindow alone, which is what makes the cast valid. An expose
    // event is also sent when a window becomes hidden, hence the isExposed() check.
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Expose && static_cast<QWindow*>(watched)->isExposed()) {
            // Removed before the call is queued, so a second expose arriving in between cannot run
            // `then` twice.
            watched->removeEventFilter(this);
            // After the expose has been handled, with the placement that came before it.
            QMetaObject::invokeMethod(this, [this] {
                then_();
                deleteLater();
            }, Qt::QueuedConnection);
        }
        // The event is only watched, not consumed: the window still has to handle its expose and
        // paint.
        return false;
    }

private:
    std::function<void()> then_;
};

void whenOnScreen(QWidget* widget, std::function<void()> then) {
    // Without a native window there is nothing to wait for, so `then` runs at once, as it does for
    // a window already exposed. In both cases it has finished before this function returns.
    QWindow* window = widget->window()->windowHandle();
    if (window == nullptr || window->isExposed()) {
        then();
        return;
    }
    // No pointer is kept: the object deletes itself after running `then`, or goes with the window.
    new WhenExposed(window, std::move(then));
}

}  // namespace

RecorderView::RecorderView(AudioRecorder& recorder, AuthManager& auth, ScreenContentSource& screenContent,
                           Clock& clock, SpeechRecognizerService& speech, QWidget* parent)
    : QWidget(parent),
      model_(new RecorderScreenModel(recorder, auth, screenContent, clock, speech, this)),
      recorder_(recorder) {
    setObjectName(u"RecorderView"_s);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    // The top area stays outside the scroll area, so it keeps its place while the rest scrolls.
    column->addWidget(buildTopArea());

    scroll_ = kit::makeScrollArea(this);
    scroll_->setWidget(buildScrollContent());
    column->addWidget(scroll_, 1);

    // Connected after both areas are built, since the slots use their widgets without null checks;
    // the refresh() below depends on the same order.
    connect(model_, &RecorderScreenModel::viewStateChanged, this, &RecorderView::refresh);
    connect(model_, &RecorderScreenModel::transcriptChanged, this, &RecorderView::refreshTranscript);
    connect(model_, &RecorderScreenModel::showingConsentSheetChanged, this, &RecorderView::showConsentSheet);
    // A tick of the elapsed time updates just the record control, not the whole screen.
    connect(&recorder_, &AudioRecorder::elapsedChanged, recordControl_, &RecordControl::refresh);
    connect(&recorder_, &AudioRecorder::stateChanged, this, &RecorderView::refresh);
    refresh();
}

RecorderView::~RecorderView() = default;

RecordingConsentView* RecorderView::consentSheet() const { return consentSheet_.data(); }

LevelMeter* RecorderView::microphoneMeter() const { return microphoneCard_->microphoneMeter(); }

LevelMeter* RecorderView::systemAudioMeter() const { return microphoneCard_->systemAudioMeter(); }

QWidget* RecorderView::buildTopArea() {
    auto* top = new QWidget(this);
    auto* column = new QVBoxLayout(top);
    column->setContentsMargins(kEdge, 16, kEdge, 8);
    column->setSpacing(12);
    banner_ = new ScreenAccessBanner(*model_, top);
    setupCard_ = new SetupCard(*model_, top);
    captureTargetLine_ = new CaptureTargetLine(*model_, top);
    column->addWidget(banner_);
    column->addWidget(setupCard_);
    column->addWidget(captureTargetLine_);
    return top;
}

QWidget* RecorderView::buildScrollContent() {
    // Created without a parent because QScrollArea::setWidget() takes ownership of it.
    auto* content = new QWidget;
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(kEdge, 0, kEdge, kEdge);
    column->setSpacing(20);

    recordControl_ = new RecordControl(*model_, content);
    column->addWidget(recordControl_);
    microphoneCard_ = new MicrophoneCard(*model_, content);
    column->addWidget(microphoneCard_);
    transcriptCard_ = new TranscriptCard(*model_, content);
    column->addWidget(transcriptCard_);
    transcriptPanel_ = new TranscriptPanel(*model_, content);
    column->addWidget(transcriptPanel_);

    saveCard_ = new SaveCard(*model_, content);
    progressCard_ = new UploadProgressCard(*model_, content);
    uploadedCard_ = new UploadedCard(*model_, content);
    errorCard_ = new ErrorCard(*model_, content);
    // The list's type is spelled out because the four pointers have different types, from which a
    // common base is not deduced. The cards start hidden until refresh() picks one.
    for (kit::Card* card : std::initializer_list<kit::Card*>{saveCard_, progressCard_, uploadedCard_, errorCard_}) {
        card->hide();
        column->addWidget(card);
    }
    column->addStretch(1);
    return content;
}

void RecorderView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Spontaneous show events come from the window system, such as when a minimised window is
    // restored; the screen did not newly appear then, so nothing is prepared again.
    if (!event->spontaneous()) model_->prepareOnAppear();
}

// At most one setup slot and one state card are visible, as each comes from a single enum value.
// Just the chosen card is refreshed; a hidden one may hold old content, which is replaced when its
// state comes round. The banner and the setup card are not refreshed here because they follow
// their signals themselves.
void RecorderView::refresh() {
    const RecordingState& state = recorder_.state();
    recordControl_->refresh();
    const SetupSlot slot = model_->setupSlot();
    setupCard_->setVisible(slot == SetupSlot::setupCard);
    captureTargetLine_->setVisible(slot == SetupSlot::captureTargetLine);
    if (slot == SetupSlot::captureTargetLine) captureTargetLine_->refresh();
    microphoneCard_->setVisible(state.isRecording());
    refreshTranscript();

    const StateCard card = model_->stateCard();
    saveCard_->setVisible(card == StateCard::pendingSave);
    progressCard_->setVisible(card == StateCard::uploading);
    uploadedCard_->setVisible(card == StateCard::uploaded);
    errorCard_->setVisible(card == StateCard::error);
    switch (card) {
    case StateCard::pendingSave: saveCard_->refresh(); break;
    case StateCard::uploading: progressCard_->refresh(); break;
    case StateCard::uploaded: uploadedCard_->refresh(); break;
    case StateCard::error: errorCard_->refresh(); break;
    case StateCard::none: break;
    }
}

// The panel needs both a running recording and the model's wish to show it; when recording stops,
// both parts are hidden and neither is refreshed.
void RecorderView::refreshTranscript() {
    const bool recording = recorder_.state().isRecording();
    transcriptCard_->setVisible(recording);
    const bool panel = recording && model_->transcriptVisible();
    transcriptPanel_->setVisible(panel);
    if (recording) transcriptCard_->refresh();
    if (panel) transcriptPanel_->refresh();
}

void RecorderView::showConsentSheet(bool showing) {
    if (!showing) {
        if (consentSheet_) {
            consentSheet_->hide();
            // Deletion is deferred so that a call arriving while one of the sheet's own handlers
            // is still running does not destroy the sheet beneath it.
            consentSheet_->deleteLater();
        }
        // Cleared at once, so that a new request builds a fresh sheet even while the old one
        // awaits deletion.
        consentSheet_.clear();
        return;
    }
    // A repeated request keeps the sheet already there.
    if (consentSheet_) return;
    // The sheet belongs to this screen: it goes when the tab does.
    QPointer<RecorderScreenModel> model(model_);
    consentSheet_ = new RecordingConsentView(
        model_->recordVideo(),
        [model] {
            if (model) model->agreeAndStart();
        },
        [model] {
            if (model) model->dismissConsentSheet();
        },
        this);
    consentSheet_->setWindowModality(Qt::WindowModal);
    // Opening may wait for the window, and the sheet can be deleted meanwhile; the guarded pointer
    // is then null and nothing opens.
    whenOnScreen(this, [sheet = QPointer<RecordingConsentView>(consentSheet_)] {
        if (sheet) sheet->open();
    });
}

}  // namespace mr
