#ifndef GST_NORVAMULTISRC_H
#define GST_NORVAMULTISRC_H

/*
 * The element norvamultisrc: one capture of a norvasrc fed to several branches. A bin with request pads
 * "src_%u": the first pad is served by the internal norvasrc, every further one by a norvaproxysrc taking its
 * frames from that norvasrc. Capture properties and action signals of the bin go to the internal norvasrc.
 */

#include <gst/gst.h>

#include "gstnorvasrc.h"

G_BEGIN_DECLS

#define GST_TYPE_NORVAMULTISRC (gst_norvamultisrc_get_type())
#define GST_NORVAMULTISRC(obj) (G_TYPE_CHECK_INSTANCE_CAST((obj), GST_TYPE_NORVAMULTISRC, GstNorvaMultiSrc))
#define GST_IS_NORVAMULTISRC(obj) (G_TYPE_CHECK_INSTANCE_TYPE((obj), GST_TYPE_NORVAMULTISRC))

typedef struct _GstNorvaMultiSrc {
    GstBin parent;
    GstNorvasrc *source; /**< the internal norvasrc (owned reference); in the bin while any pad exists */
    guint pads_in_use;   /**< request pads that exist now; guarded by the object lock */
    guint pad_counter;   /**< number of the next request pad and its element; never decreases */
    gint buf_mode;       /**< GstNorvasrcBufferMode given to the element of every new pad */
    /** The internal norvasrc is in the bin (it joined with a request and has not left yet); object lock. */
    gboolean source_joined;
    /**
     * The internal norvasrc is joining or leaving the bin, on the thread `mover`: a request on another thread waits
     * for source_moved before it counts pads; a request on the mover's own thread (a handler of a signal or a bus
     * message the move emits) is added to `pending` and its element attached by the mover before it settles.
     * Guarded by the object lock.
     */
    gboolean source_moving;
    GThread *mover;
    GList *pending;              /**< pads requested during a move on the mover's thread, no element yet (owned refs) */
    GstPad *attaching;           /**< the pending pad whose element the mover is attaching now; object lock */
    gboolean attaching_released; /**< the mover's own thread released `attaching` meanwhile: the mover releases it */
    /**
     * Releases under way (their pad flushing, their element stopping): the internal norvasrc leaves the bin only once
     * no pad is left and none is, so that no stop of a proxy reaches its next life. The release that brings both to 0
     * moves it. Guarded by the object lock.
     */
    guint releases;
    /**
     * Of those, the branches stopping on another thread (gst_element_call_async) than their release, which returned
     * without waiting for the pad's streaming thread: the bin's way down to READY waits for them, within a bound.
     * Guarded by the object lock.
     */
    guint branches_stopping;
    /**
     * The sequence number of the last flushing seek that flushed every branch: the same seek reaching another pad (a
     * pipeline's seek comes up through each sink) is done already. Object lock.
     */
    guint32 seek_seqnum;
    GCond source_moved;
} GstNorvaMultiSrc;

typedef struct _GstNorvaMultiSrcClass {
    GstBinClass parent_class;
    /* Class closures of the action signals: each emits the same signal on the internal norvasrc. */
    void (*set_ae_gain_range)(GstNorvaMultiSrc *multisrc, gfloat a, gfloat b);
    void (*set_ae_time_range)(GstNorvaMultiSrc *multisrc, guint a, guint b);
    void (*take_nrv_image)(GstNorvaMultiSrc *multisrc, gchar *file, gchar *save_type, guint context);
    gboolean (*set_fvalue_window)(GstNorvaMultiSrc *multisrc, gfloat left, gfloat top, gfloat right, gfloat bottom);
} GstNorvaMultiSrcClass;

GType gst_norvamultisrc_get_type(void);

G_END_DECLS

#endif /* GST_NORVAMULTISRC_H */
