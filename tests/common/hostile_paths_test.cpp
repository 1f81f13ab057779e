// Paths that are not files to read or write: every reader and writer of the common library answers at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <climits>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <grp.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "norvacommon/dpf_map.h"
#include "norvacommon/dyncmd.h"
#include "norvacommon/in_place_write.h"
#include "norvacommon/lshgrid.h"
#include "norvacommon/regular_file.h"
#include "support/hostile_files.h"
#include "support/output_capture.h"

namespace {

using norva_test::contains;
using norva_test::HostileFiles;
using norva_test::logOf;

/** The errno a reading open leaves for each kind of hostile path; 0 where the open succeeds (the empty file). */
int readingErrno(HostileFiles::Kind kind) {
    switch (kind) {
    case HostileFiles::MISSING:
        return ENOENT;
    case HostileFiles::DIRECTORY:
        return EISDIR;
    case HostileFiles::FIFO:
    case HostileFiles::ENDLESS_DEVICE:
        return EINVAL;
    case HostileFiles::UNREADABLE:
        return EACCES;
    case HostileFiles::EMPTY:
        break;
    }
    return 0;
}

/** A reader of the common library: true when it answers a hostile path as it should. */
struct Reader {
    const char *name;
    std::function<bool(const HostileFiles::Entry &)> answers;
};

const Reader kReaders[] = {
    {"QOR_OpenRegularFile",
     [](const HostileFiles::Entry &e) {
         errno = 0;
         FILE *f = QOR_OpenRegularFile(e.path.c_str(), "rb");
         if (f == nullptr)
             return errno == readingErrno(e.kind);
         const bool atEnd = std::fgetc(f) == EOF;
         std::fclose(f);
         return e.kind == HostileFiles::EMPTY && atEnd;
     }},
    {"QOR_OpenRegularFd",
     [](const HostileFiles::Entry &e) {
         errno = 0;
         const int fd = QOR_OpenRegularFd(e.path.c_str());
         if (fd < 0)
             return errno == readingErrno(e.kind);
         char c;
         const bool atEnd = read(fd, &c, 1) == 0;
         close(fd);
         return e.kind == HostileFiles::EMPTY && atEnd;
     }},
    // The registry reads an empty file as no tokens; a path that exists but cannot be read is named.
    {"DYNCMD_AddFile",
     [](const HostileFiles::Entry &e) {
         QOR_RESULT ret = QOR_RES_FAILED;
         const std::string log = logOf([&] { ret = DYNCMD_AddFile(e.path.c_str(), "#"); });
         QOR_UINT32 unknown = 99;
         if (e.kind == HostileFiles::EMPTY)
             return ret == QOR_RES_OK &&
                    DYNCMD_RegisterParameter("-x", DYNCMDTYPE_COMMAND, "x", nullptr) == RET_NOT_FOUND &&
                    DYNCMD_HasUnregisteredElements(&unknown) == QOR_RES_OK && unknown == 0;
         const bool named = contains(log, "'" + e.path + "'") == (e.kind != HostileFiles::MISSING);
         return ret == QOR_RES_IN_PROGRESS && named;
     }},
    {"LSH_Load_bin",
     [](const HostileFiles::Entry &e) {
         LSH_GRID g = {};
         QOR_RESULT ret = QOR_RES_OK;
         const std::string log = logOf([&] { ret = LSH_Load_bin(&g, e.path.c_str()); });
         const bool nothing = g.apMatrix[0] == nullptr;
         LSH_Free(&g);
         if (e.kind == HostileFiles::EMPTY)
             return ret == QOR_RES_FAILED && nothing;
         return ret == QOR_RES_INVALID_PARAM && nothing && contains(log, "Failed to open file " + e.path);
     }},
    {"DPF_Load_bin",
     [](const HostileFiles::Entry &e) {
         QOR_UINT16 *map = nullptr;
         QOR_UINT32 n = 7;
         QOR_RESULT ret = QOR_RES_OK;
         const std::string log = logOf([&] { ret = DPF_Load_bin(&map, &n, e.path.c_str()); });
         std::free(map);
         if (e.kind == HostileFiles::EMPTY)
             return ret == QOR_RES_OK && map == nullptr && n == 0;
         return ret == QOR_RES_FAILED && map == nullptr && contains(log, "failed to open " + e.path);
     }},
};

TEST(HostilePaths, EveryReaderAnswersAtOnce) {
    const HostileFiles hostile;
    if (!hostile.skipped().empty())
        std::printf("not checked: %s\n", hostile.skipped().c_str());
    for (const Reader &r : kReaders) {
        for (const HostileFiles::Entry &e : hostile.all()) {
            EXPECT_TRUE(norva_test::ReturnsTrueWithin(10, e, [&](const char *) { return r.answers(e); }))
                << r.name << " given the " << e.what;
        }
    }
}

/** A writer of the common library, and its result when the file cannot be made. */
struct Writer {
    const char *name;
    QOR_RESULT (*write)(const LSH_GRID *, const char *);
};

/** Saves neither block on a FIFO nor write into a directory; /dev/null takes what they write. */
TEST(HostilePaths, GridSavesRefuseWhatIsNotAFileAtOnce) {
    const HostileFiles hostile;
    const Writer writers[] = {
        {"LSH_Save_bin", LSH_Save_bin}, {"LSH_Save_txt", LSH_Save_txt}, {"LSH_Save_pgm", LSH_Save_pgm}};
    for (const Writer &w : writers) {
        for (const HostileFiles::Entry &e : hostile.entries()) {
            if (e.kind == HostileFiles::ENDLESS_DEVICE)
                continue; // a character device is written as it is, like /dev/null below
            EXPECT_TRUE(norva_test::ReturnsTrueWithin(10,
                                                      [&] {
                                                          LSH_GRID g = {};
                                                          if (LSH_AllocateMatrix(&g, 2, 2, 16) != QOR_RES_OK)
                                                              return false;
                                                          QOR_RESULT ret = QOR_RES_OK;
                                                          const std::string log =
                                                              logOf([&] { ret = w.write(&g, e.path.c_str()); });
                                                          LSH_Free(&g);
                                                          return ret == QOR_RES_INVALID_PARAM && contains(log, e.path);
                                                      }))
                << w.name << " into the " << e.what;
        }
        EXPECT_TRUE(norva_test::ReturnsTrueWithin(10,
                                                  [&] {
                                                      LSH_GRID g = {};
                                                      const bool made = LSH_AllocateMatrix(&g, 2, 2, 16) == QOR_RES_OK;
                                                      const bool saved = made && w.write(&g, "/dev/null") == QOR_RES_OK;
                                                      LSH_Free(&g);
                                                      return saved;
                                                  }))
            << w.name << " into /dev/null";
    }
}

/** A grid save that meets a full disk reports it and leaves no partial file, also when it writes through a link. */
TEST(HostilePaths, GridSavesThatFailLeaveNoPartialFile) {
    const HostileFiles hostile;
    const Writer writers[] = {
        {"LSH_Save_bin", LSH_Save_bin}, {"LSH_Save_txt", LSH_Save_txt}, {"LSH_Save_pgm", LSH_Save_pgm}};
    for (const Writer &w : writers) {
        const auto save = [&](const char *path) {
            LSH_GRID g = {};
            if (LSH_AllocateMatrix(&g, 64, 64, 16) != QOR_RES_OK) // every form of it is larger than the limit
                return false;
            QOR_RESULT ret = QOR_RES_OK;
            // Its messages kept out; standard output is one of the targets.
            norva_test::stderrOf([&] { ret = w.write(&g, path); });
            LSH_Free(&g);
            return ret == QOR_RES_OK;
        };
        EXPECT_EQ(norva_test::FullDiskFaults(hostile.folder() + "/grid", 1000, save), "") << w.name;
    }
}

/** The writing open: what it makes of each kind of target. */
TEST(HostilePaths, WritingOpenTakesFilesAndCharacterDevicesOnly) {
    const HostileFiles hostile;
    const std::string fifo = hostile.folder() + "/fifo";
    const std::string dir = hostile.folder() + "/folder";
    const std::string existing = hostile.folder() + "/existing";
    {
        FILE *f = std::fopen(existing.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fputs("old contents", f);
        std::fclose(f);
    }
    const struct {
        const char *what;
        std::string path;
        bool readerOnFifo;
        int expectedErrno; // 0: opened
    } cases[] = {
        {"FIFO nobody reads", fifo, false, ENXIO},
        {"FIFO with a reader", fifo, true, 0},
        {"directory", dir, false, EISDIR},
        {"/dev/null", "/dev/null", false, 0},
        {"new file", hostile.folder() + "/new", false, 0},
        {"existing file", existing, false, 0},
    };
    for (const auto &c : cases) {
        EXPECT_TRUE(norva_test::ReturnsTrueWithin(10, [&] {
            // The reader holds the FIFO open without blocking, so that opening it for writing would not fail.
            const int reader = c.readerOnFifo ? open(fifo.c_str(), O_RDONLY | O_NONBLOCK) : -2;
            if (reader == -1)
                return false;
            errno = 0;
            FILE *f = QOR_CreateFile(c.path.c_str(), "wb");
            const int err = errno;
            if (f == nullptr)
                return err == c.expectedErrno;
            const bool written = std::fputs("x", f) >= 0;
            const bool closed = QOR_CloseCreatedFile(f, c.path.c_str(), 0) == 0;
            struct stat st;
            // The FIFO's reader gets what was written.
            char got = 0;
            const bool sized =
                c.path == "/dev/null" || (c.readerOnFifo ? read(reader, &got, 1) == 1 && got == 'x'
                                                         : stat(c.path.c_str(), &st) == 0 && st.st_size == 1);
            return c.expectedErrno == 0 && written && closed && sized;
        })) << c.what;
    }
    errno = 0;
    EXPECT_EQ(QOR_CreateFile(existing.c_str(), "r"), nullptr);
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    EXPECT_EQ(QOR_OpenRegularFile(existing.c_str(), "w"), nullptr);
    EXPECT_EQ(errno, EINVAL);
}

} // namespace

namespace {

/**
 * A path that names a descriptor the process holds is written through that descriptor, from its offset, as a shell's
 * redirection writes: /dev/stdout redirected into a file (truncated by the shell, as ">" does), and the same
 * through /dev/fd/N and /proc/self/fd/N, or through a link to /dev/stdout, the file itself kept. A descriptor open
 * read-only is refused and the file not touched.
 */
TEST(HostilePaths, DescriptorsTheProcessHoldsAreWrittenThrough) {
    const HostileFiles hostile;
    const std::string file = hostile.folder() + "/redirected", link = hostile.folder() + "/stdout-link";
    ASSERT_EQ(symlink("/dev/stdout", link.c_str()), 0);
    const struct {
        const char *what;
        std::string path; // "N" stands for the descriptor
        int flags;
        const char *content; // after "new" is written; null: refused
    } cases[] = {
        {"/dev/stdout, truncated by the shell", "/dev/stdout", O_WRONLY | O_TRUNC, "new"},
        {"/dev/stdout, appended to", "/dev/stdout", O_WRONLY | O_APPEND, "earlier\nnew"},
        {"/dev/fd/N", "/dev/fd/N", O_WRONLY | O_APPEND, "earlier\nnew"},
        {"/proc/self/fd/N", "/proc/self/fd/N", O_WRONLY | O_APPEND, "earlier\nnew"},
        {"a link to /dev/stdout", link, O_WRONLY | O_APPEND, "earlier\nnew"},
        {"/proc/self/fd/N open read-only", "/proc/self/fd/N", O_RDONLY, nullptr},
        {"/dev/stdout open read-only", "/dev/stdout", O_RDONLY, nullptr},
    };
    for (const auto &c : cases) {
        ASSERT_TRUE(norva_test::WriteText(file, "earlier\n"));
        struct stat before;
        ASSERT_EQ(stat(file.c_str(), &before), 0);
        EXPECT_TRUE(norva_test::ReturnsTrueWithin(10, [&] {
            const int fd = open(file.c_str(), c.flags);
            if (fd < 0 || (c.path.find("/dev/stdout") == 0 || c.path == link ? dup2(fd, STDOUT_FILENO) < 0 : false))
                return false;
            std::string path = c.path;
            if (path.back() == 'N')
                path.replace(path.size() - 1, 1, std::to_string(fd));
            errno = 0;
            FILE *f = QOR_CreateFile(path.c_str(), "wb");
            if (c.content == nullptr)
                return f == nullptr && errno == EBADF &&
                       std::string(QOR_FileErrorText(errno)).find("reading") != std::string::npos;
            return f != nullptr && std::fputs("new", f) >= 0 && QOR_CloseCreatedFile(f, path.c_str(), 0) == 0;
        })) << c.what;
        struct stat after;
        ASSERT_EQ(stat(file.c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino) << c.what;
        EXPECT_EQ(norva_test::ReadText(file), c.content != nullptr ? c.content : "earlier\n") << c.what;
    }
}

/**
 * A writing that fails through a descriptor takes back only what is provably its own: on a descriptor that appends
 * nothing (another process may have appended after it, as to a log that `>>` shares), elsewhere what it added at the
 * file's end while the file still ends there (the offset then back where it began). A failed write (a file-size
 * limit) and a writer that gives up alike.
 */
TEST(HostilePaths, FailedWriteThroughADescriptorTakesBackOnlyItsOwn) {
    const HostileFiles hostile;
    const std::string file = hostile.folder() + "/appended", earlier = "earlier\n", mine(500, 'x');
    enum Other { ALONE, APPENDS, WRITES_PAST_THE_END };
    const struct {
        const char *what;
        int flags;
        bool failedWrite; // else the writer gives up
        Other other;
        bool takenBack;
    } cases[] = {
        {"not appending, a failed write: taken back", O_WRONLY, true, ALONE, true},
        {"not appending, giving up: taken back", O_WRONLY, false, ALONE, true},
        {"appending, a failed write: nothing cut", O_WRONLY | O_APPEND, true, ALONE, false},
        {"appending, another appender after the first lines: nothing cut", O_WRONLY | O_APPEND, false, APPENDS, false},
        {"not appending, another writer past its end: nothing cut", O_WRONLY, false, WRITES_PAST_THE_END, false},
    };
    for (const auto &c : cases) {
        ASSERT_TRUE(norva_test::WriteText(file, earlier));
        const auto write = [&] {
            const int fd = open(file.c_str(), c.flags);
            if (fd < 0 || lseek(fd, 0, SEEK_END) != 8)
                return false;
            const std::string path = "/proc/self/fd/" + std::to_string(fd);
            FILE *f = QOR_CreateFile(path.c_str(), "wb");
            if (f == nullptr || std::fwrite(mine.data(), 1, mine.size(), f) != mine.size() || std::fflush(f) != 0)
                return false;
            const int other =
                c.other == ALONE ? -1 : open(file.c_str(), c.other == APPENDS ? O_WRONLY | O_APPEND : O_WRONLY);
            if (c.other != ALONE && (other < 0 || pwrite(other, "other\n", 6, 900) != 6 || close(other) != 0))
                return false;
            if (c.failedWrite) {
                const std::string more(5000, 'y');
                std::fwrite(more.data(), 1, more.size(), f);
            }
            errno = ECANCELED;
            return QOR_CloseCreatedFile(f, path.c_str(), c.failedWrite ? 0 : 1) != 0 &&
                   (!c.takenBack || lseek(fd, 0, SEEK_CUR) == 8);
        };
        EXPECT_TRUE(c.failedWrite ? norva_test::ReturnsTrueWithinFileLimit(10, 1000, write)
                                  : norva_test::ReturnsTrueWithin(10, write))
            << c.what;
        const std::string content = norva_test::ReadText(file);
        if (c.takenBack) {
            EXPECT_EQ(content, earlier) << c.what;
        } else {
            EXPECT_EQ(content.compare(0, earlier.size() + mine.size(), earlier + mine), 0) << c.what;
            EXPECT_TRUE(c.other == ALONE || content.find("other\n") != std::string::npos) << c.what;
        }
    }
}

/**
 * An unfinished file that cannot be removed (a folder that takes new names but lets none go, an append-only folder,
 * standing in for a full file system that refuses even that) is named in the reason, after the write's own.
 */
TEST(HostilePaths, UnfinishedFileThatCannotBeRemovedIsNamed) {
    const HostileFiles hostile;
    const std::string folder = hostile.folder() + "/keeps-names", file = folder + "/written";
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    if (std::system(("chattr +a '" + folder + "' 2>/dev/null").c_str()) != 0)
        GTEST_SKIP() << "an append-only folder: chattr missing, or refused by this file system or user";
    EXPECT_TRUE(norva_test::ReturnsTrueWithinFileLimit(10, 1000, [&] {
        QOR_UseUnnamedTemporaries(0);
        FILE *f = QOR_CreateFile(file.c_str(), "wb");
        if (f == nullptr)
            return false;
        const std::string data(5000, 'x');
        std::fwrite(data.data(), 1, data.size(), f);
        if (QOR_CloseCreatedFile(f, file.c_str(), 0) == 0)
            return false;
        const std::string why = QOR_FileErrorText(errno);
        return why.find("could not be removed") != std::string::npos &&
               why.find(folder + "/.written.") != std::string::npos;
    }));
    std::system(("chattr -a '" + folder + "'").c_str());
}

/** Ending a write: a file whose data did not all land is reported and removed; a device is never removed. */
TEST(HostilePaths, ClosingAWrittenFileReportsLostDataAndRemovesThePartialFile) {
    const HostileFiles hostile;
    const std::string file = hostile.folder() + "/written";
    // Links to the file: directly, through a second link, and from a folder that is itself a link.
    const std::string link = hostile.folder() + "/link", chain = hostile.folder() + "/chain";
    const std::string linkedFolder = hostile.folder() + "/linked-folder";
    ASSERT_EQ(symlink(file.c_str(), link.c_str()), 0);
    ASSERT_EQ(symlink(link.c_str(), chain.c_str()), 0);
    ASSERT_EQ(symlink(hostile.folder().c_str(), linkedFolder.c_str()), 0);
    const struct {
        const char *what;
        std::string path;
        long long fileLimit; // -1: none
        bool discard;
        bool kept; // the close reports success and the file stays
    } cases[] = {
        {"a file", file, -1, false, true},
        {"a file the writer gives up", file, -1, true, false},
        {"a file under a size limit below its data", file, 1000, false, false},
        {"/dev/full", "/dev/full", -1, false, false},
        {"/dev/null", "/dev/null", -1, false, true},
        {"a file through a link", link, -1, false, true},
        {"a file through a link, given up", link, -1, true, false},
        {"a file through a link, under a size limit", link, 1000, false, false},
        {"a file through two links, under a size limit", chain, 1000, false, false},
        {"a file in a linked folder, under a size limit", linkedFolder + "/written", 1000, false, false},
    };
    for (const auto &c : cases) {
        std::remove(file.c_str());
        EXPECT_TRUE(norva_test::ReturnsTrueWithinFileLimit(10, c.fileLimit, [&] {
            FILE *f = QOR_CreateFile(c.path.c_str(), "wb");
            if (f == nullptr)
                return false;
            const std::string data(5000, 'x'); // within the stream's buffer: only the flush or close can fail
            std::fwrite(data.data(), 1, data.size(), f);
            errno = 0;
            const int ret = QOR_CloseCreatedFile(f, c.path.c_str(), c.discard);
            if (ret != (c.kept ? 0 : -1) || (!c.kept && errno == 0))
                return false;
            struct stat st;
            const bool present = stat(c.path.c_str(), &st) == 0;
            if (c.path[1] == 'd') // a device stays whatever happened
                return present && S_ISCHR(st.st_mode);
            // What is removed is the file written, never a link that leads to it.
            const bool linksStay = lstat(link.c_str(), &st) == 0 && S_ISLNK(st.st_mode) &&
                                   lstat(chain.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
            const bool filePresent = stat(file.c_str(), &st) == 0;
            return linksStay && filePresent == c.kept && (c.kept ? present && st.st_size == 5000 : !present);
        })) << c.what;
    }
    // A write that failed earlier (the stream's error flag) is reported although the close succeeds.
    FILE *f = QOR_CreateFile(file.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fputc('x', f);
    std::fgetc(f); // reading a stream open for writing only sets its error flag
    ASSERT_NE(std::ferror(f), 0);
    EXPECT_EQ(QOR_CloseCreatedFile(f, file.c_str(), 0), -1);
    EXPECT_NE(access(file.c_str(), F_OK), 0);
    // A writer that gives up after a failed write of its own keeps that write's reason; without one, the failed write
    // is what is known.
    for (const int reason : {EFBIG, ENOSPC, 0}) {
        f = QOR_CreateFile(file.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fputc('x', f);
        std::fgetc(f); // the stream's error flag, as a failed write leaves it
        errno = reason;
        EXPECT_EQ(QOR_CloseCreatedFile(f, file.c_str(), 1), -1);
        EXPECT_EQ(errno, reason != 0 ? reason : EIO) << reason;
        EXPECT_NE(access(file.c_str(), F_OK), 0);
    }
}

/** A folder the ordinary user 1234 writes through its group 2345, others passing through; "" when it cannot be made. */
std::string sharedFolder(const HostileFiles &h) {
    const std::string shared = h.folder() + "/shared";
    if (mkdir(shared.c_str(), 0771) != 0 || chown(shared.c_str(), 0, 2345) != 0 || chmod(shared.c_str(), 02771) != 0)
        return "";
    return shared;
}

/**
 * Starts a child that writes `content` into path through the writer as user 1234 (group 2345), slowly (small writes,
 * the processor given up after each), and exits 0 when the close reports success. The alarm is its watchdog.
 */
pid_t startWriter(const std::string &path, const std::string &content) {
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child != 0)
        return child;
    alarm(60);
    if (setgroups(0, nullptr) != 0 || setgid(2345) != 0 || setuid(1234) != 0)
        _exit(2);
    prctl(PR_SET_DUMPABLE, 1);
    FILE *f = QOR_CreateFile(path.c_str(), "wb");
    if (f == nullptr)
        _exit(3);
    bool written = true;
    for (size_t at = 0; at < content.size() && written; at += 512) {
        written = std::fwrite(content.data() + at, 1, std::min<size_t>(512, content.size() - at), f) > 0 &&
                  std::fflush(f) == 0;
        sched_yield();
    }
    _exit(QOR_CloseCreatedFile(f, path.c_str(), written ? 0 : 1) == 0 ? 0 : 4);
}

/**
 * Two writings in place of one file at once (another user's file, written by an ordinary user) take turns: each
 * reports success, and the file ends as the whole content of one of them, every round.
 */
TEST(InPlaceWrites, TwoWritersAtOnceLeaveOneWholeFile) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to give the file to another user";
    const HostileFiles hostile;
    const std::string shared = sharedFolder(hostile);
    ASSERT_NE(shared, "");
    const std::string file = shared + "/image.pgm";
    const std::string first = "P5\n512 256\n255\n" + std::string(512 * 256, 'a');
    const std::string second = "P5\n128 128\n255\n" + std::string(128 * 128, 'b');
    for (int round = 0; round < 20; round++) {
        ASSERT_TRUE(norva_test::WriteText(file, norva_test::kEarlierContent));
        ASSERT_EQ(chmod(file.c_str(), 0660), 0);
        ASSERT_EQ(chown(file.c_str(), 1235, 2345), 0);
        const pid_t a = startWriter(file, first), b = startWriter(file, second);
        ASSERT_GT(a, 0);
        ASSERT_GT(b, 0);
        EXPECT_EQ(norva_test::ExitStatusOf(a), 0) << "round " << round;
        EXPECT_EQ(norva_test::ExitStatusOf(b), 0) << "round " << round;
        const std::string content = norva_test::ReadText(file);
        EXPECT_TRUE(content == first || content == second)
            << "round " << round << ": " << content.size() << " bytes, beginning " << content.substr(0, 12);
        EXPECT_EQ(norva_test::LeftBeside(file), "") << "round " << round;
    }
}

/**
 * The earlier content that a killed writing in place left beside a file (".<name>.norva-kept") never stops the next
 * writing of the file, whichever way the file is written and whether a writer still holds the copy, and stays as it
 * was: only its user removes it.
 */
TEST(InPlaceWrites, AKeptCopyLeftByAKilledWritingNeverStopsTheNextAndIsNeverRemoved) {
    const HostileFiles hostile;
    const std::string file = hostile.folder() + "/grid.txt", kept = hostile.folder() + "/.grid.txt.norva-kept";
    const std::string second = hostile.folder() + "/second-name";
    const struct {
        const char *what;
        bool twoNames; // written in place; else replaced
        bool held;     // the kept copy's writer still holds it
    } cases[] = {
        {"a file replaced", false, false},
        {"a file with two names, written in place", true, false},
        {"a file whose kept copy its writer still holds", false, true},
    };
    for (const auto &c : cases) {
        unlink(second.c_str());
        ASSERT_TRUE(norva_test::WriteText(file, "half-writ"));
        ASSERT_TRUE(norva_test::WriteText(kept, norva_test::kEarlierContent));
        ASSERT_TRUE(!c.twoNames || link(file.c_str(), second.c_str()) == 0);
        const int holder = open(kept.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(holder, 0);
        ASSERT_TRUE(!c.held || flock(holder, LOCK_EX) == 0);
        FILE *f = QOR_CreateFile(file.c_str(), "wb");
        ASSERT_NE(f, nullptr) << c.what;
        std::fputs("new", f);
        EXPECT_EQ(QOR_CloseCreatedFile(f, file.c_str(), 0), 0) << c.what << ": " << QOR_FileErrorText(errno);
        EXPECT_EQ(norva_test::ReadText(file), "new") << c.what;
        EXPECT_TRUE(!c.twoNames || norva_test::ReadText(second) == "new") << c.what;
        EXPECT_EQ(norva_test::ReadText(kept), norva_test::kEarlierContent) << c.what;
        close(holder);
    }
}

/** The names in a folder but "." and "..", each after a space, in the order the folder gives them. */
std::string namesIn(const std::string &folder) {
    std::string names;
    DIR *d = opendir(folder.c_str());
    if (d == nullptr)
        return "(no folder)";
    while (const dirent *e = readdir(d)) {
        const std::string name = e->d_name;
        if (name != "." && name != "..")
            names += " " + name;
    }
    closedir(d);
    return names;
}

/**
 * A file with two names whose name leaves no room for the kept copy's suffix within NAME_MAX (12 characters short of
 * it, and NAME_MAX itself) is written in place all the same: both names get the new content, and nothing else is
 * left in the folder. So it is where the kept copy's first name is taken and the copy gets the second form,
 * ".<name>.XXXXXX.norva-kept", with names that leave that form no room (12 characters short of NAME_MAX, where the
 * first form just fits), just room (19 short) or almost (18 short).
 */
TEST(InPlaceWrites, ANameWithoutRoomForTheKeptCopysSuffixIsWrittenInPlace) {
    const HostileFiles hostile;
    const std::string folder = hostile.folder() + "/long";
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    const struct {
        size_t length;
        bool firstNameTaken;
    } cases[] = {{NAME_MAX - 11, false}, {NAME_MAX, false},     {NAME_MAX - 12, true}, {NAME_MAX - 18, true},
                 {NAME_MAX - 19, true},  {NAME_MAX - 11, true}, {NAME_MAX, true}};
    for (const auto &c : cases) {
        const size_t length = c.length;
        const std::string file = folder + "/" + std::string(length, 'n'), second = folder + "/second";
        const std::string taken = norva_files::KeptName(file);
        ASSERT_TRUE(norva_test::WriteText(file, norva_test::kEarlierContent));
        ASSERT_EQ(link(file.c_str(), second.c_str()), 0);
        ASSERT_TRUE(!c.firstNameTaken || norva_test::WriteText(taken, "another copy")) << length << ": " << taken;
        FILE *f = QOR_CreateFile(file.c_str(), "wb");
        ASSERT_NE(f, nullptr) << length << ": " << QOR_FileErrorText(errno);
        std::fputs("new content", f);
        EXPECT_EQ(QOR_CloseCreatedFile(f, file.c_str(), 0), 0)
            << length << (c.firstNameTaken ? ", first name taken: " : ": ") << QOR_FileErrorText(errno);
        EXPECT_EQ(norva_test::ReadText(file), "new content") << length;
        EXPECT_EQ(norva_test::ReadText(second), "new content") << length;
        const std::string names = namesIn(folder);
        const size_t takenName = c.firstNameTaken ? 1 + taken.size() - folder.size() - 1 : 0;
        EXPECT_EQ(names.size(), std::string(" second ").size() + length + takenName) << length << ":" << names;
        unlink(file.c_str());
        unlink(second.c_str());
        unlink(taken.c_str());
    }
}

/** Whether text is well-formed UTF-8 (no character cut, none overlong is looked for). */
bool wholeUtf8(const std::string &text) {
    for (size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        const size_t n = c < 0x80 ? 1 : (c & 0xe0) == 0xc0 ? 2 : (c & 0xf0) == 0xe0 ? 3 : (c & 0xf8) == 0xf0 ? 4 : 0;
        if (n == 0 || i + n > text.size())
            return false;
        for (size_t k = 1; k < n; k++)
            if ((static_cast<unsigned char>(text[i + k]) & 0xc0) != 0x80)
                return false;
        i += n;
    }
    return true;
}

/**
 * A long name shortened for the kept copy keeps whole characters: cut at every byte offset a character of two,
 * three or four bytes can fall on, the kept copy's name stays well-formed UTF-8 within NAME_MAX.
 */
TEST(InPlaceWrites, AShortenedNameKeepsWholeCharacters) {
    for (const std::string character : {"\u00e9", "\u20ac", "\U0001F600"}) {
        for (size_t lead = 0; lead < 4; lead++) {
            std::string name(lead, 'a');
            while (name.size() < NAME_MAX)
                name += character;
            const std::string kept = norva_files::KeptName("/folder/" + name);
            const std::string keptName = kept.substr(kept.find_last_of('/') + 1);
            EXPECT_LE(keptName.size(), size_t{NAME_MAX}) << character.size() << " bytes, " << lead;
            EXPECT_TRUE(wholeUtf8(keptName)) << character.size() << " bytes, " << lead << ": " << keptName;
        }
    }
}

/**
 * Where the new content goes to a named temporary (file systems without unnamed files), a name that leaves no room
 * for the temporary's ".XXXXXX.norva-new" within NAME_MAX is written all the same, and the temporary that a writer
 * killed before its close left under such a name is swept by the next writing: only the file stays.
 */
TEST(HostilePaths, ALongNameIsWrittenThroughANamedTemporaryAndItsLeftoverSwept) {
    const HostileFiles hostile;
    const std::string folder = hostile.folder() + "/long-named";
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    for (const size_t length : {size_t{NAME_MAX} - 16, size_t{NAME_MAX}}) {
        const std::string name(length, 'm'), file = folder + "/" + name;
        const pid_t killed = fork();
        ASSERT_GE(killed, 0);
        if (killed == 0) {
            QOR_UseUnnamedTemporaries(0);
            FILE *f = QOR_CreateFile(file.c_str(), "wb");
            if (f == nullptr)
                _exit(3);
            std::fputs("unfinished", f);
            std::fflush(f);
            _exit(0); // ended before its close: its temporary stays
        }
        ASSERT_EQ(norva_test::ExitStatusOf(killed), 0) << length << ": no temporary for the name";
        EXPECT_NE(namesIn(folder), "") << length;
        EXPECT_TRUE(norva_test::ReturnsTrueWithin(10, [&] {
            QOR_UseUnnamedTemporaries(0);
            FILE *f = QOR_CreateFile(file.c_str(), "wb");
            if (f == nullptr)
                return false;
            std::fputs("new content", f);
            return QOR_CloseCreatedFile(f, file.c_str(), 0) == 0;
        })) << length;
        EXPECT_EQ(norva_test::ReadText(file), "new content") << length;
        EXPECT_EQ(namesIn(folder), " " + name) << length;
        unlink(file.c_str());
    }
}

/**
 * A file in a folder the user may not write is refused (EACCES) with a reason that says the folder is why: the new
 * content is made beside the file. The same reason says so when the file itself may not be written either.
 */
TEST(HostilePaths, AFolderTheUserMayNotWriteIsNamedAsTheReason) {
    const HostileFiles hostile;
    const std::string folder = hostile.folder() + "/closed";
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    const struct {
        const char *what;
        mode_t mode;
        const char *words;
    } cases[] = {
        {"a file the user may write", 0666, " may not be written by this user: the new content is made there"},
        {"a file the user may only read", 0644, "neither the file nor its folder "},
    };
    for (const auto &c : cases) {
        const std::string file = folder + "/file";
        ASSERT_TRUE(norva_test::WriteText(file, norva_test::kEarlierContent));
        ASSERT_EQ(chmod(file.c_str(), c.mode), 0);
        const HostileFiles::Entry entry = {c.what, file, HostileFiles::EMPTY, geteuid() == 0};
        EXPECT_TRUE(norva_test::ReturnsTrueWithin(30, entry, [&](const char *path) {
            if (access(folder.c_str(), W_OK) == 0)
                return false; // the user may write the folder: nothing to show
            errno = 0;
            FILE *f = QOR_CreateFile(path, "wb");
            const int err = errno;
            const std::string why = f == nullptr ? QOR_FileErrorText(err) : "";
            if (f != nullptr)
                QOR_CloseCreatedFile(f, path, 1);
            return f == nullptr && err == EACCES && why.find(c.words) != std::string::npos &&
                   why.find(folder) != std::string::npos;
        })) << c.what;
        EXPECT_EQ(norva_test::ReadText(file), norva_test::kEarlierContent) << c.what;
    }
}

} // namespace
