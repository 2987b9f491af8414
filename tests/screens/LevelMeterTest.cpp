// The level meter's bar and the two animation modifiers, stepped by setting
// their animations' clocks instead of waiting.

#include "ScreensTest.h"

#include "screens/LevelMeter.h"
#include "screens/PulseModifier.h"
#include "screens/RippleModifier.h"
#include "screens/Theme.h"

#include <QPropertyAnimation>
#include <QSequentialAnimationGroup>

#include <limits>

namespace mr::test {
namespace {

using namespace Qt::StringLiterals;

TEST(LevelMeter, FillWidthAndRedEnd) {
    struct Case {
        float level;
        double width;  // of a 300-wide track
        bool red;
    };
    const Case cases[] = {
        {0.0f, 0, false},
        {0.1f, 300 * (0.1f * 3), false},
        {1.0f / 3, 300, false},
        {0.5f, 300, false},
        {0.7f, 300, false},
        {0.7001f, 300, true},
        {2.0f, 300, true},
        {-0.2f, 0, false},
        {std::numeric_limits<float>::quiet_NaN(), 0, false},
    };
    const QColor green = theme::green();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.level);
        EXPECT_NEAR(LevelMeter::fillWidth(c.level, 300), c.width, 1e-3);
        EXPECT_EQ(LevelMeter::trailingColor(c.level, green), c.red ? theme::red() : green);
    }
}

TEST(LevelMeter, BarFollowsTheLevelWithAShortAnimation) {
    QWidget host;
    LevelMeter meter(u"Microphone"_s, 0, theme::green(), &host);
    meter.resize(400, 20);
    host.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&host));
    EXPECT_EQ(meter.label(), u"Microphone"_s);
    EXPECT_EQ(meter.shownFraction(), 0);

    meter.setLevel(0.1f);
    QPropertyAnimation* animation = meter.animation();
    EXPECT_EQ(animation->state(), QAbstractAnimation::Running);
    EXPECT_EQ(animation->duration(), 80);
    animation->setCurrentTime(40);  // linear: half way
    EXPECT_NEAR(meter.shownFraction(), 0.15, 1e-3);
    animation->setCurrentTime(80);
    EXPECT_NEAR(meter.shownFraction(), 0.3, 1e-3);

    // A new level starts from where the bar stands.
    meter.setLevel(0.0f);
    animation->setCurrentTime(40);
    EXPECT_NEAR(meter.shownFraction(), 0.15, 1e-3);

    // The label column stays 90 wide while the bar takes the rest.
    meter.resize(600, 20);
    EXPECT_EQ(meter.bar()->x() - LevelMeter::spacing, LevelMeter::labelWidth);
    EXPECT_EQ(meter.bar()->width(), 600 - LevelMeter::labelWidth - LevelMeter::spacing);
}

TEST(AnimationModifiers, RippleRestsForItsDelayThenGrowsAndFades) {
    QWidget host;
    QWidget ring(&host);
    ring.resize(120, 120);
    RippleModifier* ripple = RippleModifier::apply(&ring, 0.8);
    EXPECT_FALSE(ripple->animate());  // not on screen yet
    host.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&host));
    EXPECT_TRUE(ripple->animate());

    QSequentialAnimationGroup* timeline = ripple->animation();
    timeline->pause();
    timeline->setCurrentTime(700);  // still resting
    EXPECT_DOUBLE_EQ(ripple->scale(), 1.0);
    EXPECT_DOUBLE_EQ(ripple->opacity(), 0.5);

    timeline->setCurrentTime(800 + 750);  // half the cycle: ease-out is past half its way
    EXPECT_GT(ripple->scale(), 1.15);
    EXPECT_LT(ripple->scale(), 1.3);
    EXPECT_LT(ripple->opacity(), 0.25);
    EXPECT_NEAR(ripple->opacity(), 0.5 * (1 - (ripple->scale() - 1) / 0.3), 1e-9);

    timeline->setCurrentTime(800 + 1499);
    EXPECT_NEAR(ripple->scale(), 1.3, 1e-3);
    EXPECT_NEAR(ripple->opacity(), 0.0, 1e-3);

    // Snaps back and repeats without a pause.
    timeline->setCurrentTime(800 + 1500 + 1);
    EXPECT_NEAR(ripple->scale(), 1.0, 1e-3);
    timeline->setCurrentTime(800 + 3 * 1500 + 750);
    EXPECT_GT(ripple->scale(), 1.15);
}

TEST(AnimationModifiers, PulseFadesToAThirdAndBack) {
    QWidget host;
    QWidget dot(&host);
    dot.resize(8, 8);
    host.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&host));
    PulseModifier* pulse = PulseModifier::apply(&dot);  // already on screen: pulses at once
    EXPECT_TRUE(pulse->pulsing());
    QSequentialAnimationGroup* timeline = pulse->animation();
    timeline->pause();
    timeline->setCurrentTime(0);
    EXPECT_NEAR(pulse->opacity(), 1.0, 1e-6);
    timeline->setCurrentTime(400);  // ease-in-out: half way at the middle
    EXPECT_NEAR(pulse->opacity(), 0.65, 0.02);
    timeline->setCurrentTime(799);
    EXPECT_NEAR(pulse->opacity(), 0.3, 0.01);
    timeline->setCurrentTime(1200);
    EXPECT_NEAR(pulse->opacity(), 0.65, 0.02);
    timeline->setCurrentTime(1600 + 799);  // the next cycle
    EXPECT_NEAR(pulse->opacity(), 0.3, 0.01);
}

}  // namespace
}  // namespace mr::test
