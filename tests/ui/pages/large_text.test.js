// The pages at the user's larger text (1.5 times, as GDK_DPI_SCALE=1.5 gives it) on a screen of
// 1280 × 800 logical pixels (a 2560 × 1600 one at GDK_SCALE=2): the web view lays a page out in
// pixels 1.5 screen pixels wide, so the screen holds 853 × 533 of them. Each page asks for the size
// it needs, the shell gives it within the screen, and what a person must press is there whole,
// inside the window, without scrolling.
'use strict';
const { test, before, after } = require('node:test');
const assert = require('assert');
const h = require('./harness');

before(h.start);
after(h.stop);

const ZOOM = 1.5;
const SCREEN = { width: 1280, height: 800 };
// The size the shell builds a window at: its usual size times the text scale, within the screen.
const built = (w, hgt) => [Math.min(w * ZOOM, SCREEN.width), Math.min(hgt * ZOOM, SCREEN.height)];

// The boxes of the selectors that are not wholly inside the view, or cover one another.
async function hidden(p, selectors) {
  return p.page.evaluate((sels) => {
    const out = [];
    const boxes = sels.map((s) => [s, document.querySelector(s)]);
    for (const [s, el] of boxes) {
      if (!el || !el.getClientRects().length) {
        out.push(s + ' is not shown');
        continue;
      }
      const r = el.getBoundingClientRect();
      if (r.left < -0.5 || r.top < -0.5 || r.right > innerWidth + 0.5 || r.bottom > innerHeight + 0.5)
        out.push(`${s} (${Math.round(r.left)},${Math.round(r.top)} ${Math.round(r.width)}×${Math.round(r.height)}) leaves the ${innerWidth}×${innerHeight} view`);
      // What is drawn at its middle is the element itself (or inside it): nothing lies over it.
      const top = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
      if (top && !el.contains(top) && r.bottom <= innerHeight) out.push(s + ' lies under ' + (top.id || top.className || top.tagName));
      if (el.scrollWidth > el.clientWidth + 1 && getComputedStyle(el).textOverflow !== 'ellipsis') out.push(s + ' is cut');
    }
    return out;
  }, selectors);
}

const mainState = {
  id: '482915037',
  code: '120734',
  status: { kind: 'ready', text: 'Готов к подключению' },
  operator: { can: true, name: '' },
  permissions: { needed: false, screen: false, control: false, restart: false, holder: '' },
  recent: [{ id: '987654321', label: 'vm · VM · Linux', at: 1 }],
  last_session: null,
};

test('main window: the connect card beside this computer, and the request with both answers', async () => {
  // The screen's height the window may take: all of it, or what a window manager's title bar and
  // border leave of a small laptop screen's.
  for (const screen of [SCREEN, { width: 1280, height: 690 }]) {
    const what = screen.width + ' × ' + screen.height;
    const p = await h.open('index.html', {
      zoom: ZOOM,
      screen,
      size: [Math.min(880 * ZOOM, screen.width), Math.min(560 * ZOOM, screen.height)],
      answers: { state: { value: mainState }, app_info: { value: { version: '1.1.0', update: null } } },
    });
    await h.until(p, () => window.__calls.some((c) => c.command === 'state'));
    await p.settle();
    await p.applySize();
    await p.settle();
    await p.applySize();
    assert.deepStrictEqual(await hidden(p, ['#copy-btn', '#renew-btn', '#peer-id', '#peer-code', '#connect-btn']), [], what);

    await p.fire('host', { kind: 'incoming', peer: 'Александра Константинова', device: 'alex · ALEX-PC · Debian GNU/Linux 12', verified: false });
    await p.settle();
    await p.applySize();
    assert.deepStrictEqual(await hidden(p, ['.person', '#in-unverified', '#allow-btn', '#deny-btn']), [], what);
    // The answers lie inside the request as it is drawn, not below its visible part.
    const clipped = await p.page.evaluate(() => {
      const dialog = document.getElementById('incoming-dialog').getBoundingClientRect();
      return ['allow-btn', 'deny-btn'].filter((id) => {
        const r = document.getElementById(id).getBoundingClientRect();
        return r.top < dialog.top - 0.5 || r.bottom > dialog.bottom + 0.5;
      });
    });
    assert.deepStrictEqual(clipped, [], what);
    await p.close();
  }
});

