/* A C program that uses libqorlex3.so as another project would: it includes qorlex3.h only,
 * links the shared library only, and calls every exported function. The generated table of
 * exported addresses (exports_table.c) makes a name the library does not export fail the
 * link.
 *
 *   c_api_test SCRATCH_FOLDER
 */
#define _POSIX_C_SOURCE 200809L

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "qorlex3.h"

typedef void (*QxAnyFunction)(void);
extern const QxAnyFunction qx_exported_functions[];
extern const void* const qx_exported_variables[];
extern const unsigned qx_exported_function_count;
extern const unsigned qx_exported_variable_count;

static int failures = 0;

#define CHECK(condition)                                                            \
  do {                                                                              \
    if (!(condition)) {                                                             \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
      ++failures;                                                                   \
    }                                                                               \
  } while (0)

enum { kColumns = 4, kRows = 3 };

static char folder[4096];
static char gridPath[4200];
static char tablePath[4200];
static char copyTablePath[4200];

static int ReadWholeFile(const char* path, char* buffer, size_t size) {
  FILE* file = fopen(path, "rb");
  if (file == NULL) return 0;
  size_t n = fread(buffer, 1, size - 1, file);
  buffer[n] = '\0';
  fclose(file);
  return 1;
}

static float ValueAt(int row, int column) { return (float)(10 * row + column) * 0.5f; }

static void StatusesAndLastError(void) {
  QxSetLastError(0x1234u);
  CHECK(QxGetLastError() == 0x1234u);
  CHECK(strcmp(GrxStatusName(GRX_ERR_WRITE), "GRX_ERR_WRITE") == 0);
  CHECK(strcmp(GrxStatusName(GRX_FRAMED_VALUE(GRX_ERR_BAD_HANDLE)), "GRX_ERR_BAD_HANDLE") == 0);
  CHECK(strcmp(GrxStatusName(0), "GRX_OK") == 0);
  CHECK(strstr(GrxStatusReason(GRX_ERR_NOT_GRID), "not a valid grid") != NULL);
  CHECK(strcmp(GrxStatusReason(4000), "unknown status") == 0);
}

static void UnitsAndScanners(void) {
  char unit[20];
  UnitNameFromCoordSys("coordsys nonearth units \"km\" bounds (0, 0) (1, 1)", unit);
  CHECK(strcmp(unit, "km") == 0);
  UnitNameFromCoordSys("coordsys earth projection 1, 104", unit);
  CHECK(strcmp(unit, "degree") == 0);
  CHECK(UnitCodeFromName("KM") == 1);
  CHECK(UnitCodeFromName("furlong") == QX_UNIT_UNKNOWN);
  CHECK(UnitCodeFromQuotedName("\"survey ft\"") == 8);

  const char* text = "  units , \"m\" 2.5e3 -42";
  const char* cursor = NULL;
  ScanBlanks(text, &cursor);
  CHECK(cursor == text + 2);
  CHECK(ScanKeyword(cursor, "UNITS", &cursor) == 1);
  CHECK(ScanComma(cursor, &cursor) == 1);
  char token[8];
  CHECK(ScanQuoted(cursor, token, sizeof token, &cursor) == 1);
  CHECK(strcmp(token, "\"m\"") == 0);
  double real = 0;
  cursor = ScanReal(cursor, &real);
  CHECK(real == 2500.0);
  int32_t integer = 0;
  cursor = ScanInteger(cursor, &integer);
  CHECK(integer == -42);
  CHECK(*cursor == '\0');
}

