/*
 * qorlex3: reading and writing "Quorvane Grid" files (".grd" continuous, ".grc" classified).
 *
 * This is the library's C interface on Linux (libqorlex3.so); other programs and language
 * bindings use the library through it. The Windows product, qorlex3.ghl, exports only the
 * host's GH_/RH_ entry points: there this header describes the records and statuses the
 * plug-in shares, and none of its functions is exported (see README).
 *
 * Ownership
 * - A grid handle is the address of an OpenGrid that the library's registry owns from a
 *   successful GrxOpenGrid until GrxCloseGrid, GrxCloseAllGrids or GrxFreeGrid releases it.
 *   Callers may read its fields (the layout below is fixed) but must not free it; a handle
 *   that the registry no longer holds is refused by every operation.
 * - Callers own every GridDescription, CoordSysRecord and cell buffer they pass.
 * - tablePath and metadata of an OpenGrid belong to the code that set them.
 *
 * Failures
 * - An operation returns a record or null, 1 or 0, or (GrxSaveHeader, GrxWriteHeader,
 *   GrxWriteRasterTable) 0 or a status value. On failure the status value lies in the
 *   calling thread's last-error value, read with QxGetLastError(): its low 12 bits are one
 *   of the GRX_ERR_ numbers below, 0x28000000 is set by the framed operations (open, close,
 *   read cells, description, finish), 0x20000000 alone by the three direct setters.
 * - After a success the last-error value carries no meaning.
 *
 * Misuse
 * - The calls that take a handle (GrxFindGrid, GrxCloseGrid, GrxReadCells, GrxGetGridInfo,
 *   GrxFinishGrid, QxWriteGridValues, QxWriteGridPlane, QxCloseCreatedGrid) look it up in
 *   the registry before they read it: a null, closed or never-opened handle is refused with
 *   GRX_ERR_BAD_HANDLE (GrxFindGrid returns null and sets no status), unless a later open
 *   has been given the closed grid's address (see Threads).
 * - A null buffer or record for a call to fill or write from, a block or rows outside the
 *   grid and a spec with impossible sizes are refused with the status each call names.
 * - The unit lookups, scanners and parser set no status. A null text is consumed by none of
 *   them (result 0 or the cursor as given; unit code 999; unit name "degree"), and a null
 *   place for a result is not written.
 * - Not detected: a buffer smaller than the block asked for ((rowCount - 1) * rowStride +
 *   columnCount elements) or than the rows written; a text without its terminating zero; a
 *   metadata list without its closing empty name; a pointer that is neither null nor to
 *   live memory of its type; fields of an OpenGrid the caller changed. The calls that take
 *   a record rather than a handle (GrxCheckGridName, GrxSaveHeader, GrxWriteHeader,
 *   GrxWriteRasterTable, GrxBuildDefaultRamp, GrxFreeGrid) accept records the registry does
 *   not hold, so they cannot tell a released grid from a live one: given one, they read
 *   freed memory, and GrxFreeGrid frees it again.
 * - A grid made by QxCreateGrid and closed with GrxCloseGrid instead of QxCloseCreatedGrid
 *   is finished, but its tablePath and metadata are not released.
 *
 * When the file changes
 * - A grid reads the file its open validated, or fails. On Linux the open keeps that file
 *   open until the grid is released: reads go on reading it after another file has been
 *   renamed onto the path or the path removed. On Windows, where the host's design opens
 *   the file by path again, every such open (a read without a handle in `file`, the host's
 *   open, the default ramp) compares the file's identity, size and last write time with
 *   what the open saw, and fails with GRX_ERR_FILE_CHANGED when they differ.
 * - GrxSaveHeader writes only into that same file (else GRX_ERR_FILE_CHANGED, nothing
 *   written), and the grid stays readable after it.
 * - Writing into the validated file itself while it is open is not detected on Linux (the
 *   cells read are then the new bytes, and a file that shrank fails with GRX_ERR_READ):
 *   replace a grid by renaming a new file onto its path, as qgrid does.
 * - Only regular files open as grids: a FIFO, a device or a socket is refused with
 *   GRX_ERR_OPEN_FILE at once, without waiting on it.
 *
 * Threads:
 * - Opening, finding, describing, reading and closing grids (GrxOpenGrid, GrxFindGrid,
 *   GrxGetGridInfo, GrxReadCells, GrxCloseGrid, GrxCloseAllGrids, GrxFreeGrid) may run on
 *   any number of threads at once, on different grids and on the same grid; reads through
 *   one grid, and through its read handle `file`, do not disturb each other.
 * - A close of a grid that other threads are describing or reading waits until those calls
 *   have returned; a call that starts after the close has begun fails with
 *   GRX_ERR_BAD_HANDLE. Of two closes of one grid at once, one closes it and the other
 *   returns 0 with GRX_ERR_BAD_HANDLE. GrxFindGrid's answer may be out of date as soon as
 *   it returns.
 * - A handle is an address: once its close has returned, a later GrxOpenGrid may return the
 *   same address, and the old handle then names the new grid. Use a handle only while the
 *   grid is known to be open.
 * - The calls that change a grid (GrxBuildDefaultRamp, GrxSaveHeader, GrxWriteHeader,
 *   GrxWriteRasterTable, GrxFinishGrid, QxWriteGridValues, QxWriteGridPlane, and writes to
 *   an OpenGrid's fields) need that grid to themselves: no other thread may use it
 *   meanwhile. A grid made by QxCreateGrid belongs to one thread until it is closed.
 * - Set RasterTableCharset before other threads use the library. Everything else (units,
 *   scanners, the parser, status texts) may run on any thread; the last-error value is
 *   the calling thread's own.
 */
