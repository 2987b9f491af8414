// The transcript list, its bubbles and the speaker colours, on the offscreen platform.

#include "ScreensTest.h"

#include "screens/InlineTranscriptList.h"
#include "screens/SpeakerColors.h"
#include "screens/TranscriptBubble.h"

#include <QApplication>
#include <QClipboard>
#include <QScrollBar>
#include <QSignalSpy>
#include <QVBoxLayout>

#include <cstdint>

namespace mr::test {
namespace {

using namespace Qt::StringLiterals;

// Without a name the speaker's id doubles as the display name. Colours go by the id, so tests that
// don't look at names can leave it out.
TranscriptSegment row(int64_t id, const QString& speaker, const QString& text, const QString& name = {}) {
    return {id, speaker, name.isEmpty() ? speaker : name, text, std::nullopt};
}

// The ids are the positions 0, 1, 2 and so on, since size() is read before the row is added.
QList<TranscriptSegment> rowsOf(const QStringList& speakers) {
    QList<TranscriptSegment> rows;
    for (const QString& speaker : speakers) rows.append(row(rows.size(), speaker, u"text"_s));
    return rows;
}

// Splits 0xRRGGBB into its bytes: 0x10B981 gives 16, 185, 129.
QColor rgb(unsigned value) { return QColor::fromRgb((value >> 16) & 0xFF, (value >> 8) & 0xFF, value & 0xFF); }

TEST(SpeakerColors, PaletteIsTheFifteenColoursInOrder) {
    const unsigned expected[] = {0x3B82F6, 0xEF4444, 0x10B981, 0xF59E0B, 0x8B5CF6, 0xEC4899, 0x06B6D4, 0xF97316,
                                 0x6366F1, 0x14B8A6, 0xE11D48, 0x84CC16, 0x0EA5E9, 0xA855F7, 0xD946EF};
    const auto& palette = speakerPalette();
    ASSERT_EQ(palette.size(), std::size(expected));
    for (std::size_t i = 0; i < palette.size(); ++i) {
        SCOPED_TRACE(i);
        // rgba() compares the channel values alone. QColor's own comparison also looks at the
        // colour model, which is why the next check needs the palette to hold RGB colours.
        EXPECT_EQ(palette[i].rgba(), rgb(expected[i]).rgba());
        EXPECT_EQ(palette[i], palette[i].toRgb());  // given as RGB, so it compares exactly
    }
    EXPECT_EQ(&speakerPalette(), &palette);  // built once
    // Anything but letters and digits is trimmed from both ends before the hex is read.
    EXPECT_EQ(paletteColor(u"  #10b981;"), rgb(0x10B981));
    EXPECT_EQ(paletteColor(u"0EA5E9"), rgb(0x0EA5E9));
}

TEST(SpeakerColors, UniqueSpeakersInOrderOfFirstAppearance) {
    // Names are compared with regard to case, so "b" and "B" are two speakers, and a repeat does
    // not move a speaker from its first place.
    EXPECT_EQ(uniqueSpeakers(rowsOf({u"b"_s, u"a"_s, u"B"_s, u"b"_s, u"a"_s})),
              (QStringList{u"b"_s, u"a"_s, u"B"_s}));
    EXPECT_TRUE(uniqueSpeakers({}).isEmpty());
}

// Three rules in order of precedence: a speaker found in the rows gets its place among the unique
// speakers, one not found but written as a decimal integer gets its magnitude, and anything else
// gets its hash. Each is taken modulo the 15 colours.
TEST(SpeakerColors, IndexRules) {
    QStringList sixteen;
    // One speaker more than there are colours, speaker_0 to speaker_15, so that the last one wraps
    // round to index 0.
    for (int i = 0; i < 16; ++i) sixteen << u"speaker_%1"_s.arg(i);
    // The hash rule, computed independently: the magnitude of the hash as a signed value.
    const auto hashIndex = [](const QString& s) {
        const auto h = static_cast<int64_t>(qHash(s));
        // The negation is done on the unsigned value, because the smallest signed value has no
        // positive counterpart and negating it would overflow. For h = -17 this gives 17, and
        // index 2.
        const uint64_t magnitude = h < 0 ? ~static_cast<uint64_t>(h) + 1 : static_cast<uint64_t>(h);
        return std::size_t(magnitude % 15);
    };
    struct Case {
        QString speaker;
        QStringList speakers;  // of the list's rows
        std::size_t index;
    };
    // The two large numbers can be checked by hand: 2^4 is 1 modulo 15, so 2^63 = 2^(4*15+3)
    // leaves 2^3 = 8, and 2^63 - 1 leaves 7. One step beyond the signed 64-bit range, the same
    // digits without the minus sign fall to the hash rule.
    const Case cases[] = {
        // Order of first appearance, not the numbers.
        {u"2"_s, {u"2"_s, u"0"_s, u"2"_s, u"1"_s}, 0},
        {u"0"_s, {u"2"_s, u"0"_s, u"2"_s, u"1"_s}, 1},
        {u"1"_s, {u"2"_s, u"0"_s, u"2"_s, u"1"_s}, 2},
        {u"you"_s, {u"you"_s, u"you"_s}, 0},
        {u"speaker_15"_s, sixteen, 0},  // the sixteenth starts the palette again
        {u"speaker_14"_s, sixteen, 14},
        // Not in the list: a decimal integer by its magnitude.
        {u"17"_s, {u"a"_s}, 2},
        {u"-17"_s, {u"a"_s}, 2},
        {u"+17"_s, {}, 2},
        {u"-0"_s, {}, 0},
        {u"9223372036854775807"_s, {}, 7},    // (2^63 - 1) mod 15
        {u"-9223372036854775808"_s, {}, 8},   // 2^63 mod 15, without overflow
        // Not decimal integers (or out of range): the hash.
        {u"9223372036854775808"_s, {}, hashIndex(u"9223372036854775808"_s)},
        {u"1 7"_s, {}, hashIndex(u"1 7"_s)},
        {u" 17"_s, {}, hashIndex(u" 17"_s)},
        {u"17a"_s, {}, hashIndex(u"17a"_s)},
        {u"+-1"_s, {}, hashIndex(u"+-1"_s)},
        {u"-"_s, {}, hashIndex(u"-"_s)},
        {u"١٧"_s, {}, hashIndex(u"١٧"_s)},  // Arabic-Indic digits are not 0-9
        {u""_s, {}, hashIndex(u""_s)},
        {u"Alice"_s, {u"Bob"_s}, hashIndex(u"Alice"_s)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.speaker.toStdString());
        const QList<TranscriptSegment> rows = rowsOf(c.speakers);
        EXPECT_EQ(speakerColorIndex(c.speaker, rows), c.index);
        EXPECT_EQ(speakerColor(c.speaker, rows), speakerPalette()[c.index]);
    }
}

// The key is the row count, the last row's id and the last row's text, joined by "|". Earlier rows
// don't enter it, so editing them leaves it unchanged. A "|" within the text is not escaped; the
// key is compared as a whole and need not be split again.
TEST(InlineTranscriptListTest, ScrollTrigger) {
    EXPECT_EQ(InlineTranscriptList::scrollTrigger({}), u"empty"_s);
    EXPECT_EQ(InlineTranscriptList::scrollTrigger({row(3, u"a"_s, u"x"_s), row(7, u"b"_s, u"hi"_s)}), u"2|7|hi"_s);
    EXPECT_EQ(InlineTranscriptList::scrollTrigger({row(-1, u"a"_s, u"a|b"_s)}), u"1|-1|a|b"_s);
    EXPECT_EQ(InlineTranscriptList::scrollTrigger({row(0, u"a"_s, u""_s)}), u"1|0|"_s);
}

// A shown list in a window, as the card and the panel hold it.
struct ShownList {
    // The window is a member and the parent of the list, so it deletes the list. Members go in
    // reverse order, so the spy is gone before the list it watches.
    explicit ShownList(const QList<TranscriptSegment>& rows = {}, bool expanded = false, int width = 360) {
        auto* layout = new QVBoxLayout(&window);
        layout->setContentsMargins(0, 0, 0, 0);
        list = new InlineTranscriptList(rows, expanded, &window);
        // Connected before show(), or the scroll of the first showing could be missed.
        scrolls = std::make_unique<QSignalSpy>(list, &InlineTranscriptList::scrolledToBottom);
        layout->addWidget(list);
        // The stretch takes the rest of the 600 pixels, so that the list keeps the height it asks
        // for and the tests can measure it.
        layout->addStretch(1);
        window.resize(width, 600);
        window.show();
        // EXPECT rather than ASSERT, since a fatal assertion returns from the function and cannot
        // be used in a constructor.
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&window));
        drain();
    }
    // findChildren() also returns hidden bubbles, hence the filter. The order is that of the child
    // widgets, which need not be the order of the rows.
    QList<TranscriptBubble*> bubbles() const {
        QList<TranscriptBubble*> visible;
        for (TranscriptBubble* b : list->viewport()->findChildren<TranscriptBubble*>())
            if (b->isVisible()) visible << b;
        return visible;
    }
    QScrollBar* bar() const { return list->verticalScrollBar(); }

