/*
 * Feeds JSON text to the message decoder and compares the events it emits and the lines it logs
 * with exact expectations. A table covers single messages, each on a fresh harness, while a
 * separate test sends a series through one decoder to show the partial text it keeps per speaker
 * between messages. The harness catches events through the decoder's callback and log lines
 * through the process's log tap, which it puts back when it is destroyed. A last test checks how
 * long texts are shortened for the log.
 */
#include <gtest/gtest.h>

#include <QStringList>
#include <mutex>
#include <vector>

#include "platform/Log.h"
#include "transcription/ServerMessageDecoder.h"

using mr::LiveTranscriptEvent;
using E = mr::LiveTranscriptEvent;

namespace {

// Collects what the decoder emits and logs.
struct DecoderHarness {
    // Declared before the decoder, whose callback appends here, so the list exists before the
    // decoder does and is destroyed after it.
    std::vector<LiveTranscriptEvent> events;
    QStringList logs;
    // The callback holds this harness's address, as does the log tap, so a harness must not be
    // copied or moved.
    mr::ServerMessageDecoder decoder{[this](const LiveTranscriptEvent& e) { events.push_back(e); }};
    mr::LogTap previous;

    DecoderHarness() {
        // The tap is shared by the whole process. Harnesses that overlap in time have to be
        // destroyed in reverse order, or an older tap would be put back too early.
        previous = mr::setLogTap([this](const QString& line) { logs << line; });
    }
    ~DecoderHarness() { mr::setLogTap(previous); }

