#ifndef NORVA_TEST_HOSTILE_FILES_H
#define NORVA_TEST_HOSTILE_FILES_H

#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace norva_test {

/**
 * Paths that a reader of files must refuse at once: a directory, a FIFO without a writer (opening it for reading
 * blocks, and so does every read), and /dev/zero (never ends); and, among all paths, a missing file, an empty file
 * and an unreadable one as well. Made in a temporary folder, removed with the object.
 */
class HostileFiles {
public:
    enum Kind { MISSING, DIRECTORY, FIFO, ENDLESS_DEVICE, EMPTY, UNREADABLE };
    struct Entry {
        const char *what;
        std::string path;
        Kind kind;
        /**
         * The path is read by a process without privileges: root reads a file whatever its mode, so the
         * unreadable file is unreadable only to another user.
         */
        bool unprivileged;
    };
    HostileFiles();
    ~HostileFiles();
    HostileFiles(const HostileFiles &) = delete;
    HostileFiles &operator=(const HostileFiles &) = delete;

    /** The paths that are not regular files: the directory, the FIFO and /dev/zero. */
    const std::vector<Entry> &entries() const { return entries_; }
    /** Every hostile path: a missing file, the entries above, an empty file and (see skipped()) an unreadable file. */
    const std::vector<Entry> &all() const { return all_; }
    /** Why the unreadable file is not among all(), or empty when it is. */
    const std::string &skipped() const { return skipped_; }
    /** The temporary folder, for further files of a test. */
    const std::string &folder() const { return folder_; }

private:
    std::string folder_;
    std::vector<Entry> entries_;
    std::vector<Entry> all_;
    std::string skipped_;
};

/**
 * Runs `fn` in a child process and tells whether it returned true within `seconds`: a reader that blocks or
 * loops without end fails the check instead of hanging the test program. The child's standard error is kept out.
 */
bool ReturnsTrueWithin(unsigned seconds, const std::function<bool()> &fn);

/**
 * The same with SIGXFSZ ignored and the files the child writes limited to `fileLimit` bytes: a write beyond the
 * limit fails with EFBIG instead of ending the child, as when a disk fills up. With /dev/full as the target (every
 * write fails with ENOSPC) these are the two ways a writer meets a full disk.
 */
bool ReturnsTrueWithinFileLimit(unsigned seconds, long long fileLimit, const std::function<bool()> &fn);

/** What a test writes into a file that a failed write must keep, byte for byte. */
extern const char kEarlierContent[];
/** Writes text into a new file of mode 0640 (an existing file is truncated); false when it could not. */
bool WriteText(const std::string &path, const std::string &text);
/** The content of a file, or "(missing)". */
std::string ReadText(const std::string &path);
/** The files beside `file` whose names start with "." and its name (" name" each): what a writer left there. */
std::string LeftBeside(const std::string &file);

/**
 * A small tmpfs mounted at `folder` (made if missing), for a file system that fills up; skipped() tells why there
 * is none (mounting needs privileges). fill() fills what space is left, empty() gives it back. Unmounted with the
 * object.
 */
class FullTmpfs {
public:
    explicit FullTmpfs(const std::string &folder);
    ~FullTmpfs();
    FullTmpfs(const FullTmpfs &) = delete;
    FullTmpfs &operator=(const FullTmpfs &) = delete;
    const std::string &folder() const { return folder_; }
    const std::string &skipped() const { return skipped_; }
    bool fill() const;
    void empty() const;

private:
    std::string folder_;
    std::string skipped_;
    bool mounted_ = false;
};

/** How a writer writes its file: front to back, or seeking back into what it wrote (which needs a regular file). */
enum class Writes { FRONT_TO_BACK, SEEKING };

