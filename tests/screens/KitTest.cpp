/*
 * Checks the shared building blocks of the screens: symbol drawings, browser links, fonts and
 * colours, and card shadows. Drawings are judged by reading pixels back from rendered images, with
 * small tolerances where blending or rounding can shift a value. Links are tested through a
 * replaceable opener, so no browser starts; that opener is shared by the whole process and has to
 * be put back afterwards.
 */
#include "screens/BrowserLink.h"
#include "screens/Kit.h"
#include "screens/Symbols.h"
#include "screens/Theme.h"

#include <QFontInfo>

#include <gtest/gtest.h>

namespace mr {
namespace {

using namespace Qt::StringLiterals;

// Every symbol the screens name draws something, and only in the colour asked for.
TEST(SymbolsTest, EveryNameHasADrawingInItsColour) {
    // The list is kept by hand, so a symbol newly used on a screen has to be added here to be
    // covered.
    const QStringList used = {u"record.circle"_s, u"record.circle.fill"_s, u"waveform.circle.fill"_s, u"waveform"_s,
                              u"link"_s, u"exclamationmark.triangle.fill"_s, u"clock.badge.exclamationmark"_s,
                              u"envelope"_s, u"lock"_s, u"eye.fill"_s, u"eye.slash.fill"_s,
                              u"person.badge.key.fill"_s, u"lock.shield"_s, u"rectangle.portrait.and.arrow.right"_s,
                              u"arrow.clockwise"_s, u"info.circle"_s, u"globe"_s, u"character.book.closed"_s,
                              u"mic.fill"_s, u"speaker.slash"_s, u"video.badge.plus"_s, u"checkmark.circle.fill"_s,
                              u"checkmark"_s, u"xmark"_s, u"clock"_s, u"person.2"_s, u"arrow.up.right"_s,
                              u"stop.fill"_s, u"exclamationmark.triangle"_s, u"text.bubble"_s, u"key.fill"_s,
                              u"key.icloud.fill"_s, u"plus.circle.fill"_s, u"person.badge.key"_s, u"trash"_s,
                              u"xmark.circle.fill"_s};
    // The three channels all differ, so a drawing with swapped channels or a fixed colour would
    // fail.
    const QColor tint(255, 149, 0);
    for (const QString& name : used) {
        SCOPED_TRACE(name.toStdString());
        // An unknown name ends the whole test here, since the pixel checks below would have
        // nothing to read.
        ASSERT_TRUE(symbols::names().contains(name));
        for (const QImage& image : {symbols::drawn(name, 24, tint), symbols::pixmap(name, 24, tint, 2.0).toImage()}) {
            ASSERT_FALSE(image.isNull());
            // Counts nearly opaque pixels. A 48 by 48 image has 2304, so the count must lie above
            // 76 and below 2073.
            int inked = 0;
            for (int y = 0; y < image.height(); ++y) {
                for (int x = 0; x < image.width(); ++x) {
                    const QColor c = image.pixelColor(x, y);
                    // Smoothed edges are partly transparent and their colour is less exact after
                    // rounding, so they are left out of both the count and the colour check.
                    if (c.alpha() < 250) continue;
                    ++inked;
                    EXPECT_NEAR(c.red(), 255, 2);
                    EXPECT_NEAR(c.green(), 149, 2);
                    EXPECT_NEAR(c.blue(), 0, 2);
                }
            }
            // Some ink, and not a filled square.
            EXPECT_GT(inked, image.width() * image.height() / 30);
            EXPECT_LT(inked, image.width() * image.height() * 9 / 10);
        }
    }
    EXPECT_EQ(symbols::pixmap(u"filled.nonsense"_s, 24, tint).isNull(), true);
    // The third-from-last size is in logical pixels: 24 at scale 2 gives an image 48 pixels wide
    // and high.
    EXPECT_EQ(symbols::drawn(u"lock"_s, 24, tint, 2.0).size(), QSize(48, 48));
}

TEST(SymbolsTest, FilledAndOutlinedRecordSymbolsDiffer) {
    // Size and colour are the same on both sides, so only the shape can make the images differ.
    EXPECT_NE(symbols::drawn(u"record.circle"_s, 18, Qt::red), symbols::drawn(u"record.circle.fill"_s, 18, Qt::red));
}

TEST(BrowserLinkTest, OnlyHttpAndHttpsWithAHostOpen) {
    QStringList opened;
    // The fake opener records the address and reports success. It refers to the local list, so it
    // must be replaced before this test returns.
    auto old = setBrowserOpenerForTesting([&](const QUrl& url) {
        opened << url.toString();
        return true;
    });
    // The refused links include other schemes, a missing host, a path without a scheme and a host
    // with a space. The upper-case HTTPS link shows that the scheme is matched without regard to
    // case.
    const std::pair<QString, bool> cases[] = {
        {u"https://mirelvandost.com/terms#recording-consent"_s, true},
        {u"http://127.0.0.1:8765/dashboard"_s, true},
        {u"HTTPS://Example.com/a"_s, true},
        {u"ftp://example.com/file"_s, false},
        {u"file:///etc/passwd"_s, false},
        {u"javascript:alert(1)"_s, false},
        {u"http://"_s, false},
        {u"/dashboard"_s, false},
        {u"https://exa mple.com"_s, false},
        {u""_s, false},
    };
    for (const auto& [text, opens] : cases) {
        opened.clear();
        EXPECT_EQ(openBrowserLink(text), opens) << text.toStdString();
        // Checks the opener itself as well as the return value: a refused link must not reach it,
        // and an accepted one must reach it once.
        EXPECT_EQ(opened.size(), opens ? 1 : 0) << text.toStdString();
    }
    // The loop uses only EXPECT, so a failing case still gets here and the previous opener is
    // restored.
    setBrowserOpenerForTesting(old);

    // One, three or no trailing slashes on the base all give a single slash at the join.
    EXPECT_EQ(joinLink(u"https://a.example/"_s, u"/dashboard"_s), u"https://a.example/dashboard"_s);
    EXPECT_EQ(joinLink(u"https://a.example///"_s, u"/dashboard"_s), u"https://a.example/dashboard"_s);
    EXPECT_EQ(joinLink(u"https://a.example"_s, u"/dashboard"_s), u"https://a.example/dashboard"_s);
}

// Fonts are set in pixels, so the fixed layout does not grow with the screen's density.
TEST(ThemeTest, FontsAreSizedInPixels) {
    const QFont caption = theme::font(theme::TextStyle::caption);
    EXPECT_EQ(caption.pixelSize(), 10);
    // Qt reports a point size of -1 for a font whose size was set in pixels.
    EXPECT_EQ(caption.pointSize(), -1);
    EXPECT_EQ(theme::systemFont(14, QFont::DemiBold).pixelSize(), 14);
    EXPECT_EQ(theme::monospacedFont(28).pixelSize(), 28);
    EXPECT_NEAR(theme::withOpacity(theme::orange(), 0.4).alphaF(), 0.4, 0.01);
}


// A shadow shows outside the widget's box, below it, and follows its colour;
// what the widget draws itself is unchanged by it; a clear colour removes it.
TEST(KitShadow, DrawsBelowTheWidgetAndLeavesItsContent) {
    QWidget page;
    page.setFixedSize(200, 200);
    // The white background makes a pixel without shadow read exactly 255.
    page.setAutoFillBackground(true);
    QPalette pal;
    pal.setColor(QPalette::Window, Qt::white);
    page.setPalette(pal);
    auto* card = new kit::Card(QColor(250, 250, 250), 12, &page);
    // The card covers x 50 to 149 and y 50 to 109. The probe at (100, 116) lies just below it,
    // (100, 80) inside it, and (100, 5) well above it.
    card->setGeometry(50, 50, 100, 60);
    kit::setShadow(card, QColor(0, 0, 0, 128), 6, {0, 4});

    auto shadeBelow = [&](const QImage& shot) { return qGray(shot.pixel(100, 116)); };
    const QImage with = page.grab().toImage();
    EXPECT_LT(shadeBelow(with), 245) << "no shadow under the card";
    EXPECT_EQ(qGray(with.pixel(100, 5)), 255) << "the shadow reaches far from the card";
    EXPECT_NEAR(qGray(with.pixel(100, 80)), 250, 2) << "the card's own colour changed";

    // Drawn again (as after an update of its content): the same picture.
    card->update();
    // The images must match exactly, so a shadow that grew darker with each repaint would show up
    // here.
    EXPECT_EQ(page.grab().toImage(), with);

    // Setting the shadow again on the same card must replace the first one, leaving pure white at
    // the probe below it.
    kit::setShadow(card, QColor(Qt::transparent), 6, {0, 4});
    EXPECT_EQ(shadeBelow(page.grab().toImage()), 255);
}

}  // namespace
}  // namespace mr
