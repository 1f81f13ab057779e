/*
 * norvasrc's life between NULL and READY: the capture parameters assembled from the parameter file and the
 * properties, the main capture context built from them, and its teardown when the element goes back to NULL.
 */
#include <cmath>
#include <mutex>
#include <string>

#include "gstnorvasrc.h"
#include "ispc/DGCamera.h"
#include "ispc/Sensor.h"
#include "norvacommon/userlog.h"
#include "sys/sys_seam.h"
#include "testcontext.h"
#include "testparam.h"

#define GST_CAT_DEFAULT gst_norvasrc_debug

namespace {

/** The parameter file named by GST_NORVASRC_PARAMS_FILE, read once per process; empty when unset. */
const std::string &paramsFileName() {
    static const std::string &name = *[] {
        const char *value = g_getenv("GST_NORVASRC_PARAMS_FILE");
        return new std::string(value != nullptr ? value : "");
    }();
    return name;
}

/** a joined with ":" to b; either may be null or empty. */
std::string joinFiles(const gchar *a, const gchar *b) {
    std::string joined = a != nullptr ? a : "";
    if (b != nullptr && *b != '\0') {
        if (!joined.empty())
            joined += ":";
        joined += b;
    }
    return joined;
}

/** 20 · log10(gain), clamped to the gain properties' range 0..100 dB. */
gfloat gainToDb(double gain) {
    if (!(gain > 1.0))
        return 0.0f;
    const double db = 20.0 * std::log10(gain);
    return static_cast<gfloat>(db > 100.0 ? 100.0 : db);
}

bool isSensorFlip(QOR_UINT32 v) { return v <= GST_NORVASRC_FLIP_BOTH; }
bool isAwbAlgorithm(QOR_UINT32 v) {
    return v >= GST_NORVASRC_AWB_ALGORITHM_NORMAL && v <= GST_NORVASRC_AWB_ALGORITHM_PLANCKIAN;
}
constexpr QOR_UINT32 kAwbModeOff = 5;
bool isAwbMode(QOR_UINT32 v) { return v >= GST_NORVASRC_AWB_MODE_AVERAGE && v <= GST_NORVASRC_AWB_MODE_COMBINED; }

/**
 * Merges properties and capture parameters: a property the application set wins; otherwise, with a parameter
 * file, the file's value goes into the property; without one, the property's value goes into the parameter.
 * Called with the object lock held.
 */
void mergeParameters(GstNorvasrc *src, TEST_PARAM &param, bool file) {
    NorvasrcProperties &p = src->state->props;
    const auto set = [&](guint id) { return p.changed[id] != 0; };
    const auto wins = [&](guint id) { return set(id) || !file; };
    const guint c = p.context;

    if (wins(PROP_SENSOR) && p.sensor != nullptr) {
        TEST_PARAM::setString(param.sensorName[c], p.sensor);
        if (param.nSensors == 0)
            param.nSensors = 1;
    } else if (param.sensorName[c] != nullptr) {
        gst_norvasrc_set_sensor(src, param.sensorName[c]);
    }

    if (wins(PROP_SENSOR_MODE))
        param.sensorMode[c] = p.sensor_mode;
    else
        p.sensor_mode = param.sensorMode[c];

    if (!isSensorFlip(param.sensorFlip[c]))
        param.sensorFlip[c] = 0;
    if (wins(PROP_SENSOR_FLIP))
        param.sensorFlip[c] = static_cast<QOR_UINT32>(p.sensor_flip);
    else
        p.sensor_flip = static_cast<gint>(param.sensorFlip[c]);

    for (guint n = 0; n < kTestParamContexts; ++n) {
        const guint perContext = n == 0 ? PROP_SETUP_FILE_CTX0 : PROP_SETUP_FILE_CTX1;
        const gchar *extra = p.setup_file_ctx[n];
        if (wins(PROP_SETUP_FILE) && p.setup_file != nullptr) {
            TEST_PARAM::setString(param.setupFiles[n], joinFiles(p.setup_file, extra).c_str());
        } else if (wins(perContext) && extra != nullptr) {
            TEST_PARAM::setString(param.setupFiles[n], joinFiles(p.setup_file, extra).c_str());
        } else if (param.setupFiles[n] != nullptr) {
            gst_norvasrc_set_setup_file_ctx(src, param.setupFiles[n], n);
        }
    }

    if (wins(PROP_ALLOC_BUFFERS))
        param.nBuffers[0] = param.nBuffers[1] = p.alloc_buffers;
    else
        p.alloc_buffers = param.nBuffers[c];
    if (wins(PROP_PREENQ_BUFFERS))
        param.nPreenqBuffers[0] = param.nPreenqBuffers[1] = p.preenq_buffers;
    else
        p.preenq_buffers = param.nPreenqBuffers[c];

    if (wins(PROP_USE_DMABUF))
        param.bUseDmabuf = p.use_dmabuf != FALSE;
    else
        p.use_dmabuf = param.bUseDmabuf ? TRUE : FALSE;
    param.bMapDmabuf = p.use_mapped_dmabuf != FALSE;

    if (wins(PROP_EXPOSURE_AUTO))
        param.bControlAE[c] = p.exposure_auto != FALSE;
    else
        p.exposure_auto = param.bControlAE[c] ? TRUE : FALSE;
    if (wins(PROP_EXPOSURE_GAIN)) {
        param.sensorGain[c] = p.exposure_gain_linear;
    } else {
        p.exposure_gain_linear = param.sensorGain[c];
        p.exposure_gain = gainToDb(param.sensorGain[c]);
    }
    if (wins(PROP_EXPOSURE_TIME))
        param.sensorExposure[c] = p.exposure_time;
    else
        p.exposure_time = param.sensorExposure[c];

    QOR_UINT32 &algorithm = param.wbcAlgorithm[c];
    QOR_UINT32 &mode = param.wbcCorrectionType[c];
    if (!isAwbAlgorithm(algorithm))
        algorithm = GST_NORVASRC_AWB_ALGORITHM_NORMAL;
    if (!isAwbMode(mode) && mode != kAwbModeOff)
        mode = kAwbModeOff;
    if (set(PROP_AWB_ENABLE) || !file) {
        if (mode == kAwbModeOff)
            mode = GST_NORVASRC_AWB_MODE_AVERAGE;
    } else {
        p.awb_enable = mode != kAwbModeOff ? TRUE : FALSE;
    }
    if (wins(PROP_AWB_ALGORITHM))
        algorithm = static_cast<QOR_UINT32>(p.awb_algorithm);
    else
        p.awb_algorithm = static_cast<gint>(algorithm);
    if (wins(PROP_AWB_MODE))
        mode = p.awb_enable ? static_cast<QOR_UINT32>(p.awb_mode) : kAwbModeOff;
    else if (mode != kAwbModeOff)
        p.awb_mode = static_cast<gint>(mode);

    const guint other = c == 0 ? 1 : 0;
    param.imager[other] = param.imager[c];
    param.bNoWrite = true;
}

} // namespace

