// The focus lens of the simulated board: the actuator's code moves the lens, the texture and the defocus blur it
// renders with. Conventions: platform/isp-model.md, "Focus lens".
#include "platform/sim_lens.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <mutex>
#include <vector>

#include "platform/sim_isp.h"
#include "platform/sim_capture.h"
#include "sim_capture_internal.h"
#include "sim_timed_value.h"

namespace norva_sim {
namespace {

/**
 * The lens of one port. The scene is used under the platform lock (a frame takes its LensLook there); the scratch
 * by the one render of the port at a time, which may let that lock go. The code, moved by the actuator's writes
 * on the bus (under the board's lock), is kept with its moves on the paced clock under lensMutex(), so that a frame
 * is rendered with the lens as it stood at the frame's start however late the device renders it.
 */
struct Lens {
    std::atomic<bool> present{false};
    TimedValue<unsigned, kLensMoves> code;
    LensScene scene;
    std::vector<float> a, b, tmp, line; // a colour plane at two radii, the transposed pass, one line
};

/** The lenses of the ports, never destroyed: capturing threads render through them while the process exits. */
std::array<Lens, CI_N_IMAGERS> &lenses() {
    static std::array<Lens, CI_N_IMAGERS> *all = new std::array<Lens, CI_N_IMAGERS>();
    return *all;
}

/**
 * Guards the lenses' codes; taken last (after the platform lock or the board's), and nothing else is taken under it.
 */
std::mutex &lensMutex() {
    static auto *m = new std::mutex();
    return *m;
}

/** The lens at code 0 from the beginning, its moves forgotten (platform lock held). */
void restLens(Lens &l) {
    std::lock_guard<std::mutex> lock(lensMutex());
    l.code.reset(0);
}

unsigned codeNow(const Lens &l) {
    std::lock_guard<std::mutex> lock(lensMutex());
    return l.code.now();
}

void resetLenses() {
    std::lock_guard<std::mutex> lock(PlatformMutex());
    for (unsigned p = 0; p < CI_N_IMAGERS; p++) {
        lenses()[p].present = false;
        restLens(lenses()[p]);
        lenses()[p].scene = LensScene{};
    }
}
const bool g_resetRegistered = RegisterResetHook(resetLenses);

double radiusOf(const LensScene &scene, unsigned code) {
    const double r = std::fabs(double(code) - scene.inFocus) * scene.blurPerCode;
    return std::isfinite(r) ? std::clamp(r, 0.0, std::max(0.0, scene.maxRadius)) : 0.0;
}

/** Box mean of radius r over n values at stride 1 (edges average what exists), into out. */
void boxLine(const float *in, size_t n, unsigned r, float *out) {
    double sum = 0;
    size_t lo = 0, hi = 0; // window [lo, hi)
    for (size_t i = 0; i < n; i++) {
        const size_t wantHi = std::min(n, i + r + 1), wantLo = i > r ? i - r : 0;
        while (hi < wantHi) {
            sum += in[hi++];
        }
        while (lo < wantLo) {
            sum -= in[lo++];
        }
        out[i] = static_cast<float>(sum / double(hi - lo));
    }
}

/** The separable box of radius r over a w x h plane, in place (tmp holds the transposed pass, line one line). */
void boxPlane(float *plane, float *tmp, float *line, unsigned w, unsigned h, unsigned r) {
    for (unsigned y = 0; y < h; y++) {
        boxLine(plane + size_t(y) * w, w, r, line);
        for (unsigned x = 0; x < w; x++) {
            tmp[size_t(x) * h + y] = line[x];
        }
    }
    for (unsigned x = 0; x < w; x++) {
        boxLine(tmp + size_t(x) * h, h, r, line);
        for (unsigned y = 0; y < h; y++) {
            plane[size_t(y) * w + x] = line[y];
        }
    }
}

/** A lens in front of the port, at code 0 until its actuator moves it. */
void placeLens(unsigned port, const LensScene &scene) {
    if (port < CI_N_IMAGERS) {
        std::lock_guard<std::mutex> lock(PlatformMutex());
        lenses()[port].scene = scene;
        restLens(lenses()[port]);
        lenses()[port].present = true;
    }
}

} // namespace

void LensActuator::writeRegister(uint16_t reg, uint8_t value) {
    S5k3p9Actuator::writeRegister(reg, value);
    if (reg != 0x03 && reg != 0x04) {
        return;
    }
    MoveLens(port_, position());
}

void MoveLens(unsigned port, unsigned code) {
    if (port < CI_N_IMAGERS) {
        // stamped under the lock, so that the moves are kept in the order of their moments
        std::lock_guard<std::mutex> lock(lensMutex());
        lenses()[port].code.change(PacedClockNowUnlocked(), code);
    }
}

std::shared_ptr<LensActuator> AttachFocusLens(unsigned bus, unsigned port, const LensScene &scene) {
    auto actuator = std::make_shared<LensActuator>(port);
    placeLens(port, scene);
    AttachI2cDevice(bus, 0x0C, actuator);
    return actuator;
}

std::shared_ptr<Gc8034Lens> AttachGc8034FocusLens(unsigned bus, unsigned port, const LensScene &scene) {
    auto actuator = std::make_shared<Gc8034Lens>(port < CI_N_IMAGERS ? static_cast<int>(port) : -1);
    placeLens(port, scene);
    AttachI2cDevice(bus, 0x0C, actuator);
    return actuator;
}

void RemoveLens(unsigned port) {
    if (port < CI_N_IMAGERS) {
        std::lock_guard<std::mutex> lock(PlatformMutex());
        lenses()[port].present = false;
        restLens(lenses()[port]);
        lenses()[port].scene = LensScene{};
    }
}

void SetLensScene(unsigned port, const LensScene &scene) {
    if (port < CI_N_IMAGERS) {
        std::lock_guard<std::mutex> lock(PlatformMutex());
        lenses()[port].scene = scene;
    }
}

double LensBlurRadius(unsigned port) {
    if (port >= CI_N_IMAGERS) {
        return 0;
    }
    std::lock_guard<std::mutex> lock(PlatformMutex());
    return lenses()[port].present ? radiusOf(lenses()[port].scene, codeNow(lenses()[port])) : 0.0;
}

unsigned LensCode(unsigned port) { return port < CI_N_IMAGERS ? codeNow(lenses()[port]) : 0; }

unsigned LensCodeAt(unsigned port, uint64_t ns) {
    if (port >= CI_N_IMAGERS) {
        return 0;
    }
    std::lock_guard<std::mutex> lock(lensMutex());
    return lenses()[port].code.at(ns, PacedClockNowUnlocked());
}

LensLook LensLookAt(unsigned port, unsigned code) {
    LensLook look;
    if (port < CI_N_IMAGERS && lenses()[port].present) {
        const Lens &l = lenses()[port];
        look.present = true;
        look.radius = radiusOf(l.scene, code);
        look.texture = std::clamp(l.scene.texture, 0.0, 1.0);
    }
    return look;
}

void RenderThroughLens(unsigned port, const LensLook &look, uint16_t *frame, unsigned width, unsigned height,
                       float pedestal, float top) {
    if (port >= CI_N_IMAGERS || !look.present || width < 2 || height < 2) {
        return;
    }
    Lens &l = lenses()[port]; // its scratch: the scene was read into `look` under the platform lock
    const double radius = look.radius;
    const unsigned r0 = static_cast<unsigned>(radius);
    const float frac = static_cast<float>(radius - r0);
    const float t = static_cast<float>(look.texture);
    const unsigned w = width / 2, h = height / 2;
    const size_t cells = size_t(w) * h;
    if (l.a.size() < cells) {
        l.a.resize(cells);
        l.b.resize(cells);
        l.tmp.resize(cells);
    }
    if (l.line.size() < std::max(w, h)) {
        l.line.resize(std::max(w, h));
    }
    float *a = l.a.data(), *b = l.b.data();
    for (unsigned phase = 0; phase < 4; phase++) {
        const unsigned dx = phase & 1u, dy = phase >> 1;
        for (unsigned cy = 0; cy < h; cy++) {
            const uint16_t *row = frame + size_t(2 * cy + dy) * width + dx;
            for (unsigned cx = 0; cx < w; cx++) {
                a[size_t(cy) * w + cx] =
                    (float(row[2 * cx]) - pedestal) * (((cx + cy) & 1u) == 0 ? 1.0f + t : 1.0f - t);
            }
        }
        if (radius > 0) {
            // a fractional radius blends the boxes of the two whole radii around it
            std::copy(a, a + cells, b);
            if (r0 > 0) {
                boxPlane(a, l.tmp.data(), l.line.data(), w, h, r0);
            }
            boxPlane(b, l.tmp.data(), l.line.data(), w, h, r0 + 1);
            for (size_t i = 0; i < cells; i++) {
                a[i] += frac * (b[i] - a[i]);
            }
        }
        for (unsigned cy = 0; cy < h; cy++) {
            uint16_t *row = frame + size_t(2 * cy + dy) * width + dx;
            for (unsigned cx = 0; cx < w; cx++) {
                const float v = pedestal + a[size_t(cy) * w + cx] + 0.5f;
                row[2 * cx] = static_cast<uint16_t>(v < 0.0f ? 0.0f : v < top ? v : top);
            }
        }
    }
}

} // namespace norva_sim
