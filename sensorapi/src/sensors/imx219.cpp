// The IMX219 driver: seven modes on 2 or 4 lanes at 24 MHz, timing decoded from the PLL and frame registers of the
// mode tables, gain split into an analogue code and a digital multiplier, flips through 0x0172.
#include "sensors/imx219.h"

#include <cmath>

#include "sensors/sensor_drivers.h"
#include "sony_common.h"

using namespace norva_drivers;

namespace {

constexpr const char *kTag = IMX219_LOG_TAG;
constexpr QOR_UINT32 kTableClock = 24000000;
constexpr QOR_UINT8 kMaxAnalogueCode = 232; /* x10.67 */

// Mode tables: access sequence, lanes, frame and line length, crop, output size, binning, bit depth, PLL, flips,
// optional test pattern, then 20 ms and stream on.
#define IMX219_MODE(LANES, VTS, W, H, BIN, MULT, PATTERN)                                                              \
    SONY_R(0x30EB, 0x05), SONY_R(0x30EB, 0x0C), SONY_R(0x300A, 0xFF), SONY_R(0x300B, 0xFF), SONY_R(0x30EB, 0x05),      \
        SONY_R(0x30EB, 0x09), SONY_R(0x0114, LANES), SONY_R(0x0128, 0x00), SONY_R(0x012A, 0x18), SONY_R(0x012B, 0x00), \
        SONY_B16(0x0160, VTS), SONY_B16(0x0162, 3448), SONY_B16(0x0164, (3280 - (W) * (BIN)) / 2),                     \
        SONY_B16(0x0166, 3280 - (3280 - (W) * (BIN)) / 2 - 1), SONY_B16(0x0168, (2464 - (H) * (BIN)) / 2),             \
        SONY_B16(0x016A, 2464 - (2464 - (H) * (BIN)) / 2 - 1), SONY_B16(0x016C, W), SONY_B16(0x016E, H),               \
        SONY_R(0x0170, 0x01), SONY_R(0x0171, 0x01), SONY_R(0x0172, 0x00), SONY_R(0x0174, (BIN) == 2 ? 0x01 : 0x00),    \
        SONY_R(0x0175, (BIN) == 2 ? 0x01 : 0x00), SONY_R(0x018C, 0x0A), SONY_R(0x018D, 0x0A), SONY_R(0x0301, 0x05),    \
        SONY_R(0x0303, 0x01), SONY_R(0x0304, 0x03), SONY_R(0x0305, 0x03), SONY_B16(0x0306, MULT),                      \
        SONY_R(0x0309, 0x0A), SONY_R(0x030B, 0x01), SONY_B16(0x030C, 0x72), SONY_R(0x0600, 0x00),                      \
        SONY_R(0x0601, PATTERN), 0xFE, 20, 0x00, SONY_R(0x0100, 0x01), SONY_END

// Only the end marker: each mode table holds the complete set-up, so there is nothing for a
// separate configuration to write.
const QOR_UINT8 config_imx219[] = {SONY_END};
// The arguments are lanes, frame length, width, height, binning, PLL multiplier and test pattern.
// The frame rate in the name is not stored anywhere; it follows from the frame length and the
// multiplier.
const QOR_UINT8 mode_3280x2464_21fps_2lanes[] = {IMX219_MODE(0x01, 2500, 3280, 2464, 1, 57, 0x00)};
const QOR_UINT8 mode_3280x2464_30fps_4lanes[] = {IMX219_MODE(0x03, 2544, 3280, 2464, 1, 83, 0x00)};
// The crop is centred on the 3280 x 2464 array: columns start at (3280 - 1920) / 2 = 680 and end
// at 2599, rows run from 692 to 1771.
const QOR_UINT8 mode_1920x1080_30fps_2lanes[] = {IMX219_MODE(0x01, 1766, 1920, 1080, 1, 57, 0x00)};
const QOR_UINT8 mode_1920x1080_60fps_2lanes[] = {IMX219_MODE(0x01, 1263, 1920, 1080, 1, 82, 0x00)};
// The pattern tables repeat the timing of their normal counterparts and differ only in the value
// of 0x0601.
const QOR_UINT8 mode_1920x1080_test_pattern_30fps_2lanes[] = {IMX219_MODE(0x01, 1766, 1920, 1080, 1, 57, 0x02)};
const QOR_UINT8 mode_1920x1080_test_pattern_60fps_2lanes[] = {IMX219_MODE(0x01, 1263, 1920, 1080, 1, 82, 0x02)};
const QOR_UINT8 mode_3280x2464_test_pattern_2lanes[] = {IMX219_MODE(0x01, 2500, 3280, 2464, 1, 57, 0x02)};

const QOR_UINT8 disableRegs[] = {SONY_R(0x0100, 0x00)};

sensor_mode imx219_configs[] = {{3, config_imx219, 0, 3, 0, 0, 0}};
// The position in this array is the mode number that callers pass, so inserting an entry renumbers
// the modes behind it.
sensor_mode imx219_modes[] = {
    {3, mode_3280x2464_21fps_2lanes, 0, 3, kTableClock, 0x28, 0},
    {3, mode_3280x2464_30fps_4lanes, 0, 3, kTableClock, 0x1A, 0},
    {3, mode_1920x1080_30fps_2lanes, 0, 3, kTableClock, 0x28, 0},
    {3, mode_1920x1080_60fps_2lanes, 0, 3, kTableClock, 0x28, 0},
    {3, mode_1920x1080_test_pattern_30fps_2lanes, 0, 3, kTableClock, 0x28, 0},
    {3, mode_1920x1080_test_pattern_60fps_2lanes, 0, 3, kTableClock, 0x28, 0},
    {3, mode_3280x2464_test_pattern_2lanes, 0, 3, kTableClock, 0x28, 0},
};
// Written out by hand, while IMX219_Create takes the array size by sizeof; a new mode needs both
// to agree.
const QOR_UINT8 imx219_config_num_modes[] = {7};

} // namespace

