// Every folder of src/ is one library and the libraries form layers: platform at the bottom,
// capture and account above it and apart from each other, then recording, transcription,
// screens and app. Each library exports the whole src/ folder, so the linker alone misses a
// header-only include that points upward; this reads the include lines themselves.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// A folder may include its own files and those of folders of a lower layer only.
const std::map<std::string, int> kLayer{
    {"platform", 0}, {"capture", 1}, {"account", 1}, {"recording", 2},
    {"transcription", 3}, {"screens", 4}, {"app", 5},
};

// "file:line: include" for each include of a file under root that names a folder of the same or
// a higher layer, or a folder that is not a layer at all.
std::vector<std::string> upwardIncludes(const fs::path& root) {
    static const std::regex include(R"(^\s*#\s*include\s*"([^"/]+)/[^"]*")");
    std::vector<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (!entry.is_regular_file()) continue;
        const std::string ext = entry.path().extension().string();
        if (ext != ".h" && ext != ".cpp") continue;
        const std::string folder = fs::relative(entry.path(), root).begin()->string();
        const auto own = kLayer.find(folder);
        std::ifstream in(entry.path());
        std::string line;
        for (int number = 1; std::getline(in, line); ++number) {
            std::smatch m;
            if (!std::regex_search(line, m, include)) continue;
            const std::string target = m[1].str();
            if (target == folder) continue;
            const auto other = kLayer.find(target);
            if (own == kLayer.end() || other == kLayer.end() || other->second >= own->second)
                found.push_back(fs::relative(entry.path(), root).string() + ":" + std::to_string(number) + ": " +
                                target);
        }
    }
    return found;
}

class IncludeDirectionTest : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = fs::temp_directory_path() / ("mr-includes-" + std::to_string(::getpid()));
        fs::remove_all(root_);
    }
    void TearDown() override { fs::remove_all(root_); }

    void write(const std::string& relative, const std::string& text) {
        fs::create_directories((root_ / relative).parent_path());
        std::ofstream(root_ / relative) << text;
    }

    fs::path root_;
};

TEST_F(IncludeDirectionTest, FindsEveryIncludeThatPointsUpOrSideways) {
    struct Case {
        std::string file;
        std::string include;
        bool upward;
    };
    const std::vector<Case> cases{
        {"capture/A.cpp", "platform/Clock.h", false},
        {"capture/B.cpp", "capture/AudioEngine.h", false},
        {"app/C.cpp", "recording/AudioRecorder.h", false},
        {"screens/D.h", "app/DesktopParts.h", true},
        {"platform/E.h", "capture/AudioEngine.h", true},
        {"capture/F.cpp", "account/KeychainStore.h", true},  // same layer, another folder
        {"account/G.cpp", "capture/VideoCore.h", true},
        {"recording/H.cpp", "transcription/LiveAudioStreamer.h", true},
        {"transcription/I.cpp", "tools/Helper.h", true},  // not a layer
    };
    std::vector<std::string> expected;
    for (const Case& c : cases) {
        write(c.file, "#include <vector>\n  #  include \"" + c.include + "\"\n#include \"Local.h\"\n");
        if (c.upward) expected.push_back(c.file + ":2: " + c.include.substr(0, c.include.find('/')));
    }
    std::vector<std::string> found = upwardIncludes(root_);
    std::sort(found.begin(), found.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(found, expected);
}

TEST_F(IncludeDirectionTest, NoSourceFileIncludesUpward) {
    const fs::path src = fs::path(MR_SOURCE_DIR) / "src";
    ASSERT_TRUE(fs::is_directory(src / "platform")) << src;
    const std::vector<std::string> found = upwardIncludes(src);
    EXPECT_TRUE(found.empty()) << [&] {
        std::string all;
        for (const std::string& f : found) all += f + "\n";
        return all;
    }();
}

}  // namespace
