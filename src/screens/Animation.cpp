/*
 * Supplies easing curves, a shared frame count and a value that glides to its target.
 * AnimatedValue animates its own "value" property, so every step passes through setValue, which
 * calls the change callback or else repaints the owner.
 */
#include "screens/Animation.h"

#include <QElapsedTimer>
#include <QPointF>
#include <QPropertyAnimation>
#include <QWidget>

namespace mr::animation {

namespace {
// The segment starts at the implied (0, 0) and must end at (1, 1) to be a complete easing curve.
QEasingCurve bezier(QPointF c1, QPointF c2) {
    QEasingCurve curve(QEasingCurve::BezierSpline);
    curve.addCubicBezierSegment(c1, c2, QPointF(1, 1));
    return curve;
}
}  // namespace

QEasingCurve easeInOut() { return bezier({0.42, 0}, {0.58, 1}); }
QEasingCurve easeOut() { return bezier({0, 0}, {0.58, 1}); }

qint64 frameNumber() {
    // The clock starts at the first call; 120 ms later the integer division gives frame 2.
    static QElapsedTimer clock = [] {
        QElapsedTimer t;
        t.start();
        return t;
    }();
    return clock.elapsed() / frameMs;
}

}  // namespace mr::animation

namespace mr {

AnimatedValue::AnimatedValue(QWidget* owner, int durationMs)
    : QObject(owner), owner_(owner), animation_(new QPropertyAnimation(this, "value", this)) {
    animation_->setDuration(durationMs);
    animation_->setEasingCurve(QEasingCurve::Linear);
}

void AnimatedValue::setValue(qreal value) {
    value_ = value;
    if (onChange_) onChange_(value);
    else owner_->update();
}

void AnimatedValue::animateTo(qreal target) {
    // A level repeated (silence: 0 thirty times a second) is no new animation.
    if (target == target_ && (value_ == target || animation_->state() == QAbstractAnimation::Running)) return;
    target_ = target;
    // Stopped before the jump below, or a running animation would overwrite the value.
    animation_->stop();
    if (!owner_->isVisible()) {
        setValue(target);
        return;
    }
    // Retargeted from 1 to 0 while at 0.4, it runs from 0.4 to 0 without a jump.
    animation_->setStartValue(value_);
    animation_->setEndValue(target);
    animation_->start();
}

}  // namespace mr
