// Main window page: start-up order, status line, request dialog, connect form, recent list,
// window fitting, and the views of the journal, session end, close question, settings and update.
'use strict';
const { test, before, after } = require('node:test');
const assert = require('assert');
const h = require('./harness');
const layout = require('./layout');

before(h.start);
after(h.stop);

// 14 May 2026, 12:00 Moscow time.
const NOW = new Date('2026-05-14T12:00:00+03:00');
const at = (iso) => Math.floor(new Date(iso).getTime() / 1000);

function state(over = {}) {
  return {
    id: '482915037',
    code: '120734',
    status: { kind: 'ready', text: 'Готов к подключению' },
    operator: { can: true, name: '' },
    permissions: { needed: false, screen: false, control: false, restart: false, holder: '' },
    recent: [],
    last_session: null,
    ...over,
  };
}

async function openMain(over = {}, options = {}) {
  const { answers, ...rest } = options;
  const p = await h.open('index.html', {
    clock: NOW,
    answers: {
      state: { value: state(over) },
      app_info: { value: { version: '1.1.0', update: null, system: 'Linux x86_64', webview: '2.48.1' } },
      ...answers,
    },
    ...rest,
  });
  await h.until(p, () => window.__calls.some((c) => c.command === 'state'));
  await p.settle();
  return p;
}

test('subscribes to its events before it first asks for the state, and draws the state', async () => {
  const p = await openMain({ operator: { can: true, name: 'Анна Петрова' } });
  const log = await p.log();
  const idx = (pred) => log.findIndex(pred);
  const firstState = idx((c) => c.command === 'state');
  assert.ok(idx((c) => c.listen === 'host') < firstState);
  assert.ok(idx((c) => c.listen === 'operator') < firstState);
  assert.ok(idx((c) => c.listen === 'update') < idx((c) => c.command === 'app_info'));
  assert.strictEqual(await p.text('#my-id'), '482 915 037');
  assert.strictEqual(await p.text('#my-code'), '120 734');
  assert.strictEqual(await p.text('#status-text'), 'Готов к подключению');
  assert.ok(await p.page.locator('#status').evaluate((e) => e.classList.contains('ready')));
  assert.strictEqual(await p.text('#op-badge'), 'Оператор: Анна Петрова');
  assert.ok(await p.page.locator('main').evaluate((e) => e.classList.contains('two')));
  assert.strictEqual(await p.text('#version'), 'версия 1.1');
  assert.strictEqual(await p.text('#news-btn'), 'Что нового в 1.1');
  assert.strictEqual(await p.page.locator('#news li').count(), 1);
  assert.strictEqual(await p.text('#fact-webview'), '2.48.1');
  // Nothing is asked for on a timer: the shell sends the state when it changed.
  await p.clearCalls();
  await p.page.clock.runFor(60000);
  assert.strictEqual((await p.commands('state')).length, 0);
  await p.fire('state', state({ code: '555666', operator: { can: true, name: 'Пётр' } }));
  await p.settle();
  assert.strictEqual(await p.text('#my-code'), '555 666');
  assert.strictEqual(await p.text('#op-badge'), 'Оператор: Пётр');
  assert.strictEqual((await p.commands('state')).length, 0);
  await p.close();
});

test('status line follows host events; a state replaces it unless it is busy', async () => {
  const p = await openMain();
  const cases = [
    [{ kind: 'ready' }, 'ready', 'Готов к подключению'],
    [{ kind: 'wrong', code: '555666' }, 'ready', 'Кто-то ввёл неверный код'],
    [{ kind: 'started', peer: 'Анна' }, 'busy', 'Подключён: Анна'],
    [{ kind: 'started' }, 'busy', 'Подключён: оператор'],
    [{ kind: 'ended', reason: 'оператор отключился' }, 'off', 'Сессия закончилась: оператор отключился'],
    [{ kind: 'ended', reason: '' }, 'off', 'Сессия закончилась'],
    [{ kind: 'offline' }, 'off', 'Нет связи с сервером — пробую снова'],
    [
      { kind: 'offline', reason: 'справочная wss://a/ws: сертификат сервера не принят: hostname mismatch' },
      'off',
      'Нет связи с сервером: справочная wss://a/ws: сертификат сервера не принят: hostname mismatch — пробую снова',
    ],
    [{ kind: 'reconnecting' }, 'busy', 'Связь прервалась — жду восстановления'],
    [{ kind: 'paused', reason: '30', code: '777888' }, 'off', '5 неверных кодов — код сменён, пауза 30 с'],
  ];
  // States say "busy" meanwhile, so only the events set the line.
  await p.answer('state', { value: state({ status: { kind: 'busy', text: 'из опроса' } }) });
  for (const [msg, kind, text] of cases) {
    await p.fire('state', state({ status: { kind: 'busy', text: 'из опроса' } }));
    await p.fire('host', msg);
    await p.settle();
    assert.strictEqual(await p.text('#status-text'), text, JSON.stringify(msg));
    const cls = await p.page.locator('#status').getAttribute('class');
    assert.strictEqual(cls, 'status ' + kind, JSON.stringify(msg));
  }
  assert.strictEqual(await p.text('#my-code'), '777 888');
  // An unknown kind changes nothing but a code it carries.
  await p.fire('host', { kind: 'strange', code: '000111' });
  assert.strictEqual(await p.text('#status-text'), '5 неверных кодов — код сменён, пауза 30 с');
  assert.strictEqual(await p.text('#my-code'), '000 111');
  // The "ended" event asks for the state at once; a state that is not busy takes over the line.
  await p.answer('state', { value: state({ status: { kind: 'off', text: 'Подключаюсь к серверу…' } }) });
  await p.clearCalls();
  await p.fire('host', { kind: 'ended', reason: 'x' });
  await p.settle();
  assert.strictEqual((await p.commands('state')).length, 1);
  assert.strictEqual(await p.text('#status-text'), 'Подключаюсь к серверу…');
  // A registration under another ID than the stored one shows that ID at once.
  await p.fire('host', { kind: 'ready', id: '555000111' });
  await p.settle();
  assert.strictEqual(await p.text('#my-id'), '555 000 111');
  await p.close();
});

