// A file written in place (another user's file, written by an ordinary user) as its owner and readers see it: what a
// kill, a stop or anything planted beside it leaves, and what the next writing does.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <grp.h>
#include <string>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "norvacommon/in_place_write.h"
#include "norvacommon/regular_file.h"
#include "support/hostile_files.h"

namespace {

using norva_test::ReadText;
using norva_test::WriteText;

constexpr uid_t kWriter = 1234, kOwner = 1235, kReader = 1236;
constexpr gid_t kWriterGroup = 2345, kOwnerGroup = 2346, kReaderGroup = 2347;

/** The signal the child's first write past its file-size limit turns into (see asUser). */
volatile sig_atomic_t g_turnInto = 0;
extern "C" void turnIntoTheSignal(int) { raise(g_turnInto); }

/** The file-size limit that arm() sets in the child of asUser; negative for none. */
long long g_limit = -1;

/**
 * Sets the limit of asUser in the child, once the new content is written and before the close writes the file in
 * place: its first write past the limit then sends it the signal, as a stop from outside would at that moment.
 */
void arm() {
    if (g_limit < 0)
        return;
    const struct rlimit l = {static_cast<rlim_t>(g_limit), static_cast<rlim_t>(g_limit)};
    if (setrlimit(RLIMIT_FSIZE, &l) != 0)
        _exit(2);
}

/**
 * Starts fn in a child as user:group, standard error into `errors`; once it calls arm(), its files are limited to
 * `limit` bytes (none when negative) and its first write past the limit sends it `stop` (left at its action, the
 * default one when the writing holds none). The child's process id, or -1.
 */
pid_t startAsUser(uid_t user, gid_t group, const std::function<bool()> &fn, long long limit = -1, int stop = 0,
                  const std::string &errors = "/dev/null") {
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        alarm(60);
        const int err = open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (err < 0 || dup2(err, STDERR_FILENO) < 0 || setgroups(0, nullptr) != 0 || setgid(group) != 0 ||
            setuid(user) != 0)
            _exit(2);
        prctl(PR_SET_DUMPABLE, 0); // no core from SIGQUIT and the like
        g_limit = limit;
        g_turnInto = stop;
        if (limit >= 0)
            signal(SIGXFSZ, turnIntoTheSignal);
        _exit(fn() ? 0 : 1);
    }
    return child;
}

/** The same, waited for: the child's wait status, or -1. */
int asUser(uid_t user, gid_t group, const std::function<bool()> &fn, long long limit = -1, int stop = 0,
           const std::string &errors = "/dev/null") {
    const pid_t child = startAsUser(user, group, fn, limit, stop, errors);
    int status = 0;
    return child > 0 && waitpid(child, &status, 0) == child ? status : -1;
}

/** Writes content through the writer of user-named files; true when it reports success. */
bool save(const std::string &path, const std::string &content) {
    FILE *f = QOR_CreateFile(path.c_str(), "wb");
    if (f == nullptr)
        return false;
    const bool written = std::fwrite(content.data(), 1, content.size(), f) == content.size() && std::fflush(f) == 0;
    arm();
    return QOR_CloseCreatedFile(f, path.c_str(), written ? 0 : 1) == 0;
}

/** A sticky folder every user may write, as /tmp; "" when it cannot be made. */
std::string stickyFolder(const norva_test::HostileFiles &h) {
    const std::string folder = h.folder() + "/sticky";
    return mkdir(folder.c_str(), 0700) == 0 && chmod(folder.c_str(), 01777) == 0 ? folder : "";
}

/** The owner's file 0660 owner:writers, `content`; false when it could not be made. */
bool ownersFile(const std::string &path, const std::string &content) {
    return WriteText(path, content) && chown(path.c_str(), kOwner, kWriterGroup) == 0 && chmod(path.c_str(), 0660) == 0;
}

/** A test of another user's file written in place: run as root, in a sticky folder every user may write. */
class InPlaceWrite : public testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root to give the file to another user";
        folder_ = stickyFolder(hostile_);
        ASSERT_NE(folder_, "");
    }
    const norva_test::HostileFiles hostile_;
    std::string folder_;
};

