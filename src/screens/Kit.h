#pragma once

#include <QAbstractButton>
#include <QColor>
#include <QFrame>
#include <QLabel>
#include <QList>
#include <QPointF>
#include <QString>
#include <QWidget>

class QBasicTimer;
class QBoxLayout;
class QHBoxLayout;
class QLineEdit;
class QScrollArea;
class QScrollBar;

// The small set of shared widgets every screen is built from: symbols, the
// spinner, filled and bordered buttons, cards, field rows, the error row and
// the logo tile. Sizes are logical pixels.
namespace mr::kit {

// A soft shadow under a widget (drawn outside its bounds, like the other
// platform's shadows, so it never moves the layout). A clear colour removes it.
void setShadow(QWidget* widget, const QColor& color, qreal radius, QPointF offset);

// One symbol (see Symbols.h) in a square box, in one colour.
class SymbolView : public QWidget {
    Q_OBJECT
public:
    SymbolView(const QString& symbol, int boxSize, const QColor& color, QWidget* parent = nullptr);
    void setSymbol(const QString& symbol);
    void setColor(const QColor& color);
    QString symbol() const { return symbol_; }
    QColor color() const { return color_; }
    QSize sizeHint() const override { return {box_, box_}; }

protected:
    void paintEvent(QPaintEvent*) override;

private:
    QString symbol_;
    int box_;
    QColor color_;
};

// The indeterminate spinning indicator; it animates only while shown.
class Spinner : public QWidget {
    Q_OBJECT
public:
    Spinner(int size, const QColor& color, QWidget* parent = nullptr);
    ~Spinner() override;
    QSize sizeHint() const override { return {size_, size_}; }
    bool isAnimating() const;

protected:
    void paintEvent(QPaintEvent*) override;
    void timerEvent(QTimerEvent* event) override;
    void showEvent(QShowEvent*) override;
    void hideEvent(QHideEvent*) override;

private:
    int size_;
    QColor color_;
    int step_ = 0;
    std::unique_ptr<QBasicTimer> timer_;
};

// A button without a bezel of its own that knows whether the pointer is over it.
class PlainButton : public QAbstractButton {
    Q_OBJECT
public:
    explicit PlainButton(QWidget* parent = nullptr);

protected:
    bool isHovered() const { return hovered_; }
    void enterEvent(QEnterEvent*) override;
    void leaveEvent(QEvent*) override;

private:
    bool hovered_ = false;
};

// A plain button whose label has a font and a vertical padding, drawn on a
// rounded shape of a corner radius: the base of the drawn buttons below.
class LabelButton : public PlainButton {
    Q_OBJECT
public:
    LabelButton(const QFont& font, int verticalPadding, qreal radius, QWidget* parent = nullptr);
    void setLabelFont(const QFont& font);
    void setVerticalPadding(int padding);
    void setCornerRadius(qreal radius);
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    const QFont& labelFont() const { return labelFont_; }
    int verticalPadding() const { return padding_; }
    qreal cornerRadius() const { return radius_; }

private:
    QFont labelFont_;
    int padding_;
    qreal radius_;
};

// A button drawn as a filled rounded rectangle with a centred label: the
// screens' prominent buttons. While busy, a spinner stands before the text.
class FilledButton : public LabelButton {
    Q_OBJECT
public:
    explicit FilledButton(const QString& text, QWidget* parent = nullptr);

    void setFill(const QColor& fill);
    void setTextColor(const QColor& color);
    void setBusy(bool busy);
    // The symbol before the text (none when empty).
    void setSymbol(const QString& symbol, int boxSize);
    // The gap between the symbol (or spinner) and the text.
    void setLabelSpacing(int spacing);

    QColor fill() const { return fill_; }
    bool isBusy() const { return busy_; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent*) override;

private:
    QColor fill_;
    QColor textColor_ = Qt::white;
    int labelSpacing_ = 8;
    bool busy_ = false;
    QString symbol_;
    int symbolBox_ = 0;
    Spinner* spinner_;
};

// A tinted button with a border: tint at low opacity behind, a stroke, and
// symbol and text in the tint. An empty symbol leaves the text alone.
class BorderedButton : public LabelButton {
    Q_OBJECT
public:
    BorderedButton(const QString& symbol, const QString& text, const QColor& tint, QWidget* parent = nullptr);
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent*) override;

private:
    QString symbol_;
    QColor tint_;
};

// A button that is only a symbol (no bezel, no text; give it an accessible name).
class SymbolButton : public QAbstractButton {
    Q_OBJECT
public:
    SymbolButton(const QString& symbol, int boxSize, const QColor& color, QWidget* parent = nullptr);
    void setSymbol(const QString& symbol);
    QString symbol() const { return symbol_; }
    QSize sizeHint() const override { return {box_, box_}; }

protected:
    void paintEvent(QPaintEvent*) override;

private:
    QString symbol_;
    int box_;
    QColor color_;
};

// A plain text button (no bezel): the text alone, in one colour, or a symbol
// and the text side by side.
class TextButton : public PlainButton {
    Q_OBJECT
public:
    TextButton(const QString& text, const QFont& font, const QColor& color, QWidget* parent = nullptr);
    // The symbol before the text (none when empty).
    void setSymbol(const QString& symbol, int boxSize);
    // The colour under the pointer (the primary colour unless set).
    void setHoverColor(const QColor& color);
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent*) override;

private:
    static constexpr int symbolSpacing = 6;
    QColor color_;
    QColor hoverColor_;
    QString symbol_;
    int symbolBox_ = 0;
};