test('request dialog: names, countdown to zero without an answer, and the two answers', async () => {
  const p = await openMain();
  await p.fire('host', { kind: 'incoming', peer: 'Иван Сидоров', device: 'ivan · IVAN-PC · Debian', verified: true });
  assert.ok(await p.visible('#incoming'));
  assert.strictEqual(await p.text('#in-name'), 'Иван Сидоров');
  assert.strictEqual(await p.text('#in-avatar'), 'ИС');
  assert.strictEqual(await p.text('#in-device'), 'ivan · IVAN-PC · Debian');
  assert.ok(await p.visible('#in-verified'));
  assert.ok(!(await p.visible('#in-unverified')));
  assert.strictEqual(await p.text('#in-seconds'), '60');
  // Nothing that a stray Enter or Space would press holds the focus.
  assert.strictEqual(await p.page.evaluate(() => document.activeElement.id), 'incoming-dialog');
  await p.page.keyboard.press('Enter');
  await p.page.keyboard.press('Space');
  assert.strictEqual((await p.commands('approve')).length, 0);

  await p.page.clock.runFor(59000);
  assert.strictEqual(await p.text('#in-seconds'), '1');
  // A second request refills the dialog and starts again at 60.
  await p.fire('host', { kind: 'incoming', peer: '', device: '' });
  assert.strictEqual(await p.text('#in-seconds'), '60');
  assert.strictEqual(await p.text('#in-name'), 'оператор');
  assert.strictEqual(await p.text('#in-avatar'), 'ОП');
  assert.ok(!(await p.visible('#in-device')));
  assert.ok(!(await p.visible('#in-verified')));
  // A name the host could not check (the operator's own device label) says so.
  assert.ok(await p.visible('#in-unverified'));
  assert.strictEqual(await p.text('#in-unverified'), 'имя не проверено');
  await p.page.clock.runFor(60000);
  assert.ok(!(await p.visible('#incoming')));
  await p.page.clock.runFor(5000);
  assert.strictEqual((await p.commands('approve')).length, 0, 'the page sends no answer at 0');

  for (const [button, yes] of [['#allow-btn', true], ['#deny-btn', false]]) {
    await p.clearCalls();
    await p.fire('host', { kind: 'incoming', peer: 'Иван' });
    await p.click(button);
    assert.ok(!(await p.visible('#incoming')));
    assert.deepStrictEqual(await p.commands('approve'), [{ yes }]);
    await p.page.clock.runFor(61000);
    assert.strictEqual((await p.commands('approve')).length, 1, 'the stopped countdown sends nothing');
  }
  // The host event "ended" closes it as well.
  await p.fire('host', { kind: 'incoming', peer: 'Иван' });
  await p.fire('host', { kind: 'ended' });
  assert.ok(!(await p.visible('#incoming')));
  await p.close();
});

test('a request that came while the page was loading is shown from the state, once', async () => {
  const p = await openMain({
    pending: { peer: 'Иван', device: 'ivan · IVAN-PC · Debian' },
    status: { kind: 'busy', text: 'Запрос на подключение' },
  });
  assert.ok(await p.visible('#incoming'));
  assert.strictEqual(await p.text('#in-name'), 'Иван');
  assert.strictEqual(await p.text('#in-device'), 'ivan · IVAN-PC · Debian');
  assert.strictEqual(await p.text('#status-text'), 'Запрос на подключение');
  await p.click('#allow-btn');
  assert.deepStrictEqual(await p.commands('approve'), [{ yes: true }]);
  // States that still find it waiting (the answer is on its way) do not bring it back.
  const waiting = state({ pending: { peer: 'Иван', device: 'ivan · IVAN-PC · Debian' } });
  await p.fire('state', waiting);
  await p.fire('state', waiting);
  await p.settle();
  assert.ok(!(await p.visible('#incoming')));
  // Once nothing waits, the next waiting request is shown.
  await p.fire('state', state());
  await p.settle();
  await p.fire('state', state({ pending: { peer: 'Пётр', device: '' } }));
  await p.settle();
  assert.ok(await p.visible('#incoming'));
  assert.strictEqual(await p.text('#in-name'), 'Пётр');
  assert.strictEqual((await p.commands('approve')).length, 1);
  await p.close();
});

test('a hostile peer name and device are shown as text', async () => {
  const evil = '<img src=x onerror="window.__pwned=1">';
  const p = await openMain({
    recent: [{ id: '111222333', label: evil + ' · <b>box</b> · Linux', at: at('2026-05-14T09:05:00+03:00') }],
    last_session: { peer: evil, took: '5 с', at: at('2026-05-14T09:05:00+03:00') },
  });
  await p.fire('host', { kind: 'incoming', peer: evil, device: evil });
  await p.fire('host', { kind: 'started', peer: evil });
  await p.fire('session-ended', { who: evil, took: evil });
  await p.page.clock.runFor(100);
  assert.strictEqual(await p.text('#in-name'), evil);
  assert.strictEqual(await p.text('#in-device'), evil);
  assert.strictEqual(await p.text('#status-text'), 'Подключён: ' + evil);
  assert.strictEqual(await p.text('#end-who'), evil);
  assert.strictEqual(await p.text('#recent .pick-title'), '<b>box</b>');
  assert.strictEqual(await p.page.locator('img[src=x], b:text("box")').count(), 0);
  assert.strictEqual(await p.page.evaluate(() => window.__pwned), undefined);
  await p.close();
});

