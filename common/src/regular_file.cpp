// Opening user-named files without blocking: readers take regular files only, writers regular files and
// character devices. A regular file is written beside and replaces the earlier one by a rename once it is whole,
// or, where a new file could not keep its owner or its links, in place after a copy of it is kept beside it.
#include "norvacommon/regular_file.h"

#include "file_parts.h"
#include "norvacommon/in_place_write.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <csignal>
#include <cstdint>
#include <mutex>
#include <stdio_ext.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>
#include <unordered_map>

namespace {

using namespace norva_files;

/** Closes fd keeping the errno that explains the refusal; -1 for the caller to return. */
int refuse(int fd, int err) {
    ::close(fd);
    errno = err;
    return -1;
}

/**
 * A stream from QOR_CreateFile that its close must end: a new file not yet in its target's place (the target's name
 * and, for a named temporary, that name), or a descriptor the process was given (where the writing began, so that a
 * failed write can be taken back).
 */
struct Pending {
    int fd = -1;
    std::string target;
    std::string named;
    bool given = false;
    /** For a given descriptor of a regular file: its size and where the writing began. */
    bool regular = false;
    off_t startSize = 0;
    off_t startOffset = 0;
    bool append = false;
    /**
     * The earlier file, open, whose permission bits, ACLs and other extended attributes the new file takes at the
     * end; -1 for a new file, which then gets `newMode` (its temporary is created with no rights for others).
     */
    int earlier = -1;
    mode_t newMode = 0;
    /** For a new file in a folder with a default ACL: that ACL, which the new file gets instead of newMode. */
    std::vector<AclEntry> inherits;
    /**
     * Written in place (the earlier file, open as `earlier`, gets the new content at the close): a file whose owner
     * and group the process cannot give a new file, or with a second hard link. The new content is written whole
     * into the new file first; only then is the earlier file touched (see writeInPlace).
     */
    bool inPlace = false;
};

/**
 * Why the last call of this thread failed, when the system's reason alone does not say it (see QOR_FileErrorText).
 * Plain arrays: nothing to destroy when a thread or the process ends.
 */
thread_local int g_reasonErr = 0;
thread_local char g_reasonText[1024];
thread_local bool g_replaceFailed = false;

void clearReason() {
    g_reasonErr = 0;
    g_reasonText[0] = '\0';
    g_replaceFailed = false;
}

/** The words of a reading open's refusal of what is not a regular file (EINVAL). */
constexpr const char *kNotARegularFile = "it is not a regular file";

/** Notes the words that explain err; errno is set to err. */
void noteReason(int err, const std::string &text) {
    g_reasonErr = err;
    std::snprintf(g_reasonText, sizeof g_reasonText, "%s", text.c_str());
    errno = err;
}

std::mutex &pendingLock() {
    static std::mutex m;
    return m;
}

/** The files being written, by stream, from QOR_CreateFile to QOR_CloseCreatedFile. */
std::unordered_map<FILE *, Pending> &pendingFiles() {
    static auto *files = new std::unordered_map<FILE *, Pending>; // kept to the end: a writer may end after exit
    return *files;
}

/** The standard descriptors (bit 0 input, 1 output, 2 error) that were closed when the program started. */
std::atomic<int> g_closedAtStart{0};

/**
 * The descriptor of this process that `name` stands for (N in /proc/self/fd/N, /proc/<its id>/fd/N, /dev/fd/N,
 * /proc/thread-self/fd/N), or -1. The folder is resolved, so that any way of naming the process's descriptor
 * folder counts.
 */
int descriptorNamed(const std::string &name) {
    const size_t slash = name.find_last_of('/');
    const std::string base = slash == std::string::npos ? name : name.substr(slash + 1);
    if (base.empty() || base.size() > 9 || base.find_first_not_of("0123456789") != std::string::npos)
        return -1;
    char real[PATH_MAX];
    if (::realpath(folderOf(name).c_str(), real) == nullptr)
        return -1;
    const std::string folder = real, own = "/proc/" + std::to_string(::getpid());
    const bool ours = folder == own + "/fd" || (folder.compare(0, own.size() + 6, own + "/task/") == 0 &&
                                                folder.size() > 3 && folder.compare(folder.size() - 3, 3, "/fd") == 0);
    return ours ? std::atoi(base.c_str()) : -1;
}

/**
 * The name a new file replaces: path, or the name its symbolic links lead to (a link whose file is missing leads to
 * the name the file gets). The folders on the way may be links; a rename goes through them. *given is set to the
 * descriptor when the path or a link on the way names one the process holds (/dev/stdout, /proc/self/fd/N): that
 * is written through, it names no file to replace. Else *given is -1.
 */
bool finalName(const char *path, std::string &out, int *given) {
    std::string name = path;
    for (int hops = 0; hops < 40; hops++) {
        *given = descriptorNamed(name);
        if (*given >= 0)
            return true;
        struct stat st;
        if (::lstat(name.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
            out = name;
            return true;
        }
        std::string to(static_cast<size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
        const ssize_t n = ::readlink(name.c_str(), &to[0], to.size());
        if (n < 0)
            return false;
        if (static_cast<size_t>(n) >= to.size()) {
            errno = ENAMETOOLONG;
            return false;
        }
        to.resize(static_cast<size_t>(n));
        if (to.empty()) {
            errno = ENOENT;
            return false;
        }
        name = to[0] == '/' ? to : folderOf(name) + "/" + to;
    }
    errno = ELOOP;
    return false;
}

/**
 * Opens the new file beside p.target, private (mode 0600, no ACL) until it is whole: unnamed (O_TMPFILE) where the
 * file system allows it, so that nothing is left whatever ends the process; else a hidden named file (p.named) that
 * carries the library's mark, locked while it is written (see removeStaleTemporaries) and removed on every path that
 * reaches the close.
 */
int openTemporary(Pending &p) { return openTemporaryBeside(p.target, &p.named); }

/**
 * Removes a named new file that is given up. False with errno set when it stays (a full file system may refuse
 * even that): the reason then names it, after the reason `err` the writing failed with.
 */
bool removeTemporary(const Pending &p, int err, int fd = -1) {
    if (p.named.empty())
        return true;
    // Emptied first: a full file system that refuses the removal then holds no data of it. Whether that worked or
    // not, the removal follows.
    if (fd >= 0 && ::ftruncate(fd, 0) != 0) {
    }
    if (::unlink(p.named.c_str()) == 0 || errno == ENOENT)
        return true;
    const int unlinkErr = errno;
    noteReason(err != 0 ? err : unlinkErr, std::string(std::strerror(err != 0 ? err : unlinkErr)) +
                                               "; the unfinished file " + p.named +
                                               " could not be removed: " + std::strerror(unlinkErr));
    return false;
}

/** Gives up a new file before it has a stream: closed, and a named one removed; errno is kept. */
void dropTemporary(int fd, const Pending &p) {
    const int err = errno;
    removeTemporary(p, err, fd);
    ::close(fd);
    errno = err;
}

/** The names of the extended attributes of an open file, or false with errno set. */
bool attributeNames(int fd, std::string &names) {
    for (;;) {
        const ssize_t size = ::flistxattr(fd, nullptr, 0);
        if (size < 0)
            return errno == ENOTSUP || errno == EOPNOTSUPP ? (names.clear(), true) : false;
        names.assign(static_cast<size_t>(size) + 1, '\0');
        const ssize_t n = ::flistxattr(fd, &names[0], names.size());
        if (n >= 0) {
            names.resize(static_cast<size_t>(n));
            return true;
        }
        if (errno != ERANGE)
            return false;
    }
}

/**
 * Gives `to` the extended attributes of `from` that belong with its content (user.*, trusted.* and the like):
 * not the access attributes (copyAccess), nor security.*, which the system sets for the new file itself (a
 * capability must not pass to new content). 0 or an errno.
 */
int copyContentAttributes(int from, int to) {
    std::string names;
    if (!attributeNames(from, names))
        return errno;
    for (size_t at = 0; at < names.size(); at = names.find('\0', at) + 1) {
        const std::string name = names.c_str() + at;
        if (name.empty() || name.compare(0, 9, "security.") == 0 || name == kNewMark ||
            std::find_if(std::begin(kAccessAttributes), std::end(kAccessAttributes),
                         [&](const char *a) { return name == a; }) != std::end(kAccessAttributes))
            continue;
        std::string value;
        ssize_t n = -1;
        for (int tries = 0; tries < 8 && n < 0; tries++) {
            const ssize_t size = ::fgetxattr(from, name.c_str(), nullptr, 0);
            if (size < 0)
                break;
            value.assign(static_cast<size_t>(size) + 1, '\0');
            n = ::fgetxattr(from, name.c_str(), &value[0], value.size());
            if (n < 0 && errno != ERANGE)
                break;
        }
        if (n < 0) {
            if (errno == ENODATA) // removed meanwhile
                continue;
            return errno;
        }
        value.resize(static_cast<size_t>(n));
        if (::fsetxattr(to, name.c_str(), value.data(), value.size(), 0) != 0 &&
            // Names of the file system's own (system.*) it may not let a process set: they describe the inode.
            !(name.compare(0, 7, "system.") == 0 && (errno == EPERM || errno == ENOTSUP || errno == EOPNOTSUPP)))
            return errno;
    }
    return 0;
}

/** Everything that says who may use `from` (open, st its status), given to `to`; see QOR_CopyAccess. */
int copyAccess(int from, const struct stat &st, int to) {
    // Owner and group where the process may give them; else the copy stays its own, with the permissions below.
    (void)giveOwner(st, to);
    for (const char *name : kAccessAttributes) {
        if (!S_ISDIR(st.st_mode) && std::strcmp(name, "system.posix_acl_default") == 0)
            continue;
        const int err = copyAccessAttribute(from, to, name);
        if (err != 0) {
            errno = err;
            return -1;
        }
    }
    // The mode last: with an ACL its group bits are the ACL's mask, which the ACL just set to the same. New content
    // never keeps setuid or setgid (a write into the file would have cleared them too); a folder keeps them.
    const mode_t setId = S_ISDIR(st.st_mode) ? 0 : S_ISUID | S_ISGID;
    return ::fchmod(to, st.st_mode & 07777 & ~setId);
}

/**
 * Puts the new file (open as fd, written, flushed and synced) in its target's place by a rename, which replaces the
 * target at once: an unnamed file is first linked in under a hidden name. 0, or the error; nothing is left then
 * (or the reason names what is).
 */
int publish(int fd, Pending &p) {
    if (p.named.empty()) {
        // Locked as a named temporary is, so that no clean-up of another writer takes the name before the rename, and
        // marked as one, so that what a kill between its name and the rename leaves is known by the next writing.
        (void)::flock(fd, LOCK_EX);
        if (::fsetxattr(fd, kNewMark, "1", 1, 0) != 0) {
            // A file system without extended attributes: nothing but the name says it.
        }
        const std::string self = "/proc/self/fd/" + std::to_string(fd);
        int err = EEXIST;
        for (int tries = 0; tries < 100 && err == EEXIST; tries++) {
            p.named = hiddenName(p.target);
            err = ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, p.named.c_str(), AT_SYMLINK_FOLLOW) == 0 ? 0 : errno;
            // Without /proc the descriptor itself is linked (a privilege some processes have).
            if (err == ENOENT && ::access("/proc/self/fd", F_OK) != 0)
                err = ::linkat(fd, "", AT_FDCWD, p.named.c_str(), AT_EMPTY_PATH) == 0 ? 0 : errno;
        }
        if (err != 0) {
            p.named.clear();
            return err;
        }
    }
    // Copies that interrupted writings in place kept beside the file it replaces are named, as a writing in place
    // names them: they stay (they hold what that file held), and no later writing would know them.
    if (p.earlier >= 0)
        SayKeptCopies(p.target, KeptCopiesOf(p.target, p.earlier));
    if (::rename(p.named.c_str(), p.target.c_str()) != 0) {
        const int err = errno;
        noteReason(err, std::string("the new file, written whole, could not take the earlier one's place: ") +
                            std::strerror(err));
        g_replaceFailed = true;
        removeTemporary(p, err);
        return err;
    }
    // The mark stays until the rename, so that a new file that a kill leaves under its hidden name is known as one
    // and removed by the next writing of the file (removeStaleTemporaries); on the file in the target's place it says
    // nothing, and the content attributes given to later files never include it.
    if (::fremovexattr(fd, kNewMark) != 0) {
    }
    return 0;
}

FILE *streamOf(int fd, const char *mode) {
    if (fd < 0)
        return nullptr;
    FILE *f = ::fdopen(fd, mode);
    if (f == nullptr) {
        const int err = errno;
        ::close(fd);
        errno = err;
    }
    return f;
}

void remember(FILE *f, const Pending &p) {
    std::lock_guard<std::mutex> lock(pendingLock());
    pendingFiles()[f] = p;
}

/** Refuses a target with the words that say why; null for the caller to return. */
FILE *refuseWith(int err, const std::string &why) {
    noteReason(err, why);
    return nullptr;
}

/**
 * A stream writing through the descriptor n that the process holds: a copy of it, so that the writing goes on
 * from its offset, with its flags (appending, for one), into the same open file, in the order of the writes.
 * Nothing is reopened, truncated or renamed. A writer that seeks needs a regular file that is not appended to.
 */
FILE *throughDescriptor(int n, const char *mode, bool seeks) {
    const int flags = ::fcntl(n, F_GETFL);
    if (flags < 0)
        return nullptr;
    if ((flags & O_ACCMODE) == O_RDONLY)
        return refuseWith(EBADF, "the descriptor " + std::to_string(n) + " is open for reading, not for writing");
    struct stat st {};
    if (::fstat(n, &st) != 0)
        return nullptr;
    Pending p;
    p.given = true;
    p.regular = S_ISREG(st.st_mode);
    p.append = (flags & O_APPEND) != 0;
    if (seeks && !p.regular)
        return refuseWith(ESPIPE, "this output is written out of order and needs a regular file, not a pipe or "
                                  "another stream (descriptor " +
                                      std::to_string(n) + ")");
    if (seeks && p.append)
        return refuseWith(ESPIPE, "this output is written out of order and needs a regular file that is not open "
                                  "for appending (descriptor " +
                                      std::to_string(n) + ")");
    if (p.regular) {
        p.startSize = st.st_size;
        p.startOffset = p.append ? st.st_size : ::lseek(n, 0, SEEK_CUR);
    }
    // What the process printed into its own stream of that descriptor comes before this file's data.
    if (n == STDOUT_FILENO)
        std::fflush(stdout);
    else if (n == STDERR_FILENO)
        std::fflush(stderr);
    const int fd = ::fcntl(n, F_DUPFD_CLOEXEC, 0);
    FILE *f = streamOf(fd, mode);
    if (f != nullptr) {
        p.fd = fd;
        remember(f, p);
    }
    return f;
}

/**
 * Takes back what a failed writing added through a given descriptor of a regular file (its end and offset as they
 * were), when it only added data at the end: data written over the file's earlier content cannot be.
 */
void takeBack(int fd, const Pending &p) {
    // Appended data is never cut: other processes appending to the same file (a log that `>>` shares) may have
    // written after it, and cutting back would delete their lines.
    if (!p.regular || p.append || p.startOffset < p.startSize)
        return;
    // Elsewhere only what is provably this process's own: the file still ends where this writing left it.
    struct stat st {};
    const off_t end = ::lseek(fd, 0, SEEK_CUR);
    if (end < p.startOffset || ::fstat(fd, &st) != 0 || st.st_size != end)
        return;
    if (::ftruncate(fd, p.startSize) == 0)
        ::lseek(fd, p.startOffset, SEEK_SET);
}

/** The permission bits a file the process creates gets: 0666 less the umask. */
mode_t newFileMode() {
    mode_t mask = 022;
    bool read = false;
    if (FILE *status = std::fopen("/proc/self/status", "re")) {
        char line[256];
        unsigned value = 0;
        while (!read && std::fgets(line, sizeof line, status) != nullptr)
            read = std::sscanf(line, "Umask: %o", &value) == 1;
        std::fclose(status);
        mask = static_cast<mode_t>(value);
    }
    if (!read) { // an older kernel: the umask is read by setting it (and put back at once)
        mask = ::umask(022);
        ::umask(mask);
    }
    return 0666 & ~mask;
}

/**
 * Gives the new file, written and synced, who may use the target at the end, so that until then nobody else could
 * read it: the earlier file's extended attributes, ACLs and permission bits, or a new file's mode. 0 or an errno.
 */
int finishAccess(int fd, const Pending &p) {
    if (p.earlier < 0 && !p.inherits.empty()) {
        // What creating the file there would have given it: the folder's default ACL, held to a creation mode of
        // 0666 (no one may run it).
        std::vector<AclEntry> entries = p.inherits;
        bool masked = false;
        for (const AclEntry &e : entries)
            masked = masked || e.tag == kAclMask;
        for (AclEntry &e : entries)
            if (e.tag == kAclUserObj || e.tag == kAclOther || e.tag == (masked ? kAclMask : kAclGroupObj))
                e.perm &= 6;
        return writeAccessAcl(fd, entries);
    }
    if (p.earlier < 0)
        return ::fchmod(fd, p.newMode) == 0 ? 0 : errno;
    struct stat st {};
    if (::fstat(p.earlier, &st) != 0)
        return errno;
    const int err = copyContentAttributes(p.earlier, fd);
    if (err != 0)
        return err;
    return copyAccess(p.earlier, st, fd) != 0 ? errno : 0;
}

/** True when this user may open the file for reading (errno set when not); nothing is read. */
bool readableByThisUser(const std::string &path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return false;
    ::close(fd);
    return true;
}

/**
 * Notes why the new file could not be made beside target when its folder refused it (EACCES): the file itself may
 * be writable, so the reason says it is the folder. Gives err back, errno set to it.
 */
int folderRefused(const std::string &target, int err) {
    if (err == EACCES)
        noteReason(err, std::string(std::strerror(err)) + " (the folder " + folderOf(target) +
                            " may not be written by this user: the new content is made there, beside the file, "
                            "before it takes the file's place)");
    errno = err;
    return err;
}

FILE *createFile(const char *path, const char *mode, bool seeks) {
    clearReason();
    if (path == nullptr) {
        errno = EFAULT;
        return nullptr;
    }
    if (mode == nullptr || mode[0] != 'w' || std::strchr(mode, '+') != nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    const size_t length = std::strlen(path);
    if (length == 0) {
        errno = ENOENT;
        return nullptr;
    }
    Pending p;
    int given = -1;
    if (!finalName(path, p.target, &given))
        return nullptr;
    if (given >= STDIN_FILENO && given <= STDERR_FILENO && (g_closedAtStart.load() & (1 << given)) != 0) {
        static const char *const kStreams[] = {"standard input", "standard output", "standard error"};
        return refuseWith(EBADF, std::string(kStreams[given]) + " was closed when the program started: " + path +
                                     " names no file to write");
    }
    if (given >= 0)
        return throughDescriptor(given, mode, seeks);
    // What is there is looked at first, without creating or truncating it: a FIFO without a reader fails the open
    // at once, a directory too, and a file the user may not write is refused as a truncating open would refuse it.
    int fd = ::open(path, O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    struct stat st = {};
    bool existed = false;
    if (fd >= 0) {
        if (::fstat(fd, &st) != 0)
            return streamOf(refuse(fd, errno), mode);
        if (S_ISDIR(st.st_mode))
            return streamOf(refuse(fd, EISDIR), mode);
        if (S_ISFIFO(st.st_mode) && seeks) {
            ::close(fd);
            return refuseWith(ESPIPE, "this output is written out of order and needs a regular file, not a FIFO");
        }
        // A device is written as it is, a FIFO with a reader too (front to back).
        if (S_ISCHR(st.st_mode) || S_ISFIFO(st.st_mode))
            return streamOf(clearNonBlocking(fd) ? fd : refuse(fd, errno), mode);
        if (!S_ISREG(st.st_mode))
            return streamOf(refuse(fd, EINVAL), mode);
        existed = true;
    } else if (errno == EACCES && ::access(folderOf(p.target).c_str(), W_OK) != 0 && errno == EACCES) {
        return refuseWith(EACCES, std::string(std::strerror(EACCES)) + " (neither the file nor its folder " +
                                      folderOf(p.target) + " may be written by this user)");
    } else if (errno != ENOENT) {
        return nullptr;
    }
    if (path[length - 1] == '/') {
        errno = EISDIR;
        return existed ? streamOf(refuse(fd, errno), mode) : nullptr;
    }
    if (existed) {
        // The new content is written whole beside the file first, with no rights for others. It then takes the
        // file's place and the earlier one's rights by a rename, or, where the process cannot give it the earlier
        // one's owner and group or a second name shares the file, is copied into the file in place: replacing the
        // file must not change who owns it, nor part its names.
        const int earlier = fd;
        fd = openTemporary(p);
        if (fd < 0)
            return streamOf(refuse(earlier, folderRefused(p.target, errno)), mode);
        p.earlier = earlier;
        p.inPlace = st.st_nlink > 1 || !giveOwner(st, fd);
        if (p.inPlace && !readableByThisUser(p.target)) {
            const int err = errno;
            ::close(p.earlier);
            dropTemporary(fd, p);
            if (err != EACCES)
                return nullptr;
            return refuseWith(EACCES, std::string(std::strerror(EACCES)) + " (" + p.target +
                                          " may be written but not read by this user: it is written in place, and "
                                          "its earlier content must be read to be kept beside it until the writing "
                                          "ends)");
        }
    } else {
        // A new file: 0666 less the umask at the end, as an open would create it. Where the folder has a default
        // ACL, that decides, as for any file created there.
        const int folder = ::open(folderOf(p.target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (folder >= 0 && !readAcl(folder, "system.posix_acl_default", p.inherits))
            p.inherits.clear();
        if (folder >= 0)
            ::close(folder);
        p.newMode = newFileMode();
        fd = openTemporary(p);
        if (fd < 0) {
            folderRefused(p.target, errno);
            return nullptr;
        }
    }
    FILE *f = ::fdopen(fd, mode);
    if (f == nullptr) {
        const int err = errno;
        if (p.earlier >= 0)
            ::close(p.earlier);
        dropTemporary(fd, p);
        errno = err;
        return nullptr;
    }
    p.fd = fd;
    remember(f, p);
    return f;
}

} // namespace

extern "C" {

int QOR_OpenRegularFd(const char *path) {
    clearReason();
    if (path == nullptr) {
        errno = EFAULT;
        return -1;
    }
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
        return -1;
    struct stat st;
    if (::fstat(fd, &st) != 0)
        return refuse(fd, errno);
    if (S_ISDIR(st.st_mode))
        return refuse(fd, EISDIR);
    if (!S_ISREG(st.st_mode)) {
        // A FIFO, a device or a socket: said in words, as EINVAL's own ("Invalid argument") would mislead.
        refuse(fd, EINVAL);
        noteReason(EINVAL, kNotARegularFile);
        return -1;
    }
    if (!clearNonBlocking(fd))
        return refuse(fd, errno);
    return fd;
}

FILE *QOR_OpenRegularFile(const char *path, const char *mode) {
    clearReason();
    if (mode == nullptr || mode[0] != 'r' || std::strchr(mode, '+') != nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    return streamOf(QOR_OpenRegularFd(path), mode);
}

FILE *QOR_CreateFile(const char *path, const char *mode) { return createFile(path, mode, false); }

FILE *QOR_CreateSeekableFile(const char *path, const char *mode) { return createFile(path, mode, true); }

int QOR_CloseCreatedFile(FILE *f, const char *path, int discard) {
    if (f == nullptr) {
        errno = EFAULT;
        return -1;
    }
    // A writer that gives up says why in errno (the failed write it saw); that reason is the one reported.
    const int giveUpReason = discard != 0 ? errno : 0;
    clearReason();
    Pending p;
    bool pending = false;
    {
        std::lock_guard<std::mutex> lock(pendingLock());
        auto it = pendingFiles().find(f);
        if (it != pendingFiles().end()) {
            pending = it->second.fd == ::fileno(f);
            p = it->second;
            pendingFiles().erase(it);
        }
    }
    // The stream's error flag keeps a failed write that a caller did not look at; the flush and the close report
    // the data still buffered.
    int err = ::ferror(f) ? EIO : 0;
    errno = 0;
    // What a writer that gives up still has buffered is dropped, not written: through a given descriptor, which
    // nothing is cut from afterwards, it would only add to the unfinished output.
    if (discard != 0)
        ::__fpurge(f);
    else if (std::fflush(f) != 0 && err == 0)
        err = errno != 0 ? errno : EIO;
    // The file is kept open past the stream's close: a new file is linked in by its descriptor, a given one's
    // failed writing taken back.
    int kept = pending ? ::dup(::fileno(f)) : -1;
    if (pending && kept < 0 && err == 0)
        err = errno;
    errno = 0;
    if (std::fclose(f) != 0 && err == 0)
        err = errno != 0 ? errno : EIO;
    (void)path; // the target was resolved when the file was created
    bool left = false;
    if (pending && p.given) {
        if (err == 0 && discard == 0 && p.regular && ::fsync(kept) != 0 && errno != EINVAL)
            err = errno;
        if ((err != 0 || discard != 0) && kept >= 0)
            takeBack(kept, p);
    } else if (pending && p.inPlace) {
        // The new content, whole and synced, goes into the earlier file; a stop held meanwhile ends the process once
        // the file is whole again (or untouched) and the new file gone.
        if (err == 0 && discard == 0 && ::fsync(kept) != 0)
            err = errno;
        HeldSignals held(p.target);
        if (err == 0 && discard == 0) {
            std::string why;
            err = WriteInPlace(kept, p.earlier, p.target, held, &why);
            if (err != 0)
                noteReason(err, why);
        }
        const bool written = err == 0 && discard == 0;
        left = !removeTemporary(p, written ? 0 : giveUpReason != 0 ? giveUpReason : err != 0 ? err : ECANCELED, kept);
        left = left || (!written && g_reasonErr != 0);
        ::close(p.earlier);
        ::close(kept);
        kept = -1;
        held.end();
    } else if (pending) {
        // Synced first, and only then given the rights of others to read it (finishAccess), then named.
        if (err == 0 && discard == 0 && ::fsync(kept) != 0)
            err = errno;
        if (err == 0 && discard == 0)
            err = finishAccess(kept, p);
        // A stop the program took itself (QOR_StopWriting) leaves the target as it was, as the signal would have.
        if (err == 0 && discard == 0 && StopRequested() != 0)
            noteReason(err = EINTR, std::string(std::strerror(EINTR)) + " (stopped before the file was written)");
        if (err == 0 && discard == 0)
            err = publish(kept, p);
        else
            left = !removeTemporary(p, giveUpReason != 0 ? giveUpReason : err != 0 ? err : ECANCELED, kept);
        if (p.earlier >= 0)
            ::close(p.earlier);
    }
    if (kept >= 0)
        ::close(kept);
    if (giveUpReason != 0 || err != 0 || discard != 0) {
        const int reason = giveUpReason != 0 ? giveUpReason : err != 0 ? err : ECANCELED;
        if (!left && g_reasonErr != reason)
            clearReason();
        errno = reason;
        return -1;
    }
    return 0;
}

void QOR_UseUnnamedTemporaries(int use) { setUseUnnamed(use != 0); }

void QOR_StopWriting(int signal) { RequestStop(signal); }

int QOR_WritingStopped(int err) { return err == EINTR && StopRequested() != 0 ? 1 : 0; }

void QOR_OpenStandardStreams(void) {
    int closed = 0;
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; fd++) {
        if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF)
            continue;
        // The lowest free descriptor: this one, as every lower one is open by now.
        const int null = ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
        if (null >= 0 && null != fd) {
            ::dup2(null, fd);
            ::close(null);
        }
        closed |= 1 << fd;
    }
    g_closedAtStart.fetch_or(closed);
}

int QOR_IsNotAFileError(int err) { return err == EISDIR || err == EINVAL; }

const char *QOR_FileErrorText(int err) {
    if (err != 0 && err == g_reasonErr && g_reasonText[0] != '\0')
        return g_reasonText;
    return std::strerror(err);
}

int QOR_ReplaceFailed(void) { return g_replaceFailed ? 1 : 0; }

int QOR_CopyAccess(const char *from, const char *to) {
    const int src = ::open(from, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (src < 0)
        return -1;
    const int dst = ::open(to, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    struct stat st {};
    int ret = dst >= 0 && ::fstat(src, &st) == 0 ? copyAccess(src, st, dst) : -1;
    const int err = errno;
    ::close(src);
    if (dst >= 0)
        ::close(dst);
    errno = err;
    return ret;
}

} // extern "C"
