/*
 * Fills the parameter set of a capture from command-line style words and from the file named after
 * "-source", then judges whether one context of it can run. A set starts with the constructor's
 * defaults, and load_parameters overwrites them option by option through a Loader, which counts
 * errors and keeps the first one's words. Values that contradict each other or exceed the
 * hardware's ranges mostly pass the load and are refused later by validate, so properties can
 * still change the fields in between. populate then hands a context a pointer to the set and its
 * index. The option registry is shared by the whole process, so a load holds its lock from the
 * first word added until the parameters are released. The set owns its strings as malloc-family
 * memory, which setString and the destructor rely on.
 */
#include "testparam.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "norvacommon/dyncmd.h"
#include "norvacommon/userlog.h"
#include "testcontext.h"

namespace {

constexpr const char *kTag = "norvalib";

/** Sensor entries the set holds; a parameter file that counts more is refused. */
constexpr unsigned kMaxSensors = kTestParamContexts;

/** Counts the errors of one load, logs each with the option's name and keeps the first in words for the user. */
class Loader {
public:
    // load_parameters reads this at the end: any count above zero makes the load fail, while
    // parsing itself carries on so that the log lists every error found.
    unsigned errors = 0;
    std::string firstFailure;

    /** Counts one error; the first one's words are kept. */
    void fail(const std::string &words) {
        // The post-increment lets only the first call see 0, so a later failure raises the count
        // but leaves the words alone.
        if (errors++ == 0)
            firstFailure = words;
    }

    /** The common result rule: a value that is there but unreadable, or incomplete, is one error. */
    DYNCMDLINE_RETURN_CODE checked(DYNCMDLINE_RETURN_CODE ret, const char *flag) {
        // This depends on the order of the return codes: those above RET_NOT_FOUND are errors,
        // while found and not found pass. An absent option is therefore no error here, and a
        // caller that requires it must test the result for RET_NOT_FOUND itself.
        if (ret > RET_NOT_FOUND) {
            QOR_LOG_ERROR(kTag, "Error while parsing parameter %s\n", flag);
            fail(std::string("The value of \"") + flag + "\" cannot be read.");
        }
        // The code comes back unchanged so that callers can still tell found from not found.
        return ret;
    }

    // The registry gets the address of dest itself, with no temporary between them, so the field's
    // earlier value serves as the default when the option is absent.
    DYNCMDLINE_RETURN_CODE uintOption(const char *flag, const char *usage, QOR_UINT32 &dest) {
        return checked(DYNCMD_RegisterParameter(flag, DYNCMDTYPE_UINT, usage, &dest), flag);
    }

    DYNCMDLINE_RETURN_CODE floatOption(const char *flag, const char *usage, float &dest) {
        return checked(DYNCMD_RegisterParameter(flag, DYNCMDTYPE_FLOAT, usage, &dest), flag);
    }

    // The registry writes a QOR_BOOL8, so the value goes through a local of that type instead of a
    // cast pointer to bool. dest changes only on RET_FOUND; an unreadable value leaves it as it
    // was and counts one error.
    DYNCMDLINE_RETURN_CODE boolOption(const char *flag, const char *usage, bool &dest) {
        QOR_BOOL8 value = dest ? 1 : 0;
        const DYNCMDLINE_RETURN_CODE ret = DYNCMD_RegisterParameter(flag, DYNCMDTYPE_BOOL8, usage, &value);
        if (ret == RET_FOUND)
            dest = value != 0;
        return checked(ret, flag);
    }

    /** The registry hands out a new copy; it replaces the owned string only when the option was read. */
    DYNCMDLINE_RETURN_CODE stringOption(const char *flag, const char *usage, char *&dest) {
        // Starting at null lets the code below tell whether a copy was handed out, and makes the
        // free on the other branch harmless when there was none.
        char *value = nullptr;
        const DYNCMDLINE_RETURN_CODE ret = DYNCMD_RegisterParameter(flag, DYNCMDTYPE_STRING, usage, &value);
        if (ret == RET_FOUND && value != nullptr) {
            // The old string is released only once its replacement is in hand, so dest must be
            // null or come from malloc or strdup, never a literal.
            std::free(dest);
            dest = value;
        } else {
            // A copy that came with any result other than RET_FOUND is not adopted, so it is
            // released here; free does nothing on null.
            std::free(value);
        }
        return checked(ret, flag);
    }

