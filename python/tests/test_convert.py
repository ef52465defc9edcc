"""Conversions: the same bytes as qgrid's import and export with the same options, cancelling
(by the callback or Ctrl-C) that keeps the old files, and failures with the library's reason."""
import os
import signal

import numpy as np
import pytest

import qorlex3
from conftest import surface

EXTENT = (500.0, 1000.0, 500.0 + 59 * 25.0, 1000.0 + 39 * 25.0)

ASCII = ("ncols 4\nnrows 3\nxllcorner 1000\nyllcorner 2000\ncellsize 25\nNODATA_value -1\n"
         "1 2 3 4\n5 -1 7 8.5\n9 10 11 12\n")


@pytest.fixture
def dem(tmp_path, qgrid):
    path = str(tmp_path / "dem.grd")
    qgrid.import_raw(surface(40, 60), path, EXTENT)
    return path


def same_files(ours, theirs, names):
    for name in names:
        with open(os.path.join(ours, name), "rb") as a, open(os.path.join(theirs, name), "rb") as b:
            assert a.read() == b.read(), name


def folders(tmp_path):
    ours, theirs = tmp_path / "ours", tmp_path / "theirs"
    ours.mkdir()
    theirs.mkdir()
    return str(ours), str(theirs)


@pytest.mark.parametrize("keywords, flags", [
    ({}, []),
    ({"codes": 4, "header_label": "heights", "value_label": "m"},
     ["--codes", "4", "--header-label", "heights", "--value-label", "m"]),
    ({"coord_sys": 'CoordSys NonEarth Units "m" Bounds ( 0, 0 ) ( 5000, 5000 )'},
     ["--coordsys", 'CoordSys NonEarth Units "m" Bounds ( 0, 0 ) ( 5000, 5000 )']),
])
def test_ascii_import_gives_qgrids_bytes(tmp_path, qgrid, keywords, flags):
    src = tmp_path / "in.asc"
    src.write_text(ASCII)
    ours, theirs = folders(tmp_path)
    qgrid.run("import", src, os.path.join(theirs, "g.grd"), "--quiet", *flags)
    qorlex3.import_file(src, os.path.join(ours, "g.grd"), **keywords)
    same_files(ours, theirs, ["g.grd", "g.tab"])


def test_raw_import_gives_qgrids_bytes(tmp_path, qgrid):
    values = surface(40, 60)
    src = tmp_path / "in.f32"
    values.astype(">f4").tofile(src)
    ours, theirs = folders(tmp_path)
    qgrid.run("import", src, os.path.join(theirs, "g.grd"), "--raw", "60x40", "--extent",
              ",".join(repr(v) for v in EXTENT), "--nodata", "nan", "--byte-order", "big", "--quiet")
    qorlex3.import_file(src, os.path.join(ours, "g.grd"), format="raw", shape=(40, 60),
                        extent=EXTENT, nodata=float("nan"), byte_order="big")
    same_files(ours, theirs, ["g.grd", "g.tab"])


@pytest.mark.parametrize("name, keywords, flags", [
    ("out.asc", {}, []),
    ("out.asc", {"nodata": -5.5}, ["--nodata", "-5.5"]),
    ("out.tif", {}, []),
    ("out.tif", {"compress": "lzw", "epsg": 32633, "nodata": -1e30},
     ["--compress", "lzw", "--epsg", "32633", "--nodata", "-1e30"]),
    ("out.tif", {"format": "cog"}, ["--cog"]),
    ("out.tif", {"format": "cog", "overview_resampling": "nearest", "compress": "none"},
     ["--cog", "--overview-resampling", "nearest", "--compress", "none"]),
])
def test_export_gives_qgrids_bytes_and_imports_back_the_same(tmp_path, qgrid, dem, name,
                                                             keywords, flags):
    ours, theirs = folders(tmp_path)
    qgrid.run("export", dem, os.path.join(theirs, name), "--quiet", *flags)
    with qorlex3.open(dem) as grid:  # an open Grid exports its file
        qorlex3.export(grid, os.path.join(ours, name), **keywords)
    same_files(ours, theirs, [name])
    # And back: GeoTIFF and ASCII import as qgrid imports them.
    qgrid.run("import", os.path.join(theirs, name), os.path.join(theirs, "back.grd"), "--quiet")
    qorlex3.import_file(os.path.join(ours, name), os.path.join(ours, "back.grd"))
    same_files(ours, theirs, ["back.grd", "back.tab"])


