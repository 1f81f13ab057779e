// The drivers built on the framework beside the OV4689 (OmniVision, Sony and GalaxyCore), each against its register
// model on the simulated board: creation by registry name on its slot and PHY, the mode tables, the exposure and gain bytes
// decoded back by the model, streaming, and bad input.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ci/ci_api.h"
#include "platform/sim_board.h"
#include "platform/sim_sensor_models.h"
#include "sensorapi/sensorapi.h"
#include "sensors/imx327.h"
#include "sensors/imx335.h"
#include "sensors/imx415.h"
#include "sensors/imx662.h"
#include "support/applied_gain.h"
#include "support/board_fixture.h"
#include "support/sensor_id.h"

namespace {

using norva_test::contains;
using norva_test::HexOf;
using norva_test::logOf;

/** The register writes on the bus since the log was cleared, one "AA AA VV" per entry. */
std::vector<std::string> fwWrites() {
    // Reads are left out, and so are writes of other lengths. The slave address is not looked at,
    // so a short write to another device, such as the lens of the GC8034, would be listed as well.
    std::vector<std::string> out;
    for (const norva_sim::I2cTransaction &t : norva_sim::I2cLog()) {
        // Two bytes are a write to a sensor with one-byte register addresses, such as "B6 08" on
        // the GC5035. Three bytes are a two-byte address and a value, such as "35 0A 00".
        if (t.kind == 'w' && t.bytes.size() >= 2 && t.bytes.size() <= 3)
            out.push_back(HexOf(t.bytes));
    }
    return out;
}

/** Index of the first of `seq` found in order (contiguous) in `all`, or -1. */
long findRun(const std::vector<std::string> &all, const std::vector<std::string> &seq) {
    // The bound is written as a sum because the sizes are unsigned: all.size() - seq.size() would
    // wrap round when the run is longer than the log. As it stands, the loop is then not entered
    // and the result is -1. An empty run is found at 0.
    for (size_t i = 0; i + seq.size() <= all.size(); i++) {
        if (std::equal(seq.begin(), seq.end(), all.begin() + static_cast<long>(i)))
            return static_cast<long>(i);
    }
    return -1;
}

using Attach = std::shared_ptr<norva_sim::RegisterSensorModel> (*)(norva_sim::SensorWiring);

/** Which board clocks a driver's modes accept. */
enum class ClockRule {
    // The rule is kept per driver and decides in ValidAt what bValidFrequency must say. The two
    // range rules include both of their ends.
    TableClock, /* exactly the clock of the mode's table */
    Up27MHz,    /* 20 to 27 MHz */
    Up30MHz,    /* 20 to 30 MHz */
};

/** A registry name and where its sensor sits. */
struct Entry {
    // Serves as the key for entry(), is turned into the id given to Sensor_Initialise, and must
    // come back unchanged as pszSensorName.
    const char *name;
    // The slot chooses the bus and the lines, phy the PHY device, and the two need not be equal:
    // OV5695_2 sits on slot 2 but on PHY 1. Use slot to index board_.slots and phy for
    // GetPhyState.
    unsigned slot; /* board slot (and bus, lines) */
    unsigned phy;  /* PHY device and imager port */
    Attach attach;
    uint8_t address;
    // Holds the high byte of the identifier; the low byte is in the register after it. The
    // wrong-chip tests put 0x12 here to make another sensor of it.
    uint16_t idRegister;
    // Kept as text because it is written to the board file and compared as a string in ValidAt.
    // "24" would not match "24.0".
    const char *clockMHz; /* the clock of its tables */
    MOSAICType bayer;     /* reported unflipped */
    // Bytes in a register address: 1 for GC5035 and GC8034, 2 for the others. It is needed to
    // build a replacement chip that understands the driver's identifier read.
    unsigned addressWidth = 2;
    ClockRule clocks = ClockRule::TableClock;
};

// Built on the first call and kept until the program ends, so references to its entries stay valid
// across tests. A sensor with several registry names has one row for each slot it can sit on.
const std::vector<Entry> &entries() {
    static const std::vector<Entry> e = {
        {"OV5647_0", 0, 0, norva_sim::AttachOv5647, 0x36, 0x300A, "24.0", MOSAIC_BGGR},
        {"OV5647_1", 1, 1, norva_sim::AttachOv5647, 0x36, 0x300A, "24.0", MOSAIC_BGGR},
        {"OV10823_0", 0, 0, norva_sim::AttachOv10823, 0x10, 0x300A, "27.0", MOSAIC_BGGR, 2, ClockRule::Up27MHz},
        {"OV10823_1", 1, 1, norva_sim::AttachOv10823, 0x10, 0x300A, "27.0", MOSAIC_BGGR, 2, ClockRule::Up27MHz},
        {"OV5695_0", 0, 0, norva_sim::AttachOv5695, 0x36, 0x300B, "24.0", MOSAIC_BGGR},
        {"OV5695_1", 1, 1, norva_sim::AttachOv5695, 0x36, 0x300B, "24.0", MOSAIC_BGGR},
        {"OV5695_2", 2, 1, norva_sim::AttachOv5695, 0x36, 0x300B, "24.0", MOSAIC_BGGR},
        {"IMX219_0", 0, 0, norva_sim::AttachImx219, 0x10, 0x0000, "24.0", MOSAIC_RGGB},
        {"IMX219_1", 1, 1, norva_sim::AttachImx219, 0x10, 0x0000, "24.0", MOSAIC_RGGB},
        {"IMX477_0", 0, 0, norva_sim::AttachImx477, 0x1A, 0x0016, "24.0", MOSAIC_RGGB},
        {"IMX477_1", 1, 1, norva_sim::AttachImx477, 0x1A, 0x0016, "24.0", MOSAIC_RGGB},
        {"GC5035", 0, 0, norva_sim::AttachGc5035, 0x37, 0x00F0, "24.0", MOSAIC_RGGB, 1},
        {"OV2718_0", 0, 0, norva_sim::AttachOv2718, 0x36, 0x300A, "24.0", MOSAIC_BGGR, 2, ClockRule::Up30MHz},
        {"OV2718_1", 1, 1, norva_sim::AttachOv2718, 0x36, 0x300A, "24.0", MOSAIC_BGGR, 2, ClockRule::Up30MHz},
        {"IMX415", 0, 0, norva_sim::AttachImx415, 0x1A, 0x3064, "27.0", MOSAIC_GBRG},
        {"IMX335", 0, 0, norva_sim::AttachImx335, 0x1A, 0x306C, "27.0", MOSAIC_RGGB},
        {"IMX327", 0, 0, norva_sim::AttachImx327, 0x1A, 0x301E, "37.125", MOSAIC_RGGB},
        {"IMX662", 0, 0, norva_sim::AttachImx662, 0x1A, 0x3060, "24.0", MOSAIC_RGGB},
        {"GC8034", 1, 1, norva_sim::AttachGc8034, 0x37, 0x00F0, "24.0", MOSAIC_RGGB, 1},
    };

    return e;
}

// The comparison is by content, as one side is a std::string. An unknown name throws instead of
// returning a placeholder, so a misspelt name in one of the tables below ends its test at once and
// shows the name.
const Entry &entry(const std::string &name) {
    for (const Entry &e : entries())
        if (name == e.name)
            return e;
    throw std::runtime_error("no entry " + name);
}

using norva_test::SensorIdOf;

// Fixture that owns one sensor at a time: the register model on the simulated board, the driver's
// handle and the CI connection. The tests go through Wire, Create, Sensor_SetMode and
// Sensor_Enable in that order; Start does all four. Wire may be called again and again within a
// test, since it first gives back what the previous round left open.
class FrameworkDrivers : public norva_test::BoardTest {
public:
    // The handle and the connection are closed before the base fixture takes its own part down, so
    // the driver still has its simulated board while it shuts down.
    void TearDown() override {
        release();
        BoardTest::TearDown();
    }
    // May be called at any time and more than once: the pointers are cleared after use, so a
    // second call only repeats the leak checks. The sensor is destroyed before the CI connection
    // that Create attached to it.
    void release() {
        if (handle_ != nullptr) {
            EXPECT_EQ(Sensor_Destroy(handle_), QOR_RES_OK);
        }
        handle_ = nullptr;
        if (conn_ != nullptr) {
            EXPECT_EQ(CI_DriverFinalise(conn_), QOR_RES_OK);
        }
        conn_ = nullptr;
        // The counts are checked even when no sensor was created. Because Wire starts with
        // release(), a descriptor leaked in one round of a loop is reported when the next round
        // begins, or in TearDown after the last one.
        EXPECT_EQ(norva_sim::GpioOpenChips(), 0);
        EXPECT_EQ(norva_sim::I2cOpenDescriptors(), 0);
        EXPECT_EQ(norva_sim::PhyOpenDescriptors(), 0);
        model_.reset();
    }
    /** A fresh board with the board file at the clock given and the sensor of the entry on its slot. */
    void Wire(const Entry &e, const std::string &clockMHz = "") {
        // The old sensor must be gone before ResetBoard replaces the board beneath it. The ISP
        // description, the virtual clock and the board file are set up after the reset, so that
        // they belong to the new board, and the model is attached last, from the finished wiring.
        release();
        norva_sim::ResetBoard();
        UseBoardIspDescription();
        norva_sim::SetVirtualClock(true);
        board_ = norva_test::BoardWiring{};
        board_.slots.push_back(norva_test::SlotWiring{3, 0, 14, 0, 15}); // the third slot shares port and PHY 1
        // An empty argument means the clock of the entry, for example "37.125" for IMX327. Tests
        // of clock rules pass their own, such as "28.0" for the OV10823.
        board_.clockMHz = clockMHz.empty() ? e.clockMHz : clockMHz;
        WriteBoard(board_);
        // The wiring is derived from the slot, then its port is set from the entry, because slot
        // and PHY are separate columns there. With OV5695_2 the lines are those of slot 2 and the
        // port is 1.
        norva_sim::SensorWiring w = norva_test::SensorWiringOf(board_, e.slot);
        w.port = e.phy;
        model_ = e.attach(w);
    }
    void Create(const Entry &e) {
        // Initialising runs the driver's bring-up on the board file and the bus, so Wire must come
        // first. A failed ASSERT leaves this helper and not the test that called it; the first
        // failure in the output is then the one to read.
        ASSERT_EQ(Sensor_Initialise(SensorIdOf(e.name), &handle_), QOR_RES_OK);
        // The sensor needs a CI connection of its own before it can be enabled with its PHY, so
        // the connection is opened here and handed over in the next step. Both are given back in
        // release().
        ASSERT_EQ(CI_DriverInit(&conn_), QOR_RES_OK);
        ASSERT_EQ(Sensor_SetPhyConnection(handle_, conn_), QOR_RES_OK);
    }
    // Afterwards the I2C log holds the whole of the tables sent by Enable. A test that looks at
    // the writes of one later call has to clear the log first.
    void Start(const Entry &e, QOR_UINT16 mode, QOR_UINT8 flip = SENSOR_FLIP_NONE) {
        Wire(e);
        Create(e);
        ASSERT_EQ(Sensor_SetMode(handle_, mode, flip), QOR_RES_OK);
        ASSERT_EQ(Sensor_Enable(handle_), QOR_RES_OK);
    }

