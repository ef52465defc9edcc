"""Writing grids: the same files as qgrid's import, the values back within a code step, the
checks of bad input, and the old pair kept through every failure."""
import os
import stat

import numpy as np
import pytest
import xarray as xr

import qorlex3
from conftest import surface

EXTENT = (500.0, 4000.0, 1020.0, 4360.0)  # 53 columns and 37 rows of 10


def listing(folder):
    """Every file in the folder (hidden ones too) with its bytes."""
    return {name: open(os.path.join(folder, name), "rb").read() for name in sorted(os.listdir(folder))}


def test_the_table_names_the_final_grid(tmp_path):
    qorlex3.write(str(tmp_path / "dem.grd"), surface(37, 53), extent=EXTENT)
    assert b'  File "dem.grd"\r\n' in (tmp_path / "dem.tab").read_bytes()


@pytest.mark.parametrize("codes", [2, 4])
def test_same_files_as_qgrid_import_and_values_within_a_step(tmp_path, qgrid, codes):
    values = surface(37, 53)
    ours, theirs = tmp_path / "ours", tmp_path / "theirs"
    ours.mkdir()
    theirs.mkdir()
    labels = dict(header_label="survey 7", value_label="height (m)")
    qorlex3.write(str(ours / "dem.grd"), values, extent=EXTENT, codes=codes, **labels)
    qgrid.import_raw(values, str(theirs / "dem.grd"), EXTENT, codes=codes,
                     extra=("--header-label", "survey 7", "--value-label", "height (m)"))
    assert listing(ours) == listing(theirs)  # the pair, byte for byte, and nothing else

    with qorlex3.open(ours / "dem.grd") as grid:
        back = grid.read()
        assert grid.extent == EXTENT and (grid.header_label, grid.value_label) == ("survey 7", "height (m)")
        step = (grid.z_range[1] - grid.z_range[0]) / (65534 if codes == 2 else 4294967294)
    assert np.array_equal(np.isnan(back), np.isnan(values))
    valid = ~np.isnan(values)
    tolerance = step if codes == 2 else np.spacing(np.abs(values[valid]).max())
    assert np.abs(back[valid] - values[valid]).max() <= tolerance


@pytest.mark.parametrize("low, high, width", [(-430, 4810, 2), (-32768, 32767, 4)])
def test_auto_codes_give_whole_numbers_back_exactly_as_qgrid_import_does(tmp_path, qgrid, low,
                                                                         high, width):
    values = np.random.default_rng(5).integers(low, high + 1, size=(37, 53)).astype(np.int16)
    values[0, :2] = (low, high)
    ours, theirs = tmp_path / "ours", tmp_path / "theirs"
    ours.mkdir()
    theirs.mkdir()
    qorlex3.write(str(ours / "dem.grd"), values, extent=EXTENT)  # codes="auto"
    qgrid.import_raw(values.astype(np.float32), str(theirs / "dem.grd"), EXTENT, codes="auto")
    assert listing(ours) == listing(theirs)
    with qorlex3.open(ours / "dem.grd") as grid:
        assert np.array_equal(grid.read(), values)
    assert (ours / "dem.grd").stat().st_size == 1024 + width * values.size + 4


def test_whole_numbers_too_far_apart_for_exact_codes_warn(tmp_path):
    values = np.full((3, 4), 5.0, dtype=np.float32)
    values[0, 0], values[2, 3] = -3e9, 3e9
    with pytest.warns(qorlex3.CodesWarning, match="codes=2"):
        qorlex3.write(str(tmp_path / "wide.grd"), values, extent=(0, 0, 3, 2))
    assert (tmp_path / "wide.grd").stat().st_size == 1024 + 4 * values.size + 4


def test_inputs_masks_dtypes_and_data_arrays(tmp_path):
    values = surface(37, 53, nulls=False).astype(np.float64)
    mask = np.zeros(values.shape, dtype=bool)
    mask[3, 4] = mask[36, 52] = True
    path = str(tmp_path / "m.grd")

    def back():
        with qorlex3.open(path) as grid:
            return grid.read(), grid.extent, grid.coord_sys

    qorlex3.write(path, np.ma.masked_array(values, mask), extent=EXTENT)
    got, _, _ = back()
    assert np.array_equal(np.isnan(got), mask)

    ints = np.arange(37 * 53, dtype=np.int32).reshape(37, 53)
    qorlex3.write(path, ints[:, ::-1], extent=EXTENT)  # any strides and number type
    assert np.abs(back()[0] - ints[:, ::-1]).max() <= (37 * 53 - 1) / 65534

    # A DataArray: extent from its coordinates; rows put top first whichever way y runs.
    x = np.linspace(EXTENT[0], EXTENT[2], 53)
    y = np.linspace(EXTENT[3], EXTENT[1], 37)
    down = xr.DataArray(values, dims=("y", "x"), coords={"y": y, "x": x},
                        attrs={"coord_sys": 'coordsys nonearth units "ft" bounds ( 0, 0 ) ( 9000, 9000 )'})
    for array in (down, down.isel(y=slice(None, None, -1))):
        qorlex3.write(path, array)
        got, extent, coord_sys = back()
        assert extent == EXTENT and coord_sys == down.attrs["coord_sys"]
        assert np.abs(got - values).max() <= (values.max() - values.min()) / 65534


