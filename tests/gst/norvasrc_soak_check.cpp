// Lifecycle soak: a pipeline goes NULL -> PLAYING (a buffer at every sink) -> NULL many times, one case per row:
// a norvasrc, and a norvamultisrc with two branches, the second on the second context (NORVA_SOAK_CYCLES: 1000
// where memory is measured, 50 under the sanitizers). From the end of a warm-up of a tenth of the cycles to the
// end nothing may grow: open descriptors, mappings of files and device memory, the simulated platform's counters
// (the plug-in and this program share the one platform of the process), and every shot acquired is released;
// outside AddressSanitizer (NORVA_SOAK_MEMORY) VmRSS and, over the second half, the heap in use grow by at most
// their bounds and the anonymous mappings stay bounded. GStreamer's leaks tracer then checks that every object made
// over further cycles is freed.
#include "buffer_arrivals.h"
#include "norvasrc_workspace.h"

#include <dirent.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "platform/sim_capture.h"
#include "platform/sim_dmabuf.h"
#include "platform/sim_platform.h"

extern "C" void gst_plugin_norvasrc_register(void);

using namespace norvasrc_test;

namespace {

struct Usage {
    int descriptors = 0;
    int namedMaps = 0;     /* lines of /proc/self/maps with a path: files, memfd and dmabuf areas, devices */
    int anonymousMaps = 0; /* the others: heaps, malloc arenas, thread stacks */
    long rssKiB = 0;
    long heapKiB = 0; /* bytes malloc has handed out and not had back, every arena */
    norva_sim::PlatformCounters platform{};
    norva_sim::DmabufCounters dmabuf{};
    norva_sim::SimCaptureCounters capture{};
};

int countDescriptors() {
    DIR *dir = opendir("/proc/self/fd");
    fail_unless(dir != nullptr);
    int n = 0;
    while (readdir(dir) != nullptr)
        n++;
    closedir(dir);
    return n;
}

void countMaps(int *named, int *anonymous) {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    *named = *anonymous = 0;
    while (std::getline(maps, line)) {
        // address perms offset dev inode [path]
        std::istringstream fields(line);
        std::string field, path;
        for (int i = 0; i < 5; i++)
            fields >> field;
        fields >> path;
        (path.empty() ? *anonymous : *named) += 1;
    }
}

long rssKiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.compare(0, 6, "VmRSS:") == 0)
            return std::strtol(line.c_str() + 6, nullptr, 10);
    }
    return -1;
}

Usage usage() {
    Usage u;
    u.descriptors = countDescriptors();
    countMaps(&u.namedMaps, &u.anonymousMaps);
#if NORVA_SOAK_MEMORY && defined(__GLIBC__)
    // The free pages glibc keeps in its arenas go back first, so that the reading is what is still in use (more
    // threads on a busy machine otherwise leave more of them behind).
    malloc_trim(0);
    u.heapKiB = static_cast<long>(mallinfo2().uordblks / 1024);
#endif
    u.rssKiB = rssKiB();
    u.platform = norva_sim::GetCounters();
    u.dmabuf = norva_sim::GetDmabufCounters();
    u.capture = norva_sim::GetCaptureCounters();
    return u;
}

GstTracer *leaksTracer() {
    GstTracer *found = nullptr;
    GList *tracers = gst_tracing_get_active_tracers();
    for (GList *l = tracers; l != nullptr; l = l->next) {
        if (found == nullptr && g_strcmp0(G_OBJECT_TYPE_NAME(l->data), "GstLeaksTracer") == 0)
            found = GST_TRACER(gst_object_ref(l->data));
    }
    g_list_free_full(tracers, gst_object_unref);
    return found;
}

/** The objects of a list of the leaks tracer's checkpoint: address -> type. */
std::map<std::string, std::string> checkpointObjects(const GstStructure *checkpoint, const char *field) {
    std::map<std::string, std::string> objects;
    const GValue *list = gst_structure_get_value(checkpoint, field);
    for (guint i = 0; list != nullptr && i < gst_value_list_get_size(list); i++) {
        const GstStructure *entry = gst_value_get_structure(gst_value_list_get_value(list, i));
        const gchar *address = gst_structure_get_string(entry, "address");
        const gchar *type = gst_structure_get_string(entry, "type-name");
        if (address != nullptr)
            objects[address] = type != nullptr ? type : "?";
    }
    return objects;
}

