// Compiled into every test program linked with loopback_only. A process that could not be
// confined still lists its tests, but none of them runs: each is skipped with the reason when the
// kernel forbids the namespaces, and fails with it otherwise. The check comes before the
// fixture's SetUp and the test body, where the program would be started.
#include <gtest/gtest.h>

#include "LoopbackOnly.h"

extern "C" void LumoraLoopbackOnlyGate() {}

namespace {

class TLoopbackOnlyGate : public ::testing::EmptyTestEventListener {
    void OnTestStart(const ::testing::TestInfo&) override
    {
        const TNamespaceOutcome& outcome = LoopbackOnlyOutcome();
        if (outcome.Ok())
            return;
        if (outcome.Forbidden)
            GTEST_SKIP() << outcome.Error;
        FAIL() << "cannot confine the test to loopback: " << outcome.Error;
    }
};

const bool Installed = (::testing::UnitTest::GetInstance()->listeners().Append(new TLoopbackOnlyGate), true);

}  // namespace
