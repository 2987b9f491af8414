/*
 * Shows a dialog that lists passkeys, adds one and removes one after a confirmation. The sheet's
 * fields hold the state, and `refresh` turns that state into what is visible, so a handler or
 * coroutine changes fields first and then calls `refresh`. Requests to the auth manager run in
 * static coroutines that hold the sheet through a `QPointer` and test it after each wait, because
 * the sheet may be deleted meanwhile. Loads are numbered, and an answer is applied only if its
 * number is still the newest. Each row is built from a copy of one passkey and reports its remove
 * click back to the sheet, which opens the alert and then starts the deletion.
 */
#include "app/PasskeysView.h"

#include "account/AuthManager.h"
#include "screens/Kit.h"
#include "screens/Symbols.h"
#include "screens/Theme.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QMessageBox>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScrollArea>
#include <QShowEvent>
#include <QTimeZone>
#include <QVBoxLayout>

#include <unicode/datefmt.h>
#include <unicode/locid.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <map>
#include <memory>

namespace mr {

namespace {

using namespace Qt::StringLiterals;
using theme::TextStyle;

const QString kTitle = u"Passkeys"_s;
const QString kSubtitle = u"Sign in without a password using a passkey kept in your keyring."_s;
const QString kClose = u"Close passkeys"_s;
const QString kAddPasskey = u"Add a passkey"_s;
const QString kAddingPasskey = u"Adding passkey…"_s;
const QString kLoadFailed = u"Couldn't load your passkeys"_s;
const QString kRetry = u"Retry"_s;
const QString kNoPasskeys = u"No passkeys yet"_s;
const QString kNoPasskeysHint = u"Add your first passkey to skip the password next time."_s;
const QString kRemoveTitle = u"Remove this passkey?"_s;
const QString kRemoveMessage = u"You won't be able to use this passkey to sign in. You can always add another one later."_s;
const QString kCancel = u"Cancel"_s;
const QString kRemove = u"Remove"_s;
const QString kUnnamed = u"Passkey"_s;
// This prefix and "Last used " end in a space because the date is appended to them directly.
const QString kAdded = u"Added "_s;
const QString kLastUsed = u"Last used "_s;
const QString kNeverUsed = u"Never used"_s;
const QString kSeparator = u"·"_s;
const QString kRemovePasskey = u"Remove passkey "_s;

constexpr int kIconCircle = 32;
constexpr int kLoadingSpinner = 26;  // the standard indicator at 0.8

// A centred column filling the width, with 30 above and below.
QWidget* centredColumn(QVBoxLayout*& column) {
    // The block starts without a parent, so the caller has to put it in a layout, which then takes
    // it over. The layout comes back through `column` so that the caller can go on filling it.
    auto* block = new QWidget;
    column = new QVBoxLayout(block);
    column->setContentsMargins(0, 30, 0, 30);
    column->setSpacing(8);
    return block;
}

QLabel* centredText(const QString& text, TextStyle style, const QColor& color, int sidePadding) {
    QLabel* label = kit::makeLabel(text, theme::font(style), color, nullptr, true);
    // Plain text keeps Qt from reading a message that contains tags as rich text; the error column
    // passes server or library messages through a label made here.
    label->setTextFormat(Qt::PlainText);
    label->setAlignment(Qt::AlignHCenter);
    label->setContentsMargins(sidePadding, 0, sidePadding, 0);
    return label;
}

// The key symbol on its tinted circle.
class KeyIcon : public QWidget {
public:
    explicit KeyIcon(const QString& symbol, QWidget* parent = nullptr) : QWidget(parent), symbol_(symbol) {
        setFixedSize(kIconCircle, kIconCircle);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(theme::withOpacity(theme::orange(), 0.12));
        p.drawEllipse(rect());
        // The offsets are divided as floating point so that an odd box still sits in the exact
        // middle: a box of 17 in the circle of 32 would start at 7.5, not 7.
        const int box = symbols::boxForFontSize(13);
        // The pixmap is requested for the screen's pixel ratio, so its own rect can be larger than
        // `box`. Drawing from the full `pm.rect()` into a target of `box` logical units keeps the
        // symbol sharp and the right size.
        const QPixmap pm = symbols::pixmap(symbol_, box, theme::orange(), devicePixelRatioF());
        p.drawPixmap(QRectF((width() - box) / 2.0, (height() - box) / 2.0, box, box), pm, QRectF(pm.rect()));
    }

private:
    QString symbol_;
};

}  // namespace

// PasskeyRow ---------------------------------------------------------------------------------------

// The trash symbol with 8 around it: red on a faint red face under the pointer.
class PasskeyRow::RemoveButton : public kit::PlainButton {
public:
    explicit RemoveButton(QWidget* parent) : kit::PlainButton(parent) {
        // The 16 is the 8 on each side that `paintEvent` uses as the symbol's offset; the two have
        // to change together or the symbol goes off centre.
        setFixedSize(box() + 16, box() + 16);
        setCursor(Qt::PointingHandCursor);
        setFocusPolicy(Qt::TabFocus);
    }
    // A disabled button doesn't count as hovered, so while a removal runs the symbol stays grey
    // even with the pointer over it.
    bool hovering() const { return isHovered() && isEnabled(); }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const bool hot = hovering();
        if (hot) {
            QPainterPath face;
            face.addRoundedRect(QRectF(rect()), 6, 6);
            p.fillPath(face, theme::withOpacity(theme::red(), 0.08));
        }
        // The opacity is set after the face is filled, so it dims the symbol alone. Disabled takes
        // precedence over pressed.
        if (!isEnabled()) p.setOpacity(0.4);
        else if (isDown()) p.setOpacity(0.6);
        const QPixmap pm = symbols::pixmap(u"trash"_s, box(), hot ? theme::red() : theme::systemGray(),
                                           devicePixelRatioF());
        p.drawPixmap(QRectF(8, 8, box(), box()), pm, QRectF(pm.rect()));
    }
    // `paintEvent` depends on the hover state, so entering and leaving each ask for a repaint once
    // the base class has handled the event.
    void enterEvent(QEnterEvent* event) override {
        kit::PlainButton::enterEvent(event);
        update();
    }
    void leaveEvent(QEvent* event) override {
        kit::PlainButton::leaveEvent(event);
        update();
    }

private:
    static int box() { return symbols::boxForFontSize(12); }
};

