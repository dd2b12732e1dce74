// The overlay page's frame in Debian's chromium: start-up and showing the
// window, sign-in, the status bar for every watcher state, log watching and
// its retry, the buttons, the capture indicator and the window sizing.
import { test } from 'node:test';
import assert from 'node:assert/strict';

import { overlaySuite, SIGNED_IN, LOG_PATH, T0, USER_AGENTS } from './support/overlay-harness.mjs';

const withOverlay = overlaySuite();

const SIGNED_OUT = { ...SIGNED_IN, get_auth_state: { is_authenticated: false } };
const NO_LOG = { ...SIGNED_IN, auto_start_log_watching: null };
const EVENTS = [
  'wow-started', 'wow-stopped', 'watcher-flavor', 'log-inactivity-warning', 'log-activity-resumed',
  'auth-state-changed', 'overlay-opacity-changed', 'settings-changed', 'brindlex-event', 'upload-failed',
  'session-resumed', 'advanced-logging-required', 'forever-log-uploaded', 'forever-live-result', 'activity-log',
  'post-pull-findings', 'post-pull-analyzing', 'post-pull-analyzing-done',
];

test('signed in: the compact status bar, log watching started, the window shown without taking the focus', async () => {
  await withOverlay({}, async (overlay) => {
    const calls = await overlay.calls();
    const commands = calls.filter(([op]) => op === 'invoke').map(([, a]) => a.command);
    assert.deepEqual(commands.slice(0, 4), ['get_settings', 'get_auth_state', 'is_wow_running', 'auto_start_log_watching']);
    assert.deepEqual(calls.filter(([op]) => op === 'listen').map(([, e]) => e).sort(), [...EVENTS].sort());
    // A plain show that keeps the focus where it is, then no focus while the game runs.
    const windowOps = calls.filter(([op]) => op.startsWith('currentWindow.') && op !== 'currentWindow.setSize' &&
      op !== 'currentWindow.setOpacity');
    assert.deepEqual(windowOps, [
      ['currentWindow.setFocusable', false],
      ['currentWindow.show'],
      ['currentWindow.setFocusable', true],
    ]);
    assert.deepEqual(await overlay.operations('currentWindow.setSize'), [{ width: 360, height: 64 }]);
    assert.deepEqual(await overlay.operations('currentWindow.setOpacity'), [0.4], 'dimmed: the game runs');
    assert.equal(await overlay.shown('#status-bar'), true);
    assert.equal(await overlay.shown('#login-screen'), false);
    assert.deepEqual(await overlay.statusLine(), ['ready', 'Logging', 'Waiting for instance']);
    assert.equal(await overlay.page.evaluate(() => document.body.classList.contains('wow-active')), true);
    const localTime = new Date(T0).toTimeString().slice(0, 8);
    assert.deepEqual(await overlay.logLines(), [{ level: 'info', text: `[${localTime}] Brindlex started` }]);
    assert.deepEqual(overlay.page.errors, []);
  });
});

test('the window asks for the focus only when the game does not run', async () => {
  const cases = [
    ['game running', { is_wow_running: true }, {}, false],
    ['game not running', { is_wow_running: false }, {}, true],
    ['the question failed', {}, { is_wow_running: 'Command is_wow_running is not available in this build yet' }, true],
  ];
  for (const [label, commands, failing, focus] of cases) {
    await withOverlay({ commands: { ...SIGNED_IN, ...commands }, failing }, async (overlay) => {
      assert.equal((await overlay.operations('currentWindow.setFocus')).length, focus ? 1 : 0, label);
      assert.equal((await overlay.operations('currentWindow.show')).length, 1, label);
    });
  }
});

test('a start-up command that never answers cannot leave the window hidden', async () => {
  await withOverlay({ holding: ['get_settings'] }, async (overlay) => {
    await overlay.advance(4500);
    assert.deepEqual(await overlay.operations('currentWindow.show'), []);
    await overlay.advance(600);
    assert.equal((await overlay.operations('currentWindow.show')).length, 1);
    // It took its page's size first, not the declared 390 x 64.
    const ops = (await overlay.calls()).map(([op]) => op).filter((op) => op === 'currentWindow.setSize' || op === 'currentWindow.show');
    assert.deepEqual(ops, ['currentWindow.setSize', 'currentWindow.show']);
    assert.deepEqual(await overlay.operations('currentWindow.setSize'), [{ width: 360, height: 64 }]);
    // When start-up goes on later, the window is not shown a second time.
    await overlay.release('get_settings', {});
    await overlay.advance(500);
    assert.equal((await overlay.operations('currentWindow.show')).length, 1);
    assert.deepEqual(await overlay.statusLine(), ['ready', 'Logging', 'Waiting for instance']);
  });
});

