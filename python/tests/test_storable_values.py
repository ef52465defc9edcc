"""Which values a grid stores is decided once, by the library, and every way of writing a grid
agrees: the C call QxWriteGridValues, qgrid import of raw f32 values and of an ASCII grid, and
qorlex3.write. Each value is written into all four cells of a 2 x 2 grid."""
import ctypes
import math
import os
import subprocess

import numpy as np
import pytest

import qorlex3

F32 = np.float32
DIRECT_CANNOT_SAVE = 0x20000000 + 366


def toward_zero(value):
    """The next single-precision number from `value` toward zero."""
    return float(np.nextafter(F32(value), F32(0)))


STORED, NULL, REFUSED = "stored", "null", "refused"
LIMIT = float(F32(1e37))
LARGEST = float(np.finfo(np.float32).max)

# What each way of writing makes of a value: the C call, raw import, ASCII import, Python.
# Values are doubles; the C call and raw import take them rounded to single precision.
CASES = [
    ("zero", 0.0, STORED, STORED, STORED, STORED),
    ("negative zero", -0.0, STORED, STORED, STORED, STORED),
    ("smallest denormal", 1.401298464324817e-45, STORED, STORED, STORED, STORED),
    ("largest denormal", toward_zero(1.1754943508222875e-38), STORED, STORED, STORED, STORED),
    ("negative denormal", -1.401298464324817e-45, STORED, STORED, STORED, STORED),
    ("just inside the magnitude limit", toward_zero(1e37), STORED, STORED, STORED, STORED),
    ("the magnitude limit", LIMIT, REFUSED, REFUSED, REFUSED, REFUSED),
    ("a double rounding up to the limit", 9.9999999e36, REFUSED, REFUSED, REFUSED, REFUSED),
    ("5e37", 5e37, REFUSED, REFUSED, REFUSED, REFUSED),
    ("largest finite single", LARGEST, REFUSED, REFUSED, REFUSED, REFUSED),
    ("a double beyond single precision", 1e39, REFUSED, REFUSED, REFUSED, REFUSED),
    ("+infinity", math.inf, REFUSED, REFUSED, REFUSED, REFUSED),
    ("NaN", math.nan, REFUSED, REFUSED, REFUSED, NULL),
    ("just above the null limit", toward_zero(-1e37), STORED, STORED, STORED, STORED),
    ("the null limit", -LIMIT, NULL, REFUSED, REFUSED, REFUSED),
    ("a double rounding down to the null limit", -9.9999999e36, NULL, REFUSED, REFUSED, REFUSED),
    ("most negative single", -LARGEST, NULL, REFUSED, REFUSED, REFUSED),
    ("-infinity", -math.inf, NULL, REFUSED, REFUSED, REFUSED),
]


class Spec(ctypes.Structure):
    _fields_ = [("columns", ctypes.c_uint16), ("rows", ctypes.c_uint16),
                ("xMin", ctypes.c_double), ("xMax", ctypes.c_double),
                ("yMin", ctypes.c_double), ("yMax", ctypes.c_double),
                ("coordSys", ctypes.c_char_p), ("codeWidth", ctypes.c_uint32),
                ("withPlane", ctypes.c_int32), ("headerLabel", ctypes.c_char_p),
                ("valueLabel", ctypes.c_char_p), ("metadata", ctypes.c_char_p)]


@pytest.fixture(scope="module")
def library():
    # The package has loaded libqorlex3.so.1; the same library answers by its soname.
    lib = ctypes.CDLL("libqorlex3.so.1")
    lib.QxCreateGrid.restype = ctypes.c_void_p
    lib.QxCreateGrid.argtypes = [ctypes.c_char_p, ctypes.POINTER(Spec)]
    lib.QxWriteGridValues.argtypes = [ctypes.c_void_p, ctypes.c_uint16, ctypes.c_uint16,
                                      ctypes.POINTER(ctypes.c_float)]
    lib.QxCloseCreatedGrid.argtypes = [ctypes.c_void_p]
    lib.QxGetLastError.restype = ctypes.c_uint32
    lib.QxIsStorableValue.argtypes = [ctypes.c_float]
    lib.QxFindUnstorableValue.restype = ctypes.c_uint32
    lib.QxFindUnstorableValue.argtypes = [ctypes.POINTER(ctypes.c_float), ctypes.c_uint32]
    return lib


def as_singles(value):
    with np.errstate(over="ignore"):
        return np.full((2, 2), value, dtype=np.float64).astype(np.float32)