def test_bad_input_is_refused_before_any_file_is_made(tmp_path):
    good = surface(37, 53, nulls=False)
    x = np.linspace(0, 52, 53)
    uneven = xr.DataArray(good, dims=("y", "x"), coords={"y": np.arange(37.0)[::-1], "x": x ** 1.01})
    cases = [
        ("3-D values", dict(values=good[None]), "2-D"),
        ("one row", dict(values=good[:1]), "2 to 65535 rows"),
        ("too many columns", dict(values=np.zeros((2, 65536), np.float32), extent=(0, 0, 65535, 1)),
         "65535 columns"),
        ("text values", dict(values=np.full((2, 2), "a")), "numbers"),
        ("no extent", dict(extent=None), "extent"),
        ("reversed extent", dict(extent=(1020, 4000, 500, 4360)), "reversed"),
        ("unequal spacing", dict(extent=(500, 4000, 1020, 4400)), "spacing"),
        ("unequal coordinates", dict(values=uneven, extent=None), "equally spaced"),
        ("codes", dict(codes=3), "codes"),
        ("coordinate system", dict(coord_sys="EPSG:4326"), "coord_sys 'EPSG:4326' is refused: it is not understood"),
        ("non-earth without bounds", dict(coord_sys='coordsys nonearth units "m"'), "needs its bounds clause"),
        ("zero in the path", dict(path="d\0em.grd"), "zero character"),
        ("long label", dict(value_label="x" * 32), "value_label"),
        ("not .grd", dict(path="dem.grc"), ".grd"),
        ("infinite value", dict(values=np.where(np.arange(53) == 9, np.inf, good)), "row 0, column 9"),
        ("value read as null", dict(values=np.where(good > 390, -1e37, good)), "null"),
        ("beyond single precision", dict(values=np.full((37, 53), 1e39)), "row 0, column 0"),
    ]
    (tmp_path / "dem.grd").write_bytes(b"old grid")
    (tmp_path / "dem.tab").write_bytes(b"old table")
    before = listing(tmp_path)
    for what, change, message in cases:
        args = dict(path="dem.grd", values=good, extent=EXTENT)
        args.update(change)
        path = str(tmp_path / args.pop("path"))
        with pytest.raises(ValueError, match=message):
            qorlex3.write(path, **args)
        assert listing(tmp_path) == before, what
    dataset = xr.Dataset({"z": (("y", "x"), good), "w": (("y", "x"), good)},
                         coords={"y": np.arange(37.0)[::-1], "x": np.arange(53.0)})
    with pytest.raises(TypeError, match="not a Dataset.*'z', 'w'.*dataset\\[name\\]"):
        qorlex3.write(str(tmp_path / "dem.grd"), dataset)
    assert listing(tmp_path) == before


class Boom(Exception):
    pass


def failing_after(rows_ok, error):
    """A dask array of 37 x 53 values whose chunk of rows starting at `rows_ok` raises."""
    da = pytest.importorskip("dask.array")
    good = surface(37, 53)

    def chunk(block, block_info=None):
        if block_info[None]["array-location"][0][0] >= rows_ok:
            raise error
        return block

    return da.from_array(good, chunks=(10, 53)).map_blocks(chunk, dtype=np.float32)


@pytest.mark.parametrize("error", [Boom("computing failed"), KeyboardInterrupt(),
                                   ValueError("lazy bad value")], ids=["exception", "interrupt", "value"])
def test_a_failure_midway_keeps_the_old_pair(tmp_path, error):
    path = str(tmp_path / "dem.grd")
    qorlex3.write(path, surface(37, 53), extent=EXTENT)
    before = listing(tmp_path)
    with pytest.raises(type(error)):
        qorlex3.write(path, failing_after(20, error), extent=EXTENT)
    assert listing(tmp_path) == before


def test_a_lazy_array_is_computed_a_band_of_chunks_at_a_time(tmp_path):
    da = pytest.importorskip("dask.array")
    dask = pytest.importorskip("dask")
    values = surface(37, 53)
    computed = []

    def chunk(block, block_info=None):
        rows, cols = block_info[None]["array-location"]
        computed.append((tuple(rows), tuple(cols)))
        return block

    lazy = da.from_array(values, chunks=(10, 20)).map_blocks(chunk, dtype=np.float32)
    with dask.config.set(scheduler="synchronous"):
        qorlex3.write(str(tmp_path / "d.grd"), lazy, extent=EXTENT)
    # Each chunk once (no pass to check first), band after band of rows.
    assert sorted(computed) == sorted(set(computed)) and len(computed) == 4 * 3
    assert [rows for rows, _ in computed] == sorted(rows for rows, _ in computed)
    with qorlex3.open(tmp_path / "d.grd") as grid:
        assert np.array_equal(np.isnan(grid.read()), np.isnan(values))


