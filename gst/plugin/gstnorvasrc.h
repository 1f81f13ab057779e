#ifndef GST_NORVASRC_H
#define GST_NORVASRC_H

/*
 * The element norvasrc: a live source that reads processed frames from one ISP context. Its C++ state lives in
 * one record owned by the instance (created in instance init, deleted in finalize).
 */

#include <string>

#include <gst/base/gstbasesrc.h>
#include <gst/gst.h>

#include "frame_times.h"
#include "gstnorvasrc_locks.h"
#include "gstnorvasrcprops.h"
#include "gstnorvavideoinfo.h"

class TestContext;
struct TEST_PARAM;

G_BEGIN_DECLS

#define GST_TYPE_NORVASRC (gst_norvasrc_get_type())
#define GST_NORVASRC(obj) (G_TYPE_CHECK_INSTANCE_CAST((obj), GST_TYPE_NORVASRC, GstNorvasrc))
#define GST_IS_NORVASRC(obj) (G_TYPE_CHECK_INSTANCE_TYPE((obj), GST_TYPE_NORVASRC))

struct NorvasrcState;

typedef struct _GstNorvasrc {
    GstBaseSrc parent;
    NorvasrcState *state;
} GstNorvasrc;

typedef struct _GstNorvasrcClass {
    GstBaseSrcClass parent_class;
    /* Class closures of the action signals. */
    void (*set_ae_gain_range)(GstNorvasrc *src, gfloat a, gfloat b);
    void (*set_ae_time_range)(GstNorvasrc *src, guint a, guint b);
    void (*take_nrv_image)(GstNorvasrc *src, gchar *file, gchar *save_type, guint context);
    gboolean (*set_fvalue_window)(GstNorvasrc *src, gfloat left, gfloat top, gfloat right, gfloat bottom);
} GstNorvasrcClass;

GType gst_norvasrc_get_type(void);

/** A new pad template "src" with the element's output caps. */
GstPadTemplate *gst_norvasrc_pad_template(void);

/** Stores a copy of the sensor name (null allowed). The caller holds the object lock or runs unshared. */
void gst_norvasrc_set_sensor(GstNorvasrc *src, const gchar *name);
/** Stores a copy of the extra setup files of context 0 or 1 (null allowed), as gst_norvasrc_set_sensor. */
void gst_norvasrc_set_setup_file_ctx(GstNorvasrc *src, const gchar *path, guint context);

GST_DEBUG_CATEGORY_EXTERN(gst_norvasrc_debug);

G_END_DECLS

/**
 * NULL to READY: assembles the capture parameters from the parameter file and the properties and builds the main
 * capture context. FALSE after posting an error message that names the sensor or file at fault.
 */
gboolean gst_norvasrc_create_context(GstNorvasrc *src);
/**
 * The element lets go of its contexts, which then destroy the slave context, then the main one: every device,
 * buffer and sensor they held is released. Unless forced, while records of their frames are still out (a frame the
 * application keeps mapped), they leave the element as EarlierContexts and go with the last of those records; the
 * element may make new ones meanwhile. Takes the context lock; call it with no lock of the element held.
 */
void gst_norvasrc_release_contexts(GstNorvasrc *src, gboolean force);
struct EarlierContexts;
/** Destroys a list of EarlierContexts (linked through `next`); no lock of the element held. */
void gst_norvasrc_destroy_earlier_contexts(EarlierContexts *list);
/** The GstBaseSrc negotiation of the element's own pad. */
gboolean gst_norvasrc_negotiate(GstBaseSrc *base);
/**
 * Take and give back the element mutex: the only way to take it, which records the holder (and, in Debug builds,
 * checks the lock order). A frame whose last handle is dropped under the mutex goes back to the cameras once the
 * mutex is given back, never under it.
 */
void gst_norvasrc_lock_mutex(GstNorvasrc *src, NORVASRC_LOCK_SITE_PARAMS);
void gst_norvasrc_unlock_mutex(GstNorvasrc *src);
/**
 * Take and give back the context lock and the object lock, in that order. Giving back the context lock returns to
 * the cameras the frames whose last drop found it taken.
 */
