// The OV4689 driver: three configurations (2, 4 and 1 MIPI lanes), geometry and clocks read from its own
// register tables, PLL multipliers for the board clock, flipping patched into the mode tables, exposure and
// gain written in two register groups.
#include "sensors/ov4689.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "driver_common.h"
#include "norvacommon/userlog.h"
#include "sensors/sensor_drivers.h"

using namespace norva_drivers;

namespace {

constexpr const char *kTag = OV4689_LOG_TAG;
constexpr QOR_UINT8 kAddress = 0x36;
constexpr QOR_UINT16 kChipIdRegister = 0x300A;
constexpr QOR_UINT16 kChipId = 0x4688;
// Inside this range the whole-MHz clock m is 20 to 30, so the PLL multipliers come out between 660
// / 30 = 22 and 1120 / 20 = 56 and fit the single register byte they are written to.
constexpr QOR_UINT32 kMinClock = 20000000;
constexpr QOR_UINT32 kMaxClock = 30000000;
constexpr QOR_UINT32 kTableClock = 27000000;
constexpr QOR_UINT32 kInitialExposure = 26878;
/**
 * The exposure registers of a context carry 20 bits in sixteenths of a line: 16 bits of whole lines above 4 bits of
 * fraction, which the driver leaves 0. The longest exposure is 65 535 lines (1.39 s in mode 0x00).
 */
constexpr QOR_UINT32 kRegisterLinesMax = 0xFFFF;
constexpr QOR_UINT32 kApplyModeDelayUs = 100000;
constexpr QOR_UINT16 kFocusMin = 50;
constexpr QOR_UINT16 kFocusMax = 600;

// One table entry is three bytes: register high byte, register low byte, value. OV_R(0x3501, 0x60)
// gives 0x35, 0x01, 0x60. The loops below step by 3 and patch byte 2, so an entry of another
// length would shift everything after it.
#define OV_R(a, v) static_cast<QOR_UINT8>((a) >> 8), static_cast<QOR_UINT8>((a)&0xFF), static_cast<QOR_UINT8>(v)
#define OV_END 0xFF, 0xFF, 0xFF

// Configuration tables: software reset, PLLs, MIPI control and bit width, default exposure and gain, window and
// timing, black level and format, then the stream start and a group-0 bracket.
#define OV_CONFIG(MIPI_CTRL, BITS, PLL2_S)                                                                             \
    OV_R(0x0103, 0x01), OV_R(0x0300, 0x00), OV_R(0x0302, 0x2A), OV_R(0x0303, 0x00), OV_R(0x0304, 0x03),                \
        OV_R(0x030B, 0x00), OV_R(0x030D, 0x1E), OV_R(0x030E, 0x04), OV_R(0x030F, PLL2_S), OV_R(0x0311, 0x00),          \
        OV_R(0x0312, 0x01), OV_R(0x031E, 0x00), OV_R(0x3000, 0x20), OV_R(0x3002, 0x00), OV_R(0x3018, MIPI_CTRL),       \
        OV_R(0x3019, 0x0C), OV_R(0x3020, 0x93), OV_R(0x3021, 0x03), OV_R(0x3022, 0x01), OV_R(0x3031, BITS),            \
        OV_R(0x303F, 0x0C), OV_R(0x3305, 0xF1), OV_R(0x3307, 0x04), OV_R(0x3309, 0x29), OV_R(0x3500, 0x00),            \
        OV_R(0x3501, 0x60), OV_R(0x3502, 0x00), OV_R(0x3503, 0x04), OV_R(0x3507, 0x00), OV_R(0x3508, 0x00),            \
        OV_R(0x3509, 0x80), OV_R(0x350A, 0x00), OV_R(0x350B, 0x00), OV_R(0x350C, 0x00), OV_R(0x350D, 0x00),            \
        OV_R(0x350E, 0x00), OV_R(0x350F, 0x80), OV_R(0x3800, 0x00), OV_R(0x3801, 0x08), OV_R(0x3802, 0x00),            \
        OV_R(0x3803, 0x04), OV_R(0x3804, 0x0A), OV_R(0x3805, 0x97), OV_R(0x3806, 0x05), OV_R(0x3807, 0xFB),            \
        OV_R(0x3808, 0x0A), OV_R(0x3809, 0x80), OV_R(0x380A, 0x05), OV_R(0x380B, 0xF0), OV_R(0x380C, 0x0A),            \
        OV_R(0x380D, 0x10), OV_R(0x380E, 0x06), OV_R(0x380F, 0x12), OV_R(0x3810, 0x00), OV_R(0x3811, 0x08),            \
        OV_R(0x3812, 0x00), OV_R(0x3813, 0x04), OV_R(0x3814, 0x01), OV_R(0x3815, 0x01), OV_R(0x3819, 0x01),            \
        OV_R(0x3820, 0x00), OV_R(0x3821, 0x06), OV_R(0x3829, 0x00), OV_R(0x382A, 0x01), OV_R(0x3847, 0x00),            \
        OV_R(0x4000, 0xF0), OV_R(0x4001, 0x40), OV_R(0x4003, 0x14), OV_R(0x4300, 0xF8), OV_R(0x4503, 0x00),            \
        OV_R(0x4800, 0x04), OV_R(0x4837, 0x10), OV_R(0x5000, 0x89), OV_R(0x0100, 0x01), 0xFE, 0x02, 0x00,              \
        OV_R(0x3105, 0x11), OV_R(0x301A, 0xF1), OV_R(0x4805, 0x00), OV_R(0x301A, 0xF0), OV_R(0x3208, 0x00),            \
        OV_R(0x302A, 0x00), OV_R(0x3601, 0x00), OV_R(0x3638, 0x00), OV_R(0x3208, 0x10), OV_R(0x3208, 0xA0), OV_END

// GetConfInfo reads the lanes back from the first argument as ((v >> 5) & 3) + 1: 0x32 gives 2,
// 0x72 gives 4 and 0x12 gives 1. The second is the bit depth, 10 or 8. The third is a divider
// stored less one, so 0x01 divides by 2 and 0x02 by 3.
const QOR_UINT8 config2lanes[] = {OV_CONFIG(0x32, 0x0A, 0x01)};
const QOR_UINT8 config4lanes[] = {OV_CONFIG(0x72, 0x0A, 0x01)};
const QOR_UINT8 config1lanes[] = {OV_CONFIG(0x12, 0x08, 0x02)};

// Mode tables: default exposure, analogue settings, crop window, output size, line and frame totals,
// subsampling, flipping (not in the 1-lane modes), black-level windows, FIFO.
#define OV_B16(a, v) OV_R(a, ((v) >> 8) & 0xFF), OV_R((a) + 1, (v)&0xFF)
// The crop window is centred in a 2704 x 1536 array. For W = 1920 it starts at (2704 - 1920) / 2 =
// 392 and ends at 2704 - 392 - 1 = 2311, which is 1920 columns. W and H must be even: the halving
// truncates, so an odd size would give a window one larger than the output.
#define OV_MODE_HEAD(W, H, HTS, VTS, SUB)                                                                              \
    OV_R(0x3501, 0x40), OV_R(0x3632, 0x00), OV_R(0x376B, 0x20), OV_B16(0x3800, (2704 - (W)) / 2),                      \
        OV_B16(0x3802, (1536 - (H)) / 2), OV_B16(0x3804, 2704 - (2704 - (W)) / 2 - 1),                                 \
        OV_B16(0x3806, 1536 - (1536 - (H)) / 2 - 1), OV_B16(0x3808, W), OV_B16(0x380A, H), OV_B16(0x380C, HTS),        \
        OV_B16(0x380E, VTS), OV_B16(0x3810, 8), OV_B16(0x3812, 4), OV_R(0x3814, SUB), OV_R(0x382A, SUB),               \
        OV_R(0x3830, 0x04), OV_R(0x3836, 0x01)
// OV4689_ApplyMode looks for these two registers and replaces their values on every write. The
// values here equal the ones it sends when no flip is requested.
#define OV_MODE_FLIP OV_R(0x3820, 0x00), OV_R(0x3821, 0x06)
#define OV_MODE_TAIL                                                                                                   \
    OV_R(0x4001, 0x40), OV_R(0x4020, 0x00), OV_R(0x4021, 0x10), OV_R(0x4022, 0x07), OV_R(0x4023, 0xCF),                \
        OV_R(0x4024, 0x09), OV_R(0x4025, 0x60), OV_R(0x4026, 0x09), OV_R(0x4027, 0x6F), OV_R(0x4502, 0x40),            \
        OV_R(0x4600, 0x00), OV_R(0x4601, 0x04), OV_END

// The third and fourth arguments are the clocks per line and lines per frame, from which
// GetModeInfo derives the frame rate. At an sclk of 120 MHz this table gives 120000000 / (2576 *
// 1554), about 29.98 frames per second.
const QOR_UINT8 modeFull_2[] = {OV_MODE_HEAD(2688, 1520, 2576, 1554, 0x11), OV_MODE_FLIP, OV_MODE_TAIL};
const QOR_UINT8 mode2016x1520_2[] = {OV_MODE_HEAD(2016, 1520, 2576, 1554, 0x11), OV_MODE_FLIP, OV_MODE_TAIL};
const QOR_UINT8 mode1080p_2[] = {OV_MODE_HEAD(1920, 1080, 2608, 1116, 0x11), OV_MODE_FLIP, OV_MODE_TAIL};
const QOR_UINT8 mode720p_2[] = {OV_MODE_HEAD(1344, 760, 2632, 797, 0x31), OV_MODE_FLIP, OV_MODE_TAIL};
// The shorter line total of the 4-lane tables is what raises their rate: 1116 * 1605 clocks per
// frame at 120 MHz is about 67 frames per second.
const QOR_UINT8 modeFull_4[] = {OV_MODE_HEAD(2688, 1520, 1116, 1605, 0x11), OV_MODE_FLIP, OV_MODE_TAIL};
const QOR_UINT8 mode2016x1520_4Test[] = {OV_MODE_HEAD(2016, 1520, 860, 1554, 0x11), OV_MODE_FLIP, OV_R(0x5040, 0x80),
                                         OV_MODE_TAIL};
const QOR_UINT8 mode1080p_4[] = {OV_MODE_HEAD(1920, 1080, 816, 1116, 0x11), OV_MODE_FLIP, OV_MODE_TAIL};
const QOR_UINT8 mode720p_4[] = {OV_MODE_HEAD(1344, 760, 840, 797, 0x31), OV_MODE_FLIP, OV_MODE_TAIL};
// OV_MODE_FLIP is left out of both 1-lane tables, so ApplyMode finds nothing to patch there and
// logs that instead.
const QOR_UINT8 mode1080p_1[] = {OV_MODE_HEAD(1920, 1080, 4300, 1116, 0x11), OV_MODE_TAIL};
const QOR_UINT8 mode720p_1[] = {OV_MODE_HEAD(1280, 720, 5312, 756, 0x31), OV_MODE_TAIL};

// Unlike the configuration and mode tables this one has no OV_END; OV4689_Disable passes its size
// in bytes instead.
const QOR_UINT8 disableRegs[] = {OV_R(0x0100, 0x00), 0xFE, 200, 0x00, OV_R(0x301A, 0xF9), OV_R(0x4805, 0x03)};

// The position is the configuration number. ov4689_config_num_modes and both VCO arrays are
// indexed by the same number, so the four arrays must keep the same order and length.
sensor_mode ov4689_configs[] = {
    {3, config2lanes, 0, 3, 0, 0, 0},
    {3, config4lanes, 0, 3, 0, 0, 0},
    {3, config1lanes, 0, 3, 0, 0, 0},
};

// Each configuration owns four consecutive slots, because GetModeInfo computes the position as
// mode index + 4 * configuration. The 1-lane configuration has two modes, at 8 and 9, and the two
// empty slots fill up its block. Inserting a mode anywhere else shifts all the later ones.
sensor_mode ov4689_modes[] = {
    {3, modeFull_2, 0, 3, kTableClock, 0x02, 0},
    {3, mode2016x1520_2, 0, 3, kTableClock, 0x02, 0},
    {3, mode1080p_2, 0, 3, kTableClock, 0x02, 0},
    {3, mode720p_2, 0, 3, kTableClock, 0x02, 0},
    {3, modeFull_4, 0, 3, kTableClock, 0x0A, 0},
    {3, mode2016x1520_4Test, 0, 3, kTableClock, 0x0A, 0},
    {3, mode1080p_4, 0, 3, kTableClock, 0x0A, 0},
    {3, mode720p_4, 0, 3, kTableClock, 0x0A, 0},
    {3, mode1080p_1, 0, 3, kTableClock, 0x02, 0},
    {3, mode720p_1, 0, 3, kTableClock, 0x02, 0},
    {0, nullptr, 0, 3, 0, 0, 0},
    {0, nullptr, 0, 3, 0, 0, 0},
};

// Must agree with the number of filled slots per configuration in ov4689_modes.
const QOR_UINT8 ov4689_config_num_modes[] = {4, 4, 2};
// Target VCO frequencies in MHz, one per configuration. They are divided by the board clock in
// whole MHz to get the multiplier, in ApplyConfig for register 0x030D and in GetConfInfo for the
// resulting sclk.
const QOR_UINT16 ov4689_config_pll2_vco_freq[] = {730, 730, 1120};
const QOR_UINT16 ov4689_config_pll1_vco_freq[] = {660, 960, 960};
// Dividers selected by a three-bit register field. Lookups mask with 7, so both arrays need
// exactly eight entries, and no entry may be 0 because GetConfInfo uses 0 to mean that the
// register was not found.
const double pll_ctrl_b_val[] = {1.0, 1.5, 2.0, 2.5, 3.0, 4.0, 6.0, 8.0};
const double pll_ctrl_c_val[] = {1.0, 1.5, 2.0, 2.5, 3.0, 3.5, 4.0, 5.0};

/** Exposure registers (0x35xx low bytes, three per context) and gain registers (control, high, low). */
const QOR_UINT8 exposure_addr[SENSOR_MAX_CONTEXTS] = {0x00, 0x0A, 0x10, 0x16, 0x1C};
// A context's exposure and gain registers are three consecutive addresses each. Contexts 1 to 4
// are 6 apart with the gain directly after the exposure, but context 0 has its gain at 0x07, so a
// single formula does not cover all five.
const QOR_UINT8 gain_addr[SENSOR_MAX_CONTEXTS] = {0x07, 0x0D, 0x13, 0x19, 0x1F};

/** aec_long_gain_val: the code of gain 1 + i/16, in four octaves of 16, 32, 64 and 128 entries. */
struct GainTable {
    // The codes rise strictly, also across the octave borders (0x00F8 to 0x0178, 0x01F4 to 0x0374,
    // 0x03F2 to 0x0778). The binary search in OV4689_GetActualGain depends on that order. The last
    // entry, 0x07F7, stands for a gain of 15.9375.
    QOR_UINT16 codes[240];
    constexpr GainTable() : codes() {
        for (int i = 0; i < 240; i++) {
            if (i < 16)
                codes[i] = static_cast<QOR_UINT16>(0x0080 + 8 * i);
            else if (i < 48)
                codes[i] = static_cast<QOR_UINT16>(0x0178 + 4 * (i - 16));
            else if (i < 112)
                codes[i] = static_cast<QOR_UINT16>(0x0374 + 2 * (i - 48));
            else
                codes[i] = static_cast<QOR_UINT16>(0x0778 + (i - 112));
        }
    }
};
constexpr GainTable aec_long_gain_val;

} // namespace

