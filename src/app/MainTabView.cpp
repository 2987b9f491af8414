/*
 * Assembles the signed-in shell: a header with recording marks and the user menu, a row of tab
 * buttons, and below them one screen made by the tab factory. selectedTab_ decides what is shown;
 * a click goes through setSelectedTab to showContent, which matches the buttons to it and swaps
 * the screen. Recorder and account signals refresh just the header. The menu and the passkey sheet
 * each have a flag here that is also cleared when they close on their own. Header and buttons must
 * be built before the first refresh and showContent, which use them.
 */
#include "app/MainTabView.h"

#include "account/AuthManager.h"
#include "app/RecorderStatusSource.h"
#include "screens/Kit.h"
#include "screens/PulseModifier.h"
#include "screens/Symbols.h"
#include "screens/Theme.h"

#include <QAccessible>
#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScreen>
#include <QTextBoundaryFinder>
#include <QVBoxLayout>

#include <algorithm>

namespace mr {

namespace {

using namespace Qt::StringLiterals;

const QString kProductName = u"Mirelvandost"_s;
const QString kTabSuffix = u" tab"_s;
const QString kRec = u"REC"_s;
const QString kVideo = u"VIDEO"_s;
const QString kVideoBadgeName = u"Recording screen video"_s;
const QString kUserMenuName = u"User menu"_s;
const QString kManagePasskeys = u"Manage Passkeys"_s;
const QString kSignOut = u"Sign Out"_s;

constexpr int kAvatarSide = 26;
constexpr int kMenuWidth = 200;

// Used by both sizeHint and paintEvent of TabButton, so the measured width and the painted
// positions stay in step.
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

// The user-perceived characters of a text.
QStringList graphemes(const QString& text) {
    QStringList out;
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    qsizetype start = 0;
    while (finder.toNextBoundary() != -1) {
        const qsizetype end = finder.position();
        if (end > start) out << text.mid(start, end - start);
        start = end;
    }
    return out;
}

}  // namespace

// Takes the first character of the first and last words, or the first two characters of a single
// word. "Jo van Dam" gives "JD", "sam" gives "SA" and a blank name gives an empty string. An
// e-mail address passed in place of a name normally has no blanks and so follows the single-word
// path.
QString userInitials(const QString& name) {
    const QString trimmed = kit::trimmedBlanks(name);
    // Runs of blanks separate like one.
    QStringList pieces;
    QString piece;
    for (QChar c : trimmed) {
        if (kit::isBlank(c)) {
            // Empty pieces are skipped, so two blanks in a row do not produce a word without a
            // first character.
            if (!piece.isEmpty()) pieces << piece;
            piece.clear();
        } else {
            piece += c;
        }
    }
    // The last word has no blank after it to close it, so it is added here.
    if (!piece.isEmpty()) pieces << piece;

    QString initials;
    if (pieces.size() >= 2) {
        // value(0) returns an empty string for an empty list, where first() would need an element
        // to be there.
        initials = graphemes(pieces.first()).value(0) + graphemes(pieces.last()).value(0);
    } else {
        const QStringList characters = graphemes(trimmed);
        initials = characters.mid(0, 2).join(QString());
    }
    // QString's mapping is the locale-independent full one (ß becomes SS).
    return initials.toUpper();
}

// Fixes the order of the buttons from left to right. The array is built once, on first use, and
// callers share it by reference.
const std::array<AppTab, 3>& allAppTabs() {
    static const std::array<AppTab, 3> tabs{AppTab::record, AppTab::recordings, AppTab::join};
    return tabs;
}

// These strings do several jobs: button label, base of the accessible and object names, and the
// key that appTabFromRawValue looks up. Changing one changes them all.
QString appTabRawValue(AppTab tab) {
    switch (tab) {
    case AppTab::record: return u"Record"_s;
    case AppTab::recordings: return u"Recordings"_s;
    case AppTab::join: return u"Join Meeting"_s;
    }
    return {};
}

// The match is exact, including case and spaces: "Join Meeting" gives AppTab::join, while "join"
// gives nullopt.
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

// Stands in when no factory is given: an empty widget named after its tab, which leaves the
// context unused.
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

// Adds padding on both sides, the icon box, the gap and the text width; the height is the taller
// of icon and text plus padding. The size policy is Fixed, so the layout gives the button this
// size.
QSize TabButton::sizeHint() const {
    const QFontMetrics fm(tabLabelFont());
    const int w = kTabPadH * 2 + tabIconBox() + kTabIconTextSpacing + fm.horizontalAdvance(text());
    const int h = kTabPadV * 2 + std::max(tabIconBox(), fm.height());
    return {w, h};
}

// The rounded background is drawn for the checked tab only; icon and text share one colour,
// stronger when selected.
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
    // Rendered for the screen's pixel ratio. The source rectangle below is the pixmap's full pixel
    // size and the target is in logical units, so the icon stays sharp on a scaled display.
    const QPixmap pm = symbols::pixmap(appTabIcon(tab_), box, fg, devicePixelRatioF());
    p.drawPixmap(QRectF(kTabPadH, (height() - box) / 2.0, box, box), pm, QRectF(pm.rect()));
    p.setFont(tabLabelFont());
    p.setPen(fg);
    p.drawText(QRect(kTabPadH + box + kTabIconTextSpacing, 0, width(), height()), Qt::AlignVCenter | Qt::AlignLeft,
               text());
}

