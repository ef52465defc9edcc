"""One grid file read from many Python threads at once: dask's threaded scheduler over the
xarray backend, and threads sharing one open grid. Every result equals a single-threaded
read of the whole grid."""
import os
import subprocess
import sys
import tempfile
import textwrap
import threading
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
        return row, col, grid.read((row, col, 50, 60)), grid.read_cell(row + 1, col + 2)

    with qorlex3.open(path) as grid, ThreadPoolExecutor(THREADS) as pool:
        for row, col, block, cell in pool.map(window, range(400)):
            np.testing.assert_array_equal(block, whole[row:row + 50, col:col + 60])
            np.testing.assert_equal(cell, whole[row + 1, col + 2])


def test_a_close_gets_in_while_other_threads_keep_reading(dem):
    """Readers that never pause (reads, descriptions, `closed`): the close still happens, and
    every use that starts after it fails as on a closed grid."""
    path, whole = dem
    grid = qorlex3.open(path)
    ended = []
    started = threading.Barrier(THREADS + 1)

    def reader(i):
        started.wait()
        try:
            while True:
                np.testing.assert_array_equal(grid.read(), whole)
                np.testing.assert_equal(grid.read_cell(7, i), whole[7, i])
                grid._native.describe()
                if grid.closed:
                    grid.read((0, 0, 1, 1)) if i % 2 else grid.read_cell(0, 0)
                    ended.append("a use after the close did not fail")
                    return
        except ValueError as e:
            ended.append(str(e))

    threads = [threading.Thread(target=reader, args=(i,), daemon=True) for i in range(THREADS)]
    for t in threads:
        t.start()
    started.wait()
    grid.close()
    for t in threads:
        t.join(60)  # a bound for a deadlock, not a measurement
    assert grid.closed
    assert not any(t.is_alive() for t in threads)
    assert len(ended) == THREADS and all("closed" in e for e in ended)


def test_a_program_may_exit_while_daemon_threads_read():
    program = textwrap.dedent("""
        import sys, threading
        import numpy as np
        import qorlex3
        qorlex3.write(sys.argv[1], np.ones((400, 300), np.float32), extent=(0, 0, 299, 399))
        grid = qorlex3.open(sys.argv[1])
        def read():
            while True:
                grid.read()
        for _ in range(4):
            threading.Thread(target=read, daemon=True).start()
        threading.Event().wait(0.2)
    """)
    with tempfile.TemporaryDirectory() as folder:
        for run in range(3):
            done = subprocess.run([sys.executable, "-c", program, os.path.join(folder, "g.grd")],
                                  capture_output=True, text=True, timeout=120)
            assert done.returncode == 0, (run, done.returncode, done.stderr[-2000:])
