/*
 * qorlex3-formats: converting between grids and other file formats, the way `qgrid import`
 * and `qgrid export` do (they call the same code): ESRI ASCII grids, raw f32 files, GeoTIFF
 * and cloud-optimised GeoTIFF. libqorlex3-formats.so, beside libqorlex3.so and using it;
 * GeoTIFF and COG need the build's libtiff (a build without it refuses them with
 * QX_CONVERT_UNAVAILABLE).
 *
 * Use
 *   QxImportOptions options;
 *   QxInitImportOptions(&options);             // qgrid import's defaults
 *   options.codes = 4;
 *   if (QxImportFile("dem.tif", "dem.grd", &options) != QX_CONVERT_OK)
 *     fprintf(stderr, "%s\n", QxConversionReason());
 *
 * Ownership
 * - The caller owns the options records and every text they point at; the library reads
 *   them during the call only.
 * - The texts QxConversionReason and QxConversionNotes return belong to the library and
 *   stay valid until the calling thread's next conversion.
 *
 * Files
 * - Every output is written in a hidden temporary folder beside its place and put in place
 *   only when complete (as QxBeginOutput does): a conversion that fails, is cancelled or is
 *   interrupted leaves every file that was there as it was. An import writes the grid and
 *   its raster table file (".tab" beside it).
 *
 * Failures
 * - Each conversion returns a QX_CONVERT_ status; on anything but QX_CONVERT_OK,
 *   QxConversionReason() says what went wrong for a person, naming the file and the
 *   system's reason ("cannot open dem.asc: the file does not exist (No such file or
 *   directory, errno 2)"), as qgrid prints it after "qgrid import: ".
 *
 * Progress
 * - `progress`, when set, is called on the converting thread as the conversion goes, with
 *   `done` of `total` steps (rows, or bands of rows) and `progressContext`. Returning
 *   nonzero cancels: the conversion stops at once and returns QX_CONVERT_CANCELLED, with
 *   every file as it was.
 *
 * Threads
 * - Conversions may run on any number of threads at once, each with its own options; two
 *   writing the same outputs leave one's whole set.
 *
 * Growth
 * - Each record starts with its own size, set by its initialiser: fields added later go at
 *   the end, and a caller built against an older header keeps working. Always initialise a
 *   record with its QxInit function before setting fields.
 */
#ifndef QORLEX3_FORMATS_H
#define QORLEX3_FORMATS_H

#include <stdint.h>

#include "qorlex3.h"

