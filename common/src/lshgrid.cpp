/*
 * Builds, fills, saves and loads grids of gains: four planes of width x height vertices placed at
 * tile corners. The planes are heap blocks owned by the grid, made by LSH_AllocateMatrix or
 * LSH_Load_bin and released by LSH_Free; a grid must start with null planes, since a null first
 * plane is what marks it as unallocated. Allocation, savers and loader share the same header
 * checks. Only the binary form is read back here; the text and PGM forms are for output. Refusals
 * are logged and also kept per thread as a cause the caller can show.
 */
#include "norvacommon/lshgrid.h"

#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "norvacommon/regular_file.h"
#include "norvacommon/userlog.h"

namespace {

const char *const kTag = "LSH_OUT";
// The loader accepts this version alone, so raising it makes every file written before unreadable.
const QOR_UINT32 kVersion = 1;
// Five 4-byte fields: the letters LSH with a zero byte, then version, width, height and tile size
// as little-endian words at offsets 4, 8, 12 and 16.
const size_t kHeaderSize = 20;

/** Room for one failure cause, its end included; a longer one is cut. */
const size_t kCauseSize = 512;
// Each thread has its own buffer, so failures in parallel loads do not mix. The next cause noted
// on the same thread overwrites it.
thread_local char t_cause[kCauseSize];

void NoteCause(const char *format, va_list args) {
    std::vsnprintf(t_cause, sizeof t_cause, format, args);
    // Kept without the log line's end ("...!\n"), so that a sentence can be built around it.
    size_t n = std::strlen(t_cause);
    // Strips every trailing mark, not just one: "is 0 (w=0 h=5)!\n" becomes "is 0 (w=0 h=5)".
    while (n > 0 && (t_cause[n - 1] == '\n' || t_cause[n - 1] == '!' || t_cause[n - 1] == '.')) {
        t_cause[--n] = '\0';
    }
}

// v - 1 flips the lowest set bit and those below it, so the AND is zero only when a single bit is
// set: 32 & 31 is 0, 48 & 47 is 32. Zero would pass that test and is excluded first; 1 is
// accepted.
bool IsPowerOfTwo(QOR_UINT32 v) { return v != 0 && (v & (v - 1)) == 0; }

/**
 * The sizes a grid file may declare: 1 to LSH_MAX_GRID_SIZE vertices each way, the reader's guard against hostile
 * files. Allocation and every saver keep to them too, so that nothing is made or written that cannot be read back.
 */
QOR_RESULT CheckSizes(uint64_t width, uint64_t height) {
    // The sizes arrive as 64-bit values so that LSH_CreateMatrix can have them judged before
    // narrowing.
    if (width == 0 || height == 0) {
        LSH_Refuse(__func__, __LINE__, kTag, "lsh grid size is 0 (w=%d h=%d)!\n", int(width), int(height));
        return QOR_RES_FAILED;
    }
    if (width > LSH_MAX_GRID_SIZE || height > LSH_MAX_GRID_SIZE) {
        LSH_Refuse(__func__, __LINE__, kTag, "lsh grid size is too big (w=%llu h=%llu)!\n",
                   static_cast<unsigned long long>(width), static_cast<unsigned long long>(height));
        return QOR_RES_NOT_SUPPORTED;
    }
    return QOR_RES_OK;
}

QOR_RESULT CheckTile(QOR_UINT32 tile) {
    if (!IsPowerOfTwo(tile)) {
        LSH_Refuse(__func__, __LINE__, kTag, "LSH matrix tile size has to be a power of 2 (%u given)\n", tile);
        return QOR_RES_NOT_SUPPORTED;
    }
    return QOR_RES_OK;
}

/** What a grid file's header must hold, in the order the reader checks it. */
QOR_RESULT CheckHeader(uint64_t width, uint64_t height, QOR_UINT32 tile) {
    // The sizes go first, so a header wrong in both respects is reported for its size.
    const QOR_RESULT r = CheckSizes(width, height);
    return r != QOR_RES_OK ? r : CheckTile(tile);
}

/** Every gain of the four planes finite: one that is NaN or infinite can neither correct nor be packed. */
QOR_RESULT CheckFinite(const LSH_FLOAT *const planes[4], unsigned width, unsigned height) {
    const size_t n = size_t(width) * height;
    for (int c = 0; c < 4; c++) {
        for (size_t i = 0; i < n; i++) {
            // Planes are stored row by row, so index 7 in a grid 5 wide is reported as vertex 2,1.
            // The search ends at the first bad value. All four planes must exist, which the
            // callers ensure.
            if (!std::isfinite(planes[c][i])) {
                LSH_Refuse(__func__, __LINE__, kTag, "LSH grid channel %d holds a non-finite value at %u,%u\n", c,
                           unsigned(i % width), unsigned(i / width));
                return QOR_RES_NOT_SUPPORTED;
            }
        }
    }
    return QOR_RES_OK;
}

/** A grid whose header no grid file may hold is not written. */
QOR_RESULT CheckWritable(const LSH_GRID *pLSH) {
    return CheckHeader(pLSH->ui16Width, pLSH->ui16Height, pLSH->ui16TileSize);
}

// Works on a partly allocated set, as free accepts null. Clearing the pointers lets the grid be
// allocated again and makes a second call harmless.
void FreePlanes(LSH_FLOAT *planes[4]) {
    for (int c = 0; c < 4; c++) {
        std::free(planes[c]);
        planes[c] = nullptr;
    }
}

/**
 * Ends the writing of a file from QOR_CreateFile, right after its last write: a write that failed (writeOk false)
 * or a failed flush is reported with its reason, which errno keeps, and an earlier file stays as it was.
 */
QOR_RESULT CloseWritten(FILE *f, const char *filename, bool writeOk) {
    if (QOR_CloseCreatedFile(f, filename, writeOk ? 0 : 1) != 0) {
        // errno is saved before logging, which may change it, and put back afterwards for the
        // caller. No line is logged when QOR_WritingStopped recognises the error.
        const int err = errno;
        if (!QOR_WritingStopped(err))
            QOR_LOG_ERROR(kTag, "Failed to write %s: %s\n", filename, QOR_FileErrorText(err));
        errno = err;
        return QOR_RES_FAILED;
    }
    return QOR_RES_OK;
}

// Writes the low byte first whatever the host's byte order: 0x0102 is stored as 02 01 00 00.
void PutU32(unsigned char *p, QOR_UINT32 v) {
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
    p[2] = static_cast<unsigned char>(v >> 16);
    p[3] = static_cast<unsigned char>(v >> 24);
}

// Each byte is widened before its shift; as a plain int, a top byte of 0x80 or more shifted by 24
// would not fit.
QOR_UINT32 GetU32(const unsigned char *p) {
    return QOR_UINT32(p[0]) | QOR_UINT32(p[1]) << 8 | QOR_UINT32(p[2]) << 16 | QOR_UINT32(p[3]) << 24;
}

/** Bilinear weight fx, fy of vertex (x, y); a single vertex sits at 0. */
double Frac(unsigned i, unsigned n) { return n > 1 ? double(i) / double(n - 1) : 0.0; }

/** Checks what both fills need: an existing plane c and a grid at least 2 x 2. */
QOR_RESULT CheckFill(const LSH_GRID *pLSH, int c) {
    if (!pLSH || c < 0 || c > 3 || !pLSH->apMatrix[c]) {
        QOR_LOG_ERROR(kTag, "LSH plane %d is not allocated\n", c);
        return QOR_RES_FAILED;
    }
    if (pLSH->ui16Width < 2 || pLSH->ui16Height < 2) {
        QOR_LOG_ERROR(kTag, "LSH grid %ux%u is too small to fill\n", pLSH->ui16Width, pLSH->ui16Height);
        return QOR_RES_FAILED;
    }
    return QOR_RES_OK;
}

/** The grey level 0..255 of a value between lo and hi; NaN and -infinity print 0, +infinity 255. */
int GreyLevel(double v, double lo, double hi) {
    if (std::isnan(v) || std::isinf(v)) {
        return v > 0.0 ? 255 : 0;
    }
    // The fraction is cut off, not rounded: v = 2 between 1 and 3 gives 127.5 and prints 127. The
    // limits keep the result in 0..255. hi must differ from lo, which LSH_Save_pgm ensures for
    // finite values.
    const double g = (v - lo) / (hi - lo) * 255.0;
    return g >= 255.0 ? 255 : (g > 0.0 ? int(g) : 0);
}

} // namespace

