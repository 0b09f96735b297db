// Session toolbar page: stored scale and quality at load, the lists from state and events,
// the commands of its buttons, and the window size it asks for.
'use strict';
const { test, before, after } = require('node:test');
const assert = require('assert');
const h = require('./harness');

before(h.start);
after(h.stop);

const pressed = (p, group) =>
  p.page.locator(`#${group} button`).evaluateAll((bs) => bs.map((b) => b.getAttribute('aria-pressed')));

test('load applies the stored scale and quality', async () => {
  const cases = [
    [{}, false, 0, ['true', 'false', 'false']],
    [{ 'tav-native': '1', 'tav-quality': '2' }, true, 2, ['false', 'false', 'true']],
    [{ 'tav-quality': 'abc' }, false, 0, ['true', 'false', 'false']],
    [{ 'tav-quality': '7' }, false, 7, ['false', 'false', 'false']],
  ];
  for (const [storage, native, mode, quality] of cases) {
    const p = await h.open('session.html', { storage, size: [960, 44] });
    assert.deepStrictEqual(await p.commands('set_view'), [{ native, fullscreen: false }], JSON.stringify(storage));
    assert.deepStrictEqual(await p.commands('set_quality'), [{ mode }], JSON.stringify(storage));
    assert.deepStrictEqual(await pressed(p, 'quality'), quality);
    assert.deepStrictEqual(await pressed(p, 'scale'), native ? ['false', 'true'] : ['true', 'false']);
    await p.close();
  }
  const p = await h.open('session.html', { noStorage: true, size: [960, 44] });
  assert.deepStrictEqual(await p.commands('set_view'), [{ native: false, fullscreen: false }]);
  assert.deepStrictEqual(await p.commands('set_quality'), [{ mode: 0 }]);
  await p.close();
});

test('buttons send their commands and keep the choices', async () => {
  const p = await h.open('session.html', { size: [960, 44] });
  await p.clearCalls();
  const steps = [
    ['#quality button:nth-child(2)', 'set_quality', { mode: 1 }],
    ['#quality button:nth-child(3)', 'set_quality', { mode: 2 }],
    ['#scale button:nth-child(2)', 'set_view', { native: true, fullscreen: false }],
    ['#full', 'set_view', { native: true, fullscreen: true }],
    ['#full', 'set_view', { native: true, fullscreen: false }],
    ['#scale button:nth-child(1)', 'set_view', { native: false, fullscreen: false }],
    ['#file', 'pick_files', { side: 'operator' }],
    ['#off', 'close_operator', {}],
  ];
  for (const [button, command, args] of steps) {
    await p.clearCalls();
    await p.click(button);
    assert.deepStrictEqual(await p.calls(), [{ command, args }], button);
  }
  assert.strictEqual(await p.storage('tav-quality'), '2');
  assert.strictEqual(await p.storage('tav-native'), '0');
  // The full-screen button's text and tooltip say the same, both ways.
  for (const [text, title] of [
    ['Обычное окно', 'Вернуть экран в обычное окно'],
    ['Весь экран', 'Окно с экраном на весь монитор'],
  ]) {
    await p.click('#full');
    assert.strictEqual(await p.text('#full'), text);
    assert.strictEqual(await p.page.locator('#full').getAttribute('title'), title);
  }
  await p.close();
});

