"""Quorvane Grid files (.grd continuous, .grc classified) as numpy arrays, over libqorlex3.

    import qorlex3
    with qorlex3.open("dem.grd") as grid:
        values = grid.read()                 # float32, NaN for null cells
        block = grid.read((100, 200, 50, 50))  # (row, col, rows, cols)
    qorlex3.write("out.grd", values, extent=grid.extent)
    qorlex3.import_file("dem.tif", "dem.grd")                   # as qgrid import does
    qorlex3.export("dem.grd", "dem_cog.tif", format="cog", progress=True)

``xarray.open_dataset(path, engine="qorlex3")`` gives the grid lazily (``chunks=`` for dask).
"""
from ._convert import ConversionNote, export, import_file
from ._errors import GridChangedError, GridError, GridFileNotFoundError, GridPermissionError
from ._grid import CLASS_NULL, ColorPoint, ColorTable, GridClass, Grid, Window, open
from ._version import __version__
from ._write import CodesWarning, write

__all__ = ["CLASS_NULL", "CodesWarning", "ConversionNote", "export", "import_file", "ColorPoint", "ColorTable", "Grid", "GridChangedError",
           "GridClass", "GridError", "GridFileNotFoundError", "GridPermissionError", "Window", "open", "write",
           "__version__"]
