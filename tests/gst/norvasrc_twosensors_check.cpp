// Sensors of the simulated board through the elements, two at a time: norvamultisrc with a branch on each ISP
// context (the slave's white balance is the main's, a blocked branch stalls nothing), two norvasrc processes on two
// sensors that share exposure and gain through "-sensorExposureSync", and "restart-on-error" on a sensor streaming
// with automatic exposure. Figures come from the decoded output, the buffers' metas, the elements' properties and
// what each board's sensor registers say.
#include <signal.h>
#include <sys/wait.h>

#include "norvasrc_board.h"

#include "branch_frames.h"
#include "handed_record.h"

#include <cstring>
#include <atomic>
#include <sstream>

#include "gstnorvameta.h"
#include "platform/sim_board.h"
#include "platform/sim_capture.h"
#include "platform/sim_world.h"

extern "C" void gst_plugin_norvasrc_register(void);

using namespace norvasrc_test;

namespace {

/** The OV4689's 2-lane 1344x760 mode: its smallest, with the colour response its setup was calibrated on. */
constexpr guint kMode = 0x03;

/** A temporary folder, removed with what the test wrote into it. */
struct TempDir {
    std::string path;
    TempDir() {
        gchar *made = g_dir_make_tmp("norvasrc-two-XXXXXX", nullptr);
        fail_unless(made != nullptr);
        path = made;
        g_free(made);
    }
    ~TempDir() {
        GDir *dir = g_dir_open(path.c_str(), 0, nullptr);
        if (dir != nullptr) {
            while (const gchar *name = g_dir_read_name(dir))
                g_remove((path + "/" + name).c_str());
            g_dir_close(dir);
        }
        g_rmdir(path.c_str());
    }
};

/**
 * The calibrated OV4689 setup with its lens-shading grids named by absolute paths (the committed file names them
 * relative to the repository's root), written into `dir`.
 */
std::string calibratedSetup(const TempDir &dir) {
    std::ifstream in(NORVA_CALIBRATED_SETUP);
    fail_unless(in.good(), "cannot read %s", NORVA_CALIBRATED_SETUP);
    std::ostringstream out;
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("LSH_CTRL_FILE_", 0) == 0) {
            const size_t space = line.find(' ');
            fail_unless(space != std::string::npos, "%s", line.c_str());
            line = line.substr(0, space + 1) + NORVA_SOURCE_DIR + "/" + line.substr(space + 1);
        }
        out << line << '\n';
    }
    const std::string path = dir.path + "/ov4689.txt";
    std::ofstream(path) << out.str();
    return path;
}

/** Red and blue of a neutral patch against its green. */
struct Balance {
    double red = 0, blue = 0;
};

Balance balanceOf(const Image &image) {
    norva_sim::SceneRect r = norva_sim::SceneGreyPatch(image.width, image.height);
    const guint inset = (r.x1 - r.x0) / 5;
    const double g = image.mean(r.x0 + inset, r.y0 + inset, r.x1 - inset, r.y1 - inset, 1);
    fail_unless(g > 10.0, "the grey patch is dark (%.1f)", g);
    return {image.mean(r.x0 + inset, r.y0 + inset, r.x1 - inset, r.y1 - inset, 2) / g,
            image.mean(r.x0 + inset, r.y0 + inset, r.x1 - inset, r.y1 - inset, 0) / g};
}

/** The BGR image of a buffer at the negotiated caps of the harness's sink. */
Image imageFrom(GstHarness *h, GstBuffer *buffer) {
    GstCaps *caps = gst_pad_get_current_caps(h->sinkpad);
    fail_unless(caps != nullptr);
    gint width = 0, height = 0;
    const GstStructure *st = gst_caps_get_structure(caps, 0);
    fail_unless(gst_structure_get_int(st, "width", &width) && gst_structure_get_int(st, "height", &height));
    gst_caps_unref(caps);
    return imageOf(buffer, static_cast<guint>(width), static_cast<guint>(height));
}

/** The buffer a probe holds a branch at: the first one that reaches it, and the frame it carries. */
struct HeldBranch {
    GMutex lock;
    GCond held;
    bool blocked = false;
    guint64 offset = 0;
    HeldBranch() {
        g_mutex_init(&lock);
        g_cond_init(&held);
    }
    ~HeldBranch() {
        g_cond_clear(&held);
        g_mutex_clear(&lock);
    }
    /** The frame the branch is held at, waiting at most `seconds` for it; false when none came. */
    bool heldAt(gint64 seconds, guint64 *frame) {
        const gint64 deadline = g_get_monotonic_time() + seconds * G_TIME_SPAN_SECOND;
        g_mutex_lock(&lock);
        while (!blocked && g_cond_wait_until(&held, &lock, deadline)) {
        }
        const bool got = blocked;
        *frame = offset;
        g_mutex_unlock(&lock);
        return got;
    }
};

GstPadProbeReturn holdBranch(GstPad *, GstPadProbeInfo *info, gpointer data) {
    HeldBranch *h = static_cast<HeldBranch *>(data);
    g_mutex_lock(&h->lock);
    if (!h->blocked) {
        h->blocked = true;
        h->offset = GST_BUFFER_OFFSET(GST_PAD_PROBE_INFO_BUFFER(info));
        g_cond_broadcast(&h->held);
    }
    g_mutex_unlock(&h->lock);
    return GST_PAD_PROBE_OK;
}

} // namespace