    // Kept after Wire so that tests can look up the bus of a slot when they inject a fault, swap a
    // chip or build a device name.
    norva_test::BoardWiring board_;
    // The test's view of the sensor: state() decodes the registers that the driver wrote, and
    // peek() reads one of them without going through the driver.
    std::shared_ptr<norva_sim::RegisterSensorModel> model_;
    SENSOR_HANDLE handle_ = nullptr;
    CI_CONNECTION *conn_ = nullptr;
};

// Walks through all registry names, including those of a second or third slot, and checks both the
// devices that are opened and what Sensor_GetInfo reports.
TEST_F(FrameworkDrivers, CreatedByEveryRegistryNameOnItsSlotAndPhy) {
    for (const Entry &e : entries()) {
        SCOPED_TRACE(e.name);
        Wire(e);
        // Wiring the board may leave events of its own. They are cleared so that the front of the
        // list is the first thing the driver does, which must be opening the PHY.
        norva_sim::ClearBoardEvents();
        Create(e);
        const std::vector<std::string> events = norva_sim::BoardEvents();
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.front(), "open /dev/sensor_phy" + std::to_string(e.phy));
        // The bus number comes from the slot while the PHY number above comes from the entry. A
        // driver that mixed up the two would pass on slots 0 and 1, and OV5695_2 would show it if
        // the buses differ.
        EXPECT_NE(std::find(events.begin(), events.end(), "open /dev/i2c-" + std::to_string(board_.slots[e.slot].bus)),
                  events.end());
        // The address is printed in lower-case hexadecimal without padding, so 0x1A is looked for
        // as "I2C_SLAVE 0x1a".
        char slave[16];
        std::snprintf(slave, sizeof slave, "I2C_SLAVE 0x%x", e.address);
        EXPECT_NE(std::find(events.begin(), events.end(), slave), events.end());
        EXPECT_TRUE(model_->state().powered);
        SENSOR_INFO info;
        ASSERT_EQ(Sensor_GetInfo(handle_, &info), QOR_RES_OK);
        EXPECT_STREQ(info.pszSensorName, e.name);
        EXPECT_EQ(info.ui8Imager, e.phy);
        EXPECT_EQ(info.eBayerOriginal, e.bayer);
        // The expected version is made from the model's own two identifier bytes, high byte first:
        // 0x12 followed by 0x00 would read "0x1200". No table of identifiers has to be kept in the
        // test.
        char version[16];
        std::snprintf(version, sizeof version, "0x%x",
                      (model_->peek(e.idRegister) << 8) | model_->peek(static_cast<uint16_t>(e.idRegister + 1)));
        EXPECT_STREQ(info.pszSensorVersion, version);
    }
}

// Two ways for a bring-up to fail, tried on each entry. In both, Sensor_Initialise must return
// QOR_RES_DEVICE_FAILED, leave the handle null and close all GPIO, I2C and PHY descriptors.
TEST_F(FrameworkDrivers, WrongChipOrNoBoardFileLeavesNothingOpen) {
    for (const Entry &e : entries()) {
        for (const bool noBoardFile : {false, true}) {
            SCOPED_TRACE(std::string(e.name) + (noBoardFile ? " without a board file" : " wrong identifier"));
            Wire(e);
            if (noBoardFile) {
                // A board file with nothing but a comment describes no slot, so the driver gives
                // up before it drives any line. That is why the model is expected to be unpowered
                // in this case.
                WriteHomeBoard("# empty\n");
            } else {
                // Another chip takes over the sensor's address on the same bus and answers the
                // identifier read with 0x12 in the high byte. The model is still connected to the
                // power lines, so its powered state can be read afterwards.
                auto other = std::make_shared<norva_sim::I2cRegisterDevice>(e.addressWidth);
                other->writeRegister(e.idRegister, 0x12);
                norva_sim::AttachI2cDevice(board_.slots[e.slot].bus, e.address, other);
            }
            SENSOR_HANDLE h = nullptr;
            logOf([&] { EXPECT_EQ(Sensor_Initialise(SensorIdOf(e.name), &h), QOR_RES_DEVICE_FAILED); });
            EXPECT_EQ(h, nullptr);
            EXPECT_EQ(norva_sim::GpioOpenChips(), 0);
            EXPECT_EQ(norva_sim::I2cOpenDescriptors(), 0);
            EXPECT_EQ(norva_sim::PhyOpenDescriptors(), 0);
            // The chips are closed without driving the lines: a sensor that was powered up stays so.
            EXPECT_EQ(model_->state().powered, !noBoardFile);
        }
    }
}

/** One row of a driver's mode table as the sensor's documentation gives it. */
struct ModeRow {
    const char *name;
    QOR_UINT16 mode;
    // Size of the picture, then the total line length and frame length that the driver reports.
    // The totals are in the driver's own units; those of the IMX335 count half rows.
    unsigned width, height, hts, vts;
    // Row time in microseconds and frames per second. They are tied to vts: OV5647 mode 0x00 takes
    // 30.816 x 1104 = 34021 us, which is 29.39 fps. On the IMX335 vts counts half rows, so mode
    // 0x01 takes 14.815 x 4500 / 2 = 33334 us, or 30 fps.
    double trow, fps;
    // Microseconds. The shortest is a whole number of rows rounded up: one row of 30.816 us gives
    // 31 on the OV5647, while IMX477 mode 0x01 needs four rows of 3.662 us, 14.65 us, and gives
    // 15.
    QOR_UINT32 expMin, expMax;
    unsigned lanes, bits;
    QOR_UINT8 phyCode;
    // The scale differs from driver to driver, for instance 156.8 for the OV5647 and 182.4e6 for
    // the IMX219, so it is compared with a relative tolerance.
    double pixelRate;
    const char *clockMHz = nullptr; /* the clock of the mode's table; null: the driver's */
    HDR_MODES hdr = HDR_NONE;
    CG_MODES cg = CG_NONE;
};

// Says whether a mode must be reported as usable on a board with this clock. At "28.0" the OV2718
// modes are valid and the OV10823 modes are not; at "37.125" IMX415 mode 0x04 is valid and mode
// 0x00, whose table is for 27 MHz, is not.
bool ValidAt(const Entry &e, const ModeRow &r, const std::string &clock) {
    const double mhz = std::stod(clock);
    switch (e.clocks) {
    case ClockRule::Up27MHz:
        return mhz >= 20.0 && mhz <= 27.0;
    case ClockRule::Up30MHz:
        return mhz >= 20.0 && mhz <= 30.0;
    default:
        // The clock is compared as text, with the row's own clock taking precedence over the
        // driver's. Both sides must therefore be spelled alike, as in "37.125".
        return clock == (r.clockMHz != nullptr ? r.clockMHz : e.clockMHz);
    }
}