    void feed(const QString& text) { decoder.handleServerMessage(text); }
};

// Turns events into one line of text, so a failed comparison shows readable messages instead of
// raw objects.
QString describeAll(const std::vector<LiveTranscriptEvent>& events) {
    QStringList out;
    for (const auto& e : events) out << mr::describe(e);
    return out.join(" | ");
}

struct Case {
    const char* name;
    QString message;
    std::vector<LiveTranscriptEvent> events;
    // An empty list is an expectation too: the message must log nothing.
    QStringList logs;  // exact lines, in order
};

// Longer than the 200 characters that the log keeps, so the cut is visible.
const QString kLong = QString(250, u'x');

// The rows also fix how forms rank. A type given as text decides first; a number there is ignored,
// and the token list is used. "tokens" wins over "fw", which steps in when "tokens" is missing or
// holds no objects. An error takes "message" if it is text, then "detail", then "Unknown error". A
// names message with one value that is not text is dropped whole.
std::vector<Case> cases() {
    // Two rows need care when edited. In the long object, the 200 logged characters are the 6 of
    // the opening {"a":" and then 194 of the x's. Where one message holds a final token and a
    // later partial one, the partial event comes out first, whatever their order in the list.
    return {
        {"session_started",
         R"({"type":"session_started","transcription_id":"t-42"})",
         {E::connected("t-42")},
         {"🌐 ✅ Session started, transcription_id=t-42"}},
        {"connected without id",
         R"({"type":"connected"})",
         {E::connected("")},
         {"🌐 ✅ Session started, transcription_id="}},
        {"segment full",
         R"({"type":"segment","speaker":"speaker_1","text":"Hi","start_ms":100,"end_ms":900,"is_final":true})",
         {E::segment("speaker_1", "Hi", 100, 900, true)},
         {}},
        {"segment defaults", R"({"type":"segment"})", {E::segment("unknown", "", 0, 0, false)}, {}},
        {"segment wrong member types take defaults",
         R"({"type":"segment","speaker":7,"text":["a"],"start_ms":"5","end_ms":1.5,"is_final":1})",
         {E::segment("unknown", "", 0, 0, false)},
         {}},
        {"partial", R"({"type":"partial","text":"Hel","speaker":"you"})", {E::partial("Hel", "you")}, {}},
        {"partial defaults", R"({"type":"partial"})", {E::partial("", "unknown")}, {}},
        {"speaker_names",
         R"({"type":"speaker_names","names":{"speaker_1":"Ada","speaker_2":"Linus"}})",
         {E::speakerNames({{"speaker_1", "Ada"}, {"speaker_2", "Linus"}})},
         {}},
        {"speaker_names with a number",
         R"({"type":"speaker_names","names":{"speaker_1":"Ada","speaker_2":3}})",
         {},
         {}},
        {"speaker_names missing", R"({"type":"speaker_names"})", {}, {}},
        {"status", R"({"type":"status","status":"processing"})", {E::status("processing")}, {"🌐 Status: processing"}},
        {"status empty", R"({"type":"status","status":""})", {}, {"🌐 Status: "}},
        {"status missing", R"({"type":"status"})", {}, {"🌐 Status: "}},
        {"keepalive bare", R"({"type":"keepalive"})", {}, {}},
        {"keepalive with status", R"({"type":"keepalive","status":"listening"})", {E::status("listening")}, {}},
        {"error message",
         R"({"type":"error","message":"Quota exceeded","detail":"ignored"})",
         {E::error("Quota exceeded")},
         {"🌐 ❌ Server error: Quota exceeded"}},
        {"error detail only",
         R"({"type":"error","detail":"Bad audio"})",
         {E::error("Bad audio")},
         {"🌐 ❌ Server error: Bad audio"}},
        {"error message not text",
         R"({"type":"error","message":5,"detail":"Bad audio"})",
         {E::error("Bad audio")},
         {"🌐 ❌ Server error: Bad audio"}},
        {"error bare", R"({"type":"error"})", {E::error("Unknown error")}, {"🌐 ❌ Server error: Unknown error"}},
        {"unknown type", R"({"type":"Segment"})", {}, {"🌐 ⚠️ Unknown message type: Segment"}},
        {"finished", R"({"finished":true})", {E::status("completed")}, {}},
        {"finished false",
         R"({"finished":false})",
         {},
         {R"(🌐 ⚠️ Unrecognized server message: {"finished":false})"}},
        {"finished not a boolean",
         R"({"finished":"true"})",
         {},
         {R"(🌐 ⚠️ Unrecognized server message: {"finished":"true"})"}},
        {"object of no known form", R"({"hello":1})", {}, {R"(🌐 ⚠️ Unrecognized server message: {"hello":1})"}},
        {"not json", "not json", {}, {"🌐 ⚠️ Unparseable server message: not json"}},
        {"top level array", "[1,2]", {}, {"🌐 ⚠️ Unparseable server message: [1,2]"}},
        {"long unparseable text cut to 200",
         kLong,
         {},
         {"🌐 ⚠️ Unparseable server message: " + QString(200, u'x')}},
        {"long unrecognized object cut to 200",
         R"({"a":")" + kLong + R"("})",
         {},
         {"🌐 ⚠️ Unrecognized server message: " + QString(R"({"a":")" + kLong).left(200)}},
        {"type number with tokens is a token message",
         R"({"type":3,"tokens":[{"text":"Hi","speaker":"1","is_final":true,"start_ms":5,"end_ms":9}]})",
         {E::segment("1", "Hi", 5, 9, true)},
         {}},
        {"two final tokens join, last times win",
         R"({"tokens":[{"text":"Hello","speaker":"1","is_final":true,"start_ms":100,"end_ms":400},
                       {"text":" world","speaker":"1","is_final":true,"start_ms":450,"end_ms":900}]})",
         {E::segment("1", "Hello world", 450, 900, true)},
         {}},
        {"short keys",
         R"({"tokens":[{"text":"Ja","spk":"2","f":true,"s":10,"e":20}]})",
         {E::segment("2", "Ja", 10, 20, true)},
         {}},
        {"long keys win over short ones",
         R"({"tokens":[{"text":"Ja","speaker":"3","spk":"2","is_final":true,"f":false,"start_ms":1,"s":10,"end_ms":2,"e":20}]})",
         {E::segment("3", "Ja", 1, 2, true)},
         {}},
        {"token without speaker is speaker 0", R"({"tokens":[{"text":"Hm"}]})", {E::partial("Hm", "0")}, {}},
        {"end marker and empty texts produce nothing",
         R"({"tokens":[{"text":"<end>","is_final":true},{"text":"","is_final":true},{"speaker":"1"}]})",
         {},
         {}},
        {"partials precede segments",
         R"({"tokens":[{"text":"Done","speaker":"1","is_final":true},{"text":"Wa","speaker":"2"}]})",
         {E::partial("Wa", "2"), E::segment("1", "Done", 0, 0, true)},
         {}},
        {"fw when tokens missing",
         R"({"fw":[{"text":"Yo","spk":"4","f":true}]})",
         {E::segment("4", "Yo", 0, 0, true)},
         {}},
        {"fw when tokens not a list of objects",
         R"({"tokens":["x"],"fw":[{"text":"Yo","spk":"4","f":true}]})",
         {E::segment("4", "Yo", 0, 0, true)},
         {}},
        {"tokens win over fw",
         R"({"tokens":[{"text":"A","speaker":"1","is_final":true}],"fw":[{"text":"B","spk":"2","f":true}]})",
         {E::segment("1", "A", 0, 0, true)},
         {}},
        {"token list of no objects produces nothing", R"({"tokens":"nope"})", {}, {}},
    };
}

}  // namespace

