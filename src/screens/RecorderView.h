#pragma once

#include <QPointer>
#include <QWidget>

class QScrollArea;

namespace mr {

class AudioRecorder;
class AuthManager;
class CaptureTargetLine;
class Clock;
class ErrorCard;
class LevelMeter;
class MicrophoneCard;
class RecordControl;
class RecorderScreenModel;
class RecordingConsentView;
class SaveCard;
class ScreenAccessBanner;
class ScreenContentSource;
class SetupCard;
class UploadProgressCard;
class UploadedCard;

// The Record tab's screen: the screen-access banner and the setup card (or the
// capture-target line) on top; under them, scrolling, the record control, the
// microphone card while recording, and the card for the recorder's state. It
// opens the consent sheet before a recording needs it. It exists only while its
// tab is selected; its logic is the RecorderScreenModel it owns.
class RecorderView : public QWidget {
    Q_OBJECT
public:
    // The capture targets are looked up on `screenContent`; it and the clock outlive the screen.
    RecorderView(AudioRecorder& recorder, AuthManager& auth, ScreenContentSource& screenContent, Clock& clock,
                 QWidget* parent = nullptr);
    ~RecorderView() override;

    RecorderScreenModel& model() const { return *model_; }

    ScreenAccessBanner* screenAccessBanner() const { return banner_; }
    SetupCard* setupCard() const { return setupCard_; }
    CaptureTargetLine* captureTargetLine() const { return captureTargetLine_; }
    RecordControl* recordControl() const { return recordControl_; }
    MicrophoneCard* microphoneCard() const { return microphoneCard_; }
    LevelMeter* microphoneMeter() const;
    LevelMeter* systemAudioMeter() const;
    SaveCard* pendingSaveCard() const { return saveCard_; }
    UploadProgressCard* uploadProgressCard() const { return progressCard_; }
    UploadedCard* uploadedCard() const { return uploadedCard_; }
    ErrorCard* errorCard() const { return errorCard_; }
    // Open while the model shows it.
    RecordingConsentView* consentSheet() const;
    QScrollArea* scrollArea() const { return scroll_; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    QWidget* buildTopArea();
    QWidget* buildScrollContent();
    void refresh();
    void showConsentSheet(bool showing);

    RecorderScreenModel* model_;
    AudioRecorder& recorder_;

    ScreenAccessBanner* banner_ = nullptr;
    SetupCard* setupCard_ = nullptr;
    CaptureTargetLine* captureTargetLine_ = nullptr;
    QScrollArea* scroll_ = nullptr;
    RecordControl* recordControl_ = nullptr;
    MicrophoneCard* microphoneCard_ = nullptr;
    QWidget* transcriptCardSlot_ = nullptr;
    QWidget* transcriptPanelSlot_ = nullptr;
    SaveCard* saveCard_ = nullptr;
    UploadProgressCard* progressCard_ = nullptr;
    UploadedCard* uploadedCard_ = nullptr;
    ErrorCard* errorCard_ = nullptr;
    QPointer<RecordingConsentView> consentSheet_;
};

}  // namespace mr
