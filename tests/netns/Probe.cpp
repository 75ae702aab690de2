// Run by NamespaceTest, never by ctest itself: says "probe ran" once its test body runs.
#include <gtest/gtest.h>

#include <cstdio>

#if PROBE_CONFINED
#include "LoopbackOnly.h"

TEST(Probe, RunsConfinedToLoopback)
{
    std::printf("probe ran\n");
    EXPECT_EQ(NetworkInterfaces(), std::set<std::string>{"lo"});
}
#else
#include "IsolatedNetwork.h"

TEST(Probe, RunsInANetworkOfItsOwnWhereNftDrops)
{
    TIsolatedNetwork network;
    if (network.Forbidden())
        GTEST_SKIP() << network.Error();
    ASSERT_TRUE(network.Ok()) << network.Error();
    std::printf("probe ran\n");
    EXPECT_TRUE(network.Drop({1235}));
    EXPECT_TRUE(network.Lift());
}
#endif
