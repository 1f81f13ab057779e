#ifndef NORVACOMMON_FILE_PARTS_H
#define NORVACOMMON_FILE_PARTS_H

// The pieces that the writer of user-named files (regular_file.cpp) and its writing in place (in_place_write.cpp)
// share: names beside a file, the library's temporaries, copying content and access.
#include <functional>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>
#include <vector>
#include <cstdint>

namespace norva_files {

/**
 * What ends the name of a new file the library writes under a name (".<name>.<six letters>.norva-new"): no name that
 * mkstemp or rsync makes ends so (theirs end in the six letters), and a user's file of that form must still carry
 * a mark of the library to be removed as left over.
 */
constexpr char kNewSuffix[] = ".norva-new";
/** The extended attribute that marks a new file as the library's own while it has no place of its own yet. */
constexpr char kNewMark[] = "user.norva.new";
/**
 * The extended attribute that marks a copy kept beside a file written in place: the device and inode of that file
 * ("<dev>:<ino>"), so that a later writing knows a copy of the same file from anything else of that name.
 */
constexpr char kKeptMark[] = "user.norva.kept";
/** What a new file's name adds to the target's: the dot, and ".<six letters>.norva-new". */
constexpr size_t kNewNameExtra = 1 + 6 + sizeof kNewSuffix - 1;

/** Makes reads and writes of fd blocking again once the kind of file is known. */
bool clearNonBlocking(int fd);
/** Whether new files are written unnamed (O_TMPFILE) where the file system allows it; see setUseUnnamed. */
bool useUnnamed();
void setUseUnnamed(bool use);
/** The folder part of a path: "." for a bare name, "/" for a name in the root. */
std::string folderOf(const std::string &path);
/** The name part of a path. */
std::string namePart(const std::string &path);
/**
 * `name` as it stands inside a name beside it that adds `extra` characters and a leading dot: the name itself when
 * that fits within NAME_MAX, else its beginning, "~" and a digest of the whole name.
 */
std::string fittedName(const std::string &name, size_t extra);
/** Six letters that no name beside a file uses yet, most likely. */
std::string randomLetters();
/** A hidden name beside the target that nothing uses yet: ".<name>.<six letters>.norva-new". */
std::string hiddenName(const std::string &target);
/**
 * Removes the new files of target (".<name>.XXXXXX.norva-new") that earlier runs left, when provably the library's
 * and left over: this user's regular file, locked by no writer, carrying one of the library's marks (or, on a file
 * system without extended attributes, with no rights for others). Any other file, whatever its name, stays.
 */
void removeStaleTemporaries(const std::string &target);
/**
 * Opens a new, private file beside target for reading and writing, after removing what earlier writings of target
 * left (removeStaleTemporaries): unnamed (O_TMPFILE) where allowed, else under hiddenName (returned in *named),
 * marked (kNewMark) and locked while it lives. Whatever the folder's default ACL,
 * it has no rights for anybody but its owner (mode 0600, no ACL). -1 with errno set.
 */
int openTemporaryBeside(const std::string &target, std::string *named);
/** The access attributes (ACLs) a file may carry besides its mode. */
extern const char *const kAccessAttributes[3];
/** Copies one access attribute of `from` to `to`, or removes it from `to` when `from` has none. 0 or an errno. */
int copyAccessAttribute(int from, int to, const char *name);
/** Gives `to` the owner and group in st where the process may: true when it has them now. */
bool giveOwner(const struct stat &st, int to);
/**
 * Copies the whole content of `from` into `to` from their starts (pread/pwrite: offsets stay). `stop`, when given,
 * is asked between pieces of a few MB, which are then flushed to the disk as they go (so that the sync at the end
 * is short): copying ends with EINTR once it answers true. 0 or an errno.
 */
int copyContent(int from, int to, const std::function<bool()> &stop = nullptr);
/** An entry of a POSIX ACL as the file system stores it: a tag (kAcl*), permissions (4 read, 2 write, 1 run) and
 *  the user or group it names. */
struct AclEntry {
    std::uint16_t tag;
    std::uint16_t perm;
    std::uint32_t id;
};
constexpr std::uint16_t kAclUserObj = 0x01, kAclUser = 0x02, kAclGroupObj = 0x04, kAclGroup = 0x08, kAclMask = 0x10,
                        kAclOther = 0x20;
/**
 * The POSIX ACL `name` (system.posix_acl_access or system.posix_acl_default) of an open file: false when it has none
 * or the file system keeps none.
 */
bool readAcl(int fd, const char *name, std::vector<AclEntry> &entries);
/** The entries a file's permission bits stand for, as an ACL. */
std::vector<AclEntry> aclOfMode(mode_t mode);
/** Sets the access ACL of an open file (sorted as the kernel takes it); 0 or an errno. */
int writeAccessAcl(int fd, std::vector<AclEntry> entries);

/** Syncs the folder of path, so that a name just made or removed there lasts a power cut. */
void syncFolder(const std::string &path);

} // namespace norva_files

#endif