void gst_norvasrc_lock_contexts(GstNorvasrc *src, NORVASRC_LOCK_SITE_PARAMS);
void gst_norvasrc_unlock_contexts(GstNorvasrc *src);
/** Gives back the context lock alone (the object lock already given back). */
void gst_norvasrc_unlock_context(GstNorvasrc *src);
/** Stops, then starts capture of the contexts; both locks are held. FALSE after logging the failure. */
gboolean gst_norvasrc_stop_capture_unlocked(GstNorvasrc *src);
gboolean gst_norvasrc_start_capture_unlocked(GstNorvasrc *src);
/** The largest int of a caps field (a value, a range or a list); G_MAXINT when there is none. */
gint gst_structure_get_int_max(GstStructure *s, const char *field);
/** The largest size of aspect ratio W:H that fits below (mw, mh), as fixation picks it. */
void gst_norvasrc_fit_size(gint W, gint H, gint mw, gint mh, gint *width, gint *height);
/** The GstBaseSrc create operation of the element's own pad: the next frame, wrapped without a copy. */
GstFlowReturn gst_norvasrc_create(GstBaseSrc *base, guint64 offset, guint size, GstBuffer **buf);

/*
 * The interface a norvaproxysrc (another source pad of the same capture) uses. `owner` is the proxy, or null for
 * the element's own pad; the element reads the owner's flushing flag, stream, buffer mode, descriptor list and
 * bounds from its GstNorvaProxySrc record.
 */
/**
 * The owner's next frame: GST_FLOW_OK with a new buffer in *buf, GST_FLOW_FLUSHING while the owner is unlocked,
 * or GST_FLOW_ERROR after posting an error message. Every frame captured while the owner streams reaches it once,
 * unless it falls so far behind that no capture buffer is free (then its oldest untaken frame is dropped).
 */
GstFlowReturn gst_norvasrc_get_buffer(GstNorvasrc *src, gpointer owner, GstBuffer **buf);
/**
 * A pad probe of the element's pad and of every proxy's pad (`owner` as for gst_norvasrc_get_buffer): drops a buffer
 * whose frame was captured before the element last resumed from PAUSED, which the base class held while the pipeline
 * paused, or before the end of the last flush of the owner's pad, which its thread held while the flush went on (a
 * flushing seek of norvamultisrc holds every branch until all have flushed). Such a frame is not a frame of now; its
 * number stays a gap in the offsets. Each pad decides alone: a frame another pad passed on before the pause or the
 * flush is not pushed here.
 */
GstPadProbeReturn gst_norvasrc_drop_stale_at_push(GstNorvasrc *src, gpointer owner, GstPadProbeInfo *info);
/**
 * The buffer the owner's create returned (gst_norvasrc_get_buffer) is pushed on the owner's pad now: the way its frame
 * took from when it was ready to here is kept, and the latency follows the usual way (a LATENCY message when it moved). Called by the
 * owner's pad probe, in its streaming thread, for each buffer it passes on; no lock held.
 */
void gst_norvasrc_buffer_pushed(GstNorvasrc *src, gpointer owner);
/**
 * The end of an unlock of the pad of `owner` (a GstNorvaProxySrc, or null: the element's own pad). While that pad's
 * element is PLAYING it is the end of a flush: no frame captured before now is pushed on that pad, as after a resume.
 * No lock held.
 */
void gst_norvasrc_flush_ended(GstNorvasrc *src, gpointer owner);
/**
 * The pipeline resumes from PAUSED: frames captured from now on are frames of now. Called by the element's own change
 * to PLAYING and, before it, by a bin whose pads of the element's frames resume first (norvamultisrc's proxies): a
 * pad that resumed before the element moved the moment would pass on a frame of the pause. Once per resume.
 */
void gst_norvasrc_resume(GstNorvasrc *src);
/**
 * The end of a flush on any of the element's pads, its own or a proxy's: the frames' times start anew with the next
 * frame. The element keeps one offset to the running time, which is the pipeline's for every branch: a flushing seek
 * of one branch starts it again for all of them, and a flush that did not only measures the same offset again.
 */
void gst_norvasrc_restart_times(GstNorvasrc *src);
/**
 * Starts the owner's frame queue before capture runs: every frame captured from then on reaches the owner, also
 * those captured while its streaming thread still negotiates or waits for PLAYING (a sink of its branch may need
 * that frame to preroll before the pipeline can play at all). Once capture runs, the queue starts with the owner's
 * first request.
 */
void gst_norvasrc_open_queue(GstNorvasrc *src, gpointer owner);
/**
 * Counts the owner as started, and starts the capture's own state with the first owner, whichever pad it serves
 * (the element's own or a proxy's): the allocator of the output memories, the exposure sharing and the frame
 * counters; a later one finds them made. The last owner's stop releases them (gst_norvasrc_stop_common); a start
 * meanwhile waits for that stop to end. FALSE, after logging why, when no allocator can be made.
 */
