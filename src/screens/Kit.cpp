/*
 * Paints the small widgets the screens share (buttons, cards, rows, symbols, a spinner) and offers
 * helpers for labels, scroll areas, shadows and the icon. Setters store a value and ask for a
 * repaint, plus updateGeometry() where the size hint depends on it; paintEvent() then draws from
 * the stored state alone. In the widgets that measure their own text, sizeHint() and paintEvent()
 * add up the same parts, so a change to one has to be made in the other. Shadows hang on a widget
 * as a graphics effect that keeps its blurred picture between repaints.
 */
#include "screens/Kit.h"

#include "screens/Symbols.h"
#include "screens/Theme.h"

#include <QApplication>
#include <QBasicTimer>
#include <QGraphicsEffect>
#include <QHBoxLayout>
#include <QIcon>
#include <QLineEdit>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimerEvent>

#include <algorithm>
#include <cmath>
#include <vector>

namespace mr::kit {

namespace {

// Eight steps of 90 ms make one turn of the spinner last 720 ms.
constexpr int kSpinnerSpokes = 8;
constexpr int kSpinnerStepMs = 90;
constexpr int kLabelSpacing = 8;

QPainterPath rounded(const QRectF& r, qreal radius) {
    QPainterPath p;
    p.addRoundedRect(r, radius, radius);
    return p;
}

// Hover and press give the fills a little depth, as the other platform's buttons do.
QColor interactive(QColor fill, bool hovered, bool pressed) {
    // Tested before hover, because a pressed button is normally under the pointer as well. 112 and
    // 106 are percentages: the colour gets 1.12 times darker or 1.06 times lighter.
    if (pressed) return fill.darker(112);
    if (hovered) return fill.lighter(106);
    return fill;
}

// A symbol filling a box at the widget's top left, rendered for its pixel density.
void paintSymbol(QPainter& p, const QWidget& widget, const QString& symbol, int box, const QColor& color) {
    const QPixmap pm = symbols::pixmap(symbol, box, color, widget.devicePixelRatioF());
    if (pm.isNull()) return;
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    // The source rectangle is the whole pixmap in its own pixels and the target is in logical
    // units, so a picture rendered for a dense screen still fills exactly `box` units. Callers
    // that want another place translate the painter first.
    p.drawPixmap(QRectF(0, 0, box, box), pm, QRectF(pm.rect()));
}

}  // namespace

namespace {

// The alpha of `source` spread by three box blurs (close to a Gaussian) and
// filled with `color`; `spread` pixels of room on each side.
QImage blurredShape(const QImage& source, int spread, const QColor& color) {
    // The result is larger than the source by `spread` on each side: a source 100 wide with a
    // spread of 16 gives 132. The caller has to shift it back by that much.
    const int w = source.width() + 2 * spread, h = source.height() + 2 * spread;
    std::vector<float> a(size_t(w) * h, 0.f), t(a.size());
    const QImage src = source.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    for (int y = 0; y < src.height(); ++y) {
        const QRgb* line = reinterpret_cast<const QRgb*>(src.constScanLine(y));
        // Only the alpha is read, so the colours of the widget do not tint its shadow.
        for (int x = 0; x < src.width(); ++x) a[size_t(y + spread) * w + x + spread] = qAlpha(line[x]) / 255.f;
    }
    // Three passes reach 3 * half pixels. A spread of 16 gives half = 5 and a reach of 15, which
    // fits into the added room. The minimum of 1 keeps a small spread from giving no blur at all.
    const int half = std::max(1, spread / 3);
    // Blurs each row or each column on its own; a horizontal pass followed by a vertical one
    // equals a square box blur. The running sum makes the cost per pixel independent of the blur's
    // width.
    auto pass = [&](std::vector<float>& from, std::vector<float>& to, bool horizontal) {
        const int n = horizontal ? w : h, lines = horizontal ? h : w;
        for (int l = 0; l < lines; ++l) {
            auto at = [&](int i) -> float& { return horizontal ? from[size_t(l) * w + i] : from[size_t(i) * w + l]; };
            auto out = [&](int i) -> float& { return horizontal ? to[size_t(l) * w + i] : to[size_t(i) * w + l]; };
            float sum = 0;
            // The first window is centred on index 0. Cells beyond the picture count as zero,
            // which lets the shadow fade out at the borders.
            for (int i = -half; i <= half; ++i) sum += (i >= 0 && i < n) ? at(i) : 0.f;
            for (int i = 0; i < n; ++i) {
                out(i) = sum / float(2 * half + 1);
                // Moves the window one cell on. With half = 5 and i = 0 the sum covers -5..5;
                // adding cell 6 and dropping cell -5, which was never counted, gives -4..6 for i =
                // 1.
                const int add = i + half + 1, drop = i - half;
                if (add < n) sum += at(add);
                if (drop >= 0) sum -= at(drop);
            }
        }
    };
    // Each round goes from `a` to `t` and back, so the finished picture is in `a`.
    for (int i = 0; i < 3; ++i) {
        pass(a, t, true);
        pass(t, a, false);
    }
    QImage shadow(w, h, QImage::Format_ARGB32_Premultiplied);
    for (int y = 0; y < h; ++y) {
        QRgb* line = reinterpret_cast<QRgb*>(shadow.scanLine(y));
        for (int x = 0; x < w; ++x) {
            // Adding and subtracting floats can leave a sum slightly below 0 or above 1, hence the
            // clamp. The shadow colour's own alpha then scales the result.
            const float alpha = std::clamp(a[size_t(y) * w + x], 0.f, 1.f) * color.alphaF();
            line[x] = qPremultiply(qRgba(color.red(), color.green(), color.blue(), int(alpha * 255 + 0.5f)));
        }
    }
    return shadow;
}

// A drop shadow that blurs the widget's shape once per size and colour and
// then only copies it: the widget itself is drawn directly, never through an
// offscreen picture, so animated content inside or near it stays cheap.
class CachedShadowEffect : public QGraphicsEffect {
public:
    explicit CachedShadowEffect(QObject* parent) : QGraphicsEffect(parent) {}