#ifndef QORLEX3_H
#define QORLEX3_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(_WIN32)
#define QX_API
#else
#define QX_API __attribute__((visibility("default")))
#endif

/* The record of a coordinate system holds an unnamed union, which C gained only in C11:
 * compilers that know it as an extension of older C are told so, so that the header compiles
 * cleanly under -std=c99 -pedantic too. */
#if defined(__GNUC__) && !defined(__cplusplus)
#define QX_UNNAMED_UNION __extension__ union
#else
#define QX_UNNAMED_UNION union
#endif

/* ------------------------------------------------------------------------------------ */
/* Status numbers: number, name, what it means to a person.                             */
#define QX_GRX_STATUS_LIST(X)                                                                      \
  X(258, GRX_ERR_OPEN_FILE, "the grid file or the raster table file cannot be opened or created")  \
  X(259, GRX_ERR_READ, "reading or positioning in the grid file failed or returned too few bytes") \
  X(260, GRX_ERR_NOT_GRID, "the file is not a valid grid file")                                    \
  X(261, GRX_ERR_NO_MEMORY, "memory could not be obtained, or the file is shorter than its cells") \
  X(262, GRX_ERR_WRITE, "writing, flushing or truncating the file failed")                         \
  X(267, GRX_ERR_BAD_HANDLE, "the grid is not open, or the cell block lies outside the grid")      \
  X(268, GRX_ERR_MAP_FILE, "the file could not be mapped into memory")                             \
  X(275, GRX_ERR_SEEK, "positioning before a cell read failed")                                    \
  X(366, GRX_ERR_CANNOT_SAVE,                                                                      \
    "the grid is not fit to be saved (name, version, kind, extension, extents, data type or a "    \
    "value it cannot store)")                                                                      \
  X(367, GRX_ERR_VERSION_OLD, "the format version is below 2.0")                                   \
  X(368, GRX_ERR_VERSION_NEW, "the format version is above 2.0")                                   \
  X(369, GRX_ERR_CELL_SIZE, "the cell spacings along x and y differ")                              \
  X(370, GRX_ERR_Z_RANGE, "the z minimum is above the z maximum")                                  \
  X(377, GRX_ERR_COORDSYS, "the coordinate-system text is not understood")                         \
  X(380, GRX_ERR_TOO_LARGE, "header and cells would reach 4 GiB")                                  \
  X(381, GRX_ERR_FILE_CHANGED, "the grid file was replaced or written since the grid was opened")  \
  X(479, GRX_ERR_FLOAT, "a floating-point exception occurred while quantising")

#define QX_GRX_STATUS_ENUM(number, name, reason) name = number,
enum GrxStatus { GRX_OK = 0, QX_GRX_STATUS_LIST(QX_GRX_STATUS_ENUM) };
#undef QX_GRX_STATUS_ENUM

#define GRX_STATUS_FRAMED 0x28000000u /* or-ed with the status by framed operations */
#define GRX_STATUS_DIRECT 0x20000000u /* added to the status by the direct setters */
/* The value a framed operation (open, close, read cells, description, finish) leaves for a
 * status; or-ed, so a direct setter's value passed up (0x20000102) gives the same value as
 * the bare status (258). */