test('connect form: grouping of typed digits and the checks before connecting', async () => {
  const p = await openMain();
  const typing = [
    ['482-915-037', '482 915 037', true],
    ['4829150371', '482 915 037', true],
    ['48291', '482 91', false],
  ];
  for (const [typed, shown, movesOn] of typing) {
    await p.page.fill('#peer-id', '');
    await p.page.focus('#peer-id');
    await p.page.keyboard.insertText(typed);
    assert.strictEqual(await p.page.inputValue('#peer-id'), shown, typed);
    const focused = await p.page.evaluate(() => document.activeElement.id);
    assert.strictEqual(focused, movesOn ? 'peer-code' : 'peer-id', typed);
  }
  await p.page.fill('#peer-code', '');
  await p.page.focus('#peer-code');
  await p.page.keyboard.insertText('1234567');
  assert.strictEqual(await p.page.inputValue('#peer-code'), '123 456');

  const refused = [
    ['12345678', '123456', 'ID — 9 цифр'],
    ['123456789', '12345', 'Код — 6 цифр'],
    ['482915037', '123456', 'Это ID этого компьютера'],
  ];
  for (const [id, code, note] of refused) {
    await p.page.fill('#peer-id', id);
    await p.page.fill('#peer-code', code);
    await p.click('#connect-btn');
    assert.strictEqual(await p.text('#connect-note'), note);
    assert.strictEqual(await p.page.locator('#connect-note').getAttribute('class'), 'note err');
  }
  assert.strictEqual((await p.commands('connect')).length, 0);

  // A note about a field goes once that field changes, and stays while the other one does: the
  // page's own checks, and refusals at the session's end that name the field.
  const submit = async () => p.click('#connect-btn');
  const ended = (reason, field) => () => p.fire('operator', { kind: 'ended', reason, error: true, field });
  const fields = [
    ['12345678', '123456', submit, '#peer-code', '#peer-id'],
    ['123456789', '12345', submit, '#peer-id', '#peer-code'],
    ['482915037', '123456', submit, '#peer-code', '#peer-id'],
    ['111111111', '123456', ended('Компьютер с таким ID сейчас не в сети', 'id'), '#peer-code', '#peer-id'],
    ['111222333', '123456', ended('Неверный код — проверьте цифры', 'code'), '#peer-id', '#peer-code'],
  ];
  for (const [id, code, refuse, other, about] of fields) {
    await p.page.fill('#peer-id', id);
    await p.page.fill('#peer-code', code);
    await refuse();
    await p.settle();
    const note = await p.text('#connect-note');
    assert.notStrictEqual(note, '');
    await p.page.locator(other).press('End');
    await p.page.locator(other).pressSequentially('1');
    assert.strictEqual(await p.text('#connect-note'), note, 'typing in ' + other);
    await p.page.locator(about).press('End');
    await p.page.locator(about).press('Backspace');
    assert.strictEqual(await p.text('#connect-note'), '', 'typing in ' + about + ' after ' + note);
  }

  // A refused connect shows the shell's text and gives the button back.
  await p.answer('connect', { error: 'Уже подключено к другому компьютеру' });
  await p.page.fill('#peer-id', '111 222 333');
  await p.page.fill('#peer-code', '444 555');
  await p.click('#connect-btn');
  await p.settle();
  assert.deepStrictEqual(await p.commands('connect'), [{ id: '111222333', code: '444555' }]);
  assert.strictEqual(await p.text('#connect-note'), 'Уже подключено к другому компьютеру');
  assert.ok(await p.page.isEnabled('#connect-btn'));

  // An accepted one keeps the button disabled until the operator event "ended".
  await p.answer('connect', { value: null });
  await p.click('#connect-btn');
  await p.settle();
  assert.strictEqual(await p.text('#connect-note'), 'Подключаюсь…');
  assert.ok(await p.page.isDisabled('#connect-btn'));
  await p.fire('state', state());
  assert.ok(await p.page.isDisabled('#connect-btn'), 'a state does not change the form');
  await p.close();
});

test('operator events drive the connect note, the button and the send-file block', async () => {
  const p = await openMain();
  const cases = [
    [{ kind: 'started', device: 'x' }, 'Подключено — экран в отдельном окне', 'note ok', true],
    [{ kind: 'reconnecting' }, 'Связь прервалась — подключаюсь заново…', 'note', true],
    [{ kind: 'monitors', list: [], current: 0 }, 'Связь прервалась — подключаюсь заново…', 'note', true],
    [
      { kind: 'ended', reason: 'Неверный код — проверьте цифры', error: true, started: false },
      'Не удалось подключиться: Неверный код — проверьте цифры',
      'note err',
      false,
    ],
    [
      { kind: 'ended', reason: 'справочная wss://a/ws: сертификат сервера не принят: он самоподписанный', error: true, started: false },
      'Не удалось подключиться: справочная wss://a/ws: сертификат сервера не принят: он самоподписанный',
      'note err',
      false,
    ],
    [
      { kind: 'ended', reason: 'Вы отключились. Подключение длилось 5 с', error: false, started: true },
      'Сессия закончилась: Вы отключились. Подключение длилось 5 с',
      'note',
      false,
    ],
    [{ kind: 'ended', reason: '', error: false, started: true }, 'Сессия закончилась', 'note', false],
    [{ kind: 'ended', reason: '', error: true, started: false }, 'Не удалось подключиться', 'note err', false],
  ];
  for (const [msg, note, cls, block] of cases) {
    await p.fire('operator', msg);
    await p.settle();
    assert.strictEqual(await p.text('#connect-note'), note, msg.kind);
    assert.strictEqual(await p.page.locator('#connect-note').getAttribute('class'), cls, msg.kind);
    assert.strictEqual(await p.visible('#send-file'), block, msg.kind);
  }
  await p.fire('operator', { kind: 'started' });
  await p.click('#send-file');
  assert.deepStrictEqual(await p.commands('pick_files'), [{ side: 'operator' }]);
  await p.close();
});

