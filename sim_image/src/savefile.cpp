/*
 * Writes image data to disk and unpacks packed Bayer lines into plain 8-bit or 16-bit samples. A
 * SaveFile record is prepared by SaveFile_init, then opened either as a byte stream (saveTo) or as
 * an NRV writer (pSimImage); the write functions look at which of the two is set. SaveFile_close
 * ends the output and leaves the record ready for another open, while SaveFile_destroy also gives
 * up its mutex. The convertToPlanar functions do not touch that record: each picks a Layout and
 * runs the shared Convert, which returns a buffer the caller must free.
 */
#include "savefile.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "norvacommon/regular_file.h"
#include "norvacommon/userlog.h"

namespace {
constexpr const char *kTag = "Savefile";

/* Sample x of one packed line, for each input layout. */
QOR_UINT16 Sample8(const QOR_UINT8 *line, QOR_SIZE x) { return line[x]; }

// Three samples share a little-endian 32-bit word, lowest bits first, and the top two bits are
// unused. Sample 4 lies in bytes 4 to 7, shifted by 10. Joining single bytes makes the result
// independent of the host's byte order and of the input's alignment.
QOR_UINT16 Sample10(const QOR_UINT8 *line, QOR_SIZE x) {
    const QOR_UINT8 *w = line + 4 * (x / 3);
    const QOR_UINT32 word = static_cast<QOR_UINT32>(w[0]) | static_cast<QOR_UINT32>(w[1]) << 8 |
                            static_cast<QOR_UINT32>(w[2]) << 16 | static_cast<QOR_UINT32>(w[3]) << 24;
    return static_cast<QOR_UINT16>((word >> (10 * (x % 3))) & 0x3FFu);
}

// Samples follow each other without gaps, lowest bits first. A sample starts at bit 0 or bit 4 of
// a byte, so two bytes hold all of it: sample 3 starts at bit 36, which is byte 4 with a shift of
// 4.
QOR_UINT16 Sample12(const QOR_UINT8 *line, QOR_SIZE x) {
    const QOR_SIZE bit = 12 * x;
    const QOR_UINT8 *b = line + bit / 8;
    const QOR_UINT32 v = static_cast<QOR_UINT32>(b[0]) | static_cast<QOR_UINT32>(b[1]) << 8;
    return static_cast<QOR_UINT16>((v >> (bit % 8)) & 0xFFFu);
}

// Four samples fill five bytes, highest bits first; the multiplications and divisions act as
// shifts. The bytes FF C0 00 00 00 give 255 * 4 + 3 = 1023 for sample 0 and 0 for sample 1.
QOR_UINT16 SampleTiff10(const QOR_UINT8 *line, QOR_SIZE x) {
    const QOR_UINT8 *b = line + 5 * (x / 4);
    switch (x % 4) {
    case 0:
        return static_cast<QOR_UINT16>(b[0] * 4 + b[1] / 64);
    case 1:
        return static_cast<QOR_UINT16>((b[1] % 64) * 16 + b[2] / 16);
    case 2:
        return static_cast<QOR_UINT16>((b[2] % 16) * 64 + b[3] / 4);
    default:
        return static_cast<QOR_UINT16>((b[3] % 4) * 256 + b[4]);
    }
}

// Two samples fill three bytes, highest bits first: AB CD EF gives 0xABC and 0xDEF.
QOR_UINT16 SampleTiff12(const QOR_UINT8 *line, QOR_SIZE x) {
    const QOR_UINT8 *b = line + 3 * (x / 2);
    return x % 2 == 0 ? static_cast<QOR_UINT16>(b[0] * 16 + b[1] / 16)
                      : static_cast<QOR_UINT16>((b[1] % 16) * 256 + b[2]);
}

// Describes one packed input format, so that a single Convert can serve all five.
struct Layout {
    // Receives the start of a line and a sample index within it, and does no bounds check of its
    // own; Convert makes sure that the line is long enough.
    QOR_UINT16 (*sample)(const QOR_UINT8 *, QOR_SIZE);
    bool capture; /* capture layouts: stride in 32-bit words, zero-filled output */
    int outBytes; /* bytes per output sample */
    // Fewest bytes a line of this width occupies, used as the lower limit for the stride.
    QOR_SIZE (*rowBytes)(QOR_SIZE width);
};

QOR_SIZE Row8(QOR_SIZE w) { return w; }
// Rounds up to whole 32-bit words: 10 samples need 4 words, so 16 bytes.
QOR_SIZE Row10(QOR_SIZE w) { return (w + 2) / 3 * 4; }
// Also whole words, but counted in bits: 10 samples are 120 bits, which take 4 words or 16 bytes.
QOR_SIZE Row12(QOR_SIZE w) { return (w * 12 + 31) / 32 * 4; }
// Rounds up to bytes, not words: 6 samples are 60 bits and take 8 bytes.
QOR_SIZE RowTiff10(QOR_SIZE w) { return (w * 10 + 7) / 8; }
QOR_SIZE RowTiff12(QOR_SIZE w) { return (w * 12 + 7) / 8; }

const Layout kBayer8 = {Sample8, true, 1, Row8};
const Layout kBayer10 = {Sample10, true, 2, Row10};
const Layout kBayer12 = {Sample12, true, 2, Row12};
const Layout kTiff10 = {SampleTiff10, false, 2, RowTiff10};
const Layout kTiff12 = {SampleTiff12, false, 2, RowTiff12};

QOR_RESULT Convert(const Layout &lay, const QOR_UINT16 *imageSize, const void *pInput, QOR_SIZE stride, void **pOutput,
                   QOR_SIZE *pOutsize) {
    if (!imageSize || !pInput || !pOutput || !pOutsize) {
        QOR_LOG_ERROR(kTag, "imageSize, pInput, pOutput or pOutsize is NULL\n");
        return QOR_RES_INVALID_PARAM;
    }
    // imageSize holds width first, then height, both in samples.
    const QOR_SIZE width = imageSize[0], height = imageSize[1];
    // Capture lines are made of 32-bit words, so a stride that splits a word cannot be right. TIFF
    // lines may have any length in bytes.
    if (lay.capture && stride % 4 != 0) {
        QOR_LOG_ERROR(kTag, "size is not a multiple of 32b\n");
        return QOR_RES_NOT_SUPPORTED;
    }
    if (height % 2 != 0) {
        QOR_LOG_ERROR(kTag, "function does not work with odd height\n");
        return QOR_RES_NOT_SUPPORTED;
    }
    /* Whole 2x2 cells only; and every line must hold its samples, so no read goes past the input. */
    if (width % 2 != 0) {
        QOR_LOG_ERROR(kTag, "function does not work with odd width\n");
        return QOR_RES_NOT_SUPPORTED;
    }
    // An image of height 0 has no line to read, so its stride does not matter.
    if (height > 0 && stride < lay.rowBytes(width)) {
        QOR_LOG_ERROR(kTag, "stride %zu is too small for a line of %zu samples\n", stride, width);
        return QOR_RES_NOT_SUPPORTED;
    }
    // Width and height were widened to QOR_SIZE above; multiplied as 16-bit values they would be
    // promoted to int and could overflow it.
    const QOR_SIZE outSize = width * height * static_cast<QOR_SIZE>(lay.outBytes);
    *pOutsize = outSize;
    // Asks for at least one byte, because an allocation of size 0 may return null and would then
    // look like a lack of memory.
    void *out = lay.capture ? std::calloc(outSize ? outSize : 1, 1) : std::malloc(outSize ? outSize : 1);
    if (!out) {
        QOR_LOG_ERROR(kTag, lay.capture ? "outputBuffer is NULL\n" : "*pOutput is NULL\n");
        return QOR_RES_NO_MEMORY;
    }
    const QOR_UINT8 *in = static_cast<const QOR_UINT8 *>(pInput);
    QOR_UINT8 *out8 = static_cast<QOR_UINT8 *>(out);
    QOR_UINT16 *out16 = static_cast<QOR_UINT16 *>(out);
    // Counts pairs of lines. The test is written as 2 * r + 1 < height because height - 1 would
    // wrap around for a height of 0.
    for (QOR_SIZE r = 0; 2 * r + 1 < height; ++r) {
        const QOR_UINT8 *even = in + 2 * r * stride;
        const QOR_UINT8 *odd = even + stride;
        // Index in samples, not bytes: each earlier pair of lines has produced 2 * width of them,
        // so with width 4 the second pair starts at 8.
        QOR_SIZE o = r * 2 * width;
        QOR_SIZE produced = 0;
        for (QOR_SIZE k = 0; k < width / 2; ++k) {
            const QOR_UINT16 cell[4] = {lay.sample(even, 2 * k), lay.sample(even, 2 * k + 1), lay.sample(odd, 2 * k),
                                        lay.sample(odd, 2 * k + 1)};
            for (QOR_UINT16 v : cell) {
                if (lay.outBytes == 1)
                    out8[o++] = static_cast<QOR_UINT8>(v);
                else
                    out16[o++] = v;
                ++produced;
            }
        }
        // Each of the width / 2 cells yields four samples, which gives 2 * width as long as the
        // width is even. A mismatch frees the buffer and leaves *pOutput as it was.
        if (produced != 2 * width) {
            QOR_LOG_ERROR(kTag, "did not save the correct number of pixels %d vs %d\n", static_cast<int>(produced),
                          static_cast<int>(2 * width));
            std::free(out);
            return QOR_RES_FAILED;
        }
    }
    *pOutput = out;
    return QOR_RES_OK;
}

// Expects a non-null record, so callers test the pointer first. It must run before the mutex is
// locked, since locking one that was not initialised is undefined. Callers use the result as a
// condition, which relies on QOR_RES_OK being zero.
QOR_RESULT CheckFile(const SaveFile *pFile) {
    if (!pFile->bInitiliasedLock) {
        QOR_LOG_ERROR(kTag, "file not initialised!\n");
        return QOR_RES_FAILED;
    }
    return QOR_RES_OK;
}

/* Holds the record's mutex for one file operation, released on every path. */
class FileLock {
public:
    // The mutex has default attributes, so locking it twice from one thread may deadlock. A
    // function that holds a FileLock must not call another one that takes it for the same record.
    explicit FileLock(SaveFile *f) : f_(f) { pthread_mutex_lock(&f_->fileLock); }
    ~FileLock() { pthread_mutex_unlock(&f_->fileLock); }
    // A copy would unlock the same mutex a second time.
    FileLock(const FileLock &) = delete;
    FileLock &operator=(const FileLock &) = delete;

private:
    SaveFile *f_;
};

/* Ends an NRV writer whatever state it is in and frees it; returns the result of ending the file. */
QOR_RESULT EndSimImage(sSimImageOut *p) {
    QOR_RESULT ret = QOR_RES_OK;
    // A writer whose creation or opening failed may lack a save context, and then there is no file
    // to end. Cleaning and deleting still follow, in that order, because SimImageOut_clean needs
    // the live object.
    if (p->saveToNRV && p->saveFormat && p->saveContext) {
        ret = SimImageOut_close(p);
        if (ret != QOR_RES_OK)
            QOR_LOG_ERROR(kTag, "failed to close NRV file (returned %d)\n", ret);
    }
    SimImageOut_clean(p);
    delete p;
    return ret;
}

} // namespace