gboolean gst_norvasrc_start_capture(GstNorvasrc *src, gpointer owner);
/** The outputs of a context, one bit each. */
enum NorvasrcOutputUse : guint { NORVASRC_OUTPUT_DISPLAY = 1, NORVASRC_OUTPUT_ENCODER = 2 };
/**
 * For tests: a function the negotiation of every pad calls first, on the pad's streaming thread with no lock held
 * (`owner` the proxy, or the element for its own pad), so that a test can hold one pad's negotiation while another
 * pad sets the capture up. Null removes it.
 */
typedef void (*NorvasrcNegotiationHook)(GstNorvasrc *src, GstObject *owner, gpointer data);
void gst_norvasrc_set_negotiation_hook(NorvasrcNegotiationHook hook, gpointer data);
/**
 * Whether the capture's last choice of outputs gave the owner's pad other caps than it negotiated (or none): the pad
 * negotiates again before its next frame. Takes the object lock.
 */
gboolean gst_norvasrc_choice_pending(GstNorvasrc *src, gpointer owner);
/**
 * The owner's pad leaves the capture's choice of outputs (its stop, or the element's own pad released): its ask is
 * forgotten and the outputs it held are free for the next choice. Takes the object lock; the mutex may be held.
 */
void gst_norvasrc_forget_ask(GstNorvasrc *src, guintptr key);
/**
 * The owner's pad was unlinked (the "unlinked" signal of its request pad, on whatever thread unlinks it): it takes no
 * output until it is linked again. Its ask is marked not linked, it takes the next choice before its next frame, and
 * a pad that waits for an output chooses again at once. Makes no peer query; takes the object lock, then the mutex,
 * one after the other.
 */
void gst_norvasrc_pad_unlinked(GstNorvasrc *src, gpointer owner);
/**
 * The branch of the owner (null: the element's own pad) was cut off: what it keeps downstream (its sink's last frame,
 * its queue) keeps its frames but no capture buffer, as after the owner's stop. Takes the mutex.
 */
void gst_norvasrc_let_go_of_branch(GstNorvasrc *src, gpointer owner);
/**
 * The branch of the owner (null: the element's own pad) ended (an element in it returned end-of-stream): the pad takes
 * no frame until its element streams again, and what the branch keeps holds no capture buffer, as after a let-go.
 * Takes the mutex.
 */
void gst_norvasrc_branch_ended(GstNorvasrc *src, gpointer owner);
/** The owner's pad finished negotiating (or failed to): frames need no longer wait for it. */
void gst_norvasrc_negotiated(GstNorvasrc *src, gpointer owner);
/**
 * The owner's pad begins to negotiate: NorvasrcState::outputs_changed, what its choice sees of the other pads'
 * outputs; a setup it waits for is no longer deferred unless the negotiation defers it again. Takes the mutex.
 */
guint64 gst_norvasrc_negotiation_begins(GstNorvasrc *src, gpointer owner);
/**
 * The capture's choice of outputs changed (an output set up, or a pad given other caps): a pad that waits negotiates
 * again. `served`: the owner's pad got an output, and waits no longer. Takes the mutex.
 */
void gst_norvasrc_output_set_up(GstNorvasrc *src, gpointer owner, gboolean served);
/**
 * The owner's pad could not be served by the capture's choice of outputs (`context` could not be set up while other
 * pads held the main context's outputs), or is not linked (`context` < 0, no deadline): rather than fail, its
 * negotiation ends without caps, its queue is dropped, and its next frame waits until another pad sets up or gives
 * up an output, or its branch asks for new caps (a link), then negotiates again (gst_norvasrc_get_buffer). A pad that
 * cannot be served waits ten frame periods at the pace the frames come (at least ten seconds; no time runs out before
 * the capture's first frame, whose length the device tells), then the error with `detail` ends it. TRUE the first time
 * of the pad's wait: the caller posts the one warning. Takes the mutex, then the object lock.
 */
gboolean gst_norvasrc_defer_setup(GstNorvasrc *src, gpointer owner, guint64 seen, gint context,
                                  const std::string &detail);
/** Whether the owner's last negotiation deferred its setup (gst_norvasrc_defer_setup). Takes the mutex. */
gboolean gst_norvasrc_setup_deferred(GstNorvasrc *src, gpointer owner);
/**
 * Stops streaming for the owner; capture stops when no other owner streams. FALSE when capture failed to stop. An
 * owner not started in the current capture (see gst_norvasrc_end_capture) only loses its queue and its memories'
 * hold on capture buffers: its stop never reaches the contexts.
 */