#define GRX_FRAMED_VALUE(status) (GRX_STATUS_FRAMED | (uint32_t)(status))
/* The value a direct setter (header save and write, raster table) returns and leaves. */
#define GRX_DIRECT_VALUE(status) (GRX_STATUS_DIRECT + (uint32_t)(status))
/* The status number of a status value: its low 12 bits. */
#define GRX_STATUS_NUMBER(value) ((uint32_t)(value)&0xFFFu)

/* The name ("GRX_ERR_READ") and the reason of a status number or status value (its low
 * 12 bits count); "GRX_OK" for 0 and "unknown status" for numbers outside the list. */
QX_API const char* GrxStatusName(uint32_t statusOrValue);
QX_API const char* GrxStatusReason(uint32_t statusOrValue);

/* The calling thread's last-error value. */
QX_API uint32_t QxGetLastError(void);
QX_API void QxSetLastError(uint32_t value);
/* The calling thread's last failure as text for a person, as qgrid shows it: a status value
 * as "status 258 GRX_ERR_OPEN_FILE: <reason>", followed, when the status came from a failure
 * of the system, by ": " and its reason in the system's own words and number ("the file does
 * not exist (No such file or directory, errno 2)"); a system error number alone as that
 * reason. Valid until the thread's next call of it; it does not change the last-error value. */
QX_API const char* QxLastFailureText(void);

/* ------------------------------------------------------------------------------------ */
/* In-memory records of an open grid. Packed, little-endian; the companion raster handler
 * reads them at fixed offsets (the offsets in the comments hold where pointers are 32 bits;
 * on 64-bit Linux the same field order holds with 8-byte pointers). */
#pragma pack(push, 1)

typedef struct ColorInflection { /* 7 bytes */
  float value;
  uint8_t red;
  uint8_t green;
  uint8_t blue;
} ColorInflection;

typedef struct ContinuousInfo {    /* 537 bytes */
  double zMin;                     /* 0   value of code 1 */
  double zMax;                     /* 8   top of the decoding range */
  uint8_t valueAttribute;          /* 16  header byte 512 */
  char* valueLabel;                /* 17  owned copy of header text at 93 */
  uint32_t headerWordA;            /* 21  header bytes 966-969 */
  uint32_t headerWordB;            /* 25  header bytes 970-973 */
  uint16_t inflectionCount;        /* 29  0..64 */
  ColorInflection inflections[64]; /* 31 */
  void* auxRecord;   /* 479 grid-creating code's record; owned with the pointer at its offset 24 */
  uint32_t extWord1; /* 483 header offset 128 */
  uint32_t extWord2; /* 487 header offset 132 */
  uint32_t extWord3; /* 491 header offset 136 */
  uint32_t extFlags; /* 495 header offset 140; bit 0: write extByte1/2 */
  uint8_t extByte1;  /* 499 header offset 144 */
  uint8_t extByte2;  /* 500 header offset 145 */
  uint8_t reserved[32]; /* 501 */
  uint32_t flags;       /* 533 bit 1: cells hold codes; bit 2: one-byte plane follows */
} ContinuousInfo;

typedef struct ClassEntry { /* 19 bytes */
  uint8_t attributes[5];    /* 0  verbatim */
  char* label;              /* 5  owned, or null for classes with values */
  uint8_t value[8];         /* 9  verbatim 8-byte class value, or zero */
  uint16_t order;           /* 17 1-based position of the record in the file */
} ClassEntry;

typedef struct ClassTable { /* 44 bytes */
  uint16_t count;           /* 0  class records in the file */
  uint16_t maxCode;         /* 2  code of the last record */
  uint16_t reserved;        /* 4 */
  ClassEntry** entries;     /* 6  maxCode + 1 slots indexed by code; slot 0 null */
  uint16_t slotCount;       /* 10 maxCode + 1 */
  char valueLabel[32];      /* 12 not stored in the file; empty after opening */
} ClassTable;

