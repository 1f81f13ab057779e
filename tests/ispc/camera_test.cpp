// The camera on the simulated device with a borrowed test sensor: its state machine, a capture loop with
// control modules, destruction while capturing, and driver failures.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <list>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "ci/ci_api.h"
#include "ci/ci_ioctrl.h"
#include "ispc/Camera.h"
#include "ispc/ControlModule.h"
#include "ispc/ModuleBLC.h"
#include "ispc/ModuleFOS.h"
#include "ispc/ModuleIIF.h"
#include "ispc/ModuleOUT.h"
#include "ispc/ParameterFileParser.h"
#include "platform/sim_capture.h"
#include "support/sim_fixture.h"
#include "sys/sys_seam.h"
#include "support/test_sensor.h"
#include "support/output_capture.h"

using norva_test::contains;
using norva_test::stderrOf;

using namespace ISPC;
using norva_test::SimTest;
using norva_test::stderrOf;

namespace {

/** What the test controls did, in order: "AWB 7" for an update of frame 7. */
std::vector<std::string> gUpdates;

/**
 * A control that records its updates; the frame number is what the test put into the focus statistics of
 * the frame. It fails on every `failEvery`-th frame.
 */
class FrameControl : public ControlModule {
public:
    // With failEvery at 0 the control does not fail; update() tests for that before it takes the
    // remainder, so there is no division by zero.
    FrameControl(ControlID id, int failEvery = 0) : ControlModule("TEST_CTRL"), id(id), failEvery(failEvery) {}
    ControlID getModuleID() const override { return id; }
    QOR_RESULT update(const Metadata &md) override {
        // The number travels through the simulated device as a focus statistic, so a record also
        // proves that the control saw the statistics of the right frame.
        const int frame = static_cast<int>(md.focusStats.ROISharpness);
        // substr(5) drops the "CTRL_" in front of the name, leaving "AWB", "AE" or "AF".
        gUpdates.push_back(std::string(ModuleBase::controlIDName(id)).substr(5) + " " + std::to_string(frame));
        // The record is made before the result is chosen, so a failing update is listed too. With
        // failEvery 10, frame 20 is recorded and then fails.
        return (failEvery > 0 && frame % failEvery == 0) ? QOR_RES_FAILED : QOR_RES_OK;
    }
    // This and the other overrides below simply succeed, so an error from this control can come
    // only from update().
    QOR_RESULT configureStatistics() override { return QOR_RES_OK; }
    QOR_RESULT load(const ParameterList &) override { return QOR_RES_OK; }
    QOR_RESULT save(ParameterList &, SaveType) const override { return QOR_RES_OK; }
    bool hasConverged() const override { return true; }

    ControlID id;
    int failEvery;

protected:
    QOR_RESULT programCorrection() override { return QOR_RES_OK; }
};

// Fixture for a camera that borrows its sensor. make() builds the camera, and reach() walks it
// through registration, loading, programming, buffers and start up to the state a test needs. The
// fixture owns the sensor and the imported descriptors, and both must outlive the camera. device()
// shows what the simulated capture hardware holds for the camera's pipeline, to be compared with
// what the camera reports.
class CameraOnSim : public SimTest {
public:
    void SetUp() override {
        SimTest::SetUp();
        // The list is global and outlasts a fixture, so records of an earlier test would otherwise
        // be compared in this one.
        gUpdates.clear();
        sensor.reset(new norva_test::TestSensor(640, 480));
        setup = ParameterFileParser::parseFile(NORVA_ISPC_TEST_DIR "/data/camera_setup.txt");
        // Stops here if the setup file was not read, instead of letting the tests fail later with
        // missing outputs.
        ASSERT_TRUE(setup.exists("OUT_ENC"));
    }
    void TearDown() override {
        // The camera holds a plain pointer to the sensor and may use imported descriptors, so it
        // is destroyed first; the simulation itself goes last.
        camera.reset();
        sensor.reset();
        for (int fd : fds)
            close(fd);
        SimTest::TearDown();
    }

