#pragma once

#include <QEasingCurve>
#include <QObject>

class QPropertyAnimation;
class QWidget;

// The timing curves of the screens' animations, as cubic Béziers.
namespace mr::animation {

// Slow start and end (0.42, 0, 0.58, 1).
QEasingCurve easeInOut();
// Fast start, slow end (0, 0, 0.58, 1).
QEasingCurve easeOut();

}  // namespace mr::animation

namespace mr {

// A number a widget draws (a bar's share of its track) that moves to each new
// target linearly over a fixed time while the widget is on screen, and jumps
// there while it is not. The widget repaints on every step.
class AnimatedValue : public QObject {
    Q_OBJECT
    Q_PROPERTY(qreal value READ value WRITE setValue)
public:
    AnimatedValue(QWidget* owner, int durationMs);

    qreal value() const { return value_; }
    void setValue(qreal value);
    qreal target() const { return target_; }
    // From where the value stands now.
    void animateTo(qreal target);
    QPropertyAnimation* animation() const { return animation_; }

private:
    QWidget* owner_;
    QPropertyAnimation* animation_;
    qreal value_ = 0;
    qreal target_ = 0;
};

}  // namespace mr
