#!/usr/bin/env python3
"""Writes the seed corpus of every fuzz target under fuzz/corpus/<target>/.

usage: make_seeds.py [--qgrid PATH]

The GeoTIFF reader's seeds are small TIFFs laid out here byte by byte (valid ones and hostile
ones: tags of the wrong type or count, broken GeoKey directories, short or empty tile tables,
offsets past the end, directory loops) and files written by qgrid export itself; those
("seed-export-*") are made only when the path of a built qgrid is given, and kept otherwise.

Seeds are small, valid or nearly valid inputs that lead the fuzzer to the interesting parts
quickly. Files whose names start with "seed-" belong to this script and are rewritten; any
other file in a corpus folder (a kept crash or a minimised finding) is left alone.
"""
import math
import os
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
CORPUS = os.path.join(HERE, "corpus")


# ------------------------------------------------------------------------------------------
# Grid files.

def header(kind=b"1", columns=3, rows=2, data_type=0, z=(0.0, 100.0), extents=None,
           coordsys=b"coordsys earth projection 1, 104", flags=0, inflections=(),
           steering=0, version=2.0, label=b"seed", value_label=b"metres"):
    if extents is None:
        extents = (0.0, float(columns - 1), 0.0, float(rows - 1))
    h = bytearray(1024)
    h[0:4] = b"HGPC"
    h[4:5] = kind
    struct.pack_into("<fHH4d", h, 5, version, columns, rows, *extents)
    if kind == b"1":
        struct.pack_into("<4f", h, 45, z[0], z[1], z[0], z[1])
        h[93:93 + len(value_label)] = value_label
    h[61:61 + len(label)] = label
    h[256:256 + len(coordsys)] = coordsys
    h[513] = flags
    h[514] = steering  # ignored by the library; steers the open-grid target
    struct.pack_into("<H", h, 516, len(inflections))
    for i, (value, r, g, b) in enumerate(inflections):
        struct.pack_into("<fBBB", h, 518 + 7 * i, value, r, g, b)
    h[1023] = data_type
    return bytes(h)


def codes(fmt, values):
    return struct.pack("<%d%s" % (len(values), fmt), *values)


def class_table(records, with_values):
    out = struct.pack("<H", len(records))
    for code, label in records:
        out += struct.pack("<H", code) + bytes([1, 2, 3, 4, 5])
        out += struct.pack("<d", code * 1.5) if with_values else struct.pack("<H", len(label)) + label
    return out


TRAILER = bytes(4)


def open_grid_seeds():
    s = {}
    c6 = codes("H", [1, 2, 0, 32768, 65535, 7])
    s["continuous-u16"] = header(steering=3) + c6 + TRAILER
    s["continuous-u16-own-reads"] = header(steering=0) + c6 + TRAILER
    s["continuous-u32"] = header(data_type=1, steering=3) + codes("I", [1, 0, 2**31, 2**32 - 1, 5, 65537]) + TRAILER
    s["continuous-ramp-table"] = header(
        inflections=[(0.0, 0, 0, 255), (50.0, 255, 255, 0), (100.0, 255, 0, 0)], steering=1) + c6 + TRAILER
    s["continuous-plane"] = header(flags=0x20, steering=2) + c6 + bytes(range(6)) + TRAILER
    s["continuous-nulls"] = header(columns=2, rows=2, steering=3) + codes("H", [0, 0, 0, 0])
    s["continuous-equal-z"] = header(z=(7.0, 7.0), steering=1) + c6
    s["continuous-projected"] = header(
        coordsys=b'coordsys earth projection 8, 104, "m", 0, 0, 0.9996, 500000, 0',
        extents=(100.0, 104.0, 50.0, 52.0), steering=3) + c6
    s["continuous-wide"] = header(columns=32, rows=4, steering=3) + codes("H", list(range(1, 129)))
    s["continuous-short"] = header() + c6[:-1]
    s["classified-labels"] = header(kind=b"8", data_type=0, steering=3) + codes("H", [0, 3, 5, 7, 12, 13]) + \
        class_table([(3, b"water"), (7, b""), (12, b"forest")], False) + TRAILER
    s["classified-u8"] = header(kind=b"8", data_type=2, steering=3) + codes("B", [0, 3, 5, 7, 12, 13]) + \
        class_table([(3, b"a"), (7, b"bb"), (12, b"ccc")], False) + TRAILER
    s["classified-values"] = header(kind=b"8", data_type=16, steering=1) + codes("H", [1, 2, 2, 1, 0, 2]) + \
        class_table([(1, b""), (2, b"")], True) + TRAILER
    s["classified-u8-values"] = header(kind=b"8", data_type=18, steering=2) + codes("B", [1, 2, 3, 1, 0, 3]) + \
        class_table([(1, b""), (3, b"")], True) + TRAILER
    s["classified-empty-table"] = header(kind=b"8", steering=3) + codes("H", [0] * 6) + class_table([], False) + TRAILER
    s["classified-truncated-table"] = header(kind=b"8") + codes("H", [1] * 6) + class_table([(1, b"long label")], False)[:-3]
    s["classified-repeated-codes"] = header(kind=b"8", steering=3) + codes("H", [4, 4, 2, 0, 9, 4]) + \
        class_table([(4, b"x"), (2, b"y"), (4, b"z")], False) + TRAILER
    s["bad-version"] = header(version=2.0000002) + c6
    s["bad-kind"] = header(kind=b"2") + c6
    s["bad-spacing"] = header(columns=3, rows=3, extents=(0.0, 2.0, 0.0, 1.0)) + codes("H", [1] * 9)
    s["bad-z"] = header(z=(10.0, 5.0)) + c6
    s["too-large"] = header(columns=65535, rows=65535, data_type=1)
    s["magic-only"] = b"HGPC1"
    return s