    QWidget window;
    InlineTranscriptList* list = nullptr;
    std::unique_ptr<QSignalSpy> scrolls;  // from before the first showing
};

// Ids run from 0 to count - 1, so the last row of 3000 is found under id 2999. Three speakers take
// turns.
QList<TranscriptSegment> manyRows(int count) {
    QList<TranscriptSegment> rows;
    for (int i = 0; i < count; ++i)
        rows.append(row(i, u"speaker_%1"_s.arg(i % 3), u"Row %1 says something about the plan"_s.arg(i)));
    return rows;
}

TEST(InlineTranscriptListTest, EmptyListShowsOnlyTheBottomMarker) {
    ShownList shown;
    EXPECT_EQ(shown.list->scrollTrigger(), u"empty"_s);
    EXPECT_TRUE(shown.bubbles().isEmpty());
    auto* marker = shown.list->viewport()->findChild<QWidget*>(InlineTranscriptList::kBottomMarkerName);
    ASSERT_NE(marker, nullptr);
    EXPECT_EQ(marker->height(), 1);
    EXPECT_EQ(marker->y(), InlineTranscriptList::kPadding);
    // With a padding of 10 this is 21: the marker's single pixel and the space above and below it.
    EXPECT_EQ(shown.list->height(), 2 * InlineTranscriptList::kPadding + 1);
}

