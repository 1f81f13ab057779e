// Auto exposure through norvasrc on sensors of the board under the simulated light: the brightness meta reaches the
// target band and stays in it; when the light drops tenfold the exposure time rises to its limit before the gain
// leaves 1, and when the light comes back the gain returns to 1; with flicker avoidance at 50 or 60 Hz every
// exposure of a period or longer is a whole number of half periods of the mains.
#include "norvasrc_loops.h"
#include "norvasrc_workspace.h"

#include <algorithm>
#include <memory>

#include "platform/sim_capture.h"

using namespace norvasrc_test;

namespace {

/** The target brightness of the setup file and the half-width of the band around it where the loop rests. */
constexpr double kTarget = 0.0;
constexpr double kBracket = 0.05;
/** Frames in a row inside the band that count as settled (fewer in the sanitizer builds). */
constexpr guint kSettled = NORVA_QUICK_TESTS ? 5 : 9;
/** The most frames the loop may take to settle, in its writes: in the bright light, in the dim light, and back. */
constexpr guint kBrightLimit = 30 * kFramesPerWrite, kDimLimit = 80 * kFramesPerWrite,
                kBackLimit = 30 * kFramesPerWrite;
/** The exposure limit given to the loop, microseconds: above the chart's exposure under the bright light. */
constexpr guint kMaxTimeUs = 20000;

/**
 * Sensors of families with other Bayer orders and gain ranges, each at a small mode. Both show the same rule: the
 * sanitizer builds run the first alone.
 */
struct AeSensor {
    const char *name;
    guint mode;
};
const AeSensor kSensors[] = {
    {"OV4689_0", 0x21}, /* BGGR, gain 1 to 16 */
    {"AR330", 0x00},    /* GRBG on the parallel port, gain 1 to 16 */
};
constexpr int kDimSensors = NORVA_QUICK_TESTS ? 1 : static_cast<int>(G_N_ELEMENTS(kSensors));

bool inBand(const LoopFrame &f) { return f.hasBrightness && std::fabs(f.brightness - kTarget) < kBracket; }

/** Pulls until kSettled frames in a row lie in the band (at most `limit` frames); what came, into *frames. */
bool settle(Loop &loop, guint limit, std::vector<LoopFrame> *frames) {
    guint run = 0;
    for (guint i = 0; i < limit && run < kSettled; i++) {
        LoopFrame f;
        fail_unless(loop.pull(&f), "%s", loop.error().c_str());
        frames->push_back(f);
        run = inBand(f) ? run + 1 : 0;
    }
    return run == kSettled;
}

/** The last frames (at most 24: the check library's messages are short). */
std::string describe(const std::vector<LoopFrame> &frames) {
    std::string text;
    for (size_t i = frames.size() > 24 ? frames.size() - 24 : 0; i < frames.size(); i++) {
        const LoopFrame &f = frames[i];
        text += "\n  frame " + std::to_string(f.index) + ": brightness " + std::to_string(f.brightness) + ", " +
                std::to_string(f.exposureUs) + " us, gain " + std::to_string(f.gain);
    }
    return text;
}

/** Once in the band the loop rests: the settled frames share one exposure and gain. */
bool rests(const std::vector<LoopFrame> &frames) {
    for (size_t i = frames.size() - kSettled; i < frames.size(); i++)
        if (frames[i].exposureUs != frames.back().exposureUs || frames[i].gain != frames.back().gain)
            return false;
    return true;
}

std::string setupFile(const TempDir &dir) {
    return writeSetup(dir, NORVA_REFERENCE_SETUP,
                      "AE_TARGET_BRIGHTNESS " + std::to_string(kTarget) + "\nAE_BRACKET_SIZE " +
                          std::to_string(kBracket) + "\n");
}

GST_START_TEST(test_dim_and_back) {
    const AeSensor &s = kSensors[__i__];
    fail_unless(plugSensors(s.name));
    norva_sim::SetLightLevel(1.0);
    TempDir dir;
    Loop loop(s.name, s.mode, setupFile(dir));
    Handed<RowTime> rowTime;
    rowTime.connect(loop.src, "sensor-row-time", G_CALLBACK(RowTime::signalled));
    g_object_set(loop.src, "exposure-auto", TRUE, "exposure-auto-level", kTarget, "exposure-auto-max-time", kMaxTimeUs,
                 nullptr);
    fail_unless(loop.play(), "%s", loop.error().c_str());
    std::vector<LoopFrame> bright, dim, back;
    const bool brightSettled = settle(loop, kBrightLimit, &bright);
    // A tenth of the light, then the light again.
    norva_sim::SetLightLevel(0.1);
    loop.changed();
    const bool dimSettled = settle(loop, kDimLimit, &dim);
    norva_sim::SetLightLevel(1.0);
    loop.changed();
    const bool backSettled = settle(loop, kBackLimit, &back);
    loop.stop();

    fail_unless(brightSettled, "%s: the brightness did not settle in the band:%s", s.name, describe(bright).c_str());
    fail_unless(rests(bright), "%s: the exposure moves in the band:%s", s.name, describe(bright).c_str());
    const LoopFrame brightEnd = bright.back();
    fail_unless(brightEnd.exposureUs < kMaxTimeUs * 0.9 && brightEnd.gain < 1.05,
                "%s: the bright chart needs %u us at gain %g", s.name, brightEnd.exposureUs, brightEnd.gain);

    // In the dim light the exposure climbs to its limit, and only then does the gain rise. The sensor takes whole
    // rows, so an exposure within a row of the limit is at it.
    fail_unless(dimSettled, "%s: the brightness did not come back to the band in the dim light:%s", s.name,
                describe(dim).c_str());
    const double rowUs = rowTime->ns / 1000.0;
    fail_unless(rowUs > 0 && rowUs < kMaxTimeUs / 100.0, "rows of %g us", rowUs);
    const auto atLimit = [&](const LoopFrame &f) { return std::fabs(f.exposureUs - double(kMaxTimeUs)) <= rowUs + 1; };
    for (const LoopFrame &f : dim)
        fail_unless(f.gain < 1.02 || atLimit(f), "%s: gain %g at %u us, before the exposure limit:%s", s.name, f.gain,
                    f.exposureUs, describe(dim).c_str());
    fail_unless(rests(dim), "%s: the exposure moves in the band:%s", s.name, describe(dim).c_str());
    fail_unless(atLimit(dim.back()), "%s: settled at %u us in the dim light", s.name, dim.back().exposureUs);
    fail_unless(dim.back().gain > 1.2, "%s: settled at gain %g in a tenth of the light", s.name, dim.back().gain);

    // The light again: the gain goes back to 1 and the brightness to the band.
    fail_unless(backSettled, "%s: the brightness did not settle after the light came back:%s", s.name,
                describe(back).c_str());
    fail_unless(rests(back), "%s: the exposure moves in the band:%s", s.name, describe(back).c_str());
    fail_unless(back.back().gain < 1.02, "%s: gain %g after the light came back", s.name, back.back().gain);
    fail_unless(back.back().exposureUs < kMaxTimeUs * 0.9, "%s: %u us after the light came back", s.name,
                back.back().exposureUs);
}
GST_END_TEST;

/** Flicker avoidance: the mode of "ff-mode" and the period of the light's flicker (half the mains period). */
struct FlickerRow {
    const char *sensor;
    guint mode;
    const char *ffMode;
    double periodUs;
};
/** Frames pulled: the exposure climbs through several periods within them (25 writes of the loop). */
constexpr guint kFlickerFrames = 25 * kFramesPerWrite;
const FlickerRow kFlicker[] = {
    {"OV4689_0", 0x21, "FREE50", 1e6 / 100.0},
    {"IMX327", 0x00, "FREE60", 1e6 / 120.0},
};

GST_START_TEST(test_flicker_free) {
    const FlickerRow &row = kFlicker[__i__];
    fail_unless(plugSensors(row.sensor));
    // Dim enough that the exposure climbs through several periods, beyond a target time of about one period, where
    // the exposure is no longer held at the target time while the gain rises.
    norva_sim::SetLightLevel(0.05);
    TempDir dir;
    Loop loop(row.sensor, row.mode, setupFile(dir));
    Handed<RowTime> rowTime;
    rowTime.connect(loop.src, "sensor-row-time", G_CALLBACK(RowTime::signalled));
    g_object_set(loop.src, "exposure-auto", TRUE, "exposure-auto-level", kTarget, "exposure-auto-max-time", 40000u,
                 "exposure-auto-target-time", 10000u, nullptr);
    gst_util_set_object_arg(G_OBJECT(loop.src), "ff-mode", row.ffMode);
    fail_unless(loop.play(), "%s", loop.error().c_str());
    std::vector<LoopFrame> frames;
    const bool pulled = loop.pull(kFlickerFrames, &frames);
    loop.stop();
    fail_unless(pulled, "%s", loop.error().c_str());
    fail_unless(rowTime->ns > 0);
    // The exposure lands on the sensor's rows: a whole number of periods rounded down to a row.
    const double rowUs = rowTime->ns / 1000.0;
    std::vector<guint> onPeriods;
    for (const LoopFrame &f : frames) {
        if (f.index < 3 || f.exposureUs < row.periodUs - rowUs)
            continue; /* the sensor's own exposure before the first plan; or shorter than one period */
        const double periods = std::round(f.exposureUs / row.periodUs);
        const double off = periods * row.periodUs - f.exposureUs;
        fail_unless(off >= -1.0 && off <= rowUs + 1.0,
                    "%s %s: %u us is not a whole number of %g us periods (rows of %g us):%s", row.sensor, row.ffMode,
                    f.exposureUs, row.periodUs, rowUs, describe(frames).c_str());
        if (std::find(onPeriods.begin(), onPeriods.end(), f.exposureUs) == onPeriods.end())
            onPeriods.push_back(f.exposureUs);
    }
    fail_unless(onPeriods.size() >= 3, "%s %s: the exposure did not climb through the periods:%s", row.sensor,
                row.ffMode, describe(frames).c_str());
}
GST_END_TEST;

/** Auto exposure in the dark up to a longest exposure of the user's, longer than the mode's frame. */
struct DarkRow {
    const char *sensor;
    guint mode;
    guint maxTimeUs; /**< "exposure-auto-max-time" */
};
/** Frames pulled: the exposure reaches its longest within them. */
constexpr guint kDarkFrames = 30;
const DarkRow kDark[] = {
    {"OV4689_0", 0x21, 50000}, /* rows of 43.19 us */
    {"OV4689_0", 0x21, 41022}, /* the limit rounded up to the loop's step, 41052 us, holds a row more */
    {"IMX415", 0x0B, 50000},   /* rows of 14.81 us, gain in 0.3 dB steps */
    {"AR330", 0x00, 100000},   /* rows of 76.51 us, whose whole microseconds (76) overshot the limit */
};

/**
 * What a frame's exposure meta says the sensor applied: whole rows of `rowUs` (none to check when 0), within the frame
 * it was taken in and within "exposure-auto-max-time" (none when 0).
 */
void checkAppliedExposure(const char *name, const LoopFrame &f, double rowUs, guint maxTimeUs) {
    if (rowUs > 0) {
        // The row time signalled is in whole nanoseconds: within a nanosecond a row.
        const double rows = std::round(f.metaExposureUs / rowUs);
        fail_unless(std::fabs(double(f.metaExposureUs) - std::floor(rows * rowUs)) <= 1.0 + rows * 0.001,
                    "%s: frame %u: %" G_GUINT64_FORMAT " us is not whole rows of %g us", name, f.index,
                    f.metaExposureUs, rowUs);
    }
    fail_unless(f.metaExposureUs * 1000 <= f.durationNs,
                "%s: frame %u: %" G_GUINT64_FORMAT " us exposed in a frame of %.3f us", name, f.index, f.metaExposureUs,
                f.durationNs / 1000.0);
    if (maxTimeUs != 0)
        fail_unless(f.metaExposureUs <= maxTimeUs,
                    "%s: frame %u: %" G_GUINT64_FORMAT " us past exposure-auto-max-time=%u", name, f.index,
                    f.metaExposureUs, maxTimeUs);
}

// In the dark (no light) the exposure runs to its longest, paced at 30 frames a second: the exposure meta, what the
// sensor applied, is whole rows, within the frame it was taken in (which the sensor lengthens to it) and within
// "exposure-auto-max-time".
GST_START_TEST(test_dark_exposure_within_frame_and_limit) {
    const DarkRow &row = kDark[__i__];
    fail_unless(plugSensors(row.sensor));
    norva_sim::SetLightLevel(0.0);
    norva_sim::SetPacedFrameRate(30);
    TempDir dir;
    Loop loop(row.sensor, row.mode, setupFile(dir));
    Handed<RowTime> rowTime;
    rowTime.connect(loop.src, "sensor-row-time", G_CALLBACK(RowTime::signalled));
    g_object_set(loop.src, "exposure-auto", TRUE, "exposure-auto-level", kTarget, "exposure-auto-max-time",
                 row.maxTimeUs, nullptr);
    fail_unless(loop.play(), "%s", loop.error().c_str());
    std::vector<LoopFrame> frames;
    const bool pulled = loop.pull(kDarkFrames, &frames);
    loop.stop();
    norva_sim::SetPacedFrameRate(0);
    norva_sim::SetLightLevel(1.0);
    fail_unless(pulled, "%s", loop.error().c_str());
    const double rowUs = rowTime->ns / 1000.0;
    fail_unless(rowUs > 0);
    guint64 longest = 0;
    for (const LoopFrame &f : frames) {
        fail_unless(f.hasExposure && GST_CLOCK_TIME_IS_VALID(f.durationNs), "%s: frame %u without its exposure meta",
                    row.sensor, f.index);
        checkAppliedExposure(row.sensor, f, rowUs, row.maxTimeUs);
        longest = std::max(longest, f.metaExposureUs);
    }
    // The exposure did reach its longest: in the dark the gain rose beyond 1.
    fail_unless(frames.back().metaGain > 1.5, "%s: gain %g at %" G_GUINT64_FORMAT " us after %u frames in the dark:%s",
                row.sensor, frames.back().metaGain, frames.back().metaExposureUs, kDarkFrames,
                describe(frames).c_str());
    g_print("%s, exposure-auto-max-time %u: longest %" G_GUINT64_FORMAT " us\n", row.sensor, row.maxTimeUs, longest);
}
GST_END_TEST;

/** Auto exposure's gain limits, in dB as the properties take them, between the OV4689's sixteenths of gain. */
constexpr float kMinGainDb = 3.6938f;   /* 1.53: between 1.5 and 1.5625 */
constexpr float kMaxGainDb = 7.8539f;   /* 2.47: between 2.4375 and 2.5 */
constexpr float kWiderMaxDb = 10.1571f; /* 3.22: between 3.1875 and 3.25 */
/** The most frames each part of the gain case pulls before its gain rests on the step within its limit. */
constexpr guint kGainLimit = NORVA_QUICK_TESTS ? 120 : 200;

double linearOf(float db) { return std::pow(10.0, double(db) / 20.0); }

/** Pulls until kSettled frames in a row carry the gain `step` in their meta (at most `limit`), with their pictures. */
bool restOnGain(Loop &loop, guint limit, double step, std::vector<LoopFrame> *frames, std::vector<double> *means) {
    guint run = 0;
    for (guint i = 0; i < limit && run < kSettled; i++) {
        LoopFrame f;
        Image image;
        fail_unless(loop.pull(&f, &image), "%s", loop.error().c_str());
        frames->push_back(f);
        means->push_back(image.grey(0, 0, image.width, image.height));
        run = f.hasExposure && std::fabs(f.metaGain - step) < 1e-9 ? run + 1 : 0;
    }
    return run == kSettled;
}

/** The first frame whose meta gain lies outside [lo, hi], or -1. */
long outsideGain(const std::vector<LoopFrame> &frames, double lo, double hi) {
    for (size_t i = 0; i < frames.size(); i++)
        if (!frames[i].hasExposure || frames[i].metaGain < lo * (1 - 1e-6) || frames[i].metaGain > hi * (1 + 1e-6))
            return static_cast<long>(i);
    return -1;
}

// The gain limits hold for the gain the OV4689 applies, in sixteenths, which the exposure meta carries: with
// "exposure-auto-min-gain" and "-max-gain" between two of its steps, no frame's gain lies outside them, under a light
// that rests the gain on the least (the exposure moves first) and under one too dim for the greatest; the gain range
// signal widens the greatest while streaming. The pictures agree with the meta: frames of one meta look alike, and
// the gain taken up by the wider range brightens the picture.
GST_START_TEST(test_gain_limits_hold_for_the_applied_gain) {
    fail_unless(plugSensors("OV4689_0"));
    norva_sim::SetLightLevel(1.0);
    TempDir dir;
    Loop loop("OV4689_0", 0x21, setupFile(dir));
    g_object_set(loop.src, "exposure-auto", TRUE, "exposure-auto-level", kTarget, "exposure-auto-max-time", kMaxTimeUs,
                 "exposure-auto-min-gain", kMinGainDb, "exposure-auto-max-gain", kMaxGainDb, nullptr);
    const double lo = linearOf(kMinGainDb), hi = linearOf(kMaxGainDb), wider = linearOf(kWiderMaxDb);
    fail_unless(loop.play(), "%s", loop.error().c_str());
    std::vector<LoopFrame> least, greatest, widened;
    std::vector<double> leastMeans, greatestMeans, widenedMeans;
    const bool leastRests = restOnGain(loop, kGainLimit, 1.5625, &least, &leastMeans);
    norva_sim::SetLightLevel(0.02);
    loop.changed();
    const bool greatestRests = restOnGain(loop, kGainLimit, 2.4375, &greatest, &greatestMeans);
    g_signal_emit_by_name(loop.src, "set-exposure-auto-gain-range", kMinGainDb, kWiderMaxDb);
    loop.changed();
    const bool widenedRests = restOnGain(loop, kGainLimit, 3.1875, &widened, &widenedMeans);
    loop.stop();
    norva_sim::SetLightLevel(1.0);

    const long a = outsideGain(least, lo, hi), b = outsideGain(greatest, lo, hi), c = outsideGain(widened, lo, wider);
    fail_unless(a < 0, "frame %ld: gain %g outside %g-%g:%s", a, a < 0 ? 0 : least[a].metaGain, lo, hi,
                describe(least).c_str());
    fail_unless(b < 0, "frame %ld: gain %g outside %g-%g in the dim light:%s", b, b < 0 ? 0 : greatest[b].metaGain, lo,
                hi, describe(greatest).c_str());
    fail_unless(c < 0, "frame %ld: gain %g outside %g-%g after the range widened:%s", c,
                c < 0 ? 0 : widened[c].metaGain, lo, wider, describe(widened).c_str());
    fail_unless(leastRests, "the gain did not rest on 1.5625, the least step within the limits:%s",
                describe(least).c_str());
    fail_unless(greatestRests, "the gain did not rest on 2.4375, the greatest step within the limits:%s",
                describe(greatest).c_str());
    fail_unless(widenedRests, "the gain did not rest on 3.1875 after the range widened:%s", describe(widened).c_str());

    // The rested frames of one meta have one picture; the greater gain, with the same exposure, a brighter one.
    const auto restedPicture = [](const std::vector<LoopFrame> &frames, const std::vector<double> &means) {
        const LoopFrame &last = frames.back();
        for (size_t i = frames.size() - kSettled; i < frames.size(); i++) {
            fail_unless(frames[i].metaExposureUs == last.metaExposureUs, "the exposure moves while the gain rests");
            fail_unless(std::fabs(means[i] - means.back()) < 1.0, "frame %u: picture %g against %g of the same meta",
                        frames[i].index, means[i], means.back());
        }
        return means.back();
    };
    const double atGreatest = restedPicture(greatest, greatestMeans);
    const double atWider = restedPicture(widened, widenedMeans);
    fail_unless(greatest.back().metaExposureUs == widened.back().metaExposureUs,
                "the exposure moved from %" G_GUINT64_FORMAT " to %" G_GUINT64_FORMAT " us",
                greatest.back().metaExposureUs, widened.back().metaExposureUs);
    // The picture is the processed one, whose brightness grows far less than the gain: it is brighter all the same.
    fail_unless(atWider > atGreatest + 1.0, "gain 3.1875 shows %g, gain 2.4375 %g", atWider, atGreatest);
}
GST_END_TEST;

/** The frames the crossed-limits case pulls before and after its change. */
constexpr guint kCrossedFrames = 6;

/** Exposure limits of auto exposure that leave out the OV4689's start-up exposure (13.3 ms at its mode 0x21). */
struct FirstRow {
    const char *name;
    guint minTimeUs, maxTimeUs;
    float minGainDb;
    double pacedFps; /**< 0: on demand */
};
const FirstRow kFirst[] = {
    {"max-time below the start-up exposure", 1, 2000, 0.0f, 0},
    {"min-time above the start-up exposure", 40000, 100000, 0.0f, 0},
    {"min-gain above the start-up gain", 1, 20000, kMinGainDb, 0},
    {"min-time and min-gain above the start-up values, paced", 20000, 30000, kMinGainDb, 30},
};
/** The frames of a start checked: auto exposure has made no plan from a frame before the first is taken. */
constexpr guint kFirstFrames = 3;

// From the first frame of a start on, the exposure and the gain the sensor applies lie within auto exposure's
// limits: the sensor's start-up values are brought within them before the first frame is taken.
GST_START_TEST(test_first_frames_within_the_limits) {
    const FirstRow &row = kFirst[__i__];
    fail_unless(plugSensors("OV4689_0"));
    norva_sim::SetLightLevel(1.0);
    norva_sim::SetPacedFrameRate(row.pacedFps);
    TempDir dir;
    Loop loop("OV4689_0", 0x21, setupFile(dir));
    g_object_set(loop.src, "exposure-auto", TRUE, "exposure-auto-level", kTarget, "exposure-auto-min-time",
                 row.minTimeUs, "exposure-auto-max-time", row.maxTimeUs, "exposure-auto-min-gain", row.minGainDb,
                 nullptr);
    fail_unless(loop.play(), "%s", loop.error().c_str());
    std::vector<LoopFrame> frames;
    const bool pulled = loop.pull(kFirstFrames, &frames);
    loop.stop();
    norva_sim::SetPacedFrameRate(0);
    fail_unless(pulled, "%s: %s", row.name, loop.error().c_str());
    const double lo = linearOf(row.minGainDb);
    for (const LoopFrame &f : frames) {
        fail_unless(f.hasExposure, "%s: frame %u without its exposure meta", row.name, f.index);
        fail_unless(f.metaExposureUs >= row.minTimeUs && f.metaExposureUs <= row.maxTimeUs,
                    "%s: frame %u exposed %" G_GUINT64_FORMAT " us, outside %u-%u us", row.name, f.index,
                    f.metaExposureUs, row.minTimeUs, row.maxTimeUs);
        fail_unless(f.metaGain >= lo * (1 - 1e-6), "%s: frame %u: gain %g below %g", row.name, f.index, f.metaGain, lo);
    }
}
GST_END_TEST;

/**
 * The texts of the warnings an element posts on its bus, kept as they are posted (a pull takes the bus's other
 * messages away while it looks for an error). Declared before the element, so that it outlives every post.
 */
struct Warnings {
    std::mutex mutex;
    std::vector<std::string> texts;

