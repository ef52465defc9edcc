"""Writing grids: a 2-D array or an xarray DataArray to a finished continuous grid.

The new pair (OUT.grd and its raster table file OUT.tab) goes through the library's safe
output, the one every writer of qorlex3 uses: it is made in a hidden temporary folder beside
its place, under the final names, and put in place when complete. Any failure,
KeyboardInterrupt included, removes the temporary folder and leaves an existing pair as it
was.
"""
import os
import warnings
from typing import Any, Optional, Sequence

import numpy as np

from . import _crs, _native
from ._errors import grid_error

_ROW_BAND_BYTES = 8 << 20  # rows converted and written together
_COORDSYS_PROBLEMS = {
    1: 'it is not understood (it begins "coordsys earth projection TYPE, DATUM, ..." or '
       '"coordsys nonearth units \"NAME\" bounds (x1, y1) (x2, y2)")',
    2: 'a non-earth coordinate system needs its bounds clause "bounds (x1, y1) (x2, y2)" '
       'after the units to be stored',
}


class CodesWarning(UserWarning):
    """qorlex3.write with codes="auto" could not choose codes that give every value back
    exactly."""


def _latin1(text, what, limit):
    if text is None:
        return None
    if not isinstance(text, str):
        raise TypeError("%s must be a str" % what)
    try:
        raw = text.encode("latin-1")
    except UnicodeEncodeError:
        raise ValueError("%s holds characters outside Latin-1: %r" % (what, text)) from None
    if b"\0" in raw:
        raise ValueError("%s holds a zero character" % what)
    if len(raw) > limit:
        raise ValueError("%s is %d characters long; the grid holds at most %d" % (what, len(raw), limit))
    return raw


def _extent_from_coords(array):
    """(x_min, y_min, x_max, y_max) of the cell centres and whether the rows must be flipped
    to put the high-y row first."""
    for name in ("x", "y"):
        if name not in array.coords:
            raise ValueError("a DataArray needs %r coordinates of the cell centres" % name)
    if array.dims != ("y", "x"):
        raise ValueError("a DataArray must have the dimensions ('y', 'x'), not %r" % (array.dims,))
    spans = {}
    for name in ("x", "y"):
        c = np.asarray(array.coords[name].values, dtype=np.float64)
        if c.size < 2:
            raise ValueError("%s must hold at least 2 coordinates" % name)
        steps = np.diff(c)
        step = (c[-1] - c[0]) / (c.size - 1)
        if not np.isfinite(step) or step == 0 or not np.allclose(steps, step, rtol=1e-9, atol=0):
            raise ValueError("the %s coordinates are not equally spaced" % name)
        spans[name] = (c[0], c[-1])
    (x0, x1), (y0, y1) = spans["x"], spans["y"]
    if x1 < x0:
        raise ValueError("the x coordinates must increase")
    return (x0, min(y0, y1), x1, max(y0, y1)), y1 > y0