// The steps share one list and one set of rows, and each starts from what the one before left, so
// their order matters. Appending takes the scroll key from "40|39|..." to "41|40|new row";
// removing that row takes it back, which counts as a change too.
TEST(InlineTranscriptListTest, ScrollsOnceForEachAppendGrowthAndToggle) {
    QList<TranscriptSegment> rows = manyRows(40);
    ShownList shown(rows);
    QSignalSpy& scrolls = *shown.scrolls;
    ASSERT_TRUE(waitFor([&] { return scrolls.size() == 1; }));  // the first showing
    // The rows must overflow the list. With nothing to scroll, the position checks below would
    // hold whatever the list did.
    ASSERT_GT(shown.bar()->maximum(), 0);
    EXPECT_EQ(shown.bar()->value(), shown.bar()->maximum());

    struct Step {
        const char* what;
        std::function<void()> change;
        int scrolls;
    };
    const Step steps[] = {
        {"append a row", [&] { rows.append(row(40, u"speaker_1"_s, u"new row"_s)); shown.list->setSegments(rows); }, 1},
        {"grow the last row", [&] { rows.last().text += u" and more words that wrap onto another line or two"_s;
                                     shown.list->setSegments(rows); }, 1},
        {"edit an earlier row", [&] { rows[3].text = u"changed"_s; shown.list->setSegments(rows); }, 0},
        {"relabel an earlier row", [&] { rows[5].displayName = u"Dana"_s; shown.list->setSegments(rows); }, 0},
        {"the same rows again", [&] { shown.list->setSegments(rows); }, 0},
        {"expand", [&] { shown.list->setExpanded(true); }, 1},
        {"expand again", [&] { shown.list->setExpanded(true); }, 0},
        {"collapse", [&] { shown.list->setExpanded(false); }, 1},
        {"remove the last row", [&] { rows.removeLast(); shown.list->setSegments(rows); }, 1},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        shown.bar()->setValue(0);  // the user scrolled up
        // Drops the signals of earlier steps, so that the count belongs to this step alone.
        scrolls.clear();
        step.change();
        EXPECT_EQ(scrolls.size(), 0);  // never at once: on the next turn of the event loop
        drain();
        EXPECT_EQ(scrolls.size(), step.scrolls);
        // A step that does not scroll must also leave the user's position at the top, not merely
        // keep the signal quiet.
        EXPECT_EQ(shown.bar()->value(), step.scrolls ? shown.bar()->maximum() : 0);
    }
}