# ------------------------------------------------------------------------------------------
# Coordinate-system texts.

COORDSYS_SEEDS = {
    "earth-longlat": b"coordsys earth projection 1, 104",
    "earth-longlat-33": b"CoordSys Earth Projection 1, 33",
    "earth-utm": b'coordsys earth projection 8, 104, "m", 3, 0, 0.9996, 500000, 0',
    "earth-utm-south": b'CoordSys Earth Projection 8,104,"m",-69,0,0.9996,5e5,1e7',
    "earth-lambert": b'coordsys earth projection 3, 74, "m", 4.3, 46.5, 44, 49, 700000, 6600000',
    "earth-custom-999": b'coordsys earth projection 2, 999, 12, -87, -98, -121, "ft", 0, 0',
    "earth-custom-9999": b'coordsys earth projection 10, 9999, 3, 1.5, 2.5, 3.5, 4, 5, 6, 7, 8, "km", 12',
    "earth-custom-type1": b"coordsys earth projection 1, 999, 0, 1, 2, 3",
    "earth-unhandled-type": b'coordsys earth projection 26, 104, "m", 1',
    "earth-negative-type": b"coordsys earth projection -3, 104",
    "earth-wrapping-type": b"coordsys earth projection 65537, 104",
    "earth-missing-comma": b'coordsys earth projection 8 104 "m" 1',
    "earth-exponents": b'coordsys earth projection 4, 104, "survey ft", 1.5D2, -2e-3, +7.',
    "nonearth-bounds": b'coordsys nonearth units "m" bounds ( 0, 0) ( 100, 100)',
    "nonearth-tight-bounds": b'coordsys nonearth units "km" bounds (0,0) (1,1)',
    "nonearth-no-bounds": b'coordsys nonearth units "mi"',
    "nonearth-broken-bounds": b'coordsys nonearth units "nmi" bounds ( 1, 2 ) ( 3',
    "nonearth-blank-token": b'coordsys nonearth units "  survey ft  " bounds ( -1e308, 5 ) ( 1d308, 6 )',
    "nonearth-long-token": b'coordsys nonearth units "a very long unit name" bounds ( 1, 2 ) ( 3, 4 )',
    "unterminated-token": b'coordsys nonearth units "m',
    "other-kind": b"coordsys table mytable",
    "blanks-only": b" \t\r\n\v\f",
    "not-coordsys": b"coordsystem earth",
    "long-number": b"coordsys earth projection 1" + b"0" * 200 + b", " + b"9" * 150 + b".5",
    "degree-quoted": b'coordsys nonearth units "degree" bounds ( 0, 0 ) ( 1, 1 )',
}


