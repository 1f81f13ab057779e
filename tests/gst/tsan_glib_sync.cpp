// Linked into the element suites of a ThreadSanitizer build only. GLib is not instrumented, and its GMutex and GCond
// work on futexes, which the sanitizer does not see (GRecMutex and GRWLock are POSIX locks, which it does): every
// structure the elements guard with a GMutex (GStreamer's object lock, the element's mutex and its condition
// variables) would look unguarded. These definitions take the place of GLib's for every library that calls them
// (GStreamer, the plug-in, the suites), call GLib's own, and tell the sanitizer what the lock did.
//
// GLib's calls inside itself are bound within the library and stay unseen. Of those, the suites depend on two
// hand-overs between threads, annotated at their interfaces: the asynchronous queue through which GstHarness hands
// buffers from the streaming thread to the test thread (a push releases, a pop that returns an item acquires), and
// the thread pool that runs GStreamer's streaming tasks (a push releases the task, its run acquires it). What GLib
// does inside them (list nodes made in one thread and freed in another, under its own unseen lock) is not watched.
//
// A third hand-over is the reference count of a GStreamer buffer, event or caps, or of a GObject, an atomic the
// sanitizer does not see. A buffer tee hands to two branches is read on one branch's thread and freed by the other's
// when it drops the last reference. The last drop, which frees, is ordered after every drop before it, as the atomic
// count orders them (drops from the elements, the suites and, for GObjects, GStreamer; GStreamer's drops inside its
// own library stay unseen). A call that copies an object its caller shares, to write it (gst_caps_fixate, and every
// gst_*_make_writable), drops the caller's reference inside GStreamer: those calls are made here so that the drop is
// seen, since the copy read the object (a caps' strings) on the caller's thread. A value that holds an object (a
// caps in a structure) drops it inside GLib: g_value_unset drops it here.
#include <dlfcn.h>

#include <atomic>
#include <mutex>
#include <utility>
#include <glib.h>
#include <gst/gst.h>
#include <sanitizer/tsan_interface.h>

namespace {

/** The lock that orders the calls into GLib's quark table (below). */
std::mutex &quarkTable() {
    static std::mutex lock;
    return lock;
}

/** GLib's own definition of a function these definitions replace. */
template <typename F> F glibs(const char *name) {
    void *fn = dlsym(RTLD_NEXT, name);
    if (fn == nullptr)
        g_error("no %s in GLib", name);
    return reinterpret_cast<F>(fn);
}

#define NORVA_GLIB(name) static const auto real = glibs<decltype(&name)>(#name)

extern "C" void AnnotateIgnoreWritesBegin(const char *file, int line);
extern "C" void AnnotateIgnoreWritesEnd(const char *file, int line);

/** Within its scope the sanitizer does not watch this thread's memory accesses, allocations and frees. */
struct Unwatched {
    Unwatched() { AnnotateIgnoreWritesBegin(__FILE__, __LINE__); }
    ~Unwatched() { AnnotateIgnoreWritesEnd(__FILE__, __LINE__); }
    Unwatched(const Unwatched &) = delete;
    Unwatched &operator=(const Unwatched &) = delete;
};

/** A thread pool's own function and data, run through runTask. */
struct PoolFunc {
    GFunc func;
    gpointer data;
};

void runTask(gpointer task, gpointer pool) {
    const PoolFunc *f = static_cast<const PoolFunc *>(pool);
    __tsan_acquire(task);
    f->func(task, f->data);
}

/**
 * A dropped reference, as the sanitizer must see it: every drop releases what its thread did, and the last, which
 * frees the object, first acquires what every earlier drop released. A drop that leaves more than `keep` references
 * is made here, by the atomic decrement the library makes: no other drop can come between the check and the
 * decrement, and the last drop reads the count only after every earlier decrement, so after its release. A drop that
 * sees at most `keep` is left to the library, after the release and the acquire. The count is read and decremented
 * through GLib's functions, which the sanitizer does not watch: a last drop it does not see (GStreamer's, inside its
 * own library) must find no access of this thread to the object to report. The count is read while this reference
 * holds the object. Returns whether the drop was made here.
 */
bool droppedHere(void *object, gint *count, gint keep) {
    for (;;) {
        const gint now = (g_atomic_int_get)(count);
        __tsan_release(object);
        if (now <= keep) {
            __tsan_acquire(object);
            return false;
        }
        if ((g_atomic_int_compare_and_exchange)(count, now, now - 1))
            return true;
    }
}

/** Set once a GObject has a toggle reference: GLib's drop of the second-to-last reference may notify it. */
std::atomic<bool> toggleReferences{false};

/** The sanitizer's view of a lock taken by GLib: after the real lock. */
void locked(void *m, unsigned flags) {
    __tsan_mutex_pre_lock(m, flags);
    __tsan_mutex_post_lock(m, flags, 0);
}

/** The sanitizer's view of a lock given back: before the real unlock. */
void unlocking(void *m, unsigned flags) {
    __tsan_mutex_pre_unlock(m, flags);
    __tsan_mutex_post_unlock(m, flags);
}

} // namespace

