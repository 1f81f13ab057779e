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
#include <dirent.h>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <map>
#include <cstddef>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "command_line.h"
#include "support/hang_watchdog.h"
#include "norvacommon/in_place_write.h"
#include "norvacommon/regular_file.h"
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
std::string g_ownerWrites; // a file its owner writes (`cat >`) as the move reaches its first entry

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
    if (!g_ownerWrites.empty() && !endsWith(dst, "/.norva-move-in")) {
        FILE *f = std::fopen(g_ownerWrites.c_str(), "wb"); // the same file, cut and written
        std::fputs("owner's", f);
        std::fclose(f);
        g_ownerWrites.clear();
    }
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
        const char *failAt;           // a file whose move fails (EIO)
        const char *tooLarge;         // a file whose new content is past the file-size limit
        int stopAfter;                // a stop once this many files are written in place
        const char *replace;          // a file the owner replaces while it is written in place
        const char *why;              // what the reason holds
        const char *cutFails = "";    // a file written in place that fails once cut, its earlier content not put back
        bool backFails = false;       // then every putting back fails too: what holds the new content is named
        const char *ownerWrites = ""; // a file its owner writes as the move reaches its first entry
        const char *left = "";        // what the reason says the folder holds, where not "nothing was moved"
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
        // The owner writes a grid after the move began and before it reaches it: the copy of its earlier content
        // that the move took then is not what it holds. It is not written, and never given that copy back (before,
        // it was written without a look, and a failure or a stop after it put the copy over the owner's writing).
        {"the owner writes a grid before the move reaches it, then a later grid fails", "/grids/c.lsh", "", 0, "",
         "/grids/a.lsh: Device or resource busy (another program wrote", "", false, "/grids/a.lsh",
         "the files it moved in have their earlier content back, but these, written or replaced by another program "
         "since the move began, stay as they are: "},
        {"the owner writes a grid before the move reaches it, then a stop", "", "", 1, "", "stopped by SIGINT", "",
         false, "/grids/a.lsh"},
    };
    for (const auto &c : cases) {
        ASSERT_TRUE(earlierCalibration(target, true));
        const std::string before = listing(target);
        const std::string ownersWas = *c.ownerWrites != '\0' ? read(target + c.ownerWrites) : "";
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
            move_fault::g_ownerWrites = *c.ownerWrites != '\0' ? target + c.ownerWrites : "";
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
        std::string expected = before;
        // The owner's writing stays, under both names of the file.
        for (size_t at; !ownersWas.empty() && (at = expected.find("=" + ownersWas + "\n")) != std::string::npos;)
            expected.replace(at + 1, ownersWas.size(), "owner's");
        // Where the reason names the move's copy of what the owner's file held before, that copy is beside it.
        if (*c.left != '\0') {
            const std::string beside = target + "/grids/.a.lsh.norva-earlier";
            EXPECT_NE(why.find(target + " holds a mix: " + c.left + target + c.ownerWrites +
                               " (its earlier content is kept in " + beside + ")"),
                      std::string::npos)
                << c.what << ": " << why;
            EXPECT_EQ(read(beside), "old a") << c.what;
            unlink(beside.c_str());
        } else {
            EXPECT_NE(why.find("nothing was moved into " + target + ": it holds what it held before"),
                      std::string::npos)
                << c.what << ": " << why;
        }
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
int firstMoves(const std::string &path) {
    if (path.find("/.norva-move") != std::string::npos || ++g_entries != 2 || g_second == nullptr)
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

namespace after_move {
/** Where a case stops the move: a kill, or a failure of the entry (EIO) after another program wrote meanwhile. */
std::string g_at;               // the path the move-in hook is called with that stops it (its ending)
bool g_inPlace = false;         // stopped once that file's new content is in (written in place), not before it moves
bool g_fails = false;           // the entry fails (the run takes back) rather than the run being killed
std::function<void()> g_writer; // what another program does first, when the entry fails
std::string g_current;

void stop() {
    if (!g_fails)
        raise(SIGKILL);
    if (g_writer)
        g_writer();
}
int moveHook(const std::string &dst) {
    g_current = dst;
    if (!g_inPlace && move_fault::endsWith(dst, g_at)) {
        stop();
        return EIO;
    }
    return 0;
}
void stepHook(norva_files::InPlaceStep step) {
    if (g_inPlace && step == norva_files::InPlaceStep::WRITTEN && move_fault::endsWith(g_current, g_at))
        stop();
}
} // namespace after_move

/** The regular files below `dir` with their contents, by path (the leftover of a run not among them). */
std::map<std::string, std::string> filesOf(const std::string &dir) {
    std::map<std::string, std::string> files;
    std::FILE *p = popen(("cd '" + dir + "' && find . -type f | sort").c_str(), "r");
    for (char line[4096]; p != nullptr && std::fgets(line, sizeof line, p) != nullptr;) {
        std::string name(line);
        name.pop_back();
        std::FILE *f = std::fopen((dir + "/" + name).c_str(), "rb");
        std::string text;
        for (int c; f != nullptr && (c = std::fgetc(f)) != EOF;)
            text.push_back(static_cast<char>(c));
        if (f != nullptr)
            std::fclose(f);
        files[name.substr(2)] = text;
    }
    if (p != nullptr)
        pclose(p);
    return files;
}

std::string shown(const std::map<std::string, std::string> &files) {
    std::string out;
    for (const auto &f : files)
        out += f.first + "=" + f.second + "\n";
    return out;
}

/** A run adding `names` to `target` (each "<tag> <name>"), committed with the hooks of after_move set. */
bool moveInWithHooks(const std::string &target, const char *tag, const std::vector<std::string> &names,
                     std::string *why) {
    OutputFolder out(target, OutputFolder::ADD_TO_FOLDER);
    if (!out.create(why) || mkdir((out.path() + "/grids").c_str(), 0755) != 0)
        return false;
    for (const std::string &name : names) {
        FILE *f = std::fopen((out.path() + "/" + name).c_str(), "wb");
        if (f == nullptr)
            return false;
        std::fprintf(f, "%s %s", tag, name.c_str());
        std::fclose(f);
    }
    norva_tools::SetMoveInHook(after_move::moveHook);
    norva_files::SetInPlaceStepHook(after_move::stepHook);
    return out.commit(why);
}

/** What the next run into `target` says as it takes back what a killed one left (then given up). */
std::string nextRunSays(const std::string &target) {
    testing::internal::CaptureStderr();
    {
        OutputFolder next(target, OutputFolder::ADD_TO_FOLDER);
        std::string why;
        EXPECT_TRUE(next.create(&why)) << why;
    }
    return testing::internal::GetCapturedStderr();
}

const std::vector<std::string> kMoveNames = {"cam.txt", "grids/a.lsh", "grids/b.lsh", "grids/c.lsh", "grids/d.lsh"};

/**
 * A move stopped part way (killed, or an entry failing), then another program writes a file the move had put there:
 * the owner edits it in place, adds a line, renames another file over it, or another user's run writes every file in
 * place. The taking back (by the next run after a kill, by the run itself after a failure) leaves what was written
 * as it is and keeps the earlier content beside it, named in what it says; every other file the move put there gets
 * its earlier content back. The moves go in order: the setup file written in place (it has a second name), the grids
 * a and b renamed over their earlier ones, the new grids c and d.
 */
TEST_F(OutputFolderTest, WhatAnotherProgramWroteSinceAMoveIsLeftAsItIs) {
    const std::string target = root_ + "/setup";
    enum Writer { EDIT, APPEND, RENAME_OVER, OTHER_RUN };
    const struct {
        const char *what;
        bool fails;       // the entry at `at` fails, the writer acting just before; else the run is killed there
        const char *at;   // where the move stops
        bool inPlace;     // once the file at `at` is written in place
        const char *file; // the file the writer changes
        Writer writer;
    } cases[] = {
        {"killed as the setup file is written; its owner edits it", false, "/cam.txt", true, "cam.txt", EDIT},
        {"killed as the setup file is written; a line is added to it", false, "/cam.txt", true, "cam.txt", APPEND},
        {"killed as the setup file is written; another user's run", false, "/cam.txt", true, "", OTHER_RUN},
        {"killed before grid b; its owner edits grid a", false, "/grids/b.lsh", false, "grids/a.lsh", EDIT},
        {"killed before grid b; a line is added to grid a", false, "/grids/b.lsh", false, "grids/a.lsh", APPEND},
        {"killed before grid b; a file is renamed over grid a", false, "/grids/b.lsh", false, "grids/a.lsh",
         RENAME_OVER},
        {"killed before grid d; the new grid c is edited", false, "/grids/d.lsh", false, "grids/c.lsh", EDIT},
        {"killed before grid d; a line is added to the setup file", false, "/grids/d.lsh", false, "cam.txt", APPEND},
        {"killed before grid d; another user's run", false, "/grids/d.lsh", false, "", OTHER_RUN},
        {"grid c fails after a program wrote into grid a", true, "/grids/c.lsh", false, "grids/a.lsh", EDIT},
        {"grid b fails after a line is added to the setup file", true, "/grids/b.lsh", false, "cam.txt", APPEND},
        {"grid d fails after the new grid c is edited", true, "/grids/d.lsh", false, "grids/c.lsh", EDIT},
        {"grid c fails after a file is renamed over grid b", true, "/grids/c.lsh", false, "grids/b.lsh", RENAME_OVER},
        {"the setup file fails as its owner edits it while it is written in place", true, "/cam.txt", true, "cam.txt",
         EDIT},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(earlierCalibration(target, false));
        const auto before = filesOf(target);
        // What the writer changes: by its name (the earlier content kept beside it) and every path showing it.
        std::vector<std::string> named = {c.file}, changed = {c.file};
        if (c.writer == OTHER_RUN)
            named = changed = kMoveNames;
        if (c.writer != RENAME_OVER && std::find(named.begin(), named.end(), "cam.txt") != named.end())
            changed.push_back("cam-link.txt");
        std::map<std::string, std::string> stopped; // what the named files held when the move stopped
        const auto write = [&] {
            stopped = filesOf(target);
            for (const std::string &name : named) {
                const std::string path = target + "/" + name;
                if (c.writer == RENAME_OVER) {
                    OutputFolderTest::write(path + ".mv", "renamed over");
                    std::rename((path + ".mv").c_str(), path.c_str());
                    continue;
                }
                const int fd = open(path.c_str(), O_WRONLY | O_CREAT | (c.writer == APPEND ? O_APPEND : O_TRUNC), 0644);
                const std::string text = c.writer == APPEND ? "\nadded" : c.writer == EDIT ? "edited" : "other run";
                ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size())) << path;
                close(fd);
            }
        };
        const std::string whyFile = root_ + "/why";
        EXPECT_FALSE(inChild([&] {
            after_move::g_at = c.at;
            after_move::g_inPlace = c.inPlace;
            after_move::g_fails = c.fails;
            after_move::g_writer = write;
            std::string why;
            const bool ok = moveInWithHooks(target, "killed", kMoveNames, &why);
            OutputFolderTest::write(whyFile, why);
            return ok;
        }));
        // The copy that the killed writing in place kept beside the setup file stays (the next writing names it).
        unlink((target + "/.cam.txt.norva-kept").c_str());
        if (!c.fails)
            write();
        else
            stopped = filesOf(target); // the child's snapshot is its own: the parent's is taken from the result
        const auto written = filesOf(target);
        const std::string said = c.fails ? read(whyFile) : nextRunSays(target);
        // Every file has its earlier content back (or is gone, new with the move) but those written, which hold what
        // the writer left; each of those that held the move's content keeps its earlier content beside it.
        auto expected = before;
        for (const std::string &name : changed) {
            expected[name] = written.at(name);
            if (std::find(named.begin(), named.end(), name) == named.end() || before.count(name) == 0)
                continue;
            const size_t slash = name.rfind('/') + 1;
            const std::string beside = name.substr(0, slash) + "." + name.substr(slash) + ".norva-earlier";
            if (!c.fails && stopped.at(name).compare(0, 7, "killed ") != 0)
                continue; // not moved yet when the run was killed: its earlier content was where it is
            expected[beside] = before.at(name);
            EXPECT_NE(
                said.find(target + "/" + name + " (its earlier content is kept in " + target + "/" + beside + ")"),
                std::string::npos)
                << said;
        }
        EXPECT_EQ(shown(filesOf(target)), shown(expected)) << said;
        EXPECT_NE(said.find("stay as they are"), std::string::npos) << said;
        EXPECT_EQ(said.find("nothing was moved"), std::string::npos) << said;
    }
}

