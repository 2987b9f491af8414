#pragma once

#include "screens/Kit.h"

#include <QWidget>

class QLabel;

namespace mr {

class InlineTranscriptList;
class LanguageRow;
class RecorderScreenModel;

// The live-transcript card of a recording: the language row, Show/Hide Live
// Transcript, and while the transcript is shown the expand toggle with the
// running source's badge and, after the server failed to come up, the offer of
// the on-device preview. It keeps no state; refresh() shows the model's. Main thread.
class TranscriptCard : public QWidget {
    Q_OBJECT
public:
    explicit TranscriptCard(RecorderScreenModel& model, QWidget* parent = nullptr);
    void refresh();

    LanguageRow* languageRow() const { return languageRow_; }
    kit::FilledButton* toggleButton() const { return toggle_; }
    QWidget* headerRow() const { return header_; }
    kit::TextButton* expandButton() const { return expand_; }
    kit::Dot* modeDot() const { return dot_; }
    QLabel* modeBadge() const { return badge_; }
    QWidget* fallbackRow() const { return fallback_; }
    QLabel* fallbackMessage() const { return fallbackMessage_; }
    kit::PushButton* retryServerButton() const { return retry_; }
    kit::PushButton* onDeviceButton() const { return onDevice_; }

private:
    RecorderScreenModel& model_;
    LanguageRow* languageRow_;
    kit::FilledButton* toggle_;
    QWidget* header_;
    kit::TextButton* expand_;
    kit::Dot* dot_;
    QLabel* badge_;
    kit::Card* fallback_;
    QLabel* fallbackMessage_;
    kit::PushButton* retry_;
    kit::PushButton* onDevice_;
};

// The live-transcript panel: the source's error (three lines at most), else
// its rows, else the "Listening..." placeholder with a spinner while starting.
class TranscriptPanel : public QWidget {
    Q_OBJECT
public:
    explicit TranscriptPanel(RecorderScreenModel& model, QWidget* parent = nullptr);
    void refresh();

    QWidget* errorBox() const { return errorBox_; }
    QLabel* errorText() const { return errorText_; }
    InlineTranscriptList* list() const { return list_; }
    QWidget* placeholder() const { return placeholder_; }
    kit::Spinner* spinner() const { return spinner_; }
    kit::SymbolView* waveform() const { return waveform_; }

private:
    RecorderScreenModel& model_;
    kit::Card* errorBox_;
    QLabel* errorText_;
    InlineTranscriptList* list_;
    kit::Card* placeholder_;
    kit::Spinner* spinner_;
    kit::SymbolView* waveform_;
};

}  // namespace mr
