/*
 * Draws the list of active meeting bots above the uploaded recordings and keeps both in step with
 * the server. Data takes one path: load() numbers the request, runLoad() awaits both lists,
 * apply() stores them unless a newer load has already been applied, and rebuild() makes the
 * widgets afresh from the stored state. No row is updated in place, so a change to the stored
 * lists, the set of bots being stopped or the loading flag shows only after rebuild(). stopBot()
 * marks the bot as stopping, and runStop() asks the server, polls, and ends with another load. The
 * coroutines are static and hold the view through a QPointer, which has to be checked again after
 * each wait.
 */
#include "screens/RecordingsListView.h"

#include "account/AuthManager.h"
#include "platform/Clock.h"
#include "screens/BrowserLink.h"
#include "screens/PulseModifier.h"
#include "screens/RecordingRow.h"
#include "screens/Symbols.h"
#include "screens/Theme.h"

#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QVBoxLayout>
#include <QVariantAnimation>

#include <algorithm>
#include <map>

namespace mr {

using namespace Qt::StringLiterals;
using theme::TextStyle;

namespace {

const QString kHeading = u"RECORDINGS"_s;
const QString kActiveBots = u"ACTIVE BOTS"_s;
const QString kLoadFailed = u"Couldn't load your recordings"_s;
const QString kRetry = u"Retry"_s;
const QString kNoRecordings = u"No recordings yet"_s;
const QString kNoRecordingsHint = u"Recordings made on the web or via your tray mic will show up here."_s;
const QString kLive = u"Live"_s;
const QString kStop = u"Stop"_s;
const QString kLiveAccessible = u"View live transcript"_s;
const QString kStopAccessible = u"Stop meeting bot"_s;
const QString kRefreshAccessible = u"Refresh"_s;
// runStop() puts the API error's message in place of %1.
const QString kStopFailed = u"Couldn't stop the meeting bot: %1. Try Stop again."_s;

// Time for one full turn of the refresh icon; the turn repeats until the load ends.
constexpr int kSpinOnceMs = 800;

// The sort key of a creation time: the instant in one fixed form when it is a
// server time, else the text itself; missing is the empty text.
QString sortKey(const std::optional<QString>& createdAt) {
    // The empty key is below any other text, so in the descending sort a missing date ends up
    // last.
    if (!createdAt) return {};
    // Fixed-width fields from year down to millisecond make text order equal time order. The
    // quoted Z is literal text and converts nothing, so the keys compare properly as long as
    // parseServerTime() yields its times in one zone.
    if (const auto instant = parseServerTime(*createdAt)) return instant->toString(u"yyyy-MM-ddTHH:mm:ss.zzz'Z'"_s);
    return *createdAt;
}

// A small tinted chip: a symbol (or, while busy, a spinner) and a text.
class ChipButton : public kit::PlainButton {
public:
    // The size policy is fixed, so the layout gives the chip exactly its sizeHint(), and any
    // change to what that returns has to be announced with updateGeometry().
    ChipButton(const QString& symbol, int symbolSize, const QString& text, const QColor& tint, qreal fillOpacity,
               QWidget* parent = nullptr)
        : kit::PlainButton(parent), symbol_(symbol), symbolBox_(symbols::boxForFontSize(symbolSize)), tint_(tint),
          fillOpacity_(fillOpacity), font_(theme::systemFont(10, QFont::Medium)) {
        setText(text);
        setCursor(Qt::PointingHandCursor);
        setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    }

    // Swaps the symbol for a spinner child, or back. The spinner pointer is itself the busy flag,
    // so repeating the same value neither adds a second spinner nor deletes one twice.
    void setBusy(bool busy) {
        if (busy && !spinner_) {
            spinner_ = new kit::Spinner(kSpinnerSide, tint_, this);
            // Only the height of the hint is used here, and that is the same with and without a
            // spinner.
            spinner_->move(kPadX, (sizeHint().height() - kSpinnerSide) / 2);
            // A child added to a widget that is already visible stays hidden until it is shown.
            spinner_->show();
        } else if (!busy && spinner_) {
            delete spinner_;
            spinner_ = nullptr;
        }
        // The symbol and the spinner can differ in width, so the layout has to ask for the size
        // again.
        updateGeometry();
        update();
    }
    kit::Spinner* spinner() const { return spinner_; }

