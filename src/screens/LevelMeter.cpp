#include "screens/LevelMeter.h"

#include "screens/Animation.h"
#include "screens/Kit.h"
#include "screens/Theme.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QPropertyAnimation>

#include <cmath>

namespace mr {

// The track and the bar; the bar's share of the track is what animates.
class LevelMeter::Bar : public QWidget {
public:
    explicit Bar(QWidget* parent) : QWidget(parent), fraction_(new AnimatedValue(this, animationMs)) {
        setFixedHeight(barHeight);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        setAttribute(Qt::WA_TranslucentBackground);
    }

    qreal fraction() const { return fraction_->value(); }

    void showLevel(float level, const QColor& color) {
        color_ = color;
        trailing_ = trailingColor(level, color);
        fraction_->animateTo(fillWidth(level, 1.0));
        update();
    }

    QPropertyAnimation* animation() const { return fraction_->animation(); }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const QRectF track(rect());
        QPainterPath trackPath;
        trackPath.addRoundedRect(track, cornerRadius, cornerRadius);
        p.fillPath(trackPath, theme::withOpacity(color_, trackOpacity));
        const qreal w = track.width() * fraction();
        if (w <= 0) return;
        QPainterPath barPath;
        barPath.addRoundedRect(QRectF(0, 0, w, track.height()), std::min(cornerRadius, w / 2), cornerRadius);
        QLinearGradient g(QPointF(0, 0), QPointF(w, 0));
        g.setColorAt(0, color_);
        g.setColorAt(1, trailing_);
        p.fillPath(barPath, g);
    }

private:
    AnimatedValue* fraction_;
    QColor color_;
    QColor trailing_;
};

LevelMeter::LevelMeter(const QString& label, float level, const QColor& color, QWidget* parent)
    : QWidget(parent), color_(color) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(spacing);
    label_ = kit::makeLabel(label, theme::font(theme::TextStyle::caption), theme::secondary(), this);
    label_->setTextFormat(Qt::PlainText);
    label_->setFixedWidth(labelWidth);
    label_->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    bar_ = new Bar(this);
    row->addWidget(label_, 0, Qt::AlignVCenter);
    row->addWidget(bar_, 1, Qt::AlignVCenter);
    setLevel(level);
}

void LevelMeter::setLevel(float level) {
    level_ = level;
    bar_->showLevel(level_, color_);
}

void LevelMeter::setColor(const QColor& color) {
    if (color_ == color) return;
    color_ = color;
    bar_->showLevel(level_, color_);
}

QString LevelMeter::label() const { return label_->text(); }

QWidget* LevelMeter::bar() const { return bar_; }

QPropertyAnimation* LevelMeter::animation() const { return bar_->animation(); }

qreal LevelMeter::shownFraction() const { return bar_->fraction(); }

double LevelMeter::fillWidth(float level, double trackWidth) {
    float f = level * fullScale;
    if (f > 1.0f) f = 1.0f;
    const double width = trackWidth * static_cast<double>(f);
    return width >= 0 ? width : 0.0;  // also catches NaN
}

QColor LevelMeter::trailingColor(float level, const QColor& color) { return level > redThreshold ? theme::red() : color; }

}  // namespace mr
