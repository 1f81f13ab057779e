// The device's clock: when each frame of a gasket is made. Paced, a grid of frame slots at the sensor's frame rate
// on the paced clock (the tests' hand-driven clock while it is theirs), run by the gasket's device thread as the
// hardware captures, whoever waits; on demand, the frame of each shot enqueued, begun on the sensor's clock when the
// shot was enqueued or the frame before it ended. The capture engine (isp_capture.cpp) makes the frames it says.
#include "sim_device_clock.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "norvacommon/userlog.h"
#include "platform/sim_capture.h"
#include "platform/sim_frame_source.h"
#include "platform/sim_platform.h"
#include "sim_capture_engine.h"
#include "sim_gasket_internal.h"

namespace norva_sim {

thread_local bool t_deviceThread = false;

namespace {

constexpr const char *kTag = "SIM_CAPTURE";

/** SetHeldSlotHook's function; null for none. */
std::atomic<void (*)(unsigned)> g_heldSlotHook{nullptr};

/** The tests' paced clock as the engine has it (`manualClock`, `manualNs`), for PacedClockNowUnlocked. */
std::atomic<bool> g_manualClock{false};
std::atomic<uint64_t> g_manualNs{0};
/** When the tests' clock was last let go, on CLOCK_MONOTONIC (0: never), for PacedStampAsOf. */
std::atomic<uint64_t> g_letGoNs{0};
/** One bit per gasket with a paced grid, and one per gasket with a device thread on demand, for FramesLatchSettings. */
std::atomic<unsigned> g_grids{0};
std::atomic<unsigned> g_demandClocks{0};

uint64_t pacedPeriodNs() { return std::max<uint64_t>(1, static_cast<uint64_t>(1e9 / engine().pacedFps)); }

/**
 * Whether a shot pending on the gasket takes the frame at `slotNs`; when none does, `*next` is the earliest trigger
 * after it (UINT64_MAX when no shot is pending).
 */
bool slotWanted(unsigned gasket, uint64_t slotNs, uint64_t *next) {
    *next = UINT64_MAX;
    for (const auto &entry : engine().captures) {
        const Capture &c = *entry.second;
        if (!onGasket(c, gasket))
            continue;
        for (const SimShot &s : c.shots) {
            if (s.state != ShotState::Pending)
                continue;
            if (s.triggerNs <= slotNs)
                return true;
            *next = std::min(*next, s.triggerNs);
        }
    }
    return false;
}

/** Every capture on the gasket misses `frames` frames (reported with its next shot). */
void missFrames(unsigned gasket, uint64_t frames) {
    for (auto &entry : engine().captures) {
        Capture &c = *entry.second;
        if (onGasket(c, gasket))
            c.missed = static_cast<int>(std::min<uint64_t>(static_cast<uint64_t>(c.missed) + frames, INT32_MAX));
    }
}

/** `frames` frames go by that no capture takes: the source counts them, every capture on the gasket misses them. */
void passFrames(unsigned gasket, uint64_t frames) {
    SimFrameSource &source = sourceOf(gasket);
    if (source.ready(gasket)) {
        source.pass(gasket, frames);
        engine().gasketFrames[gasket] += frames;
    } else if (!slotsAreFrames(gasket)) {
        return;
    }
    missFrames(gasket, frames);
}

/**
 * The first slot of the gasket's grid that a pending shot takes: the next slot, or the first at or after the
 * earliest trigger made since (the frame length holds meanwhile, as advanceClock counts it); UINT64_MAX when no
 * shot is pending. Paced, with a grid.
 */
uint64_t takenSlot(unsigned gasket) {
    const uint64_t slot = engine().slotNs[gasket];
    uint64_t next = 0;
    if (slotWanted(gasket, slot, &next))
        return slot;
    if (next == UINT64_MAX)
        return UINT64_MAX;
    const uint64_t length = frameLengthNs(gasket);
    return slot + (next - slot + length - 1) / length * length; // next > slot
}

/**
 * While the gasket's slot is held open for a data generator's frame: the slot of the grid at which a shot pending on
 * the gasket, triggered after the held slot, comes to count for it (the held slot moves on with the grid, and the
 * frame waits until every capture on the gasket has a shot triggered by its slot); UINT64_MAX when there is none, so
 * that nothing changes with the slots until a notify (an insertion, a trigger, a stop, a change of the grid).
 */
uint64_t heldSlotMoves(unsigned gasket) {
    const uint64_t slot = engine().slotNs[gasket];
    uint64_t later = UINT64_MAX;
    for (const auto &entry : engine().captures) {
        const Capture &c = *entry.second;
        if (!onGasket(c, gasket))
            continue;
        for (const SimShot &s : c.shots) {
            if (s.state == ShotState::Pending && s.triggerNs > slot)
                later = std::min(later, s.triggerNs);
        }
    }
    if (later == UINT64_MAX)
        return UINT64_MAX;
    const uint64_t length = frameLengthNs(gasket);
    return slot + (later - slot + length - 1) / length * length;
}

void gasketClock(unsigned gasket);

std::chrono::steady_clock::time_point steadyAt(uint64_t monotonicNs) {
    return std::chrono::steady_clock::time_point(
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::nanoseconds(monotonicNs)));
}

/** Whether the capture has a shot waiting for a frame. */
bool hasPendingShot(const Capture &c) {
    return std::any_of(c.shots.begin(), c.shots.end(), [](const SimShot &s) { return s.state == ShotState::Pending; });
}

/**
 * Whether every started capture on the gasket that can take a frame has a shot pending. One that cannot be triggered
 * (not set up yet, every buffer held by its consumer) is not waited for: it may stay so for good.
 */
bool everyCapturePending(unsigned gasket) {
    for (const auto &entry : engine().captures) {
        if (onGasket(*entry.second, gasket) && !hasPendingShot(*entry.second) && canTrigger(*entry.second))
            return false;
    }
    return true;
}

/**
 * On demand, when the device thread of the gasket makes the next frame: it begins when the earliest shot pending on
 * it was enqueued, or when the frame before it ended if that is later, and is made then. A data generator's frame,
 * which every capture on its gasket takes alike (one inserted frame for all), is made once each of them that can be
 * triggered has a shot for it, as a paced one: a capture whose shot comes late (its consumer held up on a loaded
 * machine) still gets the frame the others get. UINT64_MAX when it makes none: paced, no shot pending, a frame being
 * made, a capture that can be triggered still without a shot, or a source whose frames have no length of their own
 * (a data generator run at no rate the device knows, whose frame is taken when asked for).
 */
uint64_t demandDue(unsigned gasket) {
    const Engine &e = engine();
    if (paced() || gasket >= CI_N_IMAGERS || e.producing[gasket])
        return UINT64_MAX;
    const uint64_t earliest = earliestPendingNs(gasket);
    const uint64_t length = sourceOf(gasket).frameLengthNs(gasket, 0);
    if (earliest == UINT64_MAX || length == 0)
        return UINT64_MAX;
    const uint64_t begins = std::max(earliest, e.demandEndNs[gasket]);
    return slotsAreFrames(gasket) && !everyCapturePending(gasket) ? UINT64_MAX : begins;
}

/**
 * Starts the gasket's device thread once (platform lock held, gasket in range); false when there is none, and the
 * consumers then make the frames, or run the slots, when they ask for them.
 */
bool deviceThreadRuns(unsigned gasket) {
    Engine &e = engine();
    if (!e.clockThread[gasket]) {
        try {
            std::thread(gasketClock, gasket).detach();
            e.clockThread[gasket] = true;
        } catch (const std::system_error &error) {
            QOR_LOG_ERROR(kTag, "no device thread for gasket %u: %s\n", gasket, error.what());
        }
    }
    return e.clockThread[gasket];
}

/**
 * The device's thread of a gasket: it makes each frame slot into a frame at the slot's time, as the hardware
 * captures on the sensor's clock, so that a frame is ready when its slot has passed rather than when a consumer
 * next asks. It sleeps while the gasket has no grid and while the tests' manual clock stands (the consumer then
 * runs the slots, as it also does for any slot this thread has not run yet). Never ends: the engine it waits on
 * is never destroyed.
 */
void gasketClock(unsigned gasket) {
    t_deviceThread = true;
    std::unique_lock<std::mutex> lock(PlatformMutex());
    Engine &e = engine();
    for (;;) {
        uint64_t due = 0;
        if (!paced()) {
            // On demand: the frame of each shot enqueued, begun at its time on the sensor's clock and made during it,
            // so that it is ready at its end; the source's stream, which starts on its bus without the platform lock,
            // is looked at again a frame (at most a short while) later.
            due = demandDue(gasket);
            if (due == UINT64_MAX) {
                e.clockWake.wait(lock);
            } else if (due > clockNs(CLOCK_MONOTONIC)) {
                e.clockWake.wait_until(lock, steadyAt(due));
            } else if (!produceFrame(gasket, 0)) {
                const uint64_t length = sourceOf(gasket).frameLengthNs(gasket, 0);
                PlatformCondition().wait_for(lock, std::chrono::nanoseconds(std::max<uint64_t>(length, 1000000)));
            }
            e.counters.deviceThreadWakeups++;
        } else if (e.manualClock || e.slotNs[gasket] == 0) {
            e.clockWake.wait(lock);
            e.counters.deviceThreadWakeups++;
        } else if (e.slotHeld[gasket]) {
            // Woken by what may bring the frame: a data generator's insertion, a trigger, a stop or a change of the
            // grid, each of which notifies, so that a paused consumer's held slot costs nothing however fast the
            // pace; a sensor's stream, which starts on its bus without the platform lock, is looked at a frame later.
            const uint64_t moves = slotsAreFrames(gasket) ? heldSlotMoves(gasket) : 0;
            if (moves == UINT64_MAX)
                PlatformCondition().wait(lock);
            else if (moves != 0)
                PlatformCondition().wait_until(lock,
                                               std::chrono::steady_clock::time_point(
                                                   std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                       std::chrono::nanoseconds(moves))));
            else
                PlatformCondition().wait_for(lock, std::chrono::nanoseconds(frameLengthNs(gasket)));
            e.counters.deviceThreadWakeups++;
            if (void (*hook)(unsigned) = g_heldSlotHook.load(std::memory_order_acquire)) {
                lock.unlock();
                hook(gasket);
                lock.lock();
            }
            advanceClock(gasket);
        } else if ((due = takenSlot(gasket)) == UINT64_MAX) {
            // No shot pending (a paused pipeline, a consumer away): the slots go by uncounted until a trigger
            // or a change of the grid wakes the thread, which then counts them together.
            e.clockWake.wait(lock);
            e.counters.deviceThreadWakeups++;
        } else if (due > pacedNow()) {
            // The frame of the slot in progress is made during it, once its shots are there (advanceClock), and
            // handed out at its end.
            advanceClock(gasket);
            if (due > pacedNow())
                e.clockWake.wait_until(lock, steadyAt(due));
            e.counters.deviceThreadWakeups++;
        } else {
            advanceClock(gasket);
        }
    }
}

