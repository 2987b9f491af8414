/*
 * Shows one live transcript as a draggable header above a body that holds either the transcript
 * rows or a placeholder. Two signals of the shared manager drive it: a status change repaints dot,
 * status word and placeholder at once, while segment changes pass through a single-shot timer that
 * limits how often the list is rebuilt. Both paths read the manager's current state instead of
 * carrying data in the signal, so the constructor can call the same update methods to fill the
 * first view. The close button only runs the caller's callback; the view does not close its own
 * window.
 */
#include "screens/FloatingTranscriptView.h"

#include "screens/Animation.h"
#include "screens/InlineTranscriptList.h"
#include "screens/Kit.h"
#include "screens/Theme.h"
#include "transcription/LiveTranscriptManager.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QTimer>
#include <QVBoxLayout>
#include <QVariantAnimation>
#include <QWindow>

namespace mr {

namespace {

using namespace Qt::StringLiterals;

const QString kDisconnectedLabel = u"Disconnected"_s;
const QString kConnectingLabel = u"Connecting..."_s;
const QString kConnectedLabel = u"Connected"_s;
const QString kErrorLabel = u"Error"_s;
const QString kDisconnectedPlaceholder = u"Disconnected"_s;
const QString kConnectingPlaceholder = u"Connecting to meeting..."_s;
const QString kConnectedPlaceholder = u"Waiting for speech..."_s;
const QString kCloseSymbol = u"xmark.circle.fill"_s;
const QString kDisconnectedSymbol = u"wifi.slash"_s;
const QString kConnectedSymbol = u"text.bubble"_s;
const QString kErrorSymbol = u"exclamationmark.triangle"_s;

constexpr int kHeaderHorizontalPadding = 14;
constexpr int kHeaderVerticalPadding = 10;
constexpr int kHeaderSpacing = 8;
constexpr int kCloseSymbolSize = 14;
constexpr int kPlaceholderSymbolSize = 28;
constexpr int kPlaceholderSpacing = 10;
constexpr int kErrorPadding = 20;
constexpr int kSpinnerSize = 26;  // the standard 32 px spinner at 0.8
constexpr qreal kRingOpacity = 0.4;
constexpr qreal kDimmedSymbolOpacity = 0.4;
// The dot's box is wider than the dot, so the gaps beside it shrink by the difference.
constexpr int kDotInset = (TranscriptStatusDot::kBox - TranscriptStatusDot::kDiameter) / 2;

// The panel's translucent material, drawn opaque: without a compositor an
// alpha channel would show as black.
QColor materialColor() { return QColor(246, 246, 246); }
QColor headerMaterialColor() { return QColor(240, 240, 240); }

// Fills its whole rectangle with one colour before its children paint; the header and the body
// each use one, in slightly different greys.
class Surface : public QWidget {
public:
    Surface(const QColor& fill, QWidget* parent = nullptr) : QWidget(parent), fill_(fill) {}

protected:
    void paintEvent(QPaintEvent*) override { QPainter(this).fillRect(rect(), fill_); }

private:
    QColor fill_;
};

}  // namespace

// TranscriptStatusDot ------------------------------------------------------------------

TranscriptStatusDot::TranscriptStatusDot(QWidget* parent) : QWidget(parent), ping_(new QVariantAnimation(this)) {
    // The ring fits this box exactly at full spread: radius 4 * 1.6 = 6.4 plus half of the 3.2 pen
    // makes 8, half of kBox. A larger kPingScale or pen needs a larger kBox, or the ring is cut
    // off.
    setFixedSize(kBox, kBox);
    ping_->setStartValue(0.0);
    ping_->setEndValue(1.0);
    ping_->setDuration(kPingMs);
    ping_->setEasingCurve(animation::easeOut());
    ping_->setLoopCount(-1);  // from the start again each time, never reversed
    // Each animation step only asks for a repaint; paintEvent() reads the progress from the
    // animation itself.
    connect(ping_, &QVariantAnimation::valueChanged, this, qOverload<>(&QWidget::update));
}

void TranscriptStatusDot::setColor(const QColor& color) {
    if (color_ == color) return;
    color_ = color;
    update();
}

void TranscriptStatusDot::setPinging(bool pinging) {
    // The animation's running state is the only record of pinging, so there is no separate flag to
    // keep in step.
    if (pinging == isPinging()) return;
    if (pinging) {
        ping_->start();
    } else {
        ping_->stop();
    }
    // A stopped animation sends no more value changes, so this repaint is what returns a
    // half-spread ring to its resting shape.
    update();
}

bool TranscriptStatusDot::isPinging() const { return ping_->state() == QAbstractAnimation::Running; }

void TranscriptStatusDot::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QPointF centre(width() / 2.0, height() / 2.0);
    const qreal radius = kDiameter / 2.0;
    p.setPen(Qt::NoPen);
    p.setBrush(color_);
    p.drawEllipse(centre, radius, radius);

