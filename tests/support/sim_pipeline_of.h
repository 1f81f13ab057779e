#ifndef NORVA_TEST_SIM_PIPELINE_OF_H
#define NORVA_TEST_SIM_PIPELINE_OF_H

#include "platform/sim_pipeline.h"

namespace norva_test {

/**
 * The simulated device's pipeline registered for a capture context number; -1 when there is none. Identifiers grow
 * for the life of the process, so the search goes on until it has seen every registered pipeline (bounded, in case
 * one goes away meanwhile).
 */
inline int DevicePipelineOfContext(int context) {
    unsigned left = norva_sim::SimPipelineCount();
    for (int id = 1; left > 0 && id < (1 << 20); id++) {
        norva_sim::SimPipelineView v;
        if (!norva_sim::GetSimPipeline(id, &v))
            continue;
        if (v.info.config.ui8Context == context)
            return id;
        left--;
    }
    return -1;
}

} // namespace norva_test

#endif
