// Calibrates a sensor of the simulated board the way a tuning engineer does on a bench: it films a dark frame, flat
// fields and the colour chart under lights of several colour temperatures through the norvasrc element (its Bayer
// data-extraction output, after the black level and before the lens shading and the white balance), measures them,
// and writes a setup file with the sensor's black level, white-balance corrections and lens-shading grids.
//
//   norva_calibrate [options] OUTPUT_FOLDER     (see norva_calibrate_usage.txt)
//
// Writes OUTPUT_FOLDER/NAME.txt and the grid files OUTPUT_FOLDER/NAME/lsh_<kelvin>K.lsh; the setup file names the
// grids by the path given on the command line, so the stack finds them from the folder the tool ran in. The output
// folder and the files it would replace are checked before any work; the files reach it only when the whole
// calibration succeeded (a calibration that fails leaves none of them, and an earlier one there as it was). SIGINT,
// SIGTERM, SIGHUP and every other signal that would end it (SIGPIPE, SIGQUIT...) stop it the same way, leaving nothing
// of its own, and it then ends by that signal; one that comes
// while the files are moved in is acknowledged at once, lets the move end, and then ends the process, saying that
// the new calibration was written. Prints what it measured. Exit status: 0 done, 1 a measurement or a file failed,
// 2 wrong command line; a stopped calibration the status of that signal.
#include <gst/gst.h>
#include <gst/video/video.h>

#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "calibration.h"
#include "ispc/Sensor.h"
#include "mc/mc_lsh.h"
#include "norvacommon/lshgrid.h"
#include "norvacommon/regular_file.h"
#include "norvacommon/userlog.h"
#include "command_line.h"
#include "number_option.h"
#include "output_folder.h"
#include "norva_calibrate_usage.h"
#include "stop_signals_bus.h"
#include "platform/sim_chart.h"
#include "platform/sim_default_board.h"
#include "platform/sim_world.h"

extern "C" void gst_plugin_norvasrc_register(void);

using namespace norva_calibration;

