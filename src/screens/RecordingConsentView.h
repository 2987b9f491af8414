#pragma once

#include "screens/RecordingConsentModel.h"

#include <QDialog>

#include <functional>

class QAbstractButton;
class QCheckBox;
class QLabel;
class QScrollArea;

namespace mr {

namespace kit {
class FilledButton;
class PushButton;
}  // namespace kit

// The recording-consent sheet: the obligations of recording other people, the
// box that accepts them, the remind-me setting and the link to the terms. A
// fixed 540 × 540 dialog; Escape acts like Cancel and Return like the agree
// button. It closes only when its owner says so.
class RecordingConsentView : public QDialog {
    Q_OBJECT
public:
    static constexpr int side = 540;

    RecordingConsentView(bool recordsVideo, std::function<void()> onAgree, std::function<void()> onCancel,
                         QWidget* parent = nullptr);

    static bool needsConsent() { return RecordingConsentModel::needsConsent(); }
    RecordingConsentModel& model() const { return *model_; }

    QCheckBox* acknowledgeBox() const { return acknowledge_; }
    kit::FilledButton* agreeButton() const { return agree_; }
    QScrollArea* scrollArea() const { return scroll_; }
    // The obligation texts as shown.
    QStringList shownObligations() const;

    // Dismissal by Escape or the window: Cancel.
    void reject() override;

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    QWidget* buildHeader();
    QWidget* buildBody();
    QWidget* buildFooter();
    void refresh();

    RecordingConsentModel* model_;
    QCheckBox* acknowledge_ = nullptr;
    QCheckBox* remind_ = nullptr;
    kit::FilledButton* agree_ = nullptr;
    kit::PushButton* cancel_ = nullptr;
    QAbstractButton* terms_ = nullptr;
    QScrollArea* scroll_ = nullptr;
    QList<QLabel*> obligationLabels_;
};

}  // namespace mr
