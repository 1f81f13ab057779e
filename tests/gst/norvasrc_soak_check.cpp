// Lifecycle soak: a pipeline with a norvasrc goes NULL -> PLAYING (first buffer) -> NULL many times
// (NORVA_SOAK_CYCLES: 1000 in an optimised build, 50 in the others). From the end of a warm-up of a tenth of the
// cycles to the end nothing may grow: open descriptors, mappings of files and device memory, the simulated
// platform's counters (the plug-in and this program share the one platform of the process), and every shot
// acquired is released; outside AddressSanitizer (NORVA_SOAK_MEMORY) VmRSS grows by at most 2 MiB and the
// anonymous mappings stay bounded. GStreamer's leaks tracer then checks that every object made over further cycles
// is freed.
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
#include <sstream>
#include <string>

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

GST_START_TEST(test_lifecycle_soak) {
    Workspace ws("320", "240");
    GError *error = nullptr;
    GstElement *pipeline = gst_parse_launch("norvasrc name=src sensor=\"DOR Idazida\" ! "
                                            "video/x-raw,format=NV12,width=320,height=240 ! fakesink name=sink",
                                            &error);
    fail_unless(pipeline != nullptr && error == nullptr, "%s", error != nullptr ? error->message : "");
    GstBus *bus = gst_element_get_bus(pipeline);
    GstElement *sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
    BufferArrivals arrivals;
    arrivals.watch(sink);
    gst_object_unref(sink);

    GstTracer *tracer = leaksTracer();
    fail_unless(tracer != nullptr, "the leaks tracer is not active (GST_TRACERS=leaks)");
    const int cycles = NORVA_SOAK_CYCLES;
    const int warmup = cycles / 10;
    // The tracer's tracking keeps a record of every object made and freed: it runs over extra cycles after the
    // measured ones, so that its own memory is not counted.
    Usage start, end;
    for (int cycle = 1; cycle <= cycles + warmup; cycle++) {
        const guint64 seen = arrivals.buffers();
        fail_if(gst_element_set_state(pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE, "cycle %d: PLAYING",
                cycle);
        fail_unless(arrivals.waitBeyond(seen, 10), "cycle %d: no buffer", cycle);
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
            g_print("soak: cycle %d: descriptors %d, maps lines %d named + %d anonymous, VmRSS %ld KiB\n", cycle,
                    u.descriptors, u.namedMaps, u.anonymousMaps, u.rssKiB);
        }
        if (cycle == warmup)
            start = usage();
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
    // glibc keeps what it may reuse (a malloc arena per thread that needed one, stacks of ended threads): a few
    // anonymous areas, bounded, while a leaked mapping would add lines every cycle.
    fail_unless(end.anonymousMaps - start.anonymousMaps <= 8, "anonymous maps lines %d -> %d", start.anonymousMaps,
                end.anonymousMaps);
    // Bound: 2 MiB. Measured growth from cycle 100 to 1000 was 460 KiB on a quiet machine and 1.4 MiB, once
    // 2.1 MiB, on a loaded one (more threads needing arenas) before the readings trimmed the arenas' free pages; a
    // leak of a frame buffer, a context or a shot pool per cycle would pass it within a few cycles.
    fail_unless(end.rssKiB - start.rssKiB <= 2048, "VmRSS grew by %ld KiB from cycle %d to %d",
                end.rssKiB - start.rssKiB, warmup, cycles);
#endif
    g_print(
        "soak: %d cycles; from cycle %d: descriptors %d, maps lines %d named + %d -> %d anonymous, VmRSS %ld -> %ld "
        "KiB, shots %" G_GUINT64_FORMAT "\n",
        cycles, warmup, end.descriptors, end.namedMaps, start.anonymousMaps, end.anonymousMaps, start.rssKiB,
        end.rssKiB, end.capture.acquires - start.capture.acquires);

    gst_object_unref(tracer);
    gst_object_unref(bus);
    gst_object_unref(pipeline);
}
GST_END_TEST;

static Suite *norvasrc_soak_suite(void) {
    Suite *s = suite_create("norvasrc_soak");
    TCase *tc = tcase_create("soak");
    tcase_set_timeout(tc, 900);
    suite_add_tcase(s, tc);
    tcase_add_test(tc, test_lifecycle_soak);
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
