// The remote-screen page in Chromium, served by the real gate and bridged to a real VNC server
// (Xtigervnc on 127.0.0.1:5900). X clients on the VNC server's own display show where input landed:
// xev records pointer and key events, xterm shows typed text, xdotool reads the pointer position.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import { createHash, randomBytes } from 'node:crypto';
import { mkdtempSync, mkdirSync, writeFileSync, readFileSync, existsSync, symlinkSync, rmSync } from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { chromium } from 'playwright-core';

const VNC_PORT = 5900;
const WIDTH = 1024, HEIGHT = 768;
// The page at 800 × 600 shows the 1024 × 768 screen fitted at 0.78125, filling the page exactly.
const PAGE = { width: 800, height: 600 };
const SCALE = PAGE.width / WIDTH;
const CHROMIUM_FLAGS = ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync'];

const scratch = mkdtempSync(path.join(os.tmpdir(), 'tg-screen-page-'));
const children = [];
let display, vnc, gate, browser, context, page, cdp, recorder;
const phoneKey = `tgk_${randomBytes(32).toString('base64url')}`;

function remote(x, y) {
  return [Math.round(x / SCALE), Math.round(y / SCALE)];
}

function start(command, args, options = {}) {
  const child = spawn(command, args, { stdio: ['ignore', 'pipe', 'pipe'], ...options });
  child.output = '';
  child.stdout?.on('data', (d) => { child.output += d; });
  child.stderr?.on('data', (d) => { child.output += d; });
  children.push(child);
  return child;
}

async function stop(child) {
  if (!child || child.exitCode !== null || child.signalCode !== null) return;
  const ended = new Promise((resolve) => child.once('exit', resolve));
  child.kill('SIGTERM');
  await Promise.race([ended, sleep(5000)]);
  if (child.exitCode === null && child.signalCode === null) {
    child.kill('SIGKILL');
    await ended;
  }
}

async function until(what, check, ms = 15000) {
  const end = Date.now() + ms;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(50);
  }
}

function listening(port) {
  return new Promise((resolve) => {
    const socket = net.connect(port, '127.0.0.1');
    socket.once('connect', () => { socket.destroy(); resolve(true); });
    socket.once('error', () => resolve(false));
  });
}

