/*
 * The five per-frame metadata types of the norva source. Each type is registered once per process on first
 * use (API type, then implementation); the records own nothing, so none has a free function. Only the focus
 * value, the iris correction and the exposure follow a buffer through copies and other transforms.
 */
#include "gstnorvameta.h"

#include <string.h>

/* The histogram copy further down reads sizeof(GstNorvaHistogram) bytes from the caller's struct,
   so a layout change that moves this size from 3392 stops the build instead of shifting the copied
   fields. */
G_STATIC_ASSERT(sizeof(GstNorvaHistogram) == 3392);

/* The add functions refuse what GStreamer does not allow to carry a new record, with GLib's precondition
 * warning under the caller's name. */
static gboolean buffer_accepts_meta(GstBuffer *buffer, const gchar *function) {
    /* The type check comes first because the writability test reads the object itself. A NULL
       pointer also fails here. The warning function only logs, so the explicit return is what
       stops the call. */
    if (!GST_IS_BUFFER(buffer)) {
        g_return_if_fail_warning(G_LOG_DOMAIN, function, "GST_IS_BUFFER (buffer)");
        return FALSE;
    }
    /* Writable means that nobody else holds a reference. A buffer with two references is refused,
       since the new record would appear under the other holder too; callers run
       gst_buffer_make_writable first. */
    if (!gst_buffer_is_writable(buffer)) {
        g_return_if_fail_warning(G_LOG_DOMAIN, function, "gst_buffer_is_writable (buffer)");
        return FALSE;
    }
    /* Each add function passes its own G_STRFUNC and turns FALSE into a NULL return, so callers of
       the add functions must be ready for NULL. */
    return TRUE;
}

/* The list holds only its NULL terminator, which means no tags. Elements that read tags to decide
   whether a record survives a change of size, memory or colour find none here. */
static GType register_api(const gchar *name) {
    static const gchar *no_tags[] = {NULL};
    return gst_meta_api_type_register(name, no_tags);
}

/* Current brightness. */

GType gst_norva_current_brightness_meta_api_get_type(void) {
    static gsize type = 0;
    /* One thread gets TRUE and registers, while others arriving meanwhile wait until
       g_once_init_leave publishes the result. Zero marks "not done yet", so the published value
       must be non-zero. */
    if (g_once_init_enter(&type)) {
        GType t = register_api("GstNorvaCurrentBrightnessMetaAPI");
        g_once_init_leave(&type, t);
    }
    return (GType)type;
}

/* GStreamer calls this while attaching a record, before the caller sees it. Memory for a record
   with an init function is not promised to be zeroed, so the field is set here. Returning FALSE
   would make the attach fail. */
static gboolean gst_norva_current_brightness_meta_init(GstMeta *meta, gpointer params, GstBuffer *buffer) {
    (void)params;
    (void)buffer;
    ((GstNorvaCurrentBrightnessMeta *)meta)->brightness = 0.0f;
    return TRUE;
}

const GstMetaInfo *gst_norva_current_brightness_meta_get_info(void) {
    static const GstMetaInfo *info = NULL;
    if (g_once_init_enter(&info)) {
        /* The API type is an argument, so it is registered before the implementation that refers
           to it. The two trailing NULLs are the free and transform functions; without a transform,
           gst_buffer_copy leaves this record behind. */
        const GstMetaInfo *i = gst_meta_register(gst_norva_current_brightness_meta_api_get_type(),
                                                 "GstNorvaCurrentBrightnessMeta", sizeof(GstNorvaCurrentBrightnessMeta),
                                                 gst_norva_current_brightness_meta_init, NULL, NULL);
        g_once_init_leave(&info, i);
    }
    return info;
}

GstNorvaCurrentBrightnessMeta *gst_buffer_add_current_brightness_meta(GstBuffer *buffer, gfloat brightness) {
    if (!buffer_accepts_meta(buffer, G_STRFUNC))
        return NULL;
    /* gst_buffer_add_meta does not look for an existing record, so calling this twice on one
       buffer attaches two. To change a value, edit the record already there. */
    GstNorvaCurrentBrightnessMeta *meta = (GstNorvaCurrentBrightnessMeta *)gst_buffer_add_meta(
        buffer, gst_norva_current_brightness_meta_get_info(), NULL);
    if (meta)
        meta->brightness = brightness;
    return meta;
}

/* Brightness histogram. */

GType gst_norva_brightness_hist_meta_api_get_type(void) {
    static gsize type = 0;
    if (g_once_init_enter(&type)) {
        GType t = register_api("GstNorvaBrightnessHistMetaAPI");
        g_once_init_leave(&type, t);
    }
    return (GType)type;
}

