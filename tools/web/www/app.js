'use strict';
// The robot console: one WebSocket to tovak_web, requests as JSON, video as
// binary H.264 access units decoded with WebCodecs.

const $ = (sel, root = document) => root.querySelector(sel);
function el(tag, attrs = {}, ...children) {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs)) {
    if (k === 'class') e.className = v;
    else if (k.startsWith('on')) e.addEventListener(k.slice(2), v);
    else e.setAttribute(k, v);
  }
  for (const c of children) e.append(c);
  return e;
}

// The user's role on the robot, told by the console after the hello. An
// observer's controls are disabled (the robot refuses their calls anyway).
let role = null;
function control(e) {
  e.dataset.control = '1';
  if (role === 'observe') { e.disabled = true; e.title = 'your token may only observe'; }
  return e;
}

// ---- the link ------------------------------------------------------------
let ws = null;
let nextId = 1;
const pending = new Map();
const linkListeners = [];

function call(name, args = {}, lane = 'control') {
  return new Promise((resolve) => {
    if (!ws || ws.readyState !== WebSocket.OPEN) { resolve({ ok: false, error: 'console not connected' }); return; }
    const id = nextId++;
    pending.set(id, resolve);
    ws.send(JSON.stringify(Object.assign({ id, call: name, lane }, args)));
  });
}
// Stop all and the emergency stop have a lane of their own in the console.
const stopCall = (name, args) => call(name, args, 'stop');
const poll = (name, args) => call(name, args, 'poll');

// A button whose failure text shows right next to it. isControl: it needs
// the control role (everything but the stops and local actions).
function action(label, fn, cls = '', isControl = true) {
  const err = el('span', { class: 'err' });
  const b = el('button', { class: cls }, label);
  if (isControl) control(b);
  b.addEventListener('click', async () => {
    err.dataset.state = 'busy';
    const r = await fn();
    err.textContent = r && !r.ok ? r.error : '';
    err.dataset.state = r && !r.ok ? 'error' : 'ok';
  });
  const wrap = el('span', { class: 'ctl' }, b, err);
  wrap.button = b; wrap.err = err;
  return wrap;
}
function showResult(errEl, r) {
  errEl.textContent = r.ok ? '' : r.error;
  errEl.dataset.state = r.ok ? 'ok' : 'error';
  return r;
}

// The token stays with this tab only and travels on the socket, never in a URL.
const TOKEN_KEY = 'tovak.token';
let loggingIn = false;

function showLogin(message) {
  $('#login').hidden = false;
  $('#login-err').textContent = message || '';
  $('#login-token').focus();
}
$('#login').addEventListener('submit', (e) => {
  e.preventDefault();
  sessionStorage.setItem(TOKEN_KEY, $('#login-token').value.trim());
  $('#login-token').value = '';
  $('#login').hidden = true;
  connect();
});
$('#logout').addEventListener('click', () => { sessionStorage.removeItem(TOKEN_KEY); location.reload(); });

function connect() {
  ws = new WebSocket(`${location.protocol === 'https:' ? 'wss' : 'ws'}://${location.host}/ws`);
  ws.binaryType = 'arraybuffer';
  ws.onopen = async () => {
    $('#link-state').textContent = 'connected';
    loggingIn = true;
    const r = await call('hello', { token: sessionStorage.getItem(TOKEN_KEY) || '' });
    loggingIn = false;
    if (r.login) {
      // No token, or one the robot does not know: ask for (another) one.
      sessionStorage.removeItem(TOKEN_KEY);
      ws.onclose = null;
      ws.close();
      $('#link-state').textContent = 'log in';
      showLogin(r.error);
      return;
    }
    if (!r.ok) { $('#link-state').textContent = r.error; return; }
    role = r.role;
    document.body.dataset.role = role;
    $('#role').textContent = role === 'observe' ? 'observer (controls disabled)' : '';
    $('#logout').hidden = !sessionStorage.getItem(TOKEN_KEY);
    start();
  };
  ws.onclose = (e) => {
    // The console's reason (too many pages, no login in time, ...) when it gave one.
    $('#link-state').textContent = `disconnected${e.reason ? ': ' + e.reason : ''} (reload to reconnect)`;
    for (const r of pending.values()) r({ ok: false, error: 'console disconnected' });
    pending.clear();
    for (const f of linkListeners) f();
  };
  ws.onmessage = (m) => {
    if (typeof m.data !== 'string') { onFrame(new Uint8Array(m.data)); return; }
    const msg = JSON.parse(m.data);
    if (msg.re !== undefined) {
      const r = pending.get(msg.re);
      pending.delete(msg.re);
      if (r) r(msg);
    } else if (msg.ev === 'tactile') {
      const h = hands.get(msg.device);
      if (h) h.tactile(msg.parts);
    } else if (msg.ev === 'stream_end') {
      const c = cameras.get(msg.device);
      if (c) c.ended(msg.stream, msg.error);
      const h = hands.get(msg.device);
      if (h && msg.stream === 'tactile') h.err.textContent = msg.error || 'tactile stream ended';
    }
  };
}