    // For example, a busy chip whose text is 20 pixels wide asks for 8 + 10 + 3 + 20 + 8 = 49
    // pixels. The height takes the tallest of text, symbol and spinner, whichever is showing, so
    // the row does not jump when the chip turns busy.
    QSize sizeHint() const override {
        const QFontMetrics fm(font_);
        const int lead = spinner_ ? kSpinnerSide : symbolBox_;
        return {kPadX + lead + kSpacing + fm.horizontalAdvance(text()) + kPadX,
                kPadY + std::max({fm.height(), symbolBox_, kSpinnerSide}) + kPadY};
    }
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    // Paints the whole chip itself, so the disabled state has no look of its own; the spinner is
    // what marks a stop under way.
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        QPainterPath shape;
        shape.addRoundedRect(QRectF(rect()), 6, 6);
        p.fillPath(shape, theme::withOpacity(tint_, fillOpacity_));
        int x = kPadX;
        // The spinner is a child widget and draws itself at this place; only its width is skipped
        // here.
        if (spinner_) {
            x += kSpinnerSide;
        } else {
            // The pixmap is requested for the screen's pixel ratio, so it stays sharp on scaled
            // displays.
            p.drawPixmap(QRect(x, (height() - symbolBox_) / 2, symbolBox_, symbolBox_),
                         symbols::pixmap(symbol_, symbolBox_, tint_, devicePixelRatioF()));
            x += symbolBox_;
        }
        x += kSpacing;
        p.setFont(font_);
        p.setPen(tint_);
        p.drawText(QRect(x, 0, width() - x, height()), Qt::AlignLeft | Qt::AlignVCenter, text());
    }

private:
    static constexpr int kPadX = 8;
    static constexpr int kPadY = 4;
    static constexpr int kSpacing = 3;
    static constexpr int kSpinnerSide = 10;

    QString symbol_;
    int symbolBox_;
    QColor tint_;
    qreal fillOpacity_;
    QFont font_;
    kit::Spinner* spinner_ = nullptr;
};

// A column of rows clipped to a rounded rectangle; the 1-pixel gaps between
// rows show the window behind them.
class RoundedColumn : public QWidget {
public:
    explicit RoundedColumn(qreal radius, QWidget* parent = nullptr) : QWidget(parent), radius_(radius) {}

protected:
    // A mask also cuts off the child rows at the corners, which painting a rounded background
    // would not do. It is a fixed region and does not follow the widget's size, hence the new one
    // at each resize.
    void resizeEvent(QResizeEvent*) override {
        QPainterPath shape;
        shape.addRoundedRect(QRectF(rect()), radius_, radius_);
        setMask(QRegion(shape.toFillPolygon().toPolygon()));
    }

private:
    qreal radius_;
};

// Wraps the column between two equal stretches so that it sits in the middle. The result has no
// parent yet: the caller has to put it in a layout, which then owns it.
QWidget* centredBlock(QWidget* column) {
    auto* row = new QWidget;
    auto* h = new QHBoxLayout(row);
    h->setContentsMargins(0, 30, 0, 30);
    h->addStretch(1);
    h->addWidget(column);
    h->addStretch(1);
    return row;
}

}  // namespace

