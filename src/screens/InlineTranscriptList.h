#pragma once

#include <QAbstractScrollArea>
#include <QHash>
#include <QList>
#include <QString>
#include <span>
#include <vector>

#include "screens/TranscriptBubble.h"
#include "transcription/TranscriptSegment.h"

namespace mr {

// The scrolling list of a live transcript: one speaker-coloured bubble per row,
// kept scrolled to the newest row. Main thread only.
//
// A meeting's transcript reaches thousands of rows, so the list never rebuilds
// itself: setSegments() compares the new rows with the shown ones, measures only
// rows that are new or changed, and bubbles exist only for the rows in view
// (each keyed by its row's id, so a growing last row leaves the others in place).
class InlineTranscriptList : public QAbstractScrollArea {
    Q_OBJECT
public:
    static constexpr int kExpandedMaxHeight = 400;
    static constexpr int kCollapsedMaxHeight = 220;
    static constexpr int kSpacing = 4;
    static constexpr int kPadding = 10;
    static constexpr int kBottomMarkerHeight = 1;
    static constexpr qreal kCornerRadius = 12;
    static inline const QString kBottomMarkerName = QStringLiteral("transcript-bottom");

    explicit InlineTranscriptList(QWidget* parent = nullptr);
    InlineTranscriptList(const QList<TranscriptSegment>& segments, bool isExpanded, QWidget* parent = nullptr);
    ~InlineTranscriptList() override;

    void setSegments(const QList<TranscriptSegment>& segments);
    void setExpanded(bool isExpanded);
    // A copy: the list keeps rows of its own, so the caller's list stays unshared and
    // its next append does not copy every row.
    QList<TranscriptSegment> segments() const { return {rows_.begin(), rows_.end()}; }
    bool isExpanded() const { return expanded_; }

    // "empty", or "<count>|<last id>|<last text>": changes with every added or
    // removed row and every change of the last row's text.
    QString scrollTrigger() const;
    static QString scrollTrigger(const QList<TranscriptSegment>& segments);

    // The bubble of a row while it is in view, else null.
    TranscriptBubble* bubbleFor(int64_t id) const { return shown_.value(id, nullptr); }
    // A row's top edge within the scrolled content.
    int rowTop(qsizetype index) const;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

Q_SIGNALS:
    // After each scroll to the newest row (one per appended row, change of the
    // last row's text, expand toggle, and the first showing).
    void scrolledToBottom();

protected:
    bool event(QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void scrollContentsBy(int dx, int dy) override;

private:
    void applySegments(const QList<TranscriptSegment>& next);
    int contentWidth() const;
    int contentHeight() const;
    int measure(const TranscriptSegment& segment) const;
    int measureShown(const TranscriptSegment& segment);
    TranscriptBubble* takeSpare(const TranscriptSegment& segment);
    void remeasureAll();
    void recomputeTops(qsizetype from);
    void rebuildSpeakerOrder();
    void noteSpeaker(const QString& speaker);
    QColor colorOf(const TranscriptSegment& segment) const;
    void updateScrollRange();
    void layoutRows();
    void scheduleScrollToBottom();

    std::vector<TranscriptSegment> rows_;
    bool expanded_ = false;
    bool shownOnce_ = false;
    int measuredWidth_ = -1;
    std::vector<int> heights_;  // per row, at measuredWidth_
    std::vector<int> tops_;     // per row, from the top of the first row
    QHash<QString, int> speakerOrder_;
    QHash<int64_t, TranscriptBubble*> shown_;
    std::vector<TranscriptBubble*> duplicatesShown_;  // bubbles of repeated ids, in view
    std::vector<TranscriptBubble*> spare_;
    TranscriptBubble* measurer_;
    QWidget* bottomMarker_;
    int hintHeight_ = 0;
};

}  // namespace mr
