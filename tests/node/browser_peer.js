// What the browser interop tests share: headless chromium and one of our C++ peer programs on
// loopback, the offer and answer carried between them, the peer's answers read line by line, and
// everything stopped at the end.
//
//   run({ name, argv, pageSetup, browserOffer, browserAnswer, chromiumArgs, timeoutMs, check })
//
// argv: node's arguments after the script, "<peer program> browser-offers|peer-offers". pageSetup
// runs in the page first (it must make window.pc); browserOffer(page) and browserAnswer(page, offer)
// return the browser's SDP. check(page, peer, mode) then does the test's own checks, with peer.send(line)
// and peer.expect(prefix) (the rest of the next line, which must start with the prefix, or an error).
// The process ends with 0 when check resolved, 1 when anything failed or timeoutMs passed.
'use strict';
const path = require('path');
const fs = require('fs');
const os = require('os');
const readline = require('readline');
const { spawn } = require('child_process');
const { chromium } = require(path.join(__dirname, 'node_modules', 'playwright-core'));

const b64 = (s) => Buffer.from(s, 'utf8').toString('base64');
const unb64 = (s) => Buffer.from(s, 'base64').toString('utf8');

// In the page: resolves once ICE gathering is complete (or after 5 s with what there is).
function defineGathered() {
  window.gathered = (pc) =>
    new Promise((resolve) => {
      if (pc.iceGatheringState === 'complete') return resolve();
      pc.addEventListener('icegatheringstatechange', () => {
        if (pc.iceGatheringState === 'complete') resolve();
      });
      setTimeout(resolve, 5000);
    });
}

async function session(o, peerExe, mode) {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'tav-chromium-'));
  let context;
  const proc = spawn(peerExe, [mode === 'browser-offers' ? 'answer' : 'offer'], {
    stdio: ['pipe', 'pipe', 'inherit'],
  });
  const lines = readline.createInterface({ input: proc.stdout });
  const waiting = [];
  const queued = [];
  lines.on('line', (l) => (waiting.length ? waiting.shift()(l) : queued.push(l)));
  const nextLine = () =>
    new Promise((resolve, reject) => {
      if (queued.length) return resolve(queued.shift());
      waiting.push(resolve);
      proc.once('exit', (code) => reject(new Error('peer exited with ' + code)));
    });
  const peer = {
    send: (line) => proc.stdin.write(line + '\n'),
    expect: async (prefix) => {
      const l = await nextLine();
      if (!l.startsWith(prefix + ' ')) throw new Error('peer said: ' + l);
      return l.slice(prefix.length + 1);
    },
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
        ...(o.chromiumArgs || []),
      ],
    });
    const page = await context.newPage();
    await page.setContent('<!doctype html><title>' + o.name + '</title><body></body>');
    await page.evaluate(defineGathered);
    await page.evaluate(o.pageSetup);
    if (mode === 'browser-offers') {
      const offer = await o.browserOffer(page);
      peer.send('OFFER ' + b64(offer));
      const answer = unb64(await peer.expect('ANSWER'));
      await page.evaluate((sdp) => window.pc.setRemoteDescription({ type: 'answer', sdp }), answer);
    } else {
      const offer = unb64(await peer.expect('OFFER'));
      peer.send('ANSWER ' + b64(await o.browserAnswer(page, offer)));
    }
    await o.check(page, peer, mode);
  } finally {
    if (context) await context.close().catch(() => {});
    fs.rmSync(profile, { recursive: true, force: true });
    proc.kill();
  }
}

exports.run = (o) => {
  const [peerExe, mode] = o.argv;
  if (!peerExe || !['browser-offers', 'peer-offers'].includes(mode)) {
    console.error('usage: ' + o.name + '.js <peer> browser-offers|peer-offers');
    process.exit(2);
  }
  const guard = setTimeout(() => {
    console.error(o.name + ': time-out');
    process.exit(1);
  }, o.timeoutMs);
  session(o, peerExe, mode).then(
    () => {
      clearTimeout(guard);
      process.exit(0);
    },
    (e) => {
      console.error(o.name + ': ' + (e && e.stack ? e.stack : e));
      process.exit(1);
    },
  );
};