test('signed out, or the sign-in check failed: the login screen, and nothing is polled', async () => {
  const cases = [
    ['signed out', SIGNED_OUT, {}],
    ['check failed', SIGNED_IN, { get_auth_state: 'Command get_auth_state is not available in this build yet' }],
  ];
  for (const [label, commands, failing] of cases) {
    await withOverlay({ commands, failing }, async (overlay) => {
      await overlay.advance(6000);
      assert.equal(await overlay.shown('#login-screen'), true, label);
      assert.equal(await overlay.shown('#status-bar'), false, label);
      assert.equal(await overlay.text('#login-button'), 'Login with Battle.net');
      assert.deepEqual(await overlay.operations('currentWindow.setSize'), [{ width: 360, height: 138 }], label);
      for (const command of ['get_watcher_status', 'auto_start_log_watching', 'authenticate']) {
        assert.deepEqual(await overlay.invocations(command), [], `${label}: ${command}`);
      }
      // The capture status only where recording is offered (not on Linux).
      assert.deepEqual(await overlay.invocations('recording_readiness'), [], label);
    });
  }
});

test('the sign-in flow', async () => {
  await withOverlay({ commands: SIGNED_OUT, holding: ['authenticate'] }, async (overlay) => {
    await overlay.page.click('#login-button');
    await overlay.advance(10);
    assert.equal(await overlay.text('#login-button'), 'Opening browser...');
    assert.equal(await overlay.page.isDisabled('#login-button'), true);

    // The browser sign-in did not complete: the button comes back.
    await overlay.release('authenticate', false);
    await overlay.advance(10);
    assert.equal(await overlay.text('#login-button'), 'Login with Battle.net');
    assert.equal(await overlay.page.isDisabled('#login-button'), false);

    // It failed outright: the same.
    await overlay.configure({ failing: { authenticate: 'Command authenticate is not available in this build yet' } });
    await overlay.page.click('#login-button');
    await overlay.advance(10);
    assert.equal(await overlay.text('#login-button'), 'Login with Battle.net');
    assert.equal(await overlay.shown('#login-screen'), true);

    // Signed in: the compact view, "Logged In", uploads not paused, and log watching starts.
    await overlay.configure({ holding: ['auto_start_log_watching'], commands: { authenticate: true } });
    await overlay.page.click('#login-button');
    await overlay.advance(300);
    assert.equal(await overlay.shown('#login-screen'), false);
    assert.equal(await overlay.shown('#status-bar'), true);
    assert.deepEqual(await overlay.statusLine(), ['ready', 'Logged In', 'Looking for WoW']);
    assert.equal(await overlay.page.getAttribute('#pause-button', 'title'), 'Pause uploads');
    assert.equal((await overlay.invocations('auto_start_log_watching')).length, 1);
    assert.deepEqual((await overlay.operations('currentWindow.setSize')).at(-1), { width: 360, height: 64 });
    await overlay.release('auto_start_log_watching', { flavor: 'retail', displayName: 'Retail', logPath: LOG_PATH });
    await overlay.advance(10);
    assert.deepEqual(await overlay.statusLine(), ['ready', 'Ready', 'Waiting for instance']);
  });
});

test('a failed sign-in says why under the login button, until the next try or a sign-in', async () => {
  const long = `Authentication failed: ${'x'.repeat(200)}`;
  // [case, how authenticate ends ({value} or {error}), the line]
  const cases = [
    ['the browser could not be opened', { value: false }, 'Sign-in failed: the browser could not be opened.'],
    ['the sign-in declined in the browser',
      { error: 'The request was declined in the browser; log in again and allow Brindlex there.' },
      'Sign-in failed: The request was declined in the browser; log in again and allow Brindlex there.'],
    ['a rejection with a message', { error: { message: 'No available callback ports.' } },
      'Sign-in failed: No available callback ports.'],
    ['a rejection without text', { error: {} }, 'Sign-in failed: something went wrong.'],
    ['a long reason is cut short', { error: long }, `Sign-in failed: ${long.slice(0, 119)}\u2026`],
  ];
  await withOverlay({ commands: SIGNED_OUT, holding: ['authenticate'] }, async (overlay) => {
    const height = async () => (await overlay.operations('currentWindow.setSize')).at(-1).height;
    assert.equal(await overlay.shown('#login-failure'), false);
    const plain = await height();
    for (const [label, end, line] of cases) {
      await overlay.configure({ holding: ['authenticate'] });
      await overlay.page.click('#login-button');
      await overlay.advance(300);
      // A new try takes the last one's line away.
      assert.equal(await overlay.shown('#login-failure'), false, label);
      assert.equal(await height(), plain, label);
      await overlay.release('authenticate', end.error ?? end.value, !('error' in end));
      await overlay.advance(300);
      assert.equal(await overlay.text('#login-failure'), line, label);
      assert.equal(await overlay.shown('#login-failure'), true, label);
      assert.equal(await overlay.text('#login-button'), 'Login with Battle.net', label);
      // The window grows to show it.
      assert.ok((await height()) > plain, label);
    }

    // Signed in from the tray, then out again: the login screen comes back without it.
    await overlay.emit('auth-state-changed', true);
    await overlay.emit('auth-state-changed', false);
    assert.equal(await overlay.shown('#login-screen'), true);
    assert.equal(await overlay.shown('#login-failure'), false);
    assert.equal(await height(), plain);
  });
});

