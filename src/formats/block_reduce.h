// How a cell of a half-resolution level is made from the 2 x 2 block below it: the one rule
// that the cloud-optimised export's overviews and qgrid serve's tile pyramid share, so that
// an overview and a served tile agree. Each recognises nulls its own way (the export's null
// marker, serve's NaN), hence the null test as a parameter.
#pragma once

#include <cstdint>

namespace formats {

// The cell from the 2 x 2 block whose top-left cell is upper[c]; `lower` is null at an odd
// bottom edge and c + 1 may lie beyond an odd right edge (`width` cells in a row). With
// `average` the mean of the non-null cells in double precision, else the first non-null
// cell in row order; `null` when every cell is null (isNull(value) true).
template <class T, class IsNull>
T ReduceBlock(const T* upper, const T* lower, uint32_t c, uint32_t width, IsNull isNull, T null,
              bool average) {
  T cells[4];
  int n = 0;
  auto take = [&](const T* row) {
    if (row == nullptr) return;
    if (!isNull(row[c])) cells[n++] = row[c];
    if (c + 1 < width && !isNull(row[c + 1])) cells[n++] = row[c + 1];
  };
  take(upper);
  take(lower);
  if (n == 0) return null;
  if (!average) return cells[0];
  double sum = 0;
  for (int i = 0; i < n; ++i) sum += cells[i];
  return static_cast<T>(sum / n);
}

}  // namespace formats
