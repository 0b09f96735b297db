// Theme script and stylesheet rules that hold on every page: the stored or preferred theme,
// the theme button, the QR tile, reduced motion, disabled buttons and the narrow settings view.
'use strict';
const { test, before, after } = require('node:test');
const assert = require('assert');
const h = require('./harness');

before(h.start);
after(h.stop);

const theme = (p) => p.page.evaluate(() => document.documentElement.getAttribute('data-theme'));
const bg = (p, sel) => p.page.locator(sel).evaluate((e) => getComputedStyle(e).backgroundColor);

test('stored theme, else the system preference; no theme without storage', async () => {
  const cases = [
    [{ 'tav-theme': 'dark' }, 'light', 'dark'],
    [{ 'tav-theme': 'light' }, 'dark', 'light'],
    [{ 'tav-theme': 'blue' }, 'dark', 'dark'],
    [{ 'tav-theme': 'blue' }, 'light', 'light'],
    [{}, 'dark', 'dark'],
    [{}, 'light', 'light'],
  ];
  for (const [storage, colorScheme, expected] of cases) {
    const p = await h.open('transfer.html', { storage, colorScheme, size: [440, 68] });
    assert.strictEqual(await theme(p), expected, JSON.stringify([storage, colorScheme]));
    await p.close();
  }
  const p = await h.open('transfer.html', { noStorage: true, colorScheme: 'dark', size: [440, 68] });
  assert.strictEqual(await theme(p), null);
  assert.strictEqual(await bg(p, 'body'), 'rgb(255, 255, 255)', 'the light palette');
  await p.close();
  // Every page takes the stored theme; the small pages sit on the card colour.
  for (const [file, size] of [['index.html', [880, 560]], ['session.html', [960, 44]], ['banner.html', [790, 48]]]) {
    const q = await h.open(file, { storage: { 'tav-theme': 'dark' }, size });
    assert.strictEqual(await theme(q), 'dark', file);
    assert.strictEqual(await bg(q, 'body'), file === 'index.html' ? 'rgb(8, 17, 29)' : 'rgb(15, 26, 41)', file);
    await q.close();
  }
});

test('the theme button flips the theme and keeps it when it can', async () => {
  for (const [options, kept] of [[{ storage: { 'tav-theme': 'light' } }, true], [{ noStorage: true }, false]]) {
    const p = await h.open('index.html', options);
    const icons = () => p.page.evaluate(() => [...document.querySelectorAll('#theme-btn svg')].map((s) => getComputedStyle(s).display !== 'none'));
    assert.deepStrictEqual(await icons(), [true, false], 'a moon in the light theme');
    await p.click('#theme-btn');
    assert.strictEqual(await theme(p), 'dark');
    assert.deepStrictEqual(await icons(), [false, true], 'a sun in the dark theme');
    if (kept) assert.strictEqual(await p.storage('tav-theme'), 'dark');
    await p.click('#theme-btn');
    assert.strictEqual(await theme(p), 'light');
    if (kept) assert.strictEqual(await p.storage('tav-theme'), 'light');
    await p.close();
  }
});

test('a theme chosen in the main window reaches every open window at once', async () => {
  const main = await h.open('index.html', { storage: { 'tav-theme': 'light' } });
  const others = [];
  for (const [file, size] of [['session.html', [960, 44]], ['banner.html', [790, 48]], ['transfer.html', [440, 68]]]) {
    others.push([file, await h.open(file, { beside: main, size })]);
  }
  for (const want of ['dark', 'light']) {
    await main.click('#theme-btn');
    assert.strictEqual(await theme(main), want);
    for (const [file, p] of others) {
      await h.until(p, (t) => document.documentElement.getAttribute('data-theme') === t, want);
      assert.strictEqual(await bg(p, 'body'), want === 'dark' ? 'rgb(15, 26, 41)' : 'rgb(255, 255, 255)', file);
    }
  }
  for (const [, p] of others) await p.close();
  await main.close();
});

