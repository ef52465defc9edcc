"""The xarray backend: ``xr.open_dataset(path, engine="qorlex3")``.

One variable, ``z`` for a continuous grid (float32, NaN for nulls) or ``class_order`` for a
classified one (uint16, 0 for nulls), with dims ("y", "x"), the cell-centre coordinates (y
descending from the top row) and the grid's description as attributes. The variable is lazy:
a read takes the rows and columns the selection needs. In the process that opened it, the
dataset keeps the grid open (until ``ds.close()``), so its reads reach the file it described
however the path changes. The array pickles as the path and the file's identity, so dask
tasks can run in other processes: there (and after ``close()``) it opens the path again and
first checks that it names the same file (by inode, size, modification time and header),
raising GridChangedError if not, so the attributes and coordinates never describe another
file than the cells.

The preferred chunks (what ``chunks={}`` gives) are bands of whole rows: each is one
stretch of the file, big enough that dask's cost per task is small beside the read, and
there are enough of them for many workers.
"""
import os
import threading

import numpy as np
import xarray as xr
from xarray.backends import BackendArray, BackendEntrypoint
from xarray.core import indexing

from . import _crs
from ._grid import CLASS_NULL, Grid, open_same

_MAGIC = b"HGPC"
# Preferred bands: a power of two of rows (so chunks of 512 or 1024 rows fall on their
# edges), about a sixteenth of the grid, each of 1 to 32 MiB of values.
_BAND_MIN_BYTES = 1 << 20
_BAND_MAX_BYTES = 32 << 20
_BANDS_WANTED = 16


