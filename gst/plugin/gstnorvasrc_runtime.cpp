/*
 * What norvasrc applies to its capture contexts before each frame (white balance, image settings, flicker,
 * statistics windows, exposure), what it reads back from the control loops after each frame, and the shared
 * record "norvasrc_sensor_params" through which instances in one or several processes share exposure and gain.
 */
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <tuple>

#include <fcntl.h>
#include <pwd.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "gstnorvasrc.h"
#include "norvacommon/userlog.h"
#include "testcontext.h"
#include "testparam.h"

#define GST_CAT_DEFAULT gst_norvasrc_debug

namespace {

constexpr const char *kSensorParamsName = "/norvasrc_sensor_params";

/** 20 · log10(gain), within the gain properties' range 0..100 dB. */
gfloat gainToDb(double gain) {
    if (!(gain > 1.0))
        return 0.0f;
    const double db = 20.0 * std::log10(gain);
    return static_cast<gfloat>(db > 100.0 ? 100.0 : db);
}

/** A statistics window in pixels from normalised edges (-1 left or bottom, +1 right or top). */
struct Window {
    unsigned x, y, width, height;
};

Window pixelWindow(float left, float right, float top, float bottom, float W, float H) {
    const auto clamp = [](float v) { return v > 0.0f ? v : 0.0f; };
    const unsigned x0 = static_cast<unsigned>(clamp(left + 1.0f) * W * 0.5f);
    const unsigned x1 = static_cast<unsigned>(clamp(right + 1.0f) * W * 0.5f);
    const unsigned y0 = static_cast<unsigned>(clamp(1.0f - top) * H * 0.5f);
    const unsigned y1 = static_cast<unsigned>(clamp(1.0f - bottom) * H * 0.5f);
    return Window{x0, y0, x0 < x1 ? x1 - x0 : 0, y0 < y1 ? y1 - y0 : 0};
}

/** Whether the application set the property (its change mark). */
bool marked(const NorvasrcProperties &p, guint id) { return p.changed[id] != 0; }

/** The focus and histogram windows of the main context, from the properties; both locks held. */
void applyWindows(const NorvasrcProperties &p, TestContext *main) {
    const float W = static_cast<float>(main->getMaxImageWidth()), H = static_cast<float>(main->getMaxImageHeight());
    const gfloat *fw = p.focus_window; // bottom, left, right, top
    const Window focus = pixelWindow(fw[1], fw[2], fw[3], fw[0], W, H);
    main->setFosROI(focus.x, focus.y, focus.width, focus.height);
    const Window hist = pixelWindow(p.exposure_auto_window_left, p.exposure_auto_window_right,
                                    p.exposure_auto_window_top, p.exposure_auto_window_bottom, W, H);
    main->setHistStatROI(hist.x, hist.y, hist.width, hist.height);
}

/** One of the image settings that each context has (brightness, contrast, saturation, sharpness, denoiser). */
void applyImageSetting(TestContext *context, guint id, gfloat value) {
    switch (id) {
    case PROP_BRIGHTNESS:
        context->setBrightness(value);
        break;
    case PROP_CONTRAST:
        context->setContrast(value);
        break;
    case PROP_SATURATION:
        context->setSaturation(value);
        break;
    case PROP_SHARPNESS:
        context->setSharpness(value);
        break;
    case PROP_DENOISER_LEVEL:
        context->setDenoiserLevel(value);
        break;
    default:
        break;
    }
}

/** What the runtime settings are made of now; main context present, both locks held. */
RuntimeInputs runtimeInputs(const NorvasrcState *state) {
    const NorvasrcProperties &p = state->props;
    RuntimeInputs in;
    in.serial = p.serial;
    in.main = state->main_context;
    in.slave = state->slave_context;
    const ISPC::Sensor *sensor = state->main_context->getSensor();
    in.sensor_state = sensor != nullptr ? static_cast<int>(sensor->getState()) : -1;
    // The values read back after every frame reach the settings only with manual exposure.
    if (!p.exposure_auto) {
        in.exposure_time = p.exposure_time;
        in.exposure_gain = p.exposure_gain_linear;
    }
    std::copy(p.focus_window, p.focus_window + 4, in.focus_window.begin());
    return in;
}

/**
 * A manual "exposure-time" outside the sensor's exposures (beyond the data generator's frame at its rate, say) is
 * programmed as the nearest one it takes (`exposure`): a warning says so once for each such value and range, as the
 * property keeps the value asked for, naming what the sensor applies (`applied`: its whole rows, which may lie below
 * its shortest, as every frame's exposure meta says). The end of the range the request was brought to is named as
 * the sensor exposes it, `applied`, so that the range and the figure agree; a request the sensor exposes as asked
 * (its whole rows below the shortest it declares) is not warned of. The default 0 ("none asked") is not warned of.
 * Context lock held.
 */
void warnOfClampedExposure(GstNorvasrc *src, const ISPC::Sensor &sensor, unsigned long exposure,
                           unsigned long applied) {
    NorvasrcState *state = src->state;
    const guint asked = state->props.exposure_time;
    unsigned long lowest = sensor.getMinExposure();
    unsigned long longest = std::max(lowest, sensor.getMaxExposure());
    if (asked != exposure && exposure == lowest)
        lowest = applied;
    else if (asked != exposure && exposure == longest)
        longest = applied;
    const bool outside = asked != 0 && (asked < lowest || asked > longest);
    const std::array<unsigned long, 2> clamped = {outside ? asked : 0, outside ? applied : 0};
    if (clamped == state->exposure_clamped)
        return;
    state->exposure_clamped = clamped;
    if (clamped[0] == 0)
        return;
    char text[320];
    std::snprintf(text, sizeof text,
                  "\"exposure-time\" %u us is outside the exposures the sensor takes, %lu to %lu us: the sensor "
                  "exposes %lu us.",
                  asked, lowest, longest, applied);
    state->ae_limits_warning += (state->ae_limits_warning.empty() ? "" : " ") + std::string(text);
}

/**
 * Programs the manual exposure and gain. The exposure is brought within the sensor's limits here, as the sensor would
 * do itself: the sensor logs each value it has to correct, and this runs on every frame (exposure-time 0, the
 * default, is below every sensor's minimum). Context lock held.
 */
void writeManualExposure(GstNorvasrc *src, ISPC::Sensor &sensor) {
    const NorvasrcProperties &p = src->state->props;
    const unsigned long exposure = std::min(std::max<unsigned long>(p.exposure_time, sensor.getMinExposure()),
                                            std::max(sensor.getMinExposure(), sensor.getMaxExposure()));
    const bool set = sensor.setExposureGain(exposure, p.exposure_gain_linear) == QOR_RES_OK;
    if (!set)
        GST_WARNING_OBJECT(src, "Failed to set sensor exposure and gain");
    // The sensor's own figure once set: its whole rows, the exposure the frames' meta carries.
    warnOfClampedExposure(src, sensor, exposure, set ? sensor.getExposure() : exposure);
}

/**
 * Keeps the warning about auto exposure's limits set the wrong way round ("exposure-auto-min-time" above
 * "exposure-auto-max-time", or the gains so) for the fetch to post, when they are newly so; runs under the context
 * lock, where no message is posted.
 */
void warnOfCrossedLimits(GstNorvasrc *src) {
    NorvasrcState *state = src->state;
    const NorvasrcProperties &p = state->props;
    const bool times = p.exposure_auto_min_time > p.exposure_auto_max_time;
    const bool gains = p.exposure_auto_min_gain_linear > p.exposure_auto_max_gain_linear;
    const std::array<gfloat, 4> crossed = {
        times ? gfloat(p.exposure_auto_min_time) : 0.0f, times ? gfloat(p.exposure_auto_max_time) : 0.0f,
        gains ? p.exposure_auto_min_gain : 0.0f, gains ? p.exposure_auto_max_gain : 0.0f};
    if (crossed == state->ae_limits_crossed)
        return;
    state->ae_limits_crossed = crossed;
    std::string text;
    char part[320];
    if (times) {
        std::snprintf(part, sizeof part,
                      "\"exposure-auto-min-time\" %u is above \"exposure-auto-max-time\" %u: auto exposure keeps "
                      "exposures from %u to %u us, the smaller limit the minimum, as \"set-exposure-auto-time-range\" "
                      "takes two.",
                      p.exposure_auto_min_time, p.exposure_auto_max_time, p.exposure_auto_max_time,
                      p.exposure_auto_min_time);
        text = part;
    }
    if (gains) {
        std::snprintf(
            part, sizeof part,
            "\"exposure-auto-min-gain\" %g dB is above \"exposure-auto-max-gain\" %g dB: auto exposure "
            "keeps gains from %g to %g dB, the smaller limit the minimum, as \"set-exposure-auto-gain-range\" "
            "takes two.",
            p.exposure_auto_min_gain, p.exposure_auto_max_gain, p.exposure_auto_max_gain, p.exposure_auto_min_gain);
        text += (text.empty() ? "" : " ") + std::string(part);
    }
    if (!text.empty())
        state->ae_limits_warning += (state->ae_limits_warning.empty() ? "" : " ") + text;
}

} // namespace

