#include "move_in.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <time.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#include "norvacommon/in_place_write.h"
#include "norvacommon/regular_file.h"
#include "output_folder.h"

namespace norva_tools {

namespace {
std::atomic<int (*)(const std::string &)> g_moveInHook{nullptr};
std::atomic<void (*)(const std::string &)> g_folderBusyHook{nullptr};
} // namespace

void SetMoveInHook(int (*hook)(const std::string &dst)) { g_moveInHook.store(hook); }

void SetFolderBusyHook(void (*hook)(const std::string &folder)) { g_folderBusyHook.store(hook); }

bool RemoveTree(const std::string &dir) {
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0)
        return errno == ENOENT;
    if (!S_ISDIR(st.st_mode))
        return ::unlink(dir.c_str()) == 0;
    const int top = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (top < 0)
        return false;
    const auto namesIn = [](int fd) {
        std::vector<std::string> names;
        const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
        DIR *d = copy >= 0 ? ::fdopendir(copy) : nullptr;
        if (d == nullptr && copy >= 0)
            ::close(copy);
        if (d != nullptr)
            ::rewinddir(d); // the copy shares its position with `fd`, which an earlier listing left at the end
        while (d != nullptr) {
            const dirent *e = ::readdir(d);
            if (e == nullptr)
                break;
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
                names.emplace_back(e->d_name);
        }
        if (d != nullptr)
            ::closedir(d);
        return names;
    };
    const auto removeEntry = [](int fd, const std::string &name) {
        return ::unlinkat(fd, name.c_str(), 0) == 0 || ::unlinkat(fd, name.c_str(), AT_REMOVEDIR) == 0;
    };
    // The files of each folder in it go, and the folders they hold are moved up into it under names of their own, one
    // level at a time: no path grows with the tree's depth, no link is followed, and nothing outside it is reached.
    unsigned long long moved = 0;
    for (bool again = true; again;) {
        again = false;
        for (const std::string &name : namesIn(top)) {
            if (removeEntry(top, name))
                continue;
            const int sub = ::openat(top, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub < 0)
                continue;
            for (const std::string &inner : namesIn(sub)) {
                if (removeEntry(sub, inner))
                    continue;
                for (int tries = 0; tries < 100; tries++) {
                    const std::string up = ".norva-removing-" + std::to_string(moved++);
                    struct stat taken {};
                    const bool free = ::fstatat(top, up.c_str(), &taken, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT;
                    if (free && ::renameat(sub, inner.c_str(), top, up.c_str()) == 0) {
                        again = true;
                        break;
                    }
                    if (free)
                        break; // it cannot move (another file system below): it stays
                }
            }
            ::close(sub);
            again = removeEntry(top, name) || again;
        }
    }
    ::close(top);
    return ::rmdir(dir.c_str()) == 0 || errno == ENOENT;
}

bool CanMoveInto(const std::string &from, const std::string &to, std::string *where) {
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
        return !folder || CanMoveInto(src, dst, where);
    });
}

bool SameOwner(const std::string &a, const std::string &b) {
    struct stat sa {};
    struct stat sb {};
    return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_uid == sb.st_uid &&
           sa.st_gid == sb.st_gid;
}