static gboolean gst_norva_brightness_hist_meta_init(GstMeta *meta, gpointer params, GstBuffer *buffer) {
    (void)params;
    (void)buffer;
    /* Only the payload is cleared. The GstMeta header at the start of the record already holds its
       info pointer and flags by now, and zeroing the whole struct would wipe them. */
    memset(&((GstNorvaBrightnessHistMeta *)meta)->hist, 0, sizeof(GstNorvaHistogram));
    return TRUE;
}

const GstMetaInfo *gst_norva_brightness_hist_meta_get_info(void) {
    static const GstMetaInfo *info = NULL;
    if (g_once_init_enter(&info)) {
        /* As with brightness, there is no transform function, so a stage that copies a buffer and
           still needs the histogram has to add it to the copy. */
        const GstMetaInfo *i =
            gst_meta_register(gst_norva_brightness_hist_meta_api_get_type(), "GstNorvaBrightnessHistMeta",
                              sizeof(GstNorvaBrightnessHistMeta), gst_norva_brightness_hist_meta_init, NULL, NULL);
        g_once_init_leave(&info, i);
    }
    return info;
}

/* The data is copied into the record, so the caller may reuse or free its histogram once this
   returns. */
GstNorvaBrightnessHistMeta *gst_buffer_add_brightness_hist_meta(GstBuffer *buffer, const struct MC_STATS_HIS *hist) {
    if (!buffer_accepts_meta(buffer, G_STRFUNC))
        return NULL;
    GstNorvaBrightnessHistMeta *meta =
        (GstNorvaBrightnessHistMeta *)gst_buffer_add_meta(buffer, gst_norva_brightness_hist_meta_get_info(), NULL);
    /* A missing histogram leaves the zeroed record rather than reading through a null pointer. */
    if (meta && hist)
        memcpy(&meta->hist, hist, sizeof(GstNorvaHistogram));
    return meta;
}

/* Focus value. */

GType gst_focus_value_meta_api_get_type(void) {
    static gsize type = 0;
    if (g_once_init_enter(&type)) {
        GType t = register_api("GstFocusValueMetaAPI");
        g_once_init_leave(&type, t);
    }
    return (GType)type;
}

static gboolean gst_focus_value_meta_init(GstMeta *meta, gpointer params, GstBuffer *buffer) {
    (void)params;
    (void)buffer;
    ((GstFocusValueMeta *)meta)->value = 0.0f;
    return TRUE;
}

/* Runs when GStreamer carries records from one buffer to another. The kind of transform is
   ignored, so a partial copy or a scaled frame gets the same value as a full copy. */
static gboolean gst_focus_value_meta_transform(GstBuffer *dest, GstMeta *meta, GstBuffer *buffer, GQuark type,
                                               gpointer data) {
    (void)buffer;
    (void)type;
    (void)data;
    /* Going through the public add function applies the same buffer checks to dest. The info
       lookup inside it returns at once, because a record of this type can exist only after
       registration. */
    gst_buffer_add_focus_value_meta(dest, ((GstFocusValueMeta *)meta)->value);
    return TRUE;
}

const GstMetaInfo *gst_focus_value_meta_get_info(void) {
    static const GstMetaInfo *info = NULL;
    if (g_once_init_enter(&info)) {
        const GstMetaInfo *i =
            gst_meta_register(gst_focus_value_meta_api_get_type(), "GstFocusValueMeta", sizeof(GstFocusValueMeta),
                              gst_focus_value_meta_init, NULL, gst_focus_value_meta_transform);
        g_once_init_leave(&info, i);
    }
    return info;
}

GstFocusValueMeta *gst_buffer_add_focus_value_meta(GstBuffer *buffer, gfloat value) {
    if (!buffer_accepts_meta(buffer, G_STRFUNC))
        return NULL;
    GstFocusValueMeta *meta = (GstFocusValueMeta *)gst_buffer_add_meta(buffer, gst_focus_value_meta_get_info(), NULL);
    if (meta)
        meta->value = value;
    return meta;
}

/* Iris correction. */

GType gst_iris_correction_meta_api_get_type(void) {
    static gsize type = 0;
    if (g_once_init_enter(&type)) {
        GType t = register_api("GstIrisCorrectionMetaAPI");
        g_once_init_leave(&type, t);
    }
    return (GType)type;
}

