#pragma once

#include <QWidget>

class QComboBox;

namespace mr {

class RecorderScreenModel;

// The transcription-language row: the globe, "Transcription language:" and a
// picker of the ten transcription languages in their table's order, with the
// note about the live transcript's language under it when it shows its info.
// Only the user's choice calls the screen's changeSpeechLocale(); refresh()
// shows the screen's speechLocale (no row when it is none of the ten). Main thread.
class LanguageRow : public QWidget {
    Q_OBJECT
public:
    LanguageRow(RecorderScreenModel& model, bool showsInfo, QWidget* parent = nullptr);
    void setShowsInfo(bool showsInfo);
    void refresh();

    QComboBox* picker() const { return picker_; }
    QWidget* infoLine() const { return infoLine_; }

private:
    RecorderScreenModel& model_;
    QComboBox* picker_;
    QWidget* infoLine_;
};

}  // namespace mr