    void set(const QColor& color, qreal radius, QPointF offset) {
        // Equal values keep the cached picture, so callers may set the same shadow repeatedly
        // without a new blur.
        if (color == color_ && radius == radius_ && offset == offset_) return;
        color_ = color;
        radius_ = radius;
        offset_ = offset;
        // The cached picture holds the old colour and radius; emptying it makes the next draw()
        // blur again. The bounding rectangle depends on radius and offset, and Qt has to be told
        // when it changes.
        shadow_ = QPixmap();
        updateBoundingRect();
        update();
    }

    // The area covers both the widget and its shifted, widened shadow; anything drawn outside it
    // could be cut off. A 100 x 40 widget with radius 16 and offset (0, 3) gets x from -16 to 116
    // and y from -13 to 59.
    QRectF boundingRectFor(const QRectF& rect) const override {
        const qreal s = spread();
        return rect.united(rect.translated(offset_).adjusted(-s, -s, s, s));
    }

protected:
    void draw(QPainter* painter) override {
        const QSizeF size = sourceBoundingRect(Qt::LogicalCoordinates).size();
        // The picture is made again only after set() emptied it or the size changed. A repaint at
        // the same size, as for hover or a spinner's step, reuses it.
        if (shadow_.isNull() || size != shadowFor_) {
            QPoint origin;
            // NoPad asks for the widget's own pixels without the effect's margin, since
            // blurredShape() adds the room itself.
            const QPixmap shape = sourcePixmap(Qt::LogicalCoordinates, &origin, QGraphicsEffect::NoPad);
            if (!shape.isNull()) {
                const int s = spread();
                shadow_ = QPixmap::fromImage(blurredShape(shape.toImage(), s, color_));
                // The blurred picture starts `s` pixels above and left of the shape, so its origin
                // moves back by that before the offset is applied.
                shadowOrigin_ = QPointF(origin) - QPointF(s, s) + offset_;
                shadowFor_ = size;
            }
        }
        // Drawn before the source, so that the shadow lies beneath the widget.
        if (!shadow_.isNull()) painter->drawPixmap(shadowOrigin_, shadow_);
        drawSource(painter);
    }

private:
    // Rounded up, so a fractional radius still gets whole pixels of room: 13.5 gives 14.
    int spread() const { return int(std::ceil(radius_)); }

