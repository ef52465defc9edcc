"""Coordinate systems through xarray: the CF attributes of an opened grid, write() taking the
system from the grid-mapping coordinate after arithmetic (and refusing a DataArray without
one), and a netCDF file written by to_netcdf that CF tools place by its grid mapping."""
import netCDF4
import numpy as np
import pyproj
import pytest
import xarray as xr

import qorlex3
from conftest import surface

UTM_33N = 'coordsys earth projection 8, 104, "m", 15, 0, 0.9996, 500000, 0'
# (name, coordinate-system text, extent, EPSG code, standard name of x, unit of x)
SYSTEMS = [
    ("4326", "coordsys earth projection 1, 104", (7.0, 46.0, 7.38, 46.28), 4326, "longitude",
     "degrees_east"),
    ("UTM 33 north", UTM_33N, (500000.0, 5200000.0, 503800.0, 5202800.0), 32633,
     "projection_x_coordinate", "m"),
    ("UTM 19 south", 'coordsys earth projection 8, 104, "m", -69, 0, 0.9996, 500000, 10000000',
     (300000.0, 6200000.0, 303800.0, 6202800.0), 32719, "projection_x_coordinate", "m"),
    ("outside the table", 'coordsys earth projection 3, 104, "m", 10, 52, 35, 65, 4321000, 3210000',
     (4000000.0, 3000000.0, 4003800.0, 3002800.0), None, "projection_x_coordinate", "m"),
    ("non-earth", 'coordsys nonearth units "ft" bounds ( 0, 0 ) ( 90000, 90000 )',
     (1000.0, 2000.0, 4800.0, 4800.0), None, None, "ft"),
]


@pytest.fixture(scope="module")
def grids(tmp_path_factory):
    folder = tmp_path_factory.mktemp("crs")
    made = {}
    for name, text, extent, *_ in SYSTEMS:
        path = str(folder / ("%s.grd" % name.replace(" ", "-")))
        qorlex3.write(path, surface(15, 20), extent=extent, coord_sys=text)
        made[name] = path
    return made


@pytest.mark.parametrize("name,text,extent,code,standard_name,unit", SYSTEMS)
def test_an_opened_grid_carries_its_system_as_cf_attributes(grids, name, text, extent, code,
                                                            standard_name, unit):
    ds = xr.open_dataset(grids[name], engine="qorlex3")
    ref = ds["spatial_ref"].attrs
    assert ds["spatial_ref"].ndim == 0 and "spatial_ref" in ds.coords
    assert ref["coord_sys"] == text
    cell = (extent[2] - extent[0]) / 19
    geo = [float(v) for v in ref["GeoTransform"].split()]
    assert geo == pytest.approx([extent[0] - cell / 2, cell, 0, extent[3] + cell / 2, 0, -cell],
                                rel=1e-12)
    assert (ds.x.attrs["axis"], ds.y.attrs["axis"]) == ("X", "Y")
    assert ds.x.attrs.get("standard_name") == standard_name
    assert ds.x.attrs["units"] == unit
    if standard_name == "longitude":
        assert (ds.y.attrs["standard_name"], ds.y.attrs["units"]) == ("latitude", "degrees_north")
    if code is None:
        assert "crs_wkt" not in ref and "grid_mapping" not in ds.z.attrs
    else:
        assert ds.z.attrs["grid_mapping"] == "spatial_ref"
        assert pyproj.CRS.from_wkt(ref["crs_wkt"]).to_epsg() == code
        assert pyproj.CRS.from_cf(ref).to_epsg() == code
    assert "units" not in ds.z.attrs  # the values' unit is unknown; x's is not theirs


def test_the_values_unit_comes_from_the_value_label(tmp_path):
    path = str(tmp_path / "dem.grd")
    for label, units in (("height (m)", "m"), ("depth ( ft ) ", "ft"), ("slope", None)):
        qorlex3.write(path, surface(5, 5), extent=(0, 0, 4, 4), coord_sys=UTM_33N,
                      value_label=label)
        with xr.open_dataset(path, engine="qorlex3") as ds:
            assert ds.z.attrs.get("units") == units, label


