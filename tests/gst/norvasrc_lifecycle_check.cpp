// norvasrc between NULL and READY on the simulated platform: the capture context built from the parameter file
// and the properties, released again in NULL, and the errors a user can cause, each naming its culprit.
// Every test runs in its own process (libcheck forks), since the parameter file's name is read once per process.
#include "norvasrc_workspace.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "gstnorvaproxysrc.h"
#include "gstnorvasrc.h"
#include "norvacommon/lshgrid.h"

extern "C" void gst_plugin_norvasrc_register(void);

using namespace norvasrc_test;

namespace {
void onRowTime(GstElement *, guint64 rowTime, gpointer data) { *static_cast<guint64 *>(data) = rowTime; }
} // namespace

GST_START_TEST(test_ready_builds_context_from_file_and_properties) {
    Workspace ws;
    GstBus *bus = nullptr;
    GstElement *src = makeSource(&bus);
    guint64 rowTime = G_MAXUINT64; // the data generator has no row time: the signal carries 0
    g_signal_connect(src, "sensor-row-time", G_CALLBACK(onRowTime), &rowTime);

    fail_unless_equals_int(gst_element_set_state(src, GST_STATE_READY), GST_STATE_CHANGE_SUCCESS);
    fail_unless(rowTime == 0, "sensor row time %" G_GUINT64_FORMAT " signalled", rowTime);

    // Properties the application left alone take the file's values; the sensor's limits are published.
    guint allocBuffers = 0, preenqBuffers = 0, maxTime = 0;
    gchar *setupCtx0 = nullptr;
    gfloat minGain = -1.0f, maxGain = -1.0f;
    g_object_get(src, "alloc-buffers", &allocBuffers, "preenq-buffers", &preenqBuffers, "setup-file-ctx0", &setupCtx0,
                 "exposure-max-time", &maxTime, "exposure-min-gain", &minGain, "exposure-max-gain", &maxGain, nullptr);
    fail_unless_equals_int(allocBuffers, 3);
    fail_unless_equals_int(preenqBuffers, 1);
    fail_unless_equals_string(setupCtx0, ws.setup.c_str());
    fail_unless(maxTime > 0);
    // The data generator's gain is fixed at unity: 0 dB both ways.
    fail_unless(minGain == 0.0f && maxGain == 0.0f);
    g_free(setupCtx0);
    NORVA_FAIL_IF_ERROR(bus);
    dropSource(src, bus);
}
GST_END_TEST;

// In NULL the element holds nothing: a second element takes the same context, and one element cycles.
GST_START_TEST(test_null_releases_the_context) {
    Workspace ws;
    GstBus *busA = nullptr, *busB = nullptr;
    GstElement *a = makeSource(&busA);
    GstElement *b = makeSource(&busB);
    for (int cycle = 0; cycle < 3; ++cycle) {
        fail_unless_equals_int(gst_element_set_state(a, GST_STATE_READY), GST_STATE_CHANGE_SUCCESS);
        fail_unless_equals_int(gst_element_set_state(a, GST_STATE_NULL), GST_STATE_CHANGE_SUCCESS);
        fail_unless_equals_int(gst_element_set_state(b, GST_STATE_READY), GST_STATE_CHANGE_SUCCESS);
        fail_unless_equals_int(gst_element_set_state(b, GST_STATE_NULL), GST_STATE_CHANGE_SUCCESS);
    }
    NORVA_FAIL_IF_ERROR(busA);
    NORVA_FAIL_IF_ERROR(busB);
    dropSource(a, busA);
    dropSource(b, busB);
}
GST_END_TEST;

