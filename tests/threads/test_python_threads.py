"""One grid file read from many Python threads at once: dask's threaded scheduler over the
xarray backend, and threads sharing one open grid. Every result equals a single-threaded
read of the whole grid."""
from concurrent.futures import ThreadPoolExecutor

import dask
import numpy as np
import pytest
import xarray as xr

import qorlex3

THREADS = 8


@pytest.fixture(scope="module")
def dem(tmp_path_factory):
    path = tmp_path_factory.mktemp("threads") / "dem.grd"
    rng = np.random.default_rng(16)
    values = rng.normal(500.0, 120.0, size=(300, 260)).astype(np.float32)
    values[rng.random(values.shape) < 0.02] = np.nan
    qorlex3.write(str(path), values, extent=(0.0, 0.0, 259.0, 299.0))
    with qorlex3.open(str(path)) as grid:
        whole = grid.read()
    return str(path), whole


def test_threaded_dask_computation_equals_one_read(dem):
    path, whole = dem
    ds = xr.open_dataset(path, engine="qorlex3", chunks={"y": 23, "x": 37})
    with dask.config.set(scheduler="threads", num_workers=THREADS):
        cells = ds["z"].values
        mean = float(ds["z"].astype(np.float64).mean().compute())
        valid = int(ds["z"].notnull().sum().compute())
    np.testing.assert_array_equal(cells, whole)
    assert valid == int(np.count_nonzero(~np.isnan(whole)))
    assert mean == pytest.approx(float(np.nanmean(whole.astype(np.float64))), rel=1e-12)


def test_threads_reading_one_open_grid(dem):
    path, whole = dem

    def window(i):
        row, col = (i * 37) % 250, (i * 53) % 200
        return row, col, grid.read((row, col, 50, 60))

    with qorlex3.open(path) as grid, ThreadPoolExecutor(THREADS) as pool:
        for row, col, block in pool.map(window, range(400)):
            np.testing.assert_array_equal(block, whole[row:row + 50, col:col + 60])
