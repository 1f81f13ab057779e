// The OV4689 driver on the framework, against the simulated board and the sensor's register model.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ci/ci_api.h"
#include "platform/sim_board.h"
#include "platform/sim_sensor.h"
#include "sensorapi/sensorapi.h"
#include "sensors/ov4689.h"
#include "support/applied_gain.h"
#include "support/board_fixture.h"

namespace {

using norva_test::contains;
using norva_test::HexOf;
using norva_test::logOf;

// Drives the sensor API for one registry entry and checks each call on both sides: what the driver
// returns, reports and logs, and what the simulated bus, GPIO lines, PHY and register model saw.
// The fixture writes a board file and attaches a model with the same wiring; a test then creates
// the sensor, binds a PHY connection, selects a mode and enables it, in that order. Event and
// write logs are shared by the whole board, so tests clear them just before the step under test.
// Expected figures follow from the reference clock, the row length and whole-row exposures.
constexpr QOR_UINT16 kOv4689_0 = 3;

/** The register writes on the bus since the log was cleared, one "AA AA VV" per entry. */
std::vector<std::string> ov4689Writes() {
    // Filtering on three bytes keeps register writes, a two-byte address and one value, and drops
    // the two-byte address write that precedes a read, such as "30 0a" for the identifier. The
    // outcome of a transfer is not looked at, so an attempted write that failed is listed as well.
    std::vector<std::string> out;
    for (const norva_sim::I2cTransaction &t : norva_sim::I2cLog()) {
        if (t.kind == 'w' && t.bytes.size() == 3)
            out.push_back(HexOf(t.bytes));
    }
    return out;
}

// Owns the sensor handle and the PHY connection for one test. A test that releases either one
// itself must set the member back to nullptr, or TearDown releases it a second time. The
// descriptor counts in TearDown make every test of the fixture a leak check too.
class Ov4689 : public norva_test::BoardTest {
public:
    void SetUp() override {
        BoardTest::SetUp();
        // The board file has to exist before Sensor_Initialise: without its parameters, bring-up
        // stops before the PHY is opened. 27 MHz is the clock behind the figures of every test
        // that does not wire the board again.
        Wire("27.0");
    }
    void TearDown() override {
        // The sensor goes first, while the connection it was given still exists. Both are skipped
        // when null, which covers tests that never created them or have already released them.
        if (handle_ != nullptr) {
            EXPECT_EQ(Sensor_Destroy(handle_), QOR_RES_OK);
        }
        handle_ = nullptr;
        if (conn_ != nullptr) {
            EXPECT_EQ(CI_DriverFinalise(conn_), QOR_RES_OK);
        }
        // Counted only after both releases, since an open sensor legitimately holds two GPIO
        // chips, a PHY and an I2C descriptor.
        EXPECT_EQ(norva_sim::GpioOpenChips(), 0);
        EXPECT_EQ(norva_sim::I2cOpenDescriptors(), 0);
        EXPECT_EQ(norva_sim::PhyOpenDescriptors(), 0);
        BoardTest::TearDown();
    }
    /** Writes the board file from the wiring and puts the sensor on the board, clocked as the board says. */
    void Wire(const std::string &clockMHz) {
        // The same wiring feeds the driver's board file and the model, so the two agree on the
        // clock. Calling this again replaces model_, so destroy an existing sensor first and read
        // the state through the new pointer.
        board_.clockMHz = clockMHz;
        WriteBoard(board_);
        model_ = norva_sim::AttachOv4689(norva_test::SensorWiringOf(board_, 0));
    }
    // A failed ASSERT here returns from this helper only; the calling test goes on. The connection
    // must be bound before Sensor_Enable, which is refused without one.
    void Create() {
        ASSERT_EQ(Sensor_Initialise(kOv4689_0, &handle_), QOR_RES_OK);
        ASSERT_EQ(CI_DriverInit(&conn_), QOR_RES_OK);
        ASSERT_EQ(Sensor_SetPhyConnection(handle_, conn_), QOR_RES_OK);
    }
    // Selecting the mode only records it; the register tables reach the sensor in Sensor_Enable,
    // so the mode and flip have to be set before it.
    void Start(QOR_UINT16 mode, QOR_UINT8 flip = SENSOR_FLIP_NONE) {
        Create();
        ASSERT_EQ(Sensor_SetMode(handle_, mode, flip), QOR_RES_OK);
        ASSERT_EQ(Sensor_Enable(handle_), QOR_RES_OK);
    }

