#include "screens/RecordControl.h"

#include "recording/AudioRecorder.h"
#include "screens/Kit.h"
#include "screens/RecorderScreenModel.h"
#include "screens/RingImage.h"
#include "screens/RippleModifier.h"
#include "screens/Symbols.h"
#include "screens/Theme.h"

#include <QEvent>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

#include <cmath>

namespace mr {

namespace {

constexpr int kRingBase = 120;
constexpr int kRingStep = 30;
constexpr double kRingDelayStep = 0.4;
constexpr qreal kRingOpacity = 0.15;
constexpr qreal kRingLineWidth = 2;
constexpr int kStopSide = 28;
constexpr qreal kStopRadius = 6;
constexpr int kDotSide = 32;
constexpr qreal kVideoFontSize = 28;
constexpr int kSpinnerSide = 24;  // the system spinner scaled 1.2
constexpr qreal kElapsedFontSize = 32;

// One stroked circle of the ripple, drawn at its ripple's scale and opacity
// in a box with room for the grown circle. A frame repaints the square that
// holds the circle drawn last and the one to draw; the circle is blitted from
// an image made once per frame.
class Ring : public QWidget {
public:
    Ring(int diameter, double delay, QWidget* parent) : QWidget(parent), diameter_(diameter) {
        const int side = static_cast<int>(std::ceil((diameter_ + kRingLineWidth * 2) * RippleModifier::grownScale));
        setFixedSize(side, side);
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setAttribute(Qt::WA_TranslucentBackground);
        ripple_ = RippleModifier::apply(this, delay);
        ripple_->setOnFrame([this] { update(frameRect()); });
    }

    // What the next frame repaints: the square about both circles, stroke and antialiasing included.
    QRect frameRect() const {
        const qreal radius = std::max(diameter_ * ripple_->scale() / 2.0, drawnRadius_);
        const int reach = static_cast<int>(std::ceil(radius + kRingLineWidth * RippleModifier::grownScale / 2.0 + 1));
        const QPoint c(width() / 2, height() / 2);
        return QRect(c.x() - reach, c.y() - reach, 2 * reach + width() % 2, 2 * reach + height() % 2) & rect();
    }

protected:
    void paintEvent(QPaintEvent*) override {
        const qreal opacity = ripple_->opacity();
        const qreal scale = ripple_->scale();
        drawnRadius_ = diameter_ * scale / 2.0;
        if (opacity <= 0) return;
        const QImage& ring = image_.image(size(), devicePixelRatioF(), drawnRadius_, kRingLineWidth * scale,
                                          theme::withOpacity(theme::red(), kRingOpacity * opacity));
        QPainter p(this);
        p.drawImage(QPoint(0, 0), ring);
    }

private:
    int diameter_;
    qreal drawnRadius_ = 0;
    RippleModifier* ripple_;
    RingImage image_;
};

}  // namespace

// RecordButton ------------------------------------------------------------------

RecordButton::RecordButton(QWidget* parent)
    : QAbstractButton(parent), face_(theme::orange()), spinner_(new kit::Spinner(kSpinnerSide, Qt::white, this)) {
    setFixedSize(faceSize, faceSize);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::TabFocus);
    spinner_->hide();
    kit::setShadow(this, theme::withOpacity(face_, 0.3), 12, {0, 4});
}

void RecordButton::setLook(const QColor& face, RecordGlyph glyph) {
    // Asked again on every refresh of the screen (ten times a second while recording).
    if (face == face_ && glyph == glyph_) return;
    if (face != face_) kit::setShadow(this, theme::withOpacity(face, 0.3), 12, {0, 4});
    face_ = face;
    glyph_ = glyph;
    spinner_->setVisible(glyph_ == RecordGlyph::spinner);
    update();
}

void RecordButton::resizeEvent(QResizeEvent*) {
    spinner_->move((width() - spinner_->width()) / 2, (height() - spinner_->height()) / 2);
}

void RecordButton::paintEvent(QPaintEvent*) {
    // Repainted under every ring frame: the face comes from an image made once per look.
    QColor fill = face_;
    if (isDown()) fill = fill.darker(110);
    const qreal dpr = devicePixelRatioF();
    if (faceImage_.isNull() || fill != faceFill_ || glyph_ != faceGlyph_ || dpr != faceImage_.devicePixelRatio()) {
        faceImage_ = renderFace(fill, glyph_, dpr);
        faceFill_ = fill;
        faceGlyph_ = glyph_;
    }
    QPainter p(this);
    p.drawImage(QPoint(0, 0), faceImage_);
}