test('subscribes before asking for the lists; monitors, special keys and the size', async () => {
  const monitors = (n, current) => ({
    kind: 'monitors',
    list: Array.from({ length: n }, (_, i) => ({ w: 1920 + i, h: 1080, primary: i === 0 })),
    current,
  });
  const keys = {
    kind: 'special_keys',
    list: [
      { id: 'cad', label: 'Ctrl+Alt+Del', title: 'Экран безопасности' },
      { id: 'win', label: '<b>Win</b>', title: 'Меню «Пуск»' },
    ],
  };
  const p = await h.open('session.html', {
    size: [960, 44],
    answers: { monitors_state: { value: monitors(3, 1) }, special_keys_state: { value: keys } },
  });
  const log = await p.log();
  const listenAt = log.findIndex((c) => c.listen === 'operator');
  assert.ok(listenAt >= 0 && listenAt < log.findIndex((c) => c.command === 'monitors_state'));
  assert.ok(listenAt < log.findIndex((c) => c.command === 'special_keys_state'));

  await p.applySize();
  const buttons = await p.page.locator('#monitors button').evaluateAll((bs) =>
    bs.map((b) => [b.textContent, b.title, b.getAttribute('aria-pressed')]),
  );
  assert.deepStrictEqual(buttons, [
    ['Монитор 1', '1920×1080, главный', 'false'],
    ['Монитор 2', '1921×1080', 'true'],
    ['Монитор 3', '1922×1080', 'false'],
  ]);
  await p.clearCalls();
  await p.click('#monitors button:nth-child(3)');
  assert.deepStrictEqual(await p.calls(), [{ command: 'set_monitor', args: { index: 2 } }]);

  // The width follows the monitor count, and grows beyond it only as far as the row's own parts
  // need with the fonts at hand, so that nothing is cut off; never beyond the cap.
  for (const [n, rule] of [[3, 1248], [1, 960], [2, 1152], [4, 1344], [5, 1400], [0, 960]]) {
    await p.fire('operator', monitors(n, 0));
    const [w, ht] = (await p.sizes()).pop();
    assert.strictEqual(ht, 44);
    assert.ok(w >= rule && w <= 1400, n + ' monitors: ' + w);
    assert.strictEqual(await p.visible('#monitors'), n >= 2);
    assert.strictEqual(await p.page.locator('#monitors button').count(), n >= 2 ? n : 0);
    await p.applySize();
    const right = await p.page.locator('#off').evaluate((e) => e.getBoundingClientRect().right);
    assert.ok(right <= w, n + ' monitors: the end button is inside the window');
    if (n < 2) assert.ok(w < 1152, 'back to the narrow width: ' + w);
  }

  // Special keys: shown as text, pressed by id; the keys row changes the height.
  assert.ok(await p.visible('#keys-toggle'));
  assert.ok(!(await p.visible('#keys')));
  await p.clearCalls();
  await p.click('#keys-toggle');
  assert.ok(await p.visible('#keys'));
  assert.strictEqual(await p.page.locator('#keys-toggle').getAttribute('aria-expanded'), 'true');
  const [w0] = (await p.sizes()).pop();
  assert.deepStrictEqual((await p.sizes()).pop(), [w0, 84]);
  assert.deepStrictEqual((await p.calls()).map((c) => c.command), ['focus_viewer']);
  assert.deepStrictEqual(
    await p.page.locator('#keys button').evaluateAll((bs) => bs.map((b) => [b.textContent, b.title])),
    [['Ctrl+Alt+Del', 'Экран безопасности'], ['<b>Win</b>', 'Меню «Пуск»']],
  );
  await p.clearCalls();
  await p.click('#keys button:nth-child(2)');
  assert.deepStrictEqual(await p.calls(), [{ command: 'press_special_key', args: { id: 'win' } }]);
  // An empty list hides the keys button; the open row stays open but empty.
  await p.fire('operator', { kind: 'special_keys', list: [] });
  assert.ok(!(await p.visible('#keys-toggle')));
  assert.strictEqual(await p.page.locator('#keys button').count(), 0);
  assert.strictEqual((await p.sizes()).pop()[1], 84);
  await p.click('#keys-toggle').catch(() => {});

  // Reconnection shows in the state text until the session is back.
  await p.fire('operator', { kind: 'reconnecting' });
  assert.strictEqual(await p.text('#state'), 'Связь прервалась, подключаюсь заново…');
  await p.applySize();
  assert.ok((await p.page.locator('#state').evaluate((e) => e.clientWidth)) > 100, 'the notice has room');
  await p.fire('operator', { kind: 'started', device: 'x' });
  assert.strictEqual(await p.text('#state'), '');
  await p.close();
});