namespace {

/** The project's reference setup file (the source tree's data/setup/reference.txt). */
const char *const kReferenceSetup = NORVA_REFERENCE_SETUP;
/** Whether the user set NORVA_LOG_LEVEL: the level is then theirs throughout. */
bool g_userLogLevel = false;
/** Frames a capture may take before two in a row agree. */
constexpr unsigned kMaxFrames = 12;
/** Pixels left out along the sides of a patch, so that its measure keeps clear of its border. */
constexpr unsigned kPatchInset = 8;

struct Options {
    std::string sensor = "OV4689_0";
    unsigned mode = 0;
    std::vector<double> temperatures = {2800, 3000, 4000, 5000, 6500, 7500};
    std::vector<double> shadingTemperatures = {3000, 6500};
    /** Whether the lists came from the command line rather than their defaults (a refusal names which). */
    bool temperaturesGiven = false, shadingGiven = false;
    unsigned tile = 0;
    std::string name;
    std::string base = kReferenceSetup;
    std::string out;
};

/** The help text, tools/norva_calibrate_usage.txt (scripts/calibrate.sh prints the same file without a build). */
void usage(FILE *to) { std::fputs(kUsage, to); }

/**
 * The board's external data generator: it plays a test pattern, which sees no light, so nothing of it can be measured
 * (the sensor registry lists it among its data generators; scripts/calibrate.sh reads that list).
 */
constexpr const char *kExternalGenerator = "ZYNQ";

/**
 * Whether `name` is a sensor of the simulated board that sees light; otherwise *error says why: the data generator
 * cannot be calibrated, another name is none of them, which are listed sorted (as scripts/calibrate.sh lists them
 * from the sensor registry before it builds).
 */
bool boardSensor(const std::string &name, std::string *error) {
    if (name == kExternalGenerator) {
        *error = "--sensor: '" + name + "' is the board's data generator: its test pattern sees no light, so it " +
                 "cannot be calibrated";
        return false;
    }
    std::vector<std::string> names;
    for (const norva_sim::BoardPosition &p : norva_sim::DefaultBoardPositions()) {
        if (name == p.name)
            return true;
        if (std::string(p.name) != kExternalGenerator)
            names.push_back(p.name);
    }
    std::sort(names.begin(), names.end());
    *error = "--sensor: '" + name + "' is not a camera sensor of the simulated board:";
    for (size_t i = 0; i < names.size(); i++)
        *error += (i == 0 ? " " : ", ") + names[i];
    return false;
}

/**
 * A comma-separated list of temperatures of the simulated light given to `option`, sorted; false with the refusal
 * of the first value that is not one in *error.
 */
bool parseList(const std::string &option, const std::string &text, std::vector<double> *out, std::string *error) {
    out->clear();
    std::stringstream in(text);
    std::string item;
    while (std::getline(in, item, ',')) {
        double v = 0;
        if (!norva_tools::ParseNumber(option, item.c_str(), norva_sim::kMinIlluminant, norva_sim::kMaxIlluminant, &v,
                                      error))
            return false;
        out->push_back(v);
    }
    std::sort(out->begin(), out->end());
    return true;
}

/** The temperatures as a list of the command line ("2800,6500"). */
std::string listText(const std::vector<double> &values) {
    std::string text;
    char item[32];
    for (double v : values) {
        std::snprintf(item, sizeof item, "%s%g", text.empty() ? "" : ",", v);
        text += item;
    }
    return text;
}

bool allDifferent(const std::vector<double> &sorted) {
    return std::adjacent_find(sorted.begin(), sorted.end()) == sorted.end();
}

/** 0 parsed, 1 help printed, 2 wrong command line (said why). */
int parseOptions(int argc, char **argv, Options *o) {
    norva_tools::CommandLine line(argc, argv);
    while (line.next()) {
        const std::string a = line.word();
        const char *value = nullptr;
        const auto bad = [&](const std::string &why) {
            std::fprintf(stderr, "norva_calibrate: %s: %s\n", a.c_str(), why.c_str());
            return 2;
        };
        const auto refused = [](const std::string &error) {
            std::fprintf(stderr, "norva_calibrate: %s\n", error.c_str());
            return 2;
        };
        std::string error;
        if (line.is("--help") || line.is("-h")) {
            usage(stdout);
            return 1;
        } else if (line.is("--sensor") && line.value(&value)) {
            o->sensor = value;
        } else if (line.is("--mode") && line.value(&value)) {
            if (!norva_tools::ParseWholeNumber(a, value, 0, 65535, &o->mode, &error))
                return refused(error);
        } else if (line.is("--temperatures") && line.value(&value)) {
            if (!parseList(a, value, &o->temperatures, &error))
                return refused(error);
            o->temperaturesGiven = true;
            if (o->temperatures.size() < 2 || o->temperatures.size() > 20 || !allDifferent(o->temperatures))
                return bad("not a list of 2 to 20 different temperatures");
        } else if (line.is("--shading") && line.value(&value)) {
            if (!parseList(a, value, &o->shadingTemperatures, &error))
                return refused(error);
            o->shadingGiven = true;
            if (o->shadingTemperatures.empty() || !allDifferent(o->shadingTemperatures))
                return bad("not a list of different temperatures");
        } else if (line.is("--tile") && line.value(&value)) {
            // A grid's tile is a 16-bit power of two.
            if (!norva_tools::ParseWholeNumber(a, value, 16, 32768, &o->tile, &error))
                return refused(error);
            if ((o->tile & (o->tile - 1)) != 0)
                return bad(std::string("'") + value + "' is not a power of two");
        } else if (line.is("--name") && line.value(&value)) {
            o->name = value;
            if (o->name.empty() || o->name.find_first_of("/ \t") != std::string::npos)
                return bad("a name without blanks or slashes");
        } else if (line.is("--base") && line.value(&value)) {
            o->base = value;
        } else if (line.isOption()) {
            return bad("unknown option, or its value is missing (--help lists them)");
        } else if (o->out.empty()) {
            o->out = a;
        } else {
            return bad("one output folder only");
        }
    }
    if (o->out.empty()) {
        // why, then the usage line, the help text's first
        std::fprintf(stderr, "norva_calibrate: give an OUTPUT_FOLDER (--help says what each option takes)\n%.*s\n",
                     static_cast<int>(std::strcspn(kUsage, "\n")), kUsage);
        return 2;
    }
    std::string error;
    if (!boardSensor(o->sensor, &error)) {
        std::fprintf(stderr, "norva_calibrate: %s\n", error.c_str());
        return 2;
    }
    // The setup file holds the grids' paths as single words.
    if (o->out.find_first_of(" \t") != std::string::npos) {
        std::fprintf(stderr, "norva_calibrate: %s: the output folder's path must not hold blanks\n", o->out.c_str());
        return 2;
    }
    for (double t : o->shadingTemperatures)
        if (std::find(o->temperatures.begin(), o->temperatures.end(), t) == o->temperatures.end()) {
            // Either list may be a default the user never typed: the refusal says which, and what it accepts.
            std::fprintf(stderr, "norva_calibrate: --shading %g%s%s%s: not among the measured temperatures, %s (%s)\n",
                         t, o->shadingGiven ? "" : " (of the default ",
                         o->shadingGiven ? "" : listText(o->shadingTemperatures).c_str(), o->shadingGiven ? "" : ")",
                         listText(o->temperatures).c_str(), o->temperaturesGiven ? "--temperatures" : "the default");
            return 2;
        }
    if (o->name.empty()) {
        std::string n = o->sensor.substr(0, o->sensor.rfind('_'));
        for (char &c : n)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        o->name = n;
        if (n.empty() || n.find_first_of("/ \t") != std::string::npos) {
            std::fprintf(stderr, "norva_calibrate: give the files a name with --name\n");
            return 2;
        }
    }
    return 0;
}

/**
 * The frame of the sensor in the mode asked for, from its driver on the simulated board, before anything is filmed.
 * 0 known; 1 the driver does not come up (a sensor the board does not carry) or fails to take a mode it has, 2 it
 * refuses the mode as none of its own, each with the driver's reason in *error.
 */
int sensorFrame(const Options &o, unsigned *width, unsigned *height, std::string *error) {
    // The driver's refusal is the reason given; its log lines would only say it again (a level the user sets in
    // NORVA_LOG_LEVEL wins).
    struct Quiet {
        Quiet() { setLevel("-1"); }
        ~Quiet() { setLevel("0"); }
        static void setLevel(const char *level) {
            if (!g_userLogLevel)
                setenv("NORVA_LOG_LEVEL", level, 1);
            LOG_SetLevel(std::atoi(level));
        }
    } quiet;
    ISPC::Sensor sensor(ISPC::Sensor::GetSensorId(o.sensor));
    const auto cause = [&](const char *otherwise) {
        *error = !sensor.getFailureCause().empty() ? sensor.getFailureCause() : otherwise;
    };
    if (sensor.getState() == ISPC::Sensor::SENSOR_ERROR) {
        cause("its driver does not come up");
        return 1;
    }
    if (sensor.configure(static_cast<int>(o.mode), 0) != QOR_RES_OK) {
        cause("the sensor refuses it");
        // The command line is at fault only when the mode is refused as a mode ("Mode 4 is not a mode of the
        // sensor: ..."); a sensor that fails to take a mode it has is the machine's fault.
        return error->rfind("Mode ", 0) == 0 ? 2 : 1;
    }
    *width = sensor.uiWidth;
    *height = sensor.uiHeight;
    return 0;
}

/** Runs the element on the sensor and hands out the first frame that the next one repeats. */
class Bench {
public:
    Bench(const Options &o, norva_tools::StopSignals &stop) : options_(o), stop_(stop) {}