extern "C" {

void g_mutex_init(GMutex *m) {
    NORVA_GLIB(g_mutex_init);
    real(m);
    __tsan_mutex_create(m, 0);
}

void g_mutex_clear(GMutex *m) {
    NORVA_GLIB(g_mutex_clear);
    __tsan_mutex_destroy(m, 0);
    real(m);
}

void g_mutex_lock(GMutex *m) {
    NORVA_GLIB(g_mutex_lock);
    __tsan_mutex_pre_lock(m, 0);
    real(m);
    __tsan_mutex_post_lock(m, 0, 0);
}

gboolean g_mutex_trylock(GMutex *m) {
    NORVA_GLIB(g_mutex_trylock);
    __tsan_mutex_pre_lock(m, __tsan_mutex_try_lock);
    const gboolean taken = real(m);
    __tsan_mutex_post_lock(m, __tsan_mutex_try_lock | (taken ? 0 : __tsan_mutex_try_lock_failed), 0);
    return taken;
}

void g_mutex_unlock(GMutex *m) {
    NORVA_GLIB(g_mutex_unlock);
    unlocking(m, 0);
    real(m);
}

// A wait gives the mutex back and takes it again before it returns, inside GLib.
void g_cond_wait(GCond *c, GMutex *m) {
    NORVA_GLIB(g_cond_wait);
    unlocking(m, 0);
    real(c, m);
    locked(m, 0);
}

gboolean g_cond_wait_until(GCond *c, GMutex *m, gint64 endTime) {
    NORVA_GLIB(g_cond_wait_until);
    unlocking(m, 0);
    const gboolean signalled = real(c, m, endTime);
    locked(m, 0);
    return signalled;
}

void g_async_queue_push(GAsyncQueue *q, gpointer item) {
    NORVA_GLIB(g_async_queue_push);
    __tsan_release(q);
    Unwatched unwatched;
    real(q, item);
}

void g_async_queue_push_unlocked(GAsyncQueue *q, gpointer item) {
    NORVA_GLIB(g_async_queue_push_unlocked);
    __tsan_release(q);
    Unwatched unwatched;
    real(q, item);
}

gpointer g_async_queue_pop(GAsyncQueue *q) {
    NORVA_GLIB(g_async_queue_pop);
    gpointer item;
    {
        Unwatched unwatched;
        item = real(q);
    }
    __tsan_acquire(q);
    return item;
}

gpointer g_async_queue_try_pop(GAsyncQueue *q) {
    NORVA_GLIB(g_async_queue_try_pop);
    gpointer item;
    {
        Unwatched unwatched;
        item = real(q);
    }
    if (item != nullptr)
        __tsan_acquire(q);
    return item;
}

gpointer g_async_queue_try_pop_unlocked(GAsyncQueue *q) {
    NORVA_GLIB(g_async_queue_try_pop_unlocked);
    gpointer item;
    {
        Unwatched unwatched;
        item = real(q);
    }
    if (item != nullptr)
        __tsan_acquire(q);
    return item;
}

gpointer g_async_queue_timeout_pop(GAsyncQueue *q, guint64 timeout) {
    NORVA_GLIB(g_async_queue_timeout_pop);
    gpointer item;
    {
        Unwatched unwatched;
        item = real(q, timeout);
    }
    if (item != nullptr)
        __tsan_acquire(q);
    return item;
}

void g_async_queue_lock(GAsyncQueue *q) {
    NORVA_GLIB(g_async_queue_lock);
    real(q);
    __tsan_acquire(q);
}

void g_async_queue_unlock(GAsyncQueue *q) {
    NORVA_GLIB(g_async_queue_unlock);
    __tsan_release(q);
    real(q);
}

GThreadPool *g_thread_pool_new(GFunc func, gpointer data, gint maxThreads, gboolean exclusive, GError **error) {
    NORVA_GLIB(g_thread_pool_new);
    // Kept for the life of the process: a pool's threads may still run a task after the pool is freed. GStreamer
    // makes a handful of pools per process.
    PoolFunc *own = new PoolFunc{func, data};
    Unwatched unwatched;
    return real(runTask, own, maxThreads, exclusive, error);
}

gboolean g_thread_pool_push(GThreadPool *pool, gpointer task, GError **error) {
    NORVA_GLIB(g_thread_pool_push);
    __tsan_release(task);
    Unwatched unwatched;
    return real(pool, task, error);
}

void g_thread_pool_free(GThreadPool *pool, gboolean immediate, gboolean wait) {
    NORVA_GLIB(g_thread_pool_free);
    Unwatched unwatched;
    real(pool, immediate, wait);
}

// The settings of the pools wake idle pool threads through GLib's own queue.
void g_thread_pool_set_max_unused_threads(gint maxThreads) {
    NORVA_GLIB(g_thread_pool_set_max_unused_threads);
    Unwatched unwatched;
    real(maxThreads);
}

void g_thread_pool_stop_unused_threads(void) {
    NORVA_GLIB(g_thread_pool_stop_unused_threads);
    Unwatched unwatched;
    real();
}

gboolean g_thread_pool_set_max_threads(GThreadPool *pool, gint maxThreads, GError **error) {
    NORVA_GLIB(g_thread_pool_set_max_threads);
    Unwatched unwatched;
    return real(pool, maxThreads, error);
}

// GLib's quark table: a new quark's name is copied into GLib's string block under GLib's own unseen lock, and a later
// lookup on another thread compares against it. One lock the sanitizer sees, taken around every call, orders them.
#define NORVA_QUARK_CALL(name, ...)                                                                                    \
    NORVA_GLIB(name);                                                                                                  \
    std::lock_guard<std::mutex> quarkLock(quarkTable());                                                               \
    return real(__VA_ARGS__)

void gst_mini_object_unref(GstMiniObject *object) {
    NORVA_GLIB(gst_mini_object_unref);
    if (!droppedHere(object, &object->refcount, 1))
        real(object);
}

// Above one reference GLib only decrements the count, but for the drop to one, which notifies a toggle reference:
// once a toggle reference exists, every drop is left to GLib.
void g_object_unref(gpointer object) {
    NORVA_GLIB(g_object_unref);
    GObject *gobject = static_cast<GObject *>(object);
    const gint keep = toggleReferences.load() ? G_MAXINT : 1;
    if (!droppedHere(object, reinterpret_cast<gint *>(&gobject->ref_count), keep))
        real(object);
}

void g_object_add_toggle_ref(GObject *object, GToggleNotify notify, gpointer data) {
    NORVA_GLIB(g_object_add_toggle_ref);
    toggleReferences.store(true);
    real(object, notify, data);
}

/** Whether the value holds one of GStreamer's reference-counted boxed types (known once GStreamer is initialized). */
bool holdsMiniObject(const GValue *value) {
    static const GType types[] = {GST_TYPE_CAPS,   GST_TYPE_BUFFER,   GST_TYPE_BUFFER_LIST,
                                  GST_TYPE_SAMPLE, GST_TYPE_EVENT,    GST_TYPE_MESSAGE,
                                  GST_TYPE_QUERY,  GST_TYPE_TAG_LIST, GST_TYPE_CONTEXT};
    for (GType type : types)
        if (G_VALUE_HOLDS(value, type))
            return true;
    return false;
}

// A value that holds a reference (a caps in a structure: a buffer pool's configuration, an allocation query) drops
// it inside GLib, through the type's own free function: the drop is made here instead, seen, and the value unset
// empty.
void g_value_unset(GValue *value) {
    NORVA_GLIB(g_value_unset);
    if (value != nullptr && G_IS_VALUE(value) && value->data[0].v_pointer != nullptr && gst_is_initialized()) {
        if (holdsMiniObject(value) && (value->data[1].v_uint & G_VALUE_NOCOPY_CONTENTS) == 0)
            gst_mini_object_unref(GST_MINI_OBJECT_CAST(std::exchange(value->data[0].v_pointer, nullptr)));
        else if (G_VALUE_HOLDS_OBJECT(value))
            g_object_unref(std::exchange(value->data[0].v_pointer, nullptr));
    }
    real(value);
}

// As GStreamer makes an object writable (a copy when it is shared), with the shared reference dropped above.
GstMiniObject *gst_mini_object_make_writable(GstMiniObject *object) {
    if (gst_mini_object_is_writable(object))
        return object;
    GstMiniObject *copy = gst_mini_object_copy(object);
    gst_mini_object_unref(object);
    return copy;
}

// GStreamer's fixation makes the caps writable first (a caps already writable stays as it is).
GstCaps *gst_caps_fixate(GstCaps *caps) {
    NORVA_GLIB(gst_caps_fixate);
    return real(GST_CAPS_CAST(gst_mini_object_make_writable(GST_MINI_OBJECT_CAST(caps))));
}

GQuark g_quark_from_string(const gchar *string) { NORVA_QUARK_CALL(g_quark_from_string, string); }
GQuark g_quark_from_static_string(const gchar *string) { NORVA_QUARK_CALL(g_quark_from_static_string, string); }
GQuark g_quark_try_string(const gchar *string) { NORVA_QUARK_CALL(g_quark_try_string, string); }
const gchar *g_intern_string(const gchar *string) { NORVA_QUARK_CALL(g_intern_string, string); }
const gchar *g_intern_static_string(const gchar *string) { NORVA_QUARK_CALL(g_intern_static_string, string); }

} // extern "C"
