#ifndef NORVA_TEST_GST_BRANCH_FRAMES_H
#define NORVA_TEST_GST_BRANCH_FRAMES_H

// The frames the branches of one capture deliver, as a test pulls and releases them one at a time, checked against
// what the element may drop. Every frame is queued for every branch; a branch that falls behind loses a frame only
// when no capture buffer is free, and then only one that no output buffer holds, taken out of every queue that still
// has it. So a frame one branch lost may have come out of another branch only if the test had released that buffer
// before it pulled the losing branch's next frame (the drop came before that frame was taken); a buffer the test
// still held, or pulled later, was held downstream when the frame went. A copy (copy mode, or a frame laid out anew
// for a peer that does not read the video meta) gave its capture buffer back before it was sent, so it bounds
// nothing. Each branch delivers its frames in order.

// The standard headers first: the check library defines a macro named fail.
#include <map>
#include <set>
#include <vector>

#include "norvasrc_workspace.h"

#include <gst/allocators/gstdmabuf.h>
#include <gst/check/gstcheck.h>
#include <gst/check/gstharness.h>

#include "gstnorvabuf.h"

namespace norvasrc_test {

class BranchFrames {
public:
    explicit BranchFrames(int branches) : m_branches(static_cast<size_t>(branches)) {}

    /** Branch `b` delivered `buffer`, pulled just now. */
    void pulled(int b, GstBuffer *buffer) {
        GstMemory *memory = gst_buffer_peek_memory(buffer, 0);
        pulled(b, GST_BUFFER_OFFSET(buffer),
               gst_memory_is_type(memory, GST_NORVABUF_MEMORY_TYPE) || gst_is_dmabuf_memory(memory));
    }

    /** Branch `b` delivered frame `offset`, pulled just now, in its capture buffer or (`capture` false) a copy. */
    void pulled(int b, guint64 offset, bool capture) {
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
        for (size_t other = 0; capture && other < m_branches.size(); ++other)
            fail_unless(m_branches[other].lost.count(offset) == 0,
                        "branch %zu lost frame %" G_GUINT64_FORMAT ", which branch %d still held", other, offset, b);
        // A copy counts as given back before anything the test did.
        branch.delivered[offset] = capture ? 0 : 1;
        branch.capture = capture;
        branch.last = offset;
        branch.any = true;
    }

    /** The test released branch `b`'s buffer of the frame it pulled last. */
    void released(int b) {
        Branch &branch = m_branches[static_cast<size_t>(b)];
        const guint64 now = ++m_tick;
        if (branch.capture)
            branch.delivered[branch.last] = now;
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
        bool capture = false; /* the last buffer showed its capture buffer */
        guint64 last = 0;
        std::map<guint64, guint64> delivered; /* frame -> tick of its release, 0 while held */
        std::map<guint64, guint64> lost;      /* frame -> tick of the pull that showed its loss */
    };
    std::vector<Branch> m_branches;
    guint64 m_tick = 1; /* tick 1: before anything the test did */
};

/**
 * Two branches of one capture behind harnesses, pulled one buffer at a time, each released before the next is
 * pulled, with their frames matched by offset and checked by BranchFrames. The branches take turns at being pulled
 * first, so that either one's frames wait downstream while the other's are awaited.
 */
class BranchPair {
public:
    /** Matching starts after `first`, a frame both branches delivered and gave back. */
    BranchPair(GstHarness *a, GstHarness *b, guint64 first) : m_h{a, b}, m_frames(2), m_last{first, first} {
        m_common = first;
        for (int p = 0; p < 2; ++p) {
            m_frames.pulled(p, first, true);
            m_frames.released(p);
        }
    }

    /** The next frame both branches deliver; every buffer pulled on the way is shown to `look(branch, buffer)`. */
    template <class F> guint64 next(F &&look) {
        const int leader = m_turn++ % 2;
        for (int turn = 0; turn < 2; ++turn) {
            const int p = (leader + turn) % 2;
            if (m_last[p] <= m_common)
                take(p, look);
        }
        for (int pulls = 0; m_last[0] != m_last[1]; ++pulls) {
            fail_unless(pulls < 64, "the branches are at frames %" G_GUINT64_FORMAT " and %" G_GUINT64_FORMAT,
                        m_last[0], m_last[1]);
            take(m_last[0] < m_last[1] ? 0 : 1, look);
        }
        m_common = m_last[0];
        return m_common;
    }
    guint64 next() {
        return next([](int, GstBuffer *) {});
    }

    /** Branch `p`'s next buffer, recorded; give it back with release(). Fails after 30 s without one. */
    GstBuffer *pull(int p) {
        GstBuffer *buffer = pullWithin(m_h[p], 30);
        fail_unless(buffer != nullptr, "branch %d: no frame after %" G_GUINT64_FORMAT, p, m_last[p]);
        m_frames.pulled(p, buffer);
        m_last[p] = GST_BUFFER_OFFSET(buffer);
        return buffer;
    }
    /** Branch `p`'s next buffer if one is there, recorded, else null. */
    GstBuffer *tryPull(int p) {
        GstBuffer *buffer = gst_harness_try_pull(m_h[p]);
        if (buffer != nullptr) {
            m_frames.pulled(p, buffer);
            m_last[p] = GST_BUFFER_OFFSET(buffer);
        }
        return buffer;
    }
    void release(int p, GstBuffer *buffer) {
        gst_buffer_unref(buffer);
        m_frames.released(p);
    }

    const BranchFrames &frames() const { return m_frames; }

private:
    template <class F> void take(int p, F &look) {
        GstBuffer *buffer = pull(p);
        look(p, buffer);
        release(p, buffer);
    }

    GstHarness *m_h[2];
    BranchFrames m_frames;
    guint64 m_last[2];
    guint64 m_common = 0;
    unsigned m_turn = 0;
};

} // namespace norvasrc_test

#endif