    // The new camera is constructed before reset() deletes the old one. Tests that loop therefore
    // reset the camera at the end of a round, so that two never share the sensor.
    Camera &make() {
        camera.reset(new Camera(0, sensor.get()));
        return *camera;
    }
    /** What the module-registering component does. */
    static void registerModules(Camera &c) {
        for (SetupModule *m :
             std::initializer_list<SetupModule *>{new ModuleOUT(), new ModuleIIF(), new ModuleBLC(), new ModuleFOS()}) {
            ASSERT_EQ(c.getPipeline()->registerModule(m), QOR_RES_OK);
        }
        // Registering on the pipeline does not go through the camera, so its state is set by hand.
        // Without this, loadParameters() would put the camera in CAM_ERROR.
        c.state = Camera::CAM_REGISTERED;
    }
    /** Walks a fresh camera along the ordinary road up to `target`. */
    void reach(Camera &c, Camera::State target) {
        // The error state is not on the road; it is provoked by loading parameters before any
        // module is registered. The logged complaint is expected and swallowed.
        if (target == Camera::CAM_ERROR) {
            stderrOf([&] { c.loadParameters(setup); });
            return;
        }
        // Step i leads from CAM_CONNECTED + i to the state after it, so the order of this list
        // must match the order of the enum.
        const std::vector<std::function<void()>> road = {
            [&] { registerModules(c); },
            [&] { ASSERT_EQ(c.loadParameters(setup), QOR_RES_OK); },
            [&] { ASSERT_EQ(c.program(), QOR_RES_OK); },
            [&] {
                // Two shots but one buffer of each type: a single shot in flight takes all the
                // buffers. Tests that need a second shot allocate more.
                ASSERT_EQ(c.addShots(2), QOR_RES_OK);
                QOR_UINT32 id = 0;
                ASSERT_EQ(c.allocateBuffer(CI_TYPE_ENCODER, false, &id), QOR_RES_OK);
                ASSERT_EQ(c.allocateBuffer(CI_TYPE_DISPLAY, false, &id), QOR_RES_OK);
            },
            [&] { ASSERT_EQ(c.startCapture(), QOR_RES_OK); },
        };
        // CAM_CONNECTED is 2 and CAM_SET_UP is 4, so reaching CAM_SET_UP runs road[0] and road[1],
        // registration and loading.
        for (int s = Camera::CAM_CONNECTED; s < target; s++) {
            road[s - Camera::CAM_CONNECTED]();
        }
        // An ASSERT inside a step leaves only that lambda, and the loop goes on; this check
        // catches a walk that did not arrive.
        ASSERT_EQ(c.state, target);
    }
    /** A descriptor of `size` bytes to import; closed after the camera is gone. */
    QOR_UINT32 descriptor(size_t size) {
        // An anonymous memory file gives the import a real descriptor of the wanted size without
        // touching the file system.
        const int fd = memfd_create("camera-import", MFD_CLOEXEC);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(ftruncate(fd, static_cast<off_t>(size)), 0);
        // Remembered before it is returned, so TearDown() closes it whatever the import does.
        fds.push_back(fd);
        return static_cast<QOR_UINT32>(fd);
    }
    int pipelineId() {
        // The simulation finds a capture by the identifier inside the library's own pipeline
        // structure, which the public handle points to.
        return reinterpret_cast<INT_PIPELINE *>(camera->getPipeline()->getCIPipeline())->ui32Identifier;
    }
    static int openDescriptorsNow() { return norva_sim::GetCounters().openDescriptors; }
    // Returns a copy of the counters at this moment; call it again after each step that changes
    // them.
    norva_sim::SimCaptureView device() {
        norva_sim::SimCaptureView v;
        EXPECT_TRUE(norva_sim::GetSimCapture(pipelineId(), &v));
        return v;
    }

    // Declared before the camera, so that destruction in reverse order also removes the camera
    // before the sensor it borrows.
    std::unique_ptr<norva_test::TestSensor> sensor;
    std::unique_ptr<Camera> camera;
    ParameterList setup;
    std::vector<int> fds;
};

} // namespace