// A segmented control: one row of segments, each a symbol and a title, one of
// them chosen. Only a click by the user emits activated(); setCurrentIndex()
// changes the choice silently.
class SegmentedControl : public QWidget {
    Q_OBJECT
public:
    explicit SegmentedControl(QWidget* parent = nullptr);
    void addSegment(const QString& symbol, const QString& title);
    int count() const;
    int currentIndex() const;
    void setCurrentIndex(int index);
    QAbstractButton* segment(int index) const;

signals:
    void activated(int index);

protected:
    void paintEvent(QPaintEvent*) override;

private:
    class Segment;
    QList<Segment*> segments_;
    QHBoxLayout* row_;
    int current_ = -1;
};

// A one-line label that cuts its text with "…" to the width it gets.
class ElidedLabel : public QWidget {
    Q_OBJECT
public:
    ElidedLabel(const QFont& font, const QColor& color, QWidget* parent = nullptr);
    void setText(const QString& text);
    QString text() const { return text_; }
    // The text as drawn at the current width.
    QString shownText() const;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent*) override;

private:
    QString text_;
    QColor color_;
};

// A rounded surface with an optional shadow; give it a layout for its content.
class Card : public QFrame {
    Q_OBJECT
public:
    explicit Card(const QColor& fill, qreal radius = 12, QWidget* parent = nullptr);
    void setFill(const QColor& fill);
    void setBorder(const QColor& color, qreal width);
    // Rounded by half its height, whatever the radius.
    void setCapsule(bool capsule);

protected:
    void paintEvent(QPaintEvent*) override;

private:
    QColor fill_;
    qreal radius_;
    bool capsule_ = false;
    QColor border_ = Qt::transparent;
    qreal borderWidth_ = 0;
};

// An input row: text-background surface, rounded, with a border and a shadow
// that follow whether the keyboard focus is inside it.
class FieldRow : public QFrame {
    Q_OBJECT
public:
    explicit FieldRow(QWidget* parent = nullptr);
    ~FieldRow() override;
    QHBoxLayout* row() const { return row_; }

signals:
    void focusedChanged(bool focused);

protected:
    void paintEvent(QPaintEvent*) override;

private:
    void updateFocus();

    QHBoxLayout* row_;
    bool focused_ = false;
    QMetaObject::Connection focusWatch_;
};

// errorRow(_:): the warning symbol in the caption-2 size and the message as
// verbatim text in the caption font, side by side, spacing 6, in red.
class ErrorRow : public QWidget {
    Q_OBJECT
public:
    explicit ErrorRow(QWidget* parent = nullptr);
    void setMessage(const QString& message);
    QString message() const;

private:
    QLabel* text_;
};

// The brand tile: the letter "M" in white on an orange gradient.
class LogoTile : public QWidget {
    Q_OBJECT
public:
    LogoTile(int side, qreal letterSize, qreal radius, QWidget* parent = nullptr);
    QSize sizeHint() const override { return {side_, side_}; }

protected:
    void paintEvent(QPaintEvent*) override;

private:
    int side_;
    qreal letterSize_;
    qreal radius_;
};

// A filled circle in one colour: the small status dots.
class Dot : public QWidget {
    Q_OBJECT
    // Drawn by the dot itself, so a pulse needs no offscreen rendering.
    Q_PROPERTY(qreal opacity READ opacity WRITE setOpacity)
public:
    Dot(int side, const QColor& color, QWidget* parent = nullptr);
    void setColor(const QColor& color);
    QColor color() const { return color_; }
    qreal opacity() const { return opacity_; }
    void setOpacity(qreal opacity);
    QSize sizeHint() const override { return {side_, side_}; }

protected:
    void paintEvent(QPaintEvent*) override;

private:
    int side_;
    QColor color_;
    qreal opacity_ = 1.0;
};

// A one-pixel rule in a colour; stretches along its row or column.
class Rule : public QWidget {
    Q_OBJECT
public:
    Rule(Qt::Orientation orientation, const QColor& color, QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent*) override;

private:
    QColor color_;
};

// The standard bordered push button: a white rounded face with a hairline
// border and a faint shadow, the text in the primary colour, its own width.
class PushButton : public LabelButton {
    Q_OBJECT
public:
    explicit PushButton(const QString& text, QWidget* parent = nullptr);
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent*) override;
};

// The thin rounded vertical scroll bar on a transparent track that scrolling views share.
void styleThinScrollBar(QScrollBar* bar);

// A vertical scroll area for a screen's content: no frame, the window's own
// background, no horizontal scrolling, and a thin rounded scroll bar.
QScrollArea* makeScrollArea(QWidget* parent = nullptr);

// A label in a font and colour; wrapping when asked.
QLabel* makeLabel(const QString& text, const QFont& font, const QColor& color, QWidget* parent = nullptr,
                  bool wrap = false);

// The small headings of cards and forms ("EMAIL", "Recording mode"): system
// font 10, semibold, system grey, tracked.
QLabel* makeHeading(const QString& text, qreal tracking = 0.8, QWidget* parent = nullptr);

// The head of a list's load-error column: the orange warning triangle at the
// title-3 size over `text` in the caption font, both centred.
void addLoadFailedHead(QBoxLayout* column, const QString& text);

// A line edit that draws no surface of its own (its row does), in a font.
void makeBareField(QLineEdit* field, const QFont& font);

// Blanks are the tab and the Unicode space separators; line breaks are not.
bool isBlank(QChar c);
// The text without blanks at either end.
QString trimmedBlanks(const QString& text);

// A fixed gap in a vertical layout.
QWidget* fixedGap(int height, QWidget* parent = nullptr);

// The brand icon of the app (window and launcher).
QIcon appIcon();

}  // namespace mr::kit