test('a list that arrives between subscribing and the answer is not lost', async () => {
  const two = { kind: 'monitors', list: [{ w: 800, h: 600, primary: true }, { w: 1024, h: 768, primary: false }], current: 0 };
  const p = await h.open('session.html', {
    size: [960, 44],
    // The answers carry what was stored before the events: older than the events.
    answers: {
      monitors_state: { value: { kind: 'monitors', list: [{ w: 800, h: 600, primary: true }], current: 0 }, hold: true },
      special_keys_state: { value: { kind: 'special_keys', list: [] }, hold: true },
    },
  });
  await p.fire('operator', two);
  await p.fire('operator', { kind: 'special_keys', list: [{ id: 'a', label: 'A', title: '' }] });
  await p.release('monitors_state');
  await p.release('special_keys_state');
  await p.settle();
  assert.strictEqual(await p.page.locator('#monitors button').count(), 2);
  assert.ok(await p.visible('#keys-toggle'));
  assert.ok((await p.sizes()).pop()[0] >= 1152);
  await p.close();
});

// Every part of the row inside the window, none over another, no text cut: what the page shows
// once the window has the size it asked for.
async function rowProblems(p) {
  return p.page.evaluate(() => {
    const problems = [];
    const width = document.documentElement.clientWidth;
    const parts = [...document.querySelectorAll('#bar > *')].filter(
      (el) => el.id !== 'state' && getComputedStyle(el).display !== 'none',
    );
    let last = -Infinity;
    for (const el of parts) {
      const r = el.getBoundingClientRect();
      if (r.left < 0 || r.right > width + 0.5) problems.push((el.id || el.className) + ' outside the window');
      if (r.left < last - 0.5) problems.push((el.id || el.className) + ' over the part before it');
      last = r.right;
    }
    for (const b of document.querySelectorAll('#bar button')) {
      if (b.offsetParent && b.scrollWidth > b.clientWidth + 1) problems.push('"' + b.textContent + '" cut');
    }
    return problems;
  });
}

test('the row fits the screen it is on, the state text in the room that is left', async () => {
  const monitors = (n) => ({
    kind: 'monitors',
    list: Array.from({ length: n }, (_, i) => ({ w: 1920, h: 1080, primary: i === 0 })),
    current: 0,
  });
  const notice = 'Связь прервалась, подключаюсь заново…';
  // screen width, monitors, reconnecting, the widest the shell lets the window be (the viewer's
  // picture under it)
  const cases = [
    [1920, 1, false],
    [1920, 1, true],
    [1920, 4, false],
    [1920, 4, true],
    [1920, 6, true],
    [1366, 2, true],
    [1366, 4, false],
    [1024, 3, true],
    [800, 1, false],
    [800, 1, true],
    [1280, 1, true, 900],
    [1280, 2, true, 640],
    [1280, 1, true, 380],
  ];
  for (const [screen, n, reconnecting, room] of cases) {
    const name = screen + ' px, ' + n + ' monitors' + (reconnecting ? ', reconnecting' : '') + (room ? ' in ' + room + ' px' : '');
    const p = await h.open('session.html', { size: [960, 44], screen: { width: screen, height: 768 } });
    await p.fire('operator', monitors(n));
    if (reconnecting) await p.fire('operator', { kind: 'reconnecting' });
    const [w] = (await p.sizes()).pop();
    assert.ok(w <= Math.min(1400, screen), name + ': ' + w + ' px wide');
    await p.applySize(room);
    await p.applySize(room);
    assert.deepStrictEqual(await rowProblems(p), [], name);
    assert.strictEqual((await p.sizes()).at(-1)[1], 44, name + ': one row');
    if (reconnecting) {
      // Shown whole: the row makes room for it (a denser row, then parts into the menu), or it
      // takes two lines; the whole text is in its tooltip too.
      assert.strictEqual(await p.page.locator('#state').getAttribute('title'), notice, name);
      const whole = await p.page
        .locator('#state')
        .evaluate((e) => e.scrollWidth <= e.clientWidth && e.scrollHeight <= e.clientHeight && e.clientWidth > 0);
      assert.ok(whole, name + ': the state text is cut');
    }
    // The state text takes no room while it is empty.
    if (!reconnecting && n < 2) assert.ok(w < 1152, name + ': ' + w + ' px wide');
    await p.close();
  }
});