# ------------------------------------------------------------------------------------------
# Raster table inputs: the fixed part, then path, coordinate system, unit name and metadata.

def raster_input(xmin, xmax, ymin, ymax, cell, columns, rows, kind=1, state=0, options=0,
                 flags=0, path=b"C:\\maps\\dem.grd", coordsys=b"coordsys earth projection 1, 104",
                 unit=b"degree", metadata=()):
    fixed = struct.pack("<5dHHbIIB", xmin, xmax, ymin, ymax, cell, columns, rows, kind, state,
                        options, flags)
    assert len(fixed) == 54
    out = fixed + path + b"\0" + coordsys + b"\0" + unit + b"\0"
    for name, value in metadata:
        out += name + b"\0" + value + b"\0"
    return out


def raster_table_seeds():
    return {
        "plain": raster_input(0, 100, 0, 50, 10, 11, 6),
        "classified-styles": raster_input(-5.5, 5.5, 10, 20, 0.5, 23, 21, kind=2, state=2,
                                          options=0x800000, unit=b"m"),
        "metadata": raster_input(1000, 2000, 3000, 4000, 100, 11, 11, metadata=[
            (b"\\Sx\\Source", b"survey"), (b"\\Sx\\Empty", b""), (b"Author", b"me")]),
        "no-backslash": raster_input(0, 1, 0, 1, 1, 2, 2, path=b"plain.grd"),
        "double-byte-path": raster_input(0, 1, 0, 1, 1, 2, 2, path=b"C:\\\x83\\\x81\\x.grd"),
        "no-table-path": raster_input(0, 1, 0, 1, 1, 2, 2, flags=1),
        "no-metadata": raster_input(0, 1, 0, 1, 1, 2, 2, flags=2),
        "huge-numbers": raster_input(-1e308, 1e308, -math.inf, math.nan, 1e300, 65535, 65535),
        "long-texts": raster_input(0, 1, 0, 1, 1, 2, 2, path=b"\\" * 300 + b"n" * 700,
                                   coordsys=b"x" * 300, unit=b"u" * 40,
                                   metadata=[(b"n" * 2000, b"v" * 3000)]),
    }


# ------------------------------------------------------------------------------------------
# Finishing inputs: columns, rows, options, then f32 values.

def finish_input(columns, rows, options, values, plane=b""):
    return bytes([columns - 2, rows - 2, options]) + struct.pack("<%df" % len(values), *values) + plane


def finish_grid_seeds():
    nan, inf = math.nan, math.inf
    return {
        "zero-five-ten-and-a-null": finish_input(2, 2, 0, [0, 5, 10, -2e37]),
        "u32": finish_input(3, 2, 1, [1.5, -1e37, 2.5, 100.25, -9.9e36, 0]),
        "u32-bit31": finish_input(3, 2, 1 | 8, [1.5, 1e30, 2.5, 100.25, -9.9e36, 0]),
        "plane": finish_input(3, 2, 2, [1, 2, 3, 4, 5, 6], plane=bytes([9, 8, 7, 6, 5, 4])),
        "u32-plane": finish_input(4, 3, 3, [float(i) for i in range(12)], plane=bytes(range(12))),
        "equal": finish_input(4, 4, 0, [7.0] * 16),
        "nulls-only": finish_input(2, 3, 0, [-2e37] * 6),
        "nan-and-inf": finish_input(3, 3, 0, [nan, 1, 2, -inf, 3, 4, 5, 6, 7]),
        "positive-inf": finish_input(2, 2, 0, [inf, 1, 2, 3]),
        "extremes": finish_input(2, 2, 1, [3.4028235e38, -3.4028235e38, 0, 1e-45]),
        "tiny-range": finish_input(2, 2, 0, [1e-38, 2e-38, 1.5e-38, 1e-38]),
        "raster-style": finish_input(5, 5, 4, [float(i * i) for i in range(25)]),
        "large": finish_input(32, 32, 0, [math.sin(i) * 1000 for i in range(32 * 32)]),
        "short-input": finish_input(8, 8, 1, [1, 2, 3]),
    }


