/*
 * Keeps the lens shading state of a pipeline: two sets of four gradients, which setup() copies
 * into the MC pipeline, and a list of grid matrices, each paired with a buffer in the CI driver. A
 * grid arrives from a file or from memory, loadMatrix() allocates and fills its driver buffer, and
 * the returned id then names it in the other calls. Adding a matrix does not apply it:
 * configureMatrix() makes one current, and id 0 stands for no matrix. The list owns its grids, and
 * currentMatId records the last choice the driver accepted. The matrix calls need a pipeline with
 * a CI pipeline, setup() one with an MC pipeline.
 */
#include "LshGridFile.h"
#include "ispc/ModuleLSH.h"

#include <cstring>
#include <map>

#include "ci/ci_modules_verif.h"
#include "ci/ci_pipeline.h"
#include "ispc/ControlLSH.h"
#include "ispc/Pipeline.h"
#include "mc/mc_lsh.h"
#include "mc/mc_pipeline.h"
#include "norvacommon/userlog.h"

namespace ISPC {

namespace {
const double kGradientDef[4] = {0, 0, 0, 0};

// The four values of v are turned into text for SAVE_VAL alone. For the other save types the list
// stays empty, and def is what saveParameter() has to work from.
void saveGradient(ParameterList &list, ModuleBase::SaveType t, const ParamDefArray<double> &def, const double *v) {
    std::vector<std::string> values;
    if (t == ModuleBase::SAVE_VAL) {
        for (int i = 0; i < 4; i++)
            values.push_back(toString(v[i]));
    }
    saveParameter(list, t, def, values);
}
} // namespace

// The definitions are allocated once and not deleted, so they stay valid while other static
// objects are destroyed at program exit.
const ParamDefArray<double> &ModuleLSH::LSH_GRADIENT_X =
    *new ParamDefArray<double>("LSH_GRADIENTX", -4.0, 4.0, kGradientDef, 4);
const ParamDefArray<double> &ModuleLSH::LSH_GRADIENT_Y =
    *new ParamDefArray<double>("LSH_GRADIENTY", -4.0, 4.0, kGradientDef, 4);
const ParamDefSingle<bool> &ModuleLSH::LSH_MATRIX = *new ParamDefSingle<bool>("LSH_MATRIX_ENABLE", false);

// The scale of 1.0 is the same neutral value that getCurrentScaleWB() reports when no matrix is in
// use.
ModuleLSH::lsh_mat::lsh_mat() : filename(), matrixId(0), wbScale(1.0) { std::memset(&sGrid, 0, sizeof(sGrid)); }

// The entry owns the coefficients of its grid. A copied entry would free them twice, which is why
// list_grid holds pointers and the entries are not passed by value.
ModuleLSH::lsh_mat::~lsh_mat() { LSH_Free(&sGrid); }

// Loading an empty list gives the members the values of the parameter definitions. The call is
// qualified because virtual dispatch does not reach a derived class during construction.
ModuleLSH::ModuleLSH()
    : SetupModuleBase<STP_LSH>("ISPC_MOD_LSH"), bEnableMatrix(false), aGradientX{0, 0, 0, 0}, aGradientY{0, 0, 0, 0},
      currentMatId(0) {
    ModuleLSH::load(ParameterList());
}

// Gives the driver buffers back before the grids are freed, so the CI pipeline must still exist at
// this point. Without one only the memory on this side is released. A driver failure is logged and
// the loop goes on, since a destructor has no way to report it.
ModuleLSH::~ModuleLSH() {
    CI_PIPELINE *ci = pipeline != nullptr ? pipeline->getCIPipeline() : nullptr;
    for (lsh_mat *m : list_grid) {
        if (ci != nullptr) {
            // the matrix in use is switched off first: the driver keeps a matrix it applies
            if (m->matrixId == currentMatId && CI_PipelineUpdateLSHMatrix(ci, 0) == QOR_RES_OK) {
                currentMatId = 0;
            }
            if (CI_PipelineDeregisterLSHMatrix(ci, m->matrixId) != QOR_RES_OK) {
                QOR_LOG_WARNING(getLoggingName(), "failed to free matrixId %d\n", m->matrixId);
            }
        }
        delete m;
    }
    list_grid.clear();
}

// Reads the gradients and the enable flag into members and touches no matrix; grids come in
// through loadMatrices(). The old file parameter causes a warning and its value is not used.
QOR_RESULT ModuleLSH::load(const ParameterList &parameters) {
    bEnableMatrix = parameters.getParameter(LSH_MATRIX);
    for (unsigned i = 0; i < 4; i++) {
        aGradientX[i] = parameters.getParameter(LSH_GRADIENT_X, i);
        aGradientY[i] = parameters.getParameter(LSH_GRADIENT_Y, i);
    }
    if (parameters.exists("LSH_MATRIX_FILE")) {
        QOR_LOG_WARNING(getLoggingName(), "Deprecated %s parameter found - use %s_X\n", "LSH_MATRIX_FILE",
                        "LSH_CTRL_FILE");
    }
    return QOR_RES_OK;
}

QOR_RESULT ModuleLSH::save(ParameterList &parameters, SaveType t) const {
    static const ParameterGroup &group = *new ParameterGroup(ModuleLSH::getGroup());
    parameters.addGroup("ModuleLSH", group);
    saveParameter(parameters, t, LSH_MATRIX, bEnableMatrix);
    saveGradient(parameters, t, LSH_GRADIENT_X, aGradientX);
    saveGradient(parameters, t, LSH_GRADIENT_Y, aGradientY);
    // The file name is written for the matrix in use, and only if it came from a file: a grid
    // added from memory has an empty name, so there is nothing a later load could open.
    if (t == SAVE_VAL && currentMatId != 0) {
        MatrixList::const_iterator it = findMatrix(currentMatId);
        if (it != list_grid.end() && !(*it)->filename.empty()) {
            parameters.addParameter(Parameter("LSH_CTRL_FILE", (*it)->filename), true);
        }
    }
    return QOR_RES_OK;
}

ParameterGroup ModuleLSH::getGroup() {
    ParameterGroup g;
    g.header = "// Lens Shading parameters";
    g.parameters.insert(LSH_GRADIENT_X.name);
    g.parameters.insert(LSH_GRADIENT_Y.name);
    g.parameters.insert(LSH_MATRIX.name);
    return g;
}

// Passes on the gradients only. The matrix takes a separate path, straight to the driver through
// configureMatrix(), so calling setup() does not change which matrix is applied.
QOR_RESULT ModuleLSH::setup() {
    LOG_Perf_In(getLoggingName(), __FILE__, __func__, __LINE__);
    if (pipeline == nullptr) {
        QOR_LOG_ERROR(getLoggingName(), "pipeline not set!\n");
        return QOR_RES_UNAVAILABLE;
    }
    MC_PIPELINE *mc = pipeline->getMCPipeline();
    if (mc == nullptr) {
        QOR_LOG_ERROR(getLoggingName(), "pMCPipeline not set!\n");
        return QOR_RES_UNAVAILABLE;
    }
    for (int c = 0; c < 4; c++) {
        mc->sLSH.aGradients[c][0] = aGradientX[c];
        mc->sLSH.aGradients[c][1] = aGradientY[c];
    }
    mc->sLSH.updateNeeded = true;
    setupFlag = true;
    LOG_Perf_Out(getLoggingName(), __FILE__, __func__, __LINE__);
    return QOR_RES_OK;
}

QOR_RESULT ModuleLSH::addMatrix(const std::string &filename, QOR_UINT32 &out_matId, double wbScale,
                                QOR_UINT8 ui8BitsPerDiff) {
    LSH_GRID grid;
    if (loadGridFile(grid, filename, getLoggingName(), __func__) != QOR_RES_OK) {
        return QOR_RES_FAILED;
    }
    const QOR_RESULT r = loadMatrix(grid, out_matId, filename, wbScale, ui8BitsPerDiff);
    // No list entry took the grid over when loadMatrix() fails, so it is freed here. After success
    // the entry frees it, and freeing it here as well would be a double free.
    if (r != QOR_RES_OK) {
        LSH_Free(&grid);
    }
    return r;
}

// On success the new entry takes over the coefficients and later releases them with LSH_Free(), so
// the caller must not free them. On failure they still belong to the caller.
QOR_RESULT ModuleLSH::addMatrix(const LSH_GRID &sGrid, QOR_UINT32 &out_matId, double wbScale,
                                QOR_UINT8 ui8BitsPerDiff) {
    return loadMatrix(sGrid, out_matId, std::string(), wbScale, ui8BitsPerDiff);
}

// Works in an order that keeps list and driver in step: choose the bit width, allocate the buffer,
// fill it, and only then add the entry. A failure at any step leaves list_grid and out_matId
// untouched.
QOR_RESULT ModuleLSH::loadMatrix(const LSH_GRID &sGrid, QOR_UINT32 &out_matId, const std::string &filename,
                                 double wbScale, QOR_UINT8 bitsPerDif) {
    CI_PIPELINE *ci = pipeline != nullptr ? pipeline->getCIPipeline() : nullptr;
    if (ci == nullptr) {
        QOR_LOG_ERROR(getLoggingName(), "Pipeline pointer is NULL\n");
        return QOR_RES_UNAVAILABLE;
    }
    // Zero asks for the width to be computed from the grid itself. It has to be settled before the
    // size is asked for, because the buffer size depends on it.
    if (bitsPerDif == 0) {
        bitsPerDif = MC_LSHComputeMinBitdiff(&sGrid, nullptr);
    }
    QOR_UINT32 id = 0;
    const QOR_UINT32 size = MC_LSHGetSizes(&sGrid, bitsPerDif, nullptr, nullptr);
    if (size == 0 || CI_PipelineAllocateLSHMatrix(ci, size, &id) != QOR_RES_OK) {
        LSH_Refuse(__func__, __LINE__, getLoggingName(), "Failed to allocate LSH matrix buffer\n");
        return QOR_RES_FAILED;
    }
    const QOR_RESULT r = updateCIMatrix(&sGrid, bitsPerDif, id);
    if (r != QOR_RES_OK) {
        QOR_LOG_ERROR(getLoggingName(), "Failed to update CI LSH matrix\n");
        // The buffer has no list entry yet, so nothing else would give it back once this function
        // returns.
        CI_PipelineDeregisterLSHMatrix(ci, id);
        return r;
    }
    lsh_mat *m = new lsh_mat();
    m->sGrid = sGrid;
    m->filename = filename;
    m->matrixId = id;
    m->wbScale = wbScale;
    list_grid.push_back(m);
    out_matId = id;
    return QOR_RES_OK;
}

// Fills a driver buffer in three steps: acquire it, convert the grid into it, release it with its
// configuration. The pipeline pointer is used unchecked, so callers test it first, as loadMatrix()
// and updateGrid() do.
QOR_RESULT ModuleLSH::updateCIMatrix(const LSH_GRID *pGrid, QOR_UINT8 ui8BitsPerDiff, QOR_UINT32 matId) {
    CI_PIPELINE *ci = pipeline->getCIPipeline();
    const MC_PIPELINE *mc = pipeline->getMCPipeline();
    CI_LSHMAT mat;
    std::memset(&mat, 0, sizeof(mat));
    // Each refusal of the grid is kept as the reason the user reads (LSH_Refuse); the conversion keeps its own.
    if (CI_PipelineAcquireLSHMatrix(ci, matId, &mat) != QOR_RES_OK) {
        LSH_Refuse(__func__, __LINE__, getLoggingName(), "Failed to acquire the LSH matrix %d\n", matId);
        return QOR_RES_FAILED;
    }
    if (MC_LSHConvertGrid(pGrid, ui8BitsPerDiff, &mat) != QOR_RES_OK) {
        QOR_LOG_ERROR(getLoggingName(), "Failed to convert the LSH matrix %d\n", matId);
        return QOR_RES_FAILED;
    }
    // Skip and offset are copied from the imager settings as they are now. If those change later,
    // this matrix keeps the old ones until updateCIMatrix() runs for it again, for instance
    // through updateGrid().
    if (mc != nullptr) {
        mat.config.ui16SkipX = mc->sIIF.ui16ImagerDecimation[0];
        mat.config.ui16SkipY = mc->sIIF.ui16ImagerDecimation[1];
        // The imager offset is kept in Bayer cells, the unit of the matrix position: no further division.
        mat.config.ui16OffsetX = mc->sIIF.ui16ImagerOffset[0];
        mat.config.ui16OffsetY = mc->sIIF.ui16ImagerOffset[1];
    }
    if (CI_PipelineReleaseLSHMatrix(ci, &mat) != QOR_RES_OK) {
        LSH_Refuse(__func__, __LINE__, getLoggingName(), "Failed to release the LSH matrix %d\n", matId);
        return QOR_RES_FAILED;
    }
    return QOR_RES_OK;
}

QOR_RESULT ModuleLSH::loadMatrices(const ParameterList &parameters, std::vector<unsigned> &matrixIdList) {
    ControlLSH::GridTable grids;
    QOR_UINT8 bits = 0;
    const QOR_RESULT r = ControlLSH::loadMatrices(parameters, grids, bits);
    // Tested before the result code, so a setup that yields no grids reports NOT_DEFINED whatever
    // the loader returned, and callers can tell it from a real failure.
    if (grids.empty()) {
        return QOR_RES_NOT_DEFINED;
    }
    if (r != QOR_RES_OK) {
        QOR_LOG_ERROR(getLoggingName(), "failed to load matrices\n");
        return QOR_RES_FAILED;
    }
    // A width below the minimum counts as not given and is worked out from the grids. The range
    // check that follows covers both a configured and a computed width, and the one value then
    // serves all the grids of the table.
    if (bits < MC_LSH_MIN_BITS) {
        bits = ControlLSH::findBiggestBitsPerDiff(grids);
        QOR_LOG_WARNING(getLoggingName(), "Calculated %s %d. Consider to use this value in configuration file.\n",
                        ControlLSH::LSH_CTRL_BITS_DIFF.name.c_str(), bits);
    }
    if (bits < MC_LSH_MIN_BITS || bits > MC_LSH_MAX_BITS) {
        QOR_LOG_ERROR(getLoggingName(), "invalid bits per diff %d selected (min %d, max %d)\n", bits, MC_LSH_MIN_BITS,
                      MC_LSH_MAX_BITS);
        return QOR_RES_NOT_SUPPORTED;
    }
    int position = 0;
    // Ids are appended in the order of the table. If a file fails, the loop stops there: matrices
    // added before it stay loaded and their ids are already in matrixIdList.
    for (const auto &g : grids) {
        QOR_UINT32 id = 0;
        if (addMatrix(g.second.filename, id, g.second.scaledWB, bits) != QOR_RES_OK) {
            QOR_LOG_WARNING(getLoggingName(), "failed to load matrix %d from file %s\n", position,
                            g.second.filename.c_str());
            return QOR_RES_FAILED;
        }
        matrixIdList.push_back(id);
        position++;
    }
    return QOR_RES_OK;
}

// An unknown id gives INVALID_PARAM. If the driver refuses a step, the entry stays in the list, so
// the id remains usable and the call can be repeated.
QOR_RESULT ModuleLSH::removeMatrix(QOR_UINT32 matrixId) {
    MatrixList::iterator it = findMatrix(matrixId);
    if (it == list_grid.end()) {
        return QOR_RES_INVALID_PARAM;
    }
    CI_PIPELINE *ci = pipeline != nullptr ? pipeline->getCIPipeline() : nullptr;
    if (ci != nullptr) {
        // The hardware stops using the matrix before its buffer goes: the driver refuses to drop a matrix in use.
        if (matrixId == currentMatId && configureMatrix(0) != QOR_RES_OK) {
            QOR_LOG_ERROR(getLoggingName(), "Failed to deregister CI LSH matrix %d\n", matrixId);
            return QOR_RES_FAILED;
        }
        if (CI_PipelineDeregisterLSHMatrix(ci, matrixId) != QOR_RES_OK) {
            QOR_LOG_ERROR(getLoggingName(), "Failed to deregister CI LSH matrix %d\n", matrixId);
            return QOR_RES_FAILED;
        }
    }
    if (matrixId == currentMatId) {
        currentMatId = 0;
    }
    // The entry is deleted before the erase, because erasing invalidates the iterator through
    // which it is reached.
    delete *it;
    list_grid.erase(it);
    // Without a CI pipeline the entry is dropped all the same; the result says that no driver
    // buffer was released.
    if (ci == nullptr) {
        QOR_LOG_ERROR(getLoggingName(), "Pipeline pointer is NULL\n");
        return QOR_RES_UNAVAILABLE;
    }
    return QOR_RES_OK;
}

// Makes a loaded matrix current, or switches the matrix off for id 0, which skips the lookup.
// currentMatId changes only after the driver has accepted the update, so after a failure it still
// names the previous matrix.
QOR_RESULT ModuleLSH::configureMatrix(QOR_UINT32 matrixId) {
    if (matrixId != 0 && findMatrix(matrixId) == list_grid.end()) {
        QOR_LOG_ERROR(getLoggingName(), "matrix %d not found\n", matrixId);
        return QOR_RES_INVALID_PARAM;
    }
    CI_PIPELINE *ci = pipeline != nullptr ? pipeline->getCIPipeline() : nullptr;
    if (ci == nullptr) {
        QOR_LOG_ERROR(getLoggingName(), "Pipeline pointer is NULL\n");
        return QOR_RES_UNAVAILABLE;
    }
    SetupModule *wbc = pipeline->getModule(STP_WBC);
    if (CI_PipelineUpdateLSHMatrix(ci, matrixId) != QOR_RES_OK) {
        QOR_LOG_ERROR(getLoggingName(), "Failed to change config to use LSH matrix %d\n", matrixId);
        return QOR_RES_FAILED;
    }
    // The white balance scale belongs to the matrix, so getCurrentScaleWB() may give another value
    // after the change, and the STP_WBC module is asked to update if the pipeline has one.
    if (wbc != nullptr) {
        wbc->requestUpdate();
    }
    currentMatId = matrixId;
    return QOR_RES_OK;
}

// A dry run of the driver's check on a temporary description, so neither the device nor the stored
// matrix changes. An unknown id, a missing pipeline or a missing connection gives false.
bool ModuleLSH::coversImage(QOR_UINT32 matrixId) const {
    const MatrixList::const_iterator it = findMatrix(matrixId);
    const MC_PIPELINE *mc = pipeline != nullptr ? pipeline->getMCPipeline() : nullptr;
    if (it == list_grid.end() || mc == nullptr || pipeline->getConnection() == nullptr)
        return false;
    // The matrix as the device checks it when it is made current: the grid's tile and vertices, the imager's skip.
    const LSH_GRID &grid = (*it)->sGrid;
    CI_MODULE_LSH_MAT matrix;
    std::memset(&matrix, 0, sizeof(matrix));
    QOR_UINT8 log2 = 0;
    // Finds the largest power of two not above the tile size. A tile of 32 gives 5, because 1 << 5
    // is 32 and 1 << 6 is too big; a tile of 40 also gives 5. The limit of 16 ends the loop for
    // any input.
    while (log2 < 16 && (1u << (log2 + 1)) <= grid.ui16TileSize)
        ++log2;
    matrix.ui8TileSizeLog2 = log2;
    matrix.ui8BitsPerDiff = 4;
    matrix.ui16Width = grid.ui16Width;
    matrix.ui16Height = grid.ui16Height;
    matrix.ui16SkipX = mc->sIIF.ui16ImagerDecimation[0];
    matrix.ui16SkipY = mc->sIIF.ui16ImagerDecimation[1];
    CI_MODULE_IIF iif;
    std::memset(&iif, 0, sizeof(iif));
    MC_IIFConvert(&mc->sIIF, &iif);
    return CI_ModuleLSH_verif(&matrix, &iif, &pipeline->getConnection()->sHWInfo) == QOR_RES_OK;
}

// Writes the stored grid to its existing driver buffer again, after an edit through getGrid() for
// example. The bit width is passed on as given: the rule of loadMatrix() that zero means "compute
// it" does not apply here.
QOR_RESULT ModuleLSH::updateGrid(QOR_UINT32 matrixId, QOR_UINT8 ui8BitsPerDiff) {
    MatrixList::iterator it = findMatrix(matrixId);
    if (it == list_grid.end()) {
        return QOR_RES_INVALID_PARAM;
    }
    if (pipeline == nullptr || pipeline->getCIPipeline() == nullptr) {
        QOR_LOG_ERROR(getLoggingName(), "Pipeline pointer is NULL\n");
        return QOR_RES_UNAVAILABLE;
    }
    const QOR_RESULT r = updateCIMatrix(&(*it)->sGrid, ui8BitsPerDiff, matrixId);
    if (r != QOR_RES_OK) {
        QOR_LOG_ERROR(getLoggingName(), "Failed to update CI LSH matrix\n");
        return r;
    }
    return QOR_RES_OK;
}

QOR_RESULT ModuleLSH::saveMatrix(QOR_UINT32 matrixId, const std::string &filename) const {
    MatrixList::const_iterator it = findMatrix(matrixId);
    if (it == list_grid.end()) {
        return QOR_RES_INVALID_PARAM;
    }
    LOG_Perf_In(getLoggingName(), __FILE__, __func__, __LINE__);
    const QOR_RESULT r = LSH_Save_bin(&(*it)->sGrid, filename.c_str());
    LOG_Perf_Out(getLoggingName(), __FILE__, __func__, __LINE__);
    return r;
}

// The pointer leads into the list entry and is valid until the matrix is removed or the module
// destroyed. Edits through it stay on this side until updateGrid() is called.
LSH_GRID *ModuleLSH::getGrid(QOR_UINT32 matrixId) {
    MatrixList::iterator it = findMatrix(matrixId);
    return it != list_grid.end() ? &(*it)->sGrid : nullptr;
}

std::string ModuleLSH::getFilename(QOR_UINT32 matrixId) const {
    MatrixList::const_iterator it = findMatrix(matrixId);
    return it != list_grid.end() ? (*it)->filename : std::string();
}

// Takes a position in order of loading, not an id. Past the end it gives 0, the id that means no
// matrix.
QOR_UINT32 ModuleLSH::getMatrixId(unsigned m) const {
    if (m >= list_grid.size()) {
        return 0;
    }
    MatrixList::const_iterator it = list_grid.begin();
    std::advance(it, m);
    return (*it)->matrixId;
}

double ModuleLSH::getCurrentScaleWB() const {
    if (currentMatId == 0) {
        return 1.0;
    }
    MatrixList::const_iterator it = findMatrix(currentMatId);
    return it != list_grid.end() ? (*it)->wbScale : 1.0;
}

ModuleLSH::MatrixList::iterator ModuleLSH::findMatrix(QOR_UINT32 matrixId) {
    for (MatrixList::iterator it = list_grid.begin(); it != list_grid.end(); ++it) {
        if ((*it)->matrixId == matrixId)
            return it;
    }
    return list_grid.end();
}

ModuleLSH::MatrixList::const_iterator ModuleLSH::findMatrix(QOR_UINT32 matrixId) const {
    for (MatrixList::const_iterator it = list_grid.begin(); it != list_grid.end(); ++it) {
        if ((*it)->matrixId == matrixId)
            return it;
    }
    return list_grid.end();
}

} // namespace ISPC