test('QR tile white in the dark theme, reduced motion, disabled buttons, narrow settings', async () => {
  const p = await h.open('index.html', { storage: { 'tav-theme': 'dark' }, reducedMotion: 'reduce', size: [520, 660] });
  await p.click('#settings-btn');
  assert.strictEqual(await bg(p, '.qr-tile'), 'rgb(255, 255, 255)');
  const navDirection = await p.page.locator('.settings-nav').evaluate((e) => getComputedStyle(e).flexDirection);
  assert.strictEqual(navDirection, 'row', 'the navigation is a row above the body');
  await p.page.keyboard.press('Escape');
  await p.fire('host', { kind: 'incoming', peer: 'a' });
  assert.strictEqual(await p.page.locator('#incoming .pulse').evaluate((e) => getComputedStyle(e, '::after').animationName), 'none');
  await p.close();

  const b = await h.open('banner.html', { reducedMotion: 'reduce', size: [790, 48] });
  assert.strictEqual(await b.page.locator('.live').evaluate((e) => getComputedStyle(e, '::after').animationName), 'pulse');
  await b.close();

  const q = await h.open('index.html', { answers: { state: { value: { id: '1', code: '2', operator: { can: true }, recent: [] } } } });
  await h.until(q, () => !document.getElementById('connect-card').hidden);
  await q.page.evaluate(() => (document.getElementById('connect-btn').disabled = true));
  await q.page.hover('#connect-btn', { force: true });
  const style = await q.page.locator('#connect-btn').evaluate((e) => [getComputedStyle(e).filter, getComputedStyle(e).opacity]);
  assert.deepStrictEqual(style, ['none', '0.5']);
  await q.close();
});

// WCAG contrast of two computed colours of the page (any CSS colour form), read back through a
// canvas so that mixes and colour functions come out as plain sRGB.
function contrastIn(page, pairs) {
  return page.evaluate((pairs) => {
    const ctx = document.createElement('canvas').getContext('2d', { willReadFrequently: true });
    const rgb = (css) => {
      ctx.clearRect(0, 0, 1, 1);
      ctx.fillStyle = css;
      ctx.fillRect(0, 0, 1, 1);
      return [...ctx.getImageData(0, 0, 1, 1).data];
    };
    const lum = ([r, g, b]) => {
      const c = (v) => ((v /= 255) <= 0.04045 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4);
      return 0.2126 * c(r) + 0.7152 * c(g) + 0.0722 * c(b);
    };
    const style = (sel, prop) => {
      const e = document.querySelector(sel);
      if (!e) throw new Error('no ' + sel);
      return getComputedStyle(e)[prop];
    };
    return pairs.map(([name, fg, bg]) => {
      const a = rgb(style(...fg));
      const b = rgb(style(...bg));
      if (a[3] !== 255 || b[3] !== 255) return [name, 'not opaque: ' + a + ' / ' + b];
      const [hi, lo] = [lum(a), lum(b)].sort((x, y) => y - x);
      return [name, Math.round(((hi + 0.05) / (lo + 0.05)) * 100) / 100];
    });
  }, pairs);
}

test('text on the signal and danger buttons and the pressed segment stand out, in both themes', async () => {
  for (const t of ['light', 'dark']) {
    const checks = [
      ['index.html', [['primary button', ['#copy-btn', 'color'], ['#copy-btn', 'backgroundColor'], 4.5]]],
      ['banner.html', [['banner «Отключить»', ['#off', 'color'], ['#off', 'backgroundColor'], 4.5]]],
      [
        'session.html',
        [
          ['toolbar «Отключить»', ['#off', 'color'], ['#off', 'backgroundColor'], 4.5],
          ['pressed segment against its group', ['#quality button[aria-pressed="true"]', 'backgroundColor'], ['#quality', 'backgroundColor'], 3],
          ['pressed segment text', ['#quality button[aria-pressed="true"]', 'color'], ['#quality button[aria-pressed="true"]', 'backgroundColor'], 4.5],
        ],
      ],
    ];
    for (const [page, pairs] of checks) {
      const p = await h.open(page, { storage: { 'tav-theme': t }, size: page === 'index.html' ? [880, 560] : [960, 48] });
      if (page === 'session.html') await h.until(p, () => document.querySelector('#quality button[aria-pressed="true"]'));
      const got = await contrastIn(p.page, pairs.map(([name, fg, bg]) => [name, fg, bg]));
      for (const [[name, , , min], [, ratio]] of pairs.map((c, i) => [c, got[i]])) {
        assert.ok(typeof ratio === 'number' && ratio >= min, `${t}: ${name} ${ratio} (at least ${min})`);
      }
      await p.close();
    }
  }
});
