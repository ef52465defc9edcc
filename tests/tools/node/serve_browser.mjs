// qgrid serve in a real browser: headless chromium driven by puppeteer-core loads the page,
// picks a grid, compares pixels at known cells with qgrid render's image, reads a cell under
// the pointer, zooms with the wheel and switches the hillshade. Any error in the browser's
// console, failed request or request to another site fails the test.
//   node serve_browser.mjs QGRID WORKDIR
// Chromium is found on PATH or from QGRID_CHROMIUM; without it or puppeteer-core the test is
// skipped (exit 77).
import {spawn, execFileSync} from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';

const [qgrid, work] = process.argv.slice(2);
const SKIP = 77;

function fail(message) {
  console.error('FAIL: ' + message);
  process.exitCode = 1;
}

function findChromium() {
  if (process.env.QGRID_CHROMIUM) return process.env.QGRID_CHROMIUM;
  for (const dir of (process.env.PATH || '').split(path.delimiter)) {
    for (const name of ['chromium', 'chromium-browser']) {
      const candidate = path.join(dir, name);
      if (fs.existsSync(candidate)) return candidate;
    }
  }
  return null;
}

let puppeteer;
try {
  puppeteer = (await import('puppeteer-core')).default;
} catch {
  console.log('SKIP: puppeteer-core is not installed (run scripts/setup)');
  process.exit(SKIP);
}
const chromium = findChromium();
if (!chromium) {
  console.log('SKIP: no chromium on PATH and QGRID_CHROMIUM unset (run scripts/setup)');
  process.exit(SKIP);
}

fs.rmSync(work, {recursive: true, force: true});
fs.mkdirSync(work, {recursive: true});
const grids = path.join(work, 'grids');
execFileSync(qgrid, ['demo', grids], {stdio: 'ignore'});
fs.rmSync(path.join(grids, 'terrain.png'));
const grid = path.join(grids, 'terrain.grd');
const rendered = {};
for (const shade of [false, true]) {
  const out = path.join(work, shade ? 'shaded.png' : 'plain.png');
  execFileSync(qgrid, ['render', grid, out, ...(shade ? ['--hillshade'] : [])]);
  rendered[shade] = fs.readFileSync(out).toString('base64');
}
function cellText(row, col) {
  const line = execFileSync(qgrid, ['cells', grid, String(row), String(col)]).toString();
  return line.slice(line.indexOf(': ') + 2).trim();
}

const server = spawn(qgrid, ['serve', grids, '--port', '0'], {stdio: ['ignore', 'pipe', 'inherit']});
const url = await new Promise((resolve, reject) => {
  readline.createInterface({input: server.stdout}).once('line', resolve);
  server.once('exit', code => reject(new Error('qgrid serve ended with ' + code)));
});
const origin = new URL(url).origin;

const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'qgrid-chromium-'));
const args = ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run',
              '--disable-background-networking', '--disable-component-update', '--disable-sync',
              '--force-color-profile=srgb', '--user-data-dir=' + profile];
if (process.getuid?.() === 0) args.push('--no-sandbox');
const browser = await puppeteer.launch({executablePath: chromium, headless: true, args,
                                        defaultViewport: {width: 1000, height: 700}});