static void CoordinateSystems(void) {
  CoordSysRecord record;
  CoordSysReport report = {sizeof report, 0};
  CHECK(CoordString2CoordStruct("coordsys nonearth units \"m\" bounds ( 0, 0 ) ( 10, 20 )", &record,
                                QX_COORDSYS_REQUIRE_BOUNDS, &report) == 1);
  CHECK(record.boundsX2 == 10.0 && record.boundsY2 == 20.0);
  CHECK((report.flags & 1u) != 0);
  CHECK(CoordString2CoordStruct("not a coordinate system", NULL, 0, NULL) == 0);

  DatumSpec datum;
  const char* clause = " , 7, 1, 2, 3, \"m\"";
  CHECK(ReadDatumClause(999, &datum, clause) == clause + 14);
  CHECK(datum.ellipsoid == 7 && datum.datumParams[2] == 3.0);

  /* The EPSG table, from C. */
  char text[128];
  CHECK(QxEpsgTableSize() == 121u);
  CHECK(QxEpsgTableEntry(1, text, sizeof text) == 32601);
  CHECK(QxCoordSysOfEpsg(32633, text, sizeof text) == strlen(text) + 1);
  CHECK(strcmp(text, "coordsys earth projection 8, 104, \"m\", 15, 0, 0.9996, 500000, 0") == 0);
  CHECK(QxEpsgOfCoordSys(text) == 32633);
  CHECK(QxEpsgOfCoordSys("coordsys nonearth units \"m\" bounds ( 0, 0 ) ( 10, 20 )") == 0);
  CHECK(QxCoordSysOfEpsg(3857, text, sizeof text) == 0);
  CHECK(QxCoordSysProjection("CoordSys Earth Projection 65537, 104") == 1);
  CHECK(QxCoordSysProjection("coordsys nonearth units \"m\"") == -1);
  CHECK(QxCoordSysProjection("coordsys layout units \"mm\"") == 0);
}

/* Creates the grid through the safe output, writes its values and plane, closes it, which
 * finishes it, and puts the pair in place. */
static void CreateAndFinish(void) {
  static const char metadata[] = "\\Source\0c_api_test\0";
  QxGridSpec spec;
  memset(&spec, 0, sizeof spec);
  spec.columns = kColumns;
  spec.rows = kRows;
  spec.xMin = 100.0;
  spec.xMax = 103.0;
  spec.yMin = 50.0;
  spec.yMax = 52.0;
  spec.codeWidth = 2;
  spec.withPlane = 1;
  spec.headerLabel = "made in C";
  spec.valueLabel = "metres";
  spec.metadata = metadata;
  /* The spacings along x and y agree as opening the grid requires; a y max 1e-9 off does not. */
  CHECK(QxSpacingsAgree(spec.xMin, spec.yMin, spec.xMax, spec.yMax, kColumns, kRows) == 1);
  CHECK(QxSpacingsAgree(spec.xMin, spec.yMin, spec.xMax, spec.yMax * (1 + 1e-9), kColumns, kRows) ==
        0);

  QxOutput* output = QxBeginOutput();
  CHECK(output != NULL);
  const char* temporary = QxAddGridOutput(output, gridPath);
  CHECK(temporary != NULL && strcmp(temporary, gridPath) != 0);
  if (temporary == NULL) return;
  OpenGrid* grid = QxCreateGrid(temporary, &spec);
  CHECK(grid != NULL);
  if (grid == NULL) return;
  CHECK(GrxFindGrid(grid) == grid);

  float values[kRows][kColumns];
  uint8_t plane[kRows][kColumns];
  for (int row = 0; row < kRows; ++row) {
    for (int column = 0; column < kColumns; ++column) {
      values[row][column] = ValueAt(row, column);
      plane[row][column] = (uint8_t)(row * kColumns + column);
    }
  }
  values[2][3] = GRX_NULL_VALUE;
  /* A value the grid cannot store is refused. */
  CHECK(QxIsStorableValue(values[0][1]) == 1 && QxIsStorableValue(QX_VALUE_LIMIT) == 0);
  const float good = values[1][0];
  values[1][0] = QX_VALUE_LIMIT;
  CHECK(QxFindUnstorableValue(values[0], 2 * kColumns) == kColumns);
  CHECK(QxFindUnstorableValue(values[0], kColumns) == kColumns);
  CHECK(QxWriteGridValues(grid, 0, 2, values[0]) == 0);
  CHECK(QxGetLastError() == GRX_DIRECT_VALUE(GRX_ERR_CANNOT_SAVE));
  values[1][0] = good;
  CHECK(QxWriteGridValues(grid, 0, 1, values[0]) == 1);
  CHECK(QxWriteGridValues(grid, 1, 2, values[1]) == 1);
  CHECK(QxWriteGridPlane(grid, 0, kRows, plane[0]) == 1);

  /* Held unquantised, the cells read back as the values written. */
  float cells[kRows * kColumns];
  CHECK(GrxReadCells(grid, cells, 0, 0, kColumns, kRows, kColumns) == 1);
  CHECK(cells[5] == ValueAt(1, 1));

  /* Codes chosen from the values: halves are no whole numbers, so 2-byte codes over their
   * range. */
  QxValueSummary summary;
  memset(&summary, 0, sizeof summary);
  QxSummariseValues(&summary, values[0], kRows * kColumns);
  CHECK(summary.count == kRows * kColumns - 1 && summary.fractional != 0);
  QxCodeChoice choice;
  QxChooseCodes(&summary, &choice);
  CHECK(choice.codeWidth == 2 && choice.reason == QX_CODES_FRACTIONS && choice.rangeGiven == 0);
  CHECK(QxApplyCodeChoice(grid, &choice) == 1);

  CHECK(QxCloseCreatedGrid(grid) == 1);
  CHECK(GrxFindGrid(grid) == NULL);
  static char probe[4];
  CHECK(!ReadWholeFile(gridPath, probe, sizeof probe)); /* nothing in place before the commit */
  CHECK(QxCommitOutput(output) == 1);
  CHECK(QxOutputMessage(output)[0] == '\0');
  QxEndOutput(output);
  QxEndOutput(NULL);

  /* An output that cannot be made says why. */
  output = QxBeginOutput();
  CHECK(QxAddGridOutput(output, "/nonexistent-folder-of-c-api-test/x.grd") == NULL);
  CHECK(strstr(QxOutputMessage(output), "does not exist") != NULL);
  CHECK(QxCommitOutput(output) == 0);
  QxEndOutput(output);

  /* Finishing wrote the raster table beside the grid, with the metadata. */
  static char table[8192];
  CHECK(ReadWholeFile(tablePath, table, sizeof table));
  CHECK(strstr(table, "c_api_test") != NULL);
}