// norvamultisrc on a board with two sensors, a branch on each context: the second context is a slave of the main
// one and takes its frames from the main context's sensor (the second sensor stays off). Both branches receive the
// same frames, matched by frame number; the gain-based white balance, measured on the main context under a 3000 K
// light, corrects both branches alike frame by frame and makes the grey patch neutral on both. A branch blocked
// downstream takes no frame while the other receives every frame from the one the block holds on; unblocked, it
// goes on with newer frames. On a busy machine a branch that falls behind may lose a frame: only one that no other
// branch held downstream (branch_frames.h).
GST_START_TEST(test_multisrc_slave_follows_main) {
    fail_unless(plugSensors("OV4689_0,OV4689_1"));
    fail_unless(norva_sim::SetIlluminant(3000.0));
    TempDir dir;
    const std::string setup = calibratedSetup(dir);
    // The second context needs a sensor name of its own to be valid; its imager is still the main context's.
    const std::string params = dir.path + "/params.txt";
    std::ofstream(params) << "-sensorNumber 2 -CT0_sensor OV4689_0 -CT0_sensorMode " << kMode
                          << " -CT1_sensor OV4689_1 -CT1_sensorMode " << kMode << "\n";
    g_setenv("GST_NORVASRC_PARAMS_FILE", params.c_str(), TRUE);
    GstElement *multi = gst_element_factory_make("norvamultisrc", nullptr);
    GstBus *bus = gst_bus_new();
    gst_element_set_bus(multi, bus);
    g_object_set(multi, "sensor", "OV4689_0", "sensor-mode", kMode, "setup-file", setup.c_str(), "exposure-auto", TRUE,
                 "awb-enable", TRUE, "alloc-buffers", 4u, "preenq-buffers", 1u, nullptr);
    gst_util_set_object_arg(G_OBJECT(multi), "awb-algorithm", "normal");
    gst_util_set_object_arg(G_OBJECT(multi), "awb-mode", "average");
    GstHarness *h[2] = {gst_harness_new_with_element(multi, nullptr, "src_%u"),
                        gst_harness_new_with_element(multi, nullptr, "src_%u")};
    gst_harness_set_sink_caps_str(h[0], "video/x-raw, format=BGR, width=672, height=380");
    gst_harness_set_sink_caps_str(h[1], "video/x-raw, format=BGR, width=336, height=190");
    // The branches read the video meta: each buffer shows its frame in the capture buffer, which stays held
    // downstream until the test releases the buffer.
    for (GstHarness *each : h)
        gst_harness_add_propose_allocation_meta(each, GST_VIDEO_META_API_TYPE, nullptr);
    GstPad *slavePad = gst_element_get_static_pad(multi, "src_1");
    g_object_set(slavePad, "context", 1, nullptr);
    gst_harness_play(h[0]);
    gst_harness_play(h[1]);

    // The pads' first frames: the one that starts first drains to its newest until the other has one.
    guint64 offset[2] = {0, 0};
    GstBuffer *first[2] = {pullWithin(h[0], 20), pullWithin(h[1], 20)};
    fail_unless(first[0] != nullptr && first[1] != nullptr, "%s", errorText(bus).c_str());
    for (int p = 0; p < 2; ++p) {
        offset[p] = GST_BUFFER_OFFSET(first[p]);
        gst_buffer_unref(first[p]);
    }
    while (offset[0] != offset[1]) {
        const int behind = offset[0] < offset[1] ? 0 : 1;
        GstBuffer *b = pullWithin(h[behind], 20);
        fail_unless(b != nullptr);
        offset[behind] = GST_BUFFER_OFFSET(b);
        gst_buffer_unref(b);
    }
    guint current = 0;
    g_object_get(slavePad, "current-context", &current, nullptr);
    fail_unless_equals_int(current, 1);

    // From the first common frame on, the frames both branches deliver, matched by frame number.
    BranchPair pair(h[0], h[1], offset[0]);
    constexpr int kFrames = 20;
    Balance start, end[2];
    bool started = false;
    for (int i = 1; i <= kFrames; ++i) {
        const guint64 frame = pair.next([&](int p, GstBuffer *buffer) {
            fail_unless(gst_memory_is_type(gst_buffer_peek_memory(buffer, 0), GST_NORVABUF_MEMORY_TYPE));
            end[p] = balanceOf(imageFrom(h[p], buffer));
            if (p == 0 && !started)
                start = end[0];
            started = started || p == 0;
        });
        // One frame through two pipelines with one white balance: the same colour on both, from the frames after
        // the pre-enqueued ones on (within 3 %: the slave's pipeline has no lens shading of its own).
        if (frame >= offset[0] + 3)
            fail_unless(std::fabs(end[1].red - end[0].red) <= 0.03 * end[0].red &&
                            std::fabs(end[1].blue - end[0].blue) <= 0.03 * end[0].blue,
                        "frame %" G_GUINT64_FORMAT ": main R/G %.3f B/G %.3f, slave R/G %.3f B/G %.3f", frame,
                        end[0].red, end[0].blue, end[1].red, end[1].blue);
    }
    // The loop did correct (the first frame was not yet neutral) and both branches end neutral.
    fail_unless(std::fabs(start.red - 1.0) > 0.05 || std::fabs(start.blue - 1.0) > 0.05,
                "the first frame was neutral already (R/G %.3f, B/G %.3f)", start.red, start.blue);
    for (int p = 0; p < 2; ++p)
        fail_unless(std::fabs(end[p].red - 1.0) <= 0.03 && std::fabs(end[p].blue - 1.0) <= 0.03,
                    "pad %d: grey patch R/G %.3f, B/G %.3f after %d frames", p, end[p].red, end[p].blue, kFrames);
    norva_sim::BoardSensorView second;
    fail_unless(norva_sim::DefaultBoardSensor("OV4689_1", &second));
    fail_if(second.streaming, "the second sensor streams");

    // The slave's branch blocked downstream at its next buffer, while what it received before goes on being taken
    // from it (it would hold capture buffers otherwise). Its thread fetched its last frame no later than the one it
    // is held at, and only a fetch of another branch can take a frame out of the main branch's queue: from that
    // frame on the main branch receives every frame, without waiting for the blocked one.
    Handed<HeldBranch> held;
    const gulong probe = held.probe(
        slavePad, static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BLOCK | GST_PAD_PROBE_TYPE_BUFFER), holdBranch);
    const auto drainSlave = [&]() {
        while (GstBuffer *b = pair.tryPull(1))
            pair.release(1, b);
    };
    guint64 last = 0, heldAt = 0;
    bool blocked = false;
    const gint64 blockBy = g_get_monotonic_time() + 60 * G_TIME_SPAN_SECOND;
    while (!blocked || last < heldAt + 20) {
        const gint64 deadline = g_get_monotonic_time() + 20 * G_TIME_SPAN_SECOND;
        GstBuffer *buffer = nullptr;
        while ((buffer = pair.tryPull(0)) == nullptr) {
            drainSlave();
            fail_unless(g_get_monotonic_time() < deadline, "the main branch stalled behind the blocked one");
            g_usleep(10000);
        }
        last = GST_BUFFER_OFFSET(buffer);
        pair.release(0, buffer);
        drainSlave();
        blocked = blocked || held->heldAt(0, &heldAt);
        fail_unless(blocked || g_get_monotonic_time() < blockBy, "the slave's branch never reached its block");
    }
    for (guint64 lost : pair.frames().lost(0))
        fail_unless(lost < heldAt,
                    "the main branch lost frame %" G_GUINT64_FORMAT " (the slave's is held at %" G_GUINT64_FORMAT ")",
                    lost, heldAt);
    gst_pad_remove_probe(slavePad, probe);
    guint64 slaveLast = 0;
    for (int i = 0; i < 5; ++i) {
        GstBuffer *buffer = pair.pull(1);
        slaveLast = GST_BUFFER_OFFSET(buffer);
        pair.release(1, buffer);
        while (GstBuffer *b = pair.tryPull(0))
            pair.release(0, b);
    }
    fail_unless(slaveLast > last - 4,
                "the unblocked branch is at frame %" G_GUINT64_FORMAT ", the main at %" G_GUINT64_FORMAT, slaveLast,
                last);
    NORVA_FAIL_IF_ERROR(bus);
    gst_object_unref(slavePad);
    gst_harness_teardown(h[1]);
    gst_harness_teardown(h[0]);
    gst_element_set_state(multi, GST_STATE_NULL);
    gst_element_set_bus(multi, nullptr);
    gst_object_unref(bus);
    gst_object_unref(multi);
}
GST_END_TEST;