// AvatarButton -------------------------------------------------------------------------------

AvatarButton::AvatarButton(QWidget* parent) : QAbstractButton(parent) {
    setAccessibleName(kUserMenuName);
    setCursor(Qt::PointingHandCursor);
    setFixedSize(kAvatarSide, kAvatarSide);
    // Reachable with the Tab key, but a mouse click does not move the focus here.
    setFocusPolicy(Qt::TabFocus);
}

QSize AvatarButton::sizeHint() const { return {kAvatarSide, kAvatarSide}; }

void AvatarButton::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(theme::orange());
    p.drawEllipse(QRectF(rect()));
    p.setFont(theme::font(theme::TextStyle::caption2, QFont::Bold));
    p.setPen(Qt::white);
    p.drawText(rect(), Qt::AlignCenter, text());
}

// UserMenu ---------------------------------------------------------------------------------------

UserMenu::UserMenu(QWidget* anchor, QWidget* parent) : QWidget(parent, Qt::Popup), anchor_(anchor) {
    setObjectName(u"userMenu"_s);
    setFixedWidth(kMenuWidth);
    auto* v = new QVBoxLayout(this);
    v->setContentsMargins(12, 12, 12, 12);
    v->setSpacing(8);
    name_ = kit::makeLabel(QString(), theme::font(theme::TextStyle::subheadline, QFont::Medium), theme::primary());
    name_->setTextFormat(Qt::PlainText);
    email_ = kit::makeLabel(QString(), theme::font(theme::TextStyle::caption), theme::secondary());
    email_->setTextFormat(Qt::PlainText);
    v->addWidget(name_);
    v->addWidget(email_);
    v->addWidget(new kit::Rule(Qt::Horizontal, theme::separator()));

    const QFont caption = theme::font(theme::TextStyle::caption);
    managePasskeys_ = new kit::TextButton(kManagePasskeys, caption, theme::orange());
    managePasskeys_->setObjectName(u"managePasskeysButton"_s);
    managePasskeys_->setAccessibleName(kManagePasskeys);
    managePasskeys_->setSymbol(u"person.badge.key.fill"_s, symbols::boxForFontSize(caption.pixelSize()));
    signOut_ = new kit::TextButton(kSignOut, caption, theme::red());
    signOut_->setObjectName(u"signOutButton"_s);
    signOut_->setSymbol(u"rectangle.portrait.and.arrow.right"_s, symbols::boxForFontSize(caption.pixelSize()));
    managePasskeys_->setHoverColor(theme::orange().darker(120));
    signOut_->setHoverColor(theme::red().darker(120));
    v->addWidget(managePasskeys_, 0, Qt::AlignLeft);
    v->addWidget(signOut_, 0, Qt::AlignLeft);

    connect(managePasskeys_, &QAbstractButton::clicked, this, &UserMenu::managePasskeysClicked);
    connect(signOut_, &QAbstractButton::clicked, this, &UserMenu::signOutClicked);
}