    /**
     * One capture of Bayer data with the exposure and gain given (auto exposure and white balance off) and the setup
     * file given: frames until two in a row agree, the last of them in *frame.
     */
    bool capture(const std::string &setup, double exposureUs, double gain, BayerFrame *frame, std::string *error) {
        Grab grab;
        if (!run(setup, exposureUs, gain, kBayerCaps, &grab, error))
            return false;
        *frame = std::move(grab.bayer);
        return true;
    }
    /** The same for the display output, BGRx at the sensor's size. */
    bool capture(const std::string &setup, double exposureUs, double gain, unsigned width, unsigned height,
                 RgbImage *image, std::string *error) {
        Grab grab;
        const std::string caps =
            "video/x-raw,format=BGRx,width=" + std::to_string(width) + ",height=" + std::to_string(height);
        if (!run(setup, exposureUs, gain, caps, &grab, error))
            return false;
        *image = std::move(grab.rgb);
        return true;
    }

private:
    /** The Bayer outputs of the element: its data-extraction output, 12 bits per sample packed. */
    static constexpr const char *kBayerCaps = "video/x-bayer,format=(string){bggr12nrv,rggb12nrv,grbg12nrv,gbrg12nrv}";

    /** What the streaming thread hands over. */
    struct Grab {
        std::mutex mutex;
        GstElement *sink = nullptr;
        unsigned frames = 0;
        bool settled = false;
        double previous[4] = {};
        BayerFrame bayer;
        RgbImage rgb;
        std::string error;
    };

    /**
     * The pipeline norvasrc ! capsfilter ! fakesink with the element set for a capture; null with *error set when
     * GStreamer lacks an element.
     */
    GstElement *make(const std::string &setup, double exposureUs, double gain, const std::string &capsText,
                     GstElement **source, GstElement **fakesink, std::string *error) {
        GstElement *pipeline = gst_pipeline_new("calibration");
        GstElement *src = gst_element_factory_make("norvasrc", nullptr);
        GstElement *filter = gst_element_factory_make("capsfilter", nullptr);
        GstElement *sink = gst_element_factory_make("fakesink", nullptr);
        if (src == nullptr || filter == nullptr || sink == nullptr) {
            *error = "GStreamer lacks an element (norvasrc, capsfilter or fakesink)";
            for (GstElement *e : {src, filter, sink})
                if (e != nullptr)
                    gst_object_unref(e);
            gst_object_unref(pipeline);
            return nullptr;
        }
        gst_bin_add_many(GST_BIN(pipeline), src, filter, sink, nullptr);
        gst_element_link_many(src, filter, sink, nullptr);
        char number[32];
        gst_util_set_object_arg(G_OBJECT(src), "sensor", options_.sensor.c_str());
        std::snprintf(number, sizeof number, "%u", options_.mode);
        gst_util_set_object_arg(G_OBJECT(src), "sensor-mode", number);
        gst_util_set_object_arg(G_OBJECT(src), "setup-file", setup.c_str());
        gst_util_set_object_arg(G_OBJECT(src), "exposure-auto", "false");
        gst_util_set_object_arg(G_OBJECT(src), "awb-enable", "false");
        std::snprintf(number, sizeof number, "%u", static_cast<unsigned>(std::lround(exposureUs)));
        gst_util_set_object_arg(G_OBJECT(src), "exposure-time", number);
        std::snprintf(number, sizeof number, "%.4f", 20.0 * std::log10(std::max(gain, 1.0)));
        gst_util_set_object_arg(G_OBJECT(src), "exposure-gain", number);
        std::snprintf(number, sizeof number, "%u", kMaxFrames);
        gst_util_set_object_arg(G_OBJECT(src), "num-buffers", number);
        GstCaps *caps = gst_caps_from_string(capsText.c_str());
        g_object_set(filter, "caps", caps, nullptr);
        gst_caps_unref(caps);
        g_object_set(sink, "signal-handoffs", TRUE, "sync", FALSE, nullptr);
        *source = src;
        *fakesink = sink;
        return pipeline;
    }

    /**
     * Why the element could not start, in its own words: the error it posted (its text, then its detail without
     * the place in the source it came from), or `otherwise` when it posted none.
     */
    static std::string startError(GstBus *bus, const char *otherwise) {
        GstMessage *m = gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR);
        if (m == nullptr)
            return otherwise;
        GError *e = nullptr;
        gchar *debug = nullptr;
        gst_message_parse_error(m, &e, &debug);
        std::string text = e != nullptr ? e->message : otherwise;
        if (debug != nullptr) {
            // GStreamer puts "file(line): function (): element:" on a line of its own before the element's detail.
            const char *detail = std::strchr(debug, '\n');
            text += std::string(": ") + (detail != nullptr ? detail + 1 : debug);
        }
        g_clear_error(&e);
        g_free(debug);
        gst_message_unref(m);
        return text;
    }