    /** A flag without value: set when present; any other result leaves it and counts nothing. */
    static bool command(const char *flag, const char *usage, bool &dest) {
        const bool present = DYNCMD_RegisterParameter(flag, DYNCMDTYPE_COMMAND, usage, nullptr) == RET_FOUND;
        if (present)
            dest = true;
        return present;
    }
};

/** The option name for index n. */
struct Flag {
    // Holds the expanded name, for instance "-CT1_sensorMode" from "-CT%u_sensorMode" and 1.
    // snprintf cuts a longer name to 63 characters and the terminator.
    char text[64];
    Flag(const char *format, unsigned n) { std::snprintf(text, sizeof(text), format, n); }
    // The pointer leads into this object. A Flag built inside a call's argument list lives until
    // that full expression ends; one whose name is needed in a later statement must be a named
    // variable, as in the sensor loop.
    operator const char *() const { return text; }
};

} // namespace

// Gives every option its value for the case that it is absent. Strings start as null because
// setString, stringOption and the destructor all free what they find there.
TEST_PARAM::TEST_PARAM() {
    bWait = bParallel = bNoWrite = bDumpConfigFiles = false;
    bUseDmabuf = bMapDmabuf = bSensorExposureSync = false;
    nSensors = 0;
    for (unsigned s = 0; s < kTestParamContexts; s++) {
        sensorName[s] = nullptr;
        sensorMode[s] = 0;
        sensorFlip[s] = 0;
    }
    for (unsigned g = 0; g < kTestParamGaskets; g++) {
        dgInputFile[g] = nullptr;
        dgInputFrames[g] = 1;
        dgBlanking[g][0] = 100;
        dgBlanking[g][1] = 14;
        gasketUsesIntDG[g] = false;
        // Matters only once gasketUsesIntDG is set for the gasket. load_parameters then writes 0
        // here, the one generator that validate accepts.
        gasketIntDG[g] = g;
    }
    for (unsigned c = 0; c < kTestParamContexts; c++) {
        setupFiles[c] = nullptr;
        // Context 0 reads from gasket 0 and context 1 from gasket 1 unless the imager option says
        // otherwise.
        imager[c] = c;
        // One buffer with none pre-enqueued meets the rule in validate that the second number is
        // below the first.
        nBuffers[c] = 1;
        nPreenqBuffers[c] = 0;
        nFrames[c] = 1;
        lshGridFile[c] = nullptr;
        bSaveStats[c] = bReuse[c] = bSaveRaw[c] = false;
        sensorExposure[c] = 0;
        sensorGain[c] = 1.0f;
        bControlAE[c] = bControlTNM[c] = bControlTNMLocal[c] = bControlTNMAdaptive[c] = bControlLBC[c] = false;
        wbcAlgorithm[c] = 0;
        wbcCorrectionType[c] = 0;
    }
}

// Each string has a single owner: load_parameters gives a gasket its own copy of the generator's
// file name, so no pointer is freed twice here.
TEST_PARAM::~TEST_PARAM() {
    for (unsigned c = 0; c < kTestParamContexts; c++) {
        std::free(sensorName[c]);
        std::free(setupFiles[c]);
        std::free(lshGridFile[c]);
    }
    for (unsigned g = 0; g < kTestParamGaskets; g++)
        std::free(dgInputFile[g]);
}

void TEST_PARAM::setString(char *&field, const char *value) {
    // The copy is made before the old string is freed, so value may point into field itself. A
    // null value clears the field.
    char *copy = value != nullptr ? strdup(value) : nullptr;
    std::free(field);
    field = copy;
}

