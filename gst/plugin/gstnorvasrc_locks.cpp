/*
 * The lock check of Debug builds (gstnorvasrc_locks.h): a small record per thread of the element locks it holds,
 * without allocation, and an abort naming both places when a take breaks the order.
 */
#include "gstnorvasrc_locks.h"

#ifndef NDEBUG

#include <cstdio>
#include <cstdlib>

#include <glib.h>

namespace {

struct HeldLock {
    const void *lock;
    NorvasrcLockRank rank;
    // Copies only the pointers to the file and function names, so those strings must outlive the
    // hold.
    NorvasrcLockSite site;
};

constexpr int kMaxHeld = 8;
// Entries 0 to t_count - 1 are live, oldest take first. Being per thread, the record needs no lock
// of its own.
thread_local HeldLock t_held[kMaxHeld];
thread_local int t_count = 0;

const char *rankName(NorvasrcLockRank rank) {
    return rank == NorvasrcLockRank::Mutex ? "the element mutex" : "the context lock";
}

[[noreturn]] void broken(const char *what, const void *lock, NorvasrcLockRank rank, const NorvasrcLockSite &site,
                         const HeldLock &held) {
    std::fprintf(stderr,
                 "norvasrc lock check: thread %p takes %s %p at %s:%d (%s) while it holds %s %p, taken at %s:%d "
                 "(%s): %s\n",
                 static_cast<void *>(g_thread_self()), rankName(rank), lock, site.file, site.line, site.func,
                 rankName(held.rank), held.lock, held.site.file, held.site.line, held.site.func, what);
    std::fflush(stderr);
    std::abort();
}

} // namespace

void norvasrc_lock_check(const void *lock, NorvasrcLockRank rank, const NorvasrcLockSite &site) {
    for (int i = 0; i < t_count; ++i) {
        // Tested before the rank: the same lock has an equal rank too and would otherwise be
        // reported as an order fault.
        if (t_held[i].lock == lock)
            broken("a lock it holds already", lock, rank, site, t_held[i]);
        // Equal ranks abort as well, so a thread cannot block on the mutexes of two elements at
        // once. Holding the context lock (2) and taking the mutex (1) aborts; the reverse gives 1
        // >= 2 and passes.
        if (static_cast<int>(t_held[i].rank) >= static_cast<int>(rank))
            broken("against the order element mutex, context lock, object lock", lock, rank, site, t_held[i]);
    }
}

void norvasrc_lock_taken(const void *lock, NorvasrcLockRank rank, const NorvasrcLockSite &site) {
    // Must come before the store, which at a count of 8 would write past the array.
    if (t_count == kMaxHeld) {
        std::fprintf(stderr, "norvasrc lock check: more than %d element locks held at %s:%d (%s)\n", kMaxHeld,
                     site.file, site.line, site.func);
        std::abort();
    }
    t_held[t_count++] = HeldLock{lock, rank, site};
}

void norvasrc_lock_given_back(const void *lock) {
    // Searches from the newest entry, but locks may be given back in any order.
    for (int i = t_count - 1; i >= 0; --i) {
        if (t_held[i].lock != lock)
            continue;
        // Closes the gap and keeps the order of taking: giving back A from A, B, C leaves B, C.
        for (int j = i; j + 1 < t_count; ++j)
            t_held[j] = t_held[j + 1];
        --t_count;
        return;
    }
    std::fprintf(stderr, "norvasrc lock check: thread %p gives back %p, which it does not hold\n",
                 static_cast<void *>(g_thread_self()), lock);
    std::abort();
}

#endif