// Each mode is described at five board clocks. Whether the clock suits the mode is checked at all
// of them, the numbers only at the clock the row was written for.
TEST_F(FrameworkDrivers, ModesMatchTheirTablesAndClocks) {
    // Rows of one sensor must stay together: the loop below wires a new board whenever the name
    // changes, so scattered rows would still pass but would bring the sensor up again each time.
    // The last three columns may be left out, which means the driver's clock, no HDR and no
    // conversion gain mode.
    const std::vector<ModeRow> rows = {
        {"OV5647_0", 0x00, 1920, 1080, 2416, 1104, 30.816, 29.39, 31, 31 * 1968, 2, 10, 0x16, 156.8},
        {"OV5647_0", 0x01, 2592, 1944, 2844, 1968, 36.276, 14.01, 37, 37 * 1968, 2, 10, 0x16, 156.8},
        {"OV10823_0", 0x00, 4336, 2440, 5504, 2528, 13.237, 29.88, 27, 867442, 4, 10, 0x19, 415.80},
        {"OV10823_0", 0x01, 3840, 2160, 5504, 2528, 13.237, 29.88, 27, 867442, 4, 10, 0x19, 415.80},
        {"OV10823_0", 0x02, 2168, 1220, 5504, 1264, 13.237, 59.77, 27, 867442, 4, 10, 0x19, 415.80},
        {"OV10823_0", 0x03, 1920, 1080, 5504, 1264, 13.237, 59.77, 27, 867442, 4, 10, 0x19, 415.80},
        {"OV5695_0", 0x00, 2592, 1944, 740, 2024, 16.444, 30.04, 66, 32320, 2, 10, 0x19, 84.0},
        {"OV5695_0", 0x01, 1920, 1080, 672, 2232, 14.933, 30.00, 60, 31192, 2, 10, 0x19, 84.0},
        {"OV5695_0", 0x02, 720, 1600, 740, 2024, 16.444, 30.04, 66, 32320, 2, 10, 0x19, 84.0},
        {"OV5695_0", 0x03, 1296, 972, 672, 2232, 14.933, 30.00, 60, 31192, 2, 10, 0x19, 84.0},
        {"IMX219_0", 0x00, 3280, 2464, 3448, 2500, 18.904, 21.16, 19, 47183, 2, 10, 0x28, 182.4e6},
        {"IMX219_0", 0x01, 3280, 2464, 3448, 2544, 12.982, 30.28, 13, 32974, 4, 10, 0x1A, 265.6e6},
        {"IMX219_0", 0x02, 1920, 1080, 3448, 1766, 18.904, 29.95, 19, 33307, 2, 10, 0x28, 182.4e6},
        {"IMX219_0", 0x03, 1920, 1080, 3448, 1263, 13.140, 60.26, 14, 16543, 2, 10, 0x28, 262.4e6},
        {"IMX219_0", 0x04, 1920, 1080, 3448, 1766, 18.904, 29.95, 19, 33307, 2, 10, 0x28, 182.4e6},
        {"IMX219_0", 0x05, 1920, 1080, 3448, 1263, 13.140, 60.26, 14, 16543, 2, 10, 0x28, 262.4e6},
        {"IMX219_0", 0x06, 3280, 2464, 3448, 2500, 18.904, 21.16, 19, 47183, 2, 10, 0x28, 182.4e6},
        {"IMX477_0", 0x00, 3840, 2160, 5832, 4800, 6.943, 30.01, 28, 33172, 4, 10, 0x1C, 840.0},
        {"IMX477_0", 0x01, 1920, 1080, 3076, 4550, 3.662, 60.02, 15, 16581, 4, 10, 0x1C, 840.0},
        {"IMX477_0", 0x02, 4056, 3040, 24000, 3500, 28.571, 10.00, 115, 99371, 2, 12, 0x29, 840.0},
        {"IMX477_0", 0x03, 3840, 2160, 11200, 2500, 13.333, 30.00, 54, 33040, 2, 10, 0x1C, 840.0},
        {"IMX477_0", 0x04, 1920, 1080, 7000, 2000, 8.333, 60.00, 34, 16483, 2, 10, 0x1C, 840.0},
        {"IMX477_0", 0x05, 1920, 1080, 12740, 2198, 15.167, 30.00, 61, 33002, 4, 12, 0x29, 840.0},
        {"IMX477_0", 0x06, 1920, 1080, 12740, 2198, 15.167, 30.00, 61, 33002, 2, 12, 0x29, 840.0},
        {"IMX477_0", 0x07, 1920, 1080, 6370, 2198, 7.583, 59.99, 31, 16501, 4, 12, 0x29, 840.0},
        {"IMX477_0", 0x08, 3840, 2160, 10000, 3500, 11.905, 24.00, 48, 41404, 4, 10, 0x29, 840.0},
        {"IMX477_0", 0x09, 1920, 1080, 12740, 2198, 15.167, 30.00, 61, 33002, 2, 12, 0x29, 840.0},
        {"IMX477_0", 0x0A, 4056, 3040, 24000, 3500, 28.571, 10.00, 115, 99371, 2, 12, 0x29, 840.0},
        {"IMX477_0", 0x0B, 1920, 1080, 6370, 2198, 7.583, 59.99, 31, 16501, 4, 12, 0x29, 840.0},
        {"IMX477_0", 0x0C, 3840, 2160, 10000, 3500, 11.905, 24.00, 48, 41404, 4, 10, 0x29, 840.0},
        {"GC5035", 0x00, 2592, 1944, 2920, 2000, 8.333, 30.00, 34, 16633, 2, 10, 0x19, 175.2},
        {"OV2718_0", 0x00, 1920, 1080, 2200, 1125, 29.333, 30.30, 30, 32941, 4, 12, 0x0A, 75e6},
        {"OV2718_0", 0x01, 1280, 720, 2200, 1125, 29.333, 30.30, 30, 32941, 4, 12, 0x0A, 75e6},
        {"OV2718_0", 0x02, 1936, 1096, 2200, 1125, 29.333, 30.30, 30, 32941, 4, 12, 0x0A, 75e6},
        {"OV2718_0", 0x03, 1936, 1096, 2200, 1125, 29.333, 30.30, 30, 32941, 4, 12, 0x0A, 75e6},
        {"OV2718_0", 0x10, 1920, 1080, 3550, 1126, 47.333, 18.763, 48, 53202, 4, 12, 0x0A, 75e6, nullptr,
         HDR_STAGGERED},
        {"OV2718_0", 0x11, 1280, 720, 3550, 1126, 47.333, 18.763, 48, 53202, 4, 12, 0x0A, 75e6, nullptr, HDR_STAGGERED},
        {"IMX415", 0x00, 3864, 2192, 1100, 2250, 14.815, 30.00, 60, 1000000, 4, 12, 0x29, 74.25},
        {"IMX415", 0x01, 3864, 2192, 650, 2250, 8.754, 50.77, 36, 1000000, 4, 12, 0x3E, 74.25},
        {"IMX415", 0x02, 3864, 2192, 550, 2250, 7.407, 60.00, 30, 1000000, 4, 12, 0x3E, 74.25},
        {"IMX415", 0x03, 3864, 2192, 366, 2250, 4.929, 90.16, 20, 1000000, 4, 10, 0x47, 74.25},
        {"IMX415", 0x04, 3864, 2192, 1100, 2250, 14.815, 30.00, 60, 1000000, 4, 12, 0x29, 74.25, "37.125"},
        {"IMX415", 0x05, 3864, 2192, 550, 2250, 7.407, 60.00, 30, 1000000, 4, 12, 0x3E, 74.25, "37.125"},
        {"IMX415", 0x06, 3864, 2192, 2200, 2250, 29.630, 15.00, 119, 1000000, 2, 12, 0x29, 74.25, "37.125"},
        {"IMX415", 0x07, 3864, 2192, 688, 2250, 9.266, 47.97, 38, 1000000, 4, 12, 0x3E, 74.25, "37.125"},
        {"IMX415", 0x08, 3072, 2192, 550, 2250, 7.407, 60.00, 30, 1000000, 4, 12, 0x3E, 74.25, "37.125"},
        {"IMX415", 0x09, 3072, 2192, 1100, 2250, 14.815, 30.00, 60, 1000000, 4, 12, 0x29, 74.25, "37.125"},
        {"IMX415", 0x0A, 3864, 2192, 1650, 2250, 22.222, 20.00, 89, 1000000, 4, 12, 0x07, 74.25, "37.125"},
        {"IMX415", 0x0B, 1932, 1096, 1100, 2250, 14.815, 30.00, 60, 1000000, 4, 12, 0x29, 74.25, "37.125"},
        {"IMX415", 0x0C, 3864, 2192, 550, 2250, 7.407, 60.00, 30, 1000000, 4, 12, 0x3E, 74.25, "74.25"},
        {"IMX415", 0x0D, 3864, 2192, 1100, 2250, 14.815, 30.00, 60, 1000000, 2, 12, 0x3E, 74.25, "37.125"},
        {"IMX415", 0x0E, 3864, 2192, 1100, 2250, 14.815, 30.00, 60, 1000000, 4, 12, 0x3E, 74.25, "37.125"},
        {"IMX335", 0x00, 2592, 1944, 275, 4500, 7.407, 60.00, 8, 1000000, 4, 10, 0x3B, 37.125},
        {"IMX335", 0x01, 2592, 1944, 550, 4500, 14.815, 30.00, 15, 1000000, 4, 12, 0x19, 37.125},
        {"IMX335", 0x02, 2592, 1940, 550, 4500, 14.815, 30.00, 15, 1000000, 4, 12, 0x07, 37.125},
        {"IMX335", 0x03, 2592, 1944, 275, 4500, 7.407, 60.00, 8, 1000000, 4, 10, 0x3B, 37.125, "37.125"},
        {"IMX335", 0x04, 2592, 1944, 550, 4500, 14.815, 30.00, 15, 1000000, 2, 10, 0x3B, 37.125, "37.125"},
        {"IMX335", 0x05, 2592, 1944, 550, 4500, 14.815, 30.00, 15, 1000000, 2, 10, 0x3B, 37.125, "24.0"},
        {"IMX335", 0x06, 2592, 1944, 275, 4500, 7.407, 60.00, 8, 1000000, 4, 10, 0x3B, 37.125, "24.0"},
        {"IMX335", 0x07, 2592, 1944, 550, 4500, 14.815, 30.00, 15, 1000000, 4, 12, 0x19, 37.125, "24.0"},
        {"IMX335", 0x08, 2592, 1944, 412, 4500, 11.098, 40.05, 12, 1000000, 4, 10, 0x3B, 37.125, "24.0"},
        {"IMX335", 0x09, 2592, 1944, 3300, 4500, 88.889, 5.00, 89, 1000000, 4, 10, 0x3B, 37.125, "37.125"},
        {"IMX335", 0x0A, 2592, 1944, 550, 4500, 14.815, 30.00, 15, 1000000, 4, 12, 0x19, 37.125, "37.125"},
        {"IMX327", 0x00, 1920, 1080, 4400, 1125, 29.630, 30.00, 30, 1000000, 2, 12, 0x16, 74.25, nullptr, HDR_NONE,
         CG_HIGH},
        {"IMX327", 0x01, 1920, 1080, 2200, 1125, 14.815, 60.00, 15, 1000000, 4, 12, 0x16, 74.25, nullptr, HDR_NONE,
         CG_HIGH},
        {"IMX327", 0x02, 1920, 1080, 4400, 1125, 29.630, 30.00, 30, 1000000, 2, 12, 0x16, 74.25, nullptr, HDR_NONE,
         CG_LOW},
        {"IMX327", 0x03, 1920, 1080, 2200, 1125, 14.815, 60.00, 15, 1000000, 4, 12, 0x16, 74.25, nullptr, HDR_NONE,
         CG_LOW},
        {"IMX662", 0x00, 1936, 1100, 1980, 1250, 26.667, 30.00, 27, 1000000, 4, 12, 0x07, 74.25, nullptr, HDR_NONE,
         CG_LOW},
        {"IMX662", 0x01, 1936, 1100, 990, 1250, 13.333, 60.00, 14, 1000000, 4, 12, 0x07, 74.25, nullptr, HDR_NONE,
         CG_LOW},
        {"IMX662", 0x02, 1936, 1100, 660, 1250, 8.889, 90.00, 9, 1000000, 4, 10, 0x39, 74.25, nullptr, HDR_NONE,
         CG_LOW},
        {"IMX662", 0x03, 1936, 1100, 990, 2500, 13.333, 30.00, 14, 1000000, 4, 12, 0x07, 74.25, nullptr, HDR_STAGGERED,
         CG_LOW},
        {"IMX662", 0x04, 1936, 1100, 990, 1250, 13.333, 60.00, 14, 1000000, 4, 12, 0x07, 74.25, "37.125", HDR_NONE,
         CG_LOW},
        {"IMX662", 0x05, 1936, 1100, 990, 2500, 13.333, 30.00, 14, 1000000, 4, 12, 0x07, 74.25, "37.125", HDR_STAGGERED,
         CG_LOW},
        {"IMX662", 0x06, 1936, 1100, 990, 1250, 13.333, 60.00, 14, 1000000, 4, 12, 0x07, 74.25, "37.125", HDR_NONE,
         CG_HIGH},
        {"GC8034", 0x00, 3264, 2448, 4272, 2516, 13.35, 29.77, 54, 33535, 4, 10, 0x18, 80.0},
        {"GC8034", 0x10, 1632, 1224, 4272, 2516, 13.35, 14.89, 54, 33535, 2, 10, 0x18, 80.0},
    };
    // The list covers the clocks named in the tables and adds 28.0, which lies between the limits
    // of the two range rules: too fast for the OV10823, accepted by the OV2718. 74.25 is there for
    // IMX415 mode 0x0C.
    for (const char *clock : {"24.0", "27.0", "28.0", "37.125", "74.25"}) {
        // Starts out empty for each clock, so the first row always wires a board with the new
        // clock.
        std::string wired;
        for (const ModeRow &r : rows) {
            SCOPED_TRACE(std::string(r.name) + " mode " + std::to_string(r.mode) + " at " + clock);
            const Entry &e = entry(r.name);
            if (wired != r.name) {
                Wire(e, clock);
                Create(e);
                wired = r.name;
            }
            SENSOR_MODE m{};
            // Describing a mode does not select it, so all rows of a sensor can be read from one
            // handle without enabling anything.
            ASSERT_EQ(Sensor_GetMode(handle_, r.mode, &m), QOR_RES_OK);
            EXPECT_EQ(m.bValidFrequency, ValidAt(e, r, clock));
            // A mode may be valid at a clock other than that of its table, as the OV2718 is at 27
            // MHz. Its values are not compared there, because the row gives them for 24 MHz.
            if (std::string(clock) != (r.clockMHz != nullptr ? r.clockMHz : e.clockMHz))
                continue;
            EXPECT_EQ(m.ui16Width, r.width);
            EXPECT_EQ(m.ui16Height, r.height);
            EXPECT_EQ(m.ui16HorizontalTotal, r.hts);
            EXPECT_EQ(m.ui16VerticalTotal, r.vts);
            EXPECT_NEAR(m.flTrow, r.trow, 0.001);
            EXPECT_NEAR(m.flFrameRate, r.fps, 0.005);
            EXPECT_EQ(m.ui32ExposureMin, r.expMin);
            EXPECT_EQ(m.ui32ExposureMax, r.expMax);
            EXPECT_EQ(m.ui8MipiLanes, r.lanes);
            EXPECT_EQ(m.ui8BitDepth, r.bits);
            EXPECT_EQ(m.ui8MipiHsFreqRange, r.phyCode);
            // One part in a million of the expected value, so the same check suits 37.125 as well
            // as 840.0 and 265.6e6.
            EXPECT_NEAR(m.flPixelRate, r.pixelRate, r.pixelRate * 1e-6);
            EXPECT_EQ(m.eHDRMode, r.hdr);
            // Staggered HDR and a long exposure that comes first go together in these drivers: the
            // flag must be set for such rows and clear for the others.
            EXPECT_EQ(m.bLongExpFirst, r.hdr == HDR_STAGGERED);
            EXPECT_EQ(m.eConvGainMode, r.cg);
        }
    }
}

/** Exposure and gain: the bytes on the bus and what the sensor makes of them. */
struct ExposureRow {
    const char *name;
    QOR_UINT16 mode;
    // Requested exposure in microseconds. The driver turns it into rows of the mode, so what is
    // applied can differ slightly from it.
    QOR_UINT32 exposure;
    // The requested gain as a factor, which the sensor may only be able to approximate; modelGain
    // below is what it ends up with.
    double gain;
    std::vector<std::string> bytes; /* the run of writes expected */
    uint32_t lines;                 /* decoded by the model */
    double modelGain;
};

/** Gains of 20 and 30 steps of 0.3 dB. */
const double kDb20 = std::pow(10.0, 20 * 0.3 / 20);
// A gain in decibels becomes a factor by 10^(dB / 20). Twenty steps are 6 dB, a factor of 1.995,
// and thirty steps are 9 dB, a factor of 2.818.
const double kDb30 = std::pow(10.0, 30 * 0.3 / 20);