// The header's refresh icon: turns round and round while a load runs, and
// back to rest when it ends.
class RecordingsListView::RefreshButton : public QAbstractButton {
public:
    explicit RefreshButton(QWidget* parent = nullptr) : QAbstractButton(parent), animation_(new QVariantAnimation(this)) {
        setCursor(Qt::PointingHandCursor);
        setAccessibleName(kRefreshAccessible);
        setFixedSize(symbols::boxForFontSize(11) + 4, symbols::boxForFontSize(11) + 4);
        // The angle is kept in a field because paintEvent() draws from it and the return to rest
        // starts from it.
        connect(animation_, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
            angle_ = value.toReal();
            update();
        });
    }

    void setSpinning(bool spinning) {
        // rebuild() calls this every time it runs; without the check each call would restart the
        // turn from 0.
        if (spinning == spinning_) return;
        spinning_ = spinning;
        animation_->stop();
        if (spinning) {
            animation_->setStartValue(0.0);
            animation_->setEndValue(360.0);
            animation_->setDuration(kSpinOnceMs);
            animation_->setEasingCurve(QEasingCurve::Linear);
            animation_->setLoopCount(-1);
        } else {
            // Turns back from wherever the icon stands: stopped at 90 degrees, it goes from 90 to
            // 0 in 350 ms, once, instead of jumping upright.
            animation_->setStartValue(angle_);
            animation_->setEndValue(0.0);
            animation_->setDuration(350);
            animation_->setEasingCurve(QEasingCurve::InOutQuad);
            animation_->setLoopCount(1);
        }
        animation_->start();
    }
    bool spinning() const { return spinning_; }
    qreal angle() const { return angle_; }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::SmoothPixmapTransform);
        const int box = symbols::boxForFontSize(11);
        // The origin moves to the middle first, so the rotation is about the icon's centre and the
        // pixmap is drawn from minus half its size.
        p.translate(width() / 2.0, height() / 2.0);
        p.rotate(angle_);
        p.drawPixmap(QRect(-box / 2, -box / 2, box, box),
                     symbols::pixmap(u"arrow.clockwise"_s, box, theme::withOpacity(theme::orange(), 0.7),
                                     devicePixelRatioF()));
    }

private:
    QVariantAnimation* animation_;
    // What was last asked for, not whether the animation runs: it is already false while the icon
    // turns back.
    bool spinning_ = false;
    qreal angle_ = 0;
};

// A closed list: any other status, also one in different case, counts as not active. That hides
// the bot's row and lets the polling in runStop() end.
bool isActiveMeetingStatus(const QString& status) {
    return status == u"joining"_s || status == u"waiting_room"_s || status == u"in_meeting"_s ||
           status == u"recording"_s;
}

// Works in three passes: fold each batch into one recording, give every survivor a sort key, then
// sort by key.
std::vector<Recording> groupAndSortRecordings(const std::vector<Recording>& recordings) {
    std::vector<Recording> shown;
    // Batches in the order they first appear.
    std::vector<QString> batchOrder;
    // The map iterates in order of batch id, so batchOrder is needed to keep the order of the
    // server's list.
    std::map<QString, std::vector<Recording>> batches;
    for (const Recording& r : recordings) {
        // Only a missing id means a single recording; a present but empty id is a batch like any
        // other.
        if (!r.batch_id) {
            shown.push_back(r);
            continue;
        }
        auto [it, added] = batches.try_emplace(*r.batch_id);
        if (added) batchOrder.push_back(*r.batch_id);
        it->second.push_back(r);
    }
    // Batches are appended behind all single recordings, so at equal times a single one comes
    // before a batch.
    for (const QString& id : batchOrder) {
        std::vector<Recording>& members = batches[id];
        // With indexes 2, missing and 1, the missing one counts as 0 and is shown. The stable sort
        // keeps the first listed of equal indexes.
        std::stable_sort(members.begin(), members.end(), [](const Recording& a, const Recording& b) {
            return a.batch_index.value_or(0) < b.batch_index.value_or(0);
        });
        // A batch is created together with its first member, so there is always a front element.
        shown.push_back(members.front());
    }
    // Keys are computed once per recording, so the dates are not parsed again at every comparison.
    std::vector<std::pair<QString, Recording>> keyed;
    keyed.reserve(shown.size());
    for (Recording& r : shown) keyed.emplace_back(sortKey(r.created_at), std::move(r));
    // Descending text order. A date that could not be parsed competes by its own text: "soon"
    // comes before "2024-05-01T10:00:00.000Z" because "s" is above "2". Equal keys keep their
    // order.
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    std::vector<Recording> sorted;
    sorted.reserve(keyed.size());
    for (auto& [key, r] : keyed) sorted.push_back(std::move(r));
    return sorted;
}

// ---- ActiveMeetingRow ----

