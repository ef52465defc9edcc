/* A program of another project: it makes a small grid, opens it and prints a block of it.
 *   consumer FOLDER    (the grid is made there and removed again)
 */
#include <stdio.h>
#include <string.h>

#include <qorlex3.h>

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  char path[4096];
  snprintf(path, sizeof path, "%s/consumer.grd", argv[1]);
  char table[4096];
  snprintf(table, sizeof table, "%s/consumer.tab", argv[1]);

  QxGridSpec spec;
  memset(&spec, 0, sizeof spec);
  spec.columns = 3;
  spec.rows = 2;
  spec.xMin = 0;
  spec.xMax = 2;
  spec.yMin = 0;
  spec.yMax = 1;
  spec.codeWidth = 4;
  OpenGrid* made = QxCreateGrid(path, &spec);
  const float values[6] = {1, 2, 3, 4, GRX_NULL_VALUE, 6};
  if (made == NULL || !QxWriteGridValues(made, 0, 2, values) || !QxCloseCreatedGrid(made)) {
    fprintf(stderr, "creating: %s\n", GrxStatusName(QxGetLastError()));
    return 1;
  }

  OpenGrid* grid = GrxOpenGrid(path);
  float block[4];
  if (grid == NULL || !GrxReadCells(grid, block, 0, 1, 2, 2, 2)) {
    fprintf(stderr, "reading: %s\n", GrxStatusName(QxGetLastError()));
    return 1;
  }
  printf("%ux%u:", grid->columns, grid->rows);
  for (int i = 0; i < 4; ++i) {
    if (block[i] <= GRX_NULL_LIMIT)
      printf(" null");
    else
      printf(" %g", block[i]);
  }
  printf("\n");
  GrxCloseGrid(grid, 0);
  remove(path);
  remove(table);
  return 0;
}