/**
 * The objects made since the tracer started tracking and still alive, counted by type ("GstBuffer: 3"), one type per
 * line; empty when none. Each checkpoint lists what was made and freed since the one before, so the two lists are
 * folded into `alive` (address -> type) over the calls.
 */
std::string aliveSinceTracking(GstTracer *tracer, std::map<std::string, std::string> *alive) {
    GstStructure *checkpoint = nullptr;
    g_signal_emit_by_name(tracer, "activity-get-checkpoint", &checkpoint);
    fail_unless(checkpoint != nullptr);
    for (const auto &object : checkpointObjects(checkpoint, "objects-created-list"))
        (*alive)[object.first] = object.second;
    for (const auto &object : checkpointObjects(checkpoint, "objects-removed-list"))
        alive->erase(object.first);
    gst_structure_free(checkpoint);
    std::map<std::string, int> byType;
    for (const auto &object : *alive)
        byType[object.second]++;
    std::string text;
    for (const auto &type : byType)
        text += type.first + ": " + std::to_string(type.second) + "\n";
    return text;
}

/**
 * Waits until every object made since tracking started is freed, at most `seconds`; returns what is still alive.
 * A streaming task's thread drops its last reference to the GstTask only after gst_task_join() has returned (the
 * default task pool joins nothing), and an element's state change to NULL does not wait for it: such an object goes
 * a moment later, while a leaked one stays.
 */
std::string aliveAfterSettling(GstTracer *tracer, int seconds) {
    std::map<std::string, std::string> alive;
    const gint64 deadline = g_get_monotonic_time() + seconds * G_TIME_SPAN_SECOND;
    std::string text = aliveSinceTracking(tracer, &alive);
    while (!text.empty() && g_get_monotonic_time() < deadline) {
        g_usleep(10 * 1000); // polls the condition; the deadline bounds the wait
        text = aliveSinceTracking(tracer, &alive);
    }
    return text;
}

} // namespace

/** A pipeline the soak cycles: its description, the sinks that must each receive a buffer every cycle. */
struct SoakRow {
    const char *name;
    const char *pipeline;
    std::vector<const char *> sinks;
    /** Capture parameters beyond the data generator on context 0. */
    const char *params;
    /** Pads of a norvamultisrc named "m" whose "context" is set to 1 (the second context). */
    std::vector<const char *> secondContextPads;
};

// On the data generator: a board sensor's capture would fill the simulated board's bounded logs of GPIO, I2C and PHY
// operations for hundreds of cycles (platform/README.md), which is not the element's memory.
const SoakRow kSoakRows[] = {
    {"norvasrc",
     "norvasrc name=src sensor=\"DOR Idazida\" ! video/x-raw,format=NV12,width=320,height=240 ! fakesink name=sink0",
     {"sink0"},
     "",
     {}},
    // Two branches, the second on the second context: every cycle makes and destroys the slave context and the
    // proxy's queue as well as the main context.
    {"norvamultisrc",
     "norvamultisrc name=m sensor=\"DOR Idazida\" "
     "m.src_0 ! video/x-raw,format=NV12,width=320,height=240 ! fakesink name=sink0 "
     "m.src_1 ! video/x-raw,format=NV12,width=160,height=120 ! fakesink name=sink1",
     {"sink0", "sink1"},
     "-CT1_setupFile %s -CT1_imager 0 -CT1_nBuffers 3 -CT1_nPreenqBuffers 1 -sensorNumber 2 -CT0_sensor DOR "
     "-CT0_sensorMode 0 -CT1_sensor DOR -CT1_sensorMode 0",
     {"src_1"}},
};