// Over a viewer narrower than its parts (a large text, a small window), the toolbar stays one row
// within the viewer's width (the shell gives it no more), and every control is reachable: in the
// row, or in the «…» button's menu.
test('session toolbar: one row within its viewer, every control in the row or its menu', async () => {
  const CONTROLS = ['#quality', '#scale', '#monitors', '#full', '#keys-toggle', '#file', '#off'];
  const cases = [
    // text scale, the viewer's width in screen pixels
    [1.5, 1280], // full screen
    [1.5, 1088], // the viewer as a window on a 1280 × 800 screen
    [1.5, 600],
    [1, 1088],
    [1, 420],
    [1.5, 360],
  ];
  for (const [zoom, viewer] of cases) {
    const name = zoom + ' × text over a ' + viewer + ' px viewer';
    const room = Math.floor((viewer - 16) / zoom);
    const p = await h.open('session.html', {
      zoom,
      screen: SCREEN,
      size: [Math.min(960 * zoom, SCREEN.width), 44 * zoom],
      answers: {
        monitors_state: { value: { kind: 'monitors', list: [{ w: 1920, h: 1080, primary: true }, { w: 1280, h: 1024, primary: false }], current: 0 } },
        special_keys_state: { value: { kind: 'special_keys', list: [{ id: 'cad', label: 'Ctrl+Alt+Del', title: '' }] } },
      },
    });
    await p.settle();
    await p.applySize(room);
    assert.strictEqual((await p.sizes()).at(-1)[1], 44, name + ': one row');
    const inRow = await p.page.evaluate((ids) => ids.filter((id) => document.querySelector('#bar ' + id)), CONTROLS);
    assert.deepStrictEqual(await hidden(p, inRow), [], name);
    assert.ok(inRow.includes('#off'), name + ': «Отключить» in the row');
    const inMenu = CONTROLS.filter((id) => !inRow.includes(id));
    assert.strictEqual(await p.visible('#more-toggle'), inMenu.length > 0, name + ': ' + inMenu);
    if (viewer >= 1088 && zoom === 1) assert.deepStrictEqual(inMenu, [], name);
    if (inMenu.length) {
      await p.click('#more-toggle');
      await p.applySize(room);
      assert.deepStrictEqual(await hidden(p, [...inRow, ...inMenu]), [], name + ', its menu open');
      // A choice made there closes it again.
      await p.clearCalls();
      await p.click(inMenu.at(-1));
      assert.notDeepStrictEqual(await p.calls(), [], name + ': ' + inMenu.at(-1) + ' does nothing');
      assert.ok(!(await p.visible('#more')), name + ': the menu stays open');
      await p.applySize(room);
      assert.strictEqual((await p.sizes()).at(-1)[1], inMenu.at(-1) === '#keys-toggle' ? 84 : 44, name);
    }
    await p.close();
  }
});

// The banner at any text size: «Подключён: …», the rights and both buttons within the screen, and the
// name with its «имя не проверено» one unit, on one line and side by side, whether the banner is
// one row or two.
test('banner: «Подключён: …» beside its mark, the rights and both buttons within the screen', async () => {
  const cases = [
    // text scale, screen width, name
    [1.5, 1280, 'Александра Константинова'],
    [1.5, 1280, 'vm'],
    [1, 1280, 'vm'],
    [1, 1920, 'Александра Константинова'],
  ];
  for (const [zoom, screen, name] of cases) {
    const what = zoom + ' × text on ' + screen + ' px, ' + name;
    const p = await h.open('banner.html?peer=' + encodeURIComponent(name) + '&device=' + encodeURIComponent('alex · PC · Linux'), {
      zoom,
      screen: { width: screen, height: 800 },
      size: [Math.min(790 * zoom, screen), 48 * zoom],
    });
    await p.settle();
    await p.applySize();
    assert.deepStrictEqual(await hidden(p, ['#who', '#unverified', '#r-control', '#r-clipboard', '#r-files', '#send', '#off']), [], what);
    const got = await p.page.evaluate(() => {
      const who = document.getElementById('who');
      const text = document.createRange();
      text.selectNodeContents(who);
      const name = text.getBoundingClientRect();
      const mark = document.getElementById('unverified').getBoundingClientRect();
      return { whole: who.scrollWidth <= who.clientWidth, gap: mark.left - name.right, rise: Math.abs((mark.top + mark.bottom) - (name.top + name.bottom)) / 2 };
    });
    assert.ok(got.whole, what + ': the whole name shows');
    assert.ok(got.gap >= 0 && got.gap <= 16 && got.rise <= 4, what + ': the mark is not beside the name ' + JSON.stringify(got));
    await p.close();
  }
});