// A constant answer, in line with the FileLock that the open, write and close functions take.
QOR_BOOL SaveFile_useSaveLocks(void) { return QOR_TRUE; }

// Must come before any other use of the record. It overwrites the handles without looking at them,
// so a record in use has to go through SaveFile_destroy before it is initialised again.
QOR_RESULT SaveFile_init(SaveFile *pFile) {
    if (!pFile) {
        QOR_LOG_ERROR(kTag, "pFile is NULL\n");
        return QOR_RES_INVALID_PARAM;
    }
    // On failure nothing else in the record has been changed.
    if (pthread_mutex_init(&pFile->fileLock, nullptr) != 0)
        return QOR_RES_FAILED;
    pFile->saveTo = nullptr;
    pFile->pSimImage = nullptr;
    pFile->ui32TimeWritten = 0;
    pFile->pszFilename = nullptr;
    pFile->bWriteFailed = QOR_FALSE;
    // Set last, once the mutex and all other fields are ready, because CheckFile takes this flag
    // as proof of that.
    pFile->bInitiliasedLock = QOR_TRUE;
    return QOR_RES_OK;
}

QOR_RESULT SaveFile_open(SaveFile *pFile, const char *filename) {
    if (!pFile || !filename) {
        QOR_LOG_ERROR(kTag, "pFile or filename is NULL\n");
        return QOR_RES_INVALID_PARAM;
    }
    /* The initialised flag is checked first: the other fields of an uninitialised record mean nothing. */
    if (QOR_RESULT r = CheckFile(pFile))
        return r;
    // One record serves one output at a time, whichever kind it is; the current one must be closed
    // first.
    if (pFile->saveTo || pFile->pSimImage) {
        QOR_LOG_ERROR(kTag, "file already opened\n");
        return QOR_RES_IN_USE;
    }
    FileLock lock(pFile);
    // The record keeps its own copy of the name, so the caller's string may go away. Error
    // messages need it later, and so does SaveFile_close.
    pFile->pszFilename = strdup(filename);
    if (!pFile->pszFilename)
        return QOR_RES_NO_MEMORY;
    // Clears a failure left by an earlier file, which would otherwise count against this one when
    // it is closed.
    pFile->bWriteFailed = QOR_FALSE;
    pFile->saveTo = QOR_CreateFile(filename, "wb");
    if (!pFile->saveTo) {
        // Saved at once, because later calls may change errno.
        const int err = errno;
        QOR_LOG_ERROR(kTag, "failed to open file '%s': %s\n", filename, QOR_FileErrorText(err));
        // Releases the name again, so a failed open leaves no output and no memory behind in the
        // record.
        std::free(pFile->pszFilename);
        pFile->pszFilename = nullptr;
        return QOR_RES_FAILED;
    }
    pFile->ui32TimeWritten = 0;
    return QOR_RES_OK;
}