test('recent list: five of eight, titles, avatars, when-labels, no rebuild, pick and forget', async () => {
  const entries = [
    { id: '111111111', label: 'anna · ANNA-PC · Windows 11', at: at('2026-05-14T09:05:00+03:00') },
    { id: '222222222', label: '', at: at('2026-05-13T23:59:00+03:00') },
    { id: '333333333', label: 'Пётр Иванов', at: at('2026-05-02T18:30:00+03:00') },
    { id: '444444444', label: 'a · b', at: at('2026-06-01T07:00:00+03:00') },
    { id: '555555555', label: 'x', at: at('2026-05-14T00:00:00+03:00') },
    { id: '666666666', label: 'y', at: at('2026-05-14T00:00:00+03:00') },
    { id: '777777777', label: 'z', at: at('2026-05-14T00:00:00+03:00') },
    { id: '888888888', label: 'w', at: at('2026-05-14T00:00:00+03:00') },
  ];
  const p = await openMain({ recent: entries });
  const rows = await p.page.locator('#recent li').evaluateAll((lis) =>
    lis.map((li) => [
      li.querySelector('.avatar').textContent,
      li.querySelector('.pick-title').textContent,
      li.querySelector('.pick-sub').textContent,
      li.querySelector('.pick').title,
    ]),
  );
  assert.deepStrictEqual(rows, [
    ['AN', 'ANNA-PC', '111 111 111 · сегодня в 09:05', 'anna · ANNA-PC · Windows 11'],
    ['ПК', '222 222 222', 'вчера в 23:59', ''],
    ['ПИ', 'Пётр Иванов', '333 333 333 · 2 мая в 18:30', 'Пётр Иванов'],
    ['A', 'a', '444 444 444 · 1 июн в 07:00', 'a · b'],
    ['X', 'x', '555 555 555 · сегодня в 00:00', 'x'],
  ]);
  // The same list in the next state leaves the drawn entries in place.
  await p.page.evaluate(() => (document.querySelector('#recent li').__mark = 1));
  await p.fire('state', state({ recent: entries }));
  assert.strictEqual(await p.page.evaluate(() => document.querySelector('#recent li').__mark), 1);

  await p.page.fill('#peer-code', '123');
  await p.click('#recent li:nth-child(2) .pick');
  assert.strictEqual(await p.page.inputValue('#peer-id'), '222 222 222');
  assert.strictEqual(await p.page.inputValue('#peer-code'), '');
  assert.strictEqual(await p.page.evaluate(() => document.activeElement.id), 'peer-code');
  assert.strictEqual(await p.text('#connect-note'), 'Введите код, который показывает тот компьютер');

  const forget = p.page.locator('#recent li:nth-child(3) .forget');
  assert.strictEqual(await forget.getAttribute('aria-label'), 'Убрать из списка');
  assert.strictEqual(await forget.evaluate((e) => getComputedStyle(e).opacity), '0');
  await p.page.hover('#recent li:nth-child(3)');
  assert.strictEqual(await forget.evaluate((e) => getComputedStyle(e).opacity), '1');
  await p.answer('state', { value: state({ recent: entries.filter((e) => e.id !== '333333333') }) });
  await p.clearCalls();
  await forget.click();
  await p.settle();
  assert.deepStrictEqual(
    (await p.calls()).map((c) => c.command),
    ['forget_recent', 'state'],
  );
  assert.deepStrictEqual(await p.commands('forget_recent'), [{ id: '333333333' }]);
  assert.strictEqual(await p.page.locator('#recent li').count(), 5);
  assert.strictEqual(await p.text('#recent li:nth-child(3) .pick-title'), 'a');

  await p.fire('state', state({ recent: [] }));
  assert.ok(!(await p.visible('#recent')));
  await p.close();
});

test('the page under an overlay shows no tooltips and takes no pointer, and gets both back', async () => {
  const vm = { id: '111111111', label: 'vm · Linux', at: at('2026-05-14T09:05:00+03:00') };
  const p = await openMain({ recent: [vm] });
  // The tooltips outside the overlays: those that must come back, and none left inside the cover.
  const titlesOutside = () =>
    p.page.evaluate(() =>
      [...document.querySelectorAll('[title]')].filter((e) => !e.closest('.overlay')).map((e) => e.title),
    );
  const before = await titlesOutside();
  assert.ok(before.includes('vm · Linux'));
  // The pointer rests on the entry, as after picking it, when the session's end comes up.
  await p.page.hover('#recent .pick');
  for (const [name, open, close] of [
    ['session end', (q) => q.fire('session-ended', { who: 'vm', took: '1 мин 0 с' }), (q) => q.click('#end-ok')],
    ['journal', (q) => q.click('#journal-btn'), (q) => q.click('#journal-close')],
  ]) {
    await open(p);
    await p.settle();
    assert.deepStrictEqual(await titlesOutside(), [], name);
    assert.ok(await p.page.locator('main').evaluate((e) => e.inert), name);
    // A list redrawn while the overlay is up stays without tooltips too.
    await p.fire('state', state({ recent: [vm, { ...vm, id: '222222222', label: 'srv · Debian' }] }));
    await p.settle();
    assert.deepStrictEqual(await titlesOutside(), [], name + ', redrawn');
    await close(p);
    await p.settle();
    assert.ok(!(await p.page.locator('main').evaluate((e) => e.inert)), name);
    assert.ok((await titlesOutside()).includes('srv · Debian'), name);
    await p.fire('state', state({ recent: [vm] }));
    await p.settle();
    assert.deepStrictEqual(await titlesOutside(), before, name);
  }
  await p.close();
});

test('last-session note and the copy button', async () => {
  const p = await openMain({ last_session: { peer: 'Анна', took: '3 мин 5 с', at: at('2026-05-14T10:15:00+03:00') } });
  assert.strictEqual(await p.text('#last-session'), 'Последнее подключение: Анна · 3 мин 5 с · сегодня в 10:15');
  await p.context.grantPermissions(['clipboard-read', 'clipboard-write']);
  await p.click('#copy-btn');
  // The label changes once the browser has written the clipboard: a round trip to the browser
  // process, not a promise the page settles by itself.
  await h.until(p, () => document.getElementById('copy-btn').textContent === 'Скопировано');
  assert.strictEqual(await p.page.evaluate(() => navigator.clipboard.readText()), 'ID: 482 915 037\nКод: 120 734');
  // The next write is held until the label went back, as on a machine too busy to write it sooner.
  await p.page.evaluate(() => {
    const write = navigator.clipboard.writeText.bind(navigator.clipboard);
    navigator.clipboard.writeText = (t) =>
      new Promise((resolve) => {
        window.releaseWrite = () => write(t).then(resolve);
      });
  });
  await p.page.clock.runFor(1000);
  await p.click('#copy-btn');
  await p.page.clock.runFor(1000);
  assert.strictEqual(await p.text('#copy-btn'), 'Скопировано', 'the label waits 1.5 s after the last press');
  await p.page.clock.runFor(500);
  assert.strictEqual(await p.text('#copy-btn'), 'Скопировать ID и код');
  await p.page.evaluate(() => window.releaseWrite());
  await p.settle();
  assert.strictEqual(await p.text('#copy-btn'), 'Скопировать ID и код', 'a write that ended late sets no label');
  await p.answer('renew_code', { value: '999000' });
  await p.click('#renew-btn');
  await p.settle();
  assert.strictEqual(await p.text('#my-code'), '999 000');
  await p.close();
});