// Makes four zero-filled planes, or none. A grid that already has planes is left alone with
// QOR_RES_ALREADY, so it must go through LSH_Free before it can take another size.
QOR_RESULT LSH_AllocateMatrix(LSH_GRID *pLSH, QOR_UINT16 ui16Width, QOR_UINT16 ui16Height, QOR_UINT16 ui16TileSize) {
    if (!pLSH) {
        QOR_LOG_ERROR(kTag, "pLSH is NULL\n");
        return QOR_RES_INVALID_PARAM;
    }
    if (pLSH->apMatrix[0]) {
        return QOR_RES_ALREADY;
    }
    // The short form used here and below treats any non-zero result as a failure and relies on
    // QOR_RES_OK being 0.
    if (QOR_RESULT r = CheckHeader(ui16Width, ui16Height, ui16TileSize)) {
        return r;
    }
    pLSH->ui16Width = ui16Width;
    pLSH->ui16Height = ui16Height;
    pLSH->ui16TileSize = ui16TileSize;
    const size_t n = size_t(ui16Width) * ui16Height;
    for (int c = 0; c < 4; c++) {
        pLSH->apMatrix[c] = static_cast<LSH_FLOAT *>(std::calloc(n, sizeof(LSH_FLOAT)));
        if (!pLSH->apMatrix[c]) {
            // Planes allocated before the failure are released too, so the first plane is null
            // again and a later attempt is possible. The sizes set above stay.
            FreePlanes(pLSH->apMatrix);
            QOR_LOG_ERROR(kTag, "failed to allocate matrix\n");
            return QOR_RES_NO_MEMORY;
        }
    }
    return QOR_RES_OK;
}

