// The pipeline's module registry: ownership, and the orders in which it loads and sets up its
// modules; the geometry summary it gives the modules.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ispc/ModuleBLC.h"
#include "ispc/ModuleOUT.h"
#include "ispc/Pipeline.h"
#include "support/test_sensor.h"
#include "support/output_capture.h"

using norva_test::contains;
using norva_test::stderrOf;

using namespace ISPC;
using norva_test::TestRig;

namespace {

/** What the recording modules did, in order: "setup 28", "load 0", "delete 6"... */
std::vector<std::string> gModuleCalls;

/** A setup module of any identifier that records its calls and fails when told to. */
class Recorder : public SetupModule {
public:
    Recorder(SetupID id, modulePriority prio = NORMAL) : SetupModule("TEST_REC", prio), id(id) {}
    // Recording the deletion is how the tests see ownership, because only the pipeline deletes a
    // registered recorder.
    ~Recorder() override { gModuleCalls.push_back("delete " + std::to_string(id)); }
    SetupID getModuleID() const override { return id; }
    QOR_RESULT load(const ParameterList &) override { return record("load", loadResult); }
    // The interface makes save const while record is not, hence the cast. The object itself is not
    // altered, since record only appends to the global list.
    QOR_RESULT save(ParameterList &, SaveType) const override {
        return const_cast<Recorder *>(this)->record("save", saveResult);
    }
    // The set-up flag is raised on success only. A recorder told to fail therefore still counts as
    // not set up.
    QOR_RESULT setup() override {
        const QOR_RESULT ret = record("setup", setupResult);
        if (ret == QOR_RES_OK)
            setupFlag = true;
        return ret;
    }
    // The call is logged before the result is handed back, so a failing module still appears, as
    // the last entry of a run that stops on it.
    QOR_RESULT record(const char *what, QOR_RESULT ret) {
        gModuleCalls.push_back(std::string(what) + " " + std::to_string(id));
        return ret;
    }

    SetupID id;
    QOR_RESULT loadResult = QOR_RES_OK;
    QOR_RESULT saveResult = QOR_RES_OK;
    QOR_RESULT setupResult = QOR_RES_OK;
};

// Builds the expected record for one operation: calls("setup", {28, 0}) gives "setup 28", "setup
// 0".
std::vector<std::string> calls(const char *what, std::initializer_list<int> ids) {
    std::vector<std::string> v;
    for (int id : ids)
        v.push_back(std::string(what) + " " + std::to_string(id));
    return v;
}

/** A pipeline holding recorders of the given identifiers, registered in that order. */
class Registry : public testing::Test {
protected:
    // The rig of a previous test deletes its recorders after that test's body, which leaves
    // "delete" entries in the global list. They have to go before the next test compares it.
    void SetUp() override { gModuleCalls.clear(); }
    // Each recorder belongs to the pipeline once registered, so nothing is deleted here. A failed
    // ASSERT leaves this helper only, not the test that called it.
    void add(std::initializer_list<SetupID> ids) {
        for (SetupID id : ids) {
            Recorder *r = new Recorder(id);
            ASSERT_EQ(rig.pipeline->registerModule(r), QOR_RES_OK);
            EXPECT_EQ(r->getPipeline(), rig.pipeline.get());
        }
        gModuleCalls.clear();
    }
    // The cast holds only for identifiers registered as Recorder. For one that is not registered
    // getModule gives null, so the result must not be dereferenced then.
    Recorder *rec(SetupID id) { return static_cast<Recorder *>(rig.pipeline->getModule(id)); }

    TestRig rig;
};

} // namespace