typedef struct OpenGrid {     /* 296 bytes */
  char* path;                 /* 0   owned copy of the opened path */
  void* file;                 /* 4   file handle, or (void*)-1 when none is open */
  char* tablePath;            /* 8   raster table file path; set by grid-creating code */
  char* coordSys;             /* 12  owned 256-byte buffer */
  char* headerLabel;          /* 16  owned copy of header text at 61 */
  char* unitName;             /* 20  owned 32-byte buffer */
  int32_t unitCode;           /* 24 */
  double xMin;                /* 28 */
  double xMax;                /* 36 */
  double yMin;                /* 44 */
  double yMax;                /* 52 */
  uint16_t columns;           /* 60 */
  uint16_t rows;              /* 62 */
  double cellSize;            /* 64  (xMax - xMin) / (columns - 1) */
  float version;              /* 72 */
  uint8_t headerFlags;        /* 76  header byte 513; bit 5: one extra byte per cell */
  uint8_t dataType;           /* 77  header byte 1023 */
  uint8_t bytesPerCell;       /* 78  2, 4 or 1 */
  uint8_t headerImageA[131];  /* 79  header bytes 125-255 to write back */
  uint8_t headerImageB[49];   /* 210 header bytes 974-1022 to write back */
  int32_t kind;               /* 259 1 continuous, 2 classified */
  ContinuousInfo* continuous; /* 263 */
  ClassTable* classes;        /* 267 */
  uint8_t headerDirty;        /* 271 nonzero: save the header on a close with saving */
  struct OpenGrid* next;      /* 272 registry link */
  uint32_t createOptions;     /* 276 option bits of grid-creating code */
  uint32_t
      state; /* 280 bit 1: values held unquantised; bit 0: with bit 1, cells readable; bit 2: file open for writing */
  char* metadata;     /* 284 name/value strings for the raster table, ended by an empty name */
  uint32_t reserved1; /* 288 */
  uint32_t reserved2; /* 292 */
} OpenGrid;

#pragma pack(pop)

#define GRX_KIND_CONTINUOUS 1
#define GRX_KIND_CLASSIFIED 2
#define GRX_INFO_FLAG_QUANTISED 0x2u /* ContinuousInfo.flags bit 1 */
#define GRX_INFO_FLAG_PLANE 0x4u     /* ContinuousInfo.flags bit 2 */
#define GRX_STATE_READABLE 0x1u      /* OpenGrid.state bit 0 */
#define GRX_STATE_UNQUANTISED 0x2u   /* OpenGrid.state bit 1 */
#define GRX_STATE_WRITING 0x4u       /* OpenGrid.state bit 2 */
#define GRX_HEADER_FLAG_PLANE 0x20u  /* OpenGrid.headerFlags bit 5 */

/* Decoded null cell: -2e37 as a single (bit pattern 0xFD70BDC2). Every value at or below
 * GRX_NULL_LIMIT (-1e37 as a single, 0xFCF0BDC2) is null. */
#define GRX_NULL_VALUE (-2e37f)
#define GRX_NULL_LIMIT (-1e37f)

/* The values a grid stores: numbers of magnitude below QX_VALUE_LIMIT (1e37 as a single,
 * 0x7CF0BDC2, the null limit's mirror), denormals and zeros of either sign included. The
 * limit keeps every decoded value finite. Values at or below GRX_NULL_LIMIT, -infinity among
 * them, are null cells; NaN and values from QX_VALUE_LIMIT up, +infinity among them, cannot
 * be stored. Writers of values (QxWriteGridValues, qgrid import, the Python package) all
 * decide by QxIsStorableValue. */
#define QX_VALUE_LIMIT (1e37f)
/* 1 when a grid stores `value` as a value, else 0 (for nulls too). Raises no floating-point
 * exception, whatever the value. */
QX_API int32_t QxIsStorableValue(float value);
/* The position of the first of `count` values that QxIsStorableValue refuses (nulls too), or
 * `count` when there is none; 0 for a null `values`. */
QX_API uint32_t QxFindUnstorableValue(const float* values, uint32_t count);

/* A grid has QX_GRID_SIDE_MIN to QX_GRID_SIDE_MAX cells along each side. */
#define QX_GRID_SIDE_MIN 2u
#define QX_GRID_SIDE_MAX 65535u
/* 1 when the cell spacings along x and y of `columns` x `rows` cell centres over the given
 * extents agree, as opening a grid requires (relatively within 1e-10: a grid's cells are
 * square), else 0. */
QX_API int32_t QxSpacingsAgree(double xMin, double yMin, double xMax, double yMax, uint32_t columns,
                               uint32_t rows);

/* A self-contained description of an open grid; holds no pointer into it. */
typedef struct GridPoint {
  float value;
  uint8_t red;
  uint8_t green;
  uint8_t blue;
} GridPoint;