// The parameter is moved into `passkey_` before the body runs, so the body reads the passkey
// through the member functions and never through the moved-from argument. The texts are set once
// here; a changed passkey is shown by building a new row, not by updating this one.
PasskeyRow::PasskeyRow(Passkey passkey, std::function<void()> onDelete, QWidget* parent)
    : QWidget(parent), passkey_(std::move(passkey)), onDelete_(std::move(onDelete)) {
    auto* card = new kit::Card(theme::controlBackground(), 10, this);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(card);

    auto* row = new QHBoxLayout(card);
    row->setContentsMargins(12, 10, 12, 10);
    row->setSpacing(12);
    row->addWidget(new KeyIcon(iconSymbol()), 0, Qt::AlignVCenter);

    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    name_ = new kit::ElidedLabel(theme::systemFont(13, QFont::Medium), theme::primary());
    name_->setText(name());
    texts->addWidget(name_);
    auto* dates = new QHBoxLayout;
    dates->setSpacing(6);
    const QFont small = theme::systemFont(10);
    added_ = kit::makeLabel(addedText(), small, theme::secondary());
    used_ = kit::makeLabel(usedText(), small, theme::secondary());
    // The dates are shown literally, without Qt guessing whether they are rich text.
    for (QLabel* label : {added_, used_}) label->setTextFormat(Qt::PlainText);
    dates->addWidget(added_);
    dates->addWidget(kit::makeLabel(kSeparator, small, theme::secondary()));
    dates->addWidget(used_);
    dates->addStretch(1);
    texts->addLayout(dates);
    row->addLayout(texts, 1);

    remove_ = new RemoveButton(card);
    remove_->setAccessibleName(kRemovePasskey + passkey_.label.value_or(QString()));
    row->addWidget(remove_, 0, Qt::AlignVCenter);
    // An empty `onDelete` is allowed, and the click then does nothing. The row only reports the
    // click; disabling the button is left to `setRemoving`, once the removal is confirmed.
    connect(remove_, &QAbstractButton::clicked, this, [this] {
        if (onDelete_) onDelete_();
    });
}

