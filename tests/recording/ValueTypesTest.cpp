// RecordingState's equality and flags; the input-device list.

#include "recording/InputDevice.h"
#include "recording/RecordingState.h"

#include <gtest/gtest.h>

namespace mr {
namespace {

TEST(RecordingStateTest, EqualityComparesPayloads) {
    EXPECT_EQ(RecordingState::uploading(0.5), RecordingState::uploading(0.5));
    EXPECT_NE(RecordingState::uploading(0.5), RecordingState::uploading(0.6));
    // The optional id takes part in equality: the same file name with and without an id gives two
    // different states.
    EXPECT_NE(RecordingState::uploaded("a.wav", std::nullopt), RecordingState::uploaded("a.wav", QString("id")));
    EXPECT_EQ(RecordingState::uploaded("a.wav", std::nullopt), RecordingState::uploaded("a.wav", std::nullopt));
    EXPECT_NE(RecordingState::error("a"), RecordingState::error("b"));
    EXPECT_NE(RecordingState::idle(), RecordingState::pendingSave());
}

TEST(RecordingStateTest, DerivedFlagsAndStartPermission) {
    struct Row {
        RecordingState state;
        bool recording, processing, start;
    };
    // One row per state, giving the expected recording, processing and start flags. Start is
    // allowed exactly where the other two are false: idle, uploaded and error. A failed upload or
    // recording therefore does not block a new start.
    const Row rows[] = {
        {RecordingState::idle(), false, false, true},
        {RecordingState::preparing(), false, true, false},
        {RecordingState::recording(), true, false, false},
        {RecordingState::stopping(), false, true, false},
        {RecordingState::pendingSave(), false, true, false},
        {RecordingState::uploading(0.3), false, true, false},
        {RecordingState::uploaded("x", std::nullopt), false, false, true},
        {RecordingState::error("e"), false, false, true},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(row.state.isRecording(), row.recording) << row.state.description().toStdString();
        EXPECT_EQ(row.state.isProcessing(), row.processing) << row.state.description().toStdString();
        EXPECT_EQ(row.state.allowsStart(), row.start) << row.state.description().toStdString();
    }
}

// Hands back whatever the test stored, either a list or an error, so listInputDevices() runs
// without real audio hardware.
class ListedDevices final : public InputDeviceSource {
public:
    std::expected<std::vector<InputDevice>, QString> devices;
    std::expected<std::vector<InputDevice>, QString> inputDevices() override { return devices; }
};

TEST(InputDeviceList, DropsUnusableDevicesAndPutsTheDefaultFirstThenByName) {
    ListedDevices source;
    // Six devices go in and four come out: id 3 is dropped for its empty name and id 0 although it
    // has a name.
    source.devices = std::vector<InputDevice>{
        {1, "zeta Mic", true}, {2, "beta", false}, {3, "", false}, {0, "System", false},
        {4, "Alpha", false},   {5, "ALPHA", false},
    };
    const QList<InputDevice> listed = listInputDevices(source);
    ASSERT_EQ(listed.size(), 4);
    EXPECT_EQ(listed[0].id, 1u);  // the default, although its name sorts last
    // Ids 4 and 5 have names that differ only in case, so the test compares in lower case and
    // leaves their mutual order open.
    EXPECT_EQ(listed[1].name.toLower(), "alpha");
    EXPECT_EQ(listed[2].name.toLower(), "alpha");
    EXPECT_EQ(listed[3].id, 2u);
}

TEST(InputDeviceList, UnreadableListIsEmpty) {
    ListedDevices source;
    // A failed read turns into an empty list; the caller of listInputDevices() does not get the
    // error text.
    source.devices = std::unexpected(QString("Connection refused"));
    EXPECT_TRUE(listInputDevices(source).isEmpty());
}

}  // namespace
}  // namespace mr