// Opens the record as an NRV writer. The steps are init, copy the image description, create, open,
// and each needs the one before it. pszFilename is not set on this path.
QOR_RESULT SaveFile_openNRV(SaveFile *pFile, const char *filename, const SimImageInfo *info) {
    if (!pFile || !filename || !info) {
        QOR_LOG_ERROR(kTag, "pFile or filename or info is NULL\n");
        return QOR_RES_INVALID_PARAM;
    }
    if (QOR_RESULT r = CheckFile(pFile))
        return r;
    if (pFile->saveTo || pFile->pSimImage) {
        QOR_LOG_ERROR(kTag, "pFile->saveTo or pFile->pSimImage is not NULL (file already opened)\n");
        return QOR_RES_IN_USE;
    }
    FileLock lock(pFile);
    sSimImageOut *p = new (std::nothrow) sSimImageOut;
    QOR_RESULT ret = p ? SimImageOut_init(p) : QOR_RES_NO_MEMORY;
    if (ret != QOR_RES_OK) {
        QOR_LOG_ERROR(kTag, "failed to create Sim Image object (returned %d)\n", ret);
        // After a failed init the object is just deleted, since EndSimImage would read fields that
        // may not be set. Deleting null, when the allocation failed, does nothing.
        delete p;
        return ret;
    }
    // SimImageOut_create receives nothing but the object, so the description has to be in place
    // before the call.
    p->info = *info;
    ret = SimImageOut_create(p);
    if (ret != QOR_RES_OK) {
        QOR_LOG_ERROR(kTag, "failed to create NRV file for saving (returned %d)\n", ret);
        // The result of the clean-up is dropped on purpose of reporting the first error, which is
        // what the caller gets.
        EndSimImage(p);
        return ret;
    }
    ret = SimImageOut_open(p, filename);
    if (ret != QOR_RES_OK) {
        QOR_LOG_ERROR(kTag, "failed to open NRV file for saving (returned %d)\n", ret);
        EndSimImage(p);
        return ret;
    }
    // Stored after every step has succeeded, so the other functions see either an open writer or
    // none.
    pFile->pSimImage = p;
    pFile->ui32TimeWritten = 0;
    return QOR_RES_OK;
}