/**
 * Whether the device thread has a slot of the gasket to run for the capture's pending shot and has not come to it
 * yet (a slow machine, a thread kept from its core): a slot of the running clock has ended; or, on a slot it held
 * open for a frame, the source has the frame now or a shot triggered after the slot has come to count (it looks
 * again when it runs). Paced, platform lock held.
 */
bool slotDue(const Capture &c, unsigned gasket) {
    Engine &e = engine();
    if (e.manualClock || e.slotNs[gasket] == 0 || !hasPendingShot(c))
        return false;
    const uint64_t now = pacedNow();
    if (!e.slotHeld[gasket])
        return e.slotNs[gasket] <= now;
    return sourceOf(gasket).ready(gasket) || heldSlotMoves(gasket) <= now;
}

/**
 * Whether every started capture on the gasket has a shot pending that takes the frame of the slot ending at `slotNs`
 * (triggered by then, and not the first shot of a start that refuses a frame begun before its trigger), and the
 * gasket has at least one.
 */
bool everyCaptureTakes(unsigned gasket, uint64_t slotNs) {
    const Engine &e = engine();
    const uint64_t startNs = slotNs - std::min(e.slotLengthNs[gasket], slotNs);
    bool any = false;
    for (const auto &entry : e.captures) {
        const Capture &c = *entry.second;
        if (!onGasket(c, gasket))
            continue;
        if (c.pass->running || std::none_of(c.shots.begin(), c.shots.end(), [&](const SimShot &s) {
                return s.state == ShotState::Pending && s.triggerNs <= slotNs && s.beginsFromNs <= startNs;
            }))
            return false;
        any = true;
    }
    return any;
}