extern "C" {

// Both instances share this driver, so the name depends on the sensor number. A number that
// belongs to neither gives nullptr.
const char *IMX219_SENSOR_INFO_NAME(sensor_num num) {
    if (num == SENSOR_MIRAVO_IMX219_0)
        return "IMX219_0";
    if (num == SENSOR_MIRAVO_IMX219_1)
        return "IMX219_1";
    return nullptr;
}

QOR_RESULT IMX219_GetConfInfo(CAM_STRUCT * /*psCam*/, QOR_UINT16 /*nMode*/, SENSOR_MODE * /*info*/) {
    return QOR_RES_OK;
}

// Derives the timing from the registers in the mode table and the actual reference clock, so an
// edited table is reported correctly without touching this code.
QOR_RESULT IMX219_GetModeInfo(CAM_STRUCT *psCam, QOR_UINT16 nMode, SENSOR_MODE *info) {
    unsigned n = 0;
    const QOR_UINT8 *regs = SensorModeGetRegisters(psCam->pModes, psCam->uiModesSize, nMode, &n);
    if (regs == nullptr)
        return QOR_RES_NOT_SUPPORTED;
    QOR_UINT8 lanes = 0, depth = 0, div = 0, prediv = 0;
    FindRegister(regs, n, 0x0114, &lanes);
    FindRegister(regs, n, 0x018D, &depth);
    FindRegister(regs, n, 0x0301, &div);
    FindRegister(regs, n, 0x0304, &prediv);
    const unsigned vts = FindRegister16(regs, n, 0x0160);
    const unsigned hts = FindRegister16(regs, n, 0x0162);
    // The multiplier has 11 bits, spread over 0x0306 and 0x0307.
    const unsigned mult = FindRegister16(regs, n, 0x0306) & 0x7FF;
    // Masked before the test for zero below, so that a value whose low five bits are zero is
    // caught as well.
    div &= 0x1F;
    // Pixel clock: the reference divided by the pre-PLL divider, multiplied, divided by the pixel divider. Every
    // table carries these registers; a table without them gives no clock rather than a division by zero.
    const double x =
        prediv != 0 && div != 0 ? static_cast<double>(mult) * (psCam->refClock / prediv) / static_cast<double>(div) : 0;
    // The output size registers are 12 bits wide, so the bits above are dropped.
    info->ui16Width = static_cast<QOR_UINT16>(FindRegister16(regs, n, 0x016C) & 0xFFF);
    info->ui16Height = static_cast<QOR_UINT16>(FindRegister16(regs, n, 0x016E) & 0xFFF);
    info->ui16HorizontalTotal = static_cast<QOR_UINT16>(hts);
    info->ui16VerticalTotal = static_cast<QOR_UINT16>(vts);
    // The low two bits hold the lane count minus one: 0x03 means four lanes, and other values are
    // reported as two.
    info->ui8MipiLanes = (lanes & 3) == 3 ? 4 : 2;
    info->ui8BitDepth = static_cast<QOR_UINT8>(depth & 0x0F);
    // Two pixels per clock. With multiplier 57 at 24 MHz, x is 57 x 8 MHz / 5 = 91.2 MHz, which
    // gives 182.4 million pixels per second.
    info->flPixelRate = 2.0 * x;
    // Microseconds per line: 3448 / 182.4 = 18.90 for the 21 fps mode. Without a clock the row
    // time is 0, and so are the exposure limits and the frame rate derived from it.
    info->flTrow = x > 0 ? hts / (2.0 * x) * 1000000.0 : 0.0;
    // At least one full line, rounded up to whole microseconds: 18.90 becomes 19.
    info->ui32ExposureMin = static_cast<QOR_UINT32>(std::ceil(info->flTrow));
    // vts is unsigned, so without the test a frame of fewer than four lines would wrap to a huge
    // limit. With 2500 lines the maximum is 2496 x 18.90 = 47183.
    info->ui32ExposureMax = vts > 4 ? static_cast<QOR_UINT32>(std::floor((vts - 4) * info->flTrow)) : 0;
    // The inverse of the frame time: 2500 lines of 18.90 microseconds take about 47259, which is
    // 21.2 frames per second.
    info->flFrameRate = vts != 0 && info->flTrow > 0 ? 1000000.0 / (vts * info->flTrow) : 0.0;
    info->ui8MipiHsFreqRange = psCam->pModes[nMode].hsFreqRange;
    // A different reference clock only clears this flag, while the timing above is still computed
    // from the clock in use.
    info->bValidFrequency = psCam->refClock == psCam->pModes[nMode].supportedFrequency ? QOR_TRUE : QOR_FALSE;
    psCam->num_lanes = info->ui8MipiLanes;
    return QOR_RES_OK;
}

void IMX219_ApplyConfig(CAM_STRUCT * /*psCam*/) {}

void IMX219_ApplyMode(CAM_STRUCT *psCam) {
    if (psCam->currModeReg == nullptr) {
        QOR_LOG_ERROR(kTag, "current register modes not available!\n");
        return;
    }
    // Read once before the table goes out, so the whole write uses the same orientation.
    const QOR_UINT8 flip = psCam->ui8CurrentFlipping;
    // An entry is two address bytes and one value byte, so the value sits at e[2]. Only the
    // orientation register is changed; the other entries pass through as they stand.
    WriteTable(psCam, psCam->currModeReg, psCam->nModeRegisters, [flip](QOR_UINT8 *e) {
        if (entryRegister(e, 2) == 0x0172)
            e[2] = SonyOrientation(e[2], flip, 0x02, 0x01);
    });
}

// Uses analogue gain alone as far as it reaches and adds digital gain only beyond that. Buffer
// entries are three bytes long, so the value of entry n is at 3 x n + 2.
void IMX219_ComputeExposureGain(CAM_STRUCT *psCam, QOR_UINT8 ui8Context, double flGain, QOR_UINT8 *regs) {
    // The digital gain in 256ths that is needed on top of the highest analogue gain: 256 / (256 -
    // 232) is 10.67, and 256 / 10.67 = 24. A result below 256 would mean less than x1, so analogue
    // gain is enough.
    const long d = std::lround(flGain * 24.0);
    if (d < 256) {
        // Solves gain = 256 / (256 - code) for the code: gain 4.0 gives 256 - 64 = 192, and gain
        // 1.0 gives 0. Just below the switch the result rounds to 232, so the two branches meet
        // without a step.
        regs[2] = static_cast<QOR_UINT8>(std::lround(256.0 - 256.0 / flGain));
        regs[3 + 2] = 0x01;
        regs[6 + 2] = 0x00;
    } else {
        // Gain 16.0 gives d = 384, digital codes 1 and 0x80, and so 10.67 x 1.5 = 16. At the upper
        // limit of 170.0 set in IMX219_Create, d is 4080, or 0x0FF0.
        regs[2] = kMaxAnalogueCode;
        regs[3 + 2] = static_cast<QOR_UINT8>((d >> 8) & 0xFF);
        regs[6 + 2] = static_cast<QOR_UINT8>(d & 0xFF);
    }
    // The limit passed in keeps the count within the two registers, so a long exposure cannot wrap
    // to a short one.
    const unsigned l = SaturatedLines(psCam, ui8Context, 0xFFFF); // 16 bits of coarse integration
    regs[9 + 2] = static_cast<QOR_UINT8>(l >> 8);
    regs[12 + 2] = static_cast<QOR_UINT8>(l & 0xFF);
}

/** The gain of the buffer's codes: the analogue 256 / (256 - code) times the digital in 256ths. */
double IMX219_GetActualGain(const QOR_UINT8 *regs, const SENSOR_MODE * /*mode*/) {
    const double digital = ((static_cast<unsigned>(regs[3 + 2]) << 8) | regs[6 + 2]) / 256.0;
    // The code is a byte, so the divisor is at least 1 and cannot become zero.
    return 256.0 / (256.0 - regs[2]) * digital;
}

QOR_RESULT IMX219_SetExposureGain(SENSOR_HANDLE hHandle, QOR_UINT32 ui32Exposure, double flGain, QOR_UINT8 ui8Context) {
    // The entries are the analogue gain, the digital gain high and low, then the line count high
    // and low. IMX219_ComputeExposureGain writes by position, so the order must not change on its
    // own.
    QOR_UINT8 regs[] = {SONY_R(0x0157, 0), SONY_R(0x0158, 1), SONY_R(0x0159, 0), SONY_R(0x015A, 0), SONY_R(0x015B, 0)};
    static_assert(sizeof(regs) == 15, "five entries");
    return SensorFuncSetExposureGain(hHandle, ui32Exposure, flGain, ui8Context, regs, sizeof regs, 0);
}

QOR_RESULT IMX219_Disable(SENSOR_HANDLE hHandle) { return SensorFuncDisable(hHandle, disableRegs, sizeof disableRegs); }

QOR_RESULT IMX219_GetInfo(SENSOR_HANDLE hHandle, SENSOR_INFO *psInfo) {
    static const InfoFacts kInfo = {
        {IMX219_SENSOR_INFO_NAME, nullptr},
        true,
        {0x0000, "Reading device ID (GetInfo) \n", true},
        {1.2, 1.12, true, 0, 4300, 5.0},
        true,
        1,
        imx219_config_num_modes,
    };
    return FillInfo(__func__, __LINE__, kTag, kInfo, hHandle, psInfo);
}

QOR_RESULT IMX219_Create(SENSOR_HANDLE *phHandle, sensor_num nSensor) {
    const DriverSetup d = {"IMX219",
                           0x10,
                           2,
                           0x0000,
                           0x0219,
                           imx219_configs,
                           1,
                           imx219_modes,
                           static_cast<QOR_UINT16>(sizeof imx219_modes / sizeof imx219_modes[0]),
                           imx219_config_num_modes,
                           1,
                           1.0,
                           170.0,
                           1.0};
    // The sensor number is what separates the two instances: it selects the imager here and the
    // name in IMX219_GetInfo, while the tables and hooks are shared.
    CAM_STRUCT *psCam = NewCam(d, nSensor, static_cast<QOR_UINT8>(GetImagerNum(nSensor)));
    if (psCam == nullptr)
        return QOR_RES_NO_MEMORY;
    psCam->sFuncs.Disable = IMX219_Disable;
    psCam->sFuncs.GetInfo = IMX219_GetInfo;
    psCam->sFuncs.SetExposureGain = IMX219_SetExposureGain;
    psCam->ApplyConfig = IMX219_ApplyConfig;
    psCam->ApplyMode = IMX219_ApplyMode;
    psCam->GetConfInfo = IMX219_GetConfInfo;
    psCam->GetModeInfo = IMX219_GetModeInfo;
    psCam->ComputeExposureGain = IMX219_ComputeExposureGain;
    psCam->GetActualGain = IMX219_GetActualGain;
    return FinishCreate(psCam, phHandle);
}

// Wrappers that fix the sensor number, which leaves the same one-argument form as the Create
// functions of the other drivers.
QOR_RESULT IMX219_Create_0(SENSOR_HANDLE *phHandle) { return IMX219_Create(phHandle, SENSOR_MIRAVO_IMX219_0); }
QOR_RESULT IMX219_Create_1(SENSOR_HANDLE *phHandle) { return IMX219_Create(phHandle, SENSOR_MIRAVO_IMX219_1); }

} // extern "C"
