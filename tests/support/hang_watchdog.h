#ifndef NORVA_TEST_SUPPORT_HANG_WATCHDOG_H
#define NORVA_TEST_SUPPORT_HANG_WATCHDOG_H

// A watchdog for a test that may hang: armed with a bound and the name of what it waits for, it prints the stack of
// every thread of the process (gdb attached to it in batch mode) and aborts the process when the bound passes
// before it is disarmed or armed again, so that a deadlock fails the test with its stacks instead of hanging until
// the check library's or CTest's limit. Under ThreadSanitizer every bound is three times as long.

#include <sys/prctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <glib.h>

namespace norvasrc_test {

class HangWatchdog {
public:
    HangWatchdog() {
        g_mutex_init(&m_lock);
        g_cond_init(&m_changed);
        m_thread = g_thread_new("watchdog", run, this);
    }
    ~HangWatchdog() {
        g_mutex_lock(&m_lock);
        m_quit = true;
        g_cond_broadcast(&m_changed);
        g_mutex_unlock(&m_lock);
        g_thread_join(m_thread);
        g_cond_clear(&m_changed);
        g_mutex_clear(&m_lock);
    }
    HangWatchdog(const HangWatchdog &) = delete;
    HangWatchdog &operator=(const HangWatchdog &) = delete;

    /** What follows must end within `seconds`. */
    void arm(int seconds, const std::string &what) {
#ifdef NORVA_TSAN
        seconds *= 3;
#endif
        g_mutex_lock(&m_lock);
        m_deadline = g_get_monotonic_time() + seconds * G_TIME_SPAN_SECOND;
        m_what = what;
        m_seconds = seconds;
        g_cond_broadcast(&m_changed);
        g_mutex_unlock(&m_lock);
    }
    void disarm() {
        g_mutex_lock(&m_lock);
        m_deadline = 0;
        g_cond_broadcast(&m_changed);
        g_mutex_unlock(&m_lock);
    }

    /** Prints the stack of every thread of the process on standard error, for a bounded wait that failed. */
    static void printStacks() {
        std::fflush(stderr);
        prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY, 0, 0, 0); // where the kernel limits who may attach
        gchar *command = g_strdup_printf("gdb -p %d -batch -nx -q -ex 'thread apply all bt' 1>&2 </dev/null",
                                         static_cast<int>(getpid()));
        if (std::system(command) != 0)
            std::fprintf(stderr, "watchdog: gdb could not show the stacks\n");
        g_free(command);
        std::fflush(stderr);
    }

private:
    static gpointer run(gpointer data) {
        HangWatchdog *self = static_cast<HangWatchdog *>(data);
        g_mutex_lock(&self->m_lock);
        while (!self->m_quit) {
            if (self->m_deadline == 0) {
                g_cond_wait(&self->m_changed, &self->m_lock);
            } else if (!g_cond_wait_until(&self->m_changed, &self->m_lock, self->m_deadline) && self->m_deadline != 0 &&
                       g_get_monotonic_time() >= self->m_deadline) {
                self->fire();
            }
        }
        g_mutex_unlock(&self->m_lock);
        return nullptr;
    }

    [[noreturn]] void fire() {
        std::fprintf(stderr, "watchdog: %s did not end within %d s; the stacks of every thread follow\n",
                     m_what.c_str(), m_seconds);
        printStacks();
        std::abort();
    }

    GMutex m_lock;
    GCond m_changed;
    GThread *m_thread = nullptr;
    gint64 m_deadline = 0;
    int m_seconds = 0;
    std::string m_what;
    bool m_quit = false;
};

} // namespace norvasrc_test

#endif
