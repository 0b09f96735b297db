// Chromium's own WebSocket client against tav-signal, over "ws" and over "wss":
//
//   node browser_ws.js <ws url> <wss url> <server certificate (PEM)>
//
// For each URL the page opens a WebSocket, receives the server's challenge, sends a text the server
// cannot read and receives its error, then closes with code 1000 and sees the server close cleanly
// with the same code. Chromium accepts the test certificate because its key is named on the command
// line (and nothing else is). Prints what each connection saw; exits 0 when both behaved.
'use strict';
const path = require('path');
const fs = require('fs');
const crypto = require('crypto');
const { chromium } = require(path.join(__dirname, '..', '..', 'node', 'node_modules', 'playwright-core'));

const [wsUrl, wssUrl, certFile] = process.argv.slice(2);
if (!wsUrl || !wssUrl || !certFile) {
  console.error('usage: browser_ws.js <ws url> <wss url> <server certificate>');
  process.exit(2);
}
const spki = crypto
  .createHash('sha256')
  .update(new crypto.X509Certificate(fs.readFileSync(certFile)).publicKey.export({ type: 'spki', format: 'der' }))
  .digest('base64');

// In the page: one connection's story.
function talk(url) {
  return new Promise((resolve) => {
    const seen = { url, messages: [], close: null, error: false };
    const ws = new WebSocket(url);
    ws.onerror = () => (seen.error = true);
    ws.onmessage = (ev) => {
      seen.messages.push(JSON.parse(ev.data));
      if (seen.messages.length === 1) ws.send('this is not JSON');
      if (seen.messages.length === 2) ws.close(1000, 'done');
    };
    ws.onclose = (ev) => {
      seen.close = { code: ev.code, clean: ev.wasClean };
      resolve(seen);
    };
    setTimeout(() => resolve(seen), 20000);
  });
}

function check(seen) {
  const [challenge, error] = seen.messages;
  const ok =
    !seen.error &&
    challenge &&
    challenge.t === 'challenge' &&
    typeof challenge.nonce === 'string' &&
    challenge.nonce.length > 0 &&
    error &&
    error.t === 'error' &&
    typeof error.msg === 'string' &&
    error.msg.length > 0 &&
    seen.close &&
    seen.close.code === 1000 &&
    seen.close.clean;
  console.log((ok ? 'ok ' : 'FAILED ') + JSON.stringify(seen));
  return ok;
}

(async () => {
  const browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--ignore-certificate-errors-spki-list=' + spki],
  });
  let ok = true;
  try {
    const page = await browser.newPage();
    await page.setContent('<!doctype html><title>ws</title>');
    for (const url of [wsUrl, wssUrl]) ok = check(await page.evaluate(talk, url)) && ok;
  } finally {
    await browser.close();
  }
  process.exit(ok ? 0 : 1);
})().catch((e) => {
  console.error(e && e.stack ? e.stack : e);
  process.exit(1);
});
