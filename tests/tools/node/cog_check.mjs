// Reads a cloud-optimised GeoTIFF written by qgrid export --cog with the npm geotiff package,
// which shares no code with our writer, and prints "name=value" lines: the number of images,
// each one's size and tiling, whether the full resolution equals the samples another reader
// decoded (RAW), and how many cells of each overview differ from the 2 x 2 reduction of the
// image before it, recomputed here.
//
// usage: node cog_check.mjs IN.tif average|nearest RAW
//        node cog_check.mjs --url URL     (fetches only the smallest overview, by byte ranges)
import { readFileSync } from 'node:fs';
import { fromFile, fromUrl, globals } from 'geotiff';

// The nodata tag: the null marker as text, by its number rather than the package's name for it.
const kNodataTag = 42113;

function nodataOf(image) {
  const name = globals.getTag(kNodataTag).name;
  const text = image.fileDirectory.hasTag(name) ? image.fileDirectory.getValue(name) : '';
  return Number(text.replace(/\0$/, ''));
}

// The image above `level` (width x height, row-major): each 2 x 2 block's mean of its
// non-null cells in double precision rounded to the sample type, or its first non-null cell.
function reduce(level, width, height, nulls, average) {
  const w = Math.ceil(width / 2), h = Math.ceil(height / 2);
  const out = new level.constructor(w * h);
  const round = level instanceof Float32Array ? Math.fround : (v) => v;
  for (let r = 0; r < h; ++r) {
    for (let c = 0; c < w; ++c) {
      const cells = [];
      for (const [dr, dc] of [[0, 0], [0, 1], [1, 0], [1, 1]]) {
        const y = 2 * r + dr, x = 2 * c + dc;
        if (y < height && x < width && level[y * width + x] !== nulls) cells.push(level[y * width + x]);
      }
      if (cells.length === 0) out[r * w + c] = nulls;
      else if (!average) out[r * w + c] = cells[0];
      else out[r * w + c] = round(cells.reduce((s, v) => s + v, 0) / cells.length);
    }
  }
  return out;
}

async function check(path, resampling, raw) {
  const tiff = await fromFile(path);
  const count = await tiff.getImageCount();
  console.log(`images=${count}`);
  let below = null;
  for (let k = 0; k < count; ++k) {
    const image = await tiff.getImage(k);
    const width = image.getWidth(), height = image.getHeight();
    console.log(`image${k}=${width}x${height} tile=${image.getTileWidth()}x${image.getTileHeight()}`);
    const nodata = nodataOf(image);
    const [values] = await image.readRasters();
    if (k === 0) {
      const bytes = readFileSync(raw);
      const other = new values.constructor(bytes.buffer, bytes.byteOffset,
                                           bytes.length / values.BYTES_PER_ELEMENT);
      const same = other.length === values.length && values.every((v, i) => v === other[i]);
      console.log(`image0_equals_other_reader=${same ? 1 : 0}`);
    } else {
      const want = reduce(below.values, below.width, below.height, nodata, resampling === 'average');
      let differ = want.length === values.length ? 0 : values.length;
      for (let i = 0; i < values.length && differ !== values.length; ++i)
        if (want[i] !== values[i]) ++differ;
      console.log(`image${k}_mismatches=${differ}`);
    }
    below = { values, width, height };
  }
}

// Reads 16 KiB blocks, as the README's example does: the directories then come with the
// first request (without a block size the package asks for each directory apart).
async function fetchSmallest(url) {
  const tiff = await fromUrl(url, { allowFullFile: false, blockSize: 16384 });
  const count = await tiff.getImageCount();
  const image = await tiff.getImage(count - 1);
  const [values] = await image.readRasters();
  console.log(`fetched_image=${count - 1} size=${image.getWidth()}x${image.getHeight()} ` +
              `samples=${values.length}`);
}

const args = process.argv.slice(2);
if (args[0] === '--url') await fetchSmallest(args[1]);
else await check(args[0], args[1], args[2]);