    QColor color_;
    qreal radius_ = 0;
    QPointF offset_;
    QPixmap shadow_;
    QSizeF shadowFor_;
    QPointF shadowOrigin_;
};

}  // namespace

// A fully transparent colour removes a shadow set here and leaves an effect of another kind alone.
// Any other colour reuses the present shadow effect or installs a new one; the widget owns it, and
// setGraphicsEffect() deletes the effect it replaces.
void setShadow(QWidget* widget, const QColor& color, qreal radius, QPointF offset) {
    auto* effect = dynamic_cast<CachedShadowEffect*>(widget->graphicsEffect());
    if (color.alpha() == 0) {
        if (effect) widget->setGraphicsEffect(nullptr);
        return;
    }
    if (!effect) {
        effect = new CachedShadowEffect(widget);
        widget->setGraphicsEffect(effect);
    }
    // The other platform's radius is about half of the blur's reach.
    effect->set(color, radius * 2, offset);
}

// SymbolView ------------------------------------------------------------------

SymbolView::SymbolView(const QString& symbol, int boxSize, const QColor& color, QWidget* parent)
    : QWidget(parent), symbol_(symbol), box_(boxSize), color_(color) {
    // paintSymbol() draws at the top left corner, so the widget is exactly as large as the
    // symbol's box.
    setFixedSize(box_, box_);
    setAttribute(Qt::WA_TranslucentBackground);
}

void SymbolView::setSymbol(const QString& symbol) {
    if (symbol_ == symbol) return;
    symbol_ = symbol;
    update();
}

void SymbolView::setColor(const QColor& color) {
    if (color_ == color) return;
    color_ = color;
    update();
}

void SymbolView::paintEvent(QPaintEvent*) {
    QPainter p(this);
    paintSymbol(p, *this, symbol_, box_, color_);
}

// Spinner -----------------------------------------------------------------------

Spinner::Spinner(int size, const QColor& color, QWidget* parent)
    : QWidget(parent), size_(size), color_(color), timer_(std::make_unique<QBasicTimer>()) {
    setFixedSize(size_, size_);
    setAttribute(Qt::WA_TranslucentBackground);
}

Spinner::~Spinner() = default;

bool Spinner::isAnimating() const { return timer_->isActive(); }

// The timer runs only between show and hide, so a hidden spinner causes no wake-ups or repaints.
// Hiding a parent counts too, as Qt sends the event to its visible children.
void Spinner::showEvent(QShowEvent*) { timer_->start(kSpinnerStepMs, this); }

void Spinner::hideEvent(QHideEvent*) { timer_->stop(); }

void Spinner::timerEvent(QTimerEvent* event) {
    // Timer events of other timers on this object are passed over.
    if (event->timerId() != timer_->timerId()) return;
    step_ = (step_ + 1) % kSpinnerSpokes;
    update();
}

void Spinner::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.translate(size_ / 2.0, size_ / 2.0);
    const qreal outer = size_ / 2.0;
    const qreal inner = outer * 0.45;
    // An eighth of the size, but at least 1.2 so that small spinners stay visible: size 16 gives
    // 2, size 8 gives 1.2 instead of 1.
    const qreal width = std::max(1.2, size_ / 8.0);
    for (int i = 0; i < kSpinnerSpokes; ++i) {
        // The newest spoke is the most opaque; the tail fades.
        const int age = (step_ - i + kSpinnerSpokes) % kSpinnerSpokes;
        // Age 0 gives full opacity and age 7 gives 1 - 0.8 * 7 / 8 = 0.3. At step 2, spoke 2 is
        // the newest, and spoke 3 has age (2 - 3 + 8) % 8 = 7, the faintest.
        QPen pen(theme::withOpacity(color_, 1.0 - 0.8 * age / kSpinnerSpokes), width);
        pen.setCapStyle(Qt::RoundCap);
        p.setPen(pen);
        const qreal angle = 2 * M_PI * i / kSpinnerSpokes;
        // Angle 0 points up and grows clockwise, because y runs downwards.
        const QPointF dir(std::sin(angle), -std::cos(angle));
        // The outer end stops half a stroke early, leaving room for the round cap: at size 16 the
        // line ends at 7 and its cap reaches 8, the widget's edge.
        p.drawLine(dir * inner, dir * (outer - width / 2));
    }
}

// PlainButton ----------------------------------------------------------------------------

PlainButton::PlainButton(QWidget* parent) : QAbstractButton(parent) {
    setCursor(Qt::PointingHandCursor);
}

// The hover state is kept here and read by the paint code of the derived buttons, which need a
// repaint whenever it flips.
void PlainButton::enterEvent(QEnterEvent*) {
    hovered_ = true;
    update();
}

void PlainButton::leaveEvent(QEvent*) {
    hovered_ = false;
    update();
}

// LabelButton ---------------------------------------------------------------------

LabelButton::LabelButton(const QFont& font, int verticalPadding, qreal radius, QWidget* parent)
    : PlainButton(parent), labelFont_(font), padding_(verticalPadding), radius_(radius) {}

void LabelButton::setLabelFont(const QFont& font) {
    labelFont_ = font;
    updateGeometry();
    update();
}

// Padding changes only the size hint; the resize that follows brings its own repaint.
void LabelButton::setVerticalPadding(int padding) {
    padding_ = padding;
    updateGeometry();
}

void LabelButton::setCornerRadius(qreal radius) {
    radius_ = radius;
    update();
}

// FilledButton --------------------------------------------------------------------

FilledButton::FilledButton(const QString& text, QWidget* parent)
    : LabelButton(theme::systemFont(14, QFont::DemiBold), 11, 10, parent),
      fill_(theme::orange()),
      spinner_(new Spinner(11, Qt::white, this)) {
    setText(text);
    // The button takes the full width offered but keeps the height of its size hint.
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    // Hidden explicitly, as a child would otherwise appear together with the button. The animation
    // then starts only when setBusy() shows the spinner.
    spinner_->hide();
}

void FilledButton::setFill(const QColor& fill) {
    if (fill_ == fill) return;
    fill_ = fill;
    update();
}

void FilledButton::setTextColor(const QColor& color) {
    textColor_ = color;
    update();
}

// Changes only the look. A busy button still reacts to clicks unless the caller disables it too,
// as JoinMeetingView::refresh() does.
void FilledButton::setBusy(bool busy) {
    if (busy_ == busy) return;
    busy_ = busy;
    spinner_->setVisible(busy_);
    update();
}

void FilledButton::setSymbol(const QString& symbol, int boxSize) {
    symbol_ = symbol;
    symbolBox_ = boxSize;
    updateGeometry();
    update();
}

void FilledButton::setLabelSpacing(int spacing) {
    labelSpacing_ = spacing;
    updateGeometry();
    update();
}

// While busy, the spinner takes the symbol's place. A text 80 wide with the 11-pixel spinner and a
// spacing of 8 gives 80 + 19 + 24 = 123; the 24 is 12 pixels of room on each side.
QSize FilledButton::sizeHint() const {
    const QFontMetrics fm(labelFont());
    int lead = 0;
    if (busy_) lead = spinner_->width() + labelSpacing_;
    else if (!symbol_.isEmpty()) lead = symbolBox_ + labelSpacing_;
    const int content = fm.horizontalAdvance(text()) + lead;
    return {content + 24, fm.height() + 2 * verticalPadding()};
}