namespace {

// What the element logged under its GStreamer debug category at error level, and what the capture context logged
// on standard error, while a state change ran.
std::vector<std::string> g_errors;

void collectErrors(GstDebugCategory *category, GstDebugLevel level, const gchar *, const gchar *, gint, GObject *,
                   GstDebugMessage *message, gpointer) {
    if (level == GST_LEVEL_ERROR && std::strcmp(gst_debug_category_get_name(category), "norvasrc") == 0)
        g_errors.push_back(gst_debug_message_get(message));
}

struct Logs {
    std::vector<std::string> element; // the element's error lines
    std::string stderrText;           // the capture context's logger
};

template <typename F> Logs logsOf(F &&f) {
    Logs logs;
    g_errors.clear();
    gst_debug_set_active(TRUE);
    gst_debug_set_threshold_for_name("norvasrc", GST_LEVEL_ERROR);
    gst_debug_add_log_function(collectErrors, nullptr, nullptr);
    gchar *path = nullptr;
    const int file = g_file_open_tmp("norvasrc-stderr-XXXXXX", &path, nullptr);
    fail_unless(file >= 0);
    fflush(stderr);
    const int saved = dup(STDERR_FILENO);
    dup2(file, STDERR_FILENO);
    f();
    fflush(stderr);
    dup2(saved, STDERR_FILENO);
    close(saved);
    close(file);
    gchar *text = nullptr;
    fail_unless(g_file_get_contents(path, &text, nullptr, nullptr));
    logs.stderrText = text;
    g_free(text);
    g_remove(path);
    g_free(path);
    gst_debug_remove_log_function(collectErrors);
    gst_debug_set_threshold_for_name("norvasrc", GST_LEVEL_NONE);
    logs.element = g_errors;
    return logs;
}

constexpr const char *kParamsFile = "%params"; // stands for the parameter file's path

constexpr const char *kAbsent = "%absent"; // stands for a file that is not there

struct BadInput {
    const char *name;
    const char *sensor;     // the "sensor" property
    const char *setupFile;  // the "setup-file" property, or null
    const char *paramExtra; // appended to the parameter file
    const char *paramsFile; // kAbsent: the parameter file named is not there; else null
    const char *sceneText;  // the data generator's scene holds this text instead of its frames, or null
    const char *message;    // the error's text
    const char *detail;     // what its debug detail says (kParamsFile: names the parameter file)
    const char *logged[2];  // the capture context's lines on standard error, in this order
    const char *elementLog; // the element's error lines (each once, in this order), "|"-separated
};

const BadInput kBadInputs[] = {
    {"unknown sensor",
     "no-such-sensor",
     nullptr,
     "",
     nullptr,
     nullptr,
     "Failed to configure context 0",
     "Unknown sensor \"no-such-sensor\".",
     {"failed to create camera with sensor for context 0\n", "failed to create camera for context 0\n"},
     "Failed to configure context 0"},
    {"missing setup file",
     kDataGenerator,
     "/nonexistent/norva-setup.txt",
     "",
     nullptr,
     nullptr,
     "Failed to configure context 0",
     "Setup file \"/nonexistent/norva-setup.txt\" cannot be read: No such file or directory.",
     {"failed to parse parameter file: /nonexistent/norva-setup.txt\n", nullptr},
     "Failed to configure context 0"},
    {"help in parameter file",
     kDataGenerator,
     nullptr,
     "-h",
     nullptr,
     nullptr,
     "Error has occurred while loading parameters",
     kParamsFile,
     {nullptr, nullptr},
     "Error has occurred while loading parameters\n|Error has occurred while loading parameters"},
    {"bad number in parameter file",
     kDataGenerator,
     nullptr,
     "-CT0_nBuffers many",
     nullptr,
     nullptr,
     "Error has occurred while loading parameters",
     kParamsFile,
     {nullptr, nullptr},
     "Error has occurred while loading parameters\n|Error has occurred while loading parameters"},
    // The causes the log alone used to give: why the parameter file or the scene cannot be read.
    {"missing parameter file",
     kDataGenerator,
     nullptr,
     "",
     kAbsent,
     nullptr,
     "Error has occurred while loading parameters",
     "It cannot be read: No such file or directory.",
     {nullptr, nullptr},
     "Error has occurred while loading parameters\n|Error has occurred while loading parameters"},
    {"empty scene",
     kDataGenerator,
     nullptr,
     "",
     nullptr,
     "",
     "Failed to configure context 0",
     "The data generator cannot play the scene \"%scene\": Invalid NRV file.",
     {"failed to create camera with data generator for context 0\n", nullptr},
     "Failed to configure context 0"},
    {"invalid scene",
     kDataGenerator,
     nullptr,
     "",
     nullptr,
     "not a scene, only some text that is long enough to be read as a header of one\n",
     "Failed to configure context 0",
     "The data generator cannot play the scene \"%scene\": Invalid segment header.",
     {"failed to create camera with data generator for context 0\n", nullptr},
     "Failed to configure context 0"},
};

} // namespace