void PasskeyRow::setRemoving(bool removing) { remove_->setEnabled(!removing); }

// A missing label and an empty one are treated alike: both show as "Passkey".
QString PasskeyRow::name() const {
    return passkey_.label && !passkey_.label->isEmpty() ? *passkey_.label : kUnnamed;
}

QString PasskeyRow::addedText() const { return kAdded + formatDate(passkey_.createdAt); }

QString PasskeyRow::usedText() const {
    return passkey_.lastUsedAt ? kLastUsed + formatDate(*passkey_.lastUsedAt) : kNeverUsed;
}

// An unset `backupEligible` counts as false, so only an explicit true selects the cloud key.
QString PasskeyRow::iconSymbol() const {
    return passkey_.backupEligible.value_or(false) ? u"key.icloud.fill"_s : u"key.fill"_s;
}

QAbstractButton* PasskeyRow::removeButton() const { return remove_; }

QString PasskeyRow::formatDate(const QDateTime& date) {
    // The calendar day in local time, formatted on a fixed zone so the
    // formatter never shifts it again.
    const QDate day = date.toLocalTime().date();
    // The locale is read on each call, so after a change of the default locale the next date gets
    // a formatter of its own. The map has no lock, which is why this must stay on the main thread.
    const QString localeName = QLocale().name();
    static std::map<QString, std::unique_ptr<icu::DateFormat>> formatters;
    // The reference points into the map, so resetting it below also fills the cache. If creation
    // fails the slot stays null, and the next call tries again.
    std::unique_ptr<icu::DateFormat>& formatter = formatters[localeName];
    if (!formatter) {
        formatter.reset(icu::DateFormat::createDateInstance(icu::DateFormat::kMedium,
                                                            icu::Locale(localeName.toUtf8().constData())));
        // ICU's `adoptTimeZone` takes ownership of the zone, so it isn't deleted here.
        if (formatter) formatter->adoptTimeZone(icu::TimeZone::createTimeZone(icu::UnicodeString(u"UTC")));
    }
    if (!formatter) return QLocale().toString(day, QLocale::ShortFormat);
    // For example, 23:30 UTC on 4 May is already 5 May for a user at UTC+2. `day` is then 5 May,
    // `noon` is 12:00 UTC on 5 May, and the UTC formatter prints 5 May. Formatting in UTC without
    // taking the local day first would print 4 May.
    const QDateTime noon(day, QTime(12, 0), QTimeZone::utc());
    icu::UnicodeString text;
    formatter->format(static_cast<UDate>(noon.toMSecsSinceEpoch()), text);
    // Both sides hold UTF-16, so the buffer can be read as `QChar`. The length is passed because
    // ICU's buffer need not end in a null, and QString makes its own copy before `text` goes away.
    return QString(reinterpret_cast<const QChar*>(text.getBuffer()), text.length());
}

// PasskeysView -------------------------------------------------------------------------------------

