// Connection-level commands of the simulated ISP device (numbers 0 to 9 and 41) and its default hardware
// description.
#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>

#include "platform/sim_capture.h"
#include "platform/sim_isp.h"

namespace norva_sim {
namespace {

/** The default gamma curve: the BT.709 transfer characteristic at 63 evenly spaced inputs, 12-bit output. */
void fillGamma(CI_MODULE_GMA_LUT &lut) {
    // Dividing by GMA_N_POINTS - 1 puts the last point at exactly l = 1, where the curve gives
    // 1.099 - 0.099 = 1 and so 4095, the top of the 12-bit range.
    for (int i = 0; i < GMA_N_POINTS; ++i) {
        const double l = static_cast<double>(i) / (GMA_N_POINTS - 1);
        // With 63 points, index 1 is l = 1/62, about 0.016, still on the linear part: 4.5 * l *
        // 4095 rounds to 297. From index 2 on the power law applies.
        const double v = l < 0.018 ? 4.5 * l : 1.099 * std::pow(l, 0.45) - 0.099;
        const QOR_UINT16 point = static_cast<QOR_UINT16>(std::lround(v * 4095.0));
        lut.aRedPoints[i] = point;
        lut.aGreenPoints[i] = point;
        lut.aBluePoints[i] = point;
    }
}

uint64_t monotonicNs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

// Returns a reference into the shared device state, so a write through it is seen by later
// commands. Handlers may use it freely because ispIoctl calls them with the platform lock held.
CI_CONNECTION &description() { return IspDevice().description; }

long infoGet(CommandContext &ctx) {
    *ctx.record<CI_CONNECTION>() = description();
    return 0;
}

long linestoreGet(CommandContext &ctx) {
    *ctx.record<CI_LINESTORE>() = description().sLinestoreStatus;
    return 0;
}

/** Stores a proposed layout: starts inside the line store, no change under a running context. */
long linestoreSet(CommandContext &ctx) {
    const CI_LINESTORE proposed = *ctx.record<CI_LINESTORE>();
    CI_LINESTORE &current = description().sLinestoreStatus;
    const CI_HWINFO &hw = description().sHWInfo;
    // Caps the count at CI_N_CONTEXT, whatever number of contexts the description claims, so that
    // the loops below stay within that bound.
    const unsigned n = hw.config_ui8NContexts < CI_N_CONTEXT ? hw.config_ui8NContexts : CI_N_CONTEXT;
    for (unsigned i = 0; i < n; ++i) {
        const QOR_INT32 start = proposed.aStart[i];
        // A negative start places the context nowhere and skips the bounds check. The sum is made
        // in 64 bits so that it cannot wrap: with a store of 4096, start 2048 and size 2048 pass,
        // while size 2049 is refused.
        if (start >= 0 && static_cast<uint64_t>(start) + proposed.aSize[i] > hw.ui32MaxLineStore)
            return -EINVAL;
        // An active context may be sent again with the placement it already has, which lets a
        // caller change one context and pass the others back as read.
        if (current.aActive[i] && (start != current.aStart[i] || proposed.aSize[i] != current.aSize[i])) {
            return -EBUSY;
        }
    }
    for (unsigned i = 0; i < n; ++i) {
        for (unsigned j = 0; j < n; ++j) {
            // Each proposed area is compared only with the current areas of other active contexts.
            // The check above has already shown that those active areas are not moving.
            if (i == j || !current.aActive[j] || proposed.aStart[i] < 0)
                continue;
            const uint64_t a0 = static_cast<uint64_t>(proposed.aStart[i]), a1 = a0 + proposed.aSize[i];
            const uint64_t b0 = static_cast<uint64_t>(current.aStart[j]), b1 = b0 + current.aSize[j];
            // The areas are half-open, so neighbours may touch: 0 to 2048 and 2048 to 4096 do not
            // collide, but a first area of size 2049 would.
            if (a0 < b1 && b0 < a1)
                return -EBUSY;
        }
    }
    // Reached only when the whole proposal has passed, so a refused layout changes nothing. The
    // caller's aActive flags are not taken over.
    for (unsigned i = 0; i < n; ++i) {
        current.aStart[i] = proposed.aStart[i];
        current.aSize[i] = proposed.aSize[i];
    }
    return 0;
}

long gammaGet(CommandContext &ctx) {
    *ctx.record<CI_MODULE_GMA_LUT>() = description().sGammaLUT;
    return 0;
}

long gammaSet(CommandContext &ctx) {
    // Must come before the assignment: the capture side is told while the description still holds
    // the old curve.
    CaptureGammaChanging();
    description().sGammaLUT = *ctx.record<CI_MODULE_GMA_LUT>();
    return 0;
}

/** Ticks of the reference clock, wrapping at 32 bits. */
long timestampGet(CommandContext &ctx) {
    // Whole microseconds times MHz give ticks: 1 ms at 100 MHz is 1000 * 100 = 100000. At that
    // rate the 32-bit result wraps about every 43 seconds.
    const uint64_t mhz = description().sHWInfo.ui32RefClockMhz;
    *ctx.record<QOR_UINT32>() = static_cast<QOR_UINT32>(monotonicNs() / 1000u * mhz);
    return 0;
}

/** Monotonic nanoseconds, the clock of the shots' interrupt times. */
long systemTimeGet(CommandContext &ctx) {
    *ctx.record<QOR_UINT64>() = monotonicNs();
    return 0;
}

// Answers from the device state, not from the description; restoreState starts the value at
// config_ui32DPFInternalSize.
long dpfInternalGet(CommandContext &ctx) {
    *ctx.record<QOR_UINT32>() = IspDevice().dpfInternalAvailable;
    return 0;
}

long rtmGet(CommandContext &ctx) {
    *ctx.record<CI_RTM_INFO>() = IspDevice().rtm;
    return 0;
}

long reset(CommandContext &ctx) {
    if (ctx.value() != 0)
        return -EINVAL;
    IspDevice().resets++;
    // The hooks run inside this command with the platform lock held, so a hook that locked
    // PlatformMutex() again would deadlock.
    RunDeviceResetHooks();
    return 0;
}

/** Bytes of each register bank of the debug interface. */
constexpr uint32_t kDebugBankBytes = 0x10000;

/**
 * Register banks of the debug interface, in the order of the hardware description: the core (0), one per context,
 * one per imager gasket, one per internal data generator, then the MMU when the device has one.
 */
unsigned debugBanks() {
    const CI_HWINFO &hw = description().sHWInfo;
    const unsigned contexts = hw.config_ui8NContexts < CI_N_CONTEXT ? hw.config_ui8NContexts : CI_N_CONTEXT;
    const unsigned imagers = hw.config_ui8NImagers < CI_N_IMAGERS ? hw.config_ui8NImagers : CI_N_IMAGERS;
    // The default description gives 1 + 2 + 2 + 1 + 1 = 7 banks when the caps allow both contexts
    // and both imagers, so banks 0 to 6 are valid.
    return 1u + contexts + imagers + hw.config_ui8NIIFDataGenerator + (hw.mmu_ui8Enabled != 0 ? 1u : 0u);
}

/** Reads or writes a 32-bit register of a bank that exists; others are refused, so the store stays bounded. */
long debugReg(CommandContext &ctx) {
    CI_DEBUG_REG_PARAM *param = ctx.record<CI_DEBUG_REG_PARAM>();
    if (param->eBank >= debugBanks() || param->ui32Offset >= kDebugBankBytes || param->ui32Offset % 4 != 0)
        return -EINVAL;
    const auto key = std::make_pair(param->eBank, param->ui32Offset);
    if (param->bRead) {
        auto it = IspDevice().debugRegisters.find(key);
        // A register that was never written reads as 0, and looking it up with find adds no entry
        // to the map.
        param->ui32Value = it == IspDevice().debugRegisters.end() ? 0 : it->second;
    } else {
        IspDevice().debugRegisters[key] = param->ui32Value;
    }
    return 0;
}

// The size given here is what ispIoctl uses to refuse a null argument and to copy the record into
// the trace, so handlers with a record need no null check of their own.
NORVA_SIM_COMMAND(CI_INFO_GET, sizeof(CI_CONNECTION), infoGet);
NORVA_SIM_COMMAND(CI_LINESTORE_GET, sizeof(CI_LINESTORE), linestoreGet);
NORVA_SIM_COMMAND(CI_LINESTORE_SET, sizeof(CI_LINESTORE), linestoreSet);
NORVA_SIM_COMMAND(CI_GMALUT_GET, sizeof(CI_MODULE_GMA_LUT), gammaGet);
NORVA_SIM_COMMAND(CI_GMALUT_SET, sizeof(CI_MODULE_GMA_LUT), gammaSet);
NORVA_SIM_COMMAND(CI_TIMEST_GET, sizeof(QOR_UINT32), timestampGet);
NORVA_SIM_COMMAND(CI_SYSTIME_GET, sizeof(QOR_UINT64), systemTimeGet);
NORVA_SIM_COMMAND(CI_DPFINT_GET, sizeof(QOR_UINT32), dpfInternalGet);
NORVA_SIM_COMMAND(CI_RTM_GET, sizeof(CI_RTM_INFO), rtmGet);
// Size 0 means the argument is a plain value, so a zero argument reaches the handler instead of
// failing with -EFAULT.
NORVA_SIM_COMMAND(CI_RESET, 0, reset);
NORVA_SIM_COMMAND(CI_DEBUG_REG, sizeof(CI_DEBUG_REG_PARAM), debugReg);

} // namespace

CI_CONNECTION DefaultDescription() {
    CI_CONNECTION c;
    // Fields not set below stay 0.
    std::memset(&c, 0, sizeof(c));
    // A negative start marks a context without a place in the line store, as linestoreSet reads
    // it.
    c.sLinestoreStatus.aStart[0] = -1;
    c.sLinestoreStatus.aStart[1] = -1;

    CI_HWINFO &hw = c.sHWInfo;
    hw.ui16ConfigId = 1;
    hw.rev_ui8Designer = 1;
    hw.rev_ui8Major = 2;
    hw.rev_ui8Minor = 7;
    hw.rev_ui8Maint = 0;
    hw.rev_uid = 20700;
    hw.config_ui8PixPerClock = 1;
    hw.config_ui8Parallelism = 1;
    hw.config_ui8BitDepth = 10;
    hw.config_ui8NContexts = 2;
    hw.config_ui8NImagers = 2;
    hw.config_ui8NIIFDataGenerator = 1;
    hw.config_ui16MemLatency = 512;
    hw.config_ui32DPFInternalSize = 8192;
    hw.config_ui8NRTMRegisters = CI_N_RTM_ENTRIES;
    hw.scaler_ui8EncHLumaTaps = 16;
    hw.scaler_ui8EncVLumaTaps = 8;
    hw.scaler_ui8EncVChromaTaps = 4;
    hw.scaler_ui8DispHLumaTaps = 8;
    hw.scaler_ui8DispVLumaTaps = 4;
    hw.gasket_aImagerPortWidth[0] = 4; /* MIPI lanes */
    hw.gasket_aImagerPortWidth[1] = 12;
    hw.gasket_aType[0] = 1; /* MIPI */
    hw.gasket_aType[1] = 2; /* parallel */
    for (int g = 0; g < 2; ++g) {
        hw.gasket_aMaxWidth[g] = 4096;
        hw.gasket_aBitDepth[g] = 12;
    }
    for (int ctx = 0; ctx < CI_N_CONTEXT; ++ctx) {
        hw.context_aMaxWidthMult[ctx] = 2048;
        hw.context_aMaxWidthSingle[ctx] = 2048;
        hw.context_aMaxHeight[ctx] = 4096;
        hw.context_aBitDepth[ctx] = 10;
        hw.context_aPendingQueue[ctx] = 4;
    }
    // The limit linestoreSet checks against; two areas of 2048 fill it exactly.
    hw.ui32MaxLineStore = 4096;
    hw.ui32LSHRamSizeBits = 2097152;
    hw.eFunctionalities = CI_INFO_SUPPORTED_TILING | CI_INFO_SUPPORTED_HDR_EXT | CI_INFO_SUPPORTED_HDR_INS |
                          CI_INFO_SUPPORTED_RAW2D_EXT | CI_INFO_SUPPORTED_IIF_DATAGEN;
    hw.uiSizeOfPipeline = 16376;
    // Must stay equal to kLoadSize in isp_pipeline.cpp, the number of bytes configUpdate copies
    // from the caller.
    hw.uiSizeOfLoadStruct = 1268;
    hw.uiChangelist = 1;
    hw.uiTiledScheme = 256;
    hw.mmu_ui8Enabled = 1;
    hw.mmu_ui8RevMajor = 1;
    hw.mmu_ui8RevMinor = 0;
    hw.mmu_ui8RevMaint = 0;
    hw.mmu_ui32PageSize = 4096;
    // timestampGet multiplies by this value, so 0 would hold the timestamp at 0.
    hw.ui32RefClockMhz = 100;

    fillGamma(c.sGammaLUT);
    return c;
}

} // namespace norva_sim