// A user's mistake fails NULL to READY with the element's error text; its debug detail names the culprit, and the
// capture context and the element log their own lines on the way.
GST_START_TEST(test_user_errors_name_their_culprit) {
    const BadInput &row = kBadInputs[__i__];
    Workspace ws;
    ws.writeParams(row.paramExtra);
    const std::string absent = ws.dir + "/absent-params.txt";
    if (row.paramsFile != nullptr)
        g_setenv("GST_NORVASRC_PARAMS_FILE", absent.c_str(), TRUE);
    const std::string frames = ws.scene + ".frames";
    if (row.sceneText != nullptr) {
        fail_unless_equals_int(g_rename(ws.scene.c_str(), frames.c_str()), 0);
        Workspace::write(ws.scene, row.sceneText);
    }
    GstBus *bus = nullptr;
    GstElement *src = makeSource(&bus);
    g_object_set(src, "sensor", row.sensor, nullptr);
    if (row.setupFile != nullptr)
        g_object_set(src, "setup-file", row.setupFile, nullptr);

    const Logs logs =
        logsOf([&] { fail_unless_equals_int(gst_element_set_state(src, GST_STATE_READY), GST_STATE_CHANGE_FAILURE); });
    GstMessage *msg = gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR);
    fail_unless(msg != nullptr, "%s: no error on the bus", row.name);
    GError *error = nullptr;
    gchar *debug = nullptr;
    gst_message_parse_error(msg, &error, &debug);
    fail_unless_equals_string(error->message, row.message);
    const std::string detail = debug != nullptr ? debug : "";
    std::string named = std::strcmp(row.detail, kParamsFile) == 0 ? ws.params : row.detail;
    const size_t scene = named.find("%scene");
    if (scene != std::string::npos)
        named.replace(scene, 6, ws.scene);
    fail_unless(detail.find(named) != std::string::npos, "%s: debug detail \"%s\" does not say %s", row.name,
                detail.c_str(), named.c_str());
    g_error_free(error);
    g_free(debug);
    gst_message_unref(msg);
    fail_unless_equals_int(GST_STATE(src), GST_STATE_NULL);

    size_t at = 0;
    for (const char *line : row.logged) {
        if (line == nullptr)
            continue;
        const size_t found = logs.stderrText.find(line, at);
        fail_unless(found != std::string::npos, "%s: \"%s\" not logged in order:\n%s", row.name, line,
                    logs.stderrText.c_str());
        at = found + std::strlen(line);
    }
    gchar **lines = g_strsplit(row.elementLog, "|", -1);
    fail_unless_equals_int(logs.element.size(), g_strv_length(lines));
    for (guint i = 0; lines[i] != nullptr; ++i)
        fail_unless_equals_string(logs.element[i].c_str(), lines[i]);
    g_strfreev(lines);

    if (row.paramsFile != nullptr) { // the parameter file's name is read once per process: nothing to put right
        dropSource(src, bus);
        return;
    }
    // Put right, the same element reaches READY: the failure kept nothing behind.
    if (row.sceneText != nullptr)
        fail_unless_equals_int(g_rename(frames.c_str(), ws.scene.c_str()), 0);
    ws.writeParams("");
    g_object_set(src, "sensor", kDataGenerator, "setup-file", nullptr, nullptr);
    fail_unless(gst_element_set_state(src, GST_STATE_READY) == GST_STATE_CHANGE_SUCCESS, "%s: not READY after the fix",
                row.name);
    dropSource(src, bus);
}
GST_END_TEST;

