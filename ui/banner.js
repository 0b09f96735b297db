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
  // 24 characters of the name show in full; a longer name ends in "…" (the tooltip has it all).
  const NAME_SHOWN = 24;
  // The page's pixel in the screen's: larger than one at the user's larger text, where the screen
  // holds fewer of the page's pixels than its size says.
  function zoom() {
    const z = window.outerWidth / window.innerWidth;
    return z >= 1 && z < 8 ? z : 1;
  }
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
    // The strip's need: every other part at its own width (none of them gives way), the name line
    // at its text's, the gaps and the frame.
    const bar = $('bar');
    bar.classList.remove('wrap');
    const cs = getComputedStyle(bar);
    const parts = [...bar.children].filter((el) => getComputedStyle(el).display !== 'none');
    let need = parseFloat(cs.paddingLeft) + parseFloat(cs.paddingRight) + parseFloat(cs.borderLeftWidth) * 2;
    need += parseFloat(cs.columnGap) * (parts.length - 1);
    for (const el of parts) need += el === who ? whoNeeds : el.getBoundingClientRect().width;
    const missing = Math.ceil(need - bar.getBoundingClientRect().width);
    if (missing <= 0) return;
    const z = zoom();
    const room = ((window.screen && window.screen.availWidth) || 0) / z;
    let width = window.innerWidth + missing;
    if (room > 0) width = Math.min(width, Math.floor(room - 32 / z));
    let height = window.innerHeight;
    // A screen too narrow for the strip even with the name cut to its least (large text): it goes
    // on in a second line rather than lose the name or its last buttons.
    const least = need - whoNeeds + parseFloat(getComputedStyle(who).minWidth);
    if (Math.max(width, window.innerWidth) < Math.ceil(least + window.innerWidth - bar.getBoundingClientRect().width)) {
      bar.classList.add('wrap');
      const top = bar.getBoundingClientRect().top;
      const bottom = Math.max(...parts.map((el) => el.getBoundingClientRect().bottom));
      height = Math.max(height, Math.ceil(bottom - top + parseFloat(cs.paddingBottom) + parseFloat(cs.borderBottomWidth)));
    }
    if (width <= window.innerWidth && height <= window.innerHeight) return;
    try {
      Promise.resolve(tav.window.setSize(Math.max(width, window.innerWidth), height)).catch(ignore);
    } catch (e) {
      // the name stays cut, with the tooltip
    }
  }
  fit();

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