function freePort() {
  return new Promise((resolve) => {
    const server = net.createServer().listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

function x11(command, ...args) {
  return execFileSync(command, args, { env: { ...process.env, DISPLAY: display }, encoding: 'utf8' });
}

function pointerLocation() {
  const out = x11('xdotool', 'getmouselocation', '--shell');
  return [Number(/X=(\d+)/.exec(out)[1]), Number(/Y=(\d+)/.exec(out)[1])];
}

// xev in a window over the whole display: its log parsed into events.
function startRecorder() {
  const child = start('xev', ['-display', display, '-geometry', `${WIDTH}x${HEIGHT}+0+0`, '-event', 'mouse',
    '-event', 'keyboard']);
  child.events = () => child.output.split(/\n\s*\n/).map((block) => {
    const type = /^(\w+) event/.exec(block.trim())?.[1];
    const at = /root:\((-?\d+),(-?\d+)\)/.exec(block);
    return {
      type,
      at: at ? [Number(at[1]), Number(at[2])] : null,
      button: Number(/button (\d+)/.exec(block)?.[1] ?? 0),
      keysym: /keysym (0x[0-9a-f]+), (\w+)/.exec(block)?.slice(1) ?? null,
    };
  }).filter((e) => e.type && e.type !== 'MotionNotify');
  child.clear = () => { child.output = ''; };
  return child;
}

async function messages() {
  return page.evaluate(() => window.messagesToApp);
}

async function waitMessage(predicate, what) {
  return until(what, async () => (await messages()).find(predicate));
}

async function touch(type, points) {
  await cdp.send('Input.dispatchTouchEvent', {
    type,
    touchPoints: points.map(([x, y], id) => ({ x, y, id, radiusX: 1, radiusY: 1, force: 1 })),
  });
}

// One finger from `from` to `to` in steps, after holding it still for `holdMs`.
async function drag(from, to, holdMs) {
  await touch('touchStart', [from]);
  await sleep(holdMs);
  const steps = 10;
  for (let i = 1; i <= steps; i++) {
    await touch('touchMove', [[from[0] + ((to[0] - from[0]) * i) / steps, from[1] + ((to[1] - from[1]) * i) / steps]]);
    await sleep(16);
  }
  await touch('touchEnd', []);
}

async function pointerImage() {
  return page.evaluate(() => {
    const canvas = document.getElementById('pointer');
    return { width: canvas.width, height: canvas.height, shown: [canvas.style.width, canvas.style.height] };
  });
}

async function buttonEvents(count) {
  return until(`${count} button events`, () => {
    const events = recorder.events().filter((e) => e.type === 'ButtonPress' || e.type === 'ButtonRelease');
    return events.length >= count ? events : null;
  });
}

before(async () => {
  const binary = process.env.TG_BINARY;
  const engineDir = process.env.TG_ENGINE_DIR;
  assert.ok(binary, 'TG_BINARY names the built program');
  assert.ok(engineDir, 'TG_ENGINE_DIR names the cached engine install with noVNC');

  vnc = start('Xtigervnc', ['-displayfd', '3', '-rfbport', String(VNC_PORT), '-interface', '127.0.0.1',
    '-localhost', '-SecurityTypes', 'None', '-geometry', `${WIDTH}x${HEIGHT}`, '-depth', '24', '-AlwaysShared'],
  { stdio: ['ignore', 'pipe', 'pipe', 'pipe'] });
  let number = '';
  vnc.stdio[3].on('data', (d) => { number += d; });
  await until('the VNC server', async () => number.includes('\n') && (await listening(VNC_PORT)));
  display = `:${number.trim()}`;

  const data = path.join(scratch, 'data');
  const gatePort = await freePort();
  mkdirSync(path.join(data, 'engine', 'node_modules', '@novnc'), { recursive: true });
  symlinkSync(path.join(engineDir, 'node_modules', '@novnc', 'novnc'),
    path.join(data, 'engine', 'node_modules', '@novnc', 'novnc'));
  writeFileSync(path.join(data, 'state.json'), JSON.stringify({ gate_port: gatePort, engine_port: await freePort() }));
  const digest = createHash('sha256').update(phoneKey).digest('hex');
  writeFileSync(path.join(data, 'phones.json'), JSON.stringify([
    { id: '0011223344556677', name: 'Phone', key_sha256: digest, added_at: 1, last_seen: null }]));
  for (const [name, value] of [['control-key', 'c'.repeat(64)], ['engine-password', 'screen-test-engine-password']]) {
    execFileSync('secret-tool', ['store', `--label=${name}`, 'service', 'com.fennawick.tillgrove.desktop',
      'username', name], { input: value });
  }
  gate = start(binary, ['run', 'gate', data]);
  await until('the gate', () => listening(gatePort), 30000);

  recorder = startRecorder();
  await until('the recorder window', () => {
    try {
      return x11('xdotool', 'search', '--name', '^Event Tester$').trim();
    } catch {
      return null;
    }
  });

  browser = await chromium.launch({ executablePath: '/usr/bin/chromium', headless: true, args: CHROMIUM_FLAGS });
  // Module imports carry no token: the hosting app sends the key in a header, as here.
  context = await browser.newContext({ viewport: PAGE, hasTouch: true,
    extraHTTPHeaders: { 'x-tillgrove-key': phoneKey } });
  // A stand-in of the hosting app's "screen" message handler.
  await context.addInitScript(() => {
    window.messagesToApp = [];
    window.webkit = { messageHandlers: { screen: { postMessage: (m) => window.messagesToApp.push(JSON.parse(JSON.stringify(m))) } } };
  });
  page = await context.newPage();
  cdp = await context.newCDPSession(page);
  await page.goto(`http://127.0.0.1:${gatePort}/__screen/?token=${encodeURIComponent(phoneKey)}`);
});

after(async () => {
  await browser?.close();
  for (const child of children.reverse()) {
    await stop(child);
  }
  if (!process.env.TG_KEEP_SCRATCH) {
    rmSync(scratch, { recursive: true, force: true });
  }
});

test('connects through the gate, reports to the app and draws the remote screen fitted', async () => {
  await waitMessage((m) => m.type === 'connected', 'connected');
  await waitMessage((m) => m.type === 'zoom' && m.fit === true, 'zoom at fit');
  assert.equal(await page.textContent('#status'), '');
  const look = await until('a drawn screen', () => page.evaluate(() => {
    const canvas = document.querySelector('#screen canvas');
    const pixels = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height).data;
    let light = 0;
    for (let i = 0; i < pixels.length; i += 4) {
      if (pixels[i] > 200 && pixels[i + 1] > 200 && pixels[i + 2] > 200) light++;
    }
    // xev's white window covers the display once drawn.
    return light > canvas.width * canvas.height * 0.5
      ? { size: [canvas.width, canvas.height], transform: getComputedStyle(canvas).transform } : null;
  }));
  assert.deepEqual(look.size, [WIDTH, HEIGHT]);
  assert.equal(look.transform, `matrix(${SCALE}, 0, 0, ${SCALE}, 0, 0)`);
  const shot = path.join(process.env.TG_SCREENSHOT_DIR ?? scratch, 'screen-page.png');
  await page.screenshot({ path: shot });
  assert.ok(existsSync(shot));
  assert.equal(await page.title(), 'Remote screen');
});

test('trackpad mode: a tap clicks where the pointer is, a held drag moves it with the button down', async () => {
  recorder.clear();
  await page.touchscreen.tap(100, 500);
  let events = await buttonEvents(2);
  assert.deepEqual(events.slice(0, 2).map((e) => [e.type, e.button, ...e.at]),
    [['ButtonPress', 1, WIDTH / 2, HEIGHT / 2], ['ButtonRelease', 1, WIDTH / 2, HEIGHT / 2]]);
  assert.ok((await messages()).some((m) => m.type === 'haptic' && m.style === 'light'));

  recorder.clear();
  await drag([400, 300], [300, 220], 500);
  events = await buttonEvents(2);
  assert.deepEqual(events.map((e) => [e.type, e.button]), [['ButtonPress', 1], ['ButtonRelease', 1]]);
  assert.deepEqual(events[0].at, [WIDTH / 2, HEIGHT / 2], 'the drag presses where the pointer was');
  const [x, y] = pointerLocation();
  assert.ok(x < WIDTH / 2 - 50 && y < HEIGHT / 2 - 40, `moved with the finger, to ${x},${y}`);
  assert.deepEqual(events[1].at, [x, y]);
});

// Runs `steps` with the page in touch mode and puts the default trackpad mode back whatever happens, so
// a failure never leaves a later test with the wrong gestures.
async function inTouchMode(steps) {
  await page.evaluate(() => window.tillgrove.settings({ mode: 'touch' }));
  try {
    await steps();
  } finally {
    await page.evaluate(() => window.tillgrove.settings({ mode: 'trackpad' }));
  }
}

test('touch mode: a tap clicks under the finger, a held drag carries the pointer with it', () => inTouchMode(async () => {
  recorder.clear();
  await page.touchscreen.tap(200, 150);
  let events = await buttonEvents(2);
  assert.deepEqual(events.map((e) => [e.type, e.button, ...e.at]),
    [['ButtonPress', 1, ...remote(200, 150)], ['ButtonRelease', 1, ...remote(200, 150)]]);
  assert.deepEqual(pointerLocation(), remote(200, 150));

  recorder.clear();
  await drag([200, 150], [600, 450], 500);
  events = await buttonEvents(2);
  assert.deepEqual(events.map((e) => [e.type, e.button, ...e.at]),
    [['ButtonPress', 1, ...remote(200, 150)], ['ButtonRelease', 1, ...remote(600, 450)]]);
}));

test('two fingers: a quick tap is a right click, a slide scrolls by wheel steps', async () => {
  recorder.clear();
  await touch('touchStart', [[300, 300], [340, 300]]);
  await touch('touchEnd', []);
  let events = await buttonEvents(2);
  assert.deepEqual(events.map((e) => [e.type, e.button]), [['ButtonPress', 3], ['ButtonRelease', 3]]);

  const rows = [
    { name: 'fingers up, content follows', reverse: false, button: 5 },
    { name: 'reversed', reverse: true, button: 4 },
  ];
  for (const row of rows) {
    await page.evaluate((reverse) => window.tillgrove.settings({ reverseScroll: reverse }), row.reverse);
    recorder.clear();
    await touch('touchStart', [[300, 300], [340, 300]]);
    await touch('touchMove', [[300, 282], [340, 282]]);
    await sleep(150); // no momentum after a pause
    await touch('touchEnd', []);
    events = await buttonEvents(4);
    await sleep(200);
    assert.deepEqual(recorder.events().filter((e) => e.button).map((e) => [e.type, e.button]),
      [['ButtonPress', row.button], ['ButtonRelease', row.button], ['ButtonPress', row.button],
        ['ButtonRelease', row.button]], row.name);
  }
  await page.evaluate(() => window.tillgrove.settings({ reverseScroll: false }));
});

test('keys: sticky modifiers go with one press, typed characters by their keysym', async () => {
  // The VNC server maps "é" onto a spare keycode at its first use, and xev may read that first press
  // before the new mapping reaches it: the mapping is made before the presses that count.
  recorder.clear();
  await page.evaluate(() => window.tillgrove.type('é'));
  await until('the first é', () => recorder.events().filter((e) => e.type === 'KeyRelease').length >= 1 || null);
  await sleep(300);
  recorder.clear();
  await page.evaluate(() => {
    window.tillgrove.setSticky(['cmd']);
    window.tillgrove.key('c');
    window.tillgrove.key('c');
    window.tillgrove.type('é');
  });
  const keys = await until('key events', () => {
    const events = recorder.events().filter((e) => e.type === 'KeyPress' || e.type === 'KeyRelease');
    return events.length >= 8 ? events : null;
  });
  assert.deepEqual(keys.map((e) => [e.type, e.keysym[1]]), [
    ['KeyPress', 'Super_L'], ['KeyPress', 'c'], ['KeyRelease', 'c'], ['KeyRelease', 'Super_L'],
    ['KeyPress', 'c'], ['KeyRelease', 'c'], ['KeyPress', 'eacute'], ['KeyRelease', 'eacute'],
  ]);
  assert.equal(keys[6].keysym[0], '0xe9');
  assert.equal((await messages()).filter((m) => m.type === 'modifiers').length, 1);
});

test('view-only: taps send nothing', async () => {
  await page.evaluate(() => window.tillgrove.viewOnly(true));
  recorder.clear();
  await page.touchscreen.tap(400, 300);
  await sleep(500);
  assert.deepEqual(recorder.events().filter((e) => e.button || e.keysym), []);
  await page.evaluate(() => window.tillgrove.viewOnly(false));
});

test('one finger: a wander within 8 px is a tap, past it a move; holding still starts a drag at once', async () => {
  const rows = [
    { name: 'a 7 px wander taps', wander: 7, buttons: [['ButtonPress', 1], ['ButtonRelease', 1]] },
    { name: 'a 9 px wander moves and clicks nothing', wander: 9, buttons: [] },
  ];
  for (const row of rows) {
    recorder.clear();
    await touch('touchStart', [[400, 300]]);
    await touch('touchMove', [[400 + row.wander, 300]]);
    await touch('touchEnd', []);
    // Past the double-tap window, so that the next row starts afresh.
    await sleep(500);
    assert.deepEqual(recorder.events().filter((e) => e.button).map((e) => [e.type, e.button]), row.buttons, row.name);
  }

  recorder.clear();
  await touch('touchStart', [[400, 300]]);
  const pressed = await buttonEvents(1);
  assert.deepEqual(pressed.map((e) => [e.type, e.button]), [['ButtonPress', 1]], 'pressed before any move');
  assert.equal(await page.evaluate(() => document.getElementById('pointer').classList.contains('held')), true);
  await touch('touchEnd', []);
  const released = await buttonEvents(2);
  assert.deepEqual(released.map((e) => [e.type, e.button]), [['ButtonPress', 1], ['ButtonRelease', 1]]);
  assert.equal(await page.evaluate(() => document.getElementById('pointer').classList.contains('held')), false);
});

test('three fingers: a tap asks for the keyboard; three reported in one event start nothing', async () => {
  const asked = async () => (await messages()).filter((m) => m.type === 'toggleKeyboard').length;
  const before = await asked();
  // The browser reports these one finger after another.
  await touch('touchStart', [[300, 300], [340, 300], [380, 300]]);
  await touch('touchEnd', []);
  await until('toggleKeyboard', async () => (await asked()) === before + 1);

  await page.evaluate(() => {
    const layer = document.getElementById('touch');
    const fingers = [300, 340, 380].map((x, i) => new Touch({ identifier: 100 + i, target: layer, clientX: x, clientY: 300 }));
    const event = (type, touches) => new TouchEvent(type, { touches, changedTouches: fingers, cancelable: true, bubbles: true });
    layer.dispatchEvent(event('touchstart', fingers));
    layer.dispatchEvent(event('touchend', []));
  });
  await sleep(300);
  assert.equal(await asked(), before + 1);
});

test('a mouse wheel steps once per 40 units and keeps the rest', async () => {
  await page.mouse.move(400, 300);
  recorder.clear();
  await page.mouse.wheel(0, 100);
  await buttonEvents(4);
  await page.mouse.wheel(0, 20);
  await buttonEvents(6);
  await sleep(200);
  assert.deepEqual(recorder.events().filter((e) => e.button).map((e) => e.button), [5, 5, 5, 5, 5, 5]);
});

test('zoom: a pinch zooms in, a release near the fitted scale snaps back, fit() zooms to 2.5 times', async () => {
  const zoom = async () => (await messages()).filter((m) => m.type === 'zoom').at(-1);
  const scale = () => page.evaluate(() => new DOMMatrix(getComputedStyle(document.querySelector('#screen canvas')).transform).a);
  const pinch = async (spreads) => {
    const count = (await messages()).length;
    for (const [i, spread] of spreads.entries()) {
      const points = [[400 - spread / 2, 300], [400 + spread / 2, 300]];
      await touch(i === 0 ? 'touchStart' : 'touchMove', points);
      await sleep(16);
    }
    await touch('touchEnd', []);
    await until('the zoom message', async () => (await messages()).slice(count).some((m) => m.type === 'zoom'));
  };

  await pinch([100, 140, 200]);
  assert.equal((await zoom()).fit, false);
  await until('zoomed in', async () => Math.abs((await scale()) - (SCALE * 200) / 140) < 1e-3);

  // From 1.43 times the fitted scale down by 45/60: 1.07 times, under 1.08, so back to fit.
  await pinch([100, 60, 45]);
  assert.equal((await zoom()).fit, true);
  await until('back at fit', async () => Math.abs((await scale()) - SCALE) < 1e-3);

  await page.evaluate(() => window.tillgrove.fit(false));
  await until('the zoom message', async () => (await zoom()).fit === false);
  await until('2.5 times fit', async () => Math.abs((await scale()) - 2.5 * SCALE) < 1e-3);
  await page.screenshot({ path: path.join(process.env.TG_SCREENSHOT_DIR ?? scratch, 'screen-page-zoomed.png') });

  // A keyboard rising over the lower 400 px pans the view so that the pointer stays 44 px inside what
  // is left in sight.
  // The click pulse sits on the pointer's page position.
  const pointerY = () => page.evaluate(() => parseFloat(document.getElementById('pulse').style.top));
  assert.ok(Math.abs((await pointerY()) - PAGE.height / 2) < 1, 'zooming centres the pointer');
  await page.evaluate(() => window.tillgrove.overlays({ keyboard: 400 }));
  await until('the pointer above the keyboard', async () => Math.abs((await pointerY()) - (PAGE.height - 400 - 44)) < 1);
  await page.evaluate(() => window.tillgrove.overlays({}));

  await page.evaluate(() => window.tillgrove.fit(true));
  await until('back at fit', async () => (await zoom()).fit === true && Math.abs((await scale()) - SCALE) < 1e-3);
});

test('the phone keyboard types into a terminal on the remote screen', () => inTouchMode(async () => {
  await stop(recorder);
  const typed = path.join(scratch, 'typed.txt');
  start('xterm', ['-display', display, '-geometry', '80x24+0+0', '-e', 'sh', '-c', `cat > '${typed}'`]);
  await until('the terminal', () => existsSync(typed));
  // Keys go to the window under the pointer.
  await page.touchscreen.tap(100, 100);
  // The terminal's own pointer, scaled so that it is never under 26 page pixels high.
  const shownAs = (image) => {
    const factor = Math.max(SCALE, 26 / image.height);
    return [`${image.width * factor}px`, `${image.height * factor}px`];
  };
  // The image is taken at once and drawn at the next frame.
  await until('the terminal\'s pointer drawn', async () => {
    const image = await pointerImage();
    return image.width !== 51 && image.shown.join() === shownAs(image).join();
  });
  await page.evaluate(() => window.tillgrove.keyboard(true));
  await page.keyboard.type('typed on a phone');
  await page.keyboard.press('Enter');
  await page.evaluate(() => window.tillgrove.type('and by the app\n'));
  await until('the typed lines', () => readFileSync(typed, 'utf8') === 'typed on a phone\nand by the app\n');
  // xterm hides its pointer while typing: the page shows its own arrow meanwhile.
  await until('the default arrow drawn', async () => (await pointerImage()).shown.join() === '17px,24px');
  assert.deepEqual(await pointerImage(), { width: 51, height: 72, shown: ['17px', '24px'] });
  await page.screenshot({ path: path.join(process.env.TG_SCREENSHOT_DIR ?? scratch, 'screen-page-terminal.png') });
  await page.evaluate(() => window.tillgrove.keyboard(false));
  await waitMessage((m) => m.type === 'keyboard' && m.shown === false, 'keyboard hidden');
}));

test('the VNC server ending is a clean end; reconnecting without one is a lost connection', async () => {
  await stop(vnc);
  // The viewer counts a close from the server side of a running session as clean.
  await waitMessage((m) => m.type === 'disconnected' && m.clean === true, 'a clean end');
  assert.equal(await page.textContent('#status'), 'Disconnected.');
  assert.equal(await page.isVisible('#pointer'), false);

  await page.evaluate(() => window.tillgrove.reconnect());
  await waitMessage((m) => m.type === 'disconnected' && m.clean === false, 'a failed connection');
  assert.equal(await page.textContent('#status'), 'Connection lost.');
  assert.equal((await messages()).filter((m) => m.type === 'connected').length, 1, 'no automatic reconnection');
});