gboolean gst_norvasrc_stop_common(GstNorvasrc *src, gpointer owner);
/**
 * The element goes to NULL: the capture of this life ends before its contexts go. Owners still started (a proxy
 * whose pad another thread is releasing) are waited for, within the usual bound; the capture of any left then ends
 * here, and their late stops find nothing of it (gst_norvasrc_stop_common). No lock of the element held.
 */
void gst_norvasrc_end_capture(GstNorvasrc *src);
/**
 * For an error message: TRUE when it is the base class's error naming only a failed flow and the element has posted
 * the cause of that failure since its capture started, so that the message adds nothing (norvaproxysrc drops its own
 * such error then). An error the element or one of its proxies posts of its own (a pad that cannot be served says so
 * from its own element) is noted as the cause.
 */
gboolean gst_norvasrc_cause_covers(GstNorvasrc *src, GstMessage *message);
/**
 * Answers a latency query for any pad of the capture (the element's own or a proxy's): every pad delivers the same
 * frames. FALSE, leaving the query alone, for another query or before the frame period is known.
 */
gboolean gst_norvasrc_answer_latency(GstNorvasrc *src, GstQuery *query);
/**
 * The base class's "is_seekable" of norvasrc and of norvamultisrc's proxies: a flushing seek to 0 sent to the element's
 * pad (through a pad of norvamultisrc, say) is taken as one sent to the element, starting that pad's running time
 * again at 0; the base class refuses a seek to any other position. Without it the base class refuses every seek that
 * comes by the pad. The seeking query is answered apart (gst_norvasrc_answer_seeking).
 */
gboolean gst_norvasrc_takes_seek(GstBaseSrc *base);
/**
 * Answers a seeking query for any pad of the capture (the element's own or a proxy's) as a live source does: not
 * seekable, in whatever format is asked. FALSE, leaving the query alone, for another query.
 */
gboolean gst_norvasrc_answer_seeking(GstQuery *query);
/** Whether `event` is a seek the element does not take (any but one to 0 in time), refused before the base class. */
gboolean gst_norvasrc_refuses_seek(GstEvent *event);
/**
 * The "send_event" of norvasrc and of norvamultisrc's proxies: a seek the element does not take (gst_norvasrc_refuses_seek)
 * is refused before the base class flushes or keeps it for a start; every other event goes to `parent`'s. Takes the
 * event.
 */
gboolean gst_norvasrc_send_event_unless_refused(GstElement *element, GstEvent *event, GstElementClass *parent);
/**
 * Marks the element's own pad as released by norvamultisrc while proxies still take frames from it (or as in use
 * again): a released pad neither negotiates nor fetches; its streaming thread idles until it is unlocked, so
 * that the element keeps capturing for the proxies and its unlinked pad ends nothing.
 */
void gst_norvasrc_set_own_pad_released(GstNorvasrc *src, gboolean released);
/**
 * The first step of a release of the element's own pad, made without waiting for its streaming thread: the pad counts
 * as released from now on, so that every wait of that thread (for a frame, an output, its negotiation) ends as on an
 * unlock and nothing it does then is reported as an error. gst_norvasrc_set_own_pad_released completes the release
 * once the thread has stopped.
 */
void gst_norvasrc_own_pad_releasing(GstNorvasrc *src);
/** Whether the element's own pad is released (see gst_norvasrc_set_own_pad_released). */
gboolean gst_norvasrc_own_pad_released(GstNorvasrc *src);
/**
 * Negotiates a pad's caps: records what its peer accepts, chooses the outputs of every pad of the capture from what
 * each asked, sets the capture up for that choice and starts it: the pad's fixed caps (owned by the caller), or null
 * after posting an error naming requested and offered caps. Null without an error when the pad is not linked or
 * cannot be served beside the other pads for now (gst_norvasrc_setup_deferred then says so). The other pads whose
 * caps the choice changed negotiate again before their next frame (gst_norvasrc_choice_pending). With dmabuf output
 * in event mode, a "dmabuf_event" to push after setting the caps may be stored in *event. No lock held.
 */
GstCaps *gst_norvasrc_negotiate_caps(GstNorvasrc *src, GstPad *pad, GstNorvaVideoId *id, GstEvent **event);
/**
 * A capture buffer was replaced since the pad's buffers were announced: the pad's "dmabuf-fd-list" and
 * "dmabuf-size" show the buffers of its context and output now and, when they changed, a pad in event mode
 * announces them in a new "dmabuf_event", pushed here from the pad's streaming thread before its next buffer (a
 * query goes only with a negotiation). No lock held.
 */