/**
 * Paced, on a sensor's gasket: the frame of the slot in progress is made now, during its slot, once every capture on
 * the gasket has a shot that takes it, from the settings, light and lens the slot began with (latched at its start,
 * beginSlot), so that it is ready at the slot's end when the machine keeps up, as the board hands it out then. Its
 * shots are handed out at that end (SimShot::readyNs), when advanceClock only begins the next slot. False when it is
 * not made now: made already, a frame being made, a data generator's slots (its frames come when they are inserted),
 * a sensor that began no frame at the slot's start or has none to give, a capture without a shot for it.
 */
bool makeSlotAhead(unsigned gasket) {
    Engine &e = engine();
    const uint64_t slot = e.slotNs[gasket];
    if (slot == 0 || e.producing[gasket] || e.slotHeld[gasket] || e.madeSlotNs[gasket] == slot || !e.slotLive[gasket] ||
        slotsAreFrames(gasket) || !everyCaptureTakes(gasket, slot) || !sourceOf(gasket).ready(gasket))
        return false;
    e.madeSlotNs[gasket] = slot;
    if (produceFrame(gasket, slot))
        return true;
    e.madeSlotNs[gasket] = 0;
    return false;
}

} // namespace

bool paced() { return engine().pacedFps > 0.0; }

uint64_t pacedNow() {
    const Engine &e = engine();
    return e.manualClock ? e.manualNs : clockNs(CLOCK_MONOTONIC);
}

