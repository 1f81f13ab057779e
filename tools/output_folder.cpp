#include "output_folder.h"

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
#include <ftw.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#include "norvacommon/in_place_write.h"
#include "norvacommon/regular_file.h"

namespace norva_tools {

void FailWritesAtFileSizeLimit() { std::signal(SIGXFSZ, SIG_IGN); }

namespace {
std::atomic<int (*)(const std::string &)> g_moveInHook{nullptr};
std::atomic<void (*)(const std::string &)> g_folderBusyHook{nullptr};
} // namespace

void SetMoveInHook(int (*hook)(const std::string &dst)) { g_moveInHook.store(hook); }

void SetFolderBusyHook(void (*hook)(const std::string &folder)) { g_folderBusyHook.store(hook); }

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

/** Removes the folder and all it holds, as far as it can. */
void removeTree(const std::string &dir) {
    ::nftw(
        dir.c_str(),
        [](const char *path, const struct stat *, int, struct FTW *) {
            ::remove(path);
            return 0;
        },
        16, FTW_DEPTH | FTW_PHYS);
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
 * Whether what the folder `from` holds can be moved into the folder `to` (see MoveIn) without stopping halfway:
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

/**
 * What an entry holds, as a text that changes when anything in it changes: a regular file's size and a digest of its
 * bytes, a folder's names with what each holds, a link's target. "?" where it cannot be read (see sameSum); a link is
 * followed when `follow`.
 */
std::string contentSum(const std::string &path, bool follow = false) {
    struct stat st {};
    if ((follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0)
        return "?";
    std::uint64_t digest = 14695981039346656037ULL; // FNV-1a, 64 bits
    const auto add = [&digest](const char *p, size_t n) {
        for (size_t i = 0; i < n; i++)
            digest = (digest ^ static_cast<unsigned char>(p[i])) * 1099511628211ULL;
    };
    char kind = 'f';
    if (S_ISREG(st.st_mode)) {
        const int fd = QOR_OpenRegularFd(path.c_str());
        if (fd < 0)
            return "?";
        char buf[65536];
        ssize_t n;
        while ((n = ::read(fd, buf, sizeof buf)) != 0) {
            if (n < 0 && errno != EINTR)
                break;
            add(buf, n > 0 ? static_cast<size_t>(n) : 0);
        }
        ::close(fd);
        if (n < 0)
            return "?";
    } else if (S_ISDIR(st.st_mode)) {
        kind = 'd';
        std::vector<std::string> names;
        if (!forEachEntry(path, [&](const std::string &name) {
                names.push_back(name);
                return true;
            }))
            return "?";
        std::sort(names.begin(), names.end());
        for (const std::string &name : names) {
            const std::string line = name + '\0' + contentSum(path + "/" + name) + '\0';
            add(line.data(), line.size());
        }
    } else if (S_ISLNK(st.st_mode)) {
        kind = 'l';
        char target[PATH_MAX];
        const ssize_t n = ::readlink(path.c_str(), target, sizeof target);
        if (n < 0)
            return "?";
        add(target, static_cast<size_t>(n));
    } else {
        return "?";
    }
    char text[64];
    std::snprintf(text, sizeof text, "%c%llu:%016llx", kind,
                  static_cast<unsigned long long>(S_ISREG(st.st_mode) ? st.st_size : 0),
                  static_cast<unsigned long long>(digest));
    return text;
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
};

/** The record of a move in progress, in the temporary folder: what a run killed meanwhile leaves to take back. */
constexpr char kJournal[] = ".norva-move-in";
/** What the record becomes once every entry has arrived: a run killed from then on leaves nothing to take back. */
constexpr char kMoved[] = ".norva-moved-in";
/** The first field of the record in the form that carries what each new entry holds. */
constexpr char kJournalForm[] = "norva-move-in 2";

/** What taking back a move found. */
struct TakenBack {
    /** Entries that held what the move put there and have their earlier content back. */
    int back = 0;
    /** Entries changed since they arrived (written, replaced): left as they are, where their earlier content is. */
    std::string changed;
    /** Entries that could not be taken back: they hold the new content still, where their earlier content is. */
    std::string failed;
};

/**
 * Moves what a folder holds into another as one change: every entry arrives, or none does. A folder that exists in
 * both is merged in turn; any other entry replaces the one of its name, whose permission bits, ACL, owner and group
 * it takes first (replacing a file does not change who may use it); a file whose owner and group the process cannot
 * give, or with a second hard link, gets the new content instead (written in place), after a copy of its content is
 * kept in the temporary folder. The files written in place go first (what fails most: space, a file-size limit, a
 * lock held too long, the file replaced meanwhile, a stop), then the others in the order of their names, each swapped
 * with its earlier entry in one step. Before the first moves, the move is recorded in the temporary folder (kJournal,
 * with what each new entry holds), so that what a kill leaves can be taken back by the next run (Recover); once all
 * arrived, the record is renamed kMoved. An entry whose name shows another file than the one planned (another writer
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
        if (problem_.empty())
            problem_ = entries_[done].dst + ": " + QOR_FileErrorText(err);
        *why = problem_;
        *left = said(takeBack(done + 1, done));
        errno = err;
        return false;
    }

    /**
     * Takes back the move recorded in the folder `from` (kJournal) that a killed run left inside `to` (see takeBack);
     * *copy set when `from` is not the folder the record was made in (a copy of the folder, `cp -a`): then nothing is
     * the killed run's own, and nothing is put back.
     */
    static TakenBack Recover(const std::string &from, const std::string &to, bool *copy) {
        TakenBack out;
        MoveIn move(from, to, from);
        std::FILE *f = QOR_OpenRegularFile((from + "/" + kJournal).c_str(), "rb");
        if (f == nullptr) {
            out.failed = "the record of the move in " + from + " cannot be read: " + QOR_FileErrorText(errno);
            return out;
        }
        std::vector<std::string> fields;
        std::string field;
        for (int c; (c = std::fgetc(f)) != EOF;) {
            if (c != '\0') {
                field.push_back(static_cast<char>(c));
                continue;
            }
            fields.push_back(field);
            field.clear();
        }
        std::fclose(f);
        // A record of an earlier form carries no content: nothing in it can be told to be the killed run's own.
        size_t i = 0;
        if (fields.size() >= 2 && fields[0] == kJournalForm) {
            move.copy_ = readId(fields[1]) != idOf(from);
            i = 2;
        }
        *copy = move.copy_;
        for (; i + 6 <= fields.size(); i += 6) {
            Entry e;
            e.how = static_cast<Entry::How>(std::atoi(fields[i].c_str()));
            e.rel = fields[i + 1];
            e.src = from + "/" + e.rel;
            e.dst = to + "/" + e.rel;
            e.earlier = fields[i + 2].empty() ? "" : from + "/" + fields[i + 2];
            e.fresh = readId(fields[i + 3]);
            e.before = readId(fields[i + 4]);
            e.freshSum = fields[i + 5] == "swapped" ? "" : fields[i + 5];
            if (e.how == Entry::IN_PLACE && !e.earlier.empty())
                move.kept_.push_back(e.earlier);
            move.entries_.push_back(e);
        }
        return move.takeBack(move.entries_.size(), move.entries_.size());
    }

private:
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
            if (replaces && (earlier.st_nlink > 1 || !sameOwner(e.src, e.dst))) {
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
            if (!copyContent(e.dst, kept)) {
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
        std::string text = std::string(kJournalForm) + '\0' + idText(idOf(keep_)) + '\0';
        for (const Entry &e : entries_) {
            const std::string earlier = e.how == Entry::IN_PLACE ? e.earlier.substr(keep_.size() + 1) : "";
            for (const std::string &field :
                 {std::to_string(e.how), e.rel, earlier, idText(e.fresh), idText(e.before), e.freshSum})
                text += field + '\0';
        }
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
        if (e.how == Entry::IN_PLACE)
            return copyOver(e.src, e.dst);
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

    /** True when the name `dst` shows the entry this move put there, with what it put there. */
    bool holdsOwn(const Entry &e) const {
        return !copy_ && idOf(e.dst) == e.fresh && sameSum(contentSum(e.dst), e.freshSum);
    }

    /**
     * Takes back, the last first, every entry of the first `reached` that still holds what this move put there: the
     * move's own entry with its own content (a file written in place: the earlier file holding the new content, or
     * what a writing of it cut short left). `inFlight` is the entry whose move failed: its writing in place has said
     * what it left. An entry that another program changed since it arrived (wrote into it, replaced it) is left as it
     * is, and its earlier content, where it is not the same, kept beside it (keepBeside), since it may be its only
     * copy. The entries past `reached` are not looked at: what another writer gave those is theirs.
     */
    TakenBack takeBack(size_t reached, size_t inFlight) {
        TakenBack out;
        const auto add = [](std::string &list, const std::string &item) { list += (list.empty() ? "" : ", ") + item; };
        for (size_t i = std::min(reached, entries_.size()); i-- > 0;) {
            Entry &e = entries_[i];
            std::string why;
            std::string earlier; // where the entry's earlier content lies, where it differs from what it holds now
            bool own = false;    // it holds what this move put there: taken back
            bool other = false;  // another program changed it since it arrived
            bool ok = true;
            if (e.how == Entry::NEW) {
                own = holdsOwn(e);
                other = !own && !copy_ && idOf(e.dst) == e.fresh;
                if (own && ::rename(e.dst.c_str(), e.src.c_str()) != 0) {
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
                other = !own && !earlier.empty() && !sameContent(e.dst, e.src);
                if (own && earlier.empty()) {
                    ok = false;
                    why = "its earlier content is not in " + from_;
                } else if (own && ::renameat2(AT_FDCWD, e.src.c_str(), AT_FDCWD, e.dst.c_str(), RENAME_EXCHANGE) != 0) {
                    ok = false;
                    why = std::strerror(errno);
                }
            } else if (!e.earlier.empty() && ::access(e.earlier.c_str(), F_OK) == 0 && !sameContent(e.dst, e.earlier)) {
                earlier = e.earlier;
                const bool named = !copy_ && idOf(e.dst, true) == e.before;
                if (i == inFlight) {
                    // Its writing has said what it left: a file that another writing replaced got nothing.
                    own = named;
                } else {
                    // A writing of it that a kill cut short left the beginning of the new content, the new one still
                    // beside; a whole one, the new content.
                    own = named && (::access(e.src.c_str(), F_OK) == 0 ? sameContent(e.dst, e.src, true)
                                                                       : sameSum(contentSum(e.dst, true), e.freshSum));
                    other = !own;
                }
                if (own)
                    ok = putBackInPlace(e.earlier, e.dst, &why);
            }
            if (own && ok) {
                out.back++;
            } else if (own) {
                const std::string kept = keepBeside(earlier, e.dst);
                add(out.failed,
                    e.dst + " (" + why + (kept.empty() ? "" : "; its earlier content is kept in " + kept) + ")");
            } else if (other && earlier.empty()) {
                add(out.changed, e.dst + " (new with that move)");
            } else if (other) {
                const std::string kept = keepBeside(earlier, e.dst);
                add(kept != earlier ? out.changed : out.failed,
                    e.dst + " (its earlier content is kept in " + kept + ")");
            }
        }
        dropKept();
        return out;
    }

    /** Gives the file `dst`, written in place, the content kept in `copy` back, in place too. */
    static bool putBackInPlace(const std::string &copy, const std::string &dst, std::string *why) {
        const int fresh = ::open(copy.c_str(), O_RDONLY | O_CLOEXEC);
        const int earlier = ::open(dst.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
        int err = fresh < 0 || earlier < 0 ? errno : 0;
        if (err == 0) {
            norva_files::HeldSignals held(dst);
            held.takesBack();
            err = norva_files::WriteInPlace(fresh, earlier, dst, held, why);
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
            text += std::string(t.failed.empty() ? "the files it moved in have their earlier content back, but "
                                                 : "; and ") +
                    "these, changed by another program since they arrived, stay as they are: " + t.changed;
        return text;
    }

    /** A kept entry that must stay (it holds what could not be put back). */
    void forget(const std::string &kept) { kept_.erase(std::remove(kept_.begin(), kept_.end(), kept), kept_.end()); }

    /**
     * Moves a kept entry that could not be put back out of the temporary folder, which goes, to beside `dst`
     * (".<name>.norva-earlier", numbered when taken); its path then, or where it was when it cannot move.
     */
    std::string keepBeside(const std::string &kept, const std::string &dst) {
        if (kept.empty())
            return kept;
        forget(kept);
        const size_t slash = dst.rfind('/');
        const std::string base = dst.substr(0, slash + 1) + "." + dst.substr(slash + 1) + ".norva-earlier";
        for (int n = 0; n < 100; n++) {
            const std::string name = n == 0 ? base : base + "-" + std::to_string(n);
            if (renameNoReplace(kept, name) == 0)
                return name;
            if (errno != EEXIST)
                break;
        }
        return kept;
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
    /** Taking back a record found in a copy of the folder it was made in: no entry there is the move's own. */
    bool copy_ = false;
};

/**
 * The lock of a folder that runs add files to: one move into it at a time (and the taking back of what a killed one
 * left), so that two runs never mix their files. A `flock` of the folder, which readers of its files never take. The
 * wait says what it waits for after a second, ends on a stop (norva_files::RequestStop) and gives up after 300 s, as
 * a writing in place waits for another. The folder open and locked, or -1 with the reason in *why.
 */
int lockFolder(const std::string &dir, std::string *why) {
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

/**
 * What runs of `tool` that were killed left inside `dir` ("<tool>-unfinished-XXXXXX" folders of this user that no
 * run holds), each said on standard error in a line true to when the run was killed. One killed before its record
 * of the move was whole (kJournal) moved nothing: it holds its own files and copies of files still in place, and
 * goes; so does one killed once all its files had arrived (kMoved). One killed while it moved its files in has what
 * still holds its files taken back (see MoveIn::Recover), what another program changed since left with its earlier
 * content beside it, and goes, or stays, named, where something could not be taken back or kept.
 */
void recoverLeftovers(const std::string &dir, const std::string &tool) {
    const std::string prefix = tool + "-unfinished-";
    std::vector<std::string> names;
    forEachEntry(dir, [&](const std::string &name) {
        if (name.size() == prefix.size() + 6 && name.compare(0, prefix.size(), prefix) == 0)
            names.push_back(name);
        return true;
    });
    for (const std::string &name : names) {
        const std::string left = dir + "/" + name;
        const int fd = ::open(left.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        struct stat st {};
        // A run that is alive holds its folder (see OutputFolder::create).
        if (fd < 0 || ::fstat(fd, &st) != 0 || st.st_uid != ::geteuid() || ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            if (fd >= 0)
                ::close(fd);
            continue;
        }
        std::string why;
        if (::access((left + "/" + kMoved).c_str(), F_OK) == 0) {
            removeTree(left);
            std::fprintf(stderr, "%s: removed %s, which a run killed after it had moved all its files in left\n",
                         tool.c_str(), left.c_str());
        } else if (::access((left + "/" + kJournal).c_str(), F_OK) != 0) {
            removeTree(left);
            std::fprintf(stderr, "%s: removed %s, which a run killed before it moved its files in left\n", tool.c_str(),
                         left.c_str());
        } else if (const int lock = lockFolder(dir, &why); lock < 0) {
            std::fprintf(stderr,
                         "%s: %s was left by a run killed while it moved its files in, and cannot be taken back now "
                         "(%s): it is left as it is\n",
                         tool.c_str(), left.c_str(), why.c_str());
        } else {
            bool copy = false;
            const TakenBack t = MoveIn::Recover(left, dir, &copy);
            const std::string stay = "these are no longer as it left them and stay as they are: " + t.changed;
            if (!t.failed.empty()) {
                std::fprintf(stderr,
                             "%s: a run killed while it moved its files into %s left them a mix, not all taken back: "
                             "%s%s%s; its record and files stay in %s\n",
                             tool.c_str(), dir.c_str(), t.failed.c_str(), t.changed.empty() ? "" : "; ",
                             t.changed.empty() ? "" : stay.c_str(), left.c_str());
            } else {
                removeTree(left);
                if (copy && t.changed.empty())
                    std::fprintf(stderr,
                                 "%s: removed %s, a copy of what a run killed while it moved its files in left\n",
                                 tool.c_str(), left.c_str());
                else if (copy)
                    std::fprintf(stderr,
                                 "%s: %s is a copy of a folder that a run was killed in while it moved its files in: "
                                 "nothing there is its own, and nothing is put back; %s\n",
                                 tool.c_str(), dir.c_str(), stay.c_str());
                else if (t.back == 0 && t.changed.empty())
                    std::fprintf(stderr, "%s: removed %s, which a run killed before it moved its files in left\n",
                                 tool.c_str(), left.c_str());
                else if (t.changed.empty())
                    std::fprintf(stderr,
                                 "%s: a run killed while it moved its files into %s had moved some of them: they have "
                                 "their earlier content back\n",
                                 tool.c_str(), dir.c_str());
                else
                    std::fprintf(stderr, "%s: a run killed while it moved its files into %s left them a mix: %s%s\n",
                                 tool.c_str(), dir.c_str(),
                                 t.back > 0 ? "those it had moved have their earlier content back, but " : "",
                                 stay.c_str());
            }
            ::close(lock);
        }
        ::close(fd);
    }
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
        recoverLeftovers(path_, tool_);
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
    // Held while the run lasts: a folder no run holds is what a killed one left (see recoverLeftovers), which another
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
    // One run moves its files into a folder at a time: two never mix theirs.
    int lock = -1;
    if (inside_ && (lock = lockFolder(path_, why)) < 0) {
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
    if (inside_ && !canMoveInto(temp_, path_, &where)) {
        *why = where + ": " + QOR_FileErrorText(errno);
        left_ = "nothing was moved into " + path_ + ": it holds what it held before";
        *why += "; " + left_;
        discard();
        return false;
    }
    // An empty folder whose owner and group the output could not take is kept and filled instead: replacing it
    // must not change who owns it.
    const bool fill = inside_ || (replaces_ && !sameOwner(temp_, path_));
    if (fill) {
        MoveIn move(temp_, path_, temp_);
        std::string reason;
        if (!move.run(&reason, &left_)) {
            *why = reason + "; " + left_;
            discard();
            return false;
        }
        if (::rmdir(temp_.c_str()) != 0)
            removeTree(temp_);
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
            removeTree(where);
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