try {
  const page = await browser.newPage();
  page.on('console', m => { if (m.type() === 'error') fail('console: ' + m.text()); });
  page.on('pageerror', e => fail('page: ' + e.message));
  // Leaflet cancels the tiles a zoom made needless: those are not failures.
  page.on('requestfailed', r => {
    if (r.failure()?.errorText !== 'net::ERR_ABORTED')
      fail('request failed: ' + r.url() + ' (' + r.failure()?.errorText + ')');
  });
  page.on('request', r => {
    if (!r.url().startsWith(origin + '/') && !r.url().startsWith('data:'))
      fail('request to another site: ' + r.url());
  });
  page.on('response', r => { if (r.status() >= 400) fail(r.status() + ' for ' + r.url()); });

  // Runs `action` in the page and waits until its tiles are loaded and the map is still.
  const settle = async action => {
    await page.evaluate(() => { document.body.dataset.tiles = 'waiting'; });
    await action();
    await page.waitForFunction(() => document.body.dataset.tiles === 'loaded' &&
                                     !window.qgrid.map._animatingZoom, {timeout: 15000});
  };
  const loaded = () => page.waitForFunction(() => document.body.dataset.tiles === 'loaded',
                                            {timeout: 15000});
  await page.goto(url);
  await loaded();
  const choices = await page.$$eval('#grids option', o => o.map(e => e.textContent));
  if (choices.length !== 1 || !choices[0].startsWith('terrain.grd')) fail('grids: ' + choices);
  await page.select('#grids', '1');
  await loaded();
  const info = await page.$eval('#info', e => JSON.parse(e.textContent));
  if (info.file !== 'terrain.grd' || info.columns !== 240) fail('info: ' + info.file);
  if (await page.$$eval('#legend .swatch, #legend .ramp', e => e.length) < 2) fail('no legend');

  // One cell a pixel: the map at the grid's native zoom.
  await settle(() => page.evaluate(() => {
    const {map, grid} = window.qgrid;
    const [xMin, yMin, xMax, yMax] = grid.extent;
    map.setView([(yMin + yMax) / 2, (xMin + xMax) / 2], grid.nativeZoom, {animate: false});
  }));
  // Where the centre of a cell is on the page at the native zoom: from the place of the tile
  // that holds it, as the browser laid it out.
  await page.evaluate(() => {
    window.cellOnPage = (row, col) => {
      const {map, layer} = window.qgrid;
      const z = map.getZoom(), tx = Math.floor(col / 256), ty = Math.floor(row / 256);
      const tile = Object.values(layer._tiles).find(
          t => t.coords.x === tx && t.coords.y === ty && t.coords.z === z);
      const box = tile.el.getBoundingClientRect();
      return {x: box.left + col % 256 + 0.5, y: box.top + row % 256 + 0.5};
    };
  });
  // Cells to look at: corners, the middle, and the lake of null cells.
  const cells = [[0, 0], [0, 239], [179, 0], [179, 239], [90, 120], [45, 60], [130, 200]];
  const lake = await page.evaluate(async () => {
    const grid = window.qgrid.grid;
    for (let r = 0; r < grid.rows; r += 3) {
      const answer = await fetch('/api/grids/1/cells?row=' + r + '&col=0&cols=' + grid.columns);
      const c = (await answer.json()).values[0].indexOf(null);
      if (c >= 0) return [r, c];
    }
    return null;
  });
  if (lake === null) fail('the demo grid has no null cell');
  else cells.push(lake);

  // The pixels of the page at the cells' places, and of qgrid render's image at the cells.
  async function compare(shade) {
    const shot = (await page.screenshot({encoding: 'base64'}));
    const result = await page.evaluate(async (shot, image, cells) => {
      async function pixels(base64) {
        const img = new Image();
        img.src = 'data:image/png;base64,' + base64;
        await img.decode();
        const canvas = document.createElement('canvas');
        canvas.width = img.width;
        canvas.height = img.height;
        const context = canvas.getContext('2d');
        context.drawImage(img, 0, 0);
        return context.getImageData(0, 0, img.width, img.height);
      }
      const [screen, render] = [await pixels(shot), await pixels(image)];
      const at = (data, x, y) => Array.from(data.data.slice((y * data.width + x) * 4,
                                                            (y * data.width + x) * 4 + 3));
      return cells.map(([row, col]) => {
        const centre = window.cellOnPage(row, col);
        const x = Math.floor(centre.x), y = Math.floor(centre.y);
        return {row, col, x, y, page: at(screen, x, y), render: at(render, col, row)};
      });
    }, shot, rendered[shade], cells);
    for (const r of result) {
      if (String(r.page) !== String(r.render))
        fail((shade ? 'hillshade ' : '') + 'cell ' + r.row + ',' + r.col + ' at ' + r.x + ',' +
             r.y + ': page ' + r.page + ', render ' + r.render);
    }
  }
  await compare(false);

  // The readout of the cell under the pointer.
  const [row, col] = [45, 60];
  const point = await page.evaluate((row, col) => window.cellOnPage(row, col), row, col);
  await page.mouse.move(point.x, point.y);
  await page.waitForFunction((row, col) => {
    const d = document.getElementById('readout').dataset;
    return d.row === String(row) && d.col === String(col);
  }, {timeout: 5000}, row, col).catch(async () => {
    throw new Error('the readout shows "' + await page.$eval('#readout', e => e.textContent) +
                    '" with the pointer on row ' + row + ', column ' + col);
  });
  const readout = await page.$eval('#readout', e => e.textContent);
  if (!readout.endsWith('value ' + cellText(row, col))) fail('readout: ' + readout);

  // The wheel zooms in and out.
  const zoom = () => page.evaluate(() => window.qgrid.map.getZoom());
  const before = await zoom();
  await settle(() => page.mouse.wheel({deltaY: -300}));
  if (!(await zoom() > before)) fail('the wheel did not zoom in');
  await settle(() => page.mouse.wheel({deltaY: 300}));
  if (await zoom() !== before) fail('the wheel did not zoom back out');

  // The hillshade, as render --hillshade draws it.
  await settle(() => page.click('#hillshade'));
  await compare(true);
} finally {
  await browser.close();
  server.kill('SIGTERM');
  const code = await new Promise(resolve => server.once('exit', resolve));
  if (code !== 0) fail('qgrid serve ended with ' + code + ' on SIGTERM');
  fs.rmSync(profile, {recursive: true, force: true});
}
if (!process.exitCode) console.log('ok');
