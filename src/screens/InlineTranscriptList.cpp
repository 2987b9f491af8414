/*
 * Displays transcript segments as a scrolling column of bubbles, giving widgets to the rows in
 * view and recycling them as the view moves. Rows, heights and tops are parallel arrays:
 * applySegments() updates them by comparing the new list with the old, updateScrollRange() derives
 * the scroll range and size hint from them, and layoutRows() places bubbles accordingly. That
 * order matters, because layout reads both the arrays and the scroll value. Bubbles move between
 * the shown set and a spare pool, and scrolling to the end is put off to the event loop so that it
 * sees the final sizes.
 */
#include "screens/InlineTranscriptList.h"

#include <QPainter>
#include <QPainterPath>
#include <QPaintEvent>
#include <QScrollBar>
#include <algorithm>

#include "screens/Kit.h"
#include "screens/SpeakerColors.h"
#include "screens/Theme.h"

namespace mr {

namespace {

using namespace Qt::StringLiterals;

constexpr int kScrollStep = 20;
constexpr int kHintWidth = 320;

// Equal texts; shared data (the usual case: rows copied from the source's list) without a comparison.
bool sameText(const QString& a, const QString& b) {
    return (a.constData() == b.constData() && a.size() == b.size()) || a == b;
}

}  // namespace

InlineTranscriptList::InlineTranscriptList(QWidget* parent) : InlineTranscriptList({}, false, parent) {}

InlineTranscriptList::InlineTranscriptList(const QList<TranscriptSegment>& segments, bool isExpanded, QWidget* parent)
    : QAbstractScrollArea(parent), expanded_(isExpanded) {
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    kit::styleThinScrollBar(verticalScrollBar());
    verticalScrollBar()->setSingleStep(kScrollStep);
    // The rounded background is painted on the list itself in event(), behind the viewport, which
    // must therefore stay unfilled.
    viewport()->setAutoFillBackground(false);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    setMaximumHeight(expanded_ ? kExpandedMaxHeight : kCollapsedMaxHeight);

    // A hidden bubble that lends its layout to measure(), so that rows out of view get a height
    // without a widget of their own.
    measurer_ = new TranscriptBubble({}, {}, this);
    measurer_->hide();
    bottomMarker_ = new QWidget(viewport());
    bottomMarker_->setObjectName(kBottomMarkerName);
    bottomMarker_->setAttribute(Qt::WA_TransparentForMouseEvents);

    // Must come last: it uses the measuring bubble, the bottom marker and the maximum height set
    // above.
    applySegments(segments);  // the first showing scrolls
}

InlineTranscriptList::~InlineTranscriptList() = default;

namespace {

// Sums up what should make the list scroll: the row count and the last row's id and text. Three
// rows ending in id 7 with the text Hi give 3|7|Hi. An edit to an earlier row leaves it unchanged,
// so the reader's position is kept.
QString triggerOf(std::span<const TranscriptSegment> rows) {
    if (rows.empty()) return u"empty"_s;
    const TranscriptSegment& last = rows.back();
    return QString::number(rows.size()) + u'|' + QString::number(last.id) + u'|' + last.text;
}

}  // namespace

QString InlineTranscriptList::scrollTrigger(const QList<TranscriptSegment>& segments) {
    return triggerOf(std::span(segments.constData(), std::size_t(segments.size())));
}

QString InlineTranscriptList::scrollTrigger() const { return triggerOf(rows_); }

void InlineTranscriptList::setSegments(const QList<TranscriptSegment>& next) {
    // Taken before applySegments() replaces the rows it is built from.
    const QString triggerBefore = scrollTrigger();
    applySegments(next);
    if (scrollTrigger() != triggerBefore) scheduleScrollToBottom();
}

void InlineTranscriptList::applySegments(const QList<TranscriptSegment>& next) {
    const std::size_t oldCount = rows_.size();
    const std::size_t nextCount = std::size_t(next.size());

    // Rows keep their identity as long as id and speaker match position by position.
    std::size_t common = 0;
    // With old ids 1, 2, 3 and new ids 1, 2, 4, 5 the common run is 2: row 3 is dropped, 4 and 5
    // are appended. A changed speaker also ends the run, since it can alter the colour order of
    // the rows after it.
    const std::size_t both = std::min(oldCount, nextCount);
    while (common < both && rows_[common].id == next[qsizetype(common)].id &&
           sameText(rows_[common].speaker, next[qsizetype(common)].speaker))
        ++common;

    // Heights hold for one width only. If the width has changed since they were measured, nothing
    // can be reused and all rows are taken over and measured again.
    if (measuredWidth_ != std::max(contentWidth(), 1)) {
        rows_.assign(next.begin(), next.end());
        rebuildSpeakerOrder();
        remeasureAll();
    } else {
        // Index of the first row whose top may be out of date; rows above it keep theirs.
        std::size_t firstMoved = common;
        for (std::size_t i = 0; i < common; ++i) {
            TranscriptSegment& row = rows_[i];
            const TranscriptSegment& now = next[qsizetype(i)];
            if (sameText(row.text, now.text) && sameText(row.displayName, now.displayName)) continue;
            row = now;
            const int height = measureShown(now);
            if (height != heights_[i]) {
                heights_[i] = height;
                // A row's top depends on the heights above it, not on its own, so the shift begins
                // with the next row.
                firstMoved = std::min(firstMoved, i + 1);
            }
        }
        rows_.resize(common);
        // Cut together with the rows, so that the same index keeps naming the same row in both
        // arrays.
        heights_.resize(common);
        if (common < oldCount) rebuildSpeakerOrder();  // rows went: first appearances may have changed
        for (std::size_t i = common; i < nextCount; ++i) {
            rows_.push_back(next[qsizetype(i)]);
            heights_.push_back(measureShown(rows_.back()));
            noteSpeaker(rows_.back().speaker);
        }
        recomputeTops(qsizetype(std::min(firstMoved, common)));
    }

    // All arrays must agree by now: a smaller range can clamp the scroll value, which calls
    // layoutRows() through scrollContentsBy() before this returns.
    updateScrollRange();
    layoutRows();
}

void InlineTranscriptList::setExpanded(bool isExpanded) {
    if (isExpanded == expanded_) return;
    expanded_ = isExpanded;
    // Only the height limit changes here, so the row heights stay valid. Should the scroll bar's
    // coming or going alter the width, resizeEvent() measures again.
    setMaximumHeight(expanded_ ? kExpandedMaxHeight : kCollapsedMaxHeight);
    updateScrollRange();
    updateGeometry();
    scheduleScrollToBottom();
}

// Tops are counted from the first row, so the padding is added here. The result is in content
// coordinates, before the scroll offset is taken off.
int InlineTranscriptList::rowTop(qsizetype index) const { return kPadding + tops_.at(std::size_t(index)); }

QSize InlineTranscriptList::sizeHint() const { return {kHintWidth, hintHeight_}; }

QSize InlineTranscriptList::minimumSizeHint() const { return {kHintWidth / 4, 2 * kPadding + kBottomMarkerHeight}; }

int InlineTranscriptList::contentWidth() const { return viewport()->width() - 2 * kPadding; }

int InlineTranscriptList::contentHeight() const {
    int rows = 0;
    // The last row is followed by a spacing too, which separates it from the bottom marker.
    // Without rows, just the padding and the marker remain.
    if (!tops_.empty()) rows = tops_.back() + heights_.back() + kSpacing;
    return kPadding + rows + kBottomMarkerHeight + kPadding;
}

int InlineTranscriptList::measureShown(const TranscriptSegment& segment) {
    // A changed or new row is usually the newest, in view: its own bubble measures it,
    // so the text is laid out once for measuring and showing both.
    TranscriptBubble* bubble = shown_.value(segment.id, nullptr);
    if (!bubble) {
        bubble = takeSpare(segment);
        shown_.insert(segment.id, bubble);  // layoutRows() places it, or puts it back
    }
    // Needed even for a bubble found by id, as it may still hold the row's former text.
    bubble->setSegment(segment);
    return bubble->heightForWidth(measuredWidth_);
}

// A recycled bubble still carries the text and colour of its last row, so the caller has to set
// the segment, and layoutRows() the colour, before it is seen.
TranscriptBubble* InlineTranscriptList::takeSpare(const TranscriptSegment& segment) {
    if (spare_.empty()) return new TranscriptBubble(segment, colorOf(segment), viewport());
    TranscriptBubble* bubble = spare_.back();
    spare_.pop_back();
    return bubble;
}

int InlineTranscriptList::measure(const TranscriptSegment& segment) const {
    measurer_->setSegment(segment);
    return measurer_->heightForWidth(measuredWidth_);
}

void InlineTranscriptList::remeasureAll() {
    // Set first, because measure() reads it. The lower limit of 1 covers a viewport narrower than
    // its padding.
    measuredWidth_ = std::max(contentWidth(), 1);
    heights_.resize(rows_.size());
    for (std::size_t i = 0; i < rows_.size(); ++i) heights_[i] = measure(rows_[i]);
    tops_.resize(heights_.size());
    recomputeTops(0);
}

// Rows before the given index must have valid tops, as each top builds on the one before. Heights
// of 40 and 60 give tops of 0 and 40 + kSpacing.
void InlineTranscriptList::recomputeTops(qsizetype from) {
    tops_.resize(heights_.size());
    for (std::size_t i = std::size_t(from); i < tops_.size(); ++i)
        tops_[i] = i == 0 ? 0 : tops_[i - 1] + heights_[i - 1] + kSpacing;
}

void InlineTranscriptList::rebuildSpeakerOrder() {
    speakerOrder_.clear();
    for (const TranscriptSegment& segment : rows_) noteSpeaker(segment.speaker);
}

void InlineTranscriptList::noteSpeaker(const QString& speaker) {
    // Numbers speakers from 0 by first appearance: rows by A, B, A give A 0 and B 1. A known
    // speaker keeps its number, so adding rows does not recolour the earlier ones.
    if (!speakerOrder_.contains(speaker)) speakerOrder_.insert(speaker, int(speakerOrder_.size()));
}

QColor InlineTranscriptList::colorOf(const TranscriptSegment& segment) const {
    // The list's own speakers, so the first-appearance rule of speakerColor decides.
    return speakerPalette()[std::size_t(speakerOrder_.value(segment.speaker)) % kSpeakerPaletteSize];
}

void InlineTranscriptList::updateScrollRange() {
    const int total = contentHeight();
    QScrollBar* bar = verticalScrollBar();
    bar->setPageStep(viewport()->height());
    // With 900 px of content in a 300 px viewport the value runs from 0 to 600; content that fits
    // gives an empty range.
    bar->setRange(0, std::max(0, total - viewport()->height()));
    // The list asks for its content's height until it meets the maximum, and scrolls from there
    // on. The parent layout is told only when this hint really changes.
    const int hint = std::min(total + 2 * frameWidth(), maximumHeight());
    if (hint != hintHeight_) {
        hintHeight_ = hint;
        updateGeometry();
    }
}

void InlineTranscriptList::layoutRows() {
    const int offset = verticalScrollBar()->value();
    const int visibleHeight = viewport()->height();
    const int width = std::max(contentWidth(), 1);

    // Empties the shown set while keeping the old one at hand, so that a row still in view gets
    // back the bubble it had.
    QHash<int64_t, TranscriptBubble*> previous = std::exchange(shown_, {});
    // The first row whose bottom edge is below the top of the view.
    auto it = std::upper_bound(tops_.begin(), tops_.end(), offset - kPadding);
    // Steps back to the last row starting at or above the view's top. With tops 0, 50, 120 and a
    // limit of 60 the search finds index 2, and the loop starts at 1, which may still reach into
    // view.
    std::size_t index = it == tops_.begin() ? 0 : std::size_t(it - tops_.begin() - 1);
    std::vector<TranscriptBubble*> duplicates;
    for (; index < tops_.size() && kPadding + tops_[index] < offset + visibleHeight; ++index) {
        const TranscriptSegment& segment = rows_[index];
        // The starting row can end above the view, with just the spacing below it at the top edge.
        if (kPadding + tops_[index] + heights_[index] <= offset) continue;
        TranscriptBubble* bubble = previous.take(segment.id);
        if (!bubble) bubble = takeSpare(segment);
        bubble->setSegment(segment);
        bubble->setColor(colorOf(segment));
        bubble->setGeometry(kPadding, kPadding + tops_[index] - offset, width, heights_[index]);
        bubble->show();
        // Ids are unique within a transcript; a repeated one still gets a bubble of its own.
        if (shown_.contains(segment.id))
            duplicates.push_back(bubble);
        else
            shown_.insert(segment.id, bubble);
    }
    // What is left belongs to rows that have gone or scrolled out of view, including bubbles that
    // measureShown() took for rows outside it; they return to the pool.
    for (TranscriptBubble* bubble : std::as_const(previous)) {
        bubble->hide();
        spare_.push_back(bubble);
    }
    for (TranscriptBubble* bubble : std::as_const(duplicatesShown_)) {
        if (std::find(duplicates.begin(), duplicates.end(), bubble) != duplicates.end()) continue;
        bubble->hide();
        spare_.push_back(bubble);
    }
    duplicatesShown_ = std::move(duplicates);
    bottomMarker_->setGeometry(kPadding, contentHeight() - kPadding - kBottomMarkerHeight - offset, width,
                               kBottomMarkerHeight);
}

void InlineTranscriptList::scheduleScrollToBottom() {
    // On the next turn of the event loop, after pending layouts have sized the list.
    QMetaObject::invokeMethod(
        this,
        [this] {
            // The maximum is read when the call runs, not when it was queued, so several updates
            // in one turn all end at the newest bottom.
            verticalScrollBar()->setValue(verticalScrollBar()->maximum());
            Q_EMIT scrolledToBottom();
        },
        Qt::QueuedConnection);
}

bool InlineTranscriptList::event(QEvent* event) {
    if (event->type() == QEvent::Paint) {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        QPainterPath shape;
        shape.addRoundedRect(QRectF(rect()), kCornerRadius, kCornerRadius);
        p.fillPath(shape, theme::controlBackground());
        // Handled completely here, so the base class paints nothing over the rounded shape. Paint
        // events of the viewport and the bubbles are separate and not affected.
        return true;
    }
    return QAbstractScrollArea::event(event);
}

void InlineTranscriptList::resizeEvent(QResizeEvent* event) {
    QAbstractScrollArea::resizeEvent(event);
    // A change of height alone keeps the measured rows, but the scroll range and the set of
    // visible rows still have to follow.
    if (measuredWidth_ != std::max(contentWidth(), 1)) remeasureAll();
    updateScrollRange();
    layoutRows();
}

void InlineTranscriptList::showEvent(QShowEvent* event) {
    QAbstractScrollArea::showEvent(event);
    // Only the first showing jumps to the end; hiding the list and showing it again keeps the
    // scroll position.
    if (shownOnce_) return;
    shownOnce_ = true;
    scheduleScrollToBottom();
}

// Nothing is shifted by the given distance: each bubble is placed anew from the scroll value,
// which also brings in and releases rows at the edges.
void InlineTranscriptList::scrollContentsBy(int, int) { layoutRows(); }

}  // namespace mr
