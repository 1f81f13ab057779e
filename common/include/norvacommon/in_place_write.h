#ifndef NORVACOMMON_IN_PLACE_WRITE_H
#define NORVACOMMON_IN_PLACE_WRITE_H

/*
 * Writing a file in place: the writer of user-named files (regular_file.h) gives a file new content this way where a
 * new file could not take its place without changing its owner or parting its hard links. The new content is whole
 * and synced beside the file first; then, under a lock that only writers of the file take, the earlier content is
 * copied aside (the kept copy), the file cut and given the new content, and the copy removed. What a stop, a kill or
 * a failure leaves at each moment:
 * - before the cut: the file as it was. A stop (any signal whose default action ends the process) gives the writing
 *   up at once, and the copy made so far is dropped with the temporary it was made in;
 * - from the cut until the file is whole: such signals are held, the first one acknowledged on standard error
 *   ("finishing the write of X ..."), and the process ends by it once the file is whole; only SIGKILL or a power cut
 *   there leaves the file half-written, and then the kept copy holds the whole earlier content;
 * - after: the new content, and no copy (removed by its name, never emptied first: whole or gone at every moment).
 * A program that takes its stop signals itself (blocked, and waited for on a thread of its own, or caught by a handler
 * of its own) says so through RequestStop, which a writing then answers as it answers a signal it holds.
 * Another writing that replaces the file meanwhile, in place or by a rename, fails this one (ESTALE): the name is
 * checked under the writers' lock before the file is touched and again once the new content is in, so that a writing
 * never ends as written with its content in a file no name shows. A program that writes into the file without the
 * writers' lock fails it too (EBUSY): before the cut, seen by the file's size or modification time, nothing is
 * written; once the new content is in, seen by reading the file back, the file is left as that program left it and
 * the kept copy stays. A write between the first look and the cut, or one the new content covers whole, is not seen.
 * The kept copy is made under a private temporary's name and given its name (".<name>.norva-kept", or
 * ".<name>.XXXXXX.norva-kept" when that is taken) only once whole and synced, readable by the file's owner and by
 * whoever may read the file. A copy left beside the file never stops a later writing, which names it when an
 * interrupted writing of this same file made it; anything else there is neither followed nor trusted.
 * C++ only: the library's own unit, with its own tests.
 */

#include <string>
#include <sys/stat.h>
#include <vector>

namespace norva_files {

/** True for a signal held while a file is cut: one whose default action ends the process and that another process
 *  sends (not a fault of the process itself, such as SIGSEGV, nor SIGABRT). */
bool IsHeldSignal(int s);

/**
 * Holds the signals of IsHeldSignal whose action is the default one while a file is written in place (see above):
 * they are only noted, so that a stop before the cut gives the writing up and one after it lets the writing end;
 * end() then ends the process by the signal. A signal the program handles, ignores or blocks in every thread is
 * left to it. One at a time in the process (the actions of signals are the process's).
 */
class HeldSignals {
public:
    /** `target` names the file in the acknowledgement of a held stop. */
    explicit HeldSignals(const std::string &target);
    ~HeldSignals();
    HeldSignals(const HeldSignals &) = delete;
    HeldSignals &operator=(const HeldSignals &) = delete;