const std::string kEarlier(64 * 1024, 'e');
const std::string kNew(256 * 1024, 'n');

/**
 * A writing in place stopped or killed at its moments: while the earlier content is copied aside (the file
 * untouched, no kept copy under its name, what the temporary left swept by the next writing), after the file was
 * cut (SIGKILL leaves the kept copy, whole and readable by the file's owner and readers whatever its ACL; every other
 * signal that ends a process is held, the file whole again and the process ended by it). The next writing succeeds
 * in every case, and names a kept copy that is there.
 */
TEST_F(InPlaceWrite, KillsAndStopsLeaveTheFileOrAWholeKeptCopyAndNeverStopTheNextWriting) {
    const norva_test::HostileFiles &hostile = hostile_;
    const std::string &folder = folder_;
    const std::string file = folder + "/image.pgm", kept = folder + "/.image.pgm.norva-kept";
    const std::string errors = hostile.folder() + "/errors";
    enum After { EARLIER, HALF_WITH_KEPT_COPY };
    const struct {
        const char *what;
        int signal;
        long long limit; // the signal comes as this many bytes are written: copying aside, or the file cut
        bool named;      // temporaries under a name, as on a file system without unnamed files
        const char *acl; // added to the file's ACL, or null
        After after;
    } cases[] = {
        {"SIGKILL while copying aside", SIGKILL, 16 * 1024, false, nullptr, EARLIER},
        {"SIGKILL while copying aside, named temporaries", SIGKILL, 16 * 1024, true, nullptr, EARLIER},
        {"SIGQUIT while copying aside", SIGQUIT, 16 * 1024, false, nullptr, EARLIER},
        {"SIGKILL after the cut", SIGKILL, 128 * 1024, false, nullptr, HALF_WITH_KEPT_COPY},
        {"SIGKILL after the cut, named temporaries", SIGKILL, 128 * 1024, true, nullptr, HALF_WITH_KEPT_COPY},
        {"SIGKILL after the cut, a file with an ACL", SIGKILL, 128 * 1024, false, "u:1236:r--,m::rw-",
         HALF_WITH_KEPT_COPY},
        {"SIGQUIT after the cut", SIGQUIT, 128 * 1024, false, nullptr, EARLIER},
        {"SIGALRM after the cut", SIGALRM, 128 * 1024, false, nullptr, EARLIER},
        {"SIGUSR1 after the cut", SIGUSR1, 128 * 1024, false, nullptr, EARLIER},
        {"a real-time signal after the cut", SIGRTMIN + 1, 128 * 1024, false, nullptr, EARLIER},
    };
    for (const auto &c : cases) {
        unlink(kept.c_str());
        ASSERT_TRUE(ownersFile(file, kEarlier)) << c.what;
        if (c.acl != nullptr) {
            const std::string why = norva_test::SetAcl(file, c.acl);
            if (!why.empty()) {
                std::printf("not checked: %s (%s)\n", c.what, why.c_str());
                continue;
            }
        }
        const int status = asUser(
            kWriter, kWriterGroup,
            [&] {
                QOR_UseUnnamedTemporaries(c.named ? 0 : 1);
                return save(file, kNew);
            },
            c.limit, c.signal);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.signal) << c.what << ": status " << status;
        const std::string content = ReadText(file);
        if (c.after == EARLIER) {
            EXPECT_TRUE(content == kEarlier) << c.what << ": " << content.size() << " bytes";
            EXPECT_EQ(access(kept.c_str(), F_OK), -1) << c.what << ": a kept copy is left";
        } else {
            EXPECT_TRUE(content != kEarlier && content != kNew) << c.what << ": not cut";
            // Whole, and readable by the file's owner (of another group) and by whoever may read the file.
            EXPECT_TRUE(ReadText(kept) == kEarlier) << c.what << ": " << ReadText(kept).size() << " bytes kept";
            const auto reads = [&](uid_t user, gid_t group) {
                return asUser(user, group, [&] { return ReadText(kept) == kEarlier; }) == 0;
            };
            EXPECT_TRUE(reads(kOwner, kOwnerGroup)) << c.what << ": the owner cannot read the kept copy";
            if (c.acl != nullptr) {
                EXPECT_TRUE(reads(kReader, kReaderGroup)) << c.what << ": a reader cannot read the kept copy";
            }
        }
        // The next writing goes on, names the copy an interrupted writing of this file kept, and leaves it.
        const std::string before = ReadText(kept);
        EXPECT_EQ(asUser(
                      kWriter, kWriterGroup,
                      [&] {
                          QOR_UseUnnamedTemporaries(c.named ? 0 : 1);
                          return save(file, "next");
                      },
                      -1, 0, errors),
                  0)
            << c.what << ": " << ReadText(errors);
        EXPECT_EQ(ReadText(file), "next") << c.what;
        EXPECT_EQ(ReadText(kept), before) << c.what;
        EXPECT_EQ(ReadText(errors).find(kept) != std::string::npos, c.after == HALF_WITH_KEPT_COPY)
            << c.what << ": " << ReadText(errors);
        const std::string left = norva_test::LeftBeside(file);
        EXPECT_EQ(left, c.after == HALF_WITH_KEPT_COPY ? " " + kept.substr(folder.size() + 1) : "") << c.what;
    }
}

