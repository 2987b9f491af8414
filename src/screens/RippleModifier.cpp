#include "screens/RippleModifier.h"

#include "screens/Animation.h"

#include <QEvent>
#include <QGraphicsEffect>
#include <QPainter>
#include <QPauseAnimation>
#include <QPropertyAnimation>
#include <QSequentialAnimationGroup>
#include <QWidget>

#include <cmath>

namespace mr {

// Draws the widget scaled about its centre and faded.
class RippleModifier::Effect : public QGraphicsEffect {
public:
    explicit Effect(QObject* parent) : QGraphicsEffect(parent) {}

    void set(qreal scale, qreal opacity) {
        scale_ = scale;
        opacity_ = opacity;
        update();
    }
    qreal scale() const { return scale_; }
    qreal opacity() const { return opacity_; }

    QRectF boundingRectFor(const QRectF& rect) const override {
        const QPointF c = rect.center();
        const qreal w = rect.width() * grownScale, h = rect.height() * grownScale;
        return QRectF(c.x() - w / 2, c.y() - h / 2, w, h);
    }

protected:
    void draw(QPainter* painter) override {
        if (opacity_ <= 0) return;
        QPoint offset;
        const QPixmap pm = sourcePixmap(Qt::LogicalCoordinates, &offset, QGraphicsEffect::NoPad);
        if (pm.isNull()) return;
        const QSizeF size = QSizeF(pm.size()) / pm.devicePixelRatio();
        const QPointF centre = QPointF(offset) + QPointF(size.width() / 2, size.height() / 2);
        painter->save();
        painter->setRenderHint(QPainter::SmoothPixmapTransform);
        painter->setOpacity(painter->opacity() * opacity_);
        painter->translate(centre);
        painter->scale(scale_, scale_);
        painter->translate(-centre);
        painter->drawPixmap(QPointF(offset), pm);
        painter->restore();
    }

private:
    qreal scale_ = restingScale;
    qreal opacity_ = restingOpacity;
};

RippleModifier* RippleModifier::apply(QWidget* target, double delay) { return new RippleModifier(target, delay); }

RippleModifier::RippleModifier(QWidget* target, double delay)
    : QObject(target), effect_(new Effect(target)), delay_(delay), animation_(new QSequentialAnimationGroup(this)) {
    target->setGraphicsEffect(effect_);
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

qreal RippleModifier::scale() const { return effect_->scale(); }
qreal RippleModifier::opacity() const { return effect_->opacity(); }

void RippleModifier::setProgress(qreal progress) {
    progress_ = progress;
    effect_->set(restingScale + (grownScale - restingScale) * progress_, restingOpacity * (1 - progress_));
}

bool RippleModifier::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::Show) start();
    return QObject::eventFilter(watched, event);
}

}  // namespace mr
