#ifndef NORVA_TEST_GST_HANDED_RECORD_H
#define NORVA_TEST_GST_HANDED_RECORD_H

// What a test hands to a pad probe, a signal handler or a thread of its own: a record shared between the test and
// whatever calls into it, freed by the last of them. The pad, the signal or the thread holds its share until its last
// call has returned (GLib keeps a probe's hook and a handler's closure alive through a call in progress and frees
// their data after it), so the record outlives every call that can reach it, whichever ends first: the test, on a
// failure or simply at its closing brace, or the streaming thread still inside the probe.
//
//   Handed<PushTimes> pushes;                                    // not `PushTimes pushes;` and `&pushes`
//   pushes.probe(pad, GST_PAD_PROBE_TYPE_BUFFER, PushTimes::probe); // the probe casts its data to PushTimes *
//   ... pushes->of(offset) ...
//
// An object that hands itself (`this`) to probes adds them through a ProbeCalls member and closes it first thing in
// its destructor: from then on the probes pass everything through untouched, and the close waits for the calls in
// progress, so none reaches a member that goes (or stops the pipeline first, where that ends every call).

#include <atomic>
#include <memory>
#include <utility>

#include <glib-object.h>
#include <gst/gst.h>

namespace norvasrc_test {

template <class T> class Handed {
public:
    template <class... A> explicit Handed(A &&...args) : m_counted(new Counted(std::forward<A>(args)...)) {}
    ~Handed() { unshare(static_cast<T *>(m_counted)); }
    Handed(const Handed &) = delete;
    Handed &operator=(const Handed &) = delete;

    T &operator*() const { return *m_counted; }
    T *operator->() const { return m_counted; }
    T *get() const { return m_counted; }

    /** A share of the record as a callback's data (a `T *`); `unshare` is its GDestroyNotify. */
    gpointer share() const {
        m_counted->refs.fetch_add(1, std::memory_order_relaxed);
        return static_cast<T *>(m_counted);
    }
    static void unshare(gpointer data) {
        Counted *counted = static_cast<Counted *>(static_cast<T *>(data));
        if (counted->refs.fetch_sub(1, std::memory_order_acq_rel) == 1)
            delete counted;
    }

    /** gst_pad_add_probe with a share of the record as `callback`'s data, given back when the probe goes. */
    gulong probe(GstPad *pad, GstPadProbeType mask, GstPadProbeCallback callback) const {
        return gst_pad_add_probe(pad, mask, callback, share(), unshare);
    }
    /** The same on the static pad `name` of `element`. */
    gulong probe(GstElement *element, const char *name, GstPadProbeType mask, GstPadProbeCallback callback) const {
        GstPad *pad = gst_element_get_static_pad(element, name);
        const gulong id = probe(pad, mask, callback);
        gst_object_unref(pad);
        return id;
    }

    /** g_signal_connect with a share of the record as `handler`'s data, given back when the handler goes. */
    gulong connect(gpointer instance, const char *signal, GCallback handler) const {
        return g_signal_connect_data(instance, signal, handler, share(), closureUnshare, static_cast<GConnectFlags>(0));
    }

    /** g_thread_new running `run` on a share of the record, given back when `run` returns. */
    GThread *thread(const char *name, GThreadFunc run) const {
        struct Start {
            GThreadFunc run;
            gpointer data;
        };
        return g_thread_new(
            name,
            [](gpointer start) -> gpointer {
                const Start s = *static_cast<Start *>(start);
                delete static_cast<Start *>(start);
                gpointer result = s.run(s.data);
                unshare(s.data);
                return result;
            },
            new Start{run, share()});
    }

private:
    struct Counted final : T {
        template <class... A> explicit Counted(A &&...args) : T{std::forward<A>(args)...} {}
        std::atomic<int> refs{1};
    };
    static void closureUnshare(gpointer data, GClosure *) { unshare(data); }

    Counted *m_counted;
};

/** The pad probes an object hands itself to, closed before that object goes. */
class ProbeCalls {
public:
    /** Bound of the wait for a call in progress at close(): a probe holding its thread longer is a fault. */
    static constexpr gint64 kBoundUs = 120 * G_TIME_SPAN_SECOND;

    ProbeCalls() : m_control(std::make_shared<Control>()) {}
    ~ProbeCalls() { close(); }
    ProbeCalls(const ProbeCalls &) = delete;
    ProbeCalls &operator=(const ProbeCalls &) = delete;

    /** gst_pad_add_probe of `callback` with `data`, which is reached only until close(). */
    gulong add(GstPad *pad, GstPadProbeType mask, GstPadProbeCallback callback, gpointer data) {
        return gst_pad_add_probe(pad, mask, call, new Hooked{callback, data, m_control},
                                 [](gpointer hooked) { delete static_cast<Hooked *>(hooked); });
    }

    /** No call reaches its data from now on; waits for those in progress. */
    void close() {
        Control &c = *m_control;
        const gint64 deadline = g_get_monotonic_time() + kBoundUs;
        g_mutex_lock(&c.lock);
        c.closed = true;
        while (c.calls > 0 && g_cond_wait_until(&c.ended, &c.lock, deadline)) {
        }
        const int left = c.calls;
        g_mutex_unlock(&c.lock);
        if (left > 0)
            g_error("a pad probe still runs %" G_GINT64_FORMAT " s after its owner closed it", kBoundUs / 1000000);
    }

private:
    struct Control {
        GMutex lock;
        GCond ended;
        int calls = 0;
        bool closed = false;
        Control() {
            g_mutex_init(&lock);
            g_cond_init(&ended);
        }
        ~Control() {
            g_cond_clear(&ended);
            g_mutex_clear(&lock);
        }
    };
    struct Hooked {
        GstPadProbeCallback callback;
        gpointer data;
        std::shared_ptr<Control> control;
    };

    static GstPadProbeReturn call(GstPad *pad, GstPadProbeInfo *info, gpointer hooked) {
        const Hooked &h = *static_cast<Hooked *>(hooked);
        Control &c = *h.control;
        g_mutex_lock(&c.lock);
        const bool closed = c.closed;
        c.calls += closed ? 0 : 1;
        g_mutex_unlock(&c.lock);
        if (closed)
            return GST_PAD_PROBE_REMOVE;
        const GstPadProbeReturn result = h.callback(pad, info, h.data);
        g_mutex_lock(&c.lock);
        c.calls--;
        g_cond_broadcast(&c.ended);
        g_mutex_unlock(&c.lock);
        return result;
    }

    std::shared_ptr<Control> m_control;
};

} // namespace norvasrc_test

#endif