// The bytes are checked twice: as literal writes in their order, and by what the model decodes
// from them. An error in a row of this table then shows up as a disagreement between the two.
TEST_F(FrameworkDrivers, ExposureAndGainBytesDecodeBack) {
    // Two rows traced: on the OV5647, 10000 us / 30.816 us is 325 lines, sent as 325 x 16 = 5200 =
    // 0x1450, and gain 3.0 as 48 = 0x30. On the IMX415, 10000 us is 675 rows; its shutter counts
    // from the other end of the frame, so 2250 - 675 = 1575 = 0x0627 is sent, low byte first.
    const std::vector<ExposureRow> rows = {
        {"OV5647_0",
         0x00,
         10000,
         3.0,
         {"35 03 03", "35 0A 00", "35 0B 30", "35 00 00", "35 01 14", "35 02 50"},
         325,
         3.0},
        {"OV10823_0",
         0x00,
         10000,
         2.5,
         {"32 08 01", "35 0A 00", "35 0B 28", "32 08 11", "32 0B 00", "32 08 E1", "32 08 02", "35 00 00", "35 01 2F",
          "35 02 30", "38 0E 09", "38 0F E0", "32 08 12", "32 0B 00", "32 08 E2"},
         755,
         2.5},
        // Longer than the frame: the frame grows to the exposure and four lines.
        {"OV10823_0",
         0x00,
         40000,
         1.0,
         {"32 08 01", "35 0A 00", "35 0B 10", "32 08 11", "32 0B 00", "32 08 E1", "32 08 02", "35 00 00", "35 01 BC",
          "35 02 E0", "38 0E 0B", "38 0F D2", "32 08 12", "32 0B 00", "32 08 E2"},
         3022,
         1.0},
        {"OV5695_0", 0x00, 10000, 2.0, {"35 08 00", "35 09 20", "35 00 00", "35 01 26", "35 02 00"}, 608, 2.0},
        {"IMX477_0", 0x01, 10000, 2.0, {"02 04 02", "02 05 00", "02 02 0A", "02 03 AB"}, 2731, 2.0},
        {"IMX477_0", 0x01, 2, 2.0, {"02 04 02", "02 05 00", "02 02 00", "02 03 04"}, 4, 2.0},
        {"GC5035", 0x00, 10000, 1.0, {"FE 00", "B6 00", "B1 04", "B2 00", "FE 00", "03 04", "04 B0"}, 1200, 1.0},
        {"GC5035",
         0x00,
         10000,
         2.0,
         {"FE 00", "B6 08", "B1 04", "B2 10", "FE 00", "03 04", "04 B0"},
         1200,
         126.0 / 64 * 0x410 / 1024},
        {"GC5035",
         0x00,
         10000,
         16.0,
         {"FE 00", "B6 14", "B1 04", "B2 18", "FE 00", "03 04", "04 B0"},
         1200,
         998.0 / 64 * 0x418 / 1024},
        // An odd line count: the digital gain makes up for the row the sensor drops (256 x 5 / 4 = 320).
        {"GC5035", 0x00, 42, 1.0, {"FE 00", "B6 00", "B1 05", "B2 00", "FE 00", "03 00", "04 05"}, 5, 1.25},
        {"IMX219_0", 0x00, 10000, 4.0, {"01 57 C0", "01 58 01", "01 59 00", "01 5A 02", "01 5B 11"}, 529, 4.0},
        {"IMX219_0",
         0x00,
         10000,
         16.0,
         {"01 57 E8", "01 58 01", "01 59 80", "01 5A 02", "01 5B 11"},
         529,
         256.0 / 24.0 * 1.5},
        {"OV2718_0",
         0x00,
         10000,
         1.5,
         {"31 5A 01", "31 5B 80", "31 5C 01", "31 5D 80", "30 B6 01", "30 B7 55"},
         341,
         1.5},
        {"OV2718_0",
         0x00,
         10000,
         0.5,
         {"31 5A 00", "31 5B 80", "31 5C 00", "31 5D 80", "30 B6 01", "30 B7 55"},
         341,
         0.5},
        // The Sony standby group: the shutter moves in two bytes from what Enable sent, so the update is held.
        {"IMX415",
         0x00,
         10000,
         2.0,
         {"30 01 01", "30 90 14", "30 91 00", "30 24 CA", "30 25 08", "30 26 00", "30 50 27", "30 51 06", "30 52 00",
          "30 01 00"},
         675,
         kDb20},
        // Half rows: 10 000 us of 14.81 us rows are 1350 half rows.
        {"IMX335",
         0x01,
         10000,
         1.0,
         {"30 01 01", "30 E8 00", "30 E9 00", "30 30 94", "30 31 11", "30 32 00", "30 58 4E", "30 59 0C", "30 5A 00",
          "30 01 00"},
         1350,
         1.0},
        // An 8-bit gain never needs the hold; the shutter changes in one byte only.
        {"IMX327",
         0x00,
         9000,
         2.0,
         {"30 01 00", "30 14 14", "30 18 65", "30 19 04", "30 1A 00", "30 20 34", "30 21 03", "30 22 00", "30 01 00"},
         304,
         kDb20},
        // High conversion gain: 2.0 is programmed as 2.82 (30 steps) and reported back as the request.
        {"IMX662",
         0x06,
         10000,
         2.0,
         {"30 01 01", "30 70 1E", "30 71 00", "30 28 E2", "30 29 04", "30 2A 00", "30 50 F4", "30 51 01", "30 52 00",
          "30 01 00"},
         750,
         kDb30 / 1.41},
        {"GC8034",
         0x00,
         10000,
         1.0,
         {"FE 00", "B6 00", "B1 01", "B2 00", "FE 00", "20 55", "33 83", "FE 01", "DF 06", "E7 18",
          "E8 20", "E9 16", "EA 17", "EB 50", "EC 6C", "ED 9B", "EE D8", "FE 00", "03 02", "04 ED"},
         749,
         1.0},
        {"GC8034",
         0x00,
         10000,
         2.0,
         {"FE 00", "B6 02", "B1 01", "B2 06", "FE 00", "20 4E", "33 84", "FE 01", "DF 0C", "E7 2E",
          "E8 2D", "E9 15", "EA 19", "EB 47", "EC 70", "ED 9F", "EE D8", "FE 00", "03 02", "04 ED"},
         749,
         125.0 / 64 * 0x106 / 256},
        {"GC8034",
         0x00,
         10000,
         16.0,
         {"FE 00", "B6 07", "B1 01", "B2 7F", "FE 00", "20 52", "33 80", "FE 01", "DF 0C", "E7 35",
          "E8 3A", "E9 2B", "EA 2D", "EB 4C", "EC 67", "ED 8D", "EE C0", "FE 00", "03 02", "04 ED"},
         749,
         684.0 / 64 * 0x17F / 256},
        // Five lines: the digital gain makes up for the odd line (256 x 5 / 4 = 320).
        {"GC8034",
         0x00,
         67,
         1.0,
         {"FE 00", "B6 00", "B1 01", "B2 40", "FE 00", "20 55", "33 83", "FE 01", "DF 06", "E7 18",
          "E8 20", "E9 16", "EA 17", "EB 50", "EC 6C", "ED 9B", "EE D8", "FE 00", "03 00", "04 05"},
         5,
         1.25},
    };
    // Each row gets a new board and a newly started sensor. This matters for the Sony rows, where
    // the first byte depends on what the registers held before the update.
    for (const ExposureRow &r : rows) {
        SCOPED_TRACE(std::string(r.name) + " " + std::to_string(r.exposure) + " us x " + std::to_string(r.gain));
        Start(entry(r.name), r.mode);
        // Removes the tables sent by Start, so the log holds the writes of the next call and
        // nothing else.
        norva_sim::ClearI2cLog();
        ASSERT_EQ(Sensor_SetExposureGain(handle_, r.exposure, r.gain, 0), QOR_RES_OK);
        // The whole log is compared, so an additional, missing or reordered write fails as well.
        // The order counts where a page is selected first, as with "FE 00" on the GC sensors, or
        // where a group is opened and closed.
        EXPECT_EQ(fwWrites(), r.bytes);
        const norva_sim::SimSensorState s = model_->state();
        EXPECT_EQ(s.lines, r.lines);
        // The expected gain is computed from the register codes, so the tolerance has to cover
        // floating-point rounding and nothing more. IMX219 at 16.0, for instance, is 256 / 24 of
        // analogue gain times 1.5 of digital gain.
        EXPECT_NEAR(s.gain, r.modelGain, 1e-9);
        // The driver reports what the sensor applies, not the request: the gain of the codes the sensor decodes, and
        // the exposure of its lines in whole microseconds not above it.
        double reported = 0;
        ASSERT_EQ(Sensor_GetCurrentGain(handle_, &reported, 0), QOR_RES_OK);
        EXPECT_NEAR(reported, s.gain, 1e-9);
        QOR_UINT32 exposure = 0;
        ASSERT_EQ(Sensor_GetExposure(handle_, &exposure, 0), QOR_RES_OK);
        // Together the two limits say that the report is the true exposure cut to whole
        // microseconds. The small margin absorbs rounding when the exposure is a whole number
        // already.
        EXPECT_LE(exposure, s.exposureUs + 1e-6);
        EXPECT_GT(exposure, s.exposureUs - 1.0);
    }
}

// The shared helper compares the gain predicted for a request with the one the model decodes after
// a real write. The lambda gives it access to the model, which it does not know itself.
TEST_F(FrameworkDrivers, AppliedGainIsWhatAWriteAppliesAndWritesNothing) {
    // Every framework driver, streaming in a mode, at a long exposure and at one of a few lines (an odd count, where
    // a sensor exposing even lines makes up for the odd one with digital gain).
    const std::vector<std::pair<const char *, QOR_UINT16>> drivers = {
        {"OV5647_0", 0x00}, {"OV10823_0", 0x00}, {"OV5695_0", 0x00}, {"IMX219_0", 0x00}, {"IMX477_0", 0x01},
        {"GC5035", 0x00},   {"OV2718_0", 0x00},  {"IMX415", 0x00},   {"IMX335", 0x01},   {"IMX327", 0x00},
        {"IMX662", 0x06},   {"IMX662", 0x00},    {"GC8034", 0x00},
    };
    // IMX662 is listed twice because its modes 0x06 and 0x00 use high and low conversion gain, and
    // the gain codes are worked out differently for the two.
    for (const auto &d : drivers) {
        SCOPED_TRACE(std::string(d.first) + " mode " + std::to_string(d.second));
        Start(entry(d.first), d.second);
        // On the GC5035, 42 us is five rows of 8.333 us, an odd count that brings in the digital
        // correction; 10000 us is 1200 rows, where it has nothing to correct.
        for (QOR_UINT32 exposure : {10000u, 42u})
            norva_test::ExpectAppliedGainIsWhatAWriteApplies(handle_, exposure,
                                                             [this] { return model_->state().gain; });
    }
}