typedef struct GridDescription {
  int32_t kind;
  uint16_t columns;
  uint16_t rows;
  double xMin;
  double yMin;
  double xMax;
  double yMax;
  double cellSize;
  char coordSys[256];
  char valueLabel[32];
  int32_t modified;
  uint16_t classCount;
  uint32_t optionBits;
  float zMin;
  float zMax;
  uint8_t valueAttribute;
  uint16_t inflectionCount;
  GridPoint inflections[65];
} GridDescription;

/* ------------------------------------------------------------------------------------ */
/* The grid file store. */

/* Opens and validates a grid file; the new grid is registered. Null on failure. */
QX_API OpenGrid* GrxOpenGrid(const char* path);
/* The handle when the registry holds it, else null. Sets no status. */
QX_API OpenGrid* GrxFindGrid(OpenGrid* handle);
/* Finishes a grid held unquantised, or (save nonzero) saves a changed header, then releases
 * the grid. 1 when the handle was registered, else 0 with GRX_ERR_BAD_HANDLE. */
QX_API int32_t GrxCloseGrid(OpenGrid* handle, int32_t save);
/* Closes every registered grid without saving headers. */
QX_API void GrxCloseAllGrids(void);
/* Unlinks the grid from the registry if it is there and releases it; always 0. */
QX_API int32_t GrxFreeGrid(OpenGrid* grid);

/* Reads a block of cells: continuous grids as float (nulls GRX_NULL_VALUE), classified grids
 * as uint16_t class order numbers (0 null). Row i of the block starts at element
 * i * rowStride. 1 on success, 0 on failure: GRX_ERR_BAD_HANDLE for a handle not held, a
 * block outside the grid, a rowStride below columnCount or a null buffer for a block that
 * is not empty. */
QX_API int32_t GrxReadCells(OpenGrid* handle, void* buffer, uint16_t firstRow, uint16_t firstColumn,
                            uint16_t columnCount, uint16_t rowCount, uint32_t rowStride);
/* GrxReadCells with every null of a continuous grid written as `nullValue` (NaN, say) in the
 * decoding itself: code 0, and any value at or below GRX_NULL_LIMIT that the cells decode
 * to. Classified grids read as with GrxReadCells. */
QX_API int32_t QxReadCellsNullsAs(OpenGrid* handle, void* buffer, uint16_t firstRow,
                                  uint16_t firstColumn, uint16_t columnCount, uint16_t rowCount,
                                  uint32_t rowStride, float nullValue);
/* Fills the caller's description. 1, or 0 (GRX_ERR_BAD_HANDLE for a handle not held or a
 * null description; the record is untouched). */
QX_API int32_t GrxGetGridInfo(OpenGrid* handle, GridDescription* description);
/* Gives a continuous grid without a colour table a five-point ramp by the distribution of its
 * codes, reading through `file` (a handle open for reading; 0 or (void*)-1: the grid's file is
 * opened for the call and closed again). 1 or 0; sets no status. */
QX_API int32_t GrxBuildDefaultRamp(OpenGrid* grid, void* file);

/* 1 when the grid may be written (version, kind and extension ".grd"/".grc"), else 0. */
QX_API int32_t GrxCheckGridName(const OpenGrid* grid);
/* Checks the grid and rewrites its header (and class table) through its path.
 * 0, or the status value 0x20000000 + status. */
QX_API uint32_t GrxSaveHeader(OpenGrid* grid);
/* Writes header and class table through the grid's open `file`. 0 or a status value. */
QX_API uint32_t GrxWriteHeader(OpenGrid* grid);
/* Writes the raster table file at tablePath. 0 or a status value: GRX_ERR_BAD_HANDLE for a
 * null grid, GRX_ERR_OPEN_FILE without a tablePath, GRX_ERR_CANNOT_SAVE for a record
 * without its path, coordSys or unitName (no file is touched then). */
QX_API uint32_t GrxWriteRasterTable(OpenGrid* grid);
/* Quantises a grid held unquantised, truncates it and writes header, raster table file and
 * trailer. 1 or 0. */
QX_API int32_t GrxFinishGrid(OpenGrid* handle);

/* Charset name written on the raster table file's "!charset" line; empty by default. */
QX_API extern char RasterTableCharset[256];