namespace {

struct BadGrid {
    const char *name;
    unsigned tile;       // the 6500 K grid file's tile; 0: no file
    const char *why;     // what the warning says besides the file
    float corner = 1.0f; // the gain at one corner of its flat grid over the frame (1: a 32x32 grid)
};

const BadGrid kBadGrids[] = {
    {"grid missing", 0, "Cannot load the grid file"},
    {"grid smaller than the frame", 16, "has 3x3 vertices of tile 16, which do not cover the 320x240 frame"},
    {"grid of tile 48", 48, "that the setup file names: LSH matrix tile size has to be a power of 2 (48 given)."},
    // The reader takes it; the lens-shading module refuses it, and its reason is the warning's.
    {"grid with a negative gain", 32, "that the setup file names: The given LSH matrix has negative values.", -0.5f},
};

/** A grid file of `width` x `height` pixels in tiles of `tile`: flat at 1, but `corner` at the bottom right. */
void writeGrid(const std::string &path, unsigned width, unsigned height, unsigned tile, float corner = 1.0f) {
    LSH_GRID g = {};
    fail_unless_equals_int(LSH_CreateMatrix(&g, width, height, static_cast<QOR_UINT16>(tile)), QOR_RES_OK);
    const LSH_FLOAT flat[4] = {1.0f, 1.0f, 1.0f, corner};
    for (int channel = 0; channel < 4; channel++)
        fail_unless_equals_int(LSH_FillLinear(&g, channel, flat), QOR_RES_OK);
    fail_unless_equals_int(LSH_Save_bin(&g, path.c_str()), QOR_RES_OK);
    LSH_Free(&g);
}

} // namespace

// A setup file naming a grid that cannot serve (a path is opened as it stands: here one that is not there, one that is
// not a grid file, or a grid that loads but does not cover the frame): the stream plays without lens shading at that
// temperature, and the bus carries one warning that names the temperature and the file and says why in the reader's
// own words; the frames add no log lines.
GST_START_TEST(test_unusable_grid_warns_once) {
    const BadGrid &row = kBadGrids[__i__];
    Workspace ws;
    const std::string warm = ws.dir + "/warm.lsh", grid = ws.dir + "/cool.lsh";
    writeGrid(warm, 320, 240, 32);
    if (row.corner != 1.0f)
        writeGrid(grid, 320, 240, row.tile, row.corner);
    else if (row.tile != 0)
        writeGrid(grid, 32, 32, 16);
    if (row.tile == 48) { // a tile that is not a power of two, in the header
        FILE *f = std::fopen(grid.c_str(), "r+b");
        fail_unless(f != nullptr);
        const unsigned char tile[4] = {48, 0, 0, 0};
        fail_unless(std::fseek(f, 16, SEEK_SET) == 0 && std::fwrite(tile, 1, 4, f) == 4);
        std::fclose(f);
    }
    Workspace::write(ws.setup, "LSH_CTRL_BITS_DIFF 7\nLSH_CTRL_CORRECTIONS 2\nLSH_CTRL_TEMPERATURE_0 3000\n"
                               "LSH_CTRL_FILE_0 " +
                                   warm + "\nLSH_CTRL_TEMPERATURE_1 6500\nLSH_CTRL_FILE_1 " + grid + "\n");
    GstBus *bus = nullptr;
    GstElement *src = makeSource(&bus);
    GstHarness *h = playHarness(src, "video/x-raw, format=NV12, width=320, height=240");
    GstBuffer *first = pullWithin(h, 60);
    fail_unless(first != nullptr, "%s: the first buffer did not come", row.name);
    gst_buffer_unref(first);
    const Logs logs = logsOf([&] {
        for (int i = 0; i < 8; ++i) {
            GstBuffer *buffer = pullWithin(h, 60);
            fail_unless(buffer != nullptr, "%s: buffer %d did not come", row.name, i);
            gst_buffer_unref(buffer);
        }
    });
    fail_unless(logs.stderrText.find("LSH") == std::string::npos, "%s: the frames logged:\n%s", row.name,
                logs.stderrText.c_str());
    int warnings = 0;
    for (GstMessage *msg = gst_bus_pop_filtered(bus, GST_MESSAGE_WARNING); msg != nullptr;
         msg = gst_bus_pop_filtered(bus, GST_MESSAGE_WARNING)) {
        GError *error = nullptr;
        gchar *debug = nullptr;
        gst_message_parse_warning(msg, &error, &debug);
        const std::string text = std::string(error->message) + "\n" + (debug != nullptr ? debug : "");
        fail_unless(text.find("Lens shading is off at 6500 K.\n") == 0, "%s", text.c_str());
        fail_unless(text.find("\"" + grid + "\"") != std::string::npos, "%s", text.c_str());
        fail_unless(text.find(row.why) != std::string::npos, "%s: %s", row.name, text.c_str());
        fail_unless(text.find("relative path") == std::string::npos, "%s: an absolute path: %s", row.name,
                    text.c_str());
        g_error_free(error);
        g_free(debug);
        gst_message_unref(msg);
        ++warnings;
    }
    fail_unless_equals_int(warnings, 1);
    NORVA_FAIL_IF_ERROR(bus);
    gst_harness_teardown(h);
    dropSource(src, bus);
    g_remove(warm.c_str());
    g_remove(grid.c_str());
}
GST_END_TEST;

