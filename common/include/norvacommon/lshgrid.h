#ifndef NORVA_LSHGRID_H
#define NORVA_LSHGRID_H

/*
 * Lens-shading grids: the correction gain over a coarse grid of vertices, one float plane per position of the
 * 2 x 2 colour-filter cell, with their binary file format, text and grey-map dumps and test patterns.
 * Log tag "LSH_OUT".
 *
 * Grid file (little-endian): "LSH\0", version 1, width, height, tile size (unsigned 32-bit each), then the
 * four planes of width x height 32-bit floats, row after row.
 */

#include "qor_errors.h"
#include "qor_types.h"

typedef float LSH_FLOAT;

typedef struct LSH_GRID {
    /** Distance between two vertices in colour-filter cells; a power of two. */
    QOR_UINT16 ui16TileSize;
    /** Vertices per row. */
    QOR_UINT16 ui16Width;
    /** Rows of vertices. */
    QOR_UINT16 ui16Height;
    /** One plane per colour-filter position, width x height values row by row; null when not allocated. */
    LSH_FLOAT *apMatrix[4];
} LSH_GRID;

/**
 * Largest width or height a grid file may declare. What the reader refuses in a header (a size of 0 or above this,
 * a tile that is not 2^n) is refused, with the reader's message and result, by allocation and by every saver too:
 * nothing is made or written that cannot be read back.
 */
#define LSH_MAX_GRID_SIZE 32768u

#ifdef __cplusplus
extern "C" {
#endif

/**
 * Allocates the four planes zeroed: 18 when the grid already holds planes, 3 for a size of 0, 22 for a size above
 * LSH_MAX_GRID_SIZE or a tile that is not 2^n.
 */
QOR_RESULT LSH_AllocateMatrix(LSH_GRID *pLSH, QOR_UINT16 ui16Width, QOR_UINT16 ui16Height, QOR_UINT16 ui16TileSize);
/** A grid of (ceil(width / tile) + 1) x (ceil(height / tile) + 1) vertices covering an image of that size. */
QOR_RESULT LSH_CreateMatrix(LSH_GRID *pLSH, QOR_UINT32 ui32Width, QOR_UINT32 ui32Height, QOR_UINT16 ui16TileSize);
/** Fills plane c with a bilinear ramp between the corners top-left, top-right, bottom-left, bottom-right. */
QOR_RESULT LSH_FillLinear(LSH_GRID *pLSH, int c, const LSH_FLOAT aCorners[4]);
/** Fills plane c with a bowl: the corner values in the corners, aCorners[4] in the centre. */
QOR_RESULT LSH_FillBowl(LSH_GRID *pLSH, int c, const LSH_FLOAT aCorners[5]);
/** Frees the four planes and sets them to null; the sizes stay. */
void LSH_Free(LSH_GRID *pLSH);
/** Writes a grid file; a grid the reader would refuse (its sizes, its tile, a non-finite gain) is not written. */
QOR_RESULT LSH_Save_bin(const LSH_GRID *pLSH, const char *filename);
/**
 * Reads a grid file. The header is checked against the file's size before anything is allocated; a grid holding
 * NaN or an infinity is refused with QOR_RES_NOT_SUPPORTED. On success planes the grid held before are freed and
 * replaced; on failure the grid is left as it was.
 */
QOR_RESULT LSH_Load_bin(LSH_GRID *pLSH, const char *filename);
/**
 * Why the calling thread's last refused grid operation failed, in words for the user, without a line end: what the
 * reader logged, the system's reason when the file did not open, how few bytes a file too short to log about
 * holds, or a cause noted by another stage (LSH_NoteFailure). LSH_Load_bin starts without one, so that after a load
 * that succeeded it is empty. Read on failure paths at start-up only.
 */
const char *LSH_FailureCause(void);
/** Records the cause (printf format, no line end) that LSH_FailureCause gives until the next one. */
void LSH_NoteFailure(const char *format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;
/**
 * A refused grid: logs the text as an error of `function` (called with __func__) under `tag`, and records it as the
 * cause that LSH_FailureCause gives.
 */
void LSH_Refuse(const char *function, unsigned line, const char *tag, const char *format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 4, 5)))
#endif
    ;
/** Forgets the cause. */
void LSH_ClearFailureCause(void);
QOR_RESULT LSH_Save_txt(const LSH_GRID *pLSH, const char *filename);
/**
 * A plain grey map ("P2") of width x (4 x height): the four planes stacked, scaled between the smallest and the
 * largest finite values; NaN and -infinity print 0, +infinity 255.
 */
QOR_RESULT LSH_Save_pgm(const LSH_GRID *pLSH, const char *filename);

#ifdef __cplusplus
}
#endif

#endif /* NORVA_LSHGRID_H */
