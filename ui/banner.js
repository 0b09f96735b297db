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

  // The banner's one job is to say who is connected: it widens, within the screen, until the whole
  // name shows on one row with every other part. A screen too narrow for that (a long name, a large
  // text) gets the banner on two rows, the first of them for who is connected; a name longer than
  // even that row wraps there. The name is never cut: beside «имя не проверено» a person must read
  // it as it was sent.
  // The page's pixel in the screen's: larger than one at the user's larger text, where the screen
  // holds fewer of the page's pixels than its size says.
  function zoom() {
    const z = window.outerWidth / window.innerWidth;
    return z >= 1 && z < 8 ? z : 1;
  }
  const firstWidth = window.innerWidth;
  const firstHeight = window.innerHeight;
  let sent = null; // the size asked for last
  function fit() {
    const bar = $('bar');
    const who = $('who');
    bar.classList.remove('wrap');
    // The peer line at its text's width, measured to the fraction of a pixel (its box may have
    // given way already); every other part at its own width (none of them gives way).
    const text = document.createRange();
    text.selectNodeContents(who);
    const whoNeeds = text.getBoundingClientRect().width;
    const cs = getComputedStyle(bar);
    const outside = window.innerWidth - bar.getBoundingClientRect().width;
    // The width a row of parts needs: each at its own width, the gaps and the frame.
    function row(parts) {
      let need = parseFloat(cs.paddingLeft) + parseFloat(cs.paddingRight) + parseFloat(cs.borderLeftWidth) * 2;
      need += parseFloat(cs.columnGap) * (parts.length - 1);
      for (const el of parts) need += el === who ? whoNeeds : el.getBoundingClientRect().width;
      return Math.ceil(need + outside);
    }
    const all = [...bar.children];
    const cut = all.findIndex((el) => el.classList.contains('row-break'));
    const shown = (els) => els.filter((el) => getComputedStyle(el).display !== 'none');
    const wanted = row(shown(all));
    const z = zoom();
    const room = ((window.screen && window.screen.availWidth) || 0) / z;
    const widest = room > 0 ? Math.floor(room - 32 / z) : Infinity;
    let width = Math.max(window.innerWidth, Math.min(wanted, widest));
    // The width the window will have: the one it asks for, or what it was given for that (the
    // shell keeps it within the work area).
    const given = () => (sent && sent[0] === width ? window.innerWidth : width);
    let height = firstHeight;
    if (given() < wanted) {
      // Two rows, as wide as the wider of them needs within the screen, measured at the width the
      // window will have rather than at the one it has now.
      width = Math.max(firstWidth, Math.min(Math.max(row(shown(all.slice(0, cut))), row(shown(all.slice(cut + 1)))), widest));
      const expected = given();
      bar.classList.add('wrap');
      bar.style.width = expected - outside + 'px';
      bar.style.minHeight = '0';
      height = Math.max(height, Math.ceil(bar.getBoundingClientRect().height));
      bar.style.width = '';
      bar.style.minHeight = '';
    }
    if (width === window.innerWidth && height === window.innerHeight) return;
    if (sent && sent[0] === width && sent[1] === height) return;
    sent = [width, height];
    try {
      Promise.resolve(tav.window.setSize(width, height)).catch(ignore);
    } catch (e) {
      // the banner stays as it is, the name wrapped within it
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