test(
    'a pass that is not used says why beside the connect heading, and the note goes when it is mended',
    async () => {
      const note = 'Пропуск не используется: срок пропуска «Анна Петрова» истёк';
      const p = await openMain({operator: {can: true, missing: 'срок пропуска «Анна Петрова» истёк', note}});
      assert.ok(await p.visible('#op-pass-note'));
      assert.strictEqual(await p.text('#op-pass-note'), note);
      assert.strictEqual(await p.text('#op-badge'), '');
      await p.fire('state', state({operator: {can: true, name: 'Анна Петрова', expires: 4102444800}}));
      await p.settle();
      assert.ok(!(await p.visible('#op-pass-note')));
      assert.strictEqual(await p.text('#op-badge'), 'Оператор: Анна Петрова');
      await p.close();
    });

test('a program that may connect only with a pass, and has no usable one, says why where the connect card would be', async () => {
  const note = 'Подключаться отсюда можно только с пропуском оператора: нет пропуска оператора';
  const recent = [{ id: '987654321', label: 'vm · VM · Linux', at: 1 }];
  const p = await openMain({ operator: { can: false, missing: 'нет пропуска оператора', note }, recent });
  assert.ok(await p.visible('#connect-card'));
  assert.ok(await p.visible('#op-pass-note'));
  assert.strictEqual(await p.text('#op-pass-note'), note);
  for (const sel of ['#connect-form', '#connect-btn', '#recent']) assert.ok(!(await p.visible(sel)), sel);
  // Side by side with this computer's card, as the connect card stands.
  const [mine, card] = await Promise.all(['#this-card', '#connect-card'].map((s) => p.page.locator(s).boundingBox()));
  assert.ok(card.x >= mine.x + mine.width && Math.abs(card.y - mine.y) < 2, JSON.stringify([mine, card]));
  // A pass put right brings the form back.
  await p.fire('state', state({ operator: { can: true, name: 'Анна Петрова' }, recent }));
  await p.settle();
  for (const sel of ['#connect-form', '#recent']) assert.ok(await p.visible(sel), sel);
  assert.ok(!(await p.visible('#op-pass-note')));
  // Without a reason to give, no card.
  await p.fire('state', state({ operator: { can: false } }));
  await p.settle();
  assert.ok(!(await p.visible('#connect-card')));
  await p.close();
});

test('window size: width by the connect card, floors, and no growth from states', async () => {
  const cases = [
    [true, [880, 560]],
    [false, [520, 400]],
  ];
  for (const [can, size] of cases) {
    const p = await openMain({ operator: { can } });
    const sizes = await p.sizes();
    assert.deepStrictEqual(sizes[sizes.length - 1], size, 'can ' + can);
    await p.click('#settings-btn');
    assert.deepStrictEqual((await p.sizes()).pop(), [size[0], 660]);
    await p.page.keyboard.press('Escape');
    assert.ok(!(await p.visible('#settings')));
    await p.close();
  }
  // A long journal open across many states: the window takes the size the content needs once
  // and then stays, however often the page fits it.
  const journal = Array.from({ length: 40 }, (_, i) => ({
    at: at('2026-05-14T09:00:00+03:00') - i * 600, dir: 'in', peer: 'Оператор ' + i, device: '', id: '', took: '1 мин 0 с', result: 'завершено', files_in: 0, files_out: 0,
  }));
  const p = await openMain({ operator: { can: false } }, { answers: { session_journal: { value: journal } } });
  // A long note makes the rest of the dialog taller than the room the list leaves it.
  await p.fire('report-saved', { ok: true, path: '/home/user/' + 'очень-длинное-имя-папки/'.repeat(8) + 'Отчёт Tavro.txt' });
  await p.applySize();
  const before = (await p.sizes()).length;
  await p.click('#journal-btn');
  await p.settle();
  await p.applySize();
  for (let i = 0; i < 6; i++) {
    await p.fire('state', state({ operator: { can: false } }));
    await p.applySize();
  }
  const asked = (await p.sizes()).slice(before).map((s) => s.join('x'));
  assert.strictEqual(asked.length, 1, 'sizes asked for while the journal stays open: ' + asked.join(', '));
  const box = await p.page.locator('#journal .dialog').boundingBox();
  const vh = await p.page.evaluate(() => window.innerHeight);
  assert.ok(box.y >= 0 && box.y + box.height <= vh, 'the journal fits whole');
  await p.close();
});

// Texts of the main window that stand on one line, besides its buttons.
const ONE_LINE = ['button:not(.pick)', '.card-title', '.label', '.pick-title', '.pick-sub', '#status-text', '.badge'];