void gst_norvasrc_destroy_earlier_contexts(EarlierContexts *list) {
    while (list != nullptr) {
        EarlierContexts *next = list->next;
        // A slave context detaches its pipeline from the main context's controls: it goes first.
        delete list->slave;
        delete list->main;
        delete list;
        list = next;
    }
}

void gst_norvasrc_release_contexts(GstNorvasrc *src, gboolean force) {
    NorvasrcState *state = src->state;
    ShotPool &pool = state->pool;
    gst_norvasrc_lock_contexts(src);
    TestContext *main = state->main_context;
    TestContext *slave = state->slave_context;
    state->main_context = nullptr;
    state->slave_context = nullptr;
    state->runtime_valid = false; // new contexts get every setting
    {
        std::lock_guard<std::mutex> guard(pool.lock);
        if (pool.live > 0 && !force && (main != nullptr || slave != nullptr)) {
            // Frames downstream still show capture buffers of these contexts: the last one back destroys them.
            GST_DEBUG_OBJECT(src, "%u shots held downstream: contexts released with the last", pool.live);
            EarlierContexts *earlier = new EarlierContexts();
            earlier->main = main;
            earlier->slave = slave;
            earlier->generation = pool.generation;
            earlier->live = pool.live;
            earlier->next = pool.earlier;
            pool.earlier = earlier;
            main = slave = nullptr;
        }
        // Records still out belong to the contexts let go of (or to none when forced): the count starts again.
        ++pool.generation;
        pool.live = 0;
        pool.liveSlave = 0;
    }
    // A slave context detaches its pipeline from the main context's controls: it goes first.
    delete slave;
    delete main;
    gst_norvasrc_unlock_contexts(src);
}

