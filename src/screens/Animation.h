#pragma once

#include <QEasingCurve>
#include <QObject>

#include <functional>

class QPropertyAnimation;
class QWidget;

// The timing curves of the screens' animations, as cubic Béziers.
namespace mr::animation {

// Slow start and end (0.42, 0, 0.58, 1).
QEasingCurve easeInOut();
// Fast start, slow end (0, 0, 0.58, 1).
QEasingCurve easeOut();
// The frame of the screens' endless animations (ripples, pulses, meters): each
// repaints at most once per frame, all on one clock, so that while recording the
// window repaints at most twenty times a second, every animation in one pass.
inline constexpr int frameMs = 50;
// The number of the frame now, on that one clock.
qint64 frameNumber();

}  // namespace mr::animation

namespace mr {

// A number a widget draws (a bar's share of its track) that moves to each new
// target linearly over a fixed time while the widget is on screen, and jumps
// there while it is not. Asked again for the target it already has, it carries
// on (or stays) as it is. The widget repaints on every step unless it says
// what a step repaints.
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
    // Called with the new value in place of repainting the whole widget.
    void setOnChange(std::function<void(qreal)> onChange) { onChange_ = std::move(onChange); }

private:
    QWidget* owner_;
    std::function<void(qreal)> onChange_;
    QPropertyAnimation* animation_;
    qreal value_ = 0;
    qreal target_ = 0;
};

}  // namespace mr
