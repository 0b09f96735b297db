// Interop of our WebRTC stack with headless chromium over loopback.
//
//   node interop.js <rtc_browser_peer> browser-offers|peer-offers
//
// Starts chromium and the C++ peer, carries the offer and the answer between them, then waits until
// on both "meta" and "clip" the page received the peer's greeting and 100,000-byte pattern and got
// back the echo of its own text and 70,000-byte binary message. The peer then reports what it saw.
'use strict';
const path = require('path');
const fs = require('fs');
const os = require('os');
const readline = require('readline');
const { spawn } = require('child_process');
const { chromium } = require(path.join(__dirname, '..', '..', 'node', 'node_modules', 'playwright-core'));

const [peerExe, mode] = process.argv.slice(2);
if (!peerExe || !['browser-offers', 'peer-offers'].includes(mode)) {
  console.error('usage: interop.js <peer> browser-offers|peer-offers');
  process.exit(2);
}

const b64 = (s) => Buffer.from(s, 'utf8').toString('base64');
const unb64 = (s) => Buffer.from(s, 'base64').toString('utf8');

// Runs in the page: the peer connection and the checks on each channel.
function pageSetup() {
  const pattern = (n, mul, add) => {
    const a = new Uint8Array(n);
    for (let i = 0; i < n; i++) a[i] = (i * mul + add) & 255;
    return a;
  };
  const equal = (a, b) => a.length === b.length && a.every((x, i) => x === b[i]);
  window.state = {};
  window.log = [];
  window.hook = (dc) => {
    dc.binaryType = 'arraybuffer';
    const st = (window.state[dc.label] = { hello: false, big: false, echoText: false, echoBin: false });
    const mine = pattern(70000, 13, 5);
    const send = () => {
      dc.send('browser:' + dc.label);
      dc.send(mine);
    };
    if (dc.readyState === 'open') send();
    else dc.onopen = send;
    dc.onmessage = (ev) => {
      if (typeof ev.data === 'string') {
        if (ev.data === 'tavro:' + dc.label) st.hello = true;
        else if (ev.data === 'browser:' + dc.label) st.echoText = true;
        else window.log.push('unexpected text on ' + dc.label + ': ' + ev.data);
      } else {
        const got = new Uint8Array(ev.data);
        if (got.length === 100000 && equal(got, pattern(100000, 7, 3))) st.big = true;
        else if (got.length === 70000 && equal(got, mine)) st.echoBin = true;
        else window.log.push('unexpected binary on ' + dc.label + ' of ' + got.length + ' bytes');
      }
    };
  };
  window.done = () =>
    ['meta', 'clip'].every((l) => {
      const s = window.state[l];
      return s && s.hello && s.big && s.echoText && s.echoBin;
    });
  window.gathered = (pc) =>
    new Promise((resolve) => {
      if (pc.iceGatheringState === 'complete') return resolve();
      pc.addEventListener('icegatheringstatechange', () => {
        if (pc.iceGatheringState === 'complete') resolve();
      });
      setTimeout(resolve, 5000);
    });
  window.pc = new RTCPeerConnection();
  window.pc.oniceconnectionstatechange = () => window.log.push('ice ' + window.pc.iceConnectionState);
}

async function browserOffer(page) {
  return page.evaluate(async () => {
    const pc = window.pc;
    pc.addTransceiver('video', { direction: 'recvonly' });
    pc.addTransceiver('audio', { direction: 'recvonly' });
    window.hook(pc.createDataChannel('meta'));
    window.hook(pc.createDataChannel('clip'));
    await pc.setLocalDescription();
    await window.gathered(pc);
    return pc.localDescription.sdp;
  });
}

async function browserAnswer(page, offer) {
  return page.evaluate(async (sdp) => {
    const pc = window.pc;
    pc.ondatachannel = (ev) => window.hook(ev.channel);
    await pc.setRemoteDescription({ type: 'offer', sdp });
    await pc.setLocalDescription();
    await window.gathered(pc);
    return pc.localDescription.sdp;
  }, offer);
}

async function main() {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'tav-chromium-'));
  let context;
  const peer = spawn(peerExe, [mode === 'browser-offers' ? 'answer' : 'offer'], {
    stdio: ['pipe', 'pipe', 'inherit'],
  });
  const lines = readline.createInterface({ input: peer.stdout });
  const waiting = [];
  const queued = [];
  lines.on('line', (l) => (waiting.length ? waiting.shift()(l) : queued.push(l)));
  const nextLine = () =>
    new Promise((resolve, reject) => {
      if (queued.length) return resolve(queued.shift());
      waiting.push(resolve);
      peer.once('exit', (code) => reject(new Error('peer exited with ' + code)));
    });
  const expect = async (prefix) => {
    const l = await nextLine();
    if (!l.startsWith(prefix + ' ')) throw new Error('peer said: ' + l);
    return l.slice(prefix.length + 1);
  };
  try {
    context = await chromium.launchPersistentContext(profile, {
      executablePath: '/usr/bin/chromium',
      headless: true,
      args: [
        '--headless',
        '--no-sandbox',
        '--disable-gpu',
        '--disable-quic',
        '--no-first-run',
        '--disable-background-networking',
        '--disable-component-update',
        '--disable-sync',
        '--allow-loopback-in-peer-connection',
      ],
    });
    const page = await context.newPage();
    await page.setContent('<!doctype html><title>interop</title>');
    await page.evaluate(pageSetup);

    if (mode === 'browser-offers') {
      const offer = await browserOffer(page);
      peer.stdin.write('OFFER ' + b64(offer) + '\n');
      const answer = unb64(await expect('ANSWER'));
      await page.evaluate((sdp) => window.pc.setRemoteDescription({ type: 'answer', sdp }), answer);
    } else {
      const offer = unb64(await expect('OFFER'));
      const answer = await browserAnswer(page, offer);
      peer.stdin.write('ANSWER ' + b64(answer) + '\n');
    }

    try {
      await page.waitForFunction(() => window.done(), null, { timeout: 30000 });
    } catch (e) {
      const st = await page.evaluate(() => JSON.stringify({ state: window.state, log: window.log }));
      throw new Error('page checks incomplete: ' + st);
    }
    peer.stdin.write('DONE\n');
    const result = await expect('RESULT');
    if (result !== 'ok') throw new Error('peer: ' + result);
    console.log(mode + ': ok');
  } finally {
    if (context) await context.close().catch(() => {});
    fs.rmSync(profile, { recursive: true, force: true });
    peer.kill();
  }
}

const guard = setTimeout(() => {
  console.error('interop: time-out');
  process.exit(1);
}, 90000);
main().then(
  () => {
    clearTimeout(guard);
    process.exit(0);
  },
  (e) => {
    console.error('interop: ' + (e && e.stack ? e.stack : e));
    process.exit(1);
  },
);