QImage RecordButton::renderFace(const QColor& fill, RecordGlyph glyph, qreal dpr) {
    QImage image(QSize(faceSize, faceSize) * dpr, QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(dpr);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF face(0, 0, faceSize, faceSize);
    p.setPen(Qt::NoPen);
    p.setBrush(fill);
    p.drawEllipse(face);
    const QPointF c = face.center();
    switch (glyph) {
    case RecordGlyph::stopSquare: {
        QPainterPath square;
        square.addRoundedRect(QRectF(c.x() - kStopSide / 2.0, c.y() - kStopSide / 2.0, kStopSide, kStopSide),
                              kStopRadius, kStopRadius);
        p.fillPath(square, Qt::white);
        break;
    }
    case RecordGlyph::video: {
        const int box = symbols::boxForFontSize(kVideoFontSize);
        const QPixmap pm = symbols::pixmap(QStringLiteral("video.fill"), box, Qt::white, dpr);
        p.drawPixmap(QRectF(c.x() - box / 2.0, c.y() - box / 2.0, box, box), pm, QRectF(pm.rect()));
        break;
    }
    case RecordGlyph::dot:
        p.setBrush(Qt::white);
        p.drawEllipse(c, kDotSide / 2.0, kDotSide / 2.0);
        break;
    case RecordGlyph::spinner:
        break;  // the spinner child draws itself
    }
    return image;
}

// RecordControl -------------------------------------------------------------------

RecordControl::RecordControl(RecorderScreenModel& model, QWidget* parent)
    : QWidget(parent), model_(model), stage_(new QWidget(this)), button_(new RecordButton(stage_)) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(spacing);
    auto* stageLayout = new QVBoxLayout(stage_);
    stageLayout->setContentsMargins(0, 0, 0, 0);
    stageLayout->addWidget(button_, 0, Qt::AlignCenter);
    status_ = new QLabel(this);
    status_->setTextFormat(Qt::PlainText);
    status_->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    status_->setWordWrap(true);
    column->addWidget(stage_);
    column->addWidget(status_);
    stage_->installEventFilter(this);
    connect(button_, &QAbstractButton::clicked, this, [this] { model_.toggleRecording(); });
    refresh();
}

QList<RippleModifier*> RecordControl::ripples() const {
    QList<RippleModifier*> list;
    for (QWidget* ring : rings_) list << ring->findChild<RippleModifier*>();
    return list;
}

void RecordControl::refresh() {
    const RecordingState& state = model_.recorder().state();
    stage_->setFixedHeight(RecorderScreenModel::recordControlHeight(state));
    setRingsShown(state.isRecording());

    button_->setLook(state.isRecording() ? theme::red() : theme::orange(),
                     RecorderScreenModel::recordGlyph(state, model_.recordVideo()));
    button_->setEnabled(RecorderScreenModel::recordButtonEnabled(state));
    const QString label = RecorderScreenModel::recordButtonAccessibilityLabel(state);
    // Every change is announced to assistive technology; ten times a second it would be noise.
    if (button_->accessibleName() != label) button_->setAccessibleName(label);

    QPalette pal = status_->palette();
    // The elapsed time is one short line: laying it out for wrapping on every repaint would be wasted.
    // (QLabel lays itself out again on every call, changed or not.)
    if (status_->wordWrap() == state.isRecording()) status_->setWordWrap(!state.isRecording());
    if (state.isRecording()) {
        status_->setFont(theme::monospacedDigitFont(kElapsedFontSize, QFont::Light));
        pal.setColor(QPalette::WindowText, theme::primary());
        status_->setText(RecorderScreenModel::formatElapsed(model_.recorder().elapsed()));
    } else {
        status_->setFont(theme::font(theme::TextStyle::subheadline));
        pal.setColor(QPalette::WindowText, theme::secondary());
        status_->setText(model_.statusText());
    }
    status_->setPalette(pal);
}

void RecordControl::setRingsShown(bool shown) {
    if (shown == !rings_.isEmpty()) return;
    if (!shown) {
        // Gone with their animation: the next recording starts them from rest.
        qDeleteAll(rings_);
        rings_.clear();
        return;
    }
    for (int i = 0; i < ringCount; ++i) {
        rings_ << new Ring(kRingBase + kRingStep * i, kRingDelayStep * i, this);
    }
    positionRings();
    // Behind the button, drawn before it.
    for (QWidget* ring : rings_) {
        ring->stackUnder(stage_);
        ring->show();
    }
}

void RecordControl::positionRings() {
    const QPointF centre = QRectF(stage_->geometry()).center();
    for (QWidget* ring : rings_) {
        ring->move(qRound(centre.x() - ring->width() / 2.0), qRound(centre.y() - ring->height() / 2.0));
    }
}

bool RecordControl::eventFilter(QObject* watched, QEvent* event) {
    if (watched == stage_ && (event->type() == QEvent::Resize || event->type() == QEvent::Move)) positionRings();
    return QWidget::eventFilter(watched, event);
}

}  // namespace mr