// In stream mode any number of bytes is appended. In NRV mode ptr and size must describe one
// frame, as each call adds and writes one.
QOR_RESULT SaveFile_write(SaveFile *pFile, const void *ptr, size_t size) {
    if (!pFile || !ptr || size == 0) {
        QOR_LOG_ERROR(kTag, "pFile or ptr is NULL (or size is 0)\n");
        return QOR_RES_INVALID_PARAM;
    }
    if (QOR_RESULT r = CheckFile(pFile))
        return r;
    FileLock lock(pFile);
    // Tested under the lock, because another thread may have closed the file while this one was
    // waiting.
    if (!pFile->saveTo && !pFile->pSimImage) {
        QOR_LOG_ERROR(kTag, "pFile->saveTo and pFile->pSimImage is NULL\n");
        return QOR_RES_NOT_INITIALISED;
    }
    if (pFile->saveTo) {
        const size_t w = std::fwrite(ptr, 1, size, pFile->saveTo);
        if (w != size) {
            // Remembered until SaveFile_close, which passes it on so that the incomplete file is
            // treated as failed even if closing works.
            pFile->bWriteFailed = QOR_TRUE;
            const int err = errno;
            QOR_LOG_ERROR(kTag, "failed to write to file (written %zd/%zdB) '%s': %s\n", static_cast<ssize_t>(w),
                          static_cast<ssize_t>(size), pFile->pszFilename, std::strerror(err));
            // Logging may change errno, so the value from the failed write is put back for the
            // caller.
            errno = err;
            return QOR_RES_FAILED;
        }
    } else {
        QOR_RESULT ret = SimImageOut_addFrame(pFile->pSimImage, ptr, size);
        if (ret != QOR_RES_OK) {
            /* Writing now would store the previous frame's planes again under this frame's place. */
            QOR_LOG_ERROR(kTag, "failed to add a frame (returned %d)\n", ret);
            return ret;
        }
        ret = SimImageOut_write(pFile->pSimImage);
        if (ret != QOR_RES_OK) {
            QOR_LOG_ERROR(kTag, "failed to write a frame (returned %d\n", ret);
            return ret;
        }
    }
    // Counts successful calls, not bytes; a failed write returns before this point.
    pFile->ui32TimeWritten++;
    return QOR_RES_OK;
}

