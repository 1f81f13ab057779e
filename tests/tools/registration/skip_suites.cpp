// A GoogleTest program whose suites pass, skip and fail in the ways the registration of the test areas' suites
// (cmake/NorvaGTestSuites.cmake) must tell apart. Run by gtest_suite_registration_test.sh, never as a test itself.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

TEST(AllSkipped, First) { GTEST_SKIP() << "a tool is missing"; }
TEST(AllSkipped, Second) { GTEST_SKIP() << "a tool is missing"; }

TEST(SkippedAndDisabled, Skips) { GTEST_SKIP() << "a tool is missing"; }
TEST(SkippedAndDisabled, DISABLED_Waits) {}

TEST(SomeSkipped, Passes) {}
TEST(SomeSkipped, Skips) { GTEST_SKIP() << "a tool is missing"; }

TEST(NoneSkipped, Passes) {}

// Registered test by test.
TEST(Split, Passes) {}
TEST(Split, Skips) { GTEST_SKIP() << "a tool is missing"; }
TEST(Split, Fails) { ADD_FAILURE() << "a fault"; }
TEST(Split, DISABLED_Waits) {}

TEST(SkippedAndFailed, Skips) { GTEST_SKIP() << "a tool is missing"; }
TEST(SkippedAndFailed, Fails) { ADD_FAILURE() << "a fault"; }

// Every test skipped, then the program fails after GoogleTest's summary, as a sanitizer's report at exit does.
TEST(SkippedThenFailsAtExit, Skips) {
    std::atexit([] {
        std::fputs("==1==ERROR: LeakSanitizer: detected memory leaks\n", stderr);
        std::fflush(stderr);
        _exit(1);
    });
    GTEST_SKIP() << "a tool is missing";
}
