#include "support/hostile_files.h"
#include "support/other_user.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <sys/mount.h>
#include "norvacommon/regular_file.h"
#include <cstdlib>
#include <fcntl.h>
#include <csignal>
#include <grp.h>
#include <sys/resource.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <thread>
#include <unistd.h>

namespace norva_test {
namespace {

/** The user and group ids a child reads as when it must not be root ("nobody" on Debian). */
constexpr uid_t kUnprivilegedUser = 65534;
constexpr gid_t kUnprivilegedGroup = 65534;

bool dropPrivileges() {
    if (geteuid() != 0)
        return true;
    if (setgroups(0, nullptr) != 0 || setgid(kUnprivilegedGroup) != 0 || setuid(kUnprivilegedUser) != 0)
        return false;
    // A process that changed its user loses /proc/self to root; the sanitizers read it.
    prctl(PR_SET_DUMPABLE, 1);
    return true;
}

/** Sets up a new child: standard error (and output, for programs) kept out, privileges, file-size limit, timer. */
bool prepareChild(unsigned seconds, bool unprivileged, long long fileLimit, bool program,
                  bool fileSizeSignalIgnored = true) {
    const int null = open("/dev/null", O_RDWR);
    if (null >= 0) {
        dup2(null, STDERR_FILENO);
        if (program) {
            dup2(null, STDIN_FILENO);
            dup2(null, STDOUT_FILENO);
        }
    }
    // A program starts with the stop signals at their default, as from a terminal, whatever the test program was
    // started with: a shell ignores SIGINT and SIGQUIT in what it starts in the background, and the tools keep a
    // signal they were started with ignored, so that the stops the tests send would not reach them.
    if (program) {
        for (const int s : {SIGINT, SIGQUIT, SIGTERM, SIGHUP})
            signal(s, SIG_DFL);
    }
    if (unprivileged && !dropPrivileges())
        return false;
    if (fileLimit >= 0) {
        signal(SIGXFSZ, fileSizeSignalIgnored ? SIG_IGN : SIG_DFL);
        const struct rlimit limit = {static_cast<rlim_t>(fileLimit), static_cast<rlim_t>(fileLimit)};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0)
            return false;
    }
    alarm(seconds); // a child still running then is killed by the signal (the timer outlives an exec)
    return true;
}

/** Waits for the child: its wait status (see waitpid), or -1 when it cannot be waited for. */
int waitStatus(pid_t child) {
    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    return status;
}

/** Waits for the child: its exit status, or -1 when a signal ended it. */
int waitChild(pid_t child) {
    const int status = waitStatus(child);
    return status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool runChild(unsigned seconds, bool unprivileged, const std::function<bool()> &fn, long long fileLimit = -1) {
    std::fflush(nullptr); // what the test printed is not printed again by the child
    const pid_t child = fork();
    if (child < 0)
        return false;
    if (child == 0) {
        if (!prepareChild(seconds, unprivileged, fileLimit, false))
            _exit(2);
        _exit(fn() ? 0 : 1);
    }
    return waitChild(child) == 0;
}

/** True when the process, or a child without privileges when it is root, cannot open path for reading. */
bool unreadableTo(const std::string &path, bool unprivileged) {
    return runChild(5, unprivileged, [&] {
        const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK);
        if (fd >= 0)
            close(fd);
        return fd < 0 && errno == EACCES;
    });
}

/**
 * True when a program without privileges can run programs of this build (see StartProgram): the tools run that way
 * for the unreadable file.
 */
bool buildReachableUnprivileged() {
    char exe[4096];
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0)
        return false;
    exe[n] = '\0';
    return ExitStatusWithin(
               30, AsUser({"/usr/bin/test", "-r", exe, "-a", "-x", exe}, kUnprivilegedUser, kUnprivilegedGroup)) == 0;
}

} // namespace