def write(target, seeds, keep=()):
    """Replaces the target's seeds; files whose names start with a prefix in `keep` stay."""
    folder = os.path.join(CORPUS, target)
    os.makedirs(folder, exist_ok=True)
    for name in os.listdir(folder):
        if name.startswith("seed-") and not name.startswith(keep):
            os.remove(os.path.join(folder, name))
    for name, data in seeds.items():
        with open(os.path.join(folder, "seed-" + name), "wb") as f:
            f.write(data)


# ------------------------------------------------------------------------------------------
# GeoTIFFs laid out by hand: little-endian classic TIFF (or big-endian), the image data first,
# then the values too large for their entries, then the one directory.

BYTE, ASCII, SHORT, LONG, DOUBLE = 1, 2, 3, 4, 12
FORMATS = {BYTE: "B", ASCII: "B", SHORT: "H", LONG: "I", DOUBLE: "d"}
SIZES = {BYTE: 1, ASCII: 1, SHORT: 2, LONG: 4, DOUBLE: 8}

TILE_WIDTH, TILE_LENGTH, TILE_OFFSETS, TILE_BYTE_COUNTS = 322, 323, 324, 325
STRIP_OFFSETS, ROWS_PER_STRIP, STRIP_BYTE_COUNTS = 273, 278, 279
PIXEL_SCALE, TIE_POINTS, GEO_KEYS, GEO_DOUBLES, GEO_ASCII, NODATA = \
    33550, 33922, 34735, 34736, 34737, 42113


def tiff(tags, data, order="<", next_ifd=None):
    """tags: {tag: (type, values)}, values a list of numbers or bytes for ASCII; a third item
    overrides the count written. Offsets in the values are relative to the image data, which
    starts at byte 8. next_ifd: "self" for a directory that names itself as the next."""
    out = bytearray(b"II*\0" if order == "<" else b"MM\0*") + bytes(4) + data
    entries = []
    deferred = []
    for tag in sorted(tags):
        kind, values, *count = tags[tag]
        raw = bytes(values) if kind == ASCII else struct.pack(
            order + "%d%s" % (len(values), FORMATS[kind]), *values)
        n = count[0] if count else len(raw) // SIZES[kind]
        entries.append([tag, kind, n, raw])
    for e in entries:  # the values that do not fit in their entry
        if len(e[3]) > 4:
            if len(out) % 2:
                out += b"\0"
            deferred.append((e[0], len(out)))
            out += e[3]
            e[3] = struct.pack(order + "I", deferred[-1][1])
        else:
            e[3] = e[3].ljust(4, b"\0")
    if len(out) % 2:
        out += b"\0"
    ifd = len(out)
    struct.pack_into(order + "I", out, 4, ifd)
    out += struct.pack(order + "H", len(entries))
    for tag, kind, n, raw in entries:
        out += struct.pack(order + "HHI", tag, kind, n) + raw
    out += struct.pack(order + "I", ifd if next_ifd == "self" else (next_ifd or 0))
    return bytes(out)


def geokeys(keys, doubles=()):
    """keys: (key, location, count, value or offset) in ascending order."""
    shorts = [1, 1, 0, len(keys)]
    for key in keys:
        shorts += list(key)
    return {GEO_KEYS: (SHORT, shorts), **({GEO_DOUBLES: (DOUBLE, list(doubles))} if doubles else {})}


PROJECTED_METRES = [(1024, 0, 1, 1), (1025, 0, 1, 1), (3076, 0, 1, 9001)]