/**
 * Where a run is killed says what the next run into the folder does and says: one killed before anything moved (as
 * it records the move, or before its first file) or once every file had arrived left nothing to take back: its
 * folder goes, said truly, and later runs say nothing. A copy of the folder (`cp -a`) that a kill left a mix: in the
 * copy nothing is the killed run's own, so nothing is put back, and every earlier content its unfinished folder held
 * is kept beside its file; the folder it was copied from is still taken back whole.
 */
TEST_F(OutputFolderTest, AKilledRunsFolderGoesOnceNothingInItIsNeeded) {
    const std::string target = root_ + "/setup";
    const struct {
        const char *what;
        const char *at;   // where the run is killed (the path the move-in hook is called with)
        const char *said; // what the next run says
        bool moved;       // the run's files are in
    } cases[] = {
        {"killed as it records its move", "/.norva-move-in", "which a run killed before it moved its files in left",
         false},
        {"killed before its first file", "/cam.txt", "which a run killed before it moved its files in left", false},
        {"killed once all its files had arrived", "/.norva-moved-in",
         "which a run killed after it had moved all its files in left", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(earlierCalibration(target, false));
        const auto before = filesOf(target);
        EXPECT_FALSE(inChild([&] {
            after_move::g_at = c.at;
            after_move::g_inPlace = false;
            after_move::g_fails = false;
            std::string why;
            return moveInWithHooks(target, "killed", kMoveNames, &why);
        }));
        const std::string said = nextRunSays(target);
        EXPECT_NE(said.find(c.said), std::string::npos) << said;
        EXPECT_EQ(nextRunSays(target), "");
        auto expected = before;
        for (const std::string &name : kMoveNames)
            if (c.moved)
                expected[name] = "killed " + name;
        if (c.moved)
            expected["cam-link.txt"] = "killed cam.txt";
        EXPECT_EQ(shown(filesOf(target)), shown(expected));
    }

    // Killed before grid d, then copied.
    ASSERT_TRUE(earlierCalibration(target, false));
    const auto before = filesOf(target);
    EXPECT_FALSE(inChild([&] {
        after_move::g_at = "/grids/d.lsh";
        std::string why;
        return moveInWithHooks(target, "killed", kMoveNames, &why);
    }));
    const std::string copy = root_ + "/copy";
    ASSERT_EQ(std::system(("cp -a '" + target + "' '" + copy + "'").c_str()), 0);
    auto mix = filesOf(copy);
    for (auto it = mix.begin(); it != mix.end();)
        it = it->first.compare(0, 17, "norva-unfinished-") == 0 ? mix.erase(it) : std::next(it);
    const std::string said = nextRunSays(copy);
    EXPECT_NE(said.find(copy + " is a copy of a folder that a run was killed in"), std::string::npos) << said;
    mix[".cam.txt.norva-earlier"] = "old setup";
    mix["grids/.a.lsh.norva-earlier"] = "old a";
    mix["grids/.b.lsh.norva-earlier"] = "old b";
    EXPECT_EQ(shown(filesOf(copy)), shown(mix)) << said;
    EXPECT_NE(nextRunSays(target).find("they have their earlier content back"), std::string::npos);
    EXPECT_EQ(shown(filesOf(target)), shown(before));
}

/**
 * Sets a seccomp filter in this process from here on: `rules` are looked at with the system call's number loaded, on
 * this machine's architecture (any other is let through). False where the filter cannot be set.
 */
bool filterSystemCalls(std::vector<struct sock_filter> rules) {
#if defined(__x86_64__)
    constexpr unsigned kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
    constexpr unsigned kArch = AUDIT_ARCH_AARCH64;
#else
    return false;
#endif
    rules.insert(rules.begin(), {
                                    BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
                                    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0),
                                    BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
                                    BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
                                });
    struct sock_fprog program = {static_cast<unsigned short>(rules.size()), rules.data()};
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

/**
 * Makes renameat2 with any flag fail with EINVAL in this process from here on, as on a file system that takes none
 * of them (FUSE without rename2); false where the filter cannot be set.
 */
bool renameat2TakesNoFlags() {
    return filterSystemCalls({
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_renameat2, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        // The flags' low word (both architectures are little-endian).
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, args[4])),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EINVAL),
    });
}

