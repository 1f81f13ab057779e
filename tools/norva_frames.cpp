// Plays a gst-launch-1.0 pipeline description that holds a norvasrc element and writes one CSV line per frame it
// delivers: the exposure time and gain the frame was taken with (its exposure meta: what the sensor had when the
// frame began, not the element's "exposure-time" and "exposure-gain", which auto exposure has meanwhile set for later
// frames), the brightness meta, the measured colour temperature
// ("awb-measured-temperature"), the focus-value meta, the mean red, green, blue of one neutral patch of the test
// chart in the decoded output (packed 8-bit RGB such as BGR), and the frame's timestamp and duration. At the end it
// prints how the loops settled.
//   norva_frames --csv FILE [--patch N] [--chart WIDTHxHEIGHT] [--] PIPELINE-DESCRIPTION...
// The description is what gst-launch-1.0 takes. The CSV file replaces an earlier one only when the stream ended: a
// pipeline that fails, a write that fails (a full disk) and a stop (SIGINT, SIGTERM, SIGHUP or any other signal that
// would end the process, SIGPIPE too) before the file is cut leave the earlier file as it was (or none). Exit status: 0 the stream ended (EOS), 1 the pipeline or a write failed, 2 wrong command line (also a
// pipeline whose output the tool cannot measure); a stopped run the status of that signal.
#include <gst/gst.h>
#include <gst/video/video.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "frame_log.h"
#include "gstnorvameta.h"
#include "norva_sensor_frames.h"
#include "norvacommon/regular_file.h"
#include "stop_signals_bus.h"
#include "command_line.h"
#include "number_option.h"
#include "output_folder.h"

namespace {

using norva_tools::FrameRecord;

struct Options {
    std::string csv;
    int patch = 2;                            // level 0.2, near the 18 % of a photographer's grey card
    uint32_t chartWidth = 0, chartHeight = 0; // 0: the output's size
    std::vector<char *> description;
};

/** The help text on standard output (--help, status 0), or why the command line is wrong and the text on standard
 * error (status 2). */
int usage(const char *why) {
    FILE *to = why != nullptr ? stderr : stdout;
    if (why != nullptr)
        std::fprintf(stderr, "norva_frames: %s\n", why);
    std::fprintf(to, "Usage: norva_frames --csv FILE [--patch N] [--chart WIDTHxHEIGHT] [--] PIPELINE...\n"
                     "  --csv FILE     one line per frame of the pipeline's norvasrc element (one file, given\n"
                     "                 once): frame, exposure_us and gain (those the frame was taken with),\n"
                     "                 brightness, temperature_k, focus, patch_r, patch_g, patch_b, time_us,\n"
                     "                 duration_us, offset (the buffer's: the device's count of frames)\n"
                     "  --patch N      the neutral patch measured, 0 (darkest) to 5 (brightest), default 2\n"
                     "  --chart WxH    the size at which the sensor sees the test chart (its frame): a width from\n"
                     "                 64 and a height from 48, each up to 32768, the chart's sizes that hold its\n"
                     "                 patches (default: the output's); with a sensor whose frame is known, that\n"
                     "                 frame alone (a chart of another size puts the window beside the patch)\n"
                     "  PIPELINE...    a gst-launch-1.0 pipeline description holding one norvasrc element, whose\n"
                     "                 output the probe decodes as packed 8-bit RGB (BGR, RGB)\n"
                     "  -h, --help     print this text and exit\n"
                     "Exit status: 0 the stream ended, 1 the pipeline or a write failed, 2 wrong command line (also\n"
                     "an output the patch cannot be read from, or a --chart that is not the sensor's frame); stopped\n"
                     "by SIGINT, SIGTERM, SIGHUP or another signal that would end it (SIGPIPE too), the status of\n"
                     "that signal.\n");
    return why != nullptr ? 2 : 0;
}

/** WIDTHxHEIGHT, a size the test chart is made at: one that holds every patch the frame log measures. */
bool parseSize(const char *text, uint32_t *w, uint32_t *h) {
    const char *x = std::strchr(text, 'x');
    std::string error;
    return x != nullptr &&
           norva_tools::ParseWholeNumber("--chart", std::string(text, x).c_str(), norva_tools::kChartMinWidth,
                                         norva_tools::kChartMaxSide, w, &error) &&
           norva_tools::ParseWholeNumber("--chart", x + 1, norva_tools::kChartMinHeight, norva_tools::kChartMaxSide, h,
                                         &error);
}

/** The application message that ends the run when the CSV file cannot be written. */
const char *const kWriteFailed = "norva-frames-write-failed";
/**
 * The application message that ends the run, before any record, when the command line does not fit what the pipeline
 * negotiated: --chart is not the sensor's frame, or the output is not one the patch can be read from.
 */
const char *const kRefused = "norva-frames-refused";

/** The frame of the sensor's mode from tools/sensor_frames.txt; false for a sensor or mode it does not list. */
bool sensorFrame(const std::string &sensor, unsigned mode, uint32_t *w, uint32_t *h) {
    std::istringstream lines(kSensorFrames);
    std::string line, name, size;
    unsigned m = 0;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        if (line.empty() || line[0] == '#' || !(fields >> name >> m >> size) || name != sensor || m != mode)
            continue;
        const size_t x = size.find('x');
        *w = static_cast<uint32_t>(std::strtoul(size.c_str(), nullptr, 10));
        *h = x != std::string::npos ? static_cast<uint32_t>(std::strtoul(size.c_str() + x + 1, nullptr, 10)) : 0;
        return *w != 0 && *h != 0;
    }
    return false;
}