def layout(columns=32, rows=32, tile=16, rows_per_strip=8, sample_bytes=1, keys=None,
           order="<", nodata=b"255\0", compression=1, tags=None, drop=()):
    """A u8 (or f32) image with the GeoTIFF tags; `tags` overrides or adds, `drop` removes."""
    fmt = order + ("B" if sample_bytes == 1 else "f")
    def cell(r, c):
        return (r * 7 + c * 3) % 251 if sample_bytes == 1 else (r * 7 + c * 3) * 0.5
    units = []
    if tile:
        for y0 in range(0, rows, tile):
            for x0 in range(0, columns, tile):
                units.append(b"".join(struct.pack(fmt, cell(r, c) if r < rows and c < columns else 0)
                                      for r in range(y0, y0 + tile) for c in range(x0, x0 + tile)))
    else:
        for y0 in range(0, rows, rows_per_strip):
            units.append(b"".join(struct.pack(fmt, cell(r, c))
                                  for r in range(y0, min(rows, y0 + rows_per_strip))
                                  for c in range(columns)))
    if compression == 8:
        import zlib
        units = [zlib.compress(u) for u in units]
    offsets, data = [], b""
    for u in units:
        offsets.append(8 + len(data))
        data += u
    t = {256: (SHORT, [columns]), 257: (SHORT, [rows]), 258: (SHORT, [8 * sample_bytes]),
         259: (SHORT, [compression]), 262: (SHORT, [1]), 277: (SHORT, [1]),
         339: (SHORT, [1 if sample_bytes == 1 else 3]),
         PIXEL_SCALE: (DOUBLE, [30.0, 30.0, 0.0]),
         TIE_POINTS: (DOUBLE, [0.0, 0.0, 0.0, 500000.0, 4200000.0, 0.0])}
    if tile:
        t.update({TILE_WIDTH: (SHORT, [tile]), TILE_LENGTH: (SHORT, [tile]),
                  TILE_OFFSETS: (LONG, offsets), TILE_BYTE_COUNTS: (LONG, [len(u) for u in units])})
    else:
        t.update({ROWS_PER_STRIP: (SHORT, [rows_per_strip]), STRIP_OFFSETS: (LONG, offsets),
                  STRIP_BYTE_COUNTS: (LONG, [len(u) for u in units])})
    if nodata is not None:
        t[NODATA] = (ASCII, nodata)
    t.update(geokeys(*(keys or (PROJECTED_METRES,))))
    t.update(tags or {})
    for tag in drop:
        t.pop(tag, None)
    return t, data, order


def layout_seeds():
    def f(*args, next_ifd=None, **kw):
        t, data, order = layout(*args, **kw)
        return tiff(t, data, order, next_ifd)
    area, point = (1025, 0, 1, 1), (1025, 0, 1, 2)
    as_double = lambda key: ([(1024, 0, 1, 1), (1025, 0, 1, 1), key], [1.0])
    s = {
        "tiles-u8": f(),
        "tiles-f32-deflate": f(sample_bytes=4, compression=8),
        "tiles-big-endian-point": f(order=">", keys=([(1024, 0, 1, 1), point, (3076, 0, 1, 9001)],)),
        "strips-u8": f(tile=0),
        "strips-f32-last-short": f(tile=0, rows=30, sample_bytes=4, nodata=b"nan\0"),
        "key-raster-type-double": f(keys=([(1024, 0, 1, 1), (1025, GEO_DOUBLES, 1, 0)], [2.0])),
        "key-model-type-double": f(keys=([(1024, GEO_DOUBLES, 1, 0), area], [2.0])),
        "key-linear-unit-double": f(keys=as_double((3076, GEO_DOUBLES, 1, 0))),
        "key-projected-double": f(keys=as_double((3072, GEO_DOUBLES, 1, 0))),
        "key-geographic-double": f(keys=as_double((2048, GEO_DOUBLES, 1, 0))),
        "key-unit-size-short": f(keys=([(1024, 0, 1, 1), area, (3076, 0, 1, 32767), (3077, 0, 1, 3)],)),
        "key-ascii": f(keys=([(1024, 0, 1, 1), (1025, GEO_ASCII, 4, 0)],),
                       tags={GEO_ASCII: (ASCII, b"abc|\0")}),
        "key-several-values": f(keys=([(1024, 0, 1, 1), (1025, GEO_KEYS, 2, 4)],)),
        "keys-beyond-the-tag": f(tags={GEO_KEYS: (SHORT, [1, 1, 0, 40, 1024, 0, 1, 1])}),
        "keys-double-beyond-params": f(keys=([(1024, 0, 1, 1), (1025, GEO_DOUBLES, 1, 9)], [2.0])),
        "keys-wrong-tag-type": f(tags={GEO_KEYS: (DOUBLE, [1.0, 1.0, 0.0, 1.0, 1024.0, 0.0, 1.0, 1.0])}),
        "nodata-short": f(tags={NODATA: (SHORT, [255, 0])}),
        "nodata-past-the-end": f(tags={NODATA: (ASCII, b"-9999\0", 5000)}),
        "pixel-scale-ascii": f(tags={PIXEL_SCALE: (ASCII, b"30 30 0\0")}),
        "tie-points-short-count": f(tags={TIE_POINTS: (DOUBLE, [0.0, 0.0, 0.0])}),
        "tile-table-short": f(tags={TILE_OFFSETS: (LONG, [8, 264]), TILE_BYTE_COUNTS: (LONG, [256, 256])}),
        "tile-byte-counts-zero": f(tags={TILE_BYTE_COUNTS: (LONG, [0, 0, 0, 0])}),
        "tile-bytes-short": f(tags={TILE_BYTE_COUNTS: (LONG, [256, 100, 256, 256])}),
        "tile-offset-past-the-end": f(tags={TILE_OFFSETS: (LONG, [8, 264, 1 << 20, 776])}),
        "tiles-8x8": f(tags={TILE_WIDTH: (SHORT, [8]), TILE_LENGTH: (SHORT, [8])}),
        "tiles-17-wide": f(tags={TILE_WIDTH: (LONG, [17])}),
        "strip-byte-counts-zero": f(tile=0, tags={STRIP_BYTE_COUNTS: (LONG, [0, 0, 0, 0])}),
        "strip-offset-past-the-end": f(tile=0, tags={STRIP_OFFSETS: (LONG, [8, 264, 520, 1 << 24])}),
        "strips-no-byte-counts": f(tile=0, drop=(STRIP_BYTE_COUNTS,)),
        "sample-format-ascii": f(tags={339: (ASCII, b"1\0")}),
        "directory-loop": f(next_ifd="self"),
        # Coordinates so large that the cells of 30 units run together: the extents derived
        # from them would no longer give the file's cell size (or any at all).
        "coordinates-too-large-for-the-cell-size":
            f(tags={TIE_POINTS: (DOUBLE, [0.0, 0.0, 0.0, 1e20, 1e20, 0.0])}),
    }
    return s


