// Main window: this computer's ID and code, the connect form, the incoming request and the
// views around them (journal, session end, close question, settings, update strip).
// Everything that comes from the shell, a peer or storage goes into the page as text only.
'use strict';

(function () {
  const tav = window.tav;
  const $ = (id) => document.getElementById(id);
  const invoke = (cmd, args) => tav.invoke(cmd, args || {});
  const ignore = () => {};

  const REQUEST_SECONDS = 60;
  const COPY_LABEL_MS = 1500;
  const ON_TOP_MS = 20000;
  const RECENT_SHOWN = 5;

  const NEWS = {
    '1.1.0': ['После сеанса иногда предлагаем поддержать проект — можно отключить одной ссылкой'],
    '0.3.0': [
      'Новый раздел «Настройки → О программе»: версия, что нового, связь с разработчиком',
      'Можно поддержать проект: кнопка и QR-код',
      'Окно программы лучше защищено от чужого кода',
      'Windows: полоска «Подключён» появляется надёжнее, ID не меняется при запуске сразу после входа',
    ],
    '0.2.0': [
      'Своё автообновление: новая версия ставится одной кнопкой, ID остаётся прежним',
      'Меню особых клавиш: Ctrl+Alt+Del, Win, Проводник и другие',
      'Выбор монитора, масштаб и весь экран',
      'Режимы качества: чётче или быстрее',
      'Журнал сессий и отчёт для поддержки',
      'Передача файлов и снимков экрана через буфер обмена',
    ],
  };

  // ---------- formatting ----------

  const digits = (s) => String(s == null ? '' : s).replace(/\D/g, '');

  function group(s) {
    const d = digits(s);
    let out = '';
    for (let i = 0; i < d.length; i++) {
      out += d[i];
      if (i % 3 === 2 && i + 1 < d.length) out += ' ';
    }
    return out;
  }

  function initials(name) {
    const words = String(name == null ? '' : name).trim().split(/\s+/).filter(Boolean);
    let r;
    if (words.length >= 2) r = Array.from(words[0])[0] + Array.from(words[1])[0];
    else if (words.length === 1) r = Array.from(words[0]).slice(0, 2).join('');
    else r = '?';
    return r.toUpperCase();
  }

  function whenLabel(at) {
    const d = new Date(Number(at) * 1000);
    const time = d.toLocaleTimeString('ru-RU', { hour: '2-digit', minute: '2-digit' });
    const now = new Date();
    const dayOf = (x) => new Date(x.getFullYear(), x.getMonth(), x.getDate()).getTime();
    const days = Math.round((dayOf(now) - dayOf(d)) / 86400000);
    if (days === 0) return 'сегодня в ' + time;
    if (days === 1) return 'вчера в ' + time;
    const date = d.toLocaleDateString('ru-RU', { day: 'numeric', month: 'short' }).replace('.', '');
    return date + ' в ' + time;
  }

  const shortVer = (v) => String(v == null ? '' : v).replace(/\.0$/, '');

  function storageGet(key) {
    try {
      return localStorage.getItem(key);
    } catch (e) {
      return null;
    }
  }

  function storageSet(key, value) {
    try {
      localStorage.setItem(key, value);
      return true;
    } catch (e) {
      return false;
    }
  }

  function storageRemove(key) {
    try {
      localStorage.removeItem(key);
    } catch (e) {
      // nothing to keep then
    }
  }

  function setNote(el, text, cls) {
    el.textContent = text;
    el.classList.toggle('err', cls === 'err');
    el.classList.toggle('ok', cls === 'ok');
  }

  // ---------- page state ----------

  let currentId = '';
  let currentCode = '';
  let countdown = null;
  let secondsLeft = 0;
  let lastState = null; // the state record drawn last
  let requestShown = false; // the waiting request has been on screen (answered or not)
  let lastRecent = null;
  let permissions = {};
  let permAsked = null;
  let permLater = storageGet('tav-perms-later') === '1';
  let fitted = { w: 0, h: 0 };
  let columnNeed = { w: 0, h: 0 }; // the main column's height at the width the page asked for
  let onTopTimer = null;
  let copyTimer = null;
  let copyPress = 0; // counts presses of the copy button and the label's returns

  const main = $('main');
  const overlays = ['settings', 'incoming', 'journal', 'session-end', 'closing'].map($);
  const shown = (el) => !el.hidden;

  // ---------- the page under an overlay ----------

  // An overlay covers the page, but the web view keeps the tooltip of the element the pointer
  // rested on before it came up, and a pointer that has not moved since is still "over" that
  // element. So while an overlay is up the page under it is inert and its tooltips are put aside;
  // they come back when it closes. Of several overlays up at once the last one is on top.
  const COVERED_TITLE = 'data-covered-title';

  let coveredBy = null; // the overlay on top when the rule last ran
  function coverUnder() {
    const top = overlays.filter(shown).pop() || null;
    // The view finds what lies under a resting pointer, and its tooltip, only when the pointer
    // moves: it is told that the page changed under it.
    if (top !== coveredBy) {
      coveredBy = top;
      tav.window.pointerCheck().catch(ignore);
    }
    for (const el of document.body.children) {
      const covered = top !== null && el !== top && el.tagName !== 'SCRIPT';
      if (el.inert !== covered) el.inert = covered;
      const from = covered ? 'title' : COVERED_TITLE;
      const to = covered ? COVERED_TITLE : 'title';
      for (const t of el.querySelectorAll('[' + from + ']')) {
        t.setAttribute(to, t.getAttribute(from));
        t.removeAttribute(from);
      }
      if (el.hasAttribute(from)) {
        el.setAttribute(to, el.getAttribute(from));
        el.removeAttribute(from);
      }
    }
  }
  // Overlays open and close from many places, and lists under one may be redrawn while it is up:
  // watching the page keeps the rule in one place. Nothing changes when nothing is to be moved,
  // so the watch settles at once.
  new MutationObserver(coverUnder).observe(document.body, {
    subtree: true,
    childList: true,
    attributes: true,
    attributeFilter: ['hidden', 'title'],
  });

  // ---------- window fitting ----------

  // The height an overlay's dialog needs to be seen whole. It is measured from the dialog's
  // content, never from boxes that follow the window's own height, so that fitting the window
  // to it cannot make the window grow a little more on every new state.
  function dialogNeed(overlay) {
    const dialog = overlay.firstElementChild;
    if (overlay.id === 'settings') return 620;
    let h = dialog.scrollHeight;
    for (const s of dialog.querySelectorAll('.journal-list')) {
      h += Math.min(s.scrollHeight, 320) - s.clientHeight;
    }
    // The request's text scrolls above its answers in a window too short for it.
    for (const s of dialog.querySelectorAll('.request-body')) h += s.scrollHeight - s.clientHeight;
    return h;
  }

  function fitWindow() {
    const two = !$('connect-card').hidden;
    const w = two ? 880 : 520;
    // The column is measured where the window has the width asked for. In a window the user made
    // narrower by hand the cards stack and the column grows: that height says nothing about the
    // window asked for, and fitting to it would undo the user's size on the next state.
    let h = Math.ceil(main.getBoundingClientRect().bottom + window.scrollY) + 40;
    if (Math.abs(window.innerWidth - w) <= 1 || columnNeed.w !== w) columnNeed = { w, h };
    else h = columnNeed.h;
    for (const o of overlays) {
      if (shown(o)) h = Math.max(h, Math.ceil(dialogNeed(o)) + 36);
    }
    h = Math.max(h, two ? 560 : 400);
    if (shown($('settings'))) h = Math.max(h, 660);
    if (Math.abs(h - fitted.h) < 2 && w === fitted.w) return;
    fitted = { w, h };
    try {
      Promise.resolve(tav.window.setSize(w, h)).catch(ignore);
    } catch (e) {
      // the next fit tries again when the size changes
    }
  }

  // ---------- status, ID and code ----------

  // A state may bring much of what is shown unchanged: a write of the same text or the same flag
  // still makes the web view lay out and repaint the window, so only changes are written.
  function setText(el, text) {
    if (el.textContent !== text) el.textContent = text;
  }
  function setHidden(el, hidden) {
    if (el.hidden !== hidden) el.hidden = hidden;
  }

  function setStatus(kind, text) {
    const s = $('status');
    for (const k of ['ready', 'busy', 'off']) s.classList.toggle(k, k === kind);
    setText($('status-text'), text);
  }

  // A computer that cannot register has no code: nothing offers one to copy or to renew.
  function drawActions() {
    for (const [id, off] of [['copy-btn', !currentId || !currentCode], ['renew-btn', !currentCode]]) {
      if ($(id).disabled !== off) $(id).disabled = off;
    }
  }

  function showId(id) {
    currentId = digits(id);
    setText($('my-id'), currentId ? group(currentId) : '— — —');
    drawActions();
  }

  function showCode(code) {
    currentCode = digits(code);
    setText($('my-code'), currentCode ? group(currentCode) : '— —');
    drawActions();
  }

  // ---------- the state ----------

  // The state record comes from the shell: asked for at start and after some events, and sent
  // by the shell as the event "state" whenever it changed. Nothing is asked for on a timer, so an
  // idle window stays asleep.
  function drawState(st) {
    if (!st) return;
    lastState = st;
    showId(st.id);
    if (digits(st.code) !== currentCode) showCode(st.code);
    if (st.status && st.status.kind !== 'busy') setStatus(st.status.kind, st.status.text || '');
    // A request that came while the page was still loading (its event missed) is shown from
    // the state; one already shown, answered or run out, is not shown again.
    if (!st.pending) {
      requestShown = false;
    } else if (!requestShown) {
      if (st.status) setStatus(st.status.kind, st.status.text || '');
      openRequest(st.pending);
    }
    const op = st.operator || {};
    const can = op.can === true;
    // Without the right to connect, the card keeps only the reason, where the form would be.
    const reason = !can && typeof op.note === 'string' && op.note !== '';
    setHidden($('connect-card'), !can && !reason);
    $('connect-card').classList.toggle('blocked', !can);
    main.classList.toggle('two', can || reason);
    setText($('op-badge'), op.name ? 'Оператор: ' + op.name : '');
    // Why the operator's pass is not used, or what is wrong with its key file.
    const passNote = $('op-pass-note');
    setText(passNote, typeof op.note === 'string' ? op.note : '');
    setHidden(passNote, typeof op.note !== 'string' || op.note === '');
    drawPerms(st.permissions);
    drawRecent(Array.isArray(st.recent) ? st.recent : []);
    const last = st.last_session;
    const note = $('last-session');
    if (last == null) {
      setHidden(note, true);
    } else {
      setText(note, 'Последнее подключение: ' + last.peer + ' · ' + last.took + ' · ' + whenLabel(last.at));
      setHidden(note, false);
    }
    fitWindow();
  }

  function refresh() {
    return invoke('state').then(drawState, ignore);
  }

  // "Today" and "yesterday" in the labels turn over at midnight: the last state is drawn again
  // then, the recent list too.
  function atMidnight() {
    const now = new Date();
    const next = new Date(now.getFullYear(), now.getMonth(), now.getDate() + 1, 0, 0, 1);
    setTimeout(() => {
      lastRecent = null;
      drawState(lastState);
      atMidnight();
    }, next.getTime() - now.getTime());
  }

  // ---------- copying and renewing ----------

  function writeClipboard(text) {
    if (navigator.clipboard && navigator.clipboard.writeText) {
      return navigator.clipboard.writeText(text);
    }
    // Without the asynchronous clipboard, the editing command on a hidden text field.
    return new Promise((resolve, reject) => {
      const area = document.createElement('textarea');
      area.className = 'offscreen';
      area.value = text;
      document.body.appendChild(area);
      area.select();
      let ok = false;
      try {
        ok = document.execCommand('copy');
      } catch (e) {
        ok = false;
      }
      area.remove();
      if (ok) resolve();
      else reject(new Error('copy refused'));
    });
  }

  $('copy-btn').addEventListener('click', () => {
    const btn = $('copy-btn');
    const text = 'ID: ' + group(currentId) + '\nКод: ' + group(currentCode);
    // Only the latest press's write may set the label, and only until the label went back: a
    // write that ends later (a busy machine) must not leave "copied" standing for good.
    const press = ++copyPress;
    clearTimeout(copyTimer);
    copyTimer = setTimeout(() => {
      copyPress++;
      btn.textContent = 'Скопировать ID и код';
    }, COPY_LABEL_MS);
    let p;
    try {
      p = Promise.resolve(writeClipboard(text));
    } catch (e) {
      p = Promise.reject(e);
    }
    p.then(
      () => {
        if (press === copyPress) btn.textContent = 'Скопировано';
      },
      () => {
        if (press === copyPress) btn.textContent = 'Не удалось скопировать';
      },
    );
  });

  $('renew-btn').addEventListener('click', () => {
    invoke('renew_code').then((code) => {
      if (typeof code === 'string') showCode(code);
    }, ignore);
  });

  // ---------- connect form ----------

  const idInput = $('peer-id');
  const codeInput = $('peer-code');
  const connectBtn = $('connect-btn');
  const connectNote = $('connect-note');
  // The field the note in red is about: it goes once that field changes, since a value put right
  // must not stand beside an error about it.
  let noteAbout = null;
  function fieldError(field, text) {
    noteAbout = field;
    setNote(connectNote, text, 'err');
  }
  function fieldChanged(field) {
    if (noteAbout !== field) return;
    noteAbout = null;
    setNote(connectNote, '', '');
  }

  idInput.addEventListener('input', () => {
    idInput.value = group(idInput.value).slice(0, 11);
    fieldChanged(idInput);
    if (digits(idInput.value).length === 9) codeInput.focus();
  });

  codeInput.addEventListener('input', () => {
    codeInput.value = group(codeInput.value).slice(0, 7);
    fieldChanged(codeInput);
  });

  $('connect-form').addEventListener('submit', (e) => {
    e.preventDefault();
    const id = digits(idInput.value);
    const code = digits(codeInput.value);
    if (id.length !== 9) return fieldError(idInput, 'ID — 9 цифр');
    if (code.length !== 6) return fieldError(codeInput, 'Код — 6 цифр');
    if (id === currentId) return fieldError(idInput, 'Это ID этого компьютера');
    noteAbout = null;
    connectBtn.disabled = true;
    setNote(connectNote, 'Подключаюсь…', '');
    invoke('connect', { id, code }).then(ignore, (err) => {
      setNote(connectNote, String(err), 'err');
      connectBtn.disabled = false;
    });
  });

  $('send-file').addEventListener('click', () => {
    invoke('pick_files', { side: 'operator' }).catch(ignore);
  });

  // ---------- recent list ----------

  function drawRecent(list) {
    const text = JSON.stringify(list);
    if (text === lastRecent) return;
    lastRecent = text;
    const ul = $('recent');
    ul.replaceChildren();
    ul.hidden = list.length === 0;
    for (const entry of list.slice(0, RECENT_SHOWN)) ul.appendChild(recentEntry(entry));
  }

  function recentEntry(entry) {
    const label = entry.label ? String(entry.label) : '';
    const id = digits(entry.id);
    const parts = label.split(' · ');
    const title = label ? (parts.length >= 3 ? parts[1] : parts[0]) : group(id);

    const li = document.createElement('li');
    const pick = document.createElement('button');
    pick.type = 'button';
    pick.className = 'pick';
    pick.title = label;
    const av = document.createElement('span');
    av.className = 'avatar';
    av.textContent = label ? initials(title) : 'ПК';
    const textBox = document.createElement('span');
    textBox.className = 'pick-text';
    const t = document.createElement('span');
    t.className = 'pick-title';
    t.textContent = title;
    const sub = document.createElement('span');
    sub.className = 'pick-sub mono';
    sub.textContent = label ? group(id) + ' · ' + whenLabel(entry.at) : whenLabel(entry.at);
    textBox.append(t, sub);
    pick.append(av, textBox);
    pick.addEventListener('click', () => {
      idInput.value = group(id);
      codeInput.value = '';
      codeInput.focus();
      setNote(connectNote, 'Введите код, который показывает тот компьютер', '');
    });

    const forget = document.createElement('button');
    forget.type = 'button';
    forget.className = 'forget';
    forget.textContent = '×';
    forget.title = 'Убрать из списка';
    forget.setAttribute('aria-label', 'Убрать из списка');
    forget.addEventListener('click', () => {
      invoke('forget_recent', { id: String(entry.id) }).then(refresh, ignore);
    });
    li.append(pick, forget);
    return li;
  }

  // ---------- permission card ----------

  function missing() {
    const p = permissions;
    return p.needed === true && (p.screen !== true || p.control !== true);
  }

  function drawPerms(snapshot) {
    permissions = snapshot && typeof snapshot === 'object' ? snapshot : {};
    const p = permissions;
    setHidden($('perms'), !missing() || permLater);
    if (!missing()) return;
    const row = (name, granted, n) => {
      $('perm-' + name).classList.toggle('granted', granted);
      setText($('perm-' + name + '-mark'), granted ? '✓' : n);
    };
    row('screen', p.screen === true, '1');
    row('control', p.control === true, '2');
    setHidden($('perm-restart'), p.restart !== true);
    setHidden($('perm-screen-btn'), p.restart === true);
    let hint = '';
    if (p.restart === true) {
      hint =
        '«Запись экрана» включена. Осталось перезапустить программу: так требует macOS. Если Мак сам предложит закрыть программу, выберите «Позже».';
    } else if (permAsked === 'screen' && p.screen !== true) {
      hint = 'В открывшемся окне настроек включите переключатель у «' + (p.holder || '') + '» в разделе «Запись экрана».';
    } else if (permAsked === 'control' && p.control !== true) {
      hint =
        'В открывшемся окне настроек включите переключатель у «' + (p.holder || '') + '» в разделе «Универсальный доступ».';
    }
    setText($('perm-hint'), hint);
    setHidden($('perm-hint'), hint === '');
  }

  for (const [name, screen] of [['screen', true], ['control', false]]) {
    $('perm-' + name + '-btn').addEventListener('click', () => {
      permAsked = name;
      drawPerms(permissions);
      fitWindow();
      invoke('ask_permission', { screen }).catch(ignore);
    });
  }
  $('perm-restart').addEventListener('click', () => invoke('restart_app').catch(ignore));
  $('perm-later').addEventListener('click', () => {
    permLater = true;
    storageSet('tav-perms-later', '1');
    drawPerms(permissions);
    fitWindow();
  });

  // ---------- request dialog ----------

  function stopCountdown() {
    if (countdown !== null) clearInterval(countdown);
    countdown = null;
  }

  function closeRequest() {
    stopCountdown();
    $('incoming').hidden = true;
    fitWindow();
  }

  function openRequest(msg) {
    requestShown = true;
    if (shown($('session-end'))) closeSessionEnd();
    $('journal').hidden = true;
    const name = msg.peer ? String(msg.peer) : 'оператор';
    $('in-avatar').textContent = initials(name);
    $('in-name').textContent = name;
    const device = msg.device ? String(msg.device) : '';
    $('in-device').textContent = device;
    $('in-device').hidden = device === '';
    $('in-verified').hidden = msg.verified !== true;
    $('in-unverified').hidden = msg.verified === true;

    const warn = $('in-perm-warn');
    const p = permissions;
    let text = '';
    if (p.needed === true && p.screen !== true) {
      text = 'На этом Маке нет разрешения «Запись экрана»: оператор не увидит экран. Сначала выдайте его в окне программы.';
    } else if (p.needed === true && p.control !== true) {
      text = 'Нет разрешения «Управление»: оператор сможет только смотреть.';
    }
    warn.textContent = text;
    warn.hidden = text === '';
    if (text) {
      permLater = false;
      storageRemove('tav-perms-later');
      drawPerms(permissions);
    }

    $('incoming').hidden = false;
    stopCountdown();
    secondsLeft = REQUEST_SECONDS;
    $('in-seconds').textContent = String(secondsLeft);
    countdown = setInterval(() => {
      secondsLeft = Math.max(0, secondsLeft - 1);
      $('in-seconds').textContent = String(secondsLeft);
      if (secondsLeft === 0) closeRequest();
    }, 1000);
    fitWindow();
    // The keyboard focus goes to the dialog itself, never to "Разрешить": a stray Enter or
    // Space must not hand over the screen and the controls.
    $('incoming-dialog').focus();
  }

  for (const [id, yes] of [['allow-btn', true], ['deny-btn', false]]) {
    $(id).addEventListener('click', () => {
      closeRequest();
      invoke('approve', { yes }).catch(ignore);
    });
  }

  // ---------- host and operator events ----------

  const HOST_STATUS = {
    ready: () => ['ready', 'Готов к подключению'],
    incoming: () => ['busy', 'Запрос на подключение'],
    wrong: () => ['ready', 'Кто-то ввёл неверный код'],
    started: (m) => ['busy', 'Подключён: ' + (m.peer ? m.peer : 'оператор')],
    ended: (m) => ['off', m.reason ? 'Сессия закончилась: ' + m.reason : 'Сессия закончилась'],
    offline: (m) => [
      'off',
      m.reason ? 'Нет связи с сервером: ' + m.reason + ' — пробую снова' : 'Нет связи с сервером — пробую снова',
    ],
    reconnecting: () => ['busy', 'Связь прервалась — жду восстановления'],
    paused: (m) => ['off', '5 неверных кодов — код сменён, пауза ' + (m.reason == null ? '' : m.reason) + ' с'],
  };

  function onHost(msg) {
    if (!msg || typeof msg !== 'object') return;
    const rule = Object.prototype.hasOwnProperty.call(HOST_STATUS, msg.kind) ? HOST_STATUS[msg.kind] : null;
    if (rule) {
      if (msg.kind === 'ended') closeRequest();
      const [kind, text] = rule(msg);
      setStatus(kind, text);
      if (msg.kind === 'incoming') openRequest(msg);
      if (msg.kind === 'ended') refresh();
    }
    if (msg.code) showCode(msg.code);
    // The ID the server registered this computer under, which may differ from the stored one.
    if (msg.kind === 'ready' && msg.id) showId(msg.id);
  }

  function onOperator(msg) {
    if (!msg || typeof msg !== 'object') return;
    if (msg.kind === 'started') {
      setNote(connectNote, 'Подключено — экран в отдельном окне', 'ok');
      $('send-block').hidden = false;
      fitWindow();
      refresh();
    } else if (msg.kind === 'reconnecting') {
      setNote(connectNote, 'Связь прервалась — подключаюсь заново…', '');
    } else if (msg.kind === 'ended') {
      // A refusal before the session began (a wrong code, a host not online, a refused server)
      // ended no session: it says what happened instead.
      const head = msg.started === false ? 'Не удалось подключиться' : 'Сессия закончилась';
      const text = msg.reason ? head + ': ' + msg.reason : head;
      setNote(connectNote, text, msg.error === true ? 'err' : '');
      // A refusal about the ID or the code goes once that field is changed.
      noteAbout = msg.field === 'id' ? idInput : msg.field === 'code' ? codeInput : null;
      connectBtn.disabled = false;
      $('send-block').hidden = true;
      fitWindow();
    }
  }

  // ---------- journal view ----------

  function journalEntry(r) {
    const failed = r.took == null || r.took === '';
    const isIn = r.dir === 'in';
    const peer = r.peer == null ? '' : String(r.peer);
    const device = r.device == null ? '' : String(r.device);
    // Without a pass the host names an operator by the first part of its device text, which then
    // already says who it was.
    const named = peer !== '' && (device === peer || device.startsWith(peer + ' · '));
    const who = (named ? [device] : [peer, device]).filter((x) => x !== '').join(' · ') || group(r.id);
    let title;
    if (who) title = isIn ? who : 'К компьютеру: ' + who;
    else title = r.result ? String(r.result) : 'Подключение';
    const sub = [whenLabel(r.at)];
    if (!failed) sub.push('длился ' + r.took);
    if (who && r.result) sub.push(String(r.result));
    if (Number(r.files_in)) sub.push('получено файлов: ' + r.files_in);
    if (Number(r.files_out)) sub.push('отправлено файлов: ' + r.files_out);

    const li = document.createElement('li');
    li.classList.toggle('failed', failed);
    const dir = document.createElement('span');
    dir.className = 'dir';
    dir.textContent = failed ? '!' : isIn ? '↓' : '↑';
    dir.title = isIn ? 'К этому компьютеру' : 'С этого компьютера к другому';
    const text = document.createElement('div');
    text.className = 'j-text';
    const t = document.createElement('div');
    t.className = 'j-title';
    t.textContent = title;
    const s = document.createElement('div');
    s.className = 'j-sub';
    s.textContent = sub.join(' · ');
    text.append(t, s);
    li.append(dir, text);
    return li;
  }

  $('journal-btn').addEventListener('click', () => {
    invoke('session_journal').then((list) => {
      const ul = $('journal-list');
      ul.replaceChildren();
      const records = Array.isArray(list) ? list : [];
      if (records.length === 0) {
        const li = document.createElement('li');
        li.className = 'journal-empty';
        li.textContent = 'Пока пусто. Здесь будут все подключения к этому компьютеру и с него.';
        ul.appendChild(li);
      }
      for (const r of records) if (r && typeof r === 'object') ul.appendChild(journalEntry(r));
      $('journal').hidden = false;
      fitWindow();
      $('journal-close').focus();
    }, ignore);
  });

  $('journal-close').addEventListener('click', () => {
    $('journal').hidden = true;
    fitWindow();
  });

  $('report-btn').addEventListener('click', () => invoke('save_support_report').catch(ignore));

  function onReportSaved(p) {
    const ok = p && p.ok === true;
    const why = p && typeof p.reason === 'string' && p.reason !== '' ? ': ' + p.reason : '';
    $('journal-note').textContent = ok ? 'Отчёт сохранён: ' + p.path : 'Не удалось сохранить отчёт' + why;
  }

  // ---------- session-end view and the donation rule ----------

  function donationDue() {
    let count;
    try {
      count = parseInt(localStorage.getItem('tav-sessions-done') || '', 10);
      if (!Number.isFinite(count)) count = 0;
      const n = count + 1;
      localStorage.setItem('tav-sessions-done', String(n));
      if (localStorage.getItem('tav-donate-off')) return false;
      return n === 3 || (n > 3 && (n - 3) % 10 === 0);
    } catch (e) {
      return false;
    }
  }

  function onSessionEnded(p) {
    p = p || {};
    $('end-who').textContent = p.who == null ? '' : String(p.who);
    $('end-took').textContent = p.took == null ? '' : String(p.took);
    $('donate-box').hidden = !donationDue();
    $('session-end').hidden = false;
    fitWindow();
    $('end-ok').focus();
    clearTimeout(onTopTimer);
    onTopTimer = setTimeout(() => {
      onTopTimer = null;
      invoke('release_on_top').catch(ignore);
    }, ON_TOP_MS);
  }

  function closeSessionEnd() {
    clearTimeout(onTopTimer);
    onTopTimer = null;
    $('session-end').hidden = true;
    fitWindow();
    invoke('release_on_top').catch(ignore);
  }

  $('end-ok').addEventListener('click', closeSessionEnd);
  $('end-donate').addEventListener('click', () => {
    invoke('open_link', { which: 'donate' }).catch(ignore);
    closeSessionEnd();
  });
  $('donate-off').addEventListener('click', () => {
    storageSet('tav-donate-off', '1');
    $('donate-box').hidden = true;
    fitWindow();
    $('end-ok').focus();
  });

  // ---------- close dialog ----------

  // Where the hidden window can be found again differs between desktops: macOS keeps it in the
  // Dock, a Linux desktop shows our icon in its notification area when it has one.
  $('closing-text').textContent =
    'В фоне программа остаётся на связи: подключиться можно будет только с кодом и после вашего «Разрешить». Вернуть окно — значком ' +
    (navigator.userAgent.includes('Mac')
      ? 'в Dock или в строке меню вверху.'
      : 'Tavro в области уведомлений на панели (если она есть) или новым запуском программы.');

  function onCloseAsked() {
    $('closing').hidden = false;
    fitWindow();
    $('hide-btn').focus();
  }

  $('hide-btn').addEventListener('click', () => {
    $('closing').hidden = true;
    fitWindow();
    invoke('hide_main').catch(ignore);
  });
  $('closing-cancel').addEventListener('click', () => {
    $('closing').hidden = true;
    fitWindow();
  });
  $('quit-btn').addEventListener('click', () => invoke('quit_app').catch(ignore));

  // ---------- settings view ----------

  function closeSettings() {
    $('settings').hidden = true;
    $('news').hidden = true;
    fitWindow();
  }

  $('settings-btn').addEventListener('click', () => {
    $('settings').hidden = false;
    fitWindow();
    $('settings-close').focus();
  });
  $('settings-close').addEventListener('click', closeSettings);
  $('settings').addEventListener('click', (e) => {
    if (e.target === $('settings')) closeSettings();
  });
  document.addEventListener('keydown', (e) => {
    if (e.key === 'Escape' && shown($('settings'))) closeSettings();
  });
  $('news-btn').addEventListener('click', () => {
    $('news').hidden = !$('news').hidden;
  });
  $('about-donate').addEventListener('click', () => invoke('open_link', { which: 'donate' }).catch(ignore));
  for (const a of document.querySelectorAll('a[data-link]')) {
    a.addEventListener('click', (e) => {
      e.preventDefault();
      invoke('open_link', { which: a.dataset.link }).catch(ignore);
    });
  }

  // ---------- theme button ----------

  $('theme-btn').addEventListener('click', () => {
    const root = document.documentElement;
    const next = root.getAttribute('data-theme') === 'dark' ? 'light' : 'dark';
    root.setAttribute('data-theme', next);
    storageSet('tav-theme', next);
  });

  // ---------- update strip and application information ----------

  function showUpdate(u) {
    const strip = $('update');
    if (u == null) {
      strip.hidden = true;
    } else {
      $('update-title').textContent = 'Готова новая версия ' + shortVer(u.version);
      const notes = $('update-notes');
      notes.textContent = u.notes ? String(u.notes) : 'Программа перезапустится сама, ID останется прежним.';
      notes.classList.remove('err');
      strip.hidden = false;
    }
    fitWindow();
  }

  $('update-btn').addEventListener('click', () => {
    const btn = $('update-btn');
    btn.disabled = true;
    btn.textContent = 'Обновляю…';
    invoke('apply_update').then(ignore, (err) => {
      const notes = $('update-notes');
      notes.textContent = String(err);
      notes.classList.add('err');
      btn.disabled = false;
      btn.textContent = 'Обновить';
      fitWindow();
    });
  });

  function onAppInfo(info) {
    if (!info) return;
    const v = String(info.version == null ? '' : info.version);
    $('version').textContent = 'версия ' + shortVer(v);
    if (info.update != null) showUpdate(info.update);
    for (const el of document.querySelectorAll('.ver-short')) el.textContent = shortVer(v);
    $('fact-system').textContent = info.system == null ? '' : String(info.system);
    $('fact-webview').textContent = info.webview ? String(info.webview) : '—';
    const items = NEWS[v];
    const news = $('news');
    news.replaceChildren();
    for (const item of items || []) {
      const li = document.createElement('li');
      li.textContent = item;
      news.appendChild(li);
    }
    $('news-btn').hidden = !items;
  }

  // ---------- notices about the program's own files ----------

  // Each notice stays until the user dismisses it; the program gives each one once.
  function drawNotices(list) {
    const box = $('notices');
    box.replaceChildren();
    for (const n of Array.isArray(list) ? list : []) {
      const row = document.createElement('div');
      row.className = 'warn-box notice';
      const text = document.createElement('div');
      text.className = 'notice-text';
      text.textContent = String(n.text);
      const ok = document.createElement('button');
      ok.type = 'button';
      ok.className = 'ghost';
      ok.textContent = 'Понятно';
      ok.addEventListener('click', () => {
        row.remove();
        box.hidden = !box.childElementCount;
        invoke('dismiss_notice', { key: String(n.key) }).catch(ignore);
      });
      row.append(text, ok);
      box.append(row);
    }
    box.hidden = !box.childElementCount;
  }

  // ---------- start ----------

  // Subscribe first, then ask: an event sent while the page was loading is not lost.
  const listen = (name, fn) => Promise.resolve(tav.listen(name, fn));
  listen('report-saved', onReportSaved).catch(ignore);
  listen('session-ended', onSessionEnded).catch(ignore);
  listen('close-asked', onCloseAsked).catch(ignore);
  listen('notices', drawNotices)
    .then(() => invoke('notices'))
    .then(drawNotices, ignore);
  listen('update', showUpdate)
    .then(() => invoke('app_info'))
    .then(onAppInfo, ignore);
  Promise.all([listen('host', onHost), listen('operator', onOperator), listen('state', drawState)])
    .catch(ignore)
    .then(refresh)
    .then(atMidnight);
})();
