// Interop of our WebRTC stack with headless chromium over loopback.
//
//   node interop.js <rtc_browser_peer> browser-offers|peer-offers
//
// Starts chromium and the C++ peer, carries the offer and the answer between them, then waits until
// on both "meta" and "clip" the page received the peer's greeting and 100,000-byte pattern and got
// back the echo of its own text and 70,000-byte binary message. The peer then reports what it saw.
'use strict';
const path = require('path');
const { run } = require(path.join(__dirname, '..', '..', 'node', 'browser_peer.js'));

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

run({
  name: 'interop',
  argv: process.argv.slice(2),
  pageSetup,
  browserOffer,
  browserAnswer,
  timeoutMs: 90000,
  check: async (page, peer, mode) => {
    try {
      await page.waitForFunction(() => window.done(), null, { timeout: 30000 });
    } catch (e) {
      const st = await page.evaluate(() => JSON.stringify({ state: window.state, log: window.log }));
      throw new Error('page checks incomplete: ' + st);
    }
    peer.send('DONE');
    const result = await peer.expect('RESULT');
    if (result !== 'ok') throw new Error('peer: ' + result);
    console.log(mode + ': ok');
  },
});