/** Keeps PacedClockNowUnlocked's view of the tests' clock (platform lock held). */
void publishManualClock() {
    if (g_manualClock.load(std::memory_order_acquire) && !engine().manualClock)
        g_letGoNs.store(clockNs(CLOCK_MONOTONIC), std::memory_order_release);
    g_manualNs.store(engine().manualNs, std::memory_order_release);
    g_manualClock.store(engine().manualClock, std::memory_order_release);
}

/** How long the gasket's frame in progress takes: the period, or longer when the source stretches it. */
uint64_t frameLengthNs(unsigned gasket) {
    const uint64_t period = pacedPeriodNs();
    return std::max(period, sourceOf(gasket).frameLengthNs(gasket, period));
}

/**
 * A frame of the gasket's grid begins: its source fixes the settings that frame keeps to its end (its length and
 * its picture), and the slot ending it is that long. Paced, with a grid.
 */
void beginSlot(unsigned gasket, uint64_t startNs) {
    Engine &e = engine();
    g_grids.fetch_or(1u << gasket, std::memory_order_acq_rel);
    e.slotLive[gasket] = sourceOf(gasket).latch(gasket, true, startNs);
    e.slotLengthNs[gasket] = frameLengthNs(gasket);
    e.slotNs[gasket] = startNs + e.slotLengthNs[gasket];
}

