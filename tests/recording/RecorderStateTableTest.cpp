// Every request in every state of the recorder, as one table: the states it
// publishes (none for an ignored request) and the derived flags published
// once per real change.

#include "RecorderFixture.h"

namespace mr::test {
namespace {

// Enumerator order must match the strings in name(From), which indexes its array with the
// enumerator's value. Each string must also equal the text before the bracket in that state's
// description(), because the test checks the starting state that way.
enum class From { idle, preparing, recording, stopping, pendingSave, uploading, uploaded, error };
enum class Action { start, stop, save, discard, reset, retry };

const char* name(From from) {
    static const char* names[] = {"idle", "preparing", "recording", "stopping",
                                  "pendingSave", "uploading", "uploaded", "error"};
    return names[static_cast<int>(from)];
}
// Same rule as for From: the strings stand in the order of Action. They end up in the test names
// only, so they are compared with nothing.
const char* name(Action action) {
    static const char* names[] = {"start", "stop", "save", "discard", "reset", "retry"};
    return names[static_cast<int>(action)];
}

// Must stay defined above kTable, whose rows copy it: objects in one source file are initialised
// in order of definition. It is the result of a retry when there is neither a failed upload nor a
// current recording to send.
const QString kNoFile = QStringLiteral("error(Recording file is no longer available — please record again)");

struct Row {
    From from;
    Action action;
    QStringList published;  // empty: the request is ignored
};

// Six blocks of eight rows, one for each pair of state and action. The rows are written out by
// hand, so a new state needs six more and a new action eight.
const Row kTable[] = {
    // Start: only from idle, uploaded and error.
    {From::idle, Action::start, {"preparing", "recording"}},
    {From::preparing, Action::start, {}},
    {From::recording, Action::start, {}},
    {From::stopping, Action::start, {}},
    {From::pendingSave, Action::start, {}},
    {From::uploading, Action::start, {}},
    {From::uploaded, Action::start, {"preparing", "recording"}},
    {From::error, Action::start, {"preparing", "recording"}},
    // Stop: only in recording.
    {From::idle, Action::stop, {}},
    {From::preparing, Action::stop, {}},
    {From::recording, Action::stop, {"stopping", "pendingSave"}},
    {From::stopping, Action::stop, {}},
    {From::pendingSave, Action::stop, {}},
    {From::uploading, Action::stop, {}},
    {From::uploaded, Action::stop, {}},
    {From::error, Action::stop, {}},
    // Save & Upload: only in pendingSave.
    {From::idle, Action::save, {}},
    {From::preparing, Action::save, {}},
    {From::recording, Action::save, {}},
    {From::stopping, Action::save, {}},
    {From::pendingSave, Action::save, {"uploading(0)"}},
    {From::uploading, Action::save, {}},
    {From::uploaded, Action::save, {}},
    {From::error, Action::save, {}},
    // Discard: only in pendingSave.
    {From::idle, Action::discard, {}},
    {From::preparing, Action::discard, {}},
    {From::recording, Action::discard, {}},
    {From::stopping, Action::discard, {}},
    {From::pendingSave, Action::discard, {"idle"}},
    {From::uploading, Action::discard, {}},
    {From::uploaded, Action::discard, {}},
    {From::error, Action::discard, {}},
    // Reset: any state.
    {From::idle, Action::reset, {}},
    {From::preparing, Action::reset, {"idle"}},
    {From::recording, Action::reset, {"idle"}},
    {From::stopping, Action::reset, {"idle"}},
    {From::pendingSave, Action::reset, {"idle"}},
    {From::uploading, Action::reset, {"idle"}},
    {From::uploaded, Action::reset, {"idle"}},
    {From::error, Action::reset, {"idle"}},
    // Retry upload: the failed or current file; never while capture runs or the same upload runs.
    {From::idle, Action::retry, {kNoFile}},
    {From::preparing, Action::retry, {}},
    {From::recording, Action::retry, {}},
    {From::stopping, Action::retry, {}},
    {From::pendingSave, Action::retry, {"uploading(0)"}},
    {From::uploading, Action::retry, {}},
    {From::uploaded, Action::retry, {kNoFile}},
    {From::error, Action::retry, {kNoFile}},
};

class RecorderStateTable : public RecorderFixture, public ::testing::WithParamInterface<Row> {
protected:
    // Brings the fixture's recorder from idle into the given state. A failed ASSERT in here leaves
    // just this function, not the test, so the caller has to check the state it got.
    void driveTo(From from) {
        switch (from) {
        case From::idle:
            return;
        case From::preparing:
            // Holding the latch keeps the engine's start from finishing, which freezes the
            // recorder in preparing. The wait then makes sure the request has reached the engine
            // before the test acts.
            fakes.engine->startLatch.held = true;
            start();
            ASSERT_TRUE(waitFor([&] { return fakes.engine->calls.contains("start"); }));
            return;
        case From::recording:
            return record();
        case From::stopping:
            record();
            // Held only after record() is done, so that the stop below stays unfinished and the
            // state remains stopping.
            fakes.engine->stopLatch.held = true;
            recorder->stopRecording();
            return;
        case From::pendingSave:
            return recordAndStop();
        case From::uploading:
            recordAndStop();
            recorder->uploadRecording();
            // The attempt is left unanswered, which keeps the recorder in uploading.
            return waitForAttempt(1);
        case From::uploaded:
            driveTo(From::uploading);
            fakes.transport->attempts.back().answer(200, R"({"id":"rec_1"})");
            drain();
            return;
        case From::error:
            // The failure comes from starting, so this error state has no recording behind it;
            // that is why retry from error expects kNoFile in the table.
            fakes.engine->startError = QStringLiteral("No microphone available");
            start();
            ASSERT_TRUE(waitFor([&] { return recorder->state().is<RecordingState::Error>(); }));
            // Without this the start action from error would fail again instead of reaching
            // recording.
            fakes.engine->startError.reset();
            return;
        }
    }

