// Configuring capture contexts: setup files joined and overridden, cameras by sensor name, the data generator's
// extras, refusals, and a slave context on the main context's input.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "context_fixture.h"
#include "ispc/DGCamera.h"
#include "ispc/ModuleBLC.h"
#include "ispc/ModuleOUT.h"
#include "platform/sim_capture.h"
#include "platform/sim_sensor.h"
#include "sensors/iifdatagen.h"
#include "support/board_fixture.h"

using namespace ISPC;
using norva_test::contains;
using norva_test::logOf;

namespace {

using ContextConfigure = norva_test::ContextTest;

// Both files ask for outputs, so finding them off at the end shows that preconfiguration clears
// them and not that they were never requested.
TEST_F(ContextConfigure, TwoSetupFilesLaterTagWinsAndOutputsEndOff) {
    useScene(320, 240);
    const std::string a =
        writeFile("a.txt", "BLC_SYS_BLACK 10\nOUT_ENC NV12\nOUT_DISP RGB888_24\nBLC_SENSOR_BLACK 4 4 4 4\n");
    const std::string b = writeFile("b.txt", "BLC_SYS_BLACK 20\nOUT_DE BAYER_RGGB_10\n");
    // Files are joined by a colon and applied from left to right: BLC_SYS_BLACK is 10 after a.txt
    // and 20 after b.txt.
    setupFiles(0, a + ":" + b);
    ASSERT_TRUE(preconfigureMain()) << log;
    EXPECT_EQ(main->iContext, 0);
    EXPECT_EQ(main->pParam, param.get());
    // Fatal, because the lines below read through pCamera.
    ASSERT_NE(dynamic_cast<DGCamera *>(main->pCamera), nullptr);
    EXPECT_EQ(main->pCamera->state, Camera::CAM_PROGRAMMED) << "shots added, but no buffer while every output is off";
    EXPECT_TRUE(main->isCameraConfigured());
    EXPECT_FALSE(main->isBuffersAllocated()) << "no output is on after preconfiguration";
    const Pipeline &p = *main->pCamera->getPipeline();
    const ModuleBLC *blc = static_cast<const ModuleBLC *>(p.getModule(STP_BLC));
    EXPECT_EQ(blc->ui32SystemBlack, 20u) << "the later file wins";
    EXPECT_EQ(blc->aSensorBlack[0], 4) << "the earlier file's other tags stay";
    const ModuleOUT *out = static_cast<const ModuleOUT *>(p.getModule(STP_OUT));
    EXPECT_EQ(out->encoderType, PXL_NONE);
    EXPECT_EQ(out->displayType, PXL_NONE);
    EXPECT_EQ(out->dataExtractionType, PXL_NONE);
    EXPECT_TRUE(contains(log, "gasket 0 uses Int. Datagen 0\n")) << log;
    std::list<BufferFormat> formats;
    // True with an empty list means a camera without active outputs; a context without a camera
    // returns false instead.
    EXPECT_TRUE(main->getOutputFormats(formats));
    EXPECT_TRUE(formats.empty());
    EXPECT_EQ(main->getMaxImageWidth(), 320u);
    EXPECT_EQ(main->getMaxImageHeight(), 240u);
    EXPECT_TRUE(main->stopCapture()) << "a camera that does not capture stops without complaint";
}

// A context is configured once. The second call asks for index 1, yet the message names context 0,
// the one already held, and both the camera and the index stay as they were.
TEST_F(ContextConfigure, SecondConfigurationIsRefused) {
    defaultParams();
    ASSERT_TRUE(preconfigureMain()) << log;
    Camera *first = main->pCamera;
    const std::string e = logOf([&] { EXPECT_FALSE(main->preconfigure(*param, 1)); });
    EXPECT_TRUE(contains(e, "camera already configured for context 0\n")) << e;
    EXPECT_EQ(main->pCamera, first);
    EXPECT_EQ(main->iContext, 0);
}

TEST_F(ContextConfigure, EmptyTokensBetweenColonsAreSkipped) {
    useScene(320, 240);
    const std::string a = writeFile("a.txt", "BLC_SYS_BLACK 12\n");
    // Split at the colons this gives an empty token, the path and two more empty ones; only the
    // path may be opened as a file.
    setupFiles(0, ":" + a + "::");
    ASSERT_TRUE(preconfigureMain()) << log;
    EXPECT_EQ(static_cast<const ModuleBLC *>(main->pCamera->getPipeline()->getModule(STP_BLC))->ui32SystemBlack, 12u);
}

// The camera is created before the second file is found missing, so a non-null pCamera does not
// prove that configuration succeeded; isCameraConfigured() does.
TEST_F(ContextConfigure, MissingSecondFileFailsAndKeepsTheCamera) {
    useScene(320, 240);
    const std::string a = writeFile("a.txt", "BLC_SYS_BLACK 10\n");
    const std::string missing = dir + "/missing.txt";
    setupFiles(0, a + ":" + missing);
    EXPECT_FALSE(preconfigureMain());
    EXPECT_TRUE(contains(log, "failed to parse parameter file: " + missing + "\n")) << log;
    EXPECT_NE(main->pCamera, nullptr) << "the camera created before stays with the context";
    EXPECT_FALSE(main->isCameraConfigured());
}

// A sensor name and whether it selects the data generator. When it does not, configuration has to
// fail, as no sensor of that name is registered in this fixture.
struct NameCase {
    const char *name; /**< null: no name at all */
    bool dataGenerator;
};

// Streaming a null character pointer is undefined, so the null name is printed as a word.
void PrintTo(const NameCase &c, std::ostream *os) { *os << (c.name != nullptr ? c.name : "(null)"); }

// ContextTest already derives from testing::Test, so only the parameter interface is added;
// TestWithParam would bring in that base a second time.
class SensorNames : public norva_test::ContextTest, public testing::WithParamInterface<NameCase> {};

// The given name has to be a beginning of "DOR Idazida", not the other way round: "DOR" matches,
// while "DOR Idazida1" is one character too long and "DOR X" differs at its fifth.
TEST_P(SensorNames, DataGeneratorByPrefix) {
    const NameCase &c = GetParam();
    defaultParams();
    TEST_PARAM::setString(param->sensorName[0], c.name);
    // The count is raised only when there is a name, so the null case keeps the default number of
    // sensors.
    if (c.name != nullptr)
        param->nSensors = 1;
    const bool ok = preconfigureMain();
    EXPECT_EQ(ok, c.dataGenerator) << log;
    if (c.dataGenerator) {
        EXPECT_NE(dynamic_cast<DGCamera *>(main->pCamera), nullptr);
    } else {
        // Two messages are expected, one for the attempt with the sensor name and one for the
        // context as a whole.
        EXPECT_TRUE(contains(log, "failed to create camera with sensor for context 0\n")) << log;
        EXPECT_TRUE(contains(log, "failed to create camera for context 0\n")) << log;
    }
}

INSTANTIATE_TEST_SUITE_P(TestContext, SensorNames,
                         testing::Values(NameCase{nullptr, true}, NameCase{"", true}, NameCase{"DOR", true},
                                         NameCase{"DOR Idazida", true}, NameCase{"DOR Idazida1", false},
                                         NameCase{"DOR X", false}),
                         [](const testing::TestParamInfo<NameCase> &i) {
                             std::string n = i.param.name == nullptr ? "Null" : std::string("N_") + i.param.name;
                             // Only letters, digits and underscores are allowed in a test name, so
                             // "DOR X" turns into N_DOR_X. The cast matters because isalnum is
                             // undefined for a negative char.
                             for (char &ch : n)
                                 ch = isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                             // The index keeps the names unique even if two inputs become the same
                             // after the replacement.
                             return n + std::to_string(i.index);
                         });

// The scene file holds 5 frames and the parameters ask for 10, so the cap comes down to 5; the
// buffer count and the blanking reach the generator as given.
TEST_F(ContextConfigure, FrameCapHeldToTheFile) {
    useScene(320, 240, 5);
    setupFiles(0, writeFile("setup.txt", "\n"));
    param->dgInputFrames[0] = 10;
    param->nBuffers[0] = 2;
    param->dgBlanking[0][0] = 120;
    param->dgBlanking[0][1] = 20;
    ASSERT_TRUE(preconfigureMain()) << log;
    EXPECT_TRUE(contains(log, "forcing IntDG0 maximum loaded frame to 5 as source image does not have more\n")) << log;
    SENSOR_HANDLE h = main->getSensor()->getHandle();
    // The results start at zero, so the values compared below can only come from the calls.
    QOR_UINT32 cap = 0, nBuffers = 0, hb = 0, vb = 0;
    EXPECT_EQ(IIFDG_ExtendedGetFrameCap(h, &cap), QOR_RES_OK);
    EXPECT_EQ(cap, 5u);
    EXPECT_EQ(IIFDG_ExtendedGetNbBuffers(h, &nBuffers), QOR_RES_OK);
    EXPECT_EQ(nBuffers, 2u);
    EXPECT_EQ(IIFDG_ExtendedGetBlanking(h, &hb, &vb), QOR_RES_OK);
    EXPECT_EQ(hb, 120u);
    EXPECT_EQ(vb, 20u);

    // The generator plays the file's five frames, then starts again at the first.
    BufferFormat nv12;
    nv12.format = YUV_420_PL12_8;
    nv12.width = 320;
    nv12.height = 240;
    // Preconfiguration leaves the outputs off, and without an output there are no buffers to
    // capture into.
    ASSERT_TRUE(main->configureOutput(nv12, nullptr));
    Camera &c = *main->pCamera;
    ASSERT_EQ(c.startCapture(), QOR_RES_OK);
    std::vector<QOR_UINT32> next;
    // Seven shots go two past the end of the five-frame file, enough to see it start again. Each
    // shot is released before the next is enqueued, so the two buffers suffice.
    for (int i = 0; i < 7; i++) {
        ASSERT_EQ(c.enqueueShot(), QOR_RES_OK);
        Shot shot;
        ASSERT_EQ(c.acquireShot(shot, true), QOR_RES_OK);
        ASSERT_EQ(c.releaseShot(shot), QOR_RES_OK);
        // Read after the shot, the number is that of the frame to come: 1 after the first shot, 0
        // after the fifth, when the file is used up, then 1 and 2 again.
        next.push_back(IIFDG_ExtendedGetFrameNO(h));
    }
    EXPECT_EQ(next, (std::vector<QOR_UINT32>{1, 2, 3, 4, 0, 1, 2}));
    EXPECT_TRUE(main->stopCapture());
}

// The expected cap is not written down here but read from a reference camera that the context has
// not touched.
TEST_F(ContextConfigure, FrameCapZeroKeepsTheGeneratorsOwn) {
    useScene(320, 240, 5);
    setupFiles(0, writeFile("setup.txt", "\n"));
    std::unique_ptr<DGCamera> reference;
    QOR_UINT32 own = 0;
    norva_test::stderrOf([&] {
        reference.reset(new DGCamera(0, param->dgInputFile[0], 0, true));
        IIFDG_ExtendedGetFrameCap(reference->getSensor()->getHandle(), &own);
        // The reference camera is gone before the context creates its own, so the two are never on
        // the device together.
        reference.reset();
    });
    param->dgInputFrames[0] = 0;
    ASSERT_TRUE(preconfigureMain()) << log;
    EXPECT_FALSE(contains(log, "forcing IntDG")) << log;
    // Starts at a value other than that of `own`, so two calls that both left their result alone
    // would not compare equal.
    QOR_UINT32 cap = 99;
    EXPECT_EQ(IIFDG_ExtendedGetFrameCap(main->getSensor()->getHandle(), &cap), QOR_RES_OK);
    EXPECT_EQ(cap, own);
}

// One way to break a working set of parameters, with the message that must appear in the log. The
// setup is a plain function pointer, so the lambdas in the table cannot capture anything.
struct RefusalCase {
    const char *name;
    void (*setup)(TEST_PARAM &);
    const char *message;
};

void PrintTo(const RefusalCase &c, std::ostream *os) { *os << c.name; }

class Refusals : public norva_test::ContextTest, public testing::WithParamInterface<RefusalCase> {};

// Each refusal ends the configuration; the context's destruction then gives back everything (SimTest's counters).
TEST_P(Refusals, FailCleanly) {
    // The defaults come first and the case then spoils one thing, so the refusal has a single
    // cause.
    defaultParams();
    GetParam().setup(*param);
    EXPECT_FALSE(preconfigureMain());
    EXPECT_TRUE(contains(log, GetParam().message)) << log;
}

INSTANTIATE_TEST_SUITE_P(
    TestContext, Refusals,
    testing::Values(RefusalCase{"NoSetupFile", [](TEST_PARAM &p) { TEST_PARAM::setString(p.setupFiles[0], nullptr); },
                                "Illegal set of parameters for context 0\n"},
                    RefusalCase{"TooManyBuffers", [](TEST_PARAM &p) { p.nBuffers[0] = 100000; },
                                "number of buffers 100000 for context 0 is above the supported 32\n"},
                    RefusalCase{"MissingScene",
                                [](TEST_PARAM &p) { TEST_PARAM::setString(p.dgInputFile[0], "/nonexistent.nrv"); },
                                "failed to create camera with data generator for context 0\n"},
                    RefusalCase{"UnknownSensor",
                                [](TEST_PARAM &p) {
                                    // The name is given together with the sensor count, as in the
                                    // name tests above; the name alone would leave the count at
                                    // its default.
                                    p.nSensors = 1;
                                    TEST_PARAM::setString(p.sensorName[0], "NO_SUCH_SENSOR");
                                },
                                "failed to create camera for context 0\n"},
                    RefusalCase{"MissingSetupFile",
                                [](TEST_PARAM &p) { TEST_PARAM::setString(p.setupFiles[0], "/nonexistent-setup.txt"); },
                                "failed to parse parameter file: /nonexistent-setup.txt\n"}),
    [](const testing::TestParamInfo<RefusalCase> &i) { return std::string(i.param.name); });

// An HDR output the hardware lacks is no reason to refuse: configuration succeeds, the output is
// set to none and the log says so.
TEST_F(ContextConfigure, HardwareWithoutHdrExtractionTurnsItOff) {
    useScene(320, 240);
    setupFiles(0, writeFile("setup.txt", "OUT_DE_HDF BGR101010_32\n"));
    // Clears this one capability and leaves the others as the device reports them. It is done
    // before the camera connects to the device.
    norva_sim::IspDevice().description.sHWInfo.eFunctionalities &= ~static_cast<QOR_UINT32>(CI_INFO_SUPPORTED_HDR_EXT);
    ASSERT_TRUE(preconfigureMain()) << log;
    EXPECT_TRUE(contains(log, "current HW 2.7 does not support HDR extraction - output forced to NONE\n")) << log;
    EXPECT_EQ(static_cast<const ModuleOUT *>(main->pCamera->getPipeline()->getModule(STP_OUT))->hdrExtractionType,
              PXL_NONE);
}

TEST_F(ContextConfigure, SlaveBorrowsTheMainInput) {
    defaultParams();
    setupFiles(1, param->setupFiles[0]);
    // Puts context 1 on gasket 0, the one the main context reads; this is what makes the slave
    // borrow the input instead of opening its own.
    param->imager[1] = 0;
    ASSERT_TRUE(preconfigureMain()) << log;
    ASSERT_TRUE(preconfigureSlave()) << log;
    EXPECT_EQ(slave->iContext, 1);
    ASSERT_NE(dynamic_cast<DGCamera *>(slave->pCamera), nullptr);
    // The slave's camera uses the main context's sensor without owning it, so the main context has
    // to outlive the slave.
    EXPECT_FALSE(slave->pCamera->ownsSensor());
    EXPECT_EQ(slave->getSensor(), main->getSensor());
    EXPECT_TRUE(slave->isCameraConfigured());
    // The slave joins exactly the main context's white-balance, tone-mapping, denoise, light-based and lens-shading
    // controls; exposure and focus stay the main context's own.
    EXPECT_EQ(slave->sharedControls.size(), 5u);
    for (ControlID id : {CTRL_AWB, CTRL_AE, CTRL_AF, CTRL_TNM, CTRL_DNS, CTRL_LBC, CTRL_LSH}) {
        ControlModule *c = main->pCamera->getControlModule(id);
        ASSERT_NE(c, nullptr) << "control " << id;
        // Exposure and focus act on the one sensor both contexts share, and they are the two
        // controls the slave stays out of; the other five take its pipeline.
        const bool shared = id != CTRL_AE && id != CTRL_AF;
        EXPECT_EQ(slave->sharedControls.count(c), shared ? 1u : 0u) << "control " << id;
        EXPECT_EQ(c->hasPipeline(slave->pCamera->getPipeline()), shared) << "control " << id;
    }
    // Destroying the slave first, then the main context, returns every platform counter to zero (TearDown).
}

// Paced, a frame of the data generator reaches both contexts on its gasket whichever context's shot was enqueued
// first and whatever frame slot passed between the two enqueues: the main context's enqueue sends the frame, and it
// waits on the gasket until the slave's shot is there too.
TEST_F(ContextConfigure, PacedGeneratorFrameReachesMainAndSlaveInEitherOrder) {
    defaultParams();
    setupFiles(1, param->setupFiles[0]);
    // With the slave on gasket 0 as well, one generator frame has to serve both contexts.
    param->imager[1] = 0;
    ASSERT_TRUE(preconfigureMain()) << log;
    ASSERT_TRUE(preconfigureSlave()) << log;
    BufferFormat nv12;
    nv12.format = YUV_420_PL12_8;
    nv12.width = 320;
    nv12.height = 240;
    ASSERT_TRUE(main->configureOutput(nv12, nullptr));
    ASSERT_TRUE(slave->configureOutput(nv12, nullptr));
    // One second is 1000000000 ns; divided by 20 frames this gives 50000000 ns for each frame
    // slot.
    constexpr uint64_t kFrameNs = 50000000; // 20 frames per second
    // Time passes only when the test advances the clock, so the outcome does not depend on how
    // fast the machine runs.
    norva_sim::SetManualPacedClock(true);
    norva_sim::SetPacedFrameRate(20.0);
    Camera &m = *main->pCamera, &s = *slave->pCamera;
    ASSERT_EQ(m.startCapture(), QOR_RES_OK);
    ASSERT_EQ(s.startCapture(), QOR_RES_OK);
    // The two passes swap the order of the enqueues on the same running cameras; the slave's first
    // enqueue in the second pass must not take a frame of its own.
    for (const bool mainFirst : {true, false}) {
        SCOPED_TRACE(mainFirst ? "main enqueued first" : "slave enqueued first");
        ASSERT_EQ((mainFirst ? m : s).enqueueShot(), QOR_RES_OK);
        // One and a half slots, 75 ms, so that a whole slot goes by between the two enqueues and
        // the clock stops in the middle of the next, away from a boundary.
        norva_sim::AdvancePacedClock(kFrameNs + kFrameNs / 2); // a frame slot passes before the other enqueue
        ASSERT_EQ((mainFirst ? s : m).enqueueShot(), QOR_RES_OK);
        norva_sim::AdvancePacedClock(kFrameNs);
        Shot mainShot, slaveShot;
        ASSERT_EQ(m.acquireShot(mainShot, false), QOR_RES_OK);
        ASSERT_EQ(s.acquireShot(slaveShot, false), QOR_RES_OK) << "the slave waits for a frame no one sends";
        // Equal interrupt times show that both shots hold the same frame and not two frames in a
        // row.
        EXPECT_EQ(mainShot.metadata.timestamps.ui64InterruptSysTime,
                  slaveShot.metadata.timestamps.ui64InterruptSysTime);
        ASSERT_EQ(m.releaseShot(mainShot), QOR_RES_OK);
        ASSERT_EQ(s.releaseShot(slaveShot), QOR_RES_OK);
    }
    // The slave stops first, while the main context that feeds it is still capturing.
    EXPECT_TRUE(slave->stopCapture());
    EXPECT_TRUE(main->stopCapture());
    // The frame rate and the clock belong to the simulator, not to a context, so they are put back
    // for the tests that follow in this process.
    norva_sim::SetPacedFrameRate(0);
    norva_sim::SetManualPacedClock(false);
}

// The slave takes the index the main context left free: with the main on 1 it becomes 0, where the
// other tests have it on 1.
TEST_F(ContextConfigure, SlaveOnMainContextOne) {
    defaultParams();
    setupFiles(1, param->setupFiles[0]);
    param->imager[1] = 0;
    ASSERT_TRUE(preconfigureMain(1)) << log;
    ASSERT_TRUE(preconfigureSlave()) << log;
    EXPECT_EQ(slave->iContext, 0);
}

// Three refusals in turn: a main context without a camera, a context index the main already holds,
// and a separate gasket without input.
TEST_F(ContextConfigure, SlaveRules) {
    defaultParams();
    slave.reset(new TestContext());
    // This context was never configured, so its index is still -1, the number the message shows.
    TestContext unconfigured;
    std::string e = logOf([&] { EXPECT_FALSE(slave->configure(*param, 1, nullptr, &unconfigured)); });
    EXPECT_TRUE(contains(e, "camera not configured for main context -1\n")) << e;

    ASSERT_TRUE(preconfigureMain()) << log;
    // Each attempt starts with a new context, so nothing left by the previous refusal can cause
    // the next.
    slave.reset(new TestContext());
    e = logOf([&] { EXPECT_FALSE(slave->configure(*param, 0, nullptr, main.get())); });
    EXPECT_TRUE(contains(e, "camera already configured for context 0\n")) << e;
    // The clash of indices is found before a camera is created.
    EXPECT_EQ(slave->pCamera, nullptr);

    // A slave on another gasket has its own input, and needs one.
    slave.reset(new TestContext());
    setupFiles(1, param->setupFiles[0]);
    // preconfigureSlave() receives only the main context, so this change reaches it through
    // main->pParam, which points to the same parameters even though the main context is already
    // configured.
    param->imager[1] = 1;
    e = logOf([&] { EXPECT_FALSE(slave->preconfigureSlave(*main)); });
    EXPECT_TRUE(contains(e, "skip context 1 because its attached gasket 1 has no input file\n")) << e;
}

// A context that never had a camera has nothing to stop, so stopCapture() succeeds; the sizes are
// 0, and both format queries return false, unlike the empty but successful answer of a configured
// context.
TEST_F(ContextConfigure, ContextWithoutCameraDestroysQuietly) {
    TestContext c;
    EXPECT_EQ(c.getSensor(), nullptr);
    EXPECT_FALSE(c.isCameraConfigured());
    EXPECT_FALSE(c.isBuffersAllocated());
    EXPECT_TRUE(c.stopCapture());
    EXPECT_EQ(c.getMaxImageWidth(), 0u);
    std::list<BufferFormat> formats;
    EXPECT_FALSE(c.getOutputFormats(formats));
    EXPECT_FALSE(c.getSupportedOutputFormats(formats));
}

/** A capture context on the OV4689 of the simulated board, registered under its driver's name. */
class ContextOnSensor : public norva_test::BoardTest {
protected:
    // The base class prepares the board first, then the wiring is written and the sensor model
    // attached, so the sensor is in place before a test creates its context.
    void SetUp() override {
        BoardTest::SetUp();
        WriteBoard(norva_test::BoardWiring{});
        model = norva_sim::AttachOv4689(norva_sim::SensorWiring{});
        // mkdtemp writes the chosen name over the six X characters, so it needs an array it may
        // change and not a string literal.
        char pattern[] = "/tmp/norva-context-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
    }
    // Reverse order of the set-up: the context closes its camera while the sensor model and the
    // board still exist, then the model goes, then the folder, and the base class comes last.
    void TearDown() override {
        norva_test::stderrOf([&] { context.reset(); });
        model.reset();
        std::system(("rm -rf '" + dir + "'").c_str());
        BoardTest::TearDown();
    }
    std::string dir;
    std::shared_ptr<norva_sim::Ov4689Model> model;
    std::unique_ptr<TestContext> context;
};

TEST_F(ContextOnSensor, RegisteredNameGivesASensorCamera) {
    TEST_PARAM param;
    const std::string setup = dir + "/setup.txt";
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // context reads it.
    std::ofstream(setup) << "\n";
    TEST_PARAM::setString(param.setupFiles[0], setup.c_str());
    TEST_PARAM::setString(param.sensorName[0], "OV4689_0");
    param.nSensors = 1;
    // The mode decides the image size: the 1344 x 760 checked below is that of mode 3.
    param.sensorMode[0] = 3;
    param.bNoWrite = true;
    // The generator also claims gasket 0: its extras are not applied to a sensor driver's handle.
    param.gasketUsesIntDG[0] = true;
    param.gasketIntDG[0] = 0;
    context.reset(new TestContext());
    bool ok = false;
    const std::string log = logOf([&] { ok = context->preconfigure(param, 0); });
    ASSERT_TRUE(ok) << log;
    // A null cast means that the camera is not the data generator's, although the parameters also
    // assign a generator to the gasket.
    EXPECT_EQ(dynamic_cast<DGCamera *>(context->pCamera), nullptr);
    EXPECT_TRUE(context->pCamera->ownsSensor());
    EXPECT_EQ(context->getMaxImageWidth(), 1344u);
    EXPECT_EQ(context->getMaxImageHeight(), 760u);
    EXPECT_TRUE(contains(log, "gasket 0 uses Int. Datagen but context 0 drives a sensor")) << log;
}

} // namespace