// Writes lines of size bytes that lie stride bytes apart and leaves out the padding. With stride
// 8, size 6 and 2 lines, bytes 0 to 5 and 8 to 13 are stored, 12 in all. Padding after the last
// line is not read, so it need not exist.
QOR_RESULT SaveFile_writeFrame(SaveFile *pFile, const void *ptr, size_t stride, size_t size, QOR_UINT32 lines) {
    if (!pFile || !ptr || stride == 0 || size == 0 || lines == 0) {
        QOR_LOG_ERROR(kTag, "pFile(%p) or ptr(%p) or is NULL (or stride, size or lines is 0)\n",
                      static_cast<const void *>(pFile), ptr);
        return QOR_RES_INVALID_PARAM;
    }
    if (QOR_RESULT r = CheckFile(pFile))
        return r;
    // A size above the stride would make lines overlap and the last one run past the image.
    if (stride < size) {
        QOR_LOG_ERROR(kTag, "size > stride\n");
        return QOR_RES_NOT_SUPPORTED;
    }
    FileLock lock(pFile);
    if (!pFile->saveTo && !pFile->pSimImage) {
        QOR_LOG_ERROR(kTag, "pFile->saveTo and pFile->pSimImage are NULL\n");
        return QOR_RES_NOT_INITIALISED;
    }
    const QOR_UINT8 *in = static_cast<const QOR_UINT8 *>(ptr);
    if (pFile->saveTo) {
        // A failure part way leaves the earlier lines in the file; the failure flag tells
        // SaveFile_close about it.
        for (QOR_UINT32 i = 0; i < lines; ++i) {
            const size_t w = std::fwrite(in + static_cast<size_t>(i) * stride, 1, size, pFile->saveTo);
            if (w != size) {
                pFile->bWriteFailed = QOR_TRUE;
                const int err = errno;
                QOR_LOG_ERROR(kTag, "failed to write to file (%zd/%zdB written) '%s': %s\n", static_cast<ssize_t>(w),
                              static_cast<ssize_t>(size), pFile->pszFilename, std::strerror(err));
                errno = err;
                return QOR_RES_FAILED;
            }
        }
    } else {
        // Keeps size * lines from wrapping around, which would give a buffer that is too small.
        // Zero lines were refused above, so the division is valid.
        if (size > SIZE_MAX / lines)
            return QOR_RES_NO_MEMORY;
        /* Rows without padding are already one frame; only padded rows are gathered first. */
        QOR_UINT8 *buf = nullptr;
        if (stride != size) {
            buf = static_cast<QOR_UINT8 *>(std::malloc(size * lines));
            if (!buf) {
                QOR_LOG_ERROR(kTag, "failed to allocate %zu bytes to gather a frame\n", size * lines);
                return QOR_RES_NO_MEMORY;
            }
            for (QOR_UINT32 i = 0; i < lines; ++i)
                std::memcpy(buf + static_cast<size_t>(i) * size, in + static_cast<size_t>(i) * stride, size);
        }
        // The writer receives the frame as one block without padding, either the gathered copy or
        // the caller's own memory.
        QOR_RESULT ret = SimImageOut_addFrame(pFile->pSimImage, buf ? buf : in, size * lines);
        // Freed before the result is tested, so the error path does not leak. This relies on
        // SimImageOut_addFrame not keeping the pointer. Freeing null is allowed when no copy was
        // made.
        std::free(buf);
        if (ret != QOR_RES_OK) {
            QOR_LOG_ERROR(kTag, "failed to add a frame (returned %d)\n", ret);
            return ret;
        }
        ret = SimImageOut_write(pFile->pSimImage);
        if (ret != QOR_RES_OK) {
            QOR_LOG_ERROR(kTag, "failed to write a frame (returned %d\n", ret);
            return QOR_RES_FAILED;
        }
    }
    pFile->ui32TimeWritten++;
    return QOR_RES_OK;
}

