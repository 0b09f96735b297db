// Transfer window page: sizes, the detail line, sign, buttons and bar for each state, and the
// close timer.
'use strict';
const { test, before, after } = require('node:test');
const assert = require('assert');
const h = require('./harness');

before(h.start);
after(h.stop);

const item = (o) => ({ incoming: true, name: 'отчёт.pdf', done: 0, total: 0, left: 0, state: 'running', reason: null, path: false, ...o });

async function openTransfer(first = null) {
  const p = await h.open('transfer.html', { clock: Date.UTC(2026, 4, 14, 9), size: [440, 68], answers: { transfer_state: { value: first } } });
  await h.until(p, () => window.__calls.some((c) => c.command === 'transfer_state'));
  await p.settle();
  return p;
}

async function look(p) {
  return p.page.evaluate(() => {
    const vis = (id) => !document.getElementById(id).hidden;
    return {
      arrow: document.getElementById('arrow').textContent,
      sub: document.getElementById('sub').textContent,
      look: document.getElementById('box').className.replace('box', '').trim(),
      bar: vis('bar') ? document.getElementById('fill').style.width : null,
      buttons: ['save', 'reveal', 'cancel', 'close'].filter(vis).join(' '),
    };
  });
}

test('sizes and the detail line of each state', async () => {
  const p = await openTransfer();
  const cases = [
    [{ done: 2516582, total: 10485760 }, '↓', 'Получаю: 2,4 МБ из 10,0 МБ · 24%', '', '24%', 'cancel'],
    [{ incoming: false, done: 512, total: 1536 }, '↑', 'Отправляю: 512 Б из 2 КБ · 33%', '', '33%', 'cancel'],
    [{ done: 0, total: 0 }, '↓', 'Получаю: 0 Б из 0 Б · 0%', '', '0%', 'cancel'],
    [{ done: 1048064, total: 1048575 }, '↓', 'Получаю: 1024 КБ из 1024 КБ · 100%', '', '100%', 'cancel'],
    [{ done: 5347738, total: 3221225472, left: 3 }, '↓', 'Получаю: 5,1 МБ из 3,00 ГБ · 0% · ещё файлов: 3', '', '0%', 'cancel'],
    [{ state: 'done', path: true }, '✓', 'Получен', 'done', null, 'reveal close'],
    [{ state: 'done', path: true, received: 1 }, '✓', 'Получен', 'done', null, 'reveal close'],
    [{ state: 'done', path: true, received: 3 }, '✓', 'Получено файлов: 3', 'done', null, 'reveal close'],
    [{ state: 'done' }, '✓', 'Вставлен', 'done', null, 'close'],
    [{ state: 'done', name: 'Картинка' }, '✓', 'Получена. Можно вставлять', 'done', null, 'close'],
    [{ state: 'done', name: 'Картинка', incoming: false }, '✓', 'Отправлена', 'done', null, 'close'],
    [{ state: 'done', incoming: false, left: 2 }, '✓', 'Отправлен · ещё файлов: 2', 'done', null, 'close'],
    [{ state: 'failed', reason: 'Нет места на диске', path: true }, '!', 'Нет места на диске', 'failed', null, 'close'],
    [{ state: 'offer', image: true }, '⧉', 'Скопировано на другом компьютере', '', null, 'save close'],
    [{ state: 'strange', incoming: false }, '↑', 'Отправлен', '', null, 'close'],
  ];
  for (const [over, arrow, sub, lookClass, bar, buttons] of cases) {
    await p.fire('transfer', item(over));
    assert.deepStrictEqual(await look(p), { arrow, sub, look: lookClass, bar, buttons }, JSON.stringify(over));
    assert.strictEqual(await p.page.locator('#sub').getAttribute('title'), sub);
  }
  await p.fire('transfer', item({ state: 'offer', image: true }));
  assert.strictEqual(await p.text('#save'), 'В буфер');
  await p.fire('transfer', item({ state: 'offer' }));
  assert.strictEqual(await p.text('#save'), 'Сохранить…');
  await p.close();
});

test('buttons and the close timer of each outcome', async () => {
  const p = await openTransfer(item({ done: 5, total: 10 }));
  assert.strictEqual(await p.text('#sub'), 'Получаю: 5 Б из 10 Б · 50%', 'the current item is asked for at load');
  for (const [button, command] of [['#cancel', 'cancel_transfers']]) {
    await p.clearCalls();
    await p.click(button);
    assert.deepStrictEqual((await p.calls()).map((c) => c.command), [command]);
  }
  await p.fire('transfer', item({ state: 'done', path: true }));
  await p.clearCalls();
  await p.click('#reveal');
  await p.click('#close');
  assert.deepStrictEqual((await p.calls()).map((c) => c.command), ['reveal_received', 'close_transfer_window']);
  await p.fire('transfer', item({ state: 'offer' }));
  await p.clearCalls();
  await p.click('#save');
  assert.deepStrictEqual((await p.calls()).map((c) => c.command), ['take_offer']);

  const timers = [
    [{ state: 'failed', reason: 'x', path: true }, 10000],
    [{ state: 'done', path: true }, 15000],
    [{ state: 'done' }, 6000],
    [{ state: 'strange' }, 6000],
  ];
  for (const [i, [over, ms]] of timers.entries()) {
    await p.fire('transfer', item({ ...over, seq: i + 7 }));
    await p.clearCalls();
    await p.page.clock.runFor(ms - 1);
    assert.strictEqual((await p.commands('close_transfer_window')).length, 0, JSON.stringify(over));
    await p.page.clock.runFor(1);
    // It names the report it was set for: the program keeps the window for a later one.
    assert.deepStrictEqual(await p.commands('close_transfer_window'), [{ shown: i + 7 }], JSON.stringify(over));
  }
  // A new item cancels the pending close; running items and offers never close by themselves.
  await p.fire('transfer', item({ state: 'done' }));
  await p.page.clock.runFor(5000);
  await p.fire('transfer', item({ state: 'done', path: true }));
  await p.clearCalls();
  await p.page.clock.runFor(14999);
  assert.strictEqual((await p.commands('close_transfer_window')).length, 0);
  for (const over of [{}, { state: 'offer' }]) {
    await p.fire('transfer', item(over));
    await p.page.clock.runFor(120000);
    assert.strictEqual((await p.commands('close_transfer_window')).length, 0, JSON.stringify(over));
  }
  // Null keeps what is shown.
  await p.fire('transfer', null);
  assert.strictEqual(await p.text('#sub'), 'Скопировано на другом компьютере');
  await p.close();
});

