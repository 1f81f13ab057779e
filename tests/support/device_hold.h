// A simulated device thread held in a test hook of the platform until the test lets it go.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace norva_test {

/**
 * Holds the simulated device's thread the next time it calls a test hook of the platform (SetFrameProductionHook,
 * SetModelPassHook, SetHeldSlotHook: `hook`), once armed, until the test lets it go: a device thread kept inside a
 * frame, or from its core, for as long as the test needs.
 */
struct DeviceHold {
    std::mutex lock;
    std::condition_variable changed;
    bool armed = false, held = false, released = false;

    static DeviceHold &instance() {
        static DeviceHold *h = new DeviceHold(); // outlives every device thread that may still call the hook
        return *h;
    }
    static void hook(unsigned /*gasket*/) {
        DeviceHold &h = instance();
        std::unique_lock<std::mutex> guard(h.lock);
        if (!h.armed)
            return;
        h.armed = false;
        h.held = true;
        h.changed.notify_all();
        // Bounded, so that a test that fails before it lets the frame go does not hang the device.
        h.changed.wait_for(guard, std::chrono::seconds(60), [&] { return h.released; });
    }
    void arm() {
        std::lock_guard<std::mutex> guard(lock);
        armed = true;
        held = released = false;
    }
    bool waitHeld() {
        std::unique_lock<std::mutex> guard(lock);
        return changed.wait_for(guard, std::chrono::seconds(60), [&] { return held; });
    }
    void release() {
        std::lock_guard<std::mutex> guard(lock);
        armed = false;
        released = true;
        changed.notify_all();
    }
};

} // namespace norva_test