test('every view is whole at the window\'s own size and at its minimum, in one or two columns', async () => {
  // Each view as a person opens it, and how it is left again for the next one.
  const views = [
    ['main', async () => {}, async () => {}],
    ['connected, an update ready', async (p) => {
      await p.fire('update', { version: '1.2.0', notes: '' });
      await p.fire('operator', { kind: 'started' });
    }, async (p) => {
      await p.fire('update', null);
      await p.fire('operator', { kind: 'ended' });
    }],
    ['request', (p) => p.fire('host', { kind: 'incoming', peer: 'Иван Сидоров', device: 'ivan · IVAN-PC · Debian GNU/Linux 12', verified: true }), (p) => p.click('#deny-btn')],
    ['session end', (p) => p.fire('session-ended', { who: 'Иван Сидоров был подключён к этому компьютеру', took: '12 мин 5 с' }), (p) => p.click('#end-ok')],
    ['journal', async (p) => {
      await p.click('#journal-btn');
      await p.settle();
    }, (p) => p.click('#journal-close')],
    ['close question', (p) => p.fire('close-asked', null), (p) => p.click('#closing-cancel')],
    ['settings with the news', async (p) => {
      await p.click('#settings-btn');
      await p.click('#news-btn');
    }, (p) => p.click('#settings-close')],
  ];
  const over = {
    // The longest status the host shows, beside the heading it must leave whole.
    status: { kind: 'off', text: '5 неверных кодов — код сменён, пауза 30 с' },
    recent: [
      { id: '111222333', label: 'ivan · IVAN-PC · Debian GNU/Linux 12', at: at('2026-05-14T09:05:00+03:00') },
      { id: '444555666', label: '', at: at('2026-05-13T23:59:00+03:00') },
    ],
    last_session: { peer: 'Иван Сидоров', took: '12 мин 5 с', at: at('2026-05-14T10:15:00+03:00') },
  };
  const journal = [
    { at: at('2026-05-14T10:15:00+03:00'), dir: 'in', peer: 'Иван Сидоров', device: 'ivan · IVAN-PC · Debian', id: '', took: '12 мин 5 с', result: 'оператор отключился', files_in: 2, files_out: 0 },
    { at: at('2026-05-12T08:00:00+03:00'), dir: 'out', peer: '', device: '', id: '777888999', took: null, result: 'неверный код', files_in: 0, files_out: 0 },
  ];
  const modes = [
    ['connect card', { operator: { can: true, name: 'Анна Петрова' } }],
    ['host only', { operator: { can: false } }],
    // Not shown on this platform, but a view of the page all the same.
    ['permission card', { operator: { can: true, name: 'Анна Петрова' }, permissions: { needed: true, screen: false, control: true, restart: false, holder: 'Tavro' } }],
  ];
  const found = [];
  for (const size of [[520, 300], [880, 560]]) {
    for (const [mode, state] of modes) {
      // The window stays at the size under test, as a user holds it (the page's own fitting aside).
      const p = await openMain({ ...over, ...state }, {
        size,
        storage: { 'tav-sessions-done': '2' },
        answers: { session_journal: { value: journal } },
      });
      for (const [view, open, leave] of mode === 'permission card' ? views.slice(0, 1) : views) {
        await open(p);
        await p.settle();
        for (const f of await layout.faults(p, ONE_LINE)) found.push(`${size.join('×')}, ${mode}, ${view}: ${f}`);
        await leave(p);
      }
      await p.close();
    }
  }
  assert.deepStrictEqual(found, []);
});

test('a window made narrower by hand keeps its size while the page polls', async () => {
  // The cards stack in the narrow window and the column grows: the page still asks for nothing.
  const p = await openMain({ operator: { can: true }, recent: [{ id: '111222333', label: 'a · B · C', at: at('2026-05-14T09:05:00+03:00') }] });
  await p.applySize();
  const asked = (await p.sizes()).length;
  await p.page.setViewportSize({ width: 520, height: 300 });
  await p.page.clock.runFor(9000);
  await p.settle();
  assert.deepStrictEqual((await p.sizes()).slice(asked), []);
  await p.close();
});

test('journal view: entries, empty list and the support-report note', async () => {
  const rec = (o) => ({ at: at('2026-05-14T09:05:00+03:00'), dir: 'in', peer: '', device: '', id: '', took: null, result: '', files_in: 0, files_out: 0, ...o });
  const cases = [
    [rec({ peer: 'Анна', device: 'ANNA-PC', took: '5 мин 0 с', result: 'завершено', files_in: 2 }), '↓', 'Анна · ANNA-PC', 'сегодня в 09:05 · длился 5 мин 0 с · завершено · получено файлов: 2', false],
    [rec({ dir: 'out', id: '111222333', took: '10 с', files_out: 1 }), '↑', 'К компьютеру: 111 222 333', 'сегодня в 09:05 · длился 10 с · отправлено файлов: 1', false],
    [rec({ result: 'неверный код' }), '!', 'неверный код', 'сегодня в 09:05', true],
    [rec({ dir: 'out' }), '!', 'Подключение', 'сегодня в 09:05', true],
    // A name taken from the device text is not said twice; a pass name stands before the device.
    [rec({ peer: 'vm', device: 'vm · Linux', took: '1 с' }), '↓', 'vm · Linux', 'сегодня в 09:05 · длился 1 с', false],
    [rec({ peer: 'vm', device: 'vm · vm-host · Linux', took: '1 с' }), '↓', 'vm · vm-host · Linux', 'сегодня в 09:05 · длился 1 с', false],
    [rec({ peer: 'vm', device: 'vmware · PC · Linux', took: '1 с' }), '↓', 'vm · vmware · PC · Linux', 'сегодня в 09:05 · длился 1 с', false],
  ];
  const p = await openMain({}, { answers: { session_journal: { value: cases.map((c) => c[0]) } } });
  await p.click('#journal-btn');
  await p.settle();
  const rows = await p.page.locator('#journal-list li').evaluateAll((lis) =>
    lis.map((li) => [li.querySelector('.dir').textContent, li.querySelector('.j-title').textContent, li.querySelector('.j-sub').textContent, li.classList.contains('failed')]),
  );
  assert.deepStrictEqual(rows, cases.map((c) => c.slice(1)));
  assert.strictEqual(await p.page.evaluate(() => document.activeElement.id), 'journal-close');
  const danger = await p.page.locator('#journal-list li.failed .dir').first().evaluate((e) => getComputedStyle(e).color);
  const signal = await p.page.locator('#journal-list li:not(.failed) .dir').first().evaluate((e) => getComputedStyle(e).color);
  assert.notStrictEqual(danger, signal);

  await p.click('#report-btn');
  assert.strictEqual((await p.commands('save_support_report')).length, 1);
  for (const [payload, note] of [[{ ok: true, path: '/home/a/Отчёт Tavro.txt' }, 'Отчёт сохранён: /home/a/Отчёт Tavro.txt'], [{ ok: false, path: '/x' }, 'Не удалось сохранить отчёт'], [{ ok: false, path: '/ro/x', reason: 'не удалось сохранить /ro/x: нет прав доступа' }, 'Не удалось сохранить отчёт: не удалось сохранить /ro/x: нет прав доступа']]) {
    await p.fire('report-saved', payload);
    assert.strictEqual(await p.text('#journal-note'), note);
  }
  await p.click('#journal-close');
  assert.ok(!(await p.visible('#journal')));

  await p.answer('session_journal', { value: [] });
  await p.click('#journal-btn');
  await p.settle();
  assert.strictEqual(await p.text('#journal-list'), 'Пока пусто. Здесь будут все подключения к этому компьютеру и с него.');
  await p.close();
});

