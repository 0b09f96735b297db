// Host banner: who is connected and for how long; the rights the user grants; send a file; end.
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

  const query = new URLSearchParams(window.location.search);
  const peer = query.get('peer');
  if (peer) $('peer').textContent = peer;
  // A name from a pass this computer checked; any other is the operator's own device label.
  $('unverified').hidden = query.get('verified') === '1';
  const device = query.get('device');
  // The tooltip names who it is in full, and from which device.
  const tip = [peer, device].filter((x) => x).join('\n');
  if (tip) $('who').title = tip;

  // The banner's one job is to say who is connected: it widens, within the screen, until the first
  // 24 characters of the name show in full; a longer name ends in "…" (the tooltip has it all). A
  // screen too narrow for that (a large text) gets the banner on two lines, the first of them for
  // who is connected, rather than a cut name.
  const NAME_SHOWN = 24;
  // The page's pixel in the screen's: larger than one at the user's larger text, where the screen
  // holds fewer of the page's pixels than its size says.
  function zoom() {
    const z = window.outerWidth / window.innerWidth;
    return z >= 1 && z < 8 ? z : 1;
  }
  const firstHeight = window.innerHeight;
  let sent = null; // the size asked for last
  function fit() {
    const who = $('who');
    const name = $('peer');
    const full = name.textContent;
    const chars = Array.from(full);
    // A longer name needs room for its "…" too.
    name.textContent = chars.slice(0, NAME_SHOWN).join('') + (chars.length > NAME_SHOWN ? '…' : '');
    // Measured to the fraction of a pixel: a name a third of a pixel too wide already ends in "…".
    const text = document.createRange();
    text.selectNodeContents(who);
    const whoNeeds = text.getBoundingClientRect().width;
    name.textContent = full;
    // The strip's need on one line: every other part at its own width (none of them gives way),
    // the name line at its text's, the gaps and the frame.
    const bar = $('bar');
    bar.classList.remove('wrap');
    const cs = getComputedStyle(bar);
    const parts = [...bar.children].filter((el) => getComputedStyle(el).display !== 'none');
    let need = parseFloat(cs.paddingLeft) + parseFloat(cs.paddingRight) + parseFloat(cs.borderLeftWidth) * 2;
    need += parseFloat(cs.columnGap) * (parts.length - 1);
    for (const el of parts) need += el === who ? whoNeeds : el.getBoundingClientRect().width;
    const wanted = Math.ceil(need + window.innerWidth - bar.getBoundingClientRect().width);
    const z = zoom();
    const room = ((window.screen && window.screen.availWidth) || 0) / z;
    const widest = room > 0 ? Math.floor(room - 32 / z) : Infinity;
    const width = Math.max(window.innerWidth, Math.min(wanted, widest));
    // The width the window will have: the one it asks for, or what it was given for that (the
    // shell keeps it within the work area).
    const expected = sent && sent[0] === width ? window.innerWidth : width;
    let height = firstHeight;
    if (expected < wanted) {
      bar.classList.add('wrap');
      const top = bar.getBoundingClientRect().top;
      const bottom = Math.max(...parts.map((el) => el.getBoundingClientRect().bottom));
      height = Math.max(height, Math.ceil(bottom - top + parseFloat(cs.paddingBottom) + parseFloat(cs.borderBottomWidth)));
    }
    if (width === window.innerWidth && height === window.innerHeight) return;
    if (sent && sent[0] === width && sent[1] === height) return;
    sent = [width, height];
    try {
      Promise.resolve(tav.window.setSize(width, height)).catch(ignore);
    } catch (e) {
      // the name stays cut, with the tooltip
    }
  }
  fit();
  // The window got its size, or less of it than asked for: the banner is laid out again.
  window.addEventListener('resize', fit);

  const pad = (n) => String(n).padStart(2, '0');
  const t0 = Date.now();
  setInterval(() => {
    const s = Math.floor((Date.now() - t0) / 1000);
    $('time').textContent = pad(Math.floor(s / 60)) + ':' + pad(s % 60);
  }, 1000);

  const boxes = ['r-control', 'r-clipboard', 'r-files'].map($);
  for (const box of boxes) {
    box.addEventListener('change', () => {
      if (box.id === 'r-files') $('send').disabled = !box.checked;
      call('set_rights', { control: boxes[0].checked, clipboard: boxes[1].checked, files: boxes[2].checked });
    });
  }

  $('send').addEventListener('click', () => call('pick_files', { side: 'host' }));
  $('take').addEventListener('click', () => call('take_offer'));
  $('off').addEventListener('click', () => call('disconnect'));

  try {
    Promise.resolve(
      tav.listen('offer', (p) => {
        const take = $('take');
        take.hidden = p == null || p === false;
        if (!take.hidden) take.textContent = p.image === true ? 'Получить картинку' : 'Получить файл…';
      }),
    ).catch(ignore);
  } catch (e) {
    // without the event the take button stays hidden
  }
})();
