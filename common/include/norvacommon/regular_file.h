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
 * open(2), EISDIR for a directory, EINVAL for any other file that is not regular (FIFO, device, socket), which
 * QOR_FileErrorText(EINVAL) then says in words ("it is not a regular file").
 */
int QOR_OpenRegularFd(const char *path);

/** The same as a stream, for a reading mode ("r", "rb"); null with errno set. */
FILE *QOR_OpenRegularFile(const char *path, const char *mode);

/**
 * A stream writing a new file for path, for a writing mode ("w", "wb"). A regular file (existing or not) is not
 * touched until QOR_CloseCreatedFile: the stream writes a new file in the target's folder, unnamed (O_TMPFILE) where
 * the file system allows it, else under a hidden name (".<name>.XXXXXX.norva-new", the name shortened with a digest
 * where that is too long; marked by the extended attribute user.norva.new where the file system keeps them), and the
 * close renames it over the target.
 * Through a symbolic link the target is the file the link leads to (or the name it would have), so the link stays.
 * The new file has no rights for group and others until it is whole; then it takes an existing target's extended
 * attributes (all but security.*), ACLs and permission bits but setuid and setgid (see QOR_CopyAccess), and its
 * owner and group, or gets 0666 less the umask (or its folder's default ACL) when new. Where the process cannot give
 * the new file the target's owner and group (it is not root), or the target has a second hard link, the close
 * copies the new content, whole and synced, into the target in place instead, so that the file keeps its owner and
 * its links (see norvacommon/in_place_write.h: a copy of the earlier content is kept beside it while the file is
 * cut, signals that would end the process are held then, and a copy an interrupted writing left never stops a later
 * one). Such a file must be readable by the process too: one it may write but not read is refused with EACCES
 * before anything is written. A character
 * device (/dev/null) and a FIFO that a reader holds open are written as they are, front to back. A path that names
 * a descriptor the process holds (/dev/stdout, /dev/stderr, /dev/fd/N, /proc/self/fd/N, or a link to one) is
 * written through that descriptor: from its offset, appending when it appends, into the same open file as the
 * process's other writes to it; nothing is reopened, truncated or renamed. A failed writing takes back only what
 * is provably its own: nothing on a descriptor that appends (other processes may have appended after it), else
 * what it added at a regular file's end while the file still ends there. A standard descriptor that was closed when
 * the program started (see QOR_OpenStandardStreams) is refused with EBADF. Null with errno set: the error of open(2) (ENXIO for a FIFO that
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
 * stays as it was, byte for byte (or missing, when it was), and the new file is gone (a target written in place
 * gets its earlier content back; when even that fails, the reason names the copy that keeps it). `path` is the one
 * given to QOR_CreateFile.
 * The stream is closed in every case.
 */
int QOR_CloseCreatedFile(FILE *f, const char *path, int discard);

/**
 * For a program that takes its stop signals itself (blocks them and waits for them on a thread of its own, or catches
 * them with a handler of its own), so that the writer never sees them: says that a stop by `signal` came. From here
 * on, for the rest of the process, QOR_CloseCreatedFile of a regular file that has not begun to change its target
 * gives the writing up (-1, EINTR, the target as it was), while one that is cutting a file written in place finishes
 * it, acknowledging the stop on standard error ("finishing the write of X ..."). The program ends as it ends on that
 * stop. Async-signal-safe.
 */
void QOR_StopWriting(int signal);

/**
 * True when `err`, from QOR_CloseCreatedFile, is a writing given up for the stop given to QOR_StopWriting (EINTR
 * then): not a failure of the writer to report (a log line would name the unfinished file), the program says what
 * was stopped.
 */
int QOR_WritingStopped(int err);

/**
 * For tests: 0 makes QOR_CreateFile write under a hidden name as on a file system without unnamed files, 1 lets it
 * use unnamed files where it can. The default is 1, or 0 when the environment variable NORVA_NAMED_TEMPORARIES is
 * set and not "0" (a program's writes tested as on such a file system). A hidden new file that an earlier process
 * left (killed, or refused its removal) is removed by the next writing of the same file when it is provably the
 * library's and left over: named ".<name>.XXXXXX.norva-new", carrying the mark user.norva.new (which an unnamed
 * file gets too as it is given its hidden name, and keeps until its rename; on a file system without extended
 * attributes: with no rights for others), this user's, and locked by no writer. Nothing else beside the file is ever
 * removed.
 */
void QOR_UseUnnamedTemporaries(int use);

/**
 * Opens standard input, output and error on /dev/null where they are closed, and notes which were: called first
 * in main, before anything opens a descriptor that would take their numbers, so that "/dev/stdout" names what the
 * user gave or nothing (QOR_CreateFile refuses a standard descriptor closed at start).
 */
void QOR_OpenStandardStreams(void);

/**
 * The reason for errno `err` left by the last QOR_OpenRegularFd, QOR_OpenRegularFile, QOR_CreateFile,
 * QOR_CreateSeekableFile or QOR_CloseCreatedFile of this thread, in words: the system's (strerror), or what it needs
 * said besides: a file to read that is not a regular file, a descriptor open for reading only, an output that needs
 * a regular file, a new file written whole that could not take the target's place, an unfinished file that could
 * not be removed (named).
 */
const char *QOR_FileErrorText(int err);

/**
 * True when the last QOR_CloseCreatedFile of this thread failed after every byte reached the new file: the rename
 * over the target was refused (a sticky folder, a mount point), and the target stays as it was.
 */
int QOR_ReplaceFailed(void);

/**
 * Gives `to` everything that says who may use `from` (files or folders): its permission bits (a file's without
 * setuid and setgid, which new content never keeps; a folder's with them), its ACLs (access ACL, and a folder's
 * default ACL; none when `from` has none) and, where the process may set them, its owner and group. 0, or -1 with
 * errno set.
 */
int QOR_CopyAccess(const char *from, const char *to);

/** True when errno, as set by the calls above, means the path exists but is not a file they open. */
int QOR_IsNotAFileError(int err);

#ifdef __cplusplus
}
#endif

#endif
