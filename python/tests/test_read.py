"""Reading grids: the description and cells against the library's C reads (through qgrid),
windows, the output array, classified orders and the error mapping."""
import copy
import errno
import multiprocessing
import os
import pickle
import resource
import struct
import threading

import numpy as np
import pytest

import qorlex3
from conftest import class_table, header, surface


def same(a, b):
    """Equal bit for bit, NaN where the other has NaN."""
    return a.shape == b.shape and a.dtype == b.dtype and np.array_equal(a, b, equal_nan=True)


@pytest.fixture(scope="module")
def imported(tmp_path_factory, qgrid):
    """A 37 x 53 grid with nulls, imported by qgrid with 2-byte codes."""
    path = str(tmp_path_factory.mktemp("imported") / "dem.grd")
    qgrid.import_raw(surface(37, 53), path, (1000.0, 2000.0, 1520.0, 2360.0),
                     extra=("--header-label", "survey 7", "--value-label", "height (m)"))
    return path


def test_description_and_cells_match_the_c_reads(imported, qgrid):
    info = qgrid.info(imported)
    with qorlex3.open(imported) as grid:
        assert grid.kind == info["kind"] == "continuous"
        assert grid.shape == (info["rows"], info["columns"]) == (37, 53)
        e = info["extents"]
        assert grid.extent == (e["xMin"], e["yMin"], e["xMax"], e["yMax"]) == (1000, 2000, 1520, 2360)
        assert grid.cell_size == info["cellSize"] == 10
        assert grid.coord_sys == info["coordSys"]
        assert grid.unit == (info["unit"]["name"], info["unit"]["code"]) == ("m", 7)
        # Single-precision numbers: qgrid prints their shortest form, Python holds them exactly.
        assert np.float32(grid.z_range).tolist() == np.float32(
            [info["zRange"]["min"], info["zRange"]["max"]]).tolist()
        assert (grid.header_label, grid.value_label) == ("survey 7", "height (m)")
        assert grid.classes is None
        table = grid.color_table
        assert table.source == info["colorTable"]["source"] == "default"
        assert [(np.float32(p.value), p.red, p.green, p.blue) for p in table.points] == [
            (np.float32(p["value"]), p["red"], p["green"], p["blue"])
            for p in info["colorTable"]["points"]]

        whole = grid.read()
        assert whole.dtype == np.float32 and whole.flags.c_contiguous
        assert same(whole, qgrid.cells(imported, 0, 0, 37, 53))
        assert np.array_equal(np.isnan(whole), np.isnan(surface(37, 53)))  # the nulls exactly


def cells_one_by_one(grid):
    rows, cols = grid.shape
    return [[grid.read_cell(r, c) for c in range(cols)] for r in range(rows)]


def test_single_cells_are_what_read_gives(imported, make_file, monkeypatch):
    g32 = make_file("b.grd", header(2, 2, data_type=1, z=(-100.0, 100.0)),
                    struct.pack("<4I", 1, 2, 4294967295, 0))
    for path in (imported, g32):
        with qorlex3.open(path) as grid:
            with monkeypatch.context() as m:  # a cell inside the grid needs no window or array
                m.setattr(grid, "read", None)
                cells = cells_one_by_one(grid)
            assert all(type(v) is float for row in cells for v in row)
            whole = grid.read()
            assert same(np.array(cells, dtype=np.float32), whole) and np.isnan(whole).any()
            assert grid.read_cell(np.int64(0), np.uint16(1)) == cells[0][1] == whole[0, 1]


def test_codes_decode_as_the_library_defines(make_file):
    """2-byte codes over 0..65534 (step 1) and 4-byte codes over -100..100."""
    g16 = make_file("a.grd", header(2, 2, z=(0.0, 65534.0)), struct.pack("<4H", 1, 2, 65535, 0))
    with qorlex3.open(g16) as grid:
        assert same(grid.read(), np.array([[0, 1], [65534, np.nan]], dtype=np.float32))
    g32 = make_file("b.grd", header(2, 2, data_type=1, z=(-100.0, 100.0)),
                    struct.pack("<4I", 1, 2, 4294967295, 0))
    step = np.float32(200.0 / 4294967296.0)
    expected = [-100.0, np.float32(1.0 * np.float64(step) - 100.0),
                np.float32(4294967294.0 * np.float64(step) - 100.0), np.nan]
    with qorlex3.open(g32) as grid:
        assert same(grid.read(), np.array(expected, dtype=np.float32).reshape(2, 2))