void FilledButton::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // A disabled button ignores hover and press in its colour.
    const bool live = isEnabled();
    p.fillPath(rounded(QRectF(rect()), cornerRadius()), interactive(fill_, live && isHovered(), live && isDown()));

    const QFontMetrics fm(labelFont());
    const int textWidth = fm.horizontalAdvance(text());
    int lead = 0;
    if (busy_) lead = spinner_->width() + labelSpacing_;
    else if (!symbol_.isEmpty()) lead = symbolBox_ + labelSpacing_;
    // Centres the lead and the text as one group: in a width of 200, a lead of 19 and a text of 80
    // start at 50, and the text itself at 69.
    const int x = (width() - (lead + textWidth)) / 2;
    if (busy_) {
        // The spinner is a child widget that paints itself, so only its place is set here. This is
        // done on each paint because it depends on the current text and width.
        spinner_->move(x, (height() - spinner_->height()) / 2);
    } else if (!symbol_.isEmpty()) {
        const QPixmap pm = symbols::pixmap(symbol_, symbolBox_, textColor_, devicePixelRatioF());
        p.drawPixmap(QRectF(x, (height() - symbolBox_) / 2.0, symbolBox_, symbolBox_), pm, QRectF(pm.rect()));
    }
    p.setFont(labelFont());
    p.setPen(textColor_);
    p.drawText(QRect(x + lead, 0, textWidth + 1, height()), Qt::AlignVCenter | Qt::AlignLeft, text());
}

// BorderedButton --------------------------------------------------------------------

BorderedButton::BorderedButton(const QString& symbol, const QString& text, const QColor& tint, QWidget* parent)
    : LabelButton(theme::systemFont(14, QFont::DemiBold), 11, 10, parent), symbol_(symbol), tint_(tint) {
    setText(text);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

QSize BorderedButton::sizeHint() const {
    const QFontMetrics fm(labelFont());
    // The same lead is computed in paintEvent(), where it places the text; without a symbol both
    // the box and the gap drop out.
    const int lead = symbol_.isEmpty() ? 0 : symbols::boxForFontSize(13) + kLabelSpacing;
    return {fm.horizontalAdvance(text()) + lead + 24, fm.height() + 2 * verticalPadding()};
}

void BorderedButton::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const bool live = isEnabled();
    // Disabled plain buttons are dimmed as a whole.
    if (!live) p.setOpacity(0.5);
    const qreal fillOpacity = live && isDown() ? 0.18 : (live && isHovered() ? 0.14 : 0.10);
    // Half a pixel in on each side puts the centre of the one-pixel stroke on pixel centres, which
    // keeps the outline sharp and inside the widget.
    const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    p.fillPath(rounded(r, cornerRadius()), theme::withOpacity(tint_, fillOpacity));
    p.setPen(QPen(theme::withOpacity(tint_, 0.35), 1));
    p.setBrush(Qt::NoBrush);
    p.drawPath(rounded(r, cornerRadius()));

    const QFontMetrics fm(labelFont());
    const int box = symbols::boxForFontSize(13);
    const int lead = symbol_.isEmpty() ? 0 : box + kLabelSpacing;
    const int textWidth = fm.horizontalAdvance(text());
    const int x = (width() - (lead + textWidth)) / 2;
    if (!symbol_.isEmpty()) {
        const QPixmap pm = symbols::pixmap(symbol_, box, tint_, devicePixelRatioF());
        p.drawPixmap(QRectF(x, (height() - box) / 2.0, box, box), pm, QRectF(pm.rect()));
    }
    p.setFont(labelFont());
    p.setPen(tint_);
    p.drawText(QRect(x + lead, 0, textWidth + 1, height()), Qt::AlignVCenter | Qt::AlignLeft, text());
}

// SymbolButton ------------------------------------------------------------------------

SymbolButton::SymbolButton(const QString& symbol, int boxSize, const QColor& color, QWidget* parent)
    : QAbstractButton(parent), symbol_(symbol), box_(boxSize), color_(color) {
    setFixedSize(box_, box_);
    setCursor(Qt::PointingHandCursor);
    // Tab reaches the button, but a click leaves the focus where it was, for instance in a text
    // field.
    setFocusPolicy(Qt::TabFocus);
}

void SymbolButton::setSymbol(const QString& symbol) {
    if (symbol_ == symbol) return;
    symbol_ = symbol;
    update();
}

void SymbolButton::paintEvent(QPaintEvent*) {
    QPainter p(this);
    if (isDown()) p.setOpacity(0.6);
    paintSymbol(p, *this, symbol_, box_, color_);
}

// SegmentedControl ---------------------------------------------------------------------

namespace {
constexpr int kSegmentHeight = 22;
constexpr int kSegmentInset = 2;
constexpr qreal kSegmentRadius = 6;
constexpr int kSegmentSymbolGap = 5;
}  // namespace

