// The level meter's bar, the two animation modifiers and the ring image, stepped
// by setting their animations' clocks instead of waiting.

#include "ScreensTest.h"

#include "screens/Animation.h"
#include "screens/Kit.h"
#include "screens/LevelMeter.h"
#include "screens/PulseModifier.h"
#include "screens/RingImage.h"
#include "screens/RippleModifier.h"
#include "screens/Theme.h"

#include <QPaintEvent>
#include <QPropertyAnimation>
#include <QSequentialAnimationGroup>

#include <cmath>
#include <limits>

namespace mr::test {
namespace {

using namespace Qt::StringLiterals;

std::string rectText(const QRect& r) {
    return std::to_string(r.x()) + "," + std::to_string(r.y()) + " " + std::to_string(r.width()) + "x" +
           std::to_string(r.height());
}

// The regions of the paint events a widget receives.
class PaintLog : public QObject {
public:
    explicit PaintLog(QWidget* widget) { widget->installEventFilter(this); }
    QList<QRegion> regions;

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Paint) regions << static_cast<QPaintEvent*>(event)->region();
        return false;
    }
};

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

TEST(LevelMeter, AStepRepaintsTheStripWhereTheEndMovedAndTheSameLevelNothing) {
    // On an opaque card, as in the microphone card: the bar paints its own background.
    kit::Card card(theme::controlBackground(), 12);
    LevelMeter meter(u"Microphone"_s, 0, theme::green(), &card);
    meter.setBackdrop(theme::controlBackground());
    card.resize(500, 40);
    meter.setGeometry(10, 10, 480, 20);
    card.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&card));
    drain();
    PaintLog bar(meter.bar()), under(&card);
    const int trackWidth = meter.bar()->width();

    meter.setLevel(0.1f);  // to 0.3 of the track
    QPropertyAnimation* animation = meter.animation();
    animation->pause();
    QTest::qWait(animation::frameMs + 10);  // a frame of its own
    animation->setCurrentTime(40);
    drain();
    ASSERT_FALSE(bar.regions.isEmpty());
    const QRect halfWay = bar.regions.last().boundingRect();
    // From the end's rounding behind 0 px to just past 0.15 of the track.
    EXPECT_LE(halfWay.right(), std::ceil(trackWidth * 0.15) + 2) << rectText(halfWay);
    EXPECT_LT(halfWay.width(), trackWidth / 4) << rectText(halfWay);

    QTest::qWait(animation::frameMs + 10);
    animation->setCurrentTime(80);  // the target: always drawn
    drain();
    const QRect end = bar.regions.last().boundingRect();
    EXPECT_GE(end.left(), std::floor(trackWidth * 0.15) - LevelMeter::cornerRadius - 2) << rectText(end);
    EXPECT_GE(end.right(), std::floor(trackWidth * 0.3)) << rectText(end);
    EXPECT_LT(end.width(), trackWidth / 4) << rectText(end);
    EXPECT_NEAR(meter.shownFraction(), 0.3, 1e-6);
    // The opaque bar repaints alone: the card under it is not drawn again.
    EXPECT_TRUE(under.regions.isEmpty()) << under.regions.size();

    // The same level again (silence repeats 0 thirty times a second) starts nothing and draws nothing.
    bar.regions.clear();
    animation->stop();
    meter.setLevel(0.1f);
    EXPECT_EQ(animation->state(), QAbstractAnimation::Stopped);
    drain();
    EXPECT_TRUE(bar.regions.isEmpty()) << bar.regions.size();
}

// A loud level's gradient stretches with the bar, so each repaint is the whole bar: once a frame at most.
TEST(LevelMeter, ALoudBarRepaintsWholeButOnceAFrame) {
    kit::Card card(theme::controlBackground(), 12);
    LevelMeter meter(u"Microphone"_s, 0, theme::green(), &card);
    meter.setBackdrop(theme::controlBackground());
    card.resize(500, 40);
    meter.setGeometry(10, 10, 480, 20);
    card.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&card));
    drain();
    PaintLog bar(meter.bar());
    meter.setLevel(0.9f);
    QPropertyAnimation* animation = meter.animation();
    animation->pause();
    int checked = 0;
    for (int attempt = 0, at = 10; attempt < 5 && checked == 0; ++attempt, at += 15) {
        QTest::qWait(animation::frameMs + 10);  // a frame of its own
        const qint64 frame = animation::frameNumber();
        animation->setCurrentTime(at);
        drain();
        const qsizetype painted = bar.regions.size();
        animation->setCurrentTime(at + 5);  // a second step within the same frame
        drain();
        if (animation::frameNumber() != frame) continue;  // a frame went by: a repaint is due
        ++checked;
        ASSERT_GT(painted, 0);
        EXPECT_EQ(bar.regions.size(), painted);
        EXPECT_EQ(bar.regions.last().boundingRect(), meter.bar()->rect());
    }
    ASSERT_GT(checked, 0);
    animation->setCurrentTime(80);  // the target: always drawn
    const qsizetype before = bar.regions.size();
    drain();
    EXPECT_GT(bar.regions.size(), before);
    EXPECT_NEAR(meter.shownFraction(), 1.0, 1e-6);
}

