/*
 * Draws named single-colour symbols from vector paths on a 24-unit grid and delivers them as
 * images or cached pixmaps. pixmap looks in the cache first; on a miss renderPixmap takes the
 * desktop theme's icon if the table names one and the theme has it, and otherwise runs the table's
 * drawing through drawn and renderOnGrid. Drawings are painted in opaque black and coloured
 * afterwards by tinted, so what counts in a drawing is which pixels it covers. Gaps and cut-outs
 * are therefore real holes that show the background, not areas painted in another colour.
 */
#include "screens/Symbols.h"

#include <QHash>
#include <QIcon>
#include <QPainter>
#include <QPixmapCache>
#include <QLineF>
#include <QPainterPath>
#include <QTransform>

#include <cmath>
#include <functional>

namespace mr::symbols {

namespace {

using namespace Qt::StringLiterals;

// Drawings on a 24 x 24 grid; the painter is scaled to the requested size.
using Drawing = std::function<void(QPainter&, const QColor&)>;

// In grid units, so it scales with the symbol: at 48 pixels a 1.9 stroke is 3.8 pixels wide.
constexpr qreal kStroke = 1.9;

// Round caps reach half the width past a line's ends, so end points need that much room to the
// edge of the grid and to neighbouring shapes.
QPen strokePen(const QColor& color, qreal width = kStroke) {
    QPen pen(color, width);
    pen.setCapStyle(Qt::RoundCap);
    pen.setJoinStyle(Qt::RoundJoin);
    return pen;
}

QPainterPath circle(QPointF c, qreal r) {
    QPainterPath p;
    p.addEllipse(c, r, r);
    return p;
}

QPainterPath roundedRect(QRectF r, qreal radius) {
    QPainterPath p;
    p.addRoundedRect(r, radius, radius);
    return p;
}

// Vertical bars of a waveform, centred on (cx, cy).
QPainterPath waveBars(qreal cx, qreal cy, const std::vector<qreal>& heights, qreal width, qreal gap) {
    QPainterPath p;
    // Seven bars of width 2.0 with gaps of 1.2 take 14 + 7.2 = 21.2 units, so around cx = 12 the
    // first starts at 1.4.
    const qreal total = static_cast<qreal>(heights.size()) * width + static_cast<qreal>(heights.size() - 1) * gap;
    qreal x = cx - total / 2;
    for (qreal h : heights) {
        // A corner radius of half the width turns a bar's ends into semicircles; cy - h / 2 lets
        // bars of different heights share one middle line.
        p.addRoundedRect(QRectF(x, cy - h / 2, width, h), width / 2, width / 2);
        x += width + gap;
    }
    return p;
}

// Leaves the painter with no pen and a solid brush. A drawing that strokes an outline after this
// call must set its pen and Qt::NoBrush again, or the outline is filled too.
void fill(QPainter& p, const QPainterPath& path, const QColor& color) {
    p.setPen(Qt::NoPen);
    p.setBrush(color);
    p.drawPath(path);
}

// The outline of a path as a fillable shape, with round caps and joins.
QPainterPath strokeOf(const QPainterPath& path, qreal width) {
    // A pen stroke cannot take part in path arithmetic, but this shape can be united with others
    // or subtracted from them. The width is centred on the path, so it adds half on each side.
    QPainterPathStroker s;
    s.setWidth(width);
    s.setCapStyle(Qt::RoundCap);
    s.setJoinStyle(Qt::RoundJoin);
    return s.createStroke(path);
}

// An open line with one corner at b. It serves as a tick and also as an arrowhead, with b as the
// tip.
QPainterPath checkTick(QPointF a, QPointF b, QPointF c) {
    QPainterPath tick;
    tick.moveTo(a);
    tick.lineTo(b);
    tick.lineTo(c);
    return tick;
}

void drawRecordCircle(QPainter& p, const QColor& c) {
    p.setBrush(Qt::NoBrush);
    p.setPen(strokePen(c, 2.0));
    // With half the pen width added the ring reaches 10.8 units from the centre, which leaves 1.2
    // units free at the grid's edge.
    p.drawEllipse(QPointF(12, 12), 9.8, 9.8);
    fill(p, circle({12, 12}, 5.2), c);
}

void drawRecordCircleFill(QPainter& p, const QColor& c) {
    QPainterPath disc = circle({12, 12}, 11);
    // The hole of radius 6.8 is larger than the dot of 5.2 put back into it, so a clear ring 1.6
    // units wide separates the dot from the rim.
    disc = disc.subtracted(circle({12, 12}, 6.8));
    disc.addPath(circle({12, 12}, 5.2));
    fill(p, disc, c);
}

void drawWaveformCircleFill(QPainter& p, const QColor& c) {
    // The five bars take 5 * 1.9 + 4 * 1.5 = 15.5 units, from 4.25 to 19.75, and so lie well
    // inside the disc they are cut from.
    fill(p, circle({12, 12}, 11).subtracted(waveBars(12, 12, {3.5, 8, 12, 7, 4}, 1.9, 1.5)), c);
}

void drawWaveform(QPainter& p, const QColor& c) {
    fill(p, waveBars(12, 12, {4, 10, 16, 20, 13, 7, 4}, 2.0, 1.2), c);
}

void drawLink(QPainter& p, const QColor& c) {
    p.setBrush(Qt::NoBrush);
    p.setPen(strokePen(c));
    p.save();
    // The links are laid out flat around the origin and turned as a whole. A negative angle turns
    // counter-clockwise on screen, so the chain rises to the right; save and restore keep the turn
    // from reaching later drawing.
    p.translate(12, 12);
    p.rotate(-45);
    // The links overlap by two units, from -1.0 to 1.0. The radius 3.6 is half the height of 7.2,
    // which makes them pills.
    p.drawRoundedRect(QRectF(-10.5, -3.6, 11.5, 7.2), 3.6, 3.6);
    p.drawRoundedRect(QRectF(-1.0, -3.6, 11.5, 7.2), 3.6, 3.6);
    p.restore();
}

void drawWarning(QPainter& p, const QColor& c) {
    QPainterPath tri;
    tri.moveTo(12, 2.2);
    tri.lineTo(22.6, 20.6);
    tri.lineTo(1.4, 20.6);
    tri.closeSubpath();
    // Joining the triangle with its own rounded stroke grows it by 1.2 units on each side and
    // rounds its corners.
    QPainterPath shape = tri.united(strokeOf(tri, 2.4));
    // The bar ends at 15.2 and the dot starts at 16.25, so the two parts of the mark do not touch.
    QPainterPath mark = roundedRect(QRectF(10.9, 7.6, 2.2, 7.6), 1.1);
    mark.addPath(circle({12, 17.6}, 1.35));
    fill(p, shape.subtracted(mark), c);
}

void drawClockBadgeExclamation(QPainter& p, const QColor& c) {
    p.setBrush(Qt::NoBrush);
    p.setPen(strokePen(c));
    // The clock, cut where the badge sits.
    p.save();
    QPainterPath clip;
    clip.addRect(QRectF(0, 0, 24, 24));
    // The clip's hole has radius 6.6 and the badge 5.2, which leaves a gap of 1.4 units between
    // badge and clock.
    clip = clip.subtracted(circle({18.2, 5.8}, 6.6));
    p.setClipPath(clip);
    p.drawEllipse(QPointF(10.5, 13.5), 8.6, 8.6);
    p.drawLine(QPointF(10.5, 13.5), QPointF(10.5, 8.6));
    p.drawLine(QPointF(10.5, 13.5), QPointF(14.0, 15.6));
    // The clip has to go before the badge is filled, because the badge lies entirely inside the
    // area it excludes.
    p.restore();
    QPainterPath badge = circle({18.2, 5.8}, 5.2);
    QPainterPath mark = roundedRect(QRectF(17.35, 2.6, 1.7, 4.2), 0.85);
    mark.addPath(circle({18.2, 8.6}, 1.0));
    fill(p, badge.subtracted(mark), c);
}

void drawEnvelope(QPainter& p, const QColor& c) {
    // The flap is an open path, which Qt would close and fill if a brush were set.
    p.setBrush(Qt::NoBrush);
    p.setPen(strokePen(c));
    p.drawRoundedRect(QRectF(2.5, 5.0, 19, 14), 2.6, 2.6);
    QPainterPath flap;
    flap.moveTo(3.6, 6.6);
    flap.lineTo(12, 13.2);
    flap.lineTo(20.4, 6.6);
    p.drawPath(flap);
}

// An arch with straight legs; top + halfWidth is where the legs meet the curve, so bottom should
// not lie above it. With 12, 3.0, 4.6 and 10.5 the legs stand at x 7.4 and 16.6 and run from y
// 10.5 up to 7.6.
QPainterPath shackle(qreal cx, qreal top, qreal halfWidth, qreal bottom) {
    QPainterPath s;
    s.moveTo(cx - halfWidth, bottom);
    s.lineTo(cx - halfWidth, top + halfWidth);
    // Qt counts angles counter-clockwise from three o'clock: starting at 180, the left side, a
    // sweep of -180 passes over the top to the right.
    s.arcTo(QRectF(cx - halfWidth, top, 2 * halfWidth, 2 * halfWidth), 180, -180);
    s.lineTo(cx + halfWidth, bottom);
    return s;
}

void drawLock(QPainter& p, const QColor& c) {
    p.setBrush(Qt::NoBrush);
    p.setPen(strokePen(c));
    // The shackle's legs end at 10.5, the top edge of the body, so the two outlines meet.
    p.drawPath(shackle(12, 3.0, 4.6, 10.5));
    p.drawRoundedRect(QRectF(4.8, 10.5, 14.4, 10.8), 2.6, 2.6);
    fill(p, circle({12, 15.9}, 1.5), c);
}

QPainterPath eyeShape() {
    QPainterPath eye;
    eye.moveTo(1.2, 12);
    // A cubic curve does not reach its control points: the lid peaks at 0.25 * 12 + 0.75 * 5.5 =
    // 7.125. That is 4.875 above the centre, just enough for the iris hole of radius 4.6 that the
    // callers cut.
    eye.cubicTo(4.5, 5.5, 19.5, 5.5, 22.8, 12);
    eye.cubicTo(19.5, 18.5, 4.5, 18.5, 1.2, 12);
    eye.closeSubpath();
    return eye;
}

void drawEyeFill(QPainter& p, const QColor& c) {
    // The hole and the smaller pupil put back into it leave a clear ring two units wide.
    QPainterPath shape = eyeShape().subtracted(circle({12, 12}, 4.6));
    shape.addPath(circle({12, 12}, 2.6));
    fill(p, shape, c);
}

void drawEyeSlashFill(QPainter& p, const QColor& c) {
    QPainterPath shape = eyeShape().subtracted(circle({12, 12}, 4.6));
    shape.addPath(circle({12, 12}, 2.6));
    // A gap along the slash so it reads over the eye.
    QPainterPath gap;
    gap.moveTo(3.2, 2.6);
    gap.lineTo(21.4, 20.8);
    shape = shape.subtracted(strokeOf(gap, 5.0));
    fill(p, shape, c);
    p.setPen(strokePen(c, 2.0));
    p.drawLine(QPointF(3.8, 3.2), QPointF(20.8, 20.2));
}

QPainterPath person(qreal cx, qreal headY, qreal headR, qreal shoulderTop, qreal shoulderHalf, qreal bottom) {
    QPainterPath p = circle({cx, headY}, headR);
    QPainterPath body;
    body.moveTo(cx - shoulderHalf, bottom);
    // Both control points sit at shoulderTop, so the shoulders peak below it, at a quarter of
    // bottom plus three quarters of shoulderTop. For badgePerson that is 14.725, clear of the
    // head, which ends at 11.
    body.cubicTo(cx - shoulderHalf, shoulderTop, cx + shoulderHalf, shoulderTop, cx + shoulderHalf, bottom);
    body.closeSubpath();
    p.addPath(body);
    return p;
}

// The upright key beside the person of the passkey symbols, and the room kept around it.
QPainterPath badgeKey() {
    QPainterPath key = circle({18.0, 12.6}, 3.0).subtracted(circle({18.0, 12.2}, 1.1));
    key.addRoundedRect(QRectF(17.0, 14.6, 2.0, 7.6), 0.9, 0.9);
    key.addRect(QRectF(18.6, 18.0, 1.9, 1.5));
    key.addRect(QRectF(18.6, 20.1, 1.5, 1.4));
    return key;
}

// Wider than the key, so that cutting it from the person leaves a margin. Both person-with-key
// drawings use it; if the key moves, this circle has to move too.
QPainterPath badgeKeyArea() { return circle({18.0, 16.0}, 6.4); }

QPainterPath badgePerson() { return person(9.0, 7.0, 4.0, 12.8, 7.6, 20.5); }

void drawPersonBadgeKey(QPainter& p, const QColor& c) {
    // The person is cut before the key is painted; the key goes on separately, so the cut does not
    // touch it.
    fill(p, badgePerson().subtracted(badgeKeyArea()), c);
    fill(p, badgeKey(), c);
}

QPainterPath shieldOutline() {
    QPainterPath shield;
    shield.moveTo(12, 1.8);
    shield.cubicTo(15.0, 3.6, 18.0, 4.4, 20.6, 4.6);
    shield.cubicTo(20.8, 13.4, 18.2, 19.0, 12, 22.3);
    shield.cubicTo(5.8, 19.0, 3.2, 13.4, 3.4, 4.6);
    shield.cubicTo(6.0, 4.4, 9.0, 3.6, 12, 1.8);
    shield.closeSubpath();
    return shield;
}

void drawLockShield(QPainter& p, const QColor& c) {
    const QPainterPath shield = shieldOutline();
    p.setBrush(Qt::NoBrush);
    p.setPen(strokePen(c, 1.8));
    p.drawPath(shield);
    p.setPen(strokePen(c, 1.6));
    // The shackle's legs run down to 11.0, past the body's top at 10.6, so the filled body covers
    // their ends.
    p.drawPath(shackle(12, 7.0, 2.4, 11.0));
    fill(p, roundedRect(QRectF(8.4, 10.6, 7.2, 6.0), 1.3), c);
}

void drawPortraitArrowRight(QPainter& p, const QColor& c) {
    p.setBrush(Qt::NoBrush);
    p.setPen(strokePen(c));
    // The door's right side is left open between y 7 and 17; the arrow's shaft passes through that
    // opening at y 12.
    QPainterPath door;
    door.moveTo(13.0, 7.0);
    door.lineTo(13.0, 4.6);
    door.quadTo(13.0, 2.8, 11.2, 2.8);
    door.lineTo(5.2, 2.8);
    door.quadTo(3.4, 2.8, 3.4, 4.6);
    door.lineTo(3.4, 19.4);
    door.quadTo(3.4, 21.2, 5.2, 21.2);
    door.lineTo(11.2, 21.2);
    door.quadTo(13.0, 21.2, 13.0, 19.4);
    door.lineTo(13.0, 17.0);
    p.drawPath(door);
    p.drawLine(QPointF(8.6, 12), QPointF(21.0, 12));
    QPainterPath head;
    head.moveTo(17.4, 8.4);
    head.lineTo(21.0, 12);
    head.lineTo(17.4, 15.6);
    p.drawPath(head);
}

void drawCheckmarkCircleFill(QPainter& p, const QColor& c) {
    // The tick's centre line is first turned into a shape 2.4 units wide and then removed from the
    // disc.
    fill(p, circle({12, 12}, 11).subtracted(strokeOf(checkTick({7.2, 12.4}, {10.6, 15.8}, {16.8, 8.6}), 2.4)), c);
}

// ---- Record screen and consent sheet ----

void drawWaveformBadgeMagnifyingGlass(QPainter& p, const QColor& c) {
    // Bars on the left, cut where the glass sits.
    QPainterPath bars = waveBars(8.6, 10.5, {4, 9, 15, 10, 5}, 1.9, 1.3);
    // The cut's centre lies 0.4 units right of and below the glass, which gives the side with the
    // handle more room.
    fill(p, bars.subtracted(circle({16.4, 15.2}, 6.2)), c);
    p.setBrush(Qt::NoBrush);
    p.setPen(strokePen(c, 2.0));
    p.drawEllipse(QPointF(16.0, 14.8), 3.7, 3.7);
    // The handle starts about 3.96 units from the glass's centre, within the ring's stroke, so the
    // two join without a gap.
    p.drawLine(QPointF(18.8, 17.6), QPointF(21.8, 20.6));
}

void drawTrash(QPainter& p, const QColor& c) {
    p.setBrush(Qt::NoBrush);
    p.setPen(strokePen(c, 1.8));
    p.drawLine(QPointF(3.6, 6.2), QPointF(20.4, 6.2));
    QPainterPath handle;
    handle.moveTo(9.0, 6.0);
    handle.lineTo(9.0, 4.4);
    handle.quadTo(9.0, 3.0, 10.4, 3.0);
    handle.lineTo(13.6, 3.0);
    handle.quadTo(15.0, 3.0, 15.0, 4.4);
    handle.lineTo(15.0, 6.0);
    p.drawPath(handle);
    // The can is open at the top and its sides run up under the lid's line, which closes it
    // visually.
    QPainterPath body;
    body.moveTo(5.6, 6.4);
    body.lineTo(6.6, 19.6);
    body.quadTo(6.8, 21.4, 8.6, 21.4);
    body.lineTo(15.4, 21.4);
    body.quadTo(17.2, 21.4, 17.4, 19.6);
    body.lineTo(18.4, 6.4);
    p.drawPath(body);
    p.drawLine(QPointF(10.0, 10.0), QPointF(10.2, 17.8));
    p.drawLine(QPointF(14.0, 10.0), QPointF(13.8, 17.8));
}

void drawArrowUpCircleFill(QPainter& p, const QColor& c) {
    QPainterPath arrow;
    arrow.moveTo(12, 17.2);
    // The shaft stops just short of the tip at 7.2; shaft and head form one path, so they are cut
    // as one shape.
    arrow.lineTo(12, 7.4);
    arrow.addPath(checkTick({7.6, 11.6}, {12, 7.2}, {16.4, 11.6}));
    fill(p, circle({12, 12}, 11).subtracted(strokeOf(arrow, 2.4)), c);
}

// Returns a bare centre line, so one caller can widen it into a cut-out and the other can draw it
// with a pen.
QPainterPath upRightArrow() {
    QPainterPath arrow;
    arrow.moveTo(8.2, 15.8);
    arrow.lineTo(15.6, 8.4);
    arrow.addPath(checkTick({9.8, 8.2}, {15.8, 8.2}, {15.8, 14.2}));
    return arrow;
}

void drawArrowUpRightSquareFill(QPainter& p, const QColor& c) {
    fill(p, roundedRect(QRectF(2, 2, 20, 20), 4.8).subtracted(strokeOf(upRightArrow(), 2.3)), c);
}

void drawArrowUpRightSquare(QPainter& p, const QColor& c) {
    p.setBrush(Qt::NoBrush);
    p.setPen(strokePen(c, 1.8));
    p.drawRoundedRect(QRectF(3, 3, 18, 18), 4.2, 4.2);
    p.drawPath(upRightArrow());
}

// A video camera: body and lens.
QPainterPath videoCamera() {
    // The body ends at x 16.1 and the lens starts at 17.2, which keeps a visible gap between them.
    QPainterPath camera = roundedRect(QRectF(1.5, 6.0, 14.6, 12.0), 3.0);
    QPainterPath lens;
    lens.moveTo(17.2, 10.4);
    lens.lineTo(21.4, 7.6);
    lens.quadTo(22.6, 6.9, 22.6, 8.3);
    lens.lineTo(22.6, 15.7);
    lens.quadTo(22.6, 17.1, 21.4, 16.4);
    lens.lineTo(17.2, 13.6);
    lens.closeSubpath();
    camera.addPath(lens);
    return camera;
}

void drawVideoFill(QPainter& p, const QColor& c) { fill(p, videoCamera(), c); }

void drawVideoBadgePlus(QPainter& p, const QColor& c) {
    // The camera a little smaller and lower, the badge in a gap cut out of it.
    QTransform lower;
    // Calls on a QTransform apply to points in reverse order: the camera is scaled first and then
    // moved. Its body's lower edge goes from 18 to 18 * 0.92 + 3 = 19.56.
    lower.translate(0.4, 3.0);
    lower.scale(0.92, 0.92);
    const QPainterPath camera = lower.map(videoCamera());
    // The hole shares its centre (18, 6.2) with the plus. The arms reach 5.2 units and the hole
    // 6.6, so 1.4 units stay clear at their ends.
    fill(p, camera.subtracted(circle({18.0, 6.2}, 6.6)), c);
    QPainterPath plus = roundedRect(QRectF(16.8, 1.0, 2.4, 10.4), 1.2);
    plus.addPath(roundedRect(QRectF(12.8, 5.0, 10.4, 2.4), 1.2));
    fill(p, plus.simplified(), c);
}

void drawShieldLeftHalfFilled(QPainter& p, const QColor& c) {
    const QPainterPath shield = shieldOutline();
    p.setBrush(Qt::NoBrush);
    p.setPen(strokePen(c, 1.8));
    p.drawPath(shield);
    QPainterPath left;
    left.addRect(QRectF(0, 0, 12, 24));
    // Only the part of the shield left of x = 12 is filled; the outline already drawn carries the
    // right half.
    fill(p, shield.intersected(left), c);
}

void drawCheckmarkSealFill(QPainter& p, const QColor& c) {
    // A scalloped seal: twelve bumps around the centre.
    constexpr int bumps = 12;
    QPainterPath seal;
    for (int i = 0; i <= bumps * 2; ++i) {
        // Points lie 15 degrees apart, and the quarter turn subtracted puts a bump at the top: i =
        // 0 gives (12, 0.7). The last step, i = 24, comes back to that point.
        const qreal angle = M_PI * i / bumps - M_PI / 2;
        const qreal r = (i % 2 == 0) ? 11.3 : 9.4;
        const QPointF pt(12 + r * std::cos(angle), 12 + r * std::sin(angle));
        if (i == 0) seal.moveTo(pt);
        else seal.lineTo(pt);
    }
    seal.closeSubpath();
    // The added stroke rounds the points of the star, which would otherwise look like spikes.
    QPainterPath rounded = seal.united(strokeOf(seal, 1.6));
    fill(p, rounded.subtracted(strokeOf(checkTick({7.6, 12.3}, {10.7, 15.4}, {16.4, 9.0}), 2.3)), c);
}

// ---- Setup and microphone cards ----

void drawArrowClockwise(QPainter& p, const QColor& c) {
    p.setBrush(Qt::NoBrush);
    p.setPen(strokePen(c, 2.0));
    // An open circle from the top, clockwise round to the upper left, with its head at the top.
    QPainterPath arc;
    // Without arcMoveTo, arcTo would first draw a line from the path's origin. The arc starts at
    // 60 degrees and a sweep of -300 ends at -240, which equals 120, so 60 degrees stay open at
    // the top.
    arc.arcMoveTo(QRectF(3.6, 3.6, 16.8, 16.8), 60);
    arc.arcTo(QRectF(3.6, 3.6, 16.8, 16.8), 60, -300);
    p.drawPath(arc);
    QPainterPath head;
    head.moveTo(15.6, 2.2);
    head.lineTo(16.6, 5.4);
    head.lineTo(13.2, 6.6);
    p.drawPath(head);
}

void drawInfoCircle(QPainter& p, const QColor& c) {
    p.setBrush(Qt::NoBrush);
    p.setPen(strokePen(c, 1.8));
    p.drawEllipse(QPointF(12, 12), 9.8, 9.8);
    // The bar and the dot are filled shapes rather than pen strokes, so their widths do not depend
    // on the ring's pen.
    QPainterPath mark = roundedRect(QRectF(10.9, 10.2, 2.2, 7.6), 1.1);
    mark.addPath(circle({12, 7.3}, 1.4));
    fill(p, mark, c);
}

void drawGlobe(QPainter& p, const QColor& c) {
    p.setBrush(Qt::NoBrush);
    p.setPen(strokePen(c, 1.6));
    p.drawEllipse(QPointF(12, 12), 9.8, 9.8);
    p.drawEllipse(QPointF(12, 12), 4.4, 9.8);
    p.drawLine(QPointF(2.4, 12), QPointF(21.6, 12));
    p.drawLine(QPointF(12, 2.2), QPointF(12, 21.8));
    // At this height the ring's centre line is 8.4 units from the middle. Ends at 4.0 and 20.0
    // fall within the ring's stroke, so the line meets it without sticking out.
    p.drawLine(QPointF(4.0, 7.0), QPointF(20.0, 7.0));
    p.drawLine(QPointF(4.0, 17.0), QPointF(20.0, 17.0));
}

void drawCharacterBookClosed(QPainter& p, const QColor& c) {
    p.setBrush(Qt::NoBrush);
    p.setPen(strokePen(c, 1.7));
    // The cover, its spine at the left, and the page edge along the bottom.
    p.drawRoundedRect(QRectF(4.4, 2.6, 15.6, 18.8), 2.4, 2.4);
    p.drawLine(QPointF(7.6, 2.8), QPointF(7.6, 17.8));
    p.drawLine(QPointF(4.8, 17.8), QPointF(19.8, 17.8));
    // A letter "A" on the cover.
    QPainterPath letter;
    letter.moveTo(10.8, 14.2);
    letter.lineTo(13.8, 6.0);
    letter.lineTo(16.8, 14.2);
    // A second moveTo starts the crossbar as its own stroke. At y 11.4 the legs are at about 11.8
    // and 15.8, so the bar ends just inside them.
    letter.moveTo(11.9, 11.4);
    letter.lineTo(15.7, 11.4);
    p.setPen(strokePen(c, 1.5));
    p.drawPath(letter);
}

void drawMicFill(QPainter& p, const QColor& c) {
    fill(p, roundedRect(QRectF(8.2, 1.8, 7.6, 13.2), 3.8), c);
    // fill left a solid brush behind; without this reset the open cradle would be drawn as a
    // filled bowl.
    p.setBrush(Qt::NoBrush);
    p.setPen(strokePen(c, 1.9));
    QPainterPath cradle;
    cradle.moveTo(4.8, 10.6);
    // The curve's lowest point is 0.25 * 10.6 + 0.75 * 20.2 = 17.8, exactly where the stand below
    // begins. Changing one needs the other changed.
    cradle.cubicTo(4.8, 20.2, 19.2, 20.2, 19.2, 10.6);
    p.drawPath(cradle);
    p.drawLine(QPointF(12, 17.8), QPointF(12, 21.6));
}

void drawSpeakerSlash(QPainter& p, const QColor& c) {
    p.setBrush(Qt::NoBrush);
    p.setPen(strokePen(c, 1.8));
    QPainterPath speaker;
    speaker.moveTo(3.2, 9.0);
    speaker.lineTo(7.0, 9.0);
    speaker.lineTo(12.4, 4.2);
    speaker.lineTo(12.4, 19.8);
    speaker.lineTo(7.0, 15.0);
    speaker.lineTo(3.2, 15.0);
    speaker.closeSubpath();
    // A gap along the slash so it reads over the speaker.
    QPainterPath gap;
    gap.moveTo(2.6, 2.6);
    gap.lineTo(21.4, 21.4);
    p.save();
    QPainterPath clip;
    clip.addRect(QRectF(0, 0, 24, 24));
    // The speaker is a pen outline, so the gap is made with a clip instead of by subtracting
    // paths. It is 4.4 wide against a slash of 1.9, leaving 1.25 units on each side.
    p.setClipPath(clip.subtracted(strokeOf(gap, 4.4)));
    p.drawPath(speaker);
    // Ends the clip, which would otherwise hide the slash drawn next.
    p.restore();
    p.setPen(strokePen(c, 1.9));
    p.drawLine(QPointF(3.4, 3.4), QPointF(20.6, 20.6));
}

// The Recordings tab's small marks.
void drawCheckmark(QPainter& p, const QColor& c) {
    p.setBrush(Qt::NoBrush);
    p.setPen(strokePen(c, 2.6));
    p.drawPath(checkTick({4.6, 12.8}, {9.6, 17.8}, {19.6, 6.4}));
}

void drawXmark(QPainter& p, const QColor& c) {
    p.setPen(strokePen(c, 2.6));
    p.drawLine(QPointF(6, 6), QPointF(18, 18));
    p.drawLine(QPointF(18, 6), QPointF(6, 18));
}

void drawClock(QPainter& p, const QColor& c) {
    p.setBrush(Qt::NoBrush);
    p.setPen(strokePen(c, 1.9));
    p.drawEllipse(QPointF(12, 12), 9.6, 9.6);
    p.drawLine(QPointF(12, 12), QPointF(12, 6.4));
    p.drawLine(QPointF(12, 12), QPointF(15.8, 14.2));
}

void drawPersonTwo(QPainter& p, const QColor& c) {
    // Two people, the second half hidden behind the first.
    QPainterPath front = circle({9.0, 7.6}, 3.6);
    front.addPath(roundedRect(QRectF(2.2, 13.0, 13.6, 8.0), 4.0));
    QPainterPath back = circle({16.6, 8.4}, 3.0);
    back.addPath(roundedRect(QRectF(12.4, 13.6, 10.2, 6.8), 3.4));
    // The stroke reaches 1.5 units beyond the front person and sets the gap to the back one.
    // Uniting it with the front also removes the back person's parts that lie inside the front.
    const QPainterPath halo = strokeOf(front, 3.0).united(front);
    fill(p, front.united(back.subtracted(halo)), c);
}

void drawArrowUpRight(QPainter& p, const QColor& c) {
    p.setBrush(Qt::NoBrush);
    p.setPen(strokePen(c, 2.4));
    // The shaft ends at (18, 6), the corner of the head, so both strokes share one rounded tip.
    p.drawLine(QPointF(6, 18), QPointF(18, 6));
    QPainterPath head;
    head.moveTo(8.4, 6);
    head.lineTo(18, 6);
    head.lineTo(18, 15.6);
    p.drawPath(head);
}

// The filled speech bubble, its text lines cut out.
QPainterPath speechBubble() {
    QPainterPath bubble = roundedRect(QRectF(2.5, 3.5, 19, 13.5), 4.0);
    QPainterPath tail;
    // The tail starts inside the bubble, whose lower edge is at 17, so the union leaves no seam
    // between them.
    tail.moveTo(6.0, 15.0);
    tail.lineTo(5.2, 21.0);
    tail.lineTo(11.5, 16.0);
    tail.closeSubpath();
    return bubble.united(tail);
}

QPainterPath bubbleTextLines() {
    QPainterPath lines = roundedRect(QRectF(6.5, 7.4, 11, 1.8), 0.9);
    lines.addPath(roundedRect(QRectF(6.5, 11.2, 7.5, 1.8), 0.9));
    return lines;
}

void drawTextBubbleFill(QPainter& p, const QColor& c) { fill(p, speechBubble().subtracted(bubbleTextLines()), c); }

// One diagonal arrow from `from` to `to` with its head at `to`.
void diagonalArrow(QPainter& p, QPointF from, QPointF to) {
    p.drawLine(from, to);
    // The signs point back from the tip towards the tail. From (10, 10) to (4, 4) both are 1, so
    // the head runs (10, 4), (4, 4), (4, 10).
    const qreal sx = to.x() > from.x() ? -1 : 1;
    const qreal sy = to.y() > from.y() ? -1 : 1;
    QPainterPath head;
    head.moveTo(to.x() + sx * 6.0, to.y());
    head.lineTo(to);
    head.lineTo(to.x(), to.y() + sy * 6.0);
    p.drawPath(head);
}

void drawArrowsOutward(QPainter& p, const QColor& c) {
    p.setBrush(Qt::NoBrush);
    p.setPen(strokePen(c, 2.2));
    // The two arrows mirror each other through the centre (12, 12), as the inward pair does.
    diagonalArrow(p, {10, 10}, {4, 4});
    diagonalArrow(p, {14, 14}, {20, 20});
}

void drawArrowsInward(QPainter& p, const QColor& c) {
    p.setBrush(Qt::NoBrush);
    p.setPen(strokePen(c, 2.2));
    diagonalArrow(p, {3, 3}, {10, 10});
    diagonalArrow(p, {21, 21}, {14, 14});
}

void drawStopFill(QPainter& p, const QColor& c) { fill(p, roundedRect(QRectF(4, 4, 16, 16), 3.2), c); }

// ---- Floating transcript panel ----

// A filled circle with two crossing strokes cut out of it (an x, or a plus).
void drawCircleCutByCross(QPainter& p, const QColor& c, QLineF one, QLineF other) {
    // Each moveTo starts a separate line, so nothing joins the end of one stroke to the start of
    // the other.
    QPainterPath cross;
    cross.moveTo(one.p1());
    cross.lineTo(one.p2());
    cross.moveTo(other.p1());
    cross.lineTo(other.p2());
    fill(p, circle({12, 12}, 11).subtracted(strokeOf(cross, 2.3)), c);
}

void drawXmarkCircleFill(QPainter& p, const QColor& c) {
    drawCircleCutByCross(p, c, QLineF(8.2, 8.2, 15.8, 15.8), QLineF(15.8, 8.2, 8.2, 15.8));
}

// Three arcs over a dot, the outer two cut by one slash.
void drawWifiSlash(QPainter& p, const QColor& c) {
    QPainterPath arcs;
    for (qreal r : {4.6, 8.8, 13.0}) {
        const QRectF box(12 - r, 19 - r, 2 * r, 2 * r);
        QPainterPath arc;
        // Each arc covers the quarter from 45 to 135 degrees, centred straight above the dot at
        // (12, 19). The largest one peaks at y 6.
        arc.arcMoveTo(box, 45);
        arc.arcTo(box, 45, 90);
        arcs.addPath(strokeOf(arc, 2.1));
    }
    arcs.addPath(circle({12, 19}, 1.9));
    QPainterPath slash;
    slash.moveTo(4.0, 3.0);
    slash.lineTo(20.0, 21.0);
    // The order matters: a wide band is removed first and a narrower slash is added in its middle,
    // which leaves 1.3 units clear on each side.
    fill(p, arcs.subtracted(strokeOf(slash, 4.6)).united(strokeOf(slash, 2.0)), c);
}

// A rounded speech bubble with three text lines.
void drawTextBubble(QPainter& p, const QColor& c) {
    QPainterPath bubble = roundedRect(QRectF(2.5, 3.5, 19, 14), 5);
    QPainterPath tail;
    tail.moveTo(6.5, 16);
    tail.lineTo(5.5, 21.5);
    tail.lineTo(11.5, 16.5);
    tail.closeSubpath();
    // Bubble and tail are united before stroking, so no line runs between them.
    QPainterPath outline = strokeOf(bubble.united(tail), 1.8);
    QPainterPath lines;
    for (qreal y : {8.0, 11.0, 14.0}) {
        QPainterPath line;
        line.moveTo(7, y);
        // The last line is shorter, like the end of a paragraph. Comparing floating-point values
        // exactly works here because y takes the very literals of the loop.
        line.lineTo(y == 14.0 ? 13.0 : 17.0, y);
        lines.addPath(strokeOf(line, 1.6));
    }
    fill(p, outline.united(lines), c);
}

void drawWarningOutline(QPainter& p, const QColor& c) {
    QPainterPath tri;
    tri.moveTo(12, 2.6);
    tri.lineTo(22.2, 20.4);
    tri.lineTo(1.8, 20.4);
    tri.closeSubpath();
    // The stroke alone is kept, not its union with the triangle, so the inside stays empty for the
    // mark.
    QPainterPath shape = strokeOf(tri, 1.9);
    shape.addPath(roundedRect(QRectF(11.05, 8.2, 1.9, 6.8), 0.95));
    shape.addPath(circle({12, 17.4}, 1.2));
    fill(p, shape, c);
}

// ---- Passkey sheet ----

// A key lying from lower left to upper right: a ring bow and a bitted blade.
QPainterPath keyShape() {
    // The hole sits off the bow's centre, on the side away from the blade.
    QPainterPath bow = circle({7.6, 16.4}, 5.4).subtracted(circle({6.4, 17.6}, 1.7));
    QPainterPath blade;
    blade.moveTo(10.6, 13.4);
    // The blade starts inside the bow and runs along the line x + y = 24. The bits start on that
    // same line and leave it at a right angle, so shifting the blade means shifting them too.
    blade.lineTo(20.2, 3.8);
    QPainterPath key = bow.united(strokeOf(blade, 3.0));
    for (QPointF at : {QPointF(17.2, 6.8), QPointF(14.4, 9.6)}) {
        QPainterPath bit;
        bit.moveTo(at);
        bit.lineTo(at + QPointF(2.4, 2.4));
        key = key.united(strokeOf(bit, 2.4));
    }
    return key;
}

void drawKeyFill(QPainter& p, const QColor& c) { fill(p, keyShape(), c); }

// A filled cloud with a key cut out of it: a key whose copy is kept elsewhere.
void drawKeyCloudFill(QPainter& p, const QColor& c) {
    // Overlapping circles form the top of the cloud and a rounded bar gives it a flat base;
    // uniting them removes the inner edges.
    QPainterPath cloud = circle({7.6, 13.6}, 4.8).united(circle({12.8, 10.2}, 6.2)).united(circle({17.6, 13.8}, 4.6));
    cloud = cloud.united(roundedRect(QRectF(2.8, 13.0, 19.4, 6.4), 3.2));
    QPainterPath key = circle({8.4, 14.8}, 2.4);
    QPainterPath blade;
    blade.moveTo(10.0, 14.8);
    blade.lineTo(17.6, 14.8);
    // Continuing downwards makes the tooth at the blade's end; the next moveTo starts a second,
    // shorter tooth.
    blade.lineTo(17.6, 17.0);
    blade.moveTo(15.2, 14.8);
    blade.lineTo(15.2, 16.6);
    key = key.united(strokeOf(blade, 1.5));
    fill(p, cloud.subtracted(key), c);
}

void drawPlusCircleFill(QPainter& p, const QColor& c) {
    // The arms are 10.4 units long, close to the x's diagonals of about 10.7, so the two marks
    // look equally large.
    drawCircleCutByCross(p, c, QLineF(12, 6.8, 12, 17.2), QLineF(6.8, 12, 17.2, 12));
}

// The person with a key, drawn in outline.
void drawPersonBadgeKeyOutline(QPainter& p, const QColor& c) {
    // The person's outline is widened into a shape first, because the key's area could not be
    // subtracted from a pen stroke.
    fill(p, strokeOf(badgePerson(), 1.7).subtracted(badgeKeyArea()), c);
    fill(p, badgeKey(), c);
}

struct Entry {
    Drawing draw;
    const char* themeIcon;  // nullptr: the drawing always
};

// Built on the first call and not changed afterwards, so iterators and references into it stay
// valid. A new symbol needs a drawing and one row here; names, themeIconName and drawn then find
// it.
const QHash<QString, Entry>& table() {
    static const QHash<QString, Entry> t = {
        {u"record.circle"_s, {drawRecordCircle, nullptr}},
        {u"checkmark"_s, {drawCheckmark, nullptr}},
        {u"xmark"_s, {drawXmark, nullptr}},
        {u"clock"_s, {drawClock, nullptr}},
        {u"person.2"_s, {drawPersonTwo, nullptr}},
        {u"arrow.up.right"_s, {drawArrowUpRight, nullptr}},
        {u"stop.fill"_s, {drawStopFill, nullptr}},
        {u"record.circle.fill"_s, {drawRecordCircleFill, nullptr}},
        {u"waveform.circle.fill"_s, {drawWaveformCircleFill, nullptr}},
        {u"waveform"_s, {drawWaveform, nullptr}},
        {u"link"_s, {drawLink, nullptr}},
        {u"exclamationmark.triangle.fill"_s, {drawWarning, "dialog-warning-symbolic"}},
        {u"clock.badge.exclamationmark"_s, {drawClockBadgeExclamation, nullptr}},
        {u"envelope"_s, {drawEnvelope, "mail-unread-symbolic"}},
        {u"lock"_s, {drawLock, "changes-prevent-symbolic"}},
        {u"eye.fill"_s, {drawEyeFill, "view-reveal-symbolic"}},
        {u"eye.slash.fill"_s, {drawEyeSlashFill, "view-conceal-symbolic"}},
        {u"person.badge.key.fill"_s, {drawPersonBadgeKey, nullptr}},
        {u"lock.shield"_s, {drawLockShield, "security-high-symbolic"}},
        {u"rectangle.portrait.and.arrow.right"_s, {drawPortraitArrowRight, "system-log-out-symbolic"}},
        {u"checkmark.circle.fill"_s, {drawCheckmarkCircleFill, "emblem-ok-symbolic"}},
        {u"waveform.badge.magnifyingglass"_s, {drawWaveformBadgeMagnifyingGlass, nullptr}},
        {u"trash"_s, {drawTrash, nullptr}},
        {u"arrow.up.circle.fill"_s, {drawArrowUpCircleFill, nullptr}},
        {u"arrow.up.right.square.fill"_s, {drawArrowUpRightSquareFill, nullptr}},
        {u"arrow.up.right.square"_s, {drawArrowUpRightSquare, nullptr}},
        {u"video.fill"_s, {drawVideoFill, nullptr}},
        {u"video.badge.plus"_s, {drawVideoBadgePlus, nullptr}},
        {u"shield.lefthalf.filled"_s, {drawShieldLeftHalfFilled, nullptr}},
        {u"checkmark.seal.fill"_s, {drawCheckmarkSealFill, nullptr}},
        {u"arrow.clockwise"_s, {drawArrowClockwise, nullptr}},
        {u"info.circle"_s, {drawInfoCircle, nullptr}},
        {u"globe"_s, {drawGlobe, nullptr}},
        {u"character.book.closed"_s, {drawCharacterBookClosed, nullptr}},
        {u"mic.fill"_s, {drawMicFill, nullptr}},
        {u"speaker.slash"_s, {drawSpeakerSlash, nullptr}},
        {u"xmark.circle.fill"_s, {drawXmarkCircleFill, nullptr}},
        {u"wifi.slash"_s, {drawWifiSlash, nullptr}},
        {u"text.bubble"_s, {drawTextBubble, nullptr}},
        {u"text.bubble.fill"_s, {drawTextBubbleFill, nullptr}},
        {u"arrow.up.left.and.arrow.down.right"_s, {drawArrowsOutward, nullptr}},
        {u"arrow.down.right.and.arrow.up.left"_s, {drawArrowsInward, nullptr}},
        {u"exclamationmark.triangle"_s, {drawWarningOutline, nullptr}},
        {u"key.fill"_s, {drawKeyFill, nullptr}},
        {u"key.icloud.fill"_s, {drawKeyCloudFill, nullptr}},
        {u"plus.circle.fill"_s, {drawPlusCircleFill, nullptr}},
        {u"person.badge.key"_s, {drawPersonBadgeKeyOutline, nullptr}},
    };
    return t;
}

QImage tinted(QImage image, const QColor& color) {
    QPainter p(&image);
    // SourceIn replaces the colour of each pixel but multiplies the new alpha by the alpha already
    // there. A pixel at half coverage stays half transparent in an opaque colour and drops to a
    // quarter in a half-transparent one.
    p.setCompositionMode(QPainter::CompositionMode_SourceIn);
    // The rectangle is in physical pixels. On an image with a pixel ratio above 1 it reaches past
    // the edges and is clipped, so the whole image is covered.
    p.fillRect(image.rect(), color);
    return image;
}

}  // namespace

// The order is that of a hash and must not be relied on.
QStringList names() { return table().keys(); }

// Gives an empty string both for an unknown symbol and for one without a theme icon, so the result
// does not tell the two apart.
QString themeIconName(const QString& symbol) {
    const auto it = table().constFind(symbol);
    if (it == table().constEnd() || !it->themeIcon) return {};
    return QString::fromUtf8(it->themeIcon);
}

QImage renderOnGrid(int pixelSize, qreal devicePixelRatio, const std::function<void(QPainter&)>& paint) {
    if (pixelSize <= 0) return {};
    // Rounded up so that a fractional ratio does not lose a pixel: 18 at 1.25 is 22.5 and becomes
    // 23. The grid is then scaled by 23 / 24 to fill the image exactly.
    const int side = static_cast<int>(std::ceil(pixelSize * devicePixelRatio));
    QImage image(side, side, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    {
        // The inner block ends the painter before the image is changed and returned, so paint must
        // not keep the reference it is given.
        QPainter p(&image);
        p.setRenderHint(QPainter::Antialiasing);
        p.scale(side / 24.0, side / 24.0);
        paint(p);
    }
    // Set after painting: earlier, the painter would apply the ratio on top of the grid's own
    // scale.
    image.setDevicePixelRatio(devicePixelRatio);
    return image;
}

// Bypasses theme icons and the cache, so it shows the built-in drawing whatever the desktop's
// theme. An unknown symbol or a size of zero or less gives a null image.
QImage drawn(const QString& symbol, int pixelSize, const QColor& color, qreal devicePixelRatio) {
    const auto it = table().constFind(symbol);
    if (it == table().constEnd() || pixelSize <= 0) return {};
    // Drawn opaque, then tinted, so overlapping strokes keep one even alpha.
    QImage image = tinted(renderOnGrid(pixelSize, devicePixelRatio, [&](QPainter& p) { it->draw(p, Qt::black); }), color);
    image.setDevicePixelRatio(devicePixelRatio);
    return image;
}

static QPixmap renderPixmap(const QString& symbol, int pixelSize, const QColor& color, qreal devicePixelRatio);

QPixmap pixmap(const QString& symbol, int pixelSize, const QColor& color, qreal devicePixelRatio) {
    // Views ask for the same few symbols on every paint: each is drawn once.
    const QString key = u"mr-symbol:"_s + symbol + u':' + QString::number(pixelSize) + u':' +
                        QString::number(color.rgba(), 16) + u':' + QString::number(devicePixelRatio);
    // The key holds name, size, colour with its alpha, and pixel ratio, so a change in one of them
    // makes a separate entry. QPixmapCache may drop entries, in which case the symbol is simply
    // rendered again.
    QPixmap cached;
    if (QPixmapCache::find(key, &cached)) return cached;
    QPixmap made = renderPixmap(symbol, pixelSize, color, devicePixelRatio);
    // A null pixmap is not stored, so an unknown name is looked up again on each call.
    if (!made.isNull()) QPixmapCache::insert(key, made);
    return made;
}

static QPixmap renderPixmap(const QString& symbol, int pixelSize, const QColor& color, qreal devicePixelRatio) {
    const QString themeName = themeIconName(symbol);
    // Without a theme name, or with a theme that lacks the icon, control falls through to the
    // built-in drawing at the end; so it does when the icon yields no image.
    if (!themeName.isEmpty() && QIcon::hasThemeIcon(themeName)) {
        const QIcon icon = QIcon::fromTheme(themeName);
        const int side = static_cast<int>(std::ceil(pixelSize * devicePixelRatio));
        QImage image = icon.pixmap(QSize(side, side)).toImage().convertToFormat(QImage::Format_ARGB32_Premultiplied);
        if (!image.isNull()) {
            // An icon can come back in another size than the one asked for. The aspect ratio is
            // kept, so an icon that is not square may stay smaller than side in one direction.
            if (image.width() != side) image = image.scaled(side, side, Qt::KeepAspectRatio, Qt::SmoothTransformation);
            // Only the icon's alpha survives, so a multicoloured theme icon turns into a flat
            // silhouette that matches the built-in drawings.
            image = tinted(std::move(image), color);
            // Makes the image, which is side physical pixels wide, count as about pixelSize
            // logical pixels when it is painted.
            image.setDevicePixelRatio(devicePixelRatio);
            return QPixmap::fromImage(image);
        }
    }
    const QImage image = drawn(symbol, pixelSize, color, devicePixelRatio);
    return image.isNull() ? QPixmap() : QPixmap::fromImage(image);
}

// The box is a fifth larger than the font and rounded to whole pixels: 15 gives 18, and 13 gives
// 15.6, rounded to 16.
int boxForFontSize(qreal fontPixelSize) { return static_cast<int>(std::lround(fontPixelSize * 1.2)); }

}  // namespace mr::symbols