class _Source:
    """Rows of the values, a band at a time, as float32 or float64 with NaN for nulls."""

    def __init__(self, values, flip=False):
        self.mask = None
        if isinstance(values, np.ma.MaskedArray):
            self.mask = np.ma.getmaskarray(values)
            values = values.data
        self.lazy = hasattr(values, "dask") or (not isinstance(values, np.ndarray)
                                                and hasattr(values, "compute"))
        if not self.lazy:
            values = np.asarray(values)
        if values.ndim != 2:
            raise ValueError("values must be 2-D (rows, columns), not %d-D" % values.ndim)
        if not (np.issubdtype(values.dtype, np.floating) or np.issubdtype(values.dtype, np.integer)):
            raise ValueError("values must be numbers, not %s" % values.dtype)
        if flip:  # coordinates with y ascending: the grid's row 0 is the array's last row
            values = values[::-1]
            self.mask = None if self.mask is None else self.mask[::-1]
        self.values = values
        self.shape = tuple(int(n) for n in values.shape)

    def band_rows(self):
        if self.lazy:  # the rows of one chunk, so each is computed once
            return list(self.values.chunks[0])
        per_row = max(1, self.shape[1] * 4)
        n = max(1, _ROW_BAND_BYTES // per_row)
        return [min(n, self.shape[0] - r) for r in range(0, self.shape[0], n)]

    def rows(self, first, count):
        """Rows [first, first + count) of the grid (row 0 at the high-y edge)."""
        sel = slice(first, first + count)
        band = self.values[sel]
        if self.lazy:
            band = band.compute()
        band = np.asarray(band)
        if band.dtype not in (np.float32, np.float64):
            band = band.astype(np.float64 if band.dtype.itemsize > 2 else np.float32)
        if self.mask is not None:
            band = np.where(self.mask[sel], np.nan, band)
        return band


def _first_unstorable(band):
    index, problem = _native.check_values(band)
    if index < 0:
        return None
    row, column = divmod(index, band.shape[1])
    what = ("is beyond what a grid stores (magnitudes below 1e37)" if problem == 1
            else "is at or below -1e37 (it would read as null)")
    return row, column, band[row, column], what


def write(path: "os.PathLike[str] | str | bytes", values: Any,
          extent: Optional[Sequence[float]] = None, codes: "int | str" = "auto",
          coord_sys: Optional[str] = None, header_label: Optional[str] = None,
          value_label: Optional[str] = None) -> None:
    """Writes `values` as a finished continuous grid at `path` (extension .grd), with its
    raster table file beside it (.tab).

    values: a 2-D array (row 0 is the top, high-y row; NaN or a masked array's mask marks
    nulls) or an xarray DataArray with dims ("y", "x") and equally spaced cell-centre
    coordinates (the extent comes from them; a dask-backed one is computed a chunk of rows at a
    time). Its attributes coord_sys, header_label and value_label are used where the arguments
    are None; without coord_sys= or a coord_sys attribute, the coordinate system comes from its
    grid-mapping coordinate (spatial_ref, as opening a grid gives it), and a DataArray that
    carries none is refused rather than written as a non-earth grid.
    extent: (x_min, y_min, x_max, y_max) of the outer cell centres; required for arrays.
    codes: 2 or 4 bytes per stored code, or "auto" (the default): whole numbers get the codes
    that give them back exactly (2 when they span at most 65534, else 4), other values 2.
    Whole numbers too far apart for any codes to give back exactly are written with 4 and a
    CodesWarning says so.

    Bad input raises ValueError naming what is wrong before any file is made (for a lazy
    DataArray the values are checked as each chunk is computed). A failure of the library
    raises GridError, an output the library's safe output refuses (a device, FIFO or socket, a
    link to nothing) OSError with its reason; an existing pair at `path` is then unchanged.
    """
    attrs = {}
    flip = False
    if hasattr(values, "data_vars"):  # an xarray Dataset: which of its variables is meant?
        raise TypeError("write takes one variable, not a Dataset (of variables %s): pass "
                        "dataset[name]" % ", ".join(repr(str(n)) for n in values.data_vars))
    if hasattr(values, "dims") and hasattr(values, "coords"):  # an xarray DataArray
        data_extent, flip = _extent_from_coords(values)
        if extent is not None and not np.allclose(extent, data_extent, rtol=1e-12, atol=0):
            raise ValueError("extent %r disagrees with the DataArray's coordinates %r"
                             % (tuple(extent), data_extent))
        extent = data_extent
        attrs = dict(values.attrs)
        if coord_sys is None and attrs.get("coord_sys") is None:
            coord_sys = _crs.coord_sys_from(values)
            if coord_sys is None:
                raise ValueError(
                    "the DataArray has x and y coordinates but no coordinate system (no %r "
                    "coordinate, which arithmetic keeps, nor a coord_sys attribute): pass "
                    "coord_sys=, for example coord_sys=\"coordsys earth projection 1, 104\" for "
                    "longitude and latitude on WGS 84" % _crs.GRID_MAPPING)
        values = values.data
    source = _Source(values, flip)
    rows, columns = source.shape
    for what, n in (("rows", rows), ("columns", columns)):
        if not _native.GRID_SIDE_MIN <= n <= _native.GRID_SIDE_MAX:
            raise ValueError("a grid holds %d to %d %s, not %d"
                             % (_native.GRID_SIDE_MIN, _native.GRID_SIDE_MAX, what, n))
    if isinstance(codes, bool) or codes not in (2, 4, "auto"):
        raise ValueError("codes must be 2 or 4 (bytes per code) or \"auto\", not %r" % (codes,))
    if extent is None:
        raise ValueError("extent=(x_min, y_min, x_max, y_max) of the outer cell centres is required")
    try:
        x_min, y_min, x_max, y_max = (float(v) for v in extent)
    except (TypeError, ValueError):
        raise ValueError("extent must be (x_min, y_min, x_max, y_max), got %r" % (extent,)) from None
    if not all(np.isfinite([x_min, y_min, x_max, y_max])):
        raise ValueError("extent %r holds a value that is not finite" % (tuple(extent),))
    if not (x_max > x_min and y_max > y_min):
        raise ValueError("extent %r is empty or reversed: x_max must exceed x_min and y_max y_min"
                         % (tuple(extent),))
    if not _native.spacings_agree(x_min, y_min, x_max, y_max, columns, rows):
        raise ValueError("the cell spacing along x (%r) differs from the one along y (%r)"
                         % ((x_max - x_min) / (columns - 1), (y_max - y_min) / (rows - 1)))
    if coord_sys is None:
        coord_sys = attrs.get("coord_sys")
    if header_label is None:
        header_label = attrs.get("header_label")
    if value_label is None:
        value_label = attrs.get("value_label")
    coord_sys_raw = _latin1(coord_sys, "coord_sys", 255)
    if coord_sys_raw is not None:
        problem = _native.coordsys_check(coord_sys_raw)
        if problem:
            raise ValueError("coord_sys %r is refused: %s" % (coord_sys, _COORDSYS_PROBLEMS[problem]))
    header_raw = _latin1(header_label, "header_label", 31)
    value_raw = _latin1(value_label, "value_label", 31)

    target = os.path.abspath(os.fspath(path))
    if (b"\0" if isinstance(target, bytes) else "\0") in target:
        raise ValueError("the path holds a zero character: %r" % (target,))
    folder, name = os.path.split(target)
    stem, extension = os.path.splitext(name)
    if extension.lower() != ".grd" or not stem:
        raise ValueError("a continuous grid's file name ends in .grd: %r" % name)
    if not os.path.isdir(folder):
        raise FileNotFoundError(2, "the output's folder does not exist", folder)
    if os.path.isdir(target):
        raise IsADirectoryError(21, "the output is a folder", target)

    if not source.lazy:  # every value checked before any file is made
        for first, count in _bands(source):
            bad = _first_unstorable(source.rows(first, count))
            if bad is not None:
                raise ValueError("the value %r at row %d, column %d %s"
                                 % (bad[2], first + bad[0], bad[1], bad[3]))

    if not os.access(folder, os.W_OK | os.X_OK):
        raise PermissionError(13, "the output's folder cannot be written", folder)

    output = _native.Output()
    try:
        made = output.add_grid(os.fsencode(target))
        _make(made, source, columns, rows, (x_min, y_min, x_max, y_max), coord_sys_raw, codes,
              header_raw, value_raw)
        output.commit()
    finally:
        output.end()


def _bands(source):
    first = 0
    for count in source.band_rows():
        yield first, count
        first += count


def _make(grd, source, columns, rows, extent, coord_sys, codes, header_label, value_label):
    x_min, y_min, x_max, y_max = extent
    created, status = _native.create(os.fsencode(grd), columns, rows, x_min, y_min, x_max, y_max,
                                     coord_sys, 0 if codes == "auto" else codes, header_label,
                                     value_label)
    if created is None:
        raise grid_error("cannot create the grid file", grd, status)
    try:
        for first, count in _bands(source):
            band = source.rows(first, count)
            if source.lazy:
                bad = _first_unstorable(band)
                if bad is not None:
                    raise ValueError("the value %r at row %d, column %d %s"
                                     % (bad[2], first + bad[0], bad[1], bad[3]))
            status = created.write_rows(first, band)
            if status:
                raise grid_error("cannot write the grid file", grd, status)
        if codes == "auto":
            status, _, reason, minimum, maximum = created.choose_codes()
            if status:
                raise grid_error("cannot write the grid file", grd, status)
            if reason == _native.CODES_WHOLE_WIDE:
                warnings.warn("the whole numbers from %r to %r lie too far apart for any codes to "
                              "give them all back exactly; they are written with 4-byte codes, "
                              "the closest (codes=2 makes a file half the size)"
                              % (minimum, maximum), CodesWarning, stacklevel=3)
    finally:
        status = created.close()  # finishes the grid; the scratch folder goes in any case
    if status:
        raise grid_error("cannot finish the grid file", grd, status)
    return grd