TEST_F(CameraOnSim, StateMachine) {
    typedef std::function<QOR_RESULT(CameraOnSim &, Camera &)> Op;
    // Each row gets a fresh camera in state `from`, runs one operation and checks its result, the
    // state afterwards and the log. Some refusals leave the state alone while others end in
    // CAM_ERROR, and the table pins down which does which.
    const struct {
        const char *name;
        Camera::State from;
        Op op;
        QOR_RESULT result;
        Camera::State to;
        const char *log; // a part of what is logged; "" when nothing may be logged; null: not checked
    } rows[] = {
        {"load before registration", Camera::CAM_CONNECTED,
         [](CameraOnSim &t, Camera &c) { return c.loadParameters(t.setup); }, QOR_RES_UNAVAILABLE, Camera::CAM_ERROR,
         "Camera modules must be registered before loading parameters.\n"},
        {"set up before registration", Camera::CAM_CONNECTED, [](CameraOnSim &, Camera &c) { return c.setupModules(); },
         QOR_RES_UNAVAILABLE, Camera::CAM_ERROR, "Camera modules must be registered before set up.\n"},
        {"shots before programming", Camera::CAM_CONNECTED, [](CameraOnSim &, Camera &c) { return c.addShots(2); },
         QOR_RES_UNAVAILABLE, Camera::CAM_ERROR, "Invalid camera state 2\n"},
        {"program before set up", Camera::CAM_REGISTERED, [](CameraOnSim &, Camera &c) { return c.program(); },
         QOR_RES_UNAVAILABLE, Camera::CAM_REGISTERED,
         "Camera modules must be set up before programming the pipeline.\n"},
        {"load", Camera::CAM_REGISTERED, [](CameraOnSim &t, Camera &c) { return c.loadParameters(t.setup); },
         QOR_RES_OK, Camera::CAM_SET_UP, nullptr},
        {"set up", Camera::CAM_REGISTERED, [](CameraOnSim &, Camera &c) { return c.setupModules(); }, QOR_RES_OK,
         Camera::CAM_SET_UP, nullptr},
        {"buffer before programming", Camera::CAM_SET_UP,
         [](CameraOnSim &, Camera &c) {
             QOR_UINT32 id;
             return c.allocateBuffer(CI_TYPE_ENCODER, false, &id);
         },
         QOR_RES_UNAVAILABLE, Camera::CAM_ERROR, "invalid camera state (4)\n"},
        {"program", Camera::CAM_SET_UP, [](CameraOnSim &, Camera &c) { return c.program(); }, QOR_RES_OK,
         Camera::CAM_PROGRAMMED, nullptr},
        {"no shots", Camera::CAM_PROGRAMMED, [](CameraOnSim &, Camera &c) { return c.addShots(0); },
         QOR_RES_INVALID_PARAM, Camera::CAM_PROGRAMMED, "Given number of Shots to add is too small: 0\n"},
        {"buffer before shots, then start", Camera::CAM_PROGRAMMED,
         [](CameraOnSim &, Camera &c) {
             QOR_UINT32 id;
             // One buffer is not enough to leave CAM_PROGRAMMED, even with a shot added after it.
             // The start is then refused without putting the camera in error.
             EXPECT_EQ(c.allocateBuffer(CI_TYPE_ENCODER, false, &id), QOR_RES_OK);
             EXPECT_EQ(c.addShots(1), QOR_RES_OK);
             EXPECT_EQ(c.state, Camera::CAM_PROGRAMMED);
             return c.startCapture();
         },
         QOR_RES_UNAVAILABLE, Camera::CAM_PROGRAMMED, "Camera not ready to start capture.\n"},
        {"two imports before shots", Camera::CAM_PROGRAMMED,
         [](CameraOnSim &t, Camera &c) {
             QOR_UINT32 id;
             // Two bytes per pixel of the 640 x 480 frame, 614400 in all.
             const size_t size = 640 * 480 * 2;
             // The first import leaves the camera in CAM_PROGRAMMED and the second makes it
             // CAM_READY, although both are encoder buffers and no shot was added.
             EXPECT_EQ(c.importBuffer(CI_TYPE_ENCODER, t.descriptor(size), size, false, &id), QOR_RES_OK);
             EXPECT_EQ(c.state, Camera::CAM_PROGRAMMED);
             return c.importBuffer(CI_TYPE_ENCODER, t.descriptor(size), size, false, &id);
         },
         QOR_RES_OK, Camera::CAM_READY, nullptr},
        {"pool of two", Camera::CAM_PROGRAMMED,
         [](CameraOnSim &, Camera &c) {
             std::list<unsigned> ids;
             const QOR_RESULT r = c.allocateBufferPool(2, ids);
             // A pool of two holds two buffers per enabled output, and the setup enables encoder
             // and display: 2 x 2 = 4 ids.
             EXPECT_EQ(ids.size(), 4u); // two encoder buffers, then two display buffers
             if (ids.size() == 4u) {
                 CI_BUFFER_INFO info;
                 CI_PIPELINE *p = c.getPipeline()->getCIPipeline();
                 // Copied from the list to a vector so that the ids can be indexed; the order is
                 // what is checked.
                 const std::vector<unsigned> v(ids.begin(), ids.end());
                 for (unsigned i = 0; i < 4; i++) {
                     EXPECT_EQ(CI_PipelineGetBufferInfo(p, v[i], &info), QOR_RES_OK);
                     EXPECT_EQ(info.type, i < 2 ? CI_ALLOC_ENC : CI_ALLOC_DISP) << i;
                 }
             }
             return r;
         },
         QOR_RES_OK, Camera::CAM_READY, nullptr},
        {"extraction without a point", Camera::CAM_PROGRAMMED,
         [](CameraOnSim &, Camera &c) {
             ModuleOUT *out = static_cast<ModuleOUT *>(c.getPipeline()->getModule(STP_OUT));
             // With the display off, extraction is the only other output besides the encoder, and
             // it has a format but no point in the pipeline to take the data from.
             out->displayType = PXL_NONE;
             out->dataExtractionType = BAYER_RGGB_10;
             out->dataExtractionPoint = CI_INOUT_NONE;
             const QOR_RESULT r = c.allocateBufferPool(2);
             EXPECT_EQ(c.getPipeline()->getStatus(), ISPC_Ctx_SETUP); // refused before any shot was added
             return r;
         },
         QOR_RES_NOT_SUPPORTED, Camera::CAM_PROGRAMMED,
         "Data extraction enabled but data extraction point set to NONE\n"},
        {"import of size 0", Camera::CAM_READY,
         [](CameraOnSim &t, Camera &c) {
             QOR_UINT32 id;
             // The descriptor itself is good for 4096 bytes, so the size argument of 0 is the only
             // reason for the refusal.
             return c.importBuffer(CI_TYPE_ENCODER, t.descriptor(4096), 0, false, &id);
         },
         QOR_RES_INVALID_PARAM, Camera::CAM_READY, "size is 0\n"},
        {"enqueue before start", Camera::CAM_READY, [](CameraOnSim &, Camera &c) { return c.enqueueShot(); },
         QOR_RES_UNAVAILABLE, Camera::CAM_ERROR,
         "Camera must me programmed and buffers allocated before enqueuing a shot.\n"},
        {"start", Camera::CAM_READY, [](CameraOnSim &, Camera &c) { return c.startCapture(); }, QOR_RES_OK,
         Camera::CAM_CAPTURING, nullptr},
        {"stop twice", Camera::CAM_CAPTURING,
         [](CameraOnSim &, Camera &c) {
             // The first stop works and returns to CAM_READY. The second is refused but does no
             // harm to the state, unlike an enqueue in CAM_READY.
             EXPECT_EQ(c.stopCapture(), QOR_RES_OK);
             EXPECT_EQ(c.state, Camera::CAM_READY);
             return c.stopCapture();
         },
         QOR_RES_UNAVAILABLE, Camera::CAM_READY, "Camera was not capturing.\n"},
        {"sizes while capturing", Camera::CAM_CAPTURING,
         [](CameraOnSim &, Camera &c) { return c.setEncoderDimensions(64, 64); }, QOR_RES_UNAVAILABLE,
         Camera::CAM_CAPTURING, "Can't change encoder buffer size when pipeline is running"},
        {"poll with nothing triggered", Camera::CAM_CAPTURING,
         [](CameraOnSim &, Camera &c) {
             Shot shot;
             // Having no frame yet is an ordinary answer to a poll, so the camera keeps capturing
             // and the log must stay empty.
             return c.tryAcquireShot(shot);
         },
         QOR_RES_IN_PROGRESS, Camera::CAM_CAPTURING, ""},
        {"error state refuses", Camera::CAM_ERROR, [](CameraOnSim &, Camera &c) { return c.program(); },
         QOR_RES_UNAVAILABLE, Camera::CAM_ERROR, "Unable to perform operation, camera is in error state.\n"},
        {"error state refuses a pool with 3", Camera::CAM_ERROR,
         [](CameraOnSim &, Camera &c) { return c.allocateBufferPool(2); }, QOR_RES_FAILED, Camera::CAM_ERROR,
         "Unable to perform operation, camera is in error state.\n"},
        {"error state still saves", Camera::CAM_ERROR,
         [](CameraOnSim &, Camera &c) {
             // Saving only reads the modules' parameters out, and it is the operation in this
             // table that CAM_ERROR does not refuse.
             ParameterList saved;
             return c.saveParameters(saved, ModuleBase::SAVE_VAL);
         },
         QOR_RES_OK, Camera::CAM_ERROR, nullptr},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        Camera &c = make();
        ASSERT_EQ(c.state, Camera::CAM_CONNECTED);
        reach(c, row.from);
        QOR_RESULT ret = QOR_RES_OK;
        // Only the operation runs inside the capture, so messages from the walk to `from` cannot
        // satisfy the log check.
        const std::string log = stderrOf([&] { ret = row.op(*this, c); });
        EXPECT_EQ(ret, row.result);
        // Names are compared instead of numbers so that a failure shows which states differ.
        EXPECT_STREQ(Camera::StateName(c.state), Camera::StateName(row.to));
        // Silence needs its own branch: an empty string is contained in any log, so contains()
        // would accept everything.
        if (row.log != nullptr && row.log[0] == '\0') {
            EXPECT_EQ(log, "");
        } else if (row.log != nullptr) {
            EXPECT_TRUE(contains(log, row.log)) << log;
        }
        // Destroyed here, with its messages swallowed, because a row may end while capturing or in
        // error and the next row borrows the same sensor.
        stderrOf([&] { camera.reset(); });
    }
    // A borrowed sensor is never enabled.
    EXPECT_NE(sensor->getState(), Sensor::SENSOR_ENABLED);
    // 8 is the first number after CAM_CAPTURING, which is 7.
    EXPECT_STREQ(Camera::StateName(static_cast<Camera::State>(8)), "unknown");
}