    bool run(const std::string &setup, double exposureUs, double gain, const std::string &capsText, Grab *grabbed,
             std::string *error) {
        GstElement *src = nullptr, *sink = nullptr;
        GstElement *pipeline = make(setup, exposureUs, gain, capsText, &src, &sink, error);
        if (pipeline == nullptr)
            return false;
        Grab &grab = *grabbed;
        grab.sink = sink;
        g_signal_connect(sink, "handoff", G_CALLBACK(onHandoff), &grab);
        bool ok = false;
        GstBus *bus = gst_element_get_bus(pipeline);
        if (!norva_tools::WatchStopsOn(stop_, bus))
            *error = "stopped";
        else if (gst_element_set_state(pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE)
            *error = startError(bus, "the pipeline does not start");
        for (bool waiting = error->empty(); waiting;) {
            const auto types =
                static_cast<GstMessageType>(GST_MESSAGE_ERROR | GST_MESSAGE_EOS | GST_MESSAGE_APPLICATION);
            GstMessage *m = gst_bus_timed_pop_filtered(bus, 120 * GST_SECOND, types);
            waiting = false;
            if (m == nullptr) {
                *error = "no frame for 120 s";
            } else if (GST_MESSAGE_TYPE(m) == GST_MESSAGE_ERROR) {
                GError *e = nullptr;
                gchar *debug = nullptr;
                gst_message_parse_error(m, &e, &debug);
                *error =
                    std::string(e != nullptr ? e->message : "error") + (debug ? std::string(" (") + debug + ")" : "");
                g_clear_error(&e);
                g_free(debug);
            } else if (GST_MESSAGE_TYPE(m) == GST_MESSAGE_EOS) {
                std::lock_guard<std::mutex> lock(grab.mutex);
                *error = grab.error.empty() ? "the frames did not settle in " + std::to_string(kMaxFrames) + " frames"
                                            : grab.error;
            } else if (gst_message_has_name(m, norva_tools::StopSignals::kMessage)) {
                *error = "stopped";
            } else if (GST_MESSAGE_TYPE(m) == GST_MESSAGE_APPLICATION) {
                ok = true;
            } else {
                waiting = true;
            }
            if (m != nullptr)
                gst_message_unref(m);
        }
        stop_.unwatch();
        gst_object_unref(bus);
        gst_element_set_state(pipeline, GST_STATE_NULL);
        gst_object_unref(pipeline);
        return ok;
    }

    static void onHandoff(GstElement * /*sink*/, GstBuffer *buffer, GstPad *pad, gpointer data) {
        Grab &g = *static_cast<Grab *>(data);
        std::lock_guard<std::mutex> lock(g.mutex);
        if (g.settled || !g.error.empty())
            return;
        if (GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_CORRUPTED))
            return;
        GstCaps *caps = gst_pad_get_current_caps(pad);
        const GstStructure *s = caps != nullptr ? gst_caps_get_structure(caps, 0) : nullptr;
        const gchar *format = s != nullptr ? gst_structure_get_string(s, "format") : nullptr;
        gint width = 0, height = 0;
        if (s != nullptr) {
            gst_structure_get_int(s, "width", &width);
            gst_structure_get_int(s, "height", &height);
        }
        const bool bayer = s != nullptr && gst_structure_has_name(s, "video/x-bayer");
        const std::string name = format != nullptr ? format : "";
        if (caps != nullptr)
            gst_caps_unref(caps);
        const GstVideoMeta *meta = gst_buffer_get_video_meta(buffer);
        const size_t offset = meta != nullptr ? meta->offset[0] : 0;
        const size_t packed = bayer ? (size_t(width) + 1) / 2 * 3 : size_t(width) * 4;
        const size_t stride = meta != nullptr && meta->stride[0] > 0 ? size_t(meta->stride[0]) : packed;
        GstMapInfo map;
        if (!gst_buffer_map(buffer, &map, GST_MAP_READ)) {
            g.error = "a buffer cannot be read";
            return;
        }
        BayerFrame frame;
        RgbImage image;
        const bool unpacked =
            width > 0 && height > 0 &&
            (bayer ? UnpackBayer12(map.data, map.size, offset, stride, unsigned(width), unsigned(height),
                                   name.substr(0, 4), &frame)
                   : UnpackBgrx(map.data, map.size, offset, stride, unsigned(width), unsigned(height), &image));
        gst_buffer_unmap(buffer, &map);
        if (!unpacked) {
            g.error = "a " + std::to_string(width) + "x" + std::to_string(height) + " " + name +
                      " buffer does not hold its frame";
            return;
        }
        // Settled: the middle of this frame repeats the previous one's within 0.2 % on every plane or channel.
        double now[4] = {};
        if (bayer) {
            MeanPlanes(frame, frame.cellsX() / 4, frame.cellsY() / 4, frame.cellsX() * 3 / 4, frame.cellsY() * 3 / 4,
                       now);
        } else {
            const Rgb c =
                MeanRgb(image, Rect{image.width / 4, image.height / 4, image.width * 3 / 4, image.height * 3 / 4});
            now[0] = c.r, now[1] = c.g, now[2] = c.b;
        }
        bool same = ++g.frames >= 3;
        for (int p = 0; p < 4; p++)
            same = same && std::fabs(now[p] - g.previous[p]) <= 0.002 * std::max(g.previous[p], 8.0);
        std::copy(now, now + 4, g.previous);
        if (!same)
            return;
        g.settled = true;
        g.bayer = std::move(frame);
        g.rgb = std::move(image);
        gst_element_post_message(g.sink,
                                 gst_message_new_application(GST_OBJECT(g.sink), gst_structure_new_empty("settled")));
    }

    const Options &options_;
    norva_tools::StopSignals &stop_;
};

/** Exposure and gain of one capture; carried from one light to the next as the first guess. */
struct Exposure {
    double us = 10000;
    double gain = 1.0;
};

/**
 * Captures with the exposure that puts `brightest` (codes) between 35 and 85 % of full scale, aiming at 60 %.
 * When a longer exposure brings no more light the sensor is at its longest: the rest goes into gain.
 */