    /** The first signal noted so far, or the one given to RequestStop; 0 when none. */
    int stopped() const;
    /**
     * This writing takes back what an earlier one of the same output wrote (a set of files moved in that could not
     * all arrive): a stop never gives it up, it is only noted, so that a stop never leaves such a set half taken
     * back. A held stop is then acknowledged as "putting the earlier content of X back ...". Called before cut().
     */
    void takesBack();
    /** True when a stop noted so far gives this writing up (before its cut, and not taking back). */
    bool givesUp() const;
    /** From here the file is cut: a signal noted now or later is acknowledged on standard error at once. */
    void cut();
    /**
     * Gives the signals their actions back; a signal noted meanwhile then ends the process as it would have (a stop
     * given to RequestStop is the program's to end).
     */
    void end();

private:
    void restore();
    bool installed_ = false;
    bool takesBack_ = false;
};

/**
 * Says that the program was asked to stop by signal `s`, which it takes itself (see StopSignals of the tools, or a
 * handler that notes the signal): from here on every writing of the process that has not cut its file yet gives up
 * (EINTR, the file as it was), one that has cut it goes on until the file is whole and acknowledges the stop as for a
 * held signal ("finishing the write of X ..."), and a new file is not put in its target's place. The program then
 * ends as it ends on that stop. Async-signal-safe; the first signal counts, for the rest of the process.
 */
void RequestStop(int s);

/** The signal given to RequestStop, 0 while none was. */
int StopRequested();

/** The first name tried for the copy kept beside target: ".<name>.norva-kept" (fitted within NAME_MAX). */
std::string KeptName(const std::string &target);

/** A copy that an interrupted writing in place kept beside its file, and what it holds. */
struct KeptCopy {
    enum Holds {
        /** What the file held before that writing, whole: the content to take back. */
        EARLIER,
        /**
         * What the file held when that writing began, which a writing interrupted before it had left there: it may be
         * cut short.
         */
        LEFT_BY_INTERRUPTED,
        /** Not known: a file system without extended attributes keeps no mark, and more than one copy is there. */
        UNKNOWN,
    };
    std::string path;
    Holds holds = EARLIER;
};

/**
 * The copies beside target, open as `file`, that interrupted writings in place of this same file kept: regular
 * files that carry its mark (the file's device and inode, and what the copy holds), made by this user or the file's
 * owner, that no writing holds. Links, FIFOs and other users' files of such names are never among them.
 */
std::vector<KeptCopy> KeptCopiesOf(const std::string &target, int file);

/** Says on standard error where each of `copies` (KeptCopiesOf target) is and what it holds: one line each. */
void SayKeptCopies(const std::string &target, const std::vector<KeptCopy> &copies);

/**
 * True when a file's size or modification time differ between two looks at it (`a` first, `b` later): written
 * meanwhile. What a writing in place checks just before it cuts the file, and what a program that planned the
 * writing earlier checks against its own first look (the move of files into a folder). (The change time changes too
 * when another name is renamed over the file, which is told apart by its identity.)
 */
bool WrittenBetween(const struct stat &a, const struct stat &b);

/** The moments of a writing in place that a test may hold (SetInPlaceStepHook). */
enum class InPlaceStep {
    /** The earlier content is whole under the kept copy's name; the file is not cut yet. */
    KEPT,
    /** The new content is in the file and synced; the name is not checked again yet. */
    WRITTEN,
    /** The writing succeeded; its kept copy is about to be removed. */
    REMOVING,
};

/** For tests: `hook` is called at each step of every writing in place from here on; null for none. */
void SetInPlaceStepHook(void (*hook)(InPlaceStep));

/**
 * For a program that records its writings in place so that what a kill leaves can be told after (the move of files
 * into a folder: tools/move_in.cpp): `note` is called with the step and the file (open) once its earlier content is
 * kept, before the last look at it and its cut (KEPT), where an errno it returns gives the writing up with the file as
 * it was (EBUSY: the program found the file written since it planned the writing, said so), and once the new content is
 * in and read back whole (WRITTEN), where what it returns is not looked at. Null for none.
 */
void SetInPlaceNotes(int (*note)(InPlaceStep step, int file));

/**
 * Gives the file `earlier` (open for writing, named target) the content of `fresh` (whole and synced), in place
 * (see above). 0, or an errno with *why saying what happened in words: EINTR for a stop before the cut, ESTALE for
 * a file that another writing replaced meanwhile (before the cut: nothing written; after it: the file that no name
 * shows any more given its earlier content back), EBUSY for another program's writing into it meanwhile (see above),
 * ETIMEDOUT for another writing that held the file too long.
 */
int WriteInPlace(int fresh, int earlier, const std::string &target, HeldSignals &held, std::string *why);

} // namespace norva_files

#endif