// An empty name hides its label, so the menu starts with the e-mail and leaves no blank line. The
// size is then fitted again to what is visible.
void UserMenu::setUser(const QString& name, const QString& email) {
    name_->setText(name);
    name_->setVisible(!name.isEmpty());
    email_->setText(email);
    adjustSize();
}

// Puts the menu 6 pixels below the anchor, its right edge 6 pixels beyond the anchor's. With a
// 200-pixel menu and the anchor's right edge at x = 480, the left edge lands at 286.
void UserMenu::placeUnderAnchor() {
    // Sized first, because the position is worked out from width().
    adjustSize();
    const QPoint anchorBottomRight = anchor_->mapToGlobal(QPoint(anchor_->width(), anchor_->height()));
    QPoint topLeft(anchorBottomRight.x() - width() + 6, anchorBottomRight.y() + 6);
    if (const QScreen* screen = anchor_->screen()) {
        const QRect room = screen->availableGeometry();
        // Keeps the menu within the screen's sides. On a screen from 0 to 1919 the left edge is
        // held between 0 and 1719, so 1725 becomes 1719. The inner max covers a screen narrower
        // than the menu, since std::clamp needs a lower bound no greater than the upper.
        topLeft.setX(std::clamp(topLeft.x(), room.left(), std::max(room.left(), room.right() - width())));
    }
    move(topLeft);
}

void UserMenu::mousePressEvent(QMouseEvent* event) {
    // The press that closes the popup is not handed on to the avatar, which
    // would open it again.
    const QPoint onAnchor = anchor_->mapFromGlobal(event->globalPosition().toPoint());
    // Both tests use the same press, once in the menu's coordinates and once in the anchor's.
    // Presses elsewhere outside the menu keep the normal replay, so another control can react to
    // the click that closes it.
    if (!rect().contains(event->position().toPoint()) && anchor_->rect().contains(onAnchor)) {
        setAttribute(Qt::WA_NoMouseReplay);
    }
    // Comes after the attribute is set, because the base handler is what closes the popup on an
    // outside press.
    QWidget::mousePressEvent(event);
}

// Covers each way the menu can go away, whether by a call to hide() or by the popup closing
// itself, so the owner's flag follows in either case.
void UserMenu::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    emit closed();
}

void UserMenu::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), theme::textBackground());
    p.setPen(QPen(theme::withOpacity(theme::primary(), 0.18), 1));
    p.setBrush(Qt::NoBrush);
    // Moved in by half a pixel so that the one-pixel line falls on whole pixels; drawn on the edge
    // itself, it would straddle two and blur.
    p.drawRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5));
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
        // The tab's numeric value is its index here and in tabButton(), so the enumerators have to
        // stay within the array's bounds.
        buttons_[static_cast<size_t>(tab)] = button;
        b->addWidget(button, 0, Qt::AlignVCenter);
        connect(button, &QAbstractButton::clicked, this, [this, tab] {
            // A click on the selected tab would uncheck its button: one tab stays checked.
            if (tab == selectedTab_) tabButton(tab)->setChecked(true);
            // Returns early for the tab already selected, which is why the line above has to
            // restore the check itself. For another tab, showContent sets the buttons.
            setSelectedTab(tab);
        });
    }
    b->addStretch(1);
    layout_->addWidget(bar);
    layout_->addWidget(new kit::Rule(Qt::Horizontal, theme::withOpacity(theme::separator(), 0.3)));

    // The recorder is optional; without one the recording marks simply stay hidden.
    if (recorder_) {
        connect(recorder_, &RecorderStatusSource::isRecordingChanged, this, &MainTabView::refreshRecording);
        connect(recorder_, &RecorderStatusSource::isVideoModeChanged, this, &MainTabView::refreshRecording);
    }
    connect(&auth_, &AuthManager::userNameChanged, this, &MainTabView::refreshUser);
    connect(&auth_, &AuthManager::userEmailChanged, this, &MainTabView::refreshUser);
    refreshRecording();
    refreshUser();

    // Last, because it appends the screen below the rule: the layout's order of insertion is the
    // order on screen.
    showContent();
}

MainTabView::~MainTabView() = default;