bool metered(Bench &bench, const std::string &setup, Exposure *e,
             const std::function<double(const BayerFrame &)> &brightest, BayerFrame *frame, const char *what,
             std::string *error) {
    double lastUs = 0, lastLevel = 0;
    for (int attempt = 0; attempt < 8; attempt++) {
        if (!bench.capture(setup, e->us, e->gain, frame, error)) {
            *error = std::string(what) + ": " + *error;
            return false;
        }
        const double level = brightest(*frame) / frame->fullScale();
        if (level >= 0.35 && level <= 0.85)
            return true;
        const double factor = level > 0.85 ? 0.3 : 0.6 / std::max(level, 1e-3);
        if (factor > 1 && attempt > 0 && e->us > 1.05 * lastUs && level < 1.02 * lastLevel) {
            // No more light from a longer exposure: back to the last one, the rest in gain.
            e->us = lastUs;
            e->gain = std::min(16.0, e->gain * factor);
        } else if (factor < 1 && e->gain > 1.0) {
            e->gain = std::max(1.0, e->gain * factor);
        } else {
            lastUs = e->us;
            e->us = std::max(10.0, e->us * factor);
        }
        lastLevel = level;
    }
    *error = std::string(what) + ": no exposure puts it between 35 and 85 % of full scale";
    return false;
}

/** Writes the whole text into a new file; false, no file left and errno the reason, when it cannot all be written. */
bool writeFile(const std::string &path, const std::string &text) {
    std::FILE *f = QOR_CreateFile(path.c_str(), "wb");
    if (f == nullptr)
        return false;
    const bool written = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    return QOR_CloseCreatedFile(f, path.c_str(), !written) == 0;
}

/** Reads a regular file whole; false, errno the reason, for anything else (a FIFO or a device is refused at once). */
bool readFile(const std::string &path, std::string *text) {
    std::FILE *f = QOR_OpenRegularFile(path.c_str(), "rb");
    if (f == nullptr)
        return false;
    text->clear();
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
        text->append(buf, n);
    const bool ok = std::ferror(f) == 0;
    const int readErr = errno;
    std::fclose(f);
    errno = readErr;
    return ok;
}

std::string kelvinList(const std::vector<double> &t) {
    std::string s;
    for (size_t i = 0; i < t.size(); i++)
        s += (i == 0 ? "" : i + 1 == t.size() ? " and " : ", ") + std::to_string(static_cast<long>(std::lround(t[i])));
    return s;
}

/** The largest channel of the chart's neutral and colour patches (the light source excluded). */
double brightestPatch(const BayerFrame &f) {
    const norva_sim::ChartLayout l = norva_sim::ChartLayoutOf(f.width, f.height);
    double top = 0;
    for (int i = 0; i < norva_sim::ChartLayout::kPatches; i++)
        for (const norva_sim::ChartRect &r : {l.grey[i], l.colour[i]}) {
            const Rgb c = MeanRgb(f, Rect{r.x, r.y, r.x + r.w, r.y + r.h}, kPatchInset);
            top = std::max({top, c.r, c.g, c.b});
        }
    return top;
}

/** The largest plane of the middle of a flat field, its brightest part. */
double brightestMiddle(const BayerFrame &f) {
    double m[4];
    MeanPlanes(f, f.cellsX() * 3 / 8, f.cellsY() * 3 / 8, f.cellsX() * 5 / 8, f.cellsY() * 5 / 8, m);
    return *std::max_element(m, m + 4);
}

/** What was measured under one light. */
struct Measured {
    double kelvin = 0;
    Exposure flat; /* of the flat field */
    LSH_GRID grid{};
    WhiteBalancePoint wb;
};

/** The grids measured so far, freed with it. */
struct MeasuredSet {
    std::vector<Measured> lights;
    ~MeasuredSet() {
        for (Measured &m : lights)
            LSH_Free(&m.grid);
    }
};

/** A folder of the process's own for the setup files the element is given while measuring; removed with it. */
struct Scratch {
    std::string folder;
    std::vector<std::string> files;
    bool make() {
        const char *tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/norva_calibrate.XXXXXX";
        if (::mkdtemp(&pattern[0]) == nullptr)
            return false;
        folder = pattern;
        return true;
    }
    /** Writes a file into the folder; its path, or "" when it cannot be written. */
    std::string write(const std::string &name, const std::string &text) {
        const std::string path = folder + "/" + name;
        files.push_back(path);
        return writeFile(path, text) ? path : "";
    }
    ~Scratch() {
        for (const std::string &f : files)
            std::remove(f.c_str());
        if (!folder.empty())
            ::rmdir(folder.c_str());
    }
};

std::string blackLevelSetup(const int black[4]) {
    return "BLC_SENSOR_BLACK " + std::to_string(black[0]) + " " + std::to_string(black[1]) + " " +
           std::to_string(black[2]) + " " + std::to_string(black[3]) + "\n";
}

Rect rectOf(const norva_sim::ChartRect &r) { return Rect{r.x, r.y, r.x + r.w, r.y + r.h}; }

std::string kelvinText(double kelvin) { return std::to_string(std::lround(kelvin)) + " K"; }

/**
 * White balance under one light from the chart's frame and the light's shading grid: the gains from the neutral
 * patches that are lit well and do not come near the clip, the colour matrix fitted to the colour and those neutral
 * patches. Prints what it found.
 */