// One segment: its symbol and title centred, on a raised white face when chosen.
class SegmentedControl::Segment : public PlainButton {
public:
    Segment(const QString& symbol, const QString& title, QWidget* parent) : PlainButton(parent), symbol_(symbol) {
        setText(title);
        setAccessibleName(title);
        setFont(theme::systemFont(12, QFont::Medium));
        setCursor(Qt::PointingHandCursor);
        setFocusPolicy(Qt::TabFocus);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        setFixedHeight(kSegmentHeight);
    }
    QSize sizeHint() const override {
        const QFontMetrics fm(font());
        return {box() + kSegmentSymbolGap + fm.horizontalAdvance(text()) + 24, kSegmentHeight};
    }
    // Equal to the size hint, so a layout does not squeeze a segment below its symbol and title.
    QSize minimumSizeHint() const override { return sizeHint(); }
    void setChosen(bool chosen) {
        if (chosen_ == chosen) return;
        chosen_ = chosen;
        update();
    }
    bool isChosen() const { return chosen_; }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        // The bottom edge is one pixel higher than the others, which leaves room for the chosen
        // face's shadow. At a height of 22 the face ends at 20.5 and the shadow at 21.5.
        const QRectF face = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -1.5);
        if (chosen_) {
            p.fillPath(rounded(face.translated(0, 1), kSegmentRadius - 1), theme::withOpacity(theme::primary(), 0.08));
            p.fillPath(rounded(face, kSegmentRadius - 1), theme::controlBackground());
        } else if (isDown() || isHovered()) {
            p.fillPath(rounded(face, kSegmentRadius - 1), theme::withOpacity(theme::primary(), isDown() ? 0.08 : 0.04));
        }
        const QFontMetrics fm(font());
        const int width = box() + kSegmentSymbolGap + fm.horizontalAdvance(text());
        const int x = (this->width() - width) / 2;
        const QColor color = chosen_ ? theme::primary() : theme::secondary();
        p.save();
        // paintSymbol() draws at the origin, so the painter is moved and restored afterwards for
        // the text. Both are centred in height() - 1, the face without its shadow pixel.
        p.translate(x, (height() - 1 - box()) / 2.0);
        paintSymbol(p, *this, symbol_, box(), color);
        p.restore();
        p.setFont(font());
        p.setPen(color);
        p.drawText(QRect(x + box() + kSegmentSymbolGap, 0, width, height() - 1), Qt::AlignVCenter | Qt::AlignLeft,
                   text());
    }

private:
    int box() const { return symbols::boxForFontSize(11); }
    QString symbol_;
    bool chosen_ = false;
};

SegmentedControl::SegmentedControl(QWidget* parent) : QWidget(parent), row_(new QHBoxLayout(this)) {
    // With the inset above and below, the control is 22 + 2 * 2 = 26 pixels high.
    row_->setContentsMargins(kSegmentInset, kSegmentInset, kSegmentInset, kSegmentInset);
    row_->setSpacing(kSegmentInset);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void SegmentedControl::addSegment(const QString& symbol, const QString& title) {
    auto* segment = new Segment(symbol, title, this);
    // The index is taken before appending and captured by the click handler. It stays valid
    // because segments are only ever added at the end.
    const int index = static_cast<int>(segments_.size());
    segments_.append(segment);
    row_->addWidget(segment, 1);
    // The first segment is chosen at once and without a signal. This must follow the append,
    // because setCurrentIndex() checks the index against count().
    if (index == 0) setCurrentIndex(0);
    // A click on the chosen segment reports nothing.
    connect(segment, &QAbstractButton::clicked, this, [this, index] {
        if (current_ == index) return;
        // The new choice is in place before the signal goes out, so a receiver that asks
        // currentIndex() gets the new value.
        setCurrentIndex(index);
        emit activated(index);
    });
}

int SegmentedControl::count() const { return static_cast<int>(segments_.size()); }

int SegmentedControl::currentIndex() const { return current_; }

// Choosing from code emits nothing; only a click emits activated(). An index out of range selects
// no segment and is stored as -1: with three segments, 3 and -5 both end there.
void SegmentedControl::setCurrentIndex(int index) {
    current_ = index >= 0 && index < count() ? index : -1;
    for (int i = 0; i < count(); ++i) segments_[i]->setChosen(i == current_);
}

// Null for an index out of range.
QAbstractButton* SegmentedControl::segment(int index) const { return segments_.value(index); }

void SegmentedControl::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.fillPath(rounded(QRectF(rect()), kSegmentRadius), theme::withOpacity(theme::primary(), 0.07));
}

// ElidedLabel --------------------------------------------------------------------------

ElidedLabel::ElidedLabel(const QFont& font, const QColor& color, QWidget* parent) : QWidget(parent), color_(color) {
    setFont(font);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
}

void ElidedLabel::setText(const QString& text) {
    if (text_ == text) return;
    text_ = text;
    // The accessible name carries the full text even when the label shows a shortened one.
    setAccessibleName(text);
    updateGeometry();
    update();
}

// Computed from the current width at each call, so the shortening follows every resize without
// stored state.
QString ElidedLabel::shownText() const { return fontMetrics().elidedText(text_, Qt::ElideRight, width()); }

// The spare pixel lets the whole text fit at the hinted width without being elided.
QSize ElidedLabel::sizeHint() const { return {fontMetrics().horizontalAdvance(text_) + 1, fontMetrics().height()}; }

