#ifndef NORVA_TESTS_GST_CHILD_RUN_H
#define NORVA_TESTS_GST_CHILD_RUN_H

// A program the suite runs and whose standard error it reads: for programs that end in ways a test process must not
// (exit() while a pipeline plays, a pipeline dropped while it streams).

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include <gst/check/gstcheck.h>

namespace norvasrc_test {

struct ChildRun {
    std::string err; /**< what the program wrote on standard error */
    int wait = 0;    /**< its wait status */
    bool hung = false;
};

/** Runs argv (null-terminated) with standard output to /dev/null; a program that has not ended in `bound` s is killed. */
inline ChildRun runChild(const gchar *const *argv, int bound = 60) {
    ChildRun run;
    GPid pid = 0;
    gint errFd = -1;
    GError *error = nullptr;
    fail_unless(
        g_spawn_async_with_pipes(nullptr, const_cast<gchar **>(argv), nullptr,
                                 static_cast<GSpawnFlags>(G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_STDOUT_TO_DEV_NULL),
                                 nullptr, nullptr, &pid, nullptr, nullptr, &errFd, &error),
        "%s", error != nullptr ? error->message : "");
    const gint64 deadline = g_get_monotonic_time() + bound * G_TIME_SPAN_SECOND;
    for (;;) {
        pollfd p = {errFd, POLLIN, 0};
        if (poll(&p, 1, 100) > 0) {
            char chunk[4096];
            const ssize_t n = read(errFd, chunk, sizeof chunk);
            if (n <= 0)
                break;
            run.err.append(chunk, static_cast<size_t>(n));
        } else if (g_get_monotonic_time() > deadline) {
            run.hung = true;
            kill(pid, SIGKILL);
            break;
        }
    }
    close(errFd);
    fail_unless(waitpid(pid, &run.wait, 0) == pid);
    g_spawn_close_pid(pid);
    return run;
}

/** What a program printed, from its first sanitizer line on, cut to what a check message carries. */
inline std::string excerpt(const std::string &text) {
    const size_t report = text.find("==ERROR");
    const size_t from = report != std::string::npos ? report : 0;
    return text.substr(from, 3000);
}

} // namespace norvasrc_test

#endif