TEST(InlineTranscriptListTest, HeightFollowsTheRowsUpToItsMaximum) {
    ShownList shown({row(0, u"a"_s, u"one short row"_s)});
    const int oneRow = shown.list->height();
    // The right side is the height of an empty list, so the row itself must add to it.
    EXPECT_GT(oneRow, 2 * InlineTranscriptList::kPadding + 1);
    EXPECT_LT(oneRow, InlineTranscriptList::kCollapsedMaxHeight);

    // Sixty rows are more than either maximum can show, so the height must equal the limit
    // exactly, first collapsed, then expanded, then collapsed again.
    shown.list->setSegments(manyRows(60));
    drain();
    EXPECT_EQ(shown.list->height(), InlineTranscriptList::kCollapsedMaxHeight);
    shown.list->setExpanded(true);
    drain();
    EXPECT_EQ(shown.list->height(), InlineTranscriptList::kExpandedMaxHeight);
    shown.list->setExpanded(false);
    drain();
    EXPECT_EQ(shown.list->height(), InlineTranscriptList::kCollapsedMaxHeight);
}

TEST(InlineTranscriptListTest, RowsKeepTheirPlaceAndBubbleWhileTheLastGrows) {
    QList<TranscriptSegment> rows = {row(10, u"1"_s, u"first"_s), row(11, u"2"_s, u"second"_s),
                                     row(12, u"1"_s, u"third"_s)};
    ShownList shown(rows, true);
    TranscriptBubble* first = shown.list->bubbleFor(10);
    TranscriptBubble* second = shown.list->bubbleFor(11);
    TranscriptBubble* last = shown.list->bubbleFor(12);
    ASSERT_TRUE(first && second && last);
    const QRect firstGeometry = first->geometry();
    const QRect secondGeometry = second->geometry();
    const int lastHeight = last->height();
    // The selection serves as a marker on the second bubble: a bubble built anew would not have
    // it.
    second->textLabel()->setSelection(0, 3);

    rows.last().text = u"third, now long enough to wrap over several lines of the list because the speaker "
                       u"kept talking for a while about the plan for next week"_s;
    shown.list->setSegments(rows);
    drain();
    // Compared by pointer: the same widgets must serve the same ids, the growing row included.
    EXPECT_EQ(shown.list->bubbleFor(10), first);
    EXPECT_EQ(shown.list->bubbleFor(11), second);
    EXPECT_EQ(shown.list->bubbleFor(12), last);
    EXPECT_EQ(first->geometry(), firstGeometry);
    EXPECT_EQ(second->geometry(), secondGeometry);
    EXPECT_GT(last->height(), lastHeight + 20);  // two more lines at least
    EXPECT_EQ(last->textLabel()->text(), rows.last().text);
    EXPECT_EQ(second->textLabel()->selectedText(), u"sec"_s);  // an unchanged row is left alone
    // Bubbles stack with 4 between them and 10 around.
    EXPECT_EQ(first->y(), InlineTranscriptList::kPadding);
    // QRect::bottom() is the last pixel inside the rectangle, hence the + 1. A first bubble at y =
    // 10 with height 30 has its bottom at 39, so the second starts at 39 + 1 + 4 = 44.
    EXPECT_EQ(second->y(), first->geometry().bottom() + 1 + InlineTranscriptList::kSpacing);
    EXPECT_EQ(first->x(), InlineTranscriptList::kPadding);
    EXPECT_EQ(first->width(), shown.list->viewport()->width() - 2 * InlineTranscriptList::kPadding);
    // Each bubble gets its measured height: the label shows all of its text.
    EXPECT_GE(last->textLabel()->height(), last->textLabel()->heightForWidth(last->textLabel()->width()));
}