// With nothing open this succeeds and changes nothing. The mutex stays valid, so the record can be
// opened again afterwards.
QOR_RESULT SaveFile_close(SaveFile *pFile) {
    if (!pFile) {
        QOR_LOG_ERROR(kTag, "pFile is NULL\n");
        return QOR_RES_INVALID_PARAM;
    }
    if (QOR_RESULT r = CheckFile(pFile))
        return r;
    FileLock lock(pFile);
    QOR_RESULT ret = QOR_RES_OK;
    if (pFile->saveTo) {
        /* Data that did not all reach the file is reported, and the partial file removed. */
        if (QOR_CloseCreatedFile(pFile->saveTo, pFile->pszFilename, pFile->bWriteFailed) != 0) {
            // When QOR_WritingStopped accepts the error, the message is left out, but the caller
            // still gets QOR_RES_FAILED.
            if (!QOR_WritingStopped(errno))
                QOR_LOG_ERROR(kTag, "failed to close file '%s': %s\n", pFile->pszFilename, QOR_FileErrorText(errno));
            ret = QOR_RES_FAILED;
        }
        // Cleared even after a failed close, so the stream is not closed twice and the record
        // counts as free.
        pFile->saveTo = nullptr;
        std::free(pFile->pszFilename);
        pFile->pszFilename = nullptr;
    }
    if (pFile->pSimImage) {
        /* The writer is freed and its file closed in every case; a file that could not be ended is reported. */
        ret = EndSimImage(pFile->pSimImage);
        // EndSimImage has deleted the writer whatever it returned, so the pointer must not stay in
        // the record.
        pFile->pSimImage = nullptr;
    }
    return ret;
}

// A record whose flag is not set has nothing to release, so a second call returns at once with
// success. No other thread may still be using the record, because its mutex goes away here.
QOR_RESULT SaveFile_destroy(SaveFile *pFile) {
    if (!pFile) {
        QOR_LOG_ERROR(kTag, "pFile is NULL\n");
        return QOR_RES_INVALID_PARAM;
    }
    if (!pFile->bInitiliasedLock)
        return QOR_RES_OK;
    // Must come before the mutex is destroyed, since closing locks it. Called without holding the
    // lock for the same reason.
    QOR_RESULT ret = SaveFile_close(pFile);
    pthread_mutex_destroy(&pFile->fileLock);
    // From here on CheckFile refuses the record until SaveFile_init is called again.
    pFile->bInitiliasedLock = QOR_FALSE;
    return ret;
}

