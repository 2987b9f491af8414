#include "capture/ScreenCaptureTargetOption.h"

#include <QHashFunctions>

namespace mr {

namespace {

const QString kMainDisplayId = QStringLiteral("display:main");
const QString kMainDisplayTitle = QStringLiteral("Main display");
const QString kMainDisplaySubtitle = QStringLiteral("Full screen (default)");
const QString kDisplayIdPrefix = QStringLiteral("display:");
const QString kApplicationIdPrefix = QStringLiteral("app:");
const QString kWindowIdPrefix = QStringLiteral("window:");

template <class... Ts>
struct Overloaded : Ts... {
    using Ts::operator()...;
};

}  // namespace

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

size_t qHash(const ScreenCaptureTargetOption::Kind& kind, size_t seed) {
    using Kind = ScreenCaptureTargetOption::Kind;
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
    const bool hasSubtitle = option.subtitle.has_value();
    return qHashMulti(seed, option.id, option.title, hasSubtitle, hasSubtitle ? *option.subtitle : QString(),
                      option.kind);
}

}  // namespace mr
