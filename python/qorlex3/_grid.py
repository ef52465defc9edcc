"""Reading grids: the grid object and its reads into numpy arrays."""
import operator
import os
import threading
from typing import Any, NamedTuple, Optional, Tuple, Union

import numpy as np

from . import _native
from ._errors import GridChangedError, grid_error

#: The class order number of a null cell in reads of classified grids (orders start at 1).
CLASS_NULL = 0

#: A window of cells: (first row, first column, rows, columns).
Window = Tuple[int, int, int, int]
PathLike = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]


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
        items = tuple(window)
    except TypeError:
        raise TypeError("window must be (row, col, rows, cols), got %r" % (window,)) from None
    if len(items) != 4:
        raise ValueError("window must be (row, col, rows, cols), got %r" % (window,))
    try:  # whole numbers only: a float would be cut silently
        row, column, nrows, ncols = (operator.index(v) for v in items)
    except TypeError:
        raise TypeError("window must hold integers (row, col, rows, cols), got %r"
                        % (window,)) from None
    if min(row, column, nrows, ncols) < 0 or row + nrows > rows or column + ncols > columns:
        raise ValueError("window (%d, %d, %d, %d) does not lie inside the grid of %d rows and %d "
                         "columns" % (row, column, nrows, ncols, rows, columns))
    return row, column, nrows, ncols


class Grid:
    """An open grid file. Use it as a context manager, or call close(); closing twice is
    harmless. Several threads may read it at once; a close waits for their reads.

    The grid keeps the file it opened for its whole life: a file put at its path later (by
    ``qorlex3.write`` or any other program) is not read. Every method of a closed grid raises
    ValueError. A copy (``copy.copy``) is an independent grid of the same file; a pickle
    holds the path and reopens it on load, refusing a file that is not the one pickled
    (GridChangedError)."""

    path: str
    kind: str
    shape: Tuple[int, int]
    extent: Tuple[float, float, float, float]
    cell_size: float
    coord_sys: str
    unit: Tuple[str, int]
    # The value of code 1 and the top of the codes' range (continuous grids): codes chosen for
    # whole numbers put the top above the largest value.
    z_range: Optional[Tuple[float, float]]
    value_label: str
    header_label: str
    data_type: int
    bytes_per_cell: int
    value_attribute: int
    classes: Optional[Tuple[GridClass, ...]]
    dtype: np.dtype

    def __init__(self, path: PathLike) -> None:
        self.path = os.fsdecode(os.fspath(path))
        self._native = None
        native, status, system_errno = _native.open(os.fsencode(self.path))
        if native is None:
            raise grid_error("cannot open the grid file", self.path, status, system_errno)
        self._take(native)

    def _take(self, native):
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
        # What tells this file from another put at the same path later: its inode, size and
        # modification time as opened, and what its header says.
        _, inode, size, mtime = native.identity()
        self._identity = (inode, size, mtime, self.kind, self.shape, self.extent, self.z_range,
                          self.coord_sys, self.data_type, self._file_points, self.classes)

    # -- life --------------------------------------------------------------------------------
    def close(self) -> None:
        native = getattr(self, "_native", None)
        if native is not None:
            native.close()

    @property
    def closed(self) -> bool:
        native = getattr(self, "_native", None)
        return native is None or native.closed

    def _check_open(self):
        if self.closed:
            raise ValueError("the grid %r is closed" % self.path)

    def __enter__(self) -> "Grid":
        return self

    def __exit__(self, *exc: Any) -> None:
        self.close()

    def __del__(self):
        self.close()

    def __repr__(self):
        state = "closed" if self.closed else "open"
        return "<qorlex3.Grid %r %s %d x %d, %s>" % (self.path, self.kind, self.shape[0],
                                                    self.shape[1], state)

    # -- copies and pickles -----------------------------------------------------------------
    def _reopened(self):
        self._check_open()
        native, status, system_errno = self._native.reopen()
        if native is None:
            if _native.status_number(status) == _native.STATUS_FILE_CHANGED:
                raise GridChangedError(self.path)
            raise grid_error("cannot open the grid file again", self.path, status, system_errno)
        copy = Grid.__new__(Grid)
        copy.path = self.path
        copy._take(native)
        return copy

    def __copy__(self) -> "Grid":
        return self._reopened()

    def __deepcopy__(self, memo: Any) -> "Grid":
        return self._reopened()

    def __reduce__(self):
        self._check_open()
        return (open_same, (self.path, self._identity))

    # -- description ------------------------------------------------------------------------
    @property
    def color_table(self) -> Optional[ColorTable]:
        """The file's colour table, or the default ramp when it has none; None for classified
        grids. The default ramp reads every cell once, on first use."""
        self._check_open()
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
    def read(self, window: Optional[Window] = None, out: Optional[np.ndarray] = None) -> np.ndarray:
        """The cells of `window` = (row, col, rows, cols) (default: the whole grid) as a 2-D
        array: float32 with NaN for null cells for a continuous grid, uint16 class order
        numbers (CLASS_NULL, 0, for null cells) for a classified one. Row 0 is the top row
        (the high-y edge). `out` is an array of that dtype and shape to fill instead (its rows
        must each be contiguous); it is returned."""
        self._check_open()
        row, column, nrows, ncols = _window_of(window, *self.shape)
        if out is None:
            out = _native.new_block(nrows, ncols, self.kind == "continuous")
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

    def read_cell(self, row: int, col: int) -> Union[float, int]:
        """The cell at `row`, `col` as a Python number, for queries of single cells: what
        ``read((row, col, 1, 1))`` gives for it, without a new array. A float for a continuous
        grid (NaN for a null cell), an int class order number for a classified one
        (CLASS_NULL, 0, for a null cell). A cell outside the grid, a row or column that is not
        an integer and a closed grid raise what read() raises."""
        try:
            value = self._native.read_cell(row, col)
        except _native.ReadFailed as failed:
            raise grid_error("cannot read the grid file", self.path, failed.args[0]) from None
        if value is None:  # not a cell inside the grid, or the grid is closed: read()'s error
            value = self.read((row, col, 1, 1)).item()
        return value

    def __array__(self, dtype: Any = None, copy: Optional[bool] = None) -> np.ndarray:
        """The whole grid, as read() gives it (numpy.asarray(grid))."""
        if copy is False:
            raise ValueError("a grid's cells are always read into a new array")
        values = self.read()
        return values if dtype is None else values.astype(dtype, copy=False)


def open_same(path, identity):
    """The grid at `path`, which must be the file whose identity (Grid._identity) is given:
    GridChangedError when another file, or a changed one, is there now."""
    grid = Grid(path)
    if grid._identity != identity:
        grid.close()
        raise GridChangedError(path)
    return grid


def open(path: PathLike) -> Grid:
    """Opens a grid file (.grd or .grc) and returns a Grid."""
    return Grid(path)