PasskeysView::PasskeysView(AuthManager& auth, QWidget* parent) : QDialog(parent), auth_(auth) {
    setObjectName(u"passkeysSheet"_s);
    setWindowTitle(kTitle);
    setFixedSize(fixedWidth, fixedHeight);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, theme::windowBackground());
    setPalette(pal);
    setAutoFillBackground(true);

    auto* v = new QVBoxLayout(this);
    v->setContentsMargins(0, 0, 0, 0);
    v->setSpacing(0);
    v->addWidget(buildHeader());
    v->addWidget(new kit::Rule(Qt::Horizontal, theme::withOpacity(theme::separator(), 0.3)));

    QScrollArea* scroll = kit::makeScrollArea();
    auto* content = new QWidget;
    auto* c = new QVBoxLayout(content);
    c->setContentsMargins(20, 0, 20, 20);
    c->setSpacing(14);

    add_ = new kit::FilledButton(kAddPasskey);
    add_->setObjectName(u"addPasskeyButton"_s);
    add_->setAccessibleName(kAddPasskey);
    add_->setLabelFont(theme::systemFont(13, QFont::DemiBold));
    add_->setSymbol(u"plus.circle.fill"_s, symbols::boxForFontSize(13));
    add_->setLabelSpacing(8);
    c->addWidget(add_);
    c->addWidget(buildBanner());

    // The spinner row, error column, empty column and list share this place in the layout;
    // `refresh` shows one of them at a time.
    spinnerRow_ = new QWidget;
    auto* s = new QHBoxLayout(spinnerRow_);
    s->setContentsMargins(0, 40, 0, 40);
    s->addStretch(1);
    s->addWidget(new kit::Spinner(kLoadingSpinner, theme::secondary()));
    s->addStretch(1);
    c->addWidget(spinnerRow_);
    c->addWidget(buildErrorColumn());
    c->addWidget(buildEmptyColumn());

    list_ = new QWidget;
    listLayout_ = new QVBoxLayout(list_);
    listLayout_->setContentsMargins(0, 0, 0, 0);
    listLayout_->setSpacing(8);
    c->addWidget(list_);
    // The stretch takes the spare height, so a short list stays at the top instead of spreading
    // out.
    c->addStretch(1);

    scroll->setWidget(content);
    v->addWidget(scroll, 1);

    // Not kept: an add runs to its end even when the sheet has gone.
    connect(add_, &QAbstractButton::clicked, this, [this] { addPasskey(); });
    // This has to come last, since `refresh` touches widgets made by all the build steps above.
    // `loading_` starts as true, so the sheet opens on the spinner although no request is sent
    // until it is shown.
    refresh();
}

PasskeysView::~PasskeysView() = default;

QWidget* PasskeysView::buildHeader() {
    auto* header = new QWidget;
    auto* h = new QHBoxLayout(header);
    h->setContentsMargins(20, 20, 20, 20);
    auto* titles = new QVBoxLayout;
    titles->setSpacing(2);
    titles->addWidget(kit::makeLabel(kTitle, theme::font(TextStyle::title3, QFont::Bold), theme::primary()));
    QLabel* subtitle = kit::makeLabel(kSubtitle, theme::font(TextStyle::caption), theme::secondary(), nullptr, true);
    subtitle->setObjectName(u"passkeysSubtitle"_s);
    subtitle->setTextFormat(Qt::PlainText);
    // At most two lines.
    subtitle->setMaximumHeight(2 * subtitle->fontMetrics().lineSpacing());
    titles->addWidget(subtitle);
    h->addLayout(titles, 1);
    auto* close = new kit::SymbolButton(u"xmark.circle.fill"_s, 18, theme::withOpacity(theme::systemGray(), 0.6));
    close->setObjectName(u"closePasskeysButton"_s);
    close->setAccessibleName(kClose);
    close_ = close;
    h->addWidget(close_, 0, Qt::AlignVCenter);
    connect(close_, &QAbstractButton::clicked, this, &QDialog::reject);
    return header;
}