namespace {

/** Why the options of argv and of the file named after "-source" were refused, in words for the user. */
std::string sourceFailure(int argc, char **argv) {
    // Starts after the program name and stops one short of the end, because "-source" needs a word
    // after it to name the file.
    for (int i = 1; i + 1 < argc; i++) {
        if (std::strcmp(argv[i], "-source") != 0)
            continue;
        // An empty answer means that this file is not the cause, and the search goes on to a later
        // "-source".
        const std::string error = unreadable(argv[i + 1]);
        if (!error.empty())
            return "It cannot be read: " + error + ".";
    }
    // Reached when no named file explains the refusal, which leaves the limits on the number and
    // length of the words. One of the MAX_PARAMS places is not available to them, hence the minus
    // one.
    return "It holds more than " + std::to_string(MAX_PARAMS - 1) +
           " words, or a word too long for a parameter: the log says which.";
}

} // namespace

// Returns 0 when the set was loaded and 1 otherwise, where a request for help counts as otherwise.
// failure may be null and is written only when 1 is returned. Nothing is rolled back: fields read
// before an error keep their new values, so a set that failed to load should not be used as if it
// still held the defaults.
int TEST_PARAM::load_parameters(int argc, char **argv, std::string *failure) {
    // The registry is process-wide: the whole load holds it, and it is released on every path.
    DYNCMD_Lock();
    if (DYNCMD_AddCommandLine(argc, argv, "-source") != QOR_RES_OK) {
        QOR_LOG_ERROR(kTag, "unable to parse command line\n");
        if (failure != nullptr)
            *failure = sourceFailure(argc, argv);
        // Same pair and order as at the end of the function: the parameters are released while the
        // lock is still held, so another load cannot start with this one's words.
        DYNCMD_ReleaseParameters();
        DYNCMD_Unlock();
        return 1;
    }
    Loader l;

    l.uintOption("-sensorNumber", "Number of sensors to use", nSensors);
    if (nSensors > kMaxSensors) {
        // Sensor options past the set's entries would have nowhere to go.
        QOR_LOG_ERROR(kTag, "given %u sensors but at most %u are supported\n", nSensors, kMaxSensors);
        l.fail("\"-sensorNumber " + std::to_string(nSensors) + "\" asks for more sensors than the " +
               std::to_string(kMaxSensors) + " contexts.");
    } else {
        // "-sensorNumber" requires the name and the mode of each sensor it counts.
        const auto lacks = [&](const char *flag) {
            // With nSensors at 1 and no name given, this reads: It lacks the key "-CT0_sensor",
            // which "-sensorNumber 1" requires.
            return "It lacks the key \"" + std::string(flag) + "\", which \"-sensorNumber " + std::to_string(nSensors) +
                   "\" requires.";
        };
        for (unsigned s = 0; s < nSensors; s++) {
            const Flag name("-CT%u_sensor", s), mode("-CT%u_sensorMode", s);
            // Only absence is handled here, since checked has already counted an unreadable value.
            // Each problem thus raises the count once.
            if (l.stringOption(name, "Sensor model", sensorName[s]) == RET_NOT_FOUND) {
                QOR_LOG_ERROR(kTag, "no sensor provided\n");
                l.fail(lacks(name));
            }
            if (l.uintOption(mode, "Sensor mode", sensorMode[s]) == RET_NOT_FOUND) {
                QOR_LOG_ERROR(kTag, "no sensor mode provided\n");
                l.fail(lacks(mode));
            }
            // The flip is optional, so its result is not looked at: absence keeps the earlier
            // value, and an unreadable one is counted inside uintOption.
            l.uintOption(Flag("-CT%u_sensorFlip", s), "Sensor flip (0=None, 1=Horizontal, 2=Vertical, 3=Both)",
                         sensorFlip[s]);
        }
    }

    // The one internal data generator: its options start from gasket 0's values and replace no gasket unless the
    // gasket option names one.
    {
        char *file = nullptr;
        // file is a private copy, so stringOption can free and replace it without touching gasket
        // 0's own string.
        setString(file, dgInputFile[0]);
        QOR_UINT32 frames = dgInputFrames[0];
        QOR_UINT32 blanking[2] = {dgBlanking[0][0], dgBlanking[0][1]};
        // One past the last gasket stands for "none named" and fails the range test below, so
        // generator options without "-IntDG0_gasket" change no gasket.
        QOR_UINT32 gasket = kTestParamGaskets;
        l.stringOption("-IntDG0_inputNRV", "NRV input file to use for Data Generator", file);
        l.uintOption("-IntDG0_inputFrames", "Number of frames to load from the NRV input file", frames);
        const char *blankingFlag = "-IntDG0_blanking";
        const DYNCMDLINE_RETURN_CODE ret = DYNCMD_RegisterArray(
            blankingFlag, DYNCMDTYPE_UINT, "Horizontal and vertical blanking in pixels", blanking, 2);
        // A single value is accepted with a warning and must not reach checked, which would count
        // it as an error. For example, "-IntDG0_blanking 200" alone goes on with the second entry
        // as it stands, 14 by default.
        if (ret == RET_INCOMPLETE)
            QOR_LOG_WARNING(kTag, "%s incomplete, second value for blanking is assumed to be %u\n", blankingFlag,
                            blanking[1]);
        else
            l.checked(ret, blankingFlag);
        l.uintOption("-IntDG0_gasket", "Gasket to replace data from", gasket);
        if (gasket < kTestParamGaskets) {
            gasketUsesIntDG[gasket] = true;
            // The gasket gets its own copy because the local one is freed at the end of this
            // block.
            setString(dgInputFile[gasket], file);
            dgInputFrames[gasket] = frames;
            dgBlanking[gasket][0] = blanking[0];
            dgBlanking[gasket][1] = blanking[1];
            gasketIntDG[gasket] = 0;
        }
        std::free(file);
    }

    for (unsigned c = 0; c < kTestParamContexts; c++) {
        // A missing setup file is no error at this point, as a property may still supply it;
        // validate refuses a context that has none by then.
        l.stringOption(Flag("-CT%u_setupFile", c), "Norva setup file(s) to use to configure the Pipeline",
                       setupFiles[c]);
        // The number is stored without a range check. Code that indexes a gasket array with it
        // must check it first, as validate and printTestParameters do.
        l.uintOption(Flag("-CT%u_imager", c), "Imager to use as input for that context", imager[c]);
        l.uintOption(Flag("-CT%u_nBuffers", c),
                     "Number of pending buffers for that context (submitted at once - maxed to the size of the "
                     "pending list in HW)",
                     nBuffers[c]);
        l.uintOption(Flag("-CT%u_nPreenqBuffers", c),
                     "Number of buffers to preenqueue for that context (must be less than number of pending buffers)",
                     nPreenqBuffers[c]);
        // An explicit 0 is raised to 1, so a loaded context runs at least one frame.
        if (l.uintOption(Flag("-CT%u_nFrames", c), "Number of frames to run for that context", nFrames[c]) ==
                RET_FOUND &&
            nFrames[c] == 0)
            nFrames[c] = 1;
        l.stringOption(Flag("-CT%u_LSHGrid", c), "LSH grid file to load", lshGridFile[c]);
        l.boolOption(Flag("-CT%u_saveStats", c),
                     "Enable saving of the raw statistics from the HW (contains CRCs, timestamps etc) - disabled if "
                     "-no_write is specified",
                     bSaveStats[c]);
        l.boolOption(Flag("-CT%u_saveRaw", c),
                     "Enable saving of the raw image data for images output (except YUV which is always RAW image "
                     "from HW). Stride is removed.",
                     bSaveRaw[c]);
        l.uintOption(Flag("-CT%u_sensorExposure", c), "Initial sensor exposure (us)", sensorExposure[c]);
        l.floatOption(Flag("-CT%u_sensorGain", c), "Initial sensor gain", sensorGain[c]);
        // This decides whether the exposure control may drive the sensor.
        // TestContext::configureAlgorithms enables the control itself in either case and passes
        // this value to enableCorrection.
        l.boolOption(Flag("-CT%u_AE", c), "Enable usage Auto Exposure control algorithm", bControlAE[c]);
        l.boolOption(Flag("-CT%u_TNM", c), "Enable usage Global Tone Mapper control algorithm", bControlTNM[c]);
        l.boolOption(Flag("-CT%u_TNM-local", c), "Enable usage Local Tone Mapper control algorithm",
                     bControlTNMLocal[c]);
        l.boolOption(Flag("-CT%u_TNM-adapt", c), "Enable usage Adaptive Tone Mapper control algorithm",
                     bControlTNMAdaptive[c]);
        l.boolOption(Flag("-CT%u_LBC", c),
                     "Enable usage Light Based Controls algorithm (and loading of the LBC parameters)", bControlLBC[c]);
        l.uintOption(Flag("-CT%u_WBC", c),
                     "Enable usage of White Balance Control algorithm and loading of the multi-ccm parameters - 0 is "
                     "disabled, 1 is normal algorithm, 2 is PID, 3 is Planckian",
                     wbcAlgorithm[c]);
        // Not range-checked here: TestContext::configureWhiteBalanceControlAlgorithm turns a type
        // above WB_MANUAL into WB_NONE with a warning.
        l.uintOption(Flag("-CT%u_WBCCT", c), "Use correction type (0=None, 1=AC, 2=WP, 3=HLW, 4=COMBINED)",
                     wbcCorrectionType[c]);
    }
    // Registered for context 1 alone, since there is no earlier context whose camera context 0
    // could take over. Setting it loads without error, but validate then refuses the context.
    l.boolOption(Flag("-CT%u_re-use", 1),
                 "Enable the re-use of the previously used Camera object when running in serial mode (the "
                 "previously used context needs to be configured to use the same DG as the new one!)",
                 bReuse[1]);

    {
        // Follows the same steps as boolOption, with a log message of its own.
        QOR_BOOL8 value = bParallel ? 1 : 0;
        const DYNCMDLINE_RETURN_CODE ret = DYNCMD_RegisterParameter(
            "-parallel", DYNCMDTYPE_BOOL8, "run multi-context all at once (1) or in serial (0)", &value);
        if (ret == RET_FOUND) {
            bParallel = value != 0;
        } else if (ret > RET_NOT_FOUND) {
            QOR_LOG_ERROR(kTag, "-parallel expects a bool but none was found\n");
            l.fail("The value of \"-parallel\" cannot be read.");
        }
    }
    Loader::command("-no_write", "Do not write output to file (including statistics)", bNoWrite);
    Loader::command("-wait", "Wait at the end to allow reading of the console output on windows when starting as batch",
                    bWait);
    Loader::command("-DumpConfigFiles",
                    "Output configuration files for default, minimum and maximum values for all parameters",
                    bDumpConfigFiles);
    Loader::command("-use_dmabuf", "Allocate and import external buffers", bUseDmabuf);
    Loader::command("-sensorExposureSync", "Synchronize sensors exposure & gain", bSensorExposureSync);
    bool help = false;
    Loader::command("-h", "Usage information", help);

    int result = 0;
    // Everything above must have been registered by now, because the check for unknown words
    // reports those that no registration claimed.
    if (l.errors == 0 && !help) {
        QOR_UINT32 unknown = 0;
        // The count is not used: an unknown word is reported but does not make the load fail.
        DYNCMD_HasUnregisteredElements(&unknown); // reports each unknown token itself
        printTestParameters();
    } else {
        DYNCMD_PrintUsage();
        // An error outranks the help request, so with both present the user is told about the
        // error.
        if (failure != nullptr)
            *failure = l.errors != 0 ? l.firstFailure : "It asks for the usage text (\"-h\").";
        result = 1;
    }
    DYNCMD_ReleaseParameters();
    DYNCMD_Unlock();
    return result;
}