TEST_F(Registry, LoadsAndSetsUpInTheirOrders) {
    // The registration order is 7, 28, 6, 0, 2, which matches none of the expected orders, so none
    // of them can come from the order of registration.
    add({STP_DNS, STP_OUT, STP_FOS, STP_IIF, STP_BLC});
    Pipeline &p = *rig.pipeline;
    const ParameterList l;
    // The lambdas capture nothing, which lets them convert to plain function pointers; the
    // pipeline and the parameters are passed in instead.
    const struct {
        const char *name;
        QOR_RESULT (*run)(Pipeline &, const ParameterList &);
        std::vector<std::string> expected;
    } cases[] = {
        {"reloadAll", [](Pipeline &q, const ParameterList &x) { return q.reloadAll(x); },
         calls("load", {0, 2, 6, 7, 28})},
        {"reloadAllGlobals", [](Pipeline &q, const ParameterList &x) { return q.reloadAllGlobals(x); },
         calls("load", {28, 0})},
        {"reloadAllModules", [](Pipeline &q, const ParameterList &x) { return q.reloadAllModules(x); },
         calls("load", {2, 6, 7})},
        {"setupAll", [](Pipeline &q, const ParameterList &) { return q.setupAll(); }, calls("setup", {28, 0, 2, 6, 7})},
        {"setupAllGlobals", [](Pipeline &q, const ParameterList &) { return q.setupAllGlobals(); },
         calls("setup", {28, 0})},
        {"setupByPriority(LOW)", [](Pipeline &q, const ParameterList &) { return q.setupByPriority(LOW); },
         calls("setup", {0, 2, 6, 7, 28})},
        {"saveAll",
         [](Pipeline &q, const ParameterList &) {
             ParameterList out;
             return q.saveAll(out, ModuleBase::SAVE_VAL);
         },
         calls("save", {0, 2, 6, 7, 28})},
    };
    for (const auto &c : cases) {
        gModuleCalls.clear();
        EXPECT_EQ(c.run(p, l), QOR_RES_OK) << c.name;
        EXPECT_EQ(gModuleCalls, c.expected) << c.name;
    }
}

TEST_F(Registry, FirstFailureStopsTheOrder) {
    add({STP_OUT, STP_IIF, STP_BLC, STP_FOS, STP_DNS});
    Pipeline &p = *rig.pipeline;
    // Both failures can be armed together because each operation has its own result: the load
    // failure of BLC does not disturb the set-up run that follows.
    rec(STP_FOS)->setupResult = QOR_RES_NOT_SUPPORTED;
    rec(STP_BLC)->loadResult = QOR_RES_INVALID_PARAM;
    std::string log = stderrOf([&] { EXPECT_EQ(p.setupAll(), QOR_RES_NOT_SUPPORTED); });
    // Set-up runs 28, 0, 2 and stops at 6, so DNS (7) is not reached. The caller gets the failing
    // module's own code.
    EXPECT_EQ(gModuleCalls, calls("setup", {28, 0, 2, 6}));
    EXPECT_TRUE(contains(log, "Error configuring module: 6=")) << log;
    EXPECT_TRUE(contains(log, "Failed to setup modules\n")) << log;

    gModuleCalls.clear();
    log = stderrOf([&] { EXPECT_EQ(p.reloadAll(ParameterList()), QOR_RES_INVALID_PARAM); });
    // Loading goes 0, then 2, which fails; 6, 7 and 28 are left alone.
    EXPECT_EQ(gModuleCalls, calls("load", {0, 2}));
    EXPECT_TRUE(contains(log, "Failed to load module: 2\n")) << log;

    rec(STP_OUT)->saveResult = QOR_RES_FAILED;
    ParameterList out;
    log = stderrOf([&] { EXPECT_EQ(p.saveAll(out, ModuleBase::SAVE_VAL), QOR_RES_FAILED); });
    EXPECT_TRUE(contains(log, "Failed to save module: 28=")) << log;
}

TEST_F(Registry, SetupAllWithoutTheImagerInterfaceStopsAfterTheOutput) {
    add({STP_OUT, STP_BLC});
    const std::string log = stderrOf([&] { EXPECT_EQ(rig.pipeline->setupAll(), QOR_RES_INVALID_PARAM); });
    // BLC is registered but not set up, because a missing global ends the run before the other
    // modules get their turn.
    EXPECT_EQ(gModuleCalls, calls("setup", {28}));
    EXPECT_TRUE(contains(log, "Module not found: id=0\n")) << log;
    EXPECT_TRUE(contains(log, "Failed to setup global module 1=module0\n")) << log;
    EXPECT_TRUE(contains(log, "Failed to setup global modules\n")) << log;
}

TEST_F(Registry, UnknownIdentifiers) {
    add({STP_OUT});
    Pipeline &p = *rig.pipeline;
    ParameterList l;
    const std::string log = stderrOf([&] {
        EXPECT_EQ(p.reloadModule(STP_CCM, l), QOR_RES_INVALID_PARAM);
        EXPECT_EQ(p.setupModule(STP_CCM), QOR_RES_INVALID_PARAM);
        EXPECT_EQ(p.saveModule(STP_CCM, l, ModuleBase::SAVE_VAL), QOR_RES_INVALID_PARAM);
        EXPECT_EQ(p.registerModule(nullptr), QOR_RES_INVALID_PARAM);
    });
    EXPECT_TRUE(contains(log, "Module not found: id=11\n")) << log;
    EXPECT_TRUE(contains(log, "Given module is NULL\n")) << log;
    EXPECT_EQ(p.getModule(STP_CCM), nullptr);
    // Neither the requests for an absent module nor the null registration touched the output
    // module that is registered.
    EXPECT_TRUE(gModuleCalls.empty());
}