/* ------------------------------------------------------------------------------------ */
/* Distance units. Codes: "mi" 0, "km" 1, "in" 2, "ft" 3, "yd" 4, "mm" 5, "cm" 6, "m" 7,
 * "survey ft" 8, "nmi" 9, "li" 30, "ch" 31, "rd" 32, "degree" 64; any other name 999. */
#define QX_UNIT_UNKNOWN 999

/* Copies the first quoted name of a coordinate-system text (at most 19 characters) into
 * `buffer` (at least 20 bytes), or "degree" when the text holds no double quote. */
QX_API void UnitNameFromCoordSys(const char* text, char* buffer);
/* The code of a bare unit name, letters compared without case; 999 when unknown. */
QX_API int32_t UnitCodeFromName(const char* name);
/* The code of a unit token with its double quotes; 999 when unknown ("degree" included). */
QX_API int32_t UnitCodeFromQuotedName(const char* token);

/* ------------------------------------------------------------------------------------ */
/* Coordinate-system text scanning. Each scanner starts at `cursor` inside a zero-terminated
 * text and never moves a cursor past the terminating zero. Blanks are 9 to 13 and 32. */
QX_API void ScanBlanks(const char* cursor, const char** out);
QX_API int32_t ScanComma(const char* cursor, const char** out);
QX_API int32_t ScanKeyword(const char* cursor, const char* keyword, const char** out);
QX_API const char* ScanReal(const char* cursor, double* value);
QX_API const char* ScanInteger(const char* cursor, int32_t* value);
/* Reads a double-quoted token, trimmed, into `token` of `tokenSize` bytes (at least 3). A
 * token too long for the buffer is still consumed whole; the buffer then holds its first
 * tokenSize - 1 characters, which never form a complete quoted name. */
QX_API int32_t ScanQuoted(const char* cursor, char* token, uint32_t tokenSize, const char** out);

/* ------------------------------------------------------------------------------------ */
/* Coordinate-system records and parser. */
typedef struct DatumSpec {
  int32_t datumNumber;
  uint8_t ellipsoid;
  double datumParams[8];
} DatumSpec;

typedef struct NonEarthSpec {
  int16_t nonEarthMark1;
  uint8_t nonEarthMark2;
  int16_t nonEarthUnitCode;
  uint8_t nonEarthMark3;
} NonEarthSpec;

typedef struct CoordSysRecord {
  int16_t projection;
  QX_UNNAMED_UNION {
    DatumSpec datum;
    NonEarthSpec nonEarth;
  };
  int16_t projUnitCode;
  double projParams[6];
  double boundsX1;
  double boundsY1;
  double boundsX2;
  double boundsY2;
} CoordSysRecord;

/* Optional report: `size` in bytes (at least 8 for `flags` to be written); the parser sets
 * flags bit 0 once it has read a complete non-earth bounds clause. */
typedef struct CoordSysReport {
  uint32_t size;
  uint32_t flags;
} CoordSysReport;

#define QX_COORDSYS_REQUIRE_BOUNDS 0x1u

/* 1 when the text is accepted, 0 when rejected. `record` may be null (the text is only
 * tested); `report` may be null. */
QX_API int32_t CoordString2CoordStruct(const char* text, CoordSysRecord* record, uint32_t flags,
                                       CoordSysReport* report);
/* Reads what follows a datum number; returns the cursor behind it. */
QX_API const char* ReadDatumClause(int32_t datumNumber, DatumSpec* spec, const char* cursor);

/* ------------------------------------------------------------------------------------ */
/* EPSG codes of coordinate systems: one table of the systems translated both ways,
 * longitude/latitude on WGS 84 (4326, "coordsys earth projection 1, 104") and transverse
 * Mercator on WGS 84 in the UTM zones (32601-32660 north, 32701-32760 south, projection type
 * 8 on datum 104 in metres). Texts are copied with their zero when `size` holds them; the
 * calls return the size the text needs, zero included. */

/* The number of entries of the table. */
QX_API uint32_t QxEpsgTableSize(void);
/* The code of entry `index` (in ascending code order) and its text; 0 past the end. */
QX_API int32_t QxEpsgTableEntry(uint32_t index, char* text, uint32_t size);
/* The text of `code`: the size it needs, or 0 when the table has no such code. */
QX_API uint32_t QxCoordSysOfEpsg(int32_t code, char* text, uint32_t size);
/* The code of a coordinate-system text as the parser reads it, or 0 when it is no entry's
 * system (never a guess: every parameter must be the entry's). */