TEST(RingImage, MatchesAStrokedCircleOfQPainter) {
    struct Case {
        qreal radius, lineWidth, dpr;
    };
    const QColor red(255, 59, 48);  // opaque, so that any difference of coverage shows
    for (const Case& c : {Case{60, 2, 1}, Case{73.5, 2.3, 1}, Case{117, 2.6, 1}, Case{60, 2, 2}, Case{90, 2.6, 1.5}}) {
        SCOPED_TRACE(testing::Message() << "radius " << c.radius << " width " << c.lineWidth << " dpr " << c.dpr);
        const QSize box(240, 240);
        const QImage ours = RingImage::render(box, c.dpr, c.radius, c.lineWidth, red);
        QImage theirs(box * c.dpr, QImage::Format_ARGB32_Premultiplied);
        theirs.setDevicePixelRatio(c.dpr);
        theirs.fill(Qt::transparent);
        {
            QPainter p(&theirs);
            p.setRenderHint(QPainter::Antialiasing);
            p.setPen(QPen(red, c.lineWidth));
            p.drawEllipse(QPointF(box.width() / 2.0, box.height() / 2.0), c.radius, c.radius);
        }
        ASSERT_EQ(ours.size(), theirs.size());
        ASSERT_EQ(ours.devicePixelRatio(), c.dpr);
        int worst = 0;
        qint64 oursInk = 0, theirsInk = 0;
        const QPointF centre(ours.width() / 2.0, ours.height() / 2.0);
        const qreal reach = (c.radius + c.lineWidth / 2) * c.dpr + 1.5;
        for (int y = 0; y < ours.height(); ++y) {
            for (int x = 0; x < ours.width(); ++x) {
                const int a = qAlpha(ours.pixel(x, y)), b = qAlpha(theirs.pixel(x, y));
                worst = std::max(worst, std::abs(a - b));
                oursInk += a;
                theirsInk += b;
                const qreal d = std::hypot(x + 0.5 - centre.x(), y + 0.5 - centre.y());
                if (std::abs(d - c.radius * c.dpr) > reach - c.radius * c.dpr) {
                    ASSERT_EQ(a, 0) << x << "," << y;
                }
            }
        }
        // An edge pixel differs by a fifth of the colour at most; the ink within a few percent.
        EXPECT_LE(worst, 64);
        EXPECT_NEAR(double(oursInk) / double(theirsInk), 1.0, 0.05);
        // In the colour: a pixel on the circle is the red itself.
        const QRgb onCircle = ours.pixel(int(centre.x() + c.radius * c.dpr), int(centre.y()));
        EXPECT_GT(qAlpha(onCircle), 200);
        EXPECT_EQ(qRed(onCircle) * 255 / std::max(1, qAlpha(onCircle)), 255);
    }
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

// Off screen (another tab, the window hidden to the tray) a ring stops ticking and goes on where it was.
TEST(AnimationModifiers, RippleHiddenPausesAndShownGoesOn) {
    QWidget host;
    QWidget ring(&host);
    RippleModifier* ripple = RippleModifier::apply(&ring, 0);
    host.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&host));
    QSequentialAnimationGroup* timeline = ripple->animation();
    ASSERT_EQ(timeline->state(), QAbstractAnimation::Running);
    host.hide();
    EXPECT_EQ(timeline->state(), QAbstractAnimation::Paused);
    const int at = timeline->currentTime();
    QTest::qWait(100);
    EXPECT_EQ(timeline->currentTime(), at);
    host.show();
    EXPECT_EQ(timeline->state(), QAbstractAnimation::Running);
    EXPECT_TRUE(QTest::qWaitFor([&] { return timeline->currentTime() > at; }));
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

TEST(AnimationModifiers, APulsingDotDrawsItselfOncePerFrame) {
    QWidget host;
    kit::Dot dot(6, theme::red(), &host);
    host.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&host));
    PulseModifier* pulse = PulseModifier::apply(&dot);
    // No offscreen rendering: the dot paints itself at the pulse's opacity.
    EXPECT_EQ(dot.graphicsEffect(), nullptr);
    QSequentialAnimationGroup* timeline = pulse->animation();
    timeline->pause();
    QTest::qWait(animation::frameMs + 10);
    timeline->setCurrentTime(799);
    EXPECT_NEAR(pulse->drawnOpacity(), 0.3, 0.01);
    EXPECT_NEAR(dot.opacity(), 0.3, 0.01);
    // Within the same frame the animation moves on, the drawing waits for the next one.
    const qint64 frame = animation::frameNumber();
    timeline->setCurrentTime(400);
    EXPECT_NEAR(pulse->opacity(), 0.65, 0.02);
    if (animation::frameNumber() == frame) {
        EXPECT_NEAR(pulse->drawnOpacity(), 0.3, 0.01);
    }
    QTest::qWait(animation::frameMs + 10);
    timeline->setCurrentTime(401);
    EXPECT_NEAR(pulse->drawnOpacity(), 0.65, 0.02);

    // Hidden it rests at full opacity, drawn at once.
    dot.hide();
    EXPECT_EQ(pulse->drawnOpacity(), 1.0);
}

}  // namespace
}  // namespace mr::test