void gst_norvasrc_write_exposure_now(GstNorvasrc *src) {
    NorvasrcState *state = src->state;
    gst_norvasrc_lock_contexts(src);
    TestContext *main = state->main_context;
    ISPC::Sensor *sensor = main != nullptr ? main->getSensor() : nullptr;
    // Only a capture running takes it now; a capture's start programs the exposure as it then is.
    if (!state->props.exposure_auto && sensor != nullptr && main->pCamera != nullptr &&
        main->pCamera->state == ISPC::Camera::CAM_CAPTURING && sensor->getState() == ISPC::Sensor::SENSOR_ENABLED)
        writeManualExposure(src, *sensor);
    gst_norvasrc_unlock_contexts(src);
}

void gst_norvasrc_refresh_context_runtime_unlocked(GstNorvasrc *src) {
    NorvasrcState *state = src->state;
    const NorvasrcProperties &p = state->props;
    if (state->main_context == nullptr)
        return;
    // Applied again with every frame: the slave's tone-mapping weight follows the main context's, and image
    // settings the application set hold against the light-based control's.
    const bool every = state->slave_context != nullptr || marked(p, PROP_BRIGHTNESS) || marked(p, PROP_CONTRAST) ||
                       marked(p, PROP_SATURATION) || marked(p, PROP_SHARPNESS) || marked(p, PROP_DENOISER_LEVEL) ||
                       marked(p, PROP_WDR_LEVEL);
    if (every || !state->runtime_valid || !(runtimeInputs(state) == state->runtime_applied)) {
        gst_norvasrc_configure_context_runtime_unlocked(src);
        return;
    }
    // Nothing changed: the controls keep their settings (each one set again would count as new to them, and the
    // exposure control would then correct every frame instead of holding when settled). The windows are set
    // again, since the focus control moves the focus window when it starts.
    applyWindows(p, state->main_context);
}

