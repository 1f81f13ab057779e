#ifndef NORVA_TOOLS_MOVE_IN_H
#define NORVA_TOOLS_MOVE_IN_H

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <string>

// The move of an output's files into a folder that exists and holds others (see OutputFolder in output_folder.h):
// all of them arrive or none does, recorded in the temporary folder as it goes (".norva-move-in", ".norva-arrived",
// ".norva-moved-in"), so that what a run killed meanwhile left is taken back by the next run into that folder.

namespace norva_tools {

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

/**
 * Removes the folder and all it holds, of any depth, as far as it can, never following a link: true when it is gone.
 */
bool RemoveTree(const std::string &dir);

/** True when `a` and `b` have the same owner and group. */
bool SameOwner(const std::string &a, const std::string &b);

/**
 * Whether what the folder `from` holds can be moved into the folder `to` (see MoveInto) without stopping halfway:
 * no entry would replace a folder, a folder goes into a folder, and every folder that takes entries can be written.
 * False with errno set and the path that stands in the way in *where.
 */
bool CanMoveInto(const std::string &from, const std::string &to, std::string *where);

/**
 * Moves what the folder `from` holds into the folder `to` as one change (see MoveIn in move_in.cpp); `keep` is a
 * folder on the file system of `to` (the temporary one) where the earlier content of files written in place is kept
 * and the move is recorded. True when everything arrived; else false with errno set, the reason in *why and what
 * `to` holds in *left.
 */
bool MoveInto(const std::string &from, const std::string &to, const std::string &keep, std::string *why,
              std::string *left);

/**
 * The lock of a folder that runs add files to: one move into it at a time (and the taking back of what a killed one
 * left), so that two runs never mix their files. A `flock` of the folder, which readers of its files never take. The
 * wait says what it waits for after a second, ends on a stop (norva_files::RequestStop) and gives up after 300 s, as
 * a writing in place waits for another. The folder open and locked, or -1 with the reason in *why.
 */
int LockFolder(const std::string &dir, std::string *why);

/**
 * Takes back or removes what runs of `tool` that were killed left inside `dir` ("<tool>-unfinished-XXXXXX" folders of
 * this user that no run holds), each said on standard error (see move_in.cpp).
 */
void RecoverLeftovers(const std::string &dir, const std::string &tool);

} // namespace norva_tools

#endif