TEST_F(Registry, SecondModuleOfAnIdentifierReplacesTheFirst) {
    add({STP_AWS});
    Recorder *second = new Recorder(STP_AWS);
    const std::string log = stderrOf([&] { EXPECT_EQ(rig.pipeline->registerModule(second), QOR_RES_OK); });
    EXPECT_TRUE(contains(log, "Module with id = 15 was previously registered\n")) << log;
    // A single deletion, and getModule returning the second object, show that the first one was
    // deleted and not the newcomer.
    EXPECT_EQ(gModuleCalls, std::vector<std::string>{"delete 15"});
    EXPECT_EQ(rig.pipeline->getModule(STP_AWS), second);
    EXPECT_EQ(std::distance(rig.pipeline->getModulesStart(), rig.pipeline->getModulesEnd()), 1);
    // Registering the registered object again keeps it.
    gModuleCalls.clear();
    // Replacing without comparing the pointers would delete the very object being registered and
    // leave a dangling entry.
    EXPECT_EQ(rig.pipeline->registerModule(second), QOR_RES_OK);
    EXPECT_TRUE(gModuleCalls.empty());
    EXPECT_EQ(rig.pipeline->getModule(STP_AWS), second);
    rig.pipeline->clearModules();
    EXPECT_EQ(gModuleCalls, std::vector<std::string>{"delete 15"});
    EXPECT_EQ(rig.pipeline->getModulesStart(), rig.pipeline->getModulesEnd());
}

TEST_F(Registry, PriorityPendingAndRequestedSetUps) {
    Pipeline &p = *rig.pipeline;
    ASSERT_EQ(p.registerModule(new Recorder(STP_MIE, LOW)), QOR_RES_OK);
    ASSERT_EQ(p.registerModule(new Recorder(STP_BLC, HIGH)), QOR_RES_OK);
    ASSERT_EQ(p.registerModule(new Recorder(STP_TNM, NORMAL)), QOR_RES_OK);
    gModuleCalls.clear();
    EXPECT_EQ(p.setupByPriority(HIGH), QOR_RES_OK);
    EXPECT_EQ(gModuleCalls, calls("setup", {2}));
    gModuleCalls.clear();
    // BLC is skipped because its set-up flag is already raised. MIE (18, LOW) precedes TNM (20,
    // NORMAL), so the identifier decides the order and not the priority.
    EXPECT_EQ(p.setupPending(), QOR_RES_OK);
    EXPECT_EQ(gModuleCalls, calls("setup", {18, 20}));

    gModuleCalls.clear();
    // Having been set up is not a request: with no requestUpdate call there is nothing to do.
    EXPECT_EQ(p.setupRequested(), QOR_RES_OK);
    EXPECT_TRUE(gModuleCalls.empty());
    // TNM asks first, but BLC is set up first, since requests are served by ascending identifier
    // and not in the order they were made.
    rec(STP_TNM)->requestUpdate();
    rec(STP_BLC)->requestUpdate();
    EXPECT_EQ(p.setupRequested(), QOR_RES_OK);
    EXPECT_EQ(gModuleCalls, calls("setup", {2, 20}));
    EXPECT_FALSE(rec(STP_TNM)->isUpdateRequested());
    EXPECT_FALSE(rec(STP_TNM)->isSetup()); // clearFlags clears both
    EXPECT_TRUE(rec(STP_MIE)->isSetup());

    // A failing requested set-up stops there and keeps its request.
    rec(STP_BLC)->setupResult = QOR_RES_FAILED;
    rec(STP_BLC)->requestUpdate();
    rec(STP_TNM)->requestUpdate();
    gModuleCalls.clear();
    const std::string log = stderrOf([&] { EXPECT_EQ(p.setupRequested(), QOR_RES_FAILED); });
    EXPECT_EQ(gModuleCalls, calls("setup", {2}));
    EXPECT_TRUE(rec(STP_BLC)->isUpdateRequested());
    EXPECT_TRUE(contains(log, "Failed to configure module: 2\n")) << log;
}

TEST_F(Registry, DestructionDeletesEveryModule) {
    {
        // The inner block ends this rig's life before the check below; the fixture's own rig lives
        // until the test body is over.
        TestRig other;
        ASSERT_EQ(other.pipeline->registerModule(new Recorder(STP_OUT)), QOR_RES_OK);
        ASSERT_EQ(other.pipeline->registerModule(new Recorder(STP_IIF)), QOR_RES_OK);
    }
    // The parentheses keep the macro from splitting the initializer list at its comma. Deletion
    // follows the identifiers, although 28 was registered first.
    EXPECT_EQ(gModuleCalls, (std::vector<std::string>{"delete 0", "delete 28"}));
}

