// Media interop of our WebRTC stack with headless chromium over loopback.
//
//   node media.js <rtc_media_peer> browser-offers|peer-offers
//
// The page sends a canvas animation (H.264) and a tone (Opus) and receives ours; "meta" and "clip"
// are negotiated alongside. The test passes when chromium decoded our video frames and every Opus
// packet the peer sent arrived and was decoded to sound (energy above zero), chromium sent H.264,
// the peer decoded the video and every Opus packet chromium sent, and chromium answered the peer's
// PLI with a keyframe.
'use strict';
const path = require('path');
const { run } = require(path.join(__dirname, '..', '..', 'node', 'browser_peer.js'));

// Runs in the page: the local tracks, the connection and the statistics.
function pageSetup() {
  const canvas = document.createElement('canvas');
  canvas.width = 320;
  canvas.height = 240;
  document.body.appendChild(canvas);
  const g = canvas.getContext('2d');
  let n = 0;
  setInterval(() => {
    n++;
    g.fillStyle = '#203040';
    g.fillRect(0, 0, 320, 240);
    g.fillStyle = '#e0c020';
    g.fillRect((n * 4) % 280, 100, 40, 40);
  }, 33);
  window.videoTrack = canvas.captureStream(30).getVideoTracks()[0];
  const ac = new AudioContext();
  const osc = ac.createOscillator();
  const dest = ac.createMediaStreamDestination();
  osc.connect(dest);
  osc.start();
  window.audioTrack = dest.stream.getAudioTracks()[0];
  window.stream = new MediaStream([window.videoTrack, window.audioTrack]);
  window.channels = {};
  window.log = [];
  window.pc = new RTCPeerConnection();
  window.pc.oniceconnectionstatechange = () => window.log.push('ice ' + window.pc.iceConnectionState);
  window.pc.ondatachannel = (ev) => (window.channels[ev.channel.label] = ev.channel);
  // Remote tracks are played into elements so that the browser keeps decoding them; sound unmuted,
  // since a muted element's sound counts as silence in the statistics.
  window.pc.ontrack = (ev) => {
    const el = document.createElement(ev.track.kind);
    el.autoplay = true;
    el.muted = ev.track.kind === 'video';
    el.srcObject = new MediaStream([ev.track]);
    document.body.appendChild(el);
  };
  window.media = async () => {
    const r = { framesDecoded: 0, samples: 0, concealed: 0, energy: 0, sentH264: false, channels: 0 };
    // What arrived of our sound and what became of it.
    r.audio = { packets: 0, lost: 0, discarded: 0, decoded: 0 };
    const stats = await window.pc.getStats();
    const codecs = {};
    stats.forEach((s) => {
      if (s.type === 'codec') codecs[s.id] = s.mimeType;
    });
    stats.forEach((s) => {
      if (s.type === 'inbound-rtp' && s.kind === 'video') r.framesDecoded = s.framesDecoded || 0;
      if (s.type === 'inbound-rtp' && s.kind === 'audio') {
        r.samples = s.totalSamplesReceived || 0;
        r.concealed = s.concealedSamples || 0;
        r.energy = s.totalAudioEnergy || 0;
        r.audio = {
          packets: s.packetsReceived || 0,
          lost: s.packetsLost || 0,
          discarded: s.packetsDiscarded || 0,
          decoded: s.jitterBufferEmittedCount || 0, // samples per channel taken out of arrived packets
        };
      }
      if (s.type === 'outbound-rtp' && s.kind === 'video' && (s.packetsSent || 0) > 0)
        r.sentH264 = codecs[s.codecId] === 'video/H264';
    });
    r.channels = ['meta', 'clip'].filter((l) => window.channels[l] && window.channels[l].readyState === 'open').length;
    return r;
  };
}

async function browserOffer(page) {
  return page.evaluate(async () => {
    const pc = window.pc;
    pc.addTransceiver(window.videoTrack, { direction: 'sendrecv', streams: [window.stream] });
    pc.addTransceiver(window.audioTrack, { direction: 'sendrecv', streams: [window.stream] });
    window.channels.meta = pc.createDataChannel('meta');
    window.channels.clip = pc.createDataChannel('clip');
    await pc.setLocalDescription();
    await window.gathered(pc);
    return pc.localDescription.sdp;
  });
}