// Follows one start and stop of each driver. The registers, the decoded streaming state and the
// PHY must change together.
TEST_F(FrameworkDrivers, StreamOnAndOff) {
    struct Case {
        const char *name;
        QOR_UINT16 mode;
        std::vector<std::string> enableTail;    /* the end of the tables */
        std::vector<std::string> disableWrites; /* the stop table */
        const char *startDelay = nullptr;       /* the wait between leaving standby and the start */
    };
    // The names deliberately include second and third slots, and some modes other than the first.
    // A null startDelay means that no wait is checked for that sensor.
    const std::vector<Case> cases = {
        {"OV5647_0", 0x00, {"38 15 11", "01 00 01"}, {"01 00 00"}},
        {"OV5695_2", 0x00, {"38 21 00", "01 00 01"}, {"01 00 00"}},
        {"OV10823_1", 0x03, {"38 20 00", "01 00 01"}, {"01 00 00"}},
        {"IMX219_0", 0x02, {"06 01 00", "01 00 01"}, {"01 00 00"}},
        {"IMX477_1", 0x01, {"06 01 00", "01 00 01"}, {"01 00 00"}},
        {"GC5035", 0x00, {"FE 00", "3E 91"}, {"FE 00", "3F 01"}},
        {"OV2718_1", 0x00, {"32 52 00", "30 12 01"}, {"30 12 00"}},
        {"GC8034", 0x10, {"FE 00", "3F 91"}, {"FE 00", "3F 00"}},
        {"IMX415", 0x00, {"30 00 00", "30 02 00"}, {"30 00 01"}, "sleep 25000"},
        {"IMX335", 0x01, {"30 00 00", "30 02 00"}, {"30 00 01"}, "sleep 20000"},
        {"IMX327", 0x00, {"30 00 00", "30 02 00"}, {"30 00 01"}, "sleep 20000"},
        {"IMX662", 0x00, {"30 00 00", "30 02 00"}, {"30 00 01"}, "sleep 25000"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Wire(entry(c.name));
        Create(entry(c.name));
        ASSERT_EQ(Sensor_SetMode(handle_, c.mode, SENSOR_FLIP_NONE), QOR_RES_OK);
        // Both logs are cleared after the mode has been selected, so whatever is found below was
        // sent by Sensor_Enable.
        norva_sim::ClearI2cLog();
        norva_sim::ClearBoardEvents();
        ASSERT_EQ(Sensor_Enable(handle_), QOR_RES_OK);
        // The tail is searched for as an unbroken run, so other writes between leaving standby and
        // the start would fail. Its position in the log is not checked.
        EXPECT_GE(findRun(fwWrites(), c.enableTail), 0);
        if (c.startDelay != nullptr) {
            // Writes and waits are recorded in one list of events. The others are filtered out so
            // that the wait stands directly between the two writes it separates; without it the
            // sensor would be started too soon after standby.
            std::vector<std::string> events;
            for (const std::string &ev : norva_sim::BoardEvents())
                if (ev.compare(0, 6, "write ") == 0 || ev.compare(0, 6, "sleep ") == 0)
                    events.push_back(ev);
            EXPECT_GE(findRun(events, {"write 30 00 00", c.startDelay, "write 30 02 00"}), 0);
        }
        EXPECT_TRUE(model_->state().streaming);
        // The PHY is looked up by the entry's phy and not by its slot: for OV5695_2 it is number
        // 1.
        EXPECT_TRUE(norva_sim::GetPhyState(entry(c.name).phy).enabled);
        norva_sim::ClearI2cLog();
        ASSERT_EQ(Sensor_Disable(handle_), QOR_RES_OK);
        // Unlike the start, the stop is compared whole: the driver must send its stop table and
        // nothing more.
        EXPECT_EQ(fwWrites(), c.disableWrites);
        EXPECT_FALSE(model_->state().streaming);
        EXPECT_FALSE(norva_sim::GetPhyState(entry(c.name).phy).enabled);
    }
}

// The clock multipliers depend on the board clock and are put in place of those in the table when
// the sensor is enabled. A clock outside the supported range is refused at that point.
TEST_F(FrameworkDrivers, Ov10823PatchesItsPllForTheBoardClockAndRefuses28MHz) {
    const Entry &e = entry("OV10823_0");
    Start(e, 0x00);
    // At 27 MHz the multipliers for the board clock replace those of the table.
    EXPECT_NEAR(model_->state().pixelClock, 103.95e6, 1.0);
    // The sensor is stopped and started again with an empty log, so that the writes of one
    // complete start can be searched.
    ASSERT_EQ(Sensor_Disable(handle_), QOR_RES_OK);
    norva_sim::ClearI2cLog();
    ASSERT_EQ(Sensor_Enable(handle_), QOR_RES_OK);
    const std::vector<std::string> w = fwWrites();
    EXPECT_NE(std::find(w.begin(), w.end(), "30 82 60"), w.end()); // 96
    EXPECT_NE(std::find(w.begin(), w.end(), "30 8D 9A"), w.end()); // 154
    release();
    // The same sensor on a board clocked at 28 MHz, just above the 27 MHz limit.
    Wire(e, "28.0");
    Create(e);
    // Selecting the mode succeeds even at this clock. The refusal comes from Sensor_Enable, which
    // is why its log is the one captured.
    ASSERT_EQ(Sensor_SetMode(handle_, 0x00, 0), QOR_RES_OK);
    norva_sim::ClearI2cLog();
    const std::string log = logOf([&] { Sensor_Enable(handle_); });
    EXPECT_TRUE(contains(log, "Reference clock frequency 28.000000 MHz not supported!\n")) << log;
    const std::vector<std::string> refused = fwWrites();
    // None of the multipliers meant for a supported clock may reach the bus once the clock has
    // been refused.
    EXPECT_EQ(std::find(refused.begin(), refused.end(), "30 82 60"), refused.end());
}

// The orientation bits share register 0x3820 with other settings of the mode, so the driver must
// change the bits and keep the rest of the table's value.
TEST_F(FrameworkDrivers, Ov5695FlipsRewriteOnlyTheirBits) {
    struct Case {
        QOR_UINT16 mode;
        QOR_UINT8 flip;
        const char *write;
    };
    // Mode 0x03's table holds 0x8B: without flips bits 3 to 5 are cleared.
    const std::vector<Case> cases = {{0x03, SENSOR_FLIP_NONE, "38 20 83"},
                                     {0x03, SENSOR_FLIP_BOTH, "38 20 9B"},
                                     {0x00, SENSOR_FLIP_VERTICAL, "38 20 90"},
                                     {0x00, SENSOR_FLIP_HORIZONTAL, "38 20 88"}};
    // One sensor serves all the cases. A flip left over from the case before would be seen,
    // because the decoded orientation is compared in both directions.
    const Entry &e = entry("OV5695_0");
    Wire(e);
    Create(e);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.write);
        ASSERT_EQ(Sensor_SetMode(handle_, c.mode, c.flip), QOR_RES_OK);
        norva_sim::ClearI2cLog();
        ASSERT_EQ(Sensor_Enable(handle_), QOR_RES_OK);
        const std::vector<std::string> w = fwWrites();
        // Bit 3 is the horizontal flip and bit 4 the vertical one. From 0x8B the cleared value is
        // 0x83, and both flips make it 0x83 + 0x18 = 0x9B; the table of mode 0x00 gives 0x80,
        // hence 0x90 and 0x88.
        EXPECT_NE(std::find(w.begin(), w.end(), c.write), w.end());
        EXPECT_EQ(model_->state().vflip, (c.flip & SENSOR_FLIP_VERTICAL) != 0);
        EXPECT_EQ(model_->state().hflip, (c.flip & SENSOR_FLIP_HORIZONTAL) != 0);
        ASSERT_EQ(Sensor_Disable(handle_), QOR_RES_OK);
    }
}

// Checks a flip in three places: the Bayer order reported to the caller, the register write, and
// the orientation the model decodes.
TEST_F(FrameworkDrivers, FlipsReachTheOrientationRegister) {
    struct Case {
        const char *name;
        QOR_UINT16 mode;
        QOR_UINT8 flip;
        const char *write;
        MOSAICType bayer;
    };
    // Where the colour order follows the flip, a horizontal one swaps the columns, so RGGB becomes
    // GRBG, a vertical one swaps the rows to GBRG, and both give BGGR. The OV2718, IMX415, IMX335,
    // IMX327 and IMX662 rows expect the order to stay the same.
    const std::vector<Case> cases = {
        {"IMX219_0", 0x02, SENSOR_FLIP_NONE, "01 72 00", MOSAIC_RGGB},
        {"IMX219_0", 0x02, SENSOR_FLIP_HORIZONTAL, "01 72 01", MOSAIC_GRBG},
        {"IMX219_0", 0x02, SENSOR_FLIP_VERTICAL, "01 72 02", MOSAIC_GBRG},
        {"IMX219_0", 0x02, SENSOR_FLIP_BOTH, "01 72 03", MOSAIC_BGGR},
        {"IMX477_0", 0x01, SENSOR_FLIP_HORIZONTAL, "01 01 01", MOSAIC_GRBG},
        {"IMX477_0", 0x01, SENSOR_FLIP_VERTICAL, "01 01 02", MOSAIC_GBRG},
        {"GC5035", 0x00, SENSOR_FLIP_NONE, "17 80", MOSAIC_RGGB},
        {"GC5035", 0x00, SENSOR_FLIP_BOTH, "17 83", MOSAIC_BGGR},
        {"GC8034", 0x00, SENSOR_FLIP_BOTH, "17 C3", MOSAIC_BGGR},
        {"GC8034", 0x00, SENSOR_FLIP_VERTICAL, "17 C2", MOSAIC_GBRG},
        // The flips are set and cleared again from the table's values.
        {"OV2718_0", 0x00, SENSOR_FLIP_BOTH, "30 C0 08", MOSAIC_BGGR},
        {"OV2718_0", 0x00, SENSOR_FLIP_NONE, "30 C0 04", MOSAIC_BGGR},
        {"OV2718_0", 0x00, SENSOR_FLIP_HORIZONTAL, "30 A9 08", MOSAIC_BGGR},
        {"OV2718_0", 0x00, SENSOR_FLIP_VERTICAL, "30 A9 09", MOSAIC_BGGR},
        {"IMX415", 0x00, SENSOR_FLIP_BOTH, "30 30 03", MOSAIC_GBRG},
        {"IMX415", 0x00, SENSOR_FLIP_VERTICAL, "30 30 02", MOSAIC_GBRG},
        {"IMX335", 0x01, SENSOR_FLIP_VERTICAL, "31 16 02", MOSAIC_RGGB},
        {"IMX335", 0x01, SENSOR_FLIP_HORIZONTAL, "30 4E 01", MOSAIC_RGGB},
        {"IMX327", 0x00, SENSOR_FLIP_HORIZONTAL, "30 07 02", MOSAIC_RGGB},
        {"IMX327", 0x00, SENSOR_FLIP_VERTICAL, "30 07 01", MOSAIC_RGGB},
        {"IMX662", 0x00, SENSOR_FLIP_BOTH, "30 21 01", MOSAIC_RGGB},
        {"IMX662", 0x00, SENSOR_FLIP_HORIZONTAL, "30 20 01", MOSAIC_RGGB},
    };
    std::string wired;
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.name) + " flip " + std::to_string(c.flip));
        // Neighbouring rows of one sensor share its handle, so a row can also show that the flip
        // of the row before has been taken back, as OV2718 does when it goes from both flips to
        // none.
        if (wired != c.name) {
            Wire(entry(c.name));
            Create(entry(c.name));
            wired = c.name;
        }
        ASSERT_EQ(Sensor_SetMode(handle_, c.mode, c.flip), QOR_RES_OK);
        SENSOR_INFO info;
        ASSERT_EQ(Sensor_GetInfo(handle_, &info), QOR_RES_OK); // reported before the sensor has it
        EXPECT_EQ(info.eBayerOriginal, c.bayer);
        norva_sim::ClearI2cLog();
        ASSERT_EQ(Sensor_Enable(handle_), QOR_RES_OK);
        const std::vector<std::string> w = fwWrites();
        // Sensors with a separate register for each direction have one of them named in the row.
        // The other direction is covered by the two model checks that follow.
        EXPECT_NE(std::find(w.begin(), w.end(), c.write), w.end());
        EXPECT_EQ(model_->state().hflip, (c.flip & SENSOR_FLIP_HORIZONTAL) != 0);
        EXPECT_EQ(model_->state().vflip, (c.flip & SENSOR_FLIP_VERTICAL) != 0);
        ASSERT_EQ(Sensor_Disable(handle_), QOR_RES_OK);
    }
}

/** One registry name of each driver. */
const std::vector<const char *> &drivers() {
    // Names without regard to slots: a test over this list runs each driver once. All are on slot
    // 0 except GC8034, which is on slot 1.
    static const std::vector<const char *> d = {"OV5647_0", "OV10823_0", "OV5695_0", "IMX219_0", "IMX477_0", "GC5035",
                                                "OV2718_0", "IMX415",    "IMX335",   "IMX327",   "IMX662",   "GC8034"};
    return d;
}