WINDOWS = [
    ("whole grid", None, None),
    ("first row", (0, 0, 1, 53), None),
    ("last column", (0, 52, 37, 1), None),
    ("one cell, last row and column", (36, 52, 1, 1), None),
    ("inside", (5, 7, 11, 13), None),
    ("no rows at the far edge", (37, 0, 0, 53), None),
    ("no columns", (3, 53, 4, 0), None),
    ("one row beyond", (30, 0, 8, 53), ValueError),
    ("one column beyond", (0, 50, 1, 4), ValueError),
    ("starts beyond", (38, 0, 0, 1), ValueError),
    ("negative", (-1, 0, 1, 1), ValueError),
    ("three numbers", (0, 0, 1), ValueError),
]


@pytest.mark.parametrize("window, error", [w[1:] for w in WINDOWS], ids=[w[0] for w in WINDOWS])
def test_windows(imported, window, error):
    with qorlex3.open(imported) as grid:
        whole = grid.read()
        if error:
            with pytest.raises(error, match="window"):
                grid.read(window)
            return
        r, c, nr, nc = window or (0, 0, 37, 53)
        assert same(grid.read(window), whole[r:r + nr, c:c + nc])


def test_out_is_filled_in_place_and_checked(imported):
    with qorlex3.open(imported) as grid:
        whole = grid.read()
        # A window into a larger array: its rows are contiguous, further apart than the window.
        big = np.full((10, 20), 7.0, dtype=np.float32)
        view = big[2:6, 3:8]
        assert grid.read((4, 9, 4, 5), out=view) is view
        assert same(view, whole[4:8, 9:14])
        outside = np.ones_like(big, dtype=bool)
        outside[2:6, 3:8] = False
        assert np.all(big[outside] == 7.0)

        wrong = [
            (np.empty((4, 5), dtype=np.float64), "dtype"),
            (np.empty((5, 4), dtype=np.float32), "shape"),
            (np.empty((4, 10), dtype=np.float32)[:, ::2], "contiguous"),
            (np.empty((4, 5), dtype=np.float32, order="F"), "contiguous"),
        ]
        readonly = np.empty((4, 5), dtype=np.float32)
        readonly.flags.writeable = False
        wrong.append((readonly, "read-only"))
        for out, what in wrong:
            with pytest.raises(ValueError, match=what):
                grid.read((4, 9, 4, 5), out=out)
        with pytest.raises(TypeError):
            grid.read((4, 9, 4, 5), out=[[0.0] * 5] * 4)


@pytest.mark.parametrize("data_type", [0, 2, 16, 18])
def test_classified_reads_give_class_orders(make_file, data_type):
    """Classes stored with codes 3, 7 and 12: codes 0, 3, 5, 7, 12, 13 read as orders
    0, 1, 0, 2, 3, 0; the same for 1-byte cells and for classes carrying 8-byte values."""
    with_values = bool(data_type & 0x10)
    extras = [struct.pack("<d", v) for v in (1.5, 2.5, 3.5)] if with_values else ["rock", "", "wet sand"]
    records = list(zip((3, 7, 12), extras))
    codes = [0, 3, 5, 7, 12, 13]
    cells = bytes(codes) if data_type & 0x2 else struct.pack("<6H", *codes)
    path = make_file("c.grc", header(3, 2, kind="8", data_type=data_type), cells,
                     class_table(records, with_values))
    with qorlex3.open(path) as grid:
        assert grid.kind == "classified" and grid.z_range is None and grid.color_table is None
        values = grid.read()
        assert values.dtype == np.uint16
        assert values.tolist() == [[0, 1, 0], [2, 3, 0]]
        assert qorlex3.CLASS_NULL == 0
        assert [(c.code, c.order) for c in grid.classes] == [(3, 1), (7, 2), (12, 3)]
        if with_values:
            assert [c.value for c in grid.classes] == extras
            assert all(c.label is None for c in grid.classes)
        else:
            assert [c.label for c in grid.classes] == extras
        assert all(c.attributes == bytes([1, 2, 3, 4, 5]) for c in grid.classes)
        assert grid.read((1, 1, 1, 2)).tolist() == [[3, 0]]
        cells = cells_one_by_one(grid)
        assert cells == [[0, 1, 0], [2, 3, 0]] and all(type(v) is int for row in cells for v in row)
        with pytest.raises(ValueError, match="uint16"):
            grid.read(out=np.empty((2, 3), dtype=np.float32))


def test_colour_table_from_the_file_or_none(make_file):
    points = [(0.0, 0, 0, 0), (50.0, 10, 20, 30), (100.0, 255, 255, 255)]
    with qorlex3.open(make_file("t.grd", header(2, 2, inflections=points),
                                struct.pack("<4H", 1, 2, 3, 4))) as grid:
        assert grid.color_table == qorlex3.ColorTable("file", tuple(qorlex3.ColorPoint(*p) for p in points))
    with qorlex3.open(make_file("n.grd", header(2, 2), bytes(8))) as grid:
        assert grid.color_table == ("none", ())


