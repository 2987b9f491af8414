#pragma once

#include "screens/Animation.h"

#include <QObject>

#include <functional>

class QSequentialAnimationGroup;
class QWidget;

namespace mr {

// One ring that keeps growing and fading out: the widget rests at its own size
// and half opacity for `delay` seconds after it first comes on screen, then
// grows to 1.3 times its size about its centre while fading to nothing over
// 1.5 s (ease-out), snaps back and repeats without a pause. The widget draws
// itself at scale() and opacity() (its box leaves room for the growth); it is
// asked to repaint at most once per animation frame (Animation.h), on frames
// shared by every animation, so rings that move together repaint together.
class RippleModifier : public QObject {
    Q_OBJECT
    Q_PROPERTY(qreal progress READ progress WRITE setProgress)
public:
    static constexpr qreal restingScale = 1.0;
    static constexpr qreal grownScale = 1.3;
    static constexpr qreal restingOpacity = 0.5;
    static constexpr int cycleMs = 1500;
    static constexpr int frameMs = animation::frameMs;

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

    // What a frame repaints: the whole widget unless the widget names the part that moved.
    void setOnFrame(std::function<void()> onFrame) { onFrame_ = std::move(onFrame); }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    RippleModifier(QWidget* target, double delay);
    void start();

    QWidget* target_;
    double delay_;
    qint64 lastFrame_ = -1;
    std::function<void()> onFrame_;
    bool animate_ = false;
    qreal progress_ = 0;
    QSequentialAnimationGroup* animation_;
};

}  // namespace mr
