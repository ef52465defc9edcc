"""Conversions to and from other file formats, through libqorlex3-formats: the same code as
``qgrid import`` and ``qgrid export``, with the same options as keywords."""
import os
import re
import tempfile
import warnings
from typing import Any, Callable, Optional, Sequence, Union

from . import _native
from ._errors import GridError, GridFileNotFoundError, GridPermissionError
from ._grid import Grid
from ._write import write

PathLike = Union["os.PathLike[str]", str, bytes]
ProgressArg = Union[None, bool, Callable[[int, int], Any]]


class ConversionNote(UserWarning):
    """Something a conversion says the user should know (the band or null marker chosen, a
    unit it could not map), as qgrid prints it after "note:"."""


_SYSTEM_ERRNO = re.compile(r"errno (\d+)\)")
_BY_ERRNO = {2: GridFileNotFoundError, 13: GridPermissionError, 1: GridPermissionError}


def _choice(value, table, what):
    try:
        return table[value]
    except (KeyError, TypeError):
        raise ValueError("%s is one of %s, not %r" % (what, ", ".join(sorted(table)), value)) from None


def _progress(progress, label):
    """The callback to give the library, and the bar to close afterwards."""
    if progress is None or progress is False:
        return None, None
    if callable(progress):
        return progress, None
    if progress is not True:
        raise TypeError("progress is True, False, None or a callable(done, total)")
    try:
        from tqdm import tqdm
    except ImportError:
        return None, None  # no bar without tqdm
    bar = tqdm(total=0, desc=label, unit="row", leave=False)

    def report(done, total):
        if bar.total != total:
            bar.reset(total=total)
        bar.update(done - bar.n)
    return report, bar


def _run(convert, label, progress, filename):
    callback, bar = _progress(progress, label)
    try:
        status, reason, notes = convert(callback)
    finally:
        if bar is not None:
            bar.close()
    reason = reason.decode("utf-8", "replace")
    for note in notes.decode("utf-8", "replace").splitlines():
        warnings.warn(note, ConversionNote, stacklevel=3)
    if status == _native.CONVERT_OK:
        if reason:  # in place, but a temporary stayed
            warnings.warn(reason, ConversionNote, stacklevel=3)
        return
    if status == _native.CONVERT_BAD_OPTIONS:
        raise ValueError(reason)
    match = _SYSTEM_ERRNO.search(reason)
    system_errno = int(match.group(1)) if match else None
    cls = _BY_ERRNO.get(system_errno, GridError)
    error = cls(reason, 0, filename, system_errno)
    error.conversion_status = status
    raise error


def _optional_text(text):
    return None if text is None else str(text)


def import_file(src: PathLike, dst: PathLike, *, format: str = "auto", codes: "int | str" = "auto",
                coord_sys: Optional[str] = None, header_label: Optional[str] = None,
                value_label: Optional[str] = None, nodata: Optional[float] = None,
                band: Optional[int] = None, shape: Optional[Sequence[int]] = None,
                extent: Optional[Sequence[float]] = None, byte_order: str = "little",
                threads: Optional[int] = None, progress: ProgressArg = None) -> None:
    """Import `src` into the finished grid `dst` (ending in ".grd") and its raster table file,
    as ``qgrid import`` does.

    format: "auto" (a GeoTIFF by its content, else an ESRI ASCII grid), "ascii", "raw" or
    "gtiff". codes: "auto" (whole numbers come back exactly), 2 or 4 bytes per code.
    coord_sys: coordinate-system text (default: non-earth metres over the extents).
    nodata: for raw input the value that marks null cells (may be NaN); for a GeoTIFF it
    replaces the file's nodata tag. band: a GeoTIFF's band, from 1. shape=(rows, columns),
    extent=(x_min, y_min, x_max, y_max) of the outer cell centres and byte_order ("little"
    or "big") describe raw input. threads: how many threads the conversion may use (default:
    the machine's processors). progress: a callable(done, total), or True for a tqdm bar
    when tqdm is installed.

    Runs without the GIL. A failure raises GridError (GridFileNotFoundError for a missing
    input) with the library's reason; options that do not go together raise ValueError.
    Ctrl-C or an exception raised by `progress` cancels the import and is raised again; a
    failed or cancelled import leaves every file as it was. Notes come as ConversionNote
    warnings.
    """
    src_path, dst_path = os.fsencode(src), os.fsencode(dst)
    fmt = _choice(format, _native.FORMATS, "format")
    if fmt == _native.FORMATS["cog"]:
        raise ValueError("format 'cog' is for export; a COG is imported as 'gtiff' or 'auto'")
    if codes == "auto":
        code_width = 0
    elif codes in (2, 4):
        code_width = codes
    else:
        raise ValueError("codes is 'auto', 2 or 4, not %r" % (codes,))
    raw = fmt == _native.FORMATS["raw"]
    if raw and (shape is None or extent is None):
        raise ValueError("format 'raw' needs shape=(rows, columns) and extent=(x_min, y_min, x_max, y_max)")
    if not raw and (shape is not None or extent is not None or byte_order != "little"):
        raise ValueError("shape, extent and byte_order go with format 'raw'")
    if byte_order not in ("little", "big"):
        raise ValueError("byte_order is 'little' or 'big', not %r" % (byte_order,))
    rows, columns = (int(v) for v in shape) if raw else (0, 0)
    box = tuple(float(v) for v in extent) if raw else None
    if box is not None and len(box) != 4:
        raise ValueError("extent is (x_min, y_min, x_max, y_max), got %r" % (extent,))

    def convert(callback):
        return _native.import_file(src_path, dst_path, fmt, code_width, _optional_text(coord_sys),
                                   _optional_text(header_label), _optional_text(value_label),
                                   None if nodata is None else float(nodata),
                                   0 if band is None else int(band), columns, rows, box,
                                   byte_order == "big", threads, callback)
    _run(convert, "importing " + os.fsdecode(src_path), progress, os.fsdecode(src_path))


