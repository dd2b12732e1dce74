// UpdateModel and PageTextModel under node: the page interface the update
// page needs, the check's answer and time-out, the download's progress, and
// the texts shared by the pages.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const model = require('../../src/renderer/update-model.js');
const text = require('../../src/renderer/page-text-model.js');

const fn = () => {};
const fullBridge = () => ({
  invoke: fn,
  listen: fn,
  currentWindow: { close: fn },
  process: { relaunch: fn },
  app: { getVersion: fn },
});

test('the first missing part of the page interface is named', () => {
  const without = (change) => {
    const bridge = fullBridge();
    change(bridge);
    return bridge;
  };
  const cases = [
    [fullBridge(), null],
    [without((b) => delete b.invoke), 'commands'],
    [without((b) => delete b.listen), 'events'],
    [without((b) => { b.currentWindow = {}; }), 'window'],
    [without((b) => delete b.process), 'process'],
    [without((b) => { b.app = { getVersion: '2.6.3' }; }), 'application'],
    [without((b) => { delete b.app; delete b.listen; }), 'events'],
    [null, 'commands'],
  ];
  for (const [bridge, part] of cases) assert.equal(model.missingPart(bridge), part, JSON.stringify(bridge));
});

test('a failed version read shows the first 50 characters', () => {
  const long = 'x'.repeat(80);
  assert.equal(model.versionFailure(long), `Error: ${'x'.repeat(50)}`);
  assert.equal(model.versionFailure('not allowed'), 'Error: not allowed');
  assert.equal(model.versionFailure(new Error('boom')), 'Error: boom');
});

// Timers under the test's control.
function manualTimers() {
  const timers = new Map();
  let next = 1;
  return {
    set: (callback, ms) => {
      timers.set(next, { callback, ms });
      return next++;
    },
    clear: (id) => timers.delete(id),
    fire: () => {
      for (const [id, { callback }] of timers) {
        timers.delete(id);
        callback();
      }
    },
    timers,
  };
}

test('the check races a time-out', async () => {
  const answered = manualTimers();
  assert.deepEqual(await model.withTimeout(Promise.resolve({ available: false }), 10000, answered), { available: false });
  assert.equal(answered.timers.size, 0, 'the timer is cleared once the check answers');

  const failed = manualTimers();
  await assert.rejects(model.withTimeout(Promise.reject('Update check failed: 500'), 10000, failed), (e) => e === 'Update check failed: 500');
  assert.equal(failed.timers.size, 0);

  const silent = manualTimers();
  const race = model.withTimeout(new Promise(() => {}), model.CHECK_TIMEOUT_MS, silent);
  assert.equal([...silent.timers.values()][0].ms, 10000);
  silent.fire();
  await assert.rejects(race, (e) => e === 'Timed out - server may be unreachable');
});

test('what a check answer shows', () => {
  const unreadable = { state: 'error', title: 'Update Check Failed', message: 'The update check answered in a form this page cannot read.' };
  const cases = [
    [{ available: false, version: '2.6.3', notes: null, current_version: '2.6.3' }, { state: 'up-to-date', title: 'Up to Date' }],
    [
      { available: true, version: '2.7.0', notes: 'Faster uploads.\nFixes.', current_version: '2.6.3' },
      { state: 'available', title: 'Update Available', versionLine: 'v2.6.3 \u2192 v2.7.0', notes: 'Faster uploads.\nFixes.' },
    ],
    [
      { available: true, version: '2.7.0', notes: null, current_version: '2.6.3' },
      { state: 'available', title: 'Update Available', versionLine: 'v2.6.3 \u2192 v2.7.0', notes: 'New version available with improvements and bug fixes.' },
    ],
    [
      { available: true, version: '2.7.0', notes: '  ', current_version: '2.6.3' },
      { state: 'available', title: 'Update Available', versionLine: 'v2.6.3 \u2192 v2.7.0', notes: 'New version available with improvements and bug fixes.' },
    ],
    [{ available: true, version: 27, current_version: '2.6.3' }, unreadable],
    [{ available: 'yes' }, unreadable],
    [null, unreadable],
  ];
  for (const [answer, outcome] of cases) assert.deepEqual(model.checkOutcome(answer), outcome, JSON.stringify(answer));
});

test('download progress', () => {
  const cases = [
    [{ progress: 0, total: 0 }, 0, '0 B / 0 B'],
    [{ progress: 5000, total: 0 }, 0, '4.9 KB / 0 B'],
    [{ progress: 1536, total: 3072 }, 50, '1.5 KB / 3 KB'],
    [{ progress: 1048576, total: 3145728 }, 33, '1 MB / 3 MB'],
    [{ progress: 3145728, total: 3145728 }, 100, '3 MB / 3 MB'],
    [{ progress: 4000, total: 2000 }, 100, '3.9 KB / 2 KB'],
    [{ progress: -1, total: 'x' }, 0, '0 B / 0 B'],
    [null, 0, '0 B / 0 B'],
  ];
  for (const [payload, percent, sizeText] of cases) {
    assert.deepEqual(model.progressView(payload), { percent, percentText: `${percent}%`, sizeText }, JSON.stringify(payload));
  }
});

test('update-error without a text shows "Update failed"', () => {
  const cases = [['Failed to install update: disk full', 'Failed to install update: disk full'], ['', 'Update failed'], [null, 'Update failed'], [{ message: 'x' }, 'Update failed']];
  for (const [payload, shown] of cases) assert.equal(model.eventError(payload), shown, JSON.stringify(payload));
  assert.deepEqual(model.STATES, ['checking', 'up-to-date', 'available', 'downloading', 'ready', 'error']);
  assert.ok(Object.isFrozen(model));
});

test('error texts: the download site\'s addresses as links, everything else as text', () => {
  const page = 'https://download.brindlex.example/';
  const cases = [
    ['Update failed', [{ text: 'Update failed' }]],
    [`Download the new version from ${page} and install it by hand.`,
      [{ text: 'Download the new version from ' }, { link: page }, { text: ' and install it by hand.' }]],
    [`Try again, or download the new version from ${page}.`,
      [{ text: 'Try again, or download the new version from ' }, { link: page }, { text: '.' }]],
    [`${page}linux/2.7.0`, [{ link: `${page}linux/2.7.0` }]],
    // Another site, or plain http, is only text.
    ['See https://evil.example/ or http://download.brindlex.example/', [{ text: 'See https://evil.example/ or http://download.brindlex.example/' }]],
    ['https://download.brindlex.example.evil.example/', [{ text: 'https://download.brindlex.example.evil.example/' }]],
  ];
  for (const [text, parts] of cases) assert.deepEqual(model.errorParts(text), parts, text);
});

test('shared page texts: errors and sizes', () => {
  const errors = [
    ['plain text', 'plain text'],
    [{ code: 'not_saved', message: 'Not saved.' }, 'Not saved.'],
    [new Error('thrown'), 'thrown'],
    [42, '42'],
    [null, 'null'],
  ];
  for (const [error, shown] of errors) assert.equal(text.errorText(error), shown, String(error));
  const sizes = [
    [1536, false, '1.5 KB'],
    [1536, true, '1.5 KB'],
    [1024, false, '1.0 KB'],
    [1024, true, '1 KB'],
    [10, true, '10 B'],
    [0, true, '0 B'],
  ];
  for (const [bytes, trim, shown] of sizes) assert.equal(text.formatSize(bytes, trim), shown, `${bytes} ${trim}`);
  assert.equal(text.guildRows('x', []), null);
  assert.ok(Object.isFrozen(text));
});
