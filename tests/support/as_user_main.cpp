// norva_test_as_user UID GID PROGRAM [ARGUMENT...]: runs PROGRAM as the user UID of group GID, without other groups,
// as the tests run a tool of this build as an ordinary user. The build and the source tree may lie below a folder
// that user may not enter (a checkout in a home folder of mode 0700): the program would then not start, or not find
// its libraries, its plug-in folder or the setup files it reads by their path in the source tree. The helper then
// gives the program a view of its own (a mount namespace) in which each such folder is an empty folder that others
// may enter, holding only the way to the build and the source tree, which stay what they are. Nothing changes
// outside that view, and it ends with the program. Run as root; exit status 3 when the view cannot be made (no
// mount namespace here), 4 when the user cannot be taken, 5 when the program cannot be started.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <map>
#include <sched.h>
#include <set>
#include <string>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

/** Whether the user `uid` of the only group `gid` may pass through the folder (its mode bits; no ACL). */
bool passes(const std::string &folder, uid_t uid, gid_t gid) {
    struct stat st;
    if (stat(folder.c_str(), &st) != 0)
        return true; // missing: nothing to let the user into
    const mode_t bit = st.st_uid == uid ? S_IXUSR : st.st_gid == gid ? S_IXGRP : S_IXOTH;
    return (st.st_mode & bit) != 0;
}

/** The folders on the way to `path`, "/" first, `path` last. */
std::vector<std::string> wayTo(const std::string &path) {
    std::vector<std::string> way = {"/"};
    for (size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1))
        way.push_back(path.substr(0, at));
    if (path.size() > 1)
        way.push_back(path);
    return way;
}

int fail(int status, const std::string &what) {
    std::fprintf(stderr, "norva_test_as_user: %s: %s\n", what.c_str(), std::strerror(errno));
    return status;
}

/** The names in a folder, without "." and "..". */
std::set<std::string> entriesOf(const std::string &folder) {
    std::set<std::string> names;
    if (DIR *d = opendir(folder.c_str())) {
        while (const dirent *e = readdir(d)) {
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
                names.insert(e->d_name);
        }
        closedir(d);
    }
    return names;
}

/**
 * Puts `name` of `folder` (open as `fd`, O_PATH) at the same name in the open folder now over it: a folder or a file
 * bind-mounted, a symbolic link made anew. False with errno set when it cannot.
 */
bool putBack(const std::string &folder, const std::string &name, int fd) {
    const std::string to = (folder == "/" ? "" : folder) + "/" + name;
    struct stat st;
    if (fstatat(fd, "", &st, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW) != 0)
        return false;
    if (S_ISLNK(st.st_mode)) {
        char target[4096];
        const ssize_t n = readlinkat(fd, "", target, sizeof target - 1);
        if (n < 0)
            return false;
        target[n] = '\0';
        return symlink(target, to.c_str()) == 0;
    }
    if (S_ISDIR(st.st_mode) ? mkdir(to.c_str(), 0755) != 0 : mknod(to.c_str(), S_IFREG | 0644, 0) != 0)
        return false;
    const std::string from = "/proc/self/fd/" + std::to_string(fd);
    return mount(from.c_str(), to.c_str(), nullptr, MS_BIND | MS_REC, nullptr) == 0;
}

/**
 * Makes each folder on the way to `targets`, and each target, that the user may not pass through an empty folder of
 * mode 0755 (a tmpfs over it, in this process's own mount namespace) holding what the user needs of it, each entry
 * as it was (a bind mount): the next folder on the way, or all that a target holds. Top down, so that a closed
 * folder deeper down is opened the same way. 0, or an exit status.
 */
int openTheWay(const std::vector<std::string> &targets, uid_t uid, gid_t gid) {
    // The closed folders, each with what the user needs of it.
    std::map<std::string, std::set<std::string>> closed;
    for (const std::string &t : targets) {
        const std::vector<std::string> way = wayTo(t);
        for (size_t i = 0; i < way.size(); i++) {
            if (passes(way[i], uid, gid))
                continue;
            if (i + 1 < way.size()) {
                closed[way[i]].insert(way[i + 1].substr(way[i + 1].rfind('/') + 1));
            } else {
                const std::set<std::string> all = entriesOf(way[i]);
                closed[way[i]].insert(all.begin(), all.end());
            }
        }
    }
    if (closed.empty())
        return 0;
    if (unshare(CLONE_NEWNS) != 0)
        return fail(3, "a mount namespace of its own");
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return fail(3, "the mounts made private");
    // std::map orders a folder before the folders below it.
    for (const auto &c : closed) {
        const std::string &folder = c.first;
        std::vector<std::pair<std::string, int>> next;
        for (const std::string &name : c.second) {
            const int fd = open((folder + "/" + name).c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
            if (fd < 0)
                return fail(3, folder + "/" + name);
            next.emplace_back(name, fd);
        }
        if (mount("norva-way", folder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0)
            return fail(3, "an open folder over " + folder);
        for (const auto &n : next) {
            if (!putBack(folder, n.first, n.second))
                return fail(3, "the way to " + folder + "/" + n.first);
            close(n.second);
        }
    }
    return 0;
}

std::string real(const char *path) {
    char *r = realpath(path, nullptr);
    const std::string text = r != nullptr ? r : path;
    std::free(r);
    return text;
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: norva_test_as_user UID GID PROGRAM [ARGUMENT...]\n");
        return 2;
    }
    const uid_t uid = static_cast<uid_t>(std::strtoul(argv[1], nullptr, 10));
    const gid_t gid = static_cast<gid_t>(std::strtoul(argv[2], nullptr, 10));
    std::vector<std::string> targets = {real(NORVA_SOURCE_DIR), real(NORVA_BINARY_DIR)};
    if (argv[3][0] == '/')
        targets.push_back(real(argv[3]).substr(0, real(argv[3]).rfind('/')));
    const int status = openTheWay(targets, uid, gid);
    if (status != 0)
        return status;
    if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0)
        return fail(4, "user " + std::to_string(uid));
    execv(argv[3], argv + 3);
    return fail(5, argv[3]);
}