namespace {

/** A frame of the norvasrc of this process: when it passed its pad, and what element and sensor said. */
struct SyncRecord {
    guint64 offset = 0;
    gint64 timeUs = 0;       /* CLOCK_MONOTONIC, the same in every process */
    guint propertyUs = 0;    /* "exposure-time" */
    double propertyGain = 0; /* "exposure-gain", linear */
    double sensorUs = 0;     /* the sensor's registers */
    double sensorGain = 0;
    double rowUs = 0;
};

/** What a process of the exposure-sharing test runs (environment variables set by the test). */
struct Role {
    bool leader = false;
    /* "joiner": a writer that starts while a reader streams and ends after `frames`; "reader": manual exposure
       kReaderUs until the joiner's end, said by its warning, and `frames` frames after it. Else leader or follower. */
    std::string kind;
    std::string sensor;
    std::string setup;
    std::string csv;
    std::string go;   /* the leader: a file whose appearance starts the changes of its exposure */
    guint frames = 0; /* the follower: frames at least; the leader: frames of its changes after the go file */
};

/** The leader's changes, counted in its frames from the one that saw the go file. */
constexpr guint kClampAt = 0; /* exposure held at 3000 us: the gain rises beside it */
constexpr guint kDimAt = 6;   /* light down to a tenth: the gain climbs further */

/** The reader's own exposure, set by hand. */
constexpr guint kReaderUs = 5000;

struct ProbeState {
    Role role;
    FILE *warnings = nullptr;              /* the reader's warnings, "frame|text" a line */
    std::atomic<guint> endedAt{G_MAXUINT}; /* the reader's frame when it said its writer ended */
    GstElement *src = nullptr;
    FILE *csv = nullptr;
    std::atomic<guint> seen{0};
    std::atomic<guint> goAt{G_MAXUINT}; /* the frame that saw the go file */
    /* The follower: its sensor's exposure and gain moved by half as much again as their lowest (what the test asks
       of it), and whether it records no more frames (it is done and lets the leader end). */
    double minUs = 1e12, maxUs = 0, minGain = 1e12, maxGain = 0;
    std::atomic<bool> followed{false};
    std::atomic<bool> closed{false};
};

/** A property as a double, in a process without the check library's messaging (no fail_unless there). */
double propertyOf(GstElement *element, const char *name) {
    GParamSpec *pspec = g_object_class_find_property(G_OBJECT_GET_CLASS(element), name);
    if (pspec == nullptr)
        return NAN;
    GValue value = G_VALUE_INIT, asDouble = G_VALUE_INIT;
    g_value_init(&value, G_PARAM_SPEC_VALUE_TYPE(pspec));
    g_object_get_property(G_OBJECT(element), name, &value);
    g_value_init(&asDouble, G_TYPE_DOUBLE);
    const double d = g_value_transform(&value, &asDouble) ? g_value_get_double(&asDouble) : NAN;
    g_value_unset(&value);
    g_value_unset(&asDouble);
    return d;
}

GstPadProbeReturn recordFrame(GstPad *, GstPadProbeInfo *info, gpointer data) {
    ProbeState *s = static_cast<ProbeState *>(data);
    // A frame pushed once the follower is done may have read the record after the leader ended: not recorded.
    if (s->closed)
        return GST_PAD_PROBE_OK;
    GstBuffer *buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    SyncRecord r;
    r.offset = GST_BUFFER_OFFSET(buffer);
    r.timeUs = g_get_monotonic_time();
    g_object_get(s->src, "exposure-time", &r.propertyUs, nullptr);
    r.propertyGain = std::pow(10.0, propertyOf(s->src, "exposure-gain") / 20.0);
    norva_sim::BoardSensorView view;
    if (norva_sim::DefaultBoardSensor(s->role.sensor, &view)) {
        r.sensorUs = view.exposureUs;
        r.sensorGain = view.gain;
        r.rowUs = view.rowTimeUs;
    }
    std::fprintf(s->csv, "%" G_GUINT64_FORMAT ",%" G_GINT64_FORMAT ",%u,%.6f,%.3f,%.6f,%.4f\n", r.offset, r.timeUs,
                 r.propertyUs, r.propertyGain, r.sensorUs, r.sensorGain, r.rowUs);
    std::fflush(s->csv);
    const guint seen = s->seen++;
    if (s->role.kind == "follower" && view.registers) {
        s->minUs = std::min(s->minUs, r.sensorUs);
        s->maxUs = std::max(s->maxUs, r.sensorUs);
        s->minGain = std::min(s->minGain, r.sensorGain);
        s->maxGain = std::max(s->maxGain, r.sensorGain);
        s->followed = s->maxUs >= 1.5 * s->minUs && s->maxGain >= 1.5 * s->minGain;
    }
    if (s->role.leader) {
        if (s->goAt == G_MAXUINT && g_file_test(s->role.go.c_str(), G_FILE_TEST_EXISTS))
            s->goAt = seen;
        const guint go = s->goAt;
        if (go != G_MAXUINT && seen == go + kClampAt)
            g_signal_emit_by_name(s->src, "set-exposure-auto-time-range", 100u, 3000u);
        if (go != G_MAXUINT && seen == go + kDimAt)
            norva_sim::SetLightLevel(0.1);
    }
    return GST_PAD_PROBE_OK;
}

/** The reader's warnings, as its element posts them (on its streaming thread). */
GstBusSyncReply readerWarning(GstBus *, GstMessage *msg, gpointer data) {
    if (GST_MESSAGE_TYPE(msg) != GST_MESSAGE_WARNING)
        return GST_BUS_PASS;
    ProbeState *s = static_cast<ProbeState *>(data);
    GError *error = nullptr;
    gchar *debug = nullptr;
    gst_message_parse_warning(msg, &error, &debug);
    std::string text = std::string(error != nullptr ? error->message : "") + ": " + (debug != nullptr ? debug : "");
    std::replace(text.begin(), text.end(), '\n', ' '); // one line a warning
    std::fprintf(s->warnings, "%u|%s\n", s->seen.load(), text.c_str());
    std::fflush(s->warnings);
    if (text.find("last read") != std::string::npos)
        s->endedAt = s->seen.load();
    g_clear_error(&error);
    g_free(debug);
    return GST_BUS_PASS;
}

/** Runs one process of the exposure-sharing test: a norvasrc on this process's board until its frames are done. */
int runRole(const Role &role) {
    gst_init(nullptr, nullptr);
    gst_plugin_norvasrc_register();
    if (!norva_sim::DefaultBoardActive() && !norva_sim::UseDefaultBoard())
        return 3;
    GstElement *src = gst_element_factory_make("norvasrc", nullptr);
    if (src == nullptr)
        return 4;
    GstBus *bus = gst_bus_new();
    gst_element_set_bus(src, bus);
    // The parameter file gives "-sensorExposureSync": every property this process relies on is set.
    const bool joiner = role.kind == "joiner", reader = role.kind == "reader";
    g_object_set(src, "sensor", role.sensor.c_str(), "sensor-mode", kMode, "setup-file", role.setup.c_str(),
                 "exposure-auto", role.leader || joiner ? TRUE : FALSE, "alloc-buffers", 4u, "preenq-buffers", 1u,
                 "awb-enable", FALSE, nullptr);
    // The joiner's "exposure-time" is left as it is (0, none): auto exposure sets it from its sensor.
    if (!joiner)
        g_object_set(src, "exposure-time", reader ? kReaderUs : 10000u, nullptr);
    Handed<ProbeState> state;
    state->role = role;
    state->src = src;
    state->csv = std::fopen(role.csv.c_str(), "w");
    if (state->csv == nullptr)
        return 5;
    if (reader) {
        state->warnings = std::fopen((role.csv + ".warnings").c_str(), "w");
        if (state->warnings == nullptr)
            return 5;
        gst_bus_set_sync_handler(bus, readerWarning, &*state, nullptr);
    }
    state.probe(src, "src", GST_PAD_PROBE_TYPE_BUFFER, recordFrame);
    GstHarness *h = gst_harness_new_with_element(src, nullptr, "src");
    gst_harness_set_sink_caps_str(h, "video/x-raw, format=NV12, width=336, height=190");
    int status = 0;
    if (gst_element_set_state(h->element, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE)
        status = 6;
    // The leader makes its changes in its frames after the go file (at most a few minutes of frames before it) and
    // says so; the follower runs for its frames, until the leader's changes are done and until its own frames carry
    // the change of exposure and the rise of gain, then says so. The leader, a live writer, holds the record until
    // then: a reader that finds its writer ended keeps the exposure it last read, so a follower held up past the
    // leader's end would keep an old one, however the element behaved.
    const std::string leaderDone = role.go + ".done", followerDone = role.go + ".followed";
    bool changed = false; // the leader's changes are done
    auto done = [&](guint pulled) {
        if (joiner)
            return pulled >= role.frames;
        if (reader)
            return pulled >= 3000 || (state->endedAt != G_MAXUINT && pulled >= state->endedAt + role.frames);
        if (!role.leader)
            return pulled >= 3000 ||
                   (pulled >= role.frames && state->followed && g_file_test(leaderDone.c_str(), G_FILE_TEST_EXISTS));
        const guint go = state->goAt;
        if (!changed && go != G_MAXUINT && pulled >= go + role.frames) {
            changed = true;
            std::ofstream(leaderDone) << "done\n";
        }
        return pulled >= 3000 || (changed && g_file_test(followerDone.c_str(), G_FILE_TEST_EXISTS));
    };
    for (guint pulled = 0; status == 0 && !done(pulled); ++pulled) {
        GstBuffer *buffer = pullOrError(h, bus);
        if (buffer == nullptr)
            status = 7;
        else
            gst_buffer_unref(buffer);
    }
    if (role.leader && !changed)
        std::ofstream(leaderDone) << "done\n";
    if (role.kind == "follower") {
        state->closed = true; // before the leader may end
        std::ofstream(followerDone) << "done\n";
    }
    const std::string error = errorText(bus);
    if (!error.empty())
        std::fprintf(stderr, "%s: %s\n", role.sensor.c_str(), error.c_str());
    gst_harness_teardown(h);
    if (reader) {
        gst_bus_set_sync_handler(bus, nullptr, nullptr, nullptr);
        std::fclose(state->warnings);
    }
    gst_element_set_bus(src, nullptr);
    gst_object_unref(bus);
    gst_object_unref(src);
    std::fclose(state->csv);
    return status;
}

std::vector<SyncRecord> readRecords(const std::string &path) {
    std::vector<SyncRecord> records;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        SyncRecord r;
        if (std::sscanf(line.c_str(), "%" G_GUINT64_FORMAT ",%" G_GINT64_FORMAT ",%u,%lf,%lf,%lf,%lf", &r.offset,
                        &r.timeUs, &r.propertyUs, &r.propertyGain, &r.sensorUs, &r.sensorGain, &r.rowUs) == 7)
            records.push_back(r);
    }
    return records;
}

constexpr const char *kRoleVariable = "NORVA_TWOSENSORS_ROLE";

/** Starts this program as one process of the exposure-sharing test; its process id. */
GPid startRole(const char *role, const char *sensors, const std::string &csv, const std::string &go, guint frames,
               const std::string &params) {
    gchar **env = g_get_environ();
    env = g_environ_setenv(env, kRoleVariable, role, TRUE);
    env = g_environ_setenv(env, "NORVA_TWOSENSORS_SETUP", NORVA_REFERENCE_SETUP, TRUE);
    env = g_environ_setenv(env, "NORVA_TWOSENSORS_CSV", csv.c_str(), TRUE);
    env = g_environ_setenv(env, "NORVA_TWOSENSORS_GO", go.c_str(), TRUE);
    env = g_environ_setenv(env, "NORVA_TWOSENSORS_FRAMES", std::to_string(frames).c_str(), TRUE);
    env = g_environ_setenv(env, norva_sim::kSensorsVariable, sensors, TRUE);
    env = g_environ_setenv(env, "GST_NORVASRC_PARAMS_FILE", params.c_str(), TRUE);
    // Both at the sensors' pace, so that neither process races ahead of the other.
    env = g_environ_setenv(env, "NORVA_SIM_PACED_FPS", "15", TRUE);
    gchar *self = g_file_read_link("/proc/self/exe", nullptr);
    fail_unless(self != nullptr);
    gchar *argv[] = {self, nullptr};
    GPid pid = 0;
    GError *error = nullptr;
    const gboolean started =
        g_spawn_async(nullptr, argv, env, G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr, &pid, &error);
    fail_unless(started, "cannot start %s: %s", self, error != nullptr ? error->message : "");
    g_free(self);
    g_strfreev(env);
    return pid;
}

/** The exit status of a process of the test, waiting at most `seconds`; it is killed after that. */
int waitRole(GPid pid, int seconds) {
    for (int i = 0; i < seconds * 20; ++i) {
        int status = 0;
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
        g_usleep(50000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return -1;
}

/** Waits until the file has `lines` records (at most two minutes); false when it has fewer then. */
bool waitRecords(const std::string &csv, size_t lines) {
    for (int i = 0; i < 2400; ++i) {
        if (readRecords(csv).size() >= lines)
            return true;
        g_usleep(50000);
    }
    return false;
}

/** One step of the gain of an OV4689 at gain g: 1/128 of the octave g is in. */
double gainStep(double g) { return std::exp2(std::floor(std::log2(std::max(g, 1.0)))) / 128.0; }

} // namespace

// Two processes, each with its board and a norvasrc on its own sensor, with "-sensorExposureSync": the leader runs
// automatic exposure, the follower does not. Once both stream, the leader's exposure is held short (its gain jumps)
// and then its light is dimmed (its gain climbs). Frame by frame the follower's sensor holds an exposure and gain
// that the leader's sensor had while the follower fetched that frame (told by the times at which both processes
// delivered their frames), within one row and one gain step, never going back to an older one; it follows the
// leader through the change of exposure and the rise of gain.
GST_START_TEST(test_exposure_shared_between_processes) {
    privateSharedMemory();
    TempDir dir;
    const std::string params = dir.path + "/params.txt";
    std::ofstream(params) << "-sensorExposureSync\n";
    const std::string leaderCsv = dir.path + "/leader.csv", followerCsv = dir.path + "/follower.csv";
    const std::string go = dir.path + "/go";
    constexpr guint kLeaderFrames = 30, kFollowerFrames = 36;
    // The leader creates the record and writes its exposure before the follower starts reading it.
    const GPid leader = startRole("leader", "OV4689_0", leaderCsv, go, kLeaderFrames, params);
    fail_unless(waitRecords(leaderCsv, 2), "the leader delivers no frame");
    const gint64 followerStart = g_get_monotonic_time();
    const GPid follower = startRole("follower", "OV4689_1", followerCsv, go, kFollowerFrames, params);
    const bool following = waitRecords(followerCsv, 2);
    std::ofstream(go) << "go\n";
    const int followerStatus = waitRole(follower, 240);
    const int leaderStatus = waitRole(leader, 240);
    fail_unless(following, "the follower delivers no frame");
    fail_unless_equals_int(followerStatus, 0);
    fail_unless_equals_int(leaderStatus, 0);

    const std::vector<SyncRecord> lead = readRecords(leaderCsv), follow = readRecords(followerCsv);
    fail_unless(lead.size() >= 2, "the leader recorded %zu frames", lead.size());
    // Each process fetches a frame, then pushes it (its probe records it), then fetches the next one, all on one
    // thread. The leader's fetch of its frame k+1 writes the record after its frame k was recorded and before its
    // frame k+1 was, with what its sensor held when frame k was recorded; the follower's fetch of a frame reads the
    // record after its previous frame was recorded and before this one was, and its sensor holds that until the
    // next fetch. So a follower frame recorded at T, after the previous one at T0, holds what the leader's sensor
    // had at its frame k for some k recorded before T whose frame k+2 was recorded after T0 (or never). The times
    // are those of the frames actually delivered, however slow either process was. The leader holds the record until
    // the follower recorded its last frame: every read found a live writer.
    size_t at = 0; // the oldest of the leader's frames that the follower may still be at
    gint64 previous = followerStart;
    double minUs = 1e12, maxUs = 0, minGain = 1e12, maxGain = 0;
    guint compared = 0;
    for (const SyncRecord &f : follow) {
        size_t newest = 0;
        while (newest + 1 < lead.size() && lead[newest + 1].timeUs < f.timeUs)
            newest++;
        size_t recorded = 0; // the leader's first frame recorded after the follower's previous one
        while (recorded < lead.size() && lead[recorded].timeUs <= previous)
            recorded++;
        const size_t oldest = std::min(newest, std::max(at, recorded >= 2 ? recorded - 2 : 0));
        previous = f.timeUs;
        bool found = false;
        for (size_t j = oldest; j <= newest && !found; ++j) {
            const SyncRecord &l = lead[j];
            found = std::fabs(f.sensorUs - l.sensorUs) <= f.rowUs * 1.01 &&
                    std::fabs(f.sensorGain - l.sensorGain) <= gainStep(l.sensorGain) * 1.01;
            if (found)
                at = j;
        }
        fail_unless(found,
                    "follower frame %" G_GUINT64_FORMAT " at %" G_GINT64_FORMAT
                    " us: %.1f us, gain %.4f; the leader's frames %zu (at %" G_GINT64_FORMAT
                    " us) to %zu (at %" G_GINT64_FORMAT " us): %.1f us, gain %.4f to %.1f us, gain %.4f",
                    f.offset, f.timeUs, f.sensorUs, f.sensorGain, oldest, lead[oldest].timeUs, newest,
                    lead[newest].timeUs, lead[oldest].sensorUs, lead[oldest].sensorGain, lead[newest].sensorUs,
                    lead[newest].sensorGain);
        minUs = std::min(minUs, f.sensorUs);
        maxUs = std::max(maxUs, f.sensorUs);
        minGain = std::min(minGain, f.sensorGain);
        maxGain = std::max(maxGain, f.sensorGain);
        compared++;
    }
    fail_unless(compared >= kFollowerFrames, "the follower recorded %u frames", compared);
    fail_unless(maxUs >= 1.5 * minUs, "the follower's exposure stayed within %.1f to %.1f us", minUs, maxUs);
    fail_unless(maxGain >= 1.5 * minGain, "the follower's gain stayed within %.3f to %.3f", minGain, maxGain);
}
GST_END_TEST;

namespace {

/** The warnings a reader wrote: its frame when each was posted, and its text. */
std::vector<std::pair<guint, std::string>> readWarnings(const std::string &path) {
    std::vector<std::pair<guint, std::string>> out;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        const size_t bar = line.find('|');
        if (bar != std::string::npos)
            out.emplace_back(static_cast<guint>(std::strtoul(line.c_str(), nullptr, 10)), line.substr(bar + 1));
    }
    return out;
}

} // namespace

// A reader streams with its own exposure by hand; a writer with auto exposure starts, streams and ends. Every frame
// of the reader is taken with its own exposure or one the writer's sensor had, within a row: never an exposure the
// record held before the writer's sensor reported one (zero, one row on the reader's sensor). Its one warning at
// its start says it keeps its own exposure; once the writer ended, its warning says it keeps the exposure it last
// read, and it does, to its end.
GST_START_TEST(test_writer_joins_and_leaves_a_reader) {
    privateSharedMemory();
    TempDir dir;
    const std::string params = dir.path + "/params.txt";
    std::ofstream(params) << "-sensorExposureSync\n";
    const std::string readerCsv = dir.path + "/reader.csv", writerCsv = dir.path + "/writer.csv";
    const std::string go = dir.path + "/go";
    constexpr guint kWriterFrames = 40, kAfterEnd = 10;
    const GPid reader = startRole("reader", "OV4689_1", readerCsv, go, kAfterEnd, params);
    fail_unless(waitRecords(readerCsv, 2), "the reader delivers no frame");
    const GPid writer = startRole("joiner", "OV4689_0", writerCsv, go, kWriterFrames, params);
    const int writerStatus = waitRole(writer, 240);
    const int readerStatus = waitRole(reader, 240);
    fail_unless_equals_int(writerStatus, 0);
    fail_unless_equals_int(readerStatus, 0);

    const std::vector<SyncRecord> read = readRecords(readerCsv), written = readRecords(writerCsv);
    fail_unless(written.size() >= kWriterFrames, "the writer recorded %zu frames", written.size());
    bool took = false;
    for (size_t i = 0; i < read.size(); i++) {
        const SyncRecord &r = read[i];
        bool known = std::fabs(r.sensorUs - kReaderUs) <= r.rowUs * 1.01;
        for (const SyncRecord &w : written)
            known = known || std::fabs(r.sensorUs - w.sensorUs) <= r.rowUs * 1.01;
        fail_unless(known && r.propertyUs != 0,
                    "reader frame %zu: \"exposure-time\" %u us, its sensor %.1f us: neither its own %u us nor an "
                    "exposure of the writer's sensor (%.1f us first, %.1f us last)",
                    i, r.propertyUs, r.sensorUs, kReaderUs, written.front().sensorUs, written.back().sensorUs);
        took = took || std::fabs(r.sensorUs - kReaderUs) > r.rowUs * 1.01;
    }
    fail_unless(took, "the reader never took the writer's exposure");

    const std::vector<std::pair<guint, std::string>> warned = readWarnings(readerCsv + ".warnings");
    fail_unless(warned.size() == 2, "the reader posted %zu warnings", warned.size());
    fail_unless(warned[0].second.find("keeps its own exposure") != std::string::npos, "%s", warned[0].second.c_str());
    fail_unless(warned[1].second.find("keeps the exposure it last read") != std::string::npos, "%s",
                warned[1].second.c_str());
    const guint ended = warned[1].first;
    fail_unless(ended > 0 && ended + kAfterEnd <= read.size(), "the writer's end said at frame %u of %zu", ended,
                read.size());
    // From the frame that said so on, the one exposure last read, which the writer's sensor had at its end.
    const SyncRecord &kept = read[ended - 1];
    fail_unless(kept.propertyUs != kReaderUs, "the reader went back to its own exposure");
    bool late = false;
    for (size_t j = written.size() >= 3 ? written.size() - 3 : 0; j < written.size(); j++)
        late = late || std::fabs(kept.sensorUs - written[j].sensorUs) <= kept.rowUs * 1.01;
    fail_unless(late, "the reader kept %.1f us, the writer ended at %.1f us", kept.sensorUs, written.back().sensorUs);
    for (size_t i = ended - 1; i < read.size(); i++)
        fail_unless(read[i].propertyUs == kept.propertyUs && std::fabs(read[i].sensorUs - kept.sensorUs) < 0.5,
                    "reader frame %zu: %u us (%.1f us on its sensor) after it kept %u us", i, read[i].propertyUs,
                    read[i].sensorUs, kept.propertyUs);
}
GST_END_TEST;

namespace {

double exposureProduct(GstElement *src) {
    guint us = 0;
    g_object_get(src, "exposure-time", &us, nullptr);
    return us * std::pow(10.0, doubleProperty(G_OBJECT(src), "exposure-gain") / 20.0);
}

} // namespace

// "restart-on-error" on a sensor with automatic exposure: each erroneous frame comes flagged corrupted, the sensor
// is switched off and on again (its streaming register on the board's bus), the next frames follow without a gap,
// and automatic exposure runs again afterwards: a light dimmed to a quarter is made up for by exposure and gain,
// and the brightness comes back to where it was.
GST_START_TEST(test_restart_on_error_with_a_sensor) {
    fail_unless(plugSensors("OV4689_0"));
    GstBus *bus = nullptr;
    GstElement *src = makeSource(&bus);
    g_object_set(src, "sensor", "OV4689_0", "sensor-mode", kMode, "setup-file", NORVA_REFERENCE_SETUP, "exposure-auto",
                 TRUE, "restart-on-error", TRUE, "alloc-buffers", 4u, nullptr);
    GstHarness *h = gst_harness_new_with_element(src, nullptr, "src");
    gst_harness_set_sink_caps_str(h, "video/x-raw, format=NV12, width=336, height=190");
    gst_harness_play(h);
    auto brightness = [](GstBuffer *b) {
        const GstNorvaCurrentBrightnessMeta *m = reinterpret_cast<GstNorvaCurrentBrightnessMeta *>(
            gst_buffer_get_meta(b, gst_norva_current_brightness_meta_api_get_type()));
        fail_unless(m != nullptr);
        return static_cast<double>(m->brightness);
    };
    guint64 offset = 0;
    for (int i = 0; i < 6; ++i) {
        GstBuffer *b = pullWithin(h, 20);
        fail_unless(b != nullptr, "%s", errorText(bus).c_str());
        offset = GST_BUFFER_OFFSET(b);
        gst_buffer_unref(b);
    }

    for (int error = 0; error < 2; ++error) {
        norva_sim::ClearBoardEvents();
        norva_sim::InjectNextFrameError(true);
        // The frames completed before the injection come first: those waiting in the harness (a frame copied for
        // it holds no capture buffer, so on a busy machine many may wait) and at most one per capture buffer.
        const guint before = gst_harness_buffers_in_queue(h) + 4 + 2;
        bool corrupted = false;
        for (guint i = 0; i < before && !corrupted; ++i) {
            GstBuffer *b = pullWithin(h, 20);
            fail_unless(b != nullptr, "%s", errorText(bus).c_str());
            fail_unless_equals_uint64(GST_BUFFER_OFFSET(b), offset + 1);
            offset = GST_BUFFER_OFFSET(b);
            corrupted = GST_BUFFER_FLAG_IS_SET(b, GST_BUFFER_FLAG_CORRUPTED);
            gst_buffer_unref(b);
        }
        fail_unless(corrupted, "no frame came corrupted among the next %u", before);
        GstBuffer *next = pullWithin(h, 20);
        fail_unless(next != nullptr, "no frame after the restart: %s", errorText(bus).c_str());
        fail_unless_equals_uint64(GST_BUFFER_OFFSET(next), offset + 1);
        fail_if(GST_BUFFER_FLAG_IS_SET(next, GST_BUFFER_FLAG_CORRUPTED));
        offset = GST_BUFFER_OFFSET(next);
        gst_buffer_unref(next);
        const std::vector<std::string> events = norva_sim::BoardEvents();
        const auto off = std::find(events.begin(), events.end(), "write 01 00 00");
        fail_unless(off != events.end() && std::find(off, events.end(), "write 01 00 01") != events.end(),
                    "the sensor was not switched off and on again (%zu board events)", events.size());
    }
    gboolean autoExposure = FALSE;
    g_object_get(src, "exposure-auto", &autoExposure, nullptr);
    fail_unless(autoExposure);

    // The light down to a tenth after the restarts: the brightness drops, and the exposure control brings exposure
    // and gain up after it.
    const double before = exposureProduct(src);
    norva_sim::SetLightLevel(0.1);
    double lowest = 1.0, last = 0;
    for (int i = 0; i < 20; ++i) {
        GstBuffer *b = pullWithin(h, 20);
        fail_unless(b != nullptr, "%s", errorText(bus).c_str());
        last = brightness(b);
        lowest = std::min(lowest, last);
        gst_buffer_unref(b);
    }
    const double after = exposureProduct(src);
    fail_unless(after >= 1.25 * before, "exposure x gain %.0f before the light went down, %.0f after", before, after);
    fail_unless(last > lowest, "brightness %.3f after the light went down, %.3f later", lowest, last);
    NORVA_FAIL_IF_ERROR(bus);
    gst_harness_teardown(h);
    gst_element_set_bus(src, nullptr);
    gst_object_unref(bus);
    gst_object_unref(src);
}
GST_END_TEST;

static Suite *twosensors_suite(void) {
    Suite *s = suite_create("norvasrc_twosensors");
    TCase *tc = tcase_create("board");
    tcase_set_timeout(tc, 300);
    suite_add_tcase(s, tc);
    tcase_add_test(tc, test_multisrc_slave_follows_main);
    tcase_add_test(tc, test_exposure_shared_between_processes);
    tcase_add_test(tc, test_writer_joins_and_leaves_a_reader);
    tcase_add_test(tc, test_restart_on_error_with_a_sensor);
    return s;
}

int main(int argc, char **argv) {
    if (const char *role = g_getenv(kRoleVariable)) {
        Role r;
        r.leader = std::strcmp(role, "leader") == 0;
        r.kind = role;
        r.sensor = g_getenv(norva_sim::kSensorsVariable);
        r.setup = g_getenv("NORVA_TWOSENSORS_SETUP");
        r.csv = g_getenv("NORVA_TWOSENSORS_CSV");
        r.go = g_getenv("NORVA_TWOSENSORS_GO");
        r.frames = static_cast<guint>(std::atoi(g_getenv("NORVA_TWOSENSORS_FRAMES")));
        return runRole(r);
    }
    gst_check_init(&argc, &argv);
    gst_plugin_norvasrc_register();
    return gst_check_run_suite(twosensors_suite(), "norvasrc_twosensors", __FILE__);
}
