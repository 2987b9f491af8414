#pragma once

#include <QObject>

class QGraphicsOpacityEffect;
class QSequentialAnimationGroup;
class QWidget;

namespace mr {

// The endless opacity pulse of small status dots: from the moment the widget
// comes on screen it fades from full opacity to 0.3 and back, 0.8 s each way
// (ease-in-out), forever. Shown again after being hidden, it starts over from
// full opacity. The widget's own layout is left alone.
class PulseModifier : public QObject {
    Q_OBJECT
public:
    static constexpr qreal restingOpacity = 1.0;
    static constexpr qreal dimmedOpacity = 0.3;
    static constexpr int halfCycleMs = 800;

    // Applies the pulse to `target`, which owns it.
    static PulseModifier* apply(QWidget* target);

    // The animation flag: true from the first appearance on.
    bool pulsing() const { return pulsing_; }
    qreal opacity() const;
    QSequentialAnimationGroup* animation() const { return animation_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    explicit PulseModifier(QWidget* target);

    QGraphicsOpacityEffect* effect_;
    QSequentialAnimationGroup* animation_;
    bool pulsing_ = false;
};

}  // namespace mr
