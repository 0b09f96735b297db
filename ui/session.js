// Session toolbar of the operator: quality, scale, full screen, monitor, special keys, file, end.
'use strict';

(function () {
  const tav = window.tav;
  const $ = (id) => document.getElementById(id);
  const ignore = () => {};
  const call = (cmd, args) => {
    try {
      return Promise.resolve(tav.invoke(cmd, args || {})).catch(ignore);
    } catch (e) {
      return Promise.resolve();
    }
  };

  function read(key) {
    try {
      return localStorage.getItem(key);
    } catch (e) {
      return null;
    }
  }

  function store(key, value) {
    try {
      localStorage.setItem(key, value);
    } catch (e) {
      // works on without keeping the choice
    }
  }

  let native = read('tav-native') === '1';
  let full = false;
  let q = Number(read('tav-quality')) || 0;
  let monitorCount = 0;
  let keysOpen = false;

  // The width the row's fixed parts need (everything but the state text), measured from the parts
  // themselves, never from the window, so that fitting cannot feed on itself. Wide system fonts
  // (DejaVu Sans on many Linux desktops) need more than the widths the monitor count gives.
  function partsWidth() {
    const bar = $('bar');
    const cs = getComputedStyle(bar);
    const parts = [...bar.children].filter((el) => el.id !== 'state' && getComputedStyle(el).display !== 'none');
    let w = parseFloat(cs.paddingLeft) + parseFloat(cs.paddingRight) + parseFloat(cs.borderLeftWidth) * 2;
    for (const el of parts) w += el.getBoundingClientRect().width;
    w += parseFloat(cs.columnGap) * parts.length;
    return Math.ceil(w);
  }

  // The natural width of the state text, 0 when there is none.
  function stateWidth() {
    const state = $('state');
    if (!state.textContent) return 0;
    const text = document.createRange();
    text.selectNodeContents(state);
    return Math.ceil(text.getBoundingClientRect().width);
  }

  // The page's pixel in the screen's: larger than one at the user's larger text, where the screen
  // holds fewer of the page's pixels than its size says.
  function zoom() {
    const z = window.outerWidth / window.innerWidth;
    return z >= 1 && z < 8 ? z : 1;
  }

  // The widest the toolbar may be: the rule's cap, and never wider than the screen's work area.
  function widest() {
    const avail = Number(window.screen && window.screen.availWidth) / zoom();
    return avail > 0 ? Math.min(1400, Math.floor(avail)) : 1400;
  }

  // Denser forms of the row, tried in turn until its parts and the state text fit (the text says
  // what happens to the connection and is cut only when nothing else gives way): monitor buttons
  // by number only, then without the "Качество" label, then with narrower buttons.
  const DENSER = ['dense-monitors', 'dense-label', 'dense-buttons'];
  // Then, for a viewer narrower still (a large text, a small window), or for the state text (what
  // happens to the connection matters more than the controls while it is shown), the parts that
  // matter least give way to the «…» button's menu, in this order; «Отключить» always stays in the
  // row. A text that still does not fit on one line takes two.
  const FOLD = [['quality-label', 'quality'], ['scale'], ['keys-toggle'], ['monitors'], ['file'], ['full']];
  // The row's parts in their order, as the page has them.
  const ROW = [...$('bar').children];

  let asked = null; // the size to ask for: [width, height]
  let sent = null; // the size asked for last
  let moreOpen = false;

  // Every part back in the row, at its fullest.
  function unfold() {
    const bar = $('bar');
    bar.classList.remove(...DENSER, 'state-lines');
    relabelMonitors(false);
    bar.append(...ROW);
    $('more-toggle').hidden = true;
  }

  // The row laid out in the window's width, on one line: denser forms first, then parts into the
  // menu. The width it asks for comes from its parts, never from the window (fit), and the window
  // may be given less: over a narrow viewer the shell keeps it within the picture.
  function lay() {
    const bar = $('bar');
    const room = Math.min(window.innerWidth, asked ? asked[0] : Infinity);
    // Moving a part between the row and the menu takes the focus from it: it is given back.
    const focused = document.activeElement;
    unfold();
    let level = 0;
    while (partsWidth() + stateWidth() > room && level < DENSER.length) {
      bar.classList.add(DENSER[level]);
      if (DENSER[level] === 'dense-monitors') relabelMonitors(true);
      level++;
    }
    let folded = 0;
    while (partsWidth() + stateWidth() > room && folded < FOLD.length) {
      $('more-toggle').hidden = false;
      for (const id of FOLD[folded]) $('more').append($(id));
      folded++;
    }
    bar.classList.toggle('state-lines', partsWidth() + stateWidth() > room);
    if (folded === 0) closeMore(false);
    if (focused && focused !== document.body && focused !== document.activeElement && focused.getClientRects().length)
      focused.focus();
  }

  function height() {
    let h = Math.max(44, Math.ceil($('bar').getBoundingClientRect().height));
    for (const id of ['more', 'keys']) if (!$(id).hidden) h += Math.ceil($(id).getBoundingClientRect().height);
    return h;
  }

  function askSize(w, h) {
    asked = [w, h];
    if (sent && sent[0] === w && sent[1] === h) return;
    sent = [w, h];
    try {
      Promise.resolve(tav.window.setSize(w, h)).catch(ignore);
    } catch (e) {
      // a failed resize leaves the window as it is
    }
  }

  function fit() {
    unfold();
    const rule = monitorCount < 2 ? 960 : Math.min(960 + 96 * monitorCount, 1400);
    // The state text gets the row's free room, and the row grows for it within the cap; where the
    // row cannot grow, parts go to the menu for it (lay).
    const w = Math.min(widest(), Math.max(rule, partsWidth() + stateWidth()));
    asked = [w, asked ? asked[1] : 44];
    lay();
    askSize(w, height());
  }

  // The window got its size (or another one): the row is laid out again, and the rows below it
  // may be taller or lower now.
  window.addEventListener('resize', () => {
    if (!asked) return;
    lay();
    askSize(asked[0], height());
  });

  function openMore(open) {
    if (open === moreOpen) return;
    moreOpen = open;
    $('more').hidden = !open;
    const toggle = $('more-toggle');
    toggle.setAttribute('aria-expanded', String(open));
    // The button's tooltip would lie over the top of the open menu, below the resting pointer: it
    // is put aside while the menu is open (the name stays for assistive technology), and the view is
    // told that the page changed under the pointer.
    toggle.title = open ? '' : 'Ещё';
    try {
      Promise.resolve(tav.window.pointerCheck()).catch(ignore);
    } catch (e) {
      // the tooltip goes with the pointer's next move
    }
  }

  // The menu's buttons a person can press, in their order.
  function menuItems() {
    return [...$('more').querySelectorAll('button')].filter((b) => !b.disabled && b.getClientRects().length > 0);
  }

  // Closes the menu; the focus goes back to its button when it was inside the menu (or wanted there).
  function closeMore(refocus) {
    if (!moreOpen) return;
    const inside = $('more').contains(document.activeElement);
    openMore(false);
    askSize(asked[0], height());
    if (refocus || inside) $('more-toggle').focus();
  }

  // Monitor buttons say "Монитор N", or only N in the dense row (their name stays for assistive
  // technology).
  function relabelMonitors(dense) {
    $('monitors')
      .querySelectorAll('button')
      .forEach((b, i) => {
        const name = 'Монитор ' + (i + 1);
        b.textContent = dense ? String(i + 1) : name;
        if (dense) b.setAttribute('aria-label', name);
        else b.removeAttribute('aria-label');
      });
  }

  function view() {
    for (const b of $('scale').querySelectorAll('button')) {
      b.setAttribute('aria-pressed', String((b.dataset.native === '1') === native));
    }
    $('full').textContent = full ? 'Обычное окно' : 'Весь экран';
    $('full').title = full ? 'Вернуть экран в обычное окно' : 'Окно с экраном на весь монитор';
    store('tav-native', native ? '1' : '0');
    call('set_view', { native, fullscreen: full });
    // The full-screen button's text changes its width.
    fit();
  }

  function apply(m) {
    q = m;
    for (const b of $('quality').querySelectorAll('button')) {
      b.setAttribute('aria-pressed', String(Number(b.dataset.mode) === m));
    }
    store('tav-quality', String(m));
    call('set_quality', { mode: m });
  }

  function showMonitors(e) {
    if (!e || e.kind !== 'monitors') return;
    const list = Array.isArray(e.list) ? e.list : [];
    const group = $('monitors');
    group.replaceChildren();
    group.hidden = list.length < 2;
    if (list.length >= 2) {
      list.forEach((m, i) => {
        const b = document.createElement('button');
        b.type = 'button';
        b.textContent = 'Монитор ' + (i + 1);
        b.title = m.w + '×' + m.h + (m.primary === true ? ', главный' : '');
        b.setAttribute('aria-pressed', String(i === e.current));
        b.addEventListener('click', () => call('set_monitor', { index: i }));
        group.appendChild(b);
      });
    }
    monitorCount = list.length;
    fit();
  }

  function showSpecialKeys(e) {
    if (!e || e.kind !== 'special_keys') return;
    const list = Array.isArray(e.list) ? e.list : [];
    const row = $('keys');
    row.replaceChildren();
    $('keys-toggle').hidden = list.length === 0;
    for (const k of list) {
      const b = document.createElement('button');
      b.type = 'button';
      b.className = 'act';
      b.textContent = k.label == null ? '' : String(k.label);
      b.title = k.title == null ? '' : String(k.title);
      b.addEventListener('click', () => call('press_special_key', { id: String(k.id) }));
      row.appendChild(b);
    }
    // The keys button takes room in the row; the height stays as it is.
    fit();
  }

  function setState(text) {
    $('state').textContent = text;
    $('state').title = text;
  }

  function onOperator(e) {
    showMonitors(e);
    showSpecialKeys(e);
    if (!e) return;
    if (e.kind === 'reconnecting') setState('Связь прервалась, подключаюсь заново…');
    else if (e.kind === 'started') setState('');
    else return;
    fit();
  }

  for (const b of $('scale').querySelectorAll('button')) {
    b.addEventListener('click', () => {
      native = b.dataset.native === '1';
      view();
    });
  }
  $('full').addEventListener('click', () => {
    full = !full;
    view();
  });
  for (const b of $('quality').querySelectorAll('button')) {
    b.addEventListener('click', () => apply(Number(b.dataset.mode)));
  }
  $('keys-toggle').addEventListener('click', () => {
    keysOpen = !keysOpen;
    $('keys').hidden = !keysOpen;
    $('keys-toggle').setAttribute('aria-expanded', String(keysOpen));
    fit();
    call('focus_viewer');
  });
  // The «…» button opens its menu as menu buttons do: the focus moves to the first item, the arrow
  // keys and Tab move among the items, and Escape closes the menu and gives the focus back to «…».
  $('more-toggle').addEventListener('click', () => {
    if (moreOpen) {
      closeMore(true);
      return;
    }
    openMore(true);
    askSize(asked[0], height());
    const first = menuItems()[0];
    if (first) first.focus();
  });
  // A choice made in the menu closes it, as does a click outside the toolbar.
  $('more').addEventListener('click', (e) => {
    if (!e.target.closest('button')) return;
    closeMore(false);
  });
  window.addEventListener('blur', () => closeMore(false));
  document.addEventListener('keydown', (e) => {
    if (!moreOpen || e.altKey || e.ctrlKey || e.metaKey) return;
    if (e.key === 'Escape') {
      e.preventDefault();
      closeMore(true);
      return;
    }
    const items = menuItems();
    const at = items.indexOf(document.activeElement);
    const toggle = $('more-toggle');
    let to = null;
    // Shift+Tab comes as another key on some systems (ISO_Left_Tab under X): its code is Tab's.
    const tab = e.key === 'Tab' || e.code === 'Tab' || e.keyCode === 9;
    const among = at >= 0 || document.activeElement === toggle;
    if (!among && !tab) return;
    if (e.key === 'ArrowDown' || e.key === 'ArrowRight') to = at < 0 ? items[0] : items[(at + 1) % items.length];
    else if (e.key === 'ArrowUp' || e.key === 'ArrowLeft')
      to = at < 0 ? items.at(-1) : items[(at - 1 + items.length) % items.length];
    else if (e.key === 'Home') to = items[0];
    else if (e.key === 'End') to = items.at(-1);
    else if (tab) {
      // The menu lies below the row but belongs to «…»: Tab goes from «…» into the menu, through
      // its items, and on to «Отключить» after the last one; Shift+Tab the way back.
      if (!e.shiftKey && document.activeElement === toggle) to = items[0];
      else if (!e.shiftKey && at === items.length - 1) to = $('off');
      else if (e.shiftKey && at === 0) to = toggle;
      else if (e.shiftKey && document.activeElement === $('off')) to = items.at(-1);
    }
    if (!to) return;
    e.preventDefault();
    to.focus();
  });
  $('file').addEventListener('click', () => call('pick_files', { side: 'operator' }));
  $('off').addEventListener('click', () => call('close_operator'));

  view();
  apply(q);
  // Subscribe before asking for the lists, so that a list sent in between is not lost; a list
  // from the event is newer than one from the answer, so the answer does not overwrite it.
  let seen = { monitors: false, special_keys: false };
  Promise.resolve(
    tav.listen('operator', (e) => {
      if (e && Object.prototype.hasOwnProperty.call(seen, e.kind)) seen[e.kind] = true;
      onOperator(e);
    }),
  )
    .catch(ignore)
    .then(() => {
      call('monitors_state').then((e) => {
        if (!seen.monitors) showMonitors(e);
      });
      call('special_keys_state').then((e) => {
        if (!seen.special_keys) showSpecialKeys(e);
      });
    });
})();
