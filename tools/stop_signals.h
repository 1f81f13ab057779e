#ifndef NORVA_TOOLS_STOP_SIGNALS_H
#define NORVA_TOOLS_STOP_SIGNALS_H

// The stop signals of the tools, which take them themselves: by a thread of their own (StopSignals: norva_calibrate,
// norva_frames, woken on their GStreamer bus through stop_signals_bus.h), or by a handler (CatchStopSignals: norva_run,
// norva_imgconv).

#include "norvacommon/in_place_write.h"
#include "norvacommon/regular_file.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <condition_variable>
#include <mutex>
#include <pthread.h>
#include <string>
#include <system_error>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

namespace norva_tools {

namespace stop_detail {
/** The thread that takes the stop signals (its thread id), while it does; 0 otherwise. */
inline std::atomic<pid_t> g_taker{0};

/**
 * SIGPIPE comes to the thread whose write met a pipe nobody reads, and a signal blocked there would stay pending on
 * that thread, out of the taker's reach: it is left unblocked in the threads that write, and sent on to the taker.
 */
extern "C" inline void forwardBrokenPipe(int) {
    const int err = errno;
    const pid_t taker = g_taker.load();
    if (taker != 0)
        (void)::syscall(SYS_tgkill, ::getpid(), taker, SIGPIPE);
    errno = err;
}
} // namespace stop_detail

/** Ends the process by signal `s`, as that signal's default action does. */
[[noreturn]] inline void EndBySignal(int s) {
    std::fflush(nullptr);
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    ::sigaction(s, &action, nullptr);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, s);
    ::pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    ::raise(s);
    std::_Exit(128 + s);
}

/**
 * For a tool of one thread that takes its stop signals by a handler of its own (norva_run, norva_imgconv): gives
 * `handler` (with `flags`, SA_RESTART or not) every signal that would end the process from outside
 * (norva_files::IsHeldSignal) and is at its default action; one the tool was started with ignored (nohup) or handled
 * stays so. The handler notes the signal and hands it to the writer of files (QOR_StopWriting), at once, in the thread
 * it stops.
 */
inline void CatchStopSignals(void (*handler)(int), int flags) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = flags;
    for (int s = 1; s < NSIG; s++) {
        struct sigaction current {};
        if (norva_files::IsHeldSignal(s) && ::sigaction(s, nullptr, &current) == 0 &&
            (current.sa_flags & SA_SIGINFO) == 0 && current.sa_handler == SIG_DFL)
            ::sigaction(s, &action, nullptr);
    }
}

/**
 * Every signal that would end the process from outside (norva_files::IsHeldSignal: SIGINT, SIGTERM, SIGHUP, SIGQUIT,
 * SIGPIPE, SIGUSR1, SIGALRM, the real-time ones...) stops a tool's run, which then leaves nothing of its own. They are
 * blocked in every thread (the streaming threads inherit the mask of the thread that starts them; SIGPIPE is sent on,
 * see forwardBrokenPipe) and taken by a thread of their own, which notes the first one, tells the writer of files
 * (QOR_StopWriting: a file being written is given up before its cut, or finished when cut) and wakes the pipeline
 * that waits on its bus: the run fails through its ordinary path, which removes what it wrote, and main() then ends
 * the process by that signal. A stop while the tool moves its files in ends the move too (see OutputFolder::commit),
 * which takes back what had arrived. A signal the tool was started with ignored (nohup) or handled stays so.
 */
class StopSignals {
public:
    /** The name of the application message a stop posts on the bus of the capture that waits (WatchStopsOn). */
    static constexpr const char *kMessage = "norva-tool-stop";

    ~StopSignals() { finish(); }