void gst_norvasrc_refresh_dmabufs(GstNorvasrc *src, GstPad *pad, const GstNorvaVideoId &id);
/**
 * The owner's allocation query, answered by its peer after negotiation: whether the peer reads GstVideoMeta, and
 * without it, the default layout of the negotiated format and a pool of buffers in that layout for the frames whose
 * layout differs. FALSE when that pool cannot be made.
 */
gboolean gst_norvasrc_decide_layout(GstNorvasrc *src, gpointer owner, GstQuery *query);
/** An upstream event for the element's capture; TRUE when it was consumed. */
gboolean gst_norvasrc_handle_event(GstNorvasrc *src, GstEvent *event);
/**
 * A thread that calls into the capture (a streaming thread fetching or negotiating, a thread freeing the last
 * buffer of a frame), counted while it does. Once the process exits, the exit handler makes every element's pads
 * flush and waits for the counted threads to leave before static state goes: exiting() then tells the thread to
 * leave without touching the capture.
 */
class NorvasrcCaptureCall {
public:
    NorvasrcCaptureCall();
    ~NorvasrcCaptureCall();
    NorvasrcCaptureCall(const NorvasrcCaptureCall &) = delete;
    NorvasrcCaptureCall &operator=(const NorvasrcCaptureCall &) = delete;
    bool exiting() const;
};
/** Adds an element to (or removes it from) those the exit handler wakes; instance init and finalize. */
void gst_norvasrc_track(GstNorvasrc *src, gboolean live);
/** Wakes every streaming thread that waits for a frame, a free capture buffer or buffer allocation. */
void gst_norvasrc_wake_waiters(GstNorvasrc *src);

struct CombinedShot;
/**
 * Called by the frame loop once per new frame, before any pad receives it, on the fetching thread without any
 * lock held: serves a pending image-save request.
 */
void gst_norvasrc_offer_shot_for_save(GstNorvasrc *src, const CombinedShot &shot);

/** Emits "sensor-row-time" with the row time in ns. */
void gst_norvasrc_emit_sensor_row_time(GstNorvasrc *src, guint64 row_time);
/** Applies every runtime property to the contexts; both locks are held. */
void gst_norvasrc_configure_context_runtime_unlocked(GstNorvasrc *src);
/**
 * The runtime settings before a frame: the statistics windows always (controls may move them), the rest only when
 * something they are made of changed since they were last applied; both locks are held.
 */
void gst_norvasrc_refresh_context_runtime_unlocked(GstNorvasrc *src);
/**
 * Writes a manual exposure and gain the application set ("exposure-time", "exposure-gain") to the sensor at once
 * while a capture runs, so that the first frame that begins after the set takes them, though the fetcher waits for a
 * frame begun before it. Takes the context lock; call it with no lock of the element held.
 */
void gst_norvasrc_write_exposure_now(GstNorvasrc *src);
/** Writes what the control loops decided for the last frame back into the properties; both locks are held. */
void gst_norvasrc_read_back_unlocked(GstNorvasrc *src);
/** Whether a capture buffer may be enqueued now, dropping one frame no pad took when none is; mutex held. */
gboolean gst_norvasrc_fetch_free_buffer(GstNorvasrc *src);
/** Exposure sharing: a reader copies the shared record into its exposure properties, a writer publishes them. */
void gst_norvasrc_read_sensor_parameters(GstNorvasrc *src);
void gst_norvasrc_write_sensor_parameters(GstNorvasrc *src);
/**
 * Opens (or creates) the shared exposure record when the capture parameters ask for it. Posts nothing: returns why
 * the record cannot be used (empty when it can, or is not asked for), for the caller to warn once it holds no lock.
 */
std::string gst_norvasrc_open_sensor_params(GstNorvasrc *src);
/** The warning that exposure is not shared, for a reason from gst_norvasrc_open_sensor_params. */
void gst_norvasrc_warn_sensor_params(GstNorvasrc *src, const std::string &why);
/** Closes the shared exposure record, its name removed as at a release. */
void gst_norvasrc_close_sensor_params(GstNorvasrc *src);
/** At the capture's stop: the writer's lock given up, and the record's name removed when no writer is left. */
void gst_norvasrc_release_sensor_params(GstNorvasrc *src);
/**
 * For tests: the next frame fetched goes to no pad; it is kept as the one frame of a pad's queue that nothing else
 * holds, which the next negotiation that drops the queued frames drops with them (the capture's stop drops it too).
 */
