#pragma once

#include <QString>

namespace mr {

// Properties fixed at build time (CMake cache options).
struct BundleInfo {
    static QString shortVersion();
    static QString updatePublicKey();
    static bool automaticChecks();
    static QString updateFeedUrl();
    static QString serverBase();
    static QString webAddress();
    static QString relyingParty();
};

}  // namespace mr