/**
 * A folder on a file system whose renameat2 takes no flags: a run that replaces no file there moves its files in (a
 * new folder of them too); one that would replace a file fails saying why, and the folder holds what it held before.
 */
TEST_F(OutputFolderTest, AFileSystemWithoutRenameFlagsTakesOnlyNewFiles) {
    const std::string target = root_ + "/setup";
    const struct {
        const char *what;
        std::vector<std::string> names; // what the run adds
        const char *why;                // what its failure says; empty: it succeeds
    } cases[] = {
        {"new files and a new folder", {"new.txt", "grids/n.lsh"}, ""},
        {"a file it would replace",
         {"a-new.txt", "grids/a.lsh"},
         "/grids/a.lsh: its file system cannot swap two names in one step"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(std::system(("rm -rf '" + target + "' && mkdir '" + target + "'").c_str()), 0);
        if (*c.why != '\0') {
            ASSERT_EQ(mkdir((target + "/grids").c_str(), 0755), 0);
            write(target + "/grids/a.lsh", "old a");
        }
        const auto before = filesOf(target);
        const std::string whyFile = root_ + "/why";
        const bool ok = inChild([&] {
            after_move::g_at = "";
            std::string why = "the filter cannot be set";
            const bool moved = renameat2TakesNoFlags() && moveInWithHooks(target, "new", c.names, &why);
            OutputFolderTest::write(whyFile, why);
            return moved;
        });
        const std::string why = read(whyFile);
        auto expected = before;
        if (*c.why == '\0') {
            EXPECT_TRUE(ok) << why;
            for (const std::string &name : c.names)
                expected[name] = "new " + name;
        } else {
            EXPECT_FALSE(ok);
            EXPECT_NE(why.find(target + c.why), std::string::npos) << why;
            EXPECT_NE(why.find("nothing was moved into " + target + ": it holds what it held before"),
                      std::string::npos)
                << why;
        }
        EXPECT_EQ(shown(filesOf(target)), shown(expected)) << why;
    }
}

/** Makes `levels` folders, each inside the last, below `top` (made first): opened one level at a time, at any depth. */
bool deepTree(const std::string &top, int levels) {
    if (mkdir(top.c_str(), 0755) != 0)
        return false;
    int fd = open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (int i = 0; fd >= 0 && i < levels; i++) {
        const int next = mkdirat(fd, "d", 0755) == 0 ? openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
        close(fd);
        fd = next;
    }
    if (fd < 0)
        return false;
    close(fd);
    return true;
}

/**
 * In a child: a next run that adds to `target`, what it says on standard error written to `saidFile`; whether it
 * created its output.
 */
bool nextRunAddsTo(const std::string &target, const std::string &saidFile) {
    if (std::freopen(saidFile.c_str(), "w", stderr) == nullptr)
        return false;
    bool created = false;
    {
        OutputFolder next(target, OutputFolder::ADD_TO_FOLDER);
        std::string why;
        created = next.create(&why);
    }
    std::fflush(stderr); // the child ends by _exit
    return created;
}

/** The names in `dir` that start with `prefix`. */
std::vector<std::string> namesStarting(const std::string &dir, const std::string &prefix) {
    std::vector<std::string> names;
    if (DIR *d = opendir(dir.c_str())) {
        while (const dirent *e = readdir(d))
            if (std::strncmp(e->d_name, prefix.c_str(), prefix.size()) == 0)
                names.emplace_back(e->d_name);
        closedir(d);
    }
    return names;
}

/**
 * What a killed run left is walked whatever it holds, by a run that neither crashes nor hangs: a folder tree hundreds
 * or thousands of levels deep in a folder the killed run moved in (whose content the next run weighs) or in the
 * killed run's own folder (which goes), and notes of its move larger than any move writes (refused, with words, and
 * the leftover kept). The next run goes on in a child, which a crash ends without ending the test.
 */
TEST_F(OutputFolderTest, WhatAKilledRunLeftIsWalkedWhateverItHolds) {
    norvasrc_test::HangWatchdog watchdog;
    watchdog.arm(240, "walking what killed runs left");
    const std::string target = root_ + "/setup";
    enum Where { MOVED_IN_FOLDER, OWN_FOLDER, NOTES };
    const struct {
        const char *what;
        Where where;
        int levels;        // of the tree; the size of the notes in KiB
        const char *said;  // what the next run says
        bool leftoverGoes; // the killed run's folder is removed
    } cases[] = {
        {"a tree 200 levels deep in a folder it moved in", MOVED_IN_FOLDER, 200, "new with that move", true},
        {"a tree 3000 levels deep in a folder it moved in", MOVED_IN_FOLDER, 3000, "new with that move", true},
        {"a tree 3000 levels deep in its own folder", OWN_FOLDER, 3000, "removed", true},
        {"notes of its move of 2 MiB", NOTES, 2048, "more than a move writes", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(std::system(("rm -rf '" + target + "'").c_str()), 0);
        ASSERT_TRUE(earlierCalibration(target, false));
        EXPECT_FALSE(inChild([&] {
            OutputFolder out(target, OutputFolder::ADD_TO_FOLDER);
            std::string why;
            if (!out.create(&why) || mkdir((out.path() + "/extra").c_str(), 0755) != 0)
                return false;
            for (const char *name : {"/cam.txt", "/extra/x.lsh", "/grids-new.lsh"})
                write(out.path() + name, std::string("killed ") + name);
            // Killed once the new folder is in, before the last file; killed writing the setup file in place, for
            // its notes; killed as it records its move, when the tree is in its own folder.
            after_move::g_at = c.where == MOVED_IN_FOLDER ? "/grids-new.lsh"
                               : c.where == NOTES         ? "/cam.txt"
                                                          : "/.norva-move-in";
            after_move::g_inPlace = c.where == NOTES;
            after_move::g_fails = false;
            norva_tools::SetMoveInHook(after_move::moveHook);
            norva_files::SetInPlaceStepHook(after_move::stepHook);
            return out.commit(&why);
        }));
        const std::vector<std::string> left = namesStarting(target, "norva-unfinished-");
        ASSERT_EQ(left.size(), 1u);
        const std::string leftover = target + "/" + left[0];
        if (c.where == MOVED_IN_FOLDER) {
            ASSERT_TRUE(deepTree(target + "/extra/deep", c.levels));
        } else if (c.where == OWN_FOLDER) {
            ASSERT_TRUE(deepTree(leftover + "/deep", c.levels));
        } else {
            ASSERT_EQ(truncate((leftover + "/.norva-arrived").c_str(), c.levels * 1024LL), 0);
        }
        const std::string saidFile = root_ + "/said";
        EXPECT_TRUE(inChild([&] { return nextRunAddsTo(target, saidFile); }));
        const std::string said = read(saidFile);
        EXPECT_NE(said.find(c.said), std::string::npos) << said;
        EXPECT_EQ(namesStarting(target, "norva-unfinished-").size(), c.leftoverGoes ? 0u : 1u) << said;
    }
}

/**
 * A killed run's folder that the next run cannot remove whole (a folder in it that the user may not empty) is named
 * with what stays in it and why, whatever the run had done: killed while it moved its files in (taken back), or once
 * all had arrived. The runs after name it again as what it is, never as one "killed before it moved its files in"
 * (before, the removal went silently, took the record with it, and later runs said so).
 */
TEST_F(OutputFolderTest, AKilledRunsFolderThatCannotBeRemovedIsNamed) {
    if (geteuid() != 0)
        GTEST_SKIP() << "the case makes files of another user (run as root)";
    const std::string target = root_ + "/setup";
    const uid_t user = 1234;
    const gid_t group = 2345;
    const struct {
        const char *what;
        const char *at;    // where the run is killed (the path the move-in hook is called with)
        const char *said;  // what the next run and every one after say of the folder
        const char *first; // and what the next run says first
    } cases[] = {
        {"killed before grid d, taken back", "/grids/d.lsh",
         "which a run killed while it moved its files in left, and whose files an earlier run took back",
         "they have their earlier content back"},
        {"killed once all its files had arrived", "/.norva-moved-in",
         "which a run killed after it had moved all its files in left", nullptr},
    };
    ASSERT_EQ(chmod(root_.c_str(), 0755), 0);
    const std::string saidFile = root_ + "/said";
    const auto asTheUser = [&](const std::function<bool()> &fn) {
        return inChild([&] {
            return setgroups(0, nullptr) == 0 && setresgid(group, group, group) == 0 &&
                   setresuid(user, user, user) == 0 && fn();
        });
    };
    const auto nextRunSaysAsTheUser = [&] {
        write(saidFile, "");
        EXPECT_EQ(chown(saidFile.c_str(), user, group), 0);
        EXPECT_TRUE(asTheUser([&] { return nextRunAddsTo(target, saidFile); }));
        return read(saidFile);
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(earlierCalibration(target, false));
        ASSERT_EQ(std::system(("chown -R 1234:2345 '" + target + "'").c_str()), 0);
        EXPECT_FALSE(asTheUser([&] {
            after_move::g_at = c.at;
            after_move::g_inPlace = false;
            after_move::g_fails = false;
            std::string why;
            return moveInWithHooks(target, "killed", kMoveNames, &why);
        }));
        const std::vector<std::string> left = namesStarting(target, "norva-unfinished-");
        ASSERT_EQ(left.size(), 1u);
        const std::string leftover = target + "/" + left[0], stuck = leftover + "/stuck";
        ASSERT_EQ(mkdir(stuck.c_str(), 0755), 0);
        write(stuck + "/file", "stuck");
        ASSERT_EQ(chown(stuck.c_str(), user, group), 0);
        ASSERT_EQ(chown((stuck + "/file").c_str(), user, group), 0);
        ASSERT_EQ(chmod(stuck.c_str(), 0500), 0);
        const std::string stays = leftover + " stays, holding what could not be removed: " + stuck +
                                  " (Permission denied); nothing in it is needed";
        for (int run = 0; run < 2; run++) {
            const std::string said = nextRunSaysAsTheUser();
            EXPECT_NE(said.find(stays), std::string::npos) << "run " << run << ": " << said;
            EXPECT_EQ(said.find("before it moved its files in"), std::string::npos) << "run " << run << ": " << said;
            EXPECT_NE(said.find(run == 0 && c.first != nullptr ? c.first : c.said), std::string::npos)
                << "run " << run << ": " << said;
        }
        EXPECT_EQ(read(target + "/grids/a.lsh"), c.first != nullptr ? "old a" : "killed grids/a.lsh");
        ASSERT_EQ(chmod(stuck.c_str(), 0755), 0);
    }
}

/**
 * Makes every rename of this process end it, as a kill between a new file's hidden name and its rename over the
 * target would; false where the filter cannot be set.
 */
bool killedAtRename() {
    return filterSystemCalls({
#ifdef __NR_rename
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_rename, 3, 0),
#else
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_renameat2, 3, 0),
#endif
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_renameat, 2, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_renameat2, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
    });
}

