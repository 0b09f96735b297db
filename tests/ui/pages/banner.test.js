// Banner page: the peer from the address, the session timer, the rights boxes and the offer.
'use strict';
const { test, before, after } = require('node:test');
const assert = require('assert');
const h = require('./harness');

before(h.start);
after(h.stop);

const T0 = Date.UTC(2026, 4, 14, 9);

test('the peer and device come from the query, as text', async () => {
  const evil = '<img src=x onerror="window.__pwned=1">';
  const cases = [
    ['banner.html', 'оператор', null],
    ['banner.html?peer=&device=', 'оператор', null],
    ['banner.html?peer=' + encodeURIComponent('Анна Петрова') + '&device=' + encodeURIComponent('anna · ANNA-PC · Windows 11'), 'Анна Петрова', 'Анна Петрова\nanna · ANNA-PC · Windows 11'],
    ['banner.html?peer=' + encodeURIComponent('Анна Петрова'), 'Анна Петрова', 'Анна Петрова'],
    ['banner.html?peer=' + encodeURIComponent(evil) + '&device=' + encodeURIComponent(evil), evil, evil + '\n' + evil],
  ];
  for (const [url, peer, device] of cases) {
    const p = await h.open(url, { size: [790, 48] });
    assert.strictEqual(await p.text('#who'), 'Подключён: ' + peer, url);
    assert.strictEqual(await p.page.locator('#who').getAttribute('title'), device, url);
    assert.strictEqual(await p.page.locator('img').count(), 0);
    assert.deepStrictEqual(await p.calls(), [], 'nothing is sent at load');
    await p.close();
  }
});

test('a name that no checked pass gave is said to be unverified', async () => {
  const peer = 'banner.html?peer=' + encodeURIComponent('Анна Смирнова') + '&device=' + encodeURIComponent('Анна Смирнова · PC');
  for (const [query, unverified] of [['', true], ['&verified=0', true], ['&verified=1', false]]) {
    const p = await h.open(peer + query, { size: [790, 48] });
    assert.strictEqual(await p.visible('#unverified'), unverified, query);
    if (unverified) {
      assert.strictEqual(await p.text('#unverified'), 'имя не проверено');
      // Beside the name, within the strip.
      const [who, tag] = await Promise.all(['#who', '#unverified'].map((s) => p.page.locator(s).boundingBox()));
      assert.ok(tag.x >= who.x + who.width - 1 && tag.x + tag.width <= 790, JSON.stringify([who, tag]));
    }
    await p.close();
  }
});

test('the timer counts minutes without wrapping', async () => {
  const p = await h.open('banner.html', { clock: T0, size: [790, 48] });
  assert.strictEqual(await p.text('#time'), '00:00');
  let elapsed = 0;
  for (const [s, shown] of [[1, '00:01'], [75, '01:15'], [3600, '60:00'], [6000, '100:00']]) {
    await p.page.clock.runFor((s - elapsed) * 1000);
    elapsed = s;
    assert.strictEqual(await p.text('#time'), shown, s + ' s');
  }
  await p.close();
});

test('rights boxes send all three states; the files box governs sending', async () => {
  const p = await h.open('banner.html', { size: [790, 48] });
  const steps = [
    ['#r-files', { control: true, clipboard: true, files: false }, false],
    ['#r-files', { control: true, clipboard: true, files: true }, true],
    ['#r-control', { control: false, clipboard: true, files: true }, true],
    ['#r-files', { control: false, clipboard: true, files: false }, false],
    ['#r-clipboard', { control: false, clipboard: false, files: false }, false],
  ];
  for (const [box, rights, sendEnabled] of steps) {
    await p.clearCalls();
    await p.click(box);
    assert.deepStrictEqual(await p.calls(), [{ command: 'set_rights', args: rights }], box);
    assert.strictEqual(await p.page.isEnabled('#send'), sendEnabled, box);
  }
  await p.click('#r-files');
  for (const [button, command, args] of [['#send', 'pick_files', { side: 'host' }], ['#off', 'disconnect', {}]]) {
    await p.clearCalls();
    await p.click(button);
    assert.deepStrictEqual(await p.calls(), [{ command, args }]);
  }
  await p.close();
});

test('the offer event shows or hides the take button', async () => {
  const p = await h.open('banner.html', { size: [790, 48] });
  assert.ok((await p.log()).some((c) => c.listen === 'offer'));
  const cases = [
    [null, null],
    [{ image: true }, 'Получить картинку'],
    [false, null],
    [{ files: 2 }, 'Получить файл…'],
    [undefined, null],
  ];
  for (const [payload, label] of cases) {
    await p.fire('offer', payload);
    assert.strictEqual(await p.visible('#take'), label !== null, JSON.stringify(payload));
    if (label) assert.strictEqual(await p.text('#take'), label);
  }
  await p.fire('offer', { image: false });
  await p.clearCalls();
  await p.click('#take');
  assert.deepStrictEqual(await p.calls(), [{ command: 'take_offer', args: {} }]);
  await p.close();
});