namespace {

bool isFolder(const std::string &path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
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

/** A file's device and inode: what says that a name still shows the file it showed. */
struct FileId {
    dev_t dev = 0;
    ino_t ino = 0;
    bool operator==(const FileId &o) const { return dev == o.dev && ino == o.ino; }
    bool operator!=(const FileId &o) const { return !(*this == o); }
};

/** The file the name shows now (a link followed when `follow`); {0, 0} when none. */
FileId idOf(const std::string &path, bool follow = false) {
    struct stat st {};
    if ((follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0)
        return {};
    return {st.st_dev, st.st_ino};
}

/**
 * True when the regular file `a` holds the bytes of `b`, or, when `prefix`, their beginning: what a writing of `b`'s
 * content into `a` that was cut short leaves (it cuts the file, then writes from the start).
 */
bool sameContent(const std::string &a, const std::string &b, bool prefix = false) {
    std::FILE *fa = QOR_OpenRegularFile(a.c_str(), "rb");
    std::FILE *fb = fa != nullptr ? QOR_OpenRegularFile(b.c_str(), "rb") : nullptr;
    bool same = fb != nullptr;
    char ba[65536], bb[65536];
    while (same) {
        // fread fills the whole buffer until the end of the file: a shorter piece is the last.
        const size_t na = std::fread(ba, 1, sizeof ba, fa), nb = std::fread(bb, 1, sizeof bb, fb);
        if (std::ferror(fa) || std::ferror(fb) || std::memcmp(ba, bb, std::min(na, nb)) != 0) {
            same = false;
        } else if (na != nb) {
            same = prefix && na < nb;
            break;
        } else if (na == 0) {
            break;
        }
    }
    if (fa != nullptr)
        std::fclose(fa);
    if (fb != nullptr)
        std::fclose(fb);
    return same;
}

/** FNV-1a, 64 bits: what contentSum digests each entry with. */
struct Digest {
    std::uint64_t value = 14695981039346656037ULL;
    void add(const char *p, size_t n) {
        for (size_t i = 0; i < n; i++)
            value = (value ^ static_cast<unsigned char>(p[i])) * 1099511628211ULL;
    }
};

/** The sum of an entry as contentSum gives it: its kind, its size (a regular file's) and its digest. */
std::string sumText(char kind, long long size, const Digest &d) {
    char text[64];
    std::snprintf(text, sizeof text, "%c%llu:%016llx", kind, static_cast<unsigned long long>(size),
                  static_cast<unsigned long long>(d.value));
    return text;
}

/**
 * The sum of an entry that is not a folder (see contentSum), or "?" where it cannot be read; empty for a folder, whose
 * names are then in *names, sorted ("?" where they cannot be listed).
 */
std::string entrySum(const std::string &path, bool follow, std::vector<std::string> *names) {
    struct stat st {};
    if ((follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0)
        return "?";
    Digest d;
    if (S_ISREG(st.st_mode)) {
        const int fd = QOR_OpenRegularFd(path.c_str());
        if (fd < 0)
            return "?";
        std::vector<char> buf(65536);
        ssize_t n;
        while ((n = ::read(fd, buf.data(), buf.size())) != 0) {
            if (n < 0 && errno != EINTR)
                break;
            d.add(buf.data(), n > 0 ? static_cast<size_t>(n) : 0);
        }
        ::close(fd);
        return n < 0 ? "?" : sumText('f', static_cast<long long>(st.st_size), d);
    }
    if (S_ISLNK(st.st_mode)) {
        std::vector<char> target(PATH_MAX);
        const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
        if (n < 0)
            return "?";
        d.add(target.data(), static_cast<size_t>(n));
        return sumText('l', 0, d);
    }
    if (!S_ISDIR(st.st_mode))
        return "?";
    names->clear();
    if (!forEachEntry(path, [&](const std::string &name) {
            names->push_back(name);
            return true;
        }))
        return "?";
    std::sort(names->begin(), names->end());
    return "";
}

/**
 * What an entry holds, as a text that changes when anything in it changes: a regular file's size and a digest of its
 * bytes, a folder's names with what each holds, a link's target. "?" where it cannot be read (see sameSum), and so
 * for what lies below a folder deeper than a path can name; a link is followed when `follow`. A folder tree of any
 * depth is walked one level after another, never by a call for each.
 */
std::string contentSum(const std::string &path, bool follow = false) {
    // The folders being summed, from the top down: each one's path, names, the next name to sum and its digest.
    struct Level {
        std::string path;
        std::vector<std::string> names;
        size_t next = 0;
        Digest digest;
    };
    std::vector<Level> levels(1);
    std::string sum = entrySum(path, follow, &levels[0].names);
    if (!sum.empty())
        return sum;
    levels[0].path = path;
    for (;;) {
        Level &top = levels.back();
        if (top.next < top.names.size()) {
            Level below;
            below.path = top.path + "/" + top.names[top.next];
            sum = entrySum(below.path, false, &below.names);
            if (sum.empty()) {
                levels.push_back(std::move(below));
                continue;
            }
        } else {
            sum = sumText('d', 0, top.digest);
            levels.pop_back();
            if (levels.empty())
                return sum;
        }
        Level &parent = levels.back();
        const std::string line = parent.names[parent.next++] + '\0' + sum + '\0';
        parent.digest.add(line.data(), line.size());
    }
}

/** A 64-bit FNV-1a digest of `text`, in hex: what tells a record or a note read whole from one cut or garbled. */
std::string digestText(const std::string &text) {
    std::uint64_t digest = 14695981039346656037ULL;
    for (const char c : text)
        digest = (digest ^ static_cast<unsigned char>(c)) * 1099511628211ULL;
    char out[24];
    std::snprintf(out, sizeof out, "%016llx", static_cast<unsigned long long>(digest));
    return out;
}

/** A name of one entry of a folder: not empty, not "." or "..", no '/' and no NUL. */
bool isPlainName(const std::string &name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos && name.size() <= NAME_MAX;
}

/** A path below a folder made of plain names only (isPlainName), one '/' between each. */
bool isPlainPath(const std::string &path) {
    for (size_t at = 0;;) {
        const size_t slash = path.find('/', at);
        if (!isPlainName(path.substr(at, slash == std::string::npos ? std::string::npos : slash - at)))
            return false;
        if (slash == std::string::npos)
            return true;
        at = slash + 1;
    }
}

/** True when two texts of contentSum say the same content; one that is unknown or unreadable matches nothing. */
bool sameSum(const std::string &a, const std::string &b) { return !a.empty() && a != "?" && a == b; }

/**
 * Gives the entry `from` the name `to`, which nothing may have: renameat2 with RENAME_NOREPLACE, or, on a file system
 * that takes none of its flags (EINVAL), a second name made in one step where none is (link(), for a file, then the
 * first name removed; for a folder an empty folder made under the name, which it then replaces). 0, or -1 with errno
 * set (EEXIST: something has that name).
 */
int renameNoReplace(const std::string &from, const std::string &to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
        return 0;
    struct stat st {};
    if (errno != EINVAL || ::lstat(from.c_str(), &st) != 0)
        return -1;
    if (!S_ISDIR(st.st_mode)) {
        if (::link(from.c_str(), to.c_str()) != 0)
            return -1;
        if (::unlink(from.c_str()) == 0)
            return 0;
        const int err = errno;
        ::unlink(to.c_str());
        errno = err;
        return -1;
    }
    if (::mkdir(to.c_str(), 0700) != 0)
        return -1;
    if (::rename(from.c_str(), to.c_str()) == 0)
        return 0;
    const int err = errno;
    ::rmdir(to.c_str());
    errno = err;
    return -1;
}

/** One entry of a move into a folder (see MoveIn), and what takes it back. */
struct Entry {
    enum How {
        /** Renamed to a name nothing had: renamed back. */
        NEW,
        /**
         * Swapped with the earlier entry of its name, which then lies in the temporary folder under the new entry's
         * name (`src`): swapped back. No second name is ever given to the earlier entry, so that no other writer
         * takes it for a file with hard links and writes into it.
         */
        RENAMED_OVER,
        /** The new content written into the earlier file, whose content is copied aside (`earlier`) first. */
        IN_PLACE,
    };
    /** The path below both folders. */
    std::string rel;
    std::string src, dst;
    How how = NEW;
    /** The copy of the earlier content of a file written in place. */
    std::string earlier;
    /** The new entry, and the earlier one its name showed when the move was planned. */
    FileId fresh, before;
    /** What the new entry holds (contentSum): a name showing it with other content was written by someone else. */
    std::string freshSum;
    /**
     * A new regular file's size and modification time (ns) when the move was planned, which its renaming keeps: a
     * name showing that file with another size or time was written since, even with the same bytes. -1: none.
     */
    long long freshSize = -1, freshMtime = 0;
    /** The path said in messages for `dst` (the same, but where a taking back reaches it through a folder's descriptor). */
    std::string shown;
    /**
     * For a file written in place, what the notes of the move (kArrived) say: its writing began; it ended, leaving
     * the file of `stamp`; a taking back of it began.
     */
    bool writing = false, written = false, puttingBack = false;
    /** The notes say its cut began ("c"): the file was the writing's from then on (see noteStep). */
    bool cut = false;
    /** The size, modification and change times (ns) the file had once the move's writing of it ended. */
    long long stamp[3] = {0, 0, 0};
    /**
     * A file written in place as the move looked at it before copying its earlier content (keepEarlier): one written
     * since (norva_files::WrittenBetween) is not written, as its copy no longer holds what it would replace.
     */
    struct stat planned {};
    /** Why a taking back cannot reach the entry (a link stands in the place of one of its folders): left alone. */
    std::string blocked;
};

/** The record of a move in progress, in the temporary folder: what a run killed meanwhile leaves to take back. */
constexpr char kJournal[] = ".norva-move-in";
/** What the record becomes once every entry has arrived: a run killed from then on leaves nothing to take back. */
constexpr char kMoved[] = ".norva-moved-in";
/**
 * What the record becomes once the next run took the move back and nothing in the leftover is needed, before the
 * leftover is removed: a leftover that cannot be removed whole still says what it was to the runs after.
 */
constexpr char kTakenBack[] = ".norva-taken-back";
/** The first field of the record, in the form that carries the folders' and each new entry's identity. */
constexpr char kJournalForm[] = "norva-move-in 3";
/** The field that ends a whole record, followed by a digest of everything before it. */
constexpr char kJournalEnd[] = "end";
/**
 * The notes a move adds as it writes files in place (each line checked by a digest of its own): that a writing began
 * ("w"), ended, with the file's size and times ("d"), or that a taking back of it began ("b"). What proves, after a
 * kill, that a file still holds the move's own writing, and not another writer's since.
 */
constexpr char kArrived[] = ".norva-arrived";
/** The most the notes of a move may hold: a few lines for each file written in place, and a line for each taking back. */
constexpr long long kNotesAtMost = 1 << 20;

/** What taking back a move found. */
struct TakenBack {
    /** Entries that held what the move put there and have their earlier content back. */
    int back = 0;
    /** Entries changed since they arrived (written, replaced): left as they are, where their earlier content is. */
    std::string changed;
    /** Entries that could not be taken back: they hold the new content still, where their earlier content is. */
    std::string failed;
    /** Copies that a taking back killed in its writing kept of what the file held then, where they are. */
    std::string kept;
    /** Why the record is not acted on (it does not read whole, names what is not its own, or another folder's). */
    std::string untrusted;
};

/**
 * Moves what a folder holds into another as one change: every entry arrives, or none does. A folder that exists in
 * both is merged in turn; any other entry replaces the one of its name, whose permission bits, ACL, owner and group
 * it takes first (replacing a file does not change who may use it); a file whose owner and group the process cannot
 * give, or with a second hard link, gets the new content instead (written in place), after a copy of its content is
 * kept in the temporary folder. The files written in place go first (what fails most: space, a file-size limit, a
 * lock held too long, the file replaced meanwhile, a stop), then the others in the order of their names, each swapped
 * with its earlier entry in one step. Before the first moves, the move is recorded in the temporary folder (kJournal,
 * with what each new entry is and holds), and each writing in place noted as it begins and ends (kArrived), so that
 * what a kill leaves can be taken back by the next run where it is still the move's own (Recover); once all arrived,
 * the record is renamed kMoved. An entry whose name shows another file than the one planned (another writer
 * replaced it meanwhile) is refused. When an entry cannot arrive, or a stop came (norva_files::RequestStop), every
 * entry that still holds what this move put there is taken back, the one that failed too, whatever stop comes
 * meanwhile; one that another program changed since it arrived is left as it is (see takeBack).
 */
class MoveIn {
public:
    /** `keep` is a folder on the file system of `to` (the temporary one) where the earlier content is kept. */
    MoveIn(std::string from, std::string to, std::string keep)
        : from_(std::move(from)), to_(std::move(to)), keep_(std::move(keep)) {}
    MoveIn(const MoveIn &) = delete;
    MoveIn &operator=(const MoveIn &) = delete;

    /** True when everything arrived; else false with errno set, the reason in *why and what `to` holds in *left. */
    bool run(std::string *why, std::string *left) {
        if (!plan(from_, to_, "") || !keepEarlier() || !record()) {
            const int err = errno;
            *why = problem_.empty() ? QOR_FileErrorText(err) : problem_;
            dropKept();
            ::unlink((keep_ + "/" + kJournal).c_str());
            *left = nothingMoved();
            errno = err;
            return false;
        }
        size_t done = 0;
        int err = 0;
        for (; done < entries_.size(); done++) {
            if (const int s = norva_files::StopRequested()) {
                err = EINTR;
                problem_ = "stopped by " + SignalName(s);
                break;
            }
            if (!moveOne(entries_[done])) {
                err = errno;
                if (QOR_WritingStopped(err))
                    problem_ = "stopped by " + SignalName(norva_files::StopRequested());
                break;
            }
        }
        if (done == entries_.size()) {
            // The record goes first: from here a kill leaves a move that is done, and says so.
            const std::string moved = keep_ + "/" + kMoved;
            if (::rename((keep_ + "/" + kJournal).c_str(), moved.c_str()) == 0)
                hook(moved);
            else
                ::unlink((keep_ + "/" + kJournal).c_str());
            dropKept();
            return true;
        }
        // The writing in place of the entry that failed found another program's writing in its file (EBUSY): that
        // file is the other program's now, not this move's to take back.
        othersWrote_ = err == EBUSY;
        if (problem_.empty())
            problem_ = entries_[done].dst + ": " + QOR_FileErrorText(err);
        *why = problem_;
        *left = said(takeBack(done + 1, done));
        errno = err;
        return false;
    }

    ~MoveIn() {
        for (const int fd : fds_)
            ::close(fd);
    }

    /**
     * Takes back the move recorded in `left` (kJournal, open as `leftFd`) that a killed run left inside `dir` (open as
     * `dirFd`), see takeBack; *copy set when `left` is not the folder the record was made in (a copy of the folder,
     * `cp -a`): then nothing is the killed run's own, and nothing is put back. The record is acted on only when it
     * reads whole and names only plain names of this folder, made for this folder (else `untrusted` says why, and
     * nothing is touched); every entry is reached through its folders' descriptors, opened without following a link,
     * so that a link put in the place of a folder since is never followed (its entries are left alone).
     */
    static TakenBack Recover(int dirFd, const std::string &dir, int leftFd, const std::string &left, bool *copy) {
        TakenBack out;
        *copy = false;
        std::string text;
        const std::string record = left + "/" + kJournal;
        const int f = ::openat(leftFd, kJournal, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        struct stat st {};
        if (f < 0 || ::fstat(f, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > (64 << 20)) {
            out.untrusted = "its record of the move " + record + " cannot be read: " +
                            (f < 0 || S_ISREG(st.st_mode) ? QOR_FileErrorText(f < 0 ? errno : EFBIG)
                                                          : std::string("it is not a regular file"));
            if (f >= 0)
                ::close(f);
            return out;
        }
        char buf[65536];
        for (ssize_t n; (n = ::read(f, buf, sizeof buf)) != 0;) {
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0) {
                out.untrusted = "its record of the move " + record + " cannot be read: " + QOR_FileErrorText(errno);
                ::close(f);
                return out;
            }
            text.append(buf, static_cast<size_t>(n));
        }
        ::close(f);
        std::vector<std::string> fields;
        std::vector<size_t> starts;
        for (size_t at = 0; at < text.size();) {
            const size_t end = text.find('\0', at);
            if (end == std::string::npos)
                break; // a last field without its end: the record was cut
            starts.push_back(at);
            fields.push_back(text.substr(at, end - at));
            at = end + 1;
        }
        const auto number = [](const std::string &t, long long *v) {
            char *end = nullptr;
            errno = 0;
            *v = std::strtoll(t.c_str(), &end, 10);
            return !t.empty() && errno == 0 && *end == '\0';
        };
        long long count = -1;
        const size_t n = fields.size();
        if (text.empty()) {
            out.untrusted = "its record of the move " + record + " is empty";
        } else if (n < 6 || fields[0] != kJournalForm || !number(fields[3], &count) || count < 0 ||
                   n != 4 + 8 * static_cast<size_t>(count) + 2 || fields[n - 2] != kJournalEnd ||
                   text.size() != starts[n - 1] + fields[n - 1].size() + 1 ||
                   fields[n - 1] != digestText(text.substr(0, starts[n - 2]))) {
            out.untrusted = "its record of the move " + record +
                            " does not read whole (cut short, garbled, or of a "
                            "form this version does not read)";
        }
        MoveIn move(left, dir, left);
        move.recover_ = true;
        std::string whyNot;
        move.keep_ = move.folderBelow(leftFd, left, "", &whyNot);
        if (move.keep_.empty()) {
            out.untrusted = whyNot;
            return out;
        }
        for (size_t i = 4; out.untrusted.empty() && i + 2 < n; i += 8) {
            Entry e;
            long long how = -1;
            e.rel = fields[i + 1];
            const std::string &earlier = fields[i + 2];
            if (!number(fields[i], &how) || how < Entry::NEW || how > Entry::IN_PLACE || !isPlainPath(e.rel) ||
                !(earlier.empty() || (how == Entry::IN_PLACE && isPlainName(earlier))) ||
                !number(fields[i + 6], &e.freshSize) || !number(fields[i + 7], &e.freshMtime)) {
                out.untrusted = "its record of the move " + record + " names what is not a plain name inside " + dir +
                                " (\"" + e.rel + "\", \"" + earlier + "\")";
                break;
            }
            e.how = static_cast<Entry::How>(how);
            e.fresh = readId(fields[i + 3]);
            e.before = readId(fields[i + 4]);
            e.freshSum = fields[i + 5];
            e.shown = dir + "/" + e.rel;
            const size_t slash = e.rel.rfind('/');
            const std::string parent = slash == std::string::npos ? "" : e.rel.substr(0, slash);
            const std::string name = e.rel.substr(slash == std::string::npos ? 0 : slash + 1);
            std::string why;
            const std::string to = move.folderBelow(dirFd, dir, parent, &why);
            const std::string from = move.folderBelow(leftFd, left, parent, &why);
            if (to.empty() || from.empty())
                e.blocked = why;
            e.src = from + "/" + name;
            e.dst = to + "/" + name;
            if (!earlier.empty()) {
                e.earlier = move.folderBelow(leftFd, left, "", &why) + "/" + earlier;
                move.kept_.push_back(e.earlier);
            }
            move.entries_.push_back(e);
        }
        if (!out.untrusted.empty())
            return out;
        struct stat here {};
        struct stat folder {};
        move.copy_ = ::fstat(leftFd, &here) != 0 || readId(fields[1]) != FileId{here.st_dev, here.st_ino};
        if (!move.copy_ &&
            (::fstat(dirFd, &folder) != 0 || readId(fields[2]) != FileId{folder.st_dev, folder.st_ino})) {
            out.untrusted = "its record of the move was made in another folder, from which it was moved here by hand";
            move.kept_.clear();
            return out;
        }
        *copy = move.copy_;
        if (!move.readNotes(leftFd, left, &out.untrusted))
            return out;
        return move.takeBack(move.entries_.size(), move.entries_.size());
    }

private:
    /**
     * The folder `rel` below the folder open as `base` (shown as `shown`), opened one name at a time without following
     * a link, as a path through its descriptor ("/proc/self/fd/N", which no later change of a name above it can lead
     * elsewhere); empty with the reason in *why where it cannot be opened so.
     */
    std::string folderBelow(int base, const std::string &shown, const std::string &rel, std::string *why) {
        const std::string key = std::to_string(base) + "/" + rel;
        for (const auto &known : folders_)
            if (known.first == key)
                return known.second;
        int fd = ::fcntl(base, F_DUPFD_CLOEXEC, 0);
        std::string at = shown;
        for (size_t from = 0; fd >= 0 && !rel.empty();) {
            const size_t slash = rel.find('/', from);
            const std::string name = rel.substr(from, slash == std::string::npos ? std::string::npos : slash - from);
            at += "/" + name;
            const int next = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            const int err = errno;
            ::close(fd);
            fd = next;
            if (fd < 0) {
                struct stat st {};
                *why =
                    at + (::lstat(at.c_str(), &st) == 0 && S_ISLNK(st.st_mode)
                              ? std::string(": a link stands where its folder was, which is not followed: left alone")
                              : ": " + std::string(QOR_FileErrorText(err)) + ": left alone");
                return "";
            }
            if (slash == std::string::npos)
                break;
            from = slash + 1;
        }
        if (fd < 0) {
            *why = shown + ": " + QOR_FileErrorText(errno);
            return "";
        }
        fds_.push_back(fd);
        const std::string path = "/proc/self/fd/" + std::to_string(fd);
        folders_.emplace_back(key, path);
        shown_.emplace_back(path, at);
        return path;
    }

    /** `path` as messages say it: a path through a folder's descriptor (folderBelow) given that folder's name. */
    std::string show(const std::string &path) const {
        for (const auto &p : shown_)
            if (path.compare(0, p.first.size(), p.first) == 0 &&
                (path.size() == p.first.size() || path[p.first.size()] == '/'))
                return p.second + path.substr(p.first.size());
        return path;
    }

    /** Adds a line to the move's notes (kArrived), synced; false with errno set. */
    bool note(char kind, size_t i, long long size = 0, long long mtime = 0, long long ctime = 0) {
        std::string line = std::string(1, kind) + " " + std::to_string(i) + " " + std::to_string(size) + " " +
                           std::to_string(mtime) + " " + std::to_string(ctime);
        line += " " + digestText(line) + "\n";
        const int fd =
            ::open((keep_ + "/" + kArrived).c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0)
            return false;
        const ssize_t w = ::write(fd, line.data(), line.size());
        const bool ok = w == static_cast<ssize_t>(line.size()) && ::fdatasync(fd) == 0;
        const int err = w >= 0 && !ok && errno == 0 ? EIO : errno;
        ::close(fd);
        errno = err;
        return ok;
    }

    /** The move whose entry is being written in place, and that entry: what noteStep notes for. */
    static inline MoveIn *noting_ = nullptr;
    static inline size_t notingEntry_ = 0;

    /**
     * Notes a step of the writing in place of the entry being moved (norva_files::SetInPlaceNotes): "c" with the
     * file's size and times just before its cut, so that a kill before it leaves a file that is its owner's whatever
     * it holds then; "d" once the new content is in and read back. A writing that takes an entry back notes nothing.
     */
    static int noteStep(norva_files::InPlaceStep step, int file) {
        struct stat st {};
        if (noting_ == nullptr)
            return 0;
        if (::fstat(file, &st) != 0)
            return errno;
        const bool cut = step == norva_files::InPlaceStep::KEPT;
        Entry &e = noting_->entries_[notingEntry_];
        // Written by its owner (`cat >`, an editor) since the move copied its earlier content: the copy is not what
        // the cut would lose, and a taking back would put it over that writing. The file is left to that writing.
        if (cut && norva_files::WrittenBetween(e.planned, st))
            return EBUSY;
        const bool ok = noting_->note(cut ? 'c' : 'd', notingEntry_, st.st_size,
                                      st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec,
                                      st.st_ctim.tv_sec * 1000000000LL + st.st_ctim.tv_nsec);
        if (ok && cut)
            e.cut = true;
        return ok ? 0 : errno != 0 ? errno : EIO;
    }

    /**
     * Reads the notes of the move (kArrived) in `left` into its entries; a line that does not read whole is not taken.
     * False, with the reason in *why, for notes larger than any move writes (kNotesAtMost), which are not read.
     */
    bool readNotes(int leftFd, const std::string &left, std::string *why) {
        const int fd = ::openat(leftFd, kArrived, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        struct stat st {};
        if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            if (fd >= 0)
                ::close(fd);
            return true;
        }
        if (st.st_size > kNotesAtMost) {
            ::close(fd);
            *why = "its notes of the move " + left + "/" + kArrived + " hold " + std::to_string(st.st_size) +
                   " bytes, more than a move writes (" + std::to_string(kNotesAtMost) + " at most)";
            return false;
        }
        std::FILE *f = ::fdopen(fd, "rb");
        if (f == nullptr) {
            ::close(fd);
            return true;
        }
        char line[256];
        while (std::fgets(line, sizeof line, f) != nullptr) {
            char kind = 0;
            unsigned long long i = 0;
            long long v[3] = {0, 0, 0};
            char sum[24] = "";
            int used = 0;
            if (std::sscanf(line, "%c %llu %lld %lld %lld %20s%n", &kind, &i, &v[0], &v[1], &v[2], sum, &used) != 6 ||
                line[used] != '\n' || i >= entries_.size() || entries_[i].how != Entry::IN_PLACE)
                continue;
            const std::string text(line, std::strlen(line) - std::strlen(sum) - 2);
            if (digestText(text) != sum)
                continue;
            Entry &e = entries_[i];
            if (kind == 'w') {
                e.writing = true;
            } else if (kind == 'c') {
                e.cut = true;
            } else if (kind == 'd') {
                e.written = true;
                std::copy(v, v + 3, e.stamp);
            } else if (kind == 'b') {
                e.puttingBack = true;
            }
        }
        std::fclose(f);
        return true;
    }

    static FileId readId(const std::string &text) {
        unsigned long long dev = 0, ino = 0;
        (void)std::sscanf(text.c_str(), "%llu:%llu", &dev, &ino);
        return {static_cast<dev_t>(dev), static_cast<ino_t>(ino)};
    }
    static std::string idText(const FileId &id) {
        return std::to_string(static_cast<unsigned long long>(id.dev)) + ":" +
               std::to_string(static_cast<unsigned long long>(id.ino));
    }
    static int hook(const std::string &path) {
        int (*fn)(const std::string &) = g_moveInHook.load();
        return fn != nullptr ? fn(path) : 0;
    }

    /** Lists what moves (`from` into `to`), and gives each file the access of the one it replaces. */
    bool plan(const std::string &from, const std::string &to, const std::string &rel) {
        const bool listed = forEachEntry(from, [&](const std::string &name) {
            Entry e;
            e.rel = rel + name;
            e.src = from + "/" + name;
            e.dst = to + "/" + name;
            struct stat st {};
            struct stat earlier {};
            if (::lstat(e.src.c_str(), &st) != 0)
                return false;
            if (S_ISDIR(st.st_mode) && isFolder(e.dst))
                return plan(e.src, e.dst, e.rel + "/");
            e.fresh = {st.st_dev, st.st_ino};
            e.shown = e.dst;
            if (S_ISREG(st.st_mode)) {
                e.freshSize = static_cast<long long>(st.st_size);
                e.freshMtime = st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec;
            }
            if (::lstat(e.dst.c_str(), &earlier) == 0) {
                e.how = Entry::RENAMED_OVER;
                e.before = {earlier.st_dev, earlier.st_ino};
            }
            const bool replaces =
                S_ISREG(st.st_mode) && ::stat(e.dst.c_str(), &earlier) == 0 && S_ISREG(earlier.st_mode);
            if (replaces && QOR_CopyAccess(e.dst.c_str(), e.src.c_str()) != 0) {
                problem_ = e.dst + ": " + QOR_FileErrorText(errno);
                return false;
            }
            if (replaces && (earlier.st_nlink > 1 || !SameOwner(e.src, e.dst))) {
                e.how = Entry::IN_PLACE;
                e.before = {earlier.st_dev, earlier.st_ino}; // the file a link leads to
            }
            e.freshSum = contentSum(e.src);
            entries_.push_back(e);
            return true;
        });
        if (rel.empty())
            std::stable_sort(entries_.begin(), entries_.end(), [](const Entry &a, const Entry &b) {
                return (a.how == Entry::IN_PLACE) != (b.how == Entry::IN_PLACE) ? a.how == Entry::IN_PLACE
                                                                                : a.rel < b.rel;
            });
        return listed;
    }

    /** Keeps a copy of the content of every file that will be written in place, under a name of `keep`. */
    bool keepEarlier() {
        for (Entry &e : entries_) {
            if (e.how != Entry::IN_PLACE)
                continue;
            const std::string kept = keep_ + "/.earlier-" + std::to_string(kept_.size());
            // The look comes before the copy: a writing during the copy changes the file from that look on.
            if (::stat(e.dst.c_str(), &e.planned) != 0 || !copyContent(e.dst, kept)) {
                problem_ = e.dst + ": " + QOR_FileErrorText(errno) + " (its earlier content could not be kept aside)";
                return false;
            }
            e.earlier = kept;
            kept_.push_back(kept);
        }
        return true;
    }

    /**
     * Records the move in the temporary folder (kJournal), synced, before anything moves: written whole under
     * another name first, so that a record found is a whole one.
     */
    bool record() {
        const std::string path = keep_ + "/" + kJournal;
        if (const int err = hook(path)) {
            errno = err;
            return false;
        }
        std::string text = std::string(kJournalForm) + '\0' + idText(idOf(keep_)) + '\0' + idText(idOf(to_, true)) +
                           '\0' + std::to_string(entries_.size()) + '\0';
        for (const Entry &e : entries_) {
            const std::string earlier = e.how == Entry::IN_PLACE ? e.earlier.substr(keep_.size() + 1) : "";
            for (const std::string &field : {std::to_string(e.how), e.rel, earlier, idText(e.fresh), idText(e.before),
                                             e.freshSum, std::to_string(e.freshSize), std::to_string(e.freshMtime)})
                text += field + '\0';
        }
        text += std::string(kJournalEnd) + '\0' + digestText(text) + '\0';
        const std::string whole = path + ".new";
        const int fd = ::open(whole.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0)
            return false;
        bool ok = true;
        for (size_t done = 0; ok && done < text.size();) {
            const ssize_t w = ::write(fd, text.data() + done, text.size() - done);
            ok = w > 0 || (w < 0 && errno == EINTR);
            done += w > 0 ? static_cast<size_t>(w) : 0;
        }
        ok = ok && ::fsync(fd) == 0;
        int err = errno;
        ok = ::close(fd) == 0 && ok;
        if (ok && ::rename(whole.c_str(), path.c_str()) != 0) {
            ok = false;
            err = errno;
        }
        if (!ok)
            ::unlink(whole.c_str());
        const int folder = ::open(keep_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (folder >= 0) {
            (void)::fsync(folder);
            ::close(folder);
        }
        errno = err;
        return ok;
    }

    /** Copies the content of the file `from` into a new file `to`, synced; false with errno set, nothing left. */
    static bool copyContent(const std::string &from, const std::string &to) {
        const int in = QOR_OpenRegularFd(from.c_str());
        if (in < 0)
            return false;
        const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        bool ok = out >= 0;
        char buf[65536];
        for (ssize_t n; ok && (n = ::read(in, buf, sizeof buf)) != 0;) {
            if (n < 0 && errno == EINTR)
                continue;
            for (ssize_t done = 0; ok && n > 0 && done < n;) {
                const ssize_t w = ::write(out, buf + done, static_cast<size_t>(n - done));
                ok = w > 0 || (w < 0 && errno == EINTR);
                done += w > 0 ? w : 0;
            }
            ok = ok && n > 0;
        }
        ok = ok && ::fsync(out) == 0;
        const int err = errno;
        ::close(in);
        if (out >= 0 && ::close(out) != 0)
            ok = false;
        if (!ok && out >= 0)
            ::unlink(to.c_str());
        errno = err;
        return ok;
    }

    /** Refuses an entry whose name shows another file than the one planned: another writer replaced it. */
    bool replacedMeanwhile(const Entry &e) {
        if (idOf(e.dst, e.how == Entry::IN_PLACE) == e.before)
            return false;
        problem_ = e.dst + ": another writing replaced it meanwhile";
        errno = ESTALE;
        return true;
    }

    /** Says that the file system of `dst` cannot do what a move over an earlier file needs. */
    bool cannotSwap(const Entry &e) {
        problem_ = e.dst + ": its file system cannot swap two names in one step (renameat2 takes no flags there), "
                           "which replacing a file needs: only files new there can move in";
        errno = EINVAL;
        return false;
    }

    bool moveOne(Entry &e) {
        if (const int err = hook(e.dst)) {
            errno = err;
            return false;
        }
        if (e.how == Entry::NEW) {
            // Nothing of that name may have come meanwhile: it is not replaced.
            if (renameNoReplace(e.src, e.dst) == 0)
                return true;
            if (errno == EEXIST)
                problem_ = e.dst + ": another writing made it meanwhile";
            return false;
        }
        if (replacedMeanwhile(e))
            return false;
        if (e.how == Entry::IN_PLACE) {
            const size_t i = static_cast<size_t>(&e - entries_.data());
            if (!note('w', i))
                return false;
            // The writing notes its cut as it comes, and its end once read back (noteStep).
            noting_ = this;
            notingEntry_ = i;
            norva_files::SetInPlaceNotes(noteStep);
            const bool copied = copyOver(e.src, e.dst);
            const int err = errno;
            norva_files::SetInPlaceNotes(nullptr);
            noting_ = nullptr;
            errno = err;
            if (!copied)
                return false;
            struct stat st {};
            if (::stat(e.dst.c_str(), &st) != 0)
                return false;
            // What proves the file this move's own writing while it is so (writtenByThisMove), as the note says.
            e.written = true;
            e.stamp[0] = st.st_size;
            e.stamp[1] = st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec;
            e.stamp[2] = st.st_ctim.tv_sec * 1000000000LL + st.st_ctim.tv_nsec;
            return note('d', i, e.stamp[0], e.stamp[1], e.stamp[2]);
        }
        // The earlier entry takes the new one's place in the temporary folder, in one step.
        if (::renameat2(AT_FDCWD, e.src.c_str(), AT_FDCWD, e.dst.c_str(), RENAME_EXCHANGE) != 0)
            return errno == EINVAL ? cannotSwap(e) : false;
        if (idOf(e.src) == e.before)
            return true;
        // Replaced between the look and the swap: the other writer's entry goes back to its place.
        (void)::renameat2(AT_FDCWD, e.src.c_str(), AT_FDCWD, e.dst.c_str(), RENAME_EXCHANGE);
        problem_ = e.dst + ": another writing replaced it meanwhile";
        errno = ESTALE;
        return false;
    }

    /**
     * True when the name `dst` shows the entry this move put there, unchanged since: the same file, of the size and
     * modification time it had (a writer of the same bytes since changes the time), with what it put there.
     */
    bool holdsOwn(const Entry &e) const {
        struct stat st {};
        if (copy_ || ::lstat(e.dst.c_str(), &st) != 0 || FileId{st.st_dev, st.st_ino} != e.fresh)
            return false;
        if (e.freshSize >= 0 && (!S_ISREG(st.st_mode) || st.st_size != e.freshSize ||
                                 st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec != e.freshMtime))
            return false;
        return sameSum(contentSum(e.dst), e.freshSum);
    }

    /** True when the name shows a regular file (a link is not followed). */
    static bool isRegular(const std::string &path) {
        struct stat st {};
        return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    }

    /**
     * Whether a file written in place still holds this move's own writing, as its notes say (noted as it went, or read
     * by readNotes from what a killed run left): written whole, the same file with the size, times and content it had
     * then; cut and not written whole (a kill, or a failure that could not put its earlier content back), the same
     * file holding the beginning of the new content. A file whose cut was never noted is not its own, whatever it
     * holds: its owner may have written it since the move copied its earlier content. A link at `dst` is followed
     * when `follow` (a failed move's own taking back, which reaches the file as its writing did).
     */
    bool writtenByThisMove(const Entry &e, bool follow) const {
        struct stat st {};
        if (copy_ || (follow ? ::stat(e.dst.c_str(), &st) : ::lstat(e.dst.c_str(), &st)) != 0 || !S_ISREG(st.st_mode) ||
            FileId{st.st_dev, st.st_ino} != e.before)
            return false;
        if (e.written)
            return st.st_size == e.stamp[0] && st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec == e.stamp[1] &&
                   st.st_ctim.tv_sec * 1000000000LL + st.st_ctim.tv_nsec == e.stamp[2] &&
                   sameSum(contentSum(e.dst, follow), e.freshSum);
        // Not cut yet when the kill came: what the file holds since is another writer's, whatever it is.
        return e.cut &&
               (isRegular(e.src) ? sameContent(e.dst, e.src, true) : sameSum(contentSum(e.dst, follow), e.freshSum));
    }

    /**
     * Takes back, the last first, every entry of the first `reached` that still holds what this move put there: the
     * move's own entry with its own content (a file written in place: the earlier file holding the new content, or
     * what a writing of it cut short left). `inFlight` is the entry whose move failed: its writing in place has said
     * what it left. An entry that another program changed since it arrived (wrote into it, replaced it) is left as it
     * is, and its earlier content, where it is not the same, kept beside it (keepBeside), since it may be its only
     * copy. The entries past `reached` are not looked at: what another writer gave those is theirs. Taking back what
     * a killed run left (recover_), a file written in place is its own only as its notes prove (writtenByThisMove);
     * one it never began to write is its owner's, and its copy goes; one whose taking back a second kill cut is put
     * back whole, and the copy of what it held then that the cut writing kept is named.
     */
    TakenBack takeBack(size_t reached, size_t inFlight) {
        TakenBack out;
        const auto add = [](std::string &list, const std::string &item) { list += (list.empty() ? "" : ", ") + item; };
        for (size_t i = std::min(reached, entries_.size()); i-- > 0;) {
            Entry &e = entries_[i];
            if (!e.blocked.empty()) {
                // One the move never reached (its new entry still in the run's folder, a file it never began to
                // write) is not the move's: only the others are named.
                const bool reachedIt = e.how == Entry::IN_PLACE ? e.writing || e.puttingBack : idOf(e.src) != e.fresh;
                if (reachedIt) {
                    forget(e.earlier); // it stays where it is, with the folder it lies in
                    add(out.failed, e.shown + " (" + e.blocked + ")");
                }
                continue;
            }
            std::string why;
            std::string earlier; // where the entry's earlier content lies, where it differs from what it holds now
            bool own = false;    // it holds what this move put there: taken back
            bool other = false;  // another program changed it since it arrived
            bool whole = false;  // a taking back of it that a kill cut had finished the file
            bool ok = true;
            if (e.how == Entry::NEW) {
                own = holdsOwn(e);
                other = !own && !copy_ && idOf(e.dst) == e.fresh;
                // Killed between the second name that a file system without renameat2's flags gives a new file and
                // the removal of its first: both names show it (a rename between them would do nothing).
                const bool twoNames = own && idOf(e.src) == e.fresh;
                if (own && (twoNames ? ::unlink(e.dst.c_str()) : ::rename(e.dst.c_str(), e.src.c_str())) != 0) {
                    ok = false;
                    why = std::strerror(errno);
                }
            } else if (e.how == Entry::RENAMED_OVER) {
                // Once swapped, the earlier entry lies under the new one's name; before, the new one is still there.
                const FileId there = idOf(e.src);
                if (there != FileId{} && there != e.fresh &&
                    (there == e.before || !sameSum(contentSum(e.src), e.freshSum)))
                    earlier = e.src;
                own = holdsOwn(e);
                struct stat st {};
                const bool link = recover_ && ::lstat(e.dst.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
                other = !own && !earlier.empty() && (link || !sameContent(e.dst, e.src));
                if (own && earlier.empty()) {
                    ok = false;
                    why = "its earlier content is not in " + show(from_);
                } else if (own && ::renameat2(AT_FDCWD, e.src.c_str(), AT_FDCWD, e.dst.c_str(), RENAME_EXCHANGE) != 0) {
                    ok = false;
                    why = std::strerror(errno);
                }
            } else if (e.earlier.empty() || ::access(e.earlier.c_str(), F_OK) != 0) {
                // No copy of its earlier content: nothing to put back.
            } else if (recover_ && !e.cut && !e.written && !e.puttingBack) {
                // Never written by the killed run (its cut never began): what it holds is its owner's; the copy goes.
            } else if (recover_ && isRegular(e.dst) && sameContent(e.dst, e.earlier)) {
                whole = e.puttingBack && idOf(e.dst) == e.before;
            } else if (recover_) {
                earlier = e.earlier;
                // A taking back cut by a kill left the beginning of the earlier content in the file.
                own = e.puttingBack
                          ? !copy_ && isRegular(e.dst) && idOf(e.dst) == e.before && sameContent(e.dst, e.earlier, true)
                          : writtenByThisMove(e, false);
                other = !own;
                if (own && !note('b', i)) {
                    ok = false;
                    why = std::strerror(errno);
                } else if (own) {
                    ok = putBackInPlace(e.earlier, e.dst, e.shown, &why, false);
                }
            } else if (!sameContent(e.dst, e.earlier)) {
                earlier = e.earlier;
                // Only the move's own writing is taken back, as its notes prove it. The entry whose writing failed
                // has said what it left: a file whose cut was never noted was not touched by it (what it holds is
                // its owner's, who may have written it since the move copied its earlier content), one that another
                // program wrote meanwhile holds that program's writing, and one cut holds what the failed writing
                // left, which the copy, checked against the file as the cut came, replaces. Any other entry was
                // written whole, and is the move's own only while unchanged since, even by a writer of the same
                // bytes (the same check as for what a killed run left).
                const bool named = !copy_ && idOf(e.dst, true) == e.before;
                own = i == inFlight ? named && e.cut && !othersWrote_ : writtenByThisMove(e, true);
                other = i == inFlight ? othersWrote_ : !own;
                if (own)
                    ok = putBackInPlace(e.earlier, e.dst, e.dst, &why, true);
            }
            if ((own && ok) || whole) {
                out.back++;
                if (recover_ && e.puttingBack)
                    nameKeptCopies(e, &out);
            } else if (own) {
                const std::string kept = keepBeside(earlier, e);
                add(out.failed,
                    e.shown + " (" + why + (kept.empty() ? "" : "; its earlier content is kept in " + kept) + ")");
            } else if (other && earlier.empty()) {
                add(out.changed, e.shown + " (new with that move)");
            } else if (other) {
                const std::string kept = keepBeside(earlier, e);
                add(kept != show(earlier) ? out.changed : out.failed,
                    e.shown + " (its earlier content is kept in " + kept + ")");
            }
        }
        dropKept();
        return out;
    }

    /** Adds to out->kept the copies that a taking back of `e` cut by a kill kept beside it of what it held then. */
    void nameKeptCopies(const Entry &e, TakenBack *out) const {
        const int fd = ::open(e.dst.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0)
            return;
        for (const norva_files::KeptCopy &k : norva_files::KeptCopiesOf(e.dst, fd))
            out->kept += (out->kept.empty() ? "" : ", ") + show(k.path) + " (of " + e.shown + ")";
        ::close(fd);
    }

    /**
     * Gives the file `dst`, written in place, the content kept in `copy` back, in place too; `name` is the file's
     * name, which the writing checks still shows it. A link at `dst` is followed only when `follow`.
     */
    static bool putBackInPlace(const std::string &copy, const std::string &dst, const std::string &name,
                               std::string *why, bool follow) {
        const int fresh = ::open(copy.c_str(), O_RDONLY | O_CLOEXEC);
        const int earlier =
            ::open(dst.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | (follow ? 0 : O_NOFOLLOW));
        int err = fresh < 0 || earlier < 0 ? errno : 0;
        if (err == 0) {
            norva_files::HeldSignals held(name);
            held.takesBack();
            err = norva_files::WriteInPlace(fresh, earlier, name, held, why);
            held.end();
        } else {
            *why = std::strerror(err);
        }
        if (fresh >= 0)
            ::close(fresh);
        if (earlier >= 0)
            ::close(earlier);
        return err == 0;
    }

    std::string nothingMoved() const { return "nothing was moved into " + to_ + ": it holds what it held before"; }

    /** What `to` holds after a failed move was taken back. */
    std::string said(const TakenBack &t) const {
        if (t.failed.empty() && t.changed.empty())
            return nothingMoved();
        std::string text = to_ + " holds a mix: ";
        if (!t.failed.empty())
            text += "these have the new content still: " + t.failed;
        if (!t.changed.empty())
            text +=
                std::string(t.failed.empty() ? "the files it moved in have their earlier content back, but "
                                             : "; and ") +
                "these, written or replaced by another program since the move began, stay as they are: " + t.changed;
        return text;
    }

    /** A kept entry that must stay (it holds what could not be put back). */
    void forget(const std::string &kept) { kept_.erase(std::remove(kept_.begin(), kept_.end(), kept), kept_.end()); }

    /**
     * Moves a kept entry that could not be put back out of the temporary folder, which goes, to beside `dst`
     * (".<name>.norva-earlier", numbered when taken); its path then, or where it was when it cannot move.
     */
    std::string keepBeside(const std::string &kept, const Entry &e) {
        if (kept.empty())
            return kept;
        forget(kept);
        const std::string &dst = e.dst;
        const size_t slash = dst.rfind('/');
        const std::string base = dst.substr(0, slash + 1) + "." + dst.substr(slash + 1) + ".norva-earlier";
        for (int n = 0; n < 100; n++) {
            const std::string name = n == 0 ? base : base + "-" + std::to_string(n);
            if (renameNoReplace(kept, name) == 0)
                return show(name);
            if (errno != EEXIST)
                break;
        }
        return show(kept);
    }

    void dropKept() {
        for (const std::string &k : kept_)
            ::unlink(k.c_str());
        kept_.clear();
    }

    std::string from_, to_, keep_;
    std::vector<Entry> entries_;
    /** The copies under `keep_` of files written in place, removed at the end. */
    std::vector<std::string> kept_;
    std::string problem_;
    /** The entry whose move failed was written by another program during its writing in place. */
    bool othersWrote_ = false;
    /** Taking back a record found in a copy of the folder it was made in: no entry there is the move's own. */
    bool copy_ = false;
    /** Taking back what a killed run left (Recover): nothing is followed, and each entry's own is proved by notes. */
    bool recover_ = false;
    /** The folders opened by folderBelow: by base descriptor and path, their paths through their descriptors. */
    std::vector<std::pair<std::string, std::string>> folders_;
    /** Those paths, with the names messages give them. */
    std::vector<std::pair<std::string, std::string>> shown_;
    std::vector<int> fds_;
};

} // namespace

bool MoveInto(const std::string &from, const std::string &to, const std::string &keep, std::string *why,
              std::string *left) {
    MoveIn move(from, to, keep);
    return move.run(why, left);
}

int LockFolder(const std::string &dir, std::string *why) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        *why = dir + ": " + QOR_FileErrorText(errno);
        return -1;
    }
    static constexpr int kPollMs = 50, kSayAfterMs = 1000, kGiveUpMs = 300 * 1000;
    bool said = false;
    for (int waited = 0;; waited += kPollMs) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0)
            return fd;
        const int err = errno;
        std::string problem;
        if (err != EWOULDBLOCK && err != EINTR)
            problem = QOR_FileErrorText(err);
        else if (const int s = norva_files::StopRequested())
            problem = "stopped by " + SignalName(s) + " while waiting for another run moving its files into it";
        else if (waited >= kGiveUpMs)
            problem = "another run moving its files into it held it for " + std::to_string(kGiveUpMs / 1000) + " s";
        if (!problem.empty()) {
            ::close(fd);
            *why = dir + ": " + problem;
            errno = err == EWOULDBLOCK ? (waited >= kGiveUpMs ? ETIMEDOUT : EINTR) : err;
            return -1;
        }
        if (waited == 0) {
            if (void (*hook)(const std::string &) = g_folderBusyHook.load())
                hook(dir);
        }
        if (!said && waited >= kSayAfterMs) {
            std::fprintf(stderr, "waiting for another run moving its files into %s to end ...\n", dir.c_str());
            said = true;
        }
        const struct timespec pause = {0, kPollMs * 1000000L};
        ::nanosleep(&pause, nullptr);
    }
}

namespace {

/**
 * Removes a leftover folder that holds nothing needed, its entry `last` (what says what the leftover is: its record)
 * after all the others, so that one that cannot be removed whole still says what it is to the next run. True when it
 * is gone; else *stays names what is left in it and why (a folder this user may not empty, say).
 */
bool removeLeftover(const std::string &left, const char *last, std::string *stays) {
    std::vector<std::string> names;
    forEachEntry(left, [&](const std::string &name) {
        if (last == nullptr || name != last)
            names.push_back(name);
        return true;
    });
    std::string held;
    for (const std::string &name : names) {
        const std::string path = left + "/" + name;
        if (RemoveTree(path))
            continue;
        // What stops the removal: a folder this user may not write, or what lies further down.
        const int err = ::access(path.c_str(), W_OK | X_OK) != 0 ? errno : ENOTEMPTY;
        held += (held.empty() ? "" : ", ") + path + " (" + QOR_FileErrorText(err) + ")";
    }
    if (held.empty() && (last == nullptr || ::unlink((left + "/" + last).c_str()) == 0 || errno == ENOENT) &&
        (::rmdir(left.c_str()) == 0 || errno == ENOENT))
        return true;
    const int err = errno;
    *stays = held.empty() ? left + " (" + QOR_FileErrorText(err) + ")" : held;
    return false;
}

} // namespace

/**
 * What runs of `tool` that were killed left inside `dir` ("<tool>-unfinished-XXXXXX" folders of this user that no
 * run holds), each said on standard error in a line true to when the run was killed. One killed before its record
 * of the move was whole (kJournal) moved nothing: it holds its own files and copies of files still in place, and
 * goes; so does one killed once all its files had arrived (kMoved). One killed while it moved its files in has what
 * still holds its files taken back (see MoveIn::Recover), what another program changed since left with its earlier
 * content beside it, and goes, or stays, named, where something could not be taken back or kept. One whose record
 * cannot be trusted (it does not read whole, names what is not its own, or was made for another folder) stays as it
 * is, named, with what the user can do: it may hold the only copy of the earlier files. A folder that goes but cannot
 * be removed whole (a folder in it this user may not empty) is named with what stays and why, its record removed last
 * (kMoved, or kTakenBack, which the record of a move taken back becomes first), so that the runs after still say
 * what it is (removeLeftover).
 */
void RecoverLeftovers(const std::string &dir, const std::string &tool) {
    const std::string prefix = tool + "-unfinished-";
    const int dirFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0)
        return;
    std::vector<std::string> names;
    forEachEntry(dir, [&](const std::string &name) {
        if (name.size() == prefix.size() + 6 && name.compare(0, prefix.size(), prefix) == 0)
            names.push_back(name);
        return true;
    });
    const auto has = [](int fd, const char *name) {
        struct stat st {};
        return ::fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0;
    };
    for (const std::string &name : names) {
        const std::string left = dir + "/" + name;
        const int fd = ::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        struct stat st {};
        // A run that is alive holds its folder (see OutputFolder::create).
        if (fd < 0 || ::fstat(fd, &st) != 0 || st.st_uid != ::geteuid() || ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            if (fd >= 0)
                ::close(fd);
            continue;
        }
        std::string why;
        // What a folder that holds nothing needed could not be rid of (a folder of another file system, one it may
        // not empty) is said as it is, in a line of its own after the one that says what the folder is, and what
        // says what it is (its record) stays in it for the runs after.
        std::string stays;
        const auto removed = [&](const char *last) {
            return removeLeftover(left, last, &stays) ? "removed" : "could not remove all of";
        };
        const auto sayStays = [&] {
            if (!stays.empty())
                std::fprintf(stderr,
                             "%s: %s stays, holding what could not be removed: %s; nothing in it is needed: remove it "
                             "yourself\n",
                             tool.c_str(), left.c_str(), stays.c_str());
        };
        if (has(fd, kMoved)) {
            const char *done = removed(kMoved);
            std::fprintf(stderr, "%s: %s %s, which a run killed after it had moved all its files in left\n",
                         tool.c_str(), done, left.c_str());
        } else if (has(fd, kTakenBack)) {
            const char *done = removed(kTakenBack);
            std::fprintf(stderr,
                         "%s: %s %s, which a run killed while it moved its files in left, and whose files an earlier "
                         "run took back\n",
                         tool.c_str(), done, left.c_str());
        } else if (!has(fd, kJournal)) {
            const char *done = removed(nullptr);
            std::fprintf(stderr, "%s: %s %s, which a run killed before it moved its files in left\n", tool.c_str(),
                         done, left.c_str());
        } else if (const int lock = LockFolder(dir, &why); lock < 0) {
            std::fprintf(stderr,
                         "%s: %s was left by a run killed while it moved its files in, and cannot be taken back now "
                         "(%s): it is left as it is\n",
                         tool.c_str(), left.c_str(), why.c_str());
        } else {
            bool copy = false;
            const TakenBack t = MoveIn::Recover(dirFd, dir, fd, left, &copy);
            const std::string stay = "these are no longer as it left them and stay as they are: " + t.changed;
            const std::string kept =
                t.kept.empty() ? "" : "; what the file held when a taking back of it was killed is kept in " + t.kept;
            if (!t.untrusted.empty()) {
                // Nothing in the folder is touched: the leftover may hold the only copy of the earlier files.
                std::fprintf(stderr,
                             "%s: %s was left by a run killed while it moved its files into %s, and nothing is taken "
                             "back: %s. It is left as it is, since it may hold the only copy of the earlier content "
                             "of the files that run moved in: look at what it holds, put back what you need, then "
                             "remove it\n",
                             tool.c_str(), left.c_str(), dir.c_str(), t.untrusted.c_str());
            } else if (!t.failed.empty()) {
                std::fprintf(stderr,
                             "%s: a run killed while it moved its files into %s left them a mix, not all taken back: "
                             "%s%s%s%s; its record and files stay in %s\n",
                             tool.c_str(), dir.c_str(), t.failed.c_str(), t.changed.empty() ? "" : "; ",
                             t.changed.empty() ? "" : stay.c_str(), kept.c_str(), left.c_str());
            } else {
                // Taken back: the record says so from here, and is the last to go.
                const bool marked = ::renameat(fd, kJournal, fd, kTakenBack) == 0;
                const char *done = removed(marked ? kTakenBack : kJournal);
                if (copy && t.changed.empty())
                    std::fprintf(stderr, "%s: %s %s, a copy of what a run killed while it moved its files in left\n",
                                 tool.c_str(), done, left.c_str());
                else if (copy)
                    std::fprintf(stderr,
                                 "%s: %s is a copy of a folder that a run was killed in while it moved its files in: "
                                 "nothing there is its own, and nothing is put back; %s\n",
                                 tool.c_str(), dir.c_str(), stay.c_str());
                else if (t.back == 0 && t.changed.empty())
                    std::fprintf(stderr, "%s: %s %s, which a run killed before it moved its files in left\n",
                                 tool.c_str(), done, left.c_str());
                else if (t.changed.empty())
                    std::fprintf(stderr,
                                 "%s: a run killed while it moved its files into %s had moved some of them: they have "
                                 "their earlier content back%s\n",
                                 tool.c_str(), dir.c_str(), kept.c_str());
                else
                    std::fprintf(stderr, "%s: a run killed while it moved its files into %s left them a mix: %s%s%s\n",
                                 tool.c_str(), dir.c_str(),
                                 t.back > 0 ? "those it had moved have their earlier content back, but " : "",
                                 stay.c_str(), kept.c_str());
            }
            ::close(lock);
        }
        sayStays();
        ::close(fd);
    }
    ::close(dirFd);
}

} // namespace norva_tools