/**
 * A writing of a file killed between its new file's hidden name (".<name>.XXXXXX.norva-new") and its rename over the
 * file leaves that new file, which the next writing of the same file removes, whether the new file was unnamed until
 * then or named from the start; the file itself has the next writing's content, and nothing else is beside it.
 */
TEST_F(OutputFolderTest, ANewFileAKillLeftIsRemovedByTheNextWritingOfItsFile) {
    const std::string file = root_ + "/cam.txt";
    for (const int unnamed : {1, 0}) {
        SCOPED_TRACE(unnamed ? "unnamed until it is whole" : "named from the start");
        write(file, "earlier");
        ASSERT_EQ(chmod(file.c_str(), 0644), 0);
        EXPECT_FALSE(inChild([&] {
            QOR_UseUnnamedTemporaries(unnamed);
            FILE *f = QOR_CreateFile(file.c_str(), "wb");
            if (f == nullptr || std::fputs("killed", f) < 0 || !killedAtRename())
                return true;
            return QOR_CloseCreatedFile(f, file.c_str(), 0) == 0 || true;
        }));
        ASSERT_EQ(read(file), "earlier");
        ASSERT_EQ(namesStarting(root_, ".cam.txt.").size(), 1u) << "the kill came before the new file had its name";
        EXPECT_TRUE(inChild([&] {
            QOR_UseUnnamedTemporaries(unnamed);
            FILE *f = QOR_CreateFile(file.c_str(), "wb");
            return f != nullptr && std::fputs("next", f) >= 0 && QOR_CloseCreatedFile(f, file.c_str(), 0) == 0;
        }));
        EXPECT_EQ(read(file), "next");
        const std::vector<std::string> beside = namesStarting(root_, ".cam.txt.");
        EXPECT_TRUE(beside.empty()) << beside.front();
        for (const std::string &name : beside)
            unlink((root_ + "/" + name).c_str());
    }
}