// A minimum width of 0 allows a layout to make the label narrower than its text, which is when the
// eliding sets in.
QSize ElidedLabel::minimumSizeHint() const { return {0, fontMetrics().height()}; }

void ElidedLabel::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setFont(font());
    p.setPen(color_);
    p.drawText(rect(), Qt::AlignVCenter | Qt::AlignLeft, shownText());
}

// TextButton ---------------------------------------------------------------------------

TextButton::TextButton(const QString& text, const QFont& font, const QColor& color, QWidget* parent)
    : PlainButton(parent), color_(color), hoverColor_(theme::primary()) {
    setText(text);
    setFont(font);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void TextButton::setSymbol(const QString& symbol, int boxSize) {
    symbol_ = symbol;
    symbolBox_ = boxSize;
    updateGeometry();
    update();
}

void TextButton::setHoverColor(const QColor& color) {
    hoverColor_ = color;
    update();
}

QSize TextButton::sizeHint() const {
    const QFontMetrics fm(font());
    const int lead = symbol_.isEmpty() ? 0 : symbolBox_ + symbolSpacing;
    // Two pixels of room on each side, and the height follows the taller of text and symbol.
    return {lead + fm.horizontalAdvance(text()) + 4, std::max(fm.height(), symbolBox_) + 4};
}

void TextButton::paintEvent(QPaintEvent*) {
    QPainter p(this);
    if (!isEnabled()) p.setOpacity(0.5);
    QColor c = color_;
    // Pressing wins over hovering and fades the normal colour; the hover colour shows only while
    // the button is not held down.
    if (isDown()) c = theme::withOpacity(c, 0.6);
    else if (isHovered()) c = hoverColor_;
    QRect textArea = rect();
    if (!symbol_.isEmpty()) {
        // Symbol and text as one group, centred like the text alone.
        const int group = symbolBox_ + symbolSpacing + QFontMetrics(font()).horizontalAdvance(text());
        const int x = (width() - group) / 2;
        p.save();
        p.translate(x, (height() - symbolBox_) / 2.0);
        paintSymbol(p, *this, symbol_, symbolBox_, c);
        p.restore();
        // Only the left edge moves, so the text starts right after the symbol and may use the rest
        // of the width.
        textArea.setLeft(x + symbolBox_ + symbolSpacing);
        p.setPen(c);
        p.setFont(font());
        p.drawText(textArea, Qt::AlignVCenter | Qt::AlignLeft, text());
        return;
    }
    p.setPen(c);
    p.setFont(font());
    p.drawText(textArea, Qt::AlignCenter, text());
}

// Card ------------------------------------------------------------------------------------

Card::Card(const QColor& fill, qreal radius, QWidget* parent) : QFrame(parent), fill_(fill), radius_(radius) {
    // The corners outside the rounded shape are not painted and let the parent show through.
    setAttribute(Qt::WA_TranslucentBackground);
}

void Card::setFill(const QColor& fill) {
    fill_ = fill;
    update();
}

void Card::setBorder(const QColor& color, qreal width) {
    border_ = color;
    borderWidth_ = width;
    update();
}

void Card::setCapsule(bool capsule) {
    capsule_ = capsule;
    update();
}

void Card::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // A stroke is centred on its path, so the path moves in by half the border's width to keep the
    // whole line inside the widget. A width of 0 gives no inset and no stroke.
    const qreal inset = borderWidth_ / 2;
    const QRectF r = QRectF(rect()).adjusted(inset, inset, -inset, -inset);
    // A capsule ignores the set radius and follows the height, so its ends stay half circles after
    // a resize.
    const qreal radius = capsule_ ? r.height() / 2 : radius_;
    p.fillPath(rounded(r, radius), fill_);
    if (borderWidth_ > 0) {
        p.setPen(QPen(border_, borderWidth_));
        p.setBrush(Qt::NoBrush);
        p.drawPath(rounded(r, radius));
    }
}

// Dot ---------------------------------------------------------------------------------------------

Dot::Dot(int side, const QColor& color, QWidget* parent) : QWidget(parent), side_(side), color_(color) {
    setFixedSize(side_, side_);
    setAttribute(Qt::WA_TranslucentBackground);
}

void Dot::setColor(const QColor& color) {
    if (color_ == color) return;
    color_ = color;
    update();
}

void Dot::setOpacity(qreal opacity) {
    if (opacity_ == opacity) return;
    opacity_ = opacity;
    update();
}

void Dot::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setOpacity(opacity_);
    p.setPen(Qt::NoPen);
    p.setBrush(color_);
    p.drawEllipse(QRectF(rect()));
}

// FieldRow ----------------------------------------------------------------------------------

FieldRow::FieldRow(QWidget* parent) : QFrame(parent), row_(new QHBoxLayout(this)) {
    row_->setContentsMargins(14, 11, 14, 11);
    row_->setSpacing(10);
    setAttribute(Qt::WA_TranslucentBackground);
    // The application-wide signal reports every move of the focus, so the row needs no event
    // filter on the fields placed inside it.
    focusWatch_ = connect(qApp, &QApplication::focusChanged, this, [this] { updateFocus(); });
}