struct Contender {
    const char *name;
    const char *sensor; // the second element's sensor: the first one's or the data generator
    guint context;      // the second element's context
    const char *cause;
    bool proxy; // the second element streams through a proxy's pad (as norvamultisrc's pads do), not its own
};

const Contender kContenders[] = {
    {"the same context", kDataGenerator, 0, "Context 0 is in use: another element captures on it.", false},
    {"the same sensor on another context", "OV4689_0", 1, "The sensor is in use: another capture", false},
    {"the same context, through a proxy's pad", kDataGenerator, 0,
     "Context 0 is in use: another element captures on it.", true},
};

// Two elements on one context of the device, or on one sensor: the second cannot start its capture, and its error says
// the context or the sensor is in use, not that the caps it asked for cannot be produced. That error is the only one:
// the stream ends without a second error naming the failed negotiation, so that an application that reads the last
// error reads the cause.
GST_START_TEST(test_second_element_on_a_context_says_it_is_in_use) {
    const Contender &row = kContenders[__i__];
    Workspace ws;
    GstBus *busA = nullptr, *busB = nullptr;
    GstElement *a = makeSource(&busA);
    GstElement *b = makeSource(&busB);
    g_object_set(a, "use-dmabuf", FALSE, "sensor", row.sensor, nullptr);
    g_object_set(b, "use-dmabuf", FALSE, "sensor", row.sensor, "context", row.context, nullptr);
    if (std::strcmp(row.sensor, kDataGenerator) != 0) {
        g_object_set(a, "setup-file", ws.setup.c_str(), nullptr);
        g_object_set(b, "setup-file", ws.setup.c_str(), nullptr);
    }
    const char *caps = std::strcmp(row.sensor, kDataGenerator) == 0 ? "video/x-raw, format=NV12, width=320, height=240"
                                                                    : "video/x-raw, format=NV12";
    GstHarness *ha = playHarness(a, caps);
    GstBuffer *buffer = pullWithin(ha, 60);
    fail_unless(buffer != nullptr, "%s: the first element does not stream: %s", row.name, errorText(busA).c_str());
    gst_buffer_unref(buffer);

    GstElement *proxy = nullptr;
    GstHarness *hb = nullptr;
    if (row.proxy) {
        proxy = GST_ELEMENT(g_object_new(GST_TYPE_NORVAPROXYSRC, nullptr));
        gst_norvaproxysrc_set_source(GST_NORVAPROXYSRC(proxy), GST_NORVASRC(b));
        gst_element_set_bus(proxy, busB);
        fail_unless(gst_element_set_state(b, GST_STATE_READY) == GST_STATE_CHANGE_SUCCESS);
        hb = playHarness(proxy, caps);
    } else {
        hb = playHarness(b, caps);
    }
    const std::string text = errorText(busB, 60 * GST_SECOND);
    fail_unless(!text.empty(), "%s: no error from the second element", row.name);
    fail_unless(text.find("Cannot start capture on context " + std::to_string(row.context) + ".") == 0, "%s: %s",
                row.name, text.c_str());
    fail_unless(text.find(row.cause) != std::string::npos, "%s: %s", row.name, text.c_str());
    fail_unless(text.find("Cannot produce caps") == std::string::npos, "%s", text.c_str());
    fail_unless(eosWithin(hb, 60), "%s: the failed stream did not end", row.name);
    const std::string second = errorText(busB);
    fail_unless(second.empty(), "%s: a second error after the cause: %s", row.name, second.c_str());
    NORVA_FAIL_IF_ERROR(busA);
    gst_harness_teardown(hb);
    if (proxy != nullptr) {
        gst_element_set_bus(proxy, nullptr);
        gst_object_unref(proxy);
    }
    gst_harness_teardown(ha);
    dropSource(b, busB);
    dropSource(a, busA);
}
GST_END_TEST;

