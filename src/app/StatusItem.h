#pragma once

#include <QColor>
#include <QIcon>
#include <QImage>
#include <QList>
#include <QMenu>
#include <QObject>
#include <QSize>
#include <QString>

#include <memory>
#include <optional>

class QSystemTrayIcon;

namespace mr {

// One run of the item's title.
struct StatusTitleRun {
    QString text;
    QColor color;
    qreal pixelSize = 11;
    bool bold = false;
    bool monospacedDigits = false;
    bool operator==(const StatusTitleRun&) const = default;
};

// What the status item's button shows: its image, title and tool tip.
struct StatusButton {
    QString symbol;  // empty: no image
    QString imageDescription;
    std::optional<QColor> paletteColor;  // one-colour palette; none for a template image
    bool isTemplate = false;
    QSize imageSize{18, 18};
    QList<StatusTitleRun> title;
    QString toolTip;
    bool operator==(const StatusButton&) const = default;

    QString titleText() const;
};

// The status item as a model: the button's looks and the menu. Tests drive it
// without a tray host; TrayPresenter shows it in the desktop's system tray.
class StatusItem : public QObject {
    Q_OBJECT
public:
    explicit StatusItem(QObject* parent = nullptr);
    ~StatusItem() override;

    const StatusButton& button() const { return button_; }
    // Every redraw is announced, also one that changes nothing.
    void setButton(StatusButton button);
    int redrawCount() const { return redraws_; }

    QMenu* menu() const { return menu_.get(); }
    void setMenu(std::unique_ptr<QMenu> menu);

signals:
    void redrawn();
    void menuChanged();

private:
    StatusButton button_;
    std::unique_ptr<QMenu> menu_;
    int redraws_ = 0;
};

// Shows a StatusItem as a QSystemTrayIcon. The tray has no text title and its
// icons are too small for text, so the state is the icon's colour and glyph
// (legible on dark and light panels); the tool tip carries the elapsed time.
class TrayPresenter : public QObject {
    Q_OBJECT
public:
    explicit TrayPresenter(StatusItem& item, QObject* parent = nullptr);
    ~TrayPresenter() override;

    // The icon for a button; `side` pixels square.
    static QImage render(const StatusButton& button, int side);
    // The icon at every size a panel asks for, each drawn at that size.
    static QIcon icon(const StatusButton& button);
    // Docks the icon again, for a tray that came after it was first shown.
    void reshow();

private:
    void redraw();

    StatusItem& item_;
    std::unique_ptr<QSystemTrayIcon> tray_;
    StatusButton shown_;
    bool hasShown_ = false;
};

}  // namespace mr