bool whiteBalance(const BayerFrame &chart, Measured *m, std::string *error) {
    const norva_sim::ChartLayout layout = norva_sim::ChartLayoutOf(chart.width, chart.height);
    std::vector<Rgb> neutrals;
    std::vector<double> levels;
    for (int i = 0; i < norva_sim::ChartLayout::kPatches; i++) {
        const Rgb raw = MeanRgb(chart, rectOf(layout.grey[i]), kPatchInset);
        if (std::max({raw.r, raw.g, raw.b}) > 0.9 * chart.fullScale() ||
            std::min({raw.r, raw.g, raw.b}) < 0.04 * chart.fullScale())
            continue;
        neutrals.push_back(MeanRgb(chart, rectOf(layout.grey[i]), kPatchInset, &m->grid));
        levels.push_back(norva_sim::kChartGreyLevels[i]);
    }
    if (neutrals.size() < 2) {
        *error = "fewer than two neutral patches are lit well enough without clipping";
        return false;
    }
    double rg = 0, bg = 0, spread = 0;
    for (const Rgb &n : neutrals) {
        rg += n.r / n.g / neutrals.size();
        bg += n.b / n.g / neutrals.size();
    }
    for (const Rgb &n : neutrals)
        spread = std::max({spread, std::fabs(n.r / n.g / rg - 1), std::fabs(n.b / n.g / bg - 1)});
    NeutralGains(Rgb{rg, 1.0, bg}, m->wb.gains);

    // The patches white-balanced and brought to the chart's levels by the neutral ones.
    double camera = 0, target = 0;
    for (size_t i = 0; i < neutrals.size(); i++) {
        camera += neutrals[i].g;
        target += levels[i];
    }
    const double scale = target / camera;
    const auto balanced = [&](const Rgb &v) {
        return Rgb{v.r * m->wb.gains[0] * scale, v.g * scale, v.b * m->wb.gains[3] * scale};
    };
    std::vector<Rgb> cam, want;
    for (int i = 0; i < norva_sim::ChartLayout::kPatches; i++) {
        cam.push_back(balanced(MeanRgb(chart, rectOf(layout.colour[i]), kPatchInset, &m->grid)));
        const double *t = norva_sim::kChartColourPatches[i];
        want.push_back(Rgb{t[0], t[1], t[2]});
    }
    for (size_t i = 0; i < neutrals.size(); i++) {
        cam.push_back(balanced(neutrals[i]));
        want.push_back(Rgb{levels[i], levels[i], levels[i]});
    }
    if (!FitColourMatrix(cam, want, m->wb.ccm)) {
        *error = "the colour patches do not determine a colour matrix";
        return false;
    }
    const double identity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    double c[9]; // as printed: no "-0.000"
    for (int i = 0; i < 9; i++)
        c[i] = std::fabs(m->wb.ccm[i]) < 0.0005 ? 0.0 : m->wb.ccm[i];
    std::printf("        neutral R/G %.4f B/G %.4f (%zu patches, within %.2f %%): gains %.4f 1 1 %.4f\n"
                "        colour matrix %.3f %.3f %.3f / %.3f %.3f %.3f / %.3f %.3f %.3f: residual %.4f (identity "
                "%.4f)\n",
                rg, bg, neutrals.size(), 100 * spread, m->wb.gains[0], m->wb.gains[3], c[0], c[1], c[2], c[3], c[4],
                c[5], c[6], c[7], c[8], ColourResidual(cam, want, m->wb.ccm), ColourResidual(cam, want, identity));
    return true;
}

