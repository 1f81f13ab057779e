// What the tools share on their command lines: the numbers their options take, read whole and in range or refused
// with the option's name, and the output folder whose files reach their place only when the run is done.
#include <gtest/gtest.h>

#include <cstdio>
#include <csignal>
#include <cstring>
#include <cstdlib>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <functional>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "command_line.h"
#include "support/hang_watchdog.h"
#include "norvacommon/in_place_write.h"
#include "number_option.h"
#include "output_folder.h"
#include "support/hostile_files.h"

namespace {

using norva_tools::OutputFolder;

TEST(NumberOption, WholeNumbersAreReadWholeAndInRange) {
    const struct {
        const char *text;
        long long min, max;
        bool taken;
        long long value;
    } cases[] = {
        {"0", 0, 10, true, 0},
        {"10", 0, 10, true, 10},
        {"007", 0, 10, true, 7},
        {"-3", -5, 5, true, -3},
        {"2147483647", 0, 2147483647, true, 2147483647},
        {"11", 0, 10, false, 0},
        {"-1", 0, 10, false, 0},
        {"4294967297", 0, 2147483647, false, 0},           // would wrap to 1 in 32 bits
        {"99999999999999999999", 0, 2147483647, false, 0}, // beyond 64 bits
        {"abc", 0, 10, false, 0},
        {"1x", 0, 10, false, 0},
        {"", 0, 10, false, 0},
        {"-", -5, 5, false, 0},
        {"+", 0, 10, false, 0},
        {"++1", 0, 10, false, 0},
        {"+-1", -5, 5, false, 0},
        {"1 ", 0, 10, false, 0},
        {"1.5", 0, 10, false, 0},
        {"1e-1", 0, 10, false, 0},
        {"inf", 0, 10, false, 0},
        {"'1", 0, 10, false, 0},
        // Spelt as the simulated platform's variables are read: the value counts, not its spelling.
        {"+1", 0, 10, true, 1},
        {"+10", 0, 10, true, 10},
        {"-0", 0, 10, true, 0},
        {" 1", 0, 10, true, 1},
        {"\t1", 0, 10, true, 1},
        {"0x1", 0, 10, true, 1},
        {"1.0", 0, 10, true, 1},
        {"1e1", 0, 10, true, 10},
        {"+11", 0, 10, false, 0},
    };
    for (const auto &c : cases) {
        long long value = -99;
        std::string error;
        EXPECT_EQ(norva_tools::ParseWholeNumber("--n", c.text, c.min, c.max, &value, &error), c.taken) << c.text;
        if (c.taken) {
            EXPECT_EQ(value, c.value) << c.text;
        } else {
            EXPECT_EQ(value, -99) << c.text << " leaves the value as it was";
            EXPECT_EQ(error, "--n: '" + std::string(c.text) + "' is not a whole number from " + std::to_string(c.min) +
                                 " to " + std::to_string(c.max));
        }
    }
    unsigned narrow = 0;
    std::string error;
    EXPECT_TRUE(norva_tools::ParseWholeNumber("--mode", "65535", 0, 65535, &narrow, &error));
    EXPECT_EQ(narrow, 65535u);
}

TEST(NumberOption, NumbersAreDecimalFiniteAndInRange) {
    const struct {
        const char *text;
        bool taken;
        double value;
    } cases[] = {
        {"3000", true, 3000},   {"6500.5", true, 6500.5}, {"3e3", true, 3000},    {"2000", true, 2000},
        {"10000", true, 10000}, {"-0", false, 0},         {"1999.9", false, 0},   {"10000.1", false, 0},
        {"inf", false, 0},      {"nan", false, 0},        {"0x1000", true, 4096}, {" 3000", true, 3000},
        {"3000 ", false, 0},    {"+3000", true, 3000},    {"3000K", false, 0},    {"", false, 0},
        {".", false, 0},        {"3e", false, 0},         {"1e400", false, 0},    {"30,00", false, 0},
        {"+", false, 0},        {"++3000", false, 0},     {"-3000", false, 0},    {"+1e4", true, 10000},
        {"0x1p12", true, 4096}, {"'3000", false, 0},      {"+10000.1", false, 0}, {"3000.", true, 3000},
    };
    for (const auto &c : cases) {
        double value = -99;
        std::string error;
        EXPECT_EQ(norva_tools::ParseNumber("--temperatures", c.text, 2000, 10000, &value, &error), c.taken) << c.text;
        if (c.taken) {
            EXPECT_EQ(value, c.value) << c.text;
        } else {
            EXPECT_EQ(error, "--temperatures: '" + std::string(c.text) + "' is not a number from 2000 to 10000");
        }
    }
}

// The words of a command line as every tool reads them: "--" ends the options once, an option's value is the next word
// whatever it is, and a negative number or a lone '-' is an operand.
TEST(CommandLine, OptionsEndAtTheFirstDoubleDash) {
    const struct {
        std::vector<const char *> words;
        const char *read; /* each word read: "o:" an option, "v:" its value, "a:" an operand */
    } cases[] = {
        {{"--frame", "1", "in", "out"}, "o:--frame v:1 a:in a:out"},
        {{"--", "-in", "--frame"}, "a:-in a:--frame"},
        {{"in", "--", "-out"}, "a:in a:-out"},
        {{"--", "--", "x"}, "a:-- a:x"},
        {{"in", "--plain", "out"}, "a:in o:--plain a:out"},
        {{"--frame", "--", "x"}, "o:--frame v:-- a:x"},
        {{"--frame"}, "o:--frame"},
        {{"-5", "-", "-h", "-x"}, "a:-5 a:- o:-h o:-x"},
        {{"", "--"}, "a:"},
        {{}, ""},
    };
    for (const auto &c : cases) {
        std::vector<char *> argv = {const_cast<char *>("tool")};
        for (const char *w : c.words)
            argv.push_back(const_cast<char *>(w));
        norva_tools::CommandLine line(static_cast<int>(argv.size()), argv.data());
        std::string read;
        while (line.next()) {
            const char *value = nullptr;
            read += read.empty() ? "" : " ";
            if (line.is("--frame")) {
                read += std::string("o:") + line.word();
                if (line.value(&value))
                    read += std::string(" v:") + value;
            } else {
                read += std::string(line.isOption() ? "o:" : "a:") + line.word();
            }
        }
        EXPECT_EQ(read, c.read) << c.read;
    }
}

/**
 * Runs `fn` in a child process: true when it returned true. What it changes in the process (a stop asked for, a limit,
 * a hook, its user) ends with the child.
 */
bool inChild(const std::function<bool()> &fn) {
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child == 0)
        _exit(fn() ? 0 : 1);
    int status = 0;
    while (child > 0 && waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return child > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

/** A folder of the test's own, removed at the end. */
class OutputFolderTest : public testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/norva-output-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root_ = pattern;
    }
    void TearDown() override { std::system(("rm -rf '" + root_ + "'").c_str()); }

