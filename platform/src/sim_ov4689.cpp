// The simulated OV4689: a register file with power, software reset, register groups and the decoding of its
// timing, exposure, gain and flip registers, written from the sensor's register descriptions.
#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/sim_sensor.h"
#include "sim_board_internal.h"

namespace norva_sim {
namespace {

// Keeps a sensor's registers as bytes, loses them when its supply goes away, and decodes them into
// a state and a frame description. GPIO changes reach the live models through a shared list of
// weak pointers, and each model compares its present power with the last one seen. Register writes
// go through writeRegister to apply unless a group is being recorded, in which case they wait for
// the launch. output() builds on state(), which reads the registers and the wiring under the
// board's recursive mutex.
const double kPllB[8] = {1.0, 1.5, 2.0, 2.5, 3.0, 4.0, 6.0, 8.0};
// Agrees with kPllB only up to index 4; index 5 divides by 3.5 here and by 4 there, so the two
// tables cannot be merged.
const double kPllC[8] = {1.0, 1.5, 2.0, 2.5, 3.0, 3.5, 4.0, 5.0};

// Weak pointers keep this list from holding a model alive once its other owners have let go. The
// vector is never freed, so it stays usable while the process shuts down.
std::vector<std::weak_ptr<Ov4689Model>> &models() {
    static auto *m = new std::vector<std::weak_ptr<Ov4689Model>>();
    return *m;
}

void onGpio(unsigned /*chip*/, unsigned /*line*/, int /*level*/) {
    auto &list = models();
    for (auto it = list.begin(); it != list.end();) {
        if (auto model = it->lock()) {
            model->gpioChanged();
            ++it;
        } else {
            // erase returns the element that follows, so this branch must not advance the iterator
            // again.
            it = list.erase(it);
        }
    }
}

unsigned be16(const uint8_t *regs, uint16_t reg) { return (regs[reg] << 8) | regs[reg + 1]; }

/** The gain of a code: four octaves of 128 steps above the codes 0x080, 0x178, 0x374 and 0x778. */
double gainOfCode(unsigned code) {
    if (code < 0x178)
        return code / 128.0;
    // The subtracted base makes each range start at its own factor: 0x374 gives exactly 4, and
    // 0x3B4, 64 steps on, gives 4 * 1.5 = 6.
    if (code < 0x374)
        return 2.0 * (1.0 + (code - 0x178) / 128.0);
    if (code < 0x778)
        return 4.0 * (1.0 + (code - 0x374) / 128.0);
    return 8.0 * (1.0 + (code - 0x778) / 128.0);
}

} // namespace

Ov4689Model::Ov4689Model(const SensorWiring &wiring) : wiring_(wiring) { reset(); }

void Ov4689Model::reset() {
    std::memset(regs_, 0, sizeof regs_);
    regs_[0x300A] = 0x46;
    regs_[0x300B] = 0x88;
    recording_ = -1;
    for (auto &g : groups_)
        g.clear();
}

bool Ov4689Model::poweredNow() const { return WiringPowered(wiring_); }

void Ov4689Model::gpioChanged() {
    std::lock_guard<std::recursive_mutex> guard(BoardMutex());
    const bool powered = poweredNow();
    // Only the change from powered to unpowered clears the registers. Further GPIO events while
    // the supply is off do nothing, and power-up finds the reset values already in place.
    if (!powered && wasPowered_)
        reset();
    wasPowered_ = powered;
}

bool Ov4689Model::answers() {
    std::lock_guard<std::recursive_mutex> guard(BoardMutex());
    return poweredNow();
}

uint8_t Ov4689Model::readRegister(uint16_t reg) {
    std::lock_guard<std::recursive_mutex> guard(BoardMutex());
    return regs_[reg];
}

void Ov4689Model::writeRegister(uint16_t reg, uint8_t value) {
    std::lock_guard<std::recursive_mutex> guard(BoardMutex());
    // While a group is open, a write changes no register, so reading it back still gives the old
    // value until the launch.
    if (reg != 0x3208 && recording_ >= 0) {
        groups_[recording_].emplace_back(reg, value);
        return;
    }
    apply(reg, value);
}

void Ov4689Model::apply(uint16_t reg, uint8_t value) {
    if (reg == 0x0103) {
        if (value & 1)
            reset();
        return;
    }
    if (reg == 0x3208) {
        // The low two bits pick the group and the high four the action: 0x01 opens group 1, 0x11
        // ends the recording and 0xA1 launches group 1.
        const unsigned group = value & 0x03;
        switch (value & 0xF0) {
        case 0x00: // start recording the group
            groups_[group].clear();
            recording_ = static_cast<int>(group);
            break;
        case 0x10: // end recording
            recording_ = -1;
            break;
        case 0xA0: // quick launch
        case 0xE0: // delayed launch
            // Both kinds of launch take effect at once; no frame boundary is waited for.
            for (const auto &w : groups_[group])
                apply(w.first, w.second);
            groups_[group].clear();
            launches_++;
            break;
        default:
            break;
        }
        regs_[reg] = value;
        return;
    }
    regs_[reg] = value;
}

Ov4689State Ov4689Model::state() const {
    std::lock_guard<std::recursive_mutex> guard(BoardMutex());
    Ov4689State s;
    s.powered = poweredNow();
    s.streaming = s.powered && (regs_[0x0100] & 1) != 0;
    s.lanes = ((regs_[0x3018] >> 5) & 3) + 1;
    s.bitDepth = regs_[0x3031] & 0x1F;
    s.width = be16(regs_, 0x3808);
    s.height = be16(regs_, 0x380A);
    s.hts = be16(regs_, 0x380C);
    s.vts = be16(regs_, 0x380E);
    s.pll1Multiplier = regs_[0x0302];
    s.pll2Multiplier = regs_[0x030D];
    // PLL2 drives the system clock: pre-divider, divider, multiplier, two post-dividers.
    const double clock = wiring_.clockMHz * 1e6;
    // With a 24 MHz input, 0x030B at 3 divides by 2.5 to 9.6 MHz, a multiplier of 75 gives 720
    // MHz, 0x030F at 5 leaves 120 MHz and 0x030E at 1 divides by 1.5 to 80 MHz.
    s.sclk = clock / (regs_[0x0311] + 1) / kPllB[regs_[0x030B] & 7] * regs_[0x030D] / (regs_[0x030F] + 1) /
             kPllC[regs_[0x030E] & 7];
    s.rowTimeUs = s.sclk > 0 ? s.hts / s.sclk * 1e6 : 0;
    s.frameRate = s.hts * s.vts > 0 ? s.sclk / (static_cast<double>(s.hts) * s.vts) : 0;
    // The exposure is held in sixteenths of a line, and the shift drops the fraction: bytes 0x00,
    // 0x4E, 0x20 give 0x4E2, or 1250 lines.
    s.lines = ((regs_[0x3500] & 0x0F) << 12) | (regs_[0x3501] << 4) | (regs_[0x3502] >> 4);
    s.exposureUs = s.lines * s.rowTimeUs;
    s.gainCode = static_cast<uint16_t>(be16(regs_, 0x3508));
    s.gain = gainOfCode(s.gainCode);
    s.vflip = (regs_[0x3820] & 0x06) != 0;
    // The horizontal test runs opposite to the vertical one: cleared bits mean mirrored, so just
    // after a reset hflip is true and vflip false.
    s.hflip = (regs_[0x3821] & 0x06) == 0;
    s.testPattern = (regs_[0x5040] & 0x80) != 0;
    s.groupLaunches = launches_;
    return s;
}

// Works on a state already copied out, so it needs no lock. Fields it does not set keep the
// defaults of SensorOutput, which a caller may then override.
SensorOutput CellFlippingOutput(const Ov4689State &s) {
    SensorOutput o;
    o.streaming = s.streaming;
    o.lanes = s.lanes;
    o.bitDepth = s.bitDepth;
    o.width = s.width;
    o.height = s.height;
    o.exposureUs = s.exposureUs;
    // The frame lasts the mode's frame length (VTS lines), stretched to an exposure longer than that.
    o.frameUs = std::max(s.exposureUs, s.vts * s.rowTimeUs);
    o.gain = s.gain;
    o.hflip = s.hflip;
    o.vflip = s.vflip;
    return o;
}

SensorOutput Ov4689Model::output() const { return CellFlippingOutput(state()); }

std::shared_ptr<Ov4689Model> AttachOv4689(const SensorWiring &wiring) {
    auto model = std::make_shared<Ov4689Model>(wiring);
    {
        std::lock_guard<std::recursive_mutex> guard(BoardMutex());
        models().push_back(model);
        AddGpioListener(onGpio);
        // Takes the present power level as the starting point for later comparisons. It locks the
        // board mutex again, which works only because that mutex is recursive.
        model->gpioChanged();
    }
    AttachI2cDevice(wiring.bus, wiring.address, model);
    PlugSensorFrames(model, wiring.port);
    return model;
}

} // namespace norva_sim
