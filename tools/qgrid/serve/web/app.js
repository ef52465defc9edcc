// The page of qgrid serve: the list of grids, a map of the one chosen in its own
// coordinates, the value under the pointer, the legend and the grid's description, all from
// the server's API.
'use strict';

const page = {
  grid: null,    // the entry of /api/grids shown
  map: null,
  layer: null,
  pointer: null, // the latest point to read, while a read is under way
  reading: false,
};
window.qgrid = page;  // for tests and for looking around in the console

async function getJson(url) {
  const answer = await fetch(url);
  if (!answer.ok) throw new Error(url + ': ' + answer.status);
  return answer.json();
}

// Map coordinates are the grid's x and y. At the grid's native zoom one cell is one pixel,
// and pixel (0, 0) is the grid's high-y, low-x corner, as the server's tiles are numbered.
function crsOf(grid) {
  const size = grid.cellSize;
  const x0 = grid.extent[0] - size / 2, y0 = grid.extent[3] + size / 2;
  const a = 1 / (size * Math.pow(2, grid.nativeZoom));
  return L.extend({}, L.CRS.Simple, {
    transformation: new L.Transformation(a, -x0 * a, -a, y0 * a),
    infinite: true,
  });
}

// The grid's outer edges, pulled in by a hair so that no tile beside the grid is asked for.
function boundsOf(grid) {
  const half = grid.cellSize / 2, hair = grid.cellSize * 1e-6;
  const [xMin, yMin, xMax, yMax] = grid.extent;
  return L.latLngBounds([yMin - half + hair, xMin - half + hair],
                        [yMax + half - hair, xMax + half - hair]);
}

function tileUrl() {
  const options = [];
  if (document.getElementById('hillshade').checked) options.push('hillshade=1');
  if (document.getElementById('transparent').checked) options.push('nulls=transparent');
  return '/api/grids/' + encodeURIComponent(page.grid.id) + '/tiles/{z}/{x}/{y}.png' +
         (options.length ? '?' + options.join('&') : '');
}

function number(v) {
  return typeof v === 'number' ? String(Number(v.toPrecision(10))) : String(v);
}

// The cell under the pointer: one read at a time, always of the latest point.
async function readPointer() {
  if (page.reading || page.pointer === null) return;
  const {grid, x, y} = page.pointer;
  page.pointer = null;
  page.reading = true;
  const readout = document.getElementById('readout');
  try {
    const cell = await getJson('/api/grids/' + encodeURIComponent(grid.id) +
                               '/value?x=' + x + '&y=' + y);
    if (grid === page.grid) {
      let value = cell.value === null ? 'null' : String(cell.value);
      if (cell.label !== undefined && cell.value !== null)
        value = cell.label !== null ? cell.label : 'class ' + cell['class'];
      readout.textContent = 'row ' + cell.row + '  col ' + cell.col + '  x ' + cell.x +
                            '  y ' + cell.y + '  value ' + value;
      readout.dataset.row = cell.row;
      readout.dataset.col = cell.col;
    }
  } catch (e) {
    readout.textContent = String(e.message);
  }
  page.reading = false;
  readPointer();
}

function inside(grid, x, y) {
  const half = grid.cellSize / 2;
  return x >= grid.extent[0] - half && x < grid.extent[2] + half &&
         y > grid.extent[1] - half && y <= grid.extent[3] + half;
}

function showLegend(legend) {
  const box = document.getElementById('legend');
  box.replaceChildren();
  if (legend.stops) {
    const stops = legend.stops, low = stops[0].value, high = stops[stops.length - 1].value;
    const span = high > low ? high - low : 1;
    const ramp = document.createElement('div');
    ramp.className = 'ramp';
    ramp.style.background = 'linear-gradient(to right, ' + stops.map(
        s => s.colour + ' ' + (100 * (s.value - low) / span).toFixed(3) + '%').join(', ') + ')';
    const ends = document.createElement('div');
    ends.className = 'ramp-ends';
    for (const v of [low, high]) {
      const label = document.createElement('span');
      label.textContent = number(v);
      ends.append(label);
    }
    box.append(ramp, ends);
  } else {
    for (const c of legend.classes) {
      const row = document.createElement('div');
      const swatch = document.createElement('span');
      swatch.className = 'swatch';
      swatch.style.background = c.colour;
      row.append(swatch, c.label !== null ? c.label : 'class ' + c.code);
      box.append(row);
    }
  }
  const row = document.createElement('div');
  const swatch = document.createElement('span');
  swatch.className = 'swatch';
  swatch.style.background = legend.null;
  row.append(swatch, 'null');
  box.append(row);
}

async function show(grid) {
  page.grid = grid;
  if (page.map) page.map.remove();
  document.body.dataset.tiles = 'loading';
  const bounds = boundsOf(grid);
  page.map = L.map('map', {
    crs: crsOf(grid), minZoom: 0, maxZoom: grid.maxZoom, zoomSnap: 1,
    attributionControl: false,
    fadeAnimation: false,  // a tile shows its cells as they are, never blended with another
  });
  page.layer = L.tileLayer(tileUrl(), {
    tileSize: 256, minZoom: 0, maxZoom: grid.maxZoom, noWrap: true, bounds: bounds,
  });
  page.layer.on('loading', () => { document.body.dataset.tiles = 'loading'; });
  page.layer.on('load', () => { document.body.dataset.tiles = 'loaded'; });
  page.layer.addTo(page.map);
  page.map.fitBounds(bounds);
  page.map.on('mousemove', e => {
    if (!inside(grid, e.latlng.lng, e.latlng.lat)) return;
    page.pointer = {grid, x: e.latlng.lng, y: e.latlng.lat};
    readPointer();
  });
  const [info, legend] = await Promise.all([
    getJson('/api/grids/' + encodeURIComponent(grid.id)),
    getJson('/api/grids/' + encodeURIComponent(grid.id) + '/legend'),
  ]);
  document.getElementById('info').textContent = JSON.stringify(info, null, 2);
  showLegend(legend);
}

async function start() {
  const grids = await getJson('/api/grids');
  const list = document.getElementById('grids');
  for (const grid of grids) {
    const option = document.createElement('option');
    option.value = grid.id;
    option.textContent = grid.name + ' (' + grid.columns + ' x ' + grid.rows + ', ' +
                         grid.kind + ')';
    list.append(option);
  }
  list.addEventListener('change', () => show(grids.find(g => g.id === list.value)));
  for (const id of ['hillshade', 'transparent']) {
    document.getElementById(id).addEventListener('change', () => page.layer.setUrl(tileUrl()));
  }
  if (grids.length) await show(grids[0]);
}

start().catch(e => { document.getElementById('readout').textContent = String(e.message); });