test('a sign-in from elsewhere while the login button\'s waits: the announced state holds, watching starts once', async () => {
  // [case, what is announced while the button's sign-in waits, signed in at the end]
  const cases = [
    ['the tray\'s sign-in that this one joined', [true], true],
    ['a sign-in, then a logout', [true, false], false],
  ];
  for (const [label, announced, signedIn] of cases) {
    await withOverlay({ commands: SIGNED_OUT, holding: ['authenticate'] }, async (overlay) => {
      await overlay.page.click('#login-button');
      await overlay.advance(10);
      for (const payload of announced) await overlay.emit('auth-state-changed', payload);
      await overlay.release('authenticate', true);
      await overlay.advance(300);
      assert.equal(await overlay.shown('#status-bar'), signedIn, label);
      assert.equal(await overlay.shown('#login-screen'), !signedIn, label);
      assert.equal((await overlay.invocations('auto_start_log_watching')).length, 1, label);
      if (!signedIn) {
        assert.equal(await overlay.text('#login-button'), 'Login with Battle.net', label);
        assert.equal(await overlay.page.isDisabled('#login-button'), false, label);
      }
    });
  }
});

test('sign-in and sign-out from elsewhere arrive as auth-state-changed', async () => {
  await withOverlay({ commands: SIGNED_OUT }, async (overlay) => {
    await overlay.configure({ commands: { get_watcher_status: { state: 'idle', isPaused: true } } });
    await overlay.clearCalls();
    await overlay.emit('auth-state-changed', true);
    assert.equal(await overlay.shown('#status-bar'), true);
    assert.deepEqual((await overlay.invocations('auto_start_log_watching')).length, 1);
    // Unlike the login button, it neither asks whether the game runs nor resets the paused flag.
    assert.deepEqual(await overlay.invocations('is_wow_running'), []);

    await overlay.advance(2000);
    assert.deepEqual(await overlay.statusLine(), ['idle', 'Paused', 'Uploads off']);
    await overlay.emit('auth-state-changed', false);
    assert.equal(await overlay.shown('#login-screen'), true);
    assert.equal(await overlay.shown('#status-bar'), false);
    assert.deepEqual((await overlay.operations('currentWindow.setSize')).at(-1), { width: 360, height: 138 });
    // Signed out, the status poll stops asking.
    const polls = (await overlay.invocations('get_watcher_status')).length;
    await overlay.advance(6000);
    assert.equal((await overlay.invocations('get_watcher_status')).length, polls);
  });
});

test('the status bar for every watcher state', async () => {
  const cases = [
    ['paused', true, { state: 'raid', zoneName: 'Nerub-ar Palace', isPaused: true }, ['idle', 'Paused', 'Uploads off']],
    ['a key streamed live', true,
      { state: 'mythic_plus', dungeonName: 'Ara-Kara, City of Echoes', keyLevel: 12, lineCount: 1500, liveStreaming: true, isPaused: false },
      ['streaming', 'Streaming', 'Ara-Kara, City of Echoes +12 \u00b7 1.5K lines']],
    ['a key logged for upload at its end', true,
      { state: 'mythic_plus', dungeonName: 'The Stonevault', keyLevel: 7, lineCount: 0, liveStreaming: false, isPaused: false },
      ['streaming', 'Logging', 'The Stonevault +7 \u00b7 combat log uploads at run end']],
    ['a raid boss', true,
      { state: 'raid', zoneName: 'Nerub-ar Palace', currentEncounter: 'Queen Ansurek', lineCount: 2500000, liveStreaming: true, isPaused: false },
      ['streaming', 'Streaming', 'Nerub-ar Palace - Queen Ansurek \u00b7 2.5M lines']],
    ['a raid between bosses', true,
      { state: 'raid', zoneName: 'Nerub-ar Palace', currentEncounter: null, lineCount: 999, liveStreaming: false, isPaused: false },
      ['streaming', 'Logging', 'Nerub-ar Palace \u00b7 999 lines \u00b7 combat log uploads at run end']],
    ['a raid of 12,345 lines', true,
      { state: 'raid', zoneName: 'Liberation of Undermine', currentEncounter: null, lineCount: 12345, liveStreaming: true, isPaused: false },
      ['streaming', 'Streaming', 'Liberation of Undermine \u00b7 12.3K lines']],
    ['idle, the game not running', false, { state: 'idle', lastActivitySecs: 900, isPaused: false }, ['idle', 'Waiting', 'Waiting for WoW']],
    ['idle, no activity for over 300 s', true, { state: 'idle', lastActivitySecs: 301, hasAdvancedLogging: true, isPaused: false },
      ['warning', 'No Activity', 'Run /combatlog in WoW']],
    ['idle with advanced logging', true, { state: 'idle', lastActivitySecs: 300, hasAdvancedLogging: true, isPaused: false },
      ['ready', 'Logging', 'Waiting for instance']],
    ['idle without advanced logging', true, { state: 'idle', lastActivitySecs: 3, hasAdvancedLogging: false, isPaused: false },
      ['ready', 'Ready', 'Watching log']],
    ['another state, the game running', true, { state: 'replaying', isPaused: false }, ['idle', 'Ready', 'Watching log']],
    ['another state, the game not running', false, { state: 'replaying', isPaused: false }, ['idle', 'Waiting', 'Waiting for WoW']],
  ];
  await withOverlay({}, async (overlay) => {
    for (const [label, running, status, expected] of cases) {
      await overlay.configure({ commands: { is_wow_running: running, get_watcher_status: status } });
      await overlay.advance(10000); // five polls: the game is asked about once in them
      assert.deepEqual(await overlay.statusLine(), expected, label);
      assert.equal(await overlay.page.evaluate(() => document.body.classList.contains('wow-active')), running, label);
    }
    // The uploads-paused flag of the watcher is taken over by the pause button.
    await overlay.configure({ commands: { get_watcher_status: { state: 'idle', isPaused: true } } });
    await overlay.advance(2000);
    assert.equal(await overlay.page.getAttribute('#pause-button', 'title'), 'Resume uploads');
    // Every poll resizes to 360 x 58, which changes nothing while the panels stay as they are.
    assert.deepEqual(await overlay.operations('currentWindow.setSize'), [{ width: 360, height: 64 }]);
    // A failed poll keeps what is shown.
    const shown = await overlay.statusLine();
    await overlay.configure({ failing: { get_watcher_status: 'Command get_watcher_status is not available in this build yet' } });
    await overlay.advance(2000);
    assert.deepEqual(await overlay.statusLine(), shown);
    assert.deepEqual(overlay.page.errors, []);
  });
});

