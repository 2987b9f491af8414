#include "screens/RecordControl.h"

#include "recording/AudioRecorder.h"
#include "screens/Kit.h"
#include "screens/RecorderScreenModel.h"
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
// in a box with room for the grown circle.
class Ring : public QWidget {
public:
    Ring(int diameter, double delay, QWidget* parent) : QWidget(parent), diameter_(diameter) {
        const int side = static_cast<int>(std::ceil((diameter_ + kRingLineWidth * 2) * RippleModifier::grownScale));
        setFixedSize(side, side);
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setAttribute(Qt::WA_TranslucentBackground);
        ripple_ = RippleModifier::apply(this, delay);
        // Only the band between the circle drawn last and the one to draw changes.
        ripple_->setOnFrame([this] {
            const qreal radius = diameter_ * ripple_->scale() / 2.0;
            const qreal half = kRingLineWidth * RippleModifier::grownScale / 2.0 + 2;
            const qreal outer = std::max(radius, drawnRadius_) + half, inner = std::min(radius, drawnRadius_) - half;
            const QPointF c(width() / 2.0, height() / 2.0);
            auto disc = [&c](qreal r) {
                const int ri = static_cast<int>(std::ceil(r));
                return QRegion(QRect(qRound(c.x()) - ri, qRound(c.y()) - ri, 2 * ri, 2 * ri), QRegion::Ellipse);
            };
            QRegion band = disc(outer);
            if (inner > 4) band -= disc(inner - 1);
            update(band);
        });
    }

protected:
    void paintEvent(QPaintEvent*) override {
        const qreal opacity = ripple_->opacity();
        if (opacity <= 0) return;
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const qreal scale = ripple_->scale();
        p.setPen(QPen(theme::withOpacity(theme::red(), kRingOpacity * opacity), kRingLineWidth * scale));
        p.setBrush(Qt::NoBrush);
        const qreal r = diameter_ * scale / 2.0;
        p.drawEllipse(QPointF(width() / 2.0, height() / 2.0), r, r);
        drawnRadius_ = r;
    }

private:
    int diameter_;
    qreal drawnRadius_ = 0;
    RippleModifier* ripple_;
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
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF face(0, 0, faceSize, faceSize);
    QColor fill = face_;
    if (isDown()) fill = fill.darker(110);
    p.setPen(Qt::NoPen);
    p.setBrush(fill);
    p.drawEllipse(face);
    const QPointF c = face.center();
    switch (glyph_) {
    case RecordGlyph::stopSquare: {
        QPainterPath square;
        square.addRoundedRect(QRectF(c.x() - kStopSide / 2.0, c.y() - kStopSide / 2.0, kStopSide, kStopSide),
                              kStopRadius, kStopRadius);
        p.fillPath(square, Qt::white);
        break;
    }
    case RecordGlyph::video: {
        const int box = symbols::boxForFontSize(kVideoFontSize);
        const QPixmap pm = symbols::pixmap(QStringLiteral("video.fill"), box, Qt::white, devicePixelRatioF());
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
    button_->setAccessibleName(RecorderScreenModel::recordButtonAccessibilityLabel(state));

    QPalette pal = status_->palette();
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
