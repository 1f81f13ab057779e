#ifndef NORVACOMMON_REGULAR_FILE_H
#define NORVACOMMON_REGULAR_FILE_H

/*
 * Opening files that users name. A reader opens only a regular file, and the open itself never blocks: a FIFO
 * without a writer would block the open and every read, a device such as /dev/zero never ends, and a directory
 * cannot be read as a file. The opened descriptor is checked, not the name, so the file read is the file checked.
 * A writer does not block on a FIFO either: it writes a regular file (replaced whole once written, see below) or
 * into a character device such as /dev/null, and refuses anything else.
 */

#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

/**
 * A blocking descriptor of the regular file at path opened for reading, or -1 with errno set: the error of
 * open(2), EISDIR for a directory, EINVAL for any other file that is not regular (FIFO, device, socket).
 */
int QOR_OpenRegularFd(const char *path);

/** The same as a stream, for a reading mode ("r", "rb"); null with errno set. */
FILE *QOR_OpenRegularFile(const char *path, const char *mode);

/**
 * A stream writing a new file for path, for a writing mode ("w", "wb"). A regular file (existing or not) is not
 * touched until QOR_CloseCreatedFile: the stream writes a new file in the target's folder, unnamed (O_TMPFILE) where
 * the file system allows it, else under a hidden name (".<name>.XXXXXX"), and the close renames it over the target.
 * Through a symbolic link the target is the file the link leads to (or the name it would have), so the link stays.
 * An existing target's permission bits, ACLs (see QOR_CopyAccess) and, where the process may set them, owner and
 * group pass to the new file; a new one gets 0666 less the umask (and its folder's default ACL). A character
 * device (/dev/null) and a FIFO that a reader holds open are written as they are, front to back. A path that names
 * a descriptor the process holds (/dev/stdout, /dev/stderr, /dev/fd/N, /proc/self/fd/N, or a link to one) is
 * written through that descriptor: from its offset, appending when it appends, into the same open file as the
 * process's other writes to it; nothing is reopened, truncated or renamed, and a failed writing that only added
 * data at a regular file's end is taken back. Null with errno set: the error of open(2) (ENXIO for a FIFO that
 * nobody reads, EACCES for a file or folder the process may not write), EISDIR for a directory, EINVAL for a block
 * device or socket, or for a mode that does not start with 'w', EBADF for a descriptor not open for writing. The
 * stream must be ended by QOR_CloseCreatedFile, never by fclose alone. QOR_FileErrorText(errno) says why in words.
 */
FILE *QOR_CreateFile(const char *path, const char *mode);

/**
 * The same for a writer that seeks back in what it wrote: it needs a regular file, so that a pipe, a FIFO, a device
 * or a descriptor open for appending is refused with ESPIPE.
 */
FILE *QOR_CreateSeekableFile(const char *path, const char *mode);

/**
 * Ends the writing of a stream from QOR_CreateFile: 0 when everything written reached the file (no earlier write
 * failed, and the flush, the close and fsync succeed) and the new file replaced the target, else -1 with errno set:
 * when `discard` is not 0, the errno the writer left (the reason it gave up, such as its failed write's); otherwise,
 * or when that is 0, the flush's, close's, fsync's or rename's error, EIO when only an earlier write failed,
 * ECANCELED when nothing failed but the writer gave up. When it fails, or when `discard` is not 0, the target
 * stays as it was, byte for byte (or missing, when it was), and the new file is gone. A hard link to the target
 * keeps the old content: the rename gives the name to the new file. `path` is the one given to QOR_CreateFile.
 * The stream is closed in every case.
 */
int QOR_CloseCreatedFile(FILE *f, const char *path, int discard);

/**
 * For tests: 0 makes QOR_CreateFile write under a hidden name as on a file system without unnamed files, 1 (the
 * default) lets it use unnamed files where it can.
 */
void QOR_UseUnnamedTemporaries(int use);

/**
 * The reason for errno `err` left by the last QOR_CreateFile, QOR_CreateSeekableFile or QOR_CloseCreatedFile of
 * this thread, in words: the system's (strerror), or what it needs said besides: a descriptor open for reading only,
 * an output that needs a regular file, a new file written whole that could not take the target's place, an
 * unfinished file that could not be removed (named).
 */
const char *QOR_FileErrorText(int err);

/**
 * True when the last QOR_CloseCreatedFile of this thread failed after every byte reached the new file: the rename
 * over the target was refused (a sticky folder, a mount point), and the target stays as it was.
 */
int QOR_ReplaceFailed(void);

/**
 * Gives `to` everything that says who may use `from` (files or folders): its permission bits, its ACLs (access
 * ACL, and a folder's default ACL; none when `from` has none) and, where the process may set them, its owner and
 * group. 0, or -1 with errno set.
 */
int QOR_CopyAccess(const char *from, const char *to);

/** True when errno, as set by the calls above, means the path exists but is not a file they open. */
int QOR_IsNotAFileError(int err);

#ifdef __cplusplus
}
#endif

#endif
