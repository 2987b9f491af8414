/*
 * Builds the selectable capture targets from displays and windows, each with an id, a title, a
 * subtitle and the kind it stands for. The id is derived from the kind alone, so a changed title
 * or subtitle leaves it as it was. Missing names are replaced by fixed texts, and the hash
 * functions cover the same fields so that options can serve as keys in hashed containers.
 */
#include "capture/ScreenCaptureTargetOption.h"

#include <QHashFunctions>

namespace mr {

using namespace Qt::StringLiterals;

namespace {

const QString kMainDisplayId = u"display:main"_s;
const QString kMainDisplayTitle = u"Main display"_s;
const QString kMainDisplaySubtitle = u"Full screen (default)"_s;
const QString kDisplayIdPrefix = u"display:"_s;
const QString kApplicationIdPrefix = u"app:"_s;
const QString kWindowIdPrefix = u"window:"_s;
const QString kUntitledWindow = u"Untitled window"_s;
const QString kWindowSubtitle = u"Window"_s;
const QString kDisplayNamePrefix = u"Display "_s;

// Merges several lambdas into one callable, so that std::visit picks the one matching the
// alternative held.
template <class... Ts>
struct Overloaded : Ts... {
    using Ts::operator()...;
};

}  // namespace

// The prefix keeps equal numbers of different kinds apart: display 5 gives "display:5" and window
// 5 gives "window:5". The main display's id ends in a word, so no numbered display can produce it.
QString ScreenCaptureTargetOption::idFor(const Kind& kind) {
    return std::visit(Overloaded{
                          [](const Kind::MainDisplay&) { return kMainDisplayId; },
                          [](const Kind::Display& d) { return kDisplayIdPrefix + QString::number(d.displayID); },
                          [](const Kind::Application& a) { return kApplicationIdPrefix + a.bundleID; },
                          [](const Kind::Window& w) { return kWindowIdPrefix + QString::number(w.windowID); },
                      },
                      kind.value);
}

ScreenCaptureTargetOption ScreenCaptureTargetOption::mainDisplay() {
    return {kMainDisplayId, kMainDisplayTitle, kMainDisplaySubtitle, Kind::mainDisplay()};
}

// The subtitle is the size joined by a multiplication sign, such as 1920×1080.
ScreenCaptureTargetOption ScreenCaptureTargetOption::fromDisplay(const ShareableDisplay& display,
                                                                 const std::vector<ShareableDisplay>& screens) {
    const Kind kind = Kind::display(display.displayID);
    return {idFor(kind), displayName(display.displayID, screens),
            QString::number(display.width) + QChar(0x00D7) + QString::number(display.height), kind};
}

ScreenCaptureTargetOption ScreenCaptureTargetOption::fromWindow(const ShareableWindow& window) {
    const Kind kind = Kind::window(window.windowID);
    // An absent title and an empty one both get the fallback text; the subtitle below falls back
    // only when the window has no owning application.
    const QString title = window.title && !window.title->isEmpty() ? *window.title : kUntitledWindow;
    const QString subtitle = window.owningApplication ? window.owningApplication->applicationName : kWindowSubtitle;
    return {idFor(kind), title, subtitle, kind};
}

QString displayName(uint32_t displayID, const std::vector<ShareableDisplay>& screens) {
    for (const ShareableDisplay& s : screens) {
        if (s.displayID != displayID) continue;
        if (!s.name.isEmpty()) return s.name;
        // The first entry with this id decides. If its name is empty, or no entry matches, the
        // result is built from the number, such as "Display 7".
        break;
    }
    return kDisplayNamePrefix + QString::number(displayID);
}

size_t qHash(const ScreenCaptureTargetOption::Kind& kind, size_t seed) {
    using Kind = ScreenCaptureTargetOption::Kind;
    // The alternative's index goes into the hash, so a display and a window with the same number
    // feed it different input.
    const size_t tag = kind.value.index();
    return std::visit(Overloaded{
                          [&](const Kind::MainDisplay&) { return qHashMulti(seed, tag); },
                          [&](const Kind::Display& d) { return qHashMulti(seed, tag, d.displayID); },
                          [&](const Kind::Application& a) { return qHashMulti(seed, tag, a.bundleID); },
                          [&](const Kind::Window& w) { return qHashMulti(seed, tag, w.windowID); },
                      },
                      kind.value);
}

size_t qHash(const ScreenCaptureTargetOption& option, size_t seed) {
    // The flag keeps an absent subtitle distinct from an empty one, since both pass an empty
    // string to the hash.
    const bool hasSubtitle = option.subtitle.has_value();
    return qHashMulti(seed, option.id, option.title, hasSubtitle, hasSubtitle ? *option.subtitle : QString(),
                      option.kind);
}

}  // namespace mr
