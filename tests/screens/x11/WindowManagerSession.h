#pragma once

#include <QString>

#include <gtest/gtest.h>

#include <optional>

#include "support/TestEnv.h"

namespace mr::test {

// Absent when the suite runs on its own X server with openbox; otherwise why not.
std::optional<QString> windowManagerSessionProblem();

}  // namespace mr::test

// Skips the test without the window manager session, or fails it when CI=true.
#define MR_REQUIRE_WINDOW_MANAGER()                                                               \
    do {                                                                                          \
        if (const auto mrWhy_ = ::mr::test::windowManagerSessionProblem()) {                      \
            if (::mr::test::mrTestEnvRequired()) {                                                \
                FAIL() << "CI=true and the window manager session is missing: " << mrWhy_->toStdString(); \
            } else {                                                                              \
                GTEST_SKIP() << "no window manager session: " << mrWhy_->toStdString();           \
            }                                                                                     \
        }                                                                                         \
    } while (0)