@pytest.mark.parametrize("name", [s[0] for s in SYSTEMS])
def test_write_takes_the_system_from_spatial_ref_after_arithmetic(grids, tmp_path, name):
    text = dict((s[0], s[1]) for s in SYSTEMS)[name]
    ds = xr.open_dataset(grids[name], engine="qorlex3")
    feet = ds.z * 0.3048  # arithmetic drops the attributes, not the coordinate
    assert "coord_sys" not in feet.attrs
    out = str(tmp_path / "feet.grd")
    qorlex3.write(out, feet)
    with qorlex3.open(out) as grid:
        assert grid.coord_sys == text
        assert grid.extent == qorlex3.open(grids[name]).extent


def test_write_refuses_a_dataarray_without_a_system(tmp_path):
    out = str(tmp_path / "out.grd")
    coords = {"y": np.linspace(4, 0, 5), "x": np.linspace(0, 4, 5)}
    bare = xr.DataArray(surface(5, 5), dims=("y", "x"), coords=coords)

    def with_ref(**attrs):
        return bare.assign_coords(spatial_ref=((), 0, attrs))

    utm = pyproj.CRS.from_epsg(32633)
    cases = [
        ("no system", bare, "pass coord_sys="),
        ("an EPSG code outside the table", with_ref(crs_wkt=pyproj.CRS.from_epsg(3857).to_wkt()),
         "EPSG:3857, which has no coordinate system of ours"),
        ("a text without a code", with_ref(crs_wkt=pyproj.CRS.from_proj4(
            "+proj=tmerc +lon_0=15.5 +k=0.9 +x_0=0 +datum=WGS84 +units=m").to_wkt()),
         "has no EPSG code"),
    ]
    for what, array, said in cases:
        with pytest.raises(ValueError, match=said):
            qorlex3.write(out, array)
    assert not (tmp_path / "out.grd").exists()

    # Another tool's grid mapping: its well-known text or CF attributes name the code.
    for array in (with_ref(crs_wkt=utm.to_wkt()), with_ref(**utm.to_cf()),
                  bare.assign_coords(crs=((), 0, {"crs_wkt": utm.to_wkt()}))
                  .assign_attrs(grid_mapping="crs")):
        qorlex3.write(out, array)
        with qorlex3.open(out) as grid:
            assert grid.coord_sys == UTM_33N
    # coord_sys= decides, and plain arrays keep writing a non-earth grid without one.
    qorlex3.write(out, bare, coord_sys="coordsys earth projection 1, 104")
    assert qorlex3.open(out).coord_sys == "coordsys earth projection 1, 104"
    qorlex3.write(out, surface(5, 5), extent=(0, 0, 4, 4))
    assert qorlex3.open(out).coord_sys.startswith('coordsys nonearth units "m"')


@pytest.mark.parametrize("engine", ["netcdf4", "h5netcdf"])
def test_to_netcdf_gives_a_file_placed_by_its_grid_mapping(grids, tmp_path, engine):
    ds = xr.open_dataset(grids["UTM 19 south"], engine="qorlex3")
    nc = str(tmp_path / "dem.nc")
    ds.to_netcdf(nc, engine=engine)
    with netCDF4.Dataset(nc) as f:  # what CF tools read
        z = f.variables["z"]
        assert z.grid_mapping == "spatial_ref"
        mapping = f.variables[z.grid_mapping]
        assert mapping.grid_mapping_name == "transverse_mercator"
        assert pyproj.CRS.from_cf({k: mapping.getncattr(k) for k in mapping.ncattrs()}).to_epsg() \
            == 32719
        assert f.variables["x"].standard_name == "projection_x_coordinate"
        assert f.variables["y"].units == "m"
    back = xr.open_dataset(nc, decode_coords="all")
    assert np.array_equal(back.z.values, ds.z.values, equal_nan=True)
    out = str(tmp_path / "back.grd")
    qorlex3.write(out, back.z - 1)
    with qorlex3.open(out) as grid:
        assert grid.coord_sys == ds.spatial_ref.attrs["coord_sys"]