def test_errors(tmp_path, make_file):
    missing = str(tmp_path / "missing.grd")
    with pytest.raises(FileNotFoundError) as caught:
        qorlex3.open(missing)
    e = caught.value
    assert isinstance(e, qorlex3.GridError) and isinstance(e, OSError)
    assert (e.status, e.status_name, e.errno, e.filename) == (258, "GRX_ERR_OPEN_FILE", errno.ENOENT, missing)
    assert "cannot be opened" in e.reason and "missing.grd" in str(e) and "258" in str(e)
    again = pickle.loads(pickle.dumps(e))  # errors cross process boundaries under dask
    assert type(again) is type(e) and (again.status, str(again)) == (258, str(e))

    not_grid = make_file("x.grd", header(2, 2, kind="2"), bytes(8))
    with pytest.raises(qorlex3.GridError) as caught:
        qorlex3.open(not_grid)
    assert not isinstance(caught.value, FileNotFoundError)
    assert (caught.value.status, caught.value.status_name) == (260, "GRX_ERR_NOT_GRID")

    with pytest.raises(ValueError, match="zero character"):
        qorlex3.open(str(tmp_path / "x.grd\0.grd"))  # not the shorter name
    with qorlex3.open(make_file("s.grd", header(2, 2), bytes(8))) as grid:
        for window in [(0.0, 0, 1, 1), (0, 0, 1.5, 1), ("0", 0, 1, 1), 7]:
            with pytest.raises(TypeError, match="window"):  # never cut to an integer
                grid.read(window)
        assert grid.read((np.int64(1), 0, 1, np.uint16(2))).shape == (1, 2)
        # A single cell outside the grid or not given by integers: read()'s error, word for word.
        for row, col in [(-1, 0), (0, -1), (2, 0), (0, 2), (2**70, 0), (0, -2**70), (0.0, 0),
                         (0, 1.5), ("0", 0), (None, 0)]:
            with pytest.raises((ValueError, TypeError)) as by_read:
                grid.read((row, col, 1, 1))
            with pytest.raises(type(by_read.value), match="window") as by_cell:
                grid.read_cell(row, col)
            assert str(by_cell.value) == str(by_read.value), (row, col)


def test_fifos_devices_and_used_up_descriptors_are_refused_with_their_reason(tmp_path, make_file):
    fifo = str(tmp_path / "fifo.grd")
    os.mkfifo(fifo)
    device = str(tmp_path / "zero.grd")
    os.symlink("/dev/zero", device)
    for path in (fifo, device):  # at once: nothing waits for a writer or reads without end
        with pytest.raises(qorlex3.GridError, match="not a regular file") as caught:
            qorlex3.open(path)
        assert caught.value.status == 258
    grd = make_file("s.grd", header(2, 2), bytes(8))
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    taken = []
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(soft, 256), hard))
    try:
        with pytest.raises(qorlex3.GridError, match="Too many open files") as caught:
            while True:
                taken.append(os.open(os.devnull, os.O_RDONLY))
                qorlex3.open(grd).close()
        assert caught.value.errno == errno.EMFILE
    finally:
        for fd in taken:
            os.close(fd)
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))


def test_a_closed_grid_raises_value_error_from_everything(imported):
    grid = qorlex3.open(imported)
    grid.close()
    grid.close()  # closing twice is harmless
    assert grid.closed
    calls = {
        "read": lambda: grid.read(),
        "read into": lambda: grid.read(out=np.empty(grid.shape, np.float32)),
        "read a cell": lambda: grid.read_cell(0, 0),
        "colour table": lambda: grid.color_table,
        "numpy": lambda: np.asarray(grid),
        "copy": lambda: copy.copy(grid),
        "pickle": lambda: pickle.dumps(grid),
    }
    for what, call in calls.items():
        with pytest.raises(ValueError, match="closed"):
            call()
            pytest.fail(what)


def test_numpy_reads_the_grid(imported):
    with qorlex3.open(imported) as grid:
        whole = grid.read()
        assert same(np.asarray(grid), whole)
        assert np.array_equal(np.asarray(grid, dtype=np.float64), whole.astype(np.float64),
                              equal_nan=True)


def read_whole(grid):
    return grid.read(), grid.shape