/* Global setup */

TEST(GlobalSetup, SummaryTable) {
    const struct {
        const char *name;
        bool withOut, withBlc;
        ePxlFormat deType;
        CI_INOUT_POINTS dePoint;
        QOR_RESULT result;
        // Without an output module the display width is 0xFFFFFFFF and the black level stays 64
        // even though a BLC module holding 77 is registered. A missing BLC module alone also gives
        // 64, but the result is still OK.
        QOR_UINT32 dispWidth, systemBlack;
        const char *log;
    } cases[] = {
        {"display scaler output", true, true, PXL_NONE, CI_INOUT_NONE, QOR_RES_OK, 1280, 77, ""},
        {"extracted Bayer data", true, true, BAYER_RGGB_10, CI_INOUT_BLACK_LEVEL, QOR_RES_OK, 1920, 77, ""},
        {"no black-level module", true, false, PXL_NONE, CI_INOUT_NONE, QOR_RES_OK, 1280, 64,
         "Pipeline has no registered ModuleBLC\n"},
        {"no output module", false, true, PXL_NONE, CI_INOUT_NONE, QOR_RES_UNAVAILABLE, 0xFFFFFFFF, 64,
         "Pipeline has no registered ModuleOUT!\n"},
    };
    for (const auto &c : cases) {
        // A fresh rig for each case keeps modules from carrying over into the next one.
        TestRig rig(1920, 1080, MOSAIC_GBRG, 0x1F, [](norva_test::TestSensor &s) {
            s.setProgrammedGain(2.5);
            s.uiWellDepth = 6000;
        });
        if (c.withOut) {
            ModuleOUT *out = new ModuleOUT();
            out->dataExtractionType = c.deType;
            out->dataExtractionPoint = c.dePoint;
            rig.pipeline->registerModule(out);
        }
        if (c.withBlc) {
            ModuleBLC *blc = new ModuleBLC();
            blc->ui32SystemBlack = 77;
            rig.pipeline->registerModule(blc);
        }
        // The widths all differ (1280 display, 640 encoder, 1920 sensor), so a value taken from
        // the wrong source shows up.
        rig.mc().sDSC.aOutputSize[0] = 1280;
        rig.mc().sDSC.aOutputSize[1] = 720;
        rig.mc().sESC.aOutputSize[0] = 640;
        // No case expects FAILED, so a result that was never written is noticed.
        QOR_RESULT ret = QOR_RES_FAILED;
        Global_Setup g;
        const std::string log = stderrOf([&] { g = rig.pipeline->getGlobalSetup(&ret); });
        EXPECT_EQ(ret, c.result) << c.name;
        EXPECT_EQ(g.ui32DispWidth, c.dispWidth) << c.name;
        EXPECT_EQ(g.ui32SystemBlack, c.systemBlack) << c.name;
        EXPECT_EQ(g.ui32EncWidth, 640u) << c.name;
        EXPECT_EQ(g.ui32ImageWidth, 1920u) << c.name;
        EXPECT_EQ(g.CFA_WIDTH, 2u);
        EXPECT_EQ(g.fSensor_gain, 2.5);
        EXPECT_EQ(g.eSensor_bayer_format, MOSAIC_GBRG);
        EXPECT_EQ(g.ui32Sensor_well_depth, 6000u);
        // A case without a message demands silence. That needs an exact comparison, as a search
        // for nothing would succeed in whatever was printed.
        if (*c.log == '\0') {
            EXPECT_EQ(log, "") << c.name;
        } else {
            EXPECT_TRUE(contains(log, c.log)) << c.name << log;
        }
    }
}

TEST(GlobalSetup, WithoutSensor) {
    TestRig rig;
    rig.pipeline->setSensor(nullptr);
    QOR_RESULT ret = QOR_RES_OK;
    Global_Setup g;
    const std::string log = stderrOf([&] { g = rig.pipeline->getGlobalSetup(&ret); });
    EXPECT_EQ(ret, QOR_RES_UNAVAILABLE);
    EXPECT_TRUE(contains(log, "Pipeline does not have a sensor!\n")) << log;
    // The colour filter size and the frame bound still have defined values when there is no sensor
    // to ask.
    EXPECT_EQ(g.CFA_HEIGHT, 2u);
    EXPECT_EQ(g.ui32FrameBoundX, 0u);
    stderrOf([&] { rig.pipeline->getGlobalSetup(); }); // the result pointer is optional
}