// One byte per output sample. The typed pointer is passed on as void **, because Convert handles
// both sample sizes.
QOR_RESULT convertToPlanarBayer8(QOR_UINT16 *imageSize, const void *pInput, QOR_SIZE stride, QOR_UINT8 **pOutput,
                                 QOR_SIZE *pOutsize) {
    return Convert(kBayer8, imageSize, pInput, stride, reinterpret_cast<void **>(pOutput), pOutsize);
}

// Output samples are 16 bits wide with values from 0 to 1023, so *pOutsize in bytes is twice the
// number of samples.
QOR_RESULT convertToPlanarBayer10(QOR_UINT16 *imageSize, const void *pInput, QOR_SIZE stride, QOR_UINT16 **pOutput,
                                  QOR_SIZE *pOutsize) {
    return Convert(kBayer10, imageSize, pInput, stride, reinterpret_cast<void **>(pOutput), pOutsize);
}

QOR_RESULT convertToPlanarBayer12(QOR_UINT16 *imageSize, const void *pInput, QOR_SIZE stride, QOR_UINT16 **pOutput,
                                  QOR_SIZE *pOutsize) {
    return Convert(kBayer12, imageSize, pInput, stride, reinterpret_cast<void **>(pOutput), pOutsize);
}

// For lines with the highest bits first; the stride need not be a multiple of 4 here.
QOR_RESULT convertToPlanarBayerTiff10(QOR_UINT16 *imageSize, const void *pInput, QOR_SIZE stride, QOR_UINT16 **pOutput,
                                      QOR_SIZE *pOutsize) {
    return Convert(kTiff10, imageSize, pInput, stride, reinterpret_cast<void **>(pOutput), pOutsize);
}

QOR_RESULT convertToPlanarBayerTiff12(QOR_UINT16 *imageSize, const void *pInput, QOR_SIZE stride, QOR_UINT16 **pOutput,
                                      QOR_SIZE *pOutsize) {
    return Convert(kTiff12, imageSize, pInput, stride, reinterpret_cast<void **>(pOutput), pOutsize);
}

// Picks the layout at run time. The element type of *pOutput depends on the depth: bytes for 8,
// 16-bit values for 10 and 12. An unsupported depth leaves both outputs unchanged.
QOR_RESULT convertToPlanarBayer(QOR_UINT16 *imageSize, const void *pInput, QOR_SIZE stride, QOR_UINT8 uiBayerDepth,
                                void **pOutput, QOR_SIZE *pOutsize) {
    switch (uiBayerDepth) {
    case 8:
        return Convert(kBayer8, imageSize, pInput, stride, pOutput, pOutsize);
    case 10:
        return Convert(kBayer10, imageSize, pInput, stride, pOutput, pOutsize);
    case 12:
        return Convert(kBayer12, imageSize, pInput, stride, pOutput, pOutsize);
    default:
        QOR_LOG_ERROR(kTag, "bayer depth %u is not supported\n", uiBayerDepth);
        return QOR_RES_NOT_SUPPORTED;
    }
}

// There is no 8-bit case here, so that depth is refused; both accepted depths give 16-bit samples.
QOR_RESULT convertToPlanarBayerTiff(QOR_UINT16 *imageSize, const void *pInput, QOR_SIZE stride, QOR_UINT8 uiBayerDepth,
                                    void **pOutput, QOR_SIZE *pOutsize) {
    switch (uiBayerDepth) {
    case 10:
        return Convert(kTiff10, imageSize, pInput, stride, pOutput, pOutsize);
    case 12:
        return Convert(kTiff12, imageSize, pInput, stride, pOutput, pOutsize);
    default:
        QOR_LOG_ERROR(kTag, "bayer depth %u is not supported\n", uiBayerDepth);
        return QOR_RES_NOT_SUPPORTED;
    }
}