    void watch(GstBus *bus) { gst_bus_set_sync_handler(bus, &Warnings::posted, this, nullptr); }
    static void unwatch(GstBus *bus) { gst_bus_set_sync_handler(bus, nullptr, nullptr, nullptr); }
    /** The texts posted since the last call. */
    std::vector<std::string> take() {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<std::string> out;
        out.swap(texts);
        return out;
    }
    static GstBusSyncReply posted(GstBus *, GstMessage *msg, gpointer data) {
        if (GST_MESSAGE_TYPE(msg) == GST_MESSAGE_WARNING) {
            GError *error = nullptr;
            gst_message_parse_warning(msg, &error, nullptr);
            Warnings *w = static_cast<Warnings *>(data);
            std::lock_guard<std::mutex> lock(w->mutex);
            w->texts.push_back(error != nullptr ? error->message : "");
            g_clear_error(&error);
        }
        return GST_BUS_PASS;
    }
};

// Limits set the wrong way round ("exposure-auto-min-time" above "exposure-auto-max-time", the gains so) are the range
// between them on every frame from the first, the smaller the minimum: under a bright light every frame's exposure
// and gain lie within it. One warning says so for each such setting, not one per frame, and again when it changes.
GST_START_TEST(test_crossed_limits_are_the_range_between_them) {
    fail_unless(plugSensors("OV4689_0"));
    norva_sim::SetLightLevel(1.0);
    TempDir dir;
    Warnings warnings;
    Loop loop("OV4689_0", 0x21, setupFile(dir));
    warnings.watch(loop.bus);
    g_object_set(loop.src, "exposure-auto", TRUE, "exposure-auto-level", kTarget, "exposure-auto-min-time", 50000u,
                 "exposure-auto-max-time", 1000u, "exposure-auto-min-gain", 20.0f, "exposure-auto-max-gain", 6.0f,
                 nullptr);
    fail_unless(loop.play(), "%s", loop.error().c_str());
    std::vector<LoopFrame> frames;
    const bool pulled = loop.pull(kCrossedFrames, &frames);
    const std::vector<std::string> first = warnings.take();
    g_object_set(loop.src, "exposure-auto-min-time", 30000u, nullptr);
    loop.changed();
    const bool pulledAgain = loop.pull(kCrossedFrames, &frames);
    loop.stop();
    Warnings::unwatch(loop.bus);
    const std::vector<std::string> second = warnings.take();
    fail_unless(pulled && pulledAgain, "%s", loop.error().c_str());
    for (size_t i = 0; i < frames.size(); i++) {
        const LoopFrame &f = frames[i];
        const guint64 longest = i < kCrossedFrames ? 50000 : 30000;
        fail_unless(f.hasExposure, "frame %u without its exposure meta", f.index);
        fail_unless(f.metaExposureUs >= 1000 && f.metaExposureUs <= longest,
                    "frame %u exposed %" G_GUINT64_FORMAT " us, outside 1000-%" G_GUINT64_FORMAT " us", f.index,
                    f.metaExposureUs, longest);
        fail_unless(f.metaGain >= 2.0 * (1 - 1e-6) && f.metaGain <= 10.0 * (1 + 1e-6),
                    "frame %u: gain %g outside 2-10 (6-20 dB)", f.index, f.metaGain);
    }
    fail_unless(first.size() == 1, "%zu warnings of the crossed limits, expected 1", first.size());
    fail_unless(first[0] == "\"exposure-auto-min-time\" 50000 is above \"exposure-auto-max-time\" 1000: auto exposure "
                            "keeps exposures from 1000 to 50000 us, the smaller limit the minimum, as "
                            "\"set-exposure-auto-time-range\" takes two. \"exposure-auto-min-gain\" 20 dB is above "
                            "\"exposure-auto-max-gain\" 6 dB: auto exposure keeps gains from 6 to 20 dB, the smaller "
                            "limit the minimum, as \"set-exposure-auto-gain-range\" takes two.",
                "the warning: %s", first[0].c_str());
    fail_unless(second.size() == 1 && second[0].rfind("\"exposure-auto-min-time\" 30000 is above", 0) == 0,
                "after the minimum time changed, %zu warnings: %s", second.size(),
                second.empty() ? "" : second[0].c_str());
}
GST_END_TEST;

/**
 * An exposure longer than the mode's frame, set by hand or reached by auto exposure in the dark under a long
 * "exposure-auto-max-time", on demand and paced, and the data generator asked for one longer than its frame.
 */
/** How the long exposures' consumer takes the frames. */
enum class Consumer {
    Syncing, /**< takes the next frame once the last one has ended on the element's clock */
    Fast,    /**< takes each frame as it comes */
    Slow, /**< paced: keeps each frame two and a half of its lengths from its arrival, and so misses the frames that end
                meanwhile */
};
struct LongRow {
    const char *name;
    const char *sensor; /**< null: the data generator */
    guint mode;
    double pacedFps;  /**< 0: on demand */
    guint exposureUs; /**< set by hand; 0: auto exposure in the dark up to `maxTimeUs` */
    guint maxTimeUs;
    Consumer consumer;
    /** The streaming thread is kept from its core now and then while it reads the element's clock (StallingClock). */
    bool stalls;
    /** Set by hand once kShortenAt frames have come: a shorter exposure, whose frames are shorter; 0: none. */
    guint laterUs;
};
/** The frame after which a row's `laterUs` is set. */
constexpr guint kShortenAt = 8;
/** Frames pulled: auto exposure reaches its longest within them. */
constexpr guint kLongFrames = 24;
const LongRow kLong[] = {
    {"OV4689 60 ms by hand, on demand", "OV4689_0", 0x21, 0, 60000, 0, Consumer::Syncing, false, 0},
    {"OV4689 60 ms by hand, paced", "OV4689_0", 0x21, 30, 60000, 0, Consumer::Syncing, false, 0},
    {"OV4689 auto up to 100 ms, on demand", "OV4689_0", 0x21, 0, 0, 100000, Consumer::Syncing, false, 0},
    {"AR330 120 ms by hand, on demand", "AR330", 0x00, 0, 120000, 0, Consumer::Syncing, false, 0},
    {"AR330 auto up to 100 ms, on demand", "AR330", 0x00, 0, 0, 100000, Consumer::Syncing, false, 0},
    {"AR330 auto up to 100 ms, paced", "AR330", 0x00, 30, 0, 100000, Consumer::Syncing, false, 0},
    {"data generator 80 ms by hand, on demand", nullptr, 0, 0, 80000, 0, Consumer::Syncing, false, 0},
    {"OV4689 100 ms by hand, on demand, pulled fast", "OV4689_0", 0x21, 0, 100000, 0, Consumer::Fast, false, 0},
    {"AR330 120 ms by hand, on demand, pulled fast", "AR330", 0x00, 0, 120000, 0, Consumer::Fast, false, 0},
    {"data generator 80 ms by hand, on demand, pulled fast", nullptr, 0, 0, 80000, 0, Consumer::Fast, false, 0},
    {"OV4689 60 ms by hand, paced, a slow consumer, a late thread", "OV4689_0", 0x21, 30, 60000, 0, Consumer::Slow,
     true, 0},
    {"AR330 auto up to 100 ms, paced, a late thread", "AR330", 0x00, 30, 0, 100000, Consumer::Syncing, true, 0},
    {"data generator 80 ms by hand, paced, a slow consumer, a late thread", nullptr, 0, 30, 80000, 0, Consumer::Slow,
     true, 0},
    {"OV4689 100 ms then 10 ms by hand, paced", "OV4689_0", 0x21, 30, 100000, 0, Consumer::Syncing, false, 10000},
};

/**
 * The system clock, whose reads on one thread (`stalled`) are now and then kept from the core: every third read there
 * returns the time and then sleeps kStallUs, as a thread preempted between two clock reads on a busy machine.
 */
struct StallingClock {
    GstSystemClock parent;
};
struct StallingClockClass {
    GstSystemClockClass parent_class;
};
G_DEFINE_TYPE(StallingClock, stalling_clock, GST_TYPE_SYSTEM_CLOCK)
constexpr gulong kStallUs = 25000;
std::atomic<GThread *> g_stalled{nullptr};
std::atomic<guint> g_stalledReads{0};
GstClockTime stallingTime(GstClock *clock) {
    const GstClockTime now = GST_CLOCK_CLASS(stalling_clock_parent_class)->get_internal_time(clock);
    if (g_thread_self() == g_stalled.load() && g_stalledReads.fetch_add(1) % 3 == 0)
        g_usleep(kStallUs);
    return now;
}
void stalling_clock_class_init(StallingClockClass *klass) { GST_CLOCK_CLASS(klass)->get_internal_time = stallingTime; }
void stalling_clock_init(StallingClock *) {}

/**
 * Every frame lasts at least its exposure, which is whole rows of the sensor, and begins no earlier than the frame
 * before it ended (buffer times: pts + duration never past the next pts), on demand under a consumer that takes the
 * frames faster than a sensor makes them too, and paced after frames missed behind a slow consumer or while the
 * streaming thread was kept from its core between its clock reads, and paced when a shorter exposure makes a frame
 * shorter than the one before it; the data generator's frames last the period of
 * its caps whatever was asked. The latency the element reports is the frames' length.
 */
GST_START_TEST(test_long_exposure_and_the_frames_length) {
    const LongRow &row = kLong[__i__];
    std::unique_ptr<Workspace> ws;
    if (row.sensor != nullptr)
        fail_unless(plugSensors(row.sensor), "%s", norva_sim::BoardEnvironmentError().c_str());
    else
        ws.reset(new Workspace());
    norva_sim::SetLightLevel(row.exposureUs == 0 ? 0.0 : 1.0);
    norva_sim::SetPacedFrameRate(row.pacedFps);
    TempDir dir;
    Loop loop(row.sensor != nullptr ? row.sensor : kDataGenerator, row.mode,
              row.sensor != nullptr ? setupFile(dir) : ws->setup);
    Handed<RowTime> rowTime;
    rowTime.connect(loop.src, "sensor-row-time", G_CALLBACK(RowTime::signalled));
    if (row.exposureUs != 0)
        g_object_set(loop.src, "exposure-auto", FALSE, "exposure-time", row.exposureUs, nullptr);
    else
        g_object_set(loop.src, "exposure-auto", TRUE, "exposure-auto-level", kTarget, "exposure-auto-max-time",
                     row.maxTimeUs, nullptr);
    // The consumer on the system clock: a syncing one, on the streaming thread before the element fetches the next
    // frame, waits for this one's end (two of its lengths at most: a frame stamped later than that fails below, never
    // hangs); a slow one keeps each frame two and a half of its lengths. A late thread: the streaming thread's clock
    // reads stall now and then, from the first frame on.
    g_stalled = nullptr;
    if (row.stalls) {
        GstClock *clock = GST_CLOCK(g_object_new(stalling_clock_get_type(), nullptr));
        gst_element_set_clock(loop.h->element, clock);
        gst_object_unref(clock);
    } else {
        gst_harness_use_systemclock(loop.h);
    }
    GstElement *src = loop.src;
    const Consumer consumer = row.consumer;
    const bool stalls = row.stalls;
    const guint laterUs = row.laterUs;
    // How far the frames' end lay ahead of the running time as they left the element, at most (the fast consumer).
    auto lead = std::make_shared<std::atomic<gint64>>(0);
    loop.onFrame = [src, consumer, stalls, laterUs, lead](LoopFrame &f) {
        if (stalls)
            g_stalled = g_thread_self();
        if (laterUs != 0 && f.index == kShortenAt)
            g_object_set(src, "exposure-time", laterUs, nullptr);
        if (!GST_CLOCK_TIME_IS_VALID(f.ptsNs) || !GST_CLOCK_TIME_IS_VALID(f.durationNs))
            return;
        if (consumer == Consumer::Fast) {
            const GstClockTime now = gst_element_get_current_running_time(src);
            if (GST_CLOCK_TIME_IS_VALID(now))
                *lead = MAX(lead->load(), static_cast<gint64>(f.ptsNs + f.durationNs) - static_cast<gint64>(now));
            return;
        }
        const GstClockTime kept = consumer == Consumer::Slow ? 5 * f.durationNs / 2 : f.durationNs;
        const gint64 deadline = g_get_monotonic_time() + static_cast<gint64>(2 * kept / 1000);
        // The slow consumer keeps the frame from its arrival: a frame that comes late on a busy machine is kept as
        // long, and the consumer stays slower than the sensor's pace.
        const GstClockTime arrived = gst_element_get_current_running_time(src);
        const GstClockTime from =
            consumer == Consumer::Slow && GST_CLOCK_TIME_IS_VALID(arrived) ? MAX(arrived, f.ptsNs) : f.ptsNs;
        for (;;) {
            const GstClockTime now = gst_element_get_current_running_time(src);
            if (!GST_CLOCK_TIME_IS_VALID(now) || now >= from + kept || g_get_monotonic_time() > deadline)
                return;
            g_usleep(static_cast<gulong>(MAX((from + kept - now) / 1000, 100)));
        }
    };
    fail_unless(loop.play(), "%s", loop.error().c_str());
    std::vector<LoopFrame> frames;
    const bool pulled = loop.pull(kLongFrames, &frames);
    GstQuery *query = gst_query_new_latency();
    const gboolean answered = gst_element_query(loop.src, query);
    GstClockTime latency = 0;
    gst_query_parse_latency(query, nullptr, &latency, nullptr);
    gst_query_unref(query);
    GstCaps *caps = gst_pad_get_current_caps(loop.h->sinkpad);
    loop.stop();
    g_stalled = nullptr;
    norva_sim::SetPacedFrameRate(0);
    norva_sim::SetLightLevel(1.0);
    fail_unless(pulled, "%s: %s", row.name, loop.error().c_str());
    fail_unless(caps != nullptr);
    gint num = 0, den = 0;
    fail_unless(gst_structure_get_fraction(gst_caps_get_structure(caps, 0), "framerate", &num, &den) && num > 0);
    gst_caps_unref(caps);
    const GstClockTime period = gst_util_uint64_scale_int(GST_SECOND, den, num);
    const double rowUs = rowTime->ns / 1000.0;

    GstClockTime longest = 0;
    bool missed = false, shortened = false;
    for (size_t i = 0; i < frames.size(); i++) {
        const LoopFrame &f = frames[i];
        fail_unless(f.hasExposure && GST_CLOCK_TIME_IS_VALID(f.durationNs) && GST_CLOCK_TIME_IS_VALID(f.ptsNs),
                    "%s: frame %u without its exposure meta or times", row.name, f.index);
        g_print("%s: frame %u: %" G_GUINT64_FORMAT " us in %.3f ms at %.3f ms\n", row.name, f.index, f.metaExposureUs,
                f.durationNs / 1e6, f.ptsNs / 1e6);
        checkAppliedExposure(row.name, f, rowUs, row.maxTimeUs);
        if (row.sensor == nullptr)
            fail_unless(f.durationNs == period, "%s: frame %u lasts %.3f ms, its caps' period %.3f ms", row.name,
                        f.index, f.durationNs / 1e6, period / 1e6);
        if (i > 0) {
            const LoopFrame &p = frames[i - 1];
            fail_unless(f.ptsNs >= p.ptsNs + p.durationNs,
                        "%s: frame %u begins at %.3f ms, before frame %u ended at %.3f ms", row.name, f.index,
                        f.ptsNs / 1e6, p.index, (p.ptsNs + p.durationNs) / 1e6);
            missed = missed || f.offset > p.offset + 1;
            shortened = shortened || f.durationNs < p.durationNs;
        }
        longest = MAX(longest, f.metaExposureUs * 1000);
    }
    if (row.consumer == Consumer::Fast)
        g_print("%s: frames ended up to %.3f ms ahead of the running time\n", row.name, *lead / 1e6);
    // Frames taken faster than a sensor makes them are stamped ahead of the running time, a lead held to a second
    // (and the frame that passed it).
    fail_unless(*lead <= static_cast<gint64>(GST_SECOND + frames.back().durationNs),
                "%s: a frame ended %.3f ms ahead of the running time", row.name, *lead / 1e6);
    if (row.laterUs != 0)
        fail_unless(shortened, "%s: no frame shorter than the one before it", row.name);
    if (row.consumer == Consumer::Slow)
        fail_unless(missed, "%s: no frame missed behind the slow consumer", row.name);
    // The sensors' rows did expose beyond the mode's frame, and the latency follows the frames' length.
    if (row.sensor != nullptr) {
        fail_unless(longest > period, "%s: no exposure beyond the frame of %.3f ms", row.name, period / 1e6);
        fail_unless(answered, "%s: no latency", row.name);
        fail_unless(latency >= frames.back().durationNs, "%s: latency %.3f ms for frames of %.3f ms", row.name,
                    latency / 1e6, frames.back().durationNs / 1e6);
    }
}
GST_END_TEST;

/** The data generator's frames: an exposure set by hand before the start, or auto exposure; on demand or paced. */
struct GeneratorRow {
    const char *name;
    double pacedFps;  /**< 0: on demand */
    guint exposureUs; /**< set by hand before the start; 0: auto exposure towards kGeneratorLevel */
};
const GeneratorRow kGenerator[] = {
    {"8 ms by hand, on demand", 0, 8000},      {"8 ms by hand, paced at 30", 30, 8000},
    {"30 ms by hand, paced at 60", 60, 30000}, {"30 ms by hand, paced at 120", 120, 30000},
    {"auto exposure, on demand", 0, 0},        {"auto exposure, paced at 30", 30, 0},
    {"auto exposure, paced at 60", 60, 0},     {"auto exposure, paced at 120", 120, 0},
};
/** Frames pulled from a start: the first ones, and auto exposure's steps from its start-up exposure. */
constexpr guint kGeneratorFrames = 10;
/** Auto exposure's target: far above the scene at the generator's start-up exposure, so that it climbs in steps. */
constexpr double kGeneratorLevel = 0.6;
/** Two pictures of one exposure differ by less than this (0 to 255): the scene's two frames, the rounding. */
constexpr double kSamePicture = 3.0;

std::string describePictures(const std::vector<LoopFrame> &frames, const std::vector<double> &means) {
    std::string text;
    for (size_t i = 0; i < frames.size(); i++)
        text += "\n  frame " + std::to_string(frames[i].index) + ": " + std::to_string(frames[i].metaExposureUs) +
                " us in " + std::to_string(frames[i].durationNs / 1000) + " us, picture " + std::to_string(means[i]);
    return text;
}

// The data generator imitates an exposure in its pictures: a frame's exposure meta is what its picture shows, from
// the first frame of a start on. An exposure set before the start is in force for the first frame; under auto
// exposure the frame whose picture changes is the one whose meta does; and the exposure lies within the frame at
// any paced rate, however long the one asked for. Frames of one meta look alike, and a longer exposure shows a
// brighter picture.
GST_START_TEST(test_generator_meta_is_its_picture) {
    const GeneratorRow &row = kGenerator[__i__];
    Workspace ws;
    norva_sim::SetPacedFrameRate(row.pacedFps);
    Warnings warnings;
    Loop loop(kDataGenerator, 0, ws.setup);
    warnings.watch(loop.bus);
    // The picture follows the exposure alone: no white balance moving it meanwhile.
    g_object_set(loop.src, "awb-enable", FALSE, nullptr);
    if (row.exposureUs != 0)
        g_object_set(loop.src, "exposure-auto", FALSE, "exposure-time", row.exposureUs, nullptr);
    else
        g_object_set(loop.src, "exposure-auto", TRUE, "exposure-auto-level", kGeneratorLevel, nullptr);
    std::vector<LoopFrame> frames;
    std::vector<double> means;
    bool pulled = loop.play();
    for (guint i = 0; pulled && i < kGeneratorFrames; i++) {
        LoopFrame f;
        Image image;
        pulled = loop.pull(&f, &image);
        if (pulled) {
            frames.push_back(f);
            means.push_back(image.grey(0, 0, image.width, image.height));
        }
    }
    const std::string error = loop.error();
    loop.stop();
    Warnings::unwatch(loop.bus);
    norva_sim::SetPacedFrameRate(0);
    fail_unless(pulled, "%s: %s", row.name, error.c_str());
    const std::string text = describePictures(frames, means);
    // An exposure by hand longer than the paced frame is held to the frame: one warning says so, as the property
    // keeps the value set.
    const bool clamped = row.exposureUs != 0 && row.pacedFps > 0 && row.exposureUs > 1e6 / row.pacedFps;
    guint said = 0;
    for (const std::string &w : warnings.take())
        said += w.find("\"exposure-time\"") != std::string::npos ? 1 : 0;
    fail_unless(said == (clamped ? 1u : 0u), "%s: %u warnings of the exposure set", row.name, said);
    guint steps = 0;
    for (size_t i = 0; i < frames.size(); i++) {
        const LoopFrame &f = frames[i];
        fail_unless(f.hasExposure, "%s: frame %u without its exposure meta", row.name, f.index);
        fail_unless(f.metaExposureUs * 1000 <= f.durationNs, "%s: frame %u exposed beyond its frame:%s", row.name,
                    f.index, text.c_str());
        // By hand, one exposure from the first frame on.
        if (row.exposureUs != 0)
            fail_unless(f.metaExposureUs == frames.front().metaExposureUs, "%s: the exposure set moved:%s", row.name,
                        text.c_str());
        for (size_t j = 0; j < i; j++) {
            const LoopFrame &e = frames[j];
            if (e.metaExposureUs == f.metaExposureUs)
                fail_unless(std::fabs(means[i] - means[j]) < kSamePicture,
                            "%s: frames %u and %u of one meta look different:%s", row.name, e.index, f.index,
                            text.c_str());
            else if (std::max(e.metaExposureUs, f.metaExposureUs) > std::min(e.metaExposureUs, f.metaExposureUs) * 1.1)
                fail_unless((means[i] > means[j]) == (f.metaExposureUs > e.metaExposureUs),
                            "%s: frames %u and %u: the longer exposure is not the brighter picture:%s", row.name,
                            e.index, f.index, text.c_str());
        }
        steps += i > 0 && f.metaExposureUs != frames[i - 1].metaExposureUs ? 1 : 0;
    }
    if (row.exposureUs == 0)
        fail_unless(steps > 0, "%s: auto exposure made no step:%s", row.name, text.c_str());
}
GST_END_TEST;

/** The OV4688 by hand at exposures within a row of each other and far apart; 0: auto exposure's first frame. */
const guint kOv4688Exposures[] = {100, 150, 195, 20000, 20050, 0};
/** The rows the OV4688 starts with, of its shortest exposure each. */
constexpr guint kOv4688StartRows = 302;

// The OV4688's exposure meta is what its picture shows: the whole rows the sensor exposes (its shortest exposure,
// "exposure-min-time", each) and the gain it applies, however the exposure set lies between two rows. Auto exposure's
// first frame is taken at the rows and gain the driver starts with, 302 rows at gain 1, as its meta says.
GST_START_TEST(test_ov4688_meta_is_its_rows) {
    const guint exposureUs = kOv4688Exposures[__i__];
    fail_unless(plugSensors("OV4688"), "%s", norva_sim::BoardEnvironmentError().c_str());
    norva_sim::SetLightLevel(1.0);
    TempDir dir;
    Loop loop("OV4688", 0x00, setupFile(dir));
    if (exposureUs != 0)
        g_object_set(loop.src, "exposure-auto", FALSE, "exposure-time", exposureUs, nullptr);
    else
        g_object_set(loop.src, "exposure-auto", TRUE, "exposure-auto-level", kTarget, nullptr);
    fail_unless(loop.play(), "%s", loop.error().c_str());
    std::vector<LoopFrame> frames;
    const bool pulled = loop.pull(exposureUs != 0 ? 3 : 1, &frames);
    norva_sim::BoardSensorView view;
    const bool viewed = norva_sim::DefaultBoardSensor("OV4688", &view);
    const guint rowUs = static_cast<guint>(doubleProperty(G_OBJECT(loop.src), "exposure-min-time"));
    loop.stop();
    fail_unless(pulled, "%u us: %s", exposureUs, loop.error().c_str());
    fail_unless(viewed && view.rowTimeUs > 0);
    // By hand the sensor holds the one exposure from the start: its registers now are those of every frame.
    const guint64 rows =
        exposureUs != 0 ? static_cast<guint64>(std::lround(view.exposureUs / view.rowTimeUs)) : kOv4688StartRows;
    const double gain = exposureUs != 0 ? view.gain : 1.0;
    for (const LoopFrame &f : frames) {
        fail_unless(f.hasExposure, "%u us: frame %u without its exposure meta", exposureUs, f.index);
        fail_unless(f.metaExposureUs == rows * rowUs && std::fabs(f.metaGain - gain) < 1e-9,
                    "%u us asked: frame %u's meta %" G_GUINT64_FORMAT " us x %g, its picture %" G_GUINT64_FORMAT
                    " rows of %u us x %g",
                    exposureUs, f.index, f.metaExposureUs, f.metaGain, rows, rowUs, gain);
    }
}
GST_END_TEST;

/** Equal limits on the OV4689_0 in its mode 0x21 (rows of 43.19 us): between two rows, and on a row's whole
    microseconds that the loop's exposure step (44 us) rounds up past. */
const guint kEqualLimits[] = {5000, 6002};
constexpr guint kEqualFrames = 8;

// Equal auto-exposure limits give one exposure, the whole rows nearest to them, on every frame from the first: in
// the light the loop would take a shorter exposure in, and in one it would take a longer in.
GST_START_TEST(test_equal_limits_give_one_exposure) {
    const guint limitUs = kEqualLimits[__i__ / 2];
    const double light = __i__ % 2 == 0 ? 1.0 : 0.05;
    fail_unless(plugSensors("OV4689_0"));
    norva_sim::SetLightLevel(light);
    TempDir dir;
    Loop loop("OV4689_0", 0x21, setupFile(dir));
    Handed<RowTime> rowTime;
    rowTime.connect(loop.src, "sensor-row-time", G_CALLBACK(RowTime::signalled));
    g_object_set(loop.src, "exposure-auto", TRUE, "exposure-auto-level", kTarget, "exposure-auto-min-time", limitUs,
                 "exposure-auto-max-time", limitUs, nullptr);
    fail_unless(loop.play(), "%s", loop.error().c_str());
    std::vector<LoopFrame> frames;
    const bool pulled = loop.pull(kEqualFrames, &frames);
    loop.stop();
    norva_sim::SetLightLevel(1.0);
    fail_unless(pulled, "%s", loop.error().c_str());
    const double rowUs = rowTime->ns / 1000.0;
    fail_unless(rowUs > 0);
    const double nearest = std::floor(std::round(limitUs / rowUs) * rowUs);
    for (const LoopFrame &f : frames) {
        fail_unless(f.hasExposure, "frame %u without its exposure meta", f.index);
        fail_unless(std::fabs(double(f.metaExposureUs) - nearest) <= 1.0,
                    "limits %u us in light %g, rows of %.3f us: frame %u exposed %" G_GUINT64_FORMAT
                    " us, not the nearest rows' %.0f us",
                    limitUs, light, rowUs, f.index, f.metaExposureUs, nearest);
    }
}
GST_END_TEST;

/**
 * Sensors whose capture restarts under a settled auto exposure: drivers whose start sequence sends the mode list's
 * own exposure and gain, and one whose start sequence sends those in force.
 */
struct RestartRow {
    const char *sensor;
    guint mode;
};
const RestartRow kRestart[] = {
    {"OV4689_0", 0x21}, /* its list's start-up exposure, 6.6 ms */
    {"S5K3P9", 0x06},   /* its list's start-up exposure, while the driver keeps its own record */
    {"OV4688", 0x00},   /* its list's start-up exposure and gain */
    {"AR330", 0x00},    /* its start sequence sends the exposure in force */
};
/** The light the restart case settles in: dim enough that the settled exposure is far from the start-up ones. */
constexpr double kRestartLight = 0.15;
/** Frames checked after the restart: the first, and those auto exposure ran on from it. */
constexpr guint kAfterRestart = 3;
/** A picture of one exposure and gain differs from another by less than this share of it (the noise, a scaling). */
constexpr double kSameRestartPicture = 0.1;

/** The mean grey of a whole picture. */
double pictureMean(const Image &image) { return image.grey(0, 0, image.width, image.height); }

// A change of the output's size restarts the capture: the frames after it are taken with the exposure and gain auto
// exposure had settled on, as their meta says, and look as the frame before the restart did. The restart posts no
// warning.
GST_START_TEST(test_restart_keeps_the_exposure) {
    const RestartRow &row = kRestart[__i__];
    fail_unless(plugSensors(row.sensor), "%s", norva_sim::BoardEnvironmentError().c_str());
    norva_sim::SetLightLevel(kRestartLight);
    TempDir dir;
    Warnings warnings;
    Loop loop(row.sensor, row.mode, setupFile(dir));
    warnings.watch(loop.bus);
    Handed<RowTime> rowTime;
    rowTime.connect(loop.src, "sensor-row-time", G_CALLBACK(RowTime::signalled));
    g_object_set(loop.src, "exposure-auto", TRUE, "exposure-auto-level", kTarget, "exposure-auto-max-time", 60000u,
                 nullptr);
    fail_unless(loop.play(), "%s", loop.error().c_str());
    std::vector<LoopFrame> settling;
    const bool settled = settle(loop, kDimLimit, &settling);
    LoopFrame before;
    Image beforeImage;
    bool pulled = settled && loop.pull(&before, &beforeImage);
    std::vector<LoopFrame> after;
    std::vector<Image> afterImages;
    if (pulled) {
        // Half the size: the capture stops, its output is set up again, and it starts again.
        const std::string caps = "video/x-raw, format=BGR, width=" + std::to_string((loop.width / 2) & ~7) +
                                 ", height=" + std::to_string((loop.height / 2) & ~7);
        gst_harness_set_sink_caps_str(loop.h, caps.c_str());
        loop.changed();
        loop.width = loop.height = 0;
    }
    for (guint i = 0; pulled && i < kAfterRestart; i++) {
        LoopFrame f;
        Image image;
        pulled = loop.pull(&f, &image);
        if (pulled) {
            after.push_back(f);
            afterImages.push_back(image);
        }
    }
    const std::string error = loop.error();
    loop.stop();
    Warnings::unwatch(loop.bus);
    norva_sim::SetLightLevel(1.0);
    fail_unless(settled, "%s: the brightness did not settle:%s", row.sensor, describe(settling).c_str());
    fail_unless(pulled, "%s: %s", row.sensor, error.c_str());
    const double rowUs = rowTime->ns / 1000.0;
    const double beforeMean = pictureMean(beforeImage);
    for (size_t i = 0; i < after.size(); i++) {
        const LoopFrame &f = after[i];
        const double mean = pictureMean(afterImages[i]);
        fail_unless(afterImages[i].width < beforeImage.width, "%s: frame %zu after the restart is not of the new size",
                    row.sensor, i);
        fail_unless(f.hasExposure, "%s: frame %zu after the restart without its exposure meta", row.sensor, i);
        // The frames are taken with what the sensor ran with, within a row where the new output's mode has
        // another row time: the scene did not change, and a settled auto exposure rests through the restart.
        fail_unless(std::fabs(double(f.metaExposureUs) - double(before.metaExposureUs)) <= rowUs + 1.0 &&
                        std::fabs(f.metaGain - before.metaGain) < 1e-6,
                    "%s: %" G_GUINT64_FORMAT " us x %g before the restart, %" G_GUINT64_FORMAT " us x %g on frame %zu "
                    "after it",
                    row.sensor, before.metaExposureUs, before.metaGain, f.metaExposureUs, f.metaGain, i);
        fail_unless(std::fabs(mean - beforeMean) < kSameRestartPicture * beforeMean,
                    "%s: picture %g before the restart (%" G_GUINT64_FORMAT
                    " us x %g), %g on frame %zu after it (%" G_GUINT64_FORMAT " us x %g)",
                    row.sensor, beforeMean, before.metaExposureUs, before.metaGain, mean, i, f.metaExposureUs,
                    f.metaGain);
    }
    const std::vector<std::string> posted = warnings.take();
    fail_unless(posted.empty(), "%s: %zu warnings, the first: %s", row.sensor, posted.size(),
                posted.empty() ? "" : posted[0].c_str());
}
GST_END_TEST;

Suite *suite() {
    Suite *s = suite_create("norvasrc_loop_exposure");
    tcase_add_loop_test(loopCase(s, "dim", kBrightLimit + kDimLimit + kBackLimit), test_dim_and_back, 0, kDimSensors);
    tcase_add_loop_test(loopCase(s, "flicker", kFlickerFrames), test_flicker_free, 0, G_N_ELEMENTS(kFlicker));
    tcase_add_loop_test(loopCase(s, "dark", kDarkFrames), test_dark_exposure_within_frame_and_limit, 0,
                        G_N_ELEMENTS(kDark));
    tcase_add_test(loopCase(s, "gain", 3 * kGainLimit), test_gain_limits_hold_for_the_applied_gain);
    tcase_add_loop_test(loopCase(s, "first", kFirstFrames), test_first_frames_within_the_limits, 0,
                        G_N_ELEMENTS(kFirst));
    tcase_add_test(loopCase(s, "crossed", 2 * kCrossedFrames), test_crossed_limits_are_the_range_between_them);
    tcase_add_loop_test(loopCase(s, "long", kLongFrames), test_long_exposure_and_the_frames_length, 0,
                        G_N_ELEMENTS(kLong));
    tcase_add_loop_test(loopCase(s, "generator", kGeneratorFrames), test_generator_meta_is_its_picture, 0,
                        G_N_ELEMENTS(kGenerator));
    tcase_add_loop_test(loopCase(s, "restart", kDimLimit + 1 + kAfterRestart), test_restart_keeps_the_exposure, 0,
                        G_N_ELEMENTS(kRestart));
    tcase_add_loop_test(loopCase(s, "ov4688", 3), test_ov4688_meta_is_its_rows, 0, G_N_ELEMENTS(kOv4688Exposures));
    tcase_add_loop_test(loopCase(s, "equal", kEqualFrames), test_equal_limits_give_one_exposure, 0,
                        2 * G_N_ELEMENTS(kEqualLimits));
    return s;
}

} // namespace

NORVASRC_LOOP_MAIN(suite, "norvasrc_loop_exposure")