void gst_norvasrc_keep_next_frame(GstNorvasrc *src);
/** Prepares the frame loop's caches (instance init). */
void gst_norvasrc_frames_init(GstNorvasrc *src);
/** Drops every queued and indexed shot and the frame loop's caches (finalize). */
void gst_norvasrc_frames_clear(GstNorvasrc *src);

enum NorvasrcSignal { SIGNAL_IMAGE_READY = 0, SIGNAL_SENSOR_ROW_TIME = 1, SIGNAL_LAST };

#include "gstnorvasrc_shots.h"

/**
 * Frames taken out of the queues under the mutex are dropped without it: `frames` is marked leaving while the
 * mutex is held (gst_norvasrc_frames_leaving), then dropped by gst_norvasrc_drop_frames once it is given back. In
 * between they count as holding their capture buffers, so that no fetch takes those buffers for free ones.
 */
void gst_norvasrc_frames_leaving(GstNorvasrc *src, const ShotQueue &frames);
void gst_norvasrc_drop_frames(GstNorvasrc *src, ShotQueue &frames);

/**
 * What the runtime settings were last made of, besides the property values that the store's serial counts: the
 * contexts they went to, the sensor's state, and the values that reach the store without it.
 */
struct RuntimeInputs {
    guint64 serial = 0;
    const TestContext *main = nullptr;
    const TestContext *slave = nullptr;
    int sensor_state = -1;
    guint exposure_time = 0;     /**< with manual exposure: the shared exposure record writes it */
    gfloat exposure_gain = 0.0f; /**< the same */
    std::array<gfloat, 4> focus_window{};

    bool operator==(const RuntimeInputs &o) const {
        return serial == o.serial && main == o.main && slave == o.slave && sensor_state == o.sensor_state &&
               exposure_time == o.exposure_time && exposure_gain == o.exposure_gain && focus_window == o.focus_window;
    }
};

/** Frames a start of the capture makes cold: the first, and the one whose slot ends while the first is made. */
constexpr guint kColdStartFrames = 2;

/** The C++ state of one element. */
struct NorvasrcState {
    GstNorvaVideoId video_id; /**< the element's own pad */
    guint64 shot_counter = 0; /**< number of the next frame; written under both locks (at start, before any
                                   fetch, under the object lock), read under either */
    guint64 fresh_from = 0;   /**< first frame of the current output configuration; guarded by the object lock */
    GstAllocator *allocator = nullptr;
    guint event_seqnum = 0; /**< "seq-num" of the next "dmabuf_event"; guarded by the object lock */
    /* Capture buffers replaced so far (atomic; incremented under the context lock), and how many of those the
       element's own pad knows of (its descriptor list and announcement). */
    gint dmabufs_replaced = 0;
    gint dmabufs_known = 0;
    gint fetching = 0; /**< a streaming thread is fetching a frame; guarded by the mutex */
    /* Threads waiting for a queue to fill and for a shot to be released; guarded by the mutex. The wake-ups of
       every frame are skipped when no thread waits: each costs a system call. */
    gint queue_waiters = 0;
    gint release_waiters = 0;
    gint flushing = 0;     /**< the element's own pad is unlocked (atomic) */
    gint cause_posted = 0; /**< the element posted an error of its own since the capture started (atomic) */
    /** The cause of the last "Cannot start capture" error posted in this capture, which the other pads failing on
        it do not post again; guarded by the object lock, cleared when a capture starts or an output is set up */
    std::string start_failure_posted;
    gint released = 0;     /**< norvamultisrc released the element's own pad; proxies still stream (atomic) */
    gint keep_next = 0;    /**< gst_norvasrc_keep_next_frame() asked for the next frame (atomic) */
    ShotHandle kept_frame; /**< the frame it kept; guarded by the mutex */

    /* Pending image-save request. */
    gboolean save_pending = FALSE;
    guint save_context = 0;
    gchar *save_file = nullptr;
    gchar *save_type = nullptr;

    NorvasrcProperties props;
    RuntimeInputs runtime_applied; /**< guarded by the object lock */
    bool runtime_valid = false;    /**< runtime_applied describes the contexts' settings; object lock */
    /** The image settings last applied (brightness, contrast, saturation, sharpness, denoiser and tone-mapping
        levels); meaningful while runtime_valid; object lock */
    std::array<gfloat, 6> image_applied{};
    /** Auto exposure's limits last found the wrong way round (minimum time, maximum time, minimum gain, maximum gain
        in dB; all 0 while none is), so that each such setting is warned of once; context lock */
    std::array<gfloat, 4> ae_limits_crossed{};
    /** The manual exposure last found outside the sensor's exposures and the one programmed instead (both 0 while
        none is), so that each is warned of once; context lock */
    std::array<unsigned long, 2> exposure_clamped{};
    /** The warnings about them not posted yet: posted by the fetch once it gave the context lock back */
    std::string ae_limits_warning;

