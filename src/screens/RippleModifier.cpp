#include "screens/RippleModifier.h"

#include "screens/Animation.h"

#include <QEvent>
#include <QPauseAnimation>
#include <QPropertyAnimation>
#include <QSequentialAnimationGroup>
#include <QWidget>

#include <cmath>

namespace mr {

RippleModifier* RippleModifier::apply(QWidget* target, double delay) { return new RippleModifier(target, delay); }

RippleModifier::RippleModifier(QWidget* target, double delay)
    : QObject(target), target_(target), delay_(delay), animation_(new QSequentialAnimationGroup(this)) {
    // The delay comes once; the growth then repeats for as long as the widget lives.
    animation_->addPause(std::max(0, static_cast<int>(std::lround(delay_ * 1000))));
    auto* grow = new QPropertyAnimation(this, "progress", animation_);
    grow->setStartValue(0.0);
    grow->setEndValue(1.0);
    grow->setDuration(cycleMs);
    grow->setEasingCurve(animation::easeOut());
    grow->setLoopCount(-1);
    animation_->addAnimation(grow);
    target->installEventFilter(this);
    if (target->isVisible()) start();
}

void RippleModifier::start() {
    if (animate_) return;
    animate_ = true;
    animation_->start();
}

qreal RippleModifier::scale() const { return restingScale + (grownScale - restingScale) * progress_; }
qreal RippleModifier::opacity() const { return restingOpacity * (1 - progress_); }

void RippleModifier::setProgress(qreal progress) {
    progress_ = progress;
    // The animation ticks faster than a ring needs to move.
    const qint64 frame = animation::frameNumber();
    if (frame == lastFrame_) return;
    lastFrame_ = frame;
    if (onFrame_) onFrame_();
    else target_->update();
}

bool RippleModifier::eventFilter(QObject* watched, QEvent* event) {
    // Hidden (another tab, the window in the tray), a ring would keep the animation timer waking for nothing.
    if (event->type() == QEvent::Show) {
        if (animation_->state() == QAbstractAnimation::Paused) animation_->resume();
        else start();
    } else if (event->type() == QEvent::Hide && animation_->state() == QAbstractAnimation::Running) {
        animation_->pause();
    }
    return QObject::eventFilter(watched, event);
}

}  // namespace mr
