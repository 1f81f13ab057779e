/*
 * Checks the logging calls by what they print and by the level they leave behind. capture()
 * redirects both standard streams while a lambda logs, and the tests compare the text that comes
 * back. The level outlives a test, so the fixture sets it to INFO before and after each one. An
 * environment override has to be in place before LOG_SetLevel or LOG_ReadLogLevelFromEnv runs,
 * because NORVA_LOG_LEVEL beats the level asked for. The last test adds holds that limit one
 * thread's messages and leave other threads alone.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>

#include "norvacommon/userlog.h"
#include "support/scoped_env.h"

using norva_test::ScopedEnv;
using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

namespace {

struct Captured {
    std::string out;
    std::string err;
};

// GoogleTest permits one capture per stream at a time, so calls must not nest or overlap, and f
// has to return normally for both captures to be ended.
template <typename F> Captured capture(F &&f) {
    CaptureStdout();
    CaptureStderr();
    f();
    // Text still in the stdio buffers has to reach the redirected streams before the captures are
    // read back.
    fflush(stdout);
    fflush(stderr);
    Captured c;
    c.out = GetCapturedStdout();
    c.err = GetCapturedStderr();
    return c;
}

// Resets the level to the default with no environment in force.
class UserLog : public testing::Test {
protected:
    void SetUp() override {
        // Stays in force until SetUp returns, so a NORVA_LOG_LEVEL inherited from the shell cannot
        // override the INFO set next.
        ScopedEnv none("NORVA_LOG_LEVEL", nullptr);
        LOG_SetLevel(LOG_LEVEL_INFO);
    }
    void TearDown() override { SetUp(); }
};

TEST_F(UserLog, LineFormatsAndStreams) {
    // At this level all five kinds come out, so a missing line means a wrong format or stream, not
    // filtering.
    LOG_SetLevel(LOG_LEVEL_PERF);
    Captured c = capture([] {
        LOG_Error("fnE", 10, "TAG", "e %d\n", 1);
        LOG_Warning("fnW", 11, "TAG", "w\n");
        LOG_Info("fnI", 12, "TAG", "i\n");
        LOG_Debug("fnD", 13, "TAG", "d\n");
    });
    // Every kind goes to standard error: standard output is the program's own (a file written to /dev/stdout).
    EXPECT_EQ(c.err,
              "ERROR [TAG]: fnE():10 e 1\nWARNING [TAG]: fnW() w\nINFO [TAG]: fnI() i\nDEBUG [TAG]: fnD():13 d\n");
    EXPECT_EQ(c.out, "");

    Captured p = capture([] { LOG_Perf("fnP", 14, "TAG", "p\n"); });
    // "PERF [TAG]: fnP() <sec>:<6-digit usec> p\n"
    EXPECT_EQ(p.out, "");
    // With a start position of 0, rfind can match only at the very beginning, which makes this a
    // prefix test.
    ASSERT_EQ(p.err.rfind("PERF [TAG]: fnP() ", 0), 0u) << p.err;
    const std::string rest = p.err.substr(std::string("PERF [TAG]: fnP() ").size());
    // The prefix holds colons of its own; with it cut off, the first colon left is the one between
    // seconds and microseconds.
    const size_t colon = rest.find(':');
    ASSERT_NE(colon, std::string::npos);
    // Six digits follow the colon, so the message starts seven places after it: in "12:000345 p\n"
    // the colon is at 2, the digits at 3 to 8 and " p\n" at 9.
    EXPECT_EQ(rest.substr(colon + 7), " p\n");
    for (size_t i = colon + 1; i < colon + 7; ++i)
        EXPECT_TRUE(isdigit(rest[i])) << rest;
}

TEST_F(UserLog, LevelFiltersEachKind) {
    // Each level adds one kind to those below it: -1 prints nothing, 0 only errors, 4 everything,
    // and 7 acts like 4.
    struct Case {
        int level;
        bool error, warning, info, debug, perf;
    };
    const Case cases[] = {
        {-1, false, false, false, false, false}, {0, true, false, false, false, false},
        {1, true, true, false, false, false},    {2, true, true, true, false, false},
        {3, true, true, true, true, false},      {4, true, true, true, true, true},
        {7, true, true, true, true, true},
    };
    for (const Case &k : cases) {
        LOG_SetLevel(k.level);
        Captured c = capture([] {
            LOG_Error("f", 1, "T", "E\n");
            LOG_Warning("f", 1, "T", "W\n");
            LOG_Info("f", 1, "T", "I\n");
            LOG_Debug("f", 1, "T", "D\n");
            LOG_Perf("f", 1, "T", "P\n");
        });
        SCOPED_TRACE(k.level);
        // Function, tag and messages are single letters, so a kind's name can be found only in its
        // own line's heading.
        EXPECT_EQ(c.err.find("ERROR") != std::string::npos, k.error);
        EXPECT_EQ(c.err.find("WARNING") != std::string::npos, k.warning);
        EXPECT_EQ(c.err.find("INFO") != std::string::npos, k.info);
        EXPECT_EQ(c.err.find("DEBUG") != std::string::npos, k.debug);
        EXPECT_EQ(c.err.find("PERF") != std::string::npos, k.perf);
        EXPECT_EQ(c.out, "");
    }
}

TEST_F(UserLog, EnvironmentValues) {
    // Out-of-range values keep the previous level, while "3x" is read as 3 and "abc" as 0. The
    // notice is itself an INFO line filtered by the resulting level: "3x" shows it although the
    // level before was 0, and "0" hides it although the level before was 2.
    struct Case {
        const char *env;
        int before;
        int expected;
        const char *stderrText;
    };
    const Case cases[] = {
        {"5", 2, 2,
         "INFO [userlog]: LOG_ReadLogLevelFromEnv() Failed to apply log level 5: value is out of range [-1; 4]\n"},
        {"-2", 2, 2,
         "INFO [userlog]: LOG_ReadLogLevelFromEnv() Failed to apply log level -2: value is out of range [-1; 4]\n"},
        {"-1", 2, -1, ""},
        {"0", 2, 0, ""},
        {"3", 2, 3,
         "INFO [userlog]: LOG_ReadLogLevelFromEnv() Apply log level from the NORVA_LOG_LEVEL environment variable = "
         "3\n"},
        {"3x", 0, 3,
         "INFO [userlog]: LOG_ReadLogLevelFromEnv() Apply log level from the NORVA_LOG_LEVEL environment variable = "
         "3\n"},
        {"", 2, 0, ""},
        {"abc", 2, 0, ""},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.env);
        {
            // The starting level must be set with the variable absent, or the environment would
            // replace it.
            ScopedEnv none("NORVA_LOG_LEVEL", nullptr);
            LOG_SetLevel(k.before);
        }
        ScopedEnv env("NORVA_LOG_LEVEL", k.env);
        Captured c = capture([] { LOG_ReadLogLevelFromEnv(); });
        EXPECT_EQ(LOG_GetLevel(), k.expected);
        EXPECT_EQ(c.err, k.stderrText);
    }
}

TEST_F(UserLog, SetLevelClampsNegativeAndEnvironmentWins) {
    // Negative levels are raised to -1, but there is no upper limit: 9 is kept as given.
    LOG_SetLevel(-5);
    EXPECT_EQ(LOG_GetLevel(), -1);
    LOG_SetLevel(9);
    EXPECT_EQ(LOG_GetLevel(), 9);
    {
        ScopedEnv env("NORVA_LOG_LEVEL", "3");
        capture([] { LOG_SetLevel(1); });
        EXPECT_EQ(LOG_GetLevel(), 3);
    }
    {
        ScopedEnv env("NORVA_LOG_LEVEL", "-1");
        // The environment's -1 beats the requested 4, so neither a notice nor the error appears.
        Captured c = capture([] {
            LOG_SetLevel(4);
            LOG_Error("f", 1, "T", "hidden\n");
        });
        EXPECT_EQ(LOG_GetLevel(), -1);
        EXPECT_EQ(c.out + c.err, "");
    }
}

TEST_F(UserLog, LongMessageIsCutButKeepsItsNewline) {
    const std::string body(600, 'x');
    Captured c = capture([&] { LOG_Info("f", 1, "T", "%s\n", body.c_str()); });
    const std::string prefix = "INFO [T]: f() ";
    // The limit covers the message without its prefix: of 601 characters 511 remain, 510 x's and
    // the newline.
    ASSERT_EQ(c.err.size(), prefix.size() + 511);
    EXPECT_EQ(c.err.substr(prefix.size(), 510), std::string(510, 'x'));
    EXPECT_EQ(c.err.back(), '\n');

    // Without a newline of its own a cut message gets none.
    Captured d = capture([&] { LOG_Info("f", 1, "T", "%s", body.c_str()); });
    EXPECT_EQ(d.err, prefix + std::string(511, 'x'));
}

// Logs one message of each kind from the calling thread, and says which came out.
std::string kindsLogged() {
    const Captured c = capture([] {
        LOG_Error("f", 1, "T", "E\n");
        LOG_Warning("f", 1, "T", "W\n");
        LOG_Info("f", 1, "T", "I\n");
    });
    std::string kinds;
    // The fixed order and single spaces let callers compare against one string, such as "ERROR
    // WARNING".
    for (const char *kind : {"ERROR", "WARNING", "INFO"})
        if (c.err.find(kind) != std::string::npos)
            kinds += std::string(kinds.empty() ? "" : " ") + kind;
    return kinds;
}

// A thread's hold keeps its own messages to the lower of its level and the process's (INFO here), never another
// thread's, which logs through it as before; the hold is given back when its scope ends, a throw included, and an
// inner hold gives the outer one back.
TEST_F(UserLog, ThreadHoldIsTheThreadsOwnAndGivenBack) {
    // A hold can only lower the output: -7 silences like SILENCE, and MAX still leaves the
    // process's INFO in charge.
    struct Case {
        int hold;
        const char *held;
    };
    const Case cases[] = {
        {LOG_LEVEL_SILENCE, ""},
        {-7, ""},
        {LOG_LEVEL_ERROR, "ERROR"},
        {LOG_LEVEL_WARNING, "ERROR WARNING"},
        {LOG_LEVEL_MAX, "ERROR WARNING INFO"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.hold);
        {
            const LOG_ThreadLevelHold hold(k.hold);
            EXPECT_EQ(kindsLogged(), k.held);
            std::string other;
            // Joining at once makes other safe to read and keeps the two threads' captures from
            // overlapping.
            std::thread([&other] { other = kindsLogged(); }).join();
            EXPECT_EQ(other, "ERROR WARNING INFO");
        }
        EXPECT_EQ(kindsLogged(), "ERROR WARNING INFO");
    }

    try {
        // Unwinding destroys the hold before the handler is entered, so the full set is expected
        // again afterwards.
        const LOG_ThreadLevelHold hold(LOG_LEVEL_SILENCE);
        throw std::runtime_error("out of the hold's scope");
    } catch (const std::runtime_error &) {
    }
    EXPECT_EQ(kindsLogged(), "ERROR WARNING INFO");

    {
        const LOG_ThreadLevelHold outer(LOG_LEVEL_WARNING);
        {
            const LOG_ThreadLevelHold inner(LOG_LEVEL_SILENCE);
            EXPECT_EQ(kindsLogged(), "");
        }
        // The end of the inner hold brings back the outer WARNING, not the process's INFO.
        EXPECT_EQ(kindsLogged(), "ERROR WARNING");
    }
    EXPECT_EQ(kindsLogged(), "ERROR WARNING INFO");
}

} // namespace