void gst_norvasrc_configure_context_runtime_unlocked(GstNorvasrc *src) {
    NorvasrcState *state = src->state;
    const NorvasrcProperties &p = state->props;
    TestContext *main = state->main_context;
    TestContext *slave = state->slave_context;
    if (main == nullptr)
        return;

    // White balance: the slave's is the main context's control; it gets only the manual gains.
    if (p.night_mode) {
        main->setWhiteBalanceCorrectionType(0);
    } else if (p.awb_enable) {
        main->setWhiteBalanceCorrectionType(static_cast<unsigned>(p.awb_mode));
    } else {
        main->setWhiteBalanceCorrectionType(5);
        main->setRedBalance(p.red_balance);
        main->setBlueBalance(p.blue_balance);
        if (slave != nullptr) {
            slave->setRedBalance(p.red_balance);
            slave->setBlueBalance(p.blue_balance);
        }
    }

    // Image settings: every one, its default included, when the contexts are new (so that what the properties read
    // is what the frames get from the first one), then each when its value changes. One the application set is
    // applied with every call (every frame), so that it holds against the light-based control; one it never set
    // is left to that control between changes. (Every value on every call would undo the light-based control.)
    const bool fresh =
        !state->runtime_valid || state->runtime_applied.main != main || state->runtime_applied.slave != slave;
    struct ImageSetting {
        guint id;
        gfloat value;
    };
    const ImageSetting image[] = {
        {PROP_BRIGHTNESS, p.brightness},         {PROP_CONTRAST, p.contrast},
        {PROP_SATURATION, p.saturation},         {PROP_SHARPNESS, p.sharpness},
        {PROP_DENOISER_LEVEL, p.denoiser_level},
    };
    static_assert(G_N_ELEMENTS(image) + 1 == std::tuple_size<decltype(state->image_applied)>::value,
                  "one applied value per image setting and the tone-mapping level");
    const auto due = [&](size_t i, guint id, gfloat value) {
        return fresh || marked(p, id) || !(state->image_applied[i] == value);
    };
    TestContext *const contexts[] = {main, slave};
    for (size_t i = 0; i < G_N_ELEMENTS(image); ++i) {
        if (!due(i, image[i].id, image[i].value))
            continue;
        for (TestContext *context : contexts)
            if (context != nullptr)
                applyImageSetting(context, image[i].id, image[i].value);
        state->image_applied[i] = image[i].value;
    }
    for (TestContext *context : contexts)
        if (context != nullptr)
            context->enableBlackWhiteMode(p.night_mode != FALSE);
    main->enableWDRAuto(p.wdr_auto != FALSE);
    const size_t wdr = G_N_ELEMENTS(image);
    if (due(wdr, PROP_WDR_LEVEL, p.wdr_level) || p.wdr_auto) {
        main->setWDRLevel(p.wdr_level);
        if (slave != nullptr)
            slave->setWDRLevel(main->getWDRLevel());
        state->image_applied[wdr] = p.wdr_level;
    }

    switch (p.ff_mode) {
    case GST_NORVASRC_FF_OFF:
        main->enableFlickerRejection(false, 0.0);
        break;
    case GST_NORVASRC_FF_FREE50:
        main->enableFlickerRejection(true, 100.0);
        main->enableAutoFlickerRejection(false);
        break;
    case GST_NORVASRC_FF_FREE60:
        main->enableFlickerRejection(true, 120.0);
        main->enableAutoFlickerRejection(false);
        break;
    case GST_NORVASRC_FF_AUTO:
        main->enableFlickerRejection(true, 0.0);
        main->enableAutoFlickerRejection(true);
        break;
    default:
        break;
    }

    applyWindows(p, main);

    ISPC::Sensor *sensor = main->getSensor();
    if (sensor != nullptr)
        sensor->setExposureTimeStep(p.exposure_time_step);
    main->enableAutoExposure(p.exposure_auto != FALSE);
    if (p.exposure_auto) {
        // Limits given the wrong way round are taken as the range between them, the smaller as the minimum, as the
        // range signals take two values; a warning says so once for each such setting.
        warnOfCrossedLimits(src);
        main->setAeTargetBrightness(p.exposure_auto_level);
        main->setMinAeGain(MIN(p.exposure_auto_min_gain_linear, p.exposure_auto_max_gain_linear));
        main->setMaxAeGain(MAX(p.exposure_auto_min_gain_linear, p.exposure_auto_max_gain_linear));
        if (sensor != nullptr && p.exposure_auto_priority == GST_NORVASRC_AE_PRIORITY_LOW_NOISE)
            main->setTargetAeGain(sensor->getMinGain());
        else if (sensor != nullptr && p.exposure_auto_priority == GST_NORVASRC_AE_PRIORITY_FRAME_RATE)
            main->setTargetAeGain(sensor->getMaxGain());
        else if (p.exposure_auto_priority == GST_NORVASRC_AE_PRIORITY_TARGET_GAIN)
            main->setTargetAeGain(p.exposure_auto_target_gain_linear);
        main->setMinAeExposure(MIN(p.exposure_auto_min_time, p.exposure_auto_max_time));
        main->setMaxAeExposure(MAX(p.exposure_auto_min_time, p.exposure_auto_max_time));
        main->setTargetExposureTime(p.exposure_auto_target_time);
        main->enableBlcAuto(p.blc_auto != FALSE);
        main->setBlcLevel(p.blc_level);
        main->setWavelength(p.wavelength);
        // What the sensor runs with until the first plan (its start-up values, on the first frames of a start) lies
        // within the limits just set like every plan does.
        main->holdAeWithinLimits();
    } else if (sensor != nullptr && sensor->getState() == ISPC::Sensor::SENSOR_ENABLED) {
        writeManualExposure(src, *sensor);
    }
    state->runtime_applied = runtimeInputs(state);
    state->runtime_valid = true;
}

