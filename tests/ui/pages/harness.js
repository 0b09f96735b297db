// Shared fixture of the page tests: a loopback server that serves ui/ under the same content
// security policy as the application's shell, headless chromium, and a stand-in page interface
// that records every command and lets the test fire page events.
'use strict';
const http = require('http');
const fs = require('fs');
const path = require('path');
const crypto = require('crypto');
const assert = require('assert');
const { chromium } = require(path.join(__dirname, '..', '..', 'node', 'node_modules', 'playwright-core'));

const UI = path.join(__dirname, '..', '..', '..', 'ui');
const SCRIPTS = ['app.js', 'theme.js', 'transfer.js', 'banner.js', 'session.js'];
const TYPES = { '.html': 'text/html', '.css': 'text/css', '.svg': 'image/svg+xml', '.js': 'text/javascript' };

// The policy the shell sends with every HTML page: the five script hashes, and one fresh
// number for each nonce placeholder.
function scriptHashes() {
  return SCRIPTS.map(
    (f) => "'sha256-" + crypto.createHash('sha256').update(fs.readFileSync(path.join(UI, f))).digest('base64') + "'",
  );
}

function freshNonce() {
  return crypto.randomBytes(8).readBigUInt64BE().toString(10);
}

function servePage(text) {
  const scriptNonces = [];
  const styleNonces = [];
  const body = text
    .replace(/__TAV_SCRIPT_NONCE__/g, () => {
      const n = freshNonce();
      scriptNonces.push(`'nonce-${n}'`);
      return n;
    })
    .replace(/__TAV_STYLE_NONCE__/g, () => {
      const n = freshNonce();
      styleNonces.push(`'nonce-${n}'`);
      return n;
    });
  const csp = [
    "base-uri 'none'",
    'connect-src ipc: tav://ipc',
    "default-src 'self'",
    "form-action 'none'",
    "img-src 'self' data:",
    "object-src 'none'",
    ["script-src 'self'", ...scriptHashes(), ...scriptNonces].join(' '),
    ["style-src 'self' 'unsafe-inline'", ...styleNonces].join(' '),
  ].join('; ');
  return { body, csp };
}

function lookup(urlPath) {
  let p = decodeURIComponent(urlPath.split('?')[0]);
  if (p.endsWith('/')) p = p.slice(0, -1);
  if (p.startsWith('/')) p = p.slice(1);
  if (p === '') p = 'index.html';
  for (const c of [p, p + '.html', p + '/index.html', 'index.html']) {
    const f = path.join(UI, c);
    if (!path.relative(UI, f).startsWith('..') && fs.existsSync(f) && fs.statSync(f).isFile()) return f;
  }
  return path.join(UI, 'index.html');
}

function startServer() {
  const server = http.createServer((req, res) => {
    const file = lookup(req.url);
    const ext = path.extname(file);
    const headers = { 'Content-Type': TYPES[ext] || 'application/octet-stream', 'Cache-Control': 'no-store' };
    let body = fs.readFileSync(file);
    if (ext === '.html') {
      const page = servePage(body.toString('utf8'));
      body = page.body;
      headers['Content-Security-Policy'] = page.csp;
    }
    res.writeHead(200, headers);
    res.end(body);
  });
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => resolve({ server, base: `http://127.0.0.1:${server.address().port}/` }));
  });
}

