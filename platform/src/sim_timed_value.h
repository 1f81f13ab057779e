#ifndef NORVA_SIM_TIMED_VALUE_H
#define NORVA_SIM_TIMED_VALUE_H

/*
 * A value of the simulated world with its changes, each kept with the moment it was made on the paced clock, oldest
 * first, in a fixed ring of `N` (the light and scene in front of the sensors, the position of a focus lens): the device
 * reads what stood at a frame's start, which may lie frames back when it is late. Past `N` changes the oldest one is
 * taken as made earlier (what stood before the changes kept becomes it). Nothing is allocated; the owner guards it
 * with its lock.
 */

#include <cstddef>
#include <cstdint>
#include <functional>

#include "sim_capture_internal.h"

namespace norva_sim {

template <class T, size_t N, class Same = std::equal_to<T>> class TimedValue {
    static_assert(N > 0, "a ring of at least one change");

public:
    /** Forgets the changes: `value` stands from the beginning. */
    void reset(const T &value) {
        before_ = value;
        first_ = count_ = 0;
    }
    /** What stands now: the newest change. */
    const T &now() const { return count_ != 0 ? entry(count_ - 1).value : before_; }
    /** `value` stands from `ns` on; a change to what stands already is none. */
    void change(uint64_t ns, const T &value) {
        if (Same()(value, now()))
            return;
        clamp(ns);
        if (count_ != 0 && entry(count_ - 1).ns == ns) {
            entry(count_ - 1).value = value; // two changes at one moment: the later one stands
            return;
        }
        if (count_ == N) {
            before_ = changes_[first_].value;
            first_ = (first_ + 1) % N;
            count_--;
        }
        entry(count_) = Change{ns, value};
        count_++;
    }
    /**
     * What stood at `ns`, `nowNs` being the paced clock now: the last change made by `ns`; before the oldest change
     * kept, what stood before it.
     */
    const T &at(uint64_t ns, uint64_t nowNs) {
        clamp(nowNs);
        for (size_t i = count_; i > 0; i--) {
            if (entry(i - 1).ns <= ns)
                return entry(i - 1).value;
        }
        return before_;
    }
    /** Changes kept. */
    size_t size() const { return count_; }

private:
    struct Change {
        uint64_t ns = 0;
        T value{};
    };
    Change &entry(size_t i) { return changes_[(first_ + i) % N]; }
    const Change &entry(size_t i) const { return changes_[(first_ + i) % N]; }
    /** A change stamped after `now` was stamped on the tests' clock, since let go: it is taken as made then. */
    void clamp(uint64_t now) {
        for (size_t i = 0; i < count_; i++)
            entry(i).ns = PacedStampAsOf(entry(i).ns, now);
    }

    T before_{}; /* what stood before the oldest change kept */
    Change changes_[N];
    size_t first_ = 0, count_ = 0;
};

} // namespace norva_sim

#endif /* NORVA_SIM_TIMED_VALUE_H */