def test_a_lazy_value_that_cannot_be_stored_is_named(tmp_path):
    da = pytest.importorskip("dask.array")
    values = surface(37, 53, nulls=False)
    values[25, 7] = np.inf
    with pytest.raises(ValueError, match="row 25, column 7"):
        qorlex3.write(str(tmp_path / "d.grd"), da.from_array(values, chunks=(10, 53)), extent=EXTENT)
    assert os.listdir(tmp_path) == []


def test_writing_goes_through_the_librarys_safe_output(tmp_path):
    """The promises of the one safe output hold for Python's writes too: a folder that only
    looks like a temporary one is left alone, a link is kept, a replaced file keeps its mode,
    and a special file is refused and left as it is."""
    real = tmp_path / "real"
    real.mkdir()
    look_alike = real / ".qorlex3-dead01"
    look_alike.mkdir()
    (look_alike / "dem.grd").write_bytes(b"a person's file")
    qorlex3.write(str(real / "dem.grd"), surface(37, 53), extent=EXTENT)
    os.chmod(real / "dem.grd", 0o600)
    os.symlink("real/dem.grd", tmp_path / "link.grd")
    qorlex3.write(str(tmp_path / "link.grd"), surface(37, 53) + 1, extent=EXTENT)
    assert os.path.islink(tmp_path / "link.grd")
    assert os.stat(real / "dem.grd").st_mode & 0o777 == 0o600
    with qorlex3.open(real / "dem.grd") as grid:
        assert grid.z_range[1] > float(np.nanmax(surface(37, 53))) + 0.5
    assert sorted(os.listdir(tmp_path)) == ["link.grd", "real"]
    assert sorted(os.listdir(real)) == [".qorlex3-dead01", "dem.grd", "dem.tab"]
    assert (look_alike / "dem.grd").read_bytes() == b"a person's file"

    os.mkfifo(tmp_path / "pipe.grd")
    with pytest.raises(OSError, match="not a regular file"):
        qorlex3.write(str(tmp_path / "pipe.grd"), surface(37, 53), extent=EXTENT)
    assert stat.S_ISFIFO(os.stat(tmp_path / "pipe.grd").st_mode)
    assert sorted(os.listdir(tmp_path)) == ["link.grd", "pipe.grd", "real"]


def test_outputs_that_cannot_be_made_say_why(tmp_path):
    with pytest.raises(FileNotFoundError, match="folder does not exist"):
        qorlex3.write(str(tmp_path / "none" / "d.grd"), surface(37, 53), extent=EXTENT)
    (tmp_path / "d.grd").mkdir()
    with pytest.raises(IsADirectoryError):
        qorlex3.write(str(tmp_path / "d.grd"), surface(37, 53), extent=EXTENT)
    assert os.listdir(tmp_path) == ["d.grd"] and os.listdir(tmp_path / "d.grd") == []


def test_an_unwritable_folder_says_so_and_changes_nothing(tmp_path):
    if os.geteuid() == 0:
        pytest.skip("root writes into read-only folders")
    os.chmod(tmp_path, 0o500)
    try:
        with pytest.raises(PermissionError):
            qorlex3.write(str(tmp_path / "d.grd"), surface(37, 53), extent=EXTENT)
        assert os.listdir(tmp_path) == []
    finally:
        os.chmod(tmp_path, 0o700)


def test_a_write_waiting_for_another_programs_lock_lets_python_run(tmp_path):
    """While the folder's lock is another program's, the write waits without holding the
    interpreter: other threads run, and the write finishes once the lock is let go."""
    import subprocess
    import sys
    import threading
    import time

    holder = subprocess.Popen(
        [sys.executable, "-c",
         "import fcntl, os, sys, time\n"
         "fd = os.open(sys.argv[1], os.O_RDONLY)\n"
         "fcntl.flock(fd, fcntl.LOCK_EX)\n"
         "print('locked', flush=True)\n"
         "sys.stdin.read()\n", str(tmp_path)],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        assert holder.stdout.readline() == "locked\n"
        done = threading.Event()
        writer = threading.Thread(
            target=lambda: (qorlex3.write(str(tmp_path / "w.grd"), surface(37, 53), extent=EXTENT),
                            done.set()))
        writer.start()
        ticks = 0
        deadline = time.monotonic() + 0.5
        while time.monotonic() < deadline:
            ticks += 1  # Python code runs while the writer waits
        assert not done.is_set()
        assert ticks > 1000
    finally:
        holder.stdin.close()
        holder.wait()
    writer.join(10)
    assert done.is_set()
    assert sorted(os.listdir(tmp_path)) == ["w.grd", "w.tab"]