test('the full-screen button\'s longer text makes the window fit again', async () => {
  const p = await h.open('session.html', { size: [960, 44] });
  // A wide font, as DejaVu Sans is: the row's parts need more than the 960 px the rule gives,
  // so the window is as wide as they are.
  await p.page.evaluate(() => {
    for (const e of document.querySelectorAll('#bar, #bar *')) e.style.letterSpacing = '1.5px';
  });
  await p.fire('operator', { kind: 'monitors', list: [{ w: 1920, h: 1080, primary: true }], current: 0 });
  assert.ok((await p.sizes()).pop()[0] > 960);
  await p.applySize();
  await p.click('#full');
  assert.strictEqual(await p.text('#full'), 'Обычное окно');
  await p.applySize();
  assert.deepStrictEqual(await rowProblems(p), []);
  await p.close();
});

// The «…» button's menu behaves as menu buttons do, from the keyboard and the mouse: it opens with
// the focus on its first item, the keys move among its items, Escape closes it with the focus back
// on «…», and the button's tooltip is away while the menu is open (it would lie over its top).
test('the «…» menu: focus inside when open, keys among its items, Escape closes it', async () => {
  // keys pressed once the menu is open, the focused element's id then, whether the menu is open
  const cases = [
    [[], 'more:first', true],
    [['Escape'], 'more-toggle', false],
    [['ArrowDown', 'Escape'], 'more-toggle', false],
    [['ArrowDown'], 'more:second', true],
    [['ArrowUp'], 'more:last', true],
    [['End', 'ArrowDown'], 'more:first', true],
    [['Shift+Tab'], 'more-toggle', true],
    [['Shift+Tab', 'Tab'], 'more:first', true],
    [['End', 'Tab'], 'off', true],
    [['End', 'Tab', 'Shift+Tab'], 'more:last', true],
  ];
  for (const fullScreen of [false, true]) {
    for (const [keys, want, open] of cases) {
      for (const how of ['mouse', 'keyboard']) {
        const name = (fullScreen ? 'full screen, ' : '') + how + ', ' + (keys.join(' ') || 'opened');
        // A viewer as narrow as at a large text: most of the row is in the menu.
        const p = await h.open('session.html', { size: [420, 44] });
        await p.settle();
        if (fullScreen) await p.click('#full');
        await p.applySize(420);
        assert.ok(await p.visible('#more-toggle'), name + ': no «…»');
        assert.strictEqual(await p.page.locator('#more-toggle').getAttribute('title'), 'Ещё', name);
        if (how === 'mouse') await p.click('#more-toggle');
        else {
          await p.page.focus('#more-toggle');
          await p.page.keyboard.press('Enter');
        }
        await p.applySize(420);
        // The tooltip is away while the menu is open, and back once it closes.
        assert.strictEqual(await p.page.locator('#more-toggle').getAttribute('title'), '', name);
        for (const k of keys) await p.page.keyboard.press(k);
        const got = await p.page.evaluate(() => {
          const items = [...document.querySelectorAll('#more button')].filter((b) => b.getClientRects().length);
          const a = document.activeElement;
          const at = items.indexOf(a);
          const place = at === 0 ? 'first' : at === items.length - 1 ? 'last' : at === 1 ? 'second' : String(at);
          return at >= 0 ? 'more:' + place : a.id;
        });
        assert.strictEqual(got, want, name);
        assert.strictEqual(await p.visible('#more'), open, name);
        assert.strictEqual(await p.page.locator('#more-toggle').getAttribute('aria-expanded'), String(open), name);
        assert.strictEqual(await p.page.locator('#more-toggle').getAttribute('title'), open ? '' : 'Ещё', name);
        if (!open) {
          await p.applySize(420);
          assert.strictEqual((await p.sizes()).at(-1)[1], 44, name + ': the window keeps the menu\'s height');
        }
        await p.close();
      }
    }
  }
});
