// The sensor wrapper over a scripted test driver on the simulated platform: binding, the state table,
// the facts copied at configuration, exposure stepping, the exposure and gain in force at a moment, focus, extra
// parameters and the saved parameters.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <limits>
#include <list>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <time.h>

#include "ispc/ParameterFileParser.h"
#include "ispc/Sensor.h"
#include "support/scripted_sensor.h"
#include "sim_platform_fixture.h"

using ISPC::ModuleBase;
using ISPC::ParameterList;
using ISPC::Sensor;
using norva_test::CaptureLog;
using norva_test::LogLine;
using norva_test::ScriptedSensor;
using norva_test::SensorScript;

namespace {

/** A wrapper bound to a scripted driver instead of one of the registry. */
class ScriptedWrapper : public Sensor {
public:
    // The wrapper binds only if the scripted driver could be created; otherwise it stays without a
    // driver and the tests see that in its state. The driver is handed a pointer to the script, so
    // the script must outlive the wrapper.
    explicit ScriptedWrapper(SensorScript &script) {
        SENSOR_HANDLE handle = nullptr;
        if (ScriptedSensor::Create(&script, &handle) == QOR_RES_OK) {
            // The 7 is an arbitrary identifier that comes back in the log: the binding failures
            // below expect "for identifier 7".
            attachDriver(handle, 7);
        }
    }
};

// The order matters: a name's position is its index in script.extraValues, so ANALOG_BOOST is
// value 0 and TEST_PATTERN value 1. The null ends the list.
const char *kExtraNames[] = {"ANALOG_BOOST", "TEST_PATTERN", nullptr};

// Builds a complete record with the wrapper's tag filled in, so that level, function and message
// are compared together and a right text from the wrong function still fails.
LogLine sensorLine(const char *level, const char *function, const std::string &message) {
    return LogLine{level, "ISPC_SENSOR", function, message};
}

// Looks for one exact record and tolerates others around it. Use wrapperLines() with an equality
// check where extra warnings must fail the test.
bool contains(const std::vector<LogLine> &log, const LogLine &line) {
    return std::find(log.begin(), log.end(), line) != log.end();
}

// Keeps the wrapper's warnings and errors in the order logged and drops its INFO lines and the
// lines of other tags. Comparing the result with an empty list therefore proves that the wrapper
// complained of nothing.
std::vector<LogLine> wrapperLines(const std::vector<LogLine> &log) {
    std::vector<LogLine> out;
    for (const LogLine &l : log) {
        if (l.tag == "ISPC_SENSOR" && l.level != "INFO")
            out.push_back(l);
    }
    return out;
}

// Fixture that pairs one script, which acts as the driver's state and call record, with the
// wrapper under test. Tests set up the script, build the wrapper with make(), configured() or
// enabled(), clear the recorded calls, and then look at both sides.
class SensorWrapper : public norva_test::IspcSimTest {
protected:
    // The platform is set up by the base class first. The two modes differ in size, depth, rate,
    // row time and total lines, so that facts copied from the wrong mode cannot pass.
    void SetUp() override {
        IspcSimTest::SetUp();
        SENSOR_MODE wide = norva_test::MakeMode(1920, 1080, 10, 30.0, 4);
        wide.flTrow = 29.6;
        wide.ui16VerticalTotal = 1125;
        SENSOR_MODE hdr = norva_test::MakeMode(1280, 720, 12, 60.0, 4, true, HDR_STAGGERED);
        hdr.flTrow = 14.2;
        hdr.ui16VerticalTotal = 750;
        hdr.bLongExpFirst = 1;
        hdr.ui32LineGap = 3;
        // The position in this list is the mode number passed to configure(): 0 is the 1920x1080
        // mode, 1 the 1280x720 one, which configured() takes by default.
        script.SetModes({{wide, hdr}});
        script.info.eBayerEnabled = MOSAIC_GRBG;
        script.info.ui8Imager = 1;
        script.info.ui32WellDepth = 9000;
        script.info.flReadNoise = 2.5;
        script.info.fNumber = 2.0;
        script.info.fPixelSize = 1.4;
        script.info.ui16FocalLength = 4;
        script.extraParams = kExtraNames;
        // Gives ANALOG_BOOST a value other than 0, so that a value really read from the driver can
        // be told from an untouched one; TEST_PATTERN is expected to read 0.
        script.extraValues[0] = 7;
    }
    // The wrapper has to go first: its destruction releases the driver, which the live count then
    // confirms for each test, and it still needs the platform that the base class takes down last.
    void TearDown() override {
        sensor.reset();
        EXPECT_EQ(script.live, 0);
        IspcSimTest::TearDown();
    }

    // The new wrapper is constructed before reset() deletes the old one. When a test calls this
    // again, the call record holds the new driver's creation followed by the old one's teardown,
    // so clear script.calls before checking calls.
    void make() { sensor.reset(new ScriptedWrapper(script)); }
    // A failed ASSERT leaves this helper only, not the test that called it; the caller goes on
    // with a sensor in whatever state it reached.
    void configured(int mode = 1) {
        make();
        ASSERT_EQ(sensor->configure(mode, SENSOR_FLIP_NONE), QOR_RES_OK);
    }
    // Builds a fresh wrapper as well, by way of configured(), so an earlier wrapper and its
    // exposure history are gone after this call.
    void enabled() {
        configured();
        ASSERT_EQ(sensor->enable(), QOR_RES_OK);
    }
    /** The exposure of the last SetExposureGain the driver received. */
    long long lastProgrammedExposure() const {
        // Searches from the newest call backwards, so earlier writes such as the one made by
        // configure() do not hide the latest.
        for (auto it = script.calls.rbegin(); it != script.calls.rend(); ++it) {
            // The prefix is 16 characters long, so substr(16) starts at the first argument, and
            // stoll stops at the comma: "SetExposureGain(1000,1.000,1)" gives 1000.
            if (it->rfind("SetExposureGain(", 0) == 0)
                return std::stoll(it->substr(16));
        }
        // No exposure can be negative, so -1 marks the absence of a write; the signed 64-bit
        // return type still holds UINT32_MAX.
        return -1;
    }
    // Matches the start of a recorded call. A bare name also matches longer names, "GetExposure"
    // for instance matching "GetExposureRange(...", so include the parenthesis or the arguments
    // where that matters.
    bool called(const std::string &prefix) const {
        for (const std::string &c : script.calls) {
            if (c.rfind(prefix, 0) == 0)
                return true;
        }
        return false;
    }

