#include "app/MainTabView.h"

#include "screens/Kit.h"
#include "screens/Symbols.h"
#include "screens/Theme.h"

#include <QAccessible>
#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

namespace mr {

namespace {

using namespace Qt::StringLiterals;

const QString kProductName = u"Mirelvandost"_s;
const QString kTabSuffix = u" tab"_s;

constexpr int kTabPadH = 12;
constexpr int kTabPadV = 7;
constexpr int kTabIconTextSpacing = 5;

QFont tabLabelFont() { return theme::systemFont(11, QFont::Medium); }
int tabIconBox() { return symbols::boxForFontSize(11); }

// A plain surface in one colour that fills its area.
class Surface : public QWidget {
public:
    explicit Surface(const QColor& color, QWidget* parent = nullptr) : QWidget(parent), color_(color) {}

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.fillRect(rect(), color_);
    }

private:
    QColor color_;
};

}  // namespace

const std::array<AppTab, 3>& allAppTabs() {
    static const std::array<AppTab, 3> tabs{AppTab::record, AppTab::recordings, AppTab::join};
    return tabs;
}

QString appTabRawValue(AppTab tab) {
    switch (tab) {
    case AppTab::record: return u"Record"_s;
    case AppTab::recordings: return u"Recordings"_s;
    case AppTab::join: return u"Join Meeting"_s;
    }
    return {};
}

std::optional<AppTab> appTabFromRawValue(const QString& rawValue) {
    for (AppTab tab : allAppTabs()) {
        if (appTabRawValue(tab) == rawValue) return tab;
    }
    return std::nullopt;
}

QString appTabIcon(AppTab tab) {
    switch (tab) {
    case AppTab::record: return u"record.circle"_s;
    case AppTab::recordings: return u"waveform"_s;
    case AppTab::join: return u"link"_s;
    }
    return {};
}

QWidget* makeDefaultTabScreen(AppTab tab, const TabScreenContext&) {
    auto* screen = new QWidget;
    screen->setObjectName(appTabRawValue(tab));
    return screen;
}

// TabButton --------------------------------------------------------------------------

TabButton::TabButton(AppTab tab, QWidget* parent) : QAbstractButton(parent), tab_(tab) {
    setText(appTabRawValue(tab));
    setCheckable(true);
    setAccessibleName(appTabRawValue(tab) + kTabSuffix);
    setCursor(Qt::PointingHandCursor);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

QSize TabButton::sizeHint() const {
    const QFontMetrics fm(tabLabelFont());
    const int w = kTabPadH * 2 + tabIconBox() + kTabIconTextSpacing + fm.horizontalAdvance(text());
    const int h = kTabPadV * 2 + std::max(tabIconBox(), fm.height());
    return {w, h};
}

void TabButton::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const bool selected = isChecked();
    if (selected) {
        QPainterPath bg;
        bg.addRoundedRect(QRectF(rect()), 7, 7);
        p.fillPath(bg, theme::controlBackground());
    }
    const QColor fg = selected ? theme::primary() : theme::secondary();
    const int box = tabIconBox();
    const QPixmap pm = symbols::pixmap(appTabIcon(tab_), box, fg, devicePixelRatioF());
    p.drawPixmap(QRectF(kTabPadH, (height() - box) / 2.0, box, box), pm, QRectF(pm.rect()));
    p.setFont(tabLabelFont());
    p.setPen(fg);
    p.drawText(QRect(kTabPadH + box + kTabIconTextSpacing, 0, width(), height()), Qt::AlignVCenter | Qt::AlignLeft,
               text());
}

// MainTabView -----------------------------------------------------------------------------

MainTabView::MainTabView(AuthManager& auth, RecorderStatusSource* recorder, TabScreenFactory screens,
                         QWidget* parent)
    : QWidget(parent), auth_(auth), recorder_(recorder), screens_(screens ? std::move(screens) : makeDefaultTabScreen) {
    layout_ = new QVBoxLayout(this);
    layout_->setContentsMargins(0, 0, 0, 0);
    layout_->setSpacing(0);

    header_ = buildHeader();
    layout_->addWidget(header_);
    layout_->addWidget(new kit::Rule(Qt::Horizontal, theme::withOpacity(theme::separator(), 0.3)));

    auto* bar = new Surface(theme::windowBackground());
    auto* b = new QHBoxLayout(bar);
    b->setContentsMargins(16, 6, 16, 6);
    b->setSpacing(2);
    for (AppTab tab : allAppTabs()) {
        auto* button = new TabButton(tab);
        button->setObjectName(appTabRawValue(tab) + kTabSuffix);
        buttons_[static_cast<size_t>(tab)] = button;
        b->addWidget(button, 0, Qt::AlignVCenter);
        connect(button, &QAbstractButton::clicked, this, [this, tab] { setSelectedTab(tab); });
    }
    b->addStretch(1);
    layout_->addWidget(bar);
    layout_->addWidget(new kit::Rule(Qt::Horizontal, theme::withOpacity(theme::separator(), 0.3)));

    showContent();
}

MainTabView::~MainTabView() = default;

QWidget* MainTabView::buildHeader() {
    // Brand title; the profile controls of the header join it with their own screen.
    auto* header = new Surface(theme::withOpacity(theme::controlBackground(), 0.55));
    header->setObjectName(u"header"_s);
    auto* h = new QHBoxLayout(header);
    h->setContentsMargins(20, 12, 20, 12);
    auto* brand = new QWidget;
    auto* bt = new QHBoxLayout(brand);
    bt->setContentsMargins(0, 0, 0, 0);
    bt->setSpacing(8);
    bt->addWidget(new kit::LogoTile(26, 13, 7));
    bt->addWidget(kit::makeLabel(kProductName, theme::font(theme::TextStyle::headline, QFont::Bold), theme::primary()));
    h->addWidget(brand);
    h->addStretch(1);
    // Keeps the row at the height the avatar gives it.
    header->setMinimumHeight(12 + 26 + 12);
    return header;
}

TabButton* MainTabView::tabButton(AppTab tab) const { return buttons_[static_cast<size_t>(tab)]; }

void MainTabView::setSelectedTab(AppTab tab) {
    if (tab == selectedTab_) return;
    selectedTab_ = tab;
    showContent();
    emit selectedTabChanged(tab);
}

void MainTabView::showContent() {
    for (AppTab tab : allAppTabs()) {
        TabButton* button = tabButton(tab);
        button->setChecked(tab == selectedTab_);
        button->update();
    }
    // The previous screen goes with its view state and the objects it owns.
    if (content_) delete content_.data();
    QPointer<MainTabView> self(this);
    TabScreenContext context{auth_, recorder_, [self] {
                                 if (self) self->setSelectedTab(AppTab::recordings);
                             }};
    QWidget* screen = screens_(selectedTab_, context);
    screen->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    layout_->addWidget(screen, 1);
    content_ = screen;
}

}  // namespace mr