// Takes the size of the area to cover instead of a vertex count, and derives the grid from it.
QOR_RESULT LSH_CreateMatrix(LSH_GRID *pLSH, QOR_UINT32 ui32Width, QOR_UINT32 ui32Height, QOR_UINT16 ui16TileSize) {
    if (!pLSH) {
        QOR_LOG_ERROR(kTag, "pLSH is NULL\n");
        return QOR_RES_INVALID_PARAM;
    }
    if (pLSH->apMatrix[0]) {
        return QOR_RES_ALREADY;
    }
    // the tile is checked before it divides anything, the sizes before they are narrowed to 16 bits
    if (QOR_RESULT r = CheckTile(ui16TileSize)) {
        return r;
    }
    // Tiles are rounded up, and one more vertex closes the last tile: 1920 x 1080 with tile 32
    // needs 60 x 34 tiles, hence 61 x 35 vertices. The sum is done in 64 bits because a width near
    // the 32-bit limit would wrap.
    const uint64_t w = (uint64_t(ui32Width) + ui16TileSize - 1) / ui16TileSize + 1;
    const uint64_t h = (uint64_t(ui32Height) + ui16TileSize - 1) / ui16TileSize + 1;
    if (QOR_RESULT r = CheckSizes(w, h)) {
        return r;
    }
    return LSH_AllocateMatrix(pLSH, QOR_UINT16(w), QOR_UINT16(h), ui16TileSize);
}

// Blends four corner values over plane c, which must already be allocated; the other planes are
// not touched. The corners come in the order first row left, first row right, last row left, last
// row right.
QOR_RESULT LSH_FillLinear(LSH_GRID *pLSH, int c, const LSH_FLOAT aCorners[4]) {
    if (!aCorners) {
        QOR_LOG_ERROR(kTag, "aCorners is NULL\n");
        return QOR_RES_INVALID_PARAM;
    }
    if (QOR_RESULT r = CheckFill(pLSH, c)) {
        return r;
    }
    const unsigned W = pLSH->ui16Width, H = pLSH->ui16Height;
    QOR_LOG_INFO(kTag, "generate linear LSH %ux%u grid (tile size is %u CFA) - corners %f %f %f %f\n", W, H,
                 pLSH->ui16TileSize, aCorners[0], aCorners[1], aCorners[2], aCorners[3]);
    LSH_FLOAT *plane = pLSH->apMatrix[c];
    for (unsigned y = 0; y < H; y++) {
        const double fy = Frac(y, H);
        for (unsigned x = 0; x < W; x++) {
            const double fx = Frac(x, W);
            // The four weights add up to 1, so equal corners give a flat plane. Corners 1, 2, 3, 4
            // give 2.5 in the middle, where fx and fy are both 0.5.
            plane[size_t(y) * W + x] = LSH_FLOAT((1 - fy) * (1 - fx) * aCorners[0] + (1 - fy) * fx * aCorners[1] +
                                                 fy * (1 - fx) * aCorners[2] + fy * fx * aCorners[3]);
        }
    }
    return QOR_RES_OK;
}