def preferred_band_rows(rows, columns, itemsize):
    row_bytes = max(1, columns * itemsize)
    fewest = -(-_BAND_MIN_BYTES // row_bytes)  # rows that hold at least the smallest band
    wanted = min(max(rows // _BANDS_WANTED, fewest), _BAND_MAX_BYTES // row_bytes)
    band = 1 << max(0, int(wanted).bit_length() - 1)
    if band < fewest:  # the power of two below fell short; the one above is within the largest
        band *= 2
    return rows if band >= rows else band


def _runs(indices):
    """Sorted unique indices as (start, stop) runs of consecutive numbers."""
    if indices.size == 0:
        return []
    breaks = np.flatnonzero(np.diff(indices) != 1) + 1
    starts = np.concatenate(([0], breaks))
    stops = np.concatenate((breaks, [indices.size]))
    return [(int(indices[a]), int(indices[b - 1]) + 1) for a, b in zip(starts, stops)]


def _as_indices(key, size):
    """The indices an outer-indexing key selects along one axis, and whether the axis stays."""
    if isinstance(key, (int, np.integer)):
        k = int(key)
        if not -size <= k < size:
            raise IndexError("index %d is out of bounds for an axis of size %d" % (k, size))
        return np.array([k % size]), False
    if isinstance(key, slice):
        return np.arange(size)[key], True
    key = np.asarray(key)
    if key.dtype == bool:
        return np.flatnonzero(key), True
    return np.where(key < 0, key + size, key).astype(np.intp), True


def _plain_window(key, shape):
    """(row, col, rows, cols) when both keys are slices of step 1, else None."""
    window = []
    for k, size in zip(key, shape):
        if not isinstance(k, slice):
            return None
        start, stop, step = k.indices(size)
        if step != 1:
            return None
        window.append((start, max(0, stop - start)))
    (r, nr), (c, nc) = window
    return r, c, nr, nc


class GridBackendArray(BackendArray):
    """The cells of a grid file, read on demand through qorlex3.Grid.read."""

    def __init__(self, path, shape, dtype, identity, grid=None):
        self.path = path
        self.shape = shape
        self.dtype = np.dtype(dtype)
        self.identity = identity
        self._grid = grid  # open in the process that opened the dataset; read by every thread
        self._lock = threading.Lock()

    def __getstate__(self):
        state = dict(self.__dict__)
        state["_grid"] = None
        del state["_lock"]
        return state

    def __setstate__(self, state):
        self.__dict__.update(state)
        self._lock = threading.Lock()

    def close(self):
        with self._lock:
            grid, self._grid = self._grid, None
        if grid is not None:
            grid.close()

    def _open(self):
        with self._lock:
            if self._grid is None or self._grid.closed:
                self._grid = open_same(self.path, self.identity)
            return self._grid

    def __getitem__(self, key):
        # Outer and basic keys are read as they are (xarray's own decomposition shifts some
        # slices of negative step by one); a vectorized key reads the box around its cells.
        if isinstance(key, (indexing.BasicIndexer, indexing.OuterIndexer)):
            return self._read(key.tuple)
        return self._read_vectorized(key)

    def _read_vectorized(self, key):
        box, inner = [], []
        for k, size in zip(key.tuple, self.shape):
            if isinstance(k, slice):
                idx = np.arange(size)[k]
                lo = int(idx.min()) if idx.size else 0
                hi = int(idx.max()) + 1 if idx.size else 0
                start, step = (int(idx[0]) - lo, k.step or 1) if idx.size else (0, 1)
                stop = start + step * idx.size
                inner.append(slice(start, stop if stop >= 0 else None, step))
            else:
                idx = np.asarray(k)
                idx = np.where(idx < 0, idx + size, idx)
                lo = int(idx.min()) if idx.size else 0
                hi = int(idx.max()) + 1 if idx.size else 0
                inner.append(idx - lo)
            box.append(slice(lo, hi))
        block = self._read(tuple(box))
        return indexing.NumpyIndexingAdapter(block)[indexing.VectorizedIndexer(tuple(inner))]

    def _read(self, key):
        window = _plain_window(key, self.shape)
        grid = self._open()
        if window is not None:  # the common case: one window, read straight into the result
            return grid.read(window)
        rows, keep_rows = _as_indices(key[0], self.shape[0])
        cols, keep_cols = _as_indices(key[1], self.shape[1])
        out = np.empty((rows.size, cols.size), dtype=self.dtype)
        if rows.size and cols.size:
            unique_rows, row_at = np.unique(rows, return_inverse=True)
            c0, c1 = int(cols.min()), int(cols.max()) + 1
            span_is_cols = cols.size == c1 - c0 and np.array_equal(cols, np.arange(c0, c1))
            ordered = np.array_equal(unique_rows, rows)
            if ordered and span_is_cols:  # one window straight into the result
                for r0, r1 in _runs(unique_rows):
                    a = int(np.searchsorted(unique_rows, r0))
                    grid.read((r0, c0, r1 - r0, c1 - c0), out=out[a:a + r1 - r0])
            else:  # the rows' column span, then the selection within it
                block = np.empty((unique_rows.size, c1 - c0), dtype=self.dtype)
                for r0, r1 in _runs(unique_rows):
                    a = int(np.searchsorted(unique_rows, r0))
                    grid.read((r0, c0, r1 - r0, c1 - c0), out=block[a:a + r1 - r0])
                out[...] = block[row_at][:, cols - c0]
        if not keep_cols:
            out = out[:, 0]
        if not keep_rows:
            out = out[0]
        return out


def _attributes(grid):
    attrs = {
        "kind": grid.kind,
        "coord_sys": grid.coord_sys,
        "unit_name": grid.unit[0],
        "unit_code": grid.unit[1],
        "cell_size": grid.cell_size,
        "header_label": grid.header_label,
        "data_type": grid.data_type,
    }
    if grid.kind == "continuous":
        attrs["value_label"] = grid.value_label
        if grid.value_label:
            attrs["long_name"] = grid.value_label
        # The values' unit only when the grid says it: the coordinates' unit is not theirs.
        units = _crs.value_units(grid.value_label)
        if units:
            attrs["units"] = units
        attrs["z_range"] = np.array(grid.z_range, dtype=np.float64)
        # Only a table stored in the file: the default ramp would read every cell.
        points = grid._file_points
        if points:
            attrs["color_table_values"] = np.array([p.value for p in points], dtype=np.float32)
            attrs["color_table_colors"] = ["#%02X%02X%02X" % (p.red, p.green, p.blue) for p in points]
    else:
        attrs["null_value"] = CLASS_NULL
        attrs["class_orders"] = np.array([c.order for c in grid.classes], dtype=np.uint16)
        attrs["class_codes"] = np.array([c.code for c in grid.classes], dtype=np.uint16)
        if grid.classes and grid.classes[0].label is not None:
            attrs["class_labels"] = [c.label for c in grid.classes]
    return attrs


def open_grid_dataset(path, drop_variables=None):
    path = os.fspath(path)
    grid = Grid(path)
    rows, columns = grid.shape
    x_min, y_min, x_max, y_max = grid.extent
    attrs = _attributes(grid)
    dtype = grid.dtype
    name = "z" if grid.kind == "continuous" else "class_order"
    unit = grid.unit[0]
    cells = GridBackendArray(path, (rows, columns), dtype, grid._identity, grid)
    data = indexing.LazilyIndexedArray(cells)
    # Whole rows: x is left out, so that it is one chunk unless asked otherwise, and so is y
    # when one band holds the grid (xarray warns of any chunks that split a preferred one).
    band = preferred_band_rows(rows, columns, dtype.itemsize)
    encoding = {"preferred_chunks": {"y": band} if band < rows else {}}
    # The coordinate system as CF has it: x and y named by kind, and a grid-mapping coordinate
    # that arithmetic keeps (being a coordinate), which write() reads the system from.
    x_attrs, y_attrs = _crs.axis_attrs(grid.coord_sys, unit)
    mapping, placed = _crs.spatial_ref_attrs(grid.coord_sys, grid.extent, grid.cell_size)
    if placed:
        attrs["grid_mapping"] = _crs.GRID_MAPPING
    coords = {
        "y": ("y", np.linspace(y_max, y_min, rows), y_attrs),
        "x": ("x", np.linspace(x_min, x_max, columns), x_attrs),
        _crs.GRID_MAPPING: ((), np.int32(0), mapping),
    }
    variables = {}
    if not (drop_variables and name in drop_variables):
        variables[name] = xr.Variable(("y", "x"), data, attrs, encoding=encoding)
    else:
        cells.close()
    dataset = xr.Dataset(variables, coords=coords, attrs={"source": path, "Conventions": "CF-1.8"})
    dataset.set_close(cells.close)
    return dataset


class QorlexBackendEntrypoint(BackendEntrypoint):
    """Quorvane Grid files (.grd continuous, .grc classified) through libqorlex3."""

    description = "Quorvane Grid files (.grd, .grc) through libqorlex3"
    open_dataset_parameters = ("filename_or_obj", "drop_variables")

    def open_dataset(self, filename_or_obj, *, drop_variables=None):
        return open_grid_dataset(filename_or_obj, drop_variables=drop_variables)

    def guess_can_open(self, filename_or_obj):
        try:
            path = os.fspath(filename_or_obj)
        except TypeError:
            return False
        if os.path.splitext(str(path))[1].lower() in (".grd", ".grc"):
            try:
                with open(path, "rb") as f:
                    return f.read(4) == _MAGIC
            except OSError:
                return True  # let opening say what is wrong
        return False