def through_c(library, value, grd):
    spec = Spec(columns=2, rows=2, xMin=0, xMax=1, yMin=0, yMax=1, codeWidth=2)
    grid = library.QxCreateGrid(os.fsencode(grd), ctypes.byref(spec))
    assert grid
    cells = np.ascontiguousarray(as_singles(value))
    written = library.QxWriteGridValues(grid, 0, 2, cells.ctypes.data_as(ctypes.POINTER(ctypes.c_float)))
    status = library.QxGetLastError()
    assert library.QxCloseCreatedGrid(grid) == 1
    if written:
        return None
    assert status == DIRECT_CANNOT_SAVE
    os.unlink(grd)  # the created grid holds nulls: nothing was written
    os.unlink(grd[:-4] + ".tab")
    return "status %d" % (status & 0xFFF)


def through_qgrid(qgrid, args):
    run = subprocess.run([qgrid.path, "import", *args, "--quiet"], capture_output=True, text=True)
    assert run.returncode in (0, 1), run.stderr
    return run.stderr if run.returncode else None


def through_raw(qgrid, value, grd):
    raw = grd[:-4] + ".f32"
    as_singles(value).astype("<f4").tofile(raw)
    refused = through_qgrid(qgrid, [raw, grd, "--raw", "2x2", "--extent", "0,0,1,1"])
    os.unlink(raw)
    assert refused is None or "row 1, column 1" in refused
    return refused


def through_ascii(qgrid, value, grd):
    asc = grd[:-4] + ".asc"
    with open(asc, "w") as out:
        out.write("ncols 2\nnrows 2\nxllcorner 0\nyllcorner 0\ncellsize 1\n")
        out.write(("%r %r\n" % (value, value)) * 2)
    refused = through_qgrid(qgrid, [asc, grd])
    os.unlink(asc)
    assert refused is None or "row 1, column 1" in refused
    return refused


def through_python(value, grd):
    try:
        qorlex3.write(grd, np.full((2, 2), value), extent=(0, 0, 1, 1))
    except ValueError as error:
        assert "row 0, column 0" in str(error)
        return str(error)
    return None


@pytest.mark.parametrize("case", CASES, ids=[c[0] for c in CASES])
def test_every_way_of_writing_stores_the_same_values(tmp_path, library, qgrid, case):
    what, value, *expected = case
    ways = [lambda grd: through_c(library, value, grd), lambda grd: through_raw(qgrid, value, grd),
            lambda grd: through_ascii(qgrid, value, grd), lambda grd: through_python(value, grd)]
    single = as_singles(value)[0, 0]
    outcomes = []
    for way, name in zip(ways, ("C", "raw", "ASCII", "Python")):
        grd = str(tmp_path / (name + ".grd"))
        refused = way(grd)
        if refused is not None:
            outcomes.append(REFUSED)
            assert os.listdir(tmp_path) == [], name  # nothing made, nothing left behind
            continue
        with qorlex3.open(grd) as grid:
            cells = grid.read()
        os.unlink(grd)
        os.unlink(grd[:-4] + ".tab")
        if np.isnan(cells).all():
            outcomes.append(NULL)
        else:
            assert (cells == single).all(), (name, cells)  # all equal: they decode exactly
            outcomes.append(STORED)
    assert outcomes == expected, what
    assert library.QxIsStorableValue(value) == (expected[0] == STORED)


@pytest.mark.parametrize("codes", [2, 4])
def test_the_widest_range_decodes_to_numbers(tmp_path, codes):
    """Values just inside both limits, with zero and a denormal between them: every cell reads
    back finite, within the resolution of the codes."""
    top = toward_zero(1e37)
    values = np.array([[top, -top], [0.0, 1.401298464324817e-45]], dtype=np.float32)
    path = str(tmp_path / "wide.grd")
    qorlex3.write(path, values, extent=(0, 0, 1, 1), codes=codes)
    with qorlex3.open(path) as grid:
        back = grid.read()
    assert np.isfinite(back).all()
    step = 2 * top / (65534 if codes == 2 else 4294967294)
    assert np.abs(back.astype(np.float64) - values).max() <= step + 2 * top * 2.0 ** -24
    assert back[0, 0] <= top and back[0, 1] == -top


def test_the_first_unstorable_value_is_found_wherever_it_lies(library):
    """In the first block of values, at a block's edges, in the tail, and not at all; a null
    counts as unstorable here, and the first of two is found."""
    def find(values):
        values = np.ascontiguousarray(values, dtype=np.float32)
        return library.QxFindUnstorableValue(values.ctypes.data_as(ctypes.POINTER(ctypes.c_float)),
                                             values.size)

    good = np.linspace(-1e36, 1e36, 200, dtype=np.float32)
    assert find(good) == 200 and find(good[:0]) == 0
    for at, bad in [(0, np.nan), (63, np.inf), (64, LIMIT), (130, -LIMIT), (199, -np.inf)]:
        values = good.copy()
        values[at] = bad
        if at + 5 < values.size:
            values[at + 5] = np.nan
        assert find(values) == at, (at, bad)