    static void write(const std::string &path, const std::string &text) {
        FILE *f = std::fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr) << path;
        std::fputs(text.c_str(), f);
        std::fclose(f);
    }
    static std::string read(const std::string &path) {
        FILE *f = std::fopen(path.c_str(), "rb");
        if (f == nullptr)
            return "(none)";
        std::string text;
        for (int c; (c = std::fgetc(f)) != EOF;)
            text.push_back(static_cast<char>(c));
        std::fclose(f);
        return text;
    }
    /**
     * An earlier calibration in `target`, made anew: a setup file with a second name (written in place), two grids,
     * the first with a second name too when `gridLink`.
     */
    static bool earlierCalibration(const std::string &target, bool gridLink) {
        std::system(("rm -rf '" + target + "'").c_str());
        if (mkdir(target.c_str(), 0755) != 0 || mkdir((target + "/grids").c_str(), 0755) != 0)
            return false;
        write(target + "/cam.txt", "old setup");
        write(target + "/grids/a.lsh", "old a");
        write(target + "/grids/b.lsh", "old b");
        return link((target + "/cam.txt").c_str(), (target + "/cam-link.txt").c_str()) == 0 &&
               (!gridLink || link((target + "/grids/a.lsh").c_str(), (target + "/grids/a-link.lsh").c_str()) == 0);
    }
    /** What the folder holds, every path below it with its contents, in name order. */
    static std::string listing(const std::string &dir) {
        std::string out;
        FILE *p = popen(("cd '" + dir + "' && find . -mindepth 1 | sort").c_str(), "r");
        for (char line[4096]; p != nullptr && std::fgets(line, sizeof line, p) != nullptr;) {
            std::string name(line);
            name.pop_back();
            struct stat st;
            const bool file = stat((dir + "/" + name).c_str(), &st) == 0 && S_ISREG(st.st_mode);
            out += name + (file ? "=" + read(dir + "/" + name) : "") + "\n";
        }
        if (p != nullptr)
            pclose(p);
        return out;
    }

    std::string root_;
};