namespace {

/** A control that does nothing, registered on the main camera under its identifier. */
template <ISPC::ControlID ID> class IdleControl : public ISPC::ControlModuleBase<ID> {
public:
    // The identifier is a template argument, so one class can stand in for each of the seven
    // controls the test below registers.
    IdleControl() : ISPC::ControlModuleBase<ID>("IDLE") {}
    QOR_RESULT load(const ISPC::ParameterList &) override { return QOR_RES_OK; }
    QOR_RESULT save(ISPC::ParameterList &, ISPC::ModuleBase::SaveType) const override { return QOR_RES_OK; }
    QOR_RESULT update(const ISPC::Metadata &) override { return QOR_RES_OK; }
    QOR_RESULT configureStatistics() override { return QOR_RES_OK; }
    // Reports convergence at once, so nothing has to wait for a control that does no work.
    bool hasConverged() const override { return true; }

protected:
    QOR_RESULT programCorrection() override { return QOR_RES_OK; }
};

// A slave joins exactly the white-balance, tone-mapping, denoise, light-based and lens-shading controls of the
// main context, and leaves them when it is destroyed.
TEST_F(ContextConfigure, SlaveJoinsTheSharedControlsAndLeavesThem) {
    defaultParams();
    setupFiles(1, param->setupFiles[0]);
    param->imager[1] = 0;
    // The order matters: the idle controls are registered after the main context exists and before
    // the slave is configured, because the slave joins the controls it finds on the main camera at
    // that moment.
    ASSERT_TRUE(preconfigureMain()) << log;
    Camera &mainCamera = *main->pCamera;
    ControlModule *controls[] = {new IdleControl<CTRL_AWB>(), new IdleControl<CTRL_AE>(),  new IdleControl<CTRL_AF>(),
                                 new IdleControl<CTRL_TNM>(), new IdleControl<CTRL_DNS>(), new IdleControl<CTRL_LBC>(),
                                 new IdleControl<CTRL_LSH>()};
    // The main camera already has controls under these identifiers; the new ones take their place,
    // as the slave's set must contain these very pointers.
    for (ControlModule *c : controls)
        ASSERT_EQ(mainCamera.registerControlModule(c), QOR_RES_OK);
    ASSERT_TRUE(preconfigureSlave()) << log;
    // Valid only until the slave is destroyed; the checks after that use the main camera's
    // pipeline alone.
    const Pipeline *slavePipeline = slave->pCamera->getPipeline();
    EXPECT_EQ(slave->sharedControls.size(), 5u);
    for (ControlModule *c : controls) {
        const bool shared = c->getModuleID() != CTRL_AE && c->getModuleID() != CTRL_AF;
        EXPECT_EQ(c->hasPipeline(slavePipeline), shared) << "control " << c->getModuleID();
        EXPECT_EQ(slave->sharedControls.count(c), shared ? 1u : 0u);
        // Joining adds the slave's pipeline to a shared control and does not replace the main one.
        EXPECT_TRUE(c->hasPipeline(mainCamera.getPipeline()));
    }
    // The slave goes while the main camera and the controls live on. Its destruction has to take
    // its pipeline out of the five shared controls, or they would keep a pointer to a pipeline
    // that is gone.
    norva_test::stderrOf([&] { slave.reset(); });
    for (ControlModule *c : controls) {
        // The shared controls fall from two pipelines to one; exposure and focus had one
        // throughout. What remains is the main camera's.
        EXPECT_EQ(c->getPipelines().size(), 1u) << "control " << c->getModuleID();
        EXPECT_TRUE(c->hasPipeline(mainCamera.getPipeline()));
    }
}

} // namespace
