#include "app/StatusItem.h"

#include "screens/Theme.h"

#include <QGuiApplication>
#include <QPainter>
#include <QPainterPath>
#include <QPalette>
#include <QSystemTrayIcon>

namespace mr {

QString StatusButton::titleText() const {
    QString text;
    for (const StatusTitleRun& run : title) text += run.text;
    return text;
}

StatusItem::StatusItem(QObject* parent) : QObject(parent) {}

StatusItem::~StatusItem() = default;

void StatusItem::setButton(StatusButton button) {
    button_ = std::move(button);
    ++redraws_;
    emit redrawn();
}

void StatusItem::setMenu(std::unique_ptr<QMenu> menu) {
    menu_ = std::move(menu);
    emit menuChanged();
}

// TrayPresenter ------------------------------------------------------------------------

namespace {

using namespace Qt::StringLiterals;

// The sizes panels ask for; each is drawn at its own size so strokes stay whole pixels.
constexpr int kIconSides[] = {16, 22, 24, 32, 48, 64};

// A panel may be dark or light, and its colour is unknown here: every look is a
// disc with a light rim and a white glyph, so some of it stands out on either.
const QColor kNeutralDisc(61, 61, 61);
const QColor kRim(255, 255, 255, 230);

const QString kRecordingFilled = u"record.circle.fill"_s;
const QString kRecordingOutlined = u"record.circle"_s;

void drawWaveBars(QPainter& p, const QRectF& disc) {
    const qreal w = std::max<qreal>(1.5, disc.width() * 0.12);
    const qreal gap = w * 0.8;
    const qreal heights[] = {0.34, 0.62, 0.34};
    const qreal total = 3 * w + 2 * gap;
    qreal x = disc.center().x() - total / 2;
    p.setPen(Qt::NoPen);
    p.setBrush(Qt::white);
    for (qreal h : heights) {
        const qreal bar = disc.height() * h;
        p.drawRoundedRect(QRectF(x, disc.center().y() - bar / 2, w, bar), w / 2, w / 2);
        x += w + gap;
    }
}

}  // namespace

QImage TrayPresenter::render(const StatusButton& button, int side) {
    QImage image(side, side, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    if (button.symbol.isEmpty()) return image;
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);

    // The pulse's outlined phase: a thick white ring about the red disc, no dot.
    const bool outlined = button.symbol == kRecordingOutlined;
    const qreal rim = outlined ? side / 7.0 : std::max<qreal>(1.0, side / 14.0);
    const QRectF disc = QRectF(0, 0, side, side).adjusted(rim / 2, rim / 2, -rim / 2, -rim / 2);
    const QColor fill = button.isTemplate || !button.paletteColor ? kNeutralDisc : *button.paletteColor;
    p.setPen(QPen(kRim, rim));
    p.setBrush(fill);
    p.drawEllipse(disc);

    if (button.symbol == kRecordingFilled) {
        const qreal r = disc.width() * 0.26;
        p.setPen(Qt::NoPen);
        p.setBrush(Qt::white);
        p.drawEllipse(disc.center(), r, r);
    } else if (!outlined) {
        drawWaveBars(p, disc);
    }
    return image;
}

QIcon TrayPresenter::icon(const StatusButton& button) {
    QIcon icon;
    for (int side : kIconSides) icon.addPixmap(QPixmap::fromImage(render(button, side)));
    return icon;
}

TrayPresenter::TrayPresenter(StatusItem& item, QObject* parent)
    : QObject(parent), item_(item), tray_(std::make_unique<QSystemTrayIcon>()) {
    connect(&item_, &StatusItem::redrawn, this, &TrayPresenter::redraw);
    connect(&item_, &StatusItem::menuChanged, this, [this] { tray_->setContextMenu(item_.menu()); });
    // A left click opens the menu too, as clicking the item does elsewhere.
    connect(tray_.get(), &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::Trigger && item_.menu()) item_.menu()->popup(QCursor::pos());
    });
    tray_->setContextMenu(item_.menu());
    redraw();
    tray_->show();
}

TrayPresenter::~TrayPresenter() = default;

void TrayPresenter::reshow() {
    tray_->hide();
    tray_->show();
}

void TrayPresenter::redraw() {
    const StatusButton& button = item_.button();
    if (hasShown_ && button == shown_) return;
    hasShown_ = true;
    shown_ = button;
    tray_->setIcon(icon(button));
    tray_->setToolTip(button.toolTip);
}

}  // namespace mr
