"""The Python package's cases of bench/compare: each against what it is compared with, both
sides measured in the same run on the same file, interleaved, medians of repeated runs.

    grid.read_cell of one cell, 4-byte codes      vs os.pread of the same cell's code
    grid.read((r, c, 1, 1)) of that cell           vs the same
    grid.read() of 8000 x 8000 2-byte codes      vs the C++ whole-grid read (BM_ReadCells16)
    1000 x 1000 window of 20000 x 20000 (xarray)   vs grid.read of the same window
    whole-grid mean of 20000 x 20000, N workers    vs one worker, and vs numpy over grid.read
    dask threaded mean, chunks={}, N threads       vs one thread
    dask threaded mean, 512 x 512 chunks           vs the same mean over those chunks in memory
    qorlex3.write of 8000 x 8000 values            vs qgrid import --raw of the same values
    qorlex3.export of that grid to a COG            vs qgrid export --cog of it
"""
import json
import logging
import os
import statistics
import struct
import subprocess
import sys
import time

import numpy as np

BIG_SIDE = 20000
WINDOW = (9500, 9500, 1000, 1000)
CELL_SIDE = 2000
CELL_QUERIES = 20000


def median_ms(work, repetitions):
    times = []
    for _ in range(repetitions):
        start = time.perf_counter()
        work()
        times.append((time.perf_counter() - start) * 1e3)
    return statistics.median(times)


def interleaved(a, b, repetitions):
    """Medians of a and of b, run alternately so both see the same machine."""
    ta, tb = [], []
    for _ in range(repetitions):
        for work, times in ((a, ta), (b, tb)):
            start = time.perf_counter()
            work()
            times.append((time.perf_counter() - start) * 1e3)
    return statistics.median(ta), statistics.median(tb)


def bytes_read():
    with open("/proc/self/io") as f:
        return int(next(line for line in f if line.startswith("rchar:")).split()[1])


def big_grid(folder):
    """A 20000 x 20000 grid of 2-byte codes (800 MB): a smooth surface with nulls, written
    with numpy a band of rows at a time, once per folder."""
    path = os.path.join(folder, "big20000.grd")
    if os.path.exists(path):
        return path
    side = BIG_SIDE
    h = bytearray(1024)
    h[0:5] = b"HGPC1"
    struct.pack_into("<fHHdddd", h, 5, 2.0, side, side, 0.0, side - 1.0, 0.0, side - 1.0)
    struct.pack_into("<ffff", h, 45, -10.0, 2500.0, -10.0, 2500.0)
    text = b"coordsys earth projection 1, 104"
    h[256:256 + len(text)] = text
    part = path + ".part"
    c = np.arange(side)
    with open(part, "wb") as f:
        f.write(h)
        for r0 in range(0, side, 1000):
            r = np.arange(r0, min(side, r0 + 1000))[:, None]
            z = 32767 + 20000 * np.sin(c / 500.0) * np.cos(r / 700.0) + (r * 7 + c * 13) % 16
            codes = z.astype(np.uint16)
            codes[(r + c) % 997 == 0] = 0
            f.write(codes.tobytes())
        f.write(bytes(4))
    os.replace(part, path)
    return path


def cell_grid(folder):
    """A 2000 x 2000 grid of random 4-byte codes (16 MB), as the C cell-query benchmarks use."""
    path = os.path.join(folder, "cells-codes32.grd")
    if os.path.exists(path):
        return path
    h = bytearray(1024)
    h[0:5] = b"HGPC1"
    side = CELL_SIDE
    struct.pack_into("<fHHdddd", h, 5, 2.0, side, side, 0.0, side - 1.0, 0.0, side - 1.0)
    struct.pack_into("<ffff", h, 45, -50.0, 50.0, -50.0, 50.0)
    h[1023] = 1  # 4-byte codes
    codes = np.random.default_rng(7).integers(0, 2**32, size=(side, side), dtype=np.uint32)
    part = path + ".part"
    with open(part, "wb") as f:
        f.write(h)
        f.write(codes.astype("<u4").tobytes())
        f.write(bytes(4))
    os.replace(part, path)
    return path


