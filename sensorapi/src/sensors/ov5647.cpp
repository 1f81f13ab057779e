// The OV5647 driver: one 2-lane configuration at 24 MHz whose PLL registers give the system clock, two modes whose
// window and totals come from 0x3808-0x380F, exposure in sixteenths of a line and a 10-bit gain.
#include "sensors/ov5647.h"

#include <cmath>

#include "driver_common.h"
#include "sensors/sensor_drivers.h"

using namespace norva_drivers;

namespace {

// Supplies the register tables and chip-specific hooks that the shared driver code calls through
// CAM_STRUCT. OV5647_Create stores the hooks in a new record and hands it to FinishCreate.
// OV5647_GetConfInfo decodes the configuration table and leaves the system clock in psCam->sclk;
// OV5647_GetModeInfo divides by that clock, so it has to run second. The two Apply hooks send the
// current tables, configuration before mode, because the first resets the chip and the second ends
// by starting the stream. Exposure and gain travel in one small buffer whose byte offsets three
// functions share.
constexpr const char *kTag = OV5647_LOG_TAG;
constexpr QOR_UINT32 kTableClock = 24000000;
// Stands in for the computed clock when a PLL register is missing or zero. The warning in
// OV5647_GetConfInfo prints its own 84, so both numbers have to change together.
constexpr double kFallbackSclk = 84000000.0;
/** The exposure registers carry 16 bits of whole lines (in sixteenths of a line). */
constexpr QOR_UINT32 kRegisterLinesMax = 0xFFFF;

// One entry is three bytes: address high, address low, value. OV5647_ComputeExposureGain depends
// on this width when it finds a value byte at 3 * entry + 2.
#define OV_R(a, v) static_cast<QOR_UINT8>((a) >> 8), static_cast<QOR_UINT8>((a)&0xFF), static_cast<QOR_UINT8>(v)
// Two consecutive registers, high byte first: 2416 (0x0970) for 0x380C becomes 0x09 at 0x380C and
// 0x70 at 0x380D.
#define OV_B16(a, v) OV_R(a, ((v) >> 8) & 0xFF), OV_R((a) + 1, (v)&0xFF)
#define OV_END 0xFF, 0xFF, 0xFF

// Software reset, MIPI lanes, PLL (24 MHz -> 78.4 MHz system clock, 10 bits), SRB, manual exposure and gain,
// flips, black level.
const QOR_UINT8 config_2lanes[] = {OV_R(0x0103, 0x01),
                                   0xFE,
                                   0x05,
                                   0x00,
                                   OV_R(0x0100, 0x00),
                                   OV_R(0x3018, 0x44),
                                   OV_R(0x3034, 0x1A),
                                   OV_R(0x3035, 0x21),
                                   OV_R(0x3036, 0x62),
                                   OV_R(0x3037, 0x03),
                                   OV_R(0x3106, 0xF5),
                                   OV_R(0x303C, 0x11),
                                   OV_R(0x3503, 0x03),
                                   OV_R(0x350A, 0x00),
                                   OV_R(0x350B, 0x10),
                                   OV_R(0x3820, 0x00),
                                   OV_R(0x3821, 0x00),
                                   OV_R(0x4000, 0x09),
                                   OV_R(0x4001, 0x02),
                                   OV_R(0x4800, 0x04),
                                   OV_R(0x4837, 0x19),
                                   OV_R(0x5000, 0x06),
                                   OV_END};

// Mode tables: default exposure, crop, output size and totals, subsampling, stream on.
#define OV5647_MODE(W, H, HTS, VTS, EXP)                                                                               \
    OV_R(0x3500, ((EXP) >> 12) & 0x0F), OV_R(0x3501, ((EXP) >> 4) & 0xFF), OV_R(0x3502, ((EXP)&0x0F) << 4),            \
        OV_B16(0x3800, (2624 - (W)) / 2), OV_B16(0x3802, (1956 - (H)) / 2),                                            \
        OV_B16(0x3804, 2624 - (2624 - (W)) / 2 - 1), OV_B16(0x3806, 1956 - (1956 - (H)) / 2 - 1), OV_B16(0x3808, W),   \
        OV_B16(0x380A, H), OV_B16(0x380C, HTS), OV_B16(0x380E, VTS), OV_R(0x3814, 0x11), OV_R(0x3815, 0x11),           \
        OV_R(0x0100, 0x01), OV_END

// The crop is centred in 2624 x 1956: columns start at (2624 - 1920) / 2 = 352 and end at 2624 -
// 352 - 1 = 2271, rows run from 438 to 1517. Both ends are inclusive, which is why the macro
// subtracts 1.
const QOR_UINT8 mode_1920x1080[] = {OV5647_MODE(1920, 1080, 2416, 1104, 1100)};
const QOR_UINT8 mode_2592x1944[] = {OV5647_MODE(2592, 1944, 2844, 1968, 1960)};

const QOR_UINT8 disableRegs[] = {OV_R(0x0100, 0x00), 0xFE, 200, 0x00};

sensor_mode ov5647_configs[] = {{3, config_2lanes, 0, 3, 0, 0, 0}};
sensor_mode ov5647_modes[] = {
    {3, mode_1920x1080, 0, 3, kTableClock, 0x16, 0},
    {3, mode_2592x1944, 0, 3, kTableClock, 0x16, 0},
};
// Written by hand, whereas OV5647_Create takes the total from sizeof ov5647_modes; a new mode row
// needs both.
const QOR_UINT8 ov5647_config_num_modes[] = {2};

// Divisors looked up by register field. Each index is masked or shifted to the size of its table
// in OV5647_GetConfInfo, so the unused codes need entries too.
const unsigned kP[16] = {2, 2, 4, 6, 8, 3, 12, 5, 16, 2, 2, 2, 2, 2, 2, 2};
const unsigned kS[16] = {16, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
const unsigned kR[2] = {1, 2};
// Half the bit depth for the codes 8 and 10 (4 and 5), and 2 for the others.
const unsigned kB[16] = {2, 2, 2, 2, 2, 2, 2, 2, 4, 2, 5, 2, 2, 2, 2, 2};
const unsigned kD[4] = {1, 2, 4, 1};

/** Lines of an exposure register triple (sixteenths of a line). */
QOR_UINT32 tableLines(const QOR_UINT8 *regs, unsigned n) {
    QOR_UINT8 a = 0, b = 0, c = 0;
    FindRegister(regs, n, 0x3500, &a);
    FindRegister(regs, n, 0x3501, &b);
    FindRegister(regs, n, 0x3502, &c);
    // 0x3500 holds the top four bits, 0x3501 the middle eight and the high half of 0x3502 the last
    // four. The bytes 0x00, 0x44, 0xC0 give 0 + 68 * 16 + 12 = 1100 lines.
    return static_cast<QOR_UINT32>(a) * 4096u + static_cast<QOR_UINT32>(b) * 16u + (c >> 4);
}

} // namespace

extern "C" {

const char *OV5647_SENSOR_INFO_NAME(sensor_num num) {
    if (num == SENSOR_MIRAVO_OV5647_0)
        return "OV5647_0";
    if (num == SENSOR_MIRAVO_OV5647_1)
        return "OV5647_1";
    return nullptr;
}

// Besides filling info, this stores sclk and num_lanes in the record, where OV5647_GetModeInfo
// picks up the clock.
QOR_RESULT OV5647_GetConfInfo(CAM_STRUCT *psCam, QOR_UINT16 nMode, SENSOR_MODE *info) {
    unsigned n = 0;
    const QOR_UINT8 *regs =
        SensorModeGetRegisters(psCam->pConfigs, psCam->uiConfigsSize, SENSOR_MODE_CONFIG(nMode), &n);
    if (regs == nullptr)
        return QOR_RES_NOT_SUPPORTED;
    QOR_UINT8 lanes = 0, ctrl0 = 0, ctrl1 = 0, mult = 0, ctrl3 = 0, srb = 0;
    FindRegister(regs, n, 0x3018, &lanes);
    FindRegister(regs, n, 0x3034, &ctrl0);
    FindRegister(regs, n, 0x3035, &ctrl1);
    FindRegister(regs, n, 0x3036, &mult);
    FindRegister(regs, n, 0x3037, &ctrl3);
    FindRegister(regs, n, 0x3106, &srb);
    // Zero counts as not found, so a single absent register switches the whole calculation to the
    // fallback clock.
    if (ctrl0 != 0 && ctrl1 != 0 && mult != 0 && ctrl3 != 0 && srb != 0) {
        // With a 24 MHz reference: 24 * 2 / 6 = 8, times 98 * 2 = 1568, then / 2 / 1 / 5 / 2 =
        // 78.4 MHz. The factor 2.0 comes first so that the divisions after it are done in floating
        // point and lose no fraction.
        psCam->sclk = psCam->refClock * 2.0 / kP[ctrl3 & 0x0F] * mult * 2.0 / kS[ctrl1 >> 4] / kR[(ctrl3 >> 4) & 1] /
                      kB[ctrl0 & 0x0F] / kD[(srb >> 2) & 3];
    } else {
        psCam->sclk = kFallbackSclk;
        QOR_LOG_WARNING(kTag, "Did not find all PLL registers - assumes sclk of %ld MHz\n", 84L);
    }
    // The lane count sits in the top three bits: 0x44 >> 5 = 2.
    psCam->num_lanes = lanes >> 5;
    info->ui8MipiLanes = static_cast<QOR_UINT8>(lanes >> 5);
    info->ui8BitDepth = static_cast<QOR_UINT8>(ctrl0 & 0x0F);
    info->flPixelRate = psCam->num_lanes * psCam->sclk / 1000000.0;
    return QOR_RES_OK;
}

// Derives timing from the mode table and psCam->sclk. At 78.4 MHz the 1920x1080 mode has a row
// time of 2416 / 78.4 = 30.82 us and runs at about 29.4 frames per second.
QOR_RESULT OV5647_GetModeInfo(CAM_STRUCT *psCam, QOR_UINT16 nMode, SENSOR_MODE *info) {
    // Modes are numbered in blocks of four per configuration; with configuration 0 the index is
    // simply the mode's row.
    const unsigned index = SENSOR_MODE_INDEX(nMode) + 4u * SENSOR_MODE_CONFIG(nMode);
    unsigned n = 0;
    const QOR_UINT8 *regs = SensorModeGetRegisters(psCam->pModes, psCam->uiModesSize, index, &n);
    // Leaving here also protects the direct reads of pModes[index] further down.
    if (regs == nullptr)
        return QOR_RES_NOT_SUPPORTED;
    const unsigned hts = FindRegister16(regs, n, 0x380C);
    const unsigned vts = FindRegister16(regs, n, 0x380E);
    info->ui16Width = static_cast<QOR_UINT16>(FindRegister16(regs, n, 0x3808));
    info->ui16Height = static_cast<QOR_UINT16>(FindRegister16(regs, n, 0x380A));
    info->ui16HorizontalTotal = static_cast<QOR_UINT16>(hts);
    info->ui16VerticalTotal = static_cast<QOR_UINT16>(vts);
    info->ui8SupportFlipping = SENSOR_FLIP_BOTH;
    const double sclk = psCam->sclk;
    info->flTrow = sclk > 0 ? hts / sclk * 1000000.0 : 0.0;
    // The product of two 16-bit totals still fits 32 unsigned bits for the zero test; the division
    // itself uses double.
    info->flFrameRate = hts * vts != 0 ? sclk / (static_cast<double>(hts) * vts) : 0.0;
    // Rounded up so that the minimum is never shorter than one row: 30.82 us becomes 31.
    info->ui32ExposureMin = static_cast<QOR_UINT32>(std::ceil(info->flTrow));
    info->ui32ExposureMax = info->ui32ExposureMin * 1968u;
    info->ui8MipiHsFreqRange = psCam->pModes[index].hsFreqRange;
    info->bValidFrequency = psCam->refClock == psCam->pModes[index].supportedFrequency ? QOR_TRUE : QOR_FALSE;
    // The table's default exposure in microseconds, fraction dropped: 1100 lines of 30.816 us give
    // 33897.
    psCam->ui32Exposure[0] = static_cast<QOR_UINT32>(info->flTrow * tableLines(regs, n));
    return QOR_RES_OK;
}

// The table goes out as it stands, hence the empty edit callback.
void OV5647_ApplyConfig(CAM_STRUCT *psCam) {
    if (psCam->currConfReg == nullptr) {
        QOR_LOG_ERROR(kTag, "current register config not available!\n");
        return;
    }
    WriteTable(psCam, psCam->currConfReg, psCam->nConfRegisters, [](QOR_UINT8 *) {});
}

void OV5647_ApplyMode(CAM_STRUCT *psCam) {
    if (psCam->currModeReg == nullptr) {
        QOR_LOG_ERROR(kTag, "current register modes not available!\n");
        return;
    }
    const QOR_UINT8 flip = psCam->ui8CurrentFlipping;
    WriteTable(psCam, psCam->currModeReg, psCam->nModeRegisters, [flip](QOR_UINT8 *e) {
        const QOR_UINT16 reg = entryRegister(e, 2);
        if (reg == 0x3820)
            e[2] = (flip & SENSOR_FLIP_VERTICAL) ? 0x06 : 0x00;
        else if (reg == 0x3821)
            e[2] = (flip & SENSOR_FLIP_HORIZONTAL) ? 0x06 : 0x00;
    });
}

// Fills the buffer laid out by OV5647_SetExposureGain; reordering its entries there means changing
// the offsets here and in OV5647_GetActualGain.
void OV5647_ComputeExposureGain(CAM_STRUCT *psCam, QOR_UINT8 ui8Context, double flGain, QOR_UINT8 *regs) {
    // Gain code in sixteenths: 2.5 gives 40 (0x028). Ten bits are kept, so the code must not
    // exceed 1023, a gain just under 64.
    const long g = std::lround(flGain * 16.0);
    regs[3 + 2] = static_cast<QOR_UINT8>((g >> 8) & 0x03);
    regs[6 + 2] = static_cast<QOR_UINT8>(g & 0xFF);
    const QOR_UINT32 l = SaturatedLines(psCam, ui8Context, kRegisterLinesMax);
    // The inverse of tableLines: 1100 lines (0x44C) become 0x00, 0x44, 0xC0. The low four bits,
    // the fractions of a line, stay zero.
    regs[9 + 2] = static_cast<QOR_UINT8>((l >> 12) & 0x0F);
    regs[12 + 2] = static_cast<QOR_UINT8>((l >> 4) & 0xFF);
    regs[15 + 2] = static_cast<QOR_UINT8>((l & 0x0F) << 4);
}

/** The gain of the code in the buffer, in sixteenths. */
double OV5647_GetActualGain(const QOR_UINT8 *regs, const SENSOR_MODE * /*mode*/) {
    return ((static_cast<unsigned>(regs[3 + 2] & 0x03) << 8) | regs[6 + 2]) / 16.0;
}

QOR_RESULT OV5647_SetExposureGain(SENSOR_HANDLE hHandle, QOR_UINT32 ui32Exposure, double flGain, QOR_UINT8 ui8Context) {
    // The first entry repeats the 0x3503 value of the configuration table, which is why the gain
    // bytes start at the second entry.
    QOR_UINT8 regs[] = {OV_R(0x3503, 0x03), OV_R(0x350A, 0), OV_R(0x350B, 0),
                        OV_R(0x3500, 0),    OV_R(0x3501, 0), OV_R(0x3502, 0)};
    static_assert(sizeof(regs) == 18, "six entries");
    return SensorFuncSetExposureGain(hHandle, ui32Exposure, flGain, ui8Context, regs, sizeof regs, 0);
}

QOR_RESULT OV5647_Disable(SENSOR_HANDLE hHandle) { return SensorFuncDisable(hHandle, disableRegs, sizeof disableRegs); }

QOR_RESULT OV5647_GetInfo(SENSOR_HANDLE hHandle, SENSOR_INFO *psInfo) {
    static const InfoFacts kInfo = {
        {OV5647_SENSOR_INFO_NAME, nullptr},
        false,
        {0x300A, "Reading device ID (GetInfo)\n", true},
        {1.2, 1.4, true, 30, 6040, 5.0},
        true,
        1,
        ov5647_config_num_modes,
    };
    return FillInfo(__func__, __LINE__, kTag, kInfo, hHandle, psInfo);
}

// Shared by both positions; only the sensor number and the imager derived from it differ.
QOR_RESULT OV5647_Create(SENSOR_HANDLE *phHandle, sensor_num nSensor) {
    const DriverSetup d = {"OV5647",
                           0x36,
                           2,
                           0x300A,
                           0x5647,
                           ov5647_configs,
                           1,
                           ov5647_modes,
                           static_cast<QOR_UINT16>(sizeof ov5647_modes / sizeof ov5647_modes[0]),
                           ov5647_config_num_modes,
                           1,
                           1.0,
                           32.0,
                           1.0};
    CAM_STRUCT *psCam = NewCam(d, nSensor, static_cast<QOR_UINT8>(GetImagerNum(nSensor)));
    if (psCam == nullptr)
        return QOR_RES_NO_MEMORY;
    // The hooks are in place before FinishCreate receives the record.
    psCam->sFuncs.Disable = OV5647_Disable;
    psCam->sFuncs.GetInfo = OV5647_GetInfo;
    psCam->sFuncs.SetExposureGain = OV5647_SetExposureGain;
    psCam->ApplyConfig = OV5647_ApplyConfig;
    psCam->ApplyMode = OV5647_ApplyMode;
    psCam->GetConfInfo = OV5647_GetConfInfo;
    psCam->GetModeInfo = OV5647_GetModeInfo;
    psCam->ComputeExposureGain = OV5647_ComputeExposureGain;
    psCam->GetActualGain = OV5647_GetActualGain;
    return FinishCreate(psCam, phHandle);
}

QOR_RESULT OV5647_Create_0(SENSOR_HANDLE *phHandle) { return OV5647_Create(phHandle, SENSOR_MIRAVO_OV5647_0); }
QOR_RESULT OV5647_Create_1(SENSOR_HANDLE *phHandle) { return OV5647_Create(phHandle, SENSOR_MIRAVO_OV5647_1); }

} // extern "C"