namespace proof {
/** Where a run is killed: at the move-in hook of the path ending so, or, when `g_atStep`, at that step of a writing in
 *  place of it (any writing where the path is empty: a taking back calls no move-in hook). */
std::string g_killAt;
bool g_atStep = false;
norva_files::InPlaceStep g_step = norva_files::InPlaceStep::WRITTEN;
std::string g_current;
int moveHook(const std::string &dst) {
    g_current = dst;
    if (!g_atStep && move_fault::endsWith(dst, g_killAt))
        raise(SIGKILL);
    return 0;
}
void stepHook(norva_files::InPlaceStep step) {
    if (g_atStep && step == g_step && (g_killAt.empty() || move_fault::endsWith(g_current, g_killAt)))
        raise(SIGKILL);
}

/** Runs `fn` in a child process as `uid` of the group `gid` only, files made there writable by the group. */
bool asUser(uid_t uid, gid_t gid, const std::function<bool()> &fn) {
    return inChild([&] {
        umask(002);
        return setgroups(0, nullptr) == 0 && setresgid(gid, gid, gid) == 0 && setresuid(uid, uid, uid) == 0 && fn();
    });
}

/** A 64-bit FNV-1a digest in hex: what a record that reads whole ends with. */
std::string digest(const std::string &text) {
    unsigned long long d = 14695981039346656037ULL;
    for (const char c : text)
        d = (d ^ static_cast<unsigned char>(c)) * 1099511628211ULL;
    char out[24];
    std::snprintf(out, sizeof out, "%016llx", d);
    return out;
}

/**
 * Rewrites the record of the move in the leftover `left`: `edit` changes the fields of the entry of `rel` (its path,
 * then the name of its earlier content's copy), and the record is made whole again, as a forged one would be.
 */
void forgeRecord(const std::string &left, const std::string &rel,
                 const std::function<void(std::string *, std::string *)> &edit) {
    const std::string path = left + "/.norva-move-in";
    std::string text;
    std::FILE *f = std::fopen(path.c_str(), "rb");
    for (int c; f != nullptr && (c = std::fgetc(f)) != EOF;)
        text.push_back(static_cast<char>(c));
    if (f != nullptr)
        std::fclose(f);
    std::vector<std::string> fields;
    for (size_t at = 0, end; (end = text.find('\0', at)) != std::string::npos; at = end + 1)
        fields.push_back(text.substr(at, end - at));
    ASSERT_GE(fields.size(), 6u) << path;
    const bool ended = fields[fields.size() - 2] == "end";
    if (ended)
        fields.resize(fields.size() - 2); // the end and its digest
    bool found = false;
    for (size_t i = 1; i + 1 < fields.size(); i++)
        if (fields[i] == rel && !found) {
            edit(&fields[i], &fields[i + 1]);
            found = true;
        }
    ASSERT_TRUE(found) << rel;
    std::string forged;
    for (const std::string &field : fields)
        forged += field + '\0';
    if (ended)
        forged += std::string("end") + '\0' + digest(forged) + '\0';
    f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(forged.data(), 1, forged.size(), f);
    std::fclose(f);
}
} // namespace proof