    // At rest the progress is 0, which leaves a still ring on the dot's edge. Halfway, at 0.5, the
    // scale is 1.3, the ring's radius 5.2 and the painter's opacity 0.5.
    const qreal progress = isPinging() ? ping_->currentValue().toReal() : 0.0;
    const qreal scale = 1.0 + (kPingScale - 1.0) * progress;
    // Set after the dot is drawn, so that only the ring fades. It multiplies with the ring
    // colour's own kRingOpacity.
    p.setOpacity(1.0 - progress);
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(theme::withOpacity(color_, kRingOpacity), 2.0 * scale));
    p.drawEllipse(centre, radius * scale, radius * scale);
}

// FloatingTranscriptView ----------------------------------------------------------------

QString FloatingTranscriptView::statusLabel(const SSEConnectionStatus& status) {
    // A status that is neither connecting, connected nor an error counts as disconnected; the
    // three functions below fall through in the same way.
    if (status.isConnecting()) return kConnectingLabel;
    if (status.isConnected()) return kConnectedLabel;
    if (status.isError()) return kErrorLabel;
    return kDisconnectedLabel;
}

QColor FloatingTranscriptView::statusColor(const SSEConnectionStatus& status) {
    if (status.isConnecting()) return theme::orange();
    if (status.isConnected()) return theme::green();
    if (status.isError()) return theme::red();
    return theme::systemGray();
}

QString FloatingTranscriptView::placeholderText(const SSEConnectionStatus& status) {
    if (status.isConnecting()) return kConnectingPlaceholder;
    if (status.isConnected()) return kConnectedPlaceholder;
    // An error shows the message carried by the status, while the header keeps to the short word
    // from statusLabel().
    if (status.isError()) return status.errorMessage();
    return kDisconnectedPlaceholder;
}

QString FloatingTranscriptView::placeholderSymbol(const SSEConnectionStatus& status) {
    // The empty string is the sign by which updateStatus() chooses the spinner over the icon.
    if (status.isConnecting()) return {};
    if (status.isConnected()) return kConnectedSymbol;
    if (status.isError()) return kErrorSymbol;
    return kDisconnectedSymbol;
}

