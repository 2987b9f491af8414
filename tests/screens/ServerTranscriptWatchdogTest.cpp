// The fallback watchdog of one server-transcript start, on the manual clock:
// what each script of the stream and the screen makes it offer, and when.

#include "ScreensTest.h"

#include "platform/Clock.h"
#include "screens/ServerTranscriptWatchdog.h"

#include <functional>

namespace mr::test {
namespace {

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;

// What the screen and the stream show at one tick (1-based).
struct Script {
    std::function<TranscriptStatus(int tick)> status;
    std::function<bool(int tick)> watching = [](int) { return true; };
};

// Ticks count from 1, so 0 is free to mean that the event did not happen.
struct Outcome {
    int offeredAtTick = 0;  // 0: never
    int endedAtTick = 0;    // 0: still running after the last tick
};

// Plays the script against a new watchdog, one interval per tick. The callbacks read tick by
// reference, so the loop sets it before the clock moves. The watchdog is declared last and so is
// destroyed before the clock and locals it refers to.
Outcome run(const Script& script, int ticks) {
    ManualClock clock;
    int tick = 0;
    Outcome out;
    ServerTranscriptWatchdog watchdog(
        clock, {[&] { return script.watching(tick); }, [&] { return script.status(tick); },
                [&] {
                    // A second offer would overwrite the first tick and leave no trace in the
                    // result, so it has to fail here.
                    EXPECT_EQ(out.offeredAtTick, 0) << "offered twice";
                    out.offeredAtTick = tick;
                }});
    for (tick = 1; tick <= ticks; ++tick) {
        clock.advance(ServerTranscriptWatchdog::kInterval);
        // No event loop runs here, so the check must have happened inside advance(). The loop goes
        // on after the end, so that a late offer is still noticed.
        if (!watchdog.isRunning() && out.endedAtTick == 0) out.endedAtTick = tick;
    }
    return out;
}

TEST(ServerTranscriptWatchdog, OffersTheFallbackOnlyWhenTheServerDoesNotComeUp) {
    const auto always = [](TranscriptStatus s) { return [s](int) { return s; }; };
    // Expected is {offered, ended}. An error worded as a recovery notice is waited out until tick
    // 120; another error brings the offer at once, at tick 1 or 30. Going active or hidden ends
    // the watch without an offer.
    const struct Case {
        const char* name;
        Script script;
        Outcome expected;
    } cases[] = {
        {"no token", {always(TranscriptStatus::error(u"Not logged in"_s))}, {1, 1}},
        {"stuck connecting", {always(TranscriptStatus::connecting())}, {120, 120}},
        {"idle throughout", {always(TranscriptStatus::idle())}, {120, 120}},
        {"reconnecting notices throughout", {always(TranscriptStatus::error(u"Reconnecting… (attempt 2)"_s))}, {120, 120}},
        {"refreshing notice in capitals", {always(TranscriptStatus::error(u"REFRESHING session"_s))}, {120, 120}},
        {"active at tick 5",
         {[](int t) { return t >= 5 ? TranscriptStatus::active() : TranscriptStatus::connecting(); }},
         {0, 5}},
        {"failure at tick 30 after connecting",
         {[](int t) { return t >= 30 ? TranscriptStatus::error(u"Server refused"_s) : TranscriptStatus::connecting(); }},
         {30, 30}},
        {"hidden at tick 10",
         {always(TranscriptStatus::connecting()), [](int t) { return t < 10; }},
         {0, 10}},
        {"hidden right at the final check",
         {always(TranscriptStatus::connecting()), [](int t) { return t < 120; }},
         {0, 120}},
        {"active exactly at the final check",
         {[](int t) { return t >= 120 ? TranscriptStatus::active() : TranscriptStatus::connecting(); }},
         {0, 120}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // 119 ticks stop one short of the final check at 120, and 130 go ten past it. "Stuck
        // connecting" must offer nothing in the short run and exactly at 120 in the long one.
        const Outcome before = run(c.script, 119);
        const Outcome after = run(c.script, 130);
        EXPECT_EQ(after.offeredAtTick, c.expected.offeredAtTick);
        EXPECT_EQ(after.endedAtTick, c.expected.endedAtTick);
        // Nothing is offered before its tick, and nothing after the watchdog ended.
        if (c.expected.offeredAtTick == 0 || c.expected.offeredAtTick > 119) EXPECT_EQ(before.offeredAtTick, 0);
    }
}

// The telling word may stand anywhere in the text, and a message about a connection is not enough
// by itself.
TEST(ServerTranscriptWatchdog, RecoveryNoticesAreMatchedWithoutRegardToCase) {
    EXPECT_TRUE(ServerTranscriptWatchdog::isRecoveryNotice(u"Reconnecting…"_s));
    EXPECT_TRUE(ServerTranscriptWatchdog::isRecoveryNotice(u"session REFRESHING"_s));
    EXPECT_FALSE(ServerTranscriptWatchdog::isRecoveryNotice(u"Not logged in"_s));
    EXPECT_FALSE(ServerTranscriptWatchdog::isRecoveryNotice(u"Connection lost"_s));
}

}  // namespace
}  // namespace mr::test