def test_copies_are_independent_and_pickles_reopen_the_same_file(tmp_path):
    path = str(tmp_path / "g.grd")
    qorlex3.write(path, surface(20, 30), extent=(0, 0, 29, 19))
    with qorlex3.open(path) as grid:
        whole = grid.read()
        for make in (copy.copy, copy.deepcopy, lambda g: pickle.loads(pickle.dumps(g))):
            other = make(grid)
            assert other is not grid and same(other.read(), whole)
            assert (other.path, other.extent, other.coord_sys) == (grid.path, grid.extent, grid.coord_sys)
            other.close()
            assert not grid.closed and same(grid.read(), whole)  # closing one leaves the other
        # Into another process and back, as multiprocessing and dask's process pools do.
        with multiprocessing.get_context("fork").Pool(1) as pool:
            values, shape = pool.apply(read_whole, (grid,))
        assert shape == (20, 30) and same(values, whole)

        pickled = pickle.dumps(grid)
        replaced_copy = copy.copy(grid)
        qorlex3.write(path, surface(20, 30, seed=5), extent=(0, 0, 29, 19))
        with pytest.raises(qorlex3.GridChangedError, match="no longer the file"):
            pickle.loads(pickled)
        # A copy opens the file the grid holds, not the one at the path now.
        assert same(copy.copy(grid).read(), whole) and same(replaced_copy.read(), whole)


def test_an_open_grid_keeps_reading_the_file_it_opened(tmp_path):
    path = str(tmp_path / "g.grd")
    qorlex3.write(path, surface(20, 30), extent=(0, 0, 29, 19))
    grid, twin = qorlex3.open(path), qorlex3.open(path)
    whole = grid.read()
    ramp = twin.color_table  # built before anything happens to the file
    # Another grid, of another shape, put at the path as qorlex3.write does (by rename)
    # while the grid is open: the open grid neither blocks it nor reads it.
    qorlex3.write(path, surface(40, 10, seed=2), extent=(0, 0, 9, 39))
    with qorlex3.open(path) as new:
        assert new.shape == (40, 10)
    assert grid.shape == (20, 30) and same(grid.read(), whole)
    assert same(grid.read((3, 4, 5, 6)), whole[3:8, 4:10])
    assert grid.color_table == ramp
    os.unlink(path)  # gone from its folder: still the same cells
    assert same(grid.read(), whole)
    grid.close()
    twin.close()


def test_a_read_after_the_file_shrank_fails(tmp_path):
    path = str(tmp_path / "g.grd")
    qorlex3.write(path, surface(20, 30), extent=(0, 0, 29, 19))
    with qorlex3.open(path) as grid:
        whole = grid.read()
        os.truncate(path, 1024 + 5 * 30 * 2)  # five rows of codes left
        assert same(grid.read((0, 0, 5, 30)), whole[:5])
        assert grid.read_cell(4, 29) == whole[4, 29]
        for window in [None, (4, 0, 2, 30), (19, 29, 1, 1)]:
            with pytest.raises(qorlex3.GridError) as caught:
                grid.read(window)
            assert caught.value.status_name == "GRX_ERR_READ", window
        with pytest.raises(qorlex3.GridError) as caught:
            grid.read_cell(19, 29)
        assert caught.value.status_name == "GRX_ERR_READ" and path in str(caught.value)


def test_arrays_reuse_memory_only_once_nothing_uses_it(tmp_path):
    # read() keeps the memory of arrays it made (of 1 MiB and more) for its next arrays of the
    # same size: a view that outlives its array keeps its cells, and a new array is filled
    # whole however its memory was used before.
    path = str(tmp_path / "g.grd")
    qorlex3.write(path, surface(1024, 600), extent=(0, 0, 599, 1023))
    with qorlex3.open(path) as grid:
        whole = grid.read()
        first = grid.read((0, 0, 512, 600))  # 1.2 MB
        kept = first[100:110]
        del first
        second = grid.read((512, 0, 512, 600))
        assert same(second, whole[512:])
        address = second.__array_interface__["data"][0]
        del second
        third = grid.read((256, 0, 512, 600))
        assert third.__array_interface__["data"][0] == address  # the freed memory, reused
        assert same(third, whole[256:768]) and third.flags.writeable and third.flags.c_contiguous
        assert same(kept, whole[100:110])


def test_threads_reading_while_the_ramp_is_built_and_the_grid_closed(imported):
    """Reads beside the first colour-table look-up (which changes the grid) and beside the
    close: every read gives the cells or says the grid is closed; nothing else happens."""
    with qorlex3.open(imported) as grid:
        whole = grid.read()
    grid = qorlex3.open(imported)
    results, go = [], threading.Barrier(5)

    def reader():
        go.wait()
        for _ in range(200):
            try:
                results.append(np.array_equal(grid.read(), whole, equal_nan=True))
                results.append(grid.read_cell(36, 52) == whole[36, 52])
            except ValueError as e:
                results.append("closed" in str(e))
                return

    threads = [threading.Thread(target=reader) for _ in range(4)]
    for t in threads:
        t.start()
    go.wait()
    assert grid.color_table.source == "default"
    grid.close()
    for t in threads:
        t.join()
    assert results and all(results)
