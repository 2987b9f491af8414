#pragma once

#include <QColor>
#include <QString>
#include <QWidget>

class QLabel;
class QPropertyAnimation;

namespace mr {

// A labelled horizontal bar showing one linear audio level: full from 1/3
// upwards, with a red trailing end above 0.7. Each new level animates the bar
// from where it stands; the same level again leaves it be.
class LevelMeter : public QWidget {
    Q_OBJECT
public:
    static constexpr int spacing = 10;
    static constexpr int labelWidth = 90;
    static constexpr int barHeight = 8;
    static constexpr qreal cornerRadius = 3;
    static constexpr qreal trackOpacity = 0.1;
    static constexpr float fullScale = 3.0f;
    static constexpr float redThreshold = 0.7f;
    static constexpr int animationMs = 80;

    LevelMeter(const QString& label, float level, const QColor& color, QWidget* parent = nullptr);

    void setLevel(float level);
    void setColor(const QColor& color);
    // The opaque colour the meter sits on. With one, the bar paints its own
    // background, so that its frames repaint the bar alone and not the card
    // (and its shadow) under it.
    void setBackdrop(const QColor& backdrop);
    float level() const { return level_; }
    QColor color() const { return color_; }
    QString label() const;

    // The bar's width in a track `trackWidth` wide: level × 3, capped at 1;
    // 0 for negative or non-numeric levels.
    static double fillWidth(float level, double trackWidth);
    // The bar's trailing colour: red strictly above 0.7, else the bar's own.
    static QColor trailingColor(float level, const QColor& color);

    // The drawn bar (its fill animates toward fillWidth).
    QWidget* bar() const;
    QPropertyAnimation* animation() const;
    // The bar's drawn share of the track, 0…1.
    qreal shownFraction() const;

private:
    QLabel* label_;
    class Bar;
    Bar* bar_;
    float level_ = 0;
    QColor color_;
};

}  // namespace mr