/** What the probe on norvasrc's source pad shares with the main thread. */
struct Probe {
    GstElement *pipeline = nullptr;
    GstElement *source = nullptr;
    const Options *options = nullptr;
    FILE *csv = nullptr;
    /** The errno of the first write to the CSV file that failed, 0 while none has; the run ends at it. */
    int writeError = 0;
    std::mutex mutex; // settle, video info
    /** How the loops settle, followed frame by frame in memory taken once (the CSV file has every frame). */
    norva_tools::SettleTracker settle;
    GstVideoInfo info;
    bool infoValid = false;
    bool formatRefused = false;
    norva_tools::PixelRect window;
    /** Why the pipeline is refused (set before kRefused is posted, read after the run). */
    std::string refusal;
};

/** Ends the run with the tool's own refusal (not the element's error): a wrong command line. */
void refuse(Probe *p, const std::string &why) {
    {
        std::lock_guard<std::mutex> lock(p->mutex);
        if (p->refusal.empty())
            p->refusal = why;
    }
    gst_element_post_message(p->pipeline, gst_message_new_application(nullptr, gst_structure_new_empty(kRefused)));
}

/** Takes the negotiated caps; false (and an error on the bus) for an output the patch cannot be read from. */
bool takeCaps(Probe *p, GstCaps *caps) {
    GstVideoInfo info;
    if (!gst_video_info_from_caps(&info, caps)) {
        refuse(p, "the output of norvasrc is not raw video");
        return false;
    }
    const GstVideoFormatInfo *f = info.finfo;
    if (!GST_VIDEO_FORMAT_INFO_IS_RGB(f) || GST_VIDEO_FORMAT_INFO_N_PLANES(f) != 1 ||
        GST_VIDEO_FORMAT_INFO_DEPTH(f, 0) != 8 || GST_VIDEO_FORMAT_INFO_DEPTH(f, 1) != 8 ||
        GST_VIDEO_FORMAT_INFO_DEPTH(f, 2) != 8) {
        refuse(p, std::string("the output of norvasrc is ") + GST_VIDEO_FORMAT_INFO_NAME(f) +
                      "; the patch is measured on packed 8-bit RGB (for example BGR)");
        return false;
    }
    const uint32_t w = GST_VIDEO_INFO_WIDTH(&info), h = GST_VIDEO_INFO_HEIGHT(&info);
    // The chart's layout is not the same at every size (its patches sit on whole cells and margins of whole
    // pixels): the window lands on the patch the sensor sees only when the chart given is the sensor's frame. The
    // element has taken its sensor and mode (from the properties or the setup file) by the time it negotiates.
    gchar *sensor = nullptr;
    guint mode = 0;
    g_object_get(p->source, "sensor", &sensor, "sensor-mode", &mode, nullptr);
    uint32_t fw = 0, fh = 0;
    if (p->options->chartWidth != 0 && sensor != nullptr && sensorFrame(sensor, mode, &fw, &fh) &&
        (p->options->chartWidth != fw || p->options->chartHeight != fh)) {
        const std::string frame = std::to_string(fw) + "x" + std::to_string(fh);
        const std::string why = "--chart: " + std::to_string(p->options->chartWidth) + "x" +
                                std::to_string(p->options->chartHeight) + " is not the " + frame + " frame of " +
                                sensor + " in mode " + std::to_string(mode) + ": it takes " + frame;
        g_free(sensor);
        refuse(p, why);
        return false;
    }
    g_free(sensor);
    const uint32_t cw = p->options->chartWidth != 0 ? p->options->chartWidth : w;
    const uint32_t ch = p->options->chartHeight != 0 ? p->options->chartHeight : h;
    const norva_tools::PixelRect window = norva_tools::NeutralPatchWindow(cw, ch, w, h, p->options->patch);
    if (window.w == 0 || window.h == 0) {
        refuse(p, "no neutral patch " + std::to_string(p->options->patch) + " in a chart of " + std::to_string(cw) +
                      "x" + std::to_string(ch));
        return false;
    }
    std::lock_guard<std::mutex> lock(p->mutex);
    p->info = info;
    p->infoValid = true;
    p->window = window;
    return true;
}

