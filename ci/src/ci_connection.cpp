/*
 * Opens the ISP device and turns requests on the resulting connection into device control calls,
 * whose negative errno answers become QOR_RESULT codes. CI_DriverInit builds a private record,
 * sets up its pipeline and generator lists, opens the device and lets the driver fill in the
 * public part. Callers hold a pointer to that public part only, and the other entry points get
 * back to the private record from it. Line store layouts are checked and sized in user space
 * before the driver sees them, and accepted settings are copied into the connection.
 * CI_DriverFinalise empties both lists before it closes the device, so it has to be the last call
 * on a connection.
 */
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>

#include "ci/ci_api.h"
#include "ci/ci_connection_internal.h"
#include "ci/ci_datagen.h"
#include "ci/ci_ioctrl.h"
#include "ci/ci_pipeline.h"
#include "norvacommon/userlog.h"
#include "sys/sys_seam.h"

namespace {

constexpr const char *kTag = "CI_API";

/** The driver's error numbers the stack tells apart; any other value maps to 3. */
struct ErrnoRow {
    int driverError;
    QOR_RESULT result;
};
// Keys are negated, in the form the control calls answer, so toQorResult compares without changing
// a sign. -ENOTTY has no row because the register functions test for it themselves.
const ErrnoRow kErrnoTable[] = {
    {-EINVAL, QOR_RES_INVALID_PARAM},  {-E2BIG, QOR_RES_TOO_BIG},        {-EINTR, QOR_RES_INTERRUPTED},
    {-EEXIST, QOR_RES_ALREADY},        {-ENOMEM, QOR_RES_NO_MEMORY},     {-EADDRINUSE, QOR_RES_IN_USE},
    {-ECANCELED, QOR_RES_UNAVAILABLE}, {-EALREADY, QOR_RES_IN_PROGRESS}, {-EOPNOTSUPP, QOR_RES_NOT_SUPPORTED},
    {-ETIME, QOR_RES_TIMEOUT},
};

/** Why this thread's last CI_DriverInit failed, empty when it did not (a plain array: nothing to destroy at exit). */
thread_local char t_initFailure[192];

// Text longer than 191 characters is cut to leave room for the terminator. An empty string clears
// the note.
void noteInitFailure(const std::string &why) { std::snprintf(t_initFailure, sizeof t_initFailure, "%s", why.c_str()); }

// The address travels in the long argument of the control call. The const covers only this
// signature: for the get commands the driver fills in the object behind arg, so pass writable
// storage there.
int control(INT_CONNECTION *conn, CI_eIOCTL nr, const void *arg) {
    return SYS_IO_Control(conn->fileDesc, CI_IOCTL_CMD(nr), static_cast<long>(reinterpret_cast<intptr_t>(arg)));
}

// For commands whose argument is a plain number rather than an address, such as CI_RESET.
int controlValue(INT_CONNECTION *conn, CI_eIOCTL nr, long value) {
    return SYS_IO_Control(conn->fileDesc, CI_IOCTL_CMD(nr), value);
}

// List visitor used by CI_DriverFinalise; param points to a QOR_RESULT that starts as QOR_RES_OK
// and keeps the first failure, so later ones do not replace it. The return value is QOR_TRUE even
// when the destroy failed, so param is the only way the failure gets out. Nothing here unlinks the
// element: the emptiness test in CI_DriverFinalise relies on a successful destroy having done
// that.
QOR_BOOL8 List_ClearPipeline(void *elem, void *param) {
    INT_PIPELINE *pipe = static_cast<INT_PIPELINE *>(elem);
    const QOR_RESULT ret = CI_PipelineDestroy(&pipe->publicPipeline);
    QOR_RESULT *first = static_cast<QOR_RESULT *>(param);
    if (ret != QOR_RES_OK && *first == QOR_RES_OK)
        *first = ret;
    return QOR_TRUE;
}

// Same contract as List_ClearPipeline, for data generators. Both visits share one result, so a
// pipeline's failure takes precedence over a generator's.
QOR_BOOL8 List_ClearIntdg(void *elem, void *param) {
    INT_INTDATAGEN *dg = static_cast<INT_INTDATAGEN *>(elem);
    const QOR_RESULT ret = CI_DatagenDestroy(&dg->publicDatagen);
    QOR_RESULT *first = static_cast<QOR_RESULT *>(param);
    if (ret != QOR_RES_OK && *first == QOR_RES_OK)
        *first = ret;
    return QOR_TRUE;
}

/** Sizes of the enabled contexts' parts of the line store; the starts have been checked. */
QOR_RESULT CI_LinestoreComputeSizes(const CI_HWINFO &hw, CI_LINESTORE *pLinestore) {
    // The context count comes from the driver, so it is capped to the length of the arrays indexed
    // below.
    const unsigned n = hw.config_ui8NContexts < CI_N_CONTEXT ? hw.config_ui8NContexts : CI_N_CONTEXT;
    QOR_UINT64 sum = 0;
    // Sizes are output only: all entries are cleared, those beyond n included, so values left by
    // the caller cannot survive. A disabled context ends with size 0.
    for (unsigned i = 0; i < CI_N_CONTEXT; ++i) {
        pLinestore->aSize[i] = 0;
    }
    for (unsigned i = 0; i < n; ++i) {
        const QOR_INT32 start = pLinestore->aStart[i];
        // A negative start marks a disabled context.
        if (start < 0)
            continue;
        // The cast is sound because start is not negative here. A start equal to the maximum is
        // refused too, so the subtraction below yields at least 1.
        if (static_cast<QOR_UINT32>(start) >= hw.ui32MaxLineStore) {
            QOR_LOG_ERROR(kTag, "context %d linestore start (%u) is outside of the maximum possible linestore (%u)\n",
                          static_cast<int>(i), static_cast<unsigned>(start),
                          static_cast<unsigned>(hw.ui32MaxLineStore));
            return QOR_RES_INVALID_MODE;
        }
        // A part gets the smallest of three widths: the room up to the end of the store, the
        // context's own maximum, and the distance to the nearest later start. With a store of
        // 4096, maxima of 3000 and starts 0 and 1024, context 0 goes from 4096 to 3000 to 1024,
        // and context 1 from 3072 to 3000; the sum is 4024.
        QOR_UINT32 size = hw.ui32MaxLineStore - static_cast<QOR_UINT32>(start);
        if (hw.context_aMaxWidthSingle[i] < size)
            size = hw.context_aMaxWidthSingle[i];
        for (unsigned j = 0; j < n; ++j) {
            const QOR_INT32 other = pLinestore->aStart[j];
            // Starts need not be in ascending order, so every other context is looked at. Disabled
            // ones drop out because a negative value is never above start. Equal starts are
            // ignored here, which is why CI_DriverVerifLinestore rejects them beforehand.
            if (j != i && other > start && static_cast<QOR_UINT32>(other - start) < size) {
                size = static_cast<QOR_UINT32>(other - start);
            }
        }
        pLinestore->aSize[i] = size;
        sum += size;
    }
    // Distinct starts give parts that do not overlap, so this guards the computation above rather
    // than the caller's input. The 64-bit sum keeps the total from wrapping before the test.
    if (sum > hw.ui32MaxLineStore) {
        QOR_LOG_ERROR(kTag, "internal error while computing the linestore sizes: sum>maximum\n");
        return QOR_RES_FAILED;
    }
    return QOR_RES_OK;
}

} // namespace