/**
 * A writer of files meeting a full disk: `save(path)`, true when the writer reports success, runs in a child process
 * (see ReturnsTrueWithinFileLimit), and must write more than `fileLimit` bytes. A write that succeeds replaces the
 * file `file` (new, existing, through a symbolic link beside it, `file` and ".link", which stays; a file with a
 * hard link ".hard" is written in place, the two names staying one file) and keeps an existing file's permission bits and ACL (a named user with a
 * mask, a deny entry; owner and group too when the test runs as root). A write that fails must be reported and
 * leave an existing file's content byte for byte, and nothing beside it: under a file-size limit (SIGXFSZ ignored,
 * and at its default, when the child may die of it), through the link, written under a hidden name (no unnamed
 * temporary), with a hard link, on a full tmpfs (when one can be mounted here) and into /dev/full, which stays a
 * device. A path naming a descriptor the process holds is written through it: /dev/stdout appended to a file (the
 * earlier content kept before the new), /dev/stdout redirected into a file with text printed before and after
 * (all three in order), a pipe and a FIFO (what they carry read whole); a writer that seeks refuses what it cannot
 * seek in (appending, a pipe, a FIFO), and a descriptor open read-only (/proc/self/fd/N) is refused, the file
 * untouched. Written under a hidden name, a writer killed mid-write leaves a temporary with no rights for others,
 * which the next save removes, leaving a backup of the user's and another program's open temporary beside it; a
 * user.* extended attribute of the earlier file goes with the new content. Run as root, a file written in place
 * (another user's, written by an ordinary user, and one with two names) that SIGINT, SIGTERM, SIGHUP or a file-size
 * limit stops mid-write stays byte for byte, with nothing beside it, and new content keeps no setuid or setgid bit.
 * Gives the rows it failed on with the fault, one a line, or an empty text.
 */
std::string FullDiskFaults(const std::string &file, long long fileLimit,
                           const std::function<bool(const char *path)> &save, Writes writes = Writes::FRONT_TO_BACK);

/** The ACL of a file as getfacl prints it (its entries, without header), or "(none)" when it cannot be read. */
std::string AclText(const std::string &path);
/**
 * Adds ACL entries to a file or folder (setfacl -m `entries`): an empty text, or why it could not be done (no
 * setfacl, a file system without ACLs), for the test to say what it did not check.
 */
std::string SetAcl(const std::string &path, const std::string &entries);

/**
 * Runs a program (argv[0] is its path) with its standard input, output and error kept out, and gives its exit
 * status, or -1 when it did not end by itself within `seconds` (the timer's signal ends it) or could not start.
 * It runs without privileges when `unprivileged` (see HostileFiles::Entry; from root as the user "nobody" through
 * AsUser, which lets it reach a build others may not enter), and under a limit on the size of the
 * files it writes, as ReturnsTrueWithinFileLimit, when `fileLimit` is not negative; SIGXFSZ is then ignored, or
 * left at its default (the program's own choice) when `fileSizeSignalIgnored` is false.
 */
int ExitStatusWithin(unsigned seconds, const std::vector<std::string> &argv, bool unprivileged = false,
                     long long fileLimit = -1, bool fileSizeSignalIgnored = true);

/**
 * Starts a program as ExitStatusWithin runs it, without waiting for it: its process id, or -1. ExitStatusOf waits for
 * it.
 */
pid_t StartProgram(unsigned seconds, const std::vector<std::string> &argv, bool unprivileged = false,
                   long long fileLimit = -1, bool fileSizeSignalIgnored = true);
/** Waits for a child process: its exit status, or -1 when a signal ended it. */
int ExitStatusOf(pid_t child);

/** The mode bits, owner and group of a file ("0660 1235:2345"), or "(missing)". */
std::string Ownership(const std::string &path);

/** The same for a reader given one hostile path: the child gives up its privileges first when the entry asks so. */
bool ReturnsTrueWithin(unsigned seconds, const HostileFiles::Entry &entry,
                       const std::function<bool(const char *path)> &fn);

} // namespace norva_test

#endif