// Checks that controls run in the order AWB, AE, AF however they were registered, that a failing
// AE does not keep AF from running, and that an erroneous frame updates none of them.
TEST_F(CameraOnSim, HundredFramesWithThreeControls) {
    Camera &c = make();
    registerModules(c);
    // Registered in another order than they run.
    ASSERT_EQ(c.registerControlModule(new FrameControl(CTRL_AF)), QOR_RES_OK);
    // This one fails on frames divisible by 10, in the middle of the run order, so the AF record
    // after it shows that the round was finished.
    ASSERT_EQ(c.registerControlModule(new FrameControl(CTRL_AE, 10)), QOR_RES_OK);
    ASSERT_EQ(c.registerControlModule(new FrameControl(CTRL_AWB)), QOR_RES_OK);
    ASSERT_EQ(c.loadParameters(setup), QOR_RES_OK);
    ASSERT_EQ(c.program(), QOR_RES_OK);
    ASSERT_EQ(c.allocateBufferPool(3), QOR_RES_OK);
    ASSERT_EQ(c.startCapture(), QOR_RES_OK);

    // True for frames 3, 10, 17 and so on up to 94, 14 in all. Frames 10 and 80 are also divisible
    // by 10; their updates are skipped, so AE has no chance to fail there.
    const auto erroneous = [](int frame) { return frame % 7 == 3; };
    std::vector<std::string> expected;
    Shot shot;
    for (int frame = 1; frame <= 100; frame++) {
        norva_sim::SimSaveStats stats;
        memset(&stats, 0, sizeof(stats));
        // The frame number that FrameControl reads back; the other statistics stay zero.
        stats.fosRoi = static_cast<uint32_t>(frame);
        // Queued, like the frame error below, before the shot is enqueued, so that they apply to
        // the frame this shot triggers.
        norva_sim::QueueStatistics(pipelineId(), stats);
        if (erroneous(frame))
            norva_sim::InjectFrameError(pipelineId(), true);
        ASSERT_EQ(c.enqueueShot(), QOR_RES_OK) << frame;
        QOR_RESULT ret = QOR_RES_OK;
        const std::string log = stderrOf([&] { ret = c.acquireShot(shot); });
        if (erroneous(frame)) {
            EXPECT_EQ(ret, QOR_RES_OK) << frame;
            EXPECT_TRUE(shot.bFrameError) << frame;
            EXPECT_TRUE(contains(log, "frame is erroneous - skipping control module writing\n")) << log;
        } else {
            // The 86 good frames add three records each, 258 in the end. Frame 20 still expects
            // "AF 20" although AE fails just before it.
            for (const char *name : {"AWB ", "AE ", "AF "})
                expected.push_back(name + std::to_string(frame));
            // The failure of one control becomes the result of acquireShot(), yet the shot is
            // filled in and has to be released.
            EXPECT_EQ(ret, frame % 10 == 0 ? QOR_RES_FAILED : QOR_RES_OK) << frame;
        }
        // Whatever the result, a shot handed out is given back.
        ASSERT_NE(shot.pCIBuffer, nullptr) << frame;
        ASSERT_EQ(c.releaseShot(shot), QOR_RES_OK) << frame;
    }
    EXPECT_EQ(gUpdates, expected);
    const norva_sim::SimCaptureView v = device();
    // Every shot was completed and given back, so the three shots of the pool are free again.
    EXPECT_EQ(v.framesCompleted, 100u);
    EXPECT_EQ(v.shotsAcquired, 0u);
    EXPECT_EQ(v.shotsFree, 3u);
    EXPECT_FALSE(CI_PipelineHasAcquired(c.getPipeline()->getCIPipeline()));
    ASSERT_EQ(c.stopCapture(), QOR_RES_OK);

    std::ostringstream os;
    c.printState(os);
    // The context is the 0 given to the constructor, and ownSensor is 0 because the sensor is
    // borrowed.
    EXPECT_TRUE(contains(os.str(), "Camera:\n  state = CAM_READY\n  ctx = 0\n  ownSensor = 0\nControls:\n"))
        << os.str();
}

