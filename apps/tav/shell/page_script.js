// The shell's page interface, window.tav. It runs before the page's own scripts, in the pages of
// our own scheme only; the native side checks every message again.
(() => {
  'use strict';
  if (location.protocol !== 'tav:' || 'tav' in window) return;
  const handlers = window.webkit && window.webkit.messageHandlers;
  const port = handlers && handlers.tav;
  if (!port) return;
  const postMessage = port.postMessage.bind(port);

  // Every message is JSON text; every answer is JSON text {"ok": value} or {"error": text}.
  const send = (message) =>
    postMessage(JSON.stringify(message)).then((text) => {
      const answer = JSON.parse(text);
      if (Object.prototype.hasOwnProperty.call(answer, 'error')) throw answer.error;
      return answer.ok;
    });

  const listeners = new Map();
  const deliver = (event, payloadText) => {
    const set = listeners.get(event);
    if (!set) return;
    for (const handler of [...set]) {
      try {
        handler(JSON.parse(payloadText));
      } catch (e) {
        console.error(e);
      }
    }
  };

  const listen = (event, handler) => {
    if (typeof handler !== 'function') return Promise.reject('обработчик события — не функция');
    let set = listeners.get(event);
    if (!set) listeners.set(event, (set = new Set()));
    set.add(handler);
    return Promise.resolve(() => set.delete(handler));
  };

  // The window is shown once the page has loaded and the commands it called on its way (for what
  // it shows at first) have answered (the shell does not wait for ever).
  let pending = 0;
  let loaded = false;
  let ready = false;
  const sayReady = () => {
    if (ready) return;
    ready = true;
    send({op: 'ready'}).catch(() => {});
  };
  const maybeReady = () => {
    if (loaded && pending === 0) sayReady();
  };
  window.addEventListener('load', () => {
    loaded = true;
    // The answers' own work (promise reactions) comes first.
    setTimeout(maybeReady, 0);
  });
  const invoke = (command, args = {}) => {
    const counted = !ready;
    if (counted) pending++;
    const done = () => {
      if (!counted) return;
      pending--;
      setTimeout(maybeReady, 0);
    };
    return send({op: 'invoke', command: String(command), args}).then(
        (v) => {
          done();
          return v;
        },
        (e) => {
          done();
          throw e;
        });
  };

  const api = {
    invoke,
    listen,
    window: Object.freeze({
      setSize: (width, height) => send({op: 'setSize', width: Number(width), height: Number(height)}),
      // The page changed under the pointer: what it rests on (and its tooltip) is found again.
      pointerCheck: () => send({op: 'pointerCheck'}),
    }),
  };
  Object.defineProperty(api, '__deliver', {value: deliver});
  Object.defineProperty(window, 'tav', {value: Object.freeze(api), writable: false, configurable: false});

  // Pressing the primary button on a drag region (not on a control or a group of controls inside
  // it) and moving a few pixels with it held moves the window. A press alone moves nothing: a
  // click that misses a button by a pixel must not leave the window following the pointer.
  let pressed = null;
  document.addEventListener(
      'mousedown',
      (e) => {
        pressed = null;
        if (e.button !== 0 || !(e.target instanceof Element)) return;
        const region = e.target.closest('[data-tav-drag-region]');
        if (!region) return;
        const control =
            e.target.closest('button, input, a, select, textarea, label, [contenteditable], [role="group"]');
        if (control && control !== region && region.contains(control)) return;
        e.preventDefault();
        pressed = {x: e.screenX, y: e.screenY};
      },
      true);
  document.addEventListener(
      'mousemove',
      (e) => {
        if (!pressed) return;
        if (!(e.buttons & 1)) {
          pressed = null;
          return;
        }
        if (Math.abs(e.screenX - pressed.x) + Math.abs(e.screenY - pressed.y) < 4) return;
        pressed = null;
        send({op: 'drag'}).catch(() => {});
      },
      true);
  document.addEventListener('mouseup', () => (pressed = null), true);
})();