// In game and idle the page calls as few commands as it can: the watcher
// status every 2 s, whether the game runs every 10 s (its start and stop
// arrive as events in between), nothing else.
test('idle in game: the watcher status every 2 s, the game every 10 s, nothing else', async () => {
  await withOverlay({}, async (overlay) => {
    const before = (await overlay.calls()).filter(([op]) => op === 'invoke').length;
    const counts = async () => ({
      status: (await overlay.invocations('get_watcher_status')).length,
      game: (await overlay.invocations('is_wow_running')).length,
    });
    const start = await counts();
    await overlay.advance(20000);
    const end = await counts();
    assert.deepEqual({ status: end.status - start.status, game: end.game - start.game }, { status: 10, game: 2 });
    assert.equal((await overlay.calls()).filter(([op]) => op === 'invoke').length - before, 12);
    // A game stop that arrives as an event shows at once.
    await overlay.emit('wow-stopped', null);
    assert.deepEqual(await overlay.statusLine(), ['idle', 'Waiting', '']);
  });
});

test('a long second status line wraps onto a second row with the whole text as its tooltip', async () => {
  const place = 'Liberation of Undermine - Chrome King Gallywix \u00b7 201.2K lines \u00b7 combat log uploads at run end';
  await withOverlay({}, async (overlay) => {
    await overlay.configure({ commands: { get_watcher_status: {
      state: 'raid', zoneName: 'Liberation of Undermine', currentEncounter: 'Chrome King Gallywix', lineCount: 201234,
      liveStreaming: false, isPaused: false } } });
    await overlay.advance(2000);
    const shown = await overlay.page.evaluate(() => {
      const line = document.getElementById('status-secondary');
      const rows = Math.round(line.getBoundingClientRect().height / parseFloat(getComputedStyle(line).lineHeight));
      return { title: line.title, rows, bar: Math.ceil(document.getElementById('status-bar').getBoundingClientRect().height) };
    });
    assert.deepEqual([shown.title, shown.rows], [place, 2]);
    assert.deepEqual((await overlay.operations('currentWindow.setSize')).at(-1), { width: 360, height: shown.bar + 6 });
    // A short line again: one row, its own tooltip.
    await overlay.configure({ commands: { get_watcher_status: { state: 'idle', hasAdvancedLogging: true, isPaused: false } } });
    await overlay.advance(2000);
    assert.equal(await overlay.page.getAttribute('#status-secondary', 'title'), 'Waiting for instance');
    assert.deepEqual((await overlay.operations('currentWindow.setSize')).at(-1), { width: 360, height: 64 });
  });
});

