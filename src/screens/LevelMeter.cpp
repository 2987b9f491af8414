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

// The track and the bar; the bar's share of the track is what animates. A step
// of the animation repaints the strip where the bar's end moved, at most once
// per frame and not while the end has moved less than a quarter pixel; the
// step that reaches the target always repaints.
class LevelMeter::Bar : public QWidget {
public:
    explicit Bar(QWidget* parent) : QWidget(parent), fraction_(new AnimatedValue(this, animationMs)) {
        setFixedHeight(barHeight);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        setAttribute(Qt::WA_TranslucentBackground);
        fraction_->setOnChange([this](qreal fraction) { repaintEnd(fraction); });
    }

    qreal fraction() const { return fraction_->value(); }

    void showLevel(float level, const QColor& color) {
        const QColor trailing = trailingColor(level, color);
        if (color != color_ || trailing != trailing_) {
            color_ = color;
            trailing_ = trailing;
            update();
        }
        fraction_->animateTo(fillWidth(level, 1.0));
    }

    QPropertyAnimation* animation() const { return fraction_->animation(); }

    void setBackdrop(const QColor& backdrop) {
        backdrop_ = backdrop;
        const bool opaque = backdrop_.isValid() && backdrop_.alpha() == 255;
        setAttribute(Qt::WA_TranslucentBackground, !opaque);
        setAttribute(Qt::WA_OpaquePaintEvent, opaque);
        update();
    }

protected:
    void resizeEvent(QResizeEvent*) override { drawnWidth_ = -1; }

    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        if (testAttribute(Qt::WA_OpaquePaintEvent)) p.fillRect(rect(), backdrop_);
        p.setRenderHint(QPainter::Antialiasing);
        const QRectF track(rect());
        QPainterPath trackPath;
        trackPath.addRoundedRect(track, cornerRadius, cornerRadius);
        p.fillPath(trackPath, theme::withOpacity(color_, trackOpacity));
        const qreal w = track.width() * fraction();
        drawnWidth_ = w;
        if (w <= 0) return;
        QPainterPath barPath;
        barPath.addRoundedRect(QRectF(0, 0, w, track.height()), std::min(cornerRadius, w / 2), cornerRadius);
        QLinearGradient g(QPointF(0, 0), QPointF(w, 0));
        g.setColorAt(0, color_);
        g.setColorAt(1, trailing_);
        p.fillPath(barPath, g);
    }

private:
    void repaintEnd(qreal fraction) {
        const qreal w = width() * fraction;
        const qint64 frame = animation::frameNumber();
        if (drawnWidth_ < 0 || trailing_ != color_) {
            // Not drawn yet, or the gradient stretches with the bar: all of it changes, once a frame at most.
            if (drawnWidth_ >= 0 && (w == drawnWidth_ || (fraction != fraction_->target() && frame == lastFrame_))) {
                return;
            }
            lastFrame_ = frame;
            update();
            return;
        }
        const qreal moved = std::abs(w - drawnWidth_) * devicePixelRatioF();
        if (moved == 0) return;
        // Mid-way a sliver, or a second step in one frame, is not worth a repaint; the last step lands exactly.
        if (fraction != fraction_->target() && (moved < 0.25 || frame == lastFrame_)) return;
        lastFrame_ = frame;
        // The end's rounding reaches back one corner radius; a bar narrower than two has no straight part.
        const qreal from = std::min(w, drawnWidth_), to = std::max(w, drawnWidth_);
        const int left = from < 2 * cornerRadius + 1 ? 0 : static_cast<int>(std::floor(from - cornerRadius - 1));
        const int right = static_cast<int>(std::ceil(to + 1));
        update(QRect(left, 0, right - left, height()));
    }

    AnimatedValue* fraction_;
    QColor color_;
    QColor trailing_;
    QColor backdrop_;
    qreal drawnWidth_ = -1;
    qint64 lastFrame_ = -1;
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

void LevelMeter::setBackdrop(const QColor& backdrop) { bar_->setBackdrop(backdrop); }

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