static void OpenReadDescribe(void) {
  OpenGrid* grid = GrxOpenGrid(gridPath);
  CHECK(grid != NULL);
  if (grid == NULL) return;

  GridDescription description;
  CHECK(GrxGetGridInfo(grid, &description) == 1);
  CHECK(description.kind == GRX_KIND_CONTINUOUS);
  CHECK(description.columns == kColumns && description.rows == kRows);
  CHECK(description.cellSize == 1.0);
  CHECK(description.zMin == ValueAt(0, 0) && description.zMax == ValueAt(2, 2));
  CHECK(strcmp(description.valueLabel, "metres") == 0);
  CHECK(strcmp(grid->unitName, "m") == 0);

  /* A 2 x 2 block at row 1, column 2, into rows 3 elements apart. */
  float block[2 * 3];
  for (int i = 0; i < 6; ++i) block[i] = 12345.0f;
  CHECK(GrxReadCells(grid, block, 1, 2, 2, 2, 3) == 1);
  const double step = (ValueAt(2, 2) - ValueAt(0, 0)) / 65534.0;
  CHECK(fabs(block[0] - ValueAt(1, 2)) <= step);
  CHECK(fabs(block[1] - ValueAt(1, 3)) <= step);
  CHECK(block[2] == 12345.0f);
  CHECK(fabs(block[3] - ValueAt(2, 2)) <= step);
  CHECK(block[4] == GRX_NULL_VALUE);
  /* The same block with its nulls as NaN, written by the decoding itself. */
  for (int i = 0; i < 6; ++i) block[i] = 12345.0f;
  CHECK(QxReadCellsNullsAs(grid, block, 1, 2, 2, 2, 3, NAN) == 1);
  CHECK(fabs(block[0] - ValueAt(1, 2)) <= step);
  CHECK(block[2] == 12345.0f);
  CHECK(isnan(block[4]));

  /* Outside the grid: refused with its status. */
  QxSetLastError(0);
  CHECK(GrxReadCells(grid, block, 2, 0, 1, 2, 1) == 0);
  CHECK(QxGetLastError() == GRX_FRAMED_VALUE(GRX_ERR_BAD_HANDLE));

  /* No file is open on a grid opened for reading: the ramp opens the grid's file itself. */
  CHECK(GrxBuildDefaultRamp(grid, grid->file) == 1);
  CHECK(grid->continuous->inflectionCount == 5);
  grid->continuous->inflectionCount = 0; /* the ramp is not the file's: not saved below */

  CHECK(GrxCheckGridName(grid) == 1);
  CHECK(GrxSaveHeader(grid) == 0);
  QxSetLastError(0);
  CHECK(GrxWriteHeader(grid) == GRX_DIRECT_VALUE(GRX_ERR_WRITE));
  CHECK(QxGetLastError() == GRX_DIRECT_VALUE(GRX_ERR_WRITE));

  /* The raster table written to a path of our own; we set tablePath, so we reset it. */
  strcpy(RasterTableCharset, "Neutral");
  grid->tablePath = copyTablePath;
  CHECK(GrxWriteRasterTable(grid) == 0);
  static char table[8192];
  CHECK(ReadWholeFile(copyTablePath, table, sizeof table));
  CHECK(strstr(table, "!charset Neutral") != NULL);
  CHECK(strstr(table, "made.grd\"") != NULL);
  RasterTableCharset[0] = '\0';

  /* Finishing rewrites header and trailer through the grid's open file; there is none. */
  QxSetLastError(0);
  CHECK(GrxFinishGrid(grid) == 0);
  CHECK(QxGetLastError() == GRX_FRAMED_VALUE(GRX_ERR_WRITE));
  grid->tablePath = NULL;

  CHECK(GrxCloseGrid(grid, 0) == 1);
  QxSetLastError(0);
  CHECK(GrxCloseGrid(grid, 0) == 0);
  CHECK(QxGetLastError() == GRX_FRAMED_VALUE(GRX_ERR_BAD_HANDLE));
}