QWidget* MainTabView::buildBrandTitle() {
    auto* brand = new QWidget;
    auto* bt = new QHBoxLayout(brand);
    bt->setContentsMargins(0, 0, 0, 0);
    bt->setSpacing(8);
    bt->addWidget(new kit::LogoTile(26, 13, 7));
    bt->addWidget(kit::makeLabel(kProductName, theme::font(theme::TextStyle::headline, QFont::Bold), theme::primary()));
    return brand;
}

// Builds the tinted pill with a dot and a text that the header uses for its marks. With pulse set,
// the dot's animation is stored in the single member recordingPulse_, so a second pulsing capsule
// would overwrite the first one's entry.
QWidget* MainTabView::buildCapsule(const QString& text, const QColor& tint, bool pulse) {
    auto* capsule = new kit::Card(theme::withOpacity(tint, 0.1), 0);
    capsule->setCapsule(true);
    auto* h = new QHBoxLayout(capsule);
    h->setContentsMargins(8, 4, 8, 4);
    h->setSpacing(4);
    auto* dot = new kit::Dot(6, tint);
    h->addWidget(dot, 0, Qt::AlignVCenter);
    h->addWidget(kit::makeLabel(text, theme::font(theme::TextStyle::caption2, QFont::Bold), tint), 0, Qt::AlignVCenter);
    if (pulse) recordingPulse_ = PulseModifier::apply(dot);
    capsule->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    return capsule;
}

QWidget* MainTabView::buildHeader() {
    auto* header = new Surface(theme::withOpacity(theme::controlBackground(), 0.55));
    header->setObjectName(u"header"_s);
    auto* h = new QHBoxLayout(header);
    h->setContentsMargins(20, 12, 20, 12);
    h->addWidget(buildBrandTitle());
    h->addStretch(1);

    recordingPill_ = buildCapsule(kRec, theme::red(), true);
    recordingPill_->setObjectName(u"recordingPill"_s);
    recordingPill_->setAccessibleName(kRec);
    h->addWidget(recordingPill_, 0, Qt::AlignVCenter);
    videoBadge_ = buildCapsule(kVideo, theme::blue(), false);
    videoBadge_->setObjectName(u"videoBadge"_s);
    videoBadge_->setAccessibleName(kVideoBadgeName);
    h->addWidget(videoBadge_, 0, Qt::AlignVCenter);

    avatar_ = new AvatarButton;
    avatar_->setObjectName(u"avatarButton"_s);
    h->addWidget(avatar_, 0, Qt::AlignVCenter);
    // Toggles from the flag, not from the menu's visibility, so the flag has to be right at each
    // click; the closed signal connected below keeps it so.
    connect(avatar_, &QAbstractButton::clicked, this, [this] { setShowLogout(!showLogout_); });

    // Made after the avatar, which it takes as its anchor.
    userMenu_ = new UserMenu(avatar_, this);
    // Hidden until setPasskeysSheet supplies a factory, since there is nothing to open before
    // that.
    userMenu_->managePasskeysButton()->setVisible(false);
    connect(userMenu_, &UserMenu::closed, this, [this] { showLogout_ = false; });
    connect(userMenu_, &UserMenu::managePasskeysClicked, this, &MainTabView::openPasskeys);
    connect(userMenu_, &UserMenu::signOutClicked, this, &MainTabView::signOut);

    // Keeps the row at the height the avatar gives it.
    header->setMinimumHeight(12 + kAvatarSide + 12);
    return header;
}

// The video mark depends on the recording one: video mode without a running recording shows
// neither. The && also keeps isVideoMode() from being called on a null recorder, because recording
// is false then.
void MainTabView::refreshRecording() {
    const bool recording = recorder_ && recorder_->isRecording();
    recordingPill_->setVisible(recording);
    videoBadge_->setVisible(recording && recorder_->isVideoMode());
}

void MainTabView::refreshUser() {
    const QString name = auth_.userName();
    // Without a name the initials come from the e-mail. The menu below still receives the empty
    // name, so it shows the address alone and does not repeat it as a name.
    avatar_->setText(userInitials(name.isEmpty() ? auth_.userEmail() : name));
    avatar_->update();
    userMenu_->setUser(name, auth_.userEmail());
}