def cell_query_cases(package_grid, files, repetitions):
    """One cell at a time at random places, per call: grid.read_cell, and read() of a 1 x 1
    window, each against os.pread of the cell's 4-byte code from a descriptor of the same
    file. All loops walk the same (row, column, offset) list, so they pay the same loop."""
    path = cell_grid(files)
    rng = np.random.default_rng(3)
    rows = rng.integers(0, CELL_SIDE, CELL_QUERIES).tolist()
    cols = rng.integers(0, CELL_SIDE, CELL_QUERIES).tolist()
    places = [(r, c, 1024 + (r * CELL_SIDE + c) * 4) for r, c in zip(rows, cols)]
    fd = os.open(path, os.O_RDONLY)
    grid = package_grid(path)
    try:
        cell, read, pread = grid.read_cell, grid.read, os.pread
        assert all(grid.read_cell(r, c) == grid.read((r, c, 1, 1))[0, 0] for r, c, _ in places[:100])

        def by_cell():
            for r, c, _ in places:
                cell(r, c)

        def by_window():
            for r, c, _ in places:
                read((r, c, 1, 1))

        def by_pread():
            for _, _, offset in places:
                pread(fd, 4, offset)

        by_pread(), by_cell()  # file in the page cache, code paths warm
        reps = max(5, repetitions)
        per_call = 1.0 / CELL_QUERIES
        cell_ms, pread_ms = interleaved(by_cell, by_pread, reps)
        window_ms, pread2_ms = interleaved(by_window, by_pread, reps)
    finally:
        grid.close()
        os.close(fd)
    return [("grid.read_cell(r, c), 4-byte codes", cell_ms * per_call, pread_ms * per_call,
             "os.pread of the code", "<= 2.5"),
            ("grid.read((r, c, 1, 1)), 4-byte codes", window_ms * per_call, pread2_ms * per_call,
             "os.pread of the code", "(for information)")]


def run_cpp_read(binary, folder, repetitions):
    env = dict(os.environ, QX_BENCH_FILES=folder)
    out = subprocess.run([binary, "--benchmark_format=json", "--benchmark_filter=^BM_ReadCells16$",
                          "--benchmark_repetitions=%d" % repetitions,
                          "--benchmark_report_aggregates_only=true"],
                         env=env, check=True, stdout=subprocess.PIPE).stdout
    for entry in json.loads(out)["benchmarks"]:
        if entry.get("aggregate_name") == "median" or repetitions == 1:
            scale = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}[entry["time_unit"]]
            return entry["real_time"] * scale
    return None


