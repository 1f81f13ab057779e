// The record behind the light's and the lenses' changes on the paced clock: past its ring the oldest change is taken
// as made earlier, and a change to what already stands takes no room.
#include <gtest/gtest.h>

#include <cstdint>

#include "sim_timed_value.h"

namespace {

TEST(TimedValue, PastItsRingTheOldestChangeIsTakenAsMadeEarlier) {
    struct Case {
        const char *name;
        int changes; /* value i made at 10 * i, for i from 1 */
        uint64_t at; /* the moment asked */
        int expected;
    };
    // A ring of 3, the value 0 from the beginning.
    const Case cases[] = {
        {"within the ring, before the first change", 3, 5, 0},
        {"within the ring, at a change", 3, 20, 2},
        {"one past: before the oldest kept", 4, 5, 1},
        {"one past: at the change dropped", 4, 10, 1},
        {"one past: at the oldest kept", 4, 20, 2},
        {"one past: the newest", 4, 45, 4},
        {"many turns: before the oldest kept", 50, 470, 47},
        {"many turns: at the oldest kept", 50, 480, 48},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        norva_sim::TimedValue<int, 3> v;
        v.reset(0);
        for (int i = 1; i <= c.changes; i++)
            v.change(10u * static_cast<uint64_t>(i), i);
        EXPECT_EQ(v.at(c.at, 1000), c.expected);
        EXPECT_EQ(v.now(), c.changes);
        EXPECT_LE(v.size(), 3u);
    }
}

TEST(TimedValue, AChangeToWhatStandsTakesNoRoom) {
    norva_sim::TimedValue<int, 2> v;
    v.reset(0);
    v.change(10, 1);
    v.change(20, 1); // what stands: not a change
    v.change(30, 2);
    EXPECT_EQ(v.size(), 2u);
    EXPECT_EQ(v.at(15, 100), 1) << "the first change is still kept";
    EXPECT_EQ(v.at(5, 100), 0);
    v.reset(7);
    EXPECT_EQ(v.size(), 0u);
    EXPECT_EQ(v.at(15, 100), 7) << "a reset stands from the beginning";
}

} // namespace
