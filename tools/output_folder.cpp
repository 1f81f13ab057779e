#include "output_folder.h"

#include "move_in.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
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
    if (inside_)
        RecoverLeftovers(path_, tool_);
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
    // Held while the run lasts: a folder no run holds is what a killed one left (see RecoverLeftovers), which another
    // may have taken in the moment before this lock.
    if (tempFd_ < 0 || ::flock(tempFd_, LOCK_EX) != 0 || gone()) {
        *why = temp_ + ": " + (tempFd_ < 0 ? QOR_FileErrorText(errno) : "removed as soon as it was made");
        discard();
        return false;
    }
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
        const bool inPlace = earlier.st_nlink > 1 || !SameOwner(probe, dst);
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
    // One run moves its files into a folder at a time: two never mix theirs.
    int lock = -1;
    if (inside_ && (lock = LockFolder(path_, why)) < 0) {
        left_ = "nothing was moved into " + path_ + ": it holds what it held before";
        *why += "; " + left_;
        discard();
        return false;
    }
    struct Unlock {
        int fd;
        ~Unlock() {
            if (fd >= 0)
                ::close(fd);
        }
    } unlock{lock};
    // Files added to a folder are checked before the first one moves, so that the folder gets all of them or none.
    std::string where;
    if (inside_ && !CanMoveInto(temp_, path_, &where)) {
        *why = where + ": " + QOR_FileErrorText(errno);
        left_ = "nothing was moved into " + path_ + ": it holds what it held before";
        *why += "; " + left_;
        discard();
        return false;
    }
    // An empty folder whose owner and group the output could not take is kept and filled instead: replacing it
    // must not change who owns it.
    const bool fill = inside_ || (replaces_ && !SameOwner(temp_, path_));
    if (fill) {
        std::string reason;
        if (!MoveInto(temp_, path_, temp_, &reason, &left_)) {
            *why = reason + "; " + left_;
            discard();
            return false;
        }
        if (::rmdir(temp_.c_str()) != 0)
            RemoveTree(temp_);
    } else if (!(replaces_ || ::chmod(temp_.c_str(), 0755 & ~currentUmask()) == 0) ||
               ::rename(temp_.c_str(), path_.c_str()) != 0) {
        *why = QOR_FileErrorText(errno);
        left_ = "nothing was moved into " + path_;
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
            RemoveTree(where);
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