#ifndef NORVA_TOOLS_STOP_SIGNALS_BUS_H
#define NORVA_TOOLS_STOP_SIGNALS_BUS_H

// The stop signals of a tool that waits on a GStreamer bus (norva_calibrate, norva_frames).

#include <gst/gst.h>

#include "stop_signals.h"

namespace norva_tools {

/**
 * A capture waits on `bus`: a stop posts StopSignals::kMessage there (StopSignals::unwatch ends that). False when the
 * run was stopped already.
 */
inline bool WatchStopsOn(StopSignals &stop, GstBus *bus) {
    return stop.watch(
        [](void *b) {
            gst_bus_post(static_cast<GstBus *>(b),
                         gst_message_new_application(nullptr, gst_structure_new_empty(StopSignals::kMessage)));
        },
        bus);
}

} // namespace norva_tools

#endif
