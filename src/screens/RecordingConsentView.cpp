/*
 * Builds the consent dialog as a fixed header, a scrolling body and a fixed footer, and keeps its
 * controls in step with the model it owns. Box toggles go to the model's setters, and the model's
 * change signals come back to refresh(), which sets the ticks and the agree button. The agree and
 * cancel buttons, Return and Escape end in the model's agree() or cancel(), and so in the owner's
 * callbacks; nothing here closes the dialog itself. The build functions create the widgets that
 * refresh() uses, so they must run first.
 */
#include "screens/RecordingConsentView.h"

#include "screens/Kit.h"
#include "screens/Symbols.h"
#include "screens/Theme.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QScrollArea>
#include <QVBoxLayout>

namespace mr {

namespace {

using namespace Qt::StringLiterals;
using theme::TextStyle;

const QString kTitle = u"Before you record"_s;
const QString kSubtitle = u"A quick recording-consent check"_s;
const QString kIntroduction =
    u"Recording other people’s voices is regulated. Before Mirelvandost starts capturing audio on this device, please confirm that you understand and accept the following obligations."_s;
const QString kOnePartyNote =
    u"If you’re in a one-party-consent state and recording your own meeting, your own consent is enough — but the safest habit is still to tell everyone the bot is on."_s;
const QString kAcknowledge = u"I understand and accept these obligations."_s;
const QString kRemind = u"Remind me before every recording"_s;
const QString kTerms = u"Read our Recording Consent terms"_s;
const QString kCancel = u"Cancel"_s;
const QString kAgree = u"I Agree, Start Recording"_s;

// The side margin of header, body and footer alike, which keeps their left edges in line.
constexpr int kEdge = 20;
constexpr int kBarVertical = 14;
constexpr qreal kDisabledOpacity = 0.4;

QLabel* wrappingText(const QString& text, const QFont& font, const QColor& color, QWidget* parent) {
    QLabel* label = kit::makeLabel(text, font, color, parent, true);
    // Plain text, so a character such as < is shown as written instead of being taken for markup.
    label->setTextFormat(Qt::PlainText);
    label->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Minimum);
    return label;
}

// A symbol over a top padding, for rows whose text wraps beside it.
QWidget* topAlignedSymbol(const QString& symbol, qreal fontSize, int topPadding, const QColor& color, QWidget* parent) {
    auto* holder = new QWidget(parent);
    auto* column = new QVBoxLayout(holder);
    column->setContentsMargins(0, topPadding, 0, 0);
    column->setSpacing(0);
    column->addWidget(new kit::SymbolView(symbol, symbols::boxForFontSize(fontSize), color, holder));
    // The stretch takes the spare height of a tall row, so the symbol stays beside the first line
    // of a wrapped text instead of moving to its middle.
    column->addStretch(1);
    return holder;
}

// The link-style button: a symbol and the text in the link colour.
class LinkButton : public QAbstractButton {
public:
    LinkButton(const QString& symbol, const QString& text, QWidget* parent)
        : QAbstractButton(parent), symbol_(symbol), font_(theme::systemFont(11)) {
        setText(text);
        setCursor(Qt::PointingHandCursor);
        setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    }
    // The width is the symbol box, the gap, the text and 2 spare pixels: a 14-pixel box with a
    // 150-pixel text would give 14 + 4 + 150 + 2 = 170. The size policy is fixed, so a layout
    // gives the button exactly this size, and a change in paintEvent() has to be matched here.
    QSize sizeHint() const override {
        const QFontMetrics fm(font_);
        return {box() + kSpacing + fm.horizontalAdvance(text()) + 2, std::max(box(), fm.height()) + 4};
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        const QColor color = isDown() ? theme::withOpacity(theme::orange(), 0.6) : theme::orange();
        const QPixmap pm = symbols::pixmap(symbol_, box(), color, devicePixelRatioF());
        // The source rectangle is in the pixmap's own pixels, which outnumber the logical ones on
        // a high-density screen; drawing it into a box of logical size keeps the symbol equally
        // large on every screen.
        p.drawPixmap(QRectF(0, (height() - box()) / 2.0, box(), box()), pm, QRectF(pm.rect()));
        p.setFont(font_);
        p.setPen(color);
        p.drawText(QRect(box() + kSpacing, 0, width(), height()), Qt::AlignVCenter | Qt::AlignLeft, text());
    }

private:
    static constexpr int kSpacing = 4;
    static int box() { return symbols::boxForFontSize(11); }
    QString symbol_;
    QFont font_;
};

}  // namespace