HostileFiles::HostileFiles() {
    char pattern[] = "/tmp/norva-hostile-XXXXXX";
    if (mkdtemp(pattern) == nullptr)
        return;
    folder_ = pattern;
    // Others may pass through the folder, so that only the unreadable file's own mode keeps them out of it.
    chmod(folder_.c_str(), 0711);
    const std::string dir = folder_ + "/folder";
    const std::string fifo = folder_ + "/fifo";
    const std::string empty = folder_ + "/empty";
    const std::string unreadable = folder_ + "/unreadable";
    all_.push_back({"missing file", folder_ + "/missing", MISSING, false});
    if (mkdir(dir.c_str(), 0700) == 0)
        entries_.push_back({"directory", dir, DIRECTORY, false});
    if (mkfifo(fifo.c_str(), 0600) == 0)
        entries_.push_back({"FIFO", fifo, FIFO, false});
    entries_.push_back({"endless device", "/dev/zero", ENDLESS_DEVICE, false});
    all_.insert(all_.end(), entries_.begin(), entries_.end());
    int fd = open(empty.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (fd >= 0) {
        close(fd);
        all_.push_back({"empty file", empty, EMPTY, false});
    }
    // An unreadable file that holds text, so that only its mode makes it unreadable.
    fd = open(unreadable.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (fd >= 0) {
        const char text[] = "LSH\n-Board_reset_need 1\n";
        const bool written = write(fd, text, sizeof text - 1) == static_cast<ssize_t>(sizeof text - 1);
        close(fd);
        const bool root = geteuid() == 0;
        if (root && !buildReachableUnprivileged())
            skipped_ = "the unreadable file: an unprivileged user cannot reach this build's programs";
        else if (written && chmod(unreadable.c_str(), 0) == 0 && unreadableTo(unreadable, root))
            all_.push_back({"unreadable file", unreadable, UNREADABLE, root});
        else
            skipped_ = root ? "the unreadable file: root reads every file and cannot give up its privileges here"
                            : "the unreadable file: it stayed readable";
    }
}

HostileFiles::~HostileFiles() {
    if (!folder_.empty())
        std::system(("rm -rf '" + folder_ + "'").c_str());
}

bool ReturnsTrueWithin(unsigned seconds, const std::function<bool()> &fn) { return runChild(seconds, false, fn); }

bool ReturnsTrueWithinFileLimit(unsigned seconds, long long fileLimit, const std::function<bool()> &fn) {
    return runChild(seconds, false, fn, fileLimit);
}

const char kEarlierContent[] = "the earlier file, which a failed write must keep\n";

bool WriteText(const std::string &path, const std::string &text) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0640);
    if (fd < 0)
        return false;
    const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    return close(fd) == 0 && written;
}

std::string ReadText(const std::string &path) {
    std::string text;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return "(missing)";
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        text.append(buf, static_cast<size_t>(n));
    close(fd);
    return text;
}