ActiveMeetingRow::ActiveMeetingRow(Meeting meeting, bool stopping, std::function<void()> onStop,
                                   std::function<void()> onLive, QWidget* parent)
    : QWidget(parent), meeting_(std::move(meeting)), stopping_(stopping) {
    // The stopping state is fixed for the life of the row; a change reaches the screen through a
    // new row from rebuild().
    auto* h = new QHBoxLayout(this);
    h->setContentsMargins(12, 9, 12, 9);
    h->setSpacing(10);
    dot_ = new kit::Dot(6, theme::red());
    PulseModifier::apply(dot_);
    h->addWidget(dot_, 0, Qt::AlignVCenter);

    auto* texts = new QVBoxLayout;
    texts->setContentsMargins(0, 0, 0, 0);
    texts->setSpacing(2);
    code_ = new kit::ElidedLabel(theme::systemFont(12, QFont::Medium), theme::primary());
    code_->setText(meeting_.meeting_code);
    texts->addWidget(code_);
    platform_ = kit::makeLabel(platformText(), theme::systemFont(10), theme::secondary());
    // The platform comes from the server, so it must not be interpreted as rich text.
    platform_->setTextFormat(Qt::PlainText);
    texts->addWidget(platform_);
    h->addLayout(texts, 1);

    auto* live = new ChipButton(u"text.bubble"_s, 9, kLive, theme::orange(), 0.1);
    live->setAccessibleName(kLiveAccessible);
    live_ = live;
    h->addWidget(live_, 0, Qt::AlignVCenter);
    auto* stop = new ChipButton(u"stop.fill"_s, 8, kStop, theme::red(), 0.08);
    stop->setAccessibleName(kStopAccessible);
    // Busy shows the spinner, disabled blocks further clicks; both are needed, as setBusy() alone
    // leaves the button clickable.
    stop->setBusy(stopping_);
    stop->setEnabled(!stopping_);
    stop_ = stop;
    h->addWidget(stop_, 0, Qt::AlignVCenter);

    // An empty callback is allowed; calling an empty std::function would throw, hence the test.
    connect(live_, &QAbstractButton::clicked, this, [onLive = std::move(onLive)] {
        if (onLive) onLive();
    });
    connect(stop_, &QAbstractButton::clicked, this, [onStop = std::move(onStop)] {
        if (onStop) onStop();
    });
}

// replace() edits the string in place, so it works on a copy and meeting_ keeps the server's text:
// "web_call" is shown as "web call".
QString ActiveMeetingRow::platformText() const {
    QString text = meeting_.platform;
    return text.replace(u'_', u' ');
}

void ActiveMeetingRow::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath shape;
    // Inset by half a pixel because the 1-pixel outline is centred on the path; otherwise its
    // outer half would fall outside the widget and be clipped.
    shape.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 8, 8);
    p.fillPath(shape, theme::withOpacity(theme::orange(), hovering_ ? 0.08 : 0.04));
    p.setPen(QPen(theme::withOpacity(theme::orange(), 0.2), 1));
    p.drawPath(shape);
}

void ActiveMeetingRow::enterEvent(QEnterEvent*) {
    hovering_ = true;
    update();
}

void ActiveMeetingRow::leaveEvent(QEvent*) {
    hovering_ = false;
    update();
}

// ---- RecordingsListView ----

RecordingsListView::RecordingsListView(AuthManager& auth, Clock& clock, LiveTranscriptOpener openLive,
                                       QWidget* parent)
    : QWidget(parent), auth_(auth), clock_(clock), openLive_(std::move(openLive)) {
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* scroll = kit::makeScrollArea();
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    outer->addWidget(scroll);

    auto* content = new QWidget;
    auto* v = new QVBoxLayout(content);
    v->setContentsMargins(20, 20, 20, 20);
    v->setSpacing(12);

    auto* header = new QHBoxLayout;
    header->setContentsMargins(0, 0, 0, 0);
    header->addWidget(kit::makeHeading(kHeading, 0.8), 0, Qt::AlignVCenter);
    header->addStretch(1);
    refresh_ = new RefreshButton;
    refresh_->setObjectName(u"recordingsRefresh"_s);
    header->addWidget(refresh_, 0, Qt::AlignVCenter);
    v->addLayout(header);

    auto* spinner = new QWidget;
    auto* s = new QHBoxLayout(spinner);
    s->setContentsMargins(0, 30, 0, 30);
    s->addStretch(1);
    s->addWidget(new kit::Spinner(22, theme::secondary()));
    s->addStretch(1);
    // The spinner row lives as long as the view and is only shown or hidden, while the body layout
    // below it is a slot that rebuild() empties and refills.
    spinnerRow_ = spinner;
    v->addWidget(spinnerRow_);

    bodyLayout_ = new QVBoxLayout;
    bodyLayout_->setContentsMargins(0, 0, 0, 0);
    v->addLayout(bodyLayout_);
    v->addStretch(1);
    // Set last, since Qt expects the content's layout to exist before the scroll area takes the
    // widget.
    scroll->setWidget(content);

    // Not kept: a load touches the view only while it exists.
    connect(refresh_, &QAbstractButton::clicked, this, [this] { load(); });
    // The view is the context object, so the connection ends with it. Coming to the front during a
    // running load simply starts another; apply() sorts out which one counts.
    connect(qApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
        if (state == Qt::ApplicationActive) load();
    });
    // Must come after the header, spinner row and body layout are made, because rebuild() uses all
    // three without checks.
    rebuild();
    load();
}