    norva_test::BoardWiring board_;
    std::shared_ptr<norva_sim::Ov4689Model> model_;
    SENSOR_HANDLE handle_ = nullptr;
    CI_CONNECTION *conn_ = nullptr;
};

TEST_F(Ov4689, BringUpAndDestroyOnTheBoard) {
    // Cleared so that the list begins with the driver's first action. The comparison is exact and
    // spans all of Create, so initialising the connection and binding it must add no board event.
    norva_sim::ClearBoardEvents();
    Create();
    const std::vector<std::string> bringUp = {"open /dev/sensor_phy0",
                                              "open gpiochip0",
                                              "open gpiochip0",
                                              "request 11 out \"Sensor\" =0",
                                              "sleep 1000",
                                              "request 10 out \"Sensor\" =1",
                                              "set 10=0",
                                              "sleep 1000",
                                              "set 11=1",
                                              "set 10=1",
                                              "sleep 100000",
                                              "open /dev/i2c-1",
                                              "I2C_SLAVE 0x36",
                                              "write 30 0a",
                                              "read 2"};
    EXPECT_EQ(norva_sim::BoardEvents(), bringUp);
    EXPECT_TRUE(model_->state().powered);
    SENSOR_INFO info;
    ASSERT_EQ(Sensor_GetInfo(handle_, &info), QOR_RES_OK);
    EXPECT_STREQ(info.pszSensorName, "OV4689_0");
    // The identifier this driver accepts is 0x4688, although the sensor is listed as OV4689_0.
    EXPECT_STREQ(info.pszSensorVersion, "0x4688");
    EXPECT_EQ(info.eBayerOriginal, MOSAIC_BGGR);
    EXPECT_EQ(info.ui8Imager, 0);
    // Matches the three groups of mode numbers in ModesAt27MHz: 0x0n on two lanes, 0x1n on four
    // and 0x2n on one.
    EXPECT_EQ(info.ui8NumConfig, 3);
    EXPECT_EQ(info.sStatus.eState, SENSOR_STATE_IDLE);

    norva_sim::ClearBoardEvents();
    ASSERT_EQ(Sensor_Destroy(handle_), QOR_RES_OK);
    handle_ = nullptr;
    // The chips close without the lines being driven: they keep their levels, and the sensor its power.
    const std::vector<std::string> destroy = {"close gpiochip0", "close gpiochip0", "close /dev/sensor_phy0",
                                              "close /dev/i2c-1"};
    EXPECT_EQ(norva_sim::BoardEvents(), destroy);
    EXPECT_TRUE(model_->state().powered);
}

// Breaks bring-up at one step per case and checks that the step is named in the log, the handle
// comes back null and everything opened before it is closed again.
TEST_F(Ov4689, EachBringUpStepFailing) {
    struct Case {
        const char *name;
        std::function<void(Ov4689 &)> arrange;
        std::string message;
        bool leftPowered; /* the power-up sequence had completed */
    };
    using norva_sim::GpioFault;
    // The cases follow the order of bring-up. The power-up sequence ends before the multiplexer is
    // touched, so leftPowered is false up to the power-down release and true from the multiplexer
    // onwards. A new step belongs at its place in this order, with the flag to match.
    const std::vector<Case> cases = {
        {"board file missing", [](Ov4689 &t) { t.WriteHomeBoard("# empty\n"); },
         "Board_reset_need parameter not defined!\n", false},
        {"PHY", [](Ov4689 &) { norva_sim::SetPhyAbsent(0, true); }, "Failed to create sensor phy!\n", false},
        {"power-down chip", [](Ov4689 &) { norva_sim::SetGpioChipAbsent(0, true); },
         "PWDN GPIO controller not found!\n", false},
        {"reset chip",
         [](Ov4689 &t) {
             // Moves reset to a chip of its own. With both lines on chip 0, a missing chip would
             // already stop the driver at the power-down line and the reset message would never be
             // reached.
             t.board_.slots[0].resetChip = 1;
             t.WriteBoard(t.board_);
             norva_sim::SetGpioChipAbsent(1, true);
         },
         "Reset GPIO controller not found!\n", false},
        {"power-down line", [](Ov4689 &) { norva_sim::InjectGpioFault(0, 11, GpioFault::GetLine); },
         "Failed to get PWDN GPIO\n", false},
        {"power-down request", [](Ov4689 &) { norva_sim::InjectGpioFault(0, 11, GpioFault::Request); },
         "Failed to request PWDN GPIO\n", false},
        {"reset line", [](Ov4689 &) { norva_sim::InjectGpioFault(0, 10, GpioFault::GetLine); },
         "Failed get Reset GPIO\n", false},
        {"reset request", [](Ov4689 &) { norva_sim::InjectGpioFault(0, 10, GpioFault::Request); },
         "Failed to request Reset GPIO\n", false},
        {"reset low", [](Ov4689 &) { norva_sim::InjectGpioFault(0, 10, GpioFault::Set); },
         "Failed to set Reset GPIO to LOW\n", false},
        {"power-down non-active", [](Ov4689 &) { norva_sim::InjectGpioFault(0, 11, GpioFault::Set); },
         "Failed to set PWDN GPIO to non-active level\n", false},
        {"multiplexer chip",
         [](Ov4689 &t) {
             // The default wiring uses no multiplexer, as the bring-up events show, so it has to
             // be asked for before its chip can be missed.
             t.board_.muxNeed = 1;
             t.WriteBoard(t.board_);
             norva_sim::SetGpioChipAbsent(6, true);
         },
         "GPIO controller for csi multiplexer not found!\n", true},
        {"multiplexer select",
         [](Ov4689 &t) {
             t.board_.muxNeed = 1;
             t.WriteBoard(t.board_);
             norva_sim::InjectGpioFault(6, 2, GpioFault::GetLine);
         },
         "Failed get csi multiplexer SEL GPIO\n", true},
        {"I2C open", [](Ov4689 &) { norva_sim::SetI2cBusAbsent(1, true); },
         "Failed to open I2C device: \"/dev/i2c-1\", err = -1\n", true},
        {"identifier read", [](Ov4689 &) { norva_sim::AttachI2cDevice(1, 0x36, nullptr); },
         "Failed to read the I2C device, ret=3 \n", true},
        {"wrong identifier",
         [](Ov4689 &) {
             // A device that answers properly but with another identifier, high byte at 0x300A and
             // low byte at 0x300B: 0x56 and 0x47 read as 0x5647. This separates a wrong chip from
             // a silent bus, which the case before covers.
             auto other = std::make_shared<norva_sim::I2cRegisterDevice>(2);
             other->writeRegister(0x300A, 0x56);
             other->writeRegister(0x300B, 0x47);
             norva_sim::AttachI2cDevice(1, 0x36, other);
         },
         "Failed to ensure that the I2C device has a compatible sensor! chip_version=0x5647 (expect chip 0x4688)\n",
         true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Faults, absent devices and wiring changes of the previous case must not leak into this
        // one: the board is reset, board_ goes back to its defaults and a new model is attached.
        // The arrangement comes last because Wire would overwrite a board file it had changed.
        norva_sim::ResetBoard();
        UseBoardIspDescription();
        board_ = norva_test::BoardWiring{};
        Wire("27.0");
        c.arrange(*this);
        // The handle starts out non-null, so the null check below proves that the failing call
        // cleared it.
        SENSOR_FUNCS stale{};
        SENSOR_HANDLE h = &stale;
        QOR_RESULT r = -1;
        const std::string log = logOf([&] { r = Sensor_Initialise(kOv4689_0, &h); });
        EXPECT_EQ(r, QOR_RES_DEVICE_FAILED);
        EXPECT_EQ(h, nullptr);
        EXPECT_TRUE(contains(log, c.message)) << log;
        EXPECT_EQ(norva_sim::GpioOpenChips(), 0);
        EXPECT_EQ(norva_sim::I2cOpenDescriptors(), 0);
        EXPECT_EQ(norva_sim::PhyOpenDescriptors(), 0);
        // Closing the chips drives no line: the sensor stays as far powered as the sequence had brought it.
        EXPECT_EQ(model_->state().powered, c.leftPowered);
    }
}

// Sensor_GetMode is asked about each mode without selecting one, so these figures come from the
// mode tables and the board's clock alone.
TEST_F(Ov4689, ModesAt27MHz) {
    Create();
    struct Row {
        QOR_UINT16 mode;
        unsigned w, h, hts, vts, lanes, bits;
        double trow, fps;
        QOR_UINT32 expMin, expMax; /* the longest: 65 535 lines, what the registers hold */
        double pixelRate;
        QOR_UINT8 hs;
    };
    // Mode 0x00 traced: 2576 clocks at 121.5 MHz take 21.20 us per row, and 1554 rows give 30.35
    // fps. The shortest exposure is one row rounded up, 22 us; the longest is 65535 rows rounded
    // down, 1389449 us. The pixel rate is the system clock times the lanes, 121.5 x 2 = 243. The
    // 0x2n modes run at 123 MHz on one lane.
    const Row rows[] = {
        {0x00, 2688, 1520, 2576, 1554, 2, 10, 21.20, 30.35, 22, 1389449, 243.0, 0x02},
        {0x01, 2016, 1520, 2576, 1554, 2, 10, 21.20, 30.35, 22, 1389449, 243.0, 0x02},
        {0x02, 1920, 1080, 2608, 1116, 2, 10, 21.47, 41.75, 22, 1406710, 243.0, 0x02},
        {0x03, 1344, 760, 2632, 797, 2, 10, 21.66, 57.92, 22, 1419655, 243.0, 0x02},
        {0x10, 2688, 1520, 1116, 1605, 4, 10, 9.19, 67.83, 10, 601951, 486.0, 0x0A},
        {0x11, 2016, 1520, 860, 1554, 4, 10, 7.08, 90.91, 8, 463869, 486.0, 0x0A},
        {0x12, 1920, 1080, 816, 1116, 4, 10, 6.72, 133.42, 7, 440136, 486.0, 0x0A},
        {0x13, 1344, 760, 840, 797, 4, 10, 6.91, 181.48, 7, 453081, 486.0, 0x0A},
        {0x20, 1920, 1080, 4300, 1116, 1, 8, 34.96, 25.63, 35, 2291060, 123.0, 0x02},
        {0x21, 1280, 720, 5312, 756, 1, 8, 43.19, 30.63, 44, 2830259, 123.0, 0x02},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.mode);
        SENSOR_MODE m{};
        ASSERT_EQ(Sensor_GetMode(handle_, r.mode, &m), QOR_RES_OK);
        EXPECT_EQ(m.ui16Width, r.w);
        EXPECT_EQ(m.ui16Height, r.h);
        EXPECT_EQ(m.ui16HorizontalTotal, r.hts);
        EXPECT_EQ(m.ui16VerticalTotal, r.vts);
        EXPECT_EQ(m.ui8MipiLanes, r.lanes);
        EXPECT_EQ(m.ui8BitDepth, r.bits);
        EXPECT_NEAR(m.flTrow, r.trow, 0.005);
        EXPECT_NEAR(m.flFrameRate, r.fps, 0.005);
        EXPECT_EQ(m.ui32ExposureMin, r.expMin);
        EXPECT_EQ(m.ui32ExposureMax, r.expMax);
        EXPECT_NEAR(m.flPixelRate, r.pixelRate, 1e-6);
        EXPECT_EQ(m.ui8MipiHsFreqRange, r.hs);
        EXPECT_EQ(m.ui8SupportFlipping, SENSOR_FLIP_BOTH);
        EXPECT_EQ(m.bValidFrequency, 1);
    }
    SENSOR_MODE m{};
    // 0x22 is one past the last mode of an existing group, 0x30 lies in a group that does not
    // exist; both lookups have to be bounded.
    EXPECT_EQ(Sensor_GetMode(handle_, 0x22, &m), QOR_RES_NOT_SUPPORTED);
    EXPECT_EQ(Sensor_GetMode(handle_, 0x30, &m), QOR_RES_NOT_SUPPORTED);
}

// The PLL multipliers are whole numbers, so another reference clock shifts the timing slightly: 24
// MHz x 30 = 720 against 27 MHz x 27 = 729 lowers the system clock from 121.5 to 120 MHz and the
// row time rises from 21.20 to 21.47 us.
TEST_F(Ov4689, ReferenceClockOf24And19_2MHz) {
    Wire("24.0");
    Start(0x00);
    SENSOR_MODE m{};
    ASSERT_EQ(Sensor_GetMode(handle_, 0x00, &m), QOR_RES_OK);
    EXPECT_NEAR(m.flTrow, 21.47, 0.005);
    EXPECT_NEAR(m.flFrameRate, 29.98, 0.005);
    EXPECT_NEAR(m.flPixelRate, 240.0, 1e-6);
    const norva_sim::Ov4689State s = model_->state();
    // The divisions are cut to whole numbers: 660 / 24 = 27.5 gives 27 and 730 / 24 = 30.4 gives
    // 30.
    EXPECT_EQ(s.pll1Multiplier, 27u);
    EXPECT_EQ(s.pll2Multiplier, 30u);
    EXPECT_NEAR(s.sclk, 120e6, 1.0) << "the sensor's own clock and PLL give the driver's system clock";
    EXPECT_NEAR(s.rowTimeUs, m.flTrow, 1e-6);
    // Both objects are released before the board is wired again, and the pointers are cleared
    // because Create fills them anew and TearDown would otherwise see stale ones if it failed.
    ASSERT_EQ(Sensor_Destroy(handle_), QOR_RES_OK);
    handle_ = nullptr;
    ASSERT_EQ(CI_DriverFinalise(conn_), QOR_RES_OK);
    conn_ = nullptr;

    Wire("19.2");
    Create();
    ASSERT_EQ(Sensor_GetMode(handle_, 0x00, &m), QOR_RES_OK);
    // An unsupported clock does not make the query or the mode selection fail; the mode is only
    // flagged as not valid. The refusal comes in Sensor_Enable.
    EXPECT_EQ(m.bValidFrequency, 0);
    ASSERT_EQ(Sensor_SetMode(handle_, 0x00, 0), QOR_RES_OK);
    norva_sim::ClearI2cLog();
    const std::string log = logOf([&] { Sensor_Enable(handle_); });
    EXPECT_TRUE(contains(log, "Reference clock frequency 19.200000 MHz not supported!\n")) << log;
    // 0x0103 is the first register a normal start writes, so its absence shows that the tables
    // were not played.
    for (const std::string &w : ov4689Writes())
        EXPECT_NE(w.substr(0, 5), "01 03") << "no configuration written";
}

TEST_F(Ov4689, ExposureAndGainBytes) {
    Start(0x00);
    norva_sim::ClearI2cLog();
    ASSERT_EQ(Sensor_SetExposureGain(handle_, 1000, 2.0, 0), QOR_RES_OK);
    // Two groups, each opened, closed and launched through 0x3208: gain in the first, exposure and
    // 0x3846 in the second. 1000 us / 21.20 us is 47.2, so 47 rows (0x2F); shifted past the four
    // fraction bits that is 0x2F0, sent as 00 02 F0.
    const std::vector<std::string> expected = {"32 08 01", "35 07 00", "35 08 01", "35 09 78", "32 08 11",
                                               "32 0B 00", "32 08 E1", "32 08 02", "35 00 00", "35 01 02",
                                               "35 02 F0", "38 46 08", "32 08 12", "32 0B 00", "32 08 E2"};
    EXPECT_EQ(ov4689Writes(), expected);
    norva_sim::Ov4689State s = model_->state();
    EXPECT_EQ(s.lines, 47u);
    EXPECT_DOUBLE_EQ(s.gain, 2.0);

    struct Case {
        QOR_UINT16 mode;
        QOR_UINT32 exposure;
        double gain;
        const char *exposureBytes; /* 0x3500 to 0x3502 */
        uint16_t code;
    };
    // Rows are rounded to the nearest: 10000 us / 21.20 us = 471.7 gives 472, or 0x1D8. In mode
    // 0x03 a row lasts 21.66 us, so 5000 us gives 231, or 0xE7. An exposure of 0 is raised to 22
    // us, which is one row.
    const Case cases[] = {
        {0x00, 10000, 0.5, "00 1D 80", 0x0080},
        {0x03, 5000, 1.0, "00 0E 70", 0x0080},
        {0x00, 1000, 1.5, "00 02 F0", 0x00C0},
        {0x00, 1000, 3.0, "00 02 F0", 0x01B8},
        {0x00, 1000, 5.0, "00 02 F0", 0x0394},
        {0x00, 1000, 8.0, "00 02 F0", 0x0778},
        {0x00, 1000, 16.0, "00 02 F0", 0x07F7},
        // Out of range: clamped to the limits before the bytes are computed, the line count saturating.
        {0x00, 0, 100.0, "00 00 10", 0x07F7},
        {0x00, 0xFFFFFFFFu, 0.1, "0F FF F0", 0x0080},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.exposure) + " us, gain " + std::to_string(c.gain));
        // The new mode is not enabled, yet the driver already computes with its row time while the
        // sensor keeps streaming mode 0x00. That is why the reported exposure is compared with the
        // model for mode 0x00 only.
        ASSERT_EQ(Sensor_SetMode(handle_, c.mode, 0), QOR_RES_OK);
        norva_sim::ClearI2cLog();
        ASSERT_EQ(Sensor_SetExposureGain(handle_, c.exposure, c.gain, 0), QOR_RES_OK);
        const std::vector<std::string> w = ov4689Writes();
        // The fixed positions used below depend on this exact length: entries 8 to 10 are the
        // exposure bytes.
        ASSERT_EQ(w.size(), 15u);
        EXPECT_EQ(w[8].substr(6) + " " + w[9].substr(6) + " " + w[10].substr(6), c.exposureBytes);
        // The function is called directly, so the test limits the gain to 1 to 16 itself, as the
        // driver does on the write path. The model's code, checked next, covers that path.
        EXPECT_EQ(OV4689_GainCode(c.gain < 1.0 ? 1.0 : (c.gain > 16.0 ? 16.0 : c.gain)), c.code);
        s = model_->state();
        EXPECT_EQ(s.gainCode, c.code) << "the sensor decodes what the driver meant";
        // The gain and exposure reported are those the sensor runs with: the gain of its code (sixteenths) and its
        // whole lines in whole microseconds, also where the line count saturates (the last case) (the sensor runs
        // mode 0x00; another mode is only selected, it reaches the sensor at the next Enable).
        double gain = 0;
        ASSERT_EQ(Sensor_GetCurrentGain(handle_, &gain, 0), QOR_RES_OK);
        EXPECT_DOUBLE_EQ(gain, s.gain);
        QOR_UINT32 exposure = 0;
        ASSERT_EQ(Sensor_GetExposure(handle_, &exposure, 0), QOR_RES_OK);
        // Asking for 1000 us reports 996: 47 rows of 21.20 us are 996.5 us, cut to whole
        // microseconds.
        if (c.mode == 0x00) {
            EXPECT_EQ(exposure, static_cast<QOR_UINT32>(std::floor(s.exposureUs)));
        }
    }
    // The highest context used so far is kept in 0x3846.
    ASSERT_EQ(Sensor_SetExposureGain(handle_, 1000, 1.0, 2), QOR_RES_OK);
    norva_sim::ClearI2cLog();
    ASSERT_EQ(Sensor_SetExposureGain(handle_, 1000, 1.0, 0), QOR_RES_OK);
    // Entry 11 is the write to 0x3846: 0x08 plus the highest context so far. It was 08 while only
    // context 0 had been used and stays 0A after context 2, even for a write to context 0.
    EXPECT_EQ(ov4689Writes()[11], "38 46 0A");
    EXPECT_EQ(model_->peek(0x3846), 0x0A);
    EXPECT_EQ(Sensor_SetExposureGain(handle_, 1000, 1.0, 5), QOR_RES_NOT_SUPPORTED);
}

