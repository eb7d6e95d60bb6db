// The real Pusher-protocol client (pusher-js) and server SDK (pusher) against
// the test realtime server and the demo backend's channel authorisation.
// Run by ctest with TOLVAN_INTEROP_SERVER (the server program) and
// TOLVAN_FRONTEND_DIR (whose node_modules hold both packages).
//
// Every wait is on the awaited event itself, with no time limit of its own:
// one deadline per test (kDeadline) aborts the test's signal, which ends any
// wait still pending, and the test fails with what it was waiting for. A busy
// machine makes a test slower, never wrong.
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

// A test that has not ended after this long has failed.
const kDeadline = { timeout: 60_000 };

async function startServer(signal, args = []) {
  const child = spawn(serverProgram, args, { stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = readline.createInterface({ input: child.stdout });
  let line;
  try {
    [line] = await once(lines, 'line', { signal });
  } catch (e) {
    child.kill();
    throw e;
  }
  const info = JSON.parse(line);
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

// Rejects when the test's deadline has aborted `signal`.
function aborted(signal, what) {
  return new Promise((_, reject) => {
    const fail = () => reject(new Error('the test deadline passed waiting for ' + what));
    if (signal.aborted) fail();
    else signal.addEventListener('abort', fail, { once: true });
  });
}

// Resolves with the first call of `bind(callback)`.
function first(signal, bind, what) {
  return Promise.race([new Promise((resolve) => bind(resolve)), aborted(signal, what)]);
}

// Resolves once `check()`, a look at the server's record of what it saw,
// holds; it looks again every 50 ms.
async function waitFor(signal, check, what) {
  const stop = aborted(signal, what);
  stop.catch(() => {});
  while (!(await Promise.race([check(), stop]))) await Promise.race([new Promise((r) => setTimeout(r, 50)), stop]);
}

function countFrames(frames, event) {
  return frames.filter((f) => JSON.parse(f.text).event === event).length;
}

test('pusher-js subscribes public and private channels, pings and receives an event', kDeadline, async (t) => {
  const { signal } = t;
  const info = await startServer(signal);
  const pusher = client(info);
  const states = [];
  pusher.connection.bind('state_change', (s) => states.push(s.current));
  try {
    await first(signal, (cb) => pusher.connection.bind('connected', cb), 'connected');
    const socketId = pusher.connection.socket_id;
    assert.match(socketId, /^\d+\.\d+$/);
    const upgrades = await get(info, '/interop/upgrades');
    assert.equal(upgrades[0].origin, '', 'pusher-js in Node sends no Origin and is accepted');
    assert.equal(upgrades[0].refused, 0);

    const announcements = pusher.subscribe('launcher.announcements');
    const own = pusher.subscribe(info.user_channel);
    const subscribed = [
      first(signal, (cb) => announcements.bind('pusher:subscription_succeeded', cb), 'public subscription'),
      first(signal, (cb) => own.bind('pusher:subscription_succeeded', cb), 'private subscription'),
    ];
    await Promise.all(subscribed);

    const received = first(signal, (cb) => own.bind('friend.online', cb), 'friend.online');
    await push(info, 'friend.online', info.user_channel, { id: 'usr_2', name: 'Odile' });
    assert.deepEqual(await received, { id: 'usr_2', name: 'Odile' });

    // Pongs come with object-form data: pusher-js keeps the connection.
    await waitFor(signal, async () => countFrames(await get(info, '/interop/frames'), 'pusher:ping') >= 3, 'three pings');
    assert.equal(pusher.connection.state, 'connected');
    assert.equal(pusher.connection.socket_id, socketId);
    // The state list is bound after the constructor began connecting.
    assert.deepEqual(states.filter((s) => s !== 'connecting'), ['connected']);
  } finally {
    pusher.disconnect();
    await info.stop();
  }
});

test('pusher-js reconnects at once after a 4200 close and subscribes again', kDeadline, async (t) => {
  const { signal } = t;
  const info = await startServer(signal, ['--close-4200-every', '2']);
  const pusher = client(info);
  let connected = 0;
  const second = first(signal, (cb) => pusher.connection.bind('connected', () => ++connected === 2 && cb()),
    'a second connection');
  try {
    const own = pusher.subscribe(info.user_channel);
    await first(signal, (cb) => own.bind('pusher:subscription_succeeded', cb), 'private subscription');
    await second;
    await waitFor(signal, async () => {
      const frames = await get(info, '/interop/frames');
      return frames.some((f) => f.connection === 2 && JSON.parse(f.text).event === 'pusher:subscribe');
    }, 'the subscription on the second connection');
  } finally {
    pusher.disconnect();
    await info.stop();
  }
});

test('pusher-js is refused an unknown app key with 4001', kDeadline, async (t) => {
  const { signal } = t;
  const info = await startServer(signal);
  const pusher = client(info, 'not-this-app');
  const states = [];
  pusher.connection.bind('state_change', (s) => states.push(s.current));
  // pusher-js reports the handshake's pusher:error inside a WebSocketError.
  const refusal = (e) => (e.type === 'PusherError' ? e.data : e.error && e.error.data);
  const refused = first(signal, (cb) => pusher.connection.bind('error', (e) => refusal(e)?.code === 4001 && cb(refusal(e))),
    'error 4001');
  const disconnected = first(signal, (cb) => pusher.connection.bind('disconnected', cb), 'the disconnected state');
  try {
    assert.match((await refused).message, /not-this-app/);
    // 4001 is "do not reconnect with the same settings": pusher-js ends in
    // the disconnected state with nothing left that would connect again (it
    // schedules every new attempt as its retry timer or its connection runner).
    await disconnected;
    assert.deepEqual(states.filter((s) => s !== 'connecting'), ['disconnected']);
    assert.equal(pusher.connection.retryTimer ?? null, null);
    assert.equal(pusher.connection.runner ?? null, null);
    assert.equal((await get(info, '/interop/upgrades')).length, 1);
  } finally {
    pusher.disconnect();
    await info.stop();
  }
});

test('the pusher SDK signs channels as the demo backend does and refuses the same socket ids', kDeadline, async (t) => {
  const info = await startServer(t.signal);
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
