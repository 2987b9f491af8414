#pragma once

#include <QColor>
#include <QLabel>
#include <QWidget>

#include "transcription/TranscriptSegment.h"

namespace mr {

// One transcript row: the speaker's name beside a bar in the speaker's colour,
// and below it what was said, wrapping and selectable. Both texts are plain
// text (never markup), whatever the source sends. Main thread only.
class TranscriptBubble : public QWidget {
    Q_OBJECT
public:
    TranscriptBubble(const TranscriptSegment& segment, const QColor& color, QWidget* parent = nullptr);

    // Both leave the widget alone when nothing shown changes (a selection survives).
    void setSegment(const TranscriptSegment& segment);
    void setColor(const QColor& color);

    const TranscriptSegment& segment() const { return segment_; }
    QColor color() const { return color_; }
    QLabel* nameLabel() const { return name_; }
    QLabel* textLabel() const { return text_; }

    // The accessible texts: "Speaker: <name>" and "<name> said: <text>".
    static QString speakerAccessibleName(const QString& displayName);
    static QString spokenAccessibleName(const QString& displayName, const QString& text);

private:
    void updateTexts();

    TranscriptSegment segment_;
    QColor color_;
    QWidget* bar_;
    QLabel* name_;
    QLabel* text_;
};

}  // namespace mr
