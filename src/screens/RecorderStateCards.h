#pragma once

#include "screens/Kit.h"

#include <QString>

class QLabel;
class QVBoxLayout;

namespace mr {

class RecorderScreenModel;

// The four cards that follow the record control, one per recorder state that
// has one. Each is a tinted rounded card whose content is read from the screen
// model on refresh(); their buttons call the model.

// The frame the four share: rounded 12, the card's tint at opacity 0.05,
// padding 16, and a column of the card's spacing for its rows.
class TintedCard : public kit::Card {
    Q_OBJECT
protected:
    TintedCard(const QColor& tint, const QString& name, int spacing, QWidget* parent);
    QVBoxLayout* column() const { return column_; }

private:
    QVBoxLayout* column_;
};

// pendingSave: "Save this recording?" with the length, Discard and Save & Upload.
class SaveCard : public TintedCard {
    Q_OBJECT
public:
    explicit SaveCard(RecorderScreenModel& model, QWidget* parent = nullptr);
    void refresh();
    QLabel* durationLabel() const { return duration_; }
    kit::FilledButton* discardButton() const { return discard_; }
    kit::FilledButton* saveButton() const { return save_; }

private:
    RecorderScreenModel& model_;
    QLabel* duration_;
    kit::FilledButton* discard_;
    kit::FilledButton* save_;
};

// uploading: the percentage and a bar.
class UploadProgressCard : public TintedCard {
    Q_OBJECT
public:
    explicit UploadProgressCard(RecorderScreenModel& model, QWidget* parent = nullptr);
    void refresh();
    QLabel* percentLabel() const { return percent_; }
    // The bar's target value, 0…1, and where its animation stands now.
    double barValue() const;
    double barShownValue() const;

private:
    RecorderScreenModel& model_;
    QLabel* percent_;
    class Bar;
    Bar* bar_;
};

// uploaded: the name, "View Recording" when the server gave an id, "Record Another".
class UploadedCard : public TintedCard {
    Q_OBJECT
public:
    explicit UploadedCard(RecorderScreenModel& model, QWidget* parent = nullptr);
    void refresh();
    QLabel* nameLabel() const { return name_; }
    kit::FilledButton* viewButton() const { return view_; }
    kit::PushButton* recordAnotherButton() const { return recordAnother_; }

private:
    RecorderScreenModel& model_;
    QLabel* name_;
    kit::FilledButton* view_;
    kit::PushButton* recordAnother_;
    QString id_;
};

// error: the message, "Retry upload" while the failed upload's file exists,
// and "Start over" (or "Try Again" without one). The file is checked again
// each time the card is drawn.
class ErrorCard : public TintedCard {
    Q_OBJECT
public:
    explicit ErrorCard(RecorderScreenModel& model, QWidget* parent = nullptr);
    void refresh();
    QLabel* messageLabel() const { return message_; }
    kit::FilledButton* retryButton() const { return retry_; }
    kit::PushButton* startOverButton() const { return startOver_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    RecorderScreenModel& model_;
    QLabel* message_;
    kit::FilledButton* retry_;
    kit::PushButton* startOver_;
    bool shownRetryable_ = false;
};

}  // namespace mr
