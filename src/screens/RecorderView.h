#pragma once

#include <QPointer>
#include <QWidget>

class QScrollArea;

namespace mr {

class AudioRecorder;
class AuthManager;
class ErrorCard;
class LevelMeter;
class RecordControl;
class RecorderScreenModel;
class RecordingConsentView;
class SaveCard;
class UploadProgressCard;
class UploadedCard;

namespace kit {
class Card;
}

// The Record tab's screen: the record control, the microphone card while
// recording, and the card for the recorder's state; it opens the consent sheet
// before a recording needs it. It exists only while its tab is selected; its
// logic is the RecorderScreenModel it owns.
class RecorderView : public QWidget {
    Q_OBJECT
public:
    RecorderView(AudioRecorder& recorder, AuthManager& auth, QWidget* parent = nullptr);
    ~RecorderView() override;

    RecorderScreenModel& model() const { return *model_; }

    RecordControl* recordControl() const { return recordControl_; }
    kit::Card* microphoneCard() const { return microphoneCard_; }
    LevelMeter* microphoneMeter() const { return micMeter_; }
    LevelMeter* systemAudioMeter() const { return systemMeter_; }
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
    kit::Card* buildMicrophoneCard();
    void refresh();
    void refreshLevels();
    void showConsentSheet(bool showing);

    RecorderScreenModel* model_;
    AudioRecorder& recorder_;

    QWidget* bannerSlot_ = nullptr;
    QWidget* setupSlot_ = nullptr;
    QScrollArea* scroll_ = nullptr;
    RecordControl* recordControl_ = nullptr;
    kit::Card* microphoneCard_ = nullptr;
    LevelMeter* micMeter_ = nullptr;
    LevelMeter* systemMeter_ = nullptr;
    QWidget* transcriptCardSlot_ = nullptr;
    QWidget* transcriptPanelSlot_ = nullptr;
    SaveCard* saveCard_ = nullptr;
    UploadProgressCard* progressCard_ = nullptr;
    UploadedCard* uploadedCard_ = nullptr;
    ErrorCard* errorCard_ = nullptr;
    QPointer<RecordingConsentView> consentSheet_;
};

}  // namespace mr
