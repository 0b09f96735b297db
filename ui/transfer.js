// Transfer window: the last file or clipboard item either side reported, its progress or outcome.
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

  const KB = 1024;
  const MB = KB * KB;
  const GB = MB * KB;

  function size(n) {
    n = Number(n) || 0;
    if (n < KB) return n + ' Б';
    if (n < MB) return Math.round(n / KB) + ' КБ';
    if (n < GB) return (n / MB).toFixed(1).replace('.', ',') + ' МБ';
    return (n / GB).toFixed(2).replace('.', ',') + ' ГБ';
  }

  // The window's usual size in the page's pixels; a second line that wraps needs more height.
  const WIDTH = 440;
  const HEIGHT = 68;
  let asked = HEIGHT;
  function fitHeight() {
    // Measured at the height the text takes, not at the window's present one.
    const box = $('box');
    box.style.minHeight = '0';
    const need = Math.max(HEIGHT, Math.ceil(box.getBoundingClientRect().height));
    box.style.minHeight = '';
    if (need === asked) return;
    asked = need;
    try {
      Promise.resolve(tav.window.setSize(WIDTH, need)).catch(ignore);
    } catch (e) {
      // a failed resize leaves the window as it is
    }
  }

  let closeTimer = null;
  function show(t) {
    if (t == null || typeof t !== 'object') return;
    clearTimeout(closeTimer);
    closeTimer = null;
    const running = t.state === 'running';
    const done = t.state === 'done';
    const failed = t.state === 'failed';
    const offer = t.state === 'offer';
    const box = $('box');
    box.classList.toggle('done', done);
    box.classList.toggle('failed', failed);
    $('arrow').textContent = failed ? '!' : done ? '✓' : t.incoming ? '↓' : '↑';
    const name = t.name == null ? '' : String(t.name);
    $('name').textContent = name;
    $('name').title = name;

    const total = Number(t.total) || 0;
    const pct = total !== 0 ? Math.round((Number(t.done) * 100) / total) : 0;
    $('bar').hidden = !running;
    $('fill').style.width = pct + '%';

    let sub;
    if (offer) sub = 'Скопировано на другом компьютере';
    else if (running) {
      sub = (t.incoming ? 'Получаю' : 'Отправляю') + ': ' + size(t.done) + ' из ' + size(total) + ' · ' + pct + '%';
    } else if (failed) sub = t.reason == null ? '' : String(t.reason);
    else if (t.incoming && t.path === true) sub = t.received > 1 ? 'Получено файлов: ' + t.received : 'Получен';
    else if (t.incoming) sub = name === 'Картинка' ? 'Получена. Можно вставлять' : 'Вставлен';
    else sub = name === 'Картинка' ? 'Отправлена' : 'Отправлен';
    const count = typeof t.left === 'number' && t.left !== 0 ? '· ещё файлов: ' + t.left : '';
    const now = document.createElement('span');
    now.className = 'sub-now';
    now.textContent = sub;
    // The count is one piece: it goes to the next line whole rather than be broken or cut.
    const more = document.createElement('span');
    more.className = 'sub-left';
    more.textContent = count;
    $('sub').replaceChildren(...(count ? [now, ' ', more] : [now]));
    $('sub').title = count ? sub + ' ' + count : sub;

    $('cancel').hidden = !running;
    $('reveal').hidden = !(done && t.path === true);
    $('save').hidden = !offer;
    $('save').textContent = t.image === true ? 'В буфер' : 'Сохранить…';
    $('close').hidden = running;
    fitHeight();

    if (offer) {
      $('arrow').textContent = '⧉';
      return;
    }
    if (!running) {
      const ms = failed ? 10000 : t.path === true ? 15000 : 6000;
      // Says which report it was set for: one that came meanwhile keeps the window up.
      closeTimer = setTimeout(() => {
        closeTimer = null;
        call('close_transfer_window', t.seq === undefined ? {} : { shown: t.seq });
      }, ms);
    }
  }

  $('cancel').addEventListener('click', () => call('cancel_transfers'));
  $('reveal').addEventListener('click', () => call('reveal_received'));
  $('save').addEventListener('click', () => call('take_offer'));
  $('close').addEventListener('click', () => call('close_transfer_window'));

  Promise.resolve(tav.listen('transfer', show))
    .catch(ignore)
    .then(() => call('transfer_state'))
    .then(show);
})();