QX_API int32_t QxEpsgOfCoordSys(const char* text);
/* The projection type of an earth coordinate-system text (its low 16 bits, as the parser
 * takes it), -1 for a non-earth text, 0 for any other text. Read with the scanners alone: a
 * type the parser does not read shows no message. */
QX_API int32_t QxCoordSysProjection(const char* text);

/* ------------------------------------------------------------------------------------ */
/* Creating grids (grid-creating code outside the grid file store). */
/* A continuous grid is created unquantised: its cells hold f32 values (nulls at or below
 * GRX_NULL_LIMIT) until QxCloseCreatedGrid finishes it, which quantises the values to
 * 2-byte or 4-byte codes over their range, writes the raster table file beside it (the
 * grid's path with the extension ".tab") and rewrites the header.
 *
 * Failures return null or 0 and store a status value 0x20000000 + status: GRX_ERR_CANNOT_SAVE
 * for a spec or path the grid cannot be made from (a null path or spec, sizes below 2, a code
 * width other than 2 or 4, labels or text too long, extents that are not finite and
 * increasing, a name without ".grd"), GRX_ERR_TOO_LARGE for one too large for the file,
 * GRX_ERR_BAD_HANDLE for a grid that is not open and unquantised, rows outside it or null
 * values, GRX_ERR_OPEN_FILE and GRX_ERR_WRITE for the file.
 * QxWriteGridValues refuses with GRX_ERR_CANNOT_SAVE, writing none of the rows given, values
 * that are neither storable (QxIsStorableValue) nor null: NaN and values from QX_VALUE_LIMIT
 * up, +infinity among them. Values at or below GRX_NULL_LIMIT, -infinity among them, are
 * written as null cells.
 * A grid the creating file cannot be opened back as keeps GrxOpenGrid's status value. */
typedef struct QxGridSpec {
  uint16_t columns;        /* at least 2 */
  uint16_t rows;           /* at least 2; row 0 lies at the yMax edge */
  double xMin;             /* x of the centres of column 0 */
  double xMax;             /* x of the centres of the last column */
  double yMin;             /* y of the centres of the last row */
  double yMax;             /* y of the centres of row 0; spacing along y must equal x's */
  const char* coordSys;    /* at most 255 characters; null: non-earth metres over the extents */
  uint32_t codeWidth;      /* bytes per finished code: 2 (65534 levels) or 4 (4294967294) */
  int32_t withPlane;       /* nonzero: one extra byte per cell, kept behind the codes */
  const char* headerLabel; /* at most 31 characters, or null */
  const char* valueLabel;  /* at most 31 characters, or null */
  const char* metadata;    /* raster table metadata: name and value strings, each ended by a
                              zero byte, the list ended by an empty name; or null. Copied. */
} QxGridSpec;

/* Creates the file at `path` (extension ".grd"): header and a cell area of nulls (and a
 * zero plane). Returns the grid, open and registered, held unquantised; null on failure
 * (no file is left behind). Close it with QxCloseCreatedGrid. */
QX_API OpenGrid* QxCreateGrid(const char* path, const QxGridSpec* spec);
/* Writes rows [firstRow, firstRow + rowCount) of f32 values, `columns` per row, row after row:
 * storable values and nulls (see above). 1 or 0. */
QX_API int32_t QxWriteGridValues(OpenGrid* grid, uint16_t firstRow, uint16_t rowCount,
                                 const float* values);
/* Writes the plane bytes of rows [firstRow, firstRow + rowCount), `columns` per row, of a grid
 * created with a plane. 1 or 0. */
QX_API int32_t QxWriteGridPlane(OpenGrid* grid, uint16_t firstRow, uint16_t rowCount,
                                const uint8_t* bytes);
/* Closes a grid made by QxCreateGrid through GrxCloseGrid, which finishes it, and releases
 * what the creation allocated (tablePath, metadata). 1 when the grid was finished; 0 when
 * finishing failed (its status value is the last-error value) or the grid is not open. The
 * grid is released in either case when it was open. */
QX_API int32_t QxCloseCreatedGrid(OpenGrid* grid);

