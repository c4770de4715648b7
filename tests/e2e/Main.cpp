// Enters a private network namespace before anything else runs (a user
// namespace needs a single-threaded process), so that every test process
// has port 23 and loopback to itself.
#include <cstdio>

#include <gtest/gtest.h>

#include "Harness.h"

int main(int argc, char** argv) {
    std::string why;
    bool isolated = e2e::EnterPrivateNetwork(why);
    ::testing::InitGoogleTest(&argc, argv);
    if (!isolated) {
        std::printf("SKIPPING the end-to-end tests: no private network namespace (%s).\n", why.c_str());
        std::fflush(stdout);
        ::testing::GTEST_FLAG(filter) = "-*";
    }
    return RUN_ALL_TESTS();
}
