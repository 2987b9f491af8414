#pragma once

#include "screens/Kit.h"

#include <QString>

class QComboBox;
class QLabel;

namespace mr {

class AudioRecorder;
class LanguageRow;
class RecorderScreenModel;
class ScreenCaptureTargetStore;

// The Record screen's top area: the screen-access banner, the idle-state setup
// card (recording mode, capture source, transcription language) and the
// capture-target line of a video recording. Each reads the screen model, the
// recorder and the capture-target store on refresh(), and follows their
// signals itself; a choice by the user is the only thing that writes back.
// Main thread.

// The recorder's advice when screen capture is not allowed, with a check again.
class ScreenAccessBanner : public kit::Card {
    Q_OBJECT
public:
    explicit ScreenAccessBanner(RecorderScreenModel& model, QWidget* parent = nullptr);
    void refresh();
    QLabel* messageLabel() const { return message_; }
    QAbstractButton* checkAgainButton() const { return checkAgain_; }

private:
    RecorderScreenModel& model_;
    QLabel* message_;
    QAbstractButton* checkAgain_;
};

// The heading with Refresh, the store's error, the sectioned picker and its caption.
class CaptureSourceSection : public QWidget {
    Q_OBJECT
public:
    CaptureSourceSection(ScreenCaptureTargetStore& store, RecorderScreenModel& model, QWidget* parent = nullptr);
    void refresh();
    QComboBox* picker() const { return picker_; }
    QAbstractButton* refreshButton() const { return refreshButton_; }
    QLabel* errorLabel() const { return error_; }
    // The picker's rows as shown: section titles and option labels, in order.
    QStringList shownRows() const;
    // The option id of a picker row; empty for a section title.
    QString rowID(int row) const;

private:
    void fillPicker();
    void showSelection();

    ScreenCaptureTargetStore& store_;
    RecorderScreenModel& model_;
    QAbstractButton* refreshButton_;
    QLabel* error_;
    QComboBox* picker_;
};

// The idle-state card: mode picker and caption, the video-only rows, and the
// transcription-language row with its note.
class SetupCard : public kit::Card {
    Q_OBJECT
public:
    explicit SetupCard(RecorderScreenModel& model, QWidget* parent = nullptr);
    void refresh();
    kit::SegmentedControl* modePicker() const { return modePicker_; }
    QLabel* modeCaption() const { return caption_; }
    CaptureSourceSection* captureSource() const { return captureSource_; }
    QLabel* echoHint() const { return echoHint_; }
    QWidget* permissionNote() const { return permissionNote_; }
    LanguageRow* languageRow() const { return languageRow_; }

private:
    RecorderScreenModel& model_;
    kit::SegmentedControl* modePicker_;
    QLabel* caption_;
    QWidget* captureSourceBlock_;
    CaptureSourceSection* captureSource_;
    QLabel* echoHint_;
    QWidget* permissionNote_;
    LanguageRow* languageRow_;
};

// "Recording: " and the chosen target's title, on one line.
class CaptureTargetLine : public QWidget {
    Q_OBJECT
public:
    explicit CaptureTargetLine(RecorderScreenModel& model, QWidget* parent = nullptr);
    void refresh();
    kit::ElidedLabel* label() const { return label_; }

private:
    RecorderScreenModel& model_;
    kit::ElidedLabel* label_;
};

}  // namespace mr