    // Declared before the wrapper, and so destroyed after it: the driver writes to the script
    // right up to its own destruction.
    SensorScript script;
    std::unique_ptr<Sensor> sensor;
};

// Runs each way of binding through the constructor and checks the state, the error logged and that
// nothing stays open, whether or not the binding succeeded.
TEST_F(SensorWrapper, InitBindsTheDriverToTheConnection) {
    struct Case {
        const char *what;
        // A plain function pointer suffices because the lambdas capture nothing; they reach the
        // script through the argument.
        void (*arrange)(SensorScript &);
        bool scripted;
        // Read only when scripted is false; the scripted cases use the fixed identifier of
        // ScriptedWrapper and leave 0 here.
        int registryId;
        Sensor::State state;
        const char *message; // the wrapper's error, if any
    };
    const Case cases[] = {
        {"scripted driver bound", [](SensorScript &) {}, true, 0, Sensor::SENSOR_INITIALIZED, nullptr},
        {"driver refuses the connection", [](SensorScript &s) { s.results["SetConnection"] = QOR_RES_FAILED; }, true, 0,
         Sensor::SENSOR_ERROR, "Failed to set connection for identifier 7."},
        {"no driver connection", [](SensorScript &) { norva_sim::SetDeviceAbsent(true); }, true, 0,
         Sensor::SENSOR_ERROR, "Failed to set connection for identifier 7."},
        // A registry driver whose sensor is not on the board refuses (2 is "OV4688").
        {"registry driver refuses", [](SensorScript &) {}, false, 2, Sensor::SENSOR_ERROR,
         "Failed to get a sensor handle for identifier 2."},
        {"negative identifier", [](SensorScript &) {}, false, -1, Sensor::SENSOR_ERROR,
         "Failed to get a sensor handle for identifier -1."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Cases change the platform (one makes the device absent) and the scripted results, so all
        // of it is put back before the next case is arranged.
        norva_sim::ResetPlatform();
        script.results.clear();
        script.calls.clear();
        // Has to come before the wrapper is built, because the connection is attempted inside its
        // constructor.
        c.arrange(script);
        std::vector<LogLine> log = CaptureLog([&] {
            if (c.scripted) {
                make();
            } else {
                sensor.reset(new Sensor(c.registryId));
            }
        });
        EXPECT_EQ(sensor->getState(), c.state);
        if (c.message != nullptr) {
            // The failing function depends on the route: a scripted driver fails in attachDriver,
            // after it was created, while a registry identifier already fails in init.
            EXPECT_TRUE(contains(log, sensorLine("ERROR", c.scripted ? "attachDriver" : "init", c.message)));
        } else {
            // The whole record is compared, so binding must create the driver, give it the
            // connection and ask it nothing else.
            EXPECT_EQ(script.calls, (std::vector<std::string>{"Create()", "SetConnection(conn)"}));
        }
        sensor.reset();
        EXPECT_EQ(script.live, 0); // an unbound driver is destroyed with the wrapper as well
        // The connection counts as an open descriptor while a wrapper is bound; it must be closed
        // again after failed bindings too.
        EXPECT_EQ(openDescriptors(), 0);
    }

    // A second init does not leak the driver of the first.
    make();
    EXPECT_EQ(script.live, 1);
    // Identifier 2 is refused on this board, as in the table above, yet the earlier driver is
    // released all the same: the live count falls from 1 to 0 and the wrapper ends in the error
    // state.
    CaptureLog([&] { sensor->init(2); });
    EXPECT_EQ(script.live, 0);
    EXPECT_EQ(sensor->getState(), Sensor::SENSOR_ERROR);
}

// Each row brings a fresh wrapper to a starting state, makes at most one driver operation fail,
// performs one operation, and checks the result, the new state and the log.
TEST_F(SensorWrapper, StateTable) {
    enum class From { Initialized, Configured, Enabled, Error };
    enum class Op { Configure, Enable, Disable };
    struct Row {
        const char *what;
        // The state reached before the operation, by the setup steps in the loop below; it is not
        // set directly.
        From from;
        const char *failing; // scripted driver operation that fails with 5, or null
        Op op;
        // Numeric results: 0 is success, 5 the scripted device failure and 22 the refusal of an
        // operation not allowed in the current state.
        QOR_RESULT result;
        Sensor::State to;
        const char *level = nullptr; // the wrapper's log line, if any
        const char *function = nullptr;
        const char *message = nullptr;
    };
    // A driver failure in SetMode or GetInfo is handed on as 5, while a failure in the later steps
    // of configure() returns 3 with the driver's 5 in some of the messages. Both end in the error
    // state. An unreadable focus range or extra parameter is tolerated: the result is 0 and the
    // state configured. Refusals with 22 leave the state as it was.
    const Row rows[] = {
        {"configure initialised", From::Initialized, nullptr, Op::Configure, 0, Sensor::SENSOR_CONFIGURED},
        {"configure again", From::Configured, nullptr, Op::Configure, 0, Sensor::SENSOR_CONFIGURED},
        {"configure leaves error", From::Error, nullptr, Op::Configure, 0, Sensor::SENSOR_CONFIGURED},
        {"configure while enabled", From::Enabled, nullptr, Op::Configure, 22, Sensor::SENSOR_ENABLED, "ERROR",
         "configure", "Sensor is in state SENSOR_ENABLED, expecting !=SENSOR_ENABLED"},
        {"mode refused", From::Initialized, "SetMode", Op::Configure, 5, Sensor::SENSOR_ERROR, "ERROR", "configure",
         "failed to set sensor's mode to 1 with flipping 0x0"},
        {"info refused", From::Configured, "GetInfo", Op::Configure, 5, Sensor::SENSOR_ERROR, "ERROR", "configure",
         "failed to get sensor's info"},
        {"initial exposure", From::Initialized, "GetExposure", Op::Configure, 3, Sensor::SENSOR_ERROR, "WARNING",
         "configure", "Failed to get initial exposure (returned 5)"},
        {"exposure range", From::Initialized, "GetExposureRange", Op::Configure, 3, Sensor::SENSOR_ERROR, "ERROR",
         "configure", "Failed to get exposure range (returned 5)!"},
        {"gain range", From::Initialized, "GetGainRange", Op::Configure, 3, Sensor::SENSOR_ERROR, "ERROR", "configure",
         "Failed to get gain range (returned 5)!"},
        {"initial gain", From::Initialized, "SetExposureGain", Op::Configure, 3, Sensor::SENSOR_ERROR, "ERROR",
         "configure", "Failed to set initial gain to 1.0 (returned 5)"},
        {"initial focus", From::Initialized, "GetCurrentFocus", Op::Configure, 3, Sensor::SENSOR_ERROR, "WARNING",
         "configure", "failed to get initial focus"},
        {"no focus control", From::Initialized, "GetFocusRange", Op::Configure, 0, Sensor::SENSOR_CONFIGURED},
        {"extra parameter unreadable", From::Initialized, "GetExtraParam", Op::Configure, 0, Sensor::SENSOR_CONFIGURED},
        {"enable", From::Configured, nullptr, Op::Enable, 0, Sensor::SENSOR_ENABLED},
        {"enable refused by the driver", From::Configured, "Enable", Op::Enable, 5, Sensor::SENSOR_ERROR, "ERROR",
         "enable", "Failed to start transmitting data from the sensor!"},
        {"enable unconfigured", From::Initialized, nullptr, Op::Enable, 22, Sensor::SENSOR_INITIALIZED, "ERROR",
         "enable", "Sensor is in state SENSOR_INITIALIZED, expecting SENSOR_CONFIGURED"},
        {"enable twice", From::Enabled, nullptr, Op::Enable, 22, Sensor::SENSOR_ENABLED, "ERROR", "enable",
         "Sensor is in state SENSOR_ENABLED, expecting SENSOR_CONFIGURED"},
        {"enable after an error", From::Error, nullptr, Op::Enable, 22, Sensor::SENSOR_ERROR, "ERROR", "enable",
         "Sensor is in state SENSOR_ERROR, expecting SENSOR_CONFIGURED"},
        {"disable", From::Enabled, nullptr, Op::Disable, 0, Sensor::SENSOR_CONFIGURED},
        {"disable refused by the driver", From::Enabled, "Disable", Op::Disable, 5, Sensor::SENSOR_ERROR, "ERROR",
         "disable", "Failed to stop transmitting data from the sensor!"},
        {"disable when not enabled", From::Configured, nullptr, Op::Disable, 22, Sensor::SENSOR_CONFIGURED, "ERROR",
         "disable", "Sensor is in state SENSOR_CONFIGURED, expecting SENSOR_ENABLED"},
    };
    // The order inside the loop matters: clear old failures, reach the starting state, arm the
    // row's failure, clear the calls, then operate.
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        script.results.clear();
        // The setup may log errors of its own, notably for the error state; capturing them here
        // keeps them out of the log that is compared below.
        CaptureLog([&] {
            make();
            if (r.from == From::Error) {
                // Makes the configure() just below fail, which is how a wrapper gets into the
                // error state.
                script.results["SetMode"] = QOR_RES_FAILED;
            }
            if (r.from != From::Initialized) {
                // Setup uses mode 0 and the operation under test mode 1, so configuring again is a
                // real change of mode.
                sensor->configure(0, SENSOR_FLIP_NONE);
            }
            if (r.from == From::Enabled) {
                sensor->enable();
            }
        });
        // Takes away the failure used to reach the error state; left in place, "configure leaves
        // error" would fail on SetMode once more.
        script.results.clear();
        if (r.failing != nullptr) {
            script.results[r.failing] = QOR_RES_DEVICE_FAILED;
        }
        // Setup has already called SetMode and perhaps Enable, and replacing the previous row's
        // wrapper may have called Disable, all of which would spoil the refusal check below.
        script.calls.clear();
        // None of the rows expects -1, so an operation that was never carried out cannot pass for
        // a success.
        QOR_RESULT result = -1;
        std::vector<LogLine> log = CaptureLog([&] {
            switch (r.op) {
            case Op::Configure:
                result = sensor->configure(1, SENSOR_FLIP_NONE);
                break;
            case Op::Enable:
                result = sensor->enable();
                break;
            case Op::Disable:
                result = sensor->disable();
                break;
            }
        });
        EXPECT_EQ(result, r.result);
        EXPECT_EQ(sensor->getState(), r.to);
        // A row with a message needs that record among the others; a row without one demands that
        // no warning or error was logged at all.
        if (r.message != nullptr) {
            EXPECT_TRUE(contains(log, sensorLine(r.level, r.function, r.message))) << testing::PrintToString(log);
        } else {
            EXPECT_EQ(wrapperLines(log), std::vector<LogLine>{});
        }
        if (result == QOR_RES_NOT_SUPPORTED) { // a refusal reaches nothing in the driver
            EXPECT_FALSE(called("SetMode") || called("Enable") || called("Disable"));
        }
        if (r.failing != nullptr && std::string(r.failing) == "GetCurrentFocus") {
            EXPECT_TRUE(sensor->getFocusSupported()); // the range was read before the failure
        }
        // A failing range query is how the wrapper learns that there is no focus control, so it
        // clears the flag and does not count as an error.
        if (r.failing != nullptr && std::string(r.failing) == "GetFocusRange") {
            EXPECT_FALSE(sensor->getFocusSupported());
        }
    }
}

// Configures mode 1 and checks three sources in turn: the mode entry, the sensor information, and
// the ranges and current values read from the driver.
TEST_F(SensorWrapper, ConfigureCopiesTheModeFactsAndStartsAtGainOne) {
    // The driver starts at gain 4, so the gain of 1 seen below can only come from a write made
    // during configuration.
    script.gain = 4.0;
    const std::vector<LogLine> log = CaptureLog([&] { configured(1); });
    // These are the figures of mode 1; the fixture's mode 0 would give 1920x1080, 10 bits and a
    // row time of 29.6.
    EXPECT_EQ(sensor->uiWidth, 1280u);
    EXPECT_EQ(sensor->uiHeight, 720u);
    EXPECT_EQ(sensor->uiBitDepth, 12u);
    EXPECT_DOUBLE_EQ(sensor->flTrow, 14.2);
    EXPECT_DOUBLE_EQ(sensor->flFrameRate, 60.0);
    EXPECT_EQ(sensor->nVTot, 750u);
    EXPECT_EQ(sensor->eHDRMode, HDR_STAGGERED);
    EXPECT_TRUE(sensor->bLongExpFirst);
    EXPECT_EQ(sensor->ui32LineGap, 3u);
    EXPECT_EQ(sensor->eBayerFormat, MOSAIC_GRBG);
    EXPECT_EQ(sensor->uiImager, 1u);
    EXPECT_EQ(sensor->uiWellDepth, 9000u);
    EXPECT_DOUBLE_EQ(sensor->flReadNoise, 2.5);
    EXPECT_DOUBLE_EQ(sensor->flAperture, 2.0);
    EXPECT_DOUBLE_EQ(sensor->flPixelSize, 1.4);
    EXPECT_EQ(sensor->uiFocalLength, 4u);

    // The exposure, its range and the focus figures are not set by the fixture; they are the
    // scripted driver's own starting values, read back through the wrapper.
    EXPECT_EQ(sensor->getExposure(), 1000u);
    EXPECT_EQ(sensor->getMinExposure(), 30u);
    EXPECT_EQ(sensor->getMaxExposure(), 33000u);
    EXPECT_DOUBLE_EQ(sensor->getGain(), 1.0);
    EXPECT_DOUBLE_EQ(sensor->getMinGain(), 1.0);
    EXPECT_DOUBLE_EQ(sensor->getMaxGain(), 16.0);
    EXPECT_TRUE(sensor->getFocusSupported());
    EXPECT_EQ(sensor->getMinFocus(), 50u);
    EXPECT_EQ(sensor->getMaxFocus(), 600u);
    EXPECT_EQ(sensor->getFocusDistance(), 50u);
    // The whole map is compared, so the null at the end of the name list must have stopped the
    // reading after two entries.
    EXPECT_EQ(sensor->getExtraParameters(),
              (std::map<std::string, QOR_UINT8>{{"ANALOG_BOOST", 7}, {"TEST_PATTERN", 0}}));

    // The initial exposure is read for context 0; the driver's context value is passed back afterwards.
    EXPECT_TRUE(called("GetExposure(0)"));
    // Exposure is written back unchanged at 1000 along with gain 1.0; there is no separate gain
    // write.
    EXPECT_TRUE(called("SetExposureGain(1000,1.000,1)"));
    // Checks the driver's side, so that the gain of 1 is known to have arrived and is not just the
    // wrapper's own record.
    EXPECT_DOUBLE_EQ(script.gain, 1.0);
    // INFO lines are matched with contains() because configure() logs many of them; the leading
    // tab of the detail lines is part of the text compared.
    EXPECT_TRUE(contains(log, sensorLine("INFO", "configure", "Sensor information (mode 1)")));
    EXPECT_TRUE(contains(log, sensorLine("INFO", "configure", "\tResolution: 1280x720 @ 60.00 FPS")));
    EXPECT_TRUE(contains(log, sensorLine("INFO", "configure", "\tExposure min: 30, max: 33000, programmed: 1000")));
    EXPECT_TRUE(contains(log, sensorLine("INFO", "configure", "\tFocus min: 50, max 600, current 50")));
    EXPECT_TRUE(contains(log, sensorLine("INFO", "configure", "Extra parameter: ANALOG_BOOST, 7")));
}

// A request is rounded up to the next multiple of the exposure step (the row time plays no part) and a
// result beyond 32 bits saturates instead of wrapping to a short exposure.
TEST_F(SensorWrapper, ExposureStepping) {
    // Opens the driver's range to all 32-bit values so that the results show the stepping alone.
    // It must be set before enabled(), since configure() reads the range.
    script.exposureMin = 0;
    script.exposureMax = UINT32_MAX;
    struct Row {
        unsigned long step;
        unsigned long request;
        long long programmed;
    };
    // Worked example: with step 16, 33333 lies between 2083 and 2084 steps and becomes 2084 x 16 =
    // 33344. Exact multiples stay as they are, 0 stays 0, and a request already above 32 bits is
    // held at UINT32_MAX.
    const Row rows[] = {
        {10, 1, 10},
        {10, 10, 10},
        {10, 11, 20},
        {10, 0, 0},
        {1, 101, 101},
        {0, 33, 33}, // a step of 0 is stored as 1
        {16, 33333, 33344},
        {7, UINT32_MAX, UINT32_MAX}, // 4294967296 does not fit
        {1, 0x100000005ul, UINT32_MAX},
    };
    CaptureLog([&] { enabled(); });
    // Confirms that a row time is in force: step 10 is shorter than a row of 14.2, and still a
    // request of 1 must give 10 and not 15.
    ASSERT_DOUBLE_EQ(sensor->flTrow, 14.2);
    for (const Row &r : rows) {
        // Both setters have to round alike, so each row goes through the two of them.
        for (bool withGain : {false, true}) {
            SCOPED_TRACE(testing::Message() << "step " << r.step << " request " << r.request
                                            << (withGain ? " setExposureGain" : " setExposure"));
            ASSERT_EQ(sensor->setExposureTimeStep(r.step), QOR_RES_OK);
            // Without this, a setter that wrote nothing would be judged by the write of the
            // previous round.
            script.calls.clear();
            // setExposure() must leave the gain alone. After the first row the gain is 2.0 here,
            // so falling back to 1.0 would be noticed.
            const double gainBefore = sensor->getGain();
            const QOR_RESULT result =
                withGain ? sensor->setExposureGain(r.request, 2.0) : sensor->setExposure(r.request);
            EXPECT_EQ(result, QOR_RES_OK);
            EXPECT_EQ(lastProgrammedExposure(), r.programmed);
            EXPECT_EQ(static_cast<long long>(sensor->getExposure()), r.programmed); // read back
            EXPECT_DOUBLE_EQ(sensor->getGain(), withGain ? 2.0 : gainBefore);
        }
    }
}

TEST_F(SensorWrapper, GainAppliedWithinLimitsIsTheNearestStepWithinAndWritesNothing) {
    // The driver applies the nearest quarter of its range 1-16.
    script.gainStep = 0.25;
    // wanted is the gain asked for, lo and hi the limits, and asked the answer expected: a gain
    // the driver can apply exactly.
    struct Row {
        double wanted, lo, hi;
        double asked;
    };
    // With quarters, 2.9 within 2.0 to 2.9 would be applied as 3.0, so the answer is 2.75. Within
    // 2.1 to 2.2 there is no quarter: 2.25 is 0.05 above the range and 2.0 is 0.1 below it, so
    // 2.25 wins. Within 2.05 to 2.15 the distances are reversed and 2.0 wins.
    const Row rows[] = {
        {2.1, 1.0, 16.0, 2.0},   // its step lies within
        {2.9, 2.0, 2.9, 2.75},   // within the limits, but its step (3.0) is above: the step below the maximum
        {3.3, 2.0, 2.9, 2.75},   // above the limits
        {2.0, 2.1, 3.0, 2.25},   // below the limits: the step above the minimum
        {2.15, 2.15, 3.0, 2.25}, // within, its step (2.25) too
        {2.1, 2.1, 3.0, 2.25},   // within, but its step (2.0) is below
        {2.1, 2.1, 2.2, 2.25},   // no step within: the nearer to the range, above
        {2.05, 2.05, 2.15, 2.0}, // no step within: the nearer, below
        {20.0, 1.0, 16.0, 16.0}, // beyond the sensor's range
        {0.5, 1.0, 16.0, 1.0},   {2.9, 2.9, 2.0, 2.75}, // limits given the wrong way round
    };
    CaptureLog([&] { enabled(); });
    for (const Row &r : rows) {
        SCOPED_TRACE(testing::Message() << r.wanted << " within " << r.lo << "-" << r.hi);
        // The round before ended with a real write, which would otherwise break the check that
        // asking writes nothing.
        script.calls.clear();
        EXPECT_DOUBLE_EQ(sensor->gainAppliedWithin(1000, r.wanted, r.lo, r.hi), r.asked);
        // The answer is a query to the driver: it asks which gain would be applied and leaves the
        // sensor as it is.
        EXPECT_FALSE(called("SetExposureGain"));
        EXPECT_TRUE(called("GetAppliedGain"));
        // Asked for, the sensor applies the gain answered.
        ASSERT_EQ(sensor->setExposureGain(1000, sensor->gainAppliedWithin(1000, r.wanted, r.lo, r.hi)), QOR_RES_OK);
        EXPECT_DOUBLE_EQ(sensor->getGain(), r.asked);
    }
    // Without a driver: the gain within the limits.
    Sensor bare;
    // With no driver there are no steps to respect, so the wanted gain is just held to the limits:
    // 2.9 becomes 2.5 and 0.5 becomes 1.0.
    EXPECT_EQ(bare.gainAppliedWithin(1000, 2.9, 1.0, 2.5), 2.5);
    EXPECT_EQ(bare.gainAppliedWithin(1000, 0.5, 1.0, 2.5), 1.0);
}

// Covers what the wrapper reports, remembers and logs when a write is refused, when the value
// cannot be read back, and when the sensor is not enabled.
TEST_F(SensorWrapper, ExposureAndGainFailures) {
    enum class Op { Exposure, Gain, ExposureGain };
    struct Row {
        const char *what;
        bool enable;
        const char *failing;
        Op op;
        QOR_RESULT result;
        // The wrapper's remembered values, which keep the previous figure when a write or its
        // read-back fails.
        unsigned long exposure; // as read back afterwards
        double gain;
        const char *level = nullptr;
        const char *function = nullptr;
        const char *message = nullptr;
    };
    // Refusing the write and losing the read-back differ: the first returns 5 from the exposure
    // setters, the second returns 0 with a warning and keeps the old value. setGain() is the
    // exception, since a refused write gives 0 and no log line, and the only sign is that the gain
    // is still 1.0.
    const Row rows[] = {
        {"exposure", true, nullptr, Op::Exposure, 0, 2000, 1.0},
        {"exposure refused", true, "SetExposureGain", Op::Exposure, 5, 1000, 1.0, "ERROR", "setExposure",
         "Failed to set exposure to 2000"},
        {"exposure not read back", true, "GetExposure", Op::Exposure, 0, 1000, 1.0, "WARNING", "setExposure",
         "Failed to acquire new programmed exposure!"},
        {"exposure while configured", false, nullptr, Op::Exposure, 22, 1000, 1.0, "ERROR", "setExposure",
         "Sensor is in state SENSOR_CONFIGURED, expecting SENSOR_ENABLED"},
        {"gain", true, nullptr, Op::Gain, 0, 1000, 3.0},
        {"gain refused: neither result counts", true, "SetExposureGain", Op::Gain, 0, 1000, 1.0},
        {"gain while configured", false, nullptr, Op::Gain, 22, 1000, 1.0, "ERROR", "setGain",
         "Sensor is in state SENSOR_CONFIGURED, expecting SENSOR_ENABLED"},
        {"both", true, nullptr, Op::ExposureGain, 0, 2000, 3.0},
        {"both refused", true, "SetExposureGain", Op::ExposureGain, 5, 1000, 1.0, "ERROR", "setExposureGain",
         "Failed to set exposure to 2000, gain to 3.000000"},
        {"gain not read back", true, "GetCurrentGain", Op::ExposureGain, 0, 2000, 1.0, "WARNING", "setExposureGain",
         "Failed to acquire new programmed gain!"},
        {"both while configured", false, nullptr, Op::ExposureGain, 22, 1000, 1.0, "ERROR", "setExposureGain",
         "Sensor is in state SENSOR_CONFIGURED, expecting SENSOR_ENABLED"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        script.results.clear();
        // The driver's values live in the script and outlast the wrapper. A 2000 left by the
        // previous row would be read as the initial exposure of the next one, where 1000 is
        // expected.
        script.exposure = 1000;
        script.gain = 1.0;
        CaptureLog([&] {
            if (r.enable) {
                enabled();
            } else {
                configured();
            }
        });
        // Armed after the setup because configure() itself uses SetExposureGain and GetExposure
        // and would end in the error state.
        if (r.failing != nullptr)
            script.results[r.failing] = QOR_RES_DEVICE_FAILED;
        script.calls.clear();
        QOR_RESULT result = -1;
        std::vector<LogLine> log = CaptureLog([&] {
            switch (r.op) {
            case Op::Exposure:
                result = sensor->setExposure(2000);
                break;
            case Op::Gain:
                result = sensor->setGain(3.0);
                break;
            case Op::ExposureGain:
                result = sensor->setExposureGain(2000, 3.0);
                break;
            }
        });
        EXPECT_EQ(result, r.result);
        EXPECT_EQ(sensor->getExposure(), r.exposure);
        EXPECT_DOUBLE_EQ(sensor->getGain(), r.gain);
        if (r.message != nullptr) {
            // Stricter than the state table: the expected line must be the only warning or error
            // logged.
            EXPECT_EQ(wrapperLines(log), (std::vector<LogLine>{sensorLine(r.level, r.function, r.message)}));
        } else {
            EXPECT_EQ(wrapperLines(log), std::vector<LogLine>{});
        }
        if (result == QOR_RES_NOT_SUPPORTED) {
            // The state is checked before anything else, so a refused call does not even query the
            // driver.
            EXPECT_TRUE(script.calls.empty());
        }
    }
}

// The step stored is the larger of the step asked for and the row time, and never less than 1.
TEST_F(SensorWrapper, ExposureTimeStepIsAtLeastTheRowTime) {
    struct Row {
        unsigned long step;
        double trow;
        unsigned long expected;
    };
    // A row time of 14.2 counts as 15, rounded up so that a step is not shorter than a row. A zero
    // or negative row time has no effect beyond the minimum of 1, and with a row time that is not
    // a number the requested step of 4 stands.
    const Row rows[] = {
        {0, 0.0, 1},
        {1, 14.2, 15},
        {20, 14.2, 20},
        {1, 15.0, 15},
        {15, 15.0, 15},
        {1, -3.0, 1},
        {4, std::numeric_limits<double>::quiet_NaN(), 4},
    };
    make();
    for (const Row &r : rows) {
        SCOPED_TRACE(testing::Message() << "step " << r.step << " row time " << r.trow);
        // The row time is a public field, so it is set directly and no mode has to be configured;
        // the step is accepted in the initialised state.
        sensor->flTrow = r.trow;
        EXPECT_EQ(sensor->setExposureTimeStep(r.step), QOR_RES_OK);
        EXPECT_EQ(sensor->getExposureTimeStep(), r.expected);
    }
}

// A limit in whole rows: the longest exposure of whole rows not above it, or the shortest not below it, which a
// driver rounding to the nearest row then exposes, and reports, without crossing the limit (50 000 us on rows of
// 21.2 us is 2358 rows, not the 2359 of 50 010.8 us the nearest row would give, as a longest exposure). Without a row
// time, the limit; below one row, the limit as a longest exposure and one row as a shortest.
TEST_F(SensorWrapper, ExposureOfWholeRowsWithinALimit) {
    // One limit is used both ways: atMost is the answer when it is a longest exposure, atLeast
    // when it is a shortest.
    struct Row {
        double trow;
        unsigned long limit;
        unsigned long atMost, atLeast;
    };
    // For rows of 29.6 and a limit of 1000, 33 rows are 976.8 and 34 rows 1006.4, giving 976 and
    // 1006 with the fraction dropped. In the second row 65535 x 21.25 is 1392618.75: dividing the
    // limit by the row time gives just under 65535, so plain truncation would lose a whole row.
    const Row rows[] = {
        {21.2, 50000, 49989, 50010},
        // A limit the last whole row reaches in whole microseconds (65 535 rows, the longest of a mode) keeps it.
        {21.25, 1392618, 1392618, 1392618},
        {29.6, 1000, 976, 1006},
        {21.2, 10, 10, 21},
        {21.2, 0, 0, 0},
        {0.0, 5000, 5000, 5000},
        {-3.0, 5000, 5000, 5000},
        {std::numeric_limits<double>::quiet_NaN(), 5000, 5000, 5000},
    };
    make();
    for (const Row &r : rows) {
        SCOPED_TRACE(testing::Message() << "limit " << r.limit << " rows of " << r.trow << " us");
        sensor->flTrow = r.trow;
        EXPECT_EQ(sensor->exposureOfRowsAtMost(r.limit), r.atMost);
        EXPECT_EQ(sensor->exposureOfRowsAtLeast(r.limit), r.atLeast);
        // Skipped where there is no usable row time, which also covers the NaN row because the
        // comparison is false, and where the longest exposure is below one row. Example: 49989 /
        // 21.2 rounds to 2358 rows, reported as 49989, and 50010 rounds to 2359 rows, reported as
        // 50010; neither crosses 50000.
        if (r.trow > 0 && r.atMost >= r.trow) {
            // What the driver then reports: its nearest rows, in whole microseconds not above them.
            EXPECT_LE(std::floor(std::round(r.atMost / r.trow) * r.trow), r.limit) << "the nearest row crosses it";
            EXPECT_GE(std::floor(std::round(r.atLeast / r.trow) * r.trow), r.limit) << "the nearest row crosses it";
        }
    }
}

/** Now on the monotonic clock, nanoseconds. */
uint64_t monotonicNs() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    // The seconds are widened to 64 bits before the multiplication, so the product cannot overflow
    // a narrower type.
    return static_cast<uint64_t>(t.tv_sec) * 1000000000u + static_cast<uint64_t>(t.tv_nsec);
}

// A frame is taken with the exposure and gain in force when it began: from each moment between two writes on, the
// values of the earlier one, then each later change, whichever of exposure and gain it changed; a write of the same
// values is no change. A moment older than every change kept starts at the oldest kept.
TEST_F(SensorWrapper, ProgrammedFromAMomentOn) {
    script.exposureMin = 0;
    script.exposureMax = UINT32_MAX;
    CaptureLog([&] { enabled(); });
    // With a step of 1 the values are programmed just as written below, so they can be compared
    // without rounding.
    ASSERT_EQ(sensor->setExposureTimeStep(1), QOR_RES_OK);
    // For kinds 1 and 2 the other value is not passed to the sensor; it records what stays in
    // force.
    struct Write {
        int kind; // 0 exposure and gain, 1 exposure, 2 gain
        unsigned exposure;
        double gain;
    };
    // The fourth write repeats the third, so five writes make four distinct states.
    const Write writes[] = {{0, 1000, 1.0}, {1, 2000, 1.0}, {2, 2000, 4.0}, {0, 2000, 4.0}, {0, 3000, 2.0}};
    std::vector<uint64_t> before; // a moment before each write, after the one before it
    for (const Write &w : writes) {
        before.push_back(monotonicNs());
        if (w.kind == 0)
            ASSERT_EQ(sensor->setExposureGain(w.exposure, w.gain), QOR_RES_OK);
        else if (w.kind == 1)
            ASSERT_EQ(sensor->setExposure(w.exposure), QOR_RES_OK);
        else
            ASSERT_EQ(sensor->setGain(w.gain), QOR_RES_OK);
    }
    // What follows each moment: the values of the write before it, then the changes (the fourth write is none).
    const std::vector<std::pair<unsigned, double>> changes = {{1000, 1.0}, {2000, 1.0}, {2000, 4.0}, {3000, 2.0}};
    // Entry i is an index into changes, and entry 0 is not used. Before write 3, for example,
    // change 2 (2000 at gain 4) is in force and one more follows, so two entries are expected;
    // before write 1 all four are.
    const size_t changeBefore[] = {0, 0, 1, 2, 2}; // the change in force before each write (from the second on)
    Sensor::Programmed got[Sensor::kProgrammedKept];
    for (size_t i = 1; i < before.size(); i++) {
        SCOPED_TRACE(testing::Message() << "before write " << i);
        const unsigned n = sensor->getProgrammedFrom(before[i], got, Sensor::kProgrammedKept);
        // Fatal on purpose: the loop after it reads n entries of both arrays and relies on n being
        // right.
        ASSERT_EQ(n, changes.size() - changeBefore[i]);
        for (unsigned k = 0; k < n; k++) {
            EXPECT_EQ(got[k].exposure, changes[changeBefore[i] + k].first);
            EXPECT_DOUBLE_EQ(got[k].gain, changes[changeBefore[i] + k].second);
        }
    }
    // From the present moment on there are no later changes, so the answer is just the pair in
    // force.
    ASSERT_EQ(sensor->getProgrammedFrom(monotonicNs(), got, Sensor::kProgrammedKept), 1u);
    EXPECT_EQ(got[0].exposure, 3000u);
    // The last argument is the room in the array; with none, nothing is returned even though a
    // pair is in force.
    EXPECT_EQ(sensor->getProgrammedFrom(monotonicNs(), got, 0), 0u);
    // More changes than are kept: a moment before them all starts at the oldest kept, not the first ever written.
    for (unsigned i = 0; i < Sensor::kProgrammedKept + 3; i++)
        ASSERT_EQ(sensor->setExposureGain(10000 + i, 1.0), QOR_RES_OK);
    // The loop wrote three more changes than are kept, so 10000 to 10002 have dropped out and the
    // list runs from 10003 to the last write, 10018. This pins the number kept at 16.
    ASSERT_EQ(sensor->getProgrammedFrom(before[0], got, Sensor::kProgrammedKept), Sensor::kProgrammedKept);
    EXPECT_EQ(got[0].exposure, 10003u);
    EXPECT_EQ(got[Sensor::kProgrammedKept - 1].exposure, 10018u);
}

// A restart keeps the exposure and gain the sensor ran with: once the start sequence ran (which, on a driver with a
// mode list, sends the mode's own start-up values) they are written again, before any frame. The first start of a
// mode runs with what configure wrote, without a second write.
TEST_F(SensorWrapper, ARestartProgramsTheLastExposureAndGainAgain) {
    // Collects the exposure writes recorded after the first Enable() and ignores those before it.
    // Clear script.calls before the start being examined, or an earlier start would count as well.
    const auto writtenAfterEnable = [&]() {
        std::vector<std::string> writes;
        bool enabledYet = false;
        for (const std::string &c : script.calls) {
            enabledYet = enabledYet || c == "Enable()";
            if (enabledYet && c.rfind("SetExposureGain(", 0) == 0)
                writes.push_back(c);
        }
        return writes;
    };
    CaptureLog([&] { configured(); });
    script.calls.clear();
    ASSERT_EQ(sensor->enable(), QOR_RES_OK);
    EXPECT_TRUE(writtenAfterEnable().empty()) << "the first start";
    ASSERT_EQ(sensor->setExposureGain(5000, 2.0), QOR_RES_OK);
    // Read back because the request of 5000 may have been rounded to a step; what must return
    // after the restart is the value actually programmed.
    const unsigned long exposure = sensor->getExposure();
    ASSERT_EQ(sensor->disable(), QOR_RES_OK);
    // What the start sequence leaves in the driver: its own values.
    script.exposure = 1000;
    // Together with the exposure above, this makes the driver differ from the wrapper's memory, so
    // the checks on getExposure() and getGain() cannot pass by leftovers.
    script.gain = 1.0;
    script.calls.clear();
    ASSERT_EQ(sensor->enable(), QOR_RES_OK);
    // Comparing the full list shows one write, after the start, with exposure and gain together.
    EXPECT_EQ(writtenAfterEnable(),
              std::vector<std::string>{"SetExposureGain(" + std::to_string(exposure) + ",2.000,1)"});
    EXPECT_EQ(sensor->getExposure(), exposure);
    EXPECT_DOUBLE_EQ(sensor->getGain(), 2.0);
    Sensor::Programmed inForce{};
    // The history must agree with the restored values as well, since frames after the restart are
    // matched against it.
    ASSERT_EQ(sensor->getProgrammedFrom(monotonicNs(), &inForce, 1), 1u);
    EXPECT_EQ(inForce.exposure, exposure);
    EXPECT_DOUBLE_EQ(inForce.gain, 2.0);
    // A mode configured again starts from its own values.
    ASSERT_EQ(sensor->disable(), QOR_RES_OK);
    // configure() is refused while the sensor is enabled, hence the disable() before it. The
    // ASSERT inside the lambda ends only the lambda.
    CaptureLog([&] { ASSERT_EQ(sensor->configure(1, SENSOR_FLIP_NONE), QOR_RES_OK); });
    script.calls.clear();
    ASSERT_EQ(sensor->enable(), QOR_RES_OK);
    EXPECT_TRUE(writtenAfterEnable().empty()) << "a start after configure";
}

TEST_F(SensorWrapper, FocusOutOfRangeGoesToTheMinimum) {
    struct Row {
        unsigned request;
        unsigned programmed;
        bool warned;
    };
    // Both ends of the range, 50 and 600, are accepted. Anything outside goes to 50, so a request
    // of 601, just past the far end, lands at the near end and not at 600.
    const Row rows[] = {{300, 300, false}, {600, 600, false}, {50, 50, false},
                        {601, 50, true},   {49, 50, true},    {70000, 50, true}};
    // Accepted in every state.
    CaptureLog([&] { configured(); });
    for (const Row &r : rows) {
        SCOPED_TRACE(r.request);
        script.calls.clear();
        std::vector<LogLine> log = CaptureLog([&] { EXPECT_EQ(sensor->setFocusDistance(r.request), QOR_RES_OK); });
        EXPECT_EQ(sensor->getFocusDistance(), r.programmed);
        // The closing parenthesis makes the prefix match exact; without it "SetFocus(50" would
        // also accept a focus of 500.
        EXPECT_TRUE(called("SetFocus(" + std::to_string(r.programmed) + ")"));
        const std::vector<LogLine> expected =
            r.warned ? std::vector<LogLine>{sensorLine("WARNING", "setFocusDistance",
                                                       "Requested focus distance " + std::to_string(r.request) +
                                                           " out of range (50; 600). Setting focus distance to "
                                                           "minimum value")}
                     : std::vector<LogLine>{};
        // Requests within the range must log no warning, and those outside exactly one, which
        // names the requested distance and not the one programmed.
        EXPECT_EQ(wrapperLines(log), expected);
    }

    // Without focus control every request is ignored.
    script.results["GetFocusRange"] = QOR_RES_NOT_SUPPORTED;
    // The focus range is read during configuration, so a new wrapper is configured for the
    // scripted refusal to take effect.
    CaptureLog([&] { configured(); });
    script.calls.clear();
    EXPECT_EQ(sensor->setFocusDistance(300), QOR_RES_OK);
    // The request returns success but does not reach the driver, and the distance stays 0.
    EXPECT_TRUE(script.calls.empty());
    EXPECT_EQ(sensor->getFocusDistance(), 0u);
}

// A successful write updates both the driver and the wrapper's map, while a failed one must leave
// the map as it was.
TEST_F(SensorWrapper, ExtraParameters) {
    CaptureLog([&] { configured(); });
    EXPECT_EQ(sensor->setExtraParameter("TEST_PATTERN", 3), QOR_RES_OK);
    EXPECT_EQ(sensor->getExtraParameters().at("TEST_PATTERN"), 3);
    // Index 1 is the place of TEST_PATTERN in kExtraNames.
    EXPECT_EQ(script.extraValues[1], 3);

    const LogLine unknown = sensorLine("ERROR", "setExtraParameter", "Extra parameter NOPE not supported");
    // The complete log is compared, so an unknown name gives this one error and nothing else.
    EXPECT_EQ(CaptureLog([&] { EXPECT_EQ(sensor->setExtraParameter("NOPE", 1), QOR_RES_NOT_SUPPORTED); }),
              std::vector<LogLine>{unknown});
    // Guards against a lookup that inserts the missing name into the map while testing for it.
    EXPECT_EQ(sensor->getExtraParameters().count("NOPE"), 0u);

    script.results["SetExtraParam"] = QOR_RES_DEVICE_FAILED;
    // A device failure on a known parameter is reported in the same way as an unknown name: the
    // driver's own code is replaced by "not supported".
    std::vector<LogLine> log =
        CaptureLog([&] { EXPECT_EQ(sensor->setExtraParameter("ANALOG_BOOST", 1), QOR_RES_NOT_SUPPORTED); });
    EXPECT_TRUE(contains(log, sensorLine("ERROR", "setExtraParameter", "Extra parameter ANALOG_BOOST not supported")));
    EXPECT_EQ(sensor->getExtraParameters().at("ANALOG_BOOST"), 7);
}

// Takes the list by value, so saving adds to a copy and the caller's list is unchanged. By default
// it starts empty and the text shows just what the sensor saved.
std::string savedText(const Sensor &s, ModuleBase::SaveType t, ParameterList list = ParameterList()) {
    EXPECT_EQ(s.save(list, t), QOR_RES_OK);
    std::ostringstream os;
    ISPC::ParameterFileParser::saveGrouped(list, os, true);
    return os.str();
}

// Compares the complete text for each kind of save, then saving into a list that already has
// entries, an unknown kind, and loading.
TEST_F(SensorWrapper, SavedParametersForEachKind) {
    // Before configuration the exposure is the millisecond default taken as microseconds: 35 us.
    make();
    EXPECT_EQ(savedText(*sensor, ModuleBase::SAVE_VAL), "// Sensor information\n"
                                                        "SENSOR_ACTIVE_SIZE 1280 720\n"
                                                        "SENSOR_BITDEPTH 10\n"
                                                        "SENSOR_EXPOSURE_MS 0.035\n"
                                                        "SENSOR_FRAME_RATE 30\n"
                                                        "SENSOR_GAIN 1\n"
                                                        "SENSOR_READ_NOISE 0\n"
                                                        "SENSOR_VTOT 525\n"
                                                        "SENSOR_WELL_DEPTH 5000\n"
                                                        "\n\n");

    // The driver's normal maximum of 33000 would not admit the 33333 written below. It is raised
    // before enabled() because the range is read during configuration.
    script.exposureMax = 40000;
    CaptureLog([&] {
        enabled();
        sensor->setExposureGain(33333, 2.5);
    });
    // The exposure is kept in microseconds and saved in milliseconds: 33333 becomes 33.333.
    EXPECT_EQ(savedText(*sensor, ModuleBase::SAVE_VAL), "// Sensor information\n"
                                                        "SENSOR_ACTIVE_SIZE 1280 720\n"
                                                        "SENSOR_BITDEPTH 12\n"
                                                        "SENSOR_EXPOSURE_MS 33.333\n"
                                                        "SENSOR_FRAME_RATE 60\n"
                                                        "SENSOR_GAIN 2.5\n"
                                                        "SENSOR_READ_NOISE 2.5\n"
                                                        "SENSOR_VTOT 750\n"
                                                        "SENSOR_WELL_DEPTH 9000\n"
                                                        "\n\n");
    // These are the fixed lower limits of each parameter, not the limits of the configured sensor,
    // whose shortest exposure is 30 us and lowest gain 1.
    EXPECT_EQ(savedText(*sensor, ModuleBase::SAVE_MIN), "// Sensor information\n"
                                                        "SENSOR_ACTIVE_SIZE 0 0\n"
                                                        "SENSOR_BITDEPTH 8\n"
                                                        "SENSOR_EXPOSURE_MS 0\n"
                                                        "SENSOR_FRAME_RATE 1\n"
                                                        "SENSOR_GAIN 0\n"
                                                        "SENSOR_READ_NOISE 0\n"
                                                        "SENSOR_VTOT 0\n"
                                                        "SENSOR_WELL_DEPTH 0\n"
                                                        "\n\n");
    EXPECT_EQ(savedText(*sensor, ModuleBase::SAVE_MAX), "// Sensor information\n"
                                                        "SENSOR_ACTIVE_SIZE 16384 16384\n"
                                                        "SENSOR_BITDEPTH 16\n"
                                                        "SENSOR_EXPOSURE_MS 5000\n"
                                                        "SENSOR_FRAME_RATE 255\n"
                                                        "SENSOR_GAIN 128\n"
                                                        "SENSOR_READ_NOISE 100\n"
                                                        "SENSOR_VTOT 16383\n"
                                                        "SENSOR_WELL_DEPTH 65535\n"
                                                        "\n\n");
    // The defaults ignore the configured mode and carry a type and range. The ranges have to match
    // the minimum and maximum texts above.
    EXPECT_EQ(savedText(*sensor, ModuleBase::SAVE_DEF), "// Sensor information\n"
                                                        "SENSOR_ACTIVE_SIZE 1280 720 // unsigned[2] range=[0,16384]\n"
                                                        "SENSOR_BITDEPTH 10 // unsigned range=[8,16]\n"
                                                        "SENSOR_EXPOSURE_MS 35 // double range=[0,5000]\n"
                                                        "SENSOR_FRAME_RATE 30 // double range=[1,255]\n"
                                                        "SENSOR_GAIN 1 // double range=[0,128]\n"
                                                        "SENSOR_READ_NOISE 0 // double range=[0,100]\n"
                                                        "SENSOR_VTOT 525 // unsigned range=[0,16383]\n"
                                                        "SENSOR_WELL_DEPTH 5000 // unsigned range=[0,65535]\n"
                                                        "\n\n");

    // Parameters of the same tag are replaced, others kept; a group called "Sensor" is not replaced.
    ParameterList existing;
    // A stale value under one of the sensor's own tags; the 2.5 in the text below shows it was
    // replaced and not joined by a second value.
    existing.addParameter(ISPC::Parameter("SENSOR_GAIN", "99"));
    existing.addParameter(ISPC::Parameter("OTHER", "1"));
    ISPC::ParameterGroup mine;
    mine.header = "// mine";
    // This group lists the gain alone. Because the group is kept as it is, the sensor's other
    // parameters belong to no group and are written under the ungrouped heading.
    mine.parameters = {"SENSOR_GAIN"};
    existing.addGroup("Sensor", mine);
    EXPECT_EQ(savedText(*sensor, ModuleBase::SAVE_VAL, existing), "// mine\n"
                                                                  "SENSOR_GAIN 2.5\n"
                                                                  "\n\n"
                                                                  "// Ungrouped parameters\n"
                                                                  "OTHER 1\n"
                                                                  "SENSOR_ACTIVE_SIZE 1280 720\n"
                                                                  "SENSOR_BITDEPTH 12\n"
                                                                  "SENSOR_EXPOSURE_MS 33.333\n"
                                                                  "SENSOR_FRAME_RATE 60\n"
                                                                  "SENSOR_READ_NOISE 2.5\n"
                                                                  "SENSOR_VTOT 750\n"
                                                                  "SENSOR_WELL_DEPTH 9000\n");

    // A kind outside the list adds the group only.
    ParameterList other;
    EXPECT_EQ(sensor->save(other, static_cast<ModuleBase::SaveType>(7)), QOR_RES_OK);
    // The size counts parameters and not groups, so it is 0 although the group exists.
    EXPECT_EQ(other.size(), 0u);
    EXPECT_TRUE(other.hasGroup("Sensor"));

    // load reads nothing.
    ParameterList in;
    in.addParameter(ISPC::Parameter("SENSOR_BITDEPTH", "8"));
    EXPECT_EQ(sensor->load(in), QOR_RES_OK);
    // The 8 offered to load() differs from the 12 bits of the configured mode, so a value taken
    // over would show.
    EXPECT_EQ(sensor->uiBitDepth, 12u);
}

TEST(SensorNames, RegistryNamesAndExactLookup) {
    // Starts with an entry of its own to show that the names are appended and the list is not
    // cleared.
    std::list<std::pair<std::string, int>> names{{"kept", 99}};
    Sensor::GetSensorNames(names);
    ASSERT_EQ(names.size(), 1u + Sensor_NumberSensors());
    EXPECT_EQ(names.front(), std::make_pair(std::string("kept"), 99));
    // Counts from the first appended entry, since a sensor's identifier is its position in the
    // registry.
    int i = 0;
    for (auto it = std::next(names.begin()); it != names.end(); ++it, ++i) {
        EXPECT_EQ(it->first, Sensor_ListAll()[i]);
        EXPECT_EQ(it->second, i);
        // Closes the circle: the name listed for an identifier must lead back to that same
        // identifier.
        EXPECT_EQ(Sensor::GetSensorId(it->first), i);
    }
    const std::string first = Sensor_ListAll()[0];
    EXPECT_EQ(Sensor::GetSensorId(first.substr(0, first.size() - 1)), -1); // a prefix
    EXPECT_EQ(Sensor::GetSensorId(first + " "), -1);
    // A std::string can hold a trailing null character. A comparison of C strings would stop
    // before it and wrongly find the sensor.
    EXPECT_EQ(Sensor::GetSensorId(first + std::string(1, '\0')), -1);
    EXPECT_EQ(Sensor::GetSensorId(""), -1);
}

TEST(SensorNames, StateNames) {
    EXPECT_STREQ(Sensor::StateName(Sensor::SENSOR_ERROR), "SENSOR_ERROR");
    EXPECT_STREQ(Sensor::StateName(Sensor::SENSOR_INITIALIZED), "SENSOR_INITIALIZED");
    EXPECT_STREQ(Sensor::StateName(Sensor::SENSOR_ENABLED), "SENSOR_ENABLED");
    EXPECT_STREQ(Sensor::StateName(Sensor::SENSOR_CONFIGURED), "SENSOR_CONFIGURED");
    // The value 4 is none of the named states, and it must give a printable name and not a null
    // pointer or a read past a table.
    EXPECT_STREQ(Sensor::StateName(static_cast<Sensor::State>(4)), "UNKNOWN");
}

// Checks what the destructor does in the two states that matter: a running sensor is stopped
// before its driver is destroyed, one that is not running is just destroyed.
TEST_F(SensorWrapper, DestructionDisablesThenDestroysThenGivesTheConnectionBack) {
    for (bool enable : {true, false}) {
        SCOPED_TRACE(enable ? "enabled" : "configured");
        CaptureLog([&] {
            if (enable) {
                enabled();
            } else {
                configured();
            }
        });
        // The one open descriptor is the driver connection held by the bound wrapper, which the
        // check after the reset expects to be closed.
        EXPECT_EQ(openDescriptors(), 1);
        // Drops the calls of the setup so that the record holds the teardown alone and its order
        // can be compared exactly.
        script.calls.clear();
        sensor.reset();
        EXPECT_EQ(script.calls, enable ? (std::vector<std::string>{"Disable()", "Destroy()"})
                                       : (std::vector<std::string>{"Destroy()"}));
        EXPECT_EQ(script.live, 0);
        EXPECT_EQ(openDescriptors(), 0);
    }
}

// Both calls are passed straight on in the initialised state, without a configured mode.
TEST_F(SensorWrapper, FramePushAndWaitGoToTheDriver) {
    make();
    // A result other than success shows that the driver's own answer is handed back unchanged.
    script.results["WaitProcessed"] = QOR_RES_NOT_SUPPORTED;
    EXPECT_EQ(sensor->insert(), QOR_RES_OK);
    EXPECT_EQ(sensor->waitProcessed(), QOR_RES_NOT_SUPPORTED);
    EXPECT_EQ(script.calls,
              (std::vector<std::string>{"Create()", "SetConnection(conn)", "Insert()", "WaitProcessed()"}));
}

} // namespace