TEST_F(CameraOnSim, DestroyingACapturingCameraStopsItFirst) {
    Camera &c = make();
    reach(c, Camera::CAM_CAPTURING);
    ASSERT_EQ(c.enqueueShot(), QOR_RES_OK); // one frame left pending
    // Drops the commands of the set-up, so the trace holds only what the destruction sends.
    norva_sim::ClearTrace();
    const std::string log = stderrOf([&] { camera.reset(); });
    EXPECT_TRUE(contains(log, "Camera in capture state, should be stopped before destroying.\n")) << log;
    std::vector<int> nrs;
    for (const auto &e : norva_sim::Trace())
        nrs.push_back(e.nr);
    const auto stop = std::find(nrs.begin(), nrs.end(), static_cast<int>(CI_CAPTURE_STOP));
    const auto deregister = std::find(nrs.begin(), nrs.end(), static_cast<int>(CI_PIPELINE_DEREGISTER));
    // Both must have been found before their positions are compared; a missing one would be
    // nrs.end().
    ASSERT_NE(stop, nrs.end());
    ASSERT_NE(deregister, nrs.end());
    EXPECT_LT(stop, deregister);
    // The sensor still holds its connection reference, so the device stays open until it goes.
    EXPECT_EQ(openDescriptorsNow(), 1);
}

