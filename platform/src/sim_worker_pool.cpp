/* Worker threads of the simulated device (see sim_worker_pool.h). */
#include "platform/sim_environment.h"
#include "platform/sim_worker_pool.h"

#include <algorithm>
#include <cstdlib>

namespace norva_sim {

// Spreads the numbered tasks of one run over the calling thread and a fixed set of workers, so a
// pool of 4 starts 3 threads. run() publishes the task under m_lock and raises m_generation, which
// wakes the workers; they and the caller then draw indices through takeAndRun() until none is
// left. run() returns once the last worker has checked in through m_busy.
SimWorkerPool::SimWorkerPool(unsigned threads) : m_threads(std::max(1u, threads)) {
    m_workers.reserve(m_threads - 1);
    for (unsigned i = 1; i < m_threads; i++) {
        m_workers.emplace_back([this] { work(); });
    }
}

SimWorkerPool::~SimWorkerPool() {
    {
        std::lock_guard<std::mutex> g(m_lock);
        // Set under the lock, so a worker between testing its condition and falling asleep cannot
        // miss the wake-up.
        m_stop = true;
    }
    m_start.notify_all();
    for (std::thread &t : m_workers) {
        t.join();
    }
}

/** Takes the next task of the current run and runs it; false when none is left. */
bool SimWorkerPool::takeAndRun() {
    Task task;
    void *context;
    unsigned index;
    {
        std::lock_guard<std::mutex> g(m_lock);
        if (m_next >= m_count) {
            return false;
        }
        index = m_next++;
        task = m_task;
        context = m_context;
    }
    task(context, index);
    return true;
}

void SimWorkerPool::work() {
    uint64_t seen = 0;
    for (;;) {
        {
            std::unique_lock<std::mutex> l(m_lock);
            m_start.wait(l, [&] { return m_stop || m_generation != seen; });
            if (m_stop) {
                return;
            }
            seen = m_generation;
        }
        while (takeAndRun()) {
        }
        std::lock_guard<std::mutex> g(m_lock);
        if (--m_busy == 0) {
            m_done.notify_one();
        }
    }
}

void SimWorkerPool::run(unsigned count, Task task, void *context) {
    if (count == 0) {
        return;
    }
    // Held until the run is over, so a task must not call run() on its own pool.
    std::lock_guard<std::mutex> serial(m_runLock);
    if (m_workers.empty() || count == 1) {
        for (unsigned i = 0; i < count; i++) {
            task(context, i);
        }
        return;
    }
    {
        std::lock_guard<std::mutex> g(m_lock);
        m_task = task;
        m_context = context;
        m_count = count;
        m_next = 0;
        // Counts workers, not tasks: even one that finds no index left must check in, so none is
        // still drawing when the next run resets m_next.
        m_busy = unsigned(m_workers.size());
        m_generation++;
    }
    m_start.notify_all();
    while (takeAndRun()) {
    }
    std::unique_lock<std::mutex> l(m_lock);
    m_done.wait(l, [&] { return m_busy == 0; });
    m_task = nullptr;
    m_context = nullptr;
    m_count = 0;
}

unsigned SimDefaultThreads() {
    double n = 0;
    bool set = false;
    // A wrong value is refused by the board (DeviceFromEnvironment); the pool still gets its default.
    if (DeviceVariable("NORVA_SIM_THREADS", &n, &set, nullptr) && set)
        return static_cast<unsigned>(n);
    const unsigned cores = std::thread::hardware_concurrency();
    // hardware_concurrency() may return 0, which becomes 1 here; 16 cores give 4.
    return std::max(1u, std::min(4u, cores));
}

} // namespace norva_sim