// ---- system --------------------------------------------------------------
const fmt = (v, d = 1) => Number(v).toFixed(d);
function kv(table, rows) {
  table.replaceChildren(...rows.map(([k, v]) => el('tr', {}, el('td', {}, k), el('td', {}, String(v)))));
}
async function refreshStatus() {
  const r = await poll('system.status');
  if (!r.ok) { $('#sys-err').textContent = r.error; return null; }
  $('#sys-err').textContent = '';
  kv($('#sys-status'), [
    ['CPU', fmt(r.cpu) + ' %'],
    ['memory', `${fmt(r.mem_used_mb, 0)} / ${fmt(r.mem_total_mb, 0)} MB`],
    ['disk', `${fmt(r.disk_used_gb)} / ${fmt(r.disk_total_gb)} GB`],
  ]);
  return r;
}

// ---- cameras -------------------------------------------------------------
const cameras = new Map();
// 256-entry false-colour table for depth (blue near, red far, black = none).
const depthLut = (() => {
  const lut = new Uint8ClampedArray(256 * 3);
  for (let i = 1; i < 256; i++) {
    const t = i / 255;
    lut[i * 3] = 255 * Math.min(1, Math.max(0, 1.5 - Math.abs(4 * t - 3)));
    lut[i * 3 + 1] = 255 * Math.min(1, Math.max(0, 1.5 - Math.abs(4 * t - 2)));
    lut[i * 3 + 2] = 255 * Math.min(1, Math.max(0, 1.5 - Math.abs(4 * t - 1)));
  }
  return lut;
})();

// The codec string from the first SPS of an Annex-B access unit.
function codecOf(data) {
  for (let i = 0; i + 7 < data.length; i++) {
    if (data[i] === 0 && data[i + 1] === 0 && data[i + 2] === 1 && (data[i + 3] & 0x1f) === 7) {
      const h = (b) => b.toString(16).padStart(2, '0');
      return 'avc1.' + h(data[i + 4]) + h(data[i + 5]) + h(data[i + 6]);
    }
  }
  return null;
}

class VideoView {
  constructor(canvas, falseColour) {
    this.canvas = canvas; this.falseColour = falseColour;
    this.ctx = canvas.getContext('2d', { willReadFrequently: falseColour });
    this.decoder = null; this.frames = 0; this.ts = 0; this.waitKey = false;
  }
  feed(key, data) {
    if (!this.decoder || this.decoder.state === 'closed') {
      if (!key) return;  // wait for the next key frame
      const codec = codecOf(data);
      if (!codec) return;
      this.decoder = new VideoDecoder({
        output: (f) => this.draw(f),
        error: (e) => { this.onError && this.onError(String(e)); },
      });
      this.decoder.configure({ codec, optimizeForLatency: true });
    }
    // Falling behind: skip to the next key frame (a dropped delta frame would
    // smear every frame after it).
    if (this.decoder.decodeQueueSize > 30) this.waitKey = true;
    if (this.waitKey && !key) return;
    this.waitKey = false;
    this.decoder.decode(new EncodedVideoChunk({ type: key ? 'key' : 'delta', timestamp: this.ts, data }));
    this.ts += 33333;
  }
  draw(frame) {
    const w = frame.displayWidth, h = frame.displayHeight;
    if (this.canvas.width !== w || this.canvas.height !== h) { this.canvas.width = w; this.canvas.height = h; }
    this.ctx.drawImage(frame, 0, 0, w, h);
    frame.close();
    if (this.falseColour) {
      // The depth stream's luma is depth/32 mm; colour it by that value.
      const img = this.ctx.getImageData(0, 0, w, h);
      const p = img.data;
      for (let i = 0; i < p.length; i += 4) {
        const y = p[i] < 20 ? 0 : p[i];
        p[i] = depthLut[y * 3]; p[i + 1] = depthLut[y * 3 + 1]; p[i + 2] = depthLut[y * 3 + 2];
      }
      this.ctx.putImageData(img, 0, 0);
    }
    this.frames++;
    this.canvas.dataset.frames = this.frames;
  }
  reset() { if (this.decoder && this.decoder.state !== 'closed') this.decoder.close(); this.decoder = null; }
}

