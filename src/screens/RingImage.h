#pragma once

#include <QColor>
#include <QImage>
#include <QSize>

namespace mr {

// A stroked, antialiased circle about the centre of a box, kept as an image and
// drawn again only when its look changes. Blitting it costs a fraction of
// stroking it: QPainter's antialiased stroke hands its spans to the global thread
// pool several times per circle, which in an animation costs more than the
// drawing. Coverage is the overlap of each pixel's radial extent with the
// stroke, which matches QPainter's stroke to a few percent of the colour.
// Main thread (or any single thread) only.
class RingImage {
public:
    // The circle of `radius` and `lineWidth` (logical pixels) in `color`, centred in `box`.
    const QImage& image(QSize box, qreal devicePixelRatio, qreal radius, qreal lineWidth, const QColor& color);

    static QImage render(QSize box, qreal devicePixelRatio, qreal radius, qreal lineWidth, const QColor& color);
    // Clears `image` (premultiplied ARGB, at its own pixel ratio) and draws the circle about its centre.
    static void draw(QImage& image, qreal radius, qreal lineWidth, const QColor& color);

private:
    QImage image_;
    QSize box_;
    qreal devicePixelRatio_ = 0;
    qreal radius_ = -1;
    qreal lineWidth_ = -1;
    QColor color_;
};

}  // namespace mr
