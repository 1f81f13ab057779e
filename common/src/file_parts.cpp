// The pieces shared by the writer of user-named files and its writing in place (see file_parts.h).
#include "file_parts.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

namespace norva_files {

/** Makes reads and writes of fd blocking again once the kind of file is known. */
bool clearNonBlocking(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    return flags >= 0 && ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0;
}

/** 1: unnamed temporaries where the file system allows them, 0: hidden named ones, -1: not yet read from the
 *  environment (NORVA_NAMED_TEMPORARIES). */
namespace {
std::atomic<int> g_unnamed{-1};
} // namespace

void setUseUnnamed(bool use) { g_unnamed.store(use ? 1 : 0); }

bool useUnnamed() {
    int use = g_unnamed.load();
    if (use < 0) {
        const char *named = std::getenv("NORVA_NAMED_TEMPORARIES");
        use = named != nullptr && named[0] != '\0' && std::strcmp(named, "0") != 0 ? 0 : 1;
        int unset = -1;
        g_unnamed.compare_exchange_strong(unset, use);
        use = g_unnamed.load();
    }
    return use != 0;
}

/** The folder part of a path: "." for a bare name, "/" for a name in the root. */
std::string folderOf(const std::string &path) {
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

/**
 * `name` as it stands inside a name beside it that adds `extra` characters and a leading dot: the name itself when
 * that fits within NAME_MAX, else its beginning, "~" and a digest of the whole name, so that the name beside still
 * says whose it is and a later writing of the file finds it under the same name.
 */
std::string fittedName(const std::string &name, size_t extra) {
    if (1 + name.size() + extra <= NAME_MAX)
        return name;
    std::uint64_t digest = 14695981039346656037ULL; // FNV-1a, 64 bits
    for (const unsigned char c : name)
        digest = (digest ^ c) * 1099511628211ULL;
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(digest));
    // Cut before a character, never inside one: a UTF-8 name's cut ends where a character begins.
    size_t keep = NAME_MAX - (1 + extra + 1 + 16);
    while (keep > 0 && (static_cast<unsigned char>(name[keep]) & 0xc0) == 0x80)
        keep--;
    return name.substr(0, keep) + "~" + hex;
}

std::string randomLetters() {
    static std::atomic<unsigned> counter{0};
    static const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    struct timespec now;
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    unsigned long long v = static_cast<unsigned long long>(now.tv_nsec) ^
                           (static_cast<unsigned long long>(::getpid()) << 20) ^
                           (static_cast<unsigned long long>(counter.fetch_add(1)) * 0x9E3779B97F4A7C15ULL);
    std::string suffix;
    for (int i = 0; i < 6; i++, v /= 62)
        suffix.push_back(letters[v % 62]);
    return suffix;
}

std::string hiddenName(const std::string &target) {
    const size_t slash = target.find_last_of('/');
    const std::string folder = slash == std::string::npos ? "" : target.substr(0, slash + 1);
    const std::string base = fittedName(slash == std::string::npos ? target : target.substr(slash + 1), kNewNameExtra);
    return folder + "." + base + "." + randomLetters() + kNewSuffix;
}

/** The name part of a path. */
std::string namePart(const std::string &path) {
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

namespace {

/**
 * True when the open file fd is provably a new file of this library that its writer left: this user's regular file
 * that no writer holds (each locks its own while it writes), carrying one of the library's marks (a copy kept beside
 * a file written in place carries its own from before it has its name, and may already have the file's access by
 * then), or, on a file system without extended attributes, at least the library's form of name (checked by the
 * caller) and no rights for others.
 */
bool leftByTheLibrary(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid())
        return false;
    char mark[64];
    const ssize_t n = ::fgetxattr(fd, kNewMark, mark, sizeof mark);
    const bool noAttributes = n < 0 && (errno == ENOTSUP || errno == EOPNOTSUPP);
    const bool marked =
        (n == 1 && mark[0] == '1') || (!noAttributes && ::fgetxattr(fd, kKeptMark, mark, sizeof mark) > 0);
    return (marked || (noAttributes && (st.st_mode & 077) == 0)) && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
}

} // namespace

/**
 * Removes the new files of target (".<name>.XXXXXX.norva-new") that earlier runs left: a process killed while it
 * wrote, or a file system that refused even their removal. Only what is provably the library's and left over goes
 * (leftByTheLibrary); any other file, whatever its name, stays. The kept copy of a file written in place
 * (".<name>.norva-kept") is never removed here: it may hold the only whole content.
 */
void removeStaleTemporaries(const std::string &target) {
    const std::string prefix = "." + fittedName(namePart(target), kNewNameExtra) + ".";
    const size_t suffix = sizeof kNewSuffix - 1;
    DIR *d = ::opendir(folderOf(target).c_str());
    if (d == nullptr)
        return;
    while (const dirent *e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name.size() != prefix.size() + 6 + suffix || name.compare(0, prefix.size(), prefix) != 0 ||
            name.compare(prefix.size() + 6, suffix, kNewSuffix) != 0 ||
            name.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789", prefix.size()) !=
                prefix.size() + 6)
            continue;
        const int fd = ::openat(::dirfd(d), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd < 0)
            continue;
        if (leftByTheLibrary(fd))
            ::unlinkat(::dirfd(d), name.c_str(), 0);
        ::close(fd);
    }
    ::closedir(d);
}