QWidget* PasskeysView::buildBanner() {
    auto* card = new kit::Card(theme::withOpacity(theme::red(), 0.06), 8);
    card->setObjectName(u"passkeysBanner"_s);
    auto* h = new QHBoxLayout(card);
    h->setContentsMargins(10, 10, 10, 10);
    h->setSpacing(6);
    h->addWidget(new kit::SymbolView(u"exclamationmark.triangle.fill"_s,
                                     symbols::boxForFontSize(theme::font(TextStyle::caption2).pixelSize()),
                                     theme::red()),
                 0, Qt::AlignVCenter);
    bannerText_ = kit::makeLabel(QString(), theme::font(TextStyle::caption), theme::red(), nullptr, true);
    bannerText_->setTextFormat(Qt::PlainText);
    h->addWidget(bannerText_, 1, Qt::AlignVCenter);
    auto* dismiss = new kit::SymbolButton(u"xmark"_s, symbols::boxForFontSize(9), theme::withOpacity(theme::red(), 0.7));
    dismiss->setObjectName(u"dismissBannerButton"_s);
    bannerDismiss_ = dismiss;
    h->addWidget(bannerDismiss_, 0, Qt::AlignVCenter);
    // Dismissing clears only the action error. `loadError_` is separate and stays in the error
    // column until the next load begins.
    connect(bannerDismiss_, &QAbstractButton::clicked, this, [this] {
        actionError_.reset();
        refresh();
    });
    banner_ = card;
    return banner_;
}

QWidget* PasskeysView::buildErrorColumn() {
    QVBoxLayout* v = nullptr;
    errorColumn_ = centredColumn(v);
    kit::addLoadFailedHead(v, kLoadFailed);
    // The text starts empty, and `refresh` fills it from `loadError_`.
    errorText_ = centredText(QString(), TextStyle::caption2, theme::tertiary(), 16);
    v->addWidget(errorText_);
    auto* retry = new kit::PushButton(kRetry);
    retry->setObjectName(u"passkeysRetry"_s);
    retry_ = retry;
    v->addWidget(retry_, 0, Qt::AlignHCenter);
    // Not kept: it runs to its end even when the sheet has gone.
    connect(retry_, &QAbstractButton::clicked, this, [this] { load(); });
    return errorColumn_;
}

QWidget* PasskeysView::buildEmptyColumn() {
    QVBoxLayout* v = nullptr;
    emptyColumn_ = centredColumn(v);
    const QFont title = theme::font(TextStyle::title);
    v->addWidget(new kit::SymbolView(u"person.badge.key"_s, symbols::boxForFontSize(title.pixelSize()),
                                     theme::withOpacity(theme::systemGray(), 0.4)),
                 0, Qt::AlignHCenter);
    v->addWidget(kit::makeLabel(kNoPasskeys, theme::font(TextStyle::caption), theme::secondary()), 0,
                 Qt::AlignHCenter);
    v->addWidget(centredText(kNoPasskeysHint, TextStyle::caption2, theme::tertiary(), 30));
    return emptyColumn_;
}

QList<PasskeyRow*> PasskeysView::rows() const { return rows_; }

void PasskeysView::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    // Qt sends a show event again when the sheet is hidden and reshown or restored from minimised,
    // and those must not start another load.
    if (appeared_) return;
    appeared_ = true;
    // The first load belongs to the sheet: its answer is dropped once the sheet has gone.
    load();
}

// Switches the sheet to loading and returns the number of this load, 1 for the first. `passkeys_`
// is left alone, so the old list is only hidden behind the spinner and is still there if the
// reload fails with `LoadFailure::banner`.
quint64 PasskeysView::beginLoad() {
    loading_ = true;
    loadError_.reset();
    refresh();
    return ++loadsStarted_;
}

QCoro::Task<> PasskeysView::load() {
    const quint64 generation = beginLoad();
    // The arguments are taken while the sheet surely exists. Nothing after this wait may use a
    // member, because the sheet can be deleted before it ends. The `auth_` reference binds to the
    // manager itself, so it doesn't depend on the sheet.
    co_await runLoad(QPointer<PasskeysView>(this), auth_, generation, LoadFailure::errorColumn);
}

// Static so that no hidden `this` outlives the sheet. Suppose load 1 is still waiting when an add
// finishes and starts load 2: `loadsStarted_` is then 2, so the answer to load 1 is dropped and
// `loading_` stays true until load 2 answers.
QCoro::Task<> PasskeysView::runLoad(QPointer<PasskeysView> self, AuthManager& auth, quint64 generation,
                                    LoadFailure failure) {
    auto listed = co_await auth.listPasskeys();
    // A newer load decides the list.
    if (!self || generation != self->loadsStarted_) co_return;
    // On failure the two modes differ in what happens to the list. The banner mode keeps it, so
    // the passkey just added remains visible. The error column mode empties it, which is needed
    // because `refresh` shows that column only when there are no passkeys.
    if (listed) {
        self->passkeys_ = std::move(*listed);
    } else if (failure == LoadFailure::banner) {
        self->actionError_ = listed.error().message();
    } else {
        self->loadError_ = listed.error().message();
        self->passkeys_.clear();
    }
    self->loading_ = false;
    self->refresh();
}

