// The tools given paths that are not files to read or write: each answers at once with exit status 1, reports a
// write that did not reach the disk (/dev/full, a file-size limit below its output, a full file system), leaves no
// partial file and an earlier file as it was; a write that succeeds replaces the file.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "support/hostile_files.h"
#include "support/other_user.h"

namespace {

using norva_test::ExitStatusWithin;
using norva_test::HostileFiles;

/** Generous: the tools answer at once, but a sanitizer build on a busy machine is slow to start. */
constexpr unsigned kSeconds = 60;
/** Below every output written here. */
constexpr long long kFileLimit = 16 * 1024;

void writeFile(const std::string &path, const std::string &bytes) {
    FILE *f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr) << path;
    ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
    ASSERT_EQ(std::fclose(f), 0);
}

bool exists(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

/** A path `name` in the folder that leads to `target` (a symbolic link), so that it carries the extension a tool
 *  reads its kind from. */
std::string linkTo(const HostileFiles &h, const std::string &target, const std::string &name) {
    const std::string link = h.folder() + "/" + name;
    unlink(link.c_str());
    EXPECT_EQ(symlink(target.c_str(), link.c_str()), 0) << link;
    return link;
}

class ToolPaths : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(hostile_.folder().empty());
        // The tools load GLib and GStreamer, whose caches the leak checker would count against the exit status.
        setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
#ifdef NORVA_PLUGIN_DIR
        setenv("GST_PLUGIN_PATH_1_0", NORVA_PLUGIN_DIR, 1);
        setenv("GST_REGISTRY", (hostile_.folder() + "/registry.bin").c_str(), 1);
        setenv("GST_REGISTRY_FORK", "no", 1);
#endif
    }
    HostileFiles hostile_;
};

/** What a target holds before the tool writes it. */
enum Before {
    NOTHING,           // no file
    EARLIER,           // an earlier file
    EARLIER_LINK,      // an earlier file, written through a symbolic link
    EARLIER_HARD,      // an earlier file with a second name (a hard link)
    EARLIER_FULL,      // an earlier file on a full file system
    EARLIER_FULL_LINK, // the same through a symbolic link
    FULL_DEVICE,       // /dev/full
    FIFO,
    FOLDER,
    EARLIER_ACL,       // an earlier file with an ACL: a named user and a mask
    EARLIER_ACL_DENY,  // an earlier file with an ACL that denies a user
    STDOUT_APPENDED,   // /dev/stdout appended to an earlier file (>>)
    STDOUT_REDIRECTED, // /dev/stdout redirected into the file (>), with text before and after
    READ_ONLY_FD,      // /proc/self/fd/3 open read-only on an earlier file (3<)
    PIPE,              // /dev/stdout into a pipe
    // Rows checked by checkSharedFile: what other processes and users hold in the file must stay theirs.
    APPEND_SHARED,  // /dev/stdout appended to (>>) while another process appends, the tool's writing failing
    OTHER_OWNER,    // a file of another user, of the user's group, written by an ordinary user
    OTHER_GROUP,    // a file of the user in a group the user is not in, written by that user
    USER_ATTRIBUTE, // an earlier file with a user.* extended attribute
    STDOUT_CLOSED,  // /dev/stdout with standard output closed (>&-)
    NAMED_MODE,     // written under a hidden name (no O_TMPFILE): the temporary's mode, killed before the rename
    IN_PLACE_STOP,  // another user's file written in place, SIGINT, SIGTERM or SIGHUP at each step of the writing
    IN_PLACE_KILL,  // the same killed (SIGKILL) once the file is cut: the kept copy, and the next run naming it
    SWEEP_BESIDE,   // written under a hidden name beside a user's backup and another program's open temporary
    SET_ID,         // a setuid and setgid file
};

/** The targets a writer meets: files it replaces, and each way a write fails, which leaves the earlier file. */
struct WriteTarget {
    const char *what;
    int status;          // exit status expected
    long long fileLimit; // -1: none
    Before before;
    bool fileSizeSignalIgnored; // else at its default: the tool itself must ignore it
    int seekingStatus = -1;     // the exit status of a writer that seeks back (NRV) when it differs
};
const WriteTarget kWriteTargets[] = {
    {"a new file", 0, -1, NOTHING, true},
    {"a write that succeeds replaces an existing file", 0, -1, EARLIER, true},
    {"a write that succeeds replaces the file a symbolic link leads to", 0, -1, EARLIER_LINK, true},
    {"a write that succeeds writes a file with a second hard link in place: both names have the new content", 0, -1,
     EARLIER_HARD, true},
    {"a new file under a size limit below the output", 1, kFileLimit, NOTHING, true},
    {"an existing file keeps its content under a size limit", 1, kFileLimit, EARLIER, true},
    {"an existing file keeps its content under a size limit, SIGXFSZ at its default", 1, kFileLimit, EARLIER, false},
    {"an existing file keeps its content under a size limit, through a symbolic link", 1, kFileLimit, EARLIER_LINK,
     true},
    {"an existing file with a hard link keeps its content under a size limit", 1, kFileLimit, EARLIER_HARD, true},
    {"an existing file keeps its content on a full file system", 1, -1, EARLIER_FULL, true},
    {"an existing file keeps its content on a full file system, through a symbolic link", 1, -1, EARLIER_FULL_LINK,
     true},
    {"/dev/full", 1, -1, FULL_DEVICE, true},
    {"a FIFO", 1, -1, FIFO, true},
    {"a folder", 1, -1, FOLDER, true},
    {"a write that succeeds keeps the ACL of the file it replaces: a named user and a mask", 0, -1, EARLIER_ACL, true},
    {"a write that succeeds keeps the ACL of the file it replaces: a deny entry", 0, -1, EARLIER_ACL_DENY, true},
    {"/dev/stdout appended to a file", 0, -1, STDOUT_APPENDED, true, 1},
    {"/dev/stdout redirected into a file, text before and after", 0, -1, STDOUT_REDIRECTED, true},
    {"/proc/self/fd/3 open read-only", 1, -1, READ_ONLY_FD, true},
    {"/dev/stdout into a pipe", 0, -1, PIPE, true, 1},
    {"/dev/stdout appended to while another process appends, the write failing: nothing of the other's is cut", 1,
     kFileLimit, APPEND_SHARED, true},
    {"a file of another user written by an ordinary user keeps its owner, group and mode", 0, -1, OTHER_OWNER, true},
    {"a file in a group its owner is not in keeps its group", 0, -1, OTHER_GROUP, true},
    {"a write that succeeds keeps a user.* extended attribute", 0, -1, USER_ATTRIBUTE, true},
    {"/dev/stdout with standard output closed is refused, saying so", 1, -1, STDOUT_CLOSED, true},
    {"without O_TMPFILE the temporary has no rights for others until it is whole, and a later run removes it", 0, -1,
     NAMED_MODE, true},
    {"another user's file written in place, stopped at each step: whole, earlier or new, nothing beside it", -1, -1,
     IN_PLACE_STOP, true},
    {"another user's file written in place, killed once cut: the copy readable by its owner, named by the next run", 1,
     -1, IN_PLACE_KILL, true},
    {"without O_TMPFILE a user's backup and another program's open temporary beside the file stay", 0, -1, SWEEP_BESIDE,
     true},
    {"a setuid and setgid file: the new content has neither", 0, -1, SET_ID, true},
};