def _is_xarray(data):
    module = type(data).__module__ or ""
    return module.startswith("xarray.")


def _data_array(data, variable):
    """The DataArray to export from an xarray Dataset (its one data variable, or `variable`)."""
    if not hasattr(data, "data_vars"):
        if variable is not None:
            raise ValueError("variable= goes with a Dataset")
        return data
    names = list(data.data_vars)
    if variable is None:
        if len(names) != 1:
            raise ValueError("the Dataset holds %d data variables (%s): name one with variable="
                             % (len(names), ", ".join(map(str, names))))
        variable = names[0]
    return data[variable]


def export(grid_or_path: Any, dst: PathLike, *, format: str = "auto", nodata: Optional[float] = None,
           compress: str = "deflate", epsg: Optional[int] = None,
           overview_resampling: Optional[str] = None, codes: "int | str" = "auto",
           variable: Optional[str] = None, threads: Optional[int] = None,
           progress: ProgressArg = None) -> None:
    """Export a grid to `dst`, as ``qgrid export`` does.

    grid_or_path: a grid file's path, an open Grid (its file is exported), or an xarray
    DataArray or Dataset (one data variable, or `variable`) with "y" and "x" cell-centre
    coordinates, which is written to a grid first (with `codes`, as qorlex3.write does) and
    exported from it, so a GeoTIFF holds what a grid of it would give back.
    format: "auto" (by dst's name: .asc ASCII, .tif or .tiff GeoTIFF), "ascii", "gtiff" or
    "cog" (cloud-optimised, with overviews). nodata: the null marker written (default -9999,
    or below the grid's values when a cell holds it). compress: "deflate", "lzw" or "none"
    (GeoTIFF). epsg: an EPSG code written as the projected (4000 to 4999: geographic)
    system. overview_resampling: "average" or "nearest" (COG). threads and progress as for
    import_file.

    Runs without the GIL; failures, cancelling and notes as for import_file.
    """
    dst_path = os.fsencode(dst)
    fmt = _choice(format, _native.FORMATS, "format")
    if fmt == _native.FORMATS["raw"]:
        raise ValueError("format 'raw' is for import")
    compression = _choice(compress, _native.COMPRESSIONS, "compress")
    resampling = _choice("default" if overview_resampling is None else overview_resampling,
                         _native.RESAMPLINGS, "overview_resampling")
    if _is_xarray(grid_or_path):
        array = _data_array(grid_or_path, variable)
        with tempfile.TemporaryDirectory(prefix="qorlex3-export-") as folder:
            grd = os.path.join(folder, "data.grd")
            write(grd, array, codes=codes)
            _export_path(os.fsencode(grd), dst_path, fmt, nodata, compression, epsg, resampling,
                         threads, progress, "exporting the DataArray")
        return
    if variable is not None:
        raise ValueError("variable= goes with an xarray Dataset")
    src = grid_or_path.path if isinstance(grid_or_path, Grid) else grid_or_path
    src_path = os.fsencode(src)
    _export_path(src_path, dst_path, fmt, nodata, compression, epsg, resampling, threads, progress,
                 "exporting " + os.fsdecode(src_path))


def _export_path(src_path, dst_path, fmt, nodata, compression, epsg, resampling, threads,
                 progress, label):
    def convert(callback):
        return _native.export_file(src_path, dst_path, fmt, None if nodata is None else float(nodata),
                                   compression, 0 if epsg is None else int(epsg), resampling,
                                   threads, callback)
    _run(convert, label, progress, os.fsdecode(src_path))
