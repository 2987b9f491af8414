#pragma once

#include "screens/Kit.h"

#include <QString>

class QComboBox;
class QLabel;

namespace mr {

class LevelMeter;
class RecorderScreenModel;

// The small orange label of the card's buttons: a symbol and a title on
// orange at low opacity, rounded 5.
class ActionChip : public kit::PlainButton {
    Q_OBJECT
public:
    ActionChip(const QString& symbol, const QString& title, QWidget* parent = nullptr);
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent*) override;

private:
    QString symbol_;
};

// The microphone card's content while recording: the input-device picker with
// its refresh, the microphone meter, the silent box, and either the
// system-audio meter with its caption or the "Mic only" row with Retry and the
// reason. It keeps no state: everything is read from the recorder on refresh(),
// which follows the recorder's signals. Only the user's choice of a device
// switches it. Main thread.
class MicrophoneCard : public kit::Card {
    Q_OBJECT
public:
    explicit MicrophoneCard(RecorderScreenModel& model, QWidget* parent = nullptr);
    void refresh();

    QComboBox* devicePicker() const { return devicePicker_; }
    QAbstractButton* refreshDevicesButton() const { return refreshDevices_; }
    LevelMeter* microphoneMeter() const { return micMeter_; }
    QWidget* silenceWarning() const { return silenceBox_; }
    QLabel* silenceMessage() const { return silenceMessage_; }
    LevelMeter* systemAudioMeter() const { return systemMeter_; }
    QLabel* callAppsCaption() const { return callAppsCaption_; }
    QWidget* systemAudioWarning() const { return systemAudioWarning_; }
    QAbstractButton* retryButton() const { return retry_; }
    QLabel* systemAudioErrorLabel() const { return systemAudioError_; }
    // The picker's rows as shown, in order.
    QStringList shownDevices() const;

private:
    void fillDevices();
    void showSelectedDevice();
    void refreshLevels();

    RecorderScreenModel& model_;
    QComboBox* devicePicker_;
    QAbstractButton* refreshDevices_;
    LevelMeter* micMeter_;
    QWidget* silenceBox_;
    QLabel* silenceMessage_;
    LevelMeter* systemMeter_;
    QLabel* callAppsCaption_;
    QWidget* systemAudioWarning_;
    QAbstractButton* retry_;
    QLabel* systemAudioError_;
};

}  // namespace mr