    void act(Action action) {
        switch (action) {
        case Action::start: return start();
        case Action::stop: recorder->stopRecording(); break;
        case Action::save: recorder->uploadRecording(); break;
        case Action::discard: recorder->discardRecording(); break;
        case Action::reset: recorder->resetToIdle(); break;
        case Action::retry: recorder->retryUpload(); break;
        }
        drain();
    }
};

TEST_P(RecorderStateTable, PublishesTheTransitionOrNothing) {
    const Row& row = GetParam();
    driveTo(row.from);
    // Cuts the description at the first bracket, so "uploading(0)" compares as "uploading". This
    // also stops the test when driveTo() did not arrive.
    ASSERT_EQ(recorder->state().description().section(u'(', 0, 0), QString::fromLatin1(name(row.from)));
    clock.advance(Millis{1000});  // a later start names new files
    const RecordingState before = recorder->state();
    const QStringList callsBefore = fakes.engine->calls;
    const size_t attemptsBefore = fakes.transport->attempts.size();
    // Drops what driveTo() caused, so the comparisons below see the effect of act() alone.
    clearLog();

    act(row.action);
    // The upload reaches the transport some time after the request. From pendingSave there are no
    // attempts yet, so this waits for the first.
    if (row.published.contains("uploading(0)")) waitForAttempt(attemptsBefore + 1);
    // Start and stop pass through a state and settle in a second one later, which a single drain
    // need not cover.
    if (row.published.size() > 1) {
        ASSERT_TRUE(waitFor([&] { return published.size() >= row.published.size(); })) << published.join(", ").toStdString();
    }

    EXPECT_EQ(published, row.published);
    if (row.published.isEmpty()) {
        EXPECT_EQ(recorder->state(), before);
        // Reset in idle publishes nothing either, but the test leaves open whether it touches the
        // engine or the transport.
        if (row.action != Action::reset) {
            EXPECT_EQ(fakes.engine->calls, callsBefore);
            EXPECT_EQ(fakes.transport->attempts.size(), attemptsBefore);
        }
    }

    // The flags follow the published states, each change published once.
    std::vector<bool> expectedRecording, expectedProcessing;
    // The expected flags are replayed from the values before the action, so a state that leaves a
    // flag as it was adds no entry.
    bool isRecording = before.isRecording(), isProcessing = before.isProcessing();
    for (const QString& text : row.published) {
        const bool r = text == u"recording";
        const bool p = text == u"preparing" || text == u"stopping" || text == u"pendingSave" ||
                       text.startsWith(u"uploading");
        // The assignment inside push_back updates the running value and records it in one go. With
        // both flags false at first, "preparing", "recording" gives {true} for recording and
        // {true, false} for processing; "pendingSave" after "stopping" adds nothing.
        if (r != isRecording) expectedRecording.push_back(isRecording = r);
        if (p != isProcessing) expectedProcessing.push_back(isProcessing = p);
    }
    EXPECT_EQ(recordingFlags, expectedRecording);
    EXPECT_EQ(processingFlags, expectedProcessing);
    EXPECT_EQ(recorder->isRecording(), recorder->state().isRecording());
    EXPECT_EQ(recorder->isProcessing(), recorder->state().isProcessing());
}

INSTANTIATE_TEST_SUITE_P(EveryStateAndRequest, RecorderStateTable, ::testing::ValuesIn(kTable),
                         [](const ::testing::TestParamInfo<Row>& info) {
                             // GoogleTest needs unique names of letters, digits and underscores;
                             // the pair gives for example "idle_start".
                             return std::string(name(info.param.from)) + "_" + name(info.param.action);
                         });

}  // namespace
}  // namespace mr::test