void gst_norvasrc_read_back_unlocked(GstNorvasrc *src) {
    NorvasrcState *state = src->state;
    NorvasrcProperties &p = state->props;
    TestContext *main = state->main_context;
    if (main == nullptr)
        return;
    // Written directly, without notification: the values change every frame.
    if (p.awb_enable) {
        p.red_balance = static_cast<gfloat>(main->getRedBalance());
        p.blue_balance = static_cast<gfloat>(main->getBlueBalance());
        p.awb_measured_temperature = static_cast<gfloat>(main->getMeasuredTemperature());
    }
    const ISPC::Sensor *sensor = main->getSensor();
    if (sensor != nullptr) {
        // What a writer of the shared record publishes: the sensor's own report, never a property's value.
        const SensorParams reported{sensor->getExposure(), sensor->getGain()};
        if (reported.reported())
            state->sensor_reported = reported;
    }
    if (p.exposure_auto && sensor != nullptr) {
        const unsigned long exposure = sensor->getExposure();
        p.exposure_time = exposure > G_MAXUINT ? G_MAXUINT : static_cast<guint>(exposure);
        // Within the property's range: a gain below unity reads as 0 dB.
        const double gain = sensor->getGain();
        p.exposure_gain = gainToDb(gain);
        p.exposure_gain_linear = static_cast<gfloat>(gain);
        if (p.blc_auto)
            p.blc_level = static_cast<gfloat>(main->getBlcLevel());
        if (p.wdr_auto)
            p.wdr_level = static_cast<gfloat>(main->getWDRLevel());
    }
    p.measured_fvalue = static_cast<gfloat>(main->getAfSharpness());
}

/* ---- the shared exposure record ---- */

