// qgrid serve of a folder holding a link to a grid elsewhere, which it must leave out, under
// slow and idle clients: 64 connections trickling a request a byte every
// 2 s, 64 idle ones and 64 half-closed ones, each opened again whenever the server closes it,
// while another client must still get its answers within seconds. Then a second server on
// the same port must fail at once with exit 3, and the first stop cleanly on SIGTERM.
//   node serve_hostile.mjs QGRID WORKDIR
import {spawn, execFileSync} from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import readline from 'node:readline';

const [qgrid, work] = process.argv.slice(2);
let failed = false;
function fail(message) {
  console.error('FAIL: ' + message);
  failed = true;
}

fs.rmSync(work, {recursive: true, force: true});
fs.mkdirSync(work, {recursive: true});
const grids = path.join(work, 'grids');
execFileSync(qgrid, ['demo', grids], {stdio: 'ignore'});
// A link in the served folder to a grid outside it is not served.
fs.mkdirSync(path.join(work, 'outside'));
fs.copyFileSync(path.join(grids, 'terrain.grd'), path.join(work, 'outside', 'other.grd'));
fs.symlinkSync(path.join('..', 'outside', 'other.grd'), path.join(grids, 'link.grd'));

const server = spawn(qgrid, ['serve', grids, '--port', '0'], {stdio: ['ignore', 'pipe', 'inherit']});
const url = new URL(await new Promise((resolve, reject) => {
  readline.createInterface({input: server.stdout}).once('line', resolve);
  server.once('exit', code => reject(new Error('qgrid serve ended with ' + code)));
}));
const port = Number(url.port);
const listed = (await (await fetch(url.href + 'api/grids')).json()).map(g => g.name);
if (String(listed) !== 'terrain.grd') fail('served: ' + listed);

let stopping = false;
const sockets = new Set();
// A hostile connection, opened again each time it is closed until the test ends.
function hostile(kind) {
  if (stopping) return;
  const socket = net.connect(port, '127.0.0.1');
  sockets.add(socket);
  let timer = null;
  socket.on('connect', () => {
    if (kind === 'trickle') {
      const request = 'GET /api/grids HTTP/1.1\r\nHost: x\r\n' + 'X-Slow: ' + 'a'.repeat(5000);
      let i = 0;
      timer = setInterval(() => { if (i < request.length) socket.write(request[i++]); }, 2000);
    } else if (kind === 'half') {
      socket.end('GET /api/gr');
    }
  });
  socket.on('error', () => {});
  socket.on('close', () => {
    clearInterval(timer);
    sockets.delete(socket);
    setTimeout(() => hostile(kind), 50);
  });
}
for (const kind of ['trickle', 'idle', 'half']) {
  for (let i = 0; i < 64; ++i) hostile(kind);
}

const tile = url.href + 'api/grids/1/tiles/0/0/0.png';
const started = Date.now();
let answered = 0;
while (Date.now() - started < 6000) {
  const asked = Date.now();
  try {
    const answer = await fetch(answered % 2 ? tile : url.href + 'api/grids',
                               {signal: AbortSignal.timeout(5000)});
    await answer.arrayBuffer();
    if (answer.status !== 200) fail('status ' + answer.status);
    ++answered;
  } catch (e) {
    fail('no answer within 5 s (' + e.name + ') after ' + (asked - started) + ' ms');
    break;
  }
  await new Promise(resolve => setTimeout(resolve, 200));
}
if (answered < 10) fail('only ' + answered + ' answers in 6 s');

// The port is taken: a second server says so at once.
const second = spawn(qgrid, ['serve', grids, '--port', String(port)], {stdio: 'ignore'});
const secondCode = await new Promise(resolve => {
  const timer = setTimeout(() => { second.kill('SIGKILL'); resolve('still running after 5 s'); },
                           5000);
  second.once('exit', code => { clearTimeout(timer); resolve(code); });
});
if (secondCode !== 3) fail('a server on a taken port gave ' + secondCode + ', not exit 3');

stopping = true;
for (const socket of sockets) socket.destroy();
server.kill('SIGTERM');
const code = await new Promise(resolve => server.once('exit', resolve));
if (code !== 0) fail('qgrid serve ended with ' + code + ' on SIGTERM');
if (failed) process.exit(1);
console.log('ok: ' + answered + ' answers');
