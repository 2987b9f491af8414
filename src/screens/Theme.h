#pragma once

#include <QColor>
#include <QFont>

class QApplication;

// The app's look in one place: the named system colours, the text styles and
// the fonts. Sizes are logical pixels (the other platform's points), and every
// font is sized in pixels, so the fixed layout holds at any screen density.
namespace mr::theme {

// Named colours (light appearance).
QColor orange();
QColor red();
QColor blue();
QColor green();
QColor systemGray();
QColor windowBackground();
QColor controlBackground();
QColor textBackground();
// Hierarchical foreground styles.
QColor primary();
QColor secondary();
QColor tertiary();
QColor separator();

// `color` with its alpha multiplied by `opacity` (0...1).
QColor withOpacity(QColor color, qreal opacity);

enum class TextStyle { largeTitle, title, title2, title3, headline, body, callout, subheadline, footnote, caption, caption2 };

// The system font at a pixel size and weight.
QFont systemFont(qreal pixelSize, QFont::Weight weight = QFont::Normal);
// A text style's font; a weight overrides the style's own.
QFont font(TextStyle style);
QFont font(TextStyle style, QFont::Weight weight);
// Monospaced design (code field) and monospaced digits (timers).
QFont monospacedFont(qreal pixelSize, QFont::Weight weight = QFont::Normal);
QFont monospacedDigitFont(qreal pixelSize, QFont::Weight weight = QFont::Normal);
// Letter tracking in pixels, as the small card headings use.
QFont tracked(QFont font, qreal tracking);

// Style, palette, default font and icon theme for the whole application.
void apply(QApplication& app);

}  // namespace mr::theme