extern "C" {

const char *OV4689_SENSOR_INFO_NAME(sensor_num num) {
    if (num == SENSOR_MIRAVO_OV4689_0)
        return "OV4689_0";
    if (num == SENSOR_MIRAVO_OV4689_1)
        return "OV4689_1";
    return nullptr;
}

// Rounds to the nearest sixteenth and looks up its code. A gain of 3.3 gives 2.3 * 16 = 36.8, so
// entry 37 and code 0x0178 + 4 * 21 = 0x01CC, which GetActualGain reads back as 3.3125.
QOR_UINT16 OV4689_GainCode(double flGain) {
    // Written as a negated comparison so that NaN also ends up at unity gain and never reaches the
    // rounding.
    if (!(flGain > 1.0))
        return 0x0080;
    long index = std::lround((flGain - 1.0) * 16.0);
    // A gain of 16.0 gives index 240, one past the table, and is held at 15.9375.
    if (index > 239)
        index = 239;
    return aec_long_gain_val.codes[index];
}

// Scans the configuration table for lanes, bit depth and PLL dividers and stores sclk and the lane
// count in the context. OV4689_GetModeInfo takes its timing from that sclk, so this must have run
// for the same configuration first.
QOR_RESULT OV4689_GetConfInfo(CAM_STRUCT *psCam, QOR_UINT16 nMode, SENSOR_MODE *info) {
    const unsigned c = SENSOR_MODE_CONFIG(nMode);
    unsigned n = 0;
    const QOR_UINT8 *regs = SensorModeGetRegisters(psCam->pConfigs, psCam->uiConfigsSize, c, &n);
    if (regs == nullptr)
        return QOR_RES_NOT_SUPPORTED;
    unsigned bitDepth = 0, lanes = 1;
    // Zero marks a divider whose register has not been seen. Any value found is at least 1, since
    // register values are stored less one or come from tables starting at 1.0.
    double p = 0, d = 0, s = 0, t = 0;
    for (unsigned i = 0; i < n; i++) {
        const QOR_UINT8 *e = regs + 3 * i;
        const QOR_UINT8 v = e[2];
        switch (entryRegister(e, 2)) {
        case 0x3031:
            bitDepth = v & 0x1F;
            break;
        case 0x3018:
            lanes = ((v >> 5) & 3) + 1;
            break;
        case 0x0311:
            p = v + 1;
            break;
        case 0x030B:
            d = pll_ctrl_b_val[v & 7];
            break;
        case 0x030F:
            s = v + 1;
            break;
        case 0x030E:
            t = pll_ctrl_c_val[v & 7];
            break;
        default:
            break;
        }
    }
    const unsigned m = psCam->refClock / 1000000u;
    const unsigned vco = ov4689_config_pll2_vco_freq[c];
    // The checks on m and vco keep the integer division below from dividing by zero or yielding a
    // multiplier of 0.
    if (p != 0 && d != 0 && s != 0 && t != 0 && m != 0 && vco >= m) {
        // vco / m is truncated on purpose of matching the multiplier that ApplyConfig writes to
        // the sensor. At 24 MHz the 2-lane table gives 730 / 24 = 30 and 24 MHz * 30 / 2 / 3 = 120
        // MHz; the 1-lane table gives 1120 / 24 = 46 and about 122.67 MHz.
        psCam->sclk = psCam->refClock / p / d * static_cast<double>(vco / m) / s / t;
    } else {
        psCam->sclk = 120000000.0;
        QOR_LOG_WARNING(kTag, "Did not find all PLL registers - assumes sclk of %.2lf MHz\n", psCam->sclk / 1e6);
    }
    info->ui8MipiLanes = static_cast<QOR_UINT8>(lanes);
    info->flPixelRate = lanes * psCam->sclk / 1000000.0;
    info->ui8BitDepth = static_cast<QOR_UINT8>(bitDepth);
    psCam->num_lanes = lanes;
    return QOR_RES_OK;
}

// Reads the output size and the line and frame totals from the mode's own table, so a changed
// table needs no second edit here. Times are in microseconds and build on psCam->sclk.
QOR_RESULT OV4689_GetModeInfo(CAM_STRUCT *psCam, QOR_UINT16 nMode, SENSOR_MODE *info) {
    const unsigned index = SENSOR_MODE_INDEX(nMode) + 4u * SENSOR_MODE_CONFIG(nMode);
    unsigned n = 0;
    const QOR_UINT8 *regs = SensorModeGetRegisters(psCam->pModes, psCam->uiModesSize, index, &n);
    if (regs == nullptr)
        return QOR_RES_NOT_SUPPORTED;
    QOR_UINT8 r[16] = {}; // 0x3800 to 0x380F
    for (unsigned i = 0; i < n; i++) {
        const QOR_UINT8 *e = regs + 3 * i;
        // The range check also keeps the index inside r, whose positions equal the low address
        // byte. If a register occurs twice, the later entry wins, as it would in the sensor.
        if (e[0] == 0x38 && e[1] >= 0x08 && e[1] <= 0x0F)
            r[e[1]] = e[2];
    }
    const unsigned width = (r[0x08] << 8) | r[0x09];
    const unsigned height = (r[0x0A] << 8) | r[0x0B];
    const unsigned hts = (r[0x0C] << 8) | r[0x0D];
    const unsigned vts = (r[0x0E] << 8) | r[0x0F];
    info->ui16Width = static_cast<QOR_UINT16>(width);
    info->ui16Height = static_cast<QOR_UINT16>(height);
    info->ui16HorizontalTotal = static_cast<QOR_UINT16>(hts);
    info->ui16VerticalTotal = static_cast<QOR_UINT16>(vts);
    info->ui8SupportFlipping = SENSOR_FLIP_BOTH;
    const double sclk = psCam->sclk;
    // With 2576 clocks per line at 120 MHz a line lasts about 21.47 us. The shortest exposure
    // below is that rounded up, 22 us, so it never falls under one full line.
    info->flTrow = sclk > 0 ? hts / sclk * 1000.0 * 1000.0 : 0.0;
    // Both totals are 16-bit values, so their product fits in 32 bits.
    const QOR_UINT32 pixels = static_cast<QOR_UINT32>(hts * vts);
    info->flFrameRate = pixels != 0 ? sclk / pixels : 0.0;
    info->ui32ExposureMin = static_cast<QOR_UINT32>(std::ceil(info->flTrow));
    info->ui32ExposureMax = LongestExposureOfLines(kRegisterLinesMax, info->flTrow);
    info->ui8MipiHsFreqRange = psCam->pModes[index].hsFreqRange;
    // The flag is only ever set here; outside the range it keeps the value the caller put in.
    if (psCam->refClock >= kMinClock && psCam->refClock <= kMaxClock)
        info->bValidFrequency = QOR_TRUE;
    return QOR_RES_OK;
}

// Sends the current configuration table entry by entry, in table order, replacing the two PLL
// multipliers with ones computed for the actual board clock. currConfig must match the table in
// currConfReg, because it selects the VCO targets.
void OV4689_ApplyConfig(CAM_STRUCT *psCam) {
    if (psCam->currConfReg == nullptr) {
        QOR_LOG_ERROR(kTag, "current register config not available!\n");
        return;
    }
    if (psCam->refClock < kMinClock || psCam->refClock > kMaxClock) {
        QOR_LOG_ERROR(kTag, "Reference clock frequency %f MHz not supported!\n", psCam->refClock / 1e6);
        return;
    }
    const unsigned m = psCam->refClock / 1000000u;
    const unsigned c = psCam->currConfig;
    bool gainSeen = false, exposureSeen = false;
    for (QOR_UINT32 i = 0; i < psCam->nConfRegisters; i++) {
        QOR_UINT8 entry[3];
        // The entry is copied because the tables are const and shared by all cameras; the
        // multiplier is patched in the copy.
        std::memcpy(entry, psCam->currConfReg + 3 * i, 3);
        const QOR_UINT16 reg = entryRegister(entry, 2);
        // At 24 MHz the 2-lane configuration gets 660 / 24 = 27 here and 730 / 24 = 30 for 0x030D.
        // The division drops the remainder, so the VCO stays at or below its target as long as the
        // clock is a whole number of MHz.
        if (reg == 0x0302)
            entry[2] = static_cast<QOR_UINT8>(ov4689_config_pll1_vco_freq[c] / m);
        else if (reg == 0x030D)
            entry[2] = static_cast<QOR_UINT8>(ov4689_config_pll2_vco_freq[c] / m);
        // These two flags only feed the warnings after the loop; exposure and gain are not patched
        // here.
        gainSeen |= reg == 0x3507;
        exposureSeen |= reg == 0x3500;
        if (CamWrite(psCam, entry, 3) != QOR_RES_OK)
            return; // the sensor did not take its configuration: the rest would be written to nothing
    }
    if (!gainSeen)
        QOR_LOG_WARNING(kTag, "Did not find gainIndex in registers for mode %d\n", psCam->ui16CurrentMode);
    if (!exposureSeen)
        QOR_LOG_WARNING(kTag, "Did not find exposureIndex in registers for mode %d\n", psCam->ui16CurrentMode);
}

// Sends the current mode table with the requested flipping patched in, then records the starting
// exposure and waits. A failed write returns at once and skips both of those steps.
void OV4689_ApplyMode(CAM_STRUCT *psCam) {
    if (psCam->currModeReg == nullptr) {
        QOR_LOG_ERROR(kTag, "current register modes not available!\n");
        return;
    }
    bool flip0 = false, flip1 = false;
    for (QOR_UINT32 i = 0; i < psCam->nModeRegisters; i++) {
        QOR_UINT8 entry[3];
        std::memcpy(entry, psCam->currModeReg + 3 * i, 3);
        const QOR_UINT16 reg = entryRegister(entry, 2);
        if (reg == 0x3820) {
            entry[2] = (psCam->ui8CurrentFlipping & SENSOR_FLIP_VERTICAL) ? 0x06 : 0x00;
            flip0 = true;
        } else if (reg == 0x3821) {
            // The sense is the reverse of the vertical register: 0x06 is the unflipped state and
            // 0x00 the mirrored one.
            entry[2] = (psCam->ui8CurrentFlipping & SENSOR_FLIP_HORIZONTAL) ? 0x00 : 0x06;
            flip1 = true;
        }
        if (CamWrite(psCam, entry, 3) != QOR_RES_OK)
            return;
    }
    // The table has just rewritten exposure register 0x3501, so the stored exposure of context 0
    // is renewed as well.
    psCam->ui32Exposure[0] = CamInitialExposure(&psCam->currMode);
    // A mode without a flip register cannot mirror that way: a warning when that flip is asked for, else a note.
    if (!flip0 && (psCam->ui8CurrentFlipping & SENSOR_FLIP_VERTICAL))
        QOR_LOG_WARNING(kTag, "Did not find flipIndex0 in registers for mode %d\n", psCam->ui16CurrentMode);
    else if (!flip0)
        QOR_LOG_DEBUG(kTag, "Did not find flipIndex0 in registers for mode %d\n", psCam->ui16CurrentMode);
    if (!flip1 && (psCam->ui8CurrentFlipping & SENSOR_FLIP_HORIZONTAL))
        QOR_LOG_WARNING(kTag, "Did not find flipIndex1 in registers for mode %d\n", psCam->ui16CurrentMode);
    else if (!flip1)
        QOR_LOG_DEBUG(kTag, "Did not find flipIndex1 in registers for mode %d\n", psCam->ui16CurrentMode);
    // Holds the calling thread for 100 ms after the last write.
    SEAM_Usleep(kApplyModeDelayUs);
}

// Fills only the value bytes of the buffer built by OV4689_SetExposureGain; entry k has its value
// at 3 * k + 2. Entries 1 to 3 are the gain and 8 to 10 the exposure, so reordering that buffer
// means changing the indices here and in OV4689_GetActualGain.
void OV4689_ComputeExposureGain(CAM_STRUCT *psCam, QOR_UINT8 ui8Context, double flGain, QOR_UINT8 *regs) {
    const QOR_UINT32 l = SaturatedLines(psCam, ui8Context, kRegisterLinesMax);
    const QOR_UINT16 code = OV4689_GainCode(flGain);
    // Layout of the buffer from the hook's part on: see OV4689_SetExposureGain.
    regs[3 * 1 + 2] = 0x00;
    regs[3 * 2 + 2] = static_cast<QOR_UINT8>(code >> 8);
    regs[3 * 3 + 2] = static_cast<QOR_UINT8>(code & 0xFF);
    // Splits the line count over three registers, with the low four bits moved up past the
    // fraction. 1000 lines (0x3E8) become 0x00, 0x3E, 0x80, and the maximum of 65535 becomes 0x0F,
    // 0xFF, 0xF0.
    regs[3 * 8 + 2] = static_cast<QOR_UINT8>((l >> 12) & 0x0F);
    regs[3 * 9 + 2] = static_cast<QOR_UINT8>((l >> 4) & 0xFF);
    regs[3 * 10 + 2] = static_cast<QOR_UINT8>((l & 0x0F) << 4);
}

/** The gain of the code in the buffer: 1 + i/16 for the code of entry i of aec_long_gain_val, the codes it writes. */
double OV4689_GetActualGain(const QOR_UINT8 *regs, const SENSOR_MODE * /*mode*/) {
    const unsigned code = (static_cast<unsigned>(regs[3 * 2 + 2]) << 8) | regs[3 * 3 + 2];
    const QOR_UINT16 *codes = aec_long_gain_val.codes;
    // Finds the first code not below the one in the buffer. A code between two entries therefore
    // reads as the higher gain, and one beyond the table is held at the last entry by the min
    // below.
    const QOR_UINT16 *entry = std::lower_bound(codes, codes + 240, code);
    return 1.0 + static_cast<double>(std::min<std::ptrdiff_t>(entry - codes, 239)) / 16.0;
}

// Builds the complete write sequence for one context, with zeros where OV4689_ComputeExposureGain
// puts the values, and passes it to the shared routine. The gain entries sit between the group 1
// writes to 0x3208 and the exposure entries between those of group 2.
QOR_RESULT OV4689_SetExposureGain(SENSOR_HANDLE hHandle, QOR_UINT32 ui32Exposure, double flGain, QOR_UINT8 ui8Context) {
    CAM_STRUCT *psCam = camOf(hHandle);
    if (ui8Context >= SENSOR_MAX_CONTEXTS)
        return QOR_RES_NOT_SUPPORTED;
    // Remembers the highest context used so far and is not lowered here. After context 2 has been
    // set, a later call for context 0 still writes 0x08 | 2 = 0x0A to 0x3846.
    if (ui8Context > psCam->hdrFrameNum)
        psCam->hdrFrameNum = ui8Context;
    // The low address byte is joined to 0x3500: context 1 gets exposure registers 0x350A to 0x350C
    // and gain registers 0x350D to 0x350F.
    const QOR_UINT16 e = static_cast<QOR_UINT16>(0x3500 | exposure_addr[ui8Context]);
    const QOR_UINT16 g = static_cast<QOR_UINT16>(0x3500 | gain_addr[ui8Context]);
    const QOR_UINT8 hdr = psCam->hdrFrameNum != 0 ? static_cast<QOR_UINT8>(0x08 | (psCam->hdrFrameNum & 7)) : 0x08;
    QOR_UINT8 regs[] = {OV_R(0x3208, 0x01), OV_R(g, 0),         OV_R(g + 1, 0),     OV_R(g + 2, 0),
                        OV_R(0x3208, 0x11), OV_R(0x320B, 0x00), OV_R(0x3208, 0xE1), OV_R(0x3208, 0x02),
                        OV_R(e, 0),         OV_R(e + 1, 0),     OV_R(e + 2, 0),     OV_R(0x3846, hdr),
                        OV_R(0x3208, 0x12), OV_R(0x320B, 0x00), OV_R(0x3208, 0xE2)};
    // Guards the fixed entry positions used by ComputeExposureGain and GetActualGain against an
    // entry being added or removed.
    static_assert(sizeof(regs) == 45, "fifteen entries");
    return SensorFuncSetExposureGain(hHandle, ui32Exposure, flGain, ui8Context, regs, sizeof regs, 0);
}

QOR_RESULT OV4689_Disable(SENSOR_HANDLE hHandle) { return SensorFuncDisable(hHandle, disableRegs, sizeof disableRegs); }

QOR_RESULT OV4689_GetInfo(SENSOR_HANDLE hHandle, SENSOR_INFO *psInfo) {
    static const InfoFacts kInfo = {
        {OV4689_SENSOR_INFO_NAME, nullptr},
        false,
        {kChipIdRegister, nullptr, false},
        {1.2, 2.0, true, 30, 6040, 5.0},
        true,
        3,
        ov4689_config_num_modes,
    };
    // __func__ and __LINE__ expand here, so FillInfo receives this function's name and line, not
    // its own.
    return FillInfo(__func__, __LINE__, kTag, kInfo, hHandle, psInfo);
}

// The range is the same for every camera, so the handle is not looked at. Both pointers are
// written without a check and must be valid.
QOR_RESULT OV4689_GetFocusRange(SENSOR_HANDLE /*hHandle*/, QOR_UINT16 *pui16Min, QOR_UINT16 *pui16Max) {
    *pui16Min = kFocusMin;
    *pui16Max = kFocusMax;
    return QOR_RES_OK;
}

// Reports the focus value stored in the context without asking the sensor. The output is left
// untouched when the sensor is not initialised.
QOR_RESULT OV4689_GetCurrentFocus(SENSOR_HANDLE hHandle, QOR_UINT16 *pui16Current) {
    CAM_STRUCT *psCam = camOf(hHandle);
    if (psCam->psSensorPhy == nullptr) {
        QOR_LOG_ERROR(kTag, "sensor not initialised\n");
        return QOR_RES_NOT_INITIALISED;
    }
    *pui16Current = psCam->ui16CurrentFocus;
    return QOR_RES_OK;
}

QOR_RESULT OV4689_SetFocus(SENSOR_HANDLE /*hHandle*/, QOR_UINT16 /*ui16Focus*/) { return QOR_RES_OK; }

// Creates the context from the setup below, then installs this driver's functions. All hooks and
// start values are in place before FinishCreate receives the object.
QOR_RESULT OV4689_Create(SENSOR_HANDLE *phHandle, sensor_num nSensor) {
    // The initialisers are positional and must follow the member order of DriverSetup. The table
    // counts come from sizeof, so they follow the arrays; for ov4689_config_num_modes the size
    // alone is the count because its elements are single bytes.
    const DriverSetup d = {"OV4689",
                           kAddress,
                           2,
                           kChipIdRegister,
                           kChipId,
                           ov4689_configs,
                           static_cast<QOR_UINT8>(sizeof ov4689_configs / sizeof ov4689_configs[0]),
                           ov4689_modes,
                           static_cast<QOR_UINT16>(sizeof ov4689_modes / sizeof ov4689_modes[0]),
                           ov4689_config_num_modes,
                           static_cast<QOR_UINT8>(sizeof ov4689_config_num_modes),
                           1.0,
                           16.0,
                           1.0};
    CAM_STRUCT *psCam = NewCam(d, nSensor, static_cast<QOR_UINT8>(GetImagerNum(nSensor)));
    if (psCam == nullptr)
        return QOR_RES_NO_MEMORY;
    SENSOR_FUNCS &f = psCam->sFuncs;
    f.Disable = OV4689_Disable;
    f.GetInfo = OV4689_GetInfo;
    f.SetExposureGain = OV4689_SetExposureGain;
    f.GetFocusRange = OV4689_GetFocusRange;
    f.GetCurrentFocus = OV4689_GetCurrentFocus;
    f.SetFocus = OV4689_SetFocus;
    psCam->ApplyConfig = OV4689_ApplyConfig;
    psCam->ApplyMode = OV4689_ApplyMode;
    psCam->GetConfInfo = OV4689_GetConfInfo;
    psCam->GetModeInfo = OV4689_GetModeInfo;
    psCam->ComputeExposureGain = OV4689_ComputeExposureGain;
    psCam->GetActualGain = OV4689_GetActualGain;
    // Every context starts with the same exposure and unity gain; ApplyMode later replaces the
    // exposure of context 0 only.
    for (int c = 0; c < SENSOR_MAX_CONTEXTS; c++) {
        psCam->ui32Exposure[c] = kInitialExposure;
        psCam->flGain[c] = 1.0;
    }
    psCam->focus_dac_min = kFocusMin;
    return FinishCreate(psCam, phHandle);
}

QOR_RESULT OV4689_Create_0(SENSOR_HANDLE *phHandle) { return OV4689_Create(phHandle, SENSOR_MIRAVO_OV4689_0); }
QOR_RESULT OV4689_Create_1(SENSOR_HANDLE *phHandle) { return OV4689_Create(phHandle, SENSOR_MIRAVO_OV4689_1); }

} // extern "C"
