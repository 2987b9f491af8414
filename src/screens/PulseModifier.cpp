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
    : QObject(target), effect_(new QGraphicsOpacityEffect(target)), animation_(new QSequentialAnimationGroup(this)) {
    effect_->setOpacity(restingOpacity);
    target->setGraphicsEffect(effect_);
    for (const auto& [from, to] : {std::pair{restingOpacity, dimmedOpacity}, std::pair{dimmedOpacity, restingOpacity}}) {
        auto* half = new QPropertyAnimation(effect_, "opacity", animation_);
        half->setStartValue(from);
        half->setEndValue(to);
        half->setDuration(halfCycleMs);
        half->setEasingCurve(animation::easeInOut());
        animation_->addAnimation(half);
    }
    animation_->setLoopCount(-1);
    target->installEventFilter(this);
    if (target->isVisible()) {
        pulsing_ = true;
        animation_->start();
    }
}

qreal PulseModifier::opacity() const { return effect_->opacity(); }

bool PulseModifier::eventFilter(QObject* watched, QEvent* event) {
    // Each appearance starts the pulse over from full opacity; off screen it rests.
    if (event->type() == QEvent::Show) {
        pulsing_ = true;
        animation_->stop();
        effect_->setOpacity(restingOpacity);
        animation_->start();
    } else if (event->type() == QEvent::Hide) {
        animation_->stop();
        effect_->setOpacity(restingOpacity);
    }
    return QObject::eventFilter(watched, event);
}

}  // namespace mr