// Runs in the page before its own scripts: the stand-in for the shell's page interface.
function fakeInterface(setup) {
  const calls = [];
  const listeners = {};
  const violations = [];
  window.__calls = calls;
  window.__violations = violations;
  window.__answers = setup.answers || {};
  window.__sizes = [];
  // Counted before the page's own handlers run: a page that lays itself out in its window's width
  // has done so once the count has grown.
  window.__resizes = 0;
  window.addEventListener('resize', () => window.__resizes++);
  window.__held = {};
  // The screen the page sees, as its monitor gives it whatever the window's size.
  for (const [key, value] of Object.entries({
    width: setup.screen.width,
    availWidth: setup.screen.width,
    height: setup.screen.height,
    availHeight: setup.screen.height,
  })) {
    Object.defineProperty(Screen.prototype, key, { get: () => value, configurable: true });
  }
  // The window's size in the screen's pixels: the page's own at the usual text size, and `zoom`
  // times them at a larger text scale, where the page is laid out in fewer, larger pixels.
  for (const [key, inner] of [['outerWidth', 'innerWidth'], ['outerHeight', 'innerHeight']]) {
    Object.defineProperty(window, key, { get: () => Math.round(window[inner] * setup.zoom), configurable: true });
  }
  document.addEventListener('securitypolicyviolation', (e) => {
    violations.push(e.violatedDirective + ' ' + e.blockedURI + ' ' + (e.sample || ''));
  });
  try {
    if (setup.noStorage) {
      Object.defineProperty(window, 'localStorage', {
        get() {
          throw new Error('storage unavailable');
        },
      });
    } else if (setup.storage && !sessionStorage.getItem('__seeded')) {
      sessionStorage.setItem('__seeded', '1');
      localStorage.clear();
      for (const [k, v] of Object.entries(setup.storage)) localStorage.setItem(k, v);
    }
  } catch (e) {
    violations.push('storage setup: ' + e);
  }
  const clone = (v) => (v === undefined ? undefined : JSON.parse(JSON.stringify(v)));
  window.tav = {
    invoke(command, args = {}) {
      calls.push({ command, args: clone(args) });
      const a = window.__answers[command];
      if (a && typeof a === 'object' && 'error' in a) return Promise.reject(a.error);
      if (a && typeof a === 'object' && a.hold) {
        // Held back until the test releases it: lets a test put an event before the answer.
        return new Promise((resolve) => (window.__held[command] = () => resolve(clone(a.value))));
      }
      if (a && typeof a === 'object' && 'value' in a) return Promise.resolve(clone(a.value));
      return Promise.resolve(null);
    },
    listen(event, handler) {
      calls.push({ listen: event });
      (listeners[event] = listeners[event] || []).push(handler);
      return Promise.resolve(() => {});
    },
    window: {
      setSize(w, h) {
        window.__sizes.push([w, h]);
        return Promise.resolve();
      },
      pointerCheck() {
        return Promise.resolve();
      },
    },
  };
  window.__fire = (event, payload) => {
    for (const h of listeners[event] || []) h(clone(payload));
  };
}

let server = null;
let browser = null;

async function start() {
  server = await startServer();
  browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      '--no-first-run',
    ],
  });
}

async function stop() {
  if (browser) await browser.close();
  if (server) server.server.close();
}