// Its children give up the focus as they go, after this row is half gone.
FieldRow::~FieldRow() { disconnect(focusWatch_); }

void FieldRow::updateFocus() {
    const QWidget* focus = QApplication::focusWidget();
    const bool inside = focus && (focus == this || isAncestorOf(focus));
    // A move between two widgets inside the row changes nothing, so focusedChanged() fires only
    // when the focus enters or leaves the row as a whole.
    if (inside == focused_) return;
    focused_ = inside;
    // The transparent colour makes setShadow() take the effect away again.
    setShadow(this, focused_ ? theme::withOpacity(theme::orange(), 0.08) : QColor(Qt::transparent), 6, {0, 2});
    update();
    emit focusedChanged(focused_);
}

void FieldRow::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // The line grows inwards when focused, since the rectangle is inset by half of its width. The
    // row's outer size stays the same.
    const qreal width = focused_ ? 1.5 : 1.0;
    const QRectF r = QRectF(rect()).adjusted(width / 2, width / 2, -width / 2, -width / 2);
    p.fillPath(rounded(r, 10), theme::textBackground());
    p.setPen(QPen(focused_ ? theme::withOpacity(theme::orange(), 0.6) : theme::withOpacity(theme::primary(), 0.1),
                  width));
    p.setBrush(Qt::NoBrush);
    p.drawPath(rounded(r, 10));
}

// ErrorRow ------------------------------------------------------------------------------------

ErrorRow::ErrorRow(QWidget* parent) : QWidget(parent) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(6);
    auto* symbol = new SymbolView(QStringLiteral("exclamationmark.triangle.fill"),
                                  symbols::boxForFontSize(theme::font(theme::TextStyle::caption2).pixelSize()),
                                  theme::red(), this);
    text_ = makeLabel(QString(), theme::font(theme::TextStyle::caption), theme::red(), this, true);
    // Messages come from outside, such as the text of an APIError in JoinMeetingView. Plain text
    // shows any markup in them literally instead of interpreting it.
    text_->setTextFormat(Qt::PlainText);
    row->addWidget(symbol, 0, Qt::AlignVCenter);
    row->addWidget(text_, 1, Qt::AlignVCenter);
}

void ErrorRow::setMessage(const QString& message) { text_->setText(message); }

QString ErrorRow::message() const { return text_->text(); }

// LogoTile ----------------------------------------------------------------------------------------

LogoTile::LogoTile(int side, qreal letterSize, qreal radius, QWidget* parent)
    : QWidget(parent), side_(side), letterSize_(letterSize), radius_(radius) {
    setFixedSize(side_, side_);
    setAttribute(Qt::WA_TranslucentBackground);
}

void LogoTile::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QLinearGradient g(QPointF(0, 0), QPointF(side_, side_));
    g.setColorAt(0, theme::orange());
    g.setColorAt(1, theme::withOpacity(theme::orange(), 0.85));
    p.fillPath(rounded(QRectF(rect()), radius_), g);
    p.setPen(Qt::white);
    p.setFont(theme::systemFont(letterSize_, QFont::Bold));
    p.drawText(rect(), Qt::AlignCenter, QStringLiteral("M"));
}

// Rule ------------------------------------------------------------------------------------------------

Rule::Rule(Qt::Orientation orientation, const QColor& color, QWidget* parent) : QWidget(parent), color_(color) {
    // The thickness is fixed at one pixel across the line, and the other direction takes whatever
    // length the layout offers.
    if (orientation == Qt::Horizontal) {
        setFixedHeight(1);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    } else {
        setFixedWidth(1);
        setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Expanding);
    }
}

void Rule::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), color_);
}

// PushButton --------------------------------------------------------------------------------------

PushButton::PushButton(const QString& text, QWidget* parent)
    : LabelButton(theme::systemFont(12, QFont::Medium), 4, 6, parent) {
    setText(text);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

QSize PushButton::sizeHint() const {
    const QFontMetrics fm(labelFont());
    // The last pixel is the strip for the shadow: a font height of 15 with padding 4 gives 15 + 8
    // + 1 = 24.
    return {fm.horizontalAdvance(text()) + 2 * 12, fm.height() + 2 * verticalPadding() + 1};
}

void PushButton::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    if (!isEnabled()) p.setOpacity(0.5);
    // The face sits one pixel above the bottom; the pixel below is its shadow.
    const QRectF face = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -1.5);
    p.fillPath(rounded(face.translated(0, 1), cornerRadius()), theme::withOpacity(theme::primary(), 0.06));
    const QColor fill = isDown() ? QColor(232, 232, 232) : (isHovered() ? QColor(250, 250, 250) : theme::controlBackground());
    p.fillPath(rounded(face, cornerRadius()), fill);
    p.setPen(QPen(theme::withOpacity(theme::primary(), 0.16), 1));
    p.setBrush(Qt::NoBrush);
    p.drawPath(rounded(face, cornerRadius()));
    p.setFont(labelFont());
    p.setPen(theme::primary());
    // Centred in the face rather than the widget, so the shadow strip does not push the text down.
    p.drawText(face, Qt::AlignCenter, text());
}