test('a hostile file name and reason are shown as text', async () => {
  const evil = '<img src=x onerror="window.__pwned=1">';
  const p = await openTransfer();
  await p.fire('transfer', item({ state: 'failed', name: evil, reason: evil }));
  assert.strictEqual(await p.text('#name'), evil);
  assert.strictEqual(await p.text('#sub'), evil);
  assert.strictEqual(await p.page.locator('img').count(), 0);
  await p.close();
});

test('a failure is read whole: the reason wraps and the window asks for its height', async () => {
  const p = await openTransfer();
  const reason = 'не удалось записать в папку /home/пользователь/Загрузки/Tavro/очень длинная папка: на диске не осталось места';
  for (const [over, tall] of [[{ state: 'failed', reason }, true], [{ state: 'running', done: 1, total: 2 }, false], [{ state: 'failed', reason: 'отменено' }, false]]) {
    await p.fire('transfer', item(over));
    await p.settle();
    const shown = await p.page.evaluate(() => {
      const sub = document.querySelector('#sub .sub-now');
      const box = document.getElementById('box');
      box.style.minHeight = '0';
      const need = Math.ceil(box.getBoundingClientRect().height);
      box.style.minHeight = '';
      return { cut: sub.scrollWidth > sub.clientWidth, lines: Math.round(sub.getBoundingClientRect().height / parseFloat(getComputedStyle(sub).lineHeight)), need };
    });
    const asked = (await p.sizes()).at(-1) || [440, 68];
    assert.strictEqual(shown.cut, false, JSON.stringify(over));
    if (tall) {
      assert.ok(shown.lines >= 2, JSON.stringify(shown));
      assert.deepStrictEqual(asked, [440, shown.need]);
      assert.ok(shown.need > 68, JSON.stringify(shown));
    } else {
      assert.deepStrictEqual(asked, [440, 68], JSON.stringify(over));
    }
  }
  await p.close();
});

// The second line's figures are never what gives way: a line too long for the window wraps, the
// count of files still to come as one piece, and the window asks for the height that holds it.
test('the second line is read whole, its figures and the count of files to come', async () => {
  const cases = [
    // the item, its second line
    [{ state: 'done', path: true, received: 1062, left: 1062 }, 'Получено файлов: 1062 · ещё файлов: 1062'],
    [{ done: 7654604, total: 8388608, left: 2 }, 'Получаю: 7,3 МБ из 8,0 МБ · 91% · ещё файлов: 2'],
    [{ incoming: false, done: 1395864371, total: 2147483648, left: 48213 }, 'Отправляю: 1,30 ГБ из 2,00 ГБ · 65% · ещё файлов: 48213'],
    [{ state: 'offer', left: 7 }, 'Скопировано на другом компьютере · ещё файлов: 7'],
    [{ state: 'done', path: true, received: 3 }, 'Получено файлов: 3'],
  ];
  for (const [over, line] of cases) {
    const p = await openTransfer();
    await p.fire('transfer', item(over));
    await p.settle();
    await p.applySize();
    const got = await p.page.evaluate(() => {
      const sub = document.getElementById('sub');
      const box = sub.getBoundingClientRect();
      const text = document.createRange();
      text.selectNodeContents(sub);
      // Each character's place: inside the line's box, the text column and the window.
      const column = sub.parentElement.getBoundingClientRect();
      const out = [];
      const walk = document.createTreeWalker(sub, NodeFilter.SHOW_TEXT);
      for (let n = walk.nextNode(); n; n = walk.nextNode()) {
        for (let i = 0; i < n.length; i++) {
          const r = document.createRange();
          r.setStart(n, i);
          r.setEnd(n, i + 1);
          const c = r.getBoundingClientRect();
          if (c.width === 0 && /\s/.test(n.data[i])) continue;
          const inside = c.left >= Math.max(box.left, column.left) - 0.5 && c.right <= Math.min(box.right, column.right, innerWidth) + 0.5 && c.top >= box.top - 0.5 && c.bottom <= Math.min(box.bottom, innerHeight) + 0.5;
          if (!inside) out.push(n.data[i] + ' at ' + Math.round(c.left) + ',' + Math.round(c.top));
        }
      }
      const more = sub.querySelector('.sub-left');
      const oneLine = !more || more.getClientRects().length === 1;
      return { text: sub.textContent, outside: out.slice(0, 5), oneLine, width: innerWidth };
    });
    assert.deepStrictEqual(got, { text: line, outside: [], oneLine: true, width: 440 }, JSON.stringify(over));
    await p.close();
  }
});
