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
 * - after: the new content, and no copy.
 * The kept copy is made under a private temporary's name and given its name (".<name>.norva-kept", or
 * ".<name>.XXXXXX.norva-kept" when that is taken) only once whole and synced, readable by the file's owner and by
 * whoever may read the file. A copy left beside the file never stops a later writing, which names it when an
 * interrupted writing of this same file made it; anything else there is neither followed nor trusted.
 * C++ only: the library's own unit, with its own tests.
 */

#include <string>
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

    /** The first signal noted so far, 0 when none. */
    int stopped() const;
    /** From here the file is cut: a signal noted now or later is acknowledged on standard error at once. */
    void cut();
    /** Gives the signals their actions back; a signal noted meanwhile then ends the process as it would have. */
    void end();

private:
    void restore();
    bool installed_ = false;
};

/** The first name tried for the copy kept beside target: ".<name>.norva-kept" (fitted within NAME_MAX). */
std::string KeptName(const std::string &target);

/**
 * The copies beside target, open as `file`, that interrupted writings in place of this same file kept: regular
 * files that carry its mark (the file's device and inode), made by this user or the file's owner, that no writing
 * holds. Links, FIFOs and other users' files of such names are never among them.
 */
std::vector<std::string> KeptCopiesOf(const std::string &target, int file);

/**
 * Gives the file `earlier` (open for writing, named target) the content of `fresh` (whole and synced), in place
 * (see above). 0, or an errno with *why saying what happened in words: EINTR for a stop before the cut, ESTALE for
 * a file that another writing replaced meanwhile, ETIMEDOUT for another writing that held the file too long.
 */
int WriteInPlace(int fresh, int earlier, const std::string &target, HeldSignals &held, std::string *why);

} // namespace norva_files

#endif
