/*
 * Loads, saves and writes the raw look-up table: a correction mode and a set of 16-bit points for
 * each channel. The binding table holds one entry per channel, made by channelPoints, and one for
 * the mode, whose text is converted by getRLTMode and getRLTModeString. writeSetup checks the mode
 * and then copies mode and points into the pipeline's block. The members can also be written
 * directly, so a value need not have come through a load.
 */
#include "ispc/ModuleRLT.h"

#include "ispc/Pipeline.h"

namespace ISPC {

namespace {

constexpr const char *kTag = "ISPC_MOD_RLT";

const unsigned int RLT_POINTS_DEF[ModuleRLT::N_POINTS] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};

/** A loaded point: the definition allows 65536, which the 16-bit point holds as its full scale 65535. */
QOR_UINT16 toPoint(unsigned int v) { return static_cast<QOR_UINT16>(v > 65535u ? 65535u : v); }

typedef ModuleRLT::Binding Binding;

/** The points of channel c under the tag RLT_POINTS_<c>. */
Binding channelPoints(unsigned c) {
    // Built on each call (the table is built once): the indexed copy owns its defaults.
    const std::string tag = ModuleRLT::RLT_POINTS_S.name + "_" + std::to_string(c);
    // Channel 2, for example, gets the tag "RLT_POINTS_2". The lambdas capture c by value because
    // they are called long after this function has returned.
    return ModuleRLT::Binding{tag,
                              [c](ModuleRLT &m, const ParameterList &list) {
                                  // The indexed definition is made again inside each lambda, so
                                  // the stored binding refers to no local of channelPoints.
                                  const ParamDefArray<unsigned int> def = ModuleRLT::RLT_POINTS_S.indexed(c);
                                  for (unsigned i = 0; i < ModuleRLT::N_POINTS; i++) {
                                      m.aLUTPoints[c][i] = toPoint(list.getParameter(def, i));
                                  }
                              },
                              [c](const ModuleRLT &m, ParameterList &list, ModuleBase::SaveType t) {
                                  const ParamDefArray<unsigned int> def = ModuleRLT::RLT_POINTS_S.indexed(c);
                                  std::vector<std::string> values;
                                  // The current points are turned into text only when values are
                                  // saved; for the other save types the list stays empty and
                                  // saveParameter works from the definition.
                                  if (t == ModuleBase::SAVE_VAL) {
                                      values.reserve(ModuleRLT::N_POINTS);
                                      for (unsigned i = 0; i < ModuleRLT::N_POINTS; i++) {
                                          values.push_back(toString(static_cast<unsigned int>(m.aLUTPoints[c][i])));
                                      }
                                  }
                                  saveParameter(list, t, def, values);
                              }};
}

} // namespace

const ParamDefSingle<std::string> &ModuleRLT::RLT_CORRECTION_MODE =
    *new ParamDefSingle<std::string>("RLT_CORRECTION_MODE", "DISABLED");
const ParamDefArray<unsigned int> &ModuleRLT::RLT_POINTS_S =
    *new ParamDefArray<unsigned int>("RLT_POINTS", 0, 65536, RLT_POINTS_DEF, N_POINTS);

const char *const ModuleRLT::GROUP_NAME = "ModuleRLT";
const char *const ModuleRLT::GROUP_HEADER = "// Raw Look Up Table parameters";

const std::vector<ModuleRLT::Binding> &ModuleRLT::bindings() {
    // The points first, then the mode, for loading and saving alike.
    static const std::vector<Binding> &table = *new std::vector<Binding>{
        channelPoints(0),
        channelPoints(1),
        channelPoints(2),
        channelPoints(3),
        custom(
            RLT_CORRECTION_MODE.name,
            [](ModuleRLT &m, const ParameterList &list) {
                // An unknown mode name does not fail the load: it gives RLT_DISABLED.
                m.eMode = getRLTMode(list.getParameter(RLT_CORRECTION_MODE));
            },
            [](const ModuleRLT &m, ParameterList &list, ModuleBase::SaveType t) {
                saveParameter(list, t, RLT_CORRECTION_MODE, getRLTModeString(m.eMode));
            })
            .withDefInfo("{DISABLED, LINEAR, CUBIC}"),
    };
    return table;
}

// Mode and points have defined values before loadDefaults runs.
ModuleRLT::ModuleRLT() : SetupModuleImpl<ModuleRLT, STP_RLT>(kTag), eMode(RLT_DISABLED), aLUTPoints{} {
    loadDefaults();
}

QOR_RESULT ModuleRLT::beforeLoad(const ParameterList &) {
    // Opens the timing span that afterLoad closes; both use the same "load" label, so they have to
    // change together.
    LOG_Perf_In(getLoggingName(), __FILE__, "load", __LINE__);
    return QOR_RES_OK;
}

QOR_RESULT ModuleRLT::afterLoad(const ParameterList &) {
    LOG_Perf_Out(getLoggingName(), __FILE__, "load", __LINE__);
    return QOR_RES_OK;
}

QOR_RESULT ModuleRLT::setup() { return timedSetup(getPipeline()); }

QOR_RESULT ModuleRLT::writeSetup(MC_PIPELINE &mc) {
    // Members are written directly by other code: a mode outside the three is refused, not guessed.
    if (static_cast<unsigned>(eMode) > static_cast<unsigned>(RLT_CUBIC)) {
        LOG_Error("setup", __LINE__, kTag, "unknown RLT mode %d\n", static_cast<int>(eMode));
        return QOR_RES_FAILED;
    }
    MC_RLT &rlt = mc.sRLT;
    // The cast requires the module's modes and CI_RLT_MODES to share their numeric values; a
    // change to one enum must be matched in the other.
    rlt.eMode = static_cast<CI_RLT_MODES>(eMode);
    // The points are copied in every accepted mode, RLT_DISABLED included.
    for (unsigned c = 0; c < N_CHANNELS; c++) {
        for (unsigned i = 0; i < N_POINTS; i++) {
            rlt.aPoints[c][i] = aLUTPoints[c][i];
        }
    }
    markUpdated(rlt);
    return QOR_RES_OK;
}

// Exact, case-sensitive match; the mode names written by getRLTModeString read back to the same
// mode.
ModuleRLT::Mode ModuleRLT::getRLTMode(const std::string &stringFormat) {
    if (stringFormat == "LINEAR") {
        return RLT_LINEAR;
    }
    if (stringFormat == "CUBIC") {
        return RLT_CUBIC;
    }
    return RLT_DISABLED;
}

std::string ModuleRLT::getRLTModeString(Mode mode) {
    switch (mode) {
    case RLT_LINEAR:
        return "LINEAR";
    case RLT_CUBIC:
        return "CUBIC";
    // A value outside the three modes is also saved as "DISABLED", although writeSetup would
    // refuse it.
    default:
        return "DISABLED";
    }
}

} // namespace ISPC