/** The command line `args` run by bash with its standard output (or descriptor 3) set up as `before` says. */
std::vector<std::string> throughShell(Before before, const std::string &file, const std::vector<std::string> &args) {
    const std::string quoted = "'" + file + "'";
    std::string script;
    switch (before) {
    case STDOUT_APPENDED:
        script = "exec \"$@\" >>" + quoted;
        break;
    case STDOUT_REDIRECTED:
        script = "{ echo header; \"$@\"; s=$?; echo trailer; exit $s; } >" + quoted;
        break;
    case READ_ONLY_FD:
        script = "exec \"$@\" 3<" + quoted;
        break;
    default: // PIPE: what the pipe carries counted into the file
        script = "set -o pipefail; \"$@\" | wc -c >" + quoted;
        break;
    }
    std::vector<std::string> argv = {"/bin/bash", "-c", script, "bash"};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

/** Runs `script` by bash with `args` as its arguments ("$@"). */
std::vector<std::string> bashRunning(const std::string &script, const std::vector<std::string> &args) {
    std::vector<std::string> argv = {"/bin/bash", "-c", script, "bash"};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

/** The command line `argv` with its standard error into the file `errors` (and standard output closed when asked). */
std::vector<std::string> withErrorsTo(const std::string &errors, const std::vector<std::string> &argv,
                                      bool closeOutput = false) {
    std::vector<std::string> args = {errors};
    args.insert(args.end(), argv.begin(), argv.end());
    return bashRunning(std::string("e=$1; shift; exec \"$@\" ") + (closeOutput ? ">&- " : "") + "2>\"$e\"", args);
}

/** Why the rows that run a tool as an ordinary user under strace cannot be checked here, or "". */
std::string withoutUsersOrStrace() {
    if (!norva_test::WhyNoOtherUser().empty())
        return norva_test::WhyNoOtherUser();
    if (access("/usr/bin/setpriv", X_OK) != 0 || access("/usr/bin/strace", X_OK) != 0)
        return "no setpriv or strace";
    return "";
}

/** What another process appends to a shared file, each time with its number and a padding after it. */
const char kOtherLine[] = "a line of another writer ";

/**
 * A bash script in which another process appends lines to the file "$1" (paced, a few hundred a second, as to a log
 * that others write) from before `run` starts until it has ended, and then writes how many into "$1.count". `run`
 * runs the tool ("$@", the arguments after the file) and sets `s`, the status the script ends with.
 */
std::string appendedMeanwhile(const std::string &run) {
    return std::string("f=$1; shift; rm -f \"$f.done\"; ( n=0; until [ -e \"$f.done\" ]; do n=$((n+1)); echo '") +
           kOtherLine + "'$n" + std::string(150, '.') + " >>\"$f\"; sleep 0.002; done; echo $n >\"$f.count\" ) & " +
           run + "; touch \"$f.done\"; wait; rm -f \"$f.done\"; exit $s";
}

/** After a script of appendedMeanwhile: the earlier content first, and every line the other appended still there. */
void expectOthersKept(const std::string &file, const std::string &what) {
    const std::string content = norva_test::ReadText(file), earlier = norva_test::kEarlierContent;
    const size_t appended = std::strtoul(norva_test::ReadText(file + ".count").c_str(), nullptr, 10);
    size_t found = 0;
    for (size_t at = content.find(kOtherLine); at != std::string::npos; at = content.find(kOtherLine, at + 1))
        found++;
    EXPECT_GT(appended, 0u) << what;
    EXPECT_EQ(content.compare(0, earlier.size(), earlier), 0) << what;
    EXPECT_EQ(found, appended) << what;
    unlink((file + ".count").c_str());
}

/**
 * The command line that runs `tool` under strace, `signal` sent to it on entering its first `call`: its first one on
 * the file `path` when one is given.
 */
std::vector<std::string> stoppedAt(const char *call, const char *signal, const std::vector<std::string> &tool,
                                   const std::string &path = "") {
    std::vector<std::string> argv = {"/usr/bin/strace",
                                     "-f",
                                     "-qq",
                                     "-o",
                                     "/dev/null",
                                     "-e",
                                     std::string("trace=") + call,
                                     "-e",
                                     std::string("inject=") + call + ":signal=" + signal};
    if (!path.empty()) {
        argv.push_back("-P");
        argv.push_back(path);
    }
    argv.insert(argv.end(), tool.begin(), tool.end());
    return argv;
}

/** `tool` run as the ordinary user 1234 (group 2345), from any checkout (norva_test::AsUser). */
std::vector<std::string> asUser(const std::vector<std::string> &tool) { return norva_test::AsUser(tool); }

/**
 * A file of the user 1235 (group 2345, mode 0660, the earlier content) in a folder that the user 1234 writes through
 * that group and others pass through: written by 1234, it is written in place. Empty, or why it cannot be made.
 */
std::string othersFile(const HostileFiles &h, const std::string &target) {
    const std::string shared = h.folder() + "/shared";
    mkdir(shared.c_str(), 0771);
    if (chown(shared.c_str(), 0, 2345) != 0 || chmod(shared.c_str(), 0771) != 0)
        return "cannot prepare " + shared;
    unlink(target.c_str());
    if (!norva_test::WriteText(target, norva_test::kEarlierContent) || chmod(target.c_str(), 0660) != 0 ||
        chown(target.c_str(), 1235, 2345) != 0)
        return "cannot prepare " + target;
    return "";
}

/**
 * The rows about what others hold in a file: another process appending to it, another user owning it or its group,
 * an extended attribute, a standard output the caller closed, a temporary others could read. Empty, or why the row
 * could not be checked here.
 */
template <class Args>
std::string checkSharedFile(const HostileFiles &h, const std::string &name, Args argsFor, const WriteTarget &t,
                            int status) {
    const std::string file = h.folder() + "/out-" + name;
    const std::string earlier = norva_test::kEarlierContent;
    const bool root = geteuid() == 0;
    switch (t.before) {
    case APPEND_SHARED: {
        if (!norva_test::WriteText(file, earlier))
            return "cannot write " + file;
        const std::string script =
            appendedMeanwhile("ulimit -f " + std::to_string(kFileLimit / 1024) + "; \"$@\" >>\"$f\"; s=$?");
        std::vector<std::string> args = {file};
        const std::vector<std::string> tool = argsFor(linkTo(h, "/dev/stdout", "fd-" + name));
        args.insert(args.end(), tool.begin(), tool.end());
        EXPECT_EQ(ExitStatusWithin(kSeconds, bashRunning(script, args)), status) << name << " into " << t.what;
        expectOthersKept(file, name + ": " + t.what);
        return "";
    }
    case OTHER_OWNER:
    case OTHER_GROUP: {
        if (!root)
            return "needs root to give the file to another user";
        if (!norva_test::WhyNoOtherUser().empty())
            return norva_test::WhyNoOtherUser();
        // A folder the user may write through its group; the file another user's (or of another group).
        const std::string shared = h.folder() + "/shared", target = shared + "/out-" + name;
        mkdir(shared.c_str(), 0770);
        if (chown(shared.c_str(), 0, 2345) != 0 || chmod(shared.c_str(), 0770) != 0)
            return "cannot prepare " + shared;
        const bool owner = t.before == OTHER_OWNER;
        if (!norva_test::WriteText(target, earlier) || chmod(target.c_str(), owner ? 0660 : 0640) != 0 ||
            chown(target.c_str(), owner ? 1235 : 1234, owner ? 2345 : 2346) != 0)
            return "cannot prepare " + target;
        const std::string before = norva_test::Ownership(target);
        EXPECT_EQ(ExitStatusWithin(kSeconds, asUser(argsFor(target))), status) << name << " into " << t.what;
        EXPECT_EQ(norva_test::Ownership(target), before) << name << ": " << t.what;
        EXPECT_NE(norva_test::ReadText(target), earlier) << name << ": " << t.what;
        EXPECT_EQ(norva_test::LeftBeside(target), "") << name << ": " << t.what;
        unlink(target.c_str());
        return "";
    }
    case USER_ATTRIBUTE: {
        unlink(file.c_str());
        if (!norva_test::WriteText(file, earlier))
            return "cannot write " + file;
        if (setxattr(file.c_str(), "user.norva.note", "kept", 4, 0) != 0)
            return std::string("user.* attributes: ") + std::strerror(errno);
        EXPECT_EQ(ExitStatusWithin(kSeconds, argsFor(file)), status) << name << " into " << t.what;
        char value[16] = {};
        EXPECT_EQ(getxattr(file.c_str(), "user.norva.note", value, sizeof value - 1), 4) << name << ": " << t.what;
        EXPECT_STREQ(value, "kept") << name << ": " << t.what;
        EXPECT_NE(norva_test::ReadText(file), earlier) << name << ": " << t.what;
        return "";
    }
    case STDOUT_CLOSED: {
        const std::string errors = h.folder() + "/errors";
        EXPECT_EQ(
            ExitStatusWithin(kSeconds, withErrorsTo(errors, argsFor(linkTo(h, "/dev/stdout", "fd-" + name)), true)),
            status)
            << name << " into " << t.what;
        EXPECT_NE(norva_test::ReadText(errors).find("standard output was closed"), std::string::npos)
            << name << ": " << t.what << ": " << norva_test::ReadText(errors);
        return "";
    }
    case IN_PLACE_STOP: {
        if (!withoutUsersOrStrace().empty())
            return withoutUsersOrStrace();
        const std::string target = h.folder() + "/shared/out-" + name, reference = h.folder() + "/reference-" + name;
        unlink(reference.c_str());
        EXPECT_EQ(ExitStatusWithin(kSeconds, argsFor(reference)), 0) << name;
        const std::string whole = norva_test::ReadText(reference);
        // fsync: the new content is whole beside the file, which is not touched yet; flock: the writing in place
        // waits for its turn; ftruncate: the file is being cut, and the writing ends before the signal does.
        const struct {
            const char *call;
            const char *signal;
            bool touched;
        } steps[] = {{"fsync", "SIGINT", false},
                     {"fsync", "SIGTERM", false},
                     {"fsync", "SIGHUP", false},
                     {"flock", "SIGINT", false},
                     {"ftruncate", "SIGTERM", true}};
        for (const auto &step : steps) {
            const std::string why = othersFile(h, target);
            if (!why.empty())
                return why;
            const std::string before = norva_test::Ownership(target),
                              at = std::string(step.signal) + " at " + step.call;
            EXPECT_EQ(ExitStatusWithin(kSeconds, stoppedAt(step.call, step.signal, asUser(argsFor(target)))), -1)
                << name << ": " << at << ": it ends by the signal";
            const std::string content = norva_test::ReadText(target);
            EXPECT_TRUE(step.touched ? content == whole : content == norva_test::kEarlierContent)
                << name << ": " << at << ": " << content.size() << " bytes";
            EXPECT_EQ(norva_test::Ownership(target), before) << name << ": " << at;
            EXPECT_EQ(norva_test::LeftBeside(target), "") << name << ": " << at;
        }
        unlink(target.c_str());
        return "";
    }
    case IN_PLACE_KILL: {
        if (!withoutUsersOrStrace().empty())
            return withoutUsersOrStrace();
        const std::string target = h.folder() + "/shared/out-" + name;
        const std::string kept = h.folder() + "/shared/.out-" + name + ".norva-kept";
        const std::string why = othersFile(h, target);
        if (!why.empty())
            return why;
        unlink(kept.c_str());
        ExitStatusWithin(kSeconds, stoppedAt("ftruncate", "SIGKILL", asUser(argsFor(target))));
        EXPECT_EQ(norva_test::ReadText(kept), norva_test::kEarlierContent) << name << ": the kept copy";
        // The file's owner reads it, though not in the copy's group.
        EXPECT_EQ(ExitStatusWithin(kSeconds, {"/usr/bin/setpriv", "--reuid=1235", "--regid=2346", "--clear-groups",
                                              "--", "/usr/bin/test", "-r", kept}),
                  0)
            << name << ": the file's owner may read " << kept << " (" << norva_test::Ownership(kept) << ")";
        const std::string errors = h.folder() + "/errors";
        // The next run goes on, and says where the copy is.
        EXPECT_EQ(ExitStatusWithin(kSeconds, withErrorsTo(errors, asUser(argsFor(target)))), 0)
            << name << ": the next run: " << norva_test::ReadText(errors);
        EXPECT_NE(norva_test::ReadText(errors).find(kept), std::string::npos)
            << name << ": " << norva_test::ReadText(errors);
        EXPECT_EQ(norva_test::ReadText(kept), norva_test::kEarlierContent) << name << ": the kept copy stays";
        unlink(kept.c_str());
        unlink(target.c_str());
        return "";
    }
    case SWEEP_BESIDE: {
        unlink(file.c_str());
        const std::string backup = h.folder() + "/.out-" + name + ".backup";
        const std::string foreign = h.folder() + "/.out-" + name + ".fHXDp0";
        const int held = open(foreign.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (held < 0 || !norva_test::WriteText(file, earlier) || !norva_test::WriteText(backup, earlier) ||
            chmod(backup.c_str(), 0600) != 0)
            return "cannot write " + file + " and what is beside it";
        std::vector<std::string> argv = {"/usr/bin/env", "NORVA_NAMED_TEMPORARIES=1"};
        const std::vector<std::string> tool = argsFor(file);
        argv.insert(argv.end(), tool.begin(), tool.end());
        EXPECT_EQ(ExitStatusWithin(kSeconds, argv), status) << name << " into " << t.what;
        EXPECT_EQ(norva_test::ReadText(backup), earlier) << name << ": " << t.what;
        EXPECT_TRUE(exists(foreign)) << name << ": " << t.what;
        close(held);
        unlink(backup.c_str());
        unlink(foreign.c_str());
        return "";
    }
    case SET_ID: {
        unlink(file.c_str());
        if (!norva_test::WriteText(file, earlier) || chmod(file.c_str(), 06775) != 0)
            return "cannot write " + file;
        EXPECT_EQ(ExitStatusWithin(kSeconds, argsFor(file)), status) << name << " into " << t.what;
        EXPECT_EQ(norva_test::Ownership(file).substr(0, 4), "0775") << name << ": " << t.what;
        return "";
    }
    default: { // NAMED_MODE
        if (access("/usr/bin/strace", X_OK) != 0)
            return "no strace to stop the tool before its rename";
        unlink(file.c_str());
        if (!norva_test::WriteText(file, earlier) || chmod(file.c_str(), 0640) != 0)
            return "cannot write " + file;
        // Killed at the fsync of the whole new file: what it leaves shows the mode the temporary had all along.
        std::vector<std::string> argv = {"/usr/bin/strace",
                                         "-f",
                                         "-qq",
                                         "-o",
                                         "/dev/null",
                                         "-e",
                                         "trace=fsync",
                                         "-e",
                                         "inject=fsync:signal=SIGKILL",
                                         "/usr/bin/env",
                                         "NORVA_NAMED_TEMPORARIES=1"};
        const std::vector<std::string> tool = argsFor(file);
        argv.insert(argv.end(), tool.begin(), tool.end());
        ExitStatusWithin(kSeconds, argv);
        const std::string left = norva_test::LeftBeside(file);
        if (left.empty())
            return "strace did not stop the tool (tracing refused?)";
        const std::string temporary = h.folder() + "/" + left.substr(1);
        EXPECT_EQ(norva_test::Ownership(temporary).substr(0, 4), "0600") << name << ": " << t.what << ": " << temporary;
        EXPECT_EQ(norva_test::ReadText(file), earlier) << name << ": " << t.what;
        // The next run, without O_TMPFILE too, removes what the killed one left: provably nobody's any more.
        argv = {"/usr/bin/env", "NORVA_NAMED_TEMPORARIES=1"};
        argv.insert(argv.end(), tool.begin(), tool.end());
        EXPECT_EQ(ExitStatusWithin(kSeconds, argv), status) << name << " into " << t.what;
        EXPECT_EQ(norva_test::Ownership(file).substr(0, 4), "0640") << name << ": " << t.what;
        EXPECT_EQ(norva_test::LeftBeside(file), "") << name << ": " << t.what;
        return "";
    }
    }
}

/**
 * The rows about the library's writing of a file (who may use it, what others hold beside it or in it, the writing
 * in place, the temporaries, standard output closed): the same for every output a tool writes the same way (as a
 * stream, or seeking back), so run once for each way of a tool's writing; the rest is run for every output.
 */
bool libraryRow(const WriteTarget &t) {
    return t.before >= APPEND_SHARED || t.before == EARLIER_ACL || t.before == EARLIER_ACL_DENY;
}

/**
 * Runs a writing tool against each target; `argsFor` gives its command line for an output path. `libraryRows`:
 * the library's rows too (see libraryRow), for the first output of each way the tool writes.
 */
template <class Args>
void checkWriter(const HostileFiles &h, const std::string &name, Args argsFor, bool libraryRows = true) {
    const norva_test::FullTmpfs full(h.folder() + "/full");
    const bool seeks = name.size() > 4 && name.compare(name.size() - 4, 4, ".nrv") == 0;
    for (const WriteTarget &t : kWriteTargets) {
        if (!libraryRows && libraryRow(t))
            continue;
        const int status = seeks && t.seekingStatus >= 0 ? t.seekingStatus : t.status;
        if (t.before >= APPEND_SHARED) {
            const std::string why = checkSharedFile(h, name, argsFor, t, status);
            if (!why.empty())
                std::printf("not checked: %s: %s: %s\n", name.c_str(), t.what, why.c_str());
            continue;
        }
        if (t.before >= STDOUT_APPENDED) {
            const std::string file = h.folder() + "/out-" + name;
            ASSERT_TRUE(norva_test::WriteText(file, norva_test::kEarlierContent)) << file;
            const std::string path =
                linkTo(h, t.before == READ_ONLY_FD ? "/proc/self/fd/3" : "/dev/stdout", "fd-" + name);
            EXPECT_EQ(ExitStatusWithin(kSeconds, throughShell(t.before, file, argsFor(path))), status)
                << name << " into " << t.what;
            const std::string content = norva_test::ReadText(file), earlier = norva_test::kEarlierContent;
            const bool right = t.before == PIPE ? status != 0 || std::stoll(content) > kFileLimit
                               : t.before == STDOUT_REDIRECTED
                                   ? content.size() > kFileLimit && content.compare(0, 7, "header\n") == 0 &&
                                         content.compare(content.size() - 8, 8, "trailer\n") == 0
                               : status == 0 ? content.size() > earlier.size() + kFileLimit &&
                                                   content.compare(0, earlier.size(), earlier) == 0
                                             : content == earlier;
            EXPECT_TRUE(right) << name << " into " << t.what << ": " << content.size() << " bytes";
            EXPECT_EQ(norva_test::LeftBeside(file), "") << name << ": " << t.what;
            continue;
        }
        const bool onFull = t.before == EARLIER_FULL || t.before == EARLIER_FULL_LINK;
        if (onFull && !full.skipped().empty()) {
            std::printf("not checked: %s: %s\n", t.what, full.skipped().c_str());
            continue;
        }
        const std::string folder = onFull ? full.folder() : h.folder();
        const std::string file = folder + "/out-" + name, hard = folder + "/hard-" + name;
        unlink(file.c_str());
        unlink(hard.c_str());
        full.empty();
        std::string path = file;
        switch (t.before) {
        case FULL_DEVICE:
            path = linkTo(h, "/dev/full", "full-" + name);
            break;
        case FIFO:
            path = linkTo(h, h.folder() + "/fifo", "fifo-" + name);
            break;
        case FOLDER:
            path = linkTo(h, h.folder() + "/folder", "folder-" + name);
            break;
        case NOTHING:
            break;
        default:
            ASSERT_TRUE(norva_test::WriteText(file, norva_test::kEarlierContent)) << file;
            if (t.before == EARLIER_LINK || t.before == EARLIER_FULL_LINK) {
                path = folder + "/link-" + name;
                unlink(path.c_str());
                ASSERT_EQ(symlink(file.c_str(), path.c_str()), 0) << path;
            }
            if (t.before == EARLIER_HARD) {
                ASSERT_EQ(link(file.c_str(), hard.c_str()), 0) << hard;
            }
            if (onFull) {
                ASSERT_TRUE(full.fill()) << full.folder();
            }
        }
        std::string acl;
        if (t.before == EARLIER_ACL || t.before == EARLIER_ACL_DENY) {
            const std::string why =
                norva_test::SetAcl(file, t.before == EARLIER_ACL ? "g::r--,u:1234:rw-,m::rw-" : "u:1234:---");
            if (!why.empty()) {
                std::printf("not checked: %s: %s\n", t.what, why.c_str());
                continue;
            }
            acl = norva_test::AclText(file);
        }
        EXPECT_EQ(ExitStatusWithin(kSeconds, argsFor(path), false, t.fileLimit, t.fileSizeSignalIgnored), status)
            << argsFor(path)[0] << " writing " << name << " into " << t.what;
        if (!acl.empty()) {
            EXPECT_EQ(norva_test::AclText(file), acl) << name << ": " << t.what;
        }
        struct stat st;
        if (t.before == FULL_DEVICE) {
            EXPECT_TRUE(stat("/dev/full", &st) == 0 && S_ISCHR(st.st_mode)) << "/dev/full stays a device";
        } else if (t.before != FIFO && t.before != FOLDER) {
            // Replaced when the tool succeeds; else as it was, or still missing.
            const std::string content = norva_test::ReadText(file);
            const bool right = status == 0           ? content != norva_test::kEarlierContent && exists(file)
                               : t.before == NOTHING ? !exists(file)
                                                     : content == norva_test::kEarlierContent;
            EXPECT_TRUE(right) << name << ": " << t.what;
            EXPECT_TRUE(path == file || (lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)))
                << name << ": " << t.what << ": the link " << path << " stays";
            if (t.before == EARLIER_HARD) {
                // One file under two names: a failed write leaves both the earlier content, a write that succeeds
                // both the new one.
                EXPECT_EQ(norva_test::ReadText(hard), norva_test::ReadText(file)) << name << ": " << t.what;
                struct stat other;
                EXPECT_TRUE(stat(hard.c_str(), &other) == 0 && stat(file.c_str(), &st) == 0 &&
                            other.st_ino == st.st_ino && st.st_nlink == 2)
                    << name << ": " << t.what;
            }
            EXPECT_EQ(norva_test::LeftBeside(file), "") << name << ": " << t.what;
        }
    }
    full.empty();
}

#ifdef NORVA_IMGCONV
/** A grey map of 256 x 256 8-bit samples (64 KiB of data). */
std::string greyMap() {
    std::string pgm = "P5\n256 256\n255\n";
    for (int i = 0; i < 256 * 256; ++i)
        pgm.push_back(static_cast<char>(i * 7));
    return pgm;
}

TEST_F(ToolPaths, ImageConverterRefusesInputsThatAreNotFilesAtOnce) {
    const std::string never = hostile_.folder() + "/never.pgm";
    const char *const kinds[] = {"nrv", "pgm", "bmp", "16x16_420p.yuv", "16x16_rggb.raw"};
    for (const HostileFiles::Entry &e : hostile_.all()) {
        for (const char *kind : kinds) {
            const std::string in = linkTo(hostile_, e.path, std::string("in-") + std::to_string(e.kind) + "." + kind);
            EXPECT_EQ(ExitStatusWithin(kSeconds, {NORVA_IMGCONV, in, never}, e.unprivileged), 1)
                << "reading the " << e.what << " as " << kind;
        }
    }
    EXPECT_FALSE(exists(never));
    if (!hostile_.skipped().empty())
        std::printf("not checked: %s\n", hostile_.skipped().c_str());
}

/**
 * Two runs at once writing one image in place (another user's, written by an ordinary user) take turns: both
 * report success and the file is the whole image of one of them, every round.
 */
TEST_F(ToolPaths, ImageConverterRunsWritingOneFileAtOnceLeaveOneWholeImage) {
    if (!norva_test::WhyNoOtherUser().empty())
        GTEST_SKIP() << norva_test::WhyNoOtherUser();
    // Two images of different sizes, a large one so that the writings overlap.
    std::string large = "P5\n1024 1024\n255\n";
    large.resize(large.size() + 1024 * 1024, '\x5a');
    std::string small = "P5\n128 128\n255\n";
    small.resize(small.size() + 128 * 128, '\xa5');
    const std::string inputs[2] = {hostile_.folder() + "/large.pgm", hostile_.folder() + "/small.pgm"};
    writeFile(inputs[0], large);
    writeFile(inputs[1], small);
    std::string outputs[2];
    for (int i = 0; i < 2; i++) {
        const std::string reference = hostile_.folder() + "/reference-" + std::to_string(i) + ".pgm";
        ASSERT_EQ(ExitStatusWithin(kSeconds, {NORVA_IMGCONV, inputs[i], reference}), 0);
        outputs[i] = norva_test::ReadText(reference);
    }
    const std::string target = hostile_.folder() + "/shared/image.pgm";
    for (int round = 0; round < 20; round++) {
        ASSERT_EQ(othersFile(hostile_, target), "");
        pid_t runs[2];
        for (int i = 0; i < 2; i++)
            runs[i] = norva_test::StartProgram(kSeconds, asUser({NORVA_IMGCONV, inputs[i], target}));
        for (pid_t run : runs)
            EXPECT_EQ(norva_test::ExitStatusOf(run), 0) << "round " << round;
        const std::string content = norva_test::ReadText(target);
        EXPECT_TRUE(content == outputs[0] || content == outputs[1])
            << "round " << round << ": " << content.size() << " bytes, beginning " << content.substr(0, 12);
        EXPECT_EQ(norva_test::LeftBeside(target), "") << "round " << round;
    }
}

/**
 * Another user's image whose name leaves no room for the kept copy's usual name within NAME_MAX, written in place and
 * killed once cut: the earlier content is kept beside it all the same, readable by the file's owner, and the next run
 * is refused naming that copy.
 */
TEST_F(ToolPaths, ImageConverterKilledWritingALongNameLeavesACopyTheNextRunNames) {
    if (!withoutUsersOrStrace().empty())
        GTEST_SKIP() << withoutUsersOrStrace();
    const std::string grey = hostile_.folder() + "/grey.pgm";
    writeFile(grey, greyMap());
    const std::string name = std::string(NAME_MAX - 4, 'n') + ".pgm", target = hostile_.folder() + "/shared/" + name;
    ASSERT_EQ(othersFile(hostile_, target), "");
    const std::vector<std::string> run = asUser({NORVA_IMGCONV, grey, target});
    ExitStatusWithin(kSeconds, stoppedAt("ftruncate", "SIGKILL", run, target));
    EXPECT_EQ(norva_test::ReadText(target), norva_test::kEarlierContent);
    std::string kept;
    DIR *d = opendir((hostile_.folder() + "/shared").c_str());
    ASSERT_NE(d, nullptr);
    while (const dirent *e = readdir(d)) {
        const std::string entry = e->d_name;
        if (entry.size() > 11 && entry.compare(entry.size() - 11, 11, ".norva-kept") == 0)
            kept = hostile_.folder() + "/shared/" + entry;
    }
    closedir(d);
    ASSERT_NE(kept, "") << "no kept copy";
    EXPECT_EQ(norva_test::ReadText(kept), norva_test::kEarlierContent);
    EXPECT_EQ(ExitStatusWithin(kSeconds, {"/usr/bin/setpriv", "--reuid=1235", "--regid=2346", "--clear-groups", "--",
                                          "/usr/bin/test", "-r", kept}),
              0)
        << "the file's owner may read " << kept;
    const std::string errors = hostile_.folder() + "/errors";
    EXPECT_EQ(ExitStatusWithin(kSeconds, withErrorsTo(errors, run)), 0) << norva_test::ReadText(errors);
    EXPECT_NE(norva_test::ReadText(errors).find(kept), std::string::npos) << norva_test::ReadText(errors);
    EXPECT_EQ(norva_test::ReadText(kept), norva_test::kEarlierContent);
    unlink(kept.c_str());
    unlink(target.c_str());
}

/**
 * The image converter stopped by a signal just as its new file takes a name beside the output (linkat: the unnamed new
 * file given its hidden name, before the rename over the output) ends by that signal, as the other tools do, leaving
 * the output whole (earlier or new) and nothing beside it.
 */
TEST_F(ToolPaths, ImageConverterStoppedAsItsOutputTakesItsNameLeavesNothingBeside) {
    if (access("/usr/bin/strace", X_OK) != 0)
        GTEST_SKIP() << "no strace";
    const std::string grey = hostile_.folder() + "/grey.pgm", target = hostile_.folder() + "/out.pgm";
    writeFile(grey, greyMap());
    for (const char *signal : {"SIGINT", "SIGTERM", "SIGHUP"}) {
        SCOPED_TRACE(signal);
        ASSERT_TRUE(norva_test::WriteText(target, norva_test::kEarlierContent));
        EXPECT_EQ(ExitStatusWithin(kSeconds, stoppedAt("linkat", signal, {NORVA_IMGCONV, grey, target})), -1)
            << "it ends by the signal";
        const std::string content = norva_test::ReadText(target);
        EXPECT_TRUE(content == norva_test::kEarlierContent || content == greyMap()) << content.size() << " bytes";
        EXPECT_EQ(norva_test::LeftBeside(target), "");
    }
}

TEST_F(ToolPaths, ImageConverterReportsOutputsThatDidNotReachTheDisk) {
    const std::string grey = hostile_.folder() + "/grey.pgm";
    writeFile(grey, greyMap());
    std::string yuvBytes(256 * 256 * 3 / 2, '\x40');
    const std::string yuv = hostile_.folder() + "/clip_256x256_420p.yuv";
    writeFile(yuv, yuvBytes);
    // Every format's writer meets each failure; the library's rows run for the first format written as a stream
    // and for NRV, which seeks back.
    const struct {
        const char *output;
        std::vector<std::string> options; // before the input and output
        std::string input;
        bool libraryRows;
    } rows[] = {
        {"image.pgm", {}, grey, true},
        {"image.ppm", {"--plain"}, grey, false},
        {"image.bmp", {}, grey, false},
        {"image.nrv", {"--bayer", "GRBG"}, grey, true},
        {"image.raw", {"--bayer", "RGGB"}, grey, false},
        {"image.yuv", {}, yuv, false},
    };
    for (const auto &r : rows)
        checkWriter(
            hostile_, r.output,
            [&](const std::string &out) {
                std::vector<std::string> args = {NORVA_IMGCONV};
                args.insert(args.end(), r.options.begin(), r.options.end());
                args.push_back(r.input);
                args.push_back(out);
                return args;
            },
            r.libraryRows);
}
#endif

#ifdef NORVA_SCENE
TEST_F(ToolPaths, SceneWriterReportsOutputsThatDidNotReachTheDisk) {
    checkWriter(hostile_, "scene.nrv", [](const std::string &out) {
        return std::vector<std::string>{NORVA_SCENE, out, "128", "128", "2"};
    });
}
#endif

#if defined(NORVA_FRAMES) && defined(NORVA_PLUGIN_DIR)
/** The CSV file is opened once the pipeline is built: a FIFO or a folder is refused at once, not waited on. */
TEST_F(ToolPaths, FrameRecorderRefusesACsvPathThatIsNotAFileAtOnce) {
    for (const char *name : {"fifo", "folder"}) {
        const std::string csv = hostile_.folder() + "/" + name;
        EXPECT_EQ(ExitStatusWithin(kSeconds, {NORVA_FRAMES, "--csv", csv, "--", "norvasrc", "!", "fakesink"}), 1)
            << "--csv " << name;
    }
}

/** A pipeline that does not start leaves no CSV file, not even a header: the run has no frame to describe. */
TEST_F(ToolPaths, FrameRecorderLeavesNoCsvWhenThePipelineFails) {
    const std::string csv = hostile_.folder() + "/frames.csv";
    EXPECT_EQ(ExitStatusWithin(kSeconds, {NORVA_FRAMES, "--csv", csv, "--", "norvasrc", "sensor=NOPE", "num-buffers=2",
                                          "!", "fakesink"}),
              1);
    EXPECT_FALSE(exists(csv));
}
#endif

#if defined(NORVA_FRAMES) && defined(NORVA_PLUGIN_DIR)
/** The size of the unnamed file a process `pid` writes in `folder` (an open file without a name), or -1. */
long long unnamedFileSize(pid_t pid, const std::string &folder) {
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    DIR *d = opendir(fds.c_str());
    if (d == nullptr)
        return -1;
    long long size = -1;
    while (const dirent *e = readdir(d)) {
        char target[4096];
        const std::string fd = fds + "/" + e->d_name;
        const ssize_t n = readlink(fd.c_str(), target, sizeof target - 1);
        if (n <= 0)
            continue;
        const std::string to(target, static_cast<size_t>(n));
        struct stat st;
        if (to.compare(0, folder.size() + 1, folder + "/") == 0 && to.find("(deleted)") != std::string::npos &&
            stat(fd.c_str(), &st) == 0)
            size = st.st_size;
    }
    closedir(d);
    return size;
}

/**
 * norva_frames writing its CSV to `log` for `frames` frames of the reference setup with `sensor`, in its small mode:
 * what is checked here is the CSV file, whose lines do not depend on the frame's size.
 */
std::vector<std::string> framesRun(const std::string &log, const std::string &frames,
                                   const char *sensor = "sensor=OV4689_0") {
    return {NORVA_FRAMES,
            "--csv",
            log,
            "--",
            "norvasrc",
            sensor,
            "sensor-mode=3",
            std::string("setup-file=") + NORVA_REFERENCE_SETUP,
            "num-buffers=" + frames,
            "!",
            "video/x-raw,format=BGR",
            "!",
            "fakesink"};
}

/**
 * The CSV file replaces an earlier one only when the stream ended: a pipeline that does not start, a write that
 * fails (a full file system: a file-size limit would refuse the element's capture buffers first) and SIGINT during
 * the run leave it as it was.
 */
TEST_F(ToolPaths, FrameRecorderKeepsAnEarlierLogUnlessTheStreamEnds) {
    const std::string csv = hostile_.folder() + "/frames.csv";
    const norva_test::FullTmpfs full(hostile_.folder() + "/full");
    const struct {
        const char *what;
        std::string csv;
        std::vector<std::string> args;
    } failures[] = {
        {"a pipeline that does not start", csv, framesRun(csv, "2", "sensor=NOPE")},
        // More lines than the stream's buffer: a write during the run fails, not only the last flush.
        {"a full file system", full.folder() + "/frames.csv", framesRun(full.folder() + "/frames.csv", "200")},
    };
    for (const auto &f : failures) {
        if (f.csv != csv && !full.skipped().empty()) {
            std::printf("not checked: %s\n", full.skipped().c_str());
            continue;
        }
        full.empty();
        ASSERT_TRUE(norva_test::WriteText(f.csv, norva_test::kEarlierContent));
        ASSERT_TRUE(f.csv == csv || full.fill());
        EXPECT_EQ(ExitStatusWithin(kSeconds, f.args), 1) << f.what;
        EXPECT_EQ(norva_test::ReadText(f.csv), norva_test::kEarlierContent) << f.what;
        EXPECT_EQ(norva_test::LeftBeside(f.csv), "") << f.what;
    }
    full.empty();
    // A run that ends writes the log.
    EXPECT_EQ(ExitStatusWithin(kSeconds, framesRun(csv, "3")), 0);
    EXPECT_NE(norva_test::ReadText(csv), norva_test::kEarlierContent);

    // A stop once frames are being written: the run stops by the signal, the earlier log stays, nothing beside it.
    // The user's own file is replaced; another user's file (written by an ordinary user) and one with two names
    // would be written in place. The three runs are independent (each its own file) and run at once.
    const std::string noOtherUser = norva_test::WhyNoOtherUser();
    struct Stop {
        const char *what;
        std::string csv;
        int signal;
        bool asUser1234;
        std::string second; // the file's second name, or ""
        // While it runs:
        pid_t child;
        std::string before;
        bool writing;
        bool ended;
        int status;
    } stops[] = {
        {"the user's own log, SIGINT", hostile_.folder() + "/stop-int.csv", SIGINT, false, "", -1, "", false, false, 0},
        {"another user's log written by an ordinary user, SIGTERM", hostile_.folder() + "/shared/frames.csv", SIGTERM,
         true, "", -1, "", false, false, 0},
        {"a log with two names, SIGHUP", hostile_.folder() + "/stop-hup.csv", SIGHUP, false,
         hostile_.folder() + "/stop-hup.second", -1, "", false, false, 0},
    };
    for (Stop &t : stops) {
        if (t.asUser1234 && !noOtherUser.empty()) {
            std::printf("not checked: %s: %s\n", t.what, noOtherUser.c_str());
            continue;
        }
        if (t.asUser1234) {
            ASSERT_EQ(othersFile(hostile_, t.csv), "") << t.what;
        } else {
            ASSERT_TRUE(norva_test::WriteText(t.csv, norva_test::kEarlierContent));
        }
        ASSERT_TRUE(t.second.empty() || link(t.csv.c_str(), t.second.c_str()) == 0) << t.what;
        t.before = norva_test::Ownership(t.csv);
        const std::vector<std::string> run = framesRun(t.csv, "1000000");
        // The timer is the watchdog: a tool that ignores the signal ends all the same.
        t.child = norva_test::StartProgram(kSeconds * 2, t.asUser1234 ? asUser(run) : run);
        ASSERT_GE(t.child, 0);
    }
    // Each run is stopped once its first lines reached its new file (or as soon as it ended by itself, a fault).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kSeconds);
    for (bool waiting = true; waiting && std::chrono::steady_clock::now() < deadline;) {
        waiting = false;
        for (Stop &t : stops) {
            if (t.child <= 0 || t.writing || t.ended)
                continue;
            t.writing = unnamedFileSize(t.child, t.csv.substr(0, t.csv.rfind('/'))) > 0;
            t.ended = !t.writing && waitpid(t.child, &t.status, WNOHANG) == t.child;
            if (t.writing)
                kill(t.child, t.signal);
            waiting = waiting || (!t.writing && !t.ended);
        }
        if (waiting)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    for (Stop &t : stops) {
        if (t.child <= 0)
            continue;
        EXPECT_TRUE(t.writing) << t.what << ": norva_frames wrote no frame";
        if (!t.ended) {
            if (!t.writing)
                kill(t.child, t.signal);
            while (waitpid(t.child, &t.status, 0) < 0 && errno == EINTR) {
            }
        }
        EXPECT_TRUE(WIFSIGNALED(t.status) && WTERMSIG(t.status) == t.signal) << t.what << ": status " << t.status;
        EXPECT_EQ(norva_test::ReadText(t.csv), norva_test::kEarlierContent) << t.what;
        EXPECT_TRUE(t.second.empty() || norva_test::ReadText(t.second) == norva_test::kEarlierContent) << t.what;
        EXPECT_EQ(norva_test::Ownership(t.csv), t.before) << t.what;
        EXPECT_EQ(norva_test::LeftBeside(t.csv), "") << t.what;
    }
}
#endif

#if defined(NORVA_FRAMES) && defined(NORVA_PLUGIN_DIR)
/**
 * The tool takes its stop signals on a thread of its own, and the writing of its log learns of a stop all the same:
 * the stream ended, the log (another user's, written in place by an ordinary user) waits for another writing of it
 * (its writers' lock, held here) when the stop comes. The writing gives up at once, the earlier log stays as it was
 * with nothing beside it, and the run ends by the signal, SIGPIPE and SIGQUIT as SIGTERM.
 */
TEST_F(ToolPaths, FrameRecorderStoppedAsItsLogIsWrittenLeavesTheEarlierLog) {
    if (!norva_test::WhyNoOtherUser().empty())
        GTEST_SKIP() << norva_test::WhyNoOtherUser();
    const std::string csv = hostile_.folder() + "/shared/waits.csv", errors = hostile_.folder() + "/errors";
    // The plug-in registry made once here, for the ordinary user to read: a scan of every plug-in in the tool's own
    // process (GST_REGISTRY_FORK=no) may leave SIGPIPE ignored, as some plug-ins do.
    ASSERT_EQ(ExitStatusWithin(kSeconds, framesRun(hostile_.folder() + "/registry.csv", "1")), 0);
    ASSERT_EQ(chmod((hostile_.folder() + "/registry.bin").c_str(), 0644), 0);
    for (int stop : {SIGTERM, SIGPIPE, SIGQUIT}) {
        const std::string what = strsignal(stop);
        ASSERT_EQ(othersFile(hostile_, csv), "") << what;
        const std::string before = norva_test::Ownership(csv);
        // The writers' lock of the file (an open file description's lock of the byte far past any content).
        const int holder = open(csv.c_str(), O_RDWR | O_CLOEXEC);
        struct flock lock {};
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        lock.l_start = static_cast<off_t>(0x7ffffffffffffffeLL);
        lock.l_len = 1;
        ASSERT_EQ(fcntl(holder, F_OFD_SETLK, &lock), 0) << what << ": " << std::strerror(errno);
        unlink(errors.c_str());
        // No core from SIGQUIT: the child's limit, set through the shell that runs it.
        std::vector<std::string> run = {"/bin/bash", "-c", "ulimit -c 0; exec \"$@\"", "bash"};
        const std::vector<std::string> tool = withErrorsTo(errors, asUser(framesRun(csv, "3")));
        run.insert(run.end(), tool.begin(), tool.end());
        const pid_t child = norva_test::StartProgram(kSeconds * 2, run);
        ASSERT_GT(child, 0) << what;
        const auto waitsWithin = [&](unsigned seconds) {
            for (unsigned waited = 0; waited < seconds * 1000; waited += 20) {
                if (norva_test::ReadText(errors).find("waiting for another writing of") != std::string::npos)
                    return true;
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            return false;
        };
        EXPECT_TRUE(waitsWithin(kSeconds)) << what << ": " << norva_test::ReadText(errors);
        kill(child, stop);
        // Ended by the stop while the lock is still held: it did not wait for its turn to write.
        int status = 0;
        pid_t ended = 0;
        for (int waited = 0; waited < 30 * 1000 && ended == 0; waited += 20) {
            ended = waitpid(child, &status, WNOHANG);
            if (ended == 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        EXPECT_EQ(ended, child) << what << ": still running 30 s after the stop";
        close(holder);
        if (ended != child)
            waitpid(child, &status, 0);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == stop) << what << ": status " << status;
        EXPECT_EQ(norva_test::ReadText(csv), norva_test::kEarlierContent) << what;
        EXPECT_EQ(norva_test::Ownership(csv), before) << what;
        EXPECT_EQ(norva_test::LeftBeside(csv), "") << what;
        EXPECT_EQ(norva_test::ReadText(errors).find("cannot write"), std::string::npos)
            << what << ": " << norva_test::ReadText(errors);
    }
    unlink(csv.c_str());
}
#endif

#if defined(NORVA_FRAMES) && defined(NORVA_PLUGIN_DIR)
/**
 * The CSV file written to /dev/stdout goes through the tool's standard output, in the order of its writes: appended
 * to a file (>>) after its earlier lines, or redirected (>) with the tool's own closing line after the CSV, neither
 * overwriting the other.
 */
TEST_F(ToolPaths, FrameRecorderWritesItsCsvThroughStandardOutput) {
    const std::string file = hostile_.folder() + "/app.csv";
    const std::vector<std::string> args = framesRun("/dev/stdout", "3");
    const std::string header =
        "frame,exposure_us,gain,brightness,temperature_k,focus,patch_r,patch_g,patch_b,time_us,duration_us,offset\n";
    for (const char *redirect : {">>", ">"}) {
        const std::string earlier = "earlier line\n";
        ASSERT_TRUE(norva_test::WriteText(file, earlier));
        std::vector<std::string> argv = {"/bin/bash", "-c", std::string("exec \"$@\" ") + redirect + "'" + file + "'",
                                         "bash"};
        argv.insert(argv.end(), args.begin(), args.end());
        EXPECT_EQ(ExitStatusWithin(kSeconds, argv), 0) << redirect;
        const std::string expected = std::string(redirect) == ">>" ? earlier + header : header;
        const std::string content = norva_test::ReadText(file);
        EXPECT_EQ(content.compare(0, expected.size(), expected), 0) << redirect << ": " << content;
        // Three frame lines, then the closing line.
        size_t lines = 0;
        for (size_t at = expected.size(); at < content.size(); at = content.find('\n', at) + 1, lines++) {
            if (lines < 3) {
                EXPECT_EQ(content.compare(at, 2, std::to_string(lines) + ","), 0) << redirect << ": " << content;
            } else {
                EXPECT_TRUE(content.compare(at, 7, "Settled") == 0 || content.compare(at, 3, "Not") == 0)
                    << redirect << ": " << content;
            }
        }
        EXPECT_EQ(lines, 4u) << redirect << ": " << content;
    }
}

/**
 * A log the CSV is appended to (>>) while another process appends to it: a run stopped by SIGINT once its first
 * lines reached the log, and a run whose write fails (a file-size limit the other's lines reach), take back nothing,
 * so that every line of the other stays; standard output closed (>&-) is refused, saying so, not written into a
 * descriptor of the tool's own.
 */
TEST_F(ToolPaths, FrameRecorderTakesNothingOfOthersBack) {
    const std::string log = hostile_.folder() + "/shared.log";
    const std::vector<std::string> tool = framesRun("/dev/stdout", "1000000");
    const struct {
        const char *what;
        std::string script;
    } runs[] = {
        {"stopped by SIGINT once its header reached the log",
         appendedMeanwhile(
             // A job of its own: a background command of a shell without job control ignores SIGINT.
             "set -m; \"$@\" >>\"$f\" & t=$!; set +m; until grep -q '^frame,' \"$f\"; do :; done; kill -INT $t; "
             "wait $t; s=$?")},
        {"its write failing under a file-size limit", appendedMeanwhile("ulimit -f 16; \"$@\" >>\"$f\"; s=$?")},
    };
    for (const auto &r : runs) {
        ASSERT_TRUE(norva_test::WriteText(log, norva_test::kEarlierContent));
        std::vector<std::string> args = {log};
        args.insert(args.end(), tool.begin(), tool.end());
        EXPECT_NE(ExitStatusWithin(kSeconds, bashRunning(r.script, args)), 0) << r.what;
        expectOthersKept(log, r.what);
    }

    const std::string errors = hostile_.folder() + "/errors";
    EXPECT_EQ(ExitStatusWithin(kSeconds, withErrorsTo(errors, tool, true)), 1);
    EXPECT_NE(norva_test::ReadText(errors).find("standard output was closed"), std::string::npos)
        << norva_test::ReadText(errors);
}
#endif

#if defined(NORVA_CALIBRATE) && defined(NORVA_PLUGIN_DIR)
/** The inode of a file, or 0. */
ino_t inodeOf(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

/**
 * The calibration writes its files over an earlier calibration at its end, as it moves them into the output folder
 * (OutputFolder): a file it cannot replace (another user's, written by an ordinary user; one with two names) is
 * written in place there. The smallest calibration (one grid, a coarse tile, the sensor's small mode), run once per
 * row. A stop signal at the cut of the file: the stop signals no longer stop the run at that point, the file ends
 * whole (the new setup) or, had the run ended by the signal, as it was; never half-written, its owner and mode kept,
 * nothing beside it. Killed (SIGKILL) there: the earlier content kept, readable by the file's owner; the next run
 * writes the calibration whole and names the copy, which it leaves. The sweep leaves a backup of the user's and
 * another program's open temporary beside the file; a setuid and setgid setup file loses both bits.
 */
TEST_F(ToolPaths, CalibrationWritesOverAnEarlierCalibrationSoundly) {
    if (NORVA_QUICK_TESTS)
        GTEST_SKIP() << "the calibration runs for minutes under the sanitizers: left to the optimised builds";
    if (!withoutUsersOrStrace().empty())
        GTEST_SKIP() << withoutUsersOrStrace();
    // The tool finds its element in itself and takes the core elements from a folder of their own.
    std::string pluginsDir;
    if (FILE *p = popen("pkg-config --variable=pluginsdir gstreamer-1.0", "r")) {
        char line[4096] = {};
        if (std::fgets(line, sizeof line, p) != nullptr)
            pluginsDir.assign(line, std::strcspn(line, "\n"));
        pclose(p);
    }
    const std::string plugins = hostile_.folder() + "/calibration-plugins";
    mkdir(plugins.c_str(), 0755);
    ASSERT_EQ(symlink((pluginsDir + "/libgstcoreelements.so").c_str(), (plugins + "/libgstcoreelements.so").c_str()), 0)
        << pluginsDir;
    const std::string shared = hostile_.folder() + "/shared", setup = shared + "/calib.txt", grids = shared + "/calib";
    const std::string kept = shared + "/.calib.txt.norva-kept", errors = hostile_.folder() + "/errors";
    const auto calibrate = [&](std::vector<std::string> env) {
        std::vector<std::string> argv = {"/usr/bin/env",
                                         "GST_PLUGIN_SYSTEM_PATH_1_0=", "GST_PLUGIN_PATH_1_0=" + plugins,
                                         "GST_REGISTRY=" + plugins + "/registry.bin"};
        argv.insert(argv.end(), env.begin(), env.end());
        for (const char *a : {NORVA_CALIBRATE, "--mode", "3", "--temperatures", "3000,6500", "--shading", "3000",
                              "--tile", "128", "--name", "calib"})
            argv.push_back(a);
        argv.push_back(shared);
        return argv;
    };
    // The new setup as a run over nothing writes it: the rows compare what they leave with it.
    ASSERT_EQ(othersFile(hostile_, setup), "");
    unlink(setup.c_str());
    ASSERT_EQ(ExitStatusWithin(kSeconds * 4, calibrate({})), 0);
    const std::string whole = norva_test::ReadText(setup);
    ASSERT_NE(whole, "(missing)");

    enum Earlier { OTHERS, TWO_NAMES, OWN_SET_ID };
    const struct {
        const char *what;
        Earlier earlier;
        const char *signal; // sent at the first ftruncate, the file being cut; null: none
        bool namedTemporaries;
    } rows[] = {
        {"another user's setup file, SIGINT as it is cut", OTHERS, "SIGINT", false},
        {"another user's setup file, SIGTERM as it is cut", OTHERS, "SIGTERM", false},
        {"a setup file with two names, SIGHUP as it is cut", TWO_NAMES, "SIGHUP", false},
        {"another user's setup file, killed as it is cut", OTHERS, "SIGKILL", false},
        {"another user's setup file without O_TMPFILE, beside a backup and another program's open temporary", OTHERS,
         nullptr, true},
        {"a setuid and setgid setup file", OWN_SET_ID, nullptr, false},
    };
    const std::string second = hostile_.folder() + "/calib-second-name";
    const std::string backup = shared + "/.calib.txt.backup", foreign = shared + "/.calib.txt.fHXDp0";
    for (const auto &r : rows) {
        std::system(("rm -rf '" + grids + "' '" + second + "'").c_str());
        unlink(kept.c_str());
        ASSERT_EQ(othersFile(hostile_, setup), "") << r.what;
        ASSERT_TRUE(r.earlier != TWO_NAMES ||
                    (chown(setup.c_str(), 0, 0) == 0 && link(setup.c_str(), second.c_str()) == 0));
        ASSERT_TRUE(r.earlier != OWN_SET_ID || (chown(setup.c_str(), 0, 0) == 0 && chmod(setup.c_str(), 06775) == 0));
        int held = -1;
        if (r.namedTemporaries) {
            // The user's own, with no rights for others, as the library's temporaries are: only its mark tells.
            held = open(foreign.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            ASSERT_TRUE(held >= 0 && norva_test::WriteText(backup, norva_test::kEarlierContent) &&
                        chmod(backup.c_str(), 0600) == 0 && chown(backup.c_str(), 1234, 2345) == 0 &&
                        chown(foreign.c_str(), 1234, 2345) == 0);
        }
        const std::string before = norva_test::Ownership(setup);
        std::vector<std::string> run = calibrate(
            r.namedTemporaries ? std::vector<std::string>{"NORVA_NAMED_TEMPORARIES=1"} : std::vector<std::string>{});
        if (r.earlier == OTHERS)
            run = asUser(run);
        if (r.signal != nullptr)
            run = withErrorsTo(errors, stoppedAt("ftruncate", r.signal, run, setup));
        const int status = ExitStatusWithin(kSeconds * 4, run);
        const std::string content = norva_test::ReadText(setup);
        if (std::string(r.signal != nullptr ? r.signal : "") == "SIGKILL") {
            EXPECT_EQ(norva_test::ReadText(kept), norva_test::kEarlierContent) << r.what << ": the kept copy";
            EXPECT_EQ(ExitStatusWithin(kSeconds, {"/usr/bin/setpriv", "--reuid=1235", "--regid=2346", "--clear-groups",
                                                  "--", "/usr/bin/test", "-r", kept}),
                      0)
                << r.what << ": the file's owner may read " << kept << " (" << norva_test::Ownership(kept) << ")";
            // The copy is an editor's backup, not a lock: the next run writes the calibration whole, says where the
            // earlier content is kept, and leaves that copy as it is.
            EXPECT_EQ(ExitStatusWithin(kSeconds * 4, withErrorsTo(errors, asUser(calibrate({})))), 0) << r.what;
            EXPECT_NE(norva_test::ReadText(errors).find(kept), std::string::npos)
                << r.what << ": " << norva_test::ReadText(errors);
            EXPECT_EQ(norva_test::ReadText(kept), norva_test::kEarlierContent) << r.what << ": the kept copy stays";
            EXPECT_EQ(norva_test::ReadText(setup), whole) << r.what << ": the next run's setup";
            EXPECT_NE(inodeOf(grids + "/lsh_3000K.lsh"), 0u) << r.what << ": the next run's grid";
            continue;
        }
        // Whole: the new setup (the run went on to its end; a stop that came as its files went in is said, and
        // ends it) or the earlier one (the run ended by the signal, its files taken back).
        const bool saidWritten =
            r.signal != nullptr &&
            norva_test::ReadText(errors).find("the new calibration was written before") != std::string::npos;
        EXPECT_TRUE((status == 0 && content == whole) || (status == -1 && content == whole && saidWritten) ||
                    (status == -1 && content == norva_test::kEarlierContent))
            << r.what << ": status " << status << ", " << content.size() << " bytes";
        if (r.earlier == OWN_SET_ID) {
            EXPECT_EQ(norva_test::Ownership(setup), "0775 0:0") << r.what;
        } else {
            EXPECT_EQ(norva_test::Ownership(setup), before) << r.what;
        }
        EXPECT_TRUE(r.earlier != TWO_NAMES || norva_test::ReadText(second) == content) << r.what;
        if (r.namedTemporaries) {
            EXPECT_EQ(norva_test::ReadText(backup), norva_test::kEarlierContent) << r.what;
            EXPECT_TRUE(exists(foreign)) << r.what;
            close(held);
            unlink(backup.c_str());
            unlink(foreign.c_str());
        }
        EXPECT_EQ(norva_test::LeftBeside(setup), "") << r.what;
    }
    std::system(("rm -rf '" + grids + "' '" + second + "'").c_str());
    unlink(kept.c_str());
    unlink(setup.c_str());
}
#endif

#ifdef NORVA_RUN
/**
 * The main program writes only files of its own run: its output is a new folder, or an empty one that it fills, so
 * it never writes a file in place. Stopped by SIGINT, SIGTERM, SIGHUP, SIGPIPE or SIGQUIT as its first file is
 * synced (strace sends the signal), into another user's empty folder (run as an ordinary user) or a folder it makes: the run is
 * interrupted, the folder is as it was (empty with its owner and mode, or missing), nothing beside it.
 */
TEST_F(ToolPaths, MainProgramStoppedMidWriteLeavesItsFolderAsItWas) {
    if (!withoutUsersOrStrace().empty())
        GTEST_SKIP() << withoutUsersOrStrace();
    const std::string shared = hostile_.folder() + "/shared", target = shared + "/run-out";
    mkdir(shared.c_str(), 0771);
    ASSERT_TRUE(chown(shared.c_str(), 0, 2345) == 0 && chmod(shared.c_str(), 0771) == 0);
    const struct {
        const char *what;
        bool othersFolder; // else a folder the run makes
        const char *signal;
    } rows[] = {
        {"another user's empty folder, SIGINT", true, "SIGINT"},   {"a folder it makes, SIGTERM", false, "SIGTERM"},
        {"another user's empty folder, SIGHUP", true, "SIGHUP"},   {"a folder it makes, SIGPIPE", false, "SIGPIPE"},
        {"another user's empty folder, SIGQUIT", true, "SIGQUIT"},
    };
    for (const auto &r : rows) {
        rmdir(target.c_str());
        if (r.othersFolder) {
            ASSERT_TRUE(mkdir(target.c_str(), 0770) == 0 && chown(target.c_str(), 1235, 2345) == 0 &&
                        chmod(target.c_str(), 0770) == 0);
        }
        const std::string before = norva_test::Ownership(target);
        const std::string errors = hostile_.folder() + "/errors";
        const std::vector<std::string> run = {NORVA_RUN, target};
        EXPECT_EQ(ExitStatusWithin(kSeconds * 2, withErrorsTo(errors, stoppedAt("fsync", r.signal,
                                                                                r.othersFolder ? asUser(run) : run))),
                  1)
            << r.what;
        EXPECT_NE(norva_test::ReadText(errors).find(std::string("the run was interrupted: ") + r.signal),
                  std::string::npos)
            << r.what << ": " << norva_test::ReadText(errors);
        EXPECT_EQ(norva_test::Ownership(target), before) << r.what;
        DIR *d = opendir(shared.c_str());
        ASSERT_NE(d, nullptr);
        std::string left;
        while (const dirent *e = readdir(d)) {
            const std::string name = e->d_name;
            if (name.compare(0, 7, "run-out") == 0 && name != "run-out")
                left += " " + name;
        }
        closedir(d);
        EXPECT_EQ(left, "") << r.what;
        d = opendir(target.c_str());
        int entries = 0;
        while (d != nullptr && readdir(d) != nullptr)
            entries++;
        if (d != nullptr)
            closedir(d);
        EXPECT_TRUE(r.othersFolder ? entries == 2 : d == nullptr) << r.what << ": " << entries - 2 << " entries";
    }
    rmdir(target.c_str());
}
#endif

#ifdef NORVA_CALIBRATE
TEST_F(ToolPaths, CalibrationRefusesABaseSetupThatIsNotAFileAtOnce) {
    const std::string out = hostile_.folder() + "/calibration";
    for (const HostileFiles::Entry &e : hostile_.all()) {
        if (e.kind == HostileFiles::EMPTY)
            continue; // an empty setup file is a setup file
        EXPECT_EQ(ExitStatusWithin(kSeconds, {NORVA_CALIBRATE, "--base", e.path, out}, e.unprivileged), 1)
            << "--base the " << e.what;
    }
    EXPECT_FALSE(exists(out));
}
#endif

} // namespace
