// Writing a file in place: the kept copy, the lock among writers, the signals held while the file is cut (see
// norvacommon/in_place_write.h).
#include "norvacommon/in_place_write.h"

#include "file_parts.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <atomic>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

namespace norva_files {

namespace {

/** What ends the name of the earlier content kept beside a file written in place. */
constexpr char kKeptSuffix[] = ".norva-kept";
/** What the second form of a kept copy's name adds to the file's: the dot, ".<six letters>" and the suffix. */
constexpr size_t kKeptNameExtra = 1 + 6 + sizeof kKeptSuffix - 1;

/** The first signal noted while signals are held; 0 while none has. */
volatile sig_atomic_t g_held = 0;
/** Set once the file is cut: a held signal is acknowledged from then on (once: g_acknowledged). */
volatile sig_atomic_t g_cut = 0;
std::atomic<int> g_acknowledged{0}; // a handler and a program's stop thread may both come
/** The acknowledgement, made before any signal is held: the handler only writes it. */
char g_ack[PATH_MAX + 64];
size_t g_ackLength = 0;
/** The file the held signals' writing is of (under heldMutex); a plain array, as nothing may be destroyed at exit. */
char g_target[PATH_MAX + 1];
struct sigaction g_saved[NSIG];
bool g_installed[NSIG];
/** The stop a program that takes its signals itself gave (RequestStop); 0 while none. Lock-free, for a handler. */
std::atomic<int> g_requested{0};
static_assert(std::atomic<int>::is_always_lock_free, "RequestStop is called from signal handlers");
/** The test's hook of the steps of a writing in place (SetInPlaceStepHook). */
std::atomic<void (*)(InPlaceStep)> g_stepHook{nullptr};
std::atomic<int (*)(InPlaceStep, int)> g_notes{nullptr};

/** Calls the program's note of a writing's step (SetInPlaceNotes): 0, or the errno it returned. */
int noteStep(InPlaceStep s, int file) {
    int (*note)(InPlaceStep, int) = g_notes.load();
    return note != nullptr ? note(s, file) : 0;
}

void step(InPlaceStep s) {
    if (void (*hook)(InPlaceStep) = g_stepHook.load())
        hook(s);
}

/**
 * What the kept copy's mark adds to the file's identity when the copy holds what an interrupted writing left in the
 * file (KeptCopy::LEFT_BY_INTERRUPTED); a copy of the file's whole earlier content carries the identity alone.
 */
constexpr char kLeftByInterrupted[] = ":left-by-interrupted";

void acknowledge() {
    if (g_acknowledged.exchange(1) == 0) {
        // The user's message, not a log line: written from the handler, which may only call write.
        if (::write(STDERR_FILENO, g_ack, g_ackLength) < 0) {
        }
    }
}

extern "C" void noteHeldSignal(int s) {
    const int err = errno;
    if (g_held == 0)
        g_held = s;
    if (g_cut != 0)
        acknowledge();
    errno = err;
}

std::mutex &heldMutex() {
    static std::mutex m;
    return m;
}

/** The device and inode of a file, as its kept copies carry them (kKeptMark). */
std::string identityOf(const struct stat &st) {
    return std::to_string(static_cast<unsigned long long>(st.st_dev)) + ":" +
           std::to_string(static_cast<unsigned long long>(st.st_ino));
}

/** A name for a kept copy of target: the first form, or the second with letters of its own. */
std::string keptNameTry(const std::string &target, int attempt) {
    if (attempt == 0)
        return KeptName(target);
    return folderOf(target) + "/." + fittedName(namePart(target), kKeptNameExtra) + "." + randomLetters() + kKeptSuffix;
}

/**
 * Gives the kept copy (open as `to`) who may read the earlier file (open as `from`, status st): its group where the
 * process may give it, and its access ACL (or the entries its mode stands for) with an entry of its own for the
 * file's owner and one for its group where the copy has another owner or group, every entry held to what it let
 * through before (the mask is widened only for the owner's entry). Where the file system keeps no ACL, the mode
 * alone. The copy stays its writer's.
 */
void giveKeptAccess(int from, const struct stat &st, int to) {
    (void)giveOwner(st, to);
    (void)copyAccessAttribute(from, to, "system.nfs4_acl");
    struct stat now {};
    if (::fstat(to, &now) != 0)
        return;
    std::vector<AclEntry> entries;
    if (!readAcl(from, "system.posix_acl_access", entries))
        entries = aclOfMode(st.st_mode);
    uint16_t mask = 7, ownerPerm = 0, groupPerm = 0, otherPerm = 0;
    for (const AclEntry &e : entries) {
        if (e.tag == kAclMask)
            mask = e.perm;
        else if (e.tag == kAclUserObj)
            ownerPerm = e.perm;
        else if (e.tag == kAclOther)
            otherPerm = e.perm;
    }
    std::vector<AclEntry> kept;
    for (AclEntry e : entries) {
        if (e.tag == kAclMask || (e.tag == kAclUser && e.id == st.st_uid && now.st_uid != st.st_uid) ||
            (e.tag == kAclGroup && e.id == st.st_gid && now.st_gid != st.st_gid))
            continue;
        if (e.tag == kAclUser || e.tag == kAclGroupObj || e.tag == kAclGroup)
            e.perm &= mask; // what the entry let through
        if (e.tag == kAclGroupObj) {
            groupPerm = e.perm;
            if (now.st_gid != st.st_gid)
                e.perm = otherPerm; // the copy's group is another: its members get what others get
        }
        kept.push_back(e);
    }
    if (now.st_uid != st.st_uid)
        kept.push_back({kAclUser, ownerPerm, static_cast<uint32_t>(st.st_uid)});
    if (now.st_gid != st.st_gid)
        kept.push_back({kAclGroup, groupPerm, static_cast<uint32_t>(st.st_gid)});
    uint16_t widest = 0;
    bool named = false;
    for (const AclEntry &e : kept) {
        if (e.tag == kAclUser || e.tag == kAclGroup)
            named = true;
        if (e.tag == kAclUser || e.tag == kAclGroupObj || e.tag == kAclGroup)
            widest |= e.perm;
    }
    if (named)
        kept.push_back({kAclMask, widest, 0xffffffffu});
    if (writeAccessAcl(to, kept) != 0)
        (void)::fchmod(to, st.st_mode & 0777);
}

/**
 * Gives the copy (open as `copy`, complete and synced; a named temporary `named` or unnamed) a kept copy's name that
 * nothing has yet: the first form, else one with letters of its own; nothing there is replaced or followed. The
 * name, or "" with errno set.
 */
std::string publishKept(int copy, const std::string &named, const std::string &target) {
    const std::string self = "/proc/self/fd/" + std::to_string(copy);
    for (int attempt = 0; attempt < 100; attempt++) {
        const std::string name = keptNameTry(target, attempt);
        int err = 0;
        if (named.empty()) {
            err = ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0 ? 0 : errno;
            if (err == ENOENT && ::access("/proc/self/fd", F_OK) != 0)
                err = ::linkat(copy, "", AT_FDCWD, name.c_str(), AT_EMPTY_PATH) == 0 ? 0 : errno;
        } else {
            err = ::renameat2(AT_FDCWD, named.c_str(), AT_FDCWD, name.c_str(), RENAME_NOREPLACE) == 0 ? 0 : errno;
            if (err == EINVAL) // a file system without it: a second name, then the temporary's goes
                err = ::link(named.c_str(), name.c_str()) == 0 ? (::unlink(named.c_str()), 0) : errno;
        }
        if (err == 0) {
            (void)::fremovexattr(copy, kNewMark);
            return name;
        }
        if (err != EEXIST) {
            errno = err;
            return "";
        }
    }
    errno = EEXIST;
    return "";
}

/** Takes the writers' lock of the file (open for writing as fd): a range far past any content (see WriteInPlace). */
int tryLock(int fd) {
    struct flock l {};
    l.l_type = F_WRLCK;
    l.l_whence = SEEK_SET;
    l.l_start = static_cast<off_t>(0x7ffffffffffffffeLL);
    l.l_len = 1;
    return ::fcntl(fd, F_OFD_SETLK, &l) == 0 ? 0 : errno;
}

/** Reads from `fd` at `at` until `size` bytes or the end: how many, or -1 with errno set. */
ssize_t readAt(int fd, char *buf, size_t size, off_t at) {
    size_t done = 0;
    while (done < size) {
        const ssize_t n = ::pread(fd, buf + done, size - done, at + static_cast<off_t>(done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -1;
        if (n == 0)
            break;
        done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

/** True when the file open for reading as `file` holds exactly the bytes of `content`; false where either is unread. */
bool holdsExactly(int file, int content) {
    struct stat a {};
    struct stat b {};
    if (::fstat(file, &a) != 0 || ::fstat(content, &b) != 0 || a.st_size != b.st_size)
        return false;
    std::vector<char> x(65536), y(65536);
    for (off_t at = 0;;) {
        const ssize_t n = readAt(file, x.data(), x.size(), at), m = readAt(content, y.data(), y.size(), at);
        if (n < 0 || n != m || std::memcmp(x.data(), y.data(), static_cast<size_t>(n)) != 0)
            return false;
        if (n == 0)
            return true;
        at += n;
    }
}

} // namespace

bool WrittenBetween(const struct stat &a, const struct stat &b) {
    return a.st_size != b.st_size || a.st_mtim.tv_sec != b.st_mtim.tv_sec || a.st_mtim.tv_nsec != b.st_mtim.tv_nsec;
}

bool IsHeldSignal(int s) {
    switch (s) {
    case SIGHUP:
    case SIGINT:
    case SIGQUIT:
    case SIGUSR1:
    case SIGUSR2:
    case SIGPIPE:
    case SIGALRM:
    case SIGTERM:
    case SIGSTKFLT:
    case SIGXCPU:
    case SIGXFSZ:
    case SIGVTALRM:
    case SIGPROF:
    case SIGIO:
    case SIGPWR:
        return true;
    default:
        return s >= SIGRTMIN && s <= SIGRTMAX;
    }
}

HeldSignals::HeldSignals(const std::string &target) {
    heldMutex().lock();
    installed_ = true;
    g_held = 0;
    g_cut = 0;
    g_acknowledged.store(0);
    std::snprintf(g_target, sizeof g_target, "%s", target.c_str());
    std::snprintf(g_ack, sizeof g_ack, "finishing the write of %s ...\n", target.c_str());
    g_ackLength = std::strlen(g_ack);
    struct sigaction note {};
    note.sa_handler = noteHeldSignal;
    sigemptyset(&note.sa_mask);
    for (int s = 1; s < NSIG; s++)
        if (IsHeldSignal(s))
            sigaddset(&note.sa_mask, s);
    note.sa_flags = 0; // a wait is interrupted (EINTR)
    for (int s = 1; s < NSIG; s++) {
        g_installed[s] = false;
        struct sigaction current {};
        if (IsHeldSignal(s) && ::sigaction(s, nullptr, &current) == 0 && (current.sa_flags & SA_SIGINFO) == 0 &&
            current.sa_handler == SIG_DFL && ::sigaction(s, &note, &g_saved[s]) == 0)
            g_installed[s] = true;
    }
}

HeldSignals::~HeldSignals() {
    if (installed_) {
        restore();
        installed_ = false;
        heldMutex().unlock();
    }
}

int HeldSignals::stopped() const { return g_held != 0 ? static_cast<int>(g_held) : g_requested.load(); }

void HeldSignals::takesBack() {
    takesBack_ = true;
    // Not cut yet: no handler reads the acknowledgement meanwhile.
    std::snprintf(g_ack, sizeof g_ack, "putting the earlier content of %s back ...\n", g_target);
    g_ackLength = std::strlen(g_ack);
}

bool HeldSignals::givesUp() const { return !takesBack_ && stopped() != 0; }

void HeldSignals::cut() {
    g_cut = 1;
    if (stopped() != 0)
        acknowledge();
}

void HeldSignals::end() {
    if (!installed_)
        return;
    const int s = g_held;
    restore();
    installed_ = false;
    heldMutex().unlock();
    if (s != 0) {
        std::fflush(nullptr);
        ::kill(::getpid(), s);
    }
}

void HeldSignals::restore() {
    for (int s = 1; s < NSIG; s++) {
        if (g_installed[s])
            ::sigaction(s, &g_saved[s], nullptr);
        g_installed[s] = false;
    }
    g_cut = 0;
}

void RequestStop(int s) {
    int none = 0;
    if (s != 0 && g_requested.compare_exchange_strong(none, s) && g_cut != 0)
        acknowledge();
}

int StopRequested() { return g_requested.load(); }

void SetInPlaceStepHook(void (*hook)(InPlaceStep)) { g_stepHook.store(hook); }

void SetInPlaceNotes(int (*note)(InPlaceStep, int)) { g_notes.store(note); }

std::string KeptName(const std::string &target) {
    return folderOf(target) + "/." + fittedName(namePart(target), sizeof kKeptSuffix - 1) + kKeptSuffix;
}

std::vector<KeptCopy> KeptCopiesOf(const std::string &target, int file) {
    std::vector<KeptCopy> copies;
    bool unmarked = false;
    struct stat st {};
    if (::fstat(file, &st) != 0)
        return copies;
    const std::string first = namePart(KeptName(target));
    const std::string prefix = "." + fittedName(namePart(target), kKeptNameExtra) + ".";
    const size_t suffix = sizeof kKeptSuffix - 1;
    const std::string folder = folderOf(target);
    DIR *d = ::opendir(folder.c_str());
    if (d == nullptr)
        return copies;
    while (const dirent *e = ::readdir(d)) {
        const std::string name = e->d_name;
        const bool second = name.size() == prefix.size() + 6 + suffix && name.compare(0, prefix.size(), prefix) == 0 &&
                            name.compare(prefix.size() + 6, suffix, kKeptSuffix) == 0;
        if (name != first && !second)
            continue;
        const int fd = ::openat(::dirfd(d), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd < 0)
            continue;
        struct stat c {};
        char mark[96];
        const ssize_t n = ::fstat(fd, &c) == 0 ? ::fgetxattr(fd, kKeptMark, mark, sizeof mark - 1) : -1;
        const bool noAttributes = n < 0 && (errno == ENOTSUP || errno == EOPNOTSUPP);
        const bool ours = S_ISREG(c.st_mode) && c.st_nlink == 1 && (c.st_uid == ::geteuid() || c.st_uid == st.st_uid);
        const std::string value = n > 0 ? std::string(mark, static_cast<size_t>(n)) : "";
        const bool earlier = value == identityOf(st), left = value == identityOf(st) + kLeftByInterrupted;
        // One that a writing holds is being made or used now, not left.
        if (ours && (noAttributes || earlier || left) && ::flock(fd, LOCK_SH | LOCK_NB) == 0) {
            copies.push_back({folder + "/" + name, left ? KeptCopy::LEFT_BY_INTERRUPTED : KeptCopy::EARLIER});
            unmarked = unmarked || noAttributes;
        }
        ::close(fd);
    }
    ::closedir(d);
    // Without marks a lone copy is the earlier content of the one writing that was interrupted; of several, which
    // holds what cannot be told.
    if (unmarked && copies.size() > 1)
        for (KeptCopy &c : copies)
            c.holds = KeptCopy::UNKNOWN;
    return copies;
}

void SayKeptCopies(const std::string &target, const std::vector<KeptCopy> &copies) {
    for (const KeptCopy &c : copies) {
        if (c.holds == KeptCopy::EARLIER)
            std::fprintf(stderr,
                         "an earlier writing of %s in place was interrupted: the content the file had before it is "
                         "kept in %s\n",
                         target.c_str(), c.path.c_str());
        else if (c.holds == KeptCopy::LEFT_BY_INTERRUPTED)
            std::fprintf(stderr,
                         "an earlier writing of %s in place was interrupted: what the file held before it, itself "
                         "left by a writing interrupted earlier and possibly cut short, is kept in %s\n",
                         target.c_str(), c.path.c_str());
        else
            std::fprintf(stderr,
                         "an earlier writing of %s in place was interrupted: what the file held before one of the "
                         "interrupted writings is kept in %s (which one, and whether it is whole, this file system "
                         "keeps no mark to tell)\n",
                         target.c_str(), c.path.c_str());
    }
}

int WriteInPlace(int fresh, int earlier, const std::string &target, HeldSignals &held, std::string *why) {
    const auto fail = [&](int err, const std::string &what) {
        *why = std::string(std::strerror(err)) + " (" + what + ")";
        return err;
    };
    const auto stop = [&] { return held.givesUp(); };
    // The writers' lock: an open file description's lock of a byte far past any content, which only a process that
    // may write the file can take exclusively. A reader's lock of the file (flock, which is apart from these) does
    // not hold a writer; the wait says what it waits for after a second, ends on a stop, and gives up after a while.
    // A whole-file fcntl read lock does hold it, as it holds every writer that takes turns by such locks: kept so.
    static constexpr int kPollMs = 50, kSayAfterMs = 1000, kGiveUpMs = 300 * 1000;
    bool said = false;
    for (int waited = 0;; waited += kPollMs) {
        const int err = tryLock(earlier);
        if (err == 0)
            break;
        if (err != EAGAIN && err != EACCES && err != EINTR)
            return fail(err, "the file is written in place, and its lock could not be taken");
        if (stop())
            return fail(EINTR, "stopped while waiting for another writing of " + target + " to end");
        if (waited >= kGiveUpMs)
            return fail(ETIMEDOUT,
                        "another writing of " + target + " held it for " + std::to_string(kGiveUpMs / 1000) + " s");
        if (!said && waited >= kSayAfterMs) {
            std::fprintf(stderr, "waiting for another writing of %s to end ...\n", target.c_str());
            said = true;
        }
        const struct timespec pause = {0, kPollMs * 1000000L};
        ::nanosleep(&pause, nullptr);
    }
    // Another writer may have replaced the file meanwhile (renamed a new one over it): its content is the one the
    // name shows now, and writing into this one would be lost.
    struct stat st {};
    struct stat named {};
    if (::fstat(earlier, &st) != 0 || !clearNonBlocking(earlier))
        return fail(errno, "the file is written in place");
    if (::stat(target.c_str(), &named) != 0 || named.st_dev != st.st_dev || named.st_ino != st.st_ino ||
        st.st_nlink == 0)
        return fail(ESTALE, "another writing replaced " + target + " while this one waited: nothing was written");
    // The copies interrupted writings left are named with what they hold. The file itself then holds what the last
    // of them left, which may be cut short: this writing's copy says so in its mark.
    const std::vector<KeptCopy> copies = KeptCopiesOf(target, earlier);
    SayKeptCopies(target, copies);
    // The earlier content, copied aside under a private temporary, is given a kept copy's name only once whole and
    // synced, with its readers' access. Under a file-size limit below the file's size that copy fails, and with it
    // the writing: a file that cannot be kept is not cut.
    std::string temporary;
    const int copy = openTemporaryBeside(target, &temporary);
    if (copy < 0)
        return fail(errno, "the file is written in place, and its earlier content must first be kept beside it");
    (void)::flock(copy, LOCK_EX); // held while this writing lasts: see KeptCopiesOf
    std::string kept;
    // Its names go first, and it is never emptied while it has one: a kill at any moment leaves it whole or gone.
    const auto dropCopy = [&] {
        if (!kept.empty())
            ::unlink(kept.c_str());
        if (!temporary.empty())
            ::unlink(temporary.c_str());
        ::close(copy);
    };
    int in = ::open(("/proc/self/fd/" + std::to_string(earlier)).c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (in < 0 && errno == ENOENT && ::access("/proc/self/fd", F_OK) != 0)
        in = ::open(target.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    int err = in < 0 ? errno : copyContent(in, copy, stop);
    if (in >= 0)
        ::close(in);
    if (err == 0 && !stop() && ::fsync(copy) != 0)
        err = errno;
    if (err == 0 && !stop()) {
        giveKeptAccess(earlier, st, copy);
        const std::string mark = identityOf(st) + (copies.empty() ? "" : kLeftByInterrupted);
        if (::fsetxattr(copy, kKeptMark, mark.data(), mark.size(), 0) != 0) {
            // A file system without extended attributes: the name and owner say it (KeptCopiesOf).
        }
        kept = publishKept(copy, temporary, target);
        if (kept.empty())
            err = errno;
        else
            temporary.clear();
        syncFolder(target);
    }
    // The program's note that the cut comes goes first (SetInPlaceNotes): a kill from here on may find the file cut.
    if (err == 0 && !stop()) {
        if (const int noted = noteStep(InPlaceStep::KEPT, earlier)) {
            dropCopy();
            // EBUSY: the program found the file written since it began with it (WrittenBetween of its own look).
            return fail(noted, noted == EBUSY ? "another program wrote " + target +
                                                    " after this writing's content was planned for it: nothing was "
                                                    "written, the file holds what that program wrote"
                                              : "the writing of " + target +
                                                    " could not be noted before its cut: nothing was written");
        }
        step(InPlaceStep::KEPT);
    }
    if (err == EINTR || (err == 0 && stop())) {
        dropCopy();
        return fail(EINTR, "stopped before the file was written");
    }
    if (err != 0) {
        dropCopy();
        return fail(err, "the file is written in place, and its earlier content must first be kept beside it");
    }
    // A program that writes the file without the writers' lock (its owner's `cat >`, an editor) may have written it
    // while its content was kept: the cut would lose that writing, and the copy would not hold what the file holds.
    struct stat still {};
    if (::fstat(earlier, &still) != 0 || WrittenBetween(st, still)) {
        dropCopy();
        return fail(EBUSY, "another program wrote " + target +
                               " while this writing kept its content aside: nothing was written, the file holds what "
                               "that program wrote");
    }
    // From here the file changes: a stop is only noted, and acknowledged, and the writing ends first. A reader sees
    // the file cut and filling until then: the price of keeping its owner and its links.
    held.cut();
    err = ::ftruncate(earlier, 0) == 0 ? copyContent(fresh, earlier) : errno;
    if (err == 0 && ::fsync(earlier) != 0)
        err = errno;
    if (err == 0 && (st.st_mode & (S_ISUID | S_ISGID)) != 0) {
        // New content never keeps them; a writer without the privilege to keep them had them cleared by the write.
        struct stat now {};
        if (::fstat(earlier, &now) == 0 && (now.st_mode & (S_ISUID | S_ISGID)) != 0)
            (void)::fchmod(earlier, now.st_mode & 07777 & ~(S_ISUID | S_ISGID));
    }
    if (err == 0)
        step(InPlaceStep::WRITTEN);
    // Such a program writing the file meanwhile, from its own place in it, leaves what the two wrote mixed, or only
    // its own: the file is read back, and one that does not hold this writing's content exactly is left as that
    // program left it (putting the earlier content back would lose its writing too), its earlier content kept.
    if (err == 0) {
        const int back = ::open(("/proc/self/fd/" + std::to_string(earlier)).c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
        const bool exact = back < 0 || holdsExactly(back, fresh); // without /proc: not read back
        if (back >= 0)
            ::close(back);
        if (!exact) {
            ::close(copy);
            return fail(EBUSY, "another program wrote " + target +
                                   " while this writing wrote it: the file holds what that program wrote, mixed with "
                                   "this writing's content or not, and is left as it is; what it held before is kept "
                                   "in " +
                                   kept);
        }
    }
    if (err == 0)
        (void)noteStep(InPlaceStep::WRITTEN, earlier);
    // A writer that does not take the writers' lock (one that renames its new file over the name) may have replaced
    // the file while this one wrote: this content is then in a file that no name shows, or only another name.
    bool replaced = false, nameGone = false;
    if (err == 0 && (::stat(target.c_str(), &named) != 0 || named.st_dev != st.st_dev || named.st_ino != st.st_ino)) {
        nameGone = errno == ENOENT && ::lstat(target.c_str(), &named) != 0;
        err = ESTALE;
        replaced = true;
    }
    if (err == 0) {
        step(InPlaceStep::REMOVING);
        dropCopy();
        syncFolder(target);
        return 0;
    }
    const std::string replacedWhy =
        nameGone
            ? "another writing renamed or removed " + target + " while this one wrote it: nothing has that name now"
            : "another writing replaced " + target +
                  " while this one wrote it: the file holds the other writing's content, not this one's";
    // The space of the new content is given back first: a full file system may need it to take the earlier back.
    if (::ftruncate(fresh, 0) != 0) {
    }
    // A replaced file that no name shows any more needs nothing back; one that another name still shows does.
    struct stat now {};
    if (replaced && ::fstat(earlier, &now) == 0 && now.st_nlink == 0) {
        dropCopy();
        return fail(err, replacedWhy);
    }
    int restoreErr = ::ftruncate(earlier, 0) == 0 ? copyContent(copy, earlier) : errno;
    if (restoreErr == 0 && ::fsync(earlier) != 0)
        restoreErr = errno;
    if (restoreErr == 0) {
        dropCopy();
        return fail(err, replaced ? replacedWhy : "the file was written in place and has its earlier content back");
    }
    ::close(copy);
    *why = std::string(std::strerror(err)) + (replaced ? " (" + replacedWhy + ")" : "") +
           "; the earlier content could not be put back (" + std::strerror(restoreErr) + "): it is kept in " + kept;
    return err;
}

} // namespace norva_files