namespace {

bool isLink(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

std::string folderPart(const std::string &path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : path.substr(0, slash);
}

std::string namePart(const std::string &path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

} // namespace

std::string LeftBeside(const std::string &file) {
    std::string left;
    DIR *d = opendir(folderPart(file).c_str());
    if (d == nullptr)
        return left;
    const std::string hidden = "." + namePart(file);
    while (const dirent *e = readdir(d)) {
        if (std::string(e->d_name).compare(0, hidden.size(), hidden) == 0)
            left += std::string(" ") + e->d_name;
    }
    closedir(d);
    return left;
}

namespace {

/** Runs fn in a child whose file size is limited, SIGXFSZ at its default: true when it did not return true. */
bool failsOrDiesUnderLimit(long long fileLimit, const std::function<bool()> &fn) {
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child < 0)
        return false;
    if (child == 0) {
        if (!prepareChild(60, false, fileLimit, false, false))
            _exit(2);
        _exit(fn() ? 0 : 1);
    }
    const int status = waitStatus(child);
    return status != -1 &&
           ((WIFEXITED(status) && WEXITSTATUS(status) == 1) || (WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ));
}

} // namespace

FullTmpfs::FullTmpfs(const std::string &folder) : folder_(folder) {
    if (mkdir(folder_.c_str(), 0755) != 0 && errno != EEXIST) {
        skipped_ = "a full tmpfs: cannot make " + folder_;
        return;
    }
    if (mount("norva-full", folder_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=64k,mode=0755") != 0) {
        skipped_ = std::string("a full tmpfs: mount refused (") + strerror(errno) + ")";
        return;
    }
    mounted_ = true;
}

FullTmpfs::~FullTmpfs() {
    if (mounted_)
        umount2(folder_.c_str(), MNT_DETACH);
    rmdir(folder_.c_str());
}

bool FullTmpfs::fill() const {
    const std::string filler = folder_ + "/.filler";
    const int fd = open(filler.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    const std::string block(4096, 'f');
    while (write(fd, block.data(), block.size()) > 0) {
    }
    const bool full = errno == ENOSPC;
    close(fd);
    return full;
}

void FullTmpfs::empty() const { unlink((folder_ + "/.filler").c_str()); }

namespace {

/** What a command prints on its standard output (its errors kept out), and whether it ended with status 0. */
bool commandOutput(const std::string &command, std::string *out) {
    out->clear();
    FILE *p = popen((command + " 2>&1").c_str(), "r");
    if (p == nullptr)
        return false;
    char buf[512];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
        out->append(buf, n);
    return pclose(p) == 0;
}

std::string quoted(const std::string &path) { return "'" + path + "'"; }

} // namespace

std::string AclText(const std::string &path) {
    std::string out;
    return commandOutput("getfacl -cpn -- " + quoted(path), &out) ? out : "(none)";
}

std::string SetAcl(const std::string &path, const std::string &entries) {
    std::string out;
    if (!commandOutput("command -v setfacl", &out))
        return "ACLs: no setfacl (package acl)";
    if (!commandOutput("setfacl -m " + entries + " -- " + quoted(path), &out))
        return "ACLs: setfacl refused on " + path + ": " + out;
    return "";
}

namespace {

/** Reads a descriptor to its end in a thread of its own; the bytes read once it has ended. */
class Drain {
public:
    explicit Drain(int fd)
        : fd_(fd), thread_([this] {
              char buf[65536];
              ssize_t n;
              while ((n = read(fd_, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
                  bytes_ += n > 0 ? n : 0;
          }) {}
    long long finish() {
        thread_.join();
        close(fd_);
        return bytes_;
    }

private:
    int fd_;
    long long bytes_ = 0;
    std::thread thread_;
};

} // namespace

namespace {

/** The signal a child of stoppedMidWrite is stopped by (see there). */
volatile sig_atomic_t g_stopBy = 0;

extern "C" void stopByTheSignal(int) {
    signal(g_stopBy, SIG_DFL);
    raise(g_stopBy);
}

/**
 * Runs fn in a child as user:group (root stays root when user is 0), its files limited to `fileLimit` bytes: its
 * first write beyond the limit ends it by `stop` at that signal's default action, as a stop from outside would
 * while it writes. True when it ended so.
 */
bool stoppedMidWrite(long long fileLimit, uid_t user, gid_t group, int stop, const std::function<bool()> &fn) {
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child < 0)
        return false;
    if (child == 0) {
        if (!prepareChild(60, false, -1, false))
            _exit(2);
        if (user != 0 && (setgroups(0, nullptr) != 0 || setgid(group) != 0 || setuid(user) != 0))
            _exit(2);
        prctl(PR_SET_DUMPABLE, 1);
        g_stopBy = stop;
        signal(SIGXFSZ, stop == SIGXFSZ ? SIG_DFL : stopByTheSignal);
        const struct rlimit limit = {static_cast<rlim_t>(fileLimit), static_cast<rlim_t>(fileLimit)};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0)
            _exit(2);
        _exit(fn() ? 0 : 1);
    }
    const int status = waitStatus(child);
    return status != -1 && WIFSIGNALED(status) && WTERMSIG(status) == stop;
}

/**
 * The rows of a file written in place (another user's, written by an ordinary user; one with a second hard link,
 * written by root) that a stop ends mid-write: SIGINT, SIGTERM, SIGHUP and a file-size limit leave it byte for byte,
 * both names, its owner and mode, nothing beside it. And new content keeps no setuid or setgid bit, replaced or
 * written in place. Run as root (another user's file needs it); the faults found, one a line.
 */
std::string inPlaceFaults(const std::string &file, long long fileLimit,
                          const std::function<bool(const char *path)> &save) {
    if (geteuid() != 0) {
        std::printf("not checked: writings in place stopped mid-write: they need root to give a file to another "
                    "user\n");
        return "";
    }
    std::string faults;
    const auto fault = [&](const std::string &what, const std::string &why) { faults += what + ": " + why + "\n"; };
    // A folder the ordinary user 1234 may write through its group 2345, and others pass through: in a folder of its
    // own under /tmp, as the caller's folder is usually private (mkdtemp's 0700) and the user could not reach it.
    char top[] = "/tmp/norva-in-place-XXXXXX";
    if (mkdtemp(top) == nullptr || chmod(top, 0711) != 0)
        return std::string("cannot make a folder under /tmp: ") + std::strerror(errno) + "\n";
    struct Removed {
        std::string folder;
        ~Removed() { std::system(("rm -rf '" + folder + "'").c_str()); }
    } removed{top};
    const std::string shared = removed.folder + "/in-place";
    mkdir(shared.c_str(), 0771);
    const std::string target = shared + "/" + namePart(file), hard = target + ".hard";
    if (chown(shared.c_str(), 0, 2345) != 0 || chmod(shared.c_str(), 02771) != 0)
        return "cannot prepare " + shared + "\n";
    if (!runChild(10, false, [&] {
            return setgroups(0, nullptr) == 0 && setgid(2345) == 0 && setuid(1234) == 0 &&
                   access(shared.c_str(), W_OK | X_OK) == 0;
        })) {
        std::printf("not checked: writings in place stopped mid-write: user 1234 cannot reach %s\n", shared.c_str());
        return "";
    }
    const struct {
        const char *what;
        bool otherUser; // else a file with a second hard link, written by root
        int stop;
    } stops[] = {
        {"another user's file written in place, SIGINT mid-write", true, SIGINT},
        {"another user's file written in place, SIGTERM mid-write", true, SIGTERM},
        {"another user's file written in place, SIGHUP mid-write", true, SIGHUP},
        {"another user's file written in place, a file-size limit (SIGXFSZ at its default) mid-write", true, SIGXFSZ},
        {"a file with two names written in place, SIGINT mid-write", false, SIGINT},
        {"a file with two names written in place, SIGTERM mid-write", false, SIGTERM},
        {"a file with two names written in place, SIGHUP mid-write", false, SIGHUP},
        {"a file with two names written in place, a file-size limit (SIGXFSZ at its default) mid-write", false,
         SIGXFSZ},
    };
    for (const auto &t : stops) {
        unlink(target.c_str());
        unlink(hard.c_str());
        if (!WriteText(target, kEarlierContent) || chmod(target.c_str(), 0660) != 0 ||
            (t.otherUser && chown(target.c_str(), 1235, 2345) != 0) ||
            (!t.otherUser && ::link(target.c_str(), hard.c_str()) != 0))
            return "cannot prepare " + target + "\n";
        const std::string before = Ownership(target);
        if (!stoppedMidWrite(fileLimit, t.otherUser ? 1234 : 0, 2345, t.stop, [&] { return save(target.c_str()); }))
            fault(t.what, "the writer was not stopped by the signal mid-write");
        if (ReadText(target) != kEarlierContent)
            fault(t.what, "the file's content changed (" + std::to_string(ReadText(target).size()) + " bytes)");
        if (!t.otherUser && ReadText(hard) != kEarlierContent)
            fault(t.what, "the second name's content changed");
        if (Ownership(target) != before)
            fault(t.what, "the file's mode or owner changed from " + before + " to " + Ownership(target));
        const std::string left = LeftBeside(target);
        if (!left.empty() && left != " " + namePart(hard))
            fault(t.what, "left beside the file:" + left);
    }
    unlink(hard.c_str());
    // Setuid and setgid do not pass to new content: replaced (root's own file) and written in place (two names).
    const struct {
        const char *what;
        mode_t mode;
        bool hardLink;
    } setIds[] = {
        {"a setuid file replaced", 04755, false},
        {"a setgid file replaced", 02775, false},
        {"a setuid and setgid file replaced", 06775, false},
        {"a setuid and setgid file with two names written in place", 06775, true},
    };
    for (const auto &t : setIds) {
        unlink(target.c_str());
        unlink(hard.c_str());
        if (!WriteText(target, kEarlierContent) || chmod(target.c_str(), t.mode) != 0 ||
            (t.hardLink && ::link(target.c_str(), hard.c_str()) != 0))
            return "cannot prepare " + target + "\n";
        struct stat st {};
        if (!runChild(60, false, [&] { return save(target.c_str()); }))
            fault(t.what, "the save did not report success");
        else if (stat(target.c_str(), &st) != 0 || (st.st_mode & 07777) != (t.mode & 0777))
            fault(t.what, "the new content has the mode " + Ownership(target));
    }
    return faults;
}

} // namespace

std::string FullDiskFaults(const std::string &file, long long fileLimit,
                           const std::function<bool(const char *path)> &save, Writes writes) {
    const std::string link = file + ".link", hard = file + ".hard";
    unlink(link.c_str());
    if (symlink(namePart(file).c_str(), link.c_str()) != 0) // beside the file, whatever folder the path starts in
        return "cannot make the link " + link + "\n";
    std::string faults;
    const auto fault = [&](const std::string &what, const std::string &why) { faults += what + ": " + why + "\n"; };
    /* The new output, written whole, replaces the file: made anew, over an earlier file (which is what the failed
     * writes below must keep), through the link, and a file with a second hard link, written in place so that both
     * names keep naming one file. */
    const struct {
        const char *what;
        std::string path;
        bool earlier;
        bool hardLink;
        const char *acl; // entries the earlier file's ACL gets, or null
    } successes[] = {
        {"a new file", file, false, false, nullptr},
        {"a write that succeeds replaces an existing file", file, true, false, nullptr},
        {"a write that succeeds replaces the file a symbolic link leads to", link, true, false, nullptr},
        {"a write that succeeds writes a file with a hard link in place", file, true, true, nullptr},
        {"a replaced file keeps its ACL: a named user and a mask", file, true, false, "g::r--,u:1234:rw-,m::rw-"},
        {"a replaced file keeps its ACL: a deny entry", link, true, false, "u:1234:---"},
    };
    const bool root = geteuid() == 0;
    for (const auto &t : successes) {
        unlink(file.c_str());
        unlink(hard.c_str());
        if (t.earlier && (!WriteText(file, kEarlierContent) || chmod(file.c_str(), 0640) != 0))
            return "cannot write " + file + "\n";
        if (t.hardLink && ::link(file.c_str(), hard.c_str()) != 0)
            return "cannot make the hard link " + hard + "\n";
        std::string acl;
        if (t.acl != nullptr) {
            const std::string why = SetAcl(file, t.acl);
            if (!why.empty()) {
                std::printf("not checked: %s: %s\n", t.what, why.c_str());
                continue;
            }
            if (root && chown(file.c_str(), 1234, 2345) != 0)
                return "cannot give " + file + " to 1234:2345\n";
            acl = AclText(file);
        }
        if (!runChild(60, false, [&] { return save(t.path.c_str()); })) {
            fault(t.what, "the save did not report success");
            continue;
        }
        struct stat st;
        if (stat(file.c_str(), &st) != 0 || st.st_size <= fileLimit)
            fault(t.what, "the file is not whole");
        else if (t.earlier && t.acl == nullptr && (st.st_mode & 07777) != 0640)
            fault(t.what, "the file's permission bits changed");
        else if (t.acl != nullptr && AclText(file) != acl)
            fault(t.what, "the ACL changed from\n" + acl + "to\n" + AclText(file));
        else if (t.acl != nullptr && root && (st.st_uid != 1234 || st.st_gid != 2345))
            fault(t.what, "the owner changed");
        if (!isLink(link))
            fault(t.what, "the link is gone");
        struct stat other;
        if (t.hardLink && (stat(hard.c_str(), &other) != 0 || other.st_ino != st.st_ino || other.st_nlink != 2))
            fault(t.what, "the two names are no longer one file");
        if (!LeftBeside(file).empty())
            fault(t.what, "left beside the file:" + LeftBeside(file));
    }
    unlink(hard.c_str());
    /* Each way a write fails: the earlier file keeps its content, byte for byte, and nothing is left beside it. */
    enum Way { LIMIT, LIMIT_DEFAULT_SIGNAL, LIMIT_NAMED, DEVICE };
    const struct {
        const char *what;
        std::string path;
        Way way;
    } failures[] = {
        {"an existing file keeps its content under a size limit", file, LIMIT},
        {"an existing file keeps its content under a size limit, through a symbolic link", link, LIMIT},
        {"an existing file keeps its content under a size limit, SIGXFSZ at its default", file, LIMIT_DEFAULT_SIGNAL},
        {"an existing file keeps its content under a size limit, through a symbolic link, SIGXFSZ at its default", link,
         LIMIT_DEFAULT_SIGNAL},
        {"an existing file keeps its content under a size limit, written under a hidden name", file, LIMIT_NAMED},
        {"an existing file with a hard link keeps its content under a size limit", file, LIMIT},
        {"/dev/full", "/dev/full", DEVICE},
    };
    for (const auto &t : failures) {
        const bool hardLink = std::string(t.what).find("hard link") != std::string::npos;
        unlink(file.c_str());
        unlink(hard.c_str());
        if (!WriteText(file, kEarlierContent))
            return "cannot write " + file + "\n";
        if (hardLink && ::link(file.c_str(), hard.c_str()) != 0)
            return "cannot make the hard link " + hard + "\n";
        bool reported = false;
        if (t.way == LIMIT_DEFAULT_SIGNAL)
            reported = failsOrDiesUnderLimit(fileLimit, [&] { return save(t.path.c_str()); });
        else
            reported = runChild(
                60, false,
                [&] {
                    if (t.way == LIMIT_NAMED)
                        QOR_UseUnnamedTemporaries(0);
                    return !save(t.path.c_str());
                },
                t.way == DEVICE ? -1 : fileLimit);
        if (!reported)
            fault(t.what, "the failure was not reported");
        if (t.way == DEVICE) {
            struct stat st;
            if (stat("/dev/full", &st) != 0 || !S_ISCHR(st.st_mode))
                fault(t.what, "the device is gone");
            continue;
        }
        if (ReadText(file) != kEarlierContent)
            fault(t.what, "the file's content changed");
        if (hardLink && ReadText(hard) != kEarlierContent)
            fault(t.what, "the hard link's content changed");
        if (!isLink(link))
            fault(t.what, "the link is gone");
        if (!LeftBeside(file).empty())
            fault(t.what, "left beside the file:" + LeftBeside(file));
    }
    /* Under a hidden name (no O_TMPFILE), a writer that dies mid-write (SIGXFSZ at its default) leaves its
     * temporary as it was while written: with no rights for group and others. The next writing removes it. */
    {
        const char *what = "the temporary without O_TMPFILE has no rights for others";
        unlink(file.c_str());
        if (!WriteText(file, kEarlierContent) || chmod(file.c_str(), 0644) != 0)
            return "cannot write " + file + "\n";
        failsOrDiesUnderLimit(fileLimit, [&] {
            QOR_UseUnnamedTemporaries(0);
            return save(file.c_str());
        });
        const std::string left = LeftBeside(file);
        struct stat st;
        if (left.empty() || left.find(' ', 1) != std::string::npos)
            fault(what, "expected one temporary left by the killed writer, found:" + left);
        else if (stat((folderPart(file) + "/" + left.substr(1)).c_str(), &st) != 0 || (st.st_mode & 077) != 0)
            fault(what, "the temporary " + left.substr(1) + " could be read by others");
        if (ReadText(file) != kEarlierContent)
            fault(what, "the file's content changed");
        // Beside it, files the library never made, this user's and with no rights for others as its own are: a
        // backup of the user's, and another program's temporary (mkstemp's or rsync's form of name), open and
        // unlocked. The next writing leaves them.
        const std::string backup = folderPart(file) + "/." + namePart(file) + ".backup";
        const std::string foreign = folderPart(file) + "/." + namePart(file) + ".fHXDp0";
        const int held = open(foreign.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (!WriteText(backup, kEarlierContent) || chmod(backup.c_str(), 0600) != 0 || held < 0)
            return "cannot write " + backup + " and " + foreign + "\n";
        const std::string others = " ." + namePart(file) + ".backup ." + namePart(file) + ".fHXDp0";
        const auto beside = [&] {
            std::string left = LeftBeside(file);
            for (const std::string &name : {backup, foreign}) {
                const std::string entry = " " + namePart(name);
                const size_t at = left.find(entry);
                if (at != std::string::npos)
                    left.erase(at, entry.size());
            }
            return left;
        };
        if (!runChild(60, false, [&] {
                QOR_UseUnnamedTemporaries(0);
                return save(file.c_str());
            }))
            fault(what, "the next save did not report success");
        else if (!beside().empty())
            fault(what, "the next save left beside the file:" + beside());
        else if (ReadText(backup) != kEarlierContent || access(foreign.c_str(), F_OK) != 0)
            fault(what, "the next save removed files it never made: left" + LeftBeside(file) + ", expected" + others);
        else if (stat(file.c_str(), &st) != 0 || (st.st_mode & 07777) != 0644)
            fault(what, "the file's permission bits changed");
        close(held);
        unlink(backup.c_str());
        unlink(foreign.c_str());
    }
    /* An extended attribute of the user's (user.*) goes with the content; skipped where the file system has none. */
    unlink(file.c_str());
    if (!WriteText(file, kEarlierContent))
        return "cannot write " + file + "\n";
    if (setxattr(file.c_str(), "user.norva.note", "kept", 4, 0) != 0) {
        std::printf("not checked: a user.* attribute: %s\n", std::strerror(errno));
    } else {
        char value[8] = {};
        if (!runChild(60, false, [&] { return save(file.c_str()); }))
            fault("a user.* attribute", "the save did not report success");
        else if (getxattr(file.c_str(), "user.norva.note", value, sizeof value - 1) != 4 ||
                 std::strcmp(value, "kept") != 0)
            fault("a user.* attribute", "the attribute is gone");
    }
    /* Paths that name a descriptor the writer's process holds: written through it, from its offset and with its
     * flags, never reopened, truncated or renamed. */
    enum Held { APPENDED, REDIRECTED, READ_ONLY, PIPE, FIFO };
    const bool seeks = writes == Writes::SEEKING;
    const struct {
        const char *what;
        Held held;
        bool succeeds;
    } held[] = {
        {"/dev/stdout appended to a file", APPENDED, !seeks},
        {"/dev/stdout redirected into a file, text printed before and after", REDIRECTED, true},
        {"/proc/self/fd/N open read-only", READ_ONLY, false},
        {"/dev/stdout into a pipe", PIPE, !seeks},
        {"a FIFO a reader holds open", FIFO, !seeks},
    };
    const std::string fifo = file + ".fifo";
    const std::string before = "text before\n", after = "text after\n";
    for (const auto &t : held) {
        unlink(file.c_str());
        unlink(fifo.c_str());
        if (!WriteText(file, kEarlierContent))
            return "cannot write " + file + "\n";
        if (t.held == FIFO && mkfifo(fifo.c_str(), 0600) != 0)
            return "cannot make the FIFO " + fifo + "\n";
        const bool succeeded = runChild(60, false, [&] {
            if (t.held == PIPE || t.held == FIFO) {
                int ends[2];
                if (t.held == PIPE
                        ? pipe(ends) != 0 || dup2(ends[1], STDOUT_FILENO) < 0
                        : (ends[0] = open(fifo.c_str(), O_RDONLY | O_NONBLOCK)) < 0 ||
                              (ends[1] = open(fifo.c_str(), O_WRONLY)) < 0 || fcntl(ends[0], F_SETFL, 0) != 0)
                    return false;
                Drain drain(ends[0]);
                const bool ok = save(t.held == PIPE ? "/dev/stdout" : fifo.c_str());
                close(ends[1]);
                close(STDOUT_FILENO);
                return drain.finish() > fileLimit && ok;
            }
            const int fd = open(file.c_str(), t.held == READ_ONLY  ? O_RDONLY
                                              : t.held == APPENDED ? O_WRONLY | O_APPEND
                                                                   : O_WRONLY | O_TRUNC);
            if (fd < 0)
                return false;
            if (t.held == READ_ONLY)
                return save(("/proc/self/fd/" + std::to_string(fd)).c_str());
            if (dup2(fd, STDOUT_FILENO) < 0)
                return false;
            close(fd);
            if (t.held == REDIRECTED)
                std::fputs(before.c_str(), stdout); // left in the stream's buffer: it must come first all the same
            const bool ok = save("/dev/stdout");
            if (t.held == REDIRECTED)
                std::fputs(after.c_str(), stdout);
            return std::fflush(stdout) == 0 && ok;
        });
        if (succeeded != t.succeeds)
            fault(t.what, t.succeeds ? "the save did not succeed" : "the refusal was not reported");
        const std::string content = ReadText(file);
        const size_t size = content.size();
        if (t.held == REDIRECTED) {
            if (size <= fileLimit + before.size() + after.size() || content.compare(0, before.size(), before) != 0 ||
                content.compare(size - after.size(), after.size(), after) != 0)
                fault(t.what, "the file does not hold the text before, the output and the text after, in order: " +
                                  std::to_string(size) + " bytes: \"" + content.substr(0, 40) + "\" ... \"" +
                                  content.substr(size > 40 ? size - 40 : 0) + "\"");
        } else if (t.held == APPENDED && t.succeeds) {
            if (size <= fileLimit + sizeof kEarlierContent ||
                content.compare(0, sizeof kEarlierContent - 1, kEarlierContent) != 0)
                fault(t.what, "the earlier content is not followed by the output");
        } else if (content != kEarlierContent) {
            fault(t.what, "the file's content changed");
        }
        if (!LeftBeside(file).empty())
            fault(t.what, "left beside the file:" + LeftBeside(file));
    }
    unlink(fifo.c_str());
    /* A full file system: the earlier file, directly and through a link, keeps its content. */
    const FullTmpfs tmpfs(folderPart(file) + "/full-tmpfs");
    if (!tmpfs.skipped().empty()) {
        std::printf("not checked: %s\n", tmpfs.skipped().c_str());
    } else {
        const std::string inFull = tmpfs.folder() + "/" + namePart(file), linkInFull = inFull + ".link";
        if (!WriteText(inFull, kEarlierContent) || symlink(namePart(inFull).c_str(), linkInFull.c_str()) != 0 ||
            !tmpfs.fill())
            return "cannot fill " + tmpfs.folder() + "\n";
        for (const std::string &path : {inFull, linkInFull}) {
            const std::string what = "an existing file keeps its content on a full file system" +
                                     std::string(path == linkInFull ? ", through a symbolic link" : "");
            if (!runChild(60, false, [&] { return !save(path.c_str()); }))
                fault(what, "the failure was not reported");
            if (ReadText(inFull) != kEarlierContent)
                fault(what, "the file's content changed");
            if (!isLink(linkInFull))
                fault(what, "the link is gone");
            if (!LeftBeside(inFull).empty())
                fault(what, "left beside the file:" + LeftBeside(inFull));
        }
        tmpfs.empty();
        unlink(inFull.c_str());
        unlink(linkInFull.c_str());
    }
    unlink(file.c_str());
    unlink(hard.c_str());
    unlink(link.c_str());
    return faults + inPlaceFaults(file, fileLimit, save);
}

pid_t StartProgram(unsigned seconds, const std::vector<std::string> &argv, bool unprivileged, long long fileLimit,
                   bool fileSizeSignalIgnored) {
    if (argv.empty())
        return -1;
    // Root gives up its privileges through the helper that lets the user reach this build from a checkout others may
    // not enter (AsUser); the child itself only when the test runs as another user already.
    const bool helped = unprivileged && geteuid() == 0;
    const std::vector<std::string> run = helped ? AsUser(argv, kUnprivilegedUser, kUnprivilegedGroup) : argv;
    std::vector<char *> args;
    for (const std::string &a : run)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        if (!prepareChild(seconds, unprivileged && !helped, fileLimit, true, fileSizeSignalIgnored))
            _exit(126);
        execv(args[0], args.data());
        _exit(127);
    }
    return child < 0 ? -1 : child;
}

int ExitStatusOf(pid_t child) { return child < 0 ? -1 : waitChild(child); }

int ExitStatusWithin(unsigned seconds, const std::vector<std::string> &argv, bool unprivileged, long long fileLimit,
                     bool fileSizeSignalIgnored) {
    return ExitStatusOf(StartProgram(seconds, argv, unprivileged, fileLimit, fileSizeSignalIgnored));
}

std::string Ownership(const std::string &path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        return "(missing)";
    char text[64];
    std::snprintf(text, sizeof text, "%04o %u:%u", static_cast<unsigned>(st.st_mode & 07777),
                  static_cast<unsigned>(st.st_uid), static_cast<unsigned>(st.st_gid));
    return text;
}

bool ReturnsTrueWithin(unsigned seconds, const HostileFiles::Entry &entry,
                       const std::function<bool(const char *path)> &fn) {
    return runChild(seconds, entry.unprivileged, [&] { return fn(entry.path.c_str()); });
}

} // namespace norva_test