// Opens one page with its own storage and answers. options:
//   answers: { command: {value} | {value, hold: true} | {error} }, storage: {key: value}, noStorage,
//   colorScheme, reducedMotion, clock: Date or ms (installs the fake clock), size: [w, h],
//   screen: {width, height} (1920 × 1080 when not given), zoom: the user's text scale (the view is
//   then `size` / zoom of the page's pixels, as the shell's web view lays it out), beside: an open page whose context (and
//   so storage) this one shares, as the program's windows share theirs
async function open(file, options = {}) {
  const beside = options.beside;
  const z = options.zoom || 1;
  const context = beside ? beside.context : await browser.newContext({
    viewport: { width: Math.round((options.size || [880, 560])[0] / z), height: Math.round((options.size || [880, 560])[1] / z) },
    colorScheme: options.colorScheme || 'light',
    reducedMotion: options.reducedMotion || 'no-preference',
    locale: 'ru-RU',
    timezoneId: 'Europe/Moscow',
  });
  const page = await context.newPage();
  const problems = [];
  page.on('pageerror', (e) => problems.push('page error: ' + e.message));
  page.on('console', (m) => {
    if (m.type() === 'error' || /Content Security Policy/i.test(m.text())) problems.push('console: ' + m.text());
  });
  // The fake clock stands still from the start: the test moves it. It runs from its start until the
  // pause, and a pause in its past is refused: the start lies a minute before the pause, so a slow
  // machine's round trip does not overtake it (the page is not loaded yet meanwhile).
  if (options.clock !== undefined) {
    const pause = new Date(options.clock).getTime() + 1000;
    await page.clock.install({ time: pause - 60000 });
    await page.clock.pauseAt(pause);
  }
  await page.addInitScript(fakeInterface, {
    answers: options.answers || {},
    storage: beside ? null : options.storage || {},
    noStorage: !!options.noStorage,
    screen: options.screen || { width: 1920, height: 1080 },
    zoom: options.zoom || 1,
  });
  await page.goto(server.base + file);
  await page.waitForFunction(() => document.readyState === 'complete');

  const p = {
    page,
    context,
    calls: () => page.evaluate(() => window.__calls.filter((c) => c.command)),
    commands: async (name) => (await p.calls()).filter((c) => c.command === name).map((c) => c.args),
    log: () => page.evaluate(() => window.__calls.slice()),
    clearCalls: () => page.evaluate(() => window.__calls.splice(0)),
    fire: (event, payload) => page.evaluate(([e, v]) => window.__fire(e, v), [event, payload]),
    answer: (command, a) => page.evaluate(([c, v]) => (window.__answers[c] = v), [command, a]),
    release: (command) => page.evaluate((c) => window.__held[c](), command),
    sizes: () => page.evaluate(() => window.__sizes.slice()),
    // A real mouse click; the checks for a steady element are skipped, since they wait for
    // animation frames, which the paused fake clock holds back.
    click: (sel) => page.locator(sel).click({ force: true }),
    text: (sel) => page.locator(sel).textContent(),
    visible: (sel) => page.locator(sel).isVisible(),
    storage: (key) => page.evaluate((k) => localStorage.getItem(k), key),
    // Lets the page's promise chains settle: they run on microtasks, which drain before this
    // round trip returns (timers stay with the clock).
    settle: () => page.evaluate(() => Promise.resolve()),
    // Resizes the view to the size the page asked for last, as the shell would: within the screen,
    // which holds 1 / zoom of the page's pixels per screen pixel.
    // `room`: the widest the shell lets the window be (the viewer's picture under the toolbar).
    applySize: async (room = Infinity) => {
      const s = await p.sizes();
      if (s.length) await p.resize(Math.min(s[s.length - 1][0], room), s[s.length - 1][1]);
    },
    // The view at that size (within the screen) once the page has seen the change.
    resize: async (width, height) => {
      const screen = options.screen || { width: 1920, height: 1080 };
      const size = { width: Math.min(width, Math.floor(screen.width / z)), height: Math.min(height, Math.floor(screen.height / z)) };
      const now = page.viewportSize();
      if (now && now.width === size.width && now.height === size.height) return;
      const before = await page.evaluate(() => window.__resizes);
      await page.setViewportSize(size);
      for (const end = Date.now() + 10000; (await page.evaluate(() => window.__resizes)) === before; ) {
        if (Date.now() > end) throw new Error('the page saw no resize to ' + JSON.stringify(size));
        await new Promise((r) => setTimeout(r, 20));
      }
    },
    async close() {
      const v = await page.evaluate(() => window.__violations.slice());
      if (beside) await page.close();
      else await context.close();
      assert.deepStrictEqual([...problems, ...v], [], 'page problems in ' + file);
    },
  };
  return p;
}

// Waits until fn() in the page is true; fails after a generous bound.
async function until(p, fn, arg) {
  await p.page.waitForFunction(fn, arg, { timeout: 10000 });
}

async function shot(p, dir, name) {
  fs.mkdirSync(dir, { recursive: true });
  await p.page.screenshot({ path: path.join(dir, name + '.png') });
}

module.exports = { start, stop, open, until, shot, servePage, scriptHashes, UI };