def cases(build_dir, files, repetitions, workers=None):
    """Rows (operation, ours ms, reference ms, reference name, target text)."""
    package = os.path.join(build_dir, "python")
    sys.path.insert(0, package)
    os.environ["PYTHONPATH"] = package + os.pathsep + os.environ.get("PYTHONPATH", "")
    import qorlex3  # noqa: E402
    import xarray as xr  # noqa: E402

    rows = cell_query_cases(qorlex3.open, files, repetitions)
    read_folder = os.path.join(files, "bench_grid_read")
    smooth = os.path.join(read_folder, "smooth16.grd")
    binary = os.path.join(build_dir, "bench", "bench_grid_read")

    # grid.read() of the whole 8000 x 8000 grid, against the C++ benchmark run right before
    # and right after (which also writes the file when this run has not made it yet).
    os.makedirs(read_folder, exist_ok=True)
    cpp = [run_cpp_read(binary, read_folder, repetitions)]
    if os.path.exists(smooth):
        grid = qorlex3.open(smooth)
        out = np.empty(grid.shape, dtype=np.float32)
        out.fill(0)  # touch every page, as the C++ benchmark does
        py = median_ms(lambda: grid.read(out=out), repetitions)
        cpp.append(run_cpp_read(binary, read_folder, repetitions))
        rows.append(("grid.read(), 8000 x 8000, 2-byte codes, into out=", py, statistics.mean(cpp),
                     "C++ whole-grid read", "<= 1.15"))
        py_new = median_ms(lambda: grid.read(), repetitions)
        rows.append(("grid.read(), 8000 x 8000, new array each time", py_new, statistics.mean(cpp),
                     "C++ whole-grid read", "(for information)"))
        grid.close()

    big = big_grid(files)
    with open(big, "rb") as f:  # page cache warm
        while f.read(64 << 20):
            pass

    # A 1000 x 1000 window: through xarray's lazy variable against grid.read, and its bytes.
    r, c, nr, nc = WINDOW
    grid = qorlex3.open(big)
    z = xr.open_dataset(big, engine="qorlex3")["z"]
    before = bytes_read()
    via_xarray = z[r:r + nr, c:c + nc].values
    used = bytes_read() - before
    assert np.array_equal(via_xarray, grid.read(WINDOW), equal_nan=True)
    reps = max(20, repetitions)
    xr_ms, read_ms = interleaved(lambda: z[r:r + nr, c:c + nc].values, lambda: grid.read(WINDOW), reps)
    rows.append(("1000 x 1000 window of 20000 x 20000 via xarray", xr_ms, read_ms,
                 "grid.read of the window", "<= 1.5"))
    print("xarray window: %d bytes read for a window of %d bytes of codes (file %d bytes)"
          % (used, nr * nc * 2, os.path.getsize(big)), flush=True)

    # The whole-grid mean on a LocalCluster of worker processes.
    n = workers or min(8, os.cpu_count() or 1)
    from distributed import Client, LocalCluster

    def cluster_mean(count):
        with LocalCluster(n_workers=count, threads_per_worker=1, processes=True,
                          dashboard_address=None, silence_logs=logging.ERROR) as cluster, \
                Client(cluster) as client:
            # The backend's preferred chunks: bands of whole rows (each task reads one
            # contiguous stretch of the file), 256 rows here.
            lazy = xr.open_dataset(big, engine="qorlex3", chunks={})["z"].mean()
            value = float(client.compute(lazy).result())  # workers started, modules loaded
            times = []
            for _ in range(max(3, repetitions // 2)):
                # Nothing of the last run may be left on the cluster to be taken again.
                while client.run_on_scheduler(lambda dask_scheduler: len(dask_scheduler.tasks)):
                    time.sleep(0.01)
                start = time.perf_counter()
                future = client.compute(lazy)
                future.result()
                times.append((time.perf_counter() - start) * 1e3)
                del future
            return statistics.median(times), value

    many_ms, many_value = cluster_mean(n)
    one_ms, one_value = cluster_mean(1)

    def numpy_mean():
        with qorlex3.open(big) as g:
            return float(np.nanmean(g.read()))

    numpy_value = numpy_mean()
    numpy_ms = median_ms(numpy_mean, max(3, repetitions // 2))
    assert abs(many_value - numpy_value) <= 1e-4 * abs(numpy_value), (many_value, numpy_value)
    assert abs(one_value - numpy_value) <= 1e-4 * abs(numpy_value), (one_value, numpy_value)
    rows.append(("mean of 20000 x 20000, LocalCluster of %d workers" % n, many_ms, one_ms,
                 "one worker", "<= %.3f (speed-up %.1f)" % (1 / (0.6 * n), 0.6 * n)))
    print("LocalCluster: %d workers %.1f ms, one worker %.1f ms: speed-up %.2f (target %.1f)"
          % (n, many_ms, one_ms, one_ms / many_ms, 0.6 * n), flush=True)
    rows.append(("mean of 20000 x 20000, LocalCluster of %d workers" % n, many_ms, numpy_ms,
                 "numpy over grid.read", "ahead (ratio < 1)"))

    rows += threaded_cases(big, n, repetitions)

    # qorlex3.write against qgrid import --raw of the same values.
    if os.path.exists(smooth):
        with qorlex3.open(smooth) as g:
            values, extent = g.read(), g.extent
        raw = os.path.join(files, "write-values.f32")
        np.where(np.isnan(values), np.float32(-9999), values).astype("<f4").tofile(raw)
        qgrid = os.path.join(build_dir, "tools", "qgrid", "qgrid")
        ours_out = os.path.join(files, "python-write.grd")
        tool_out = os.path.join(files, "qgrid-import.grd")
        command = [qgrid, "import", raw, tool_out, "--raw", "%dx%d" % (values.shape[1], values.shape[0]),
                   "--extent", ",".join(repr(v) for v in extent), "--nodata", "-9999", "--quiet"]
        write_ms, import_ms = interleaved(
            lambda: qorlex3.write(ours_out, values, extent=extent),
            lambda: subprocess.run(command, check=True), max(3, repetitions))
        with open(ours_out, "rb") as a, open(tool_out, "rb") as b:
            assert a.read() == b.read(), "qorlex3.write and qgrid import made different grids"
        rows.append(("qorlex3.write, 8000 x 8000", write_ms, import_ms, "qgrid import --raw", "<= 1.2"))

        # qorlex3.export against qgrid export, both to a cloud-optimised GeoTIFF: the same
        # library code, so the same bytes and about the same time.
        ours_cog = os.path.join(files, "python-export.tif")
        tool_cog = os.path.join(files, "qgrid-export.tif")
        export_ms, tool_ms = interleaved(
            lambda: qorlex3.export(smooth, ours_cog, format="cog"),
            lambda: subprocess.run([qgrid, "export", smooth, tool_cog, "--cog", "--quiet"],
                                   check=True), max(3, repetitions))
        with open(ours_cog, "rb") as a, open(tool_cog, "rb") as b:
            assert a.read() == b.read(), "qorlex3.export and qgrid export made different files"
        rows.append(("qorlex3.export to COG, 8000 x 8000", export_ms, tool_ms,
                     "qgrid export --cog", "<= 1.05"))
    return rows


def threaded_cases(big, n, repetitions):
    """dask's threaded scheduler over the lazy dataset: the preferred chunks on n threads
    against one, and 512 x 512 tiles read from the file against the same tiles in memory."""
    import dask
    import xarray as xr

    def mean_on(lazy, threads):
        def run():
            with dask.config.set(scheduler="threads", num_workers=threads):
                return float(lazy.compute())
        return run

    rows = []
    reps = max(5, repetitions)
    preferred = xr.open_dataset(big, engine="qorlex3", chunks={})["z"]
    lazy = preferred.mean()
    mean_on(lazy, n)()  # modules loaded, page cache warm
    many_ms, one_ms = interleaved(mean_on(lazy, n), mean_on(lazy, 1), reps)
    bands = preferred.chunks[0][0]
    rows.append(("dask threads: mean of 20000 x 20000, chunks={} (%d rows), %d threads"
                 % (bands, n), many_ms, one_ms, "one thread",
                 "<= %.3f (speed-up %.1f)" % (1 / (0.55 * n), 0.55 * n)))
    print("threaded, chunks={}: %d threads %.1f ms, one %.1f ms: speed-up %.2f (target %.1f)"
          % (n, many_ms, one_ms, one_ms / many_ms, 0.55 * n), flush=True)

    tiles = xr.open_dataset(big, engine="qorlex3", chunks={"y": 512, "x": 512})["z"]
    with dask.config.set(scheduler="threads", num_workers=n):
        held = tiles.persist()  # the same chunks, already in memory (1.6 GB)
    from_file, in_memory = tiles.mean(), held.mean()
    assert abs(mean_on(from_file, n)() - mean_on(in_memory, n)()) <= 1e-6 * abs(mean_on(in_memory, n)())
    file_ms, memory_ms = interleaved(mean_on(from_file, n), mean_on(in_memory, n), reps)
    rows.append(("dask threads: mean over 512 x 512 chunks, %d threads" % n, file_ms, memory_ms,
                 "same chunks in memory", "<= 1.5"))
    memory_one_ms = median_ms(mean_on(in_memory, 1), reps)
    rows.append(("dask threads: in-memory 512 x 512 chunks, %d threads" % n, memory_ms,
                 memory_one_ms, "one thread", "(for information: dask's cost per task)"))
    del held, in_memory
    return rows


def print_table(rows):
    header = ("Python package", "ours", "reference", "ours/ref", "target", "reference is")

    def shown(ms):
        return "%.1f ms" % ms if ms >= 0.1 else "%.2f us" % (ms * 1e3)

    table = [header] + [(label, shown(o), shown(ref), "%.2f" % (o / ref), target, name)
                        for label, o, ref, name, target in rows]
    widths = [max(len(row[i]) for row in table) for i in range(len(header))]
    print()
    for i, row in enumerate(table):
        cells = [row[0].ljust(widths[0])] + [c.rjust(w) for c, w in zip(row[1:4], widths[1:4])] + \
                [c.ljust(w) for c, w in zip(row[4:], widths[4:])]
        print(" | ".join(cells))
        if i == 0:
            print("-+-".join("-" * w for w in widths))


if __name__ == "__main__":
    # The single-cell case alone: compare_python.py BUILD_DIR [FILES_FOLDER] (the files are
    # kept there; by default a temporary folder, removed afterwards).
    import shutil
    import tempfile
    build, folder = os.path.abspath(sys.argv[1]), sys.argv[2] if len(sys.argv) > 2 else None
    sys.path.insert(0, os.path.join(build, "python"))
    import qorlex3  # noqa: E402
    scratch = folder or tempfile.mkdtemp(prefix="bench-cells-", dir=build)
    os.makedirs(scratch, exist_ok=True)
    try:
        print_table(cell_query_cases(qorlex3.open, scratch, 5))
    finally:
        if folder is None:
            shutil.rmtree(scratch, ignore_errors=True)