/**
 * The attributes that say who may use a file besides its mode: POSIX ACLs (the default one of a folder is what
 * its new entries inherit) and NFSv4 ACLs. They are copied as the file system stores them, never read.
 */
const char *const kAccessAttributes[3] = {"system.posix_acl_access", "system.posix_acl_default", "system.nfs4_acl"};

/** Copies one access attribute of `from` to `to`, or removes it from `to` when `from` has none. 0 or an errno. */
int copyAccessAttribute(int from, int to, const char *name) {
    std::string value(256, '\0');
    for (;;) {
        const ssize_t n = ::fgetxattr(from, name, &value[0], value.size());
        if (n >= 0) {
            value.resize(static_cast<size_t>(n));
            break;
        }
        if (errno == ERANGE) {
            const ssize_t size = ::fgetxattr(from, name, nullptr, 0);
            if (size < 0)
                return errno;
            value.resize(static_cast<size_t>(size) + 1);
            continue;
        }
        if (errno == ENODATA || errno == ENOTSUP || errno == EOPNOTSUPP) {
            // None there: nor on the copy, which may have inherited one from its folder's default.
            if (::fremovexattr(to, name) != 0 && errno != ENODATA && errno != ENOTSUP && errno != EOPNOTSUPP &&
                errno != EINVAL)
                return errno;
            return 0;
        }
        return errno;
    }
    return ::fsetxattr(to, name, value.data(), value.size(), 0) == 0 ? 0 : errno;
}

/**
 * Gives `to` the owner and group in st where the process may: true when it has them now. Where only the group can
 * be given, that is done all the same.
 */
bool giveOwner(const struct stat &st, int to) {
    struct stat now {};
    if (::fstat(to, &now) != 0)
        return false;
    if (now.st_uid == st.st_uid && now.st_gid == st.st_gid)
        return true;
    if (::fchown(to, st.st_uid, st.st_gid) == 0)
        return true;
    if (now.st_gid != st.st_gid && ::fchown(to, static_cast<uid_t>(-1), st.st_gid) != 0) {
        // Not the process's group to give either.
    }
    return false;
}

int copyContent(int from, int to, const std::function<bool()> &stop) {
    static constexpr off_t kPiece = 4 << 20; // asked for a stop, and flushed to the disk, after each
    char buf[65536];
    for (off_t at = 0, flushed = 0;;) {
        if (stop && at - flushed >= kPiece) {
            if (::sync_file_range(to, flushed, at - flushed,
                                  SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER) !=
                    0 &&
                errno != EINTR && errno != ESPIPE && errno != EINVAL)
                return errno;
            flushed = at;
            if (stop())
                return EINTR;
        }
        const ssize_t n = ::pread(from, buf, sizeof buf, at);
        if (n < 0 && errno == EINTR) {
            if (stop && stop())
                return EINTR;
            continue;
        }
        if (n < 0)
            return errno;
        if (n == 0)
            return 0;
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = ::pwrite(to, buf + done, static_cast<size_t>(n - done), at + done);
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0)
                return w < 0 ? errno : EIO;
            done += w;
        }
        at += n;
    }
}