    /** Blocks the signals in this thread, before it starts any other, and starts the thread that takes them. */
    bool start(std::string *error) {
        sigemptyset(&set_);
        bool any = false;
        for (int s = 1; s < NSIG; s++) {
            struct sigaction current {};
            if (norva_files::IsHeldSignal(s) && ::sigaction(s, nullptr, &current) == 0 &&
                (current.sa_flags & SA_SIGINFO) == 0 && current.sa_handler == SIG_DFL) {
                sigaddset(&set_, s);
                any = true;
            }
        }
        if (!any)
            return true;
        // The taker starts with all of them blocked, SIGPIPE too; the other threads then get SIGPIPE back.
        if (::pthread_sigmask(SIG_BLOCK, &set_, nullptr) != 0) {
            *error = "cannot block the stop signals";
            return false;
        }
        try {
            thread_ = std::thread([this] { take(); });
        } catch (const std::system_error &e) {
            ::pthread_sigmask(SIG_UNBLOCK, &set_, nullptr);
            *error = std::string("cannot start the thread that takes the stop signals: ") + e.what();
            return false;
        }
        if (sigismember(&set_, SIGPIPE) == 1) {
            std::unique_lock<std::mutex> lock(mutex_);
            started_.wait(lock, [this] { return taking_; });
            struct sigaction forward {};
            forward.sa_handler = stop_detail::forwardBrokenPipe;
            sigemptyset(&forward.sa_mask);
            forward.sa_flags = SA_RESTART;
            sigset_t pipe;
            sigemptyset(&pipe);
            sigaddset(&pipe, SIGPIPE);
            if (::sigaction(SIGPIPE, &forward, nullptr) == 0)
                ::pthread_sigmask(SIG_UNBLOCK, &pipe, nullptr);
        }
        return true;
    }

    /**
     * From here on a signal no longer stops the run (the files are about to be moved in): the thread that takes them
     * ends, and what comes later stays blocked until the process ends. True when no signal was taken.
     */
    bool finish() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            finished_ = true;
        }
        if (thread_.joinable()) {
            // A SIGPIPE from here on stays pending where it came: nothing takes it any more.
            stop_detail::g_taker.store(0);
            sigset_t pipe;
            sigemptyset(&pipe);
            sigaddset(&pipe, SIGPIPE);
            ::pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
            // Wakes the thread: a signal it waits for, sent to it alone.
            ::pthread_kill(thread_.native_handle(), firstSignal());
            thread_.join();
            // A stop that came before the thread ended but that it did not take (it took the wake first) is pending
            // still: it counts as taken, so that it is said and ends the process whenever it came.
            sigset_t pending;
            std::lock_guard<std::mutex> lock(mutex_);
            if (signal_ == 0 && ::sigpending(&pending) == 0) {
                for (int s = 1; s < NSIG && signal_ == 0; s++)
                    if (sigismember(&set_, s) == 1 && sigismember(&pending, s) == 1)
                        signal_ = s;
            }
        }
        return signal() == 0;
    }

    /** The signal that stopped the run; 0 while none has. */
    int signal() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return signal_;
    }

    /**
     * A capture waits for what `wake(context)` wakes it with (see WatchStopsOn): a stop calls it, once. False when the
     * run was stopped already.
     */
    bool watch(void (*wake)(void *), void *context) {
        std::lock_guard<std::mutex> lock(mutex_);
        wake_ = wake;
        context_ = context;
        return signal_ == 0;
    }
    void unwatch() {
        std::lock_guard<std::mutex> lock(mutex_);
        wake_ = nullptr;
        context_ = nullptr;
    }

    /** Ends the process by the signal that stopped the run, as that signal's default action does. */
    [[noreturn]] void endBySignal() const { EndBySignal(signal()); }

private:
    int firstSignal() const {
        for (int s = 1; s < NSIG; s++)
            if (sigismember(&set_, s) == 1)
                return s;
        return SIGTERM;
    }

    void take() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_detail::g_taker.store(static_cast<pid_t>(::syscall(SYS_gettid)));
            taking_ = true;
        }
        started_.notify_all();
        for (;;) {
            int taken = 0;
            if (::sigwait(&set_, &taken) != 0)
                continue;
            std::lock_guard<std::mutex> lock(mutex_);
            if (finished_)
                return;
            if (signal_ == 0) {
                signal_ = taken;
                QOR_StopWriting(taken); // a file being written gives up, or ends first once cut
                if (wake_ != nullptr)
                    wake_(context_);
            }
        }
    }

    sigset_t set_{};
    mutable std::mutex mutex_;
    int signal_ = 0;
    bool finished_ = false;
    bool taking_ = false;
    std::condition_variable started_;
    void (*wake_)(void *) = nullptr;
    void *context_ = nullptr;
    std::thread thread_;
};

} // namespace norva_tools

#endif