/**
 * What another user planted under the kept copy's name in a sticky folder (a file, a symbolic link to a file the
 * writer may read, a FIFO), or a reader's lock of the file, never stops a writing in place: it succeeds, leaves what
 * was planted as it was, never names it as the file's content, and writes nothing through it.
 */
TEST_F(InPlaceWrite, WhatOthersPlantOrLockNeverStopsAWriting) {
    const norva_test::HostileFiles &hostile = hostile_;
    const std::string &folder = folder_;
    const std::string file = folder + "/image.pgm", kept = folder + "/.image.pgm.norva-kept";
    const std::string secret = hostile.folder() + "/secret", errors = hostile.folder() + "/errors";
    ASSERT_TRUE(WriteText(secret, "secret"));
    ASSERT_EQ(chmod(secret.c_str(), 0666), 0);
    const struct {
        const char *what;
        std::function<bool()> plant; // run as another user who may read the file
        bool readerLocks;
    } cases[] = {
        {"a file of another user", [&] { return WriteText(kept, "planted"); }, false},
        {"a symbolic link", [&] { return symlink(secret.c_str(), kept.c_str()) == 0; }, false},
        {"a FIFO", [&] { return mkfifo(kept.c_str(), 0666) == 0; }, false},
        {"a reader's shared lock of the file", [] { return true; }, true},
    };
    for (const auto &c : cases) {
        ASSERT_EQ(asUser(0, 0, [&] { return unlink(kept.c_str()) == 0 || errno == ENOENT; }), 0);
        ASSERT_TRUE(ownersFile(file, kEarlier)) << c.what;
        ASSERT_EQ(asUser(kReader, kWriterGroup, c.plant), 0) << c.what;
        struct stat planted {};
        const bool there = lstat(kept.c_str(), &planted) == 0;
        // The reader's lock, held by this process on a descriptor it opened as a reader would.
        const int reader = open(file.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(reader, 0);
        ASSERT_TRUE(!c.readerLocks || flock(reader, LOCK_SH) == 0);
        EXPECT_EQ(asUser(
                      kWriter, kWriterGroup, [&] { return save(file, kNew); }, -1, 0, errors),
                  0)
            << c.what << ": " << ReadText(errors);
        close(reader);
        EXPECT_TRUE(ReadText(file) == kNew) << c.what;
        EXPECT_EQ(ReadText(errors).find(kept), std::string::npos) << c.what << ": " << ReadText(errors);
        struct stat now {};
        EXPECT_EQ(there, lstat(kept.c_str(), &now) == 0) << c.what;
        if (there) {
            EXPECT_EQ(now.st_ino, planted.st_ino) << c.what;
            EXPECT_EQ(now.st_mode, planted.st_mode) << c.what;
        }
        EXPECT_EQ(ReadText(secret), "secret") << c.what;
        if (S_ISREG(planted.st_mode) && there) {
            EXPECT_EQ(ReadText(kept), "planted") << c.what;
        }
    }
}

/** True once the file holds `text`, checked every 50 ms for at most `seconds`. */
bool showsWithin(unsigned seconds, const std::string &file, const std::string &text) {
    for (unsigned waited = 0; waited < seconds * 1000; waited += 50) {
        if (ReadText(file).find(text) != std::string::npos)
            return true;
        usleep(50 * 1000);
    }
    return false;
}

/**
 * A writing that finds the file held by another writing (stopped by SIGSTOP while it copies the earlier content
 * aside) says what it waits for after a second, then ends on a stop, the file as it was; or, where another writer
 * replaced the file meanwhile, fails saying so, writing nothing into the file that no name shows any more.
 */
TEST_F(InPlaceWrite, AWritingThatWaitsForAnotherSaysSoAndEndsOnAStopOrOnTheFileReplaced) {
    const norva_test::HostileFiles &hostile = hostile_;
    const std::string &folder = folder_;
    const std::string file = folder + "/image.pgm", replacement = folder + "/replacement";
    const std::string errors = hostile.folder() + "/errors";
    const std::string waiting = "waiting for another writing of " + file + " to end ...";
    const struct {
        const char *what;
        int stop;      // sent to the waiting writing, or 0
        bool replaced; // the file replaced under it
    } cases[] = {
        {"SIGINT while it waits", SIGINT, false},
        {"SIGTERM while it waits", SIGTERM, false},
        {"the file replaced while it waits", 0, true},
    };
    for (const auto &c : cases) {
        ASSERT_TRUE(ownersFile(file, kEarlier)) << c.what;
        const pid_t holder = startAsUser(
            kWriter, kWriterGroup, [&] { return save(file, kNew); }, 16 * 1024, SIGSTOP);
        ASSERT_GT(holder, 0) << c.what;
        int status = 0;
        ASSERT_EQ(waitpid(holder, &status, WUNTRACED), holder) << c.what;
        ASSERT_TRUE(WIFSTOPPED(status)) << c.what << ": the first writing ended, status " << status;
        unlink(errors.c_str()); // what an earlier case's writing said is not taken for this one's
        const pid_t waiter = startAsUser(
            kWriter, kWriterGroup,
            [&] {
                if (save(file, "next"))
                    return true;
                std::fprintf(stderr, "%s\n", QOR_FileErrorText(errno));
                return false;
            },
            -1, 0, errors);
        ASSERT_GT(waiter, 0) << c.what;
        EXPECT_TRUE(showsWithin(10, errors, waiting)) << c.what << ": " << ReadText(errors);
        if (c.replaced) {
            ASSERT_TRUE(ownersFile(replacement, "replaced")) << c.what;
            ASSERT_EQ(rename(replacement.c_str(), file.c_str()), 0) << c.what;
        } else {
            kill(waiter, c.stop);
        }
        // The stopped writing killed: its lock goes with it, and the file's earlier content stays.
        kill(holder, SIGKILL);
        waitpid(holder, &status, 0);
        ASSERT_EQ(waitpid(waiter, &status, 0), waiter) << c.what;
        if (c.replaced) {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << c.what << ": status " << status;
            EXPECT_NE(ReadText(errors).find("another writing replaced " + file), std::string::npos)
                << c.what << ": " << ReadText(errors);
            EXPECT_EQ(ReadText(file), "replaced") << c.what;
        } else {
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.stop) << c.what << ": status " << status;
            EXPECT_TRUE(ReadText(file) == kEarlier) << c.what << ": " << ReadText(file).size() << " bytes";
        }
        EXPECT_EQ(norva_test::LeftBeside(file), "") << c.what;
    }
}