int openTemporaryBeside(const std::string &target, std::string *named) {
    named->clear();
    // Created with no rights for others; a folder's default ACL, which the creation mode does not override, is taken
    // off at once, and the mode set again (the ACL's mask had become its group bits).
    const auto makePrivate = [](int fd) {
        if (::fremovexattr(fd, "system.posix_acl_access") != 0) {
            // None there, or no ACLs on this file system.
        }
        if (::fchmod(fd, 0600) != 0) {
            const int err = errno;
            ::close(fd);
            errno = err;
            return -1;
        }
        return fd;
    };
    // What a writing of this file that a kill stopped left under a hidden name goes first, whichever kind of new file
    // this one is.
    removeStaleTemporaries(target);
    if (useUnnamed()) {
        const int fd = ::open(folderOf(target).c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
        if (fd >= 0)
            return makePrivate(fd);
        // Refused by the file system (or the kernel): a named file serves. Any other error is the folder's.
        if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)
            return -1;
    }
    for (int tries = 0; tries < 100; tries++) {
        const std::string name = hiddenName(target);
        const int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0600);
        if (fd < 0 && errno != EEXIST)
            return -1;
        if (fd < 0)
            continue;
        // Locked, then checked that it still has its name: another process's clean-up may have taken it before.
        struct stat st {};
        if (::flock(fd, LOCK_EX) == 0 && ::fstat(fd, &st) == 0 && st.st_nlink > 0) {
            // The mark where the file system keeps extended attributes; without them the name alone says it.
            if (::fsetxattr(fd, kNewMark, "1", 1, 0) != 0) {
            }
            *named = name;
            return makePrivate(fd);
        }
        ::close(fd);
    }
    errno = EEXIST;
    return -1;
}

/** Syncs the folder of path, so that a name just made or removed there lasts a power cut. */
void syncFolder(const std::string &path) {
    const int folder = ::open(folderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder >= 0) {
        (void)::fsync(folder);
        ::close(folder);
    }
}

bool readAcl(int fd, const char *name, std::vector<AclEntry> &entries) {
    entries.clear();
    const ssize_t size = ::fgetxattr(fd, name, nullptr, 0);
    if (size < 4)
        return false;
    std::vector<unsigned char> value(static_cast<size_t>(size));
    const ssize_t n = ::fgetxattr(fd, name, value.data(), value.size());
    std::uint32_t version = 0;
    if (n < 4 || (std::memcpy(&version, value.data(), 4), version != 2))
        return false;
    for (size_t at = 4; at + 8 <= static_cast<size_t>(n); at += 8) {
        AclEntry e{};
        std::memcpy(&e.tag, &value[at], 2);
        std::memcpy(&e.perm, &value[at + 2], 2);
        std::memcpy(&e.id, &value[at + 4], 4);
        entries.push_back(e);
    }
    return !entries.empty();
}

std::vector<AclEntry> aclOfMode(mode_t mode) {
    const auto bits = [&](int shift) { return static_cast<std::uint16_t>((mode >> shift) & 7); };
    return {
        {kAclUserObj, bits(6), 0xffffffffu}, {kAclGroupObj, bits(3), 0xffffffffu}, {kAclOther, bits(0), 0xffffffffu}};
}

int writeAccessAcl(int fd, std::vector<AclEntry> entries) {
    std::sort(entries.begin(), entries.end(),
              [](const AclEntry &a, const AclEntry &b) { return a.tag != b.tag ? a.tag < b.tag : a.id < b.id; });
    std::vector<unsigned char> value(4 + entries.size() * 8);
    const std::uint32_t version = 2;
    std::memcpy(value.data(), &version, 4);
    size_t at = 4;
    for (const AclEntry &e : entries) {
        std::memcpy(&value[at], &e.tag, 2);
        std::memcpy(&value[at + 2], &e.perm, 2);
        std::memcpy(&value[at + 4], &e.id, 4);
        at += 8;
    }
    return ::fsetxattr(fd, "system.posix_acl_access", value.data(), value.size(), 0) == 0 ? 0 : errno;
}

} // namespace norva_files