test('session-end view: donation on the 3rd, 13th, 23rd session, on-top release, opt-out', async () => {
  const p = await openMain();
  const shownAt = [];
  for (let n = 1; n <= 23; n++) {
    await p.fire('session-ended', { who: 'Анна', took: '1 мин 0 с' });
    if (await p.visible('#donate-box')) shownAt.push(n);
    await p.click('#end-ok');
  }
  assert.deepStrictEqual(shownAt, [3, 13, 23]);
  assert.strictEqual(await p.storage('tav-sessions-done'), '23');

  // The on-top release comes after 20 s with the view still open, and again on closing.
  await p.clearCalls();
  await p.fire('session-ended', { who: 'Иван', took: '12 с' });
  assert.strictEqual(await p.text('#end-who'), 'Иван');
  assert.strictEqual(await p.text('#end-took'), '12 с');
  assert.strictEqual(await p.page.evaluate(() => document.activeElement.id), 'end-ok');
  await p.page.clock.runFor(19999);
  assert.strictEqual((await p.commands('release_on_top')).length, 0);
  await p.page.clock.runFor(1);
  assert.strictEqual((await p.commands('release_on_top')).length, 1);
  assert.ok(await p.visible('#session-end'));
  // A request closes the view (another release) and hides the journal.
  await p.fire('host', { kind: 'incoming', peer: 'Пётр' });
  assert.ok(!(await p.visible('#session-end')));
  assert.strictEqual((await p.commands('release_on_top')).length, 2);
  await p.click('#deny-btn');

  // Up to the 33rd with the box; "Больше не показывать" keeps it away while the count rises.
  for (let n = 25; n <= 33; n++) {
    await p.fire('session-ended', { who: 'a', took: '1 с' });
    if (n < 33) await p.click('#end-ok');
  }
  assert.ok(await p.visible('#donate-box'));
  await p.click('#donate-off');
  assert.ok(!(await p.visible('#donate-box')));
  assert.ok(await p.visible('#session-end'));
  assert.strictEqual(await p.page.evaluate(() => document.activeElement.id), 'end-ok');
  await p.click('#end-ok');
  for (let n = 34; n <= 43; n++) {
    await p.fire('session-ended', { who: 'a', took: '1 с' });
    assert.ok(!(await p.visible('#donate-box')), 'session ' + n);
    await p.click('#end-ok');
  }
  assert.strictEqual(await p.storage('tav-sessions-done'), '43');
  await p.close();

  // A stored count that is not a number starts again; without storage there is no box.
  for (const [options, shows] of [[{ storage: { 'tav-sessions-done': 'abc' } }, false], [{ storage: { 'tav-sessions-done': '2' } }, true], [{ noStorage: true }, false]]) {
    const q = await openMain({}, options);
    await q.fire('session-ended', { who: 'a', took: '1 с' });
    assert.strictEqual(await q.visible('#donate-box'), shows, JSON.stringify(options));
    if (!options.noStorage) assert.strictEqual(await q.storage('tav-sessions-done'), shows ? '3' : '1');
    await q.click('#end-donate').catch(() => {});
    if (shows) {
      assert.deepStrictEqual(await q.commands('open_link'), [{ which: 'donate' }]);
      assert.ok(!(await q.visible('#session-end')));
    }
    await q.close();
  }
});

test('close dialog: wording for this desktop and its three buttons', async () => {
  const p = await openMain();
  const text = await p.text('#closing-text');
  assert.ok(text.startsWith('В фоне программа остаётся на связи: подключиться можно будет только с кодом и после вашего «Разрешить». Вернуть окно — значком '));
  assert.ok(!text.includes('стрелкой ^') && !text.includes('Dock'), text);
  assert.ok(text.includes('области уведомлений'), text);
  const cases = [
    ['#hide-btn', ['hide_main'], false],
    ['#closing-cancel', [], false],
    ['#quit-btn', ['quit_app'], true],
  ];
  for (const [button, commands, stays] of cases) {
    await p.fire('close-asked', null);
    assert.ok(await p.visible('#closing'));
    assert.strictEqual(await p.page.evaluate(() => document.activeElement.id), 'hide-btn');
    await p.clearCalls();
    await p.click(button);
    assert.deepStrictEqual((await p.calls()).map((c) => c.command).filter((c) => c !== 'state'), commands, button);
    assert.strictEqual(await p.visible('#closing'), stays, button);
  }
  await p.close();
});

test('settings view: closing by Escape, the veil and the button; links; theme button', async () => {
  const p = await openMain();
  await p.click('#settings-btn');
  assert.strictEqual(await p.page.evaluate(() => document.activeElement.id), 'settings-close');
  await p.click('.settings-dialog .about-text');
  assert.ok(await p.visible('#settings'), 'a click inside the dialog keeps it');
  await p.click('#news-btn');
  assert.ok(await p.visible('#news'));
  await p.page.mouse.click(5, 5);
  assert.ok(!(await p.visible('#settings')));
  await p.click('#settings-btn');
  assert.ok(!(await p.visible('#news')), 'closing collapsed the news');
  for (const which of ['dev', 'site', 'mail']) await p.click(`a[data-link=${which}]`);
  await p.click('#about-donate');
  assert.deepStrictEqual(await p.commands('open_link'), ['dev', 'site', 'mail', 'donate'].map((which) => ({ which })));
  assert.strictEqual(p.page.url().endsWith('#'), false, 'the links do not navigate');
  await p.click('#settings-close');
  assert.ok(!(await p.visible('#settings')));
  // Escape closes nothing else.
  await p.fire('close-asked', null);
  await p.page.keyboard.press('Escape');
  assert.ok(await p.visible('#closing'));
  await p.close();
});