// Checks run from the outside in: the context index, then its setup file, its imager, its input
// and its buffers. The early ones guard the array accesses of the later ones, so their order
// matters. The first refusal ends the check, and why is left untouched on success. The argument
// second changes the wording of the advice and not the verdict.
bool TEST_PARAM::validate(int context, std::string *why, bool second) const {
    // Each refusal is logged as it always was, and said to the user with what sets it right.
    const auto refuse = [why](const std::string &reason) {
        // Returns false in every case, so that a check can store its reason and leave in one
        // statement.
        if (why != nullptr)
            *why = reason;
        return false;
    };
    const std::string ct = "-CT" + std::to_string(context);
    // The test is made on the signed value, before the cast below would turn -1 into a huge index.
    if (context < 0 || context >= static_cast<int>(kTestParamContexts)) {
        QOR_LOG_ERROR(kTag, "skip context %d: no setup found\n", context);
        return refuse("Context " + std::to_string(context) + " does not exist: the contexts are 0 and 1.");
    }
    const unsigned c = static_cast<unsigned>(context);
    if (setupFiles[c] == nullptr) {
        QOR_LOG_ERROR(kTag, "skip context %d: no setup found\n", context);
        return refuse("No setup file for context " + std::to_string(context) + ": one is needed; give it with the " +
                      (c == 0 ? "property \"setup-file\"" : "property \"setup-file-ctx1\"") + " or the key \"" + ct +
                      "_setupFile\" of the parameter file.");
    }
    const unsigned g = imager[c];
    if (g >= kTestParamGaskets) {
        QOR_LOG_ERROR(kTag, "given gasket %d for context %d is not supported by driver!\n", static_cast<int>(g),
                      context);
        return refuse("Context " + std::to_string(context) + " takes its input from imager " + std::to_string(g) +
                      " (key \"" + ct + "_imager\"), but the imagers are 0 to 3.");
    }
    // A gasket assigned by load_parameters has generator 0. This catches one flagged in another
    // way that still holds the constructor's value, such as gasket 2 with generator 2.
    if (gasketUsesIntDG[g] && gasketIntDG[g] != 0) {
        QOR_LOG_ERROR(kTag, "given internal data-generator %u for gasket %d is not supported by driver\n",
                      gasketIntDG[g], static_cast<int>(g));
        return refuse("Imager " + std::to_string(g) + " is fed by data generator " + std::to_string(gasketIntDG[g]) +
                      ", but there is only data generator 0.");
    }
    // The property "sensor" names the element's own context's sensor: a second context's comes from the file alone.
    const std::string fileSensor = "the keys \"-sensorNumber " + std::to_string(context + 1) + "\", \"" + ct +
                                   "_sensor\" and \"" + ct + "_sensorMode\" of the parameter file";
    // The advice for a second context asks for a count of context + 1 because load_parameters
    // reads names only for indexes below "-sensorNumber": context 1 needs "-sensorNumber 2" before
    // "-CT1_sensor" is read.
    const std::string noName =
        "Context " + std::to_string(context) +
        (second ? " has no sensor: the property \"sensor\" names the sensor of the element's own context; name this "
                  "context's with " +
                      fileSensor + "."
                : " has no sensor: name one with the property \"sensor\" or the key \"" + ct +
                      "_sensor\" of the parameter file.");
    // Without a generator file the input must be a sensor, so one has to be counted and this
    // context's entry must have a name. With a file, a name is required only if the set counts
    // sensors at all; a set with nSensors at 0 runs from the generator alone.
    if (dgInputFile[g] == nullptr) {
        if (nSensors == 0) {
            QOR_LOG_ERROR(kTag, "skip context %d because its attached gasket %d has no input file\n", context,
                          static_cast<int>(g));
            return refuse("Context " + std::to_string(context) + " has no input: name a sensor with " +
                          (second ? fileSensor : std::string("the property \"sensor\"")) +
                          ", or a data-generator scene with the keys \"-IntDG0_inputNRV\" and \"-IntDG0_gasket " +
                          std::to_string(g) + "\" of the parameter file.");
        }
        if (sensorName[c] == nullptr) {
            QOR_LOG_ERROR(kTag, "skip context %d because name of the sensor is not set\n", context);
            return refuse(noName);
        }
    } else if (sensorName[c] == nullptr && nSensors != 0) {
        QOR_LOG_ERROR(kTag, "skip context %d because name of the sensor is not set\n", context);
        return refuse(noName);
    }
    if (bReuse[c]) {
        QOR_LOG_ERROR(kTag, "reuse is not supported\n");
        return refuse("The key \"" + ct + "_re-use\" of the parameter file is not supported.");
    }
    // The defaults 0 and 1 pass, while 1 and 1 are refused. A context with 0 buffers is refused
    // here too, even with none to pre-enqueue, as 0 >= 0 holds.
    if (nPreenqBuffers[c] >= nBuffers[c]) {
        QOR_LOG_ERROR(kTag, "number of buffers to preenqueue %u must be less than total number of buffers %u\n",
                      nPreenqBuffers[c], nBuffers[c]);
        return refuse("The " + std::to_string(nPreenqBuffers[c]) + " buffers to pre-enqueue (\"preenq-buffers\", \"" +
                      ct + "_nPreenqBuffers\") must be fewer than the " + std::to_string(nBuffers[c]) +
                      " capture buffers (\"alloc-buffers\", \"" + ct + "_nBuffers\").");
    }
    if (nBuffers[c] > kTestParamMaxBuffers) {
        QOR_LOG_ERROR(kTag, "number of buffers %u for context %d is above the supported %u\n", nBuffers[c], context,
                      kTestParamMaxBuffers);
        return refuse("The " + std::to_string(nBuffers[c]) + " capture buffers (\"alloc-buffers\", \"" + ct +
                      "_nBuffers\") are more than the " + std::to_string(kTestParamMaxBuffers) +
                      " a context may have.");
    }
    return true;
}

