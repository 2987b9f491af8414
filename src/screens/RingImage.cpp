/*
 * Draws an antialiased ring pixel by pixel and keeps the result between calls. image compares the
 * request with the remembered one: a new box size or pixel ratio makes a new buffer through
 * render, a new radius, width or colour redraws the old buffer through draw, and an identical
 * request returns it untouched. The returned reference points at the member, so a later call
 * changes what it shows.
 */
#include "screens/RingImage.h"

#include <algorithm>
#include <cmath>

namespace mr {

const QImage& RingImage::image(QSize box, qreal devicePixelRatio, qreal radius, qreal lineWidth, const QColor& color) {
    if (image_.isNull() || box != box_ || devicePixelRatio != devicePixelRatio_) {
        image_ = render(box, devicePixelRatio, radius, lineWidth, color);
    } else if (radius != radius_ || lineWidth != lineWidth_ || color != color_) {
        // Drawn again in place: a new image each frame would be a fresh allocation the size of the box.
        draw(image_, radius, lineWidth, color);
    }
    box_ = box;
    devicePixelRatio_ = devicePixelRatio;
    radius_ = radius;
    lineWidth_ = lineWidth;
    color_ = color;
    return image_;
}

QImage RingImage::render(QSize box, qreal devicePixelRatio, qreal radius, qreal lineWidth, const QColor& color) {
    // The pixel ratio must be set before draw, which reads it from the image to turn logical
    // lengths into physical pixels.
    QImage image(box * devicePixelRatio, QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(devicePixelRatio);
    draw(image, radius, lineWidth, color);
    return image;
}

void RingImage::draw(QImage& image, qreal radius, qreal lineWidth, const QColor& color) {
    const qreal devicePixelRatio = image.devicePixelRatio();
    // Redrawing skips pixels outside the ring, so the previous ring has to be cleared first.
    image.fill(Qt::transparent);
    const qreal cx = image.width() / 2.0, cy = image.height() / 2.0;
    const qreal r = radius * devicePixelRatio, half = lineWidth * devicePixelRatio / 2.0;
    const qreal lo = r - half, hi = r + half;
    // Pixel centres farther than half a pixel outside the stroke get nothing.
    const qreal outer = hi + 0.5, inner = lo - 0.5;
    const QRgb premultiplied = qPremultiply(color.rgba());
    for (int y = 0; y < image.height(); ++y) {
        const qreal dy = y + 0.5 - cy;
        // Also keeps the square root below from getting a negative argument.
        if (std::abs(dy) >= outer) continue;
        const qreal xo = std::sqrt(outer * outer - dy * dy);
        const qreal xi = std::abs(dy) < inner ? std::sqrt(inner * inner - dy * dy) : 0;
        auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
        // Two spans may share a pixel near the hole's edge; that is harmless because pixels are
        // assigned, not blended.
        auto span = [&](qreal from, qreal to) {
            const int x0 = std::max(0, static_cast<int>(std::floor(from)));
            const int x1 = std::min(image.width(), static_cast<int>(std::ceil(to)));
            for (int x = x0; x < x1; ++x) {
                const qreal dx = x + 0.5 - cx;
                const qreal d = std::sqrt(dx * dx + dy * dy);
                // With radius 10 and width 2 at ratio 1, the stroke runs from 9 to 11; a pixel at
                // distance 11.2 gets 11 - 10.7 = 0.3.
                const qreal coverage = std::clamp(std::min(d + 0.5, hi) - std::max(d - 0.5, lo), 0.0, 1.0);
                if (coverage <= 0) continue;
                // Scaling to 256 rather than 255 lets full coverage keep a channel exact: (255 *
                // 256) >> 8 is 255.
                const int a = static_cast<int>(coverage * 256);
                line[x] = qRgba((qRed(premultiplied) * a) >> 8, (qGreen(premultiplied) * a) >> 8,
                                (qBlue(premultiplied) * a) >> 8, (qAlpha(premultiplied) * a) >> 8);
            }
        };
        if (xi > 0) {
            span(cx - xo, cx - xi);
            span(cx + xi, cx + xo);
        } else {
            span(cx - xo, cx + xo);
        }
    }
}

}  // namespace mr
