// Pictures of every page and view in the light and the dark theme, each checked for what it shows:
// the theme asked for, the texts a person must see there (on top, inside the window, not covered),
// and a layout without overlapping boxes, cut text or broken labels.
//   node --test shots.test.js   (TAV_UI_SHOTS names the folder, build/ui-shots by default)
// Each picture is taken at the window size the page asked for, as the shell would set it.
'use strict';
const { test, before, after } = require('node:test');
const assert = require('assert');
const path = require('path');
const h = require('./harness');
const layout = require('./layout');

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
// The body's colour in each theme: the main page stands on the paper, the small windows on a card.
const GROUND = {
  light: { paper: 'rgb(238, 242, 247)', card: 'rgb(255, 255, 255)' },
  dark: { paper: 'rgb(8, 17, 29)', card: 'rgb(15, 26, 41)' },
};
// Texts of the main window that stand on one line, besides its buttons.
const MAIN_LINES = ['button:not(.pick)', '.card-title', '.label', '.pick-title', '.pick-sub', '#status-text', '.badge'];

// Runs in the page: the texts of `want` that are not seen whole and on top, and those of `gone`
// that are seen at all. A text is seen whole when every line box of it lies in the window and within
// every box around it that clips (an ellipsis hides the rest), and nothing covers it.
function seen([want, gone]) {
  const vw = document.documentElement.clientWidth;
  const vh = document.documentElement.clientHeight;
  // The page's text with runs of white space as one blank, and where each of its characters is.
  const chars = [];
  let flat = '';
  const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    if (node.parentElement.closest('script, style')) continue;
    for (let i = 0; i < node.data.length; i++) {
      const blank = /\s/.test(node.data[i]);
      if (blank && flat.endsWith(' ')) continue;
      flat += blank ? ' ' : node.data[i];
      chars.push([node, i]);
    }
    if (!flat.endsWith(' ')) {
      flat += ' '; // text of separate elements never runs together
      chars.push([node, node.data.length]);
    }
  }
  const whole = (range) => {
    const el = range.commonAncestorContainer.nodeType === 1 ? range.commonAncestorContainer : range.commonAncestorContainer.parentElement;
    if (!el.checkVisibility({ opacityProperty: true, visibilityProperty: true })) return false;
    let clip = { left: 0, right: vw, top: 0, bottom: vh };
    let tol = 1; // a box that ends its text in «…» does so for any fraction of a pixel too much
    for (let a = el; a && a !== document.body; a = a.parentElement) {
      const st = getComputedStyle(a);
      if (st.overflowX === 'visible' && st.overflowY === 'visible') continue;
      if (st.textOverflow === 'ellipsis') tol = 0.05;
      const c = a.getBoundingClientRect();
      clip = { left: Math.max(clip.left, c.left), right: Math.min(clip.right, c.right), top: Math.max(clip.top, c.top), bottom: Math.min(clip.bottom, c.bottom) };
    }
    const rects = [...range.getClientRects()].filter((r) => r.width > 0.5);
    if (!rects.length) return false;
    for (const r of rects) {
      if (r.left < clip.left - tol || r.right > clip.right + tol || r.top < clip.top - 1 || r.bottom > clip.bottom + 1) return false;
      const hit = document.elementFromPoint((r.left + r.right) / 2, (r.top + r.bottom) / 2);
      if (!hit || !(el.contains(hit) || hit.contains(el))) return false;
    }
    return true;
  };
  const shown = (text) => {
    for (let at = flat.indexOf(text); at >= 0; at = flat.indexOf(text, at + 1)) {
      const range = document.createRange();
      const [startNode, startOffset] = chars[at];
      const [endNode, endOffset] = chars[at + text.length - 1];
      range.setStart(startNode, startOffset);
      range.setEnd(endNode, Math.min(endOffset + 1, endNode.data.length));
      if (whole(range)) return true;
    }
    return false;
  };
  return { missing: want.filter((t) => !shown(t)), present: gone.filter(shown) };
}

