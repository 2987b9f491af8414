/*
 * Supplies the fixed light colours, the font constructors and the application-wide set-up that
 * give the widgets one look. A text style passes through a size-and-weight table into systemFont,
 * which settles family, rounding and hinting in one place. The two family lookups are cached on
 * first use and query the font database, so a QApplication must exist before any font is
 * requested. apply builds the palette from the same colour functions, which keeps palette-drawn
 * widgets in step with code that calls those functions directly.
 */
#include "screens/Theme.h"

#include <QApplication>
#include <QFontDatabase>
#include <QIcon>
#include <QPalette>
#include <QStyleFactory>

namespace mr::theme {

namespace {

constexpr const char* kPreferredFamily = "Inter";
constexpr const char* kIconTheme = "Adwaita";

// The lambda runs once, on the first call, and its result is kept for the life of the process. A
// font installed later is therefore not picked up until a restart.
QString uiFamily() {
    static const QString family = [] {
        if (QFontDatabase::families().contains(QString::fromUtf8(kPreferredFamily))) {
            return QString::fromUtf8(kPreferredFamily);
        }
        return QFontDatabase::systemFont(QFontDatabase::GeneralFont).family();
    }();
    return family;
}

QString monoFamily() {
    static const QString family = QFontDatabase::systemFont(QFontDatabase::FixedFont).family();
    return family;
}

struct StyleMetrics {
    qreal size;
    QFont::Weight weight;
};

// The text styles of the other platform's desktop, in points there, pixels here.
StyleMetrics metrics(TextStyle style) {
    switch (style) {
    case TextStyle::largeTitle: return {26, QFont::Normal};
    case TextStyle::title: return {22, QFont::Normal};
    case TextStyle::title2: return {17, QFont::Normal};
    case TextStyle::title3: return {15, QFont::Normal};
    case TextStyle::headline: return {13, QFont::Bold};
    case TextStyle::body: return {13, QFont::Normal};
    case TextStyle::callout: return {12, QFont::Normal};
    case TextStyle::subheadline: return {11, QFont::Normal};
    case TextStyle::footnote: return {10, QFont::Normal};
    case TextStyle::caption: return {10, QFont::Normal};
    case TextStyle::caption2: return {10, QFont::Normal};
    }
    // Reached only by a value outside the enumerators, which then gets the body metrics. With no
    // default label above, a compiler that checks switches can still point out a new style that
    // lacks a case.
    return {13, QFont::Normal};
}

}  // namespace

QColor orange() { return QColor(255, 149, 0); }
QColor red() { return QColor(255, 59, 48); }
QColor blue() { return QColor(0, 122, 255); }
QColor green() { return QColor(40, 205, 65); }
QColor systemGray() { return QColor(142, 142, 147); }
QColor windowBackground() { return QColor(236, 236, 236); }
QColor controlBackground() { return QColor(255, 255, 255); }
QColor textBackground() { return QColor(255, 255, 255); }
// The foreground shades are black at falling alpha, so they blend with whatever lies beneath. Over
// white, primary comes out as grey 38 (255 - 217).
QColor primary() { return QColor(0, 0, 0, 217); }
QColor secondary() { return QColor(0, 0, 0, 128); }
QColor tertiary() { return QColor(0, 0, 0, 66); }
QColor separator() { return QColor(0, 0, 0, 26); }

QColor withOpacity(QColor color, qreal opacity) {
    // Multiplies the existing alpha instead of replacing it: secondary() has alpha of about 0.5,
    // so an opacity of 0.4 leaves about 0.2. The clamp keeps an out-of-range opacity from
    // producing an invalid alpha.
    color.setAlphaF(static_cast<float>(color.alphaF() * std::clamp(opacity, 0.0, 1.0)));
    return color;
}

QFont systemFont(qreal pixelSize, QFont::Weight weight) {
    QFont f(uiFamily());
    // Qt takes whole pixels here, so 12.5 becomes 13. A size that rounds to zero or less is
    // refused by Qt, so callers must pass at least 0.5.
    f.setPixelSize(qRound(pixelSize));
    f.setWeight(weight);
    f.setHintingPreference(QFont::PreferNoHinting);
    return f;
}

QFont font(TextStyle style) {
    const StyleMetrics m = metrics(style);
    return systemFont(m.size, m.weight);
}

QFont font(TextStyle style, QFont::Weight weight) { return systemFont(metrics(style).size, weight); }

QFont monospacedFont(qreal pixelSize, QFont::Weight weight) {
    QFont f(monoFamily());
    f.setStyleHint(QFont::Monospace);
    f.setPixelSize(qRound(pixelSize));
    f.setWeight(weight);
    return f;
}

QFont monospacedDigitFont(qreal pixelSize, QFont::Weight weight) {
    // Inter's digits are tabular already; other families fall back to monospaced.
    if (uiFamily() == QString::fromUtf8(kPreferredFamily)) return systemFont(pixelSize, weight);
    return monospacedFont(pixelSize, weight);
}

QFont tracked(QFont f, qreal tracking) {
    // Absolute spacing adds pixels between characters; the percentage mode would read the same
    // number as a share of the glyph width.
    f.setLetterSpacing(QFont::AbsoluteSpacing, tracking);
    return f;
}

void apply(QApplication& app) {
    // The application takes ownership of the style. create returns null for a style it cannot
    // find, and the current one then stays.
    if (QStyle* fusion = QStyleFactory::create(QStringLiteral("Fusion"))) app.setStyle(fusion);

    QPalette p;
    p.setColor(QPalette::Window, windowBackground());
    p.setColor(QPalette::WindowText, primary());
    p.setColor(QPalette::Base, textBackground());
    p.setColor(QPalette::AlternateBase, controlBackground());
    p.setColor(QPalette::Text, primary());
    p.setColor(QPalette::PlaceholderText, tertiary());
    p.setColor(QPalette::Button, controlBackground());
    p.setColor(QPalette::ButtonText, primary());
    // The selection is a pale orange tint, which is why selected text can keep the ordinary dark
    // foreground below.
    p.setColor(QPalette::Highlight, withOpacity(orange(), 0.35));
    p.setColor(QPalette::HighlightedText, primary());
    p.setColor(QPalette::ToolTipBase, controlBackground());
    p.setColor(QPalette::ToolTipText, primary());
    p.setColor(QPalette::Link, orange());
    app.setPalette(p);
    app.setFont(font(TextStyle::body));

    // Desktops without a theme of their own still get the freedesktop symbols.
    if (QIcon::themeName().isEmpty() || QIcon::themeName() == QStringLiteral("hicolor")) {
        // hicolor is the freedesktop fallback theme, so that name means no real theme was chosen.
        // A theme set by the desktop is left in place.
        QIcon::setThemeName(QString::fromUtf8(kIconTheme));
    }
}

}  // namespace mr::theme