test('log watching: retried every 4 s, "No log found" after the eighth tick, stopped when a log appears', async () => {
  await withOverlay({ commands: NO_LOG }, async (overlay) => {
    assert.deepEqual(await overlay.statusLine(), ['ready', 'WoW Detected', 'Finding combat log...']);
    assert.equal((await overlay.invocations('auto_start_log_watching')).length, 1);
    for (let tick = 1; tick <= 7; tick++) {
      await overlay.advance(4000);
      assert.equal((await overlay.invocations('auto_start_log_watching')).length, 1 + tick);
      assert.deepEqual(await overlay.statusLine(), ['ready', 'WoW Detected', 'Finding combat log...'], `tick ${tick}`);
    }
    // The eighth tick sets the hint; the status poll shows it.
    await overlay.advance(4000);
    await overlay.advance(2000);
    assert.deepEqual(await overlay.statusLine(), ['warning', 'No log found', 'Run /combatlog, or set your WoW folder in Settings']);
    await overlay.advance(4000);
    assert.deepEqual(await overlay.statusLine(), ['warning', 'No log found', 'Run /combatlog, or set your WoW folder in Settings']);

    // A log appears: watching, the hint is gone and the retry stops.
    await overlay.configure({ commands: { auto_start_log_watching: { flavor: 'retail', displayName: 'Retail', logPath: LOG_PATH } } });
    await overlay.advance(2000);
    const [dot, , secondary] = await overlay.statusLine();
    assert.deepEqual([dot, secondary], ['ready', 'Waiting for instance']);
    const scans = (await overlay.invocations('auto_start_log_watching')).length;
    await overlay.advance(20000);
    assert.equal((await overlay.invocations('auto_start_log_watching')).length, scans);
    assert.deepEqual(await overlay.statusLine(), ['ready', 'Logging', 'Waiting for instance']);
  });
});

test('the retry idles while the game does not run, and counts from zero again', async () => {
  await withOverlay({ commands: NO_LOG }, async (overlay) => {
    await overlay.advance(4000 * 5);
    await overlay.configure({ commands: { is_wow_running: false } });
    await overlay.advance(4000 * 2);
    const scans = (await overlay.invocations('auto_start_log_watching')).length;
    assert.equal(scans, 6, 'no scan while the game does not run');
    assert.deepEqual(await overlay.statusLine(), ['idle', 'Waiting', 'Waiting for WoW']);
    await overlay.configure({ commands: { is_wow_running: true } });
    await overlay.advance(4000 * 7);
    assert.deepEqual((await overlay.statusLine()).slice(1), ['WoW Detected', 'Finding combat log...']);
    await overlay.advance(4000 + 2000);
    assert.deepEqual((await overlay.statusLine()).slice(1), ['No log found', 'Run /combatlog, or set your WoW folder in Settings']);
  });
});

test('a WoW Forever client without a combat log: "Combat log off" and the Forever badge', async () => {
  await withOverlay({ commands: { ...SIGNED_IN, auto_start_log_watching: { awaitingForeverLog: true } } }, async (overlay) => {
    assert.deepEqual(await overlay.statusLine(), ['warning', 'Combat log off', 'Type /combatlog in WoW Forever']);
    assert.equal(await overlay.shown('#flavor-badge'), true);
    assert.equal(await overlay.text('#flavor-badge'), 'Forever');
    assert.equal(await overlay.page.evaluate(() => localStorage.getItem('brindlex.wow-setup.active-flavor.v1')), 'forever');
    await overlay.advance(2000);
    assert.deepEqual(await overlay.statusLine(), ['warning', 'Combat log off', 'Type /combatlog in WoW Forever']);

    // Badges by flavor, from the start answer and from "watcher-flavor".
    const badges = [['classic_era', 'Era'], ['classic', 'Classic'], ['retail', null], ['forever', 'Forever']];
    for (const [flavor, badge] of badges) {
      await overlay.emit('watcher-flavor', { flavor, displayName: flavor, logPath: LOG_PATH });
      assert.equal(await overlay.shown('#flavor-badge'), badge !== null, flavor);
      if (badge) assert.equal(await overlay.text('#flavor-badge'), badge);
    }
    assert.equal(await overlay.page.evaluate(() => localStorage.getItem('brindlex.wow-setup.seen-flavors.v1')),
      '["forever","classic_era","classic","retail"]');
  });
});

test('log watching that fails to start, a scan in flight, and a retry tick while signed out', async () => {
  await withOverlay({ holding: ['auto_start_log_watching'] }, async (overlay) => {
    const failure = 'Command auto_start_log_watching is not available in this build yet';
    await overlay.configure({ failing: { auto_start_log_watching: failure } });
    await overlay.release('auto_start_log_watching', failure, false);
    await overlay.advance(10);
    assert.deepEqual(await overlay.statusLine(), ['ready', 'Ready', 'Waiting for WoW']);
    // The retry is armed; a slow scan is never overlapped by the next tick.
    await overlay.configure({ holding: ['auto_start_log_watching'] });
    await overlay.advance(4000 * 4);
    assert.equal((await overlay.invocations('auto_start_log_watching')).length, 2);
    // Signed out meanwhile: the next tick stops the retry and never calls the watcher.
    await overlay.emit('auth-state-changed', false);
    await overlay.release('auto_start_log_watching', null);
    await overlay.clearCalls();
    await overlay.advance(4000 * 3);
    assert.deepEqual(await overlay.invocations('auto_start_log_watching'), []);
    assert.deepEqual(await overlay.invocations('is_wow_running'), []);
  });
});