// Takes the same corner order as LSH_FillLinear, with the centre value as fifth element.
QOR_RESULT LSH_FillBowl(LSH_GRID *pLSH, int c, const LSH_FLOAT aCorners[5]) {
    if (!aCorners) {
        QOR_LOG_ERROR(kTag, "aCorners is NULL\n");
        return QOR_RES_INVALID_PARAM;
    }
    if (QOR_RESULT r = CheckFill(pLSH, c)) {
        return r;
    }
    const unsigned W = pLSH->ui16Width, H = pLSH->ui16Height;
    QOR_LOG_INFO(kTag, "generate bowl LSH %ux%u grid (tile size is %u CFA) - corners %f %f %f %f center %f\n", W, H,
                 pLSH->ui16TileSize, aCorners[0], aCorners[1], aCorners[2], aCorners[3], aCorners[4]);
    const double e = aCorners[4];
    // The corners become offsets from the centre value, so that a weight of 0 yields exactly the
    // centre and a weight of 1 the corner blend.
    const double a0 = aCorners[0] - e, a1 = aCorners[1] - e, a2 = aCorners[2] - e, a3 = aCorners[3] - e;
    LSH_FLOAT *plane = pLSH->apMatrix[c];
    for (unsigned y = 0; y < H; y++) {
        const double fy = Frac(y, H);
        for (unsigned x = 0; x < W; x++) {
            const double fx = Frac(x, W);
            const double b = (1 - fy) * (1 - fx) * a0 + (1 - fy) * fx * a1 + fy * (1 - fx) * a2 + fy * fx * a3;
            // The weight is 0 in the centre, 0.5 in the middle of an edge and 1 in a corner. With
            // all corners 2 and centre 1, those places get 1, 1.5 and 2. An even vertex count has
            // no vertex on the centre line, so the centre value itself is then not reached.
            const double w = ((1 - std::cos((fx - 0.5) * M_PI)) + (1 - std::cos((fy - 0.5) * M_PI))) / 2;
            plane[size_t(y) * W + x] = LSH_FLOAT(e + b * w);
        }
    }
    return QOR_RES_OK;
}

// Leaves the sizes and tile size in place; only the planes go, after which the grid can be
// allocated or loaded again.
void LSH_Free(LSH_GRID *pLSH) {
    if (pLSH) {
        FreePlanes(pLSH->apMatrix);
    }
}

// Writes the header and then the planes 0 to 3, row by row, as 4-byte words. All checks come
// before the file is created, so a refused grid does not touch the disk.
QOR_RESULT LSH_Save_bin(const LSH_GRID *pLSH, const char *filename) {
    if (!pLSH || !filename) {
        QOR_LOG_ERROR(kTag, "pLSH or filename is NULL\n");
        return QOR_RES_INVALID_PARAM;
    }
    if (QOR_RESULT r = CheckWritable(pLSH)) {
        return r;
    }
    for (int c = 0; c < 4; c++) {
        if (!pLSH->apMatrix[c]) {
            QOR_LOG_ERROR(kTag, "LSH plane %d is not allocated\n", c);
            return QOR_RES_INVALID_PARAM;
        }
    }
    // the reader refuses a grid file holding a non-finite gain: none is written
    if (QOR_RESULT r = CheckFinite(pLSH->apMatrix, pLSH->ui16Width, pLSH->ui16Height)) {
        return r;
    }
    FILE *f = QOR_CreateFile(filename, "wb");
    if (!f) {
        QOR_LOG_ERROR(kTag, "Failed to open %s: %s\n", filename, QOR_FileErrorText(errno));
        return QOR_RES_INVALID_PARAM;
    }
    unsigned char header[kHeaderSize] = {'L', 'S', 'H', 0};
    PutU32(header + 4, kVersion);
    PutU32(header + 8, pLSH->ui16Width);
    PutU32(header + 12, pLSH->ui16Height);
    PutU32(header + 16, pLSH->ui16TileSize);
    // After the first short write ok stays false and the loops end, but CloseWritten still runs,
    // as it must close the file in either case.
    bool ok = std::fwrite(header, 1, kHeaderSize, f) == kHeaderSize;
    const size_t n = size_t(pLSH->ui16Width) * pLSH->ui16Height;
    unsigned char word[4];
    for (int c = 0; c < 4 && ok; c++) {
        for (size_t i = 0; i < n && ok; i++) {
            QOR_UINT32 bits;
            // The gain is copied bit for bit, so it reads back unchanged. This needs LSH_FLOAT to
            // be 4 bytes wide, as the word is.
            std::memcpy(&bits, &pLSH->apMatrix[c][i], sizeof bits);
            PutU32(word, bits);
            ok = std::fwrite(word, 1, 4, f) == 4;
        }
    }
    return CloseWritten(f, filename, ok);
}

