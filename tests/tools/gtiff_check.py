"""Reads a GeoTIFF written by qgrid export with tifffile, not libtiff, so the tests compare
qgrid's output with a reader of its own. Prints "name=value" lines (sizes, sample type,
tiling, compression, nodata, georeferencing tags, GeoKeys, image description) and writes the
decoded samples, row after row in native byte order, to RAW.

usage: gtiff_check.py IN.tif RAW
"""
import sys
import zlib

import numpy as np
import tifffile


def undo_float_predictor(data, width, rows, size):
    # Byte differences along each row, whose bytes are grouped most significant first.
    planes = np.cumsum(np.frombuffer(data, np.uint8).reshape(rows, width * size), axis=1,
                       dtype=np.uint8)
    ordered = planes.reshape(rows, size, width)[:, ::-1, :].transpose(0, 2, 1)
    return np.ascontiguousarray(ordered).reshape(-1).view('<f%d' % size).reshape(rows, width)


def undo_horizontal_predictor(data, width, rows, dtype):
    return np.cumsum(np.frombuffer(data, dtype).reshape(rows, width), axis=1, dtype=dtype)


def decoded(path, page):
    if page.compression == 1:
        return page.asarray()
    if page.compression not in (8, 32946):
        return None  # tifffile needs imagecodecs for the others
    dtype = page.dtype.newbyteorder('<')
    tw, tl = page.tilewidth, page.tilelength
    across = (page.imagewidth + tw - 1) // tw
    down = (page.imagelength + tl - 1) // tl
    image = np.zeros((down * tl, across * tw), dtype)
    with open(path, 'rb') as f:
        for i, (offset, count) in enumerate(zip(page.dataoffsets, page.databytecounts)):
            f.seek(offset)
            data = zlib.decompress(f.read(count))
            if page.predictor == 3:
                tile = undo_float_predictor(data, tw, tl, dtype.itemsize)
            elif page.predictor == 2:
                tile = undo_horizontal_predictor(data, tw, tl, dtype)
            else:
                tile = np.frombuffer(data, dtype).reshape(tl, tw)
            y, x = divmod(i, across)
            image[y * tl:(y + 1) * tl, x * tw:(x + 1) * tw] = tile
    return image[:page.imagelength, :page.imagewidth]


def main():
    path, raw = sys.argv[1], sys.argv[2]
    with tifffile.TiffFile(path) as tif:
        page = tif.pages[0]
        tags = page.tags
        lines = {
            'bigtiff': int(tif.is_bigtiff),
            'byteorder': tif.byteorder,
            'width': page.imagewidth,
            'length': page.imagelength,
            'samples': page.samplesperpixel,
            'dtype': page.dtype.name,
            'tiled': '%dx%d' % (page.tilewidth, page.tilelength) if page.is_tiled else 'no',
            'compression': int(page.compression),
            'predictor': int(page.predictor),
            'nodata': tags[42113].value if 42113 in tags else '',
            'pixelscale': ' '.join(repr(v) for v in tags[33550].value),
            'tiepoint': ' '.join(repr(v) for v in tags[33922].value),
            'description': (tags[270].value if 270 in tags else '').replace('\n', '|'),
        }
        keys = tags[34735].value
        for i in range(4, 4 + 4 * keys[3], 4):
            key, location, count, offset = keys[i:i + 4]
            if location == 0:
                value = offset
            elif location == 34736:
                value = repr(tags[34736].value[offset])
            elif location == 34737:  # a text, its count including the closing "|"
                value = tags[34737].value[offset:offset + count - 1]
            else:
                value = 'tag%d' % location
            lines['key%d' % key] = value
        image = decoded(path, page)
        lines['values'] = 'yes' if image is not None else 'no'
        if image is not None:
            np.ascontiguousarray(image, image.dtype.newbyteorder('=')).tofile(raw)
    for name, value in lines.items():
        print('%s=%s' % (name, value))


if __name__ == '__main__':
    main()
