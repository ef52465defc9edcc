"""The xarray backend: the dataset, lazy selections that read only what they need, dask
chunks in other processes, and writing a result back."""
import os
import pickle
import struct

import numpy as np
import pytest
import xarray as xr

import qorlex3
from conftest import class_table, header, surface


@pytest.fixture(scope="module")
def dem(tmp_path_factory):
    path = str(tmp_path_factory.mktemp("xr") / "dem.grd")
    qorlex3.write(path, surface(300, 200), extent=(1000.0, 5000.0, 2990.0, 7990.0),
                  coord_sys='coordsys nonearth units "m" bounds ( 0, 0 ) ( 10000, 10000 )',
                  value_label="height (m)")
    return path


def test_dataset_of_a_continuous_grid(dem):
    with qorlex3.open(dem) as grid:
        whole = grid.read()
        coord_sys = grid.coord_sys
    ds = xr.open_dataset(dem, engine="qorlex3")
    z = ds["z"]
    assert z.dims == ("y", "x") and z.shape == (300, 200) and z.dtype == np.float32
    assert np.array_equal(ds.x.values, np.linspace(1000, 2990, 200))
    assert np.array_equal(ds.y.values, np.linspace(7990, 5000, 300))  # the top row first
    assert z.attrs["coord_sys"] == coord_sys and z.attrs["value_label"] == "height (m)"
    assert (z.attrs["unit_name"], z.attrs["unit_code"], ds.x.attrs["units"]) == ("m", 7, "m")
    assert (z.attrs["units"], z.attrs["long_name"]) == ("m", "height (m)")
    assert np.array_equal(z.values, whole, equal_nan=True)
    assert np.isnan(z.values).any()
    da = xr.open_dataarray(dem, engine="qorlex3")  # one variable
    assert np.array_equal(da.sel(x=1500.0, y=7000.0).values, whole[99, 50])
    # Found without naming the engine too: the entry point of the distribution metadata.
    assert "qorlex3" in xr.backends.list_engines()


def test_dataset_of_a_classified_grid(make_file):
    path = make_file("c.grc", header(3, 2, kind="8"), struct.pack("<6H", 0, 3, 5, 7, 12, 13),
                     class_table([(3, "rock"), (7, "sand"), (12, "water")]))
    ds = xr.open_dataset(path, engine="qorlex3")
    orders = ds["class_order"]
    assert orders.dtype == np.uint16 and orders.values.tolist() == [[0, 1, 0], [2, 3, 0]]
    assert orders.attrs["null_value"] == 0 and orders.attrs["class_labels"] == ["rock", "sand", "water"]


SELECTIONS = [
    ("window", dict(y=slice(10, 60), x=slice(5, 25))),
    ("one cell", dict(y=299, x=-1)),
    ("steps", dict(y=slice(3, 290, 7), x=slice(None, None, 13))),
    ("reversed", dict(y=slice(None, None, -1), x=slice(150, 40, -3))),
    ("lists", dict(y=[250, 3, 3, 120], x=[7, 199, 0])),
    ("a row", dict(y=42)),
    ("points", dict(y=xr.DataArray([5, 0, 299], dims="p"), x=xr.DataArray([1, 198, 20], dims="p"))),
    ("points and a reversed slice", dict(y=xr.DataArray([[5, 7], [0, 299]], dims=("p", "q")),
                                         x=slice(180, 3, -4))),
]


@pytest.mark.parametrize("selection", [s[1] for s in SELECTIONS], ids=[s[0] for s in SELECTIONS])
def test_selections_equal_numpy_indexing(dem, selection):
    with qorlex3.open(dem) as grid:
        whole = xr.DataArray(grid.read(), dims=("y", "x"))
    ds = xr.open_dataset(dem, engine="qorlex3")
    assert np.array_equal(ds["z"].isel(**selection).values, whole.isel(**selection).values,
                          equal_nan=True)


def bytes_read():
    """Bytes this process has had read() hand it so far (page cache or disk)."""
    with open("/proc/self/io") as f:
        return int(next(line for line in f if line.startswith("rchar:")).split()[1])


def test_a_selection_reads_only_what_it_needs(tmp_path):
    path = str(tmp_path / "big.grd")
    qorlex3.write(path, surface(2000, 3000), extent=(0, 0, 2999, 1999))
    size = os.path.getsize(path)
    with qorlex3.open(path) as grid:
        whole = xr.DataArray(grid.read(), dims=("y", "x"))
    z = xr.open_dataset(path, engine="qorlex3")["z"]
    cases = [  # selection, cells it needs
        (dict(y=slice(1000, 1050), x=slice(2000, 2100)), 50 * 100),
        (dict(y=[5, 1900], x=slice(0, 10)), 2 * 10),
        (dict(y=slice(0, 2000, 500), x=7), 4 * 1),
        (dict(y=xr.DataArray([3, 1500], dims="p"), x=xr.DataArray([10, 12], dims="p")), 1498 * 3),
    ]
    for selection, cells in cases:
        before = bytes_read()
        got = z.isel(**selection).values
        used = bytes_read() - before
        assert np.array_equal(got, whole.isel(**selection).values, equal_nan=True)
        # The cells, the header and the open's own look at the file; never the whole file.
        assert used <= cells * 2 + 64 * 1024, (selection, used)
        assert used < size / 50