static gboolean gst_iris_correction_meta_init(GstMeta *meta, gpointer params, GstBuffer *buffer) {
    (void)params;
    (void)buffer;
    ((GstIrisCorrectionMeta *)meta)->correction = 0.0;
    return TRUE;
}

static gboolean gst_iris_correction_meta_transform(GstBuffer *dest, GstMeta *meta, GstBuffer *buffer, GQuark type,
                                                   gpointer data) {
    (void)buffer;
    (void)type;
    (void)data;
    /* The stored value has already been through the zero handling in the add function, so passing
       it through again does not change it. */
    gst_buffer_add_iris_correction_meta(dest, ((GstIrisCorrectionMeta *)meta)->correction);
    return TRUE;
}

const GstMetaInfo *gst_iris_correction_meta_get_info(void) {
    static const GstMetaInfo *info = NULL;
    if (g_once_init_enter(&info)) {
        const GstMetaInfo *i = gst_meta_register(gst_iris_correction_meta_api_get_type(), "GstIrisCorrectionMeta",
                                                 sizeof(GstIrisCorrectionMeta), gst_iris_correction_meta_init, NULL,
                                                 gst_iris_correction_meta_transform);
        g_once_init_leave(&info, i);
    }
    return info;
}

GstIrisCorrectionMeta *gst_buffer_add_iris_correction_meta(GstBuffer *buffer, gdouble correction) {
    if (!buffer_accepts_meta(buffer, G_STRFUNC))
        return NULL;
    /* Negative zero compares equal to 0.0 and is replaced by positive zero. Other values are kept:
       an aperture of 2 gives about -6.02, stored as it is. NaN compares unequal and also passes
       through. */
    GstIrisCorrectionMeta *meta =
        (GstIrisCorrectionMeta *)gst_buffer_add_meta(buffer, gst_iris_correction_meta_get_info(), NULL);
    /* No correction is 0: a computed -0.0 (-20 log10 of an aperture of 1) would read and print as "-0". */
    if (meta)
        meta->correction = correction == 0.0 ? 0.0 : correction;
    return meta;
}

/* Exposure and gain of the frame. */

GType gst_norva_exposure_meta_api_get_type(void) {
    static gsize type = 0;
    if (g_once_init_enter(&type)) {
        GType t = register_api("GstNorvaExposureMetaAPI");
        g_once_init_leave(&type, t);
    }
    return (GType)type;
}

/* These defaults show only when a record is attached directly with gst_buffer_add_meta; the add
   function overwrites both fields straight away. */
static gboolean gst_norva_exposure_meta_init(GstMeta *meta, gpointer params, GstBuffer *buffer) {
    (void)params;
    (void)buffer;
    ((GstNorvaExposureMeta *)meta)->exposure = 0;
    ((GstNorvaExposureMeta *)meta)->gain = 1.0;
    return TRUE;
}

static gboolean gst_norva_exposure_meta_transform(GstBuffer *dest, GstMeta *meta, GstBuffer *buffer, GQuark type,
                                                  gpointer data) {
    (void)buffer;
    (void)type;
    (void)data;
    const GstNorvaExposureMeta *m = (const GstNorvaExposureMeta *)meta;
    /* Exposure and gain travel together, so a copied buffer never pairs one frame's exposure with
       another's gain. */
    gst_buffer_add_norva_exposure_meta(dest, m->exposure, m->gain);
    return TRUE;
}

const GstMetaInfo *gst_norva_exposure_meta_get_info(void) {
    static const GstMetaInfo *info = NULL;
    if (g_once_init_enter(&info)) {
        const GstMetaInfo *i = gst_meta_register(gst_norva_exposure_meta_api_get_type(), "GstNorvaExposureMeta",
                                                 sizeof(GstNorvaExposureMeta), gst_norva_exposure_meta_init, NULL,
                                                 gst_norva_exposure_meta_transform);
        g_once_init_leave(&info, i);
    }
    return info;
}

GstNorvaExposureMeta *gst_buffer_add_norva_exposure_meta(GstBuffer *buffer, guint64 exposure, gdouble gain) {
    if (!buffer_accepts_meta(buffer, G_STRFUNC))
        return NULL;
    GstNorvaExposureMeta *meta =
        (GstNorvaExposureMeta *)gst_buffer_add_meta(buffer, gst_norva_exposure_meta_get_info(), NULL);
    /* Both values are stored as given, with no range check or unit conversion, so readers must use
       the same units as the code that adds the record. */
    if (meta) {
        meta->exposure = exposure;
        meta->gain = gain;
    }
    return meta;
}