TEST(InlineTranscriptListTest, OnlyRowsInViewHaveBubbles) {
    QList<TranscriptSegment> rows = manyRows(3000);
    ShownList shown(rows);
    const auto inView = shown.bubbles();
    EXPECT_GT(inView.size(), 2);
    // This count includes hidden bubbles, so it limits what 3000 rows may cost in widgets, not
    // just what is visible.
    EXPECT_LT(shown.list->viewport()->findChildren<TranscriptBubble*>().size(), 30);
    // Scrolled to the newest row: the last row's bubble is in view at the bottom.
    TranscriptBubble* last = shown.list->bubbleFor(2999);
    ASSERT_NE(last, nullptr);
    EXPECT_LE(last->geometry().bottom(), shown.list->viewport()->height());

    shown.bar()->setValue(0);
    // There is no drain() after moving the bar: the bubbles for the new position must exist as
    // soon as setValue() returns.
    ASSERT_NE(shown.list->bubbleFor(0), nullptr);
    EXPECT_EQ(shown.list->bubbleFor(2999), nullptr);
    EXPECT_EQ(shown.list->bubbleFor(0)->textLabel()->text(), rows[0].text);
    // Counted again after the jump from one end to the other, so that bubbles of the old position
    // don't pile up.
    EXPECT_LT(shown.list->viewport()->findChildren<TranscriptBubble*>().size(), 30);

    // A new list from the start (a new recording) replaces the rows.
    shown.list->setSegments({row(0, u"x"_s, u"fresh"_s)});
    drain();
    // Id 0 was in the old list as well, so the text checked next must come from the new row and
    // not from a bubble kept for that id. The assertion also guards front(), which needs a
    // non-empty list.
    ASSERT_EQ(shown.bubbles().size(), 1);
    EXPECT_EQ(shown.bubbles().front()->textLabel()->text(), u"fresh"_s);
    EXPECT_EQ(shown.bar()->maximum(), 0);
}

TEST(InlineTranscriptListTest, BubblesAreColouredByFirstAppearance) {
    QList<TranscriptSegment> rows;
    // First appearance gives "2" index 0, "0" index 1 and "1" index 2. Row 3 belongs to speaker
    // "1" and so gets the third colour, 0x10B981.
    for (const QString& s : {u"2"_s, u"0"_s, u"2"_s, u"1"_s, u"0"_s}) rows.append(row(rows.size(), s, u"t"_s));
    ShownList shown(rows, true);
    for (const TranscriptSegment& r : rows) {
        SCOPED_TRACE(r.id);
        ASSERT_NE(shown.list->bubbleFor(r.id), nullptr);
        EXPECT_EQ(shown.list->bubbleFor(r.id)->color(), speakerColor(r.speaker, rows));
    }
    EXPECT_EQ(shown.list->bubbleFor(3)->color(), rgb(0x10B981));
    // Without the first rows, speaker "0" appears first.
    rows.removeFirst();
    // The remaining rows keep their ids 1 to 4, but the speakers now appear as "0", "2", "1". Rows
    // that did not change themselves must therefore be recoloured: row 1 goes from the second
    // colour to the first, row 2 the other way.
    shown.list->setSegments(rows);
    EXPECT_EQ(shown.list->bubbleFor(1)->color(), rgb(0x3B82F6));
    EXPECT_EQ(shown.list->bubbleFor(2)->color(), rgb(0xEF4444));
    // The preview's rows are all "you": all in the first colour.
    shown.list->setSegments({row(0, u"you"_s, u"a"_s, u"You"_s), row(1, u"you"_s, u"b"_s, u"You"_s)});
    EXPECT_EQ(shown.list->bubbleFor(0)->color(), rgb(0x3B82F6));
    EXPECT_EQ(shown.list->bubbleFor(1)->color(), rgb(0x3B82F6));
}