FloatingTranscriptView::FloatingTranscriptView(LiveTranscriptManager& manager, std::function<void()> onClose,
                                               QWidget* parent)
    : QWidget(parent), manager_(manager), onClose_(std::move(onClose)) {
    // The same numbers as FloatingPanelController::kMinimumSize; change the two together.
    setMinimumSize(280, 200);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    // Header: dot, title, status word, close button; dragging it moves the window.
    header_ = new Surface(headerMaterialColor(), this);
    auto* row = new QHBoxLayout(header_);
    // The dot's box has 4 px of free room on each side, so a left margin of 14 - 4 = 10 puts the
    // visible circle 14 px from the edge, level with the right margin. The gap after the dot is
    // reduced likewise, from 8 to 4.
    row->setContentsMargins(kHeaderHorizontalPadding - kDotInset, kHeaderVerticalPadding, kHeaderHorizontalPadding,
                            kHeaderVerticalPadding);
    row->setSpacing(0);
    dot_ = new TranscriptStatusDot(header_);
    row->addWidget(dot_);
    row->addSpacing(kHeaderSpacing - kDotInset);
    row->addWidget(kit::makeLabel(kTitle, theme::systemFont(12, QFont::DemiBold), theme::primary(), header_));
    row->addSpacing(kHeaderSpacing);
    statusLabel_ = kit::makeLabel(QString(), theme::systemFont(10), theme::secondary(), header_);
    row->addWidget(statusLabel_);
    row->addStretch(1);
    row->addSpacing(kHeaderSpacing);
    closeButton_ = new kit::SymbolButton(kCloseSymbol, kCloseSymbolSize, theme::secondary(), header_);
    closeButton_->setAccessibleName(kCloseLabel);
    closeButton_->setToolTip(kCloseLabel);
    // The callback may be empty, in which case a click does nothing.
    connect(closeButton_, &QAbstractButton::clicked, this, [this] {
        if (onClose_) onClose_();
    });
    row->addWidget(closeButton_);
    // The header has no mouse handling of its own; eventFilter() receives its presses and starts
    // the window move.
    header_->installEventFilter(this);
    column->addWidget(header_);
    column->addWidget(new kit::Rule(Qt::Horizontal, theme::withOpacity(theme::separator(), 0.3), this));

    // Content: the transcript, or the placeholder for the connection state.
    auto* content = new Surface(materialColor(), this);
    auto* contentColumn = new QVBoxLayout(content);
    contentColumn->setContentsMargins(0, 0, 0, 0);
    contentColumn->setSpacing(0);
    // Placeholder and list share the body with equal stretch, and updateContent() keeps exactly
    // one of them visible, so the visible one gets the whole space.
    placeholder_ = new QWidget(content);
    auto* placeholderColumn = new QVBoxLayout(placeholder_);
    placeholderColumn->setContentsMargins(kErrorPadding, 0, kErrorPadding, 0);
    placeholderColumn->setSpacing(kPlaceholderSpacing);
    placeholderColumn->addStretch(1);
    // Icon and spinner take turns in the same place above the text; updateStatus() shows one and
    // hides the other.
    placeholderIcon_ = new kit::SymbolView(kDisconnectedSymbol, kPlaceholderSymbolSize, theme::secondary(), placeholder_);
    placeholderColumn->addWidget(placeholderIcon_, 0, Qt::AlignHCenter);
    spinner_ = new kit::Spinner(kSpinnerSize, theme::secondary(), placeholder_);
    placeholderColumn->addWidget(spinner_, 0, Qt::AlignHCenter);
    placeholderLabel_ = kit::makeLabel(QString(), theme::font(theme::TextStyle::caption), theme::secondary(),
                                       placeholder_, true);
    placeholderLabel_->setAlignment(Qt::AlignHCenter);
    placeholderColumn->addWidget(placeholderLabel_);
    placeholderColumn->addStretch(1);
    contentColumn->addWidget(placeholder_, 1);

    list_ = new InlineTranscriptList(QList<TranscriptSegment>{}, true, content);
    contentColumn->addWidget(list_, 1);
    column->addWidget(content, 1);

    connect(&manager_, &LiveTranscriptManager::connectionStatusChanged, this, &FloatingTranscriptView::updateStatus);
    listRefresh_ = new QTimer(this);
    listRefresh_->setSingleShot(true);
    listRefresh_->setInterval(kListRefreshMs);
    // With changes at 0, 30 and 60 ms, the first shows at once and the other two together at 100
    // ms. The timer then starts again to keep the distance to the next update; if nothing arrives
    // by 200 ms it stays stopped and the next change shows at once.
    connect(listRefresh_, &QTimer::timeout, this, [this] {
        if (!listRefreshPending_) return;
        listRefreshPending_ = false;
        updateContent();
        listRefresh_->start();
    });
    connect(&manager_, &LiveTranscriptManager::segmentsChanged, this, &FloatingTranscriptView::segmentsChanged);
    // The signals report later changes only, so the state the manager already has is read here,
    // once all the child widgets exist.
    updateStatus();
    updateContent();
}

void FloatingTranscriptView::updateStatus() {
    const SSEConnectionStatus& status = manager_.connectionStatus();
    dot_->setColor(statusColor(status));
    dot_->setPinging(status.isConnected());
    statusLabel_->setText(statusLabel(status));

    const QString symbol = placeholderSymbol(status);
    spinner_->setVisible(symbol.isEmpty());
    placeholderIcon_->setVisible(!symbol.isEmpty());
    // While connecting, the hidden icon keeps its former symbol and colour; both are set again
    // before it next matters.
    if (!symbol.isEmpty()) {
        placeholderIcon_->setSymbol(symbol);
        placeholderIcon_->setColor(status.isError() ? theme::orange()
                                                    : theme::withOpacity(theme::secondary(), kDimmedSymbolOpacity));
    }
    placeholderLabel_->setText(placeholderText(status));
}

void FloatingTranscriptView::segmentsChanged() {
    // The first change shows at once; those that follow within the interval show together at its end.
    if (listRefresh_->isActive()) {
        // No data is stored, just the fact that something changed: the timeout reads the newest
        // segments from the manager, so changes in between need no queue.
        listRefreshPending_ = true;
        return;
    }
    updateContent();
    listRefresh_->start();
}

void FloatingTranscriptView::updateContent() {
    const bool hasRows = !manager_.segments().isEmpty();
    // The full list is passed even when it is empty, so that rows of an earlier transcript do not
    // stay behind in the hidden list.
    list_->setSegments(manager_.segments());
    list_->setVisible(hasRows);
    placeholder_->setVisible(!hasRows);
}

bool FloatingTranscriptView::eventFilter(QObject* watched, QEvent* event) {
    if (watched == header_ && event->type() == QEvent::MouseButtonPress) {
        const auto* press = static_cast<QMouseEvent*>(event);
        if (press->button() == Qt::LeftButton) {
            // The window handle is null until the native window exists, and the press then takes
            // the normal path. The same happens when the platform declines the move, since
            // startSystemMove() returns false and the event is not consumed.
            if (QWindow* handle = window()->windowHandle()) return handle->startSystemMove();
        }
    }
    return QWidget::eventFilter(watched, event);
}

}  // namespace mr