// The model is created in the initialiser list because buildBody() reads its obligations and
// buildFooter() connects to it. As a child of the dialog it is deleted together with it.
RecordingConsentView::RecordingConsentView(bool recordsVideo, std::function<void()> onAgree,
                                           std::function<void()> onCancel, QWidget* parent)
    : QDialog(parent), model_(new RecordingConsentModel(recordsVideo, std::move(onAgree), std::move(onCancel), this)) {
    setObjectName(u"consentSheet"_s);
    setWindowTitle(kTitle);
    setFixedSize(side, side);
    setModal(true);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, theme::windowBackground());
    setPalette(pal);
    setAutoFillBackground(true);

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addWidget(buildHeader());
    column->addWidget(new kit::Rule(Qt::Horizontal, theme::separator(), this));
    // Only the body has a stretch factor, so it gets all the height that the header, the rules and
    // the footer leave in the fixed square, and scrolls what does not fit.
    column->addWidget(buildBody(), 1);
    column->addWidget(new kit::Rule(Qt::Horizontal, theme::separator(), this));
    column->addWidget(buildFooter());

    connect(model_, &RecordingConsentModel::acknowledgedChanged, this, &RecordingConsentView::refresh);
    connect(model_, &RecordingConsentModel::remindEachRecordingChanged, this, &RecordingConsentView::refresh);
    // No signal announces the starting state, so this call brings in the stored reminder setting
    // and disables the agree button until the box is ticked.
    refresh();
}

QWidget* RecordingConsentView::buildHeader() {
    auto* header = new QWidget(this);
    auto* row = new QHBoxLayout(header);
    row->setContentsMargins(kEdge, kBarVertical, kEdge, kBarVertical);
    row->setSpacing(12);

    auto* badge = new kit::Card(theme::withOpacity(theme::red(), 0.12), 19, header);
    badge->setFixedSize(38, 38);
    auto* badgeLayout = new QVBoxLayout(badge);
    badgeLayout->setContentsMargins(0, 0, 0, 0);
    badgeLayout->addWidget(new kit::SymbolView(u"record.circle.fill"_s, symbols::boxForFontSize(20), theme::red(), badge),
                           0, Qt::AlignCenter);
    row->addWidget(badge);

    auto* titles = new QWidget(header);
    auto* titleColumn = new QVBoxLayout(titles);
    titleColumn->setContentsMargins(0, 0, 0, 0);
    titleColumn->setSpacing(2);
    titleColumn->addWidget(kit::makeLabel(kTitle, theme::font(TextStyle::headline), theme::primary(), titles));
    titleColumn->addWidget(kit::makeLabel(kSubtitle, theme::font(TextStyle::caption), theme::secondary(), titles));
    row->addWidget(titles);
    row->addStretch(1);
    return header;
}

QWidget* RecordingConsentView::buildBody() {
    scroll_ = kit::makeScrollArea(this);
    // Has no parent until setWidget() at the end passes it to the scroll area, which then owns it.
    // Qt wants the layout in place before that call.
    auto* content = new QWidget;

    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(kEdge, kEdge, kEdge, kEdge);
    column->setSpacing(14);
    column->addWidget(wrappingText(kIntroduction, theme::systemFont(12), theme::primary(), content));

    auto* list = new QVBoxLayout;
    list->setSpacing(10);
    // One row for each obligation in the model's order: five for a video recording, otherwise
    // four. Reading the list once is enough, because the model has no way to change recordsVideo
    // later.
    for (const QString& obligation : model_->obligations()) {
        auto* row = new QHBoxLayout;
        row->setSpacing(8);
        row->addWidget(topAlignedSymbol(u"checkmark.seal.fill"_s, 12, 2, theme::orange(), content));
        QLabel* text = wrappingText(obligation, theme::systemFont(12), theme::primary(), content);
        obligationLabels_ << text;
        row->addWidget(text, 1);
        list->addLayout(row);
    }
    column->addLayout(list);

    auto* box = new kit::Card(theme::withOpacity(theme::orange(), 0.08), 8, content);
    box->setBorder(theme::withOpacity(theme::orange(), 0.25), 1);
    auto* boxRow = new QHBoxLayout(box);
    boxRow->setContentsMargins(12, 12, 12, 12);
    boxRow->setSpacing(10);
    boxRow->addWidget(topAlignedSymbol(u"shield.lefthalf.filled"_s, 14, 1, theme::orange(), box));
    boxRow->addWidget(wrappingText(kOnePartyNote, theme::systemFont(11), theme::secondary(), box), 1);
    column->addWidget(box);
    // Takes up any height left over, so that short content stays at the top instead of being
    // spread out.
    column->addStretch(1);

    scroll_->setWidget(content);
    return scroll_;
}