test('update strip: from app_info and the event, and a refused update', async () => {
  const p = await openMain({}, {
    answers: { app_info: { value: { version: '1.1.0', update: { version: '1.2.0', notes: 'Быстрее' }, system: 'Linux x86_64', webview: '' } } },
  });
  assert.ok(await p.visible('#update'));
  assert.strictEqual(await p.text('#update-title'), 'Готова новая версия 1.2');
  assert.strictEqual(await p.text('#update-notes'), 'Быстрее');
  assert.strictEqual(await p.text('#fact-webview'), '—');
  await p.fire('update', { version: '1.3.0', notes: '' });
  assert.strictEqual(await p.text('#update-title'), 'Готова новая версия 1.3');
  assert.strictEqual(await p.text('#update-notes'), 'Программа перезапустится сама, ID останется прежним.');
  await p.answer('apply_update', { error: 'Сначала завершите подключение' });
  await p.click('#update-btn');
  await p.settle();
  assert.strictEqual(await p.text('#update-notes'), 'Сначала завершите подключение');
  assert.ok(await p.page.locator('#update-notes').evaluate((e) => e.classList.contains('err')));
  assert.strictEqual(await p.text('#update-btn'), 'Обновить');
  assert.ok(await p.page.isEnabled('#update-btn'));
  await p.fire('update', null);
  assert.ok(!(await p.visible('#update')));
  await p.close();
});

test('permission card stays hidden on this platform, and would show when something is missing', async () => {
  const p = await openMain();
  assert.ok(!(await p.visible('#perms')));
  await p.fire('host', { kind: 'incoming', peer: 'a' });
  assert.ok(!(await p.visible('#in-perm-warn')));
  await p.close();
  const q = await openMain(
    { permissions: { needed: true, screen: false, control: true, restart: false, holder: 'Tavro' } },
    { storage: { 'tav-perms-later': '1' } },
  );
  assert.ok(!(await q.visible('#perms')), 'postponed');
  await q.fire('host', { kind: 'incoming', peer: 'a' });
  assert.strictEqual(await q.text('#in-perm-warn'), 'На этом Маке нет разрешения «Запись экрана»: оператор не увидит экран. Сначала выдайте его в окне программы.');
  assert.ok(await q.visible('#perms'));
  assert.strictEqual(await q.storage('tav-perms-later'), null);
  await q.click('#deny-btn');
  await q.click('#perm-screen-btn');
  assert.strictEqual(await q.text('#perm-hint'), 'В открывшемся окне настроек включите переключатель у «Tavro» в разделе «Запись экрана».');
  assert.deepStrictEqual(await q.commands('ask_permission'), [{ screen: true }]);
  await q.click('#perm-later');
  assert.ok(!(await q.visible('#perms')));
  assert.strictEqual(await q.storage('tav-perms-later'), '1');
  await q.close();
});

test('the same state again changes nothing in the page', async () => {
  // Any write, even of the same text, makes the web view lay out and repaint the whole window.
  const same = {
    operator: { can: true, name: 'Анна' },
    recent: [{ id: '111111111', label: 'anna · ANNA-PC · Windows 11', at: at('2026-05-14T09:05:00+03:00') }],
    last_session: { peer: 'Анна', took: '3 мин 5 с', at: at('2026-05-14T10:15:00+03:00') },
  };
  const p = await openMain(same);
  await p.page.evaluate(() => {
    window.__mutations = [];
    new MutationObserver((records) => {
      for (const r of records) window.__mutations.push(r.type + ' ' + (r.target.id || r.target.nodeName));
    }).observe(document.body, { subtree: true, childList: true, attributes: true, characterData: true });
  });
  await p.fire('state', state(same));
  await p.fire('state', state(same));
  await p.settle();
  assert.deepStrictEqual(await p.page.evaluate(() => window.__mutations), []);
  await p.close();
});

test('at midnight "today" turns to "yesterday" in the last-session note and the recent list', async () => {
  const p = await openMain({
    recent: [{ id: '111111111', label: 'anna · ANNA-PC · Windows 11', at: at('2026-05-14T09:05:00+03:00') }],
    last_session: { peer: 'Анна', took: '3 мин 5 с', at: at('2026-05-14T10:15:00+03:00') },
  });
  assert.strictEqual(await p.text('#last-session'), 'Последнее подключение: Анна · 3 мин 5 с · сегодня в 10:15');
  await p.page.clock.runFor(12 * 3600 * 1000 + 2000);
  await p.settle();
  assert.strictEqual(await p.text('#last-session'), 'Последнее подключение: Анна · 3 мин 5 с · вчера в 10:15');
  assert.strictEqual(await p.text('#recent .pick-sub'), '111 111 111 · вчера в 09:05');
  assert.strictEqual((await p.commands('state')).length, 1, 'drawn again without asking');
  await p.close();
});

test('notices about the program\'s files: shown as text, asked for at the start, gone once dismissed', async () => {
  const text = 'Файл <b>id</b> был повреждён';
  const p = await openMain({}, { answers: { notices: { value: [{ key: 'id', text }] } } });
  const log = await p.log();
  assert.ok(log.findIndex((c) => c.listen === 'notices') < log.findIndex((c) => c.command === 'notices'));
  await h.until(p, () => document.querySelectorAll('#notices .notice').length === 1);
  assert.ok(await p.visible('#notices'));
  assert.strictEqual(await p.text('#notices .notice-text'), text);
  assert.strictEqual(await p.page.locator('#notices b').count(), 0, 'text only');

  await p.fire('notices', [{ key: 'id', text }, { key: 'records', text: 'Записи о сессиях не сохраняются' }]);
  await p.settle();
  assert.strictEqual(await p.page.locator('#notices .notice').count(), 2);
  await p.click('#notices .notice:first-child button');
  await p.settle();
  assert.deepStrictEqual(await p.commands('dismiss_notice'), [{ key: 'id' }]);
  assert.strictEqual(await p.text('#notices .notice-text'), 'Записи о сессиях не сохраняются');

  await p.fire('notices', []);
  await p.settle();
  assert.ok(!(await p.visible('#notices')));
  await p.close();
});
