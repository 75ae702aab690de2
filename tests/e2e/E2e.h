// What every end-to-end case shares: the skip in sanitizer builds and a desktop of its own.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "Desktop.h"

namespace e2e {

// Real programs, displays and ffmpeg processes under a sanitizer runtime would measure the
// sanitizer, not the program; the sanitizer builds run the program's own suites instead.
#define E2E_SKIP_IN_SANITIZER_BUILDS()                                                                \
    do {                                                                                              \
        if (LUMORA_SANITIZED)                                                                         \
            GTEST_SKIP() << "end-to-end cases run in the normal build only (this is a sanitizer build)"; \
    } while (0)

class DesktopFixture : public ::testing::Test {
protected:
    static constexpr int kScreenWidth = 1280;
    static constexpr int kScreenHeight = 800;

    void SetUp() override
    {
        E2E_SKIP_IN_SANITIZER_BUILDS();
        std::string error;
        ASSERT_TRUE(FDesktop.Start(kScreenWidth, kScreenHeight, &error)) << error;
    }

    Desktop FDesktop;
};

}  // namespace e2e