// Stores a pointer and not a copy, so the set must outlive the context's use of it, and later
// changes to the set are visible there. The index is not checked here, yet TestContext uses it
// directly on the arrays, so validate should have accepted it first.
void TEST_PARAM::populate(TestContext &ctx, int context) const {
    ctx.pParam = this;
    ctx.iContext = context;
}

void TEST_PARAM::printTestParameters() const {
    QOR_LOG_DEBUG(kTag, "===\n\n");
    for (unsigned c = 0; c < kTestParamContexts; c++) {
        QOR_LOG_DEBUG(kTag, "Context %d:\n", static_cast<int>(c));
        const unsigned g = imager[c];
        // This runs at the end of a load, before validate, so the imager may still be out of
        // range. The bound has to be tested before dgInputFile is indexed, and the strings tested
        // for null before they are printed with %s.
        if (g < kTestParamGaskets && dgInputFile[g] != nullptr && setupFiles[c] != nullptr) {
            QOR_LOG_DEBUG(kTag, "  Using imager %d\n", static_cast<int>(g));
            QOR_LOG_DEBUG(kTag, "  Setup file(s): %s\n", setupFiles[c]);
            QOR_LOG_DEBUG(kTag, "  Number of buffers: %u\n", nBuffers[c]);
            QOR_LOG_DEBUG(kTag, "  Number of frames: %u\n", nFrames[c]);
        } else {
            QOR_LOG_DEBUG(kTag, "  (disabled)\n");
        }
    }
    QOR_LOG_DEBUG(kTag, "===\n\n");
    for (unsigned g = 0; g < kTestParamGaskets; g++) {
        // A gasket is listed only if it has a file and is also assigned to the generator; a file
        // name alone does not make it a source.
        if (dgInputFile[g] != nullptr && gasketUsesIntDG[g]) {
            QOR_LOG_DEBUG(kTag, "Gasket %d:\n", static_cast<int>(g));
            QOR_LOG_DEBUG(kTag, "  Int. Datagen %d\n", static_cast<int>(gasketIntDG[g]));
            QOR_LOG_DEBUG(kTag, "  Input file: %d frames from %s\n", static_cast<int>(dgInputFrames[g]),
                          dgInputFile[g]);
            QOR_LOG_DEBUG(kTag, "  Blanking: H=%d V=%d\n", static_cast<int>(dgBlanking[g][0]),
                          static_cast<int>(dgBlanking[g][1]));
        } else {
            QOR_LOG_DEBUG(kTag, "Gasket %d disabled\n", static_cast<int>(g));
        }
    }
    QOR_LOG_DEBUG(kTag, "===\n\n");
}