/**
 * A data generator began to drive the gasket. A capture starts before its source streams, so the grid's slot in
 * progress began with the length of the source behind the port then (a sensor left there by an earlier capture, its
 * mode's length); no frame of that source began it, as a streaming sensor keeps the generator off its port. The slot
 * takes the generator's length from the same start, so that the first frame lasts the generator's own.
 */
void sourceChanged(unsigned gasket) {
    Engine &e = engine();
    if (!paced() || gasket >= CI_N_IMAGERS || e.slotNs[gasket] == 0 || e.producing[gasket] ||
        e.madeSlotNs[gasket] == e.slotNs[gasket])
        return;
    beginSlot(gasket, e.slotNs[gasket] - std::min(e.slotLengthNs[gasket], e.slotNs[gasket]));
    gridChanged(gasket);
}

/** The gasket's grid ends (no capture on it, or frames on demand): its source takes settings as frames are taken. */
void endGrid(unsigned gasket) {
    Engine &e = engine();
    if (e.slotNs[gasket] != 0)
        sourceOf(gasket).latch(gasket, false, 0);
    e.slotNs[gasket] = 0;
    g_grids.fetch_and(~(1u << gasket), std::memory_order_acq_rel);
    // On demand the next shot enqueued sets it again (demandShot): a sensor with no capture keeps no writes.
    g_demandClocks.fetch_and(~(1u << gasket), std::memory_order_acq_rel);
    e.slotHeld[gasket] = false;
    e.madeSlotNs[gasket] = 0;
}

/**
 * Whether the gasket's slots are frames even when its source has none to take: while a data generator drives the
 * gasket (a board's port then shows its frames), its slots go by on the grid as a sensor's frames do, so that a consumer that falls behind sees the frames it missed as it does on a
 * sensor; a sensor that does not stream makes none.
 */
bool slotsAreFrames(unsigned gasket) { return DatagenDrivesGasket(gasket); }

/**
 * Runs the gasket's frame slots up to now (paced mode). A slot a pending shot takes is made into a frame; the slots
 * no shot takes go by together, counted by arithmetic up to now, to the first slot after the next trigger or to the
 * first frame begun after a change programmed since (the frame length holds until then). Each frame takes what was
 * programmed at its start, however late this runs.
 */