@pytest.fixture(scope="module")
def cluster():
    distributed = pytest.importorskip("distributed")
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                  dashboard_address=None, silence_logs=50) as c:
        with distributed.Client(c) as client:
            yield client


def test_chunks_compute_in_worker_processes(dem, cluster):
    with qorlex3.open(dem) as grid:
        whole = grid.read()
    ds = xr.open_dataset(dem, engine="qorlex3", chunks={"y": 64, "x": 50})
    z = ds["z"]
    assert z.chunks == ((64, 64, 64, 64, 44), (50, 50, 50, 50))
    assert len(pickle.dumps(z.data.__dask_graph__())) < 100_000  # tasks carry paths, not cells
    stats = cluster.compute([z.mean(dtype=np.float64), z.min(), z.max(), z.count()], sync=True)
    pids = cluster.run(os.getpid)
    assert os.getpid() not in pids.values()
    assert np.isclose(stats[0], np.nanmean(whole, dtype=np.float64), rtol=1e-12)
    assert stats[1:] == [np.nanmin(whole), np.nanmax(whole), np.count_nonzero(~np.isnan(whole))]


def test_a_lazy_result_is_written_back_chunk_by_chunk(dem, tmp_path, cluster):
    ds = xr.open_dataset(dem, engine="qorlex3", chunks={"y": 64})
    with xr.set_options(keep_attrs=True):
        doubled = ds["z"] * 2
    out = str(tmp_path / "doubled.grd")
    qorlex3.write(out, doubled)  # extent from the coordinates, coord_sys from the attributes
    with qorlex3.open(dem) as a, qorlex3.open(out) as b:
        assert (b.extent, b.coord_sys, b.value_label) == (a.extent, a.coord_sys, a.value_label)
        want, got = a.read() * 2, b.read()
        step = (b.z_range[1] - b.z_range[0]) / 65534
    assert np.array_equal(np.isnan(got), np.isnan(want))
    assert np.nanmax(np.abs(got - want)) <= step


def test_preferred_chunks_are_bands_of_whole_rows(tmp_path):
    from qorlex3.xarray_backend import preferred_band_rows
    # rows, columns, bytes per value: rows per band (a power of two, 1 to 32 MiB, about a
    # sixteenth of the grid), or every row when one band holds the grid.
    cases = [((20000, 20000, 4), 256), ((8000, 8000, 4), 256), ((65535, 65535, 4), 128),
             ((300, 200, 4), 300), ((4000, 1000, 2), 1024), ((65535, 200, 4), 2048),
             ((65535, 2, 4), 65535),
             ((721, 1440, 4), 256)]  # a quarter-degree global grid: not 128 rows, 0.7 MiB
    for (rows, columns, size), band in cases:
        assert preferred_band_rows(rows, columns, size) == band, (rows, columns, size)
    path = str(tmp_path / "tall.grd")
    qorlex3.write(path, surface(4000, 300, nulls=False), extent=(0, 0, 299, 3999))
    z = xr.open_dataset(path, engine="qorlex3", chunks={})["z"]
    band = preferred_band_rows(4000, 300, 4)
    assert z.chunks == ((band,) * (4000 // band) + ((4000 % band,) if 4000 % band else ()), (300,))
    with qorlex3.open(path) as grid:
        assert float(z.mean()) == pytest.approx(float(np.mean(grid.read(), dtype=np.float64)), rel=1e-6)


def test_a_dataset_never_mixes_its_description_with_another_files_cells(tmp_path):
    """After another file is put at the path, the open dataset keeps reading the file its
    attributes and coordinates describe; where it must open the path again (a pickled array
    in another process, or after close()) it refuses the other file, even of the same shape."""
    path = str(tmp_path / "g.grd")
    qorlex3.write(path, surface(40, 30), extent=(0, 0, 29, 39))
    with qorlex3.open(path) as grid:
        whole = grid.read()
    for values, extent in [(surface(40, 30, seed=3), (0, 0, 29, 39)),
                           (surface(20, 10), (0, 0, 9, 19))]:
        ds = xr.open_dataset(path, engine="qorlex3")
        lazy = xr.open_dataset(path, engine="qorlex3", chunks={"y": 8})["z"]
        elsewhere = pickle.dumps(lazy)  # as a task goes to a worker process
        closed = xr.open_dataset(path, engine="qorlex3")
        closed.close()
        qorlex3.write(path, values, extent=extent)
        assert np.array_equal(ds["z"].values, whole, equal_nan=True)
        assert np.array_equal(ds["z"].isel(y=[1, 3], x=[2, 0]).values, whole[[1, 3]][:, [2, 0]],
                              equal_nan=True)
        mean = lazy.mean().compute(scheduler="threads")  # in this process: its open grid
        assert float(mean) == pytest.approx(float(np.nanmean(whole)), rel=1e-6)
        with pytest.raises(qorlex3.GridChangedError, match="no longer the file"):
            pickle.loads(elsewhere).mean().compute()
        with pytest.raises(qorlex3.GridChangedError):
            closed["z"][:5].values
        ds.close()
        lazy.close()
        qorlex3.write(path, whole, extent=(0, 0, 29, 39))  # the next round starts afresh
        with qorlex3.open(path) as grid:
            whole = grid.read()