// Takes each driver through unknown modes, requests far outside its ranges and a bus that fails
// during a start, with one sensor and in that order.
TEST_F(FrameworkDrivers, BadInput) {
    for (const char *name : drivers()) {
        SCOPED_TRACE(name);
        const Entry &e = entry(name);
        Start(e, 0x00);
        // Unknown modes.
        SENSOR_MODE m{};
        // No driver has a mode 0x0F: the tables of the IMX415 end at 0x0E, and the OV2718 and the
        // GC8034 go on at 0x10. The 0x1F used next lies above all of them.
        EXPECT_EQ(Sensor_GetMode(handle_, 0x0F, &m), QOR_RES_NOT_SUPPORTED);
        logOf([&] { EXPECT_EQ(Sensor_SetMode(handle_, 0x1F, 0), QOR_RES_NOT_SUPPORTED); });
        // Exposure and gain beyond the ranges are clamped to them.
        QOR_UINT32 minExp = 0, maxExp = 0;
        QOR_UINT8 ctx = 0;
        ASSERT_EQ(Sensor_GetExposureRange(handle_, &minExp, &maxExp, &ctx), QOR_RES_OK);
        double minGain = 0, maxGain = 0;
        ASSERT_EQ(Sensor_GetGainRange(handle_, &minGain, &maxGain, &ctx), QOR_RES_OK);
        // The longest exposure in the tables is 1000000 us, so ten times that still fits the
        // 32-bit argument. The call must succeed although both values are too large.
        logOf([&] { EXPECT_EQ(Sensor_SetExposureGain(handle_, maxExp * 10u, maxGain * 4, 0), QOR_RES_OK); });
        QOR_UINT32 exposure = 0;
        double gain = 0;
        ASSERT_EQ(Sensor_GetExposure(handle_, &exposure, 0), QOR_RES_OK);
        ASSERT_EQ(Sensor_GetCurrentGain(handle_, &gain, 0), QOR_RES_OK);
        // The longest exposure, or less where the line count saturates in the registers: what the sensor runs with.
        EXPECT_LE(exposure, maxExp);
        // The driver reports whole microseconds for a whole number of rows, so half a row is
        // enough room for rounding but would reveal a count that is off by one.
        EXPECT_NEAR(model_->state().exposureUs, exposure, model_->state().rowTimeUs / 2 + 1e-6);
        // The gain reported is the code's, which the sensor decodes (within a step of the highest).
        EXPECT_NEAR(gain, model_->state().gain, 1e-9);
        // The highest code may give slightly less or more than the nominal end of the range; one
        // percent allows for that step.
        EXPECT_NEAR(model_->state().gain, maxGain, maxGain * 0.01);
        // Zero for both must be accepted as well and raised to the shortest exposure and the
        // lowest gain. A line count of zero must not reach the sensor.
        logOf([&] { EXPECT_EQ(Sensor_SetExposureGain(handle_, 0, 0.0, 0), QOR_RES_OK); });
        ASSERT_EQ(Sensor_GetExposure(handle_, &exposure, 0), QOR_RES_OK);
        // The shortest exposure: the sensor's lines for it, whole microseconds not above them (the least reported is
        // rounded up to a whole microsecond).
        EXPECT_EQ(exposure, static_cast<QOR_UINT32>(std::floor(model_->state().exposureUs)));
        EXPECT_NEAR(exposure, minExp, 1.0);
        EXPECT_GE(model_->state().lines, 1u);
        // The sensor has to be stopped so that the next Sensor_Enable sends its tables again and
        // runs into the injected fault.
        ASSERT_EQ(Sensor_Disable(handle_), QOR_RES_OK);
        // A short write while the tables go out: the error is reported and the PHY is off again.
        norva_sim::InjectI2cFault(board_.slots[e.slot].bus, norva_sim::I2cFault::ShortWrite, 3);
        const std::string log = logOf([&] { EXPECT_EQ(Sensor_Enable(handle_), QOR_RES_IO_FAILED); });
        EXPECT_TRUE(contains(log, "Failed to write I2C data!")) << log;
        // A start that fails part of the way must undo what it did. Neither the PHY nor the sensor
        // may be left running.
        EXPECT_FALSE(norva_sim::GetPhyState(e.phy).enabled);
        EXPECT_FALSE(model_->state().streaming);
    }
}

// The longest exposure of every mode is one the registers hold: asked for, the sensor integrates the last whole line
// within it, which the driver reports, so that auto exposure turns to gain where the sensor's exposure really ends
// and no frame is exposed longer than the longest the mode reports.
TEST_F(FrameworkDrivers, LongestExposureReportedIsWhatTheSensorIntegrates) {
    // Every driver is brought up once at its own clock, and its modes are then started one after
    // the other.
    for (const char *name : drivers()) {
        const Entry &e = entry(name);
        Wire(e);
        Create(e);
        // The modes are found by asking for each number below 0x40, so a mode added to a driver
        // within that range is covered without a change here.
        for (QOR_UINT16 mode = 0; mode < 0x40; mode++) {
            SENSOR_MODE m{};
            // Numbers without a mode are passed over, and so are modes for another clock. On the
            // 27 MHz board of the IMX415, modes 0x00 to 0x03 are left.
            if (Sensor_GetMode(handle_, mode, &m) != QOR_RES_OK || !m.bValidFrequency)
                continue;
            SCOPED_TRACE(std::string(name) + " mode " + std::to_string(mode));
            ASSERT_EQ(Sensor_SetMode(handle_, mode, SENSOR_FLIP_NONE), QOR_RES_OK);
            ASSERT_EQ(Sensor_Enable(handle_), QOR_RES_OK);
            QOR_UINT32 minExp = 0, maxExp = 0;
            QOR_UINT8 contexts = 0;
            ASSERT_EQ(Sensor_GetExposureRange(handle_, &minExp, &maxExp, &contexts), QOR_RES_OK);
            // The range of the running sensor and the description of its mode must agree, or a
            // caller planning with one would be clamped by the other.
            EXPECT_EQ(maxExp, m.ui32ExposureMax);
            ASSERT_EQ(Sensor_SetExposureGain(handle_, maxExp, 1.0, 0), QOR_RES_OK);
            QOR_UINT32 exposure = 0;
            ASSERT_EQ(Sensor_GetExposure(handle_, &exposure, 0), QOR_RES_OK);
            const norva_sim::SimSensorState s = model_->state();
            EXPECT_EQ(exposure, static_cast<QOR_UINT32>(std::floor(s.exposureUs))) << s.lines << " lines";
            EXPECT_LE(exposure, maxExp);
            // Less than one row may be missing from the longest exposure. OV5695 mode 0x00 has
            // rows of about 16.444 us and a longest exposure of 32320 us: 1965 rows are about
            // 32313 us, and one more row would pass the limit.
            EXPECT_GT(exposure + s.rowTimeUs, maxExp) << "the line count saturated below the longest exposure reported";
            ASSERT_EQ(Sensor_Disable(handle_), QOR_RES_OK);
        }
    }
}

// A bring-up or a mode choice that fails says why in words for the user (Sensor_FailureCause): the first thing that
// went wrong, from the board file to the flips of a mode; the next call that succeeds leaves no cause behind.
TEST_F(FrameworkDrivers, FailureCauseSaysWhy) {
    const Entry &e = entry("IMX335"); // on slot 0 and PHY 0; mode 2 allows no flip
    struct Case {
        const char *name;
        // Receives the fixture so that it can change the board file or swap a chip after Wire has
        // set up a good board. When it is null, Sensor_SetMode is the call that must fail.
        std::function<void(FrameworkDrivers &)> spoil; // done to the wired board; null: the sensor comes up
        QOR_UINT16 mode;
        QOR_UINT8 flip;
        // A part of the sentence expected. It may contain %bus, which is replaced by the device of
        // the slot's bus before the comparison.
        const char *cause;
    };
    // The first four cases fail in Sensor_Initialise, each at a later stage: the board file, the
    // PHY, an answer on the bus, the identifier. The last two fail in Sensor_SetMode. In the
    // fourth, only the high identifier byte is written, so 0x12 is shown as 0x1200.
    const Case cases[] = {
        {"no board slot", [](FrameworkDrivers &t) { t.WriteHomeBoard("# empty\n"); }, 0, 0, "does not describe slot 0"},
        {"no PHY", [](FrameworkDrivers &) { norva_sim::SetPhyAbsent(0, true); }, 0, 0,
         "Cannot open the sensor PHY /dev/sensor_phy0: No such file or directory."},
        {"nothing on the bus", [](FrameworkDrivers &) { norva_sim::DetachI2cDevices(); }, 0, 0,
         "No sensor answers at I2C address 0x1a on %bus: is it plugged in"},
        {"another chip",
         [&e](FrameworkDrivers &t) {
             auto other = std::make_shared<norva_sim::I2cRegisterDevice>(e.addressWidth);
             other->writeRegister(e.idRegister, 0x12);
             norva_sim::AttachI2cDevice(t.board_.slots[e.slot].bus, e.address, other);
         },
         0, 0, "The chip at I2C address 0x1a on %bus is another sensor: its identifier is 0x1200"},
        {"mode out of range", nullptr, 0x1F, 0, "Mode 31 is not a mode of the sensor: its modes are 0-10."},
        {"flip the mode does not allow", nullptr, 0x02, SENSOR_FLIP_VERTICAL,
         "Mode 2 cannot take a vertical flip: it allows no flip."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Wire(e);
        // The damage is done between Wire and Sensor_Initialise, since Wire would reset it and the
        // driver looks at the board while it is initialised.
        if (c.spoil) {
            c.spoil(*this);
            logOf([&] { EXPECT_NE(Sensor_Initialise(SensorIdOf(e.name), &handle_), QOR_RES_OK); });
            // With the handle still null, the release() at the start of the next Wire has no
            // sensor to destroy and goes on to check that nothing is left open.
            EXPECT_EQ(handle_, nullptr);
        } else {
            Create(e);
            logOf([&] { EXPECT_NE(Sensor_SetMode(handle_, c.mode, c.flip), QOR_RES_OK); });
        }
        std::string expected = c.cause;
        // The bus number belongs to the board wiring, so it is filled in here and not written into
        // the table.
        const size_t bus = expected.find("%bus");
        if (bus != std::string::npos)
            expected.replace(bus, 4, "/dev/i2c-" + std::to_string(board_.slots[e.slot].bus));
        const std::string cause = Sensor_FailureCause();
        EXPECT_TRUE(contains(cause, expected)) << cause;
        // Done after each case, whichever it was, so that the missing PHY of one case cannot cause
        // the failure of the next.
        norva_sim::SetPhyAbsent(0, false);
    }
    // A call that succeeds leaves no cause.
    Wire(e);
    Create(e);
    // A cause is produced on purpose first. Without it, the empty text at the end would prove
    // nothing about the successful call.
    logOf([&] { EXPECT_NE(Sensor_SetMode(handle_, 0x1F, 0), QOR_RES_OK); });
    EXPECT_STRNE(Sensor_FailureCause(), "");
    EXPECT_EQ(Sensor_SetMode(handle_, 0x00, 0), QOR_RES_OK);
    EXPECT_STREQ(Sensor_FailureCause(), "");
}

// The revision decides which PHY code the driver reports. An unknown sub-identifier is treated as
// revision 2A with a message, while one that cannot be read makes the creation fail.
TEST_F(FrameworkDrivers, Ov2718RevisionFromItsSubIdentifier) {
    struct Case {
        int subId; /* -1: the read fails */
        QOR_RESULT created;
        QOR_UINT8 phyCode; /* revision 2A 0x0A, 1B 0x07 */
        bool warns;
    };
    // 0xE1 is accepted as 2A and 0xF0 as 1B. 0x55 stands for any unknown value, and shares the PHY
    // code of 2A.
    const std::vector<Case> cases = {
        {0xE1, QOR_RES_OK, 0x0A, false},
        {0xF0, QOR_RES_OK, 0x07, false},
        {0x55, QOR_RES_OK, 0x0A, true},
        {-1, QOR_RES_DEVICE_FAILED, 0, false},
    };
    const Entry &e = entry("OV2718_0");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.subId);
        Wire(e);
        if (c.subId >= 0)
            model_->setFixed(0x300D, static_cast<uint8_t>(c.subId));
        else
            norva_sim::InjectI2cFault(board_.slots[e.slot].bus, norva_sim::I2cFault::ShortRead, 1); // after the id
        QOR_RESULT r = -1;
        // Sensor_Initialise is called here and not through Create, because its result and its log
        // are both under test. The remaining steps of Create are repeated further down for the
        // cases that succeed.
        const std::string log = logOf([&] { r = Sensor_Initialise(SensorIdOf(e.name), &handle_); });
        ASSERT_EQ(r, c.created);
        EXPECT_EQ(contains(log, "Unknown sensor revision (subID: 0x55), assuming revision 2A"), c.warns) << log;
        if (r != QOR_RES_OK) {
            EXPECT_EQ(handle_, nullptr);
            EXPECT_TRUE(contains(log, "Failed to read sensor subversion id")) << log;
            EXPECT_EQ(norva_sim::GpioOpenChips(), 0);
            EXPECT_EQ(norva_sim::I2cOpenDescriptors(), 0);
            EXPECT_EQ(norva_sim::PhyOpenDescriptors(), 0);
            EXPECT_TRUE(model_->state().powered) << "the lines are released where the bring-up left them";
            // There is no sensor to go on with. The checks above take the place of those below.
            continue;
        }
        SENSOR_MODE m{};
        ASSERT_EQ(Sensor_GetMode(handle_, 0x00, &m), QOR_RES_OK);
        EXPECT_EQ(m.ui8MipiHsFreqRange, c.phyCode);
        ASSERT_EQ(CI_DriverInit(&conn_), QOR_RES_OK);
        ASSERT_EQ(Sensor_SetPhyConnection(handle_, conn_), QOR_RES_OK);
        ASSERT_EQ(Sensor_SetMode(handle_, 0x00, SENSOR_FLIP_NONE), QOR_RES_OK);
        ASSERT_EQ(Sensor_Enable(handle_), QOR_RES_OK);
        EXPECT_TRUE(model_->state().streaming); // revision 1B streams from its configuration
        release();
    }
}

