/*
 * Pins down the value behaviour of capture targets: the id text built from a kind, the default
 * main display entry, equality and hashing. A kind is a tag plus a payload, and an option adds id,
 * title and an optional subtitle to it. Equality takes in each of these parts that the tests vary,
 * and sets rely on the hash agreeing with it.
 */
#include <gtest/gtest.h>

#include <QSet>

#include "capture/ScreenCaptureTargetOption.h"

namespace {

using mr::ScreenCaptureTargetOption;
using Kind = ScreenCaptureTargetOption::Kind;

TEST(ScreenCaptureTargetOptionTest, IdsPerKind) {
    EXPECT_EQ(ScreenCaptureTargetOption::idFor(Kind::mainDisplay()), "display:main");
    EXPECT_EQ(ScreenCaptureTargetOption::idFor(Kind::display(0)), "display:0");
    // The largest 32-bit value shows that ids are printed unsigned; a signed conversion would give
    // -1.
    EXPECT_EQ(ScreenCaptureTargetOption::idFor(Kind::display(4294967295u)), "display:4294967295");
    EXPECT_EQ(ScreenCaptureTargetOption::idFor(Kind::application("org.gnome.Nautilus")), "app:org.gnome.Nautilus");
    // Window ids are written in decimal: 0x3a00007 is 60817415.
    EXPECT_EQ(ScreenCaptureTargetOption::idFor(Kind::window(0x3a00007)), "window:60817415");
}

TEST(ScreenCaptureTargetOptionTest, MainDisplayOption) {
    const auto main = ScreenCaptureTargetOption::mainDisplay();
    EXPECT_EQ(main.id, "display:main");
    EXPECT_EQ(main.title, "Main display");
    EXPECT_EQ(main.subtitle, QString("Full screen (default)"));
    EXPECT_EQ(main.kind, Kind::mainDisplay());
}

TEST(ScreenCaptureTargetOptionTest, EqualityCoversKindAndPayload) {
    EXPECT_EQ(Kind::display(7), Kind::display(7));
    EXPECT_NE(Kind::display(7), Kind::display(8));
    // The same number under another kind is another target.
    EXPECT_NE(Kind::display(7), Kind::window(7));
    EXPECT_EQ(Kind::application("firefox"), Kind::application("firefox"));
    EXPECT_NE(Kind::application("firefox"), Kind::application("Firefox"));
    EXPECT_NE(Kind::mainDisplay(), Kind::display(0));

    const ScreenCaptureTargetOption a{"window:5", "Notes", std::nullopt, Kind::window(5)};
    auto withEmptySubtitle = a;
    // An optional holding a null string is still set, so it differs from std::nullopt.
    withEmptySubtitle.subtitle = QString();
    auto otherKind = a;
    otherKind.kind = Kind::window(6);
    EXPECT_EQ(a, ScreenCaptureTargetOption(a));
    EXPECT_NE(a, withEmptySubtitle);
    EXPECT_NE(a, otherKind);
}

TEST(ScreenCaptureTargetOptionTest, HashesInSets) {
    const ScreenCaptureTargetOption display{"display:1", "DP-1", "1920×1080", Kind::display(1)};
    const ScreenCaptureTargetOption window{"window:1", "Notes", "Window", Kind::window(1)};
    const ScreenCaptureTargetOption app{"app:firefox", "Firefox", "Application", Kind::application("firefox")};
    auto untitled = window;
    untitled.subtitle.reset();

    QSet<ScreenCaptureTargetOption> options{ScreenCaptureTargetOption::mainDisplay(), display, window, app, untitled};
    options.insert(ScreenCaptureTargetOption(display));
    options.insert(ScreenCaptureTargetOption::mainDisplay());
    // Seven values went in, but the two inserted later equal existing entries. "untitled" counts
    // separately because it lacks the subtitle of "window".
    EXPECT_EQ(options.size(), 5);
    // The name is joined at run time, so the lookup has to match by content and not by a shared
    // string buffer.
    EXPECT_TRUE(options.contains(ScreenCaptureTargetOption{"app:firefox", "Firefox", "Application",
                                                           Kind::application(QString("fire") + "fox")}));
    // Id, title and subtitle match a stored option; the kind alone makes the lookup fail.
    EXPECT_FALSE(options.contains(ScreenCaptureTargetOption{"window:1", "Notes", "Window", Kind::window(2)}));

    QSet<Kind> kinds{Kind::display(1), Kind::window(1), Kind::display(1), Kind::application("a"), Kind::mainDisplay()};
    EXPECT_EQ(kinds.size(), 4);
    EXPECT_TRUE(kinds.contains(Kind::window(1)));
    EXPECT_FALSE(kinds.contains(Kind::window(3)));
}

}  // namespace
