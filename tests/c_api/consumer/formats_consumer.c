/* A program of another project that converts through libqorlex3-formats: an ESRI ASCII grid
 * to a grid, the grid to a GeoTIFF, the GeoTIFF back to a grid whose cells it prints; then a
 * conversion its progress callback cancels, which leaves the file there as it was, and one
 * of a missing file, whose reason it prints.
 *   formats_consumer FOLDER    (its files are made there and removed again)
 */
#include <stdio.h>
#include <string.h>

#include <qorlex3_formats.h>

static char folder[3500];

static const char* In(const char* name) {
  static char paths[4][4096];
  static int next = 0;
  char* path = paths[next++ % 4];
  snprintf(path, sizeof paths[0], "%s/%s", folder, name);
  return path;
}

static int32_t CancelAtOnce(uint64_t done, uint64_t total, void* context) {
  (void)done, (void)total;
  ++*(int*)context;
  return 1;
}

static long SizeOf(const char* path) {
  FILE* file = fopen(path, "rb");
  long size = -1;
  if (file != NULL && fseek(file, 0, SEEK_END) == 0) size = ftell(file);
  if (file != NULL) fclose(file);
  return size;
}

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  snprintf(folder, sizeof folder, "%s", argv[1]);
  FILE* asc = fopen(In("in.asc"), "w");
  if (asc == NULL) return 1;
  fputs(
      "ncols 3\nnrows 2\nxllcorner 0\nyllcorner 0\ncellsize 1\nNODATA_value -9999\n"
      "1 2 3\n4 -9999 6\n",
      asc);
  fclose(asc);

  QxImportOptions in;
  QxInitImportOptions(&in);
  QxExportOptions out;
  QxInitExportOptions(&out);
  if (QxImportFile(In("in.asc"), In("a.grd"), &in) != QX_CONVERT_OK ||
      QxExportFile(In("a.grd"), In("a.tif"), &out) != QX_CONVERT_OK ||
      QxImportFile(In("a.tif"), In("b.grd"), &in) != QX_CONVERT_OK) {
    fprintf(stderr, "converting: %s\n", QxConversionReason());
    return 1;
  }
  OpenGrid* grid = GrxOpenGrid(In("b.grd"));
  float cells[6];
  if (grid == NULL || !GrxReadCells(grid, cells, 0, 0, 3, 2, 3)) {
    fprintf(stderr, "reading: %s\n", QxLastFailureText());
    return 1;
  }
  printf("%ux%u:", grid->columns, grid->rows);
  for (int i = 0; i < 6; ++i) {
    if (cells[i] <= GRX_NULL_LIMIT)
      printf(" null");
    else
      printf(" %g", cells[i]);
  }
  printf("\n");
  GrxCloseGrid(grid, 0);

  int calls = 0;
  const long before = SizeOf(In("a.tif"));
  out.format = QX_FORMAT_COG;
  out.progress = CancelAtOnce;
  out.progressContext = &calls;
  const int32_t cancelled = QxExportFile(In("a.grd"), In("a.tif"), &out);
  printf("cancelled: %d after %d call, a.tif %s\n", cancelled == QX_CONVERT_CANCELLED, calls,
         SizeOf(In("a.tif")) == before ? "kept" : "changed");

  const int32_t missing = QxImportFile(In("none.asc"), In("c.grd"), NULL);
  printf(
      "missing: status %d: %s\n", missing,
      strstr(QxConversionReason(), "none.asc") != NULL ? "names the file" : QxConversionReason());

  const char* made[] = {"in.asc", "a.grd", "a.tab", "a.tif", "b.grd", "b.tab"};
  for (int i = 0; i < 6; ++i) remove(In(made[i]));
  return 0;
}
