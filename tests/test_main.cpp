// The test executables' main: the machine's proxy settings are cleared before any test runs, so
// that none of the tests' loopback requests can be routed through a proxy.
#include <cstdlib>

#include <gtest/gtest.h>

#include "support/agent_process.hpp"

int main(int argc, char** argv) {
    for (const auto& name : tamberg::testing::proxy_variables()) ::unsetenv(name.c_str());
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
