#pragma once

#include <QObject>

class QSequentialAnimationGroup;
class QPropertyAnimation;
class QWidget;

namespace mr {

// One ring that keeps growing and fading out: the widget rests at its own size
// and half opacity for `delay` seconds after it first comes on screen, then
// grows to 1.3 times its size about its centre while fading to nothing over
// 1.5 s (ease-out), snaps back and repeats without a pause. The widget's
// layout is left alone; the growth is drawn around it.
class RippleModifier : public QObject {
    Q_OBJECT
    Q_PROPERTY(qreal progress READ progress WRITE setProgress)
public:
    static constexpr qreal restingScale = 1.0;
    static constexpr qreal grownScale = 1.3;
    static constexpr qreal restingOpacity = 0.5;
    static constexpr int cycleMs = 1500;

    // Applies the ripple to `target`, which owns it.
    static RippleModifier* apply(QWidget* target, double delay);

    double delay() const { return delay_; }
    // The animation flag: true from the first appearance on.
    bool animate() const { return animate_; }
    qreal scale() const;
    qreal opacity() const;
    QSequentialAnimationGroup* animation() const { return animation_; }

    // 0 at rest, 1 fully grown and faded (already eased).
    qreal progress() const { return progress_; }
    void setProgress(qreal progress);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    RippleModifier(QWidget* target, double delay);
    void start();

    class Effect;
    Effect* effect_;
    double delay_;
    bool animate_ = false;
    qreal progress_ = 0;
    QSequentialAnimationGroup* animation_;
};

}  // namespace mr