/** A file the writer may write but not read is refused before anything is written, saying why. */
TEST_F(InPlaceWrite, AFileWritableButNotReadableIsRefusedBeforeTheWriting) {
    const norva_test::HostileFiles &hostile = hostile_;
    const std::string &folder = folder_;
    const std::string file = folder + "/image.pgm", errors = hostile.folder() + "/errors";
    ASSERT_TRUE(ownersFile(file, kEarlier));
    ASSERT_EQ(chmod(file.c_str(), 0620), 0);
    EXPECT_EQ(asUser(
                  kWriter, kWriterGroup,
                  [&] {
                      FILE *f = QOR_CreateFile(file.c_str(), "wb");
                      if (f != nullptr) {
                          QOR_CloseCreatedFile(f, file.c_str(), 1);
                          return false;
                      }
                      const int err = errno;
                      std::fprintf(stderr, "%s\n", QOR_FileErrorText(err));
                      return err == EACCES;
                  },
                  -1, 0, errors),
              0)
        << ReadText(errors);
    EXPECT_NE(ReadText(errors).find("may be written but not read"), std::string::npos) << ReadText(errors);
    EXPECT_TRUE(ReadText(file) == kEarlier);
}

using norva_files::InPlaceStep;

/** What the child's step hook does at its step (see atStep). */
enum class AtStep { STOP_ITSELF, KILL_ITSELF, STOP_WRITING };
InPlaceStep g_hookStep = InPlaceStep::KEPT;
AtStep g_hookAction = AtStep::STOP_ITSELF;