/** Files added to a folder that holds others: they arrive at the commit, replace their namesakes, keep the rest. */
TEST_F(OutputFolderTest, FilesAddedToAFolderArriveOnlyWhenCommitted) {
    const std::string target = root_ + "/setup";
    ASSERT_EQ(mkdir(target.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((target + "/grids").c_str(), 0755), 0);
    write(target + "/other.txt", "other");
    write(target + "/cam.txt", "old setup");
    write(target + "/grids/a.lsh", "old a");
    write(target + "/grids/kept.lsh", "kept");
    const std::string before = listing(target);
    for (bool commit : {false, true}) {
        SCOPED_TRACE(commit ? "committed" : "given up");
        {
            OutputFolder out(target, OutputFolder::ADD_TO_FOLDER);
            std::string why;
            ASSERT_TRUE(out.create(&why)) << why;
            ASSERT_EQ(mkdir((out.path() + "/grids").c_str(), 0755), 0);
            write(out.path() + "/cam.txt", "new setup");
            write(out.path() + "/grids/a.lsh", "new a");
            write(out.path() + "/grids/b.lsh", "new b");
            if (commit) {
                ASSERT_TRUE(out.commit(&why)) << why;
            }
        }
        const std::string added = "./cam.txt=new setup\n./grids\n./grids/a.lsh=new a\n./grids/b.lsh=new b\n"
                                  "./grids/kept.lsh=kept\n./other.txt=other\n";
        EXPECT_EQ(listing(target), commit ? added : before);
    }
}

/**
 * A folder where a file goes or a file where a folder goes is found before anything moves: none of them arrive. A
 * copy that a killed writing in place left beside a file stops nothing: the files arrive, and the copy stays.
 */
TEST_F(OutputFolderTest, FilesAddedToAFolderArriveAllOrNone) {
    const std::string target = root_ + "/setup";
    ASSERT_EQ(mkdir(target.c_str(), 0755), 0);
    write(target + "/cam.txt", "old setup");
    ASSERT_EQ(mkdir((target + "/grids").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((target + "/grids/z.lsh").c_str(), 0755), 0);
    write(target + "/other", "a file");
    const std::string keptCopy = target + "/.cam.txt.norva-kept";
    const struct {
        const char *what;
        const char *folder; // made in the output, holding a.lsh and z.lsh
        const char *file;   // written beside it
        const char *why;    // what the reason starts with
        bool keptCopy;      // a killed writing in place of cam.txt left its earlier content beside it
    } cases[] = {
        {"a folder where a file goes", "grids", "cam.txt", "/grids/z.lsh: Is a directory", false},
        {"a file where a folder goes", "other", "cam.txt", "/other: Not a directory", false},
        {"a file a killed writing left half-written", "fresh", "cam.txt", "", true},
    };
    for (const auto &c : cases) {
        unlink(keptCopy.c_str());
        if (c.keptCopy)
            write(keptCopy, "old setup");
        const std::string before = listing(target);
        {
            OutputFolder out(target, OutputFolder::ADD_TO_FOLDER);
            std::string why;
            ASSERT_TRUE(out.create(&why)) << why;
            write(out.path() + "/" + c.file, "new setup");
            ASSERT_EQ(mkdir((out.path() + "/" + c.folder).c_str(), 0755), 0);
            write(out.path() + "/" + c.folder + "/a.lsh", "new a");
            write(out.path() + "/" + c.folder + "/z.lsh", "new z");
            if (c.keptCopy) {
                EXPECT_TRUE(out.commit(&why)) << c.what << ": " << why;
                continue;
            }
            EXPECT_FALSE(out.commit(&why)) << c.what;
            EXPECT_EQ(why.compare(0, target.size() + std::strlen(c.why), target + c.why), 0) << c.what << ": " << why;
        }
        EXPECT_EQ(listing(target), before) << c.what;
    }
    EXPECT_EQ(read(target + "/cam.txt"), "new setup");
    EXPECT_EQ(read(keptCopy), "old setup");
}

namespace move_fault {
/** What a case's faults act on (set in the child that commits). */
std::string g_failAt;     // the file whose move fails (EIO)
std::string g_replace;    // the file another writer renames a file over while it is written in place
std::string g_cutFails;   // the file whose writing in place fails once cut, and whose own putting back fails too
bool g_backFails = false; // every later putting back fails as well
bool g_limited = false;
int g_stopAfter = 0;   // a stop (SIGINT) is asked for once this many files are written in place
std::string g_current; // the file being moved
int g_written = 0;

bool endsWith(const std::string &s, const std::string &end) {
    return !end.empty() && s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
}
/** The owner renames a file of theirs over `path`. */
void replaceByOwner(const std::string &path) {
    g_replace.clear(); // once: the taking back writes in place too
    FILE *f = std::fopen((path + ".owner").c_str(), "wb");
    std::fputs("owner's", f);
    std::fclose(f);
    std::rename((path + ".owner").c_str(), path.c_str());
}
int moveHook(const std::string &dst) {
    g_current = dst;
    struct stat st {};
    // A file with one name is renamed over, not written in place: the owner comes just before.
    if (endsWith(dst, g_replace) && stat(dst.c_str(), &st) == 0 && st.st_nlink == 1)
        replaceByOwner(dst);
    return endsWith(dst, g_failAt) ? EIO : 0;
}
void stepHook(norva_files::InPlaceStep step) {
    if (step == norva_files::InPlaceStep::KEPT && g_limited && !g_backFails) {
        struct rlimit none {};
        getrlimit(RLIMIT_FSIZE, &none);
        none.rlim_cur = none.rlim_max;
        setrlimit(RLIMIT_FSIZE, &none);
        g_limited = false;
    }
    if (step == norva_files::InPlaceStep::KEPT && endsWith(g_current, g_cutFails)) {
        // Past the kept copy, a limit below both contents: the new content fails, and so does the earlier's return.
        g_cutFails.clear();
        struct rlimit limit {};
        getrlimit(RLIMIT_FSIZE, &limit);
        limit.rlim_cur = 4; // the soft limit only, which the hook raises again
        setrlimit(RLIMIT_FSIZE, &limit);
        g_limited = true;
    }
    if (step == norva_files::InPlaceStep::KEPT && endsWith(g_current, g_replace))
        replaceByOwner(g_current);
    if (step == norva_files::InPlaceStep::REMOVING && ++g_written == g_stopAfter)
        norva_files::RequestStop(SIGINT);
}
} // namespace move_fault

/**
 * Files added to a folder arrive all together or not at all, whatever fails at whichever file during the move: the
 * files written in place (the setup file and a grid, each with a second hard link), a grid renamed over its earlier
 * one and a new grid. What arrived gets its earlier content back, both names of a file written in place too, and
 * the reason says that the folder holds what it held before.
 */
TEST_F(OutputFolderTest, AFailedMoveTakesBackWhatArrived) {
    const std::string target = root_ + "/setup";
    const std::string big(64 << 10, 'n');
    const struct {
        const char *what;
        const char *failAt;        // a file whose move fails (EIO)
        const char *tooLarge;      // a file whose new content is past the file-size limit
        int stopAfter;             // a stop once this many files are written in place
        const char *replace;       // a file the owner replaces while it is written in place
        const char *why;           // what the reason holds
        const char *cutFails = ""; // a file written in place that fails once cut, its earlier content not put back
        bool backFails = false;    // then every putting back fails too: what holds the new content is named
    } cases[] = {
        {"nothing fails", "", "", 0, "", ""},
        {"the setup file fails", "/cam.txt", "", 0, "", "/cam.txt: Input/output error"},
        {"a grid written in place fails", "/grids/a.lsh", "", 0, "", "/grids/a.lsh: Input/output error"},
        {"a grid renamed over its earlier one fails", "/grids/b.lsh", "", 0, "", "/grids/b.lsh: Input/output error"},
        {"a new grid fails", "/grids/c.lsh", "", 0, "", "/grids/c.lsh: Input/output error"},
        {"the setup file meets the file-size limit", "", "/cam.txt", 0, "", "File too large"},
        {"a grid meets the file-size limit", "", "/grids/a.lsh", 0, "", "File too large"},
        {"a stop after the first file", "", "", 1, "", "stopped by SIGINT"},
        {"a stop after the second file", "", "", 2, "", "stopped by SIGINT"},
        {"the owner replaces a grid during its writing", "", "", 0, "/grids/a.lsh", "another writing replaced"},
        {"the owner replaces a grid just before it is renamed over", "", "", 0, "/grids/b.lsh",
         "/grids/b.lsh: another writing replaced it meanwhile"},
        {"a grid fails once cut and so does its earlier content's return", "", "", 0, "", "File too large",
         "/grids/a.lsh"},
        {"then every putting back fails", "", "", 0, "", "File too large", "/grids/a.lsh", true},
    };
    for (const auto &c : cases) {
        ASSERT_TRUE(earlierCalibration(target, true));
        const std::string before = listing(target);
        const std::string whyFile = root_ + "/why";
        const bool committed = inChild([&] {
            OutputFolder out(target, OutputFolder::ADD_TO_FOLDER);
            std::string why;
            if (!out.create(&why) || mkdir((out.path() + "/grids").c_str(), 0755) != 0)
                return false;
            for (const char *name : {"/cam.txt", "/grids/a.lsh", "/grids/b.lsh", "/grids/c.lsh"})
                write(out.path() + name, std::strcmp(name, c.tooLarge) == 0 ? big : std::string("new ") + name);
            const struct rlimit limit = {16 << 10, 16 << 10};
            if (*c.tooLarge != '\0' && setrlimit(RLIMIT_FSIZE, &limit) != 0)
                return false;
            norva_tools::FailWritesAtFileSizeLimit();
            move_fault::g_failAt = c.failAt;
            move_fault::g_replace = c.replace;
            move_fault::g_cutFails = c.cutFails;
            move_fault::g_backFails = c.backFails;
            move_fault::g_stopAfter = c.stopAfter;
            norva_tools::SetMoveInHook(move_fault::moveHook);
            norva_files::SetInPlaceStepHook(move_fault::stepHook);
            const bool ok = out.commit(&why);
            struct rlimit none {};
            getrlimit(RLIMIT_FSIZE, &none);
            none.rlim_cur = none.rlim_max;
            setrlimit(RLIMIT_FSIZE, &none);
            write(whyFile, why);
            return ok;
        });
        const std::string why = read(whyFile);
        if (*c.why == '\0') {
            EXPECT_TRUE(committed) << c.what << ": " << why;
            EXPECT_EQ(listing(target), "./cam-link.txt=new /cam.txt\n./cam.txt=new /cam.txt\n./grids\n"
                                       "./grids/a-link.lsh=new /grids/a.lsh\n./grids/a.lsh=new /grids/a.lsh\n"
                                       "./grids/b.lsh=new /grids/b.lsh\n./grids/c.lsh=new /grids/c.lsh\n")
                << c.what;
            continue;
        }
        EXPECT_FALSE(committed) << c.what;
        EXPECT_NE(why.find(c.why), std::string::npos) << c.what << ": " << why;
        if (c.backFails) {
            // The grid holds what its failed writings left: it is named, never "nothing was moved".
            EXPECT_EQ(why.find("nothing was moved"), std::string::npos) << c.what << ": " << why;
            EXPECT_NE(why.find("holds a mix: these have the new content still: " + target + "/grids/a.lsh ("),
                      std::string::npos)
                << c.what << ": " << why;
            continue;
        }
        // A copy that the failed writing kept beside its file stays, named in the reason.
        if (*c.cutFails != '\0')
            unlink((target + "/grids/.a.lsh.norva-kept").c_str());
        EXPECT_NE(why.find("nothing was moved into " + target + ": it holds what it held before"), std::string::npos)
            << c.what << ": " << why;
        std::string expected = before;
        if (*c.replace != '\0') {
            // The owner's file stays; an earlier inode that a second name shows is as it was.
            const std::string line = "." + std::string(c.replace) + "=";
            const size_t at = expected.find(line) + line.size();
            expected.replace(at, expected.find('\n', at) - at, "owner's");
        }
        EXPECT_EQ(listing(target), expected) << c.what;
    }
}

namespace two_runs {
/** What the first run's move does at its second entry: the second run commits meanwhile. */
std::mutex g_mutex;
std::condition_variable g_changed;
bool g_secondWaits = false, g_secondDone = false, g_secondOk = false;
std::atomic<int> g_entries{0};
std::function<bool()> *g_second = nullptr;
std::thread *g_thread = nullptr;

void busy(const std::string &) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_secondWaits = true;
    g_changed.notify_all();
}
int firstMoves(const std::string &) {
    if (++g_entries != 2 || g_second == nullptr)
        return 0;
    *g_thread = std::thread([] {
        const bool ok = (*g_second)();
        std::lock_guard<std::mutex> lock(g_mutex);
        g_secondOk = ok;
        g_secondDone = true;
        g_changed.notify_all();
    });
    std::unique_lock<std::mutex> lock(g_mutex);
    g_changed.wait(lock, [] { return g_secondWaits || g_secondDone; });
    return 0;
}
} // namespace two_runs

/**
 * Two runs adding the same files to one folder, the second committing whole while the first is between two of its
 * files: the folder ends with one run's files whole (the second's, which waits for the first and replaces all of
 * them), and both say they were written, truly.
 */
TEST_F(OutputFolderTest, TwoRunsIntoOneFolderNeverMix) {
    const std::string target = root_ + "/setup";
    ASSERT_EQ(mkdir(target.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((target + "/grids").c_str(), 0755), 0);
    for (const char *name : {"/cam.txt", "/grids/a.lsh", "/grids/b.lsh"})
        write(target + name, std::string("old ") + name);
    const bool ended = inChild([&] {
        norvasrc_test::HangWatchdog watchdog;
        watchdog.arm(60, "two runs moving their files into one folder");
        OutputFolder first(target, OutputFolder::ADD_TO_FOLDER), second(target, OutputFolder::ADD_TO_FOLDER);
        std::string why, secondWhy;
        for (OutputFolder *out : {&first, &second}) {
            if (!out->create(&why) || mkdir((out->path() + "/grids").c_str(), 0755) != 0)
                return false;
            for (const char *name : {"/cam.txt", "/grids/a.lsh", "/grids/b.lsh"})
                write(out->path() + name, std::string(out == &first ? "first " : "second ") + name);
        }
        std::function<bool()> commitSecond = [&] { return second.commit(&secondWhy); };
        std::thread thread;
        two_runs::g_second = &commitSecond;
        two_runs::g_thread = &thread;
        norva_tools::SetMoveInHook(two_runs::firstMoves);
        norva_tools::SetFolderBusyHook(two_runs::busy);
        const bool firstOk = first.commit(&why);
        if (thread.joinable())
            thread.join();
        norva_tools::SetMoveInHook(nullptr);
        std::fprintf(stderr, "first: %s\nsecond: %s\n", why.c_str(), secondWhy.c_str());
        return firstOk && two_runs::g_secondOk;
    });
    EXPECT_TRUE(ended);
    EXPECT_EQ(listing(target), "./cam.txt=second /cam.txt\n./grids\n./grids/a.lsh=second /grids/a.lsh\n"
                               "./grids/b.lsh=second /grids/b.lsh\n");
}

namespace killed_move {
std::string g_killAt;   // the file at whose move the run is killed
bool g_inPlace = false; // killed once that file's new content is in (written in place), else before it moves
std::string g_current;
int moveHook(const std::string &dst) {
    g_current = dst;
    if (!g_inPlace && move_fault::endsWith(dst, g_killAt))
        raise(SIGKILL);
    return 0;
}
void stepHook(norva_files::InPlaceStep step) {
    if (g_inPlace && step == norva_files::InPlaceStep::WRITTEN && move_fault::endsWith(g_current, g_killAt))
        raise(SIGKILL);
}
} // namespace killed_move

/**
 * A run killed while it moves its files in leaves the folder a mix: the next run into that folder takes back what
 * the killed one had moved (files written in place, a grid renamed over its earlier one, a new grid) before its own
 * files come, and says so; its own then arrive whole. A copy that a killed writing in place kept beside its file
 * stays (the writing that takes it back names it).
 */
TEST_F(OutputFolderTest, AKilledMoveIsTakenBackByTheNextRun) {
    const std::string target = root_ + "/setup";
    const struct {
        const char *what;
        const char *killAt;
        bool inPlace;
    } cases[] = {
        {"killed as the setup file is written in place", "/cam.txt", true},
        {"killed before a grid is renamed over its earlier one", "/grids/b.lsh", false},
        {"killed before a new grid arrives", "/grids/c.lsh", false},
    };
    for (const auto &c : cases) {
        ASSERT_TRUE(earlierCalibration(target, false));
        const std::string before = listing(target);
        EXPECT_FALSE(inChild([&] {
            OutputFolder out(target, OutputFolder::ADD_TO_FOLDER);
            std::string why;
            if (!out.create(&why) || mkdir((out.path() + "/grids").c_str(), 0755) != 0)
                return false;
            for (const char *name : {"/cam.txt", "/grids/a.lsh", "/grids/b.lsh", "/grids/c.lsh"})
                write(out.path() + name, std::string("killed ") + name);
            killed_move::g_killAt = c.killAt;
            killed_move::g_inPlace = c.inPlace;
            norva_tools::SetMoveInHook(killed_move::moveHook);
            norva_files::SetInPlaceStepHook(killed_move::stepHook);
            return out.commit(&why);
        })) << c.what;
        unlink((target + "/.cam.txt.norva-kept").c_str());
        {
            OutputFolder next(target, OutputFolder::ADD_TO_FOLDER);
            std::string why;
            ASSERT_TRUE(next.create(&why)) << why;
            EXPECT_EQ(listing(target), before + "./" + next.path().substr(target.size() + 1) + "\n") << c.what;
            write(next.path() + "/cam.txt", "next setup");
            ASSERT_TRUE(next.commit(&why)) << why;
        }
        EXPECT_EQ(read(target + "/cam.txt"), "next setup") << c.what;
        EXPECT_EQ(read(target + "/cam-link.txt"), "next setup") << c.what;
    }
}

/**
 * Who may use a folder the output replaces (an empty one) and a file it replaces in a folder it adds to: permission
 * bits, ACL (a folder's default ACL too) and, as root, owner and group stay what they were.
 */
/**
 * Runs `fn` in a child process as user 1234 of group 2345 (no other groups): true when it returned true. The test
 * runs as root; the folders the child uses must let that user through.
 */
bool asOrdinaryUser(const std::function<bool()> &fn) {
    return inChild([&] {
        return setgroups(0, nullptr) == 0 && setresgid(2345, 2345, 2345) == 0 && setresuid(1234, 1234, 1234) == 0 &&
               fn();
    });
}

TEST_F(OutputFolderTest, ReplacedFoldersAndFilesKeepWhoMayUseThem) {
    const bool root = geteuid() == 0;
    const struct {
        const char *what;
        OutputFolder::Kind kind;
        const char *kept; // the path below the target whose access must stay ("" the target itself)
        mode_t mode;
        const char *acl;
        bool ordinaryUser = false; // the output written by user 1234 of group 2345; what is kept is 1235's
    } cases[] = {
        {"an empty folder of mode 0700", OutputFolder::NEW_FOLDER, "", 0700, nullptr},
        {"an empty folder of mode 0750 with an ACL and a default ACL", OutputFolder::NEW_FOLDER, "", 0750,
         "u:1234:r-x,d:u:1234:rwx"},
        {"a file of mode 0640 replaced in a folder", OutputFolder::ADD_TO_FOLDER, "/cam.txt", 0640, nullptr},
        {"a file with a named user, a mask and a deny entry, replaced in a folder", OutputFolder::ADD_TO_FOLDER,
         "/cam.txt", 0640, "g::r--,u:1234:rw-,u:4321:---,m::rw-"},
        {"an empty folder of another user, written by an ordinary user", OutputFolder::NEW_FOLDER, "", 0770, nullptr,
         true},
        {"a file of another user replaced in a folder by an ordinary user", OutputFolder::ADD_TO_FOLDER, "/cam.txt",
         0660, nullptr, true},
        // New content never keeps setuid or setgid; a folder keeps setgid, which gives its group to what it holds.
        {"a setuid and setgid file replaced in a folder", OutputFolder::ADD_TO_FOLDER, "/cam.txt", 06755, nullptr},
        {"an empty setgid folder", OutputFolder::NEW_FOLDER, "", 02750, nullptr},
    };
    for (const auto &c : cases) {
        if (c.ordinaryUser && !root) {
            std::printf("not checked: %s: needs root to give files to other users\n", c.what);
            continue;
        }
        // For an ordinary user: a folder its group may write, in a folder it may pass through.
        const std::string parent = c.ordinaryUser ? root_ + "/shared" : root_;
        const std::string target = parent + "/out", kept = target + c.kept;
        std::system(("rm -rf '" + target + "'").c_str());
        if (c.ordinaryUser) {
            mkdir(parent.c_str(), 0770);
            ASSERT_EQ(chmod(root_.c_str(), 0711), 0);
            ASSERT_EQ(chown(parent.c_str(), 0, 2345), 0);
            ASSERT_EQ(chmod(parent.c_str(), 0770), 0);
        }
        ASSERT_EQ(mkdir(target.c_str(), c.ordinaryUser ? 0770 : 0755), 0);
        if (c.ordinaryUser) {
            ASSERT_EQ(chown(target.c_str(), 0, 2345), 0);
            ASSERT_EQ(chmod(target.c_str(), 0770), 0);
        }
        if (*c.kept != '\0')
            write(kept, "old setup");
        ASSERT_EQ(chmod(kept.c_str(), c.mode), 0);
        if (c.acl != nullptr) {
            const std::string why = norva_test::SetAcl(kept, c.acl);
            if (!why.empty()) {
                std::printf("not checked: %s: %s\n", c.what, why.c_str());
                continue;
            }
        }
        if (root) {
            ASSERT_EQ(chown(kept.c_str(), c.ordinaryUser ? 1235 : 1234, 2345), 0);
        }
        if ((c.mode & (S_ISUID | S_ISGID)) != 0) {
            ASSERT_EQ(chmod(kept.c_str(), c.mode), 0); // a change of owner cleared them
        }
        struct stat before {};
        ASSERT_EQ(stat(kept.c_str(), &before), 0);
        const std::string acl = norva_test::AclText(kept);
        std::string why;
        const auto run = [&] {
            OutputFolder out(target, c.kind);
            if (!out.create(&why))
                return false;
            FILE *f = std::fopen((out.path() + "/cam.txt").c_str(), "wb");
            return f != nullptr && std::fputs("new setup", f) >= 0 && std::fclose(f) == 0 && out.commit(&why);
        };
        ASSERT_TRUE(c.ordinaryUser ? asOrdinaryUser(run) : run()) << c.what << ": " << why;
        EXPECT_EQ(read(target + "/cam.txt"), "new setup") << c.what;
        struct stat after {};
        ASSERT_EQ(stat(kept.c_str(), &after), 0);
        EXPECT_EQ(after.st_mode, S_ISDIR(before.st_mode) ? before.st_mode : before.st_mode & ~(S_ISUID | S_ISGID))
            << c.what;
        EXPECT_EQ(after.st_uid, before.st_uid) << c.what;
        EXPECT_EQ(after.st_gid, before.st_gid) << c.what;
        EXPECT_EQ(norva_test::AclText(kept), acl) << c.what;
        EXPECT_EQ(listing(target), "./cam.txt=new setup\n") << c.what;
    }
}

/**
 * What the output would replace is checked before the work, as the user who runs it (1234, group 2345): a folder
 * where a file goes, and another user's file, written in place, that the user may not write, or may write but not
 * read, are refused naming the file and why; a file the user may write and read, another user's or the user's own,
 * passes. The check leaves every file as it was and nothing beside it.
 */
TEST_F(OutputFolderTest, FilesItWouldReplaceAreCheckedBeforeTheWork) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to give the files to other users";
    const std::string target = root_ + "/setup";
    ASSERT_EQ(chmod(root_.c_str(), 0711), 0);
    ASSERT_EQ(mkdir(target.c_str(), 0770), 0);
    ASSERT_EQ(chown(target.c_str(), 0, 2345), 0);
    ASSERT_EQ(chmod(target.c_str(), 0770), 0);
    const struct {
        const char *what;
        const char *name; // what the output adds, relative to the target
        uid_t owner;
        gid_t group;
        mode_t mode;     // of the earlier file; 0 for a folder in its place
        const char *why; // what the reason holds after the path; null when it passes
    } cases[] = {
        {"a folder where a file goes", "grids", 1234, 2345, 0, ": Is a directory"},
        {"another user's file it may write but not read", "cam.txt", 1235, 2346, 0622, "may be written but not read"},
        {"another user's file it may not write", "cam.txt", 1235, 2346, 0644, ": Permission denied"},
        {"another user's file it may write and read", "cam.txt", 1235, 2346, 0666, nullptr},
        {"its own file it may not write, which is replaced", "cam.txt", 1234, 2345, 0444, nullptr},
    };
    for (const auto &c : cases) {
        const std::string path = target + "/" + c.name;
        if (c.mode == 0) {
            ASSERT_EQ(mkdir(path.c_str(), 0755), 0) << c.what;
        } else {
            write(path, "old setup");
            ASSERT_EQ(chown(path.c_str(), c.owner, c.group), 0) << c.what;
            ASSERT_EQ(chmod(path.c_str(), c.mode), 0) << c.what;
        }
        const std::string before = listing(target);
        std::string why;
        const bool passed = asOrdinaryUser([&] {
            OutputFolder out(target, OutputFolder::ADD_TO_FOLDER);
            std::string reason;
            const bool ok = out.create(&reason) && out.checkReplaced({"other.txt", c.name, "grids/a.lsh"}, &reason);
            // The reason, for the parent: on standard error, which the test shows.
            if (!ok)
                std::fprintf(stderr, "reason: %s\n", reason.c_str());
            return c.why == nullptr ? ok : !ok && reason.find(path) == 0 && reason.find(c.why) != std::string::npos;
        });
        EXPECT_TRUE(passed) << c.what;
        EXPECT_EQ(listing(target), before) << c.what;
        if (c.mode == 0)
            rmdir(path.c_str());
        else
            unlink(path.c_str());
    }
}

/** A folder that does not exist is made with its parents at the commit; given up, nothing of it stays. */
TEST_F(OutputFolderTest, NewFolderAndItsParentsStayOnlyWhenCommitted) {
    for (OutputFolder::Kind kind : {OutputFolder::NEW_FOLDER, OutputFolder::ADD_TO_FOLDER}) {
        for (bool commit : {false, true}) {
            SCOPED_TRACE(std::string(kind == OutputFolder::NEW_FOLDER ? "new folder" : "added files") +
                         (commit ? ", committed" : ", given up"));
            {
                OutputFolder out(root_ + "/deep/er/out/", kind);
                std::string why;
                ASSERT_TRUE(out.create(&why)) << why;
                EXPECT_EQ(out.target(), root_ + "/deep/er/out");
                write(out.path() + "/cam.txt", "setup");
                if (commit) {
                    ASSERT_TRUE(out.commit(&why)) << why;
                }
            }
            EXPECT_EQ(listing(root_), commit ? "./deep\n./deep/er\n./deep/er/out\n./deep/er/out/cam.txt=setup\n" : "");
            std::system(("rm -rf '" + root_ + "/deep'").c_str());
        }
    }
}

/** Targets that cannot take the output are refused before anything is written, and nothing is left of them. */
TEST_F(OutputFolderTest, UnusableTargetsAreRefusedWithTheReason) {
    write(root_ + "/a-file", "x");
    ASSERT_EQ(mkfifo((root_ + "/fifo").c_str(), 0600), 0);
    ASSERT_EQ(symlink("loop", (root_ + "/loop").c_str()), 0);
    ASSERT_EQ(symlink("nowhere", (root_ + "/dangling").c_str()), 0);
    ASSERT_EQ(mkdir((root_ + "/full").c_str(), 0755), 0);
    write(root_ + "/full/x", "x");
    std::string longPath = root_ + "/deep";
    for (int i = 0; i < 24; i++)
        longPath += "/" + std::string(200, 'y');
    const std::string before = listing(root_);
    const struct {
        const char *what;
        std::string target;
        OutputFolder::Kind kind;
        const char *why;
    } cases[] = {
        {"a FIFO", root_ + "/fifo", OutputFolder::ADD_TO_FOLDER, "a file of that name exists"},
        {"a device", "/dev/full", OutputFolder::ADD_TO_FOLDER, "a file of that name exists"},
        {"a file", root_ + "/a-file", OutputFolder::NEW_FOLDER, "a file of that name exists"},
        {"below a file", root_ + "/a-file/out", OutputFolder::ADD_TO_FOLDER, "Not a directory"},
        {"a link that loops", root_ + "/loop", OutputFolder::ADD_TO_FOLDER, "it is a symbolic link that loops"},
        {"a dangling link", root_ + "/dangling", OutputFolder::NEW_FOLDER, "it is a dangling symbolic link"},
        {"an overlong path", longPath + "/out", OutputFolder::ADD_TO_FOLDER, "File name too long"},
        {"an overlong name", root_ + "/" + std::string(300, 'x'), OutputFolder::ADD_TO_FOLDER, "File name too long"},
        {"a folder that is not empty", root_ + "/full", OutputFolder::NEW_FOLDER, "it exists and is not empty"},
    };
    for (const auto &c : cases) {
        {
            OutputFolder out(c.target, c.kind);
            std::string why;
            EXPECT_FALSE(out.create(&why)) << c.what;
            EXPECT_EQ(why, c.why) << c.what;
        }
        EXPECT_EQ(listing(root_), before) << c.what;
    }
}

} // namespace