#ifdef __cplusplus
extern "C" {
#endif

/* What a conversion ended with. The numbers are qgrid's exit codes where it has them. */
enum QxConversionStatus {
  QX_CONVERT_OK = 0,
  QX_CONVERT_REFUSED = 1,       /* the input cannot be read, is not of its format, holds what
                                   the output cannot, or the grid cannot be made from it */
  QX_CONVERT_BAD_OPTIONS = 2,   /* an option is out of its range, or options that do not go
                                   together (qgrid's usage errors) */
  QX_CONVERT_OUTPUT_FAILED = 3, /* an output could not be written (folder missing or
                                   read-only, disk full, not a regular file) */
  QX_CONVERT_CANCELLED = 4,     /* the progress callback asked to stop */
  QX_CONVERT_UNAVAILABLE = 5    /* the format is not in this build (GeoTIFF without libtiff) */
};

enum QxFormat {
  QX_FORMAT_AUTO = 0,  /* import: a GeoTIFF by its content, else an ESRI ASCII grid;
                          export: by the output's name (.asc or "-": ASCII, .tif or .tiff:
                          GeoTIFF) */
  QX_FORMAT_ASCII = 1, /* ESRI ASCII grid */
  QX_FORMAT_RAW = 2,   /* import only: f32 values, top row first (the raw fields below) */
  QX_FORMAT_GTIFF = 3, /* tiled GeoTIFF */
  QX_FORMAT_COG = 4    /* export only: cloud-optimised GeoTIFF with overviews */
};

#define QX_CODES_AUTO 0u /* codes chosen from the values: whole numbers come back exactly */

enum QxCompression { QX_COMPRESS_NONE = 0, QX_COMPRESS_DEFLATE = 1, QX_COMPRESS_LZW = 2 };

/* How a COG's overview cell is made from the 2 x 2 block below it. DEFAULT: the mean of the
 * non-null cells for continuous grids, the first non-null cell for classified ones. */
enum QxResampling { QX_RESAMPLE_DEFAULT = 0, QX_RESAMPLE_AVERAGE = 1, QX_RESAMPLE_NEAREST = 2 };

/* Called with `done` of `total` steps; nonzero cancels. */
typedef int32_t (*QxProgressFn)(uint64_t done, uint64_t total, void* context);

typedef struct QxImportOptions {
  uint32_t size;           /* sizeof(QxImportOptions), set by QxInitImportOptions */
  int32_t format;          /* QX_FORMAT_AUTO (default), _ASCII, _RAW or _GTIFF */
  uint32_t codes;          /* bytes per code: 2 or 4, or QX_CODES_AUTO (default) */
  const char* coordSys;    /* null (default): non-earth metres over the extents; a GeoTIFF's
                              in its linear unit. At most 255 characters. */
  const char* headerLabel; /* at most 31 characters, or null */
  const char* valueLabel;  /* at most 31 characters, or null */
  int32_t hasNodata;       /* raw: nonzero when `nodata` marks null cells; GeoTIFF: `nodata`
                              replaces the file's nodata tag. ASCII grids name their own. */
  double nodata;           /* may be NaN */
  uint32_t band;           /* GeoTIFF: the band to import, from 1; 0 (default): band 1 */
  /* raw: the size and the outer cell centres (the spacings along x and y must agree) */
  uint32_t rawColumns, rawRows; /* 2 to 65535 each */
  double xMin, yMin, xMax, yMax;
  int32_t bigEndian;     /* raw: nonzero for big-endian values */
  uint32_t threads;      /* threads parsing an ASCII grid or decoding a tiled GeoTIFF;
                              the initialiser gives the machine's processors, as 0 does;
                              the grid is the same whatever the number */
  QxProgressFn progress; /* or null */
  void* progressContext;
} QxImportOptions;

typedef struct QxExportOptions {
  uint32_t size;       /* sizeof(QxExportOptions), set by QxInitExportOptions */
  int32_t format;      /* QX_FORMAT_AUTO (default), _ASCII, _GTIFF or _COG */
  int32_t hasNodata;   /* nonzero: `nodata` is the null marker written; otherwise -9999, or
                           below the grid's values when a cell holds -9999 (a COG: when
                           -9999 lies among them), said in the notes */
  double nodata;       /* a cell holding it (or an overview mean falling on it) is refused */
  int32_t compression; /* GeoTIFF: QX_COMPRESS_DEFLATE (default, floating-point predictor),
                           _NONE or _LZW */
  uint32_t epsg;       /* GeoTIFF: nonzero writes this EPSG code (1024 to 32766) as the
                           projected system, geographic for 4000 to 4999; not checked */
  int32_t resampling;  /* COG: QX_RESAMPLE_DEFAULT (default), _AVERAGE or _NEAREST (always
                           for classified grids) */
  uint32_t threads;    /* threads compressing a GeoTIFF's tiles, as for import; the file
                          is the same whatever the number */
  QxProgressFn progress;
  void* progressContext;
} QxExportOptions;

/* Fill a record with qgrid's defaults (and its size). Null does nothing. */
QX_API void QxInitImportOptions(QxImportOptions* options);
QX_API void QxInitExportOptions(QxExportOptions* options);

/* `src` (a file of the format `options->format` names) to the finished continuous grid
 * `dstGrd` (ending in ".grd") and its raster table file. A null `options` takes the
 * defaults. */
QX_API int32_t QxImportFile(const char* src, const char* dstGrd, const QxImportOptions* options);

/* The grid `srcGrid` (".grd" or ".grc"; classified grids to GeoTIFF only) to `dst`; "-" is
 * the process's standard output (ASCII only). A null `options` takes the defaults. */
QX_API int32_t QxExportFile(const char* srcGrid, const char* dst, const QxExportOptions* options);

/* The calling thread's last conversion: what went wrong ("" after QX_CONVERT_OK, unless a
 * temporary that could not be removed stayed on the disk, which it then names). */
QX_API const char* QxConversionReason(void);
/* What the user should know about it, one line each, each ended by "\n" ("" for none):
 * the band chosen, the null marker chosen, codes chosen, a system code not mapped. */
QX_API const char* QxConversionNotes(void);

#ifdef __cplusplus
}
#endif

#endif /* QORLEX3_FORMATS_H */