function addCamera(id) {
  const rgbCanvas = el('canvas', { id: `cam-${id}-rgb`, width: 640, height: 480 });
  const depthCanvas = el('canvas', { id: `cam-${id}-depth`, width: 640, height: 480 });
  const info = el('span', { class: 'muted', id: `cam-${id}-info` }, 'stopped');
  const note = el('span', { class: 'muted' });
  const err = el('span', { class: 'err', id: `cam-${id}-err` });
  const rgb = new VideoView(rgbCanvas, false), depth = new VideoView(depthCanvas, true);
  rgb.onError = depth.onError = (e) => { err.textContent = e; };
  const cam = { rgb, depth, err };
  const watch = async () => {
    // Already watching (the camera was started again) is as good as a new stream.
    const r = await call('watch', { stream: 'rgb', device: id });
    showResult(err, r.already ? { ok: true } : r);
    if ((r.ok || r.already) && depthCanvas.style.display !== 'none') call('watch', { stream: 'depth', device: id });
  };
  // A colour-only camera's depth stream carries empty depth frames.
  let emptyDepth = 0;
  cam.noDepth = () => {
    if (++emptyDepth < 5 || depth.frames > 0 || depthCanvas.style.display === 'none') return;
    depthCanvas.style.display = 'none';
    note.textContent = 'colour only';
    call('unwatch', { stream: 'depth', device: id });
  };
  cam.ended = (stream, error) => {
    const view = stream === 'depth' ? depth : rgb;
    view.reset();
    if (stream === 'depth' && /depth/.test(error || '')) {
      depthCanvas.style.display = 'none';  // a colour-only camera
      note.textContent = 'colour only';
    } else if (error) {
      err.textContent = error;
    }
  };
  const start = action('Start', async () => {
    const r = await call('camera.start', { device: id });
    if (r.ok) await watch();
    return r;
  });
  const stop = action('Stop', async () => {
    const r = await call('camera.stop', { device: id });
    rgb.reset(); depth.reset();
    return r;
  });
  const snap = action('Snapshot', async () => {
    if (!rgb.frames) return { ok: false, error: 'no picture yet: start the camera' };
    const blob = await new Promise((res) => rgbCanvas.toBlob(res, 'image/png'));
    const a = el('a', { href: URL.createObjectURL(blob), download: `${id}-${Date.now()}.png` });
    a.click();
    setTimeout(() => URL.revokeObjectURL(a.href), 1000);
    return { ok: true };
  }, '', false);
  $('#cameras').append(el('div', { class: 'dev', id: `cam-${id}` },
    el('div', { class: 'title' }, id, ' ', note),
    el('div', {}, start, stop, snap, info, ' ', err),
    el('div', { class: 'video' }, rgbCanvas, depthCanvas)));
  cameras.set(id, cam);
  // A camera that is already running plays at once.
  call('camera.status', { device: id }).then((r) => { if (r.ok && r.opened) watch(); });
  let last = 0, lastT = performance.now();
  setInterval(async () => {
    const r = await poll('camera.status', { device: id });
    const now = performance.now();
    const fps = (rgb.frames - last) * 1000 / (now - lastT);
    last = rgb.frames; lastT = now;
    if (r.ok) info.textContent = r.opened ? `${r.width}×${r.height} @ ${r.fps} fps, showing ${fmt(fps)} fps` : 'stopped';
  }, 2000);
}

