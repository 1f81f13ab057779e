#ifndef GST_NORVASRC_LOCKS_H
#define GST_NORVASRC_LOCKS_H

/*
 * The lock check of Debug builds. norvasrc takes its element mutex and its context lock only through helpers that
 * record, per thread, which of them it holds and where it took each. A thread that takes a lock it holds already,
 * or a lock that comes before one it holds in the written order (element mutex, context lock, object lock), aborts
 * the process with both places, so that a broken lock order fails a test at once instead of hanging it. Optimised
 * builds (NDEBUG) keep the record of the element mutex's holder only, which the frame loop reads.
 */

/** A lock's place in the order: a thread takes locks of rising rank only. */
enum class NorvasrcLockRank : int { Mutex = 1, Context = 2 };

/** Where a lock was taken: the caller of the helper. */
struct NorvasrcLockSite {
    const char *file;
    int line;
    const char *func;
};

/** The last parameters of a helper that takes a lock: its caller's place, filled in by the default arguments. */
#define NORVASRC_LOCK_SITE_PARAMS                                                                                      \
    const char *file = __builtin_FILE(), int line = __builtin_LINE(), const char *func = __builtin_FUNCTION()
/** The same in the helper's definition. */
#define NORVASRC_LOCK_SITE_DEFINED const char *file, int line, const char *func

#ifndef NDEBUG
/** Before a blocking take of `lock`: aborts when this thread holds it or a lock of the same or a later rank. */
void norvasrc_lock_check(const void *lock, NorvasrcLockRank rank, const NorvasrcLockSite &site);
/** `lock` was taken (after a blocking take, or a try that succeeded). */
void norvasrc_lock_taken(const void *lock, NorvasrcLockRank rank, const NorvasrcLockSite &site);
/** `lock` is given back. */
void norvasrc_lock_given_back(const void *lock);
#else
inline void norvasrc_lock_check(const void *, NorvasrcLockRank, const NorvasrcLockSite &) {}
inline void norvasrc_lock_taken(const void *, NorvasrcLockRank, const NorvasrcLockSite &) {}
inline void norvasrc_lock_given_back(const void *) {}
#endif

#endif /* GST_NORVASRC_LOCKS_H */