// With the 24 MHz board clock the patched multipliers must lead to the 75 MHz pixel clock that the
// timings of the mode rest on.
TEST_F(FrameworkDrivers, Ov2718PatchesItsPllForTheBoardClock) {
    const Entry &e = entry("OV2718_0");
    Wire(e);
    Create(e);
    ASSERT_EQ(Sensor_SetMode(handle_, 0x00, SENSOR_FLIP_NONE), QOR_RES_OK);
    norva_sim::ClearI2cLog();
    ASSERT_EQ(Sensor_Enable(handle_), QOR_RES_OK);
    const std::vector<std::string> w = fwWrites();
    EXPECT_NE(std::find(w.begin(), w.end(), "30 01 64"), w.end()); // 100
    EXPECT_NE(std::find(w.begin(), w.end(), "30 05 49"), w.end()); // 73
    const norva_sim::SimSensorState s = model_->state();
    EXPECT_NEAR(s.pixelClock, 75e6, 1.0);
    // 75 MHz divided by 2200 clocks a line and 1125 lines a frame is 30.30 frames a second, the
    // rate given for this mode in the table above.
    EXPECT_NEAR(s.frameRate, 30.30, 0.005);
    EXPECT_EQ(s.bitDepth, 12u);
    EXPECT_EQ(s.lanes, 4u);
}

/** One step of a sequence of exposure and gain updates on a Sony sensor. */
struct SonyStep {
    // Update sets exposure and gain on the running sensor. Describe merely asks for the
    // description of a mode, which sends nothing but changes what the driver compares its next
    // update with.
    enum Kind { Update, Describe } kind;
    // Used by Describe steps; an Update runs in the mode that was started at the beginning.
    QOR_UINT16 mode;
    QOR_UINT32 exposure;
    std::vector<std::string> bytes; /* the writes expected; empty: none */
    // Whole microseconds. After a Describe step it must still be the exposure of the last update,
    // as the sensor has not been touched.
    QOR_UINT32 reported;            /* GetExposure afterwards */
};

/** IMX415 mode 0x00 (VMAX 2250, rows of 14.81 us) at gain 2.0 (code 20): frame length 2250, the shutter given. */
std::vector<std::string> Imx415Update(const char *hold, const char *shrLow, const char *shrHigh) {
    // The group is opened with the hold byte, then come gain, frame length and shutter, each low
    // byte first, and the final write releases it. 0x08CA is 2250; the top byte of the shutter
    // stays 0 because the values used fit in 16 bits.
    return {std::string("30 01 ") + hold,
            "30 90 14",
            "30 91 00",
            "30 24 CA",
            "30 25 08",
            "30 26 00",
            std::string("30 50 ") + shrLow,
            std::string("30 51 ") + shrHigh,
            "30 52 00",
            "30 01 00"};
}

// The hold keeps the sensor from using a half-written value, so it is wanted when a value changes
// in more than one byte. The steps check that the driver compares with the right previous values
// when it decides this.
TEST_F(FrameworkDrivers, SonyRegisterHoldAndTheUpdatesAfterIt) {
    // The steps depend on one another and cannot be reordered: each starts from the registers the
    // one before it left. For the shutter, 3704 us is 250 rows, so 2250 - 250 = 2000, and 250 rows
    // last 3703.7 us. In the last step 40000 us is 2700 rows, and the frame becomes 2708 = 0xA94.
    const std::vector<SonyStep> steps = {
        // From the shutter Enable sent (1027: 302 shortest exposures) to 1575 (0x627): two bytes, under the hold.
        {SonyStep::Update, 0, 10000, Imx415Update("01", "27", "06"), 10000},
        // From 1575 to 2000 (0x7D0): two bytes again; reported is what the sensor's lines expose (3703.x us). An update right after a held one is written, not skipped.
        {SonyStep::Update, 0, 3704, Imx415Update("01", "D0", "07"), 3703},
        // 2000 to 2000 needs no hold.
        {SonyStep::Update, 0, 3704, Imx415Update("00", "D0", "07"), 3703},
        // Describing a mode makes its values the reference again: its shortest shutter (8), gain code 0.
        {SonyStep::Describe, 0x03, 0, {}, 3703},
        {SonyStep::Update, 0, 3704, Imx415Update("01", "D0", "07"), 3703},
        // 2000 to 1575 is two bytes, 1575 to 1568 (0x620) one.
        {SonyStep::Update, 0, 10000, Imx415Update("01", "27", "06"), 10000},
        {SonyStep::Update, 0, 10100, Imx415Update("00", "20", "06"), 10103},
        // Longer than the frame: the frame grows to the exposure and 8 lines, the shutter is 8.
        {SonyStep::Update,
         0,
         40000,
         {"30 01 01", "30 90 14", "30 91 00", "30 24 94", "30 25 0A", "30 26 00", "30 50 08", "30 51 00", "30 52 00",
          "30 01 00"},
         40000},
    };
    const Entry &e = entry("IMX415");
    // Started once, outside the loop, so that both the sensor's registers and the driver's memory
    // of them carry over from step to step.
    Start(e, 0x00);
    for (size_t i = 0; i < steps.size(); i++) {
        const SonyStep &st = steps[i];
        SCOPED_TRACE("step " + std::to_string(i));
        norva_sim::ClearI2cLog();
        if (st.kind == SonyStep::Describe) {
            SENSOR_MODE m{};
            ASSERT_EQ(Sensor_GetMode(handle_, st.mode, &m), QOR_RES_OK);
        } else {
            ASSERT_EQ(Sensor_SetExposureGain(handle_, st.exposure, 2.0, 0), QOR_RES_OK);
            double reported = 0;
            ASSERT_EQ(Sensor_GetCurrentGain(handle_, &reported, 0), QOR_RES_OK);
            // The request of 2.0 is met by code 20, which is 6 dB or a factor of 1.995, and that
            // is what must be reported.
            EXPECT_NEAR(reported, 1.995, 0.0005);
        }
        EXPECT_EQ(fwWrites(), st.bytes);
        QOR_UINT32 exposure = 0;
        ASSERT_EQ(Sensor_GetExposure(handle_, &exposure, 0), QOR_RES_OK);
        EXPECT_EQ(exposure, st.reported);
        const norva_sim::SimSensorState s = model_->state();
        EXPECT_EQ(static_cast<QOR_UINT32>(std::floor(s.exposureUs)), st.reported)
            << "the sensor runs with what is reported";
    }
}

// The upper end of the gain range is state kept in the handle. Describing a mode can change it
// even if the mode is not selected, so the order of the calls decides the outcome.
TEST_F(FrameworkDrivers, Imx662GainRangeFollowsTheModeDescriptions) {
    const Entry &e = entry("IMX662");
    Wire(e);
    Create(e);
    struct Case {
        bool select; /* SetMode, else GetMode only */
        QOR_UINT16 mode;
        double maxGain;
    };
    // Each row builds on the range left by the row before. The high-gain limit is the initial one
    // divided by the conversion gain: 3981 / 1.41 = 2823.404. Low-gain modes keep whatever limit
    // they find, whether 3981, 15.85 or 2823.404.
    const std::vector<Case> cases = {
        {false, 0x00, 3981.0},            // a low-gain mode leaves the range as created
        {false, 0x03, 15.85},             // describing an HDR mode
        {false, 0x00, 15.85},             // a low-gain description does not widen it again
        {false, 0x06, 2823.404255319149}, // describing a high-gain mode
        {true, 0x00, 2823.404255319149},  // selecting a low-gain mode neither
        {true, 0x05, 15.85},              // selecting describes: HDR
    };
    double maxGain = 0, minGain = 0;
    QOR_UINT8 contexts = 0;
    ASSERT_EQ(Sensor_GetGainRange(handle_, &minGain, &maxGain, &contexts), QOR_RES_OK);
    EXPECT_DOUBLE_EQ(maxGain, 3981.0);
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.select) + " mode " + std::to_string(c.mode));
        SENSOR_MODE m{};
        if (c.select)
            ASSERT_EQ(Sensor_SetMode(handle_, c.mode, SENSOR_FLIP_NONE), QOR_RES_OK);
        else
            ASSERT_EQ(Sensor_GetMode(handle_, c.mode, &m), QOR_RES_OK);
        ASSERT_EQ(Sensor_GetGainRange(handle_, &minGain, &maxGain, &contexts), QOR_RES_OK);
        // The lower end does not take part in any of this and stays at 1.0.
        EXPECT_DOUBLE_EQ(minGain, 1.0);
        EXPECT_DOUBLE_EQ(maxGain, c.maxGain);
    }
}

TEST_F(FrameworkDrivers, Imx662ExpGainIsWrittenOnlyWhenSet) {
    const Entry &e = entry("IMX662");
    Wire(e);
    // Cleared before Create, so that the first count covers the creation as well as the mode
    // choice and the start.
    norva_sim::ClearI2cLog();
    Create(e);
    ASSERT_EQ(Sensor_SetMode(handle_, 0x00, SENSOR_FLIP_NONE), QOR_RES_OK);
    ASSERT_EQ(Sensor_Enable(handle_), QOR_RES_OK);
    // Counts the writes to register 0x3081, whatever their value, by comparing the five characters
    // of the address.
    auto expGainWrites = [] {
        unsigned n = 0;
        for (const std::string &w : fwWrites())
            n += w.compare(0, 5, "30 81") == 0;
        return n;
    };
    EXPECT_EQ(expGainWrites(), 0u) << "neither creation nor Enable writes it";
    QOR_UINT8 value = 0;
    ASSERT_EQ(Sensor_GetExtraParam(handle_, "expGain", &value), QOR_RES_OK);
    // The driver reports 2 without having sent it, which is correct only because the sensor itself
    // powers up with that value; the next check confirms it on the model.
    EXPECT_EQ(value, 2);
    EXPECT_EQ(model_->peek(0x3081), 2) << "the sensor's own value at power-on";
    norva_sim::ClearI2cLog();
    ASSERT_EQ(Sensor_SetExtraParam(handle_, "expGain", 3), QOR_RES_OK);
    // The parameter goes out at once as a single write, with no restart of the sensor.
    EXPECT_EQ(fwWrites(), std::vector<std::string>{"30 81 03"});
    EXPECT_EQ(model_->peek(0x3081), 3);
    norva_sim::ClearI2cLog();
    const std::string log =
        logOf([&] { EXPECT_EQ(Sensor_SetExtraParam(handle_, "expGain", 6), QOR_RES_INVALID_PARAM); });
    EXPECT_TRUE(contains(log, "Invalid ExpGain value: 6")) << log;
    // A refused value must not reach the bus, and the value set before must still be reported.
    EXPECT_TRUE(fwWrites().empty());
    ASSERT_EQ(Sensor_GetExtraParam(handle_, "expGain", &value), QOR_RES_OK);
    EXPECT_EQ(value, 3);
    // Standby keeps the registers: a new start leaves the value where it was set.
    ASSERT_EQ(Sensor_Disable(handle_), QOR_RES_OK);
    norva_sim::ClearI2cLog();
    ASSERT_EQ(Sensor_Enable(handle_), QOR_RES_OK);
    EXPECT_EQ(expGainWrites(), 0u);
    EXPECT_EQ(model_->peek(0x3081), 3);
}