// Binary frame: kind (1 colour, 2 depth), flags, id length (2 bytes,
// big-endian), id, access unit.
function onFrame(buf) {
  if (buf.length < 4) return;
  const n = (buf[2] << 8) | buf[3];
  const id = new TextDecoder().decode(buf.subarray(4, 4 + n));
  const cam = cameras.get(id);
  if (!cam) return;
  const data = buf.subarray(4 + n);
  if (buf[0] === 2 && data.length === 0) { cam.noDepth(); return; }
  (buf[0] === 2 ? cam.depth : cam.rgb).feed((buf[1] & 1) === 1, data);
}

// ---- robot ---------------------------------------------------------------
const SKELETON = [
  ['PELVIS_S', 'WAIST', 'TORSO', 'NECK', 'HEAD', 'HEAD_CAMERA'],
  ['TORSO', 'L_SHOULDER_1', 'L_SHOULDER_2', 'L_UPPER_ARM', 'L_FOREARM', 'L_WRIST_1', 'L_WRIST_3', 'L_HAND'],
  ['TORSO', 'R_SHOULDER_1', 'R_SHOULDER_2', 'R_UPPER_ARM', 'R_FOREARM', 'R_WRIST_1', 'R_WRIST_3', 'R_HAND'],
];
const LINKS = [...new Set(SKELETON.flat())];
const held = new Set();  // jog timers, stopped on release, blur and disconnect

function stopAllJogs() { for (const h of held) h(); held.clear(); }
window.addEventListener('blur', stopAllJogs);
document.addEventListener('visibilitychange', () => { if (document.hidden) stopAllJogs(); });
linkListeners.push(stopAllJogs);

function jogButton(id, joint, dir, err) {
  const b = control(el('button', { id: `jog-${joint}-${dir > 0 ? 'plus' : 'minus'}` }, dir > 0 ? '+' : '−'));
  let timer = null;
  const release = () => {
    if (!timer) return;
    clearInterval(timer); timer = null; b.classList.remove('held'); held.delete(release);
  };
  const send = async () => {
    const r = await call('robot.jog', { device: id, joint, dir, vel: 0.5 });
    // A jog the console dropped as stale is answered; the next one follows in 80 ms.
    if (timer && !r.dropped) err.textContent = r.ok ? '' : r.error;
  };
  b.addEventListener('pointerdown', (e) => {
    e.preventDefault();
    if (timer) return;
    b.classList.add('held'); held.add(release);
    send();
    // Repeated well inside the server's dead-man window; when it stops the joint stops.
    timer = setInterval(send, 80);
  });
  for (const ev of ['pointerup', 'pointerleave', 'pointercancel']) b.addEventListener(ev, release);
  return b;
}

function drawSkeleton(canvas, poses, axis) {
  const g = canvas.getContext('2d');
  const w = canvas.width, h = canvas.height, s = h / 1.1;
  g.clearRect(0, 0, w, h);
  // Front: the robot's left (+y) on the viewer's right; side: forward (+x) to the right.
  const P = (p) => [w / 2 + (axis === 'front' ? p[1] : p[0]) * s, h * 0.72 - p[2] * s];
  g.strokeStyle = '#333b45'; g.beginPath(); g.moveTo(0, P([0, 0, 0])[1]); g.lineTo(w, P([0, 0, 0])[1]); g.stroke();
  g.lineWidth = 4; g.lineCap = 'round';
  SKELETON.forEach((chain, i) => {
    g.strokeStyle = ['#d2a8ff', '#79c0ff', '#ffa657'][i];
    g.beginPath();
    chain.forEach((l, k) => { const q = P(poses[l] || [0, 0, 0]); k ? g.lineTo(...q) : g.moveTo(...q); });
    g.stroke();
  });
  g.fillStyle = '#dde3ea';
  for (const l of LINKS) { const q = P(poses[l] || [0, 0, 0]); g.fillRect(q[0] - 2, q[1] - 2, 4, 4); }
  g.fillStyle = '#8b949e'; g.fillText(axis, 4, 12);
}

