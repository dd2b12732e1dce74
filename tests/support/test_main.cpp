// The test programs' main: GoogleTest's, and then the process-wide runtime's
// tasks are asked to stop and waited for, so that none still runs while the
// process ends and takes its process-wide objects down under it. A task that
// does not end within a minute fails the program.
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include <gtest/gtest.h>

#include "core/runtime.hpp"

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    const int status = RUN_ALL_TESTS();
    if (!brindlex::Runtime::shared().shutdown_within(std::chrono::minutes{1})) {
        std::fputs("A task of the shared runtime was still running a minute after the last test.\n", stderr);
        std::fflush(nullptr);
        std::_Exit(status == 0 ? 1 : status);
    }
    return status;
}