// A factory brings up the menu entry and an empty one hides it; the menu is resized because its
// number of rows changes. A sheet that is already open is not affected.
void MainTabView::setPasskeysSheet(PasskeysSheetFactory factory) {
    passkeysFactory_ = std::move(factory);
    userMenu_->managePasskeysButton()->setVisible(passkeysFactory_ != nullptr);
    userMenu_->adjustSize();
}

void MainTabView::setShowLogout(bool show) {
    showLogout_ = show;
    if (show) {
        // Placed before it is shown, at each opening, so it follows a window that has moved or a
        // user text that has changed.
        userMenu_->placeUnderAnchor();
        userMenu_->show();
    } else {
        userMenu_->hide();
    }
}

// Opens or closes the sheet so that at most one exists. Asking for the current state does nothing,
// and opening without a factory leaves the flag false.
void MainTabView::setShowPasskeys(bool show) {
    if (show == showPasskeys_) return;
    if (show && !passkeysFactory_) return;
    // Set before the sheet is touched, so the finished handler, which also writes false, changes
    // nothing when the closing started here.
    showPasskeys_ = show;
    if (!show) {
        // The sheet may be gone already, as it deletes itself on closing, so it is checked before
        // use.
        if (passkeysSheet_) {
            passkeysSheet_->close();
            passkeysSheet_->deleteLater();
        }
        return;
    }
    // A sheet made anew for each opening.
    QDialog* sheet = passkeysFactory_(this, auth_);
    sheet->setWindowModality(Qt::WindowModal);
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    // Connected before open(), so that a dialog the user dismisses clears the flag and the next
    // request is not taken for a repeat.
    connect(sheet, &QDialog::finished, this, [this] { showPasskeys_ = false; });
    passkeysSheet_ = sheet;
    // open() returns at once, unlike exec(); the sheet blocks this window while the event loop
    // goes on.
    sheet->open();
}

// The menu goes first because a popup grabs mouse and keyboard input, which the sheet needs.
void MainTabView::openPasskeys() {
    setShowLogout(false);
    setShowPasskeys(true);
}

void MainTabView::signOut() {
    // Closed before logout, while the shell is still on screen; after that call the shell may
    // already be hidden and due for deletion.
    setShowLogout(false);
    // The window root replaces the shell at once; a running recording goes on.
    auth_.logout();
}

TabButton* MainTabView::tabButton(AppTab tab) const { return buttons_[static_cast<size_t>(tab)]; }

// The new tab is stored before showContent, which reads it, and the signal comes last, so
// listeners find the new screen in place. Selecting the current tab again keeps its screen and
// emits nothing.
void MainTabView::setSelectedTab(AppTab tab) {
    if (tab == selectedTab_) return;
    selectedTab_ = tab;
    showContent();
    emit selectedTabChanged(tab);
}

// Matches the buttons to selectedTab_, retires the current screen and has the factory build a new
// one. Screens are not cached: going to another tab and back gives a fresh screen.
void MainTabView::showContent() {
    for (AppTab tab : allAppTabs()) {
        TabButton* button = tabButton(tab);
        button->setChecked(tab == selectedTab_);
        button->update();
    }
    // The previous screen goes with its view state and the objects it owns, once
    // control has left it: the call that switched tabs may come from its own handler.
    if (content_) {
        QWidget* previous = content_.data();
        // Taken out of the layout right away, because deletion comes later and the old widget
        // would otherwise keep its place beside the new one.
        layout_->removeWidget(previous);
        previous->hide();
        previous->deleteLater();
    }
    // A screen may keep this callback and run it late. The QPointer turns null when the shell is
    // destroyed, so a late call then does nothing.
    QPointer<MainTabView> self(this);
    TabScreenContext context{auth_, recorder_, [self] {
                                 if (self) self->setSelectedTab(AppTab::recordings);
                             }};
    // The factory must return a widget, as the result is used without a null check. It gets no
    // parent from here; adding it to the layout makes it a child of the shell.
    QWidget* screen = screens_(selectedTab_, context);
    screen->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    // The stretch gives the screen the height that the header and tab bar leave over.
    layout_->addWidget(screen, 1);
    content_ = screen;
}

}  // namespace mr
