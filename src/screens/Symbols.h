#pragma once

#include <QColor>
#include <QImage>
#include <QPixmap>
#include <QString>
#include <QStringList>

#include <functional>

class QPainter;

// The symbols the screens name (the other platform's system-symbol names),
// drawn in one colour. Each maps to a freedesktop theme icon where the theme
// has a faithful one; every name also has a drawing of its own, used when the
// theme lacks the icon and wherever the exact shape matters (the status item).
namespace mr::symbols {

// Every symbol name with a drawing.
QStringList names();

// The freedesktop icon name standing for the symbol; empty when none does.
QString themeIconName(const QString& symbol);

// The symbol in `color`, in a square of `pixelSize` logical pixels: the theme
// icon when there is one, else the drawing. A null pixmap for unknown names.
QPixmap pixmap(const QString& symbol, int pixelSize, const QColor& color, qreal devicePixelRatio = 1.0);

// The drawing alone (no theme lookup); a null image for unknown names.
QImage drawn(const QString& symbol, int pixelSize, const QColor& color, qreal devicePixelRatio = 1.0);

// A square picture of `pixelSize` logical pixels that `paint` draws on a
// 24 x 24 grid, antialiased, for the pixel density.
QImage renderOnGrid(int pixelSize, qreal devicePixelRatio, const std::function<void(QPainter&)>& paint);

// The square a symbol set in a font of `fontPixelSize` takes.
int boxForFontSize(qreal fontPixelSize);

}  // namespace mr::symbols