// Takes the picture at the size the page asked for, then checks what it shows.
async function snap(p, name, theme, { texts = [], gone = [], oneLine = [], tooltipCut = false }) {
  await p.settle();
  await p.applySize();
  await h.shot(p, DIR, name);
  const look = await p.page.evaluate(() => [document.documentElement.getAttribute('data-theme'), getComputedStyle(document.body).backgroundColor]);
  const ground = p.page.url().includes('index.html') ? 'paper' : 'card';
  assert.deepStrictEqual(look, [theme, GROUND[theme][ground]], name + ': theme');
  const { missing, present } = await p.page.evaluate(seen, [texts, gone]);
  assert.deepStrictEqual(missing, [], name + ': texts not seen whole');
  assert.deepStrictEqual(present, [], name + ': texts that should not show');
  assert.deepStrictEqual(await layout.faults(p, oneLine, { tooltipCut }), [], name + ': layout');
}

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

for (const theme of ['light', 'dark']) {
  test('main window views, ' + theme, async () => {
    const m = { oneLine: MAIN_LINES };
    let p = await main(theme);
    await snap(p, `main-${theme}`, theme, {
      ...m,
      texts: [
        'Этот компьютер', 'Готов к подключению', 'Ваш ID', '482 915 037', 'Код', '120 734', 'Скопировать ID и код', 'Новый код',
        'Сообщайте код только тому, кого знаете. Если вам позвонили сами и попросили код — это мошенники.',
        'Последнее подключение: Иван Сидоров · 12 мин 5 с · сегодня в 10:15',
        'Подключиться', 'Оператор: Анна Петрова', 'IVAN-PC', '111 222 333 · сегодня в 09:05', '444 555 666', 'вчера в 23:59',
        'Мария Кузнецова', '777 888 999 · 2 мая в 18:30', 'ID',
      ],
      gone: ['Отправить файл', 'Готова новая версия'],
    });
    await p.fire('host', { kind: 'incoming', peer: 'Иван Сидоров', device: 'ivan · IVAN-PC · Debian GNU/Linux 12', verified: true });
    await snap(p, `main-incoming-${theme}`, theme, {
      ...m,
      texts: [
        'К этому компьютеру хотят подключиться', 'ИС', 'Иван Сидоров', '✓ проверен', 'ivan · IVAN-PC · Debian GNU/Linux 12',
        'Код введён верно. Если разрешить, этот человек увидит экран и сможет управлять мышью и клавиатурой.',
        'Если вам позвонили незнакомые люди и попросили это сделать, нажмите «Отклонить».',
        'Без ответа через 60 с подключение будет отклонено.', 'Отклонить', 'Разрешить',
      ],
      gone: ['482 915 037'],
    });
    await p.click('#deny-btn');
    await p.fire('session-ended', { who: 'Иван Сидоров был подключён к этому компьютеру', took: '12 мин 5 с' });
    await snap(p, `main-session-end-${theme}`, theme, {
      ...m,
      texts: [
        'Сеанс окончен', 'Иван Сидоров был подключён к этому компьютеру', 'Длился 12 мин 5 с',
        'Понравилось? Поддержите разработчика: программа бесплатная и без рекламы.', 'Поддержать', 'Больше не показывать', 'Понятно',
      ],
    });
    await p.click('#end-ok');
    await p.click('#journal-btn');
    await snap(p, `main-journal-${theme}`, theme, {
      ...m,
      texts: [
        'Журнал сессий', '↓', 'Иван Сидоров · ivan · IVAN-PC · Debian',
        'сегодня в 10:15 · длился 12 мин 5 с · оператор отключился · получено файлов: 2',
        '↑', 'К компьютеру: maria · MARIA-LAPTOP · Windows 11', 'вчера в 19:40 · длился 1 ч 4 мин · завершено · отправлено файлов: 3',
        '!', 'оператор', '12 мая в 08:00 · отклонено',
        'Отчёт для поддержки: ID, адреса в сети, имена подключавшихся и техническая статистика.',
        'Сохранить отчёт для поддержки', 'Закрыть',
      ],
    });
    await p.click('#journal-close');
    await p.fire('close-asked', null);
    await snap(p, `main-closing-${theme}`, theme, {
      ...m,
      texts: ['Закрыть Tavro?', 'В фоне программа остаётся на связи', 'Выйти совсем', 'Оставить в фоне', 'Отмена'],
    });
    await p.click('#closing-cancel');
    await p.click('#settings-btn');
    await p.click('#news-btn');
    await snap(p, `main-settings-${theme}`, theme, {
      ...m,
      texts: [
        'Настройки', 'О программе', 'Tavro', 'Версия 1.1',
        'Помощь на расстоянии: видеть экран и управлять компьютером по ID и коду.', 'Что нового в 1.1',
        'После сеанса иногда предлагаем поддержать проект — можно отключить одной ссылкой',
      ],
    });
    await p.page.keyboard.press('Escape');
    await p.fire('update', { version: '1.2.0', notes: '' });
    await p.fire('operator', { kind: 'started', device: 'maria · MARIA-LAPTOP · Windows 11' });
    await snap(p, `main-update-connected-${theme}`, theme, {
      ...m,
      texts: [
        'Готова новая версия 1.2', 'Программа перезапустится сама, ID останется прежним.', 'Обновить', '482 915 037',
        'Подключено — экран в отдельном окне', 'Отправить файл', 'Или скопируйте файл и вставьте на другом компьютере',
      ],
    });
    await p.close();

    p = await main(theme, { operator: { can: false }, recent: [], last_session: null, status: { kind: 'off', text: 'Подключаюсь к серверу…' } });
    await snap(p, `main-host-only-${theme}`, theme, {
      ...m,
      texts: ['Этот компьютер', 'Подключаюсь к серверу…', '482 915 037', '120 734', 'Скопировать ID и код', 'Новый код', 'Сообщайте код только тому'],
      gone: ['Подключиться', 'Последнее подключение'],
    });
    await p.click('#settings-btn');
    await snap(p, `main-host-only-settings-${theme}`, theme, {
      ...m,
      texts: ['Настройки', 'О программе', 'Tavro', 'Версия 1.1', 'Что нового в 1.1'],
    });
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
    // Names and notices of any length meet windows of fixed size: they may end in «…» where a
    // tooltip holds them whole.
    const small = { tooltipCut: true };
    let p = await h.open('session.html', {
      storage: { 'tav-theme': theme, 'tav-quality': '1' },
      size: [960, 44],
      answers: { monitors_state: { value: monitors }, special_keys_state: { value: keys } },
    });
    await p.fire('operator', { kind: 'reconnecting' });
    // The connection's state is read whole: the monitor buttons give way to it (by number only).
    const bar = ['Качество', 'Авто', 'Чёткий текст', 'Плавность', 'По окну', '1:1', 'Весь экран', 'Клавиши', 'Связь прервалась, подключаюсь заново…', 'Отправить файл', 'Отключить'];
    await snap(p, `session-${theme}`, theme, { ...small, texts: bar, gone: ['Ctrl+Alt+Del'] });
    await p.click('#keys-toggle');
    await snap(p, `session-keys-${theme}`, theme, { ...small, texts: [...bar, 'Ctrl+Alt+Del', 'Win', 'Проводник', 'Диспетчер задач'] });
    await p.close();

    const items = [
      [
        'running',
        { incoming: true, name: 'Отчёт за май (финальная версия).pdf', done: 2516582, total: 10485760, left: 2, state: 'running', reason: null, path: false },
        ['↓', 'Отчёт за май', 'Получаю: 2,4 МБ', '· ещё файлов: 2', 'Отмена'],
        ['Показать'],
      ],
      [
        'done',
        { incoming: true, name: 'Отчёт за май.pdf', done: 10485760, total: 10485760, left: 0, state: 'done', reason: null, path: true },
        ['✓', 'Отчёт за май.pdf', 'Получен', 'Показать', '×'],
        ['Отмена'],
      ],
      [
        'failed',
        { incoming: false, name: 'видео.mp4', done: 0, total: 0, left: 0, state: 'failed', reason: 'Другой компьютер отменил передачу', path: false },
        ['!', 'видео.mp4', 'Другой компьютер отменил передачу', '×'],
        ['Отмена', 'Показать'],
      ],
    ];
    for (const [name, item, texts, gone] of items) {
      p = await h.open('transfer.html', { storage: { 'tav-theme': theme }, size: [440, 68], answers: { transfer_state: { value: item } } });
      await h.until(p, () => document.getElementById('name').textContent !== '');
      await snap(p, `transfer-${name}-${theme}`, theme, { ...small, texts, gone });
      await p.close();
    }

    p = await h.open('banner.html?peer=' + encodeURIComponent('Иван Сидоров') + '&device=x', { storage: { 'tav-theme': theme }, size: [790, 48] });
    await snap(p, `banner-${theme}`, theme, {
      ...small,
      texts: ['Подключён: Иван Сидоров', 'Управление', 'Буфер обмена', 'Файлы', 'Отправить файл', 'Отключить'],
    });
    await p.close();
  });
}