extern "C" void onInPlaceStep(InPlaceStep s) {
    if (s != g_hookStep)
        return;
    if (g_hookAction == AtStep::STOP_ITSELF)
        raise(SIGSTOP);
    else if (g_hookAction == AtStep::KILL_ITSELF)
        raise(SIGKILL);
    else
        QOR_StopWriting(SIGTERM); // as a tool's own stop thread or handler says it
}

/** In a child: the step hook that does `action` at `step` of every writing in place. */
void atStep(InPlaceStep step, AtStep action) {
    g_hookStep = step;
    g_hookAction = action;
    norva_files::SetInPlaceStepHook(onInPlaceStep);
}

/**
 * A stop that the program takes itself (a tool's stop thread, or its handler) and hands to the writer with
 * QOR_StopWriting, as the signal's default action would: before the file is touched the writing gives up (EINTR),
 * the file as it was and nothing beside it; once the new content is in, the writing ends, whole, and says so.
 */
TEST_F(InPlaceWrite, AStopTheProgramTakesItselfReachesTheWriting) {
    const norva_test::HostileFiles &hostile = hostile_;
    const std::string &folder = folder_;
    const std::string file = folder + "/image.pgm", errors = hostile.folder() + "/errors";
    const struct {
        const char *what;
        bool inPlace;     // another user's file, written in place; else the writer's own, replaced by a rename
        InPlaceStep step; // where the stop comes in place; a renamed file gets it before its close
        bool written;
    } cases[] = {
        {"a file replaced by a rename, stopped before its close", false, InPlaceStep::KEPT, false},
        {"a file written in place, stopped while its earlier content is kept", true, InPlaceStep::KEPT, false},
        {"a file written in place, stopped once the new content is in", true, InPlaceStep::WRITTEN, true},
    };
    for (const auto &c : cases) {
        ASSERT_TRUE(c.inPlace ? ownersFile(file, kEarlier)
                              : WriteText(file, kEarlier) && chown(file.c_str(), kWriter, kWriterGroup) == 0)
            << c.what;
        unlink(errors.c_str());
        const int status = asUser(
            kWriter, kWriterGroup,
            [&] {
                atStep(c.step, AtStep::STOP_WRITING);
                FILE *f = QOR_CreateFile(file.c_str(), "wb");
                if (f == nullptr || std::fwrite(kNew.data(), 1, kNew.size(), f) != kNew.size())
                    return false;
                if (!c.inPlace)
                    QOR_StopWriting(SIGTERM);
                const bool written = QOR_CloseCreatedFile(f, file.c_str(), 0) == 0;
                return written == c.written && (written || errno == EINTR);
            },
            -1, 0, errors);
        EXPECT_EQ(status, 0) << c.what << ": " << ReadText(errors);
        EXPECT_TRUE(ReadText(file) == (c.written ? kNew : kEarlier)) << c.what << ": " << ReadText(file).size();
        EXPECT_EQ(ReadText(errors).find("finishing the write of " + file) != std::string::npos, c.written)
            << c.what << ": " << ReadText(errors);
        EXPECT_EQ(norva_test::LeftBeside(file), "") << c.what;
    }
}

