/*
 * Loops an animation over this object's own opacity property and hands the values to a widget,
 * through the widget's opacity property if it has one and through a graphics effect if not. An
 * event filter on the widget starts the loop on Show and resets it on Hide.
 */
#include "screens/PulseModifier.h"

#include "screens/Animation.h"

#include <QEvent>
#include <QGraphicsOpacityEffect>
#include <QPropertyAnimation>
#include <QSequentialAnimationGroup>
#include <QWidget>

namespace mr {

PulseModifier* PulseModifier::apply(QWidget* target) { return new PulseModifier(target); }

PulseModifier::PulseModifier(QWidget* target)
    : QObject(target),
      target_(target),
      targetDraws_(target->metaObject()->indexOfProperty("opacity") >= 0),
      animation_(new QSequentialAnimationGroup(this)) {
    if (!targetDraws_) {
        effect_ = new QGraphicsOpacityEffect(target);
        target->setGraphicsEffect(effect_);
    }
    draw(restingOpacity);
    // The second half starts where the first ends, so the loop has no jump: 1.0 to 0.3 to 1.0 in
    // 1.6 s.
    for (const auto& [from, to] : {std::pair{restingOpacity, dimmedOpacity}, std::pair{dimmedOpacity, restingOpacity}}) {
        auto* half = new QPropertyAnimation(this, "opacity", animation_);
        half->setStartValue(from);
        half->setEndValue(to);
        half->setDuration(halfCycleMs);
        half->setEasingCurve(animation::easeInOut());
        animation_->addAnimation(half);
    }
    animation_->setLoopCount(-1);
    target->installEventFilter(this);
    // A widget already on screen gets no Show event now, so its pulse starts here.
    if (target->isVisible()) {
        pulsing_ = true;
        animation_->start();
    }
}

qreal PulseModifier::drawnOpacity() const {
    return targetDraws_ ? target_->property("opacity").toReal() : effect_->opacity();
}

void PulseModifier::draw(qreal opacity) {
    if (targetDraws_) target_->setProperty("opacity", opacity);
    else effect_->setOpacity(opacity);
}

void PulseModifier::setOpacity(qreal opacity) {
    // Kept even when the draw below is skipped, so opacity() stays exact.
    opacity_ = opacity;
    // The animation ticks far faster than the dot needs to change.
    const qint64 frame = animation::frameNumber();
    if (frame == lastFrame_) return;
    lastFrame_ = frame;
    draw(opacity_);
}

void PulseModifier::rest() {
    animation_->stop();
    opacity_ = restingOpacity;
    // Lets the first tick after a rest draw even in the frame drawn last.
    lastFrame_ = -1;
    draw(restingOpacity);
}

bool PulseModifier::eventFilter(QObject* watched, QEvent* event) {
    // Each appearance starts the pulse over from full opacity; off screen it rests.
    if (event->type() == QEvent::Show) {
        pulsing_ = true;
        // start() does nothing on a running animation, so it is stopped first.
        rest();
        animation_->start();
    } else if (event->type() == QEvent::Hide) {
        rest();
    }
    return QObject::eventFilter(watched, event);
}

}  // namespace mr
