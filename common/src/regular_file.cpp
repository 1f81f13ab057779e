// Opening user-named files without blocking: readers take regular files only, writers regular files and
// character devices. A regular file is never written in place: the new file is written beside it and replaces it
// by a rename once it is whole.
#include "norvacommon/regular_file.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <unordered_map>

namespace {

/** Closes fd keeping the errno that explains the refusal; -1 for the caller to return. */
int refuse(int fd, int err) {
    ::close(fd);
    errno = err;
    return -1;
}

/** Makes reads and writes of fd blocking again once the kind of file is known. */
bool clearNonBlocking(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    return flags >= 0 && ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0;
}

/** A new file not yet in its target's place: the target's name and, for a named temporary, that name. */
struct Pending {
    int fd = -1;
    std::string target;
    std::string named;
};

std::mutex &pendingLock() {
    static std::mutex m;
    return m;
}

/** The files being written, by stream, from QOR_CreateFile to QOR_CloseCreatedFile. */
std::unordered_map<FILE *, Pending> &pendingFiles() {
    static auto *files = new std::unordered_map<FILE *, Pending>; // kept to the end: a writer may end after exit
    return *files;
}

std::atomic<bool> g_unnamed{true};

/** The folder part of a path: "." for a bare name, "/" for a name in the root. */
std::string folderOf(const std::string &path) {
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

/**
 * The name a new file replaces: path, or the name its symbolic links lead to (a link whose file is missing leads to
 * the name the file gets). The folders on the way may be links; a rename goes through them. *opened is set when a
 * link leads through /proc (an open descriptor such as /dev/stdout): its name is no file's to replace.
 */
bool finalName(const char *path, std::string &out, bool *opened) {
    std::string name = path;
    *opened = name.compare(0, 6, "/proc/") == 0 || name.compare(0, 8, "/dev/fd/") == 0;
    for (int hops = 0; hops < 40; hops++) {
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
        *opened = *opened || name.compare(0, 6, "/proc/") == 0;
    }
    errno = ELOOP;
    return false;
}

/** A hidden name beside the target that nothing uses yet: ".<name>.<six letters>". */
std::string hiddenName(const std::string &target) {
    static std::atomic<unsigned> counter{0};
    static const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    const size_t slash = target.find_last_of('/');
    const std::string folder = slash == std::string::npos ? "" : target.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
    struct timespec now;
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    unsigned long long v = static_cast<unsigned long long>(now.tv_nsec) ^
                           (static_cast<unsigned long long>(::getpid()) << 20) ^
                           (static_cast<unsigned long long>(counter.fetch_add(1)) * 0x9E3779B97F4A7C15ULL);
    std::string suffix;
    for (int i = 0; i < 6; i++, v /= 62)
        suffix.push_back(letters[v % 62]);
    return folder + "." + base + "." + suffix;
}

/**
 * Opens the new file beside p.target: unnamed (O_TMPFILE) where the file system allows it, so that nothing is left
 * whatever ends the process; else a hidden named file (p.named), removed on every path that reaches the close.
 * Its mode is 0666 less the umask, as a file an open creates.
 */
int openTemporary(Pending &p) {
    if (g_unnamed.load()) {
        const int fd = ::open(folderOf(p.target).c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
        if (fd >= 0)
            return fd;
        // Refused by the file system (or the kernel): a named file serves. Any other error is the folder's.
        if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)
            return -1;
    }
    for (int tries = 0; tries < 100; tries++) {
        const std::string name = hiddenName(p.target);
        const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666);
        if (fd >= 0) {
            p.named = name;
            return fd;
        }
        if (errno != EEXIST)
            return -1;
    }
    errno = EEXIST;
    return -1;
}

/** Gives up a new file before it has a stream: closed, and a named one removed. */
void dropTemporary(int fd, const Pending &p) {
    ::close(fd);
    if (!p.named.empty())
        ::unlink(p.named.c_str());
}

/**
 * Puts the new file (open as fd, written, flushed and synced) in its target's place by a rename, which replaces the
 * target at once: an unnamed file is first linked in under a hidden name. 0, or the error; nothing is left then.
 */
int publish(int fd, const Pending &p) {
    std::string name = p.named;
    if (name.empty()) {
        const std::string self = "/proc/self/fd/" + std::to_string(fd);
        int err = EEXIST;
        for (int tries = 0; tries < 100 && err == EEXIST; tries++) {
            name = hiddenName(p.target);
            err = ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0 ? 0 : errno;
            // Without /proc the descriptor itself is linked (a privilege some processes have).
            if (err == ENOENT && ::access("/proc/self/fd", F_OK) != 0)
                err = ::linkat(fd, "", AT_FDCWD, name.c_str(), AT_EMPTY_PATH) == 0 ? 0 : errno;
        }
        if (err != 0)
            return err;
    }
    if (::rename(name.c_str(), p.target.c_str()) != 0) {
        const int err = errno;
        ::unlink(name.c_str());
        return err;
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

} // namespace

extern "C" {

int QOR_OpenRegularFd(const char *path) {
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
    if (!S_ISREG(st.st_mode))
        return refuse(fd, EINVAL);
    if (!clearNonBlocking(fd))
        return refuse(fd, errno);
    return fd;
}

FILE *QOR_OpenRegularFile(const char *path, const char *mode) {
    if (mode == nullptr || mode[0] != 'r' || std::strchr(mode, '+') != nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    return streamOf(QOR_OpenRegularFd(path), mode);
}

FILE *QOR_CreateFile(const char *path, const char *mode) {
    if (path == nullptr) {
        errno = EFAULT;
        return nullptr;
    }
    if (mode == nullptr || mode[0] != 'w' || std::strchr(mode, '+') != nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    // What is there is looked at first, without creating or truncating it: a FIFO without a reader fails the open
    // at once, a directory too, and a file the user may not write is refused as a truncating open would refuse it.
    int fd = ::open(path, O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    struct stat st = {};
    bool existed = false;
    if (fd >= 0) {
        if (::fstat(fd, &st) != 0)
            return streamOf(refuse(fd, errno), mode);
        if (S_ISCHR(st.st_mode)) // a device is written as it is
            return streamOf(clearNonBlocking(fd) ? fd : refuse(fd, errno), mode);
        if (S_ISDIR(st.st_mode))
            return streamOf(refuse(fd, EISDIR), mode);
        if (!S_ISREG(st.st_mode))
            return streamOf(refuse(fd, EINVAL), mode);
        existed = true;
    } else if (errno != ENOENT) {
        return nullptr;
    }
    const size_t length = std::strlen(path);
    if (length == 0 || path[length - 1] == '/') {
        errno = length == 0 ? ENOENT : EISDIR;
        return existed ? streamOf(refuse(fd, errno), mode) : nullptr;
    }
    Pending p;
    bool opened = false;
    if (!finalName(path, p.target, &opened))
        return existed ? streamOf(refuse(fd, errno), mode) : nullptr;
    if (existed && opened) {
        // A descriptor the process was given (/dev/stdout redirected into a file): that file is the one written, in
        // place, as a shell's redirection writes it.
        const bool ready = ::ftruncate(fd, 0) == 0 && clearNonBlocking(fd);
        return streamOf(ready ? fd : refuse(fd, errno), mode);
    }
    if (existed)
        ::close(fd);
    fd = openTemporary(p);
    if (fd < 0)
        return nullptr;
    if (existed) {
        // The new file takes the old one's permission bits and, where the process may give them, its owner and
        // group: replacing a file does not change who may read it.
        if ((st.st_uid != ::geteuid() || st.st_gid != ::getegid()) && ::fchown(fd, st.st_uid, st.st_gid) != 0) {
            // Not the process's to give: the new file is its own, with the earlier file's permission bits.
        }
        if (::fchmod(fd, st.st_mode & 07777) != 0) {
            const int err = errno;
            dropTemporary(fd, p);
            errno = err;
            return nullptr;
        }
    }
    FILE *f = ::fdopen(fd, mode);
    if (f == nullptr) {
        const int err = errno;
        dropTemporary(fd, p);
        errno = err;
        return nullptr;
    }
    p.fd = fd;
    std::lock_guard<std::mutex> lock(pendingLock());
    pendingFiles()[f] = p;
    return f;
}

int QOR_CloseCreatedFile(FILE *f, const char *path, int discard) {
    if (f == nullptr) {
        errno = EFAULT;
        return -1;
    }
    // A writer that gives up says why in errno (the failed write it saw); that reason is the one reported.
    const int giveUpReason = discard != 0 ? errno : 0;
    Pending p;
    bool replacing = false;
    {
        std::lock_guard<std::mutex> lock(pendingLock());
        auto it = pendingFiles().find(f);
        if (it != pendingFiles().end()) {
            replacing = it->second.fd == ::fileno(f);
            p = it->second;
            pendingFiles().erase(it);
        }
    }
    // The stream's error flag keeps a failed write that a caller did not look at; the flush and the close report
    // the data still buffered.
    int err = ::ferror(f) ? EIO : 0;
    errno = 0;
    if (std::fflush(f) != 0 && err == 0)
        err = errno != 0 ? errno : EIO;
    // The new file is kept open past the stream's close: it is linked in by its descriptor.
    const int kept = replacing ? ::dup(::fileno(f)) : -1;
    if (replacing && kept < 0 && err == 0)
        err = errno;
    errno = 0;
    if (std::fclose(f) != 0 && err == 0)
        err = errno != 0 ? errno : EIO;
    (void)path; // the target was resolved when the file was created
    if (replacing) {
        if (err == 0 && discard == 0 && ::fsync(kept) != 0)
            err = errno;
        if (err == 0 && discard == 0)
            err = publish(kept, p);
        else if (!p.named.empty())
            ::unlink(p.named.c_str());
        if (kept >= 0)
            ::close(kept);
    }
    if (giveUpReason != 0 || err != 0 || discard != 0) {
        errno = giveUpReason != 0 ? giveUpReason : err != 0 ? err : ECANCELED;
        return -1;
    }
    return 0;
}

void QOR_UseUnnamedTemporaries(int use) { g_unnamed.store(use != 0); }

int QOR_IsNotAFileError(int err) { return err == EISDIR || err == EINVAL; }

} // extern "C"
