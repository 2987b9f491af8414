/*
 * Checks how a display or a window is turned into a capture target with an id text, a title and a
 * subtitle, and which fallback texts step in when names are missing.
 */
#include <gtest/gtest.h>

#include "support/QtPrinters.h"
#include "capture/ScreenCaptureTargetOption.h"

using mr::ScreenCaptureTargetOption;
using mr::ShareableDisplay;
using mr::ShareableWindow;
using Kind = ScreenCaptureTargetOption::Kind;

TEST(TargetOptionBuildersTest, DisplayIsNamedFromTheScreenList) {
    const std::vector<ShareableDisplay> screens{
        {7, "DP-1", 2560, 1440, {0, 0, 2560, 1440}, true},
        {9, "", 1280, 1024, {2560, 0, 1280, 1024}, false},
    };
    const auto dp = ScreenCaptureTargetOption::fromDisplay(screens[0], screens);
    EXPECT_EQ(dp, (ScreenCaptureTargetOption{"display:7", "DP-1", QString("2560\u00d71440"), Kind::display(7)}));

    // No name, or not on the list: "Display " + id.
    EXPECT_EQ(ScreenCaptureTargetOption::fromDisplay(screens[1], screens).title, "Display 9");
    // The display does carry the name "DP-1", but the title is looked up by id in the list, and
    // the list is empty.
    EXPECT_EQ(ScreenCaptureTargetOption::fromDisplay(screens[0], {}).title, "Display 7");
    // The largest 32-bit id has to print as an unsigned number, not as -1.
    EXPECT_EQ(mr::displayName(4294967295u, screens), "Display 4294967295");
}

TEST(TargetOptionBuildersTest, WindowTitleAndApplicationFallBack) {
    ShareableWindow w;
    w.windowID = 0x3a00007;
    w.title = "Notes";
    w.owningApplication = mr::ShareableApplication{"gedit", "Text Editor"};
    // The id is written in decimal: 0x3a00007 is 60817415.
    EXPECT_EQ(ScreenCaptureTargetOption::fromWindow(w),
              (ScreenCaptureTargetOption{"window:60817415", "Notes", QString("Text Editor"), Kind::window(0x3a00007)}));

    // An empty title and an absent one, tested further down, must give the same text.
    w.title = "";
    w.owningApplication.reset();
    auto untitled = ScreenCaptureTargetOption::fromWindow(w);
    EXPECT_EQ(untitled.title, "Untitled window");
    EXPECT_EQ(untitled.subtitle, QString("Window"));
    w.title.reset();
    EXPECT_EQ(ScreenCaptureTargetOption::fromWindow(w).title, "Untitled window");
}