def test_xarray_data_export_as_the_grid_it_writes(tmp_path, qgrid, dem):
    xr = pytest.importorskip("xarray")
    dataset = xr.open_dataset(dem, engine="qorlex3")
    ours, theirs = folders(tmp_path)
    qorlex3.write(os.path.join(theirs, "data.grd"), dataset[list(dataset.data_vars)[0]])
    for name, flags, fmt in (("d.tif", [], "auto"), ("c.tif", ["--cog"], "cog")):
        qgrid.run("export", os.path.join(theirs, "data.grd"), os.path.join(theirs, name), "--quiet",
                  *flags)
        qorlex3.export(dataset, os.path.join(ours, name), format=fmt)
        same_files(ours, theirs, [name])
    assert sorted(os.listdir(ours)) == ["c.tif", "d.tif"]  # the grid went elsewhere


def test_progress_reaches_the_total_and_a_bar_is_drawn(tmp_path, dem, capsys):
    seen = []
    qorlex3.export(dem, str(tmp_path / "a.asc"), progress=lambda done, total: seen.append((done, total)))
    assert seen[-1] == (40, 40) and [d for d, _ in seen] == sorted(d for d, _ in seen)
    pytest.importorskip("tqdm")
    qorlex3.export(dem, str(tmp_path / "b.asc"), progress=True)
    assert "exporting" in capsys.readouterr().err


def interrupt(done, total):
    signal.raise_signal(signal.SIGINT)  # Python's handler raises it at the next report


def stop(done, total):
    raise RuntimeError("stop here")


@pytest.mark.parametrize("callback, raised", [(stop, RuntimeError), (interrupt, KeyboardInterrupt)])
@pytest.mark.parametrize("name, fmt", [("old.tif", "cog"), ("old.asc", "ascii"), ("old.grd", None)])
def test_cancelling_keeps_the_old_files(tmp_path, dem, callback, raised, name, fmt):
    dst = tmp_path / "out"
    dst.mkdir()
    target = dst / name
    target.write_bytes(b"the old file")
    with pytest.raises(raised):
        if fmt is None:  # an import over an existing grid
            src = tmp_path / "in.asc"
            src.write_text(ASCII)
            qorlex3.import_file(src, target, progress=callback)
        else:
            qorlex3.export(dem, target, format=fmt, progress=callback)
    assert target.read_bytes() == b"the old file"
    assert os.listdir(dst) == [name]  # no temporary folder left


def test_failures_carry_the_librarys_reason(tmp_path, dem):
    with pytest.raises(qorlex3.GridFileNotFoundError) as missing:
        qorlex3.import_file(tmp_path / "none.asc", tmp_path / "n.grd")
    assert "none.asc" in str(missing.value) and missing.value.errno == 2
    bad = tmp_path / "bad.asc"
    bad.write_text("ncols 3\nnrows two\n")
    with pytest.raises(qorlex3.GridError) as malformed:
        qorlex3.import_file(bad, tmp_path / "b.grd")
    assert "bad.asc" in str(malformed.value) and "nrows" in str(malformed.value)
    good = tmp_path / "good.asc"
    good.write_text(ASCII)
    with pytest.raises(qorlex3.GridError) as rejected:  # refused before any file, as qgrid does
        qorlex3.import_file(good, tmp_path / "c.grd",
                            coord_sys='coordsys nonearth units "m" bounds (0, 0) (5000, 5000)')
    assert "is rejected: a NonEarth system needs" in str(rejected.value)
    with pytest.raises(qorlex3.GridError) as unwritable:
        qorlex3.export(dem, tmp_path / "no" / "such" / "x.tif")
    assert "no/such" in str(unwritable.value) and unwritable.value.conversion_status == 3
    assert not any((tmp_path / name).exists() for name in ("n.grd", "b.grd", "c.grd", "c.tab"))


@pytest.mark.parametrize("call", [
    lambda d, t: qorlex3.export(d, t / "x.bin"),                            # no format by name
    lambda d, t: qorlex3.export(d, t / "x.asc", epsg=4326),                 # EPSG with ASCII
    lambda d, t: qorlex3.export(d, t / "x.tif", overview_resampling="nearest"),  # not a COG
    lambda d, t: qorlex3.export(d, t / "x.tif", compress="zip"),
    lambda d, t: qorlex3.import_file(d, t / "x.grd", format="raw"),         # no shape
    lambda d, t: qorlex3.import_file(d, t / "x.grd", codes=3),
])
def test_options_that_do_not_go_together_raise_value_error(tmp_path, dem, call):
    with pytest.raises(ValueError):
        call(dem, tmp_path)
    assert sorted(os.listdir(tmp_path)) == ["dem.grd", "dem.tab"]