template <typename Meta> const Meta *metaOf(GstBuffer *buffer, GType api) {
    return reinterpret_cast<const Meta *>(gst_buffer_get_meta(buffer, api));
}

void record(Probe *p, GstBuffer *buffer) {
    FrameRecord r;
    gfloat temperature = 0.0f;
    g_object_get(p->source, "awb-measured-temperature", &temperature, nullptr);
    r.temperature = temperature;
    // The frame's own exposure and gain; a buffer without them (no sensor) has none, at unity gain.
    if (const auto *m = metaOf<GstNorvaExposureMeta>(buffer, gst_norva_exposure_meta_api_get_type())) {
        r.exposureUs = static_cast<double>(m->exposure);
        r.gain = m->gain;
    }
    // When the frame came, on the pipeline's clock: the intervals between frames are the rate they came at.
    if (GST_BUFFER_PTS_IS_VALID(buffer))
        r.timeUs = static_cast<double>(GST_BUFFER_PTS(buffer)) / 1000.0;
    if (GST_BUFFER_DURATION_IS_VALID(buffer))
        r.durationUs = static_cast<double>(GST_BUFFER_DURATION(buffer)) / 1000.0;
    // The device's count of its frames: a gap in it is the frames missed between two buffers, whatever their lengths.
    if (GST_BUFFER_OFFSET_IS_VALID(buffer))
        r.offset = static_cast<long>(GST_BUFFER_OFFSET(buffer));
    if (const auto *m = metaOf<GstNorvaCurrentBrightnessMeta>(buffer, gst_norva_current_brightness_meta_api_get_type()))
        r.brightness = m->brightness;
    if (const auto *m = metaOf<GstFocusValueMeta>(buffer, gst_focus_value_meta_api_get_type()))
        r.focus = m->value;
    std::lock_guard<std::mutex> lock(p->mutex);
    if (!p->infoValid)
        return;
    GstVideoFrame frame;
    if (gst_video_frame_map(&frame, &p->info, buffer, GST_MAP_READ)) {
        norva_tools::PackedRgb image;
        image.data = static_cast<const uint8_t *>(GST_VIDEO_FRAME_PLANE_DATA(&frame, 0));
        image.width = GST_VIDEO_FRAME_WIDTH(&frame);
        image.height = GST_VIDEO_FRAME_HEIGHT(&frame);
        image.rowStride = static_cast<size_t>(GST_VIDEO_FRAME_PLANE_STRIDE(&frame, 0));
        image.pixelStride = static_cast<unsigned>(GST_VIDEO_FRAME_COMP_PSTRIDE(&frame, 0));
        for (int c = 0; c < 3; c++)
            image.offsets[c] = GST_VIDEO_FORMAT_INFO_POFFSET(p->info.finfo, c);
        norva_tools::MeanRgb(image, p->window, r.rgb);
        gst_video_frame_unmap(&frame);
    }
    r.frame = p->settle.frames();
    p->settle.add(r);
    if (p->writeError == 0 && std::fprintf(p->csv, "%s\n", norva_tools::CsvLine(r).c_str()) < 0) {
        // The file cannot take the record (a full disk, a file-size limit): the run ends, its file is not kept.
        p->writeError = errno != 0 ? errno : EIO;
        gst_element_post_message(p->pipeline,
                                 gst_message_new_application(nullptr, gst_structure_new_empty(kWriteFailed)));
    }
}

GstPadProbeReturn onData(GstPad *, GstPadProbeInfo *info, gpointer data) {
    Probe *p = static_cast<Probe *>(data);
    if ((info->type & GST_PAD_PROBE_TYPE_BUFFER) != 0) {
        record(p, GST_PAD_PROBE_INFO_BUFFER(info));
    } else if ((info->type & GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM) != 0) {
        GstEvent *event = GST_PAD_PROBE_INFO_EVENT(info);
        if (GST_EVENT_TYPE(event) == GST_EVENT_CAPS) {
            GstCaps *caps = nullptr;
            gst_event_parse_caps(event, &caps);
            if (!takeCaps(p, caps))
                return GST_PAD_PROBE_DROP;
        }
    }
    return GST_PAD_PROBE_OK;
}

