/*
 * Selects the lens-shading matrix that suits the colour temperature of the light. A table maps
 * each temperature to a matrix id, file name and white-balance scale, while the matrices
 * themselves are held by the LSH module of the owning pipeline, so both sides must be changed
 * together. load() or addMatrix() fills them; update() then reads the temperature from the
 * white-balance control, picks the nearest entry and programs the module when the choice changes.
 * Matrix id 0 stands for no matrix throughout, and the pipeline owner must be set before matrices
 * can be registered.
 */
#include "../Modules/LshGridFile.h"
#include "ispc/ControlLSH.h"

#include <cstdio>
#include <cstring>

#include "ispc/ControlAWB.h"
#include "ispc/ModuleLSH.h"
#include "ispc/Pipeline.h"
#include "mc/mc_lsh.h"
#include "norvacommon/userlog.h"

namespace ISPC {

namespace {
constexpr const char *kReaderTag = "ISPC_CONTROL_LSH";
constexpr const char *kNoOwner = "ControlLSH has no pipeline owner! Cannot load deshading matrices.\n";
constexpr const char *kMatrixFile = "<matrix file>";
} // namespace

const ParamDef<int> &ControlLSH::LSH_CORRECTIONS = *new ParamDef<int>("LSH_CTRL_CORRECTIONS", 0, MAX_CORRECTIONS, 0);
// The default of 0 doubles as the mark for a missing temperature: loadMatrices() ignores such a
// correction.
const ParamDef<unsigned> &ControlLSH::LSH_CTRL_TEMPERATURE_S =
    *new ParamDef<unsigned>("LSH_CTRL_TEMPERATURE", 0u, 100000u, 0u);
const ParamDefSingle<std::string> &ControlLSH::LSH_FILE_S = *new ParamDefSingle<std::string>("LSH_CTRL_FILE", "");
const ParamDef<double> &ControlLSH::LSH_CTRL_SCALE_WB_S = *new ParamDef<double>("LSH_CTRL_SCALE_WB", 0.0, 100.0, 1.0);
// A value below MC_LSH_MIN_BITS makes load() work out the number from the grid files.
const ParamDef<int> &ControlLSH::LSH_CTRL_BITS_DIFF = *new ParamDef<int>("LSH_CTRL_BITS_DIFF", 0, MC_LSH_MAX_BITS, 0);

// The id stays 0 until the LSH module has accepted the matrix and given it a real one.
ControlLSH::GridInfo::GridInfo(const ParameterList &parameters, unsigned i)
    : matrixId(0), filename(parameters.getParameter(LSH_FILE_S.indexed(i))),
      scaledWB(parameters.getParameter(LSH_CTRL_SCALE_WB_S.indexed(i))) {}

ControlLSH::ControlLSH(const std::string &logtag)
    : ControlModuleBase<CTRL_LSH>(logtag), illuminantTemperature(6500), algorithm(LINEAR), chosenMatrixId(0),
      pCtrlAWB(nullptr), maxBitsPerDiff(0), choiceFailed(false) {}

// Reads only the descriptions of the corrections; no grid file is opened here. Entries without a
// file or temperature are skipped with a warning, and if two share a temperature the later one
// replaces the earlier. Results go to the arguments, which hide the members of the same names, and
// existing entries in the table are not cleared.
QOR_RESULT ControlLSH::loadMatrices(const ParameterList &parameters, GridTable &grids, QOR_UINT8 &maxBitsPerDiff) {
    if (!parameters.exists(LSH_CORRECTIONS.name)) {
        LOG_Info(__func__, __LINE__, kReaderTag, "Unable to load LSH corrections from parameters. '%s' not defined\n",
                 LSH_CORRECTIONS.name.c_str());
        return QOR_RES_NOT_DEFINED;
    }
    maxBitsPerDiff = static_cast<QOR_UINT8>(parameters.getParameter(LSH_CTRL_BITS_DIFF));
    const int n = parameters.getParameter(LSH_CORRECTIONS);
    for (int i = 0; i < n; i++) {
        const unsigned idx = static_cast<unsigned>(i);
        const std::string file = parameters.getParameter(LSH_FILE_S.indexed(idx));
        if (file.empty()) {
            LOG_Warning(__func__, __LINE__, kReaderTag, "Correction %d does not have a matrix file - ignored\n", i);
            continue;
        }
        const GridInfo info(file, parameters.getParameter(LSH_CTRL_SCALE_WB_S.indexed(idx)));
        const QOR_TEMPERATURE_TYPE temp = parameters.getParameter(LSH_CTRL_TEMPERATURE_S.indexed(idx));
        if (temp == 0) {
            LOG_Warning(__func__, __LINE__, kReaderTag, "Correction %d doesn't have a matching temperature - ignored\n",
                        i);
            continue;
        }
        grids[temp] = info;
    }
    return QOR_RES_OK;
}

// One bit width has to serve all the grids, so the largest minimum wins: grids needing 5, 7 and 6
// bits give 7. Files that cannot be loaded are left out, and 0 is returned if none could be, which
// load() then reports as an invalid width.
QOR_UINT8 ControlLSH::findBiggestBitsPerDiff(const GridTable &grids) {
    QOR_UINT8 biggest = 0;
    for (const auto &g : grids) {
        LSH_GRID grid;
        // LSH_Free() below runs even after a failed load, so the structure must not hold stray
        // pointers.
        std::memset(&grid, 0, sizeof(grid));
        if (LSH_Load_bin(&grid, g.second.filename.c_str()) == QOR_RES_OK) {
            const QOR_UINT8 b = MC_LSHComputeMinBitdiff(&grid, nullptr);
            biggest = b > biggest ? b : biggest;
        }
        LSH_Free(&grid);
    }
    return biggest;
}

// Gives null both without an owner and without the module. Callers that need to tell the two apart
// check the owner first.
ModuleLSH *ControlLSH::ownerModule() const {
    Pipeline *owner = getPipelineOwner();
    return owner != nullptr ? static_cast<ModuleLSH *>(owner->getModule(STP_LSH)) : nullptr;
}

// Rebuilds the table, settles the bit width, then hands each file to the LSH module and stores the
// id it returns. loadFailure is emptied at the start and afterwards keeps a readable reason if the
// width or a grid is refused.
QOR_RESULT ControlLSH::load(const ParameterList &parameters) {
    grids.clear();
    loadFailure.clear();
    const QOR_RESULT r = loadMatrices(parameters, grids, maxBitsPerDiff);
    // Having no corrections is not an error, even when the parameter that counts them is absent.
    if (grids.empty()) {
        return QOR_RES_OK;
    }
    if (r != QOR_RES_OK) {
        return r;
    }
    if (maxBitsPerDiff < MC_LSH_MIN_BITS) {
        // Drops any reason left by earlier work, so that the one reported further down can only
        // stem from measuring these grids.
        LSH_ClearFailureCause();
        maxBitsPerDiff = findBiggestBitsPerDiff(grids);
        QOR_LOG_WARNING(getLoggingName(), "Calculated %s %d. Consider to use this value in configuration file.\n",
                        LSH_CTRL_BITS_DIFF.name.c_str(), maxBitsPerDiff);
    }
    if (maxBitsPerDiff < MC_LSH_MIN_BITS || maxBitsPerDiff > MC_LSH_MAX_BITS) {
        QOR_LOG_ERROR(getLoggingName(), "invalid bits per diff %d selected (min %d, max %d)\n", maxBitsPerDiff,
                      MC_LSH_MIN_BITS, MC_LSH_MAX_BITS);
        // No grid is loaded: the reason a grid gave while its bits were measured (a negative gain), else the bits.
        char bits[96];
        std::snprintf(bits, sizeof bits, "invalid bits per diff %d selected (min %d, max %d)", maxBitsPerDiff,
                      MC_LSH_MIN_BITS, MC_LSH_MAX_BITS);
        loadFailure = *LSH_FailureCause() != '\0' ? LSH_FailureCause() : bits;
        return QOR_RES_NOT_SUPPORTED;
    }
    if (getPipelineOwner() == nullptr) {
        QOR_LOG_ERROR(getLoggingName(), "%s", kNoOwner);
        return QOR_RES_NOT_INITIALISED;
    }
    ModuleLSH *lsh = ownerModule();
    if (lsh == nullptr) {
        QOR_LOG_ERROR(getLoggingName(), "ControlLSH can't find ModuleLSH!\n");
        return QOR_RES_NOT_INITIALISED;
    }
    for (auto &g : grids) {
        // Loading stops at the first refused grid. Entries handled before it keep their ids, and
        // the failed one does not receive an id.
        QOR_UINT32 id = 0;
        LSH_ClearFailureCause();
        if (lsh->addMatrix(g.second.filename, id, g.second.scaledWB, maxBitsPerDiff) != QOR_RES_OK) {
            loadFailure = *LSH_FailureCause() != '\0' ? LSH_FailureCause() : "the lens-shading module refused it";
            QOR_LOG_ERROR(getLoggingName(), "Failed to load matrix for T=%d\n", g.first);
            return QOR_RES_FAILED;
        }
        g.second.matrixId = id;
    }
    return QOR_RES_OK;
}

QOR_RESULT ControlLSH::save(ParameterList &parameters, SaveType t) const {
    static const ParameterGroup &group = *new ParameterGroup(ControlLSH::getGroup());
    parameters.addGroup("ControlLSH", group);
    switch (t) {
    case SAVE_VAL: {
        // Entries are numbered by their position in the table, not by the index they were loaded
        // from. If corrections 0 and 2 were loaded and 1 was ignored, they are saved as 0 and 1,
        // which keeps the indices without gaps and matching the count written below.
        unsigned i = 0;
        for (const auto &g : grids) {
            parameters.addParameter(LSH_CTRL_TEMPERATURE_S.indexed(i), g.first, true);
            parameters.addParameter(LSH_FILE_S.indexed(i), g.second.filename, true);
            parameters.addParameter(LSH_CTRL_SCALE_WB_S.indexed(i), g.second.scaledWB, true);
            i++;
        }
        parameters.addParameter(LSH_CORRECTIONS, static_cast<int>(grids.size()), true);
        parameters.addParameter(LSH_CTRL_BITS_DIFF, static_cast<int>(maxBitsPerDiff), true);
        break;
    }
    case SAVE_MIN:
    case SAVE_MAX:
    case SAVE_DEF: {
        // Limits and defaults are written for index 0 only, as a pattern for the other indices.
        // The file name has no range, so a placeholder text is stored in its place.
        saveParameter(parameters, t, LSH_CTRL_TEMPERATURE_S.indexed(0), 0u);
        Parameter file(LSH_FILE_S.indexed(0).name, kMatrixFile);
        if (t == SAVE_DEF) {
            file.setInfo("string");
        }
        parameters.addParameter(file, true);
        saveParameter(parameters, t, LSH_CTRL_SCALE_WB_S.indexed(0), 0.0);
        saveParameter(parameters, t, LSH_CORRECTIONS, 0);
        saveParameter(parameters, t, LSH_CTRL_BITS_DIFF, 0);
        break;
    }
    default:
        break;
    }
    return QOR_RES_OK;
}

ParameterGroup ControlLSH::getGroup() {
    ParameterGroup g;
    g.header = "// Lens shading correction parameters";
    g.parameters.insert(LSH_CTRL_BITS_DIFF.name);
    g.parameters.insert(LSH_CORRECTIONS.name);
    for (unsigned i = 0; i < static_cast<unsigned>(MAX_CORRECTIONS); i++) {
        g.parameters.insert(LSH_CTRL_TEMPERATURE_S.indexed(i).name);
        g.parameters.insert(LSH_FILE_S.indexed(i).name);
        g.parameters.insert(LSH_CTRL_SCALE_WB_S.indexed(i).name);
    }
    return g;
}

void ControlLSH::readTemperatureFromAWB() {
    if (pCtrlAWB == nullptr) {
        return;
    }
    // A reading of 5123.9 becomes 5123. The upper limit is tested before the cast because
    // converting a double that does not fit the unsigned type is undefined. Without a
    // white-balance control the last temperature is kept.
    const double t = pCtrlAWB->getMeasuredTemperature();
    // truncation toward zero; negative (and not-a-number) readings give 0
    illuminantTemperature = t > 0.0 ? (t < 4294967295.0 ? static_cast<QOR_TEMPERATURE_TYPE>(t) : 4294967295u) : 0u;
}

// Returns a matrix id, or a negated result code when no choice can be made. An id of 0 is also
// possible, for an entry whose grid has no matrix in the module; update() handles that case
// separately from the negative ones. A single grid is used for any temperature, before the
// algorithm is even looked at.
QOR_INT32 ControlLSH::chooseMatrix(QOR_TEMPERATURE_TYPE temp, InterpolationAlgorithm algo) const {
    if (grids.empty()) {
        QOR_LOG_ERROR(getLoggingName(), "Cannot choose matrix: no grids were loaded\n");
        return -QOR_RES_IN_PROGRESS;
    }
    if (grids.size() == 1) {
        return static_cast<QOR_INT32>(grids.begin()->second.matrixId);
    }
    if (algo == EXPONENTIAL) {
        QOR_LOG_ERROR(getLoggingName(), "Exponential not implemented\n");
        return -QOR_RES_INVALID_PARAM;
    }
    if (algo != LINEAR) {
        QOR_LOG_ERROR(getLoggingName(), "Invalid algorithm\n");
        return -QOR_RES_INVALID_PARAM;
    }
    GridTable::const_iterator choice = grids.begin();
    for (GridTable::const_iterator lo = grids.begin(), hi = std::next(lo); hi != grids.end(); ++lo, ++hi) {
        // The switch happens halfway between neighbours. For grids at 2800 and 6500 the midpoint
        // is 2800 + 3700 / 2 = 4650, so 4650 still picks the first and 4651 the second. Adding
        // half the difference avoids the overflow that summing both temperatures could cause. The
        // walk needs ascending temperatures, which is also why it can stop at the first midpoint
        // not exceeded.
        const QOR_TEMPERATURE_TYPE m = lo->first + (hi->first - lo->first) / 2;
        if (temp > m) {
            choice = hi;
        } else {
            break;
        }
    }
    return static_cast<QOR_INT32>(choice->second.matrixId);
}

// Reprograms the module only when the choice differs from chosenMatrixId. A negative choice leaves
// the current matrix in use, a choice of 0 switches shading correction off, and disabling the
// control does the same once. Failures to choose or program are logged, yet the result is still
// success.
QOR_RESULT ControlLSH::update(const Metadata &) {
    if (isEnabled()) {
        readTemperatureFromAWB();
        const QOR_INT32 c = chooseMatrix(illuminantTemperature, algorithm);
        if (c < 1) {
            // Warned once per run of failed choices, not on every frame: a grid that failed to load would otherwise
            // add a log line per frame for as long as the stream runs.
            if (!choiceFailed) {
                QOR_LOG_WARNING(getLoggingName(), "failed to choose matrix!\n");
            }
            choiceFailed = true;
            // The nearest temperature's grid did not load: another temperature's matrix would shade this light
            // wrongly, so none shades until a temperature with a matrix is chosen.
            if (c == 0 && chosenMatrixId != 0) {
                chosenMatrixId = 0;
                programCorrection();
            }
            return QOR_RES_OK;
        }
        // Rearms the warning, so a later run of failures is logged again.
        choiceFailed = false;
        if (static_cast<QOR_UINT32>(c) != chosenMatrixId) {
            // Tried once: a matrix the module refuses is chosen all the same, and not tried again on every frame.
            chosenMatrixId = static_cast<QOR_UINT32>(c);
            programCorrection();
        }
    } else if (chosenMatrixId != 0) {
        chosenMatrixId = 0;
        programCorrection();
    }
    return QOR_RES_OK;
}

// Brings the module in line with chosenMatrixId, where 0 asks for no matrix. A refused matrix is
// only logged and the result stays OK; chosenMatrixId keeps the refused id, so it can differ from
// what the module really uses.
QOR_RESULT ControlLSH::programCorrection() {
    ModuleLSH *lsh = ownerModule();
    if (lsh == nullptr) {
        QOR_LOG_ERROR(getLoggingName(), "Could not find LSH module in pipeline\n");
        return QOR_RES_NOT_SUPPORTED;
    }
    if (lsh->getCurrentMatrixId() == chosenMatrixId) {
        return QOR_RES_OK;
    }
    if (lsh->configureMatrix(chosenMatrixId) != QOR_RES_OK) {
        QOR_LOG_WARNING(getLoggingName(), "Cannot use LSH matrix %d\n", chosenMatrixId);
        // The matrix of another temperature would shade this one wrongly: none shades until the choice changes.
        if (lsh->getCurrentMatrixId() != 0) {
            (void)lsh->configureMatrix(0);
        }
    }
    return QOR_RES_OK;
}

// Gives the module a starting matrix before any temperature has been measured, namely the first
// entry of the table. Returns the id that was set, 0 if the module already had a grid and nothing
// was changed, or -1 on failure.
QOR_INT32 ControlLSH::configureDefaultMatrix() {
    ModuleLSH *lsh = ownerModule();
    if (lsh == nullptr) {
        QOR_LOG_ERROR(getLoggingName(), "Could not find LSH module in pipeline\n");
        return -1;
    }
    if (lsh->hasGrid()) {
        return 0;
    }
    if (grids.empty()) {
        QOR_LOG_ERROR(getLoggingName(), "cannot set default matrix without loading matrices first\n");
        return -1;
    }
    const QOR_UINT32 id = grids.begin()->second.matrixId;
    if (lsh->configureMatrix(id) != QOR_RES_OK) {
        QOR_LOG_ERROR(getLoggingName(), "failed to set default matrix to %d", id);
        return -1;
    }
    // Recorded so that update() does not program the same matrix again if it makes the same
    // choice.
    chosenMatrixId = id;
    return static_cast<QOR_INT32>(id);
}

// Registers a grid in two steps: the module takes it and assigns an id, then the table gets the
// entry. If the second step fails, the module's copy of the registration is withdrawn and
// QOR_RES_NOT_DEFINED returned. That code tells the caller that the module had already accepted
// the grid, which matters for who frees it.
QOR_RESULT ControlLSH::addMatrix(QOR_TEMPERATURE_TYPE temp, const LSH_GRID &sGrid, QOR_UINT32 &matrixId, double wbScale,
                                 QOR_UINT8 ui8BitsPerDiff) {
    GridInfo info(std::string(), wbScale);
    if (getPipelineOwner() == nullptr) {
        QOR_LOG_ERROR(getLoggingName(), "%s", kNoOwner);
        return QOR_RES_NOT_INITIALISED;
    }
    // Tested before the module is involved, so a duplicate temperature is turned down without
    // anything to undo.
    if (grids.count(temp) != 0) {
        QOR_LOG_ERROR(getLoggingName(), "Temperature %d is already registered\n", temp);
        return QOR_RES_NOT_SUPPORTED;
    }
    ModuleLSH *lsh = ownerModule();
    if (lsh == nullptr) {
        QOR_LOG_ERROR(getLoggingName(), "Could not find LSH module in pipeline\n");
        return QOR_RES_NOT_INITIALISED;
    }
    QOR_UINT32 id = 0;
    if (lsh->addMatrix(sGrid, id, wbScale, ui8BitsPerDiff) != QOR_RES_OK) {
        QOR_LOG_ERROR(getLoggingName(), "failed to add matrix to Module LSH\n");
        return QOR_RES_FAILED;
    }
    info.matrixId = id;
    if (addMatrixInfo(temp, info) != QOR_RES_OK) {
        QOR_LOG_ERROR(getLoggingName(), "failed to add matrix information to Control LSH\n");
        if (lsh->removeMatrix(id) != QOR_RES_OK) {
            QOR_LOG_ERROR(getLoggingName(), "failed to remove matrix %d previously added\n", id);
        }
        matrixId = 0;
        return QOR_RES_NOT_DEFINED;
    }
    matrixId = id;
    return QOR_RES_OK;
}

QOR_RESULT ControlLSH::addMatrix(QOR_TEMPERATURE_TYPE temp, const std::string &filename, QOR_UINT32 &matrixId,
                                 double wbScale, QOR_UINT8 ui8BitsPerDiff) {
    LSH_GRID grid;
    if (loadGridFile(grid, filename, getLoggingName(), __func__) != QOR_RES_OK) {
        return QOR_RES_FAILED;
    }
    const QOR_RESULT r = addMatrix(temp, grid, matrixId, wbScale, ui8BitsPerDiff);
    // The grid is freed here only if the module never took it. After success the module holds it,
    // and after QOR_RES_NOT_DEFINED it had been accepted and then passed to removeMatrix(), so
    // freeing it here as well could release it twice.
    if (r != QOR_RES_OK && r != QOR_RES_NOT_DEFINED) {
        LSH_Free(&grid);
    }
    return r;
}

// Adds a table entry for a matrix that the module must already hold under info.matrixId. An
// existing temperature is refused, not overwritten, unlike in loadMatrices().
QOR_RESULT ControlLSH::addMatrixInfo(QOR_TEMPERATURE_TYPE temp, const GridInfo &info) {
    if (grids.count(temp) != 0) {
        QOR_LOG_ERROR(getLoggingName(), "temperature %d already present\n", temp);
        return QOR_RES_ALREADY;
    }
    if (getPipelineOwner() == nullptr) {
        QOR_LOG_ERROR(getLoggingName(), "%s", kNoOwner);
        return QOR_RES_NOT_INITIALISED;
    }
    ModuleLSH *lsh = ownerModule();
    if (lsh == nullptr || lsh->getGrid(info.matrixId) == nullptr) {
        QOR_LOG_ERROR(getLoggingName(), "cannot find matrix %d in LSH module\n", info.matrixId);
        return QOR_RES_INVALID_PARAM;
    }
    grids[temp] = info;
    return QOR_RES_OK;
}

// A linear search, since the table is keyed by temperature and not by id. Returns grids.end() if
// nothing matches.
ControlLSH::GridTable::iterator ControlLSH::findMatrix(QOR_UINT32 matrixId) {
    for (GridTable::iterator it = grids.begin(); it != grids.end(); ++it) {
        if (it->second.matrixId == matrixId)
            return it;
    }
    return grids.end();
}

// The matrix must be known to both the module and the table. The module goes first: if it refuses,
// the table entry stays and the two still agree.
QOR_RESULT ControlLSH::removeMatrix(QOR_UINT32 matrixId) {
    if (getPipelineOwner() == nullptr) {
        QOR_LOG_ERROR(getLoggingName(), "%s", kNoOwner);
        return QOR_RES_NOT_INITIALISED;
    }
    ModuleLSH *lsh = ownerModule();
    if (lsh == nullptr || lsh->getGrid(matrixId) == nullptr) {
        QOR_LOG_ERROR(getLoggingName(), "cannot find matrix %d in LSH module\n", matrixId);
        return QOR_RES_INVALID_PARAM;
    }
    GridTable::iterator it = findMatrix(matrixId);
    if (it == grids.end()) {
        QOR_LOG_ERROR(getLoggingName(), "cannot find matrix %d in LSH control\n", matrixId);
        return QOR_RES_INVALID_PARAM;
    }
    const QOR_RESULT r = lsh->removeMatrix(matrixId);
    if (r != QOR_RES_OK) {
        QOR_LOG_ERROR(getLoggingName(), "failed to remove matrix %d from Module LSH\n", matrixId);
        return r;
    }
    grids.erase(it);
    // Forgetting the removed id makes the next update() see a change and program whatever matrix
    // it then chooses.
    if (chosenMatrixId == matrixId) {
        chosenMatrixId = 0;
    }
    return QOR_RES_OK;
}

QOR_TEMPERATURE_TYPE ControlLSH::getTemperature(QOR_UINT32 id) const {
    for (const auto &g : grids) {
        if (g.second.matrixId == id)
            return g.first;
    }
    QOR_LOG_ERROR(getLoggingName(), "Don't have corresponding temperature for matrix %d\n", id);
    return 0;
}

// Returns 0 when no matrix is chosen, without the error that getTemperature() logs for an unknown
// id.
QOR_TEMPERATURE_TYPE ControlLSH::getChosenTemperature() const {
    return chosenMatrixId != 0 ? getTemperature(chosenMatrixId) : 0;
}

// Needs an exact temperature, with no search for the nearest one. The result 0 means that no
// matrix is registered for it.
QOR_UINT32 ControlLSH::getMatrixId(QOR_TEMPERATURE_TYPE temp) const {
    GridTable::const_iterator it = grids.find(temp);
    return it != grids.end() ? it->second.matrixId : 0;
}

double ControlLSH::getScaleWB(QOR_TEMPERATURE_TYPE temp) const {
    GridTable::const_iterator it = grids.find(temp);
    return it != grids.end() ? it->second.scaledWB : 0.0;
}

// Replaces the previous content of the vector; the ids come in table order, by temperature rather
// than by id.
void ControlLSH::getMatrixIds(std::vector<unsigned> &ids) const {
    ids.clear();
    for (const auto &g : grids) {
        ids.push_back(g.second.matrixId);
    }
}

std::ostream &ControlLSH::printState(std::ostream &os) const {
    os << "  " << getLoggingName() << ":" << std::endl;
    os << "    config:" << std::endl;
    os << "      enabled = " << (enabled ? 1 : 0) << std::endl;
    if (pCtrlAWB != nullptr) {
        os << "      pCtrlAWB = " << pCtrlAWB->getLoggingName() << std::endl;
    } else {
        os << "      pCtrlAWB = null" << std::endl;
    }
    os << "    state:" << std::endl;
    os << "      illuminantTemperature = " << illuminantTemperature << std::endl;
    os << "      chosenMatrixId = " << chosenMatrixId << std::endl;
    os << "      getTemperature = " << getTemperature(chosenMatrixId) << std::endl;
    return os;
}

} // namespace ISPC