// Each row lets one driver command fail and checks the camera's state and the pipeline's status
// separately, since they need not fail together: a failed trigger puts the camera in error while
// the pipeline stays ready.
TEST_F(CameraOnSim, DriverFailuresPutPipelineAndCameraInTheirErrorStates) {
    const struct {
        const char *name;
        Camera::State from;
        unsigned command;
        int error;
        std::function<QOR_RESULT(Camera &)> op;
        QOR_RESULT result;
        Camera::State to;
        CtxStatus pipelineTo;
    } rows[] = {
        {"buffer allocation", Camera::CAM_PROGRAMMED, CI_CREATE_BUFF, -ENOMEM,
         [](Camera &c) {
             // Adding shots uses a different command, so it succeeds and the fault strikes only at
             // the buffer.
             EXPECT_EQ(c.addShots(1), QOR_RES_OK);
             QOR_UINT32 id;
             return c.allocateBuffer(CI_TYPE_ENCODER, false, &id);
         },
         QOR_RES_FAILED, Camera::CAM_ERROR, ISPC_Ctx_ERROR},
        {"shot pool", Camera::CAM_PROGRAMMED, CI_CONFIG_ADDPOOL, -ENOMEM, [](Camera &c) { return c.addShots(2); },
         QOR_RES_FAILED, Camera::CAM_ERROR, ISPC_Ctx_SETUP},
        {"update while enqueuing", Camera::CAM_CAPTURING, CI_CONFIG_UPDATE, -EINVAL,
         [](Camera &c) { return c.enqueueShot(); }, QOR_RES_FAILED, Camera::CAM_ERROR, ISPC_Ctx_READY},
        {"trigger", Camera::CAM_CAPTURING, CI_CAPTURE_TRIGGER, -EBUSY, [](Camera &c) { return c.enqueueShot(); },
         QOR_RES_FAILED, Camera::CAM_ERROR, ISPC_Ctx_READY},
        {"stop with a borrowed sensor", Camera::CAM_CAPTURING, CI_CAPTURE_STOP, -EIO,
         [](Camera &c) { return c.stopCapture(); }, QOR_RES_FAILED, Camera::CAM_ERROR, ISPC_Ctx_READY},
        {"start", Camera::CAM_READY, CI_CAPTURE_START, -EBUSY, [](Camera &c) { return c.startCapture(); },
         QOR_RES_FAILED, Camera::CAM_READY, ISPC_Ctx_READY},
        {"buffer import while capturing", Camera::CAM_CAPTURING, CI_CREATE_BUFF, -ENOMEM,
         [](Camera &c) {
             QOR_UINT32 id = 0;
             // The injected fault is what makes the import fail, so descriptor 3 and size 4096 are
             // arbitrary here. Compare the replacement import below, where the same fault leaves
             // the camera capturing.
             return c.importBuffer(CI_TYPE_ENCODER, 3, 4096, false, &id);
         },
         QOR_RES_FAILED, Camera::CAM_ERROR, ISPC_Ctx_READY},
        // A buffer that is to take another's place: capture goes on with the buffers the camera has.
        {"replacement buffer import", Camera::CAM_CAPTURING, CI_CREATE_BUFF, -ENOMEM,
         [](Camera &c) {
             QOR_UINT32 id = 0;
             return c.importReplacementBuffer(CI_TYPE_ENCODER, 3, 4096, false, &id);
         },
         QOR_RES_FAILED, Camera::CAM_CAPTURING, ISPC_Ctx_READY},
        {"acquire times out", Camera::CAM_CAPTURING, CI_CAPTURE_ACQUIRE, -ETIME,
         [](Camera &c) {
             Shot shot;
             // Enqueued first, so there is a shot to wait for when the acquire is made to time
             // out.
             EXPECT_EQ(c.enqueueShot(), QOR_RES_OK);
             const QOR_RESULT r = c.acquireShot(shot);
             // A timed-out acquire hands out no buffer, so there is nothing to release, and the
             // camera can go on capturing.
             EXPECT_EQ(shot.pCIBuffer, nullptr);
             return r;
         },
         QOR_RES_FAILED, Camera::CAM_CAPTURING, ISPC_Ctx_READY},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        Camera &c = make();
        reach(c, row.from);
        // Injected only after the walk, whose own steps use the same commands, and cleared again
        // before the camera is destroyed, so that its clean-up reaches the device.
        norva_sim::InjectCommandFault(row.command, row.error);
        QOR_RESULT ret = QOR_RES_OK;
        stderrOf([&] { ret = row.op(c); });
        norva_sim::ClearCommandFaults();
        EXPECT_EQ(ret, row.result);
        EXPECT_STREQ(Camera::StateName(c.state), Camera::StateName(row.to));
        EXPECT_EQ(c.getPipeline()->getStatus(), row.pipelineTo);
        stderrOf([&] { camera.reset(); });
    }
}

// A failed trigger puts the camera in CAM_ERROR while the caller still holds an earlier shot.
// Releasing that shot has to work even then, or the device would keep counting it as acquired.
TEST_F(CameraOnSim, AShotAcquiredBeforeTheCameraFailedIsStillGivenBack) {
    Camera &c = make();
    reach(c, Camera::CAM_CAPTURING);
    // Free buffers for the next shot, so that its trigger reaches the device, which fails it.
    QOR_UINT32 id = 0;
    ASSERT_EQ(c.allocateBuffer(CI_TYPE_ENCODER, false, &id), QOR_RES_OK);
    ASSERT_EQ(c.allocateBuffer(CI_TYPE_DISPLAY, false, &id), QOR_RES_OK);
    Shot shot;
    ASSERT_EQ(c.enqueueShot(), QOR_RES_OK);
    ASSERT_EQ(c.acquireShot(shot), QOR_RES_OK);
    norva_sim::InjectCommandFault(CI_CAPTURE_TRIGGER, -EBUSY);
    // The shot acquired above is still held, so this uses the second shot of the pool and the
    // second pair of buffers.
    stderrOf([&] { EXPECT_EQ(c.enqueueShot(), QOR_RES_FAILED); });
    ASSERT_EQ(c.state, Camera::CAM_ERROR);
    EXPECT_EQ(c.releaseShot(shot), QOR_RES_OK);
    // Asks the device itself, so the release was carried out there and not just accepted by the
    // camera.
    EXPECT_EQ(device().shotsAcquired, 0u);
    // Nothing else is accepted.
    Shot empty;
    // A shot without a buffer gets the usual refusal of the error state, which shows that only a
    // shot really held is let through.
    stderrOf([&] { EXPECT_EQ(c.releaseShot(empty), QOR_RES_UNAVAILABLE); });
    stderrOf([&] { camera.reset(); });
}