function addRobot(id) {
  const err = el('span', { class: 'err', id: `robot-${id}-err` });
  const jogErr = el('span', { class: 'err', id: `robot-${id}-jog-err` });
  const body = el('tbody');
  const table = el('table', { class: 'grid', id: `robot-${id}-joints` },
    el('thead', {}, el('tr', {}, el('th', {}, 'joint'), el('th', {}, 'position °'), el('th', {}, 'velocity °/s'),
      el('th', {}, 'jog'), el('th', {}, 'moveJ to °'))), body);
  const front = el('canvas', { id: `robot-${id}-front`, width: 260, height: 300 });
  const side = el('canvas', { id: `robot-${id}-side`, width: 260, height: 300 });
  const rows = new Map();
  const vel = control(el('input', { type: 'number', value: '1.0', step: '0.1', id: `robot-${id}-vel` }));
  const torqueOn = action('Torque on', () => call('robot.torque', { device: id, on: true }));
  const torqueOff = action('Torque off', () => call('robot.torque', { device: id, on: false }));
  const moveJ = action('moveJ', () => {
    const targets = {};
    for (const [name, r] of rows) if (r.target.value !== '') targets[name] = Number(r.target.value) * Math.PI / 180;
    return call('robot.movej', { device: id, targets, vel: Number(vel.value), acc: 5 });
  });
  moveJ.button.id = `robot-${id}-movej`; moveJ.err.id = `robot-${id}-movej-err`;
  $('#robots').append(el('div', { class: 'dev', id: `robot-${id}` }, el('div', { class: 'title' }, id),
    el('div', {}, torqueOn, torqueOff, moveJ, el('span', { class: 'muted' }, ' rad/s '), vel, ' ', err, ' ', jogErr),
    el('div', { class: 'row' }, table, el('div', { class: 'skeleton' }, front, ' ', side))));
  setInterval(async () => {
    const r = await poll('robot.joints', { device: id });
    if (!r.ok) { err.textContent = r.error; return; }
    for (const j of r.joints) {
      let row = rows.get(j.name);
      if (!row) {
        row = { pos: el('td', { id: `joint-${j.name}-pos` }), vel: el('td'),
                target: control(el('input', { type: 'number', step: '1', id: `joint-${j.name}-target` })) };
        rows.set(j.name, row);
        body.append(el('tr', {}, el('td', {}, j.name), row.pos, row.vel,
          el('td', {}, jogButton(id, j.name, -1, jogErr), jogButton(id, j.name, +1, jogErr)), el('td', {}, row.target)));
      }
      row.pos.textContent = fmt(j.pos * 180 / Math.PI); row.pos.dataset.rad = j.pos;
      row.vel.textContent = fmt(j.vel * 180 / Math.PI); row.vel.dataset.rad = j.vel;
    }
  }, 100);
  setInterval(async () => {
    const r = await poll('robot.poses', { device: id, links: LINKS });
    if (!r.ok) return;
    drawSkeleton(front, r.poses, 'front'); drawSkeleton(side, r.poses, 'side');
    front.dataset.hand = JSON.stringify(r.poses.L_HAND);
  }, 200);
}

