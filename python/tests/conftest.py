"""Grid files built byte by byte for the package's tests, and the qgrid tool as a second
reader (it reads through the library's C calls, not through this package)."""
import json
import os
import struct
import subprocess

import numpy as np
import pytest


def header(columns, rows, kind="1", data_type=0, extents=None, z=(0.0, 100.0),
           coord_sys="coordsys earth projection 1, 104", header_label="", value_label="",
           inflections=()):
    """A 1024-byte header; extents (x_min, x_max, y_min, y_max), by default spacing 1."""
    h = bytearray(1024)
    h[0:4] = b"HGPC"
    h[4:5] = kind.encode()
    struct.pack_into("<fHH", h, 5, 2.0, columns, rows)
    x_min, x_max, y_min, y_max = extents or (0.0, columns - 1.0, 0.0, rows - 1.0)
    struct.pack_into("<dddd", h, 13, x_min, x_max, y_min, y_max)
    if kind == "1":
        struct.pack_into("<ffff", h, 45, z[0], z[1], z[0], z[1])
    h[61:61 + len(header_label)] = header_label.encode("latin-1")
    h[93:93 + len(value_label)] = value_label.encode("latin-1")
    h[256:256 + len(coord_sys)] = coord_sys.encode("latin-1")
    struct.pack_into("<H", h, 516, len(inflections))
    for i, (value, r, g, b) in enumerate(inflections):
        struct.pack_into("<fBBB", h, 518 + 7 * i, value, r, g, b)
    h[1023] = data_type
    return bytes(h)


def class_table(records, with_values=False):
    """records: (code, label) or, with values, (code, 8 value bytes)."""
    out = bytearray(struct.pack("<H", len(records)))
    for code, extra in records:
        out += struct.pack("<H", code) + bytes([1, 2, 3, 4, 5])
        if with_values:
            out += extra
        else:
            raw = extra.encode("latin-1")
            out += struct.pack("<H", len(raw)) + raw
    return bytes(out)


@pytest.fixture
def make_file(tmp_path):
    def make(name, *parts):
        path = tmp_path / name
        path.write_bytes(b"".join(parts) + bytes(4))  # the trailer
        return str(path)
    return make


class Qgrid:
    """The command-line tool, which reads and writes through the library's static parts."""

    def __init__(self, path):
        self.path = path

    def run(self, *args):
        return subprocess.run([self.path, *map(str, args)], check=True, capture_output=True,
                              text=True).stdout

    def info(self, grid):
        return json.loads(self.run("info", grid, "--json"))

    def cells(self, grid, row, col, rows, cols):
        """The decoded cells as float32, NaN where the C reads give a null."""
        lines = self.run("cells", grid, row, col, rows, cols, "--csv").splitlines()[1:]
        values = [[float(v) if v else np.nan for v in line.split(",")[1:]] for line in lines]
        return np.array(values, dtype=np.float32)

    def import_raw(self, values, out, extent, codes=2, extra=()):
        """Imports float32 values, NaN as nulls (given to the tool as a null marker)."""
        raw = os.path.splitext(out)[0] + ".f32"
        nodata = np.float32(-9999.0)
        assert not np.any(values == nodata)
        np.where(np.isnan(values), nodata, values).astype("<f4").tofile(raw)
        rows, cols = values.shape
        self.run("import", raw, out, "--raw", "%dx%d" % (cols, rows), "--extent",
                 ",".join(repr(float(v)) for v in extent), "--nodata", "-9999", "--codes", codes,
                 "--quiet", *extra)
        os.unlink(raw)


@pytest.fixture(scope="session")
def qgrid():
    path = os.environ.get("QX_QGRID")
    if not path:
        pytest.skip("QX_QGRID names the qgrid tool (set by ctest)")
    return Qgrid(path)


def surface(rows, cols, seed=1, nulls=True):
    """Smooth values with a little noise and, optionally, a patch of nulls (NaN)."""
    rng = np.random.default_rng(seed)
    y, x = np.mgrid[0:rows, 0:cols]
    v = (100 * np.sin(x / 7.0) * np.cos(y / 5.0) + 300 + rng.normal(0, 0.5, (rows, cols)))
    v = v.astype(np.float32)
    if nulls:
        v[rows // 3: rows // 2, cols // 4: cols // 2] = np.nan
    return v