// A shot enqueued while every buffer is taken is refused for that shot only: nothing is triggered, the camera still
// captures, takes the next shot once a buffer is back, and stops cleanly (a camera left in its error state could not
// stop, nor free its buffers).
TEST_F(CameraOnSim, AShotWithNoFreeBufferIsRefusedAndTheCameraStillStops) {
    // Both ways of enqueuing must behave alike: one lets the pipeline choose the buffers, the
    // other names them. They differ only in the first message logged.
    const struct {
        const char *name;
        std::function<QOR_RESULT(Camera &, const CI_BUFFID &)> enqueue;
        const char *log;
    } rows[] = {
        {"the first available buffers", [](Camera &c, const CI_BUFFID &) { return c.enqueueShot(); },
         "Failed to find an available encoder output buffer!\n"},
        {"named buffers still pending", [](Camera &c, const CI_BUFFID &ids) { return c.enqueueSpecifiedShot(ids); },
         "found but it is not available for capture\n"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        Camera &c = make();
        reach(c, Camera::CAM_CAPTURING); // one encoder and one display buffer
        CI_BUFFID ids;
        // There is one pair of buffers, so these ids name the pair that the next line takes.
        ASSERT_EQ(c.getPipeline()->getFirstAvailableBuffers(ids), QOR_RES_OK);
        ASSERT_EQ(c.enqueueSpecifiedShot(ids), QOR_RES_OK);
        QOR_RESULT ret = QOR_RES_OK;
        const std::string log = stderrOf([&] { ret = row.enqueue(c, ids); });
        // QOR_RES_IN_PROGRESS tells the caller to try again later, as opposed to QOR_RES_FAILED,
        // which comes with CAM_ERROR.
        EXPECT_EQ(ret, QOR_RES_IN_PROGRESS);
        EXPECT_TRUE(contains(log, row.log)) << log;
        EXPECT_TRUE(contains(log, "Error programming shot\n")) << log;
        EXPECT_STREQ(Camera::StateName(c.state), "CAM_CAPTURING");
        // The simulated frame may or may not have finished by now, so both counters are added; the
        // refused shot must not show in either.
        EXPECT_EQ(device().shotsPending + device().shotsFinished, 1u);
        // The shot in flight comes; its buffers go back and take the next shot.
        Shot shot;
        ASSERT_EQ(c.acquireShot(shot), QOR_RES_OK);
        ASSERT_EQ(c.releaseShot(shot), QOR_RES_OK);
        // The same call with the same ids that was refused above now succeeds, because the release
        // made the buffers available.
        ASSERT_EQ(row.enqueue(c, ids), QOR_RES_OK);
        ASSERT_EQ(c.acquireShot(shot), QOR_RES_OK);
        ASSERT_EQ(c.releaseShot(shot), QOR_RES_OK);
        EXPECT_EQ(c.stopCapture(), QOR_RES_OK);
        EXPECT_STREQ(Camera::StateName(c.state), "CAM_READY");
        EXPECT_EQ(c.getPipeline()->getStatus(), ISPC_Ctx_READY);
        camera.reset();
    }
}

// Uses no fixture, so the test installs the simulation itself and has to remove it at the end, for
// the sake of the tests that run after it.
TEST(CameraConstruction, WithoutADeviceOrASensor) {
    SEAM_Override(norva_sim::SimulationOps());
    norva_sim::ResetPlatform();
    {
        std::string log = stderrOf([] {
            // The cast picks the constructor that borrows a sensor. The camera is destroyed inside
            // the lambda, so messages from its destruction are captured as well.
            Camera borrowedNull(0, static_cast<Sensor *>(nullptr));
            EXPECT_EQ(borrowedNull.state, Camera::CAM_ERROR);
            // Without a sensor no pipeline is built, so code that gets a camera in this state must
            // check for null.
            EXPECT_EQ(borrowedNull.getPipeline(), nullptr);
        });
        EXPECT_TRUE(contains(log, "Given sensor is NULL\n")) << log;
        // Set only after the first case, so that there the missing sensor is the sole cause of the
        // error.
        norva_sim::SetDeviceAbsent(true);
        log = stderrOf([] {
            Camera noDevice(0);
            EXPECT_EQ(noDevice.state, Camera::CAM_ERROR);
            EXPECT_EQ(noDevice.getConnection(), nullptr);
        });
        EXPECT_TRUE(contains(log, "Error connecting to CI\n")) << log;
        norva_sim::SetDeviceAbsent(false);
    }
    // Both cameras are gone by now, and a constructor that failed halfway must not have left the
    // device open.
    EXPECT_EQ(norva_sim::GetCounters().openDescriptors, 0);
    norva_sim::ResetPlatform();
    SEAM_Override(nullptr);
}

// The commands of one camera life: registration and the full first update, shots, buffers of the encoder
// then the display, the start (with an update before it), per frame an update, a trigger, an acquire and a
// release, the stop, and at destruction the pool and the registration given back.
TEST_F(CameraOnSim, CommandTraceOfOneCameraLife) {
    // Cleared before the camera exists, because its constructor already registers the pipeline.
    norva_sim::ClearTrace();
    {
        Camera &c = make();
        registerModules(c);
        ASSERT_EQ(c.loadParameters(setup), QOR_RES_OK);
        ASSERT_EQ(c.program(), QOR_RES_OK);
        ASSERT_EQ(c.allocateBufferPool(2), QOR_RES_OK);
        ASSERT_EQ(c.startCapture(), QOR_RES_OK);
        for (int frame = 0; frame < 3; frame++) {
            Shot shot;
            ASSERT_EQ(c.enqueueShot(), QOR_RES_OK);
            ASSERT_EQ(c.acquireShot(shot), QOR_RES_OK);
            ASSERT_EQ(c.releaseShot(shot), QOR_RES_OK);
        }
        ASSERT_EQ(c.stopCapture(), QOR_RES_OK);
        // Destroyed before the trace is read, so that the commands of its clean-up are in it.
        camera.reset();
    }
    std::vector<int> nrs;
    std::vector<int> masks;
    std::vector<int> kinds;
    for (const auto &e : norva_sim::Trace()) {
        nrs.push_back(e.nr);
        if (e.nr == CI_CONFIG_UPDATE) {
            int mask;
            // The trace keeps a command's argument as raw bytes. The field is copied out at its
            // offset, which avoids reading an int through a pointer that may not be aligned.
            memcpy(&mask, &e.argIn[offsetof(CI_PIPE_PARAM, eUpdateMask)], sizeof(mask));
            masks.push_back(mask);
        } else if (e.nr == CI_CREATE_BUFF) {
            int kind;
            memcpy(&kind, &e.argIn[offsetof(CI_ALLOC_PARAM, type)], sizeof(kind));
            kinds.push_back(kind);
        }
    }
    // The pool of two shows up as two shot commands and four buffer commands. These 15 commands, 6
    // for each of the 3 frames and 3 at the end make 36.
    std::vector<int> expected = {CI_PIPELINE_REGISTER,    CI_CONFIG_UPDATE,     CI_CONFIG_ADDPOOL, CI_CONFIG_ADDPOOL,
                                 CI_CAPTURE_HASAVAILABLE, CI_CREATE_BUFF,       CI_CREATE_BUFF,    CI_CREATE_BUFF,
                                 CI_CREATE_BUFF,          CI_CAPTURE_ISSTARTED, CI_CONFIG_UPDATE,  CI_CAPTURE_ISSTARTED,
                                 CI_LINESTORE_GET,        CI_LINESTORE_SET,     CI_CAPTURE_START};
    for (int frame = 0; frame < 3; frame++) {
        for (int nr : {CI_CAPTURE_ISSTARTED, CI_CONFIG_UPDATE, CI_CAPTURE_ISSTARTED, CI_CAPTURE_TRIGGER,
                       CI_CAPTURE_ACQUIRE, CI_CAPTURE_RELEASE}) {
            expected.push_back(nr);
        }
    }
    // Two shots were added with a command each, but the pool goes back with a single one.
    for (int nr : {CI_CAPTURE_STOP, CI_CONFIG_DELPOOL, CI_PIPELINE_DEREGISTER})
        expected.push_back(nr);
    EXPECT_EQ(nrs, expected);
    EXPECT_EQ(kinds, (std::vector<int>{CI_ALLOC_ENC, CI_ALLOC_ENC, CI_ALLOC_DISP, CI_ALLOC_DISP}));
    // One update comes from program(), one from the start and one from each of the three frames.
    ASSERT_EQ(masks.size(), 5u);
    EXPECT_EQ(masks[0], CI_UPD_ALL);
    // Black level and white balance are converted every time, so no update is empty; none carries the groups
    // a running capture does not take (nor need them before the start, as nothing asked for them).
    for (size_t i = 1; i < masks.size(); i++) {
        EXPECT_NE(masks[i], 0) << i;
        // 0x380 covers bits 7, 8 and 9, the groups that must stay out of the update.
        EXPECT_EQ(masks[i] & 0x380, 0) << i;
        // Compared with the update made at the start, so the frames neither add a group nor lose
        // one.
        EXPECT_EQ(masks[i], masks[1]) << i;
    }
}