// The exposure range of every mode is what the registers hold (65 535 whole lines above the fraction bits): a long
// exposure and the longest one are integrated by the sensor to within half a line, and reported as its whole lines,
// the longest as asked, so auto exposure turns to gain where the exposure really ends.
TEST_F(Ov4689, AppliedGainIsWhatAWriteAppliesAndWritesNothing) {
    // Sixteenths of gain, in a linear and an HDR mode.
    for (QOR_UINT16 mode : {QOR_UINT16{0x00}, QOR_UINT16{0x02}}) {
        SCOPED_TRACE(mode);
        // Start creates a new sensor and connection on every pass, so both are released at the end
        // of the pass; overwriting the pointers would leak the first pair and fail the descriptor
        // counts.
        Start(mode);
        norva_test::ExpectAppliedGainIsWhatAWriteApplies(handle_, 10000, [this] { return model_->state().gain; });
        ASSERT_EQ(Sensor_Destroy(handle_), QOR_RES_OK);
        handle_ = nullptr;
        ASSERT_EQ(CI_DriverFinalise(conn_), QOR_RES_OK);
        conn_ = nullptr;
    }
}

TEST_F(Ov4689, LongExposuresRoundTripUpToTheLongestReported) {
    Create();
    for (const QOR_UINT16 mode : {0x00, 0x01, 0x02, 0x03, 0x10, 0x11, 0x12, 0x13, 0x20, 0x21}) {
        ASSERT_EQ(Sensor_SetMode(handle_, mode, SENSOR_FLIP_NONE), QOR_RES_OK);
        // Each mode is really started, because the model integrates with the row time of the mode
        // it runs, not of the one merely selected.
        ASSERT_EQ(Sensor_Enable(handle_), QOR_RES_OK);
        QOR_UINT32 minExp = 0, maxExp = 0;
        QOR_UINT8 contexts = 0;
        ASSERT_EQ(Sensor_GetExposureRange(handle_, &minExp, &maxExp, &contexts), QOR_RES_OK);
        // 400000 us fits every mode: the smallest maximum is 440136 us, in mode 0x12.
        for (const QOR_UINT32 asked : {400000u, maxExp - 1000u, maxExp}) {
            SCOPED_TRACE("mode " + std::to_string(mode) + ", " + std::to_string(asked) + " us");
            ASSERT_EQ(Sensor_SetExposureGain(handle_, asked, 1.0, 0), QOR_RES_OK);
            QOR_UINT32 exposure = 0;
            ASSERT_EQ(Sensor_GetExposure(handle_, &exposure, 0), QOR_RES_OK);
            const norva_sim::Ov4689State s = model_->state();
            // Rounding to the nearest row is off by half a row at most. In mode 0x00, 400000 us
            // becomes 18866 rows, which last 399990.2 us; the driver then reports 399990.
            EXPECT_NEAR(s.exposureUs, asked, s.rowTimeUs / 2);
            EXPECT_EQ(exposure, static_cast<QOR_UINT32>(std::floor(s.exposureUs)));
            if (asked == maxExp) {
                EXPECT_EQ(s.lines, 0xFFFFu);
            }
        }
        ASSERT_EQ(Sensor_Disable(handle_), QOR_RES_OK);
    }
}