namespace {

// Locks on the object, past the record (a lock may lie beyond a file's end): the writer's (kSensorParamsWriterByte),
// and after it the gate, locked for writing, through which a writer takes its lock and a holder removes the name,
// one at a time, so that no writer takes its lock on an object whose name a stopping holder is removing.
constexpr off_t kWriterByte = kSensorParamsWriterByte;
constexpr off_t kGateByte = kSensorParamsWriterByte + 1;
// The gate is held for a few calls; a process stopped while it holds it is waited for this long, then gone around.
constexpr gint64 kGateWaitUs = G_TIME_SPAN_SECOND;
constexpr off_t kRecordBytes = sizeof(SensorParams);

bool setLock(int fd, short type, off_t at) {
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = at;
    lock.l_len = 1;
    return fcntl(fd, F_OFD_SETLK, &lock) == 0;
}

/** Whether another open of the object holds the writer's lock. */
bool writerAlive(int fd) {
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = kWriterByte;
    lock.l_len = 1;
    return fcntl(fd, F_OFD_GETLK, &lock) == 0 && lock.l_type != F_UNLCK;
}

/** Takes the gate, within kGateWaitUs; false when it stays taken or the object takes no lock. */
bool takeGate(int fd) {
    const gint64 deadline = g_get_monotonic_time() + kGateWaitUs;
    while (!setLock(fd, F_WRLCK, kGateByte)) {
        if ((errno != EAGAIN && errno != EACCES && errno != EINTR) || g_get_monotonic_time() >= deadline)
            return false;
        g_usleep(1000);
    }
    return true;
}

/** Whether two descriptors are open on one object. */
bool sameObject(int one, int other) {
    struct stat a {};
    struct stat b {};
    return fstat(one, &a) == 0 && fstat(other, &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

/**
 * Opens what the record's name names now with `flags` (O_CREAT | O_EXCL and `mode` to make it), never waiting: a
 * FIFO that anyone may put at the name would hold a blocking open until someone opened its other end, and with it a
 * stop or the streaming thread. The open is non-blocking and follows no link (shm_open adds O_NOFOLLOW); what it
 * opened is in `st`, and a regular object's descriptor is made blocking again. Anything else stays open as it is,
 * for the caller's checks to refuse (ownerOf, holdsRecord, sameObject). -1 with errno set when nothing is open:
 * where the open is refused (EACCES, another user's record of mode 0600), `st` holds what the name names, looked at
 * without opening it for reading or writing, and *seen says so, so that the refusal names its owner. No allocation:
 * a reader follows the name on the streaming thread.
 */
int openName(int flags, mode_t mode, struct stat &st, bool *seen = nullptr) {
    if (seen != nullptr)
        *seen = false;
    const int fd = shm_open(kSensorParamsName, flags | O_NONBLOCK, mode);
    if (fd < 0) {
        const int err = errno;
        const int path = err == EACCES && seen != nullptr ? shm_open(kSensorParamsName, O_PATH, 0) : -1;
        if (path >= 0) {
            *seen = fstat(path, &st) == 0;
            close(path);
        }
        errno = err;
        return -1;
    }
    if (fstat(fd, &st) != 0) {
        const int err = errno;
        close(fd);
        errno = err;
        return -1;
    }
    const int status = S_ISREG(st.st_mode) ? fcntl(fd, F_GETFL) : -1;
    if (status >= 0)
        (void)fcntl(fd, F_SETFL, status & ~O_NONBLOCK);
    return fd;
}

/** Whether the record's name still names the object `fd` is open on (never waiting on what is there: openName). */
bool namesObject(int fd) {
    struct stat st {};
    const int named = openName(O_RDONLY, 0, st);
    if (named < 0)
        return false;
    const bool same = sameObject(named, fd);
    close(named);
    return same;
}

/** Whether an object open on `fd` can hold the record now (another process may cut or grow it at any moment). */
bool holdsRecord(int fd, struct stat &st) {
    return fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= kRecordBytes;
}

/** What an object open on a descriptor is to this process, by its owner. */
enum class Owner { Own, Other, Unknown };

/**
 * Whether this process may share exposure through the object open on `fd` (the object it holds, not whatever its
 * name names by now): one of its own user's, or root's, or any when the process runs as root. Another user's is
 * refused: its owner could write any exposure into it, cut it, or hold its writer's lock, and this process would
 * feed it its own. An object of the process's own user that others may write is made its owner's alone again
 * (0600, as a new one is made). No allocation: a reader checks an object it follows on the streaming thread.
 */
Owner ownerOf(int fd, struct stat &st) {
    if (fstat(fd, &st) != 0)
        return Owner::Unknown;
    const uid_t me = geteuid();
    if (st.st_uid != me && st.st_uid != 0 && me != 0)
        return Owner::Other;
    if (st.st_uid == me && S_ISREG(st.st_mode) && (st.st_mode & (S_IWGRP | S_IWOTH)) != 0 &&
        fchmod(fd, S_IRUSR | S_IWUSR) == 0)
        st.st_mode = (st.st_mode & ~07777) | S_IRUSR | S_IWUSR;
    return Owner::Own;
}

/** The owner of an object, as a warning names it: "user NAME (uid N)", or "uid N" for a uid with no name. */
std::string ownerName(uid_t uid) {
    struct passwd entry {};
    struct passwd *found = nullptr;
    char names[1024];
    if (getpwuid_r(uid, &entry, names, sizeof names, &found) == 0 && found != nullptr)
        return std::string("user ") + found->pw_name + " (uid " + std::to_string(uid) + ")";
    return "uid " + std::to_string(uid);
}

/** Why another user's object is not used, naming its owner. */
std::string foreignRecord(const struct stat &st) {
    return "the shared memory object belongs to another user, " + ownerName(st.st_uid) +
           ": its exposures are not taken and this element's are not written into it";
}

/** Closes the holder's object, without touching its name. */
void closeObject(SensorParamsShm &shm) {
    if (shm.fd >= 0) {
        close(shm.fd);
        shm.fd = -1;
    }
    shm.created = shm.writer = shm.wrote = false;
}

} // namespace

bool SensorParamsShm::read(SensorParams &out) const {
    if (fd < 0) {
        QOR_LOG_ERROR("norvalib", "Shared memory object not initialized\n");
        return false;
    }
    // A read of the record's bytes through the descriptor: an object cut meanwhile gives fewer bytes, never a signal.
    SensorParams record{};
    if (pread(fd, &record, sizeof record, 0) != static_cast<ssize_t>(sizeof record))
        return false;
    out = record;
    return true;
}

bool SensorParamsShm::write(const SensorParams &in) {
    if (fd < 0) {
        QOR_LOG_ERROR("norvalib", "Shared memory object not initialized\n");
        return false;
    }
    // A cut object is not written (a write would grow it again, to a record no reader should take as whole while
    // it was cut); one cut between the check and the write grows back to the record, never a signal.
    struct stat st {};
    if (!holdsRecord(fd, st))
        return false;
    return pwrite(fd, &in, sizeof in, 0) == static_cast<ssize_t>(sizeof in);
}

void SensorParamsShm::release() {
    if (fd < 0)
        return;
    if (created || wrote) {
        // Under the gate: no writer takes its lock between the check and the removal.
        const bool gate = takeGate(fd);
        if (writer)
            setLock(fd, F_UNLCK, kWriterByte);
        if (gate && !writerAlive(fd) && namesObject(fd) && shm_unlink(kSensorParamsName) != 0)
            perror("Failed to unlink shared memory object");
        if (gate)
            setLock(fd, F_UNLCK, kGateByte);
    } else if (writer) {
        setLock(fd, F_UNLCK, kWriterByte);
    }
    created = writer = wrote = false;
    refused = true; // a frame of the stopped capture still on its way takes no lock again
}

void SensorParamsShm::finalize() {
    release();
    closeObject(*this);
}

namespace {

/**
 * Opens, creating it when there is none, the object at the record's name into `shm`; an empty string when it holds
 * the record, else why not (the holder is finalized then). An object that is there already is another process's,
 * or a user's: it is held only when it is this process's user's (or root's, ownerOf) and a shared-memory object (a
 * regular file) holding at least the record. A new object is its creator's alone (0600).
 */
std::string openSensorParams(SensorParamsShm &shm, const SensorParams &initial) {
    const auto failed = [&shm](const char *what) {
        const std::string why = std::string(what) + ": " + std::strerror(errno);
        shm.finalize();
        return why;
    };
    struct stat st {};
    shm.fd = openName(O_RDWR | O_CREAT | O_EXCL, 0600, st);
    if (shm.fd >= 0) {
        shm.created = true;
        if (ftruncate(shm.fd, kRecordBytes) != 0)
            return failed("Failed to allocate shared memory object");
    } else if (errno == EEXIST) {
        bool seen = false;
        shm.fd = openName(O_RDWR, 0600, st, &seen);
        // Another user's record, of mode 0600 as every record is made, cannot be opened: it is refused by its owner.
        if (shm.fd < 0 && seen && st.st_uid != geteuid()) {
            shm.finalize();
            return foreignRecord(st);
        }
        if (shm.fd < 0)
            return failed("Failed to open shared memory object");
    } else {
        return failed("Failed to create shared memory object");
    }
    const Owner owner = ownerOf(shm.fd, st);
    if (owner == Owner::Unknown)
        return failed("Failed to open shared memory object");
    if (owner == Owner::Other) {
        const std::string why = foreignRecord(st);
        shm.finalize();
        return why;
    }
    if (!holdsRecord(shm.fd, st)) {
        char why[160];
        std::snprintf(why, sizeof why, "Shared memory object is not a record of %zu bytes (%s of %lld bytes)",
                      sizeof(SensorParams), S_ISREG(st.st_mode) ? "an object" : "not a regular file",
                      static_cast<long long>(st.st_size));
        shm.finalize();
        return why;
    }
    // A sensor that reported nothing yet leaves the new object's zeros, which no reader takes.
    if (shm.created && initial.reported())
        shm.write(initial);
    return std::string();
}

/**
 * Makes `shm` the writer of the object at the record's name: its lock taken under the gate while the name still
 * names the object (a holder stopping meanwhile may have removed it: the name's object then, or a new one, is
 * taken), and `initial` written, so that no reader takes what an earlier writer left. An empty string, else why not.
 */
std::string becomeWriter(SensorParamsShm &shm, const SensorParams &initial) {
    for (int tries = 0; tries < 8; ++tries) {
        if (!takeGate(shm.fd))
            return std::string("Failed to lock shared memory object: ") + std::strerror(errno);
        const bool named = namesObject(shm.fd);
        if (named && !setLock(shm.fd, F_RDLCK, kWriterByte)) {
            const std::string why = std::string("Failed to lock shared memory object: ") + std::strerror(errno);
            setLock(shm.fd, F_UNLCK, kGateByte);
            return why;
        }
        setLock(shm.fd, F_UNLCK, kGateByte);
        if (named) {
            shm.writer = shm.wrote = true;
            if (initial.reported())
                shm.write(initial);
            return std::string();
        }
        closeObject(shm);
        const std::string why = openSensorParams(shm, initial);
        if (!why.empty())
            return why;
    }
    return "the shared memory object's name keeps being removed";
}

/** What a reader whose object has no writer found at the record's name. */
enum class Followed { Nothing, Taken, Foreign };

/**
 * A reader whose object has no writer takes the object its name names now, when that is another one (a writer that
 * started after this holder's object lost its name) of this process's user (ownerOf); Foreign when another user's
 * is there, its owner in `st`. Runs on the streaming thread: no allocation.
 */
Followed followName(SensorParamsShm &shm, struct stat &st) {
    bool seen = false;
    const int named = openName(O_RDWR, 0, st, &seen);
    if (named < 0)
        return seen && st.st_uid != geteuid() ? Followed::Foreign : Followed::Nothing;
    if (sameObject(named, shm.fd)) {
        close(named);
        return Followed::Nothing;
    }
    const Owner owner = ownerOf(named, st);
    if (owner != Owner::Own || !holdsRecord(named, st)) {
        close(named);
        return owner == Owner::Other ? Followed::Foreign : Followed::Nothing;
    }
    // This holder's object had no writer: whether it created it or not, the name is another's now.
    closeObject(shm);
    shm.fd = named;
    return Followed::Taken;
}

} // namespace

std::string gst_norvasrc_open_sensor_params(GstNorvasrc *src) {
    NorvasrcState *state = src->state;
    if (state->capture_params == nullptr || !state->capture_params->bSensorExposureSync)
        return std::string();
    // The record of an earlier start was given up at its stop (its lock and maybe its name): a start opens the
    // object the name names now.
    gst_norvasrc_close_sensor_params(src);
    SensorParams initial{0, 0.0};
    gst_norvasrc_lock_contexts(src);
    const ISPC::Sensor *sensor = state->main_context != nullptr ? state->main_context->getSensor() : nullptr;
    if (sensor != nullptr)
        initial = SensorParams{static_cast<guint64>(sensor->getExposure()), sensor->getGain()};
    if (!initial.reported())
        initial = SensorParams{0, 0.0};
    // A capture's writer publishes what its sensor reports from its start: nothing of an earlier capture.
    state->sensor_reported = initial;
    const bool writer = state->props.exposure_auto;
    gst_norvasrc_unlock_contexts(src);

    SensorParamsShm *shm = new SensorParamsShm();
    std::string why = openSensorParams(*shm, initial);
    // A writer holds its lock from its start, so that a reader started with it takes its record from the first frame.
    if (why.empty() && writer)
        why = becomeWriter(*shm, initial);
    if (!why.empty()) {
        shm->finalize();
        // A holder without its object would be kept, and each frame would report it (twice); one warning says it
        // all, and the element streams on without sharing exposure.
        delete shm;
        return why;
    }
    state->sensor_params = shm;
    return std::string();
}

void gst_norvasrc_warn_sensor_params(GstNorvasrc *src, const std::string &why) {
    GST_ELEMENT_WARNING(src, RESOURCE, OPEN_READ_WRITE,
                        ("Exposure is not shared: cannot use the shared memory object \"%s\"", kSensorParamsName),
                        ("%s", why.c_str()));
}

void gst_norvasrc_release_sensor_params(GstNorvasrc *src) {
    if (src->state->sensor_params != nullptr)
        src->state->sensor_params->release();
}

void gst_norvasrc_close_sensor_params(GstNorvasrc *src) {
    NorvasrcState *state = src->state;
    if (state->sensor_params != nullptr) {
        state->sensor_params->finalize();
        delete state->sensor_params;
        state->sensor_params = nullptr;
    }
}

namespace {

/** The exposures and gains the element's sensor takes now (none without a sensor); takes the context lock. */
SensorParamsRange sensorRange(GstNorvasrc *src) {
    SensorParamsRange range;
    gst_norvasrc_lock_contexts(src);
    const TestContext *main = src->state->main_context;
    const ISPC::Sensor *sensor = main != nullptr ? main->getSensor() : nullptr;
    if (sensor != nullptr) {
        // A sensor reports whole rows, which may lie below its least exposure: a writer's sensor of the same mode
        // reports no less.
        range.min_exposure = std::min(sensor->getMinExposure(), sensor->exposureOfRowsAtMost(sensor->getMinExposure()));
        range.max_exposure = sensor->getMaxExposure();
        range.min_gain = sensor->getMinGain();
        range.max_gain = sensor->getMaxGain();
    }
    gst_norvasrc_unlock_contexts(src);
    return range;
}

/**
 * The exposure and gain a reader programs, as its properties hold them: its own values, or the last ones read from
 * the record, which the reading overwrote.
 */
void programmed(GstNorvasrc *src, guint &exposure, gfloat &gain) {
    GST_OBJECT_LOCK(src);
    exposure = src->state->props.exposure_time;
    gain = src->state->props.exposure_gain_linear;
    GST_OBJECT_UNLOCK(src);
}

/** Says once for the holder's start that its record was found cut, for a reader or a writer. */
void warnOfCutRecord(GstNorvasrc *src, SensorParamsShm &shm, const char *what) {
    if (shm.cut_said)
        return;
    shm.cut_said = true;
    struct stat st {};
    const long long size = fstat(shm.fd, &st) == 0 ? static_cast<long long>(st.st_size) : -1;
    GST_ELEMENT_WARNING(
        src, RESOURCE, OPEN_READ_WRITE,
        ("Exposure is not shared: the shared memory object \"%s\" holds no whole record", kSensorParamsName),
        ("it holds %lld bytes of %zu: %s while it is so (said once for this start)", size, sizeof(SensorParams), what));
}

} // namespace

void gst_norvasrc_read_sensor_parameters(GstNorvasrc *src) {
    NorvasrcState *state = src->state;
    if (state->sensor_params == nullptr)
        return;
    GST_OBJECT_LOCK(src);
    const bool reader = !state->props.exposure_auto;
    GST_OBJECT_UNLOCK(src);
    if (!reader)
        return;
    GST_TRACE_OBJECT(src, "Synchronizing sensor exposure & gain");
    SensorParamsShm &shm = *state->sensor_params;
    if (shm.writer) { // a writer turned reader ("exposure-auto" set to false)
        setLock(shm.fd, F_UNLCK, kWriterByte);
        shm.writer = false;
    }
    // A record no writer holds is a killed writer's (or none has written it yet): its values are no exposure of
    // now. The element keeps its own and says so once, until a writer holds the record again.
    bool alive = writerAlive(shm.fd);
    if (!alive) {
        struct stat st {};
        const Followed followed = followName(shm, st);
        alive = followed == Followed::Taken && writerAlive(shm.fd);
        if (followed == Followed::Foreign && !shm.foreign_said) {
            shm.foreign_said = true;
            gst_norvasrc_warn_sensor_params(src, foreignRecord(st));
        }
    }
    if (!alive) {
        if (!shm.unshared) {
            shm.unshared = true;
            guint exposure = 0;
            gfloat gain = 0;
            programmed(src, exposure, gain);
            if (shm.took)
                GST_ELEMENT_WARNING(
                    src, RESOURCE, OPEN_READ,
                    ("Exposure is not shared: no element writes the shared memory object \"%s\"", kSensorParamsName),
                    ("the record's writer has ended: the element keeps the exposure it last read, "
                     "%u us at gain %g (\"exposure-time\", \"exposure-gain\"), until one writes it",
                     exposure, gain));
            else
                GST_ELEMENT_WARNING(
                    src, RESOURCE, OPEN_READ,
                    ("Exposure is not shared: no element writes the shared memory object \"%s\"", kSensorParamsName),
                    ("the record's writer has ended, or none has started: the element keeps its own "
                     "exposure, %u us at gain %g, until one writes it",
                     exposure, gain));
        }
        return;
    }
    shm.unshared = false;
    SensorParams params{};
    if (!shm.read(params)) {
        // Cut by another process: the element keeps the exposure it programs.
        if (shm.fd >= 0)
            warnOfCutRecord(src, shm, "the element keeps the exposure it programs");
        return;
    }
    // A fresh record (zeros: its writer's sensor reported nothing yet) is not taken, without a word.
    if (params.exposure == 0 && params.gain == 0.0)
        return;
    // The record comes from another process: what no sensor can have reported, or what this element's sensor does
    // not take, is not programmed; the element keeps what it has and says so once for this start.
    const SensorParamsRange range = sensorRange(src);
    if (!params.reported() || !range.holds(params)) {
        if (!shm.range_said) {
            shm.range_said = true;
            guint exposure = 0;
            gfloat gain = 0;
            programmed(src, exposure, gain);
            GST_ELEMENT_WARNING(
                src, RESOURCE, READ,
                ("Exposure is not shared: the shared memory object \"%s\" holds an exposure or gain the sensor does "
                 "not take",
                 kSensorParamsName),
                ("the record holds %" G_GUINT64_FORMAT " us at gain %g, the sensor takes %" G_GUINT64_FORMAT
                 " to %" G_GUINT64_FORMAT " us at gain %g to %g: the element keeps %u us at gain %g while the "
                 "record is so (said once for this start)",
                 params.exposure, params.gain, range.min_exposure, range.max_exposure, range.min_gain, range.max_gain,
                 exposure, gain));
        }
        return;
    }
    shm.took = true;
    GST_OBJECT_LOCK(src);
    state->props.exposure_time = static_cast<guint>(params.exposure);
    state->props.exposure_gain_linear = static_cast<gfloat>(params.gain);
    state->props.exposure_gain = gainToDb(params.gain);
    GST_OBJECT_UNLOCK(src);
}

void gst_norvasrc_write_sensor_parameters(GstNorvasrc *src) {
    NorvasrcState *state = src->state;
    if (state->sensor_params == nullptr)
        return;
    GST_OBJECT_LOCK(src);
    const bool writer = state->props.exposure_auto;
    // The sensor's report after the previous frame: "exposure-time" is the application's value until the first
    // read-back (0 by default), not an exposure of the sensor.
    const SensorParams params = state->sensor_reported;
    GST_OBJECT_UNLOCK(src);
    if (!writer || !params.reported())
        return;
    GST_TRACE_OBJECT(src, "Writing sensor exposure & gain to shared memory");
    SensorParamsShm &shm = *state->sensor_params;
    // A reader turned writer ("exposure-auto" set to true) takes the writer's lock first, once.
    if (!shm.writer && !shm.refused) {
        const std::string why = becomeWriter(shm, params);
        if (!why.empty()) {
            shm.refused = true; // not tried again on every frame
            GST_WARNING_OBJECT(src, "Readers may not take this element's exposure: %s", why.c_str());
        }
    }
    if (shm.fd < 0) // lost with its name while it became the writer: said above
        return;
    if (!shm.write(params))
        warnOfCutRecord(src, shm, "this element's exposures are not written into it");
}
