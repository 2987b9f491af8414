/*
 * Keeps at most one floating transcript panel open and ties a transcript manager's life to it.
 * show() creates the manager, its view and the window, hands the manager to the window and
 * connects last. The panel can end from either side: close() serves quitting, destruction and the
 * view's callback, while the window's closing signal leads to windowWillClose. Both disconnect the
 * manager, clear the two pointers and announce the close, and the cleared pointers keep one close
 * from being announced twice.
 */
#include "screens/FloatingPanelController.h"

#include "platform/X11WindowState.h"
#include "screens/FloatingTranscriptView.h"
#include "screens/Theme.h"
#include "transcription/LiveTranscriptManager.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QPainter>
#include <QScreen>
#include <QSizeGrip>
#include <QVBoxLayout>

namespace mr {

namespace {

using namespace Qt::StringLiterals;

const QString kWindowTitle = u"Live Transcript"_s;
constexpr int kBorder = 1;

FloatingPanelController* sharedController = nullptr;

// The platform window's X11 connection, when the app runs on X11.
xcb_connection_t* x11Connection() {
    // Null without an application object or on another platform than X11, so the caller may get no
    // connection.
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    return x11 ? x11->connection() : nullptr;
}

}  // namespace

// FloatingPanelWindow --------------------------------------------------------------------

FloatingPanelWindow::FloatingPanelWindow(QWidget* content)
    : QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint) {
    // Showing the panel leaves the keyboard focus with the window the user is working in.
    setAttribute(Qt::WA_ShowWithoutActivating);
    // Closing deletes the window and with it its children: the view, the grip and the manager
    // given to it in show().
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(kWindowTitle);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(kBorder, kBorder, kBorder, kBorder);
    layout->setSpacing(0);
    content->setParent(this);
    layout->addWidget(content);
    // Frameless, so the window manager draws no border to resize by.
    grip_ = new QSizeGrip(this);
    // Kept above the content, which would otherwise cover the grip and take its mouse events.
    grip_->raise();
}

void FloatingPanelWindow::closeEvent(QCloseEvent* event) {
    // Sent while the window and its manager still exist, so the receiver can disconnect the
    // manager.
    Q_EMIT closing();
    QWidget::closeEvent(event);
}

void FloatingPanelWindow::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    const QSize hint = grip_->sizeHint();
    // Bottom right, inside the border: a 400-pixel-wide window with a 16-pixel grip puts it at x =
    // 383.
    grip_->setGeometry(width() - hint.width() - kBorder, height() - hint.height() - kBorder, hint.width(),
                       hint.height());
}

void FloatingPanelWindow::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setPen(QPen(theme::separator().darker(), kBorder));
    p.setBrush(Qt::NoBrush);
    // Moved in by half the pen's width, so the one-pixel line falls on the outermost pixels and is
    // not cut in half by the edge.
    p.drawRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5));
}

// FloatingPanelController ----------------------------------------------------------------

FloatingPanelController::FloatingPanelController(Clock& clock, QNetworkAccessManager& network, QObject* parent)
    : QObject(parent), clock_(clock), network_(network) {
    Q_ASSERT_X(sharedController == nullptr, "FloatingPanelController", "one controller per process");
    sharedController = this;
    // Quitting closes the panel like any other close.
    if (QCoreApplication* app = QCoreApplication::instance())
        QObject::connect(app, &QCoreApplication::aboutToQuit, this, &FloatingPanelController::close);
}

FloatingPanelController::~FloatingPanelController() {
    // Done first, while the object can still emit its signal and the shared pointer is still set.
    close();
    if (sharedController == this) sharedController = nullptr;
}

FloatingPanelController* FloatingPanelController::shared() { return sharedController; }

QRect FloatingPanelController::initialGeometry(const QRect& availableArea) {
    // Not QRect::right(), which is one less: an area at x = 0 that is 1920 wide gives 1920 here,
    // against 1919.
    const int right = availableArea.x() + availableArea.width();
    const int bottom = availableArea.y() + availableArea.height();
    return QRect(QPoint(right - kRightInset - kInitialSize.width(), bottom - kBottomInset - kInitialSize.height()),
                 kInitialSize);
}

void FloatingPanelController::show(const QString& meetingId, const QString& serverURL, const QString& token) {
    // An open panel is just brought forward and the arguments are ignored; to show another
    // meeting, close it first.
    if (panel_) {
        panel_->raise();
        panel_->activateWindow();
        return;
    }
    auto* manager = new LiveTranscriptManager(clock_, network_);
    transcriptManager_ = manager;
    // The view holds this callback and may outlive the controller, hence the guarded pointer.
    auto onClose = [self = QPointer<FloatingPanelController>(this)] {
        if (self) self->close();
    };
    FloatingPanelWindow* window = makePanel(new FloatingTranscriptView(*manager, onClose));
    // The window owns its manager: both go when it closes.
    manager->setParent(window);
    // The manager's own connect, not QObject's; called once the window exists and owns the
    // manager.
    manager->connect(meetingId, serverURL, token);
}

FloatingPanelWindow* FloatingPanelController::makePanel(FloatingTranscriptView* rootView) {
    auto* window = new FloatingPanelWindow(rootView);
    window->setMinimumSize(kMinimumSize);
    window->setMaximumSize(kMaximumSize);
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        window->setGeometry(initialGeometry(screen->availableGeometry()));
    } else {
        window->resize(kInitialSize);
    }
    // The window is passed along so that a report from an earlier window can be told from the
    // current one.
    QObject::connect(window, &FloatingPanelWindow::closing, this, [this, window] { windowWillClose(window); });
    // On every desktop and in no taskbar: the window manager reads the states when it takes the window.
    const auto id = static_cast<uint32_t>(window->winId());
    x11::requestStickyOnAllDesktops(x11Connection(), id);
    x11::requestSkipTaskbarAndPager(x11Connection(), id);
    window->show();
    window->raise();
    panel_ = window;
    return window;
}

void FloatingPanelController::close() {
    QPointer<FloatingPanelWindow> window = panel_;
    // Makes a repeated close silent: after quitting has closed the panel, the destructor's call
    // emits nothing.
    const bool wasOpen = window || transcriptManager_;
    if (transcriptManager_) transcriptManager_->disconnect();
    transcriptManager_ = nullptr;
    // Cleared first, so the window's own closing report finds nothing left to do.
    panel_ = nullptr;
    // Triggers the closing signal, which windowWillClose ignores because panel_ no longer matches.
    if (window) window->close();
    if (wasOpen) Q_EMIT floatingTranscriptDidClose();
}

void FloatingPanelController::windowWillClose(FloatingPanelWindow* window) {
    // Passes when the window was closed from outside, for example by the window manager.
    if (window != panel_) return;
    if (transcriptManager_) transcriptManager_->disconnect();
    transcriptManager_ = nullptr;
    panel_ = nullptr;
    Q_EMIT floatingTranscriptDidClose();
}

}  // namespace mr
