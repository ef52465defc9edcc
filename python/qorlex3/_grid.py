"""Reading grids: the grid object and its reads into numpy arrays."""
import os
import threading
from typing import NamedTuple, Optional, Tuple

import numpy as np

from . import _native
from ._errors import grid_error

#: The class order number of a null cell in reads of classified grids (orders start at 1).
CLASS_NULL = 0


class ColorPoint(NamedTuple):
    value: float
    red: int
    green: int
    blue: int


class ColorTable(NamedTuple):
    """A continuous grid's colour table. ``source`` is ``"file"`` (stored in the grid),
    ``"default"`` (the file has none: the five-point ramp the library builds from the
    distribution of the codes) or ``"none"`` (no ramp could be placed, for example when every
    cell is null)."""
    source: str
    points: Tuple[ColorPoint, ...]


class GridClass(NamedTuple):
    """One class of a classified grid, in file order. ``order`` is the number reads give its
    cells; ``label`` is a text, or None when the classes carry 8-byte ``value`` instead."""
    code: int
    order: int
    label: Optional[str]
    value: Optional[bytes]
    attributes: bytes


def _text(raw):
    return raw.decode("latin-1")  # the format's texts are single-byte


def _window_of(window, rows, columns):
    if window is None:
        return 0, 0, rows, columns
    try:
        row, column, nrows, ncols = (int(v) for v in window)
    except (TypeError, ValueError):
        raise ValueError("window must be (row, col, rows, cols), got %r" % (window,)) from None
    if min(row, column, nrows, ncols) < 0 or row + nrows > rows or column + ncols > columns:
        raise ValueError("window (%d, %d, %d, %d) does not lie inside the grid of %d rows and %d "
                         "columns" % (row, column, nrows, ncols, rows, columns))
    return row, column, nrows, ncols


class Grid:
    """An open grid file. Use it as a context manager, or call close(); closing twice is
    harmless. Several threads may read it at once; a close waits for their reads."""

    def __init__(self, path):
        self.path = os.fspath(path)
        native, status = _native.open(os.fsencode(self.path))
        if native is None:
            raise grid_error("cannot open the grid file", self.path, status)
        self._native = native
        self._lock = threading.Lock()
        self._color_table = None
        d = native.describe()
        self.kind = "continuous" if d["kind"] == _native.KIND_CONTINUOUS else "classified"
        self.shape = (d["rows"], d["columns"])
        self.extent = d["extent"]
        self.cell_size = d["cell_size"]
        self.coord_sys = _text(d["coord_sys"])
        self.unit = (_text(d["unit_name"]), d["unit_code"])
        self.z_range = d["z_range"]
        self.value_label = _text(d["value_label"])
        self.header_label = _text(d["header_label"])
        self.data_type = d["data_type"]
        self.bytes_per_cell = d["bytes_per_cell"]
        self.value_attribute = d["value_attribute"]
        self._file_points = tuple(ColorPoint(*p) for p in d["inflections"])
        if self.kind == "classified":
            self.classes = tuple(
                GridClass(code, order, None if label is None else _text(label), value, attributes)
                for code, order, label, value, attributes in d["classes"])
        else:
            self.classes = None
        self.dtype = np.dtype(np.float32 if self.kind == "continuous" else np.uint16)

    # -- life --------------------------------------------------------------------------------
    def close(self):
        native = getattr(self, "_native", None)
        if native is not None:
            native.close()

    @property
    def closed(self):
        return self._native.closed

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def __del__(self):
        self.close()

    def __repr__(self):
        state = "closed" if self.closed else "open"
        return "<qorlex3.Grid %r %s %d x %d, %s>" % (self.path, self.kind, self.shape[0],
                                                    self.shape[1], state)

    # -- description ------------------------------------------------------------------------
    @property
    def color_table(self):
        """The file's colour table, or the default ramp when it has none; None for classified
        grids. The default ramp reads every cell once, on first use."""
        if self.kind != "continuous":
            return None
        if self._file_points:
            return ColorTable("file", self._file_points)
        if self._color_table is None:
            with self._lock:
                if self._color_table is None:
                    points = tuple(ColorPoint(*p) for p in self._native.default_ramp())
                    self._color_table = ColorTable("default" if points else "none", points)
        return self._color_table

    # -- reading ----------------------------------------------------------------------------
    def read(self, window=None, out=None):
        """The cells of `window` = (row, col, rows, cols) (default: the whole grid) as a 2-D
        array: float32 with NaN for null cells for a continuous grid, uint16 class order
        numbers (CLASS_NULL, 0, for null cells) for a classified one. Row 0 is the top row
        (the high-y edge). `out` is an array of that dtype and shape to fill instead (its rows
        must each be contiguous); it is returned."""
        if self.closed:
            raise ValueError("the grid %r is closed" % self.path)
        row, column, nrows, ncols = _window_of(window, *self.shape)
        if out is None:
            out = np.empty((nrows, ncols), dtype=self.dtype)
        else:
            if not isinstance(out, np.ndarray):
                raise TypeError("out must be a numpy array")
            if out.dtype != self.dtype:
                raise ValueError("out must be of dtype %s for a %s grid, not %s"
                                 % (self.dtype, self.kind, out.dtype))
            if out.shape != (nrows, ncols):
                raise ValueError("out must have the window's shape %r, not %r"
                                 % ((nrows, ncols), out.shape))
        status = self._native.read(out, row, column)
        if status:
            raise grid_error("cannot read the grid file", self.path, status)
        return out


def open(path):
    """Opens a grid file (.grd or .grc) and returns a Grid."""
    return Grid(path)