RecordingsListView::~RecordingsListView() = default;

QString RecordingsListView::serverURL() { return linkServerBase(); }

std::vector<Meeting> RecordingsListView::activeMeetings() const {
    std::vector<Meeting> active;
    std::ranges::copy_if(meetings_, std::back_inserter(active),
                         [](const Meeting& m) { return isActiveMeetingStatus(m.status); });
    return active;
}

// The failure stays stored while its bot is not active and shows again if a later load lists it.
// It is dropped by a new stop of the same meeting and replaced by any other stop that fails.
std::optional<QString> RecordingsListView::stopError() const {
    if (!stopFailure_) return std::nullopt;
    const bool listed = std::ranges::any_of(activeMeetings(), [&](const Meeting& m) {
        return m.id == stopFailure_->meetingId;
    });
    return listed ? std::optional<QString>(stopFailure_->message) : std::nullopt;
}

qreal RecordingsListView::refreshAngle() const { return refresh_->angle(); }

QAbstractButton* RecordingsListView::refreshButton() const { return refresh_; }

// While a load runs there is no list, so the result is empty. The search for direct children
// relies on rebuild() parenting each row to the list.
QList<RecordingRow*> RecordingsListView::recordingRows() const {
    return list_ ? list_->findChildren<RecordingRow*>(Qt::FindDirectChildrenOnly) : QList<RecordingRow*>{};
}

QList<ActiveMeetingRow*> RecordingsListView::meetingRows() const {
    return activeSection_ ? activeSection_->findChildren<ActiveMeetingRow*>() : QList<ActiveMeetingRow*>{};
}

// Safe to start without awaiting, as a QCoro task runs from the call on. Nothing after the wait
// touches the view, which may be gone by then.
QCoro::Task<> RecordingsListView::load() {
    loading_ = true;
    loadError_.reset();
    // Taken before the wait, so each load carries its own number even when several overlap.
    const quint64 generation = ++loadsStarted_;
    // With the loading flag set this removes the body and leaves only the spinner; the stored
    // lists stay until apply() replaces them.
    rebuild();
    co_await runLoad(QPointer<RecordingsListView>(this), auth_, generation);
}

QCoro::Task<> RecordingsListView::runLoad(QPointer<RecordingsListView> self, AuthManager& auth, quint64 generation) {
    // Both requests run at once; nothing changes on screen before both are in.
    QCoro::Task<RecordingsFetchResult> recordings = auth.fetchRecordings();
    // A named local rather than a temporary, so the client still exists when its request is
    // awaited further down.
    APIClient client(auth);
    QCoro::Task<std::vector<Meeting>> meetings = client.fetchMeetings();
    // Awaiting one after the other costs only the time of the slower request, since both have been
    // started already.
    RecordingsFetchResult fetched = co_await std::move(recordings);
    std::vector<Meeting> bots = co_await std::move(meetings);
    if (self) self->apply(generation, std::move(fetched), std::move(bots));
}

void RecordingsListView::apply(quint64 generation, RecordingsFetchResult result, std::vector<Meeting> meetings) {
    // A load that started before the one shown never replaces it.
    if (generation < loadApplied_) return;
    // Suppose loads 1 and 2 are running. If 1 arrives first it is stored, but 1 is not the newest,
    // so the spinner stays until 2 arrives. If 2 arrives first it is shown, and 1 is then dropped
    // because 1 < 2.
    loadApplied_ = generation;
    recordings_ = groupAndSortRecordings(result.recordings);
    meetings_ = std::move(meetings);
    loadError_ = std::move(result.error);
    loading_ = generation != loadsStarted_;
    rebuild();
}