/**
 * A run killed while its writing of a file in place waits for its turn (another program holds a read lock of the
 * whole file), after its notes say the writing began but before the file was cut; then another member of the group
 * writes the same bytes into the file. The file is that member's: the next run puts nothing back over it.
 */
TEST_F(OutputFolderTest, AFileAKilledRunNeverCutIsLeftToWhoeverWroteItSince) {
    norvasrc_test::HangWatchdog watchdog;
    watchdog.arm(120, "a run killed before its cut");
    const std::string target = root_ + "/setup", file = target + "/cam.txt", fresh = "killed /cam.txt";
    ASSERT_TRUE(earlierCalibration(target, false));
    ASSERT_EQ(chmod(root_.c_str(), 0755), 0);
    ASSERT_EQ(std::system(("chown -R 1234:2345 '" + target + "' && chmod -R g+w '" + target + "'").c_str()), 0);
    const int lock = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    struct flock whole {};
    whole.l_type = F_RDLCK;
    whole.l_whence = SEEK_SET;
    ASSERT_TRUE(lock >= 0 && fcntl(lock, F_SETLK, &whole) == 0);
    std::fflush(nullptr);
    const pid_t run = fork();
    if (run == 0) {
        OutputFolder out(target, OutputFolder::ADD_TO_FOLDER);
        std::string why;
        if (out.create(&why)) {
            write(out.path() + "/cam.txt", fresh);
            (void)out.commit(&why);
        }
        _exit(0);
    }
    ASSERT_GT(run, 0);
    // Its notes say the writing began: it waits for the lock now.
    bool began = false;
    for (int i = 0; i < 3000 && !began; i++) {
        for (const std::string &left : namesStarting(target, "norva-unfinished-"))
            began = read(target + "/" + left + "/.norva-arrived").compare(0, 2, "w ") == 0;
        if (!began)
            usleep(10000);
    }
    kill(run, SIGKILL);
    int status = 0;
    waitpid(run, &status, 0);
    close(lock);
    ASSERT_TRUE(began) << "the run never began its writing in place";
    ASSERT_EQ(read(file), "old setup");
    EXPECT_TRUE(proof::asUser(1237, 2345, [&] {
        FILE *f = std::fopen(file.c_str(), "w");
        return f != nullptr && std::fputs(fresh.c_str(), f) >= 0 && std::fclose(f) == 0;
    }));
    const std::string said = nextRunSays(target);
    EXPECT_EQ(read(file), fresh) << said;
    EXPECT_EQ(read(target + "/cam-link.txt"), fresh) << said;
    EXPECT_EQ(said.find("earlier content back"), std::string::npos) << said;
    EXPECT_TRUE(namesStarting(target, "norva-unfinished-").empty()) << said;
}

/**
 * What a run killed in its move left is acted on only as far as it proves itself. A file is put back only where it is
 * still the killed run's own (the same file, unchanged since it wrote it, with its content): another member's whole
 * calibration after the kill, with the same bytes, stays, and an owner's edit of a file the run never wrote gets no
 * copy beside it. A record that does not read whole, that names what is not a plain name of its folder, or that was
 * made for another folder changes nothing, and the leftover stays, named; a link put where a folder was is never
 * followed. A second kill inside the taking back's writing in place is finished by the next run, which names the copy
 * the cut writing kept; a kill between a new file's two names (no renameat2 flags) leaves nothing behind.
 */