void advanceClock(unsigned gasket) {
    Engine &e = engine();
    if (!paced() || gasket >= CI_N_IMAGERS || e.slotNs[gasket] == 0 || e.producing[gasket])
        return;
    // A gasket with a device thread on the running clock has its slots run there only: a consumer that ran one would
    // make its frame under the lock a stop needs.
    if (e.clockThread[gasket] && !e.manualClock && !t_deviceThread)
        return;
    const uint64_t now = pacedNow();
    while (e.slotNs[gasket] != 0 && e.slotNs[gasket] <= now) {
        const uint64_t at = e.slotNs[gasket];
        if (e.madeSlotNs[gasket] == at) {
            // Its frame was made during it, and is handed out now: the next slot begins.
            e.madeSlotNs[gasket] = 0;
            beginSlot(gasket, at);
            continue;
        }
        uint64_t next = 0;
        if (slotWanted(gasket, at, &next)) {
            // A slot held open for a frame moves on with the grid while it waits: the last slot by now.
            const uint64_t length = frameLengthNs(gasket);
            const uint64_t filled = e.slotHeld[gasket] ? at + (now - at) / length * length : at;
            // A data generator's slots are its frames: those that went by while the slot waited are missed, as the
            // frames a consumer does not take are, so that its frame numbers follow the grid.
            if (filled != at && slotsAreFrames(gasket))
                missFrames(gasket, (filled - at) / length);
            e.slotNs[gasket] = filled;
            if (!sourceOf(gasket).ready(gasket)) {
                // No frame to take yet (a data generator's frame not inserted yet, or not every capture on the
                // gasket triggered by the slot; a sensor not streaming): the slot stays open for the shot, which
                // takes the frame that comes first.
                e.slotHeld[gasket] = true;
                return;
            }
            e.slotHeld[gasket] = false;
            if (!e.slotLive[gasket] && !slotsAreFrames(gasket)) {
                // The slot began before the sensor streamed (it started since): no frame ends here, its first one
                // begins now and lasts what it was set for. A data generator's frame has no beginning of its own.
                beginSlot(gasket, filled);
                continue;
            }
            // The frame ending here was made with what its slot began with; the next one begins as it ends.
            produceFrame(gasket, filled);
            if (e.slotNs[gasket] != filled)
                return; // the grid stopped or started anew while the picture was rendered
            beginSlot(gasket, filled);
            continue;
        }
        e.slotHeld[gasket] = false;
        // The frames that go by untaken from this slot on, up to the next change programmed, begin with what was
        // programmed at this slot and last as long; the frame in progress after them began at the last of their ends.
        // A change programmed since reaches the frames that began after it, which the next round counts at their own
        // length.
        beginSlot(gasket, at);
        const uint64_t length = e.slotLengthNs[gasket];
        const uint64_t last = std::min(now, next - 1); // next > at
        const uint64_t until = sourceOf(gasket).latchedUntilNs(gasket);
        uint64_t frames = (last - at) / length + 1;
        if (until != UINT64_MAX && until > at)
            frames = std::min(frames, (until - at + length - 1) / length); // the frames begun before the change
        // The grid stands at this slot while they go by: a data generator's queued frame leaves for them only when
        // every capture has a shot triggered by the end of the slot after it, never for the shot that takes the frame
        // in progress after them.
        passFrames(gasket, frames);
        // The frame in progress takes the light, the scene and the lens that stood at its own start: they change
        // without a write to the sensor, which alone ends a run. It began before the next write, so its settings and
        // length are the run's.
        if (frames > 1)
            beginSlot(gasket, at + (frames - 1) * length);
        e.slotNs[gasket] = at + frames * length;
    }
    if (e.slotNs[gasket] > now)
        makeSlotAhead(gasket);
}

/** On demand, a shot was enqueued on the gasket: its device thread is started once, and woken (platform lock held). */
void demandShot(unsigned gasket) {
    Engine &e = engine();
    if (gasket >= CI_N_IMAGERS || demandDue(gasket) == UINT64_MAX)
        return;
    if (deviceThreadRuns(gasket))
        g_demandClocks.fetch_or(1u << gasket, std::memory_order_acq_rel);
    e.clockWake.notify_all();
}

/** The gasket's grid started or moved: its device thread is started once, and woken (platform lock held). */
void gridChanged(unsigned gasket) {
    Engine &e = engine();
    if (gasket < CI_N_IMAGERS && e.slotNs[gasket] != 0)
        deviceThreadRuns(gasket);
    e.clockWake.notify_all();
    PlatformCondition().notify_all(); // a device thread holding a slot open for a frame waits there
}

/**
 * After a change of rate: the grid of every gasket with a started capture goes on at the new rate after its next
 * slot, which comes when it was due, or one frame from now if that is sooner (a grid starts so); the others have none.
 */
void restartGrids() {
    Engine &e = engine();
    for (unsigned g = 0; g < CI_N_IMAGERS; g++) {
        if (!paced() || !gasketCaptures(g)) {
            endGrid(g);
            continue;
        }
        if (e.slotNs[g] == 0) {
            beginSlot(g, pacedNow());
        } else {
            const uint64_t length = frameLengthNs(g);
            const uint64_t soonest = pacedNow() + length;
            if (soonest < e.slotNs[g]) {
                e.slotNs[g] = soonest;
                e.slotLengthNs[g] = length;
            }
        }
        gridChanged(g);
    }
}

