#include "app/StatusItem.h"

#include "screens/Symbols.h"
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

constexpr int kIconSide = 64;

// A template image takes the panel's colour; the panel's colour is unknown
// here, so it is drawn in the palette's text colour with a thin halo of the
// opposite shade, which reads on light and dark panels alike.
void drawTemplate(QPainter& p, const QString& symbol, const QRect& box) {
    const QColor ink = QGuiApplication::palette().color(QPalette::WindowText);
    const QColor halo = ink.lightness() < 128 ? QColor(255, 255, 255, 150) : QColor(0, 0, 0, 150);
    const QImage haloImage = symbols::drawn(symbol, box.width() + 4, halo);
    p.drawImage(QRect(box.topLeft() - QPoint(2, 2), box.size() + QSize(4, 4)), haloImage);
    p.drawImage(box, symbols::drawn(symbol, box.width(), theme::withOpacity(ink, 1.0)));
}

}  // namespace

QImage TrayPresenter::render(const StatusButton& button, int side) {
    QImage image(side, side, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    if (button.symbol.isEmpty()) return image;
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::TextAntialiasing);

    const QString elapsed = button.title.size() > 1 ? button.title.last().text : QString();
    if (elapsed.isEmpty()) {
        const QRect box(side / 16, side / 16, side - side / 8, side - side / 8);
        if (button.isTemplate || !button.paletteColor) drawTemplate(p, button.symbol, box);
        else p.drawImage(box, symbols::drawn(button.symbol, box.width(), *button.paletteColor));
        return image;
    }

    // Recording: the symbol above, the elapsed time on a red band below.
    const int symbolSide = side * 9 / 16;
    const QRect symbolBox((side - symbolSide) / 2, 0, symbolSide, symbolSide);
    p.drawImage(symbolBox, symbols::drawn(button.symbol, symbolSide, button.paletteColor.value_or(theme::red())));
    const QRectF band(0, side * 0.60, side, side * 0.40);
    QPainterPath bandPath;
    bandPath.addRoundedRect(band, side * 0.1, side * 0.1);
    p.fillPath(bandPath, theme::red());
    QFont f = theme::monospacedDigitFont(side * 0.30, QFont::Bold);
    const QFontMetricsF fm(f);
    const qreal fit = (band.width() - side * 0.06) / fm.horizontalAdvance(elapsed);
    if (fit < 1.0) f.setPixelSize(std::max(1, static_cast<int>(f.pixelSize() * fit)));
    p.setFont(f);
    p.setPen(Qt::white);
    p.drawText(band, Qt::AlignCenter, elapsed);
    return image;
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

void TrayPresenter::redraw() {
    const StatusButton& button = item_.button();
    if (hasShown_ && button == shown_) return;
    hasShown_ = true;
    shown_ = button;
    tray_->setIcon(QIcon(QPixmap::fromImage(render(button, kIconSide))));
    tray_->setToolTip(button.toolTip);
}

}  // namespace mr