/* Choosing a created grid's codes from its values, so that whole numbers come back exactly
 * wherever the file format can hold them so. Summarise the values of every row written
 * (a zeroed summary is empty), choose, and apply the choice before QxCloseCreatedGrid:
 *
 *   values                                    codes   range                     exact
 *   whole numbers spanning at most 65534      2-byte  min .. min + 65534        yes (step 1)
 *   whole numbers spanning up to 4294967295   4-byte  m .. m + 2^p, m <= min    yes (step 2^(p-32))
 *   one whole number too large for that       2-byte  the values' range         yes
 *   other whole numbers (too far apart)       4-byte  the values' range         no
 *   values with a fraction                    2-byte  the values' range         no
 *   no values (only nulls)                    2-byte  the values' range         yes
 *
 * A chosen range may reach past the largest value: the grid's z range is then that range.
 * p is the smallest power whose range holds the values, and m the value below the smallest
 * from which m + 2^p is a single-precision number. */
typedef struct QxValueSummary {
  uint64_t count; /* values that are not null; 0: the summary is empty */
  float minimum;  /* of those values */
  float maximum;
  int32_t fractional; /* nonzero: a value is not a whole number */
} QxValueSummary;

#define QX_CODES_WHOLE_EXACT 1 /* whole numbers, given back exactly */
#define QX_CODES_WHOLE_WIDE 2  /* whole numbers too far apart to be given back exactly */
#define QX_CODES_FRACTIONS 3   /* values with a fraction: within one code step */
#define QX_CODES_NO_VALUES 4   /* only null cells */

typedef struct QxCodeChoice {
  uint32_t codeWidth; /* 2 or 4 */
  uint32_t reason;    /* QX_CODES_* */
  int32_t rangeGiven; /* nonzero: quantised over zMin .. zMax; 0: over the values' range */
  float zMin;
  float zMax;
} QxCodeChoice;

/* Adds `count` f32 values to the summary: values at or below GRX_NULL_LIMIT and NaN are null. */
QX_API void QxSummariseValues(QxValueSummary* summary, const float* values, uint64_t count);
/* The codes for the summarised values, by the table above. */
QX_API void QxChooseCodes(const QxValueSummary* summary, QxCodeChoice* choice);
/* Gives a grid made by QxCreateGrid, not yet closed, the chosen codes and range in place of
 * its spec's code width. Finishing keeps a given range only when every value written lies
 * within it. 1, or 0 with GRX_ERR_BAD_HANDLE (not a created grid still open) or
 * GRX_ERR_CANNOT_SAVE (a code width other than 2 or 4, a range not finite and increasing). */
QX_API int32_t QxApplyCodeChoice(OpenGrid* grid, const QxCodeChoice* choice);

/* ------------------------------------------------------------------------------------ */
/* Writing a user's files safely: the outputs are written in a hidden temporary folder
 * ".qorlex3-XXXXXX" beside their places and put in place only when complete, so that a
 * failure, a refusal or an interrupt leaves every file that was there as it was. Only
 * regular files are replaced (a folder, device, FIFO or socket is refused); a symbolic link is
 * kept and the file it names replaced; a replaced file's permissions, owner and group pass to
 * the new one as far as the process may set them; writers of one folder put their files in
 * place one at a time; an interrupt during that puts the old files back. One QxOutput belongs
 * to one thread.
 *
 *   QxOutput* out = QxBeginOutput();
 *   const char* grd = QxAddGridOutput(out, "maps/dem.grd");   // null: QxOutputMessage says why
 *   ... QxCreateGrid(grd, &spec), write, QxCloseCreatedGrid ...
 *   if (!QxCommitOutput(out)) fprintf(stderr, "%s\n", QxOutputMessage(out));
 *   QxEndOutput(out);                                       // removes what was not put in place
 */
typedef struct QxOutput QxOutput;
/* A new, empty set of outputs; null when out of memory. */
QX_API QxOutput* QxBeginOutput(void);
/* Adds the grid at `gridPath` and its raster table file beside it; returns the path to create
 * the grid at (valid until the next call on `output`), or null with QxOutputMessage saying
 * why. */
QX_API const char* QxAddGridOutput(QxOutput* output, const char* gridPath);
/* Puts every added file in place. 1, or 0 with the old files in place and QxOutputMessage
 * saying why. After a 1 the message, when not empty, names a temporary that stayed. */
QX_API int32_t QxCommitOutput(QxOutput* output);
/* The reason of the last failure of `output` (empty when none); valid until the next call. */
QX_API const char* QxOutputMessage(const QxOutput* output);
/* Removes the temporaries not put in place and releases `output`; null does nothing. */
QX_API void QxEndOutput(QxOutput* output);

#ifdef __cplusplus
}
#endif

#endif /* QORLEX3_H */