TEST_F(OutputFolderTest, WhatAKilledRunLeftIsTrustedOnlyAsFarAsItProvesItself) {
    norvasrc_test::HangWatchdog watchdog;
    watchdog.arm(120, "taking back what killed runs left");
    const std::string target = root_ + "/setup", other = root_ + "/other", second = root_ + "/second";
    const std::string victim = root_ + "/victim.txt";
    constexpr uid_t kUser = 1234, kMember = 1237;
    constexpr gid_t kGroup = 2345;
    // The user's own folder: a file beside their calibration that a run never made is theirs to lose.
    ASSERT_EQ(chmod(root_.c_str(), 0755), 0);
    ASSERT_EQ(chown(root_.c_str(), kUser, kGroup), 0);
    using Files = std::map<std::string, std::string>;
    const auto leftoverOf = [](const std::string &dir) {
        std::string found;
        if (DIR *d = opendir(dir.c_str())) {
            while (const dirent *e = readdir(d))
                if (std::strncmp(e->d_name, "norva-unfinished-", 17) == 0)
                    found = dir + "/" + e->d_name;
            closedir(d);
        }
        return found;
    };
    const auto outside = [](const std::string &dir) {
        Files files = filesOf(dir);
        for (auto it = files.begin(); it != files.end();)
            it = it->first.compare(0, 17, "norva-unfinished-") == 0 ? files.erase(it) : std::next(it);
        return files;
    };
    /** An earlier calibration of the user in a folder of their group that members write into. */
    const auto groupCalibration = [&](const std::string &dir) {
        return earlierCalibration(dir, false) && std::system(("chown -R 1234:2345 '" + dir + "' && chmod -R g+w '" +
                                                              dir + "' && chmod g+s '" + dir + "' '" + dir + "/grids'")
                                                                 .c_str()) == 0;
    };
    /** A calibration of `uid` into `dir`: the same bytes whoever makes it, written at `mtime` when not 0. */
    const auto calibrate = [&](uid_t uid, const std::string &dir, time_t mtime) {
        return proof::asUser(uid, kGroup, [&] {
            if (mtime == 0) {
                norva_tools::SetMoveInHook(nullptr);
                norva_files::SetInPlaceStepHook(nullptr);
            }
            OutputFolder out(dir, OutputFolder::ADD_TO_FOLDER);
            std::string why;
            if (!out.create(&why) || mkdir((out.path() + "/grids").c_str(), 0775) != 0)
                return false;
            for (const std::string &name : kMoveNames) {
                const std::string path = out.path() + "/" + name;
                write(path, "calib " + name);
                const struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
                if (mtime != 0 && utimensat(AT_FDCWD, path.c_str(), times, 0) != 0)
                    return false;
            }
            return out.commit(&why);
        });
    };
    /** What the user's next run into `dir` says on standard error. */
    const auto nextRun = [&](const std::string &dir) {
        const std::string saidFile = root_ + "/said";
        write(saidFile, "");
        chmod(saidFile.c_str(), 0666);
        proof::asUser(kUser, kGroup, [&] {
            const int fd = open(saidFile.c_str(), O_WRONLY | O_TRUNC);
            if (fd < 0 || dup2(fd, 2) < 0)
                return false;
            OutputFolder next(dir, OutputFolder::ADD_TO_FOLDER);
            std::string why;
            return next.create(&why);
        });
        return read(saidFile);
    };
    const auto cut = [](size_t keep) {
        return [keep](const std::string &, const std::string &left) {
            ASSERT_EQ(truncate((left + "/.norva-move-in").c_str(), static_cast<off_t>(keep)), 0);
        };
    };
    enum Kill { AT_MOVE, AT_WRITTEN, NO_FLAGS };
    const struct {
        const char *what;
        const char *killAt; // where the user's run is killed
        Kill kill;
        std::function<void(const std::string &target, const std::string &left)> after; // what happens after the kill
        std::function<Files(const Files &before, const Files &after)> expected;        // what the folder then holds
        std::vector<std::string> says, saysNot;
        bool stays;       // the leftover stays
        bool killedAgain; // the next run is killed as it puts the setup file back, which the kill leaves cut
        std::string runIn = "";
    } cases[] = {
        {"killed before grid d; another member calibrates after it",
         "/grids/d.lsh",
         AT_MOVE,
         [&](const std::string &, const std::string &) { ASSERT_TRUE(calibrate(kMember, target, 0)); },
         [](const Files &, const Files &after) {
             Files f = after;
             f[".cam.txt.norva-earlier"] = "old setup";
             f["grids/.a.lsh.norva-earlier"] = "old a";
             f["grids/.b.lsh.norva-earlier"] = "old b";
             return f;
         },
         {"stay as they are",
          target + "/cam.txt (its earlier content is kept in " + target + "/.cam.txt.norva-earlier)",
          target + "/grids/c.lsh (new with that move)"},
         {"earlier content back"},
         false,
         false},
        {"killed before the setup file; another member calibrates after it",
         "/cam.txt",
         AT_MOVE,
         [&](const std::string &, const std::string &) { ASSERT_TRUE(calibrate(kMember, target, 0)); },
         [](const Files &, const Files &after) { return after; },
         {"which a run killed before it moved its files in left"},
         {"earlier content back", "mix"},
         false,
         false},
        {"killed before the setup file; its owner edits it",
         "/cam.txt",
         AT_MOVE,
         [](const std::string &dir, const std::string &) { write(dir + "/cam.txt", "edited"); },
         [](const Files &, const Files &after) { return after; },
         {"which a run killed before it moved its files in left"},
         {"mix", "norva-earlier"},
         false,
         false},
        {"killed before grid d; its record emptied",
         "/grids/d.lsh",
         AT_MOVE,
         cut(0),
         [](const Files &, const Files &after) { return after; },
         {"is empty", "It is left as it is", "remove it"},
         {"removed"},
         true,
         false},
        {"killed before grid d; its record cut inside its last entry",
         "/grids/d.lsh",
         AT_MOVE,
         [](const std::string &, const std::string &left) {
             struct stat st {};
             ASSERT_EQ(stat((left + "/.norva-move-in").c_str(), &st), 0);
             ASSERT_EQ(truncate((left + "/.norva-move-in").c_str(), st.st_size - 40), 0);
         },
         [](const Files &, const Files &after) { return after; },
         {"does not read whole", "It is left as it is"},
         {"removed", "earlier content back"},
         true,
         false},
        {"killed before grid d; its record garbled",
         "/grids/d.lsh",
         AT_MOVE,
         [](const std::string &, const std::string &left) {
             write(left + "/.norva-move-in", std::string("x\0y\0", 4));
         },
         [](const Files &, const Files &after) { return after; },
         {"does not read whole", "It is left as it is"},
         {"removed"},
         true,
         false},
        {"killed before grid d; an entry of its record names ../victim.txt",
         "/grids/d.lsh",
         AT_MOVE,
         [&](const std::string &, const std::string &left) {
             write(victim, "victim");
             proof::forgeRecord(left, "grids/a.lsh", [](std::string *rel, std::string *) { *rel = "../victim.txt"; });
         },
         [](const Files &, const Files &after) { return after; },
         {"not a plain name", "It is left as it is"},
         {"removed"},
         true,
         false},
        {"killed before grid d; the setup file's earlier field names ../../victim.txt",
         "/grids/d.lsh",
         AT_MOVE,
         [&](const std::string &, const std::string &left) {
             write(victim, "victim");
             proof::forgeRecord(left, "cam.txt",
                                [](std::string *, std::string *earlier) { *earlier = "../../victim.txt"; });
         },
         [](const Files &, const Files &after) { return after; },
         {"not a plain name", "It is left as it is"},
         {"removed"},
         true,
         false},
        {"killed before grid d; the grids folder replaced by a link to another member's folder",
         "/grids/d.lsh",
         AT_MOVE,
         [&](const std::string &dir, const std::string &) {
             ASSERT_EQ(std::system(("mkdir '" + other + "' && echo -n 'other a' > '" + other + "/a.lsh' && mv '" + dir +
                                    "/grids' '" + root_ + "/grids-moved' && ln -s '" + other + "' '" + dir + "/grids'")
                                       .c_str()),
                       0);
         },
         [&](const Files &before, const Files &after) {
             EXPECT_EQ(shown(filesOf(other)), "a.lsh=other a\n");
             Files f = after;
             f["cam.txt"] = f["cam-link.txt"] = before.at("cam.txt");
             return f;
         },
         {target + "/grids/a.lsh (" + target +
              "/grids: a link stands where its folder was, which is not followed: left alone)",
          "its record and files stay in"},
         {"earlier content back\n", "d.lsh"},
         true,
         false},
        {"killed before grid d; the leftover moved by hand into another calibration",
         "/grids/d.lsh",
         AT_MOVE,
         [&](const std::string &, const std::string &left) {
             ASSERT_TRUE(groupCalibration(second));
             ASSERT_EQ(rename(left.c_str(), (second + "/" + left.substr(left.rfind('/') + 1)).c_str()), 0);
         },
         [](const Files &, const Files &after) { return after; },
         {"moved here by hand", "It is left as it is"},
         {"removed"},
         true,
         false,
         second},
        {"killed before grid d; the taking back killed in its writing of the setup file, which it cut",
         "/grids/d.lsh",
         AT_MOVE,
         nullptr,
         [](const Files &before, const Files &) {
             Files f = before;
             f[".cam.txt.norva-kept"] = "calib cam.txt";
             return f;
         },
         {"they have their earlier content back", target + "/.cam.txt.norva-kept"},
         {"mix", "another program"},
         false,
         true},
        {"no renameat2 flags; killed between the setup file's second name and the removal of its first",
         "/cam.txt",
         NO_FLAGS,
         [](const std::string &dir, const std::string &left) {
             ASSERT_EQ(link((left + "/cam.txt").c_str(), (dir + "/cam.txt").c_str()), 0);
         },
         [](const Files &before, const Files &) { return before; },
         {"they have their earlier content back"},
         {"mix"},
         false,
         false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::system(("rm -rf '" + other + "' '" + second + "' '" + victim + "' '" + root_ + "/grids-moved'").c_str());
        if (c.kill == NO_FLAGS) {
            // Only new names: a file system without renameat2's flags replaces none.
            ASSERT_EQ(std::system(("rm -rf '" + target + "' && mkdir -p '" + target +
                                   "/grids' && chown -R 1234:2345 '" + target + "' && chmod -R 2775 '" + target + "'")
                                      .c_str()),
                      0);
        } else {
            ASSERT_TRUE(groupCalibration(target));
        }
        const Files before = outside(target);
        EXPECT_FALSE(proof::asUser(kUser, kGroup, [&] {
            proof::g_killAt = c.killAt;
            proof::g_atStep = c.kill == AT_WRITTEN;
            norva_tools::SetMoveInHook(proof::moveHook);
            norva_files::SetInPlaceStepHook(proof::stepHook);
            if (c.kill == NO_FLAGS && !renameat2TakesNoFlags())
                return true; // fails the case: the filter cannot be set
            OutputFolder out(target, OutputFolder::ADD_TO_FOLDER);
            std::string why;
            if (!out.create(&why) || mkdir((out.path() + "/grids").c_str(), 0775) != 0)
                return true;
            for (const std::string &name : kMoveNames) {
                const std::string path = out.path() + "/" + name;
                write(path, "calib " + name);
                // Written long ago: a writer of the same bytes since is told by the time it leaves.
                const struct timespec times[2] = {{1577836800, 0}, {1577836800, 0}};
                if (utimensat(AT_FDCWD, path.c_str(), times, 0) != 0)
                    return true;
            }
            return out.commit(&why);
        }));
        const std::string left = leftoverOf(target);
        ASSERT_FALSE(left.empty());
        if (c.after)
            c.after(target, left);
        const std::string dir = c.runIn.empty() ? target : c.runIn;
        std::string said;
        if (c.killedAgain) {
            EXPECT_FALSE(proof::asUser(kUser, kGroup, [&] {
                proof::g_killAt.clear();
                proof::g_atStep = true;
                proof::g_step = norva_files::InPlaceStep::KEPT;
                norva_files::SetInPlaceStepHook(proof::stepHook);
                OutputFolder next(dir, OutputFolder::ADD_TO_FOLDER);
                std::string why;
                return next.create(&why);
            }));
            // What a kill just after the cut leaves: the file empty, the copy of what it held beside it.
            ASSERT_EQ(truncate((dir + "/cam.txt").c_str(), 0), 0);
            said = "(killed)";
        }
        const Files meddled = outside(dir);
        said = nextRun(dir);
        EXPECT_EQ(shown(outside(dir)), shown(c.expected(before, meddled))) << said;
        for (const std::string &text : c.says)
            EXPECT_NE(said.find(text), std::string::npos) << "says " << text << ": " << said;
        for (const std::string &text : c.saysNot)
            EXPECT_EQ(said.find(text), std::string::npos) << "does not say " << text << ": " << said;
        EXPECT_EQ(!leftoverOf(dir).empty(), c.stays) << said;
        if (!c.stays) {
            EXPECT_EQ(nextRun(dir), "");
        }
        if (access(victim.c_str(), F_OK) == 0 || std::string(c.what).find("victim") != std::string::npos) {
            EXPECT_EQ(read(victim), "victim");
        }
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