// Reads everything into planes of its own and changes the grid only when all checks have passed,
// so a failed load leaves the earlier grid usable. Unlike LSH_AllocateMatrix it may be called on a
// grid that already has planes, which it then replaces.
QOR_RESULT LSH_Load_bin(LSH_GRID *pLSH, const char *filename) {
    if (!pLSH || !filename) {
        QOR_LOG_ERROR(kTag, "pLSH or filename is NULL\n");
        return QOR_RES_INVALID_PARAM;
    }
    // Drops the cause of an earlier call, so that what is found after a failure belongs to this
    // load.
    LSH_ClearFailureCause();
    FILE *f = QOR_OpenRegularFile(filename, "rb");
    if (!f) {
        // errno is taken before the log call can change it.
        const int err = errno;
        QOR_LOG_ERROR(kTag, "Failed to open file %s\n", filename);
        LSH_NoteFailure("%s", QOR_FileErrorText(err));
        return QOR_RES_INVALID_PARAM;
    }
    // Closes the file on every return path below.
    struct Closer {
        FILE *f;
        ~Closer() { std::fclose(f); }
    } closer{f};

    unsigned char header[kHeaderSize];
    // A short read is judged step by step. Bytes past got are not initialised, so each field is
    // looked at only once enough bytes are known to be there; a cut file thus gets the most
    // telling message.
    const size_t got = std::fread(header, 1, kHeaderSize, f);
    if (got < 4) {
        // too short to say anything about: no log line, but the user learns why
        if (got == 0) {
            LSH_NoteFailure("The file is empty");
        } else {
            LSH_NoteFailure("The file holds %zu bytes, too few for a grid file", got);
        }
        return QOR_RES_FAILED;
    }
    // Three letters are compared; the fourth byte is not checked.
    if (std::memcmp(header, "LSH", 3) != 0) {
        LSH_Refuse(__func__, __LINE__, kTag, "Wrong LSH file format - %s couldn't be read\n", "LSH");
        return QOR_RES_NOT_SUPPORTED;
    }
    if (got < 8) {
        LSH_Refuse(__func__, __LINE__, kTag, "Failed to read LSH file format\n");
        return QOR_RES_FAILED;
    }
    const QOR_UINT32 version = GetU32(header + 4);
    if (version != kVersion) {
        LSH_Refuse(__func__, __LINE__, kTag, "wrong LSH file format - version %d found, version %d supported\n",
                   int(version), int(kVersion));
        return QOR_RES_NOT_SUPPORTED;
    }
    if (got < kHeaderSize) {
        LSH_Refuse(__func__, __LINE__, kTag, "failed to read %d int at the beginning of the file\n", 3);
        return QOR_RES_FAILED;
    }
    // Only the low 16 bits of each word are used, so the later narrowing to the grid's 16-bit
    // members loses nothing.
    const QOR_UINT32 width = GetU32(header + 8) & 0xFFFFu;
    const QOR_UINT32 height = GetU32(header + 12) & 0xFFFFu;
    const QOR_UINT32 tile = GetU32(header + 16) & 0xFFFFu;
    if (QOR_RESULT r = CheckHeader(width, height, tile)) {
        return r;
    }
    // the file must hold the four planes the header announces before any of them is allocated
    const uint64_t planeBytes = uint64_t(width) * height * sizeof(LSH_FLOAT);
    if (std::fseek(f, 0, SEEK_END) != 0) {
        LSH_Refuse(__func__, __LINE__, kTag, "Failed to read LSH file format\n");
        return QOR_RES_FAILED;
    }
    const long fileSize = std::ftell(f);
    // Goes back to just behind the header, since finding the size moved the position to the end.
    if (fileSize < 0 || std::fseek(f, long(kHeaderSize), SEEK_SET) != 0) {
        LSH_Refuse(__func__, __LINE__, kTag, "Failed to read LSH file format\n");
        return QOR_RES_FAILED;
    }
    const uint64_t available = uint64_t(fileSize) - kHeaderSize;
    // Names the first plane that is cut short. For a 5 x 3 grid a plane takes 60 bytes; with 150
    // bytes after the header, 150 / 60 gives channel 2 with 30 of 60 bytes. The division is sound
    // because CheckHeader has refused zero sizes. Surplus bytes after the fourth plane are
    // accepted.
    if (available < 4 * planeBytes) {
        const uint64_t plane = available / planeBytes;
        LSH_Refuse(__func__, __LINE__, kTag, "Failed to read channel %d - read %d/%lu Bytes\n", int(plane),
                   int(available - plane * planeBytes), static_cast<unsigned long>(planeBytes));
        return QOR_RES_FAILED;
    }

    // Starting from null lets FreePlanes clean up after a failure at any plane.
    LSH_FLOAT *planes[4] = {nullptr, nullptr, nullptr, nullptr};
    const size_t n = size_t(width) * height;
    for (int c = 0; c < 4; c++) {
        planes[c] = static_cast<LSH_FLOAT *>(std::calloc(n, sizeof(LSH_FLOAT)));
        if (!planes[c]) {
            LSH_Refuse(__func__, __LINE__, kTag, "Failed to allocate matrix for channel %d (%ld Bytes)\n", c,
                       long(planeBytes));
            FreePlanes(planes);
            return QOR_RES_NO_MEMORY;
        }
    }
    for (int c = 0; c < 4; c++) {
        const size_t r = std::fread(planes[c], 1, size_t(planeBytes), f);
        // The size test above does not rule out a read error, so the count is checked again.
        if (r != planeBytes) {
            LSH_Refuse(__func__, __LINE__, kTag, "Failed to read channel %d - read %d/%lu Bytes\n", c, int(r),
                       static_cast<unsigned long>(planeBytes));
            FreePlanes(planes);
            return QOR_RES_FAILED;
        }
        // Turns the file's little-endian words into the host's order in place. The whole word is
        // held in bits before it is written back, so source and target may overlap; on a
        // little-endian host nothing changes.
        for (size_t i = 0; i < n; i++) {
            unsigned char *p = reinterpret_cast<unsigned char *>(&planes[c][i]);
            const QOR_UINT32 bits = GetU32(p);
            std::memcpy(&planes[c][i], &bits, sizeof bits);
        }
    }
    if (QOR_RESULT r = CheckFinite(planes, width, height)) {
        FreePlanes(planes);
        return r;
    }
    // From here nothing can fail: the old planes are released and the new ones pass into the
    // grid's ownership.
    FreePlanes(pLSH->apMatrix);
    for (int c = 0; c < 4; c++) {
        pLSH->apMatrix[c] = planes[c];
    }
    pLSH->ui16Width = QOR_UINT16(width);
    pLSH->ui16Height = QOR_UINT16(height);
    pLSH->ui16TileSize = QOR_UINT16(tile);
    return QOR_RES_OK;
}