static void ReleasingGrids(void) {
  OpenGrid* first = GrxOpenGrid(gridPath);
  OpenGrid* second = GrxOpenGrid(gridPath);
  CHECK(first != NULL && second != NULL && first != second);
  CHECK(GrxFreeGrid(first) == 0);
  CHECK(GrxFindGrid(first) == NULL);
  CHECK(GrxFindGrid(second) == second);
  GrxCloseAllGrids();
  CHECK(GrxFindGrid(second) == NULL);
}

/* The last failure as text: the status, and the system's words when a system failure
 * caused it; a later failure of another kind does not borrow them. */
static void LastFailureText(void) {
  char missing[4300];
  snprintf(missing, sizeof missing, "%s/no-such.grd", folder);
  CHECK(GrxOpenGrid(missing) == NULL);
  const uint32_t value = QxGetLastError();
  const char* text = QxLastFailureText();
  CHECK(strstr(text, "status 258 GRX_ERR_OPEN_FILE: ") == text);
  CHECK(strstr(text, ": the file does not exist (No such file or directory, errno 2)") != NULL);
  CHECK(QxGetLastError() == value);

  char junk[4300];
  snprintf(junk, sizeof junk, "%s/junk.grd", folder);
  FILE* file = fopen(junk, "wb");
  CHECK(file != NULL);
  if (file == NULL) return;
  for (int i = 0; i < 2048; ++i) fputc('x', file);
  fclose(file);
  CHECK(GrxOpenGrid(junk) == NULL);
  unlink(junk);
  text = QxLastFailureText();
  CHECK(strstr(text, "status 260 GRX_ERR_NOT_GRID: ") == text);
  CHECK(strstr(text, "errno") == NULL);

  QxSetLastError(0);
  CHECK(strcmp(QxLastFailureText(), "status 0 GRX_OK: no error") == 0);
}

int main(int argc, char** argv) {
  const char* base = argc > 1 ? argv[1] : "/tmp";
  mkdir(base, 0777);
  snprintf(folder, sizeof folder, "%s/c_api_XXXXXX", base);
  if (mkdtemp(folder) == NULL) {
    perror("mkdtemp");
    return 2;
  }
  snprintf(gridPath, sizeof gridPath, "%s/made.grd", folder);
  snprintf(tablePath, sizeof tablePath, "%s/made.tab", folder);
  snprintf(copyTablePath, sizeof copyTablePath, "%s/copy.tab", folder);

  for (unsigned i = 0; i < qx_exported_function_count; ++i) CHECK(qx_exported_functions[i] != NULL);
  for (unsigned i = 0; i < qx_exported_variable_count; ++i) CHECK(qx_exported_variables[i] != NULL);

  StatusesAndLastError();
  UnitsAndScanners();
  CoordinateSystems();
  CreateAndFinish();
  OpenReadDescribe();
  ReleasingGrids();
  LastFailureText();

  unlink(gridPath);
  unlink(tablePath);
  unlink(copyTablePath);
  rmdir(folder);
  if (failures != 0) {
    fprintf(stderr, "%d checks failed\n", failures);
    return 1;
  }
  printf("c_api_test: %u functions and %u variables linked; all checks passed\n",
         qx_exported_function_count, qx_exported_variable_count);
  return 0;
}
