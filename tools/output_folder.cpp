#include "output_folder.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#include "norvacommon/regular_file.h"

namespace norva_tools {

void FailWritesAtFileSizeLimit() { std::signal(SIGXFSZ, SIG_IGN); }

std::string SignalName(int s) {
    if (s >= SIGRTMIN && s <= SIGRTMAX)
        return s == SIGRTMIN ? "SIGRTMIN" : "SIGRTMIN+" + std::to_string(s - SIGRTMIN);
    const char *abbreviation = ::sigabbrev_np(s);
    return abbreviation != nullptr ? std::string("SIG") + abbreviation : "signal " + std::to_string(s);
}

namespace {

/**
 * Calls `fn` with the name of every entry of the folder (not "." and ".."), in the order the folder lists them,
 * until it returns false. False when the folder cannot be read (errno set) or `fn` returned false (errno as it
 * left it).
 */
template <class Fn> bool forEachEntry(const std::string &dir, Fn fn) {
    DIR *d = ::opendir(dir.c_str());
    if (d == nullptr)
        return false;
    bool ok = true;
    while (const dirent *e = ::readdir(d)) {
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0 && !fn(std::string(e->d_name))) {
            ok = false;
            break;
        }
    }
    const int err = errno;
    ::closedir(d);
    errno = err;
    return ok;
}

bool isEmpty(const std::string &dir) {
    bool empty = true;
    forEachEntry(dir, [&](const std::string &) { return empty = false; });
    return empty;
}

mode_t currentUmask() {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return mask;
}

bool isFolder(const std::string &path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

/**
 * Whether what the folder `from` holds can be moved into the folder `to` (see moveInto) without stopping halfway:
 * no entry would replace a folder, a folder goes into a folder, and every folder that takes entries can be written.
 * False with errno set and the path that stands in the way in *where.
 */
bool canMoveInto(const std::string &from, const std::string &to, std::string *where) {
    if (::access(to.c_str(), W_OK | X_OK) != 0) {
        *where = to;
        return false;
    }
    *where = from;
    return forEachEntry(from, [&](const std::string &name) {
        const std::string src = from + "/" + name, dst = to + "/" + name;
        struct stat s {};
        struct stat t {};
        const bool folder = ::lstat(src.c_str(), &s) == 0 && S_ISDIR(s.st_mode);
        if (::stat(dst.c_str(), &t) != 0)
            return true; // a new name: nothing stands in its way
        if (folder != S_ISDIR(t.st_mode)) {
            errno = folder ? ENOTDIR : EISDIR;
            *where = dst;
            return false;
        }
        return !folder || canMoveInto(src, dst, where);
    });
}

/** True when `a` and `b` have the same owner and group. */
bool sameOwner(const std::string &a, const std::string &b) {
    struct stat sa {};
    struct stat sb {};
    return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_uid == sb.st_uid &&
           sa.st_gid == sb.st_gid;
}

/**
 * Gives the regular file `dst` the content of `src`, which is then removed: through the writer of files users name,
 * which writes `dst` in place where a new file could not keep its owner or its links. False with errno set, `dst`
 * then as it was.
 */
bool copyOver(const std::string &src, const std::string &dst) {
    std::FILE *in = QOR_OpenRegularFile(src.c_str(), "rb");
    if (in == nullptr)
        return false;
    std::FILE *out = QOR_CreateFile(dst.c_str(), "wb");
    if (out == nullptr) {
        const int err = errno;
        std::fclose(in);
        errno = err;
        return false;
    }
    char buf[65536];
    size_t n;
    bool ok = true;
    while (ok && (n = std::fread(buf, 1, sizeof buf, in)) > 0)
        ok = std::fwrite(buf, 1, n, out) == n;
    if (ok && std::ferror(in)) {
        ok = false;
        errno = EIO;
    }
    std::fclose(in);
    return QOR_CloseCreatedFile(out, dst.c_str(), ok ? 0 : 1) == 0 && ::unlink(src.c_str()) == 0;
}

/**
 * Moves what the folder `from` holds into the folder `to`: a folder that exists in both is merged in turn, any
 * other entry replaces the one of its name, whose permission bits, ACL, owner and group it takes first (replacing a
 * file does not change who may use it); a file whose owner and group the process cannot give, or with a second
 * hard link, gets the new content instead. False with errno set when an entry cannot be moved.
 */
bool moveInto(const std::string &from, const std::string &to) {
    return forEachEntry(from, [&](const std::string &name) {
        const std::string src = from + "/" + name, dst = to + "/" + name;
        struct stat st {};
        struct stat earlier {};
        const bool merge = ::lstat(src.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && isFolder(dst);
        if (merge)
            return moveInto(src, dst) && ::rmdir(src.c_str()) == 0;
        const bool replaces = S_ISREG(st.st_mode) && ::stat(dst.c_str(), &earlier) == 0 && S_ISREG(earlier.st_mode);
        if (replaces && QOR_CopyAccess(dst.c_str(), src.c_str()) != 0)
            return false;
        if (replaces && (earlier.st_nlink > 1 || !sameOwner(src, dst)))
            return copyOver(src, dst);
        return ::rename(src.c_str(), dst.c_str()) == 0;
    });
}

} // namespace

OutputFolder::OutputFolder(std::string target, Kind kind, std::string tool)
    : target_(std::move(target)), kind_(kind), tool_(std::move(tool)) {
    while (target_.size() > 1 && target_.back() == '/')
        target_.pop_back();
    path_ = target_;
}

OutputFolder::~OutputFolder() { discard(); }

bool OutputFolder::create(std::string *why) {
    struct stat st {};
    // A link that leads nowhere is refused (the rename at the end would fail); a link to a folder stands for it.
    if (::lstat(target_.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        if (::stat(target_.c_str(), &st) != 0) {
            *why = errno == ELOOP ? "it is a symbolic link that loops" : "it is a dangling symbolic link";
            return false;
        }
        char resolved[PATH_MAX];
        if (::realpath(target_.c_str(), resolved) == nullptr) {
            *why = std::strerror(errno);
            return false;
        }
        path_ = resolved;
    }
    if (::stat(path_.c_str(), &st) == 0) {
        if (!S_ISDIR(st.st_mode)) {
            *why = "a file of that name exists";
            return false;
        }
        if (kind_ == NEW_FOLDER && !isEmpty(path_)) {
            *why = "it exists and is not empty";
            return false;
        }
        // Files added to a folder are gathered inside it: the folder itself must take them. An empty folder that
        // the output replaces passes who may use it on to the output.
        inside_ = kind_ == ADD_TO_FOLDER;
        replaces_ = kind_ == NEW_FOLDER;
    }
    std::string pattern;
    if (inside_) {
        pattern = path_ + "/" + tool_ + "-unfinished-XXXXXX";
    } else {
        const size_t slash = path_.rfind('/');
        const std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : path_.substr(0, slash);
        const std::string name = slash == std::string::npos ? path_ : path_.substr(slash + 1);
        if (!makeParents(parent)) {
            *why = std::strerror(errno);
            return false;
        }
        pattern = parent + "/" + name + "." + tool_ + "-unfinished-XXXXXX";
    }
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (::mkdtemp(buffer.data()) == nullptr) {
        *why = std::strerror(errno);
        return false;
    }
    temp_ = buffer.data();
    tempFd_ = ::open(temp_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // The output takes over the folder's permission bits, ACLs (its default ACL, which the files made inside
    // inherit, too) and owner and group from the start, so that what is written into it is what the folder would
    // have got.
    if (replaces_ && QOR_CopyAccess(path_.c_str(), temp_.c_str()) != 0) {
        *why = std::strerror(errno);
        discard();
        return false;
    }
    return true;
}

bool OutputFolder::checkReplaced(const std::vector<std::string> &names, std::string *why) {
    for (const std::string &name : names) {
        const std::string dst = path_ + "/" + name;
        struct stat earlier {};
        if (::stat(dst.c_str(), &earlier) != 0)
            continue; // nothing there yet, or a path commit() will report
        if (S_ISDIR(earlier.st_mode)) {
            *why = dst + ": " + QOR_FileErrorText(EISDIR);
            return false;
        }
        if (!S_ISREG(earlier.st_mode))
            continue;
        // What moveInto decides with the file made: a new file of this process given the earlier one's access.
        const std::string probe = temp_ + "/.probe";
        const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) {
            *why = temp_ + ": " + QOR_FileErrorText(errno);
            return false;
        }
        ::close(fd);
        const bool copied = QOR_CopyAccess(dst.c_str(), probe.c_str()) == 0;
        const int err = errno;
        const bool inPlace = earlier.st_nlink > 1 || !sameOwner(probe, dst);
        ::unlink(probe.c_str());
        if (!copied || inPlace) {
            // Opened as its writing would open it, which says why where the file cannot be written (a file that
            // cannot be read fails the copy of its access too, for a less telling reason).
            FILE *f = QOR_CreateFile(dst.c_str(), "wb");
            if (f == nullptr) {
                *why = dst + ": " + QOR_FileErrorText(errno);
                return false;
            }
            (void)QOR_CloseCreatedFile(f, dst.c_str(), 1); // given up: the file stays as it was
        }
        if (!copied) {
            *why = dst + ": " + std::strerror(err);
            return false;
        }
    }
    return true;
}

bool OutputFolder::commit(std::string *why) {
    // Files added to a folder are checked before the first one moves, so that the folder gets all of them or none.
    std::string where;
    if (inside_ && !canMoveInto(temp_, path_, &where)) {
        *why = where + ": " + QOR_FileErrorText(errno);
        discard();
        return false;
    }
    // An empty folder whose owner and group the output could not take is kept and filled instead: replacing it
    // must not change who owns it.
    const bool fill = inside_ || (replaces_ && !sameOwner(temp_, path_));
    const bool moved = fill ? moveInto(temp_, path_) && ::rmdir(temp_.c_str()) == 0
                            : (replaces_ || ::chmod(temp_.c_str(), 0755 & ~currentUmask()) == 0) &&
                                  ::rename(temp_.c_str(), path_.c_str()) == 0;
    if (!moved) {
        *why = QOR_FileErrorText(errno);
        discard();
        return false;
    }
    temp_.clear();
    created_.clear();
    return true;
}

/** Creates the missing folders of the path, remembering them. */
bool OutputFolder::makeParents(const std::string &path) {
    for (size_t at = path.find('/', 1);; at = path.find('/', at + 1)) {
        const std::string part = at == std::string::npos ? path : path.substr(0, at);
        if (::mkdir(part.c_str(), 0755) == 0)
            created_.push_back(part);
        else if (errno != EEXIST)
            return false;
        if (at == std::string::npos)
            return true;
    }
}

bool OutputFolder::gone() const {
    struct stat now {};
    struct stat made {};
    return !temp_.empty() && tempFd_ >= 0 && ::fstat(tempFd_, &made) == 0 &&
           (::stat(temp_.c_str(), &now) != 0 || now.st_dev != made.st_dev || now.st_ino != made.st_ino);
}

void OutputFolder::discard() {
    if (!temp_.empty()) {
        // A folder moved away during the run is emptied where it is now (its name there, as the system knows it).
        std::string where = temp_;
        if (gone()) {
            char now[PATH_MAX];
            const ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(tempFd_)).c_str(), now, sizeof now - 1);
            where = n > 0 ? std::string(now, static_cast<size_t>(n)) : "";
            if (where.size() >= 10 && where.compare(where.size() - 10, 10, " (deleted)") == 0)
                where.clear();
        }
        if (!where.empty())
            ::nftw(
                where.c_str(),
                [](const char *path, const struct stat *, int, struct FTW *) {
                    ::remove(path);
                    return 0;
                },
                16, FTW_DEPTH | FTW_PHYS);
        temp_.clear();
    }
    if (tempFd_ >= 0)
        ::close(tempFd_);
    tempFd_ = -1;
    for (auto it = created_.rbegin(); it != created_.rend(); ++it)
        ::rmdir(it->c_str());
    created_.clear();
}

} // namespace norva_tools