// The text is empty when nothing was noted. The pointer leads to the calling thread's buffer, so
// it must be copied if it is to outlast the next failure or clearing.
const char *LSH_FailureCause(void) { return t_cause; }

// Formats the message once and uses it twice, for the log and as the cause. It is passed on
// through "%s", so a percent sign inside it is not taken as a format.
void LSH_Refuse(const char *function, unsigned line, const char *tag, const char *format, ...) {
    char text[kCauseSize];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    LOG_Error(function, line, tag, "%s", text);
    LSH_NoteFailure("%s", text);
}

void LSH_NoteFailure(const char *format, ...) {
    va_list args;
    va_start(args, format);
    NoteCause(format, args);
    va_end(args);
}

void LSH_ClearFailureCause(void) { t_cause[0] = '\0'; }

// Lists the gains with six decimals, so it does not keep them exactly as LSH_Save_bin does. NaN
// and infinity are not refused here.
QOR_RESULT LSH_Save_txt(const LSH_GRID *pLSH, const char *filename) {
    if (!pLSH || !filename) {
        QOR_LOG_ERROR(kTag, "pLSH or filename is NULL\n");
        return QOR_RES_INVALID_PARAM;
    }
    if (QOR_RESULT r = CheckWritable(pLSH)) {
        return r;
    }
    FILE *f = QOR_CreateFile(filename, "w");
    if (!f) {
        QOR_LOG_ERROR(kTag, "Failed to open output file %s: %s\n", filename, QOR_FileErrorText(errno));
        return QOR_RES_INVALID_PARAM;
    }
    const unsigned W = pLSH->ui16Width, H = pLSH->ui16Height;
    bool ok = std::fprintf(f, "LSH matrix %ux%u, tile size %u, 4 channels\n", W, H, pLSH->ui16TileSize) > 0;
    for (unsigned c = 0; c < 4 && ok; c++) {
        ok = std::fprintf(f, "channel %u\n", c) > 0;
        // A plane that is not allocated leaves just its "channel" line; the other two savers
        // refuse such a grid.
        for (unsigned y = 0; y < H && ok && pLSH->apMatrix[c]; y++) {
            for (unsigned x = 0; x < W && ok; x++) {
                ok = std::fprintf(f, "%f ", double(pLSH->apMatrix[c][size_t(y) * W + x])) > 0;
            }
            ok = ok && std::fputc('\n', f) != EOF;
        }
    }
    return CloseWritten(f, filename, ok);
}

