/*
 * Builds the join form and drives one request at a time, from the pasted link to the switch of
 * tab. Three fields hold the state (a request running, the last error, the last success) and
 * refresh() alone copies them to the widgets, so code that changes one of them calls refresh()
 * afterwards. The button and Return both enter join(), which marks the request as running and
 * starts sendBot(), a coroutine that may outlive the screen and so reaches it only through a
 * checked pointer. The service pictures are painted from vector shapes on a 24-unit grid while the
 * chips are built.
 */
#include "screens/JoinMeetingView.h"

#include "account/APIClient.h"
#include "platform/Clock.h"
#include "screens/Kit.h"
#include "screens/Symbols.h"
#include "screens/Theme.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QVBoxLayout>


namespace mr {

namespace {

using namespace Qt::StringLiterals;
using theme::TextStyle;

const QString kTitle = u"Join a Meeting"_s;
const QString kCaption = u"Paste a Google Meet, Zoom, Teams, or Webex link\nto start recording and transcribing."_s;
const QString kLinkPlaceholder = u"https://meet.google.com/abc-defg-hij"_s;
const QString kJoin = u"Join & Record"_s;
const QString kJoining = u"Joining..."_s;
const QString kBotSent = u"Bot sent! Switching to Meetings tab..."_s;
const QString kSupportedPlatforms = u"Supported platforms:"_s;
const QString kBotName = u"Mirelvandost Recorder"_s;

// From a sent bot to the switch to the Recordings tab.
constexpr Millis kSwitchDelay{1500};

constexpr int kFormInset = 40;
constexpr int kChipImage = 18;

// Neither widget is passed a parent here: the layout makes `content` a child of the card, and the
// card gets its own parent when the caller adds it to a layout.
kit::Card* makeNoticeRow(const QColor& tint, QWidget* content) {
    auto* row = new kit::Card(theme::withOpacity(tint, 0.06), 8);
    auto* h = new QHBoxLayout(row);
    h->setContentsMargins(10, 10, 10, 10);
    h->setSpacing(6);
    h->addWidget(content, 1, Qt::AlignVCenter);
    return row;
}

// The neutral pictures of the services: a rounded tile with a plain glyph of
// our own, on a 24 x 24 grid.
QPainterPath cameraShape(QRectF body) {
    QPainterPath shape;
    shape.addRoundedRect(body, 1.6, 1.6);
    // The lens starts one unit right of the body, so the two outlines never overlap. For the body
    // (4.5, 8, 10.5, 8): right edge 15, x = 16, cy = 12, h = 4, and the lens widens from
    // 10.6..13.4 at x = 16 to 8.6..15.4 at x = 20.
    const qreal x = body.right() + 1.0;
    const qreal cy = body.center().y();
    const qreal h = body.height() / 2;
    QPainterPath lens;
    lens.moveTo(x, cy - h * 0.35);
    lens.lineTo(x + 4.0, cy - h * 0.85);
    lens.lineTo(x + 4.0, cy + h * 0.85);
    lens.lineTo(x, cy + h * 0.35);
    lens.closeSubpath();
    shape.addPath(lens);
    return shape;
}

QPainterPath personShape(QPointF head, qreal headRadius, qreal shoulders, qreal bottom) {
    QPainterPath shape;
    shape.addEllipse(head, headRadius, headRadius);
    // The body begins one unit below the head. With the head at (9, 8.2), radius 2.6 and shoulders
    // 3.8, top is 11.8, the sides run from x = 5.2 to 12.8, and the shoulder curves start at y =
    // 11.8 + 3.04 = 14.84.
    const qreal top = head.y() + headRadius + 1.0;
    QPainterPath body;
    body.moveTo(head.x() - shoulders, bottom);
    body.lineTo(head.x() - shoulders, top + shoulders * 0.8);
    body.quadTo(head.x() - shoulders, top, head.x(), top);
    body.quadTo(head.x() + shoulders, top, head.x() + shoulders, top + shoulders * 0.8);
    body.lineTo(head.x() + shoulders, bottom);
    body.closeSubpath();
    shape.addPath(body);
    return shape;
}

// Returns an empty path for a name it does not know, which platformImage() turns into a null
// image. The names compared here must match the imageName entries of supportedPlatforms() letter
// for letter.
QPainterPath glyphFor(const QString& imageName) {
    QPainterPath glyph;
    if (imageName == u"GoogleMeet"_s) {
        glyph = cameraShape(QRectF(4.5, 8.0, 10.5, 8.0));
    } else if (imageName == u"MicrosoftTeams"_s) {
        glyph = personShape({9.0, 8.2}, 2.6, 3.8, 18.0);
        // The person behind is cut by an enlarged copy of the one in front (head radius 3.6
        // instead of 2.6, shoulders 4.8 instead of 3.8). That leaves a gap of about one unit, so
        // the two figures stay apart in a single colour.
        glyph.addPath(personShape({16.2, 9.4}, 2.1, 3.0, 17.0).subtracted(personShape({9.0, 8.2}, 3.6, 4.8, 19.0)));
    } else if (imageName == u"Zoom"_s) {
        // A screen on its stand.
        QPainterPath screen;
        screen.addRoundedRect(QRectF(4.0, 5.5, 16.0, 11.0), 1.8, 1.8);
        QPainterPath inner;
        inner.addRoundedRect(QRectF(5.6, 7.1, 12.8, 7.8), 0.8, 0.8);
        // Taking the inner rectangle out leaves a frame 1.6 units thick.
        glyph = screen.subtracted(inner);
        glyph.addRoundedRect(QRectF(11.1, 16.0, 1.8, 2.6), 0.4, 0.4);
        glyph.addRoundedRect(QRectF(8.0, 18.2, 8.0, 1.6), 0.8, 0.8);
        // The stem (y 16.0 to 18.6) overlaps both the frame, which ends at 16.5, and the foot,
        // which starts at 18.2. simplified() turns these crossing outlines into one path without
        // intersecting edges.
        glyph = glyph.simplified();
    } else if (imageName == u"Webex"_s) {
        // platformImage() fills the glyph and never strokes it, so these centre lines are first
        // turned into outlines 1.5 units wide.
        QPainterPathStroker stroker;
        stroker.setWidth(1.5);
        QPainterPath lines;
        lines.addEllipse(QPointF(12, 12), 7.5, 7.5);
        lines.addEllipse(QPointF(12, 12), 3.4, 7.5);
        lines.moveTo(4.5, 12);
        lines.lineTo(19.5, 12);
        glyph = stroker.createStroke(lines);
    }
    return glyph;
}

}  // namespace

const std::array<SupportedPlatform, 4>& JoinMeetingView::supportedPlatforms() {
    // Built once, at the first call. The order decides each chip's place in the grid and its index
    // in chips_, whose size must match this array's.
    static const std::array<SupportedPlatform, 4> platforms{{{u"Google Meet"_s, u"GoogleMeet"_s},
                                                             {u"Microsoft Teams"_s, u"MicrosoftTeams"_s},
                                                             {u"Zoom"_s, u"Zoom"_s},
                                                             {u"Webex"_s, u"Webex"_s}}};
    return platforms;
}

// refresh() and join() both judge the link through this function, so a link that enables the
// button is also one that join() accepts.
QString JoinMeetingView::trimmedLink(const QString& link) { return kit::trimmedBlanks(link); }

QImage JoinMeetingView::platformImage(const QString& imageName, int pixelSize, qreal devicePixelRatio) {
    const QPainterPath glyph = glyphFor(imageName);
    // Checked before rendering, so an unknown name does not yield a tile without a glyph.
    if (glyph.isEmpty() || pixelSize <= 0) return {};
    return symbols::renderOnGrid(pixelSize, devicePixelRatio, [&](QPainter& p) {
        QPainterPath tile;
        // The tile covers the whole 24 x 24 grid and is filled first, as the glyph has to lie on
        // top of it.
        tile.addRoundedRect(QRectF(0, 0, 24, 24), 6, 6);
        p.fillPath(tile, theme::withOpacity(theme::secondary(), 0.14));
        p.fillPath(glyph, theme::withOpacity(theme::primary(), 0.62));
    });
}

JoinMeetingView::JoinMeetingView(AuthManager& auth, Clock& clock, std::function<void()> onJoined, QWidget* parent)
    : QWidget(parent), auth_(auth), clock_(clock), onJoined_(std::move(onJoined)) {
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* scroll = kit::makeScrollArea();
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    outer->addWidget(scroll);

    auto* content = new QWidget;
    content->setAutoFillBackground(false);
    auto* v = new QVBoxLayout(content);
    v->setContentsMargins(0, 0, 0, 0);
    v->setSpacing(0);
    v->addWidget(kit::fixedGap(40));
    v->addWidget(new kit::SymbolView(u"video.badge.plus"_s, symbols::boxForFontSize(36), theme::orange()), 0,
                 Qt::AlignHCenter);
    v->addWidget(kit::fixedGap(12));
    v->addWidget(kit::makeLabel(kTitle, theme::font(TextStyle::title3, QFont::Bold), theme::primary()), 0,
                 Qt::AlignHCenter);
    v->addWidget(kit::fixedGap(4));
    auto* caption = kit::makeLabel(kCaption, theme::font(TextStyle::caption), theme::secondary());
    caption->setAlignment(Qt::AlignHCenter);
    v->addWidget(caption, 0, Qt::AlignHCenter);
    v->addWidget(kit::fixedGap(28));
    v->addWidget(buildForm());
    v->addWidget(kit::fixedGap(32));
    v->addWidget(buildPlatforms());
    v->addStretch(1);
    // The content's layout is complete by now: QScrollArea wants it installed before setWidget(),
    // which also makes the scroll area the owner of the content.
    scroll->setWidget(content);

    // Must follow buildForm(), because refresh() uses the rows, the field and the button created
    // there. It also hides both notice rows for the first showing.
    refresh();
}

JoinMeetingView::~JoinMeetingView() = default;

QWidget* JoinMeetingView::buildForm() {
    auto* form = new QWidget;
    auto* f = new QVBoxLayout(form);
    f->setContentsMargins(kFormInset, 0, kFormInset, 0);
    f->setSpacing(14);

    // Both notice rows are always part of the layout; refresh() decides which one is visible. A
    // hidden row takes no room, so the link field moves up.
    errorMessage_ = new kit::ErrorRow;
    errorRow_ = makeNoticeRow(theme::red(), errorMessage_);
    errorRow_->setObjectName(u"joinErrorRow"_s);
    f->addWidget(errorRow_);

    auto* success = new QWidget;
    auto* s = new QHBoxLayout(success);
    s->setContentsMargins(0, 0, 0, 0);
    s->setSpacing(6);
    const QFont caption = theme::font(TextStyle::caption);
    s->addWidget(new kit::SymbolView(u"checkmark.circle.fill"_s, symbols::boxForFontSize(caption.pixelSize()),
                                     theme::green()),
                 0, Qt::AlignVCenter);
    successLabel_ = kit::makeLabel(kBotSent, caption, theme::green(), nullptr, true);
    s->addWidget(successLabel_, 1, Qt::AlignVCenter);
    successRow_ = makeNoticeRow(theme::green(), success);
    successRow_->setObjectName(u"joinSuccessRow"_s);
    f->addWidget(successRow_);

    // The link field's row: its stroke stays the same whether it has the focus or not.
    auto* fieldRow = new kit::Card(theme::textBackground(), 10);
    fieldRow->setBorder(theme::withOpacity(theme::primary(), 0.1), 1);
    auto* r = new QHBoxLayout(fieldRow);
    r->setContentsMargins(14, 11, 14, 11);
    r->setSpacing(10);
    r->addWidget(new kit::SymbolView(u"link"_s, symbols::boxForFontSize(13), theme::systemGray()), 0,
                 Qt::AlignVCenter);
    linkField_ = new QLineEdit;
    linkField_->setObjectName(u"meetingLinkField"_s);
    linkField_->setPlaceholderText(kLinkPlaceholder);
    kit::makeBareField(linkField_, theme::systemFont(13));
    r->addWidget(linkField_, 1, Qt::AlignVCenter);
    f->addWidget(fieldRow);

    joinButton_ = new kit::FilledButton(kJoin);
    joinButton_->setObjectName(u"joinButton"_s);
    joinButton_->setLabelSpacing(8);
    kit::setShadow(joinButton_, theme::withOpacity(theme::orange(), 0.2), 8, {0, 3});
    f->addWidget(joinButton_);

    // Connected once every widget that refresh() touches exists, since each edit of the text runs
    // it.
    connect(linkField_, &QLineEdit::textChanged, this, &JoinMeetingView::refresh);
    connect(linkField_, &QLineEdit::returnPressed, this, &JoinMeetingView::join);
    connect(joinButton_, &QAbstractButton::clicked, this, &JoinMeetingView::join);
    return form;
}

QWidget* JoinMeetingView::buildPlatforms() {
    auto* block = new QWidget;
    auto* v = new QVBoxLayout(block);
    v->setContentsMargins(kFormInset, 0, kFormInset, 0);
    v->setSpacing(8);
    v->addWidget(kit::makeLabel(kSupportedPlatforms, theme::systemFont(10, QFont::Medium), theme::secondary()), 0,
                 Qt::AlignLeft);

    auto* grid = new QGridLayout;
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setHorizontalSpacing(8);
    grid->setVerticalSpacing(6);
    grid->setColumnStretch(0, 1);
    grid->setColumnStretch(1, 1);
    const qreal dpr = devicePixelRatioF();
    for (size_t i = 0; i < supportedPlatforms().size(); ++i) {
        const SupportedPlatform& platform = supportedPlatforms()[i];
        auto* chip = new kit::Card(theme::controlBackground(), 7);
        chip->setObjectName(platform.displayName);
        // An explicit minimum replaces the one the chip's own layout would impose, so a long
        // service name cannot keep the two columns from shrinking.
        chip->setMinimumWidth(10);
        auto* h = new QHBoxLayout(chip);
        h->setContentsMargins(10, 7, 10, 7);
        h->setSpacing(8);
        auto* image = new QLabel;
        image->setFixedSize(kChipImage, kChipImage);
        image->setPixmap(QPixmap::fromImage(platformImage(platform.imageName, kChipImage, dpr)));
        image->setAccessibleName(platform.displayName);
        h->addWidget(image, 0, Qt::AlignVCenter);
        auto* name = kit::makeLabel(platform.displayName, theme::systemFont(10), theme::secondary());
        name->setTextFormat(Qt::PlainText);
        h->addWidget(name, 0, Qt::AlignVCenter);
        h->addStretch(1);
        // Fills the grid row by row: index 2 goes to row 1, column 0, and index 3 to row 1, column
        // 1.
        grid->addWidget(chip, static_cast<int>(i / 2), static_cast<int>(i % 2));
        chips_[i] = chip;
    }
    v->addLayout(grid);
    return block;
}

QString JoinMeetingView::meetingURL() const { return linkField_->text(); }

void JoinMeetingView::refresh() {
    // Only blankness counts here; whether the text is a usable link is left to the request.
    const bool blank = trimmedLink(linkField_->text()).isEmpty();
    errorRow_->setVisible(error_.has_value());
    errorMessage_->setMessage(error_.value_or(QString()));
    successRow_->setVisible(success_);
    joinButton_->setEnabled(!joining_ && !blank);
    // The fill follows the text, not the request. After a bot was sent the field is empty, so the
    // button is pale and busy until the wait is over.
    joinButton_->setFill(blank ? theme::withOpacity(theme::orange(), 0.4) : theme::orange());
    joinButton_->setBusy(joining_);
    joinButton_->setText(joining_ ? kJoining : kJoin);
}

void JoinMeetingView::join() {
    const QString link = trimmedLink(linkField_->text());
    if (link.isEmpty()) return;
    // One press, one bot: Return in the field is kept out while a request runs.
    if (joining_) return;
    // Set before sendBot() is called, because a QCoro task starts running at once and may already
    // change the state before it returns here. Clearing the old error and success makes their rows
    // vanish as the new request starts.
    joining_ = true;
    error_.reset();
    success_ = false;
    refresh();
    // Not kept: it runs to its end even after the screen has gone.
    sendBot(QPointer<JoinMeetingView>(this), auth_, clock_, onJoined_, link);
}

// Static, with its own copies of the callback and the link, so nothing depends on the screen after
// a suspension. `auth` and `clock` are references and must outlive the request. `self` turns null
// when the screen is destroyed, hence the test after each co_await.
QCoro::Task<> JoinMeetingView::sendBot(QPointer<JoinMeetingView> self, AuthManager& auth, Clock& clock,
                                       std::function<void()> onJoined, QString link) {
    APIClient client(auth);
    const std::expected<Meeting, APIError> joined = co_await client.joinMeeting(link, kBotName);
    if (!joined) {
        if (self) {
            // A failure ends here without the wait and without onJoined. The link stays in the
            // field, so the user can press Join again.
            self->error_ = joined.error().message();
            self->joining_ = false;
            self->refresh();
        }
        co_return;
    }
    if (self) {
        // Set before the field is cleared: clear() emits textChanged, which runs refresh(), and
        // that should already show the success row. joining_ stays true through the wait, so
        // join() ignores a press until the tab has switched.
        self->success_ = true;
        self->linkField_->clear();
        self->refresh();
    }
    co_await clock.sleep(kSwitchDelay);
    if (onJoined) onJoined();
    // Tested again, as the screen may have gone during the wait or within onJoined.
    if (self) {
        self->joining_ = false;
        self->refresh();
    }
}

}  // namespace mr
