/*
 * Builds two stacked pages, the credentials form and the code entry, and keeps both up to date
 * from one place. Typed text and session changes both lead to refresh(), which reads the fields
 * and the AuthManager afresh and sets the page, the messages and the buttons. Clicks and Return
 * end in calls on the AuthManager or the passkey callback, and results of the former come back
 * through its change signals. Both pages must exist before refresh() first runs, because it
 * touches widgets on each of them.
 */
#include "app/LoginView.h"

#include "account/AuthManager.h"
#include "screens/Kit.h"
#include "screens/Symbols.h"
#include "screens/Theme.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QStackedLayout>
#include <QVBoxLayout>

namespace mr {

namespace {

using namespace Qt::StringLiterals;
using theme::TextStyle;

const QString kProductName = u"Mirelvandost"_s;
const QString kRecorderSubtitle = u"Recorder"_s;
const QString kEmailHeading = u"EMAIL"_s;
const QString kPasswordHeading = u"PASSWORD"_s;
const QString kEmailPlaceholder = u"you@example.com"_s;
const QString kPasswordPlaceholder = u"Password"_s;
const QString kSignIn = u"Sign In"_s;
const QString kSigningIn = u"Signing in..."_s;
const QString kOr = u"or"_s;
const QString kPasskeyButton = u"Sign in with Passkey"_s;
const QString kPasskeyUnavailable = u"Passkey sign-in is not available in this build"_s;
const QString kFooter = u"Connect to your Mirelvandost account"_s;
const QString kShowPassword = u"Show password"_s;
const QString kHidePassword = u"Hide password"_s;

const QString kVerifyTitle = u"Verify it's you"_s;
const QString kInstruction = u"Enter the 6-digit code we sent to %1."_s;
const QString kYourEmail = u"your email"_s;
const QString kCodePlaceholder = u"123456"_s;
const QString kVerify = u"Verify and sign in"_s;
const QString kVerifying = u"Verifying…"_s;
const QString kUseDifferentAccount = u"Use a different account"_s;

// Shared by filterCode, which cuts the input to this length, and refresh, which enables the verify
// button at exactly this length. The instruction text and the placeholder spell out six digits on
// their own, so they have to change together with it.
constexpr int kCodeLength = 6;

// Counts code points, not UTF-16 units, so a digit stored as a surrogate pair counts as one here
// although QString::size() would say two. filterCode counts the same way, which keeps the two in
// agreement about a full code.
int characterCount(const QString& text) { return static_cast<int>(text.toUcs4().size()); }

}  // namespace

// The order matters: both pages are built first, then the session signals are connected, and the
// closing refresh() brings the widgets in line with whatever state the AuthManager is already in.
// A challenge pending at that moment therefore opens the code page directly.
LoginView::LoginView(AuthManager& auth, QWidget* parent) : QWidget(parent), auth_(auth) {
    pages_ = new QStackedLayout(this);
    pages_->setContentsMargins(0, 0, 0, 0);
    form_ = buildForm();
    codeStep_ = buildCodeStep();
    pages_->addWidget(form_);
    pages_->addWidget(codeStep_);

    connect(&auth_, &AuthManager::isLoggingInChanged, this, &LoginView::refresh);
    connect(&auth_, &AuthManager::loginErrorChanged, this, &LoginView::refresh);
    connect(&auth_, &AuthManager::sessionExpiredBannerChanged, this, &LoginView::refresh);
    connect(&auth_, &AuthManager::pendingMfaChallengeIdChanged, this, &LoginView::refresh);
    connect(&auth_, &AuthManager::pendingMfaMaskedEmailChanged, this, &LoginView::refresh);
    refresh();
}

LoginView::~LoginView() = default;

// Stacks a small heading over an input row. The row needs no parent beforehand, since adding it to
// the layout makes it a child of the block.
QWidget* LoginView::buildFieldBlock(const QString& heading, QWidget* row) {
    auto* block = new QWidget;
    auto* v = new QVBoxLayout(block);
    v->setContentsMargins(0, 0, 0, 0);
    v->setSpacing(5);
    v->addWidget(kit::makeHeading(heading, 0.8), 0, Qt::AlignLeft);
    v->addWidget(row);
    return block;
}

// Creates the form's widgets and stores those that refresh() updates later. The text fields are
// connected at the end, once the widgets of this page exist; the banner and error row get their
// visibility from the refresh() that ends the constructor.
QWidget* LoginView::buildForm() {
    auto* page = new QWidget;
    auto* v = new QVBoxLayout(page);
    v->setContentsMargins(0, 0, 0, 0);
    v->setSpacing(0);

    v->addWidget(kit::fixedGap(60));
    auto* logo = new kit::LogoTile(64, 32, 16);
    kit::setShadow(logo, theme::withOpacity(theme::orange(), 0.3), 10, {0, 4});
    v->addWidget(logo, 0, Qt::AlignHCenter);
    v->addWidget(kit::fixedGap(12));
    v->addWidget(kit::makeLabel(kProductName, theme::font(TextStyle::title, QFont::Bold), theme::primary()), 0,
                 Qt::AlignHCenter);
    v->addWidget(kit::makeLabel(kRecorderSubtitle, theme::font(TextStyle::title3), theme::secondary()), 0,
                 Qt::AlignHCenter);
    v->addWidget(kit::fixedGap(40));

    // Session-expired banner.
    banner_ = new QWidget;
    auto* bannerOuter = new QVBoxLayout(banner_);
    bannerOuter->setContentsMargins(32, 0, 32, 12);
    auto* bannerCard = new kit::Card(theme::withOpacity(theme::orange(), 0.08), 10);
    auto* bannerRow = new QHBoxLayout(bannerCard);
    bannerRow->setContentsMargins(12, 12, 12, 12);
    bannerRow->setSpacing(8);
    const int bannerSymbol = symbols::boxForFontSize(theme::font(TextStyle::body).pixelSize());
    bannerRow->addWidget(new kit::SymbolView(u"clock.badge.exclamationmark"_s, bannerSymbol, theme::orange()), 0,
                         Qt::AlignTop);
    bannerLabel_ = kit::makeLabel(QString(), theme::font(TextStyle::caption), theme::secondary(), nullptr, true);
    // Plain text keeps QLabel from detecting markup in the message and rendering it as rich text.
    bannerLabel_->setTextFormat(Qt::PlainText);
    bannerLabel_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    bannerRow->addWidget(bannerLabel_, 1, Qt::AlignTop);
    bannerOuter->addWidget(bannerCard);
    v->addWidget(banner_);

    // Credentials.
    auto* credentials = new QWidget;
    auto* c = new QVBoxLayout(credentials);
    c->setContentsMargins(44, 0, 44, 0);
    c->setSpacing(20);

    emailRow_ = new kit::FieldRow;
    emailIcon_ = new kit::SymbolView(u"envelope"_s, symbols::boxForFontSize(13), theme::systemGray());
    emailField_ = new QLineEdit;
    emailField_->setObjectName(u"emailField"_s);
    emailField_->setPlaceholderText(kEmailPlaceholder);
    // These hints address input methods such as on-screen keyboards. They do not check what is
    // typed, and the text goes to signIn() as it stands.
    emailField_->setInputMethodHints(Qt::ImhEmailCharactersOnly | Qt::ImhNoAutoUppercase);
    kit::makeBareField(emailField_, theme::systemFont(14));
    emailRow_->row()->addWidget(emailIcon_);
    emailRow_->row()->addWidget(emailField_, 1);
    c->addWidget(buildFieldBlock(kEmailHeading, emailRow_));

    passwordRow_ = new kit::FieldRow;
    lockIcon_ = new kit::SymbolView(u"lock"_s, symbols::boxForFontSize(13), theme::systemGray());
    passwordField_ = new QLineEdit;
    passwordField_->setObjectName(u"passwordField"_s);
    passwordField_->setPlaceholderText(kPasswordPlaceholder);
    passwordField_->setEchoMode(QLineEdit::Password);
    kit::makeBareField(passwordField_, theme::systemFont(14));
    eyeButton_ = new kit::SymbolButton(u"eye.fill"_s, symbols::boxForFontSize(12), theme::systemGray());
    eyeButton_->setAccessibleName(kShowPassword);
    passwordRow_->row()->addWidget(lockIcon_);
    passwordRow_->row()->addWidget(passwordField_, 1);
    passwordRow_->row()->addWidget(eyeButton_);
    c->addWidget(buildFieldBlock(kPasswordHeading, passwordRow_));

    errorRow_ = new kit::ErrorRow;
    c->addWidget(errorRow_);

    signInButton_ = new kit::FilledButton(kSignIn);
    signInButton_->setObjectName(u"signInButton"_s);
    c->addWidget(signInButton_);

    auto* orRow = new QWidget;
    auto* o = new QHBoxLayout(orRow);
    o->setContentsMargins(0, 2, 0, 2);
    o->setSpacing(10);
    o->addWidget(new kit::Rule(Qt::Horizontal, theme::withOpacity(theme::primary(), 0.1)), 1, Qt::AlignVCenter);
    o->addWidget(kit::makeLabel(kOr, theme::systemFont(10, QFont::Medium), theme::tertiary()), 0, Qt::AlignVCenter);
    o->addWidget(new kit::Rule(Qt::Horizontal, theme::withOpacity(theme::primary(), 0.1)), 1, Qt::AlignVCenter);
    c->addWidget(orRow);

    passkeyButton_ = new kit::BorderedButton(u"person.badge.key.fill"_s, kPasskeyButton, theme::orange());
    passkeyButton_->setObjectName(u"passkeyButton"_s);
    passkeyButton_->setAccessibleName(kPasskeyButton);
    c->addWidget(passkeyButton_);

    v->addWidget(credentials);
    v->addStretch(1);
    auto* footer = kit::makeLabel(kFooter, theme::font(TextStyle::caption2), theme::tertiary());
    v->addWidget(footer, 0, Qt::AlignHCenter);
    v->addWidget(kit::fixedGap(20));

    // The icon takes the accent colour while its row has the focus and falls back to grey when it
    // leaves. This runs from the row's own signal, apart from refresh().
    connect(emailRow_, &kit::FieldRow::focusedChanged, this,
            [this](bool on) { emailIcon_->setColor(on ? theme::orange() : theme::systemGray()); });
    connect(passwordRow_, &kit::FieldRow::focusedChanged, this,
            [this](bool on) { lockIcon_->setColor(on ? theme::orange() : theme::systemGray()); });
    // Each edit re-evaluates the whole view, which is how the sign-in button becomes active as
    // soon as both fields hold text and inactive again when one is emptied.
    connect(emailField_, &QLineEdit::textChanged, this, &LoginView::refresh);
    connect(passwordField_, &QLineEdit::textChanged, this, &LoginView::refresh);
    // Return in the e-mail field moves on to the password instead of submitting; Return in the
    // password field submits.
    connect(emailField_, &QLineEdit::returnPressed, this, [this] { passwordField_->setFocus(Qt::OtherFocusReason); });
    connect(passwordField_, &QLineEdit::returnPressed, this, &LoginView::signIn);
    connect(eyeButton_, &QAbstractButton::clicked, this, &LoginView::toggleShowPassword);
    connect(signInButton_, &QAbstractButton::clicked, this, &LoginView::signIn);
    connect(passkeyButton_, &QAbstractButton::clicked, this, &LoginView::signInWithPasskey);
    return page;
}

// Creates the second-factor page. Its error label shows the same login error as the form's error
// row, because refresh() writes one message to both pages and the stacked layout decides which is
// seen.
QWidget* LoginView::buildCodeStep() {
    auto* page = new QWidget;
    auto* v = new QVBoxLayout(page);
    v->setContentsMargins(0, 0, 0, 0);
    v->setSpacing(0);

    v->addWidget(kit::fixedGap(60));
    v->addWidget(new kit::SymbolView(u"lock.shield"_s, symbols::boxForFontSize(36), theme::orange()), 0,
                 Qt::AlignHCenter);
    v->addWidget(kit::fixedGap(12));
    v->addWidget(kit::makeLabel(kVerifyTitle, theme::font(TextStyle::title2, QFont::Bold), theme::primary()), 0,
                 Qt::AlignHCenter);

    auto* instructionBox = new QWidget;
    auto* ib = new QVBoxLayout(instructionBox);
    ib->setContentsMargins(40, 4, 40, 0);
    instruction_ = kit::makeLabel(QString(), theme::systemFont(12), theme::secondary(), nullptr, true);
    instruction_->setObjectName(u"instructionLabel"_s);
    // The masked address inserted into this text comes from the session, so it is shown literally
    // and never read as markup.
    instruction_->setTextFormat(Qt::PlainText);
    instruction_->setAlignment(Qt::AlignHCenter);
    ib->addWidget(instruction_);
    v->addWidget(instructionBox);
    v->addWidget(kit::fixedGap(32));

    auto* form = new QWidget;
    auto* f = new QVBoxLayout(form);
    f->setContentsMargins(44, 0, 44, 0);
    f->setSpacing(16);

    auto* codeSurface = new kit::Card(theme::textBackground(), 10);
    auto* cs = new QHBoxLayout(codeSurface);
    cs->setContentsMargins(8, 14, 8, 14);
    codeField_ = new QLineEdit;
    codeField_->setObjectName(u"codeField"_s);
    codeField_->setPlaceholderText(kCodePlaceholder);
    codeField_->setAlignment(Qt::AlignHCenter);
    // Only a hint for input methods. A physical keyboard or a paste can still bring in other
    // characters, and filterCode removes them.
    codeField_->setInputMethodHints(Qt::ImhDigitsOnly);
    kit::makeBareField(codeField_, theme::monospacedFont(28, QFont::DemiBold));
    cs->addWidget(codeField_);
    f->addWidget(codeSurface);

    codeError_ = kit::makeLabel(QString(), theme::font(TextStyle::caption), theme::red(), nullptr, true);
    codeError_->setObjectName(u"codeErrorLabel"_s);
    codeError_->setTextFormat(Qt::PlainText);
    codeError_->setAlignment(Qt::AlignLeft);
    f->addWidget(codeError_);

    verifyButton_ = new kit::FilledButton(kVerify);
    verifyButton_->setObjectName(u"verifyButton"_s);
    f->addWidget(verifyButton_);

    differentAccountButton_ =
        new kit::TextButton(kUseDifferentAccount, theme::font(TextStyle::caption), theme::secondary());
    differentAccountButton_->setObjectName(u"differentAccountButton"_s);
    f->addWidget(differentAccountButton_, 0, Qt::AlignHCenter);

    v->addWidget(form);
    v->addStretch(1);

    // Text changes go through filterCode and not straight to refresh(), so the verify button is
    // judged on the cleaned text.
    connect(codeField_, &QLineEdit::textChanged, this, &LoginView::filterCode);
    connect(codeField_, &QLineEdit::returnPressed, this, &LoginView::startVerify);
    connect(verifyButton_, &QAbstractButton::clicked, this, &LoginView::startVerify);
    connect(differentAccountButton_, &QAbstractButton::clicked, this, &LoginView::useDifferentAccount);
    return page;
}

// May be called at any time after construction, also with an empty function. The refresh at once
// enables or disables the passkey button and sets or clears its tooltip.
void LoginView::setPasskeySignIn(PasskeySignIn signIn) {
    passkeySignIn_ = std::move(signIn);
    refresh();
}

QString LoginView::email() const { return emailField_->text(); }
QString LoginView::password() const { return passwordField_->text(); }
QString LoginView::mfaCode() const { return codeField_->text(); }
QString LoginView::bannerText() const { return bannerLabel_->text(); }
// Asks the stacked layout which page is up, so the answer is what is displayed as of the last
// refresh, not the AuthManager's current challenge.
bool LoginView::isShowingCodeStep() const { return pages_->currentWidget() == codeStep_; }

// Compares the application's focus widget with the three inputs. Focus on a button, in another
// window or nowhere gives nullopt.
std::optional<LoginView::Field> LoginView::focusedField() const {
    const QWidget* focus = QApplication::focusWidget();
    if (focus == emailField_) return Field::email;
    if (focus == passwordField_) return Field::password;
    if (focus == codeField_) return Field::mfa;
    return std::nullopt;
}

// Derives the whole display from the typed text and the session state, with no incremental
// updates, so it can be called from any signal in any order. Both pages are updated each time,
// including the hidden one, which is then already right when it comes up.
void LoginView::refresh() {
    const bool codeStep = auth_.pendingMfaChallengeId().has_value();
    // One busy flag covers a password sign-in and a code verification alike, so it blocks the
    // buttons on both pages.
    const bool busy = auth_.isLoggingIn();

    pages_->setCurrentWidget(codeStep ? codeStep_ : form_);
    // Each time the code step comes on screen the code field takes the focus.
    if (codeStep && !wasShowingCodeStep_) codeField_->setFocus(Qt::OtherFocusReason);
    // Remembered so that later refreshes on the same page leave the focus alone. Without it, a
    // session signal arriving while the user is on another control would pull the focus back to
    // the code field.
    wasShowingCodeStep_ = codeStep;

    // Form.
    const std::optional<QString> banner = auth_.sessionExpiredBanner();
    banner_->setVisible(banner.has_value());
    bannerLabel_->setText(banner.value_or(QString()));

    const std::optional<QString> error = auth_.loginError();
    errorRow_->setVisible(error.has_value());
    errorRow_->setMessage(error.value_or(QString()));

    // The e-mail is not trimmed here, so a field holding just a space counts as filled, the same
    // test signIn() makes.
    const bool filled = !emailField_->text().isEmpty() && !passwordField_->text().isEmpty();
    signInButton_->setEnabled(filled && !busy);
    // The colour follows the fields alone and the enabled state also follows busy. With both
    // fields filled and a sign-in running, the button is disabled but keeps its full orange
    // instead of fading to 0.4.
    signInButton_->setFill(filled ? theme::orange() : theme::withOpacity(theme::orange(), 0.4));
    kit::setShadow(signInButton_, theme::withOpacity(theme::orange(), filled ? 0.25 : 0.0), 8, {0, 3});
    signInButton_->setBusy(busy);
    signInButton_->setText(busy ? kSigningIn : kSignIn);

    // Needs no typed text, unlike the sign-in button: a handler and an idle session are enough,
    // since the e-mail is optional for a passkey.
    passkeyButton_->setEnabled(!busy && passkeySignIn_ != nullptr);
    passkeyButton_->setToolTip(passkeySignIn_ ? QString() : kPasskeyUnavailable);

    // Code step.
    instruction_->setText(kInstruction.arg(auth_.pendingMfaMaskedEmail().value_or(kYourEmail)));
    codeError_->setVisible(error.has_value());
    codeError_->setText(error.value_or(QString()));
    // Five characters leave the button disabled and faded, six enable it; more cannot remain,
    // because filterCode cuts the text first.
    const bool complete = characterCount(codeField_->text()) == kCodeLength;
    verifyButton_->setEnabled(complete && !busy);
    verifyButton_->setFill(complete ? theme::orange() : theme::withOpacity(theme::orange(), 0.4));
    verifyButton_->setText(busy ? kVerifying : kVerify);
}

// Flips the flag, then sets the echo mode, the icon and the accessible name from it, so the three
// agree. The typed password is untouched, and the icon and name describe what the next click will
// do.
void LoginView::toggleShowPassword() {
    showPassword_ = !showPassword_;
    passwordField_->setEchoMode(showPassword_ ? QLineEdit::Normal : QLineEdit::Password);
    eyeButton_->setSymbol(showPassword_ ? u"eye.slash.fill"_s : u"eye.fill"_s);
    eyeButton_->setAccessibleName(showPassword_ ? kHidePassword : kShowPassword);
}

// Repeats the conditions refresh() puts on the button, because Return in the password field calls
// this directly and passes by the button's enabled state.
void LoginView::signIn() {
    const QString email = emailField_->text();
    const QString password = passwordField_->text();
    if (email.isEmpty() || password.isEmpty()) return;
    // A sign-in or verification already running keeps Return out too.
    if (auth_.isLoggingIn()) return;
    // Not kept: it runs to its end and reports through the session's state.
    auth_.login(email, password);
}

// The address is trimmed and an empty result becomes nullopt, so the handler can tell "no address
// given" from a typed one. A field with two spaces gives nullopt; " me " gives "me".
void LoginView::signInWithPasskey() {
    if (!passkeySignIn_) return;
    const QString trimmed = emailField_->text().trimmed();
    passkeySignIn_(trimmed.isEmpty() ? std::nullopt : std::optional<QString>(trimmed));
}

// Reached from the button and from Return in the code field. The running check stops a second
// verification from starting while the first is under way. The code is passed as the field holds
// it, already filtered.
void LoginView::startVerify() {
    if (auth_.isLoggingIn()) return;
    auth_.verifyMfa(codeField_->text());
}

// Drops the pending challenge together with the addresses kept for it. An empty challenge id is
// what makes refresh() choose the form page again. The code is cleared so that a later challenge
// starts with an empty field, while the typed e-mail and password stay.
void LoginView::useDifferentAccount() {
    auth_.setPendingMfaChallengeId(std::nullopt);
    auth_.setPendingMfaMaskedEmail(std::nullopt);
    auth_.setPendingMfaEmail(std::nullopt);
    codeField_->clear();
}

// Keeps the first six number characters and drops the rest. For "12 34567" the space is skipped, 1
// to 6 are kept and the loop stops before 7, which leaves "123456".
void LoginView::filterCode(const QString& text) {
    QString cleaned;
    int kept = 0;
    for (char32_t ch : text.toUcs4()) {
        // Tested before the character is looked at, so anything after the sixth kept one is
        // dropped without being examined.
        if (kept == kCodeLength) break;
        if (!QChar::isNumber(ch)) continue;
        cleaned += QString::fromUcs4(&ch, 1);
        ++kept;
    }
    // The comparison ends the recursion: setText comes back here with the cleaned text, which
    // filters to itself, and that second pass does the refresh. Returning after setText avoids
    // refreshing twice.
    if (cleaned != text) {
        codeField_->setText(cleaned);  // fires once more with the clean text
        return;
    }
    refresh();
}

}  // namespace mr