// ---- hands ---------------------------------------------------------------
const hands = new Map();
const DOFS = ['little', 'ring', 'middle', 'index', 'thumb bend', 'thumb rotation'];
function heat(v) {  // 0..1000 gf-ish counts → black-red-yellow-white
  const t = Math.min(1, v / 1000);
  return [255 * Math.min(1, t * 3), 255 * Math.min(1, Math.max(0, t * 3 - 1)), 255 * Math.max(0, t * 3 - 2)];
}
function addHand(id) {
  const err = el('span', { class: 'err', id: `hand-${id}-err` });
  const body = el('tbody');
  const cells = DOFS.map((name, dof) => {
    const c = { angle: el('td', { id: `hand-${id}-angle-${dof}` }), force: el('td', { id: `hand-${id}-force-${dof}` }),
                current: el('td') };
    const slider = control(el('input', { type: 'range', min: 0, max: 1000, value: 1000, id: `hand-${id}-slider-${dof}` }));
    const out = el('span', {}, '1000');
    slider.addEventListener('input', () => { out.textContent = slider.value; });
    slider.addEventListener('change', async () => {
      showResult(err, await call('hand.angle', { device: id, dof, value: slider.value / 1000 }));
    });
    body.append(el('tr', {}, el('td', {}, name), el('td', {}, slider, out), c.angle, c.force, c.current));
    return c;
  });
  const tactile = el('div', { class: 'tactile', id: `hand-${id}-tactile` });
  const maps = new Map();
  const hand = { err };
  hand.tactile = (parts) => {
    for (const p of parts) {
      let m = maps.get(p.name);
      if (!m) {
        const cv = el('canvas', { id: `tactile-${id}-${p.name}`, width: p.cols, height: p.rows });
        const cell = p.rows <= 3 ? 8 : 5;
        cv.style.width = `${p.cols * cell}px`; cv.style.height = `${p.rows * cell}px`;
        m = { cv, g: cv.getContext('2d') };
        maps.set(p.name, m);
        tactile.append(el('figure', {}, cv, p.name.replace('_', ' ')));
      }
      const img = m.g.createImageData(p.cols, p.rows);
      let max = 0;
      p.v.forEach((v, i) => {
        const [r, g, b] = heat(v);
        img.data.set([r, g, b, 255], i * 4);
        if (v > max) max = v;
      });
      m.g.putImageData(img, 0, 0);
      m.cv.dataset.max = max;
    }
  };
  hands.set(id, hand);
  $('#hands').append(el('div', { class: 'dev', id: `hand-${id}` }, el('div', { class: 'title' }, id, ' ', err),
    el('div', { class: 'row' },
      el('table', { class: 'grid' }, el('thead', {}, el('tr', {}, el('th', {}, 'DOF'), el('th', {}, 'angle'),
        el('th', {}, 'angle now'), el('th', {}, 'force gf'), el('th', {}, 'current mA'))), body),
      tactile)));
  call('watch', { stream: 'tactile', device: id }).then((r) => showResult(err, r));
  setInterval(async () => {
    const r = await poll('hand.status', { device: id });
    if (!r.ok) return;
    for (const d of r.dofs) {
      const c = cells[d.dof];
      if (!c) continue;
      c.angle.textContent = d.angle; c.force.textContent = d.force; c.current.textContent = d.current;
    }
  }, 100);
}

// ---- head ----------------------------------------------------------------
const FACE = [
  ['eyebrow', ['left_outside_y', 'left_inside_y', 'right_outside_y', 'right_inside_y']],
  ['eyelid', ['left_upper_y', 'left_lower_y', 'right_upper_y', 'right_lower_y']],
  ['eyeball', ['left_x', 'left_y', 'right_x', 'right_y']],
  ['nose', ['left_y', 'right_y']],
  ['mouth', ['upper_lip_y', 'lower_lip_y']],
];
const EXPRESSIONS = ['happy', 'surprise', 'tired', 'angry', 'sadness', 'yawn'];
function addHead(id) {
  const err = el('span', { class: 'err', id: `head-${id}-err` });
  const sliders = [];
  const pose = () => {
    const expr = {};
    for (const s of sliders) (expr[s.group] ||= {})[s.field] = Number(s.input.value);
    return expr;
  };
  const fields = el('div');
  for (const [group, names] of FACE) {
    for (const field of names) {
      const input = control(el('input', { type: 'range', min: -1, max: 1, step: 0.05, value: 0, id: `face-${group}-${field}` }));
      const out = el('span', {}, '0');
      input.addEventListener('input', () => { out.textContent = input.value; });
      input.addEventListener('change', async () => showResult(err, await call('head.set', { device: id, expr: pose() })));
      sliders.push({ group, field, input });
      fields.append(el('label', { class: 'slider' }, `${group}.${field}`, input, out));
    }
  }
  const exprs = EXPRESSIONS.map((name) => {
    const a = action(name, () => call('head.expr', { device: id, name }));
    a.button.id = `expr-${name}`; a.err.id = `expr-${name}-err`;
    return a;
  });
  const speakOn = action('Speak', () => call('head.speak', { device: id, on: true }));
  const speakOff = action('Stop speaking', () => call('head.speak', { device: id, on: false }));
  const estop = action('Emergency stop', () => stopCall('head.estop', { device: id }), 'danger', false);
  const reset = action('Neutral', async () => {
    for (const s of sliders) s.input.value = 0;
    return call('head.set', { device: id, expr: pose() });
  });
  $('#heads').append(el('div', { class: 'dev', id: `head-${id}` }, el('div', { class: 'title' }, id, ' ', err),
    el('div', {}, ...exprs), el('div', {}, speakOn, speakOff, reset, estop), fields));
}