test('game start and stop', async () => {
  await withOverlay({ commands: { ...SIGNED_IN, is_wow_running: false } }, async (overlay) => {
    await overlay.clearCalls();
    await overlay.emit('wow-started', null);
    assert.equal(await overlay.page.evaluate(() => document.body.classList.contains('wow-active')), true);
    assert.deepEqual(await overlay.statusLine(), ['ready', 'Ready', 'Waiting for instance']);
    assert.equal((await overlay.invocations('auto_start_log_watching')).length, 1);

    await overlay.configure({ commands: { auto_start_log_watching: null } });
    await overlay.emit('wow-stopped', null);
    assert.equal(await overlay.page.evaluate(() => document.body.classList.contains('wow-active')), false);
    assert.deepEqual(await overlay.statusLine(), ['idle', 'Waiting', '']);
    // The retry is armed again, and idles until the game runs.
    await overlay.clearCalls();
    await overlay.advance(4100);
    assert.equal((await overlay.invocations('is_wow_running')).length >= 1, true);
    assert.deepEqual(await overlay.invocations('auto_start_log_watching'), []);
    await overlay.configure({ commands: { is_wow_running: true } });
    await overlay.advance(4000);
    assert.equal((await overlay.invocations('auto_start_log_watching')).length, 1);

    await overlay.emit('log-inactivity-warning', { message: 'No combat log activity', suggestion: 'Type /combatlog' });
    assert.deepEqual(await overlay.statusLine(), ['warning', 'No Activity', 'Run /combatlog in WoW']);
  });
});

test('pause and resume uploads', async () => {
  await withOverlay({}, async (overlay) => {
    await overlay.page.click('#pause-button');
    await overlay.advance(10);
    assert.deepEqual(await overlay.statusLine(), ['idle', 'Paused', 'Uploads paused']);
    assert.equal(await overlay.page.getAttribute('#pause-button', 'title'), 'Resume uploads');
    assert.equal(await overlay.page.evaluate(() => document.getElementById('pause-button').classList.contains('paused')), true);
    await overlay.page.click('#pause-button');
    await overlay.advance(10);
    assert.deepEqual(await overlay.statusLine(), ['ready', 'Resumed', 'Waiting for instance']);
    assert.equal(await overlay.page.getAttribute('#pause-button', 'title'), 'Pause uploads');
    assert.equal((await overlay.invocations('pause_uploads')).length, 1);
    assert.equal((await overlay.invocations('resume_uploads')).length, 1);

    // A failure changes nothing.
    await overlay.configure({ failing: { pause_uploads: 'Command pause_uploads is not available in this build yet' } });
    await overlay.page.click('#pause-button');
    await overlay.advance(10);
    assert.deepEqual(await overlay.statusLine(), ['ready', 'Resumed', 'Waiting for instance']);
    assert.equal(await overlay.page.getAttribute('#pause-button', 'title'), 'Pause uploads');
  });
});

test('the window buttons: settings, upload, close', async () => {
  await withOverlay({}, async (overlay) => {
    await overlay.page.click('#settings-button');
    await overlay.page.click('#upload-button');
    await overlay.page.click('#close-button');
    await overlay.advance(10);
    assert.deepEqual(await overlay.invocations('open_settings_window'), [null]);
    assert.deepEqual(await overlay.invocations('open_upload_window'), [null]);
    assert.deepEqual(await overlay.invocations('hide_overlay_by_user'), [null]);
    assert.deepEqual(await overlay.operations('currentWindow.hide'), []);
    // Closing when the command fails hides the window directly.
    await overlay.configure({ failing: { hide_overlay_by_user: 'Command hide_overlay_by_user is not available in this build yet' } });
    await overlay.page.click('#close-button');
    await overlay.advance(10);
    assert.equal((await overlay.operations('currentWindow.hide')).length, 1);
    // On Linux the close button says where the overlay goes, in the tray's words.
    assert.equal(await overlay.page.getAttribute('#close-button', 'title'), 'Minimize to system tray');
  });
  await withOverlay({ commands: SIGNED_OUT }, async (overlay) => {
    await overlay.page.click('#login-close-button');
    await overlay.advance(10);
    assert.deepEqual(await overlay.invocations('hide_overlay_by_user'), [null]);
  });
});

test('the upload button shows the last upload\'s outcome', async () => {
  await withOverlay({}, async (overlay) => {
    const outcome = () => overlay.page.getAttribute('#upload-outcome', 'data-outcome');
    await overlay.emit('brindlex-event', { type: 'challenge_mode_ended', dungeonName: 'Ara-Kara', keyLevel: 10, success: true, durationMs: 0, timestampMs: 1 });
    assert.equal(await outcome(), 'uploading');
    await overlay.advance(60000);
    assert.equal(await outcome(), 'uploading', 'uploading stays until replaced');
    await overlay.emit('brindlex-event', { type: 'encounter_uploaded', encounterIdx: 1, encounterName: 'Sikran', s3Key: 'k', timestampMs: 2 });
    assert.equal(await outcome(), 'success');
    await overlay.advance(2500);
    assert.equal(await outcome(), 'success');
    await overlay.advance(500);
    assert.equal(await outcome(), null);
    await overlay.emit('upload-failed', { error: 'HTTP 503', instanceName: 'Ara-Kara +10', queuedForRetry: true });
    assert.equal(await outcome(), 'failed');
    // A new outcome replaces the old one and its timer.
    await overlay.advance(4000);
    await overlay.emit('brindlex-event', { type: 'encounter_uploaded', encounterIdx: 2, encounterName: 'Ulgrax', s3Key: 'k', timestampMs: 3 });
    await overlay.advance(1500);
    assert.equal(await outcome(), 'success');
    await overlay.advance(1500);
    assert.equal(await outcome(), null);
  });
});