TEST_F(Ov4689, EnableWritesTablesAndDisableStops) {
    struct FlipCase {
        QOR_UINT8 flip;
        const char *r3820;
        const char *r3821;
    };
    // The two registers have opposite senses: 0x3820 is 06 when flipped vertically, while 0x3821
    // is 06 when not flipped horizontally and 00 when it is.
    const FlipCase flips[] = {{SENSOR_FLIP_NONE, "38 20 00", "38 21 06"},
                              {SENSOR_FLIP_HORIZONTAL, "38 20 00", "38 21 00"},
                              {SENSOR_FLIP_VERTICAL, "38 20 06", "38 21 06"},
                              {SENSOR_FLIP_BOTH, "38 20 06", "38 21 00"}};
    Create();
    for (const FlipCase &f : flips) {
        SCOPED_TRACE(f.flip);
        ASSERT_EQ(Sensor_SetMode(handle_, 0x00, f.flip), QOR_RES_OK);
        // The gain of 2 must survive the start, the 5000 us must not: the checks after Enable tell
        // the two apart.
        ASSERT_EQ(Sensor_SetExposureGain(handle_, 5000, 2.0, 0), QOR_RES_OK);
        norva_sim::ClearI2cLog();
        norva_sim::ClearBoardEvents();
        ASSERT_EQ(Sensor_Enable(handle_), QOR_RES_OK);
        const std::vector<std::string> w = ov4689Writes();
        ASSERT_GE(w.size(), 30u);
        EXPECT_EQ(w[0], "01 03 01");
        EXPECT_NE(std::find(w.begin(), w.end(), "03 02 18"), w.end()) << "PLL1 multiplier 660 / 27";
        EXPECT_NE(std::find(w.begin(), w.end(), "03 0D 1B"), w.end()) << "PLL2 multiplier 730 / 27";
        // The last occurrences are the mode table's.
        auto last = [&](const std::string &prefix) {
            for (auto it = w.rbegin(); it != w.rend(); ++it)
                if (it->compare(0, 5, prefix) == 0)
                    return *it;
            return std::string();
        };
        EXPECT_EQ(last("38 20"), f.r3820);
        EXPECT_EQ(last("38 21"), f.r3821);
        // After the tables: the exposure and gain in force.
        EXPECT_EQ(w.back(), "32 08 E2");
        const std::vector<std::string> ev = norva_sim::BoardEvents();
        // Gives the position of an event's first occurrence. One that never happened yields
        // ev.size(), which ranks after all logged events.
        auto at = [&](const std::string &e) { return std::find(ev.begin(), ev.end(), e) - ev.begin(); };
        // The PHY must be receiving, with the lanes and frequency range of mode 0x00, before the
        // first register is written.
        EXPECT_LT(at("phy0 configure enable=1 lanes=2 hs=0x02"), at("write 01 03 01"));
        EXPECT_EQ(at("sleep 2000"), at("write 01 00 01") + 2) << "the delay entry right after the stream start";
        EXPECT_LT(at("sleep 100000"), at("write 32 08 01"));
        const norva_sim::Ov4689State s = model_->state();
        EXPECT_TRUE(s.streaming);
        EXPECT_EQ(s.hflip, (f.flip & SENSOR_FLIP_HORIZONTAL) != 0);
        EXPECT_EQ(s.vflip, (f.flip & SENSOR_FLIP_VERTICAL) != 0);
        // Writing the mode makes the requested exposure 302 shortest exposures (22 us) again, whatever was set
        // before; the sensor runs with its whole lines, which is what is reported; the gain stays as set.
        QOR_UINT32 exposure = 0;
        ASSERT_EQ(Sensor_GetExposure(handle_, &exposure, 0), QOR_RES_OK);
        // 302 x 22 us = 6644 us; divided by 21.20 us that is 313.4, so 313 rows, which are
        // reported as 6636 us.
        EXPECT_EQ(s.lines, 313u) << "6644 us of 21.20 us rows";
        EXPECT_EQ(exposure, static_cast<QOR_UINT32>(std::floor(s.exposureUs)));
        EXPECT_DOUBLE_EQ(s.gain, 2.0);
        EXPECT_TRUE(norva_sim::GetPhyState(0).enabled);

        norva_sim::ClearI2cLog();
        norva_sim::ClearBoardEvents();
        const std::string log = logOf([&] { ASSERT_EQ(Sensor_Disable(handle_), QOR_RES_OK); });
        EXPECT_TRUE(contains(log, "enabled (MIPI) - frame count 0\n")) << "the port's counters: " << log;
        const std::vector<std::string> stop = {"01 00 00", "30 1A F9", "48 05 03"};
        EXPECT_EQ(ov4689Writes(), stop);
        const std::vector<std::string> ev2 = norva_sim::BoardEvents();
        EXPECT_NE(std::find(ev2.begin(), ev2.end(), "sleep 200000"), ev2.end());
        // 1554 rows of 21.20 us last 32947 us. The wait depends on the selected mode, and the PHY
        // is switched off as the very last event, after the stop writes and both sleeps.
        EXPECT_NE(std::find(ev2.begin(), ev2.end(), "sleep 32947"), ev2.end()) << "one frame at 30.35 fps";
        EXPECT_EQ(ev2.back(), "phy0 configure enable=0 lanes=0 hs=0x00");
        EXPECT_FALSE(norva_sim::GetPhyState(0).enabled);
        EXPECT_FALSE(model_->state().streaming);
    }
    norva_sim::ClearBoardEvents();
    EXPECT_EQ(Sensor_Disable(handle_), QOR_RES_OK);
    EXPECT_TRUE(norva_sim::BoardEvents().empty()) << "an idle Disable touches nothing";
}

