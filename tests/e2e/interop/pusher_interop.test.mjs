// The real Pusher-protocol client (pusher-js) and server SDK (pusher) against
// the test realtime server and the demo backend's channel authorisation.
// Run by ctest with TOLVAN_INTEROP_SERVER (the server program) and
// TOLVAN_FRONTEND_DIR (whose node_modules hold both packages).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { createRequire } from 'node:module';
import { once } from 'node:events';
import path from 'node:path';
import readline from 'node:readline';

const serverProgram = process.env.TOLVAN_INTEROP_SERVER;
const frontendDir = process.env.TOLVAN_FRONTEND_DIR;
assert.ok(serverProgram && frontendDir, 'TOLVAN_INTEROP_SERVER and TOLVAN_FRONTEND_DIR must be set');
const require = createRequire(path.join(frontendDir, 'package.json'));
const PusherClient = require('pusher-js');
const PusherServer = require('pusher');

async function startServer(args = []) {
  const child = spawn(serverProgram, args, { stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = readline.createInterface({ input: child.stdout });
  const [first] = await once(lines, 'line');
  const info = JSON.parse(first);
  info.stop = async () => {
    child.stdin.end();
    if (child.exitCode === null) await once(child, 'exit');
  };
  return info;
}

async function get(info, route) {
  const res = await fetch(info.api + route);
  return res.json();
}

async function push(info, event, channel, data) {
  const res = await fetch(info.api + '/interop/push', {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ event, channel, data: JSON.stringify(data) }),
  });
  assert.equal(res.status, 200);
}

function client(info, key = info.key) {
  return new PusherClient(key, {
    cluster: 'mt1',
    wsHost: '127.0.0.1',
    wsPort: info.ws_port,
    forceTLS: false,
    enabledTransports: ['ws'],
    // A ping after 300 ms without a frame, so the test sees several.
    activityTimeout: 300,
    pongTimeout: 2000,
    channelAuthorization: {
      endpoint: info.api + '/api/v1/broadcasting/auth',
      transport: 'ajax',
      headers: { Authorization: 'Bearer ' + info.token },
    },
  });
}

// Resolves with the first call of `bind(callback)`, or fails after `ms`.
function first(bind, what, ms = 10000) {
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('timed out waiting for ' + what)), ms);
    bind((value) => {
      clearTimeout(timer);
      resolve(value);
    });
  });
}

async function waitFor(check, what, ms = 10000) {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    if (await check()) return;
    await new Promise((r) => setTimeout(r, 50));
  }
  assert.fail('timed out waiting for ' + what);
}

function countFrames(frames, event) {
  return frames.filter((f) => JSON.parse(f.text).event === event).length;
}

test('pusher-js subscribes public and private channels, pings and receives an event', async () => {
  const info = await startServer();
  const pusher = client(info);
  const states = [];
  pusher.connection.bind('state_change', (s) => states.push(s.current));
  try {
    await first((cb) => pusher.connection.bind('connected', cb), 'connected');
    const socketId = pusher.connection.socket_id;
    assert.match(socketId, /^\d+\.\d+$/);
    const upgrades = await get(info, '/interop/upgrades');
    assert.equal(upgrades[0].origin, '', 'pusher-js in Node sends no Origin and is accepted');
    assert.equal(upgrades[0].refused, 0);

    const announcements = pusher.subscribe('launcher.announcements');
    const own = pusher.subscribe(info.user_channel);
    await first((cb) => announcements.bind('pusher:subscription_succeeded', cb), 'public subscription');
    await first((cb) => own.bind('pusher:subscription_succeeded', cb), 'private subscription');

    const received = first((cb) => own.bind('friend.online', cb), 'friend.online');
    await push(info, 'friend.online', info.user_channel, { id: 'usr_2', name: 'Odile' });
    assert.deepEqual(await received, { id: 'usr_2', name: 'Odile' });

    // Pongs come with object-form data: pusher-js keeps the connection.
    await waitFor(async () => countFrames(await get(info, '/interop/frames'), 'pusher:ping') >= 3, 'three pings');
    assert.equal(pusher.connection.state, 'connected');
    assert.equal(pusher.connection.socket_id, socketId);
    // The state list is bound after the constructor began connecting.
    assert.deepEqual(states.filter((s) => s !== 'connecting'), ['connected']);
  } finally {
    pusher.disconnect();
    await info.stop();
  }
});

test('pusher-js reconnects at once after a 4200 close and subscribes again', async () => {
  const info = await startServer(['--close-4200-every', '2']);
  const pusher = client(info);
  let connected = 0;
  pusher.connection.bind('connected', () => ++connected);
  try {
    const own = pusher.subscribe(info.user_channel);
    await first((cb) => own.bind('pusher:subscription_succeeded', cb), 'private subscription');
    await waitFor(() => connected >= 2, 'a second connection');
    await waitFor(async () => {
      const frames = await get(info, '/interop/frames');
      return frames.some((f) => f.connection === 2 && JSON.parse(f.text).event === 'pusher:subscribe');
    }, 'the subscription on the second connection');
  } finally {
    pusher.disconnect();
    await info.stop();
  }
});

test('pusher-js is refused an unknown app key with 4001', async () => {
  const info = await startServer();
  const pusher = client(info, 'not-this-app');
  const errors = [];
  const states = [];
  pusher.connection.bind('error', (e) => errors.push(e));
  pusher.connection.bind('state_change', (s) => states.push(s.current));
  try {
    // pusher-js reports the handshake's pusher:error inside a WebSocketError.
    const refusal = () => errors.map((e) => (e.type === 'PusherError' ? e.data : e.error && e.error.data)).find((d) => d && d.code === 4001);
    await waitFor(() => refusal() !== undefined, 'error 4001');
    assert.match(refusal().message, /not-this-app/);
    // 4001 is "do not reconnect with the same settings": pusher-js stays disconnected.
    await new Promise((r) => setTimeout(r, 1000));
    assert.deepEqual(states.filter((s) => s !== 'connecting'), ['disconnected']);
    assert.equal((await get(info, '/interop/upgrades')).length, 1);
  } finally {
    pusher.disconnect();
    await info.stop();
  }
});

test('the pusher SDK signs channels as the demo backend does and refuses the same socket ids', async () => {
  const info = await startServer();
  const sdk = new PusherServer({ appId: '1', key: info.key, secret: info.secret, cluster: 'mt1', useTLS: false });
  const authorise = (socketId) =>
    fetch(info.api + '/api/v1/broadcasting/auth', {
      method: 'POST',
      headers: {
        Authorization: 'Bearer ' + info.token,
        'Content-Type': 'application/x-www-form-urlencoded',
      },
      body: new URLSearchParams({ socket_id: socketId, channel_name: info.user_channel }).toString(),
    });
  try {
    for (const socketId of ['1234.5678', '100001.700007', '0.0']) {
      const res = await authorise(socketId);
      assert.equal(res.status, 200, socketId);
      assert.deepEqual(await res.json(), sdk.authorizeChannel(socketId, info.user_channel), socketId);
    }
    for (const socketId of ['abc', '1234', '1234.', '.5678', '12.34.56', '1234.5678:x', ' 1234.5678', '1234.5678\n']) {
      assert.throws(() => sdk.authorizeChannel(socketId, info.user_channel), /socket.?id/i, socketId);
      assert.equal((await authorise(socketId)).status, 422, socketId);
    }
  } finally {
    await info.stop();
  }
});