/**
 * Starts the writer saving kNew into `file` (written in place), its errors into `errors`, and waits until it stops
 * itself at `step`: its process id, or -1 when it ended first (then waited for).
 */
pid_t startSavingHeldAt(InPlaceStep step, const std::string &file, const std::string &errors) {
    const pid_t writer = startAsUser(
        kWriter, kWriterGroup,
        [&] {
            atStep(step, AtStep::STOP_ITSELF);
            if (save(file, kNew))
                return true;
            std::fprintf(stderr, "%s\n", QOR_FileErrorText(errno));
            return false;
        },
        -1, 0, errors);
    int status = 0;
    return writer > 0 && waitpid(writer, &status, WUNTRACED) == writer && WIFSTOPPED(status) ? writer : -1;
}

/**
 * A writer that renames its new file over the name (the file's owner, or root) while a writing in place is under
 * way, held by a hook at a step: the writing in place fails saying so, whichever step it had reached, never ends as
 * written with its content in a file no name shows; a second name of the file keeps its earlier content.
 */
TEST_F(InPlaceWrite, AWritingReplacedByARenameMeanwhileFailsSayingSo) {
    const norva_test::HostileFiles &hostile = hostile_;
    const std::string &folder = folder_;
    const std::string file = folder + "/image.pgm", replacement = folder + "/replacement";
    const std::string second = hostile.folder() + "/second-name", errors = hostile.folder() + "/errors";
    const struct {
        const char *what;
        InPlaceStep step; // where the writing in place is held while the other renames
        bool secondName;
        bool away; // the file renamed away (nothing at its name after), not renamed over
    } cases[] = {
        {"renamed over once the earlier content is kept", InPlaceStep::KEPT, false, false},
        {"renamed over once the new content is in", InPlaceStep::WRITTEN, false, false},
        {"renamed over once the new content is in, the file with a second name", InPlaceStep::WRITTEN, true, false},
        {"renamed away once the new content is in", InPlaceStep::WRITTEN, false, true},
    };
    for (const auto &c : cases) {
        unlink(second.c_str());
        ASSERT_TRUE(ownersFile(file, kEarlier)) << c.what;
        ASSERT_TRUE(!c.secondName || link(file.c_str(), second.c_str()) == 0) << c.what;
        unlink(errors.c_str());
        const pid_t writer = startSavingHeldAt(c.step, file, errors);
        ASSERT_GT(writer, 0) << c.what << ": the writing did not stop at its step";
        int status = 0;
        if (c.away) {
            ASSERT_EQ(rename(file.c_str(), replacement.c_str()), 0) << c.what;
        } else {
            ASSERT_TRUE(ownersFile(replacement, "replaced")) << c.what;
            ASSERT_EQ(rename(replacement.c_str(), file.c_str()), 0) << c.what;
        }
        kill(writer, SIGCONT);
        ASSERT_EQ(waitpid(writer, &status, 0), writer) << c.what;
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << c.what << ": status " << status;
        const std::string said = (c.away ? "another writing renamed or removed " : "another writing replaced ") + file;
        EXPECT_NE(ReadText(errors).find(said), std::string::npos) << c.what << ": " << ReadText(errors);
        if (c.away) {
            // The file under its new name has its earlier content back; nothing is at the name it had.
            EXPECT_EQ(access(file.c_str(), F_OK), -1) << c.what;
            EXPECT_TRUE(ReadText(replacement) == kEarlier)
                << c.what << ": " << ReadText(replacement).size() << " bytes";
            ASSERT_EQ(rename(replacement.c_str(), file.c_str()), 0) << c.what;
        }
        EXPECT_EQ(ReadText(file), c.away ? kEarlier : "replaced") << c.what;
        if (c.secondName) {
            EXPECT_TRUE(ReadText(second) == kEarlier) << c.what << ": " << ReadText(second).size() << " bytes";
        }
        EXPECT_EQ(norva_test::LeftBeside(file), "") << c.what;
    }
    unlink(second.c_str());
}