/** In paced mode, when the next frame slot of the capture's gasket comes (on the steady clock); otherwise never. */
std::chrono::steady_clock::time_point pacedWake(const Capture &c) {
    const Engine &e = engine();
    const unsigned gasket = gasketOf(c);
    // A slot held open for a frame ends with the frame's coming, which notifies; so does a frame of the device
    // thread.
    if (!paced() || e.manualClock || gasket >= CI_N_IMAGERS || e.slotNs[gasket] == 0 || e.slotHeld[gasket] ||
        e.clockThread[gasket])
        return std::chrono::steady_clock::time_point::max();
    return std::chrono::steady_clock::time_point(
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::nanoseconds(e.slotNs[gasket])));
}

/**
 * The bound of a wait for a frame of the capture that began at `since`: the timeout, or the frames the wait may
 * need when later. Paced, with a shot pending on a running grid, those are the slot in progress (it ends at the
 * gasket's next slot, at the length it began with, however the exposure changed since) and two frames at the
 * length programmed now; on a slot held open for a frame the source does not have or the tests' clock, three frame
 * lengths from `since`; while the device thread makes a frame or has one due, one frame length from now.
 * Read again after each wake: the slot in progress moves on as frames go by.
 */
std::chrono::steady_clock::time_point frameDeadline(const Capture &c, std::chrono::steady_clock::time_point since) {
    using std::chrono::steady_clock;
    const Engine &e = engine();
    const unsigned gasket = gasketOf(c);
    const steady_clock::time_point bound = since + std::chrono::milliseconds(e.timeoutMs);
    if (gasket >= CI_N_IMAGERS)
        return bound;
    if (!paced()) {
        // On demand, a frame the device thread makes or has due: awaited to its end, and a frame after it.
        const uint64_t length = sourceOf(gasket).frameLengthNs(gasket, 0);
        if (!e.clockThread[gasket] || length == 0 || !hasPendingShot(c))
            return bound;
        // A source with no frame to give (a sensor that stopped streaming) lets the wait end at its bound.
        const uint64_t due = e.producing[gasket]              ? clockNs(CLOCK_MONOTONIC)
                             : sourceOf(gasket).ready(gasket) ? demandDue(gasket)
                                                              : UINT64_MAX;
        if (due == UINT64_MAX)
            return bound;
        return std::max(bound, steadyAt(std::max(due, clockNs(CLOCK_MONOTONIC)) + 2 * length));
    }
    const auto length = std::chrono::nanoseconds(frameLengthNs(gasket));
    steady_clock::time_point frames;
    if (e.producing[gasket] || slotDue(c, gasket)) {
        // The device thread makes a frame (its picture rendered without the lock), or has one due and has not come
        // to it yet: the frame is awaited to its end, which notifies, a frame length at a time, however long the
        // machine takes to make it. Only a source with no frame to give (a sensor that stopped streaming, a data
        // generator sending none) lets the wait end at its bound.
        frames = steady_clock::now() + std::chrono::duration_cast<steady_clock::duration>(length);
    } else if (e.manualClock || e.slotNs[gasket] == 0 || e.slotHeld[gasket] || !hasPendingShot(c)) {
        frames = since + std::chrono::duration_cast<steady_clock::duration>(3 * length);
    } else {
        frames = steady_clock::time_point(std::chrono::duration_cast<steady_clock::duration>(
            std::chrono::nanoseconds(e.slotNs[gasket]) + 2 * length));
    }
    return std::max(bound, frames);
}

const char *demandFrameMissing(const Capture &c) {
    const Engine &e = engine();
    const unsigned gasket = gasketOf(c);
    if (gasket >= CI_N_IMAGERS)
        return "its pipeline has no imager port";
    if (!hasPendingShot(c))
        return "no shot of it is pending";
    if (!sourceOf(gasket).ready(gasket))
        return "the source on its imager port has no frame to give (a sensor not streaming, a port not set up)";
    if (sourceOf(gasket).frameLengthNs(gasket, 0) == 0)
        return "the source on its imager port gives frames of no length";
    if (!e.clockThread[gasket])
        return "its imager port has no device thread";
    if (!c.started)
        return "its capture is stopped";
    if (e.producing[gasket])
        return "a frame of its imager port is being made";
    if (slotsAreFrames(gasket) && !everyCapturePending(gasket))
        return "another capture on its imager port waits for a shot";
    return demandDue(gasket) == UINT64_MAX ? "the device makes no frame for it now" : "the device thread made none";
}

