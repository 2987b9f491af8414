#pragma once

#include "screens/RecorderScreenModel.h"

#include <QAbstractButton>
#include <QImage>
#include <QList>
#include <QWidget>

class QLabel;

namespace mr {

class RippleModifier;

namespace kit {
class Spinner;
}

// The record button's face: a 100-point disc (red while recording, else
// orange) with a stop square, a spinner, a camera or a white dot.
class RecordButton : public QAbstractButton {
    Q_OBJECT
public:
    static constexpr int faceSize = 100;

    explicit RecordButton(QWidget* parent = nullptr);
    void setLook(const QColor& face, RecordGlyph glyph);
    RecordGlyph glyph() const { return glyph_; }
    kit::Spinner* spinner() const { return spinner_; }
    QSize sizeHint() const override { return {faceSize, faceSize}; }

protected:
    void paintEvent(QPaintEvent*) override;
    void resizeEvent(QResizeEvent*) override;

private:
    // The face as drawn: the disc in `fill` with the glyph (the spinner is a child of its own).
    static QImage renderFace(const QColor& fill, RecordGlyph glyph, qreal devicePixelRatio);

    QColor face_;
    RecordGlyph glyph_ = RecordGlyph::dot;
    kit::Spinner* spinner_;
    QImage faceImage_;
    QColor faceFill_;
    RecordGlyph faceGlyph_ = RecordGlyph::dot;
};

// The centre of the Record screen: the round record button with its rings
// while a recording runs, and one line under it: the elapsed time while
// recording, else the status. Everything is read from the screen model.
class RecordControl : public QWidget {
    Q_OBJECT
public:
    static constexpr int spacing = 16;
    static constexpr int ringCount = 3;

    explicit RecordControl(RecorderScreenModel& model, QWidget* parent = nullptr);

    void refresh();

    RecordButton* button() const { return button_; }
    QLabel* statusLabel() const { return status_; }
    QWidget* stage() const { return stage_; }
    // The rings, present only while recording (innermost first).
    QList<QWidget*> rings() const { return rings_; }
    QList<RippleModifier*> ripples() const;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void setRingsShown(bool shown);
    void positionRings();

    RecorderScreenModel& model_;
    QWidget* stage_;
    RecordButton* button_;
    QLabel* status_;
    QList<QWidget*> rings_;
};

}  // namespace mr