extern "C" {

// Zero is success, and a value without a row, positive ones included, gives QOR_RES_FAILED. For
// example -ETIME gives QOR_RES_TIMEOUT, while -EIO falls through to QOR_RES_FAILED.
QOR_RESULT toQorResult(int driverError) {
    if (driverError == 0)
        return QOR_RES_OK;
    for (const ErrnoRow &row : kErrnoTable) {
        if (row.driverError == driverError)
            return row.result;
    }
    return QOR_RES_FAILED;
}

// On success the caller owns the connection until CI_DriverFinalise. On failure *ppConnection is
// left as it was, and the record allocated here is freed on each exit.
QOR_RESULT CI_DriverInit(CI_CONNECTION **ppConnection) {
    // Cleared before anything can fail, so CI_DriverInitFailure never returns the text of an
    // earlier attempt. Failures of the argument check, the allocation or the lists leave it empty.
    noteInitFailure("");
    if (ppConnection == nullptr) {
        QOR_LOG_ERROR(kTag, "ppConnection is NULL\n");
        return QOR_RES_INVALID_PARAM;
    }
    // Zeroed memory gives the fields not set below, such as the wake counter, a defined start.
    INT_CONNECTION *conn = static_cast<INT_CONNECTION *>(std::calloc(1, sizeof(INT_CONNECTION)));
    if (conn == nullptr) {
        QOR_LOG_ERROR(kTag, "failed to create internal connection object (%lu B)\n",
                      static_cast<unsigned long>(sizeof(INT_CONNECTION)));
        return QOR_RES_NO_MEMORY;
    }
    QOR_RESULT ret = List_init(&conn->sList_pipelines);
    if (ret != QOR_RES_OK) {
        QOR_LOG_ERROR(kTag, "failed to create internal pipeline list\n");
        std::free(conn);
        return ret;
    }
    ret = List_init(&conn->sList_datagen);
    if (ret != QOR_RES_OK) {
        QOR_LOG_ERROR(kTag, "failed to create internal datagen list\n");
        std::free(conn);
        return ret;
    }
    conn->fileDesc = SYS_IO_Open(CI_DEVICE_PATH, O_RDWR, 0);
    if (conn->fileDesc == nullptr) {
        // The text is built before logging, since the log call may change errno.
        noteInitFailure(std::string("Failed to open '") + CI_DEVICE_PATH + "': " + std::strerror(errno));
        QOR_LOG_ERROR(kTag, "Failed to initialise the device\n");
        std::free(conn);
        return QOR_RES_FAILED;
    }
    // The driver writes straight into the public part of the record, including the sHWInfo that
    // the size check below and the line store functions read.
    const int answer = control(conn, CI_INFO_GET, &conn->publicConnection);
    if (answer < 0) {
        noteInitFailure(std::string("The driver behind '") + CI_DEVICE_PATH +
                        "' does not describe the ISP: " + std::strerror(-answer));
        QOR_LOG_ERROR(kTag, "Failed to ask for driver information (returned %d)\n", answer);
        // The handle is freed by hand only when the close reports an error; after a successful
        // close it must not be touched again. CI_DriverFinalise follows the same rule.
        if (SYS_IO_Close(conn->fileDesc) != 0)
            std::free(conn->fileDesc);
        std::free(conn);
        return toQorResult(answer);
    }
    // Compares the structure size the driver reports with the one built into this side. A mismatch
    // means the two disagree on the layout, so the connection is refused before any pipeline can
    // be exchanged.
    if (conn->publicConnection.sHWInfo.uiSizeOfPipeline != CI_PIPELINE_DRIVER_SIZE) {
        noteInitFailure(std::string("The driver behind '") + CI_DEVICE_PATH + "' is not of this version of the stack");
        QOR_LOG_ERROR(kTag,
                      "The kernel-side CI_PIPELINE driver is not compatible with the user-side. Are you using the "
                      "correct driver/app?\n");
        if (SYS_IO_Close(conn->fileDesc) != 0)
            std::free(conn->fileDesc);
        std::free(conn);
        return QOR_RES_FAILED;
    }
    *ppConnection = &conn->publicConnection;
    return QOR_RES_OK;
}

QOR_RESULT CI_DriverWake(CI_CONNECTION *pConnection) {
    if (pConnection == nullptr) {
        QOR_LOG_ERROR(kTag, "pConnection is NULL\n");
        return QOR_RES_INVALID_PARAM;
    }
    INT_CONNECTION *conn = INT_ConnectionFromHandle(pConnection);
    // Counted first: the acquire that the driver interrupts finds the request and returns instead of waiting again.
    __atomic_add_fetch(&conn->uiWakes, 1u, __ATOMIC_SEQ_CST);
    // The device takes an eight-byte value, and a shorter write counts as failure. The counter
    // raised above is not lowered again in that case.
    const uint64_t one = 1;
    if (SEAM_Write(conn->fileDesc->file, &one, sizeof(one)) != static_cast<ssize_t>(sizeof(one))) {
        QOR_LOG_ERROR(kTag, "Failed to wake the device's waits\n");
        return QOR_RES_FAILED;
    }
    return QOR_RES_OK;
}

// Returns the calling thread's own buffer, so ask on the thread that ran CI_DriverInit. The next
// CI_DriverInit on that thread overwrites the text; copy it if it must last.
const char *CI_DriverInitFailure(void) { return t_initFailure; }

// If a list is still populated after the visits, the connection stays valid and the device open.
// Once the close has been attempted the pointer is dead, whatever the result.
QOR_RESULT CI_DriverFinalise(CI_CONNECTION *pConnection) {
    if (pConnection == nullptr) {
        QOR_LOG_ERROR(kTag, "pConnection is NULL\n");
        return QOR_RES_INVALID_PARAM;
    }
    INT_CONNECTION *conn = INT_ConnectionFromHandle(pConnection);
    QOR_RESULT destroyFailure = QOR_RES_OK;
    List_visitor(&conn->sList_pipelines, &destroyFailure, List_ClearPipeline);
    List_visitor(&conn->sList_datagen, &destroyFailure, List_ClearIntdg);
    if (!List_isEmpty(&conn->sList_pipelines) || !List_isEmpty(&conn->sList_datagen)) {
        // A pipeline or generator that could not be destroyed still points at this connection: keep it (and
        // its device) alive rather than leave them dangling; the caller may finalise again.
        QOR_LOG_ERROR(kTag, "Failed to destroy %u pipeline(s) and %u data generator(s): the connection is kept\n",
                      static_cast<unsigned>(List_nElem(&conn->sList_pipelines)),
                      static_cast<unsigned>(List_nElem(&conn->sList_datagen)));
        // Elements can remain although no destroy reported an error; that still has to come back
        // as a failure.
        return destroyFailure != QOR_RES_OK ? destroyFailure : QOR_RES_FAILED;
    }
    const int ret = SYS_IO_Close(conn->fileDesc);
    if (ret != 0) {
        // The kernel releases a descriptor even when its close reports an error, so nothing is left to retry:
        // free the records and report the failure as a result code.
        QOR_LOG_ERROR(kTag, "Failed to close the device (returned %d)\n", ret);
        std::free(conn->fileDesc);
        std::free(conn);
        return QOR_RES_FAILED;
    }
    std::free(conn);
    return QOR_RES_OK;
}

// Checks a layout without contacting the driver: at least one context must be enabled and enabled
// starts must differ. On success pLinestore->aSize has been overwritten with the computed sizes,
// so the argument is not read-only.
QOR_RESULT CI_DriverVerifLinestore(CI_CONNECTION *pConnection, CI_LINESTORE *pLinestore) {
    if (pConnection == nullptr || pLinestore == nullptr) {
        QOR_LOG_ERROR(kTag, "pLinestore or pConnection is NULL\n");
        return QOR_RES_INVALID_PARAM;
    }
    const CI_HWINFO &hw = pConnection->sHWInfo;
    const unsigned n = hw.config_ui8NContexts < CI_N_CONTEXT ? hw.config_ui8NContexts : CI_N_CONTEXT;
    unsigned enabled = 0;
    for (unsigned i = 0; i < n; ++i) {
        if (pLinestore->aStart[i] < 0) {
            QOR_LOG_INFO(kTag, "context %d linestore disabled\n", static_cast<int>(i));
            continue;
        }
        enabled++;
        // Starting at i + 1 compares each pair once.
        for (unsigned j = i + 1; j < n; ++j) {
            // Two enabled contexts starting at the same column overlap, column 0 included.
            if (pLinestore->aStart[j] >= 0 && pLinestore->aStart[j] == pLinestore->aStart[i]) {
                QOR_LOG_ERROR(kTag, "linestore for context %d and %d start at the same position\n", static_cast<int>(i),
                              static_cast<int>(j));
                return QOR_RES_FAILED;
            }
        }
    }
    if (enabled == 0) {
        QOR_LOG_ERROR(kTag, "all context's linestore are disabled\n");
        return QOR_RES_FAILED;
    }
    const QOR_RESULT ret = CI_LinestoreComputeSizes(hw, pLinestore);
    if (ret != QOR_RES_OK) {
        QOR_LOG_ERROR(kTag, "failed to compute linestores' size\n");
        return ret;
    }
    return QOR_RES_OK;
}

// The order matters: verification also fills in the sizes, so the driver receives a complete
// layout, and the connection's copy is assigned only after the driver has accepted it.
QOR_RESULT CI_DriverSetLinestore(CI_CONNECTION *pConnection, CI_LINESTORE *pLinestore) {
    if (pConnection == nullptr || pLinestore == nullptr) {
        QOR_LOG_ERROR(kTag, "pLinestore or pConnection is NULL\n");
        return QOR_RES_INVALID_PARAM;
    }
    QOR_RESULT ret = CI_DriverVerifLinestore(pConnection, pLinestore);
    if (ret != QOR_RES_OK) {
        QOR_LOG_ERROR(kTag, "Given linestore is not correct\n");
        return ret;
    }
    const int answer = control(INT_ConnectionFromHandle(pConnection), CI_LINESTORE_SET, pLinestore);
    if (answer < 0) {
        QOR_LOG_ERROR(kTag, "Failed to propose a new linestore\n");
        return toQorResult(answer);
    }
    // The caller may pass the connection's own sLinestoreStatus, which then already holds the
    // result.
    if (pLinestore != &pConnection->sLinestoreStatus)
        pConnection->sLinestoreStatus = *pLinestore;
    return QOR_RES_OK;
}

QOR_RESULT CI_DriverGetLinestore(CI_CONNECTION *pConnection) {
    if (pConnection == nullptr) {
        QOR_LOG_ERROR(kTag, "pConnection is NULL\n");
        return QOR_RES_INVALID_PARAM;
    }
    // Read into a local first, so a failed request leaves the connection's last known layout
    // intact.
    CI_LINESTORE local{};
    const int answer = control(INT_ConnectionFromHandle(pConnection), CI_LINESTORE_GET, &local);
    if (answer < 0) {
        QOR_LOG_ERROR(kTag, "Failed to update the linestore information\n");
        return toQorResult(answer);
    }
    pConnection->sLinestoreStatus = local;
    return QOR_RES_OK;
}

QOR_RESULT CI_DriverGetGammaLUT(CI_CONNECTION *pConnection) {
    if (pConnection == nullptr) {
        QOR_LOG_ERROR(kTag, "pConnection is NULL\n");
        return QOR_RES_INVALID_PARAM;
    }
    // As with the line store, the cached table is replaced only once the driver has answered
    // successfully.
    CI_MODULE_GMA_LUT local{};
    const int answer = control(INT_ConnectionFromHandle(pConnection), CI_GMALUT_GET, &local);
    if (answer < 0) {
        QOR_LOG_ERROR(kTag, "Failed to update the Gamma LUT information\n");
        return toQorResult(answer);
    }
    pConnection->sGammaLUT = local;
    return QOR_RES_OK;
}

// The table's contents are not checked on this side; acceptance is up to the driver. The cached
// copy follows only after that.
QOR_RESULT CI_DriverSetGammaLUT(CI_CONNECTION *pConnection, const CI_MODULE_GMA_LUT *pNewGammaLUT) {
    if (pConnection == nullptr || pNewGammaLUT == nullptr) {
        QOR_LOG_ERROR(kTag, "pConnection or pNewGammaLUT is NULL\n");
        return QOR_RES_INVALID_PARAM;
    }
    const int answer = control(INT_ConnectionFromHandle(pConnection), CI_GMALUT_SET, pNewGammaLUT);
    if (answer < 0) {
        QOR_LOG_ERROR(kTag, "Failed to set a new Gamma LUT\n");
        return toQorResult(answer);
    }
    if (pNewGammaLUT != &pConnection->sGammaLUT)
        pConnection->sGammaLUT = *pNewGammaLUT;
    return QOR_RES_OK;
}

QOR_RESULT CI_DriverGetTimestamp(CI_CONNECTION *pConnection, QOR_UINT32 *puiCurrentStamp) {
    if (pConnection == nullptr || puiCurrentStamp == nullptr) {
        QOR_LOG_ERROR(kTag, "pConnection or puiCurrentStamp is NULL\n");
        return QOR_RES_INVALID_PARAM;
    }
    // The driver fills a local, so the caller's variable keeps its value when the request fails.
    QOR_UINT32 local = 0;
    const int answer = control(INT_ConnectionFromHandle(pConnection), CI_TIMEST_GET, &local);
    if (answer < 0) {
        QOR_LOG_ERROR(kTag, "Failed to get the timestamp\n");
        return toQorResult(answer);
    }
    *puiCurrentStamp = local;
    return QOR_RES_OK;
}

QOR_RESULT CI_DriverGetSystemTime(CI_CONNECTION *pConnection, QOR_UINT64 *pui64SystemTime) {
    if (pConnection == nullptr || pui64SystemTime == nullptr) {
        QOR_LOG_ERROR(kTag, "pConnection or pui64SystemTime is NULL\n");
        return QOR_RES_INVALID_PARAM;
    }
    QOR_UINT64 local = 0;
    const int answer = control(INT_ConnectionFromHandle(pConnection), CI_SYSTIME_GET, &local);
    if (answer < 0) {
        QOR_LOG_ERROR(kTag, "Failed to get the system time\n");
        return toQorResult(answer);
    }
    *pui64SystemTime = local;
    return QOR_RES_OK;
}

QOR_RESULT CI_DriverGetAvailableInternalDPFBuffer(CI_CONNECTION *pConnection, QOR_UINT32 *puiAvailableDPF) {
    if (pConnection == nullptr) {
        QOR_LOG_ERROR(kTag, "pConnection is NULL\n");
        return QOR_RES_INVALID_PARAM;
    }
    if (puiAvailableDPF == nullptr) {
        QOR_LOG_ERROR(kTag, "puiAvailableDPF is NULL\n");
        return QOR_RES_INVALID_PARAM;
    }
    QOR_UINT32 local = 0;
    const int answer = control(INT_ConnectionFromHandle(pConnection), CI_DPFINT_GET, &local);
    if (answer < 0) {
        QOR_LOG_ERROR(kTag, "Failed to get the current DPF internal buffer value\n");
        return toQorResult(answer);
    }
    *puiAvailableDPF = local;
    return QOR_RES_OK;
}

// Unlike the other getters, this hands the caller's structure itself to the driver. Its contents
// on entry are therefore visible to the driver, and after a failure they should not be relied on.
QOR_RESULT CI_DriverGetRTMInfo(CI_CONNECTION *pConnection, CI_RTM_INFO *pRTM) {
    if (pConnection == nullptr) {
        QOR_LOG_ERROR(kTag, "pConnection is NULL\n");
        return QOR_RES_INVALID_PARAM;
    }
    if (pRTM == nullptr) {
        QOR_LOG_ERROR(kTag, "pRTM is NULL\n");
        return QOR_RES_INVALID_PARAM;
    }
    const int answer = control(INT_ConnectionFromHandle(pConnection), CI_RTM_GET, pRTM);
    if (answer < 0) {
        QOR_LOG_ERROR(kTag, "Failed to get the RTM values\n");
        return toQorResult(answer);
    }
    return QOR_RES_OK;
}

// Reading and writing share the CI_DEBUG_REG command; bRead selects the direction. For a read the
// driver returns the value in the same structure, and *pResult is set only on success.
QOR_RESULT CI_DriverDebugRegRead(CI_CONNECTION *pConnection, QOR_UINT8 eBank, QOR_UINT32 ui32Offset,
                                 QOR_UINT32 *pResult) {
    if (pConnection == nullptr || pResult == nullptr) {
        QOR_LOG_ERROR(kTag, "pConnection or pResult is NULL\n");
        return QOR_RES_INVALID_PARAM;
    }
    CI_DEBUG_REG_PARAM param{};
    param.bRead = 1;
    param.eBank = eBank;
    param.ui32Offset = ui32Offset;
    param.ui32Value = 0;
    const int answer = control(INT_ConnectionFromHandle(pConnection), CI_DEBUG_REG, &param);
    // -ENOTTY is the usual answer to an unknown control command. It is tested before the general
    // case because toQorResult would reduce it to QOR_RES_FAILED.
    if (answer == -ENOTTY) {
        QOR_LOG_ERROR(kTag, "Kernel side does not support debug functions\n");
        return QOR_RES_NOT_SUPPORTED;
    }
    if (answer < 0) {
        QOR_LOG_ERROR(kTag, "Failed to read register value\n");
        return toQorResult(answer);
    }
    *pResult = param.ui32Value;
    return QOR_RES_OK;
}

QOR_RESULT CI_DriverDebugRegWrite(CI_CONNECTION *pConnection, QOR_UINT8 eBank, QOR_UINT32 ui32Offset,
                                  QOR_UINT32 ui32Value) {
    if (pConnection == nullptr) {
        QOR_LOG_ERROR(kTag, "pConnection or pResult is NULL\n");
        return QOR_RES_INVALID_PARAM;
    }
    // Same request as the read with bRead at 0, so ui32Value now carries data to the driver and
    // nothing is copied back.
    CI_DEBUG_REG_PARAM param{};
    param.bRead = 0;
    param.eBank = eBank;
    param.ui32Offset = ui32Offset;
    param.ui32Value = ui32Value;
    const int answer = control(INT_ConnectionFromHandle(pConnection), CI_DEBUG_REG, &param);
    if (answer == -ENOTTY) {
        QOR_LOG_ERROR(kTag, "Kernel side does not support debug functions\n");
        return QOR_RES_NOT_SUPPORTED;
    }
    if (answer < 0) {
        QOR_LOG_ERROR(kTag, "Failed to write register value\n");
        return toQorResult(answer);
    }
    return QOR_RES_OK;
}

// Sends the reset with a plain 0 as argument. The line store and gamma copies in the connection
// are not touched here; CI_DriverGetLinestore and CI_DriverGetGammaLUT refresh them.
QOR_RESULT CI_DriverReset(CI_CONNECTION *pConnection) {
    if (pConnection == nullptr) {
        QOR_LOG_ERROR(kTag, "pConnection is NULL\n");
        return QOR_RES_INVALID_PARAM;
    }
    const int answer = controlValue(INT_ConnectionFromHandle(pConnection), CI_RESET, 0);
    if (answer < 0) {
        QOR_LOG_ERROR(kTag, "Failed to reset ISP\n");
        return toQorResult(answer);
    }
    return QOR_RES_OK;
}

} // extern "C"