async function browserAnswer(page, offer) {
  return page.evaluate(async (sdp) => {
    const pc = window.pc;
    await pc.setRemoteDescription({ type: 'offer', sdp });
    for (const t of pc.getTransceivers()) {
      const kind = t.receiver.track.kind;
      await t.sender.replaceTrack(kind === 'video' ? window.videoTrack : window.audioTrack);
      t.sender.setStreams(window.stream);
      t.direction = 'sendrecv';
    }
    await pc.setLocalDescription();
    await window.gathered(pc);
    return pc.localDescription.sdp;
  }, offer);
}

run({
  name: 'media',
  argv: process.argv.slice(2),
  pageSetup,
  browserOffer,
  browserAnswer,
  chromiumArgs: ['--autoplay-policy=no-user-gesture-required'],
  timeoutMs: 100000,
  check: async (page, peer, mode) => {
    const deadline = Date.now() + 40000;
    let m;
    for (;;) {
      m = await page.evaluate(() => window.media());
      if (m.framesDecoded >= 10 && m.samples > 0 && m.sentH264 && m.channels === 2) break;
      if (Date.now() > deadline) {
        const log = await page.evaluate(() => window.log);
        throw new Error('browser side incomplete: ' + JSON.stringify({ media: m, log }));
      }
      await new Promise((r) => setTimeout(r, 250));
    }
    // The peer says "RESULT ok" once it has all it checks (its PLI, sent a second after the browser's
    // first keyframe, answered among them); if that does not come in time it is asked for its reason.
    const asked = setTimeout(() => peer.send('DONE'), 40000);
    const result = await peer.expect('RESULT');
    clearTimeout(asked);
    if (result !== 'ok') throw new Error('peer: ' + result);

    // Our sound played in the browser as sound: over at least a second of it since the first look,
    // with some energy. How much of it was concealed depends on how punctually a loaded machine lets
    // the peer send; what must not happen is sound that never arrives or is not decoded, which the
    // accounting below finds.
    let a;
    for (const until = Date.now() + 20000; ; ) {
      a = await page.evaluate(() => window.media());
      if (a.samples - m.samples >= 48000) break;
      if (Date.now() > until) throw new Error('browser audio stalled: ' + JSON.stringify({ before: m, after: a }));
      await new Promise((r) => setTimeout(r, 250));
    }
    const concealed = (a.concealed - m.concealed) / (a.samples - m.samples);
    if (!(concealed < 0.5) || !(a.energy - m.energy > 0))
      throw new Error('browser audio not decoded: ' + JSON.stringify({ concealed, before: m, after: a }));

    // Every packet of our sound arrived and all of it was decoded: once the peer stops sending and
    // the browser's jitter buffer has run empty, the packets received are the packets sent, and the
    // samples taken out of them are 960 per packet (20 ms at 48 kHz) for each one not discarded as
    // too late. The few discarded ones are the load's; more than that is sound lost.
    peer.send('QUIET');
    const sent = Number(await peer.expect('QUIET'));
    let settled;
    for (const until = Date.now() + 20000; ; ) {
      settled = (await page.evaluate(() => window.media())).audio;
      const kept = settled.packets - settled.discarded;
      if (settled.packets >= sent && settled.decoded === kept * 960) break;
      if (Date.now() > until)
        throw new Error('our sound did not all arrive and decode: ' + JSON.stringify({ sent, settled }));
      await new Promise((r) => setTimeout(r, 100));
    }
    if (settled.packets !== sent || settled.lost !== 0 || settled.discarded * 50 > sent)
      throw new Error('our sound did not all arrive and decode: ' + JSON.stringify({ sent, settled }));
    console.log(mode + ': ok ' + JSON.stringify({ before: m, after: a, concealed, sent, settled }));
  },
});