// ---- audio ---------------------------------------------------------------
function addSpeaker(id) {
  const path = control(el('input', { type: 'text', size: 30, id: `speaker-${id}-path`, placeholder: 'file on the robot' }));
  const state = el('span', { class: 'muted', id: `speaker-${id}-state` });
  const vol = control(el('input', { type: 'range', min: 0, max: 100, id: `speaker-${id}-volume` }));
  const volErr = el('span', { class: 'err' });
  vol.addEventListener('change', async () => showResult(volErr, await call('speaker.volume', { device: id, volume: Number(vol.value) })));
  $('#speakers').append(el('div', { class: 'dev', id: `speaker-${id}` }, el('div', { class: 'title' }, `${id} (speaker) `, state),
    el('div', {}, path, action('Play', () => call('speaker.play', { device: id, path: path.value }))),
    el('div', {}, action('Pause', () => call('speaker.pause', { device: id })),
      action('Resume', () => call('speaker.resume', { device: id })),
      action('Stop', () => call('speaker.stop', { device: id }))),
    el('div', {}, 'volume ', vol, volErr)));
  let touched = false;
  vol.addEventListener('input', () => { touched = true; });
  setInterval(async () => {
    const r = await poll('speaker.status', { device: id });
    if (!r.ok) return;
    state.textContent = r.paused ? 'paused' : r.running ? 'playing' : 'idle';
    if (!touched) vol.value = r.volume;
  }, 1000);
}
function addMic(id) {
  const path = control(el('input', { type: 'text', size: 30, id: `mic-${id}-path`, value: '/tmp/tovak_web_recording.wav' }));
  const state = el('span', { class: 'muted', id: `mic-${id}-state` });
  const startRec = action('Record', () => call('mic.start', { device: id, path: path.value }));
  startRec.button.id = `mic-${id}-record`; startRec.err.id = `mic-${id}-record-err`;
  $('#mics').append(el('div', { class: 'dev', id: `mic-${id}` }, el('div', { class: 'title' }, `${id} (microphone) `, state),
    el('div', {}, path, startRec, action('Stop recording', () => call('mic.stop', { device: id })))));
  setInterval(async () => {
    const r = await poll('mic.status', { device: id });
    if (r.ok) state.textContent = r.recording ? 'recording' : 'idle';
  }, 500);
}

// ---- start ---------------------------------------------------------------
async function start() {
  const info = await call('system.info');
  if (info.ok) {
    $('#sys-name').textContent = `${info.name} ${info.version}`;
    kv($('#sys-info'), [['name', info.name], ['version', info.version], ['description', info.description],
      ['OS', info.os], ['kernel', info.kernel], ['architecture', info.arch]]);
  } else {
    $('#sys-err').textContent = info.error;
  }
  const st = await refreshStatus();
  setInterval(refreshStatus, 2000);
  setInterval(() => call('ping', {}, 'poll'), 20000);
  if (!st) return;
  const tbody = $('#devices tbody');
  for (const d of st.devices) {
    let kind = d.kind;
    // The head has no device kind of its own in the list; it answers its own status call.
    if (kind === 'Unknown' && (await call('head.status', { device: d.id })).ok) kind = 'BioHead';
    tbody.append(el('tr', { 'data-device': d.id }, el('td', {}, d.id), el('td', {}, kind)));
    if (kind === 'Camera') addCamera(d.id);
    else if (kind === 'Robot') addRobot(d.id);
    else if (kind === 'DexHand') addHand(d.id);
    else if (kind === 'BioHead') addHead(d.id);
    else if (kind === 'Speaker') addSpeaker(d.id);
    else if (kind === 'Microphone') addMic(d.id);
  }
  document.body.dataset.ready = '1';
}

$('#stop-all').addEventListener('click', async () => {
  stopAllJogs();
  showResult($('#stop-all-err'), await stopCall('system.stopall'));
});
// Leaving the page (also into the back/forward cache) ends its streams on the robot.
window.addEventListener('pagehide', () => { stopAllJogs(); if (ws) ws.close(); });
connect();