bool GasketCapturesTriggered(unsigned gasket) {
    const Engine &e = engine();
    if (!paced() || gasket >= CI_N_IMAGERS || e.slotNs[gasket] == 0 || e.madeSlotNs[gasket] == e.slotNs[gasket])
        return true; // the slot's frame was made during it for every capture: it goes to each at its end
    const uint64_t slotNs = e.slotNs[gasket];
    for (const auto &entry : e.captures) {
        const Capture &c = *entry.second;
        // A capture with no shot pending that could not be triggered (not set up yet, every buffer held by its
        // consumer) is not waited for: it may stay so for good, and would hold the frame from the others. One that
        // can be triggered is: its shot follows the other's (main and second context enqueued one after the other).
        if (onGasket(c, gasket) &&
            std::none_of(c.shots.begin(), c.shots.end(),
                         [&](const SimShot &s) { return s.state == ShotState::Pending && s.triggerNs <= slotNs; }) &&
            (hasPendingShot(c) || canTrigger(c)))
            return false;
    }
    return true;
}

size_t GasketShotsPending(unsigned gasket) {
    size_t most = 0;
    for (const auto &entry : engine().captures) {
        const Capture &c = *entry.second;
        if (onGasket(c, gasket)) {
            most = std::max<size_t>(most, std::count_if(c.shots.begin(), c.shots.end(), [](const SimShot &s) {
                                        return s.state == ShotState::Pending;
                                    }));
        }
    }
    return most;
}

void SetHeldSlotHook(void (*hook)(unsigned gasket)) { g_heldSlotHook.store(hook, std::memory_order_release); }

void SetPacedFrameRate(double fps) {
    std::lock_guard<std::mutex> lock(PlatformMutex());
    Engine &e = engine();
    e.pacedFps = fps > 0.0 ? fps : 0.0;
    restartGrids();
    PlatformCondition().notify_all();
}

void SetManualPacedClock(bool on) {
    std::lock_guard<std::mutex> lock(PlatformMutex());
    Engine &e = engine();
    if (on && !e.manualClock)
        e.manualNs = clockNs(CLOCK_MONOTONIC);
    e.manualClock = on;
    publishManualClock();
    e.clockWake.notify_all();
    PlatformCondition().notify_all();
}

void AdvancePacedClock(uint64_t nanoseconds) {
    std::lock_guard<std::mutex> lock(PlatformMutex());
    engine().manualNs += nanoseconds;
    publishManualClock();
    PlatformCondition().notify_all();
}

bool FramesLatchSettings() {
    return (g_grids.load(std::memory_order_acquire) | g_demandClocks.load(std::memory_order_acquire)) != 0;
}

uint64_t PacedClockNowUnlocked() {
    return g_manualClock.load(std::memory_order_acquire) ? g_manualNs.load(std::memory_order_acquire)
                                                         : clockNs(CLOCK_MONOTONIC);
}

uint64_t PacedStampAsOf(uint64_t ns, uint64_t now) {
    if (ns <= now)
        return ns;
    const uint64_t letGo = g_letGoNs.load(std::memory_order_acquire);
    return letGo != 0 ? std::min(letGo, now) : now;
}

uint64_t PacedClockNow() {
    std::lock_guard<std::mutex> lock(PlatformMutex());
    return pacedNow();
}

uint64_t PacedSlotEndNs(unsigned gasket) { return gasket < CI_N_IMAGERS ? engine().slotNs[gasket] : 0; }

double PacedFrameRate() {
    std::lock_guard<std::mutex> lock(PlatformMutex());
    return engine().pacedFps;
}

} // namespace norva_sim
