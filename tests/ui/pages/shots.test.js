// Pictures of every page and view in the light and the dark theme, for a person to look at:
//   node --test shots.test.js   (TAV_UI_SHOTS names the folder, build/ui-shots by default)
// Each picture is taken at the window size the page asked for, as the shell would set it.
'use strict';
const { test, before, after } = require('node:test');
const path = require('path');
const h = require('./harness');

before(h.start);
after(h.stop);

const DIR = process.env.TAV_UI_SHOTS || path.join(__dirname, '..', '..', '..', 'build', 'ui-shots');
const NOW = new Date('2026-05-14T12:00:00+03:00');
const at = (iso) => Math.floor(new Date(iso).getTime() / 1000);
const STATE = {
  id: '482915037',
  code: '120734',
  status: { kind: 'ready', text: 'Готов к подключению' },
  operator: { can: true, name: 'Анна Петрова' },
  permissions: { needed: false, screen: false, control: false, restart: false, holder: '' },
  recent: [
    { id: '111222333', label: 'ivan · IVAN-PC · Debian GNU/Linux 12', at: at('2026-05-14T09:05:00+03:00') },
    { id: '444555666', label: '', at: at('2026-05-13T23:59:00+03:00') },
    { id: '777888999', label: 'Мария Кузнецова', at: at('2026-05-02T18:30:00+03:00') },
  ],
  last_session: { peer: 'Иван Сидоров', took: '12 мин 5 с', at: at('2026-05-14T10:15:00+03:00') },
};
const JOURNAL = [
  { at: at('2026-05-14T10:15:00+03:00'), dir: 'in', peer: 'Иван Сидоров', device: 'ivan · IVAN-PC · Debian', id: '', took: '12 мин 5 с', result: 'оператор отключился', files_in: 2, files_out: 0 },
  { at: at('2026-05-13T19:40:00+03:00'), dir: 'out', peer: '', device: 'maria · MARIA-LAPTOP · Windows 11', id: '777888999', took: '1 ч 4 мин', result: 'завершено', files_in: 0, files_out: 3 },
  { at: at('2026-05-12T08:00:00+03:00'), dir: 'in', peer: 'оператор', device: '', id: '', took: null, result: 'отклонено', files_in: 0, files_out: 0 },
];
const INFO = { version: '1.1.0', update: null, system: 'Linux x86_64', webview: 'WebKitGTK 2.48.1' };

async function main(theme, over = {}) {
  const p = await h.open('index.html', {
    clock: NOW,
    storage: { 'tav-theme': theme, 'tav-sessions-done': '2' },
    answers: { state: { value: { ...STATE, ...over } }, app_info: { value: INFO }, session_journal: { value: JOURNAL } },
  });
  await h.until(p, () => window.__sizes.length > 0);
  await p.settle();
  await p.applySize();
  return p;
}

async function snap(p, name) {
  await p.settle();
  await p.applySize();
  await h.shot(p, DIR, name);
}

for (const theme of ['light', 'dark']) {
  test('main window views, ' + theme, async () => {
    let p = await main(theme);
    await snap(p, `main-${theme}`);
    await p.fire('host', { kind: 'incoming', peer: 'Иван Сидоров', device: 'ivan · IVAN-PC · Debian GNU/Linux 12', verified: true });
    await snap(p, `main-incoming-${theme}`);
    await p.click('#deny-btn');
    await p.fire('session-ended', { who: 'Иван Сидоров был подключён к этому компьютеру', took: '12 мин 5 с' });
    await snap(p, `main-session-end-${theme}`);
    await p.click('#end-ok');
    await p.click('#journal-btn');
    await snap(p, `main-journal-${theme}`);
    await p.click('#journal-close');
    await p.fire('close-asked', null);
    await snap(p, `main-closing-${theme}`);
    await p.click('#closing-cancel');
    await p.click('#settings-btn');
    await p.click('#news-btn');
    await snap(p, `main-settings-${theme}`);
    await p.page.keyboard.press('Escape');
    await p.fire('update', { version: '1.2.0', notes: '' });
    await p.fire('operator', { kind: 'started', device: 'maria · MARIA-LAPTOP · Windows 11' });
    await snap(p, `main-update-connected-${theme}`);
    await p.close();

    p = await main(theme, { operator: { can: false }, recent: [], last_session: null, status: { kind: 'off', text: 'Подключаюсь к серверу…' } });
    await snap(p, `main-host-only-${theme}`);
    await p.click('#settings-btn');
    await snap(p, `main-host-only-settings-${theme}`);
    await p.close();
  });

  test('small windows, ' + theme, async () => {
    const monitors = { kind: 'monitors', list: [{ w: 2560, h: 1440, primary: true }, { w: 1920, h: 1080, primary: false }], current: 0 };
    const keys = {
      kind: 'special_keys',
      list: [
        { id: 'cad', label: 'Ctrl+Alt+Del', title: 'Экран безопасности' },
        { id: 'win', label: 'Win', title: 'Меню «Пуск»' },
        { id: 'explorer', label: 'Проводник', title: 'Win+E' },
        { id: 'tm', label: 'Диспетчер задач', title: 'Ctrl+Shift+Esc' },
      ],
    };
    let p = await h.open('session.html', {
      storage: { 'tav-theme': theme, 'tav-quality': '1' },
      size: [960, 44],
      answers: { monitors_state: { value: monitors }, special_keys_state: { value: keys } },
    });
    await p.fire('operator', { kind: 'reconnecting' });
    await snap(p, `session-${theme}`);
    await p.click('#keys-toggle');
    await snap(p, `session-keys-${theme}`);
    await p.close();

    const items = [
      ['running', { incoming: true, name: 'Отчёт за май (финальная версия).pdf', done: 2516582, total: 10485760, left: 2, state: 'running', reason: null, path: false }],
      ['done', { incoming: true, name: 'Отчёт за май.pdf', done: 10485760, total: 10485760, left: 0, state: 'done', reason: null, path: true }],
      ['failed', { incoming: false, name: 'видео.mp4', done: 0, total: 0, left: 0, state: 'failed', reason: 'Другой компьютер отменил передачу', path: false }],
    ];
    for (const [name, item] of items) {
      p = await h.open('transfer.html', { storage: { 'tav-theme': theme }, size: [440, 68], answers: { transfer_state: { value: item } } });
      await h.until(p, () => document.getElementById('name').textContent !== '');
      await snap(p, `transfer-${name}-${theme}`);
      await p.close();
    }

    p = await h.open('banner.html?peer=' + encodeURIComponent('Иван Сидоров') + '&device=x', { storage: { 'tav-theme': theme }, size: [790, 48] });
    await h.shot(p, DIR, `banner-${theme}`);
    await p.close();
  });
}