QCoro::Task<> PasskeysView::addPasskey() {
    // The flag is set before the first wait, so a second call during a registration returns here
    // and doesn't open another prompt.
    if (registering_) co_return;
    actionError_.reset();
    registering_ = true;
    refresh();
    co_await runAdd(QPointer<PasskeysView>(this), auth_);
}

// `registering_` stays true through the reload as well, so the add button is busy until the list
// is settled. It is cleared on success, failure and cancel alike; a cancel just shows no banner.
QCoro::Task<> PasskeysView::runAdd(QPointer<PasskeysView> self, AuthManager& auth) {
    auto added = co_await auth.registerPasskey(std::nullopt);
    if (!self) co_return;
    if (added) {
        // The new passkey goes in first so that it is listed even if the reload fails. Starting a
        // new load right after it also outdates any load still waiting, whose answer could lack
        // this passkey.
        self->passkeys_.insert(self->passkeys_.begin(), std::move(*added));
        const quint64 generation = self->beginLoad();
        co_await runLoad(self, auth, generation, LoadFailure::banner);
        // The sheet may also have gone during the reload, so the earlier test isn't enough.
        if (!self) co_return;
    } else if (!added.error().isCancelled()) {
        self->actionError_ = added.error().message();
    }
    self->registering_ = false;
    self->refresh();
}

// The argument may belong to a row's callback, and a reload can delete that row while the alert is
// open. The alert's handler therefore works from its own copy.
void PasskeysView::requestRemove(const Passkey& passkey) {
    pendingDelete_ = passkey;
    auto* alert = new QMessageBox(this);
    alert->setObjectName(u"removePasskeyAlert"_s);
    alert->setIcon(QMessageBox::Warning);
    alert->setWindowTitle(kRemoveTitle);
    alert->setText(kRemoveTitle);
    alert->setInformativeText(kRemoveMessage);
    QPushButton* cancel = alert->addButton(kCancel, QMessageBox::RejectRole);
    QPushButton* remove = alert->addButton(kRemove, QMessageBox::DestructiveRole);
    // Enter, Escape and closing the window all lead to Cancel, so removing takes a deliberate
    // choice of the Remove button.
    alert->setDefaultButton(cancel);
    alert->setEscapeButton(cancel);
    // Wide enough for the message to read in two or three lines, the title in bold.
    alert->setStyleSheet(u"QLabel#qt_msgbox_label { font-weight: 600; }"
                         u"QLabel#qt_msgbox_informativelabel { min-width: 300px; }"_s);
    alert->setWindowModality(Qt::WindowModal);
    // The alert deletes itself when closed; `alert_` is a `QPointer` and becomes null then.
    alert->setAttribute(Qt::WA_DeleteOnClose);
    // Taken now: closing the alert clears the pending passkey before anything else runs.
    const Passkey chosen = passkey;
    // The handler puts its copy back into `pendingDelete_` first, so the removal works even if
    // `finished` has already cleared it. If `finished` comes later, `confirmRemove` has already
    // taken what it needs.
    connect(alert, &QMessageBox::buttonClicked, this, [this, remove, chosen](QAbstractButton* button) {
        if (button != remove) return;
        pendingDelete_ = chosen;
        confirmRemove();
    });
    connect(alert, &QDialog::finished, this, [this] { pendingDelete_.reset(); });
    alert_ = alert;
    alert->open();
}