void styleThinScrollBar(QScrollBar* bar) {
    // The rules cover vertical bars only. The arrow buttons shrink to nothing, and the handle
    // keeps at least 24 pixels so that it can still be grabbed in very long content.
    bar->setStyleSheet(QStringLiteral(
        "QScrollBar:vertical { background: transparent; width: 10px; margin: 2px 2px 2px 0; }"
        "QScrollBar::handle:vertical { background: rgba(0, 0, 0, 70); border-radius: 3px; min-height: 24px; "
        "margin: 0 1px; }"
        "QScrollBar::handle:vertical:hover { background: rgba(0, 0, 0, 110); }"
        "QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0; }"
        "QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical { background: transparent; }"));
}

QScrollArea* makeScrollArea(QWidget* parent) {
    auto* scroll = new QScrollArea(parent);
    scroll->setFrameShape(QFrame::NoFrame);
    // The content is resized with the viewport, so it normally takes the viewport's width; the
    // horizontal bar is therefore switched off.
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    // The viewport and the area both leave their background unpainted, so what lies behind them
    // shows through.
    scroll->viewport()->setAutoFillBackground(false);
    scroll->setAutoFillBackground(false);
    styleThinScrollBar(scroll->verticalScrollBar());
    return scroll;
}

// Helpers ------------------------------------------------------------------------------------------------

void makeBareField(QLineEdit* field, const QFont& font) {
    // The row around the field draws the fill and the outline, so the field's own frame, the macOS
    // focus ring and the base colour all have to go.
    field->setFrame(false);
    field->setFont(font);
    field->setAttribute(Qt::WA_MacShowFocusRect, false);
    QPalette pal = field->palette();
    pal.setColor(QPalette::Base, Qt::transparent);
    field->setPalette(pal);
}

// Tab and the Unicode space separators, which include the no-break space. Line breaks belong to
// neither group.
bool isBlank(QChar c) { return c == u'\t' || c.category() == QChar::Separator_Space; }

// Narrows the range from both ends. Two spaces, "a" and one space give begin = 2 and end = 3, so
// "a" remains. In a text of blanks only, begin reaches end and the result is empty. A line break
// stops the scan, so blanks in front of a trailing one stay.
QString trimmedBlanks(const QString& text) {
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && isBlank(text[begin])) ++begin;
    while (end > begin && isBlank(text[end - 1])) --end;
    return text.mid(begin, end - begin);
}

QLabel* makeLabel(const QString& text, const QFont& font, const QColor& color, QWidget* parent, bool wrap) {
    auto* label = new QLabel(text, parent);
    label->setFont(font);
    QPalette pal = label->palette();
    // WindowText is the role a QLabel draws its text with. The change is made on a copy of the
    // palette, which therefore has to be set again.
    pal.setColor(QPalette::WindowText, color);
    label->setPalette(pal);
    label->setWordWrap(wrap);
    return label;
}

QLabel* makeHeading(const QString& text, qreal tracking, QWidget* parent) {
    return makeLabel(text, theme::tracked(theme::systemFont(10, QFont::DemiBold), tracking), theme::systemGray(),
                     parent);
}

void addLoadFailedHead(QBoxLayout* column, const QString& text) {
    const QFont title3 = theme::font(theme::TextStyle::title3);
    const int box = symbols::boxForFontSize(title3.pixelSize());
    // No parent is passed: the widgets join the column's parent widget when they are added to it.
    column->addWidget(new SymbolView(QStringLiteral("exclamationmark.triangle"), box, theme::orange()), 0,
                      Qt::AlignHCenter);
    column->addWidget(makeLabel(text, theme::font(theme::TextStyle::caption), theme::primary()), 0,
                      Qt::AlignHCenter);
}

QWidget* fixedGap(int height, QWidget* parent) {
    auto* gap = new QWidget(parent);
    // The gap is exact only in a column whose own spacing is 0, as in JoinMeetingView; otherwise
    // the layout adds its spacing on both sides.
    gap->setFixedHeight(height);
    gap->setSizePolicy(QSizePolicy::Minimum, QSizePolicy::Fixed);
    return gap;
}

QIcon appIcon() {
    QIcon icon;
    // Each size is painted on its own, so that QIcon can pick a close match instead of scaling one
    // picture. Corner and letter grow with the side: at 64 the radius is 14.4 and the letter size
    // 35.2.
    for (int side : {16, 24, 32, 48, 64, 128, 256}) {
        QPixmap pm(side, side);
        pm.fill(Qt::transparent);
        QPainter p(&pm);
        p.setRenderHint(QPainter::Antialiasing);
        QLinearGradient g(QPointF(0, 0), QPointF(side, side));
        g.setColorAt(0, theme::orange());
        g.setColorAt(1, theme::orange().darker(115));
        p.fillPath(rounded(QRectF(0, 0, side, side), side * 0.225), g);
        p.setPen(Qt::white);
        p.setFont(theme::systemFont(side * 0.55, QFont::Bold));
        p.drawText(QRect(0, 0, side, side), Qt::AlignCenter, QStringLiteral("M"));
        // The painter must let go of the pixmap before the icon takes a copy of it.
        p.end();
        icon.addPixmap(pm);
    }
    return icon;
}

}  // namespace mr::kit