// A parameter file that does not name "-CT0_nBuffers" leaves one capture buffer. It streams while downstream gives
// each frame back before the next (no warning says otherwise); once downstream keeps the frame, the error says how
// many buffers there are and what sets it.
GST_START_TEST(test_one_capture_buffer_is_named) {
    Workspace ws;
    Workspace::write(ws.params, "-IntDG0_inputNRV " + ws.scene + " -IntDG0_gasket 0 -CT0_setupFile " + ws.setup + "\n");
    GstBus *bus = nullptr;
    GstElement *src = makeSource(&bus);
    g_object_set(src, "use-dmabuf", FALSE, nullptr);
    fail_unless_equals_int(gst_element_set_state(src, GST_STATE_READY), GST_STATE_CHANGE_SUCCESS);
    GstHarness *h = playHarness(src, "video/x-raw, format=NV12, width=320, height=240");
    for (int i = 0; i < 3; ++i) { // each frame given back before the next is asked for
        GstBuffer *buffer = pullWithin(h, 60);
        fail_unless(buffer != nullptr, "frame %d did not come: %s", i, errorText(bus).c_str());
        gst_buffer_unref(buffer);
    }
    GstMessage *warning = gst_bus_pop_filtered(bus, GST_MESSAGE_WARNING);
    if (warning != nullptr) {
        GError *error = nullptr;
        gst_message_parse_warning(warning, &error, nullptr);
        fail("a warning while one capture buffer streams: %s", error->message);
    }

    GstBuffer *kept = pullWithin(h, 60); // downstream keeps the frame, as a sink keeps its last one
    fail_unless(kept != nullptr, "no frame: %s", errorText(bus).c_str());
    const std::string text = errorText(bus, 60 * GST_SECOND);
    fail_unless(text.find("Timeout waiting for shot release") == 0, "%s", text.c_str());
    fail_unless(text.find("there is 1 (\"alloc-buffers\", the parameter file's \"-CT0_nBuffers\"); give more than "
                          "the frames downstream keeps plus the 0 enqueued ahead (\"preenq-buffers\")") !=
                    std::string::npos,
                "%s", text.c_str());
    gst_buffer_unref(kept);
    gst_harness_teardown(h);
    dropSource(src, bus);
}
GST_END_TEST;

static Suite *norvasrc_lifecycle_suite(void) {
    Suite *s = suite_create("norvasrc_lifecycle");
    TCase *tc = tcase_create("lifecycle");
    tcase_set_timeout(tc, 60);
    suite_add_tcase(s, tc);
    tcase_add_test(tc, test_ready_builds_context_from_file_and_properties);
    tcase_add_test(tc, test_null_releases_the_context);
    tcase_add_loop_test(tc, test_user_errors_name_their_culprit, 0, G_N_ELEMENTS(kBadInputs));
    tcase_add_loop_test(tc, test_unusable_grid_warns_once, 0, G_N_ELEMENTS(kBadGrids));
    tcase_add_loop_test(tc, test_second_element_on_a_context_says_it_is_in_use, 0, G_N_ELEMENTS(kContenders));
    tcase_add_test(tc, test_one_capture_buffer_is_named);
    return s;
}

int main(int argc, char **argv) {
    gst_check_init(&argc, &argv);
    gst_plugin_norvasrc_register();
    Suite *s = norvasrc_lifecycle_suite();
    return gst_check_run_suite(s, "norvasrc_lifecycle", __FILE__);
}