TEST(TranscriptBubbleTest, PlainSelectableWrappingTextWithAccessibleNames) {
    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    const QString text = u"<b>not bold</b> and a sentence long enough to need more than one line at this width"_s;
    // The text carries markup on purpose: a label that guessed the format would take it as rich
    // text and swallow the tags.
    auto* bubble = new TranscriptBubble(row(1, u"speaker_2"_s, text, u"Speaker 2"_s), rgb(0xEF4444), &window);
    layout->addWidget(bubble);
    window.resize(220, 200);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    drain();

    EXPECT_EQ(bubble->nameLabel()->text(), u"Speaker 2"_s);
    EXPECT_EQ(bubble->nameLabel()->accessibleName(), u"Speaker: Speaker 2"_s);
    EXPECT_EQ(bubble->textLabel()->accessibleName(), u"Speaker 2 said: "_s + text);
    EXPECT_EQ(bubble->accessibleName(), u"Speaker: Speaker 2, Speaker 2 said: "_s + text);
    EXPECT_EQ(bubble->textLabel()->textFormat(), Qt::PlainText);
    EXPECT_EQ(bubble->nameLabel()->textFormat(), Qt::PlainText);
    EXPECT_EQ(bubble->nameLabel()->palette().color(QPalette::WindowText), rgb(0xEF4444));
    EXPECT_EQ(bubble->nameLabel()->font().pixelSize(), 10);
    EXPECT_TRUE(bubble->nameLabel()->font().bold());
    EXPECT_EQ(bubble->textLabel()->font().pixelSize(), 12);
    // Wraps: taller at a narrow width than at a wide one.
    EXPECT_GT(bubble->heightForWidth(200), bubble->heightForWidth(2000));

    // Selectable and copyable.
    QLabel* label = bubble->textLabel();
    EXPECT_TRUE(label->textInteractionFlags() & Qt::TextSelectableByMouse);
    // The click comes before the selection, because a click clears a selection. It also lets the
    // label take the focus before the copy key is sent.
    QTest::mouseClick(label, Qt::LeftButton, {}, QPoint(2, 2));
    // Fourteen characters with the tags counted: 3 for the opening tag, 8 for the words and 3 of
    // the closing tag's 4. Rich text would give a different selection.
    label->setSelection(0, 14);
    EXPECT_EQ(label->selectedText(), u"<b>not bold</b"_s);
    // Emptied first, so that text left from earlier cannot pass for the copy.
    QApplication::clipboard()->clear();
    QTest::keyClick(label, Qt::Key_C, Qt::ControlModifier);
    EXPECT_EQ(QApplication::clipboard()->text(), u"<b>not bold</b"_s);

    // A new segment must renew the accessible names along with the visible text; both contain the
    // speaker's name, and one also the text.
    bubble->setSegment(row(1, u"speaker_2"_s, u"short"_s, u"Maria"_s));
    EXPECT_EQ(bubble->nameLabel()->accessibleName(), u"Speaker: Maria"_s);
    EXPECT_EQ(bubble->textLabel()->accessibleName(), u"Maria said: short"_s);
}

TEST(InlineTranscriptListTest, ScreenshotOfThreeSpeakers) {
    const QList<TranscriptSegment> rows = {
        row(0, u"speaker_0"_s, u"Good morning, everyone. Let's start with the release plan for next week."_s,
            u"Alice"_s),
        row(1, u"speaker_1"_s, u"The build is green, and the installer passed on all three test machines."_s,
            u"Bob"_s),
        row(2, u"speaker_2"_s, u"Great. I'll write the notes."_s, u"Speaker 3"_s),
        row(3, u"speaker_0"_s, u"Then we ship on Tuesday."_s, u"Alice"_s),
    };
    ShownList shown(rows, true, 380);
    QWidget& window = shown.window;
    window.layout()->setContentsMargins(16, 16, 16, 16);
    // A fixed background colour keeps the picture independent of the platform's own palette.
    QPalette pal = window.palette();
    pal.setColor(QPalette::Window, QColor(236, 236, 236));
    window.setPalette(pal);
    window.setAutoFillBackground(true);
    drain();
    // The 32 are the top and bottom margins of 16. The side margins narrow the list and may wrap
    // its text differently, so the events are drained before its size hint is read.
    window.resize(380, shown.list->sizeHint().height() + 32);
    drain();
    EXPECT_EQ(shown.bubbles().size(), 4);
    EXPECT_EQ(shown.bar()->maximum(), 0);  // the list is as tall as its rows
    saveScreenshot(&window, u"transcript-list-three-speakers"_s);
}

}  // namespace
}  // namespace mr::test