test('the capture indicator: checking, then the readiness presentation, hidden where recording cannot run', async () => {
  await withOverlay({ holding: ['recording_readiness'], userAgent: USER_AGENTS.windows }, async (overlay) => {
    const indicator = () => overlay.page.evaluate(() => {
      const b = document.getElementById('capture-indicator');
      return [b.getAttribute('data-state'), b.title, b.getAttribute('aria-label')];
    });
    assert.deepEqual(await indicator(), ['checking', 'Vedir Oduriv: checking video status', 'Vedir Oduriv: checking video status']);
    assert.equal(await overlay.shown('#capture-indicator'), true, 'offered where recording is supported');
    await overlay.release('recording_readiness', { enabled: false, captureRequested: false, finalizing: false, status: null, issue: null });
    await overlay.advance(10);
    assert.deepEqual(await indicator(), ['off', 'Vedir Oduriv video is off. Click to open Vedir Oduriv.', 'Vedir Oduriv video is off. Open Vedir Oduriv.']);
    await overlay.configure({ commands: { recording_readiness: { enabled: true, captureRequested: true, finalizing: false, status: null, issue: null } } });
    await overlay.advance(1000);
    assert.equal((await indicator())[0], 'preparing');
    await overlay.configure({ failing: { recording_readiness: 'Could not read recording status: gone' } });
    await overlay.advance(1000);
    assert.deepEqual(await indicator(), ['error', 'Vedir Oduriv video status is unavailable. Click to review.',
      'Vedir Oduriv video status is unavailable. Open Vedir Oduriv.']);

    await overlay.page.click('#capture-indicator');
    await overlay.advance(10);
    assert.deepEqual(await overlay.invocations('open_replay_window'), [null]);
    await overlay.configure({ failing: { open_replay_window: 'Command open_replay_window is not available in this build yet' } });
    await overlay.page.click('#capture-indicator');
    await overlay.advance(300);
    assert.deepEqual(await overlay.toast(), { message: 'Could not open Vedir Oduriv. Try again from Settings.', button: null });
    await overlay.advance(5000);
    assert.equal(await overlay.toast(), null);
  });
  await withOverlay({}, async (overlay) => {
    assert.equal(await overlay.shown('#capture-indicator'), false, 'never shown where recording is unsupported');
    await overlay.advance(3000);
    assert.deepEqual(await overlay.invocations('recording_readiness'), [], 'nor polled');
  });
  // Linux records where the program says it can: the indicator is there,
  // polled every second, in Linux words.
  const lowDisk = { enabled: true, captureRequested: true, finalizing: false, status: null,
    issue: { code: 'lowDiskSpace', retryable: true } };
  await withOverlay({ recording: { supported: true, reason: '' }, commands: { ...SIGNED_IN, recording_readiness: lowDisk } },
    async (overlay) => {
      assert.equal(await overlay.shown('#capture-indicator'), true);
      await overlay.advance(3000);
      assert.ok((await overlay.invocations('recording_readiness')).length >= 3);
      assert.equal(await overlay.page.getAttribute('#capture-indicator', 'data-state'), 'error');
    });
});

// The window draws the page at the chosen opacity (the page itself stays
// opaque: drawn without the GPU, a translucent page keeps old text under
// new): full opacity while the game does not run or the pointer is over it.
test('the overlay fades to the chosen opacity only while the game runs and the pointer is elsewhere', async () => {
  await withOverlay({ commands: { ...SIGNED_IN, get_settings: { overlayOpacity: 0.7 }, is_wow_running: false } }, async (overlay) => {
    const opacities = () => overlay.operations('currentWindow.setOpacity');
    await overlay.page.mouse.move(490, 690); // away from the overlay
    await overlay.advance(100);
    assert.deepEqual(await opacities(), [], 'drawn whole while the game does not run');
    await overlay.configure({ commands: { is_wow_running: true } });
    await overlay.emit('wow-started', null);
    assert.deepEqual(await opacities(), [0.7]);
    await overlay.emit('overlay-opacity-changed', 0.25);
    await overlay.emit('overlay-opacity-changed', 0.05); // held to 0.1
    await overlay.page.mouse.move(100, 20); // over the overlay
    await overlay.advance(100);
    await overlay.page.mouse.move(490, 690);
    await overlay.advance(100);
    await overlay.configure({ commands: { is_wow_running: false } });
    await overlay.emit('wow-stopped', null);
    assert.deepEqual(await opacities(), [0.7, 0.25, 0.1, 1, 0.1, 1]);
    // The page's own pixels are opaque, whatever the state.
    assert.deepEqual(await overlay.page.evaluate(() => [
      getComputedStyle(document.getElementById('overlay-container')).opacity,
      getComputedStyle(document.documentElement).backgroundColor,
    ]), ['1', 'rgb(18, 20, 38)']);
  });
});