// Without a pending passkey this does nothing. The passkey is copied out because the field is
// cleared at the end while the request may still be waiting. Its id enters `removing_` before
// `refresh`, which is what disables the row's button.
void PasskeysView::confirmRemove() {
    if (pendingDelete_) {
        const Passkey passkey = *pendingDelete_;
        actionError_.reset();
        removing_.insert(passkey.id);
        refresh();
        // Not kept: it runs to its end even when the sheet has gone.
        runRemove(QPointer<PasskeysView>(this), auth_, passkey);
    }
    pendingDelete_.reset();
}

// The passkey is taken by value so that it lives in the coroutine across the wait, whatever
// becomes of the row or the alert.
QCoro::Task<> PasskeysView::runRemove(QPointer<PasskeysView> self, AuthManager& auth, Passkey passkey) {
    const auto removed = co_await auth.deletePasskey(passkey.id);
    if (!self) co_return;
    // The id leaves the set on failure too, so the row's button works again and the user can
    // retry.
    self->removing_.remove(passkey.id);
    if (removed) {
        // The entry is matched by id, not position, since the list may have been replaced during
        // the wait. With ids 7 and 9, removing 7 leaves 9; if a reload has already dropped 7,
        // nothing changes. The list isn't fetched again.
        std::erase_if(self->passkeys_, [&](const Passkey& p) { return p.id == passkey.id; });
    } else {
        self->actionError_ = removed.error().message();
    }
    self->refresh();
}

// Sets every state-dependent part from the fields, so calling it again without a change is
// harmless.
void PasskeysView::refresh() {
    add_->setEnabled(!registering_);
    add_->setBusy(registering_);
    add_->setText(registering_ ? kAddingPasskey : kAddPasskey);
    add_->setFill(registering_ ? theme::withOpacity(theme::orange(), 0.5) : theme::orange());
    kit::setShadow(add_, theme::withOpacity(theme::orange(), registering_ ? 0.0 : 0.25), 8, {0, 3});

    banner_->setVisible(actionError_.has_value());
    bannerText_->setText(actionError_.value_or(QString()));

    // Exactly one of spinner, error, empty and list is visible. While loading, all three flags are
    // false. After a failed first load the list is empty and the error shows; with an error but
    // one passkey in the list, the list wins. An empty list without an error shows the hint.
    const bool showError = !loading_ && loadError_ && passkeys_.empty();
    const bool showEmpty = !loading_ && !showError && passkeys_.empty();
    const bool showList = !loading_ && !showError && !showEmpty;
    spinnerRow_->setVisible(loading_);
    errorColumn_->setVisible(showError);
    errorText_->setText(loadError_.value_or(QString()));
    emptyColumn_->setVisible(showEmpty);
    list_->setVisible(showList);
    // Rows are left as they are while the list is hidden, so a reload that returns the same
    // passkeys brings the same row widgets back.
    if (showList) rebuildRows();
    // This follows the rebuild because new rows start with the button enabled; a row remade during
    // its own removal has to be disabled again.
    for (PasskeyRow* row : rows()) row->setRemoving(removing_.contains(row->passkey().id));
}

void PasskeysView::rebuildRows() {
    // Rows are made anew only when the list changed, so a row under the pointer stays put.
    if (rowsShown_ == passkeys_) return;
    // Recorded before the rows are made so that the next call has the list they were built from to
    // compare with.
    rowsShown_ = passkeys_;
    for (PasskeyRow* row : std::as_const(rows_)) {
        listLayout_->removeWidget(row);
        row->hide();
        // Deletion waits for the event loop, so a handler of the row that is still running can
        // finish. Until then the row is already out of the layout and hidden.
        row->deleteLater();
    }
    rows_.clear();
    for (const Passkey& passkey : passkeys_) {
        QPointer<PasskeysView> self(this);
        // `list_` owns the row. The callback carries its own copy of the passkey, so it doesn't
        // point into `passkeys_`, which a load may replace.
        auto* row = new PasskeyRow(passkey, [self, passkey] {
            if (self) self->requestRemove(passkey);
        }, list_);
        listLayout_->addWidget(row);
        rows_.append(row);
    }
}

}  // namespace mr