/** The first norvasrc of the pipeline (a new reference), or null. */
GstElement *findSource(GstElement *pipeline) {
    if (!GST_IS_BIN(pipeline)) {
        GstElementFactory *f = gst_element_get_factory(pipeline);
        return f != nullptr && g_strcmp0(GST_OBJECT_NAME(f), "norvasrc") == 0 ? GST_ELEMENT(gst_object_ref(pipeline))
                                                                              : nullptr;
    }
    GstElement *found = nullptr;
    GstIterator *it = gst_bin_iterate_recurse(GST_BIN(pipeline));
    GValue item = G_VALUE_INIT;
    while (found == nullptr && gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
        GstElement *e = GST_ELEMENT(g_value_get_object(&item));
        GstElementFactory *f = gst_element_get_factory(e);
        if (f != nullptr && g_strcmp0(GST_OBJECT_NAME(f), "norvasrc") == 0)
            found = GST_ELEMENT(gst_object_ref(e));
        g_value_reset(&item);
    }
    g_value_unset(&item);
    gst_iterator_free(it);
    return found;
}

/**
 * Runs the pipeline until EOS, an error, a failed write of the CSV file or a stop signal; true at EOS. Errors are
 * printed as gst-launch-1.0 prints them.
 */
bool play(GstElement *pipeline, norva_tools::StopSignals &stop) {
    if (gst_element_set_state(pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
        // The reason, if any, is on the bus.
        std::fprintf(stderr, "ERROR: pipeline doesn't want to play.\n");
    }
    GstBus *bus = gst_element_get_bus(pipeline);
    bool eos = false, done = !norva_tools::WatchStopsOn(stop, bus);
    while (!done) {
        GstMessage *m = gst_bus_timed_pop_filtered(
            bus, GST_CLOCK_TIME_NONE,
            static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR | GST_MESSAGE_APPLICATION));
        if (m == nullptr)
            break;
        if (GST_MESSAGE_TYPE(m) == GST_MESSAGE_EOS) {
            eos = done = true;
        } else if (GST_MESSAGE_TYPE(m) == GST_MESSAGE_APPLICATION) {
            done = gst_message_has_name(m, norva_tools::StopSignals::kMessage) ||
                   gst_message_has_name(m, kWriteFailed) || gst_message_has_name(m, kRefused);
        } else {
            GError *error = nullptr;
            gchar *debug = nullptr;
            gst_message_parse_error(m, &error, &debug);
            std::fprintf(stderr, "ERROR: from element %s: %s\n", GST_OBJECT_NAME(GST_MESSAGE_SRC(m)), error->message);
            if (debug != nullptr)
                std::fprintf(stderr, "Additional debug info:\n%s\n", debug);
            g_clear_error(&error);
            g_free(debug);
            done = true;
        }
        gst_message_unref(m);
    }
    stop.unwatch();
    gst_object_unref(bus);
    gst_element_set_state(pipeline, GST_STATE_NULL);
    return eos;
}

} // namespace