void RecordingsListView::stopBot(const Meeting& meeting) {
    // One stop per meeting at a time; a second call while the first is still polling does nothing.
    if (stoppingIds_.contains(meeting.id)) return;
    stoppingIds_.insert(meeting.id);
    if (stopFailure_ && stopFailure_->meetingId == meeting.id) stopFailure_.reset();
    rebuild();
    // The reference may point into the clicked row's callback, and rebuild() has just discarded
    // that row. Its deletion is deferred, and runStop() takes its own copy, so the meeting
    // outlasts the row.
    runStop(QPointer<RecordingsListView>(this), auth_, clock_, meeting);
}

QCoro::Task<> RecordingsListView::runStop(QPointer<RecordingsListView> self, AuthManager& auth, Clock& clock,
                                          Meeting meeting) {
    const std::expected<void, APIError> stopped = co_await APIClient(auth).stopMeeting(meeting.id);
    if (!stopped) {
        // The bot is still there: its row stays, with the reason and Stop usable again.
        if (self) {
            // The id has to go before rebuild(), or the new row would again have Stop disabled.
            self->stoppingIds_.remove(meeting.id);
            self->stopFailure_ = StopFailure{meeting.id, kStopFailed.arg(stopped.error().message())};
            self->rebuild();
        }
        co_return;
    }
    if (self) {
        // Takes the row away at once instead of waiting for the polls. The id stays in the
        // stopping set, so if another load brings the bot back meanwhile, its row shows as
        // stopping.
        std::erase_if(self->meetings_, [&](const Meeting& m) { return m.id == meeting.id; });
        self->rebuild();
    }
    // The polling goes on without the view. Each round sleeps first, so the first check comes
    // after 2 s and 8 rounds sleep 16 s in total, plus the time of the requests.
    for (int poll = 0; poll < kMaxStopPolls; ++poll) {
        co_await clock.sleep(kStopPollInterval);
        const auto listed = co_await APIClient(auth).fetchMeetingsChecked();
        // A failed read tells nothing about the bot: it counts as still active.
        const bool stillActive = !listed || std::ranges::any_of(*listed, [&](const Meeting& m) {
            return m.id == meeting.id && isActiveMeetingStatus(m.status);
        });
        if (!stillActive) break;
    }
    // The polls only decide when to go on; the lists on screen come from this load, also when the
    // polls ran out.
    if (self) co_await self->load();
    // Checked again, as the view may have been destroyed during the load. Releasing the id only
    // now keeps Stop blocked until fresh data is in; a bot that is still active then gets a usable
    // Stop.
    if (self) {
        self->stoppingIds_.remove(meeting.id);
        self->rebuild();
    }
}

void RecordingsListView::openLiveTranscript(const Meeting& meeting) {
    const std::optional<QString> token = auth_.accessToken();
    if (!token) return;
    // The opener may be empty, in which case nothing opens.
    if (openLive_) openLive_(meeting.id, serverURL(), *token);
}

