#ifndef NORVA_TEST_GST_ANSWERED_LATENCY_H
#define NORVA_TEST_GST_ANSWERED_LATENCY_H

// The latency a source's pad answers, beside the way past a frame's end to its push that the element measured and
// added to it: read with no change of that way between them, so that the rest is what the frames' length gives.

#include <gst/gst.h>

#include "gstnorvasrc.h"

namespace norvasrc_test {

struct AnsweredLatency {
    bool answered = false;
    gboolean live = FALSE;
    GstClockTime min = 0, max = 0;
    GstClockTime way = 0; /**< the measured way included in both */
};

/** The latency the peer of `sinkpad` answers, from the element `src`; retried while a frame moves the way. */
inline AnsweredLatency answeredLatency(GstPad *sinkpad, GstNorvasrc *src) {
    AnsweredLatency a;
    for (int tries = 0; tries < 1000; ++tries) {
        GST_OBJECT_LOCK(src);
        const GstClockTime before = src->state->frame_way_announced;
        GST_OBJECT_UNLOCK(src);
        GstQuery *query = gst_query_new_latency();
        a.answered = gst_pad_peer_query(sinkpad, query);
        gst_query_parse_latency(query, &a.live, &a.min, &a.max);
        gst_query_unref(query);
        GST_OBJECT_LOCK(src);
        a.way = src->state->frame_way_announced;
        GST_OBJECT_UNLOCK(src);
        if (a.way == before)
            break;
    }
    return a;
}

} // namespace norvasrc_test

#endif
