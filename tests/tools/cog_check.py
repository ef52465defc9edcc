"""Reads a cloud-optimised GeoTIFF written by qgrid export --cog with tifffile, not libtiff,
and prints "name=value" lines: each level's size, tiling and tags, where the directories and
the tiles lie, and how many cells of each overview differ from the 2 x 2 reduction of the
level below recomputed here in numpy. Writes the full resolution's samples, row after row in
native byte order, to RAW.

usage: cog_check.py IN.tif average|nearest RAW
       cog_check.py --ranges IN.tif NODE_SCRIPT
  The second form serves IN.tif over HTTP with byte ranges on 127.0.0.1, has the Node.js
  reader fetch the smallest overview from it, and prints the ranges asked for and whether
  any of them reached the full resolution's tiles.
"""
import http.server
import os
import struct
import subprocess
import sys
import threading

import numpy as np
import tifffile

from gtiff_check import decoded

GEO_TAGS = (33550, 33922, 34735, 34736)


def reduce(level, null, average):
    """The level above: each 2 x 2 block's mean of non-null cells in double precision (summed
    top-left, top-right, bottom-left, bottom-right), or its first non-null cell."""
    h, w = level.shape
    padded = np.full((h + h % 2, w + w % 2), null, level.dtype)
    padded[:h, :w] = level
    blocks = [padded[0::2, 0::2], padded[0::2, 1::2], padded[1::2, 0::2], padded[1::2, 1::2]]
    valid = [b != null for b in blocks]
    if average:
        total = np.zeros(blocks[0].shape)
        count = np.zeros(blocks[0].shape)
        for b, v in zip(blocks, valid):
            total = total + np.where(v, b.astype(np.float64), 0.0)
            count += v
        means = (total / np.maximum(count, 1)).astype(level.dtype)
        return np.where(count > 0, means, null)
    out = np.full(blocks[0].shape, null, level.dtype)
    for b, v in reversed(list(zip(blocks, valid))):
        out = np.where(v, b, out)
    return out


def tag_end(tag):
    """The first byte after a tag's value (inside its entry, or where the entry points)."""
    size = struct.calcsize('<' + tifffile.TIFF.DATA_FORMATS[tag.dtype]) * tag.count
    return tag.valueoffset + size


def check(path, resampling, raw):
    lines = {}
    with tifffile.TiffFile(path) as tif:
        pages = list(tif.pages)
        lines['levels'] = len(pages)
        lines['bigtiff'] = int(tif.is_bigtiff)
        images = []
        for k, page in enumerate(pages):
            tags = page.tags
            lines['level%d' % k] = '%dx%d tile=%dx%d subfile=%d compression=%d predictor=%d ' \
                'dtype=%s nodata=%s' % (
                    page.imagewidth, page.imagelength, page.tilewidth, page.tilelength,
                    tags[254].value if 254 in tags else 0, page.compression, page.predictor,
                    page.dtype.name, tags[42113].value if 42113 in tags else '')
            lines['level%d_geotags' % k] = ' '.join(str(t) for t in GEO_TAGS if t in tags)
            images.append(decoded(path, page))
        # Every directory and its values before the first tile; the levels' tiles from the
        # smallest to the full resolution, each level's in row-major order.
        ends = [max([p.offset + 2] + [tag_end(t) for t in p.tags.values()]) for p in pages]
        firsts = [min(p.dataoffsets) for p in pages]
        lines['directories_before_tiles'] = int(max(ends) <= min(firsts))
        # Every directory's entries before any tag data, so that the directories stay within
        # the first bytes however long the tile tables grow.
        inline = 12 if tif.is_bigtiff else 8
        entries_end = max(p.offset + (16 + 20 * len(p.tags) if tif.is_bigtiff
                                      else 6 + 12 * len(p.tags)) for p in pages)
        data_from = min(t.valueoffset for p in pages for t in p.tags.values()
                        if t.valueoffset != t.offset + inline)
        lines['entries_before_tag_data'] = int(entries_end <= data_from)
        order = all(max(o + c for o, c in zip(pages[k].dataoffsets, pages[k].databytecounts))
                    <= min(pages[k - 1].dataoffsets) for k in range(1, len(pages)))
        lines['smallest_first'] = int(order)
        lines['row_major'] = int(all(
            list(p.dataoffsets) == sorted(p.dataoffsets) and
            all(a + n == b for a, n, b in zip(p.dataoffsets, p.databytecounts, p.dataoffsets[1:]))
            for p in pages))
        lines['full_tiles_from'] = firsts[0]
        null = np.array(float(pages[0].tags[42113].value), images[0].dtype)
        for k in range(1, len(images)):
            want = reduce(images[k - 1], null, resampling == 'average')
            got = images[k]
            lines['level%d_mismatches' % k] = int(np.count_nonzero(
                (want != got) if want.shape == got.shape else np.ones(1)))
            lines['level%d_nulls' % k] = int(np.count_nonzero(got == null))
        values = set(np.unique(images[0]).tolist())
        lines['overviews_hold_only_full_values'] = int(all(
            set(np.unique(i).tolist()) <= values for i in images[1:]))
        np.ascontiguousarray(images[0], images[0].dtype.newbyteorder('=')).tofile(raw)
    for name, value in lines.items():
        print('%s=%s' % (name, value))


def serve_ranges(path, node_script):
    """Serves one file with byte ranges and lists the ranges each request asked for."""
    data = open(path, 'rb').read()
    ranges = []

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            header = self.headers.get('Range')
            if header is None:
                ranges.append((0, len(data) - 1))
                self.send_response(200)
                self.send_header('Content-Length', str(len(data)))
                self.end_headers()
                self.wfile.write(data)
                return
            first, last = header.split('=', 1)[1].split(',')[0].split('-')
            first = int(first)
            last = min(int(last) if last else len(data) - 1, len(data) - 1)
            ranges.append((first, last))
            self.send_response(206)
            self.send_header('Content-Range', 'bytes %d-%d/%d' % (first, last, len(data)))
            self.send_header('Content-Length', str(last - first + 1))
            self.end_headers()
            self.wfile.write(data[first:last + 1])

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(('127.0.0.1', 0), Handler)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    try:
        url = 'http://127.0.0.1:%d/%s' % (server.server_address[1], os.path.basename(path))
        result = subprocess.run(['node', node_script, '--url', url], capture_output=True,
                                text=True, timeout=60)
    finally:
        server.shutdown()
    sys.stdout.write(result.stdout)
    sys.stderr.write(result.stderr)
    with tifffile.TiffFile(path) as tif:
        full = tif.pages[0]
        full_from = min(full.dataoffsets)
        tiles_from = min(min(page.dataoffsets) for page in tif.pages)
        print('last_directory_at=%d' % max(page.offset for page in tif.pages))
    print('requests_before_tiles=%d' % sum(1 for first, _ in ranges if first < tiles_from))
    print('requests=%d' % len(ranges))
    print('ranges=%s' % ' '.join('%d-%d' % r for r in ranges))
    print('bytes_fetched=%d' % sum(last - first + 1 for first, last in ranges))
    print('touched_full_resolution=%d' % int(any(last >= full_from for _, last in ranges)))


def main():
    if sys.argv[1] == '--ranges':
        serve_ranges(sys.argv[2], sys.argv[3])
    else:
        check(sys.argv[1], sys.argv[2], sys.argv[3])


if __name__ == '__main__':
    main()