int run(const Options &o, norva_tools::StopSignals &stop) {
    // Once a signal stopped the run, what fails is its consequence: the closing line names the signal.
    const auto fail = [&stop](const std::string &why) {
        const int s = stop.signal();
        if (s != 0)
            std::fprintf(stderr, "norva_calibrate: the calibration was interrupted: %s\n",
                         norva_tools::SignalName(s).c_str());
        else
            std::fprintf(stderr, "norva_calibrate: %s\n", why.c_str());
        return 1;
    };
    std::string baseText;
    if (!readFile(o.base, &baseText))
        return fail("cannot read the base setup file " + o.base + ": " + QOR_FileErrorText(errno));
    // The files are made in a folder of their own inside the output folder and moved into it at the end: a
    // calibration that fails leaves none of them, and an earlier calibration there stays whole.
    norva_tools::OutputFolder output(o.out, norva_tools::OutputFolder::ADD_TO_FOLDER, "norva_calibrate");
    std::string why;
    if (!output.create(&why))
        return fail("cannot write into the output folder " + output.target() + ": " + why);
    // What the files will replace is checked now, not after a whole calibration.
    std::vector<std::string> names = {o.name + ".txt"};
    for (double kelvin : o.shadingTemperatures)
        names.push_back(o.name + "/lsh_" + std::to_string(std::lround(kelvin)) + "K.lsh");
    if (!output.checkReplaced(names, &why))
        return fail("cannot write into the output folder " + output.target() + ": " + why);
    Scratch scratch;
    if (!scratch.make())
        return fail(std::string("no scratch folder: ") + std::strerror(errno));
    Bench bench(o, stop);
    std::string error;

    // Black level: a dark frame with no black level taken off, then what is left with it taken off.
    norva_sim::SetScene(norva_sim::Scene::Chart);
    norva_sim::SetLightLevel(0.0);
    const int none[4] = {0, 0, 0, 0};
    std::string setup = scratch.write("dark.txt", blackLevelSetup(none));
    if (setup.empty())
        return fail(std::string("cannot write the setup of the dark frame: ") + std::strerror(errno));
    // The sensor and its mode, and the grid's tile on its frame, before anything is filmed.
    unsigned width = 0, height = 0;
    const int known = sensorFrame(o, &width, &height, &error);
    if (known == 1)
        return fail(o.sensor + ": " + error);
    if (known == 2) {
        std::fprintf(stderr, "norva_calibrate: --mode %u: %s\n", o.mode, error.c_str());
        return 2;
    }
    if (o.tile != 0 && !TileFits(width / 2, height / 2, o.tile)) {
        std::fprintf(stderr, "norva_calibrate: --tile: %u does not fit the %ux%u frame of %s in mode %u: %s\n", o.tile,
                     width, height, o.sensor.c_str(), o.mode, TileRange(width / 2, height / 2).c_str());
        return 2;
    }
    BayerFrame dark;
    if (!bench.capture(setup, 10000, 1.0, &dark, &error))
        return fail("dark frame: " + error);
    double darkPlanes[4];
    MeanPlanes(dark, 0, 0, dark.cellsX(), dark.cellsY(), darkPlanes);
    Calibration c;
    for (int p = 0; p < 4; p++)
        c.sensorBlack[p] = static_cast<int>(std::lround(darkPlanes[p] / 16.0)); // 12-bit codes to 8-bit ones
    setup = scratch.write("measure.txt", blackLevelSetup(c.sensorBlack));
    if (setup.empty() || !bench.capture(setup, 10000, 1.0, &dark, &error))
        return fail("dark frame with the black level: " + error);
    const Rgb residue = MeanRgb(dark, Rect{0, 0, dark.width, dark.height}, 0);
    const unsigned tile = o.tile != 0 ? o.tile : DefaultTile(dark.cellsX());
    std::printf("%s, mode %u: %ux%u, %s; grid tile %u cells\n", o.sensor.c_str(), o.mode, dark.width, dark.height,
                dark.mosaic.c_str(), tile);
    std::printf("black level: a dark frame reads %.1f %.1f %.1f %.1f (12-bit codes): BLC_SENSOR_BLACK %d %d %d %d, "
                "after which it reads %.2f %.2f %.2f\n",
                darkPlanes[0], darkPlanes[1], darkPlanes[2], darkPlanes[3], c.sensorBlack[0], c.sensorBlack[1],
                c.sensorBlack[2], c.sensorBlack[3], residue.r, residue.g, residue.b);
    norva_sim::SetLightLevel(1.0);

    // Each light: a flat field for the shading, then the chart.
    MeasuredSet measured;
    Exposure flatExposure, chartExposure;
    for (double kelvin : o.temperatures) {
        norva_sim::SetIlluminant(kelvin);
        measured.lights.emplace_back();
        Measured &m = measured.lights.back();
        m.kelvin = m.wb.kelvin = kelvin;
        BayerFrame flat, chart;
        norva_sim::SetScene(norva_sim::Scene::Flat);
        if (!metered(bench, setup, &flatExposure, brightestMiddle, &flat, "flat field", &error))
            return fail(kelvinText(kelvin) + ": " + error);
        m.flat = flatExposure;
        if (!ShadingGrid(flat, tile, &m.grid))
            return fail("the flat field is too small for a grid of tile " + std::to_string(tile));
        std::printf("%s: flat field at %.0f us x %.2f: corners %.1f %% off the centre, %.2f %% with the grid\n",
                    kelvinText(kelvin).c_str(), flatExposure.us, flatExposure.gain, 100 * CornerError(flat, nullptr),
                    100 * CornerError(flat, &m.grid));
        norva_sim::SetScene(norva_sim::Scene::Chart);
        if (!metered(bench, setup, &chartExposure, brightestPatch, &chart, "chart", &error))
            return fail(kelvinText(kelvin) + ": " + error);
        std::printf("        chart at %.0f us x %.2f\n", chartExposure.us, chartExposure.gain);
        if (!whiteBalance(chart, &m, &error))
            return fail(kelvinText(kelvin) + ": " + error);
        for (int k = 0; k < 3; k++)
            m.wb.offsets[k] = -(k == 0 ? residue.r : k == 1 ? residue.g : residue.b);
        std::fflush(stdout);
    }

    // The files: the grids of the chosen temperatures, then the setup file, which names the grids where they will
    // be (the setup of the check below names them where they are made).
    const std::string gridFolder = o.out + "/" + o.name;
    const std::string madeFolder = output.path() + "/" + o.name;
    if (::mkdir(madeFolder.c_str(), 0755) != 0)
        return fail("cannot make the folder " + gridFolder + ": " + std::strerror(errno));
    std::vector<ShadingPoint> madeGrids; // the grids where they are made
    for (const Measured &m : measured.lights) {
        c.whiteBalance.push_back(m.wb);
        if (std::find(o.shadingTemperatures.begin(), o.shadingTemperatures.end(), m.kelvin) ==
            o.shadingTemperatures.end())
            continue;
        const std::string name = "/lsh_" + std::to_string(std::lround(m.kelvin)) + "K.lsh";
        ShadingPoint s;
        s.kelvin = m.kelvin;
        s.file = madeFolder + name;
        int maxDiff = 0;
        c.bitsPerDiff = std::max<int>(c.bitsPerDiff, MC_LSHComputeMinBitdiff(&m.grid, &maxDiff));
        // A grid no grid file can hold is refused before any file is opened (22), with no system reason.
        const QOR_RESULT saved = LSH_Save_bin(&m.grid, s.file.c_str());
        if (saved == QOR_RES_NOT_SUPPORTED)
            return fail("cannot write " + gridFolder + name +
                        ": no grid file can hold this grid (more than 32768 vertices a side, or a gain that is not a "
                        "finite number)");
        if (saved != QOR_RES_OK)
            return fail("cannot write " + gridFolder + name + ": " + std::strerror(errno));
        madeGrids.push_back(s);
        s.file = gridFolder + name;
        c.shading.push_back(s);
    }
    if (c.bitsPerDiff < 4 || c.bitsPerDiff > 10)
        return fail("the grids need " + std::to_string(c.bitsPerDiff) +
                    " bits per difference, 4 to 10 fit: try another --tile");

    c.header = CommentLines("Setup of the simulated " + o.sensor + " in sensor mode " + std::to_string(o.mode) + " (" +
                            std::to_string(dark.width) + "x" + std::to_string(dark.height) + ", " + dark.mosaic +
                            "), calibrated by tools/norva_calibrate (scripts/calibrate.sh runs it again; see the "
                            "README, \"Calibration\"): the black level from a dark frame, white balance from the "
                            "chart's neutral and colour patches under " +
                            kelvinList(o.temperatures) +
                            " K, lens shading from flat fields. The rest is the base setup it was made from. The grid "
                            "files are named relative to the folder the calibration ran in: run the stack from "
                            "there.") +
               "\n";
    c.blackComment = CommentLines("Black level of the sensor, measured on a dark frame (8-bit codes).");
    c.gamutClip = StatisticsGamutClip(dark.width, dark.height);
    c.gamutComment = CommentLines("Main gamut mapper: clipped at full scale, where the gamma curve clamps anyway, so "
                                  "that the white-balance statistics of the whole frame fit one measurement (not "
                                  "strips over several frames).");
    c.whiteBalanceComment = CommentLines(
        "White balance: per colour temperature, the gains that make the chart's neutral patches neutral (green 1; the "
        "lens shading taken out with the flat field's grid), the colour matrix fitted to the colour and neutral "
        "patches (rows summing to 1), and offsets taking off what the black level leaves of a dark frame.");
    c.shadingComment = CommentLines("Lens shading: one grid per colour temperature, the gains that bring each point of "
                                    "a flat field to the level of its centre (tile of " +
                                    std::to_string(tile) + " colour-filter cells).");
    const std::string setupPath = o.out + "/" + o.name + ".txt";
    if (!writeFile(output.path() + "/" + o.name + ".txt", SetupFileText(baseText, c)))
        return fail("cannot write " + setupPath + ": " + std::strerror(errno));
    std::swap(c.shading, madeGrids);
    const std::string checkSetup = scratch.write("check.txt", SetupFileText(baseText, c));
    std::swap(c.shading, madeGrids);
    if (checkSetup.empty())
        return fail(std::string("cannot write the setup of the check: ") + std::strerror(errno));

    // The check through the whole stack: the flat field under the lowest grid's light, on the display output with
    // the new setup, is as bright in the corners as in the middle (with the base setup it is not).
    const Measured &first = *std::find_if(measured.lights.begin(), measured.lights.end(),
                                          [&](const Measured &m) { return m.kelvin == c.shading.front().kelvin; });
    norva_sim::SetIlluminant(first.kelvin);
    norva_sim::SetScene(norva_sim::Scene::Flat);
    double off[2] = {};
    const std::string setups[2] = {o.base, checkSetup};
    for (int i = 0; i < 2; i++) {
        RgbImage shown;
        if (!bench.capture(setups[i], first.flat.us, first.flat.gain, dark.width, dark.height, &shown, &error))
            return fail("the check on the display output: " + error);
        off[i] = CornerError(shown);
    }
    // Printed with what it judges: before a failed check, after the files were moved in, never before a refusal,
    // which would then read like success.
    const auto printCheck = [&] {
        std::printf("check: on the display output the flat field at %s has its corners within %.1f %% of its centre "
                    "with the base setup, %.2f %% with the new one\n",
                    kelvinText(c.shading.front().kelvin).c_str(), 100 * off[0], 100 * off[1]);
        std::fflush(stdout);
    };
    if (off[1] > 0.02) {
        printCheck();
        return fail("the grids do not even the flat field out through the stack");
    }
    // The files arrive all together or not at all: a stop during the move (a wait for another writing's lock
    // included) ends it at once, and what had arrived is taken back first; the closing line says what the folder
    // holds then.
    if (stop.signal() != 0)
        return fail("stopped");
    if (!output.commit(&why)) {
        if (stop.signal() != 0) {
            std::fprintf(stderr, "norva_calibrate: the calibration was interrupted: %s; %s\n",
                         norva_tools::SignalName(stop.signal()).c_str(), output.left().c_str());
            return 1;
        }
        return fail("cannot move the files into the output folder " + output.target() + ": " + why);
    }
    // The files are in: from here a signal no longer stops the run, and one that came during the move is said
    // with what was written, whenever it came.
    const bool stoppedDuringMove = !stop.finish();
    printCheck();
    std::printf("wrote %s", setupPath.c_str());
    for (const ShadingPoint &sp : c.shading)
        std::printf(", %s", sp.file.c_str());
    std::printf(" (%d bits per difference)\n", c.bitsPerDiff);
    std::fflush(stdout);
    if (stoppedDuringMove)
        std::fprintf(stderr, "norva_calibrate: the new calibration was written before %s ended the run\n",
                     norva_tools::SignalName(stop.signal()).c_str());
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    // Before anything opens a descriptor: a standard one closed by the caller (>&-) is taken by /dev/null, never by
    // a file of the process's own that "/dev/stdout" would then name.
    QOR_OpenStandardStreams();
    norva_tools::FailWritesAtFileSizeLimit();
    Options o;
    const int parsed = parseOptions(argc, argv, &o);
    if (parsed != 0)
        return parsed == 1 ? 0 : 2;
    // While it measures, the setup lacks the calibration by design: the stack's warnings about it are not shown (a
    // level the user sets in NORVA_LOG_LEVEL wins).
    g_userLogLevel = std::getenv("NORVA_LOG_LEVEL") != nullptr;
    setenv("NORVA_LOG_LEVEL", "0", 0);
    LOG_SetLevel(LOG_LEVEL_ERROR);
    norva_tools::StopSignals stop;
    std::string error;
    if (!stop.start(&error)) {
        std::fprintf(stderr, "norva_calibrate: %s\n", error.c_str());
        return 1;
    }
    gst_init(nullptr, nullptr);
    gst_plugin_norvasrc_register();
    const int status = run(o, stop);
    gst_deinit();
    if (!stop.finish())
        stop.endBySignal();
    return status;
}
