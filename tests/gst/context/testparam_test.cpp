// The capture parameter set: parameter files with their results, fields and checks; the usage text and the summary
// against goldens; files the registry cannot take; a failed load followed by a good one.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>

#include "norvacommon/userlog.h"
#include "support/output_capture.h"
#include "testparam.h"

using norva_test::contains;

namespace {

// Reads byte for byte, so a golden comparison also covers blank lines and the final newline. A
// path that cannot be opened gives an empty string, not an error.
std::string readFile(const std::string &path) {
    std::ifstream f(path);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

/** A parameter file in a temporary folder, loaded the way the element loads it. */
class ParamFile : public testing::Test {
protected:
    // gtest builds a fresh fixture for each test, so each gets its own folder and cases can run
    // side by side. The ASSERT ends the setup and gtest then skips the test body, so nothing is
    // loaded from an unset folder.
    void SetUp() override {
        // A writable array, not a pointer to a literal: mkdtemp replaces the six X in place, and
        // the result is copied into dir before the array goes out of scope.
        char pattern[] = "/tmp/norva-testparam-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
    }
    void TearDown() override { std::system(("rm -rf '" + dir + "'").c_str()); }

    /** Writes the text as the parameter file and loads it; the result, and what went to stdout and stderr. */
    int load(TEST_PARAM &param, const std::string &text) {
        const std::string path = dir + "/params.txt";
        // The unnamed stream is destroyed at the end of this statement, which flushes and closes
        // the file before the load opens it. Opening also truncates, so a second load in one test
        // sees only its own text.
        std::ofstream(path) << text;
        // argv takes pointers to mutable characters, so the path and both literals are copied into
        // local storage that outlives the call.
        std::string file = path;
        char empty[] = "", source[] = "-source";
        char *argv[] = {empty, source, &file[0]};
        int ret = -1;
        // gtest allows one capture per stream at a time; both are ended below before anything can
        // return, so load() can be called repeatedly in one test.
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        // Cleared here so that text left by an earlier load cannot be taken for a failure of this
        // one.
        failure.clear();
        ret = param.load_parameters(3, argv, &failure);
        // Pushes out what stdio still buffers while the descriptors are redirected, so it lands in
        // this capture and not in the test's own output.
        fflush(stdout);
        fflush(stderr);
        out = testing::internal::GetCapturedStdout();
        err = testing::internal::GetCapturedStderr();
        return ret;
    }

    std::string dir;
    // Like err and failure, this describes the latest load only; a test that loads twice must
    // check the first one's text before the second call.
    std::string out;
    std::string err;
    std::string failure; // what the load said of its failure
};

// One row: the file's text and what loading it must give. The name becomes part of the test's
// name, so it must be unique and hold only letters, digits or underscores.
struct FileCase {
    const char *name;
    const char *text;
    int result;
    const char *message;                            /**< expected on stderr; empty: none checked */
    std::function<void(const TEST_PARAM &)> fields; /**< null: not checked */
};

// Found by gtest through the argument's type; without it a failing case would be shown as a dump
// of the struct's bytes.
void PrintTo(const FileCase &c, std::ostream *os) { *os << c.name; }

// WithParamInterface adds only the parameter. TestWithParam would bring in a second testing::Test
// base beside the one from ParamFile.
class ParameterFiles : public ParamFile, public testing::WithParamInterface<FileCase> {};

TEST_P(ParameterFiles, LoadAsTheFileSays) {
    const FileCase &c = GetParam();
    TEST_PARAM param;
    EXPECT_EQ(load(param, c.text), c.result) << err;
    // Checked whatever the result: rows such as UnknownTokenReported and BlankingWithOneValue load
    // with 0 and still warn on stderr.
    if (c.message[0] != '\0') {
        EXPECT_TRUE(contains(err, c.message)) << err;
    }
    if (c.result != 0) {
        EXPECT_TRUE(contains(out, "usage()")) << "the usage is printed on failure";
    }
    // Ties the failure text to the result in both directions: result 0 must leave it empty, and
    // any other result must fill it.
    EXPECT_EQ(failure.empty(), c.result == 0) << "a failure, and only a failure, is said: " << failure;
    // Runs after failed loads too, so a row can show which fields a refused file left untouched,
    // as ThreeSensorsRefused does.
    if (c.fields)
        c.fields(param);
}

const FileCase kFiles[] = {
    {"OnlySetupFile", "-CT0_setupFile a.txt\n", 0, "",
     [](const TEST_PARAM &p) {
         EXPECT_STREQ(p.setupFiles[0], "a.txt");
         EXPECT_EQ(p.setupFiles[1], nullptr);
         // The defaults of both contexts, since the file sets only a setup file. Each context
         // starts on the imager of its own index; 0 pre-enqueued of 1 buffer satisfies the strict
         // "fewer than" rule that validate() applies.
         for (unsigned c = 0; c < 2; c++) {
             EXPECT_EQ(p.nBuffers[c], 1u);
             EXPECT_EQ(p.nPreenqBuffers[c], 0u);
             EXPECT_EQ(p.nFrames[c], 1u);
             EXPECT_EQ(p.imager[c], c);
             EXPECT_FLOAT_EQ(p.sensorGain[c], 1.0f);
         }
         for (unsigned g = 0; g < 4; g++) {
             // Each gasket starts out paired with the generator of its own number, but with its
             // use flag off.
             EXPECT_EQ(p.gasketIntDG[g], g);
             EXPECT_EQ(p.dgBlanking[g][0], 100u);
             EXPECT_EQ(p.dgBlanking[g][1], 14u);
             EXPECT_FALSE(p.gasketUsesIntDG[g]);
         }
         EXPECT_EQ(p.nSensors, 0u);
         EXPECT_FALSE(p.bNoWrite);
     }},
    {"HelpAnywhere", "-CT0_setupFile a.txt -h -CT0_nBuffers 2\n", 1, "", nullptr},
    {"SensorWithoutMode", "-sensorNumber 1 -CT0_sensor DOR\n", 1, "no sensor mode provided\n", nullptr},
    {"SensorWithoutName", "-sensorNumber 1 -CT0_sensorMode 0\n", 1, "no sensor provided\n", nullptr},
    {"ThreeSensorsRefused",
     "-sensorNumber 3 -CT0_sensor a -CT0_sensorMode 0 -CT1_sensor b -CT1_sensorMode 0 "
     "-CT2_sensor c -CT2_sensorMode 0\n",
     1, "", [](const TEST_PARAM &p) { EXPECT_EQ(p.sensorName[0], nullptr) << "no sensor option was read"; }},
    {"TwoSensors",
     "-sensorNumber 2 -CT0_sensor OV4689_0 -CT0_sensorMode 3 -CT1_sensor DOR -CT1_sensorMode 1 "
     "-CT1_sensorFlip 3\n",
     0, "",
     [](const TEST_PARAM &p) {
         EXPECT_STREQ(p.sensorName[0], "OV4689_0");
         EXPECT_STREQ(p.sensorName[1], "DOR");
         EXPECT_EQ(p.sensorMode[0], 3u);
         EXPECT_EQ(p.sensorMode[1], 1u);
         EXPECT_EQ(p.sensorFlip[1], 3u);
     }},
    {"BlankingWithOneValue", "-IntDG0_inputNRV s.nrv -IntDG0_blanking 50 -IntDG0_gasket 2 -IntDG0_inputFrames 7\n", 0,
     "-IntDG0_blanking incomplete, second value for blanking is assumed to be 14\n",
     [](const TEST_PARAM &p) {
         // The file's keys are numbered by generator, while the fields are indexed by gasket:
         // "-IntDG0_gasket 2" sends generator 0's settings to index 2.
         EXPECT_TRUE(p.gasketUsesIntDG[2]);
         EXPECT_STREQ(p.dgInputFile[2], "s.nrv");
         EXPECT_EQ(p.dgInputFrames[2], 7u);
         EXPECT_EQ(p.dgBlanking[2][0], 50u);
         // The file gave only 50; the missing second value becomes 14, the same as the default,
         // and the load still succeeds with a warning.
         EXPECT_EQ(p.dgBlanking[2][1], 14u);
         // Changed from the default 2 to 0, the generator named in the key.
         EXPECT_EQ(p.gasketIntDG[2], 0u);
         // Index 0 stays empty although the key says IntDG0, which shows that the gasket, not the
         // generator, picks the slot.
         EXPECT_EQ(p.dgInputFile[0], nullptr);
     }},
    {"GeneratorWithoutGasket", "-IntDG0_inputNRV s.nrv -IntDG0_blanking 50 60\n", 0, "",
     [](const TEST_PARAM &p) {
         // With no gasket named there is no slot to fill, so the input file and the blanking of 50
         // 60 reach none of the four, and the load still returns 0.
         for (unsigned g = 0; g < 4; g++) {
             EXPECT_FALSE(p.gasketUsesIntDG[g]);
             EXPECT_EQ(p.dgInputFile[g], nullptr);
             EXPECT_EQ(p.dgBlanking[g][0], 100u);
         }
     }},
    {"GeneratorOnGasketFourIgnored", "-IntDG0_inputNRV s.nrv -IntDG0_gasket 4\n", 0, "",
     [](const TEST_PARAM &p) {
         // Gaskets run from 0 to 3, so 4 is one past the end; the setting is dropped without
         // failing the load.
         for (unsigned g = 0; g < 4; g++)
             EXPECT_FALSE(p.gasketUsesIntDG[g]);
     }},
    {"FrameCountZeroIsOne", "-CT1_nFrames 0\n", 0, "", [](const TEST_PARAM &p) { EXPECT_EQ(p.nFrames[1], 1u); }},
    {"UnknownTokenReported", "-CT0_setupFile a.txt -bogus 3\n", 0, "'-bogus' unknown parameter", nullptr},
    {"LightBasedControlOnly", "-CT0_LBC 1\n", 0, "",
     [](const TEST_PARAM &p) {
         EXPECT_TRUE(p.bControlLBC[0]);
         // The LBC key must switch on its own control alone: neither the tone-mapping flags of the
         // same context nor LBC of context 1 may follow it.
         EXPECT_FALSE(p.bControlTNM[0]);
         EXPECT_FALSE(p.bControlTNMLocal[0]);
         EXPECT_FALSE(p.bControlTNMAdaptive[0]);
         EXPECT_FALSE(p.bControlLBC[1]);
     }},
    {"PerContextValues",
     "-CT1_setupFile x:y -CT1_imager 1 -CT1_nBuffers 4 -CT1_nPreenqBuffers 2 -CT1_LSHGrid g.lsh -CT1_saveStats 1 "
     "-CT1_saveRaw 1 -CT1_sensorExposure 3300 -CT1_sensorGain 2.5 -CT1_AE 1 -CT1_TNM 1 -CT1_TNM-local 1 "
     "-CT1_TNM-adapt 1 -CT1_WBC 3 -CT1_WBCCT 4 -CT1_re-use 1\n",
     0, "",
     [](const TEST_PARAM &p) {
         // The colon stays in the string: loading stores the value whole and does not split it.
         EXPECT_STREQ(p.setupFiles[1], "x:y");
         EXPECT_EQ(p.nBuffers[1], 4u);
         EXPECT_EQ(p.nPreenqBuffers[1], 2u);
         EXPECT_STREQ(p.lshGridFile[1], "g.lsh");
         EXPECT_TRUE(p.bSaveStats[1] && p.bSaveRaw[1] && p.bControlAE[1] && p.bControlTNM[1]);
         EXPECT_TRUE(p.bControlTNMLocal[1] && p.bControlTNMAdaptive[1] && p.bReuse[1]);
         EXPECT_EQ(p.sensorExposure[1], 3300u);
         EXPECT_FLOAT_EQ(p.sensorGain[1], 2.5f);
         EXPECT_EQ(p.wbcAlgorithm[1], 3u);
         EXPECT_EQ(p.wbcCorrectionType[1], 4u);
         // Context 0 keeps its default, so a "-CT1_" key does not spill into the other context.
         EXPECT_EQ(p.nBuffers[0], 1u);
     }},
    {"GlobalFlags", "-parallel 1 -no_write -wait -DumpConfigFiles -use_dmabuf -sensorExposureSync\n", 0, "",
     [](const TEST_PARAM &p) {
         EXPECT_TRUE(p.bParallel && p.bNoWrite && p.bWait && p.bDumpConfigFiles && p.bUseDmabuf);
         EXPECT_TRUE(p.bSensorExposureSync);
         // "-use_dmabuf" alone must not turn on mapping, which has a flag of its own.
         EXPECT_FALSE(p.bMapDmabuf);
     }},
    {"ParallelWithoutBool", "-parallel\n", 1, "-parallel expects a bool but none was found\n", nullptr},
    {"MalformedNumber", "-CT0_nBuffers 3x\n", 1, "Error while parsing parameter -CT0_nBuffers\n", nullptr},
    {"NegativeNumber", "-CT1_imager -1\n", 1, "Error while parsing parameter -CT1_imager\n", nullptr},
    {"MissingValueAtEnd", "-CT0_setupFile a.txt -CT0_sensorGain\n", 1,
     "Error while parsing parameter -CT0_sensorGain\n", nullptr},
    {"MissingStringValue", "-CT0_setupFile\n", 1, "Error while parsing parameter -CT0_setupFile\n", nullptr},
};

// The last argument names each test after its row, for example
// TestParam/ParameterFiles.LoadAsTheFileSays/TwoSensors, in place of a bare index that would shift
// when rows are inserted.
INSTANTIATE_TEST_SUITE_P(TestParam, ParameterFiles, testing::ValuesIn(kFiles),
                         [](const testing::TestParamInfo<FileCase> &i) { return std::string(i.param.name); });

using TestParamLoad = ParamFile;

// The registry holds 254 tokens: one more fails cleanly before any option is read.
// A failed load says its first cause for the user: the key a "-sensorNumber" requires and the file lacks, a value
// that cannot be read, too many sensors, a request for the usage text.
TEST_F(TestParamLoad, FailureSaysTheFirstCause) {
    // The texts are compared whole, so their wording is part of the contract. The third row holds
    // two unreadable values and expects only the first, "-CT0_nBuffers", to be named.
    const struct {
        const char *text;
        const char *failure;
    } cases[] = {
        {"-sensorNumber 1 -CT0_sensor DOR\n",
         "It lacks the key \"-CT0_sensorMode\", which \"-sensorNumber 1\" requires."},
        {"-sensorNumber 2 -CT0_sensorMode 0 -CT1_sensor DOR -CT1_sensorMode 0\n",
         "It lacks the key \"-CT0_sensor\", which \"-sensorNumber 2\" requires."},
        {"-CT0_nBuffers 3x -CT1_nBuffers y\n", "The value of \"-CT0_nBuffers\" cannot be read."},
        {"-sensorNumber 3\n", "\"-sensorNumber 3\" asks for more sensors than the 2 contexts."},
        {"-CT0_setupFile a.txt -h\n", "It asks for the usage text (\"-h\")."},
    };
    for (const auto &c : cases) {
        // Adds the row's text to any failure message, since all rows share one test and one source
        // line.
        SCOPED_TRACE(c.text);
        TEST_PARAM p;
        EXPECT_EQ(load(p, c.text), 1);
        EXPECT_EQ(failure, c.failure);
    }
}

TEST_F(TestParamLoad, TooManyTokensFailCleanly) {
    std::string text;
    // 127 lines of two tokens make exactly 254, which must still load; adding "-wait" below makes
    // 255. The repeated key is accepted as well.
    for (int i = 0; i < 127; i++)
        text += "-CT0_nBuffers 2\n";
    TEST_PARAM fits;
    EXPECT_EQ(load(fits, text), 0) << err;
    TEST_PARAM over;
    EXPECT_EQ(load(over, text + "-wait\n"), 1);
    EXPECT_TRUE(contains(err, "unable to parse command line\n")) << err;
    // Still the default 1 and not the file's 2: the overflow was refused before any option was
    // stored.
    EXPECT_EQ(over.nBuffers[0], 1u);
}

// Builds argv by hand because load() would create the file first. It also leaves out the failure
// string, covering the call with two arguments.
TEST_F(TestParamLoad, UnreadableFileFails) {
    TEST_PARAM param;
    std::string file = dir + "/absent.txt";
    char empty[] = "", source[] = "-source";
    char *argv[] = {empty, source, &file[0]};
    const std::string e = norva_test::stderrOf([&] { EXPECT_EQ(param.load_parameters(3, argv), 1); });
    EXPECT_TRUE(contains(e, "unable to parse command line\n")) << e;
}

// A failed load releases the process-wide registry: the next load in the process starts clean.
TEST_F(TestParamLoad, HelpThenCorrectedFileLoads) {
    // Two separate parameter sets, so anything carried from the first load to the second could
    // only come through state shared by the process.
    TEST_PARAM first;
    EXPECT_EQ(load(first, "-CT0_setupFile a.txt -h\n"), 1);
    TEST_PARAM second;
    EXPECT_EQ(load(second, "-CT0_setupFile b.txt\n"), 0) << err;
    EXPECT_STREQ(second.setupFiles[0], "b.txt");
    EXPECT_FALSE(contains(err, "already registered")) << err;
}

// A second load into the same set replaces its strings (the first copies are freed, not leaked).
TEST_F(TestParamLoad, ReloadReplacesStrings) {
    TEST_PARAM p;
    // The gasket key is needed: without it the generator's input file would not be stored, and
    // there would be no second string to replace.
    EXPECT_EQ(load(p, "-CT0_setupFile a.txt -IntDG0_inputNRV s.nrv -IntDG0_gasket 0\n"), 0);
    EXPECT_EQ(load(p, "-CT0_setupFile b.txt -IntDG0_inputNRV t.nrv -IntDG0_gasket 0\n"), 0);
    EXPECT_STREQ(p.setupFiles[0], "b.txt");
    EXPECT_STREQ(p.dgInputFile[0], "t.nrv");
}

TEST_F(TestParamLoad, UsageMatchesGolden) {
    TEST_PARAM p;
    EXPECT_EQ(load(p, "-h\n"), 1);
    // From the usage line on: the process may announce its platform once before.
    const size_t usage = out.find("usage()\n");
    // Must stop the test here: substr() throws when given npos as its start.
    ASSERT_NE(usage, std::string::npos) << out;
    EXPECT_EQ(out.substr(usage), readFile(std::string(NORVA_GST_CONTEXT_TEST_DIR) + "/testparam_usage.golden"));
}

TEST_F(TestParamLoad, UsageWithSensorsListsTheirOptions) {
    TEST_PARAM p;
    // "-sensorNumber 2" comes before "-h", and the usage then lists options for both sensors. The
    // expected text runs across the end of context 0's entries into context 1's, so it fixes their
    // order too.
    EXPECT_EQ(load(p, "-sensorNumber 2 -h\n"), 1);
    EXPECT_TRUE(contains(out, "-sensorNumber <uint>\t: Number of sensors to use\n"
                              "-CT0_sensor <string>\t: Sensor model\n"
                              "-CT0_sensorMode <uint>\t: Sensor mode\n"
                              "-CT0_sensorFlip <uint>\t: Sensor flip (0=None, 1=Horizontal, 2=Vertical, 3=Both)\n"
                              "-CT1_sensor <string>\t: Sensor model\n"))
        << out;
}

TEST_F(TestParamLoad, SummaryMatchesGolden) {
    TEST_PARAM p;
    // The log level belongs to the whole process. It is raised so that the debug summary is
    // printed, and put back before the checks so later tests run at their usual level.
    const int level = LOG_GetLevel();
    LOG_SetLevel(LOG_LEVEL_DEBUG);
    const int ret = load(p, "-CT0_setupFile a.txt:b.txt -CT0_nBuffers 3 -CT0_nFrames 9 -IntDG0_inputNRV s.nrv "
                            "-IntDG0_gasket 0 -IntDG0_inputFrames 5 -IntDG0_blanking 40 20\n");
    LOG_SetLevel(level);
    EXPECT_EQ(ret, 0);
    // The summary's lines without the logger's prefix (tag, function, line number).
    std::string summary;
    std::istringstream lines(err);
    std::string line;
    // The source line number is matched as any digits, so edits to the printing code do not break
    // the golden; the group keeps only the message.
    const std::regex prefix("^DEBUG \\[norvalib\\]: printTestParameters\\(\\):[0-9]+ (.*)$");
    std::smatch m;
    while (std::getline(lines, line)) {
        // Keeps the summary's own lines and drops other log output. Empty lines count only once
        // the summary has begun, so blank ones printed earlier do not shift the comparison.
        if (std::regex_match(line, m, prefix))
            summary += m[1].str() + "\n";
        else if (line.empty() && !summary.empty())
            summary += "\n";
    }
    EXPECT_EQ(summary, readFile(std::string(NORVA_GST_CONTEXT_TEST_DIR) + "/testparam_summary.golden"));
}

// One row: a change made to a default set, the context to check and the verdict. The message need
// only occur in stderr, while why must match in full and is empty for a valid row.
struct ValidateCase {
    const char *name;
    std::function<void(TEST_PARAM &)> setup;
    int context;
    bool valid;
    const char *message;
    const char *why;     // what the refusal says to the user
    bool second = false; // the context is an element's second one (its sensor named by the file alone)
};

void PrintTo(const ValidateCase &c, std::ostream *os) { *os << c.name; }

// Needs no temporary folder: the sets are filled in memory and no parameter file is loaded.
class Validate : public testing::TestWithParam<ValidateCase> {};

/** Context 0 on the data generator of gasket 0, with a setup file. */
void dataGenerator(TEST_PARAM &p) {
    TEST_PARAM::setString(p.setupFiles[0], "setup.txt");
    TEST_PARAM::setString(p.dgInputFile[0], "scene.nrv");
    // Context 0 sits on imager 0 by default, so marking gasket 0 as generator-fed is enough to
    // give it an input.
    p.gasketUsesIntDG[0] = true;
    p.gasketIntDG[0] = 0;
}

/** Both contexts on the data generator's gasket 0, the first one's sensor named, the second's not. */
void secondContextUnnamed(TEST_PARAM &p) {
    dataGenerator(p);
    TEST_PARAM::setString(p.setupFiles[1], "setup.txt");
    // Moved off its default imager 1 to the one that has an input; otherwise context 1 would be
    // refused for lacking input, not for lacking a sensor name.
    p.imager[1] = 0;
    p.nSensors = 1;
    TEST_PARAM::setString(p.sensorName[0], "DOR");
}

TEST_P(Validate, FirstFailingRuleDecides) {
    const ValidateCase &c = GetParam();
    TEST_PARAM p;
    c.setup(p);
    // Starts as the opposite of the expected verdict, so the check can pass only if validate()
    // really delivered it.
    bool valid = !c.valid;
    std::string why;
    const std::string e = norva_test::stderrOf([&] { valid = p.validate(c.context, &why, c.second); });
    EXPECT_EQ(valid, c.valid) << e;
    if (c.message[0] != '\0') {
        EXPECT_TRUE(contains(e, c.message)) << e;
    }
    EXPECT_EQ(why, c.why);
}

// Most rows start from the valid dataGenerator set and break one thing, so the refusal can be
// traced to that change.
const ValidateCase kValidate[] = {
    {"DataGenerator", dataGenerator, 0, true, "", ""},
    {"NoSetup", [](TEST_PARAM &p) { dataGenerator(p); }, 1, false, "skip context 1: no setup found\n",
     "No setup file for context 1: one is needed; give it with the property \"setup-file-ctx1\" or the key "
     "\"-CT1_setupFile\" of the parameter file."},
    {"GasketFour",
     [](TEST_PARAM &p) {
         dataGenerator(p);
         // The first value past the four imagers, 0 to 3.
         p.imager[0] = 4;
     },
     0, false, "given gasket 4 for context 0 is not supported by driver!\n",
     "Context 0 takes its input from imager 4 (key \"-CT0_imager\"), but the imagers are 0 to 3."},
    {"SecondGenerator",
     [](TEST_PARAM &p) {
         dataGenerator(p);
         p.gasketIntDG[0] = 1;
     },
     0, false, "given internal data-generator 1 for gasket 0 is not supported by driver\n",
     "Imager 0 is fed by data generator 1, but there is only data generator 0."},
    {"NoInputFile", [](TEST_PARAM &p) { TEST_PARAM::setString(p.setupFiles[0], "s"); }, 0, false,
     "skip context 0 because its attached gasket 0 has no input file\n",
     "Context 0 has no input: name a sensor with the property \"sensor\", or a data-generator scene with the keys "
     "\"-IntDG0_inputNRV\" and \"-IntDG0_gasket 0\" of the parameter file."},
    {"SensorWithoutName",
     [](TEST_PARAM &p) {
         TEST_PARAM::setString(p.setupFiles[0], "s");
         // The sensor count changes which rule applies: with 0 the same set is refused for having
         // no input file, with 1 for having no sensor name.
         p.nSensors = 1;
     },
     0, false, "skip context 0 because name of the sensor is not set\n",
     "Context 0 has no sensor: name one with the property \"sensor\" or the key \"-CT0_sensor\" of the parameter "
     "file."},
    {"SensorNamed",
     [](TEST_PARAM &p) {
         TEST_PARAM::setString(p.setupFiles[0], "s");
         p.nSensors = 1;
         TEST_PARAM::setString(p.sensorName[0], "OV4689_0");
     },
     0, true, "", ""},
    {"GeneratorCountedWithoutName",
     [](TEST_PARAM &p) {
         dataGenerator(p);
         // The generator's input is complete, yet a counted sensor makes the name mandatory, so
         // the set is refused.
         p.nSensors = 1;
     },
     0, false, "skip context 0 because name of the sensor is not set\n",
     "Context 0 has no sensor: name one with the property \"sensor\" or the key \"-CT0_sensor\" of the parameter "
     "file."},
    {"Reuse",
     [](TEST_PARAM &p) {
         dataGenerator(p);
         p.bReuse[0] = true;
     },
     0, false, "reuse is not supported\n", "The key \"-CT0_re-use\" of the parameter file is not supported."},
    {"PreenqueueEqualsBuffers",
     [](TEST_PARAM &p) {
         dataGenerator(p);
         // Equal counts are refused, 2 of 2; the next row shows that 2 of 3 passes.
         p.nBuffers[0] = 2;
         p.nPreenqBuffers[0] = 2;
     },
     0, false, "number of buffers to preenqueue 2 must be less than total number of buffers 2\n",
     "The 2 buffers to pre-enqueue (\"preenq-buffers\", \"-CT0_nPreenqBuffers\") must be fewer than the 2 capture "
     "buffers (\"alloc-buffers\", \"-CT0_nBuffers\")."},
    {"PreenqueueBelowBuffers",
     [](TEST_PARAM &p) {
         dataGenerator(p);
         p.nBuffers[0] = 3;
         p.nPreenqBuffers[0] = 2;
     },
     0, true, "", ""},
    {"BuffersAtBound",
     [](TEST_PARAM &p) {
         dataGenerator(p);
         // The bound itself is still allowed; only counts above it are refused.
         p.nBuffers[0] = kTestParamMaxBuffers;
     },
     0, true, "", ""},
    {"BuffersAboveBound",
     [](TEST_PARAM &p) {
         dataGenerator(p);
         // Fits an unsigned 32-bit integer but not a signed one, so a message formatted as signed
         // would not show 4000000000.
         p.nBuffers[0] = 4000000000u;
     },
     0, false, "number of buffers 4000000000 for context 0 is above the supported 32\n",
     "The 4000000000 capture buffers (\"alloc-buffers\", \"-CT0_nBuffers\") are more than the 32 a context may have."},
    // Two contexts on gasket 0: the name of each context decides for it.
    {"OwnSensorNameDecides", secondContextUnnamed, 1, false, "skip context 1 because name of the sensor is not set\n",
     "Context 1 has no sensor: name one with the property \"sensor\" or the key \"-CT1_sensor\" of the parameter "
     "file."},
    // norvamultisrc's second context: the property "sensor" named the first one's sensor, not this one's.
    {"SecondContextWithoutName", secondContextUnnamed, 1, false,
     "skip context 1 because name of the sensor is not set\n",
     "Context 1 has no sensor: the property \"sensor\" names the sensor of the element's own context; name this "
     "context's with the keys \"-sensorNumber 2\", \"-CT1_sensor\" and \"-CT1_sensorMode\" of the parameter file.",
     true},
    {"SecondContextWithoutInput",
     [](TEST_PARAM &p) {
         TEST_PARAM::setString(p.setupFiles[1], "setup.txt");
         // Nothing feeds gasket 1 and no sensor is counted. Since the row sets second, the advice
         // names the file's keys and not the property "sensor".
         p.imager[1] = 1;
     },
     1, false, "skip context 1 because its attached gasket 1 has no input file\n",
     "Context 1 has no input: name a sensor with the keys \"-sensorNumber 2\", \"-CT1_sensor\" and "
     "\"-CT1_sensorMode\" of the parameter file, or a data-generator scene with the keys \"-IntDG0_inputNRV\" and "
     "\"-IntDG0_gasket 1\" of the parameter file.",
     true},
    {"OwnSensorNameDecidesNamed",
     [](TEST_PARAM &p) {
         dataGenerator(p);
         TEST_PARAM::setString(p.setupFiles[1], "setup.txt");
         p.imager[1] = 0;
         // The reverse of secondContextUnnamed: only context 1 has a name. It is valid with a
         // count of 1, so the count does not restrict sensors to context 0.
         p.nSensors = 1;
         TEST_PARAM::setString(p.sensorName[1], "DOR");
     },
     1, true, "", ""},
};

INSTANTIATE_TEST_SUITE_P(TestParam, Validate, testing::ValuesIn(kValidate),
                         [](const testing::TestParamInfo<ValidateCase> &i) { return std::string(i.param.name); });

} // namespace