test('the dot pulses without end, also under reduced motion, in a few steps of scale and opacity', async () => {
  for (const reducedMotion of ['no-preference', 'reduce']) {
    const p = await h.open('banner.html', { size: [790, 48], reducedMotion });
    const pulses = await p.page.evaluate(() =>
      document.getAnimations().map((a) => {
        const t = a.effect.getComputedTiming();
        const props = new Set();
        const frames = a.effect.getKeyframes();
        for (const k of frames) {
          for (const key of Object.keys(k)) if (!['offset', 'computedOffset', 'easing', 'composite'].includes(key)) props.add(key);
        }
        return { target: a.effect.pseudoElement || a.effect.target.className, iterations: t.iterations, duration: t.duration, easing: frames[0].easing, props: [...props].sort(), state: a.playState };
      }),
    );
    assert.strictEqual(pulses.length, 1, JSON.stringify(pulses));
    const [pulse] = pulses;
    assert.strictEqual(pulse.iterations, Infinity, reducedMotion);
    assert.strictEqual(pulse.duration, 1600);
    assert.strictEqual(pulse.state, 'running');
    // Each frame is a repaint of the whole window on the processor: a handful a cycle, nothing that
    // needs a new layout or a shadow drawn anew.
    assert.deepStrictEqual(pulse.props, ['opacity', 'transform']);
    const steps = /^steps\((\d+)/.exec(pulse.easing);
    assert.ok(steps && Number(steps[1]) <= 3, pulse.easing);
    await p.close();
  }
});

test('the whole name shows, the banner widening for it within the screen or taking two rows', async () => {
  // Whether every line of the name lies inside the peer line's box and the window, and the box shows
  // all it holds.
  const shown = (p) =>
    p.page.evaluate(() => {
      const who = document.getElementById('who');
      const box = who.getBoundingClientRect();
      const text = document.createRange();
      text.selectNodeContents(document.getElementById('peer'));
      const inside = [...text.getClientRects()].every(
        (r) => r.left >= box.left - 0.5 && r.right <= box.right + 0.5 && r.top >= box.top - 0.5 && r.bottom <= box.bottom + 0.5 && r.right <= innerWidth + 0.5 && r.bottom <= innerHeight + 0.5,
      );
      return { full: inside && who.scrollWidth <= who.clientWidth, title: who.title };
    });
  const long = 'Александра Константиновна Милославская-Щербатова';
  // As long as a name sent comes: 80 characters, without a space to break at.
  const longest = 'Щ'.repeat(80);
  const cases = [
    // name, screen width, whether the banner asks to be wider, whether it takes two rows
    ['vm', 1920, false],
    ['Иван Сидоров', 1920, true],
    ['Александра Константинова', 1920, true],
    ['ЩЩЩЩЩЩЩЩЩЩЩЩЩЩЩЩЩЩЩЩЩЩЩЩ', 1920, true],
    [long, 1920, true],
    [longest, 1920, true, true],
    // A screen that has no room for more: the banner stays within it, on two rows, the name whole
    // on the first.
    ['Александра Константинова', 800, false, true],
    [long, 1280, true],
    [longest, 1280, true, true],
    ['vm', 760, false, true],
  ];
  for (const [name, screen, widens, lines] of cases) {
    const p = await h.open('banner.html?peer=' + encodeURIComponent(name) + '&device=' + encodeURIComponent('pc · PC · Linux') + '&verified=1', { size: [Math.min(790, screen - 32), 48], screen: { width: screen, height: 800 } });
    const sizes = await p.sizes();
    assert.strictEqual(sizes.some(([w]) => w > 790), widens, name + ': ' + JSON.stringify(sizes));
    for (const [w, hgt] of sizes) {
      assert.ok(w <= screen - 32 && (lines ? hgt > 48 : w > 790 && hgt === 48), name + ': ' + w + ' x ' + hgt);
    }
    await p.applySize();
    await p.applySize();
    assert.strictEqual(await p.page.evaluate(() => document.getElementById('bar').classList.contains('wrap')), !!lines, name);
    const s = await shown(p);
    assert.ok(s.full, name + ': the name is cut');
    assert.strictEqual(s.title, name + '\npc · PC · Linux');
    // Every other part keeps its whole text.
    const cut = await p.page.evaluate(() =>
      [...document.querySelectorAll('#bar > :not(#who)')].filter((e) => !e.hidden && e.textContent.trim() !== '' && e.scrollWidth > e.clientWidth + 1).map((e) => e.id || e.className),
    );
    assert.deepStrictEqual(cut, [], name);
    await p.close();
  }
});