GST_START_TEST(test_lifecycle_soak) {
    const SoakRow &row = kSoakRows[__i__];
    g_print("soak: %s\n", row.name);
    Workspace ws("320", "240");
    gchar *params = g_strdup_printf(row.params, ws.setup.c_str());
    ws.writeParams(params);
    g_free(params);
    GError *error = nullptr;
    GstElement *pipeline = gst_parse_launch(row.pipeline, &error);
    fail_unless(pipeline != nullptr && error == nullptr, "%s", error != nullptr ? error->message : "");
    GstBus *bus = gst_element_get_bus(pipeline);
    if (!row.secondContextPads.empty()) {
        GstElement *multi = gst_bin_get_by_name(GST_BIN(pipeline), "m");
        for (const char *name : row.secondContextPads) {
            GstPad *pad = gst_element_get_static_pad(multi, name);
            fail_unless(pad != nullptr, "no pad %s", name);
            g_object_set(pad, "context", 1, nullptr);
            gst_object_unref(pad);
        }
        gst_object_unref(multi);
    }
    std::vector<std::unique_ptr<BufferArrivals>> arrivals;
    for (const char *name : row.sinks) {
        GstElement *sink = gst_bin_get_by_name(GST_BIN(pipeline), name);
        arrivals.emplace_back(new BufferArrivals());
        arrivals.back()->watch(sink);
        gst_object_unref(sink);
    }

    GstTracer *tracer = leaksTracer();
    fail_unless(tracer != nullptr, "the leaks tracer is not active (GST_TRACERS=leaks)");
    const int cycles = NORVA_SOAK_CYCLES;
    const int warmup = cycles / 10;
    // The tracer's tracking keeps a record of every object made and freed: it runs over extra cycles after the
    // measured ones, so that its own memory is not counted.
    Usage start, middle, end;
    for (int cycle = 1; cycle <= cycles + warmup; cycle++) {
        std::vector<guint64> seen;
        for (const auto &a : arrivals)
            seen.push_back(a->buffers());
        fail_if(gst_element_set_state(pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE, "cycle %d: PLAYING",
                cycle);
        for (size_t i = 0; i < arrivals.size(); i++)
            fail_unless(arrivals[i]->waitBeyond(seen[i], 10), "cycle %d: no buffer at %s", cycle, row.sinks[i]);
        fail_unless_equals_int(gst_element_set_state(pipeline, GST_STATE_NULL), GST_STATE_CHANGE_SUCCESS);
        GstMessage *msg = gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR);
        fail_unless(msg == nullptr, "cycle %d: an error on the bus", cycle);
        gst_bus_set_flushing(bus, TRUE); // drop the cycle's other messages
        gst_bus_set_flushing(bus, FALSE);
        const norva_sim::SimCaptureCounters c = norva_sim::GetCaptureCounters();
        fail_unless(c.acquires == c.releases,
                    "cycle %d: %" G_GUINT64_FORMAT " shots acquired, %" G_GUINT64_FORMAT " released", cycle, c.acquires,
                    c.releases);
        if (cycle % warmup == 0 && cycle <= cycles) {
            const Usage u = usage();
            g_print("soak: cycle %d: descriptors %d, maps lines %d named + %d anonymous, heap %ld KiB, VmRSS %ld KiB\n",
                    cycle, u.descriptors, u.namedMaps, u.anonymousMaps, u.heapKiB, u.rssKiB);
        }
        if (cycle == warmup)
            start = usage();
        if (cycle == cycles / 2)
            middle = usage();
        if (cycle == cycles) {
            end = usage();
            g_signal_emit_by_name(tracer, "activity-start-tracking");
        }
    }
    const std::string alive = aliveAfterSettling(tracer, 30);
    fail_unless(alive.empty(), "objects made after cycle %d still alive:\n%s", cycles, alive.c_str());
    fail_unless_equals_int(end.descriptors, start.descriptors);
    fail_unless_equals_int(end.namedMaps, start.namedMaps);
    fail_unless_equals_int(end.platform.openDescriptors, start.platform.openDescriptors);
    fail_unless_equals_int(end.platform.liveMappings, start.platform.liveMappings);
    fail_unless_equals_int(end.platform.driverObjects, start.platform.driverObjects);
    fail_unless_equals_int(end.platform.deviceMemoryAreas, start.platform.deviceMemoryAreas);
    fail_unless_equals_int(end.dmabuf.openDevices, start.dmabuf.openDevices);
    fail_unless(end.capture.acquires - start.capture.acquires >= static_cast<guint64>(cycles - warmup),
                "fewer shots than cycles");
#if NORVA_SOAK_MEMORY
    // glibc keeps what it may reuse (a malloc arena per thread that needed one, up to eight per core, and stacks of
    // ended threads): a number of anonymous areas that depends on how many threads ran at once, so on the
    // machine's load, but not on the cycles. A leaked mapping adds a line every cycle: one in every four cycles
    // still fails.
    const int mapsBound = (cycles - warmup) / 4;
    fail_unless(end.anonymousMaps - start.anonymousMaps <= mapsBound, "anonymous maps lines %d -> %d (at most %d more)",
                start.anonymousMaps, end.anonymousMaps, mapsBound);
    // Bound: 2 MiB. Measured growth from cycle 100 to 1000 was 460 KiB on a quiet machine and 1.4 MiB, once
    // 2.1 MiB, on a loaded one (more threads needing arenas) before the readings trimmed the arenas' free pages; a
    // leak of a frame buffer, a context or a shot pool per cycle would pass it within a few cycles. The first
    // cycles grow by megabytes (arenas for new threads, caches of GLib and GStreamer): hence the warm-up, and
    // memory is measured only over 1000 cycles.
    fail_unless(end.rssKiB - start.rssKiB <= 2048, "VmRSS grew by %ld KiB from cycle %d to %d",
                end.rssKiB - start.rssKiB, warmup, cycles);
#if defined(__GLIBC__)
    // Bound: 512 KiB over the second half, a leak of 1 KiB a cycle (a few shot records, buffers or caps) that
    // VmRSS's page-sized steps hide. The heap settles later than VmRSS: from cycle 100 to 200 it grew by up to
    // 390 KiB, from cycle 500 to 1000 by 0 to 70 KiB with either row on a machine loaded to four times its cores
    // (GLib's slice allocator keeping pages for its threads' magazines, and the chunks each live thread keeps for
    // reuse; heaptrack found no site that grows between cycles 150 and 450).
    fail_unless(end.heapKiB - middle.heapKiB <= 512, "heap in use grew by %ld KiB from cycle %d to %d",
                end.heapKiB - middle.heapKiB, cycles / 2, cycles);
#endif
#endif
    g_print("soak: %s, %d cycles; from cycle %d: descriptors %d, maps lines %d named + %d -> %d anonymous, heap %ld -> "
            "%ld KiB, VmRSS %ld -> %ld KiB, shots %" G_GUINT64_FORMAT "\n",
            row.name, cycles, warmup, end.descriptors, end.namedMaps, start.anonymousMaps, end.anonymousMaps,
            start.heapKiB, end.heapKiB, start.rssKiB, end.rssKiB, end.capture.acquires - start.capture.acquires);

    gst_object_unref(tracer);
    gst_object_unref(bus);
    gst_object_unref(pipeline);
}
GST_END_TEST;

static Suite *norvasrc_soak_suite(void) {
    Suite *s = suite_create("norvasrc_soak");
    // A case per row, named after it, so that each can run on its own (CK_RUN_CASE).
    for (int i = 0; i < static_cast<int>(G_N_ELEMENTS(kSoakRows)); i++) {
        TCase *tc = tcase_create(kSoakRows[i].name);
        tcase_set_timeout(tc, 900);
        suite_add_tcase(s, tc);
        tcase_add_loop_test(tc, test_lifecycle_soak, i, i + 1);
    }
    return s;
}

int main(int argc, char **argv) {
    // The leaks tracer must be named before GStreamer starts.
    g_setenv("GST_TRACERS", "leaks", FALSE);
    gst_check_init(&argc, &argv);
    gst_plugin_norvasrc_register();
    Suite *s = norvasrc_soak_suite();
    return gst_check_run_suite(s, "norvasrc_soak", __FILE__);
}