/** The kept copies beside `file` (".<name>.norva-kept" and ".<name>.XXXXXX.norva-kept"), sorted. */
std::vector<std::string> keptCopiesBeside(const std::string &file) {
    std::vector<std::string> found;
    const std::string folder = file.substr(0, file.rfind('/')), name = file.substr(file.rfind('/') + 1);
    if (DIR *d = opendir(folder.c_str())) {
        while (const dirent *e = readdir(d)) {
            const std::string n = e->d_name;
            if (n.compare(0, name.size() + 1, "." + name) == 0 && n.size() > 11 &&
                n.compare(n.size() - 11, 11, ".norva-kept") == 0)
                found.push_back(folder + "/" + n);
        }
        closedir(d);
    }
    std::sort(found.begin(), found.end());
    return found;
}

/**
 * The file's owner writing it without the writers' lock (`cat >`, `cat >>`) while a writing in place is under way,
 * held by a hook at a step: the writing fails saying so, never ends as written over or mixed with the owner's
 * writing, and leaves the file as the owner left it. Before the cut nothing of the writing is in the file; after it
 * the earlier content stays kept beside the file.
 */
TEST_F(InPlaceWrite, AnOwnersWritingMeanwhileFailsTheWritingAndStays) {
    const norva_test::HostileFiles &hostile = hostile_;
    const std::string &folder = folder_;
    const std::string file = folder + "/ov4689.txt", errors = hostile.folder() + "/errors";
    const std::string owners = "the owner's own setup\n";
    const struct {
        const char *what;
        InPlaceStep step; // where the writing in place is held while the owner writes
        bool append;      // the owner appends (>>), else writes the file anew (>)
        const char *said;
        bool keptBeside; // the earlier content stays kept beside the file
    } cases[] = {
        {"written anew once the earlier content is kept", InPlaceStep::KEPT, false,
         "while this writing kept its content", false},
        {"written anew once the new content is in", InPlaceStep::WRITTEN, false, "while this writing wrote it", true},
        {"appended to once the new content is in", InPlaceStep::WRITTEN, true, "while this writing wrote it", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        for (const std::string &k : keptCopiesBeside(file))
            unlink(k.c_str());
        ASSERT_TRUE(ownersFile(file, kEarlier));
        unlink(errors.c_str());
        const pid_t writer = startSavingHeldAt(c.step, file, errors);
        ASSERT_GT(writer, 0) << "the writing did not stop at its step";
        int status = 0;
        const std::string before = ReadText(file);
        EXPECT_EQ(asUser(kOwner, kOwnerGroup,
                         [&] {
                             const int fd = open(file.c_str(), O_WRONLY | O_CLOEXEC | (c.append ? O_APPEND : O_TRUNC));
                             const bool ok = fd >= 0 && write(fd, owners.data(), owners.size()) ==
                                                            static_cast<ssize_t>(owners.size());
                             return close(fd) == 0 && ok;
                         }),
                  0);
        kill(writer, SIGCONT);
        ASSERT_EQ(waitpid(writer, &status, 0), writer);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << "status " << status << ": " << ReadText(errors);
        EXPECT_NE(ReadText(errors).find("another program wrote " + file + " " + c.said), std::string::npos)
            << ReadText(errors);
        EXPECT_TRUE(ReadText(file) == (c.append ? before + owners : owners)) << ReadText(file).size() << " bytes";
        const std::vector<std::string> kept = keptCopiesBeside(file);
        ASSERT_EQ(kept.size(), c.keptBeside ? 1u : 0u) << norva_test::LeftBeside(file);
        if (c.keptBeside) {
            EXPECT_TRUE(ReadText(kept[0]) == kEarlier);
            EXPECT_NE(ReadText(errors).find(kept[0]), std::string::npos) << ReadText(errors);
            unlink(kept[0].c_str());
        }
        EXPECT_EQ(norva_test::LeftBeside(file), "");
    }
}

/**
 * A kept copy is whole or absent at every moment: killed as a successful writing removes it, the copy left holds the
 * whole earlier content, and the next writing names it as that. After two writings killed once the file was cut, the
 * next names each copy with what it holds: the first the content the file had, the second what the first left in
 * the file, which may be cut short.
 */
TEST_F(InPlaceWrite, KeptCopiesAreWholeAndTheNextWritingSaysWhatEachHolds) {
    const norva_test::HostileFiles &hostile = hostile_;
    const std::string &folder = folder_;
    const std::string file = folder + "/image.pgm", kept = folder + "/.image.pgm.norva-kept";
    const std::string errors = hostile.folder() + "/errors";
    const std::string earlierText =
        "an earlier writing of " + file + " in place was interrupted: the content the file had before it is kept in ";
    const std::string leftText = "left by a writing interrupted earlier and possibly cut short, is kept in ";

    // Killed as the successful writing removes its copy.
    ASSERT_TRUE(ownersFile(file, kEarlier));
    int status = asUser(kWriter, kWriterGroup, [&] {
        atStep(InPlaceStep::REMOVING, AtStep::KILL_ITSELF);
        return save(file, kNew);
    });
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
    EXPECT_TRUE(ReadText(file) == kNew) << ReadText(file).size() << " bytes";
    EXPECT_TRUE(ReadText(kept) == kEarlier) << "the kept copy: " << ReadText(kept).size() << " bytes";
    EXPECT_EQ(asUser(
                  kWriter, kWriterGroup, [&] { return save(file, "next"); }, -1, 0, errors),
              0)
        << ReadText(errors);
    EXPECT_NE(ReadText(errors).find(earlierText + kept), std::string::npos) << ReadText(errors);

    // Two writings killed once the file was cut.
    unlink(kept.c_str());
    ASSERT_TRUE(ownersFile(file, kEarlier));
    for (int i = 0; i < 2; i++) {
        status = asUser(
            kWriter, kWriterGroup, [&] { return save(file, kNew); }, 128 * 1024, SIGKILL);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "writing " << i << ": status " << status;
    }
    const std::vector<std::string> copies = keptCopiesBeside(file);
    ASSERT_EQ(copies.size(), 2u) << norva_test::LeftBeside(file);
    ASSERT_TRUE(ReadText(kept) == kEarlier);
    const std::string second = copies[0] == kept ? copies[1] : copies[0];
    EXPECT_TRUE(ReadText(second) != kEarlier && ReadText(second) != kNew) << "the second copy holds the cut file";
    EXPECT_EQ(asUser(
                  kWriter, kWriterGroup, [&] { return save(file, "next"); }, -1, 0, errors),
              0)
        << ReadText(errors);
    EXPECT_NE(ReadText(errors).find(earlierText + kept), std::string::npos) << ReadText(errors);
    EXPECT_EQ(ReadText(errors).find(earlierText + second), std::string::npos) << ReadText(errors);
    EXPECT_NE(ReadText(errors).find(leftText + second), std::string::npos) << ReadText(errors);
    for (const std::string &c : copies)
        unlink(c.c_str());

    // A writing that replaces the file by a rename names the copy too (it stays, and no later writing of the new file
    // would know it): the writer's own file, written in place while it had a second name, then by a rename.
    const std::string secondName = folder + "/second-name";
    ASSERT_TRUE(WriteText(file, kEarlier) && chown(file.c_str(), kWriter, kWriterGroup) == 0 &&
                link(file.c_str(), secondName.c_str()) == 0);
    status = asUser(kWriter, kWriterGroup, [&] {
        atStep(InPlaceStep::REMOVING, AtStep::KILL_ITSELF);
        return save(file, kNew);
    });
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
    unlink(secondName.c_str());
    EXPECT_EQ(asUser(
                  kWriter, kWriterGroup, [&] { return save(file, "renamed"); }, -1, 0, errors),
              0)
        << ReadText(errors);
    EXPECT_EQ(ReadText(file), "renamed");
    EXPECT_NE(ReadText(errors).find(earlierText + kept), std::string::npos) << ReadText(errors);
    EXPECT_TRUE(ReadText(kept) == kEarlier) << "the kept copy: " << ReadText(kept).size() << " bytes";
    unlink(kept.c_str());
}

} // namespace