// Starting without a mode is accepted and only logged. Disable must still work from there, without
// dividing by or waiting on a frame rate that does not exist.
TEST_F(Ov4689, EnableWithoutModeThenDisable) {
    Create();
    std::string log = logOf([&] { EXPECT_EQ(Sensor_Enable(handle_), QOR_RES_OK); });
    EXPECT_TRUE(contains(log, "current register config not available!\n")) << log;
    EXPECT_TRUE(contains(log, "current register modes not available!\n")) << log;
    norva_sim::ClearBoardEvents();
    EXPECT_EQ(Sensor_Disable(handle_), QOR_RES_OK);
    // The stop table's 200 ms, and no frame wait: without a mode there is no frame rate.
    std::vector<std::string> sleeps;
    for (const std::string &e : norva_sim::BoardEvents())
        if (e.rfind("sleep ", 0) == 0)
            sleeps.push_back(e);
    EXPECT_EQ(sleeps, std::vector<std::string>{"sleep 200000"});
}

TEST_F(Ov4689, BadInputChangesNothing) {
    // Starts from a mode and flip that differ from the defaults, so a rejected call that reset the
    // state would show up as well.
    Start(0x02, SENSOR_FLIP_VERTICAL);
    SENSOR_STATUS before{};
    ASSERT_EQ(Sensor_GetState(handle_, &before), QOR_RES_OK);
    QOR_UINT32 minBefore = 0, maxBefore = 0;
    QOR_UINT8 ctx = 0;
    ASSERT_EQ(Sensor_GetExposureRange(handle_, &minBefore, &maxBefore, &ctx), QOR_RES_OK);
    std::string log = logOf([&] { EXPECT_EQ(Sensor_SetMode(handle_, 0x14, 0), QOR_RES_NOT_SUPPORTED); });
    EXPECT_TRUE(contains(log, "Mode 20 not supported\n")) << log;
    // Here the mode is valid and only the flip is not. Had the mode been stored before the flip
    // was checked, the current mode would read 0x10 and the longest exposure would drop from
    // 1406710 to 601951 us.
    log = logOf([&] { EXPECT_EQ(Sensor_SetMode(handle_, 0x10, 0x04), QOR_RES_NOT_SUPPORTED); });
    EXPECT_TRUE(contains(log, "sensor mode does not support selected flipping 0x4 (supports 0x3)\n")) << log;
    SENSOR_STATUS after{};
    ASSERT_EQ(Sensor_GetState(handle_, &after), QOR_RES_OK);
    EXPECT_EQ(after.ui16CurrentMode, before.ui16CurrentMode);
    EXPECT_EQ(after.ui8Flipping, before.ui8Flipping);
    QOR_UINT32 minAfter = 0, maxAfter = 0;
    ASSERT_EQ(Sensor_GetExposureRange(handle_, &minAfter, &maxAfter, &ctx), QOR_RES_OK);
    EXPECT_EQ(minAfter, minBefore);
    EXPECT_EQ(maxAfter, maxBefore);
}

