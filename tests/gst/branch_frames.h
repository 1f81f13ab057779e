#ifndef NORVA_TEST_GST_BRANCH_FRAMES_H
#define NORVA_TEST_GST_BRANCH_FRAMES_H

// The frames the branches of one capture deliver, as a test pulls and releases them one at a time, checked against
// what the element may drop. Every frame is queued for every branch; a branch that falls behind loses a frame only
// when no capture buffer is free, and then only one that no output buffer holds, taken out of every queue that still
// has it. So a frame one branch lost may have come out of another branch only if the test had released that buffer
// before it pulled the losing branch's next frame (the drop came before that frame was taken); a buffer the test
// still held, or pulled later, was held downstream when the frame went. Each branch delivers its frames in order.

// The standard headers first: the check library defines a macro named fail.
#include <map>
#include <set>
#include <vector>

#include <gst/check/gstcheck.h>

namespace norvasrc_test {

class BranchFrames {
public:
    explicit BranchFrames(int branches) : m_branches(static_cast<size_t>(branches)) {}

    /** Branch `b` delivered frame `offset`, pulled just now. */
    void pulled(int b, guint64 offset) {
        Branch &branch = m_branches[static_cast<size_t>(b)];
        const guint64 now = ++m_tick;
        if (branch.any) {
            fail_unless(offset > branch.last, "branch %d: frame %" G_GUINT64_FORMAT " after %" G_GUINT64_FORMAT, b,
                        offset, branch.last);
            for (guint64 lost = branch.last + 1; lost < offset; ++lost) {
                branch.lost[lost] = now;
                for (size_t other = 0; other < m_branches.size(); ++other) {
                    const auto it = m_branches[other].delivered.find(lost);
                    fail_unless(it == m_branches[other].delivered.end() || (it->second != 0 && it->second < now),
                                "branch %d lost frame %" G_GUINT64_FORMAT ", which branch %zu still held", b, lost,
                                other);
                }
            }
        }
        for (size_t other = 0; other < m_branches.size(); ++other)
            fail_unless(m_branches[other].lost.count(offset) == 0,
                        "branch %zu lost frame %" G_GUINT64_FORMAT ", which branch %d still held", other, offset, b);
        branch.delivered[offset] = 0;
        branch.last = offset;
        branch.any = true;
    }

    /** The test released branch `b`'s buffer of the frame it pulled last. */
    void released(int b) {
        Branch &branch = m_branches[static_cast<size_t>(b)];
        branch.delivered[branch.last] = ++m_tick;
    }

    /** The frames branch `b` lost between its first and last delivered frame. */
    std::set<guint64> lost(int b) const {
        std::set<guint64> frames;
        for (const auto &entry : m_branches[static_cast<size_t>(b)].lost)
            frames.insert(entry.first);
        return frames;
    }

private:
    struct Branch {
        bool any = false;
        guint64 last = 0;
        std::map<guint64, guint64> delivered; /* frame -> tick of its release, 0 while held */
        std::map<guint64, guint64> lost;      /* frame -> tick of the pull that showed its loss */
    };
    std::vector<Branch> m_branches;
    guint64 m_tick = 0;
};

} // namespace norvasrc_test

#endif