// Draws the four planes below each other as one grey picture. They share one scale, so their
// brightness can be compared.
QOR_RESULT LSH_Save_pgm(const LSH_GRID *pLSH, const char *filename) {
    if (!pLSH || !filename) {
        QOR_LOG_ERROR(kTag, "pLSH or filename is NULL\n");
        return QOR_RES_INVALID_PARAM;
    }
    if (QOR_RESULT r = CheckWritable(pLSH)) {
        return r;
    }
    for (int c = 0; c < 4; c++) {
        if (!pLSH->apMatrix[c]) {
            QOR_LOG_ERROR(kTag, "LSH plane %d is not allocated\n", c);
            return QOR_RES_INVALID_PARAM;
        }
    }
    FILE *f = QOR_CreateFile(filename, "w");
    if (!f) {
        QOR_LOG_ERROR(kTag, "Failed to open %s: %s\n", filename, QOR_FileErrorText(errno));
        return QOR_RES_INVALID_PARAM;
    }
    const unsigned W = pLSH->ui16Width, H = pLSH->ui16Height;
    const size_t n = size_t(W) * H;
    // The bounds are taken over the finite values only: one infinity would turn every other level into NaN.
    double lo = 3.0, hi = 0.0;
    // The starting values count as bounds as well: lo ends at 3 or below and hi at 0 or above. If
    // no value is finite they stay at 3 and 0, which does no harm, as GreyLevel then uses neither.
    for (int c = 0; c < 4; c++) {
        for (size_t i = 0; i < n; i++) {
            const double v = pLSH->apMatrix[c][i];
            if (std::isfinite(v)) {
                lo = v < lo ? v : lo;
                hi = v > hi ? v : hi;
            }
        }
    }
    // Avoids a division by zero when all finite values are equal: if all are 2, the range becomes
    // 2 to 3 and they print 0.
    if (hi == lo) {
        hi += 1.0;
    }
    // P2 is the plain text PGM form; a 5 x 3 grid gives a picture of 5 x 12.
    bool ok = std::fprintf(f, "P2\n%u %u 255\n", W, 4 * H) > 0;
    for (int c = 0; c < 4 && ok; c++) {
        for (unsigned y = 0; y < H && ok; y++) {
            for (unsigned x = 0; x < W && ok; x++) {
                ok = std::fprintf(f, "%d ", GreyLevel(pLSH->apMatrix[c][size_t(y) * W + x], lo, hi)) > 0;
            }
            ok = ok && std::fputc('\n', f) != EOF;
        }
    }
    return CloseWritten(f, filename, ok);
}