int main(int argc, char **argv) {
    // Before anything opens a descriptor: a standard one closed by the caller (>&-) is taken by /dev/null, never by
    // a file of the process's own that "/dev/stdout" would then name.
    QOR_OpenStandardStreams();
    // A file-size limit fails the write (EFBIG) that meets it, reported as any failed write, instead of ending the
    // process mid-file.
    norva_tools::FailWritesAtFileSizeLimit();
    // The stop signals are blocked before GStreamer starts a thread: they end the pipeline, and the CSV file with
    // it, through the ordinary path.
    norva_tools::StopSignals stop;
    std::string stopError;
    if (!stop.start(&stopError)) {
        std::fprintf(stderr, "norva_frames: %s\n", stopError.c_str());
        return 1;
    }
    // The command line is the tool's own, read as typed: GStreamer's option parser would take the first "--" away,
    // and with it the end of the options ("--csv -- PIPELINE" would name the CSV file after the pipeline's first
    // word). GStreamer takes its settings from the environment (GST_DEBUG).
    Options options;
    norva_tools::CommandLine line(argc, argv);
    while (line.next()) {
        const char *a = line.word();
        const char *v = nullptr;
        if (line.is("-h") || line.is("--help")) {
            return usage(nullptr);
        } else if (line.is("--csv") && line.value(&v)) {
            // "--" ends the options: taken for the file's name, it would leave the pipeline's first word to stand
            // for the pipeline. A file of that name is ./--.
            if (std::strcmp(v, "--") == 0)
                return usage("--csv: give the CSV file's name before -- (./-- for a file named --)");
            // One run writes one file: a second name would leave the first unwritten, or the user thinking it was.
            if (!options.csv.empty())
                return usage(
                    ("--csv " + std::string(v) + ": one CSV file only, and --csv " + options.csv + " came first")
                        .c_str());
            options.csv = v;
        } else if (line.is("--patch") && line.value(&v)) {
            std::string error;
            if (!norva_tools::ParseWholeNumber(a, v, 0, 5, &options.patch, &error))
                return usage(error.c_str());
        } else if (line.is("--chart") && line.value(&v)) {
            if (!parseSize(v, &options.chartWidth, &options.chartHeight))
                return usage((std::string("--chart: '") + v + "' is not WIDTHxHEIGHT, a width from " +
                              std::to_string(norva_tools::kChartMinWidth) + " and a height from " +
                              std::to_string(norva_tools::kChartMinHeight) + ", each up to " +
                              std::to_string(norva_tools::kChartMaxSide))
                                 .c_str());
        } else if (line.isOption()) {
            return usage((std::string("unknown option or missing value: ") + a).c_str());
        } else {
            options.description.push_back(const_cast<char *>(a));
        }
    }
    if (options.csv.empty())
        return usage("give the CSV file with --csv");
    gst_init(nullptr, nullptr);
    if (options.description.empty())
        return usage("give a pipeline");
    options.description.push_back(nullptr);

    GError *error = nullptr;
    GstElement *pipeline = gst_parse_launchv(const_cast<const gchar **>(options.description.data()), &error);
    // A description that does not parse (its syntax, an element, a property or a link it names) is a wrong
    // command line.
    if (pipeline == nullptr || error != nullptr) {
        const std::string why = std::string("the pipeline does not parse: ") +
                                (error != nullptr ? error->message : "it describes no pipeline");
        g_clear_error(&error);
        if (pipeline != nullptr)
            gst_object_unref(pipeline);
        return usage(why.c_str());
    }
    Probe probe;
    probe.pipeline = pipeline;
    probe.options = &options;
    probe.source = findSource(pipeline);
    // What the tool measures is a norvasrc element's output: a description without one is a wrong command line.
    if (probe.source == nullptr) {
        gst_object_unref(pipeline);
        return usage("the pipeline holds no norvasrc element");
    }
    probe.csv = QOR_CreateFile(options.csv.c_str(), "w");
    if (probe.csv == nullptr) {
        std::fprintf(stderr, "norva_frames: cannot write %s: %s\n", options.csv.c_str(), QOR_FileErrorText(errno));
        gst_object_unref(probe.source);
        gst_object_unref(pipeline);
        return 1;
    }
    // A line reaches the file as its frame is recorded: a reader that follows the file (a FIFO) sees each frame
    // when it comes, and a failed write is met at its frame.
    setvbuf(probe.csv, nullptr, _IOLBF, 0);
    if (std::fprintf(probe.csv, "%s\n", norva_tools::CsvHeader()) < 0)
        probe.writeError = errno != 0 ? errno : EIO;
    GstPad *pad = gst_element_get_static_pad(probe.source, "src");
    gst_pad_add_probe(pad,
                      static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM),
                      onData, &probe, nullptr);
    gst_object_unref(pad);

    const bool eos = probe.writeError == 0 && play(pipeline, stop);
    gst_object_unref(probe.source);
    gst_object_unref(pipeline);
    // A run that did not reach its end leaves no CSV file, not even its header, and an earlier file as it was. The
    // reason of a failed write is the write's own.
    if (probe.writeError != 0)
        errno = probe.writeError;
    const bool written = QOR_CloseCreatedFile(probe.csv, options.csv.c_str(), eos ? 0 : 1) == 0;
    // A stop that came after the stream ended gave the writing up (the earlier file as it was): the process ends by
    // it, as it does on a stop during the stream, without a line about the file.
    const bool stoppedWriting = !written && errno == EINTR && stop.signal() != 0;
    if (probe.writeError != 0 || (eos && !written && !stoppedWriting))
        std::fprintf(stderr, "norva_frames: cannot write %s: %s\n", options.csv.c_str(), QOR_FileErrorText(errno));
    if (eos && written)
        std::printf("%s\n", probe.settle.line().c_str());
    gst_deinit();
    if (!stop.finish())
        stop.endBySignal();
    // A refusal of what the command line asked once the pipeline negotiated: a wrong command line, said as the
    // others are, with the usage.
    if (!probe.refusal.empty())
        return usage(probe.refusal.c_str());
    return eos && written ? 0 : 1;
}
