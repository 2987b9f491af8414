#pragma once

#include <QObject>

class QGraphicsOpacityEffect;
class QSequentialAnimationGroup;
class QWidget;

namespace mr {

// The endless opacity pulse of small status dots: from the moment the widget
// comes on screen it fades from full opacity to 0.3 and back, 0.8 s each way
// (ease-in-out), forever. Shown again after being hidden, it starts over from
// full opacity. The widget's own layout is left alone. A widget with an
// `opacity` property of its own (kit::Dot) draws itself at the pulse's opacity;
// any other gets an opacity effect, which renders it offscreen on every change.
// The drawn opacity follows the animation at most once per animation frame,
// which a slow fade of a small dot does not need more often.
class PulseModifier : public QObject {
    Q_OBJECT
    Q_PROPERTY(qreal opacity READ opacity WRITE setOpacity)
public:
    static constexpr qreal restingOpacity = 1.0;
    static constexpr qreal dimmedOpacity = 0.3;
    static constexpr int halfCycleMs = 800;

    // Applies the pulse to `target`, which owns it.
    static PulseModifier* apply(QWidget* target);

    // The animation flag: true from the first appearance on.
    bool pulsing() const { return pulsing_; }
    // Where the animation stands; drawnOpacity() is what the widget shows.
    qreal opacity() const { return opacity_; }
    void setOpacity(qreal opacity);
    qreal drawnOpacity() const;
    QSequentialAnimationGroup* animation() const { return animation_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    explicit PulseModifier(QWidget* target);
    void rest();
    void draw(qreal opacity);

    QWidget* target_;
    bool targetDraws_;
    QGraphicsOpacityEffect* effect_ = nullptr;
    QSequentialAnimationGroup* animation_;
    bool pulsing_ = false;
    qreal opacity_ = restingOpacity;
    qint64 lastFrame_ = -1;
};

}  // namespace mr