def gtiff_seeds(qgrid):
    """GeoTIFFs written by qgrid export from small grids: continuous with nulls in each
    compression, and classified."""
    import subprocess
    import tempfile
    seeds = {}
    with tempfile.TemporaryDirectory() as folder:
        def run(*args):
            subprocess.run([qgrid] + list(args), check=True, capture_output=True)

        asc = os.path.join(folder, "in.asc")
        with open(asc, "w") as f:
            f.write("ncols 5\nnrows 3\nxllcorner 1000\nyllcorner 2000\ncellsize 30\n"
                    "NODATA_value -9999\n1 2 3 4 5\n6 -9999 8 9 10\n11 12 13 14 15.5\n")
        grd = os.path.join(folder, "in.grd")
        run("import", asc, grd, "--quiet")
        for compress in ("deflate", "lzw"):
            tif = os.path.join(folder, compress + ".tif")
            run("export", grd, tif, "--compress", compress, "--quiet")
            seeds["export-continuous-" + compress] = open(tif, "rb").read()
        tif = os.path.join(folder, "epsg.tif")
        run("export", grd, tif, "--epsg", "32633", "--quiet")
        seeds["export-continuous-epsg"] = open(tif, "rb").read()

        grc = os.path.join(folder, "classes.grc")
        table = class_table([(3, b"forest"), (7, b"water")], False)
        with open(grc, "wb") as f:
            f.write(header(kind=b"8", columns=3, rows=2, z=(0.0, 0.0)) +
                    codes("H", [3, 7, 0, 7, 3, 3]) + table)
        tif = os.path.join(folder, "classes.tif")
        run("export", grc, tif, "--quiet")
        seeds["export-classified"] = open(tif, "rb").read()
    return seeds


def main():
    gtiff = layout_seeds()
    if len(sys.argv) == 3 and sys.argv[1] == "--qgrid":
        gtiff.update(gtiff_seeds(sys.argv[2]))
    elif len(sys.argv) != 1:
        print(__doc__, file=sys.stderr)
        return 2
    write("fuzz_gtiff_reader", gtiff, keep=() if len(sys.argv) == 3 else ("seed-export-",))
    write("fuzz_open_grid", open_grid_seeds())
    write("fuzz_coordsys", COORDSYS_SEEDS)
    write("fuzz_raster_table", raster_table_seeds())
    write("fuzz_finish_grid", finish_grid_seeds())
    return 0


if __name__ == "__main__":
    sys.exit(main())