// Throws the old body away and builds a new one from the stored state, so it can be called after
// any change. While loading it stops after the teardown.
void RecordingsListView::rebuild() {
    refresh_->setSpinning(loading_);
    spinnerRow_->setVisible(loading_);
    if (body_) {
        // Deleted later: the click that led here may still be on its way out of a row.
        body_->hide();
        bodyLayout_->removeWidget(body_);
        body_->deleteLater();
    }
    // These point into the old body, which is about to be deleted. Clearing them makes the
    // accessors return null until the parts exist again.
    body_ = nullptr;
    activeSection_ = errorBox_ = emptyState_ = list_ = nullptr;
    errorText_ = nullptr;
    retry_ = nullptr;
    if (loading_) return;

    body_ = new QWidget;
    auto* v = new QVBoxLayout(body_);
    v->setContentsMargins(0, 0, 0, 0);
    v->setSpacing(12);

    const std::vector<Meeting> active = activeMeetings();
    if (!active.empty()) {
        activeSection_ = new QWidget;
        auto* a = new QVBoxLayout(activeSection_);
        a->setContentsMargins(0, 0, 0, 0);
        a->setSpacing(12);
        a->addWidget(kit::makeLabel(kActiveBots, theme::tracked(theme::systemFont(9, QFont::Bold), 1),
                                    theme::orange()));
        auto* rows = new QVBoxLayout;
        rows->setContentsMargins(0, 0, 0, 8);
        rows->setSpacing(4);
        // Each callback holds its own copy of the meeting, because a load or a stop can change the
        // stored list while the row is still there.
        for (const Meeting& m : active) {
            QPointer<RecordingsListView> self(this);
            rows->addWidget(new ActiveMeetingRow(
                m, stoppingIds_.contains(m.id),
                [self, m] {
                    if (self) self->stopBot(m);
                },
                [self, m] {
                    if (self) self->openLiveTranscript(m);
                }));
        }
        a->addLayout(rows);
        if (const auto message = stopError()) {
            auto* error = new kit::ErrorRow;
            error->setObjectName(u"stopError"_s);
            error->setMessage(*message);
            a->addWidget(error);
        }
        v->addWidget(activeSection_);
    }

    // The error box and the empty state need both lists to be empty. With bots but no recordings
    // the bot section stands alone, and a load error is not shown beside content.
    if (recordings_.empty() && active.empty()) {
        if (loadError_) {
            errorBox_ = buildErrorBox();
            v->addWidget(errorBox_);
        } else {
            emptyState_ = buildEmptyState();
            v->addWidget(emptyState_);
        }
    } else if (!recordings_.empty()) {
        list_ = new RoundedColumn(10);
        auto* l = new QVBoxLayout(list_);
        l->setContentsMargins(0, 0, 0, 0);
        l->setSpacing(1);
        const QString base = serverURL();
        // One time for all rows, so their ages are measured from the same moment.
        const QDateTime now = clock_.now();
        for (const Recording& r : recordings_) l->addWidget(new RecordingRow(r, base, now, list_));
        v->addWidget(list_);
    }
    // The layout gives the body its parent; shown before that, it would open as a window of its
    // own.
    bodyLayout_->addWidget(body_);
    body_->show();
}

// Must be called only while loadError_ holds a value, since it is read without a check; rebuild()
// tests it first.
QWidget* RecordingsListView::buildErrorBox() {
    auto* column = new QWidget;
    auto* v = new QVBoxLayout(column);
    v->setContentsMargins(0, 0, 0, 0);
    v->setSpacing(8);
    kit::addLoadFailedHead(v, kLoadFailed);
    errorText_ = kit::makeLabel(*loadError_, theme::font(TextStyle::caption2), theme::tertiary(), nullptr, true);
    // The message is shown literally, even if it contains something that looks like markup.
    errorText_->setTextFormat(Qt::PlainText);
    errorText_->setAlignment(Qt::AlignHCenter);
    errorText_->setContentsMargins(16, 0, 16, 0);
    v->addWidget(errorText_);
    auto* retry = new kit::PushButton(kRetry);
    retry->setObjectName(u"recordingsRetry"_s);
    // The click leads to rebuild(), which discards this very button; that works because the old
    // body is deleted later, not on the spot.
    connect(retry, &QAbstractButton::clicked, this, [this] { load(); });
    retry_ = retry;
    v->addSpacing(4);
    v->addWidget(retry_, 0, Qt::AlignHCenter);
    return centredBlock(column);
}

QWidget* RecordingsListView::buildEmptyState() {
    auto* column = new QWidget;
    auto* v = new QVBoxLayout(column);
    v->setContentsMargins(0, 0, 0, 0);
    v->setSpacing(6);
    const QFont title2 = theme::font(TextStyle::title2);
    // The symbol is sized to match the title font. pixelSize() is -1 for a font sized in points,
    // so this relies on the theme setting pixel sizes.
    v->addWidget(new kit::SymbolView(u"waveform"_s, symbols::boxForFontSize(title2.pixelSize()),
                                     theme::withOpacity(theme::systemGray(), 0.4)),
                 0, Qt::AlignHCenter);
    v->addWidget(kit::makeLabel(kNoRecordings, theme::font(TextStyle::caption), theme::tertiary()), 0,
                 Qt::AlignHCenter);
    auto* hint = kit::makeLabel(kNoRecordingsHint, theme::font(TextStyle::caption2),
                                theme::withOpacity(theme::tertiary(), 0.7), nullptr, true);
    hint->setAlignment(Qt::AlignHCenter);
    hint->setContentsMargins(24, 0, 24, 0);
    v->addWidget(hint);
    return centredBlock(column);
}

}  // namespace mr