TEST_F(Ov4689, ShortWriteInEnableIsReported) {
    Create();
    ASSERT_EQ(Sensor_SetMode(handle_, 0x00, 0), QOR_RES_OK);
    norva_sim::InjectI2cFault(1, norva_sim::I2cFault::ShortWrite, 20);
    std::string log = logOf([&] { EXPECT_EQ(Sensor_Enable(handle_), QOR_RES_IO_FAILED); });
    EXPECT_TRUE(contains(log, "Failed to write I2C data! write_len = 2, index = 0\n")) << log;
    // Enable switches the PHY on before it writes the tables, so a failed write has to switch it
    // off again.
    EXPECT_FALSE(norva_sim::GetPhyState(0).enabled);
    SENSOR_STATUS st{};
    ASSERT_EQ(Sensor_GetState(handle_, &st), QOR_RES_OK);
    EXPECT_EQ(st.eState, SENSOR_STATE_IDLE);
    // The port was released: the sensor can start again.
    EXPECT_EQ(Sensor_Enable(handle_), QOR_RES_OK);
    EXPECT_EQ(Sensor_Disable(handle_), QOR_RES_OK);
}

// A PHY driver that refuses the switch is reported by Enable and Disable (24), and the port is free again after it.
TEST_F(Ov4689, RefusedPhyIsReported) {
    // Started and stopped once, so the refusal meets an idle sensor whose mode is already
    // selected.
    Start(0x00);
    ASSERT_EQ(Sensor_Disable(handle_), QOR_RES_OK);
    norva_sim::FailNextPhyIoctl(0);
    logOf([&] { EXPECT_EQ(Sensor_Enable(handle_), QOR_RES_IO_FAILED); });
    EXPECT_FALSE(norva_sim::GetPhyState(0).enabled);
    SENSOR_STATUS st{};
    ASSERT_EQ(Sensor_GetState(handle_, &st), QOR_RES_OK);
    EXPECT_EQ(st.eState, SENSOR_STATE_IDLE);
    ASSERT_EQ(Sensor_Enable(handle_), QOR_RES_OK) << "the port was released";
    norva_sim::FailNextPhyIoctl(0);
    logOf([&] { EXPECT_EQ(Sensor_Disable(handle_), QOR_RES_IO_FAILED); });
    // A failed Disable still ends in the idle state: the error is returned, but the sensor does
    // not stay marked as running.
    ASSERT_EQ(Sensor_GetState(handle_, &st), QOR_RES_OK);
    EXPECT_EQ(st.eState, SENSOR_STATE_IDLE);
}

TEST_F(Ov4689, EnableWithoutConnectionIsRefused) {
    // Create is bypassed because it binds a connection. conn_ stays null, so TearDown has only the
    // sensor to release.
    ASSERT_EQ(Sensor_Initialise(kOv4689_0, &handle_), QOR_RES_OK);
    ASSERT_EQ(Sensor_SetMode(handle_, 0x00, 0), QOR_RES_OK);
    // Bring-up has already opened the PHY, so its log is emptied first; whatever appears
    // afterwards would come from Enable, which must refuse before touching the PHY or starting the
    // stream.
    norva_sim::ClearPhyLog();
    EXPECT_NE(Sensor_Enable(handle_), QOR_RES_OK);
    EXPECT_TRUE(norva_sim::PhyLog().empty());
    EXPECT_FALSE(model_->state().streaming);
}

} // namespace
