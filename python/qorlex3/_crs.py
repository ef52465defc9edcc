"""Coordinate systems for xarray: a grid's system as CF attributes (a scalar ``spatial_ref``
coordinate that the data variable's ``grid_mapping`` names, and standard names, axes and units
on x and y), and the way back from those to the grid's coordinate-system text.

EPSG codes come from the library's one translation table; the well-known text of a code comes
from pyproj. A system outside the table keeps its text and gets no code, never a guessed one.
"""
import functools
import re

from . import _native

GRID_MAPPING = "spatial_ref"

_LONGITUDE_LATITUDE = 1  # the projection type; other earth types are projections

# Unit names of the grid that CF tools know by another name.
_CF_UNITS = {"survey ft": "US_survey_foot", "nmi": "nautical_mile"}

# A value label ending in a unit between parentheses says what the values measure.
_VALUE_UNIT = re.compile(r"\(([^()]+)\)\s*$")


def _raw(text):
    return text.encode("latin-1") if isinstance(text, str) else bytes(text)


def epsg_of(coord_sys):
    """The EPSG code of a coordinate-system text, or None when the table has none."""
    code = _native.epsg_of_coord_sys(_raw(coord_sys))
    return code or None


def coord_sys_of(code):
    """The table's coordinate-system text of an EPSG code, or None."""
    text = _native.coord_sys_of_epsg(int(code))
    return text.decode("latin-1") if text else None


@functools.lru_cache(maxsize=None)
def _cf_of_code(code):
    """CF's grid-mapping attributes of a code, crs_wkt among them, from pyproj; None without
    pyproj (the code and the grid's text still travel). Kept: PROJ takes milliseconds."""
    try:
        import pyproj
    except ImportError:
        return None
    crs = pyproj.CRS.from_epsg(code)
    cf = crs.to_cf()
    cf["crs_wkt"] = cf.get("crs_wkt") or crs.to_wkt()
    return cf


def value_units(value_label):
    """The unit a value label names at its end ("height (m)" gives "m"), or None."""
    found = _VALUE_UNIT.search(value_label or "")
    return found.group(1).strip() if found else None


def spatial_ref_attrs(coord_sys, extent, cell_size):
    """The attributes of the grid-mapping coordinate and whether CF tools can place the grid
    by them (a code of the table)."""
    x_min, _, _, y_max = extent
    half = cell_size / 2
    attrs = {
        "coord_sys": coord_sys,
        "GeoTransform": " ".join(repr(float(v)) for v in
                                 (x_min - half, cell_size, 0.0, y_max + half, 0.0, -cell_size)),
    }
    code = epsg_of(coord_sys)
    if code is None:
        return attrs, False
    attrs["epsg_code"] = "EPSG:%d" % code
    cf = _cf_of_code(code)
    if cf is not None:
        attrs.update(cf)
        attrs["spatial_ref"] = cf["crs_wkt"]  # where other readers of netCDF look for it
    return attrs, True


def axis_attrs(coord_sys, unit_name):
    """The attributes of x and y: standard names by the kind of system, axes and units."""
    kind = _native.coordsys_projection(_raw(coord_sys))
    if kind == _LONGITUDE_LATITUDE:
        return ({"standard_name": "longitude", "long_name": "longitude of the cell centres",
                 "units": "degrees_east", "axis": "X"},
                {"standard_name": "latitude", "long_name": "latitude of the cell centres",
                 "units": "degrees_north", "axis": "Y"})
    unit = _CF_UNITS.get(unit_name, unit_name)
    x = {"long_name": "x of the cell centres", "axis": "X"}
    y = {"long_name": "y of the cell centres", "axis": "Y"}
    if kind > _LONGITUDE_LATITUDE:
        x["standard_name"] = "projection_x_coordinate"
        y["standard_name"] = "projection_y_coordinate"
    if unit:
        x["units"] = y["units"] = unit
    return x, y


def _attr(attrs, name):
    value = attrs.get(name)
    if value is None:
        return None
    return value.decode("latin-1") if isinstance(value, bytes) else str(value)


def coord_sys_from(array):
    """The grid's coordinate-system text that a DataArray carries in its grid-mapping
    coordinate (the one its grid_mapping names, else spatial_ref): our own text when there,
    else the table's text of the code its well-known text or code names. None when it carries
    none; ValueError when it names a system the table lacks."""
    name = (array.attrs.get("grid_mapping") or array.encoding.get("grid_mapping")
            or GRID_MAPPING)
    if name not in array.coords:
        return None
    attrs = array.coords[name].attrs
    text = _attr(attrs, "coord_sys")
    if text:
        return text
    code = None
    epsg_text = _attr(attrs, "epsg_code")
    if epsg_text and re.fullmatch(r"EPSG:\d+", epsg_text):
        code = int(epsg_text[5:])
    wkt = _attr(attrs, "crs_wkt") or _attr(attrs, "spatial_ref")
    if code is None and wkt:
        try:
            import pyproj
        except ImportError:
            raise ValueError("the coordinate %r holds a well-known text, which needs pyproj to "
                             "be read; pass coord_sys=" % name) from None
        code = pyproj.CRS.from_wkt(wkt).to_epsg()
    if code is None:
        if wkt:
            raise ValueError("the coordinate system of the coordinate %r has no EPSG code; pass "
                             "the grid's coordinate-system text as coord_sys=" % name)
        return None
    text = coord_sys_of(code)
    if text is None:
        raise ValueError("the coordinate %r names EPSG:%d, which has no coordinate system of "
                         "ours (those are 4326 and the UTM zones on WGS 84); pass the grid's "
                         "coordinate-system text as coord_sys=" % (name, code))
    return text