    /* Built at NULL to READY, destroyed at READY to NULL: in NULL the element holds no hardware. */
    TEST_PARAM *capture_params = nullptr; /**< the parameter set of the last NULL to READY */
    TestContext *main_context = nullptr;
    TestContext *slave_context = nullptr;
    /**
     * The frame period, ns: the sensor's nominal one at the start, then the one the frames keep (frameTimes); read
     * and written under the object lock.
     */
    GstClockTime frame_duration = 0;
    /**
     * How long the frames last, ns: the last frame's length (frameLength), never shorter than its exposure; the
     * latency follows it. `frame_length_announced`: the length the last latency message told of, which a new
     * message waits for the length to leave by more than 1 %. Object lock.
     */
    GstClockTime frame_length = 0;
    GstClockTime frame_length_announced = 0;
    /**
     * The way past a frame's end to its push that the latency covers, following the frames' usual way up and down
     * within the room the capacity leaves (wayNoted); `frame_way_announced`: the way the last latency answered
     * included. Object lock.
     */
    norvasrc::WayToPush frame_way;
    GstClockTime frame_way_announced = 0;
    /**
     * Frames of the capture's start left that the way above does not take: the first frames of a start are made cold
     * (a slot ends while its predecessor is still made), which later frames never repeat. Object lock.
     */
    guint frame_way_cold = 0;
    /** The main context's previous frame time and the period of the frames since (frameTimes); object lock. */
    guint64 frame_previous_ns = 0;
    /**
     * The main context's capture started again since its previous frame (a restart, a new output): the device counts
     * none of the frames of the time it was stopped, which the offsets then take from the frames' times. Context
     * and object locks (gst_norvasrc_lock_contexts).
     */
    bool capture_restarted = false;
    /** The main context's capture started (a first start or a restart), counted over the element's life; context
        and object locks. A change of outputs restarts it; a choice that leaves every output as it is does not. */
    guint64 capture_starts = 0;
    GstClockTime frame_period_seen = 0;
    guint frame_period_repeats = 0;
    /**
     * A frame captured before this moment (the device's clock, ns) is older than the element's last change to PLAYING
     * (its first play after a start, or a resume from PAUSED) and is dropped, never pushed as a frame of now (its
     * number stays a gap in the offsets); 0 from a start until the element plays. Object lock.
     */
    guint64 resumed_ns = 0;
    /** The resume to PLAYING under way was marked (gst_norvasrc_resume); the element's own change clears it. */
    bool resume_marked = false;
    /**
     * Likewise for the element's own pad after a flush (a flushing seek) while PLAYING: the moment its flush ended on
     * the device's clock, before which no frame captured is pushed on that pad; a pad of norvamultisrc keeps its own
     * (GstNorvaProxySrc). 0 until then. Object lock.
     */
    guint64 flushed_ns = 0;
    /**
     * When the frame of the buffer the own pad's create last returned was ready (0: a cold frame), until the pad's
     * probe takes it at the push (gst_norvasrc_buffer_pushed). Every create that returns a buffer sets it, so that one
     * the base class dropped unpushed is never measured against a later frame. The own pad's streaming thread alone.
     */
    guint64 push_ready_ns = 0;
    /**
     * The frames' times: the offset between the running time and the device's clock, measured after a start, a resume
     * and a flush (gst_norvasrc_restart_times), and the end of the last frame stamped. Mutex.
     */
    norvasrc::FrameTimes frame_times;
    /** Set by a resume or the end of a flush (no lock taken there): the next frame restarts frame_times. */
    gint times_restart = 0;