TEST(ServerMessageDecoderTest, MessagesProduceTheirEventsAndLogLines) {
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        // A new decoder per case, so that partial text left by one row cannot leak into the next.
        DecoderHarness h;
        h.feed(c.message);
        EXPECT_EQ(describeAll(h.events), describeAll(c.events));
        // The line above gives the readable difference; this one compares the events themselves
        // and would catch a field that the description leaves out.
        EXPECT_TRUE(h.events == c.events);
        EXPECT_EQ(h.logs, c.logs);
    }
}

TEST(ServerMessageDecoderTest, TokenStreamAccumulatesPartialsPerSpeakerAcrossMessages) {
    DecoderHarness h;
    h.feed(R"({"tokens":[{"text":"Hel","speaker":"1"}]})");
    // "Hello" begins with the stored "Hel", so it replaces it. Appending would give "HelHello".
    // Speaker 2 gets a separate buffer.
    h.feed(R"({"tokens":[{"text":"Hello","speaker":"1"},{"text":"Ja","speaker":"2"}]})");
    // " there" does not begin with "Hello", so it is appended and the partial event carries the
    // whole text, "Hello there".
    h.feed(R"({"tokens":[{"text":" there","speaker":"1"}]})");
    // A final token of speaker 1 ends its partial; speaker 2 keeps accumulating.
    h.feed(R"({"tokens":[{"text":"Hello there","speaker":"1","is_final":true},{"text":" ja","speaker":"2"}]})");
    // Speaker 1's buffer was emptied by the final token before, so this gives "Next" and not
    // "Hello thereNext".
    h.feed(R"({"tokens":[{"text":"Next","speaker":"1"}]})");

    // The fourth message yields speaker 2's partial before speaker 1's segment, although its
    // tokens come the other way round.
    const std::vector<LiveTranscriptEvent> expected = {
        E::partial("Hel", "1"),         E::partial("Hello", "1"), E::partial("Ja", "2"),
        E::partial("Hello there", "1"), E::partial("Ja ja", "2"), E::segment("1", "Hello there", 0, 0, true),
        E::partial("Next", "1"),
    };
    EXPECT_EQ(describeAll(h.events), describeAll(expected));

    // Server "partial" messages leave the token stream's state alone; reset empties it.
    h.feed(R"({"type":"partial","text":"zzz","speaker":"2"})");
    // Had the plain partial message touched the buffer, this would hold "zzz" or "Ja jazzz".
    EXPECT_EQ(h.decoder.partialAccBySpeaker().value("2"), "Ja ja");
    // Without the reset the next token would be joined to the old text as "Ja jafresh".
    h.decoder.reset();
    // Drops the events compared above and the "zzz" one, leaving just what follows the reset.
    h.events.clear();
    h.feed(R"({"tokens":[{"text":"fresh","speaker":"2"}]})");
    EXPECT_EQ(describeAll(h.events), describeAll({E::partial("fresh", "2")}));
}

// 250 emoji take 500 UTF-16 units. Keeping 200 characters leaves 400 units, whereas cutting at 200
// units would keep just 100 emoji, and an odd limit could split one in half.
TEST(ServerMessageDecoderTest, LogPrefixCountsCharactersNotUtf16Units) {
    const QString emoji = QString::fromUtf8("🎤");  // two UTF-16 units
    QString text;
    for (int i = 0; i < 250; ++i) text += emoji;
    const QString cut = mr::logPrefix(text);
    // UCS-4 has one element per code point, so this counts characters, while size() below counts
    // UTF-16 units.
    EXPECT_EQ(cut.toUcs4().size(), 200);
    EXPECT_EQ(cut.size(), 400);
}