// A frame longer than the length register can hold is cut to the register's largest usable value.
// The call still succeeds, but it logs an error, and the exposure reported must be the shortened
// one.
TEST_F(FrameworkDrivers, SonyFrameLengthBeyondTheRegisterIsClampedWithAnError) {
    struct Case {
        const char *name;
        QOR_UINT16 mode;
        // Points to the driver's own function. Sensor_SetExposureGain would clamp the exposure to
        // its range first, and the limit of the register would never be reached.
        QOR_RESULT (*setExposureGain)(SENSOR_HANDLE, QOR_UINT32, double, QOR_UINT8);
        const char *message;
        std::vector<std::string> lengthAndShutter;
    };
    // At 30 seconds the IMX415 would need 30000000 / 14.815, about 2025000 rows, against the
    // 1048575 that 20 bits hold. The IMX327 has 18 bits, 262143. The IMX662 stops at the even
    // number 1048574, or 0xFFFFE, sent as FE FF 0F.
    const std::vector<Case> cases = {
        {"IMX415",
         0x00,
         IMX415_SetExposureGain,
         "VMAX exceeds 20-bit limit: 1048575",
         {"30 24 FF", "30 25 FF", "30 26 0F", "30 50 08", "30 51 00", "30 52 00"}},
        {"IMX335",
         0x01,
         IMX335_SetExposureGain,
         "VMAX exceeds 20-bit limit: 1048575",
         {"30 30 FF", "30 31 FF", "30 32 0F", "30 58 09", "30 59 00", "30 5A 00"}},
        {"IMX327",
         0x00,
         IMX327_SetExposureGain,
         "VMAX exceeds 18-bit limit: 262143",
         {"30 18 FF", "30 19 FF", "30 1A 03", "30 20 01", "30 21 00", "30 22 00"}},
        {"IMX662",
         0x00,
         IMX662_SetExposureGain,
         "VMAX exceeds 20-bit limit: 1048574",
         {"30 28 FE", "30 29 FF", "30 2A 0F", "30 50 04", "30 51 00", "30 52 00"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Start(entry(c.name), c.mode);
        norva_sim::ClearI2cLog();
        // Past the API's range (which ends at one second) straight into the driver.
        const std::string log = logOf([&] { EXPECT_EQ(c.setExposureGain(handle_, 30000000, 1.0, 0), QOR_RES_OK); });
        EXPECT_TRUE(contains(log, c.message)) << log;
        EXPECT_GE(findRun(fwWrites(), c.lengthAndShutter), 0);
        const norva_sim::SimSensorState s = model_->state();
        // A bound that all four sensors exceed after the cut. The IMX327 comes closest, with a
        // frame of 262143.
        EXPECT_GT(s.lines, 200000u);
        // What is reported is the exposure the clamped registers give.
        QOR_UINT32 exposure = 0;
        ASSERT_EQ(Sensor_GetExposure(handle_, &exposure, 0), QOR_RES_OK);
        // Allows for half a row and the cut to whole microseconds, little beside an exposure of
        // several seconds.
        EXPECT_NEAR(s.exposureUs, exposure, s.rowTimeUs / 2 + 1);
    }
}

// The description functions work on a register table in memory, so made-up tables can be passed to
// them directly. No board is wired and no sensor is created.
TEST_F(FrameworkDrivers, SonyDescriptionsRefuseUnknownWindowModes) {
    struct Case {
        const char *what;
        QOR_RESULT (*getModeInfo)(CAM_STRUCT *, QOR_UINT16, SENSOR_MODE *);
        // Triples of two address bytes and a value, closed by FF FF FF.
        std::vector<QOR_UINT8> table;
        const char *message;
    };
    // In the IMX335 table the length bytes 70, 11 and 01, lowest first, make 0x11170 = 70000, more
    // than 16 bits hold. On the IMX327 the window mode is in the upper half of 0x3007, so 0x20
    // means mode 2; the flips are in the lower bits of that register.
    const std::vector<Case> cases = {
        {"IMX335 window mode 2", IMX335_GetModeInfo, {0x30, 0x18, 0x02, 0xFF, 0xFF, 0xFF}, "Unknown window mode 2"},
        {"IMX335 VMAX of 17 bits",
         IMX335_GetModeInfo,
         {0x30, 0x30, 0x70, 0x30, 0x31, 0x11, 0x30, 0x32, 0x01, 0xFF, 0xFF, 0xFF},
         "VMAX exceeds 16-bit limit: 70000"},
        {"IMX327 window mode 2", IMX327_GetModeInfo, {0x30, 0x07, 0x20, 0xFF, 0xFF, 0xFF}, "Unknown window mode 2"},
        {"IMX662 HDR mode 4", IMX662_GetModeInfo, {0x30, 0x1A, 0x04, 0xFF, 0xFF, 0xFF}, "Unknown HDR mode 4"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The descriptor points into the table of the case and does not copy it. The cases outlive
        // the loop, so the pointer stays good for the call.
        sensor_mode descriptor[] = {{3, c.table.data(), 0, 3, 27000000, 0x29, 0}};
        CAM_STRUCT cam{};
        cam.pModes = descriptor;
        // With a single descriptor, mode 0x00 is the one valid number. The refusal must therefore
        // come from the contents of the table, which the message below confirms.
        cam.uiModesSize = 1;
        SENSOR_MODE m{};
        QOR_RESULT r = -1;
        const std::string log = logOf([&] { r = c.getModeInfo(&cam, 0x00, &m); });
        EXPECT_EQ(r, QOR_RES_NOT_SUPPORTED);
        EXPECT_TRUE(contains(log, c.message)) << log;
    }
}

// The PLL setting 0xF7 follows the lane count in the configuration and again in the mode table that comes after it.
TEST_F(FrameworkDrivers, Gc8034PllFollowsTheLanesOfBothConfigurations) {
    struct Case {
        QOR_UINT16 mode;
        const char *pll;
        unsigned lanes;
    };
    // The two modes differ in their number of lanes, so a driver that used one fixed PLL value
    // would fail in one of them.
    const Case cases[] = {{0x00, "F7 9D", 4}, {0x10, "F7 95", 2}};
    const Entry &e = entry("GC8034");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.mode);
        Wire(e);
        Create(e);
        ASSERT_EQ(Sensor_SetMode(handle_, c.mode, SENSOR_FLIP_NONE), QOR_RES_OK);
        norva_sim::ClearI2cLog();
        ASSERT_EQ(Sensor_Enable(handle_), QOR_RES_OK);
        // Register addresses have one byte on this sensor, so the first two characters of a write
        // name the register. Exactly two such writes are expected, and both must carry the value
        // for the lanes of the mode.
        std::vector<std::string> pll;
        for (const std::string &w : fwWrites())
            if (w.compare(0, 2, "F7") == 0)
                pll.push_back(w);
        EXPECT_EQ(pll, (std::vector<std::string>{c.pll, c.pll})) << "configuration, then mode";
        const norva_sim::SimSensorState s = model_->state();
        EXPECT_TRUE(s.streaming);
        EXPECT_EQ(s.lanes, c.lanes);
    }
}

// The lens is driven by a separate chip at address 0x0C on the sensor's bus. The test follows a
// focus value from the call to the bytes and the code the actuator holds, then checks that the
// sensor can still be reached.
TEST_F(FrameworkDrivers, Gc8034FocusMovesItsLens) {
    const Entry &e = entry("GC8034");
    Wire(e);
    // Must come after Wire, which resets the board. The pointer is kept so that the position can
    // be read from the lens itself.
    auto lens = norva_sim::AttachGc8034Lens(board_.slots[e.slot].bus);
    Create(e);
    QOR_UINT16 focus = 0, lo = 0, hi = 0;
    ASSERT_EQ(Sensor_GetFocusRange(handle_, &lo, &hi), QOR_RES_OK);
    EXPECT_EQ(lo, 20);
    EXPECT_EQ(hi, 3000);
    ASSERT_EQ(Sensor_GetCurrentFocus(handle_, &focus), QOR_RES_OK);
    // A new handle starts at the far end of the range, before any focus has been set.
    EXPECT_EQ(focus, 3000);
    struct Case {
        QOR_UINT16 focus;
        std::string bytes;
        uint16_t code;
    };
    // The code is sent shifted left by four bits, high byte first: 1020 = 0x3FC becomes 3F C0, and
    // 236 = 0x0EC becomes 0E C0. Codes fall as the focus value rises, from 1020 at 20 to 0 at
    // 3000.
    const std::vector<Case> cases = {
        {20, "3F C0", 1020}, {50, "1D 60", 470}, {100, "14 00", 320},
        {200, "0E C0", 236}, {3000, "00 00", 0}, {10, "3F C0", 1020}, // below the range: clamped to 20
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.focus);
        norva_sim::ClearI2cLog();
        ASSERT_EQ(Sensor_SetFocus(handle_, c.focus), QOR_RES_OK);
        std::vector<std::string> toLens;
        // Filtered by address, because the sensor shares the bus and fwWrites() would not tell the
        // two chips apart.
        for (const norva_sim::I2cTransaction &t : norva_sim::I2cLog())
            if (t.kind == 'w' && t.address == 0x0C)
                toLens.push_back(HexOf(t.bytes));
        EXPECT_EQ(toLens, std::vector<std::string>{c.bytes});
        EXPECT_EQ(lens->code(), c.code);
        ASSERT_EQ(Sensor_GetCurrentFocus(handle_, &focus), QOR_RES_OK);
        // A value below the range is reported as the limit that was applied, not as it was
        // requested: 10 comes back as 20.
        EXPECT_EQ(focus, c.focus < 20 ? 20 : c.focus);
    }
    // Selecting a mode reports focus 0 (the driver's lowest actuator position) and leaves the lens alone.
    norva_sim::ClearI2cLog();
    ASSERT_EQ(Sensor_SetMode(handle_, 0x00, SENSOR_FLIP_NONE), QOR_RES_OK);
    ASSERT_EQ(Sensor_GetCurrentFocus(handle_, &focus), QOR_RES_OK);
    // This 0 lies outside the range of 20 to 3000 and says nothing about where the lens stands.
    // The last case left it at code 1020, and it is still there.
    EXPECT_EQ(focus, 0);
    EXPECT_TRUE(norva_sim::I2cLog().empty());
    EXPECT_EQ(lens->code(), 1020u);
    // The sensor's own registers are reached at its address again afterwards.
    ASSERT_EQ(Sensor_Enable(handle_), QOR_RES_OK);
    EXPECT_TRUE(model_->state().streaming);
    // Without the actuator on the bus the move fails.
    norva_sim::AttachI2cDevice(board_.slots[e.slot].bus, 0x0C, nullptr);
    logOf([&] { EXPECT_EQ(Sensor_SetFocus(handle_, 100), QOR_RES_IO_FAILED); });
}

} // namespace