    /* Frames in flight; guarded by the mutex. */
    std::map<guintptr, ShotQueue> shot_queues; /**< per owner (its address), oldest first */
    std::vector<MemoryShot> memory_shots;      /**< one entry per output memory alive downstream */
    std::map<guintptr, ChannelTime> time_info; /**< per owner: the previous frame's times */
    std::map<guintptr, OwnerLayout> layouts;   /**< per owner that negotiated: what its peer reads */
    FreeBufferScratch scratch;                 /**< work space of the free-buffer rule */
    /** Frames taken out of the queues that their taker drops once it has given the mutex back (collect, unlock,
        release): until then they hold their capture buffers, and the free-buffer rule counts them. */
    std::vector<guintptr> leaving;
    std::vector<guintptr> unnegotiated; /**< owners whose queue opened before capture ran, not negotiated yet */
    /** An owner's pad that could not be set up on the context it chose (see gst_norvasrc_defer_setup). */
    struct SetupRetry {
        guint64 seen;       /**< outputs_changed when the pad chose */
        gint64 since;       /**< the monotonic time the wait began */
        gint context;       /**< the context that could not be set up; -1: the pad is not linked (no deadline) */
        std::string detail; /**< why, for the error posted at the deadline */
        bool deferred;      /**< the pad's last negotiation deferred it (ended without caps) */
    };
    std::map<guintptr, SetupRetry> setup_retries; /**< per owner waiting to negotiate again */
    /**
     * What each pad of the capture asks, as its own negotiation last saw it (its link, its request pad's "context", its
     * peer's caps), and what the last choice of outputs gave it. A pad asks its own peer only, on its own streaming
     * thread with no lock held: a query of another branch's pad could wait for that branch's blocking probe, whose
     * callback may be releasing this pad. Guarded by the object lock (written under the context lock too, except by an
     * unlink, which marks the pad not linked under the object lock alone).
     */
    struct PadAsk {
        guint64 order = 0;         /**< when the pad first asked: earlier pads keep their outputs first */
        bool linked = false;       /**< its request pad (or its own pad) has a peer */
        gint requested = -2;       /**< its request pad's "context": 0 or 1, -1 for any, -2 without a request pad */
        GstCaps *peer = nullptr;   /**< what its peer accepts (owned); null when not linked */
        std::string name;          /**< its request pad's name, else its element's, for messages */
        bool taken = false;        /**< it took an output at its last negotiation */
        GstNorvaVideoId takenId{}; /**< the stream it took then */
        /* The last choice: */
        bool served = false;      /**< it has an output */
        GstNorvaVideoId chosen{}; /**< its stream and context when served */
        bool pending = false;     /**< the choice differs from what the pad negotiated: it negotiates again */
    };
    std::map<guintptr, PadAsk> asks;
    guint64 ask_order = 0;
    guint64 unlinks = 0; /**< pads unlinked so far (gst_norvasrc_pad_unlinked); object lock */
    /** The frame bounds each output was last configured with, per context and output (display, encoder). */
    BufferFrameBounds output_bounds[2][2]{};
    bool output_bounds_set[2][2]{};
    guint64 outputs_changed = 0; /**< outputs set up by a negotiation and owners stopped, counted */
    /** Owners started and not stopped (the element's own pad and proxies alike), whether or not their queue opened
        yet: the capture stops with the last of them. */
    std::vector<guintptr> started;
    /** Owners started that have delivered a frame since (their sink has one to preroll on). */
    std::vector<guintptr> fed;
    bool short_of_buffers = false;       /**< the fetch waits for a capture buffer to come back from downstream */
    bool capture_stopping = false;       /**< the last owner's stop is stopping the capture; an owner's start waits */
    ShotPool pool;                       /**< frame records and their count (own lock) */
    HeldBuffers *held_buffers = nullptr; /**< dmabufs of stopped pads' memories (own lock) */

    SensorParamsShm *sensor_params = nullptr; /**< the shared exposure record, when synchronised */
    /** The exposure and gain the main sensor reported at the last read-back (or at the start), what a writer
        publishes; nothing reported yet while not reported(); object lock */
    SensorParams sensor_reported{0, 0.0};
    GstCaps *utc_caps = nullptr;    /**< "timestamp/x-unix-utc" */
    GstCaps *stream_caps = nullptr; /**< "timestamp/x-norva-stream" */

    /* The element mutex and its conditions: a shot was released, a queue was filled, buffers were allocated
       (the last one is waited on with the context lock). */
    GMutex mutex;
    GCond shot_released;
    GCond queue_filled;
    GCond buffers_allocated;
    /* The context lock: guards the context pointers and every call into a context and its camera. Lock order:
       mutex, context lock, object lock. Calls into a context hold it and the object lock (property values), except
       the fetcher's wait for the device, which holds it alone: property values, signals and the buffers the other
       pads build do not wait for a frame to complete. A frame's return never waits for it: a record whose last drop
       finds it taken, or happens under the mutex, waits on the pool's `pending` list for the thread that gives the
       lock back. Both are taken only through their helpers (gst_norvasrc_lock_mutex, gst_norvasrc_lock_contexts). */
    GMutex context_lock;
};

#endif /* GST_NORVASRC_H */