test('the status dot and the upload spinner stand still while the game runs and the pointer is elsewhere', async () => {
  await withOverlay({ commands: { ...SIGNED_IN, is_wow_running: false } }, async (overlay) => {
    const animations = () => overlay.page.evaluate(() => [
      getComputedStyle(document.getElementById('status-dot')).animationName,
      getComputedStyle(document.getElementById('upload-outcome')).animationName,
    ]);
    await overlay.page.mouse.move(490, 690); // away from the overlay
    await overlay.emit('brindlex-event', { type: 'challenge_mode_ended', dungeonName: 'Ara-Kara', keyLevel: 10, success: true, durationMs: 0, timestampMs: 1 });
    assert.deepEqual(await animations(), ['pulse', 'spin'], 'the game not running');
    await overlay.emit('wow-started', null);
    assert.deepEqual(await animations(), ['none', 'none'], 'in game');
    await overlay.page.mouse.move(100, 20);
    assert.deepEqual(await animations(), ['pulse', 'spin'], 'under the pointer');
  });
});

test('window sizing: the visible panels, the wide coaching panels, the screen\'s height', async () => {
  await withOverlay({}, async (overlay) => {
    const lastSize = async () => (await overlay.operations('currentWindow.setSize')).at(-1);
    assert.deepEqual(await lastSize(), { width: 360, height: 64 });

    await overlay.page.click('#activity-log-button');
    await overlay.advance(300);
    const logHeight = await overlay.page.evaluate(() => Math.ceil(document.getElementById('activity-log-panel').getBoundingClientRect().height));
    assert.ok(logHeight >= 190, `the log panel holds a 160 px viewer (${logHeight})`);
    assert.deepEqual(await lastSize(), { width: 360, height: 58 + logHeight + 6 });

    // A coaching card on screen widens the window to 500; one that measures 0 counts 240 px.
    await overlay.page.click('#activity-log-button');
    await overlay.page.evaluate(() => {
      const card = document.getElementById('coaching-card');
      card.replaceChildren();
      card.style.padding = '0';
      card.style.border = '0';
      card.classList.add('visible');
    });
    await overlay.emit('log-activity-resumed', null);
    await overlay.advance(2000); // the status poll resizes
    assert.deepEqual(await lastSize(), { width: 500, height: 58 + 240 + 6 });
    await overlay.page.evaluate(() => {
      const card = document.getElementById('coaching-card');
      card.classList.remove('visible');
      const sheet = document.getElementById('boss-cheat-sheet');
      sheet.replaceChildren();
      sheet.style.padding = '0';
      sheet.style.border = '0';
      sheet.style.height = '120px';
      sheet.classList.add('visible');
    });
    await overlay.emit('log-activity-resumed', null);
    await overlay.advance(2000); // the status poll resizes
    assert.deepEqual(await lastSize(), { width: 500, height: 58 + 120 + 6 });
  });

  // Never taller than the screen's available height minus 80, never below 58.
  const screens = [
    [300, 220],
    [130, 58],
    [0, null], // unknown: no ceiling
  ];
  for (const [availHeight, ceiling] of screens) {
    await withOverlay({ availHeight, storage: { 'brindlex-activity-log-visible': 'true' } }, async (overlay) => {
      const sizes = await overlay.operations('currentWindow.setSize');
      const height = sizes.at(-1).height;
      if (ceiling === null) assert.ok(height > 220, `${availHeight}: ${height}`);
      else assert.equal(height, ceiling, `available ${availHeight}`);
      // The measuring settles: at most 3 passes, and nothing more while nothing changes.
      assert.ok(sizes.length <= 3, JSON.stringify(sizes));
      await overlay.advance(6000);
      assert.equal((await overlay.operations('currentWindow.setSize')).length, sizes.length);
    });
  }
});

test('drag regions: the status bar and the login header move the window, their buttons do not', async () => {
  await withOverlay({}, async (overlay) => {
    await overlay.page.mouse.move(150, 20); // the status texts
    await overlay.page.mouse.down();
    await overlay.page.mouse.up();
    await overlay.page.click('#settings-button');
    await overlay.advance(10);
    assert.equal((await overlay.operations('currentWindow.startDragging')).length, 1);
  });
  await withOverlay({ commands: SIGNED_OUT }, async (overlay) => {
    await overlay.page.mouse.move(150, 15); // the login header's title
    await overlay.page.mouse.down();
    await overlay.page.mouse.up();
    await overlay.page.click('#login-close-button');
    await overlay.page.mouse.move(20, 60); // the login screen below its header
    await overlay.page.mouse.down();
    await overlay.page.mouse.up();
    await overlay.advance(10);
    assert.equal((await overlay.operations('currentWindow.startDragging')).length, 1);
  });
});