QWidget* RecordingConsentView::buildFooter() {
    auto* footer = new QWidget(this);
    auto* column = new QVBoxLayout(footer);
    column->setContentsMargins(kEdge, kBarVertical, kEdge, kBarVertical);
    column->setSpacing(12);

    acknowledge_ = new QCheckBox(kAcknowledge, footer);
    acknowledge_->setFont(theme::systemFont(12, QFont::Medium));
    remind_ = new QCheckBox(kRemind, footer);
    remind_->setFont(theme::systemFont(11));
    // A copy of the box's own palette in which just the text colour is replaced, so its other
    // colours stay as they were.
    QPalette secondary = remind_->palette();
    secondary.setColor(QPalette::WindowText, theme::secondary());
    remind_->setPalette(secondary);
    column->addWidget(acknowledge_);
    column->addWidget(remind_);

    auto* actions = new QHBoxLayout;
    actions->setSpacing(12);
    terms_ = new LinkButton(u"arrow.up.right.square"_s, kTerms, footer);
    actions->addWidget(terms_);
    actions->addStretch(1);
    cancel_ = new kit::PushButton(kCancel, footer);
    cancel_->setLabelFont(theme::systemFont(13));
    cancel_->setVerticalPadding(5);
    actions->addWidget(cancel_);
    agree_ = new kit::FilledButton(kAgree, footer);
    agree_->setLabelFont(theme::systemFont(13, QFont::DemiBold));
    agree_->setVerticalPadding(5);
    agree_->setCornerRadius(6);
    // Keeps the button at its hinted size; the stretch between the link and the two buttons takes
    // the spare width.
    agree_->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    actions->addWidget(agree_);
    column->addLayout(actions);

    // toggled also fires when setChecked() is called from code, not just on a click, which is why
    // refresh() has to block the boxes' signals.
    connect(acknowledge_, &QCheckBox::toggled, model_, &RecordingConsentModel::setAcknowledged);
    connect(remind_, &QCheckBox::toggled, model_, &RecordingConsentModel::setRemindEachRecording);
    // openTerms() is static, so a lambda connects it; its result is not used here. Passing the
    // dialog as context ends the connection when the dialog goes.
    connect(terms_, &QAbstractButton::clicked, this, [] { RecordingConsentModel::openTerms(); });
    connect(cancel_, &QAbstractButton::clicked, model_, &RecordingConsentModel::cancel);
    connect(agree_, &QAbstractButton::clicked, model_, &RecordingConsentModel::agree);
    return footer;
}

// Copies the model's state into the controls. Without the blockers setChecked() would emit toggled
// and send the values straight back into the setters, where the reminder would be written to the
// user defaults again.
void RecordingConsentView::refresh() {
    const QSignalBlocker blockAcknowledge(acknowledge_);
    const QSignalBlocker blockRemind(remind_);
    acknowledge_->setChecked(model_->acknowledged());
    remind_->setChecked(model_->remindEachRecording());
    // The button is disabled as well as paled to 40% red, so the look and the possible action
    // change together.
    agree_->setEnabled(model_->canAgree());
    agree_->setFill(model_->canAgree() ? theme::red() : theme::withOpacity(theme::red(), kDisabledOpacity));
}

// Reads the labels rather than the model, so the result is what the body was actually built with,
// in display order.
QStringList RecordingConsentView::shownObligations() const {
    QStringList texts;
    for (const QLabel* label : obligationLabels_) texts << label->text();
    return texts;
}

// QDialog sends Escape and the closing of the window here. The base version is left out on purpose
// of the contract: it would hide the dialog at once, while here the owner's cancel callback
// decides.
void RecordingConsentView::reject() { model_->cancel(); }

// Return and the keypad's Enter are caught before QDialog can use them to click a default button.
// agree() checks the acceptance itself, so pressing them before the box is ticked does nothing.
// Other keys must still reach the base class, which turns Escape into reject().
void RecordingConsentView::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        model_->agree();
        return;
    }
    QDialog::keyPressEvent(event);
}

}  // namespace mr