gboolean gst_norvasrc_create_context(GstNorvasrc *src) {
    NorvasrcState *state = src->state;
    GST_DEBUG_OBJECT(src, "create_context");
    GST_DEBUG_OBJECT(src, "gst_norva_load_parameters");

    // Warnings and errors only (NORVA_LOG_LEVEL still wins) from before the parameter file is read, rather than
    // from the new context on: reading it may be the process's first use of the platform, which announces its choice
    // at the information level, a line the default level must not show.
    LOG_SetLevel(1);
    gst_norvasrc_release_contexts(src, TRUE);
    delete state->capture_params;
    state->capture_params = new TEST_PARAM();
    TEST_PARAM &param = *state->capture_params;

    const std::string &file = paramsFileName();
    if (!file.empty()) {
        std::string program, option = "-source", name = file;
        char *argv[] = {&program[0], &option[0], &name[0], nullptr};
        std::string failure;
        if (param.load_parameters(3, argv, &failure) > 0) {
            GST_ERROR_OBJECT(src, "Error has occurred while loading parameters\n");
            GST_ERROR_OBJECT(src, "Error has occurred while loading parameters");
            GST_ELEMENT_ERROR(src, RESOURCE, SETTINGS, ("Error has occurred while loading parameters"),
                              ("Cannot load the parameter file \"%s\". %s", file.c_str(), failure.c_str()));
            delete state->capture_params;
            state->capture_params = nullptr;
            return FALSE;
        }
    }

    GST_OBJECT_LOCK(src);
    mergeParameters(src, param, !file.empty());
    const guint c = state->props.context;
    GST_OBJECT_UNLOCK(src);

    const char *sensor = param.sensorName[c];
    // The context is filled before it is published, under the context lock that every reader takes: a proxy's
    // negotiation or an upstream event on another thread sees no context or a configured one, never one half built.
    TestContext *context = new TestContext();
    if (!context->preconfigure(param, c)) {
        GST_ERROR_OBJECT(src, "Failed to configure context %u", c);
        // The first sentence names the context and the sensor; the context's first cause follows.
        const std::string &cause = context->getFailureCause();
        gchar *detail = g_strdup_printf("Cannot set up context %u with sensor \"%s\".%s%s", c,
                                        sensor != nullptr ? sensor : "", cause.empty() ? "" : " ", cause.c_str());
        if (context->isFailureNotFound())
            GST_ELEMENT_ERROR(src, RESOURCE, NOT_FOUND, ("Failed to configure context %u", c), ("%s", detail));
        else
            GST_ELEMENT_ERROR(src, RESOURCE, SETTINGS, ("Failed to configure context %u", c), ("%s", detail));
        g_free(detail);
        delete context;
        return FALSE;
    }
    gst_norvasrc_lock_contexts(src);
    state->main_context = context;
    gst_norvasrc_unlock_contexts(src);

    const ISPC::Sensor *s = context->getSensor();
    if (s == nullptr || !(s->flFrameRate > 0.0) || !std::isfinite(s->flFrameRate)) {
        const double rate = s != nullptr ? s->flFrameRate : 0.0;
        GST_ELEMENT_ERROR(src, RESOURCE, SETTINGS,
                          ("Sensor \"%s\" reports frame rate %g.", sensor != nullptr ? sensor : "", rate),
                          ("Sensor frame rate must be positive"));
        gst_norvasrc_release_contexts(src, TRUE);
        return FALSE;
    }
    GstClockTime period = static_cast<GstClockTime>(1.0 / s->flFrameRate * 1e9);
    // The simulated device paced at a rate of its own: a data generator's frames last the paced period, a sensor's the
    // longer of its mode's frame and the paced period. The latency answered before the first frame goes by that, so
    // that it holds for an application that never asks again.
    const double paced = SEAM_IsSimulated() ? SEAM_PacedFrameRate() : 0.0;
    if (paced > 0.0 && std::isfinite(paced)) {
        const GstClockTime slot = static_cast<GstClockTime>(1e9 / paced);
        period = dynamic_cast<const ISPC::DGSensor *>(s) != nullptr ? slot : MAX(period, slot);
    }
    GST_OBJECT_LOCK(src);
    state->frame_duration = period;
    state->frame_length = state->frame_duration;
    state->frame_length_announced = state->frame_duration;
    state->frame_way.restart();
    state->frame_way_announced = 0;
    state->frame_previous_ns = 0;
    state->frame_period_seen = 0;
    state->frame_period_repeats = 0;
    GST_OBJECT_UNLOCK(src);
    GST_INFO_OBJECT(src, "Frame duration: %" G_GUINT64_FORMAT, state->frame_duration);

    GST_OBJECT_LOCK(src);
    NorvasrcProperties &p = state->props;
    p.exposure_min_gain = gainToDb(s->getMinGain());
    p.exposure_max_gain = gainToDb(s->getMaxGain());
    p.exposure_min_time = static_cast<guint>(s->getMinExposure());
    p.exposure_max_time = static_cast<guint>(s->getMaxExposure());
    GST_INFO_OBJECT(src, "Exposure gain/time limits: [%g, %g] dB, [%u, %u] us", p.exposure_min_gain,
                    p.exposure_max_gain, p.exposure_min_time, p.exposure_max_time);
    GST_OBJECT_UNLOCK(src);

    const guint64 rowTime = static_cast<guint64>(s->flTrow * 1000.0);
    GST_INFO_OBJECT(src, "Sensor row time: %" G_GUINT64_FORMAT " ns", rowTime);
    gst_norvasrc_emit_sensor_row_time(src, rowTime);

    // The stream plays on without lens shading at these temperatures; the user learns why and which file to mend.
    for (const TestContext::LensShadingGap &gap : context->getLensShadingGaps())
        GST_ELEMENT_WARNING(src, RESOURCE, OPEN_READ, ("Lens shading is off at %u K.", gap.temperature),
                            ("%s", gap.cause.c_str()));
    return TRUE;
}
