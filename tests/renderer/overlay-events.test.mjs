// The overlay page's session events in Debian's chromium: every
// "brindlex-event" type, the result and live-session popups with their
// links, the toasts and their queue, the error panel and the activity log;
// and outside text that holds markup shows as text and runs nothing.
import { test } from 'node:test';
import assert from 'node:assert/strict';

import { overlaySuite, SIGNED_IN } from './support/overlay-harness.mjs';

// The status poll never answers here, so only the events set the status.
const withOverlay = overlaySuite({ holding: ['get_watcher_status'] });

const HEX = '0123456789abcdef0123456789abcdef';
const KEY = { dungeonName: 'Ara-Kara, City of Echoes', keyLevel: 12 };
const event = (type, fields = {}) => ({ type, timestampMs: 1772395200000, ...fields });

test('every session event type sets its status', async () => {
  const cases = [
    [event('raid_session_started', { sessionId: 'r1', zoneName: 'Nerub-ar Palace', zoneId: 2657, isDungeon: false }),
      ['streaming', 'Session Started', 'Nerub-ar Palace']],
    [event('raid_session_started', { sessionId: 'r2', zoneName: '', zoneId: 2660, isDungeon: true }), ['streaming', 'Session Started', 'Dungeon']],
    [event('raid_session_started', { sessionId: 'r3', zoneName: null, zoneId: 1, isDungeon: false }), ['streaming', 'Session Started', 'Raid']],
    [event('encounter_started', { encounterName: 'Queen Ansurek', encounterId: 2922, difficulty: 'Mythic', groupSize: 20 }),
      ['streaming', 'In Combat', 'Queen Ansurek (Mythic)']],
    [event('encounter_ended', { encounterName: 'Queen Ansurek', encounterId: 2922, success: true, durationMs: 400000 }),
      ['streaming', '\u2713 Kill', 'Queen Ansurek']],
    [event('encounter_ended', { encounterName: 'Sikran', encounterId: 2898, success: false, durationMs: 90000 }),
      ['streaming', '\u2717 Wipe', 'Sikran']],
    [event('encounter_uploaded', { encounterIdx: 1, encounterName: 'Sikran', s3Key: 'k' }), null],
    [event('pull_ended', { pullIndex: 3, enemyCount: 5, durationMs: 30000 }), null],
    [event('pull_uploaded', { pullIndex: 3, encounterIdx: 0, encounterName: 'Trash', s3Key: 'k' }), null],
    [event('raid_session_ended', { sessionId: 'r1', finalReportId: null, encounterCount: 3, zoneName: 'Nerub-ar Palace' }),
      ['ready', 'Session Ended', '3 encounters']],
    [event('raid_session_ended', { sessionId: 'r1', finalReportId: null, zoneName: 'Nerub-ar Palace' }), ['ready', 'Session Ended', '0 encounters']],
    [event('challenge_mode_started', { ...KEY, zoneId: 2660 }), ['streaming', 'Key Started', 'Ara-Kara, City of Echoes +12']],
    [event('challenge_mode_ended', { ...KEY, success: true, durationMs: 1927000 }), ['streaming', '\u2713 Complete in 32:07', 'Ara-Kara, City of Echoes +12']],
    [event('challenge_mode_ended', { ...KEY, success: true }), ['streaming', '\u2713 Complete', 'Ara-Kara, City of Echoes +12']],
    [event('challenge_mode_ended', { ...KEY, success: false, durationMs: 2400000 }), ['streaming', '\u2717 Not completed', 'Ara-Kara, City of Echoes +12']],
    [event('challenge_mode_uploaded', { ...KEY, s3Key: 'k', reportId: null }), ['ready', 'Uploaded', 'Ara-Kara, City of Echoes +12']],
    [event('live_session_ready', { sessionId: 'live-1', zoneName: 'Nerub-ar Palace', instanceType: 'raid' }), null],
    [event('error', { message: 'Live session could not start' }), null],
    [event('no_such_type'), null],
    [{ zoneName: 'no type' }, null],
  ];
  await withOverlay({ commands: { ...SIGNED_IN, get_settings: { showPostSessionPopup: false } } }, async (overlay) => {
    for (const [payload, status] of cases) {
      const before = await overlay.statusLine();
      await overlay.emit('brindlex-event', payload);
      assert.deepEqual(await overlay.statusLine(), status ?? before, JSON.stringify(payload));
    }
    // A session error goes to the page's console only.
    assert.ok(overlay.page.errors.some((e) => e.includes('Live session could not start')), String(overlay.page.errors));
    assert.equal(await overlay.toast(), null);
  });
});

test('a raid\'s result popup links to its report, and is never made of the encounter storage keys', async () => {
  const cases = [
    [{ finalReportId: 'rep-1', encounterCount: 1 }, '1 encounter uploaded'],
    [{ finalReportId: 'rep-2', encounterCount: 6 }, '6 encounters uploaded'],
    [{ finalReportId: 'rep-3', encounterCount: 0 }, null],
    [{ finalReportId: null, encounterCount: 6 }, null],
  ];
  await withOverlay({}, async (overlay) => {
    for (const [fields, subtitle] of cases) {
      await overlay.emit('brindlex-event', event('raid_session_ended', { sessionId: 's', zoneName: 'Nerub-ar Palace', ...fields }));
      const popup = await overlay.popup();
      if (subtitle === null) {
        assert.equal(popup, null, JSON.stringify(fields));
        continue;
      }
      assert.deepEqual(popup, { icon: '\u2713', tone: 'success', title: 'Nerub-ar Palace', subtitle, button: 'View Analysis' });
      await overlay.page.click('#popup-button');
      await overlay.advance(300);
      assert.equal(await overlay.popup(), null);
      assert.equal((await overlay.operations('opener.openUrl')).at(-1), `https://brindlex.example/report/${fields.finalReportId}/`);
    }
    await overlay.emit('brindlex-event', event('raid_session_ended', { sessionId: 's', finalReportId: 'rep-4', encounterCount: 2, zoneName: '' }));
    assert.equal((await overlay.popup()).title, 'Raid Session');
  });
});

test('a key\'s result popup says how it ended', async () => {
  const cases = [
    [{ success: true, durationMs: 1927000 }, { reportId: 'k-1' }, '\u2713', 'success', 'Complete in 32:07', 'k-1'],
    [{ success: true }, { reportId: 'k-2' }, '\u2713', 'success', 'Complete', 'k-2'],
    [{ success: false, durationMs: 2000000 }, { reportId: null, s3Key: 'keys/k-3.gz' }, '\u2717', 'failure', 'Not completed', 'keys%2Fk-3.gz'],
    [null, { reportId: 'k-4' }, '\u2191', 'uploaded', 'Uploaded', 'k-4'],
    [{ success: true }, { reportId: null, s3Key: null }, null],
  ];
  await withOverlay({}, async (overlay) => {
    for (const [ended, uploaded, icon, tone, subtitle, report] of cases) {
      if (ended) await overlay.emit('brindlex-event', event('challenge_mode_ended', { ...KEY, ...ended }));
      await overlay.emit('brindlex-event', event('challenge_mode_uploaded', { ...KEY, ...uploaded }));
      assert.deepEqual(await overlay.statusLine(), ['ready', 'Uploaded', 'Ara-Kara, City of Echoes +12']);
      const popup = await overlay.popup();
      if (icon === null) {
        assert.equal(popup, null);
        continue;
      }
      assert.deepEqual(popup, { icon, tone, title: 'Ara-Kara, City of Echoes +12', subtitle, button: 'View Analysis' });
      await overlay.page.click('#popup-button');
      await overlay.advance(300);
      assert.equal((await overlay.operations('opener.openUrl')).at(-1), `https://brindlex.example/report/${report}/`);
    }
  });
});

test('a result popup that un-hid the overlay hides it again when it goes away by itself', async () => {
  await withOverlay({}, async (overlay) => {
    // The player put the overlay away; the popup brings it back passively.
    await overlay.page.evaluate(() => window.__BRINDLEX__.currentWindow.hide());
    await overlay.clearCalls();
    await overlay.emit('brindlex-event', event('raid_session_ended', { sessionId: 's', finalReportId: 'rep-1', encounterCount: 2, zoneName: 'Nerub-ar Palace' }));
    assert.deepEqual(await overlay.invocations('show_overlay_passive'), [null]);
    await overlay.advance(14000);
    assert.notEqual(await overlay.popup(), null);
    await overlay.advance(1000);
    assert.equal(await overlay.popup(), null);
    assert.equal((await overlay.operations('currentWindow.hide')).length, 1);

    // Engaged: the button opens the link and the overlay stays.
    await overlay.page.evaluate(() => window.__BRINDLEX__.currentWindow.hide());
    await overlay.clearCalls();
    await overlay.emit('brindlex-event', event('raid_session_ended', { sessionId: 's', finalReportId: 'rep-2', encounterCount: 2, zoneName: 'Nerub-ar Palace' }));
    await overlay.page.click('#popup-button');
    await overlay.advance(16000);
    assert.deepEqual(await overlay.operations('currentWindow.hide'), []);
    // Closed with its cross: hidden again.
    await overlay.page.evaluate(() => window.__BRINDLEX__.currentWindow.hide());
    await overlay.clearCalls();
    await overlay.emit('brindlex-event', event('raid_session_ended', { sessionId: 's', finalReportId: 'rep-3', encounterCount: 2, zoneName: 'Nerub-ar Palace' }));
    await overlay.page.click('#popup-close');
    await overlay.advance(10);
    assert.equal((await overlay.operations('currentWindow.hide')).length, 1);
  });
});

test('the live-session popup: once per session, held back during a boss pull, dropped by a new session', async () => {
  await withOverlay({}, async (overlay) => {
    await overlay.emit('brindlex-event', event('live_session_ready', { sessionId: 'live-1', zoneName: 'Nerub-ar Palace', instanceType: 'raid' }));
    assert.deepEqual(await overlay.popup(), { icon: '\u25cf', tone: 'live', title: 'Nerub-ar Palace', subtitle: 'Raid streaming live', button: 'Watch Live' });
    assert.deepEqual(await overlay.invocations('show_overlay_passive'), [], 'never un-hides the overlay');
    await overlay.page.click('#popup-button');
    await overlay.advance(300);
    assert.deepEqual(await overlay.operations('opener.openUrl'), ['https://brindlex.example/auto-analysis/live-1']);
    // The same session again shows nothing.
    await overlay.emit('brindlex-event', event('live_session_ready', { sessionId: 'live-1', zoneName: 'Nerub-ar Palace', instanceType: 'raid' }));
    assert.equal(await overlay.popup(), null);

    // A key: the key's title; held back while a boss is pulled, shown at its end.
    await overlay.emit('brindlex-event', event('challenge_mode_started', { ...KEY, zoneId: 2660 }));
    await overlay.emit('brindlex-event', event('encounter_started', { encounterName: 'Avanoxx', encounterId: 2926, difficulty: 'Mythic+', groupSize: 5 }));
    await overlay.emit('brindlex-event', event('live_session_ready', { sessionId: 'live-2', zoneName: 'Ara-Kara', instanceType: 'mythic_plus' }));
    assert.equal(await overlay.popup(), null);
    await overlay.emit('brindlex-event', event('encounter_ended', { encounterName: 'Avanoxx', encounterId: 2926, success: true, durationMs: 60000 }));
    assert.deepEqual(await overlay.popup(), { icon: '\u25cf', tone: 'live', title: 'Ara-Kara, City of Echoes +12', subtitle: 'M+ streaming live', button: 'Watch Live' });
    await overlay.advance(15000);
    assert.equal(await overlay.popup(), null, 'dismissed after 15 s');

    // A new session drops the popup held back.
    await overlay.emit('brindlex-event', event('encounter_started', { encounterName: 'Ulgrax', encounterId: 2902, difficulty: 'Heroic', groupSize: 20 }));
    await overlay.emit('brindlex-event', event('live_session_ready', { sessionId: 'live-3', zoneName: 'The Dawnbreaker', instanceType: 'dungeon' }));
    await overlay.emit('brindlex-event', event('raid_session_started', { sessionId: 'r', zoneName: 'Nerub-ar Palace', zoneId: 2657, isDungeon: false }));
    await overlay.emit('brindlex-event', event('encounter_ended', { encounterName: 'Ulgrax', encounterId: 2902, success: false, durationMs: 60000 }));
    assert.equal(await overlay.popup(), null);
    await overlay.emit('brindlex-event', event('live_session_ready', { sessionId: 'live-4', zoneName: '', instanceType: 'dungeon' }));
    assert.deepEqual(await overlay.popup(), { icon: '\u25cf', tone: 'live', title: 'Dungeon', subtitle: 'Dungeon streaming live', button: 'Watch Live' });
  });
});

test('with the popup setting off no popup shows, and toasts still do', async () => {
  await withOverlay({ commands: { ...SIGNED_IN, get_settings: { showPostSessionPopup: false } } }, async (overlay) => {
    const events = [
      ['brindlex-event', event('raid_session_ended', { sessionId: 's', finalReportId: 'rep', encounterCount: 2, zoneName: 'Z' })],
      ['brindlex-event', event('challenge_mode_uploaded', { ...KEY, reportId: 'k' })],
      ['brindlex-event', event('live_session_ready', { sessionId: 'live-9', zoneName: 'Z', instanceType: 'raid' })],
      ['forever-log-uploaded', { reportId: 'f', fileName: 'run.txt', zoneName: 'Molten Core' }],
      ['forever-live-result', { url: `https://forever.brindlex.example/live/?s=${HEX}`, local: false }],
    ];
    for (const [name, payload] of events) {
      await overlay.emit(name, payload);
      assert.equal(await overlay.popup(), null, name);
    }
    await overlay.emit('upload-failed', { error: 'HTTP 500', instanceName: 'Ara-Kara +12', queuedForRetry: false });
    assert.notEqual(await overlay.toast(), null);
  });
});

test('WoW Forever uploads and live results', async () => {
  const uploads = [
    [{ reportId: 'f1', fileName: 'run-1.txt', zoneName: ' Molten Core ', url: 'https://forever.brindlex.example/journal/' },
      'Molten Core - see My Logs', 'https://forever.brindlex.example/journal/'],
    [{ reportId: 'f2', fileName: 'WoWCombatLog-0301.txt', zoneName: '  ' }, 'WoWCombatLog-0301.txt - see My Logs',
      'https://forever.brindlex.example/journal/'],
    [{ reportId: 'f3' }, 'See My Logs on Brindlex Forever', 'https://forever.brindlex.example/journal/'],
  ];
  const results = [
    [{ url: `https://forever.brindlex.example/live/?s=${HEX}` }, true],
    [{ url: `https://dev.forever.brindlex.example/live/?s=${HEX}` }, true],
    [{ url: `http://127.0.0.1:8080/live/?s=${HEX}`, local: true }, true],
    [{ url: `http://localhost:65535/live/?s=${HEX}`, local: true }, true],
    [{ url: `https://forever.brindlex.example/live/?s=${HEX.slice(1)}` }, false],
    [{ url: `https://forever.brindlex.example/live/?s=${HEX}a` }, false],
    [{ url: `https://forever.brindlex.example/live/?s=${HEX.toUpperCase()}` }, false],
    [{ url: `https://forever.brindlex.example.evil.test/live/?s=${HEX}` }, false],
    [{ url: `https://evil.test/live/?s=${HEX}` }, false],
    [{ url: `http://forever.brindlex.example/live/?s=${HEX}` }, false],
    [{ url: `https://forever.brindlex.example/live/?s=${HEX}&next=https://evil.test` }, false],
    [{ url: `https://forever.brindlex.example/live?s=${HEX}` }, false],
    [{ url: `http://127.0.0.1:8080/live/?s=${HEX}` }, false],
    [{ url: `http://127.0.0.1:8080/live/?s=${HEX}`, local: 'true' }, false],
    [{ url: `http://127.0.0.1:8/live/?s=${HEX}`, local: true }, false],
    [{ url: `http://127.0.0.1:123456/live/?s=${HEX}`, local: true }, false],
    [{ url: `http://192.168.1.2:8080/live/?s=${HEX}`, local: true }, false],
    [{ url: null }, false],
  ];
  await withOverlay({}, async (overlay) => {
    for (const [payload, subtitle, url] of uploads) {
      await overlay.emit('forever-log-uploaded', payload);
      assert.deepEqual(await overlay.popup(), { icon: '\u2713', tone: 'success', title: 'WoW Forever run uploaded', subtitle, button: 'Open My Logs' });
      await overlay.page.click('#popup-button');
      await overlay.advance(300);
      assert.equal((await overlay.operations('opener.openUrl')).at(-1), url);
    }
    for (const [payload, accepted] of results) {
      await overlay.clearCalls();
      await overlay.emit('forever-live-result', payload);
      const popup = await overlay.popup();
      if (!accepted) {
        assert.equal(popup, null, payload.url);
        continue;
      }
      assert.deepEqual(popup, { icon: '\u2713', tone: 'success', title: 'Pull result ready', subtitle: 'See it on Brindlex Forever', button: 'Open Live Coach' });
      await overlay.page.click('#popup-button');
      await overlay.advance(300);
      assert.deepEqual(await overlay.operations('opener.openUrl'), [payload.url]);
    }
  });
});

test('upload failures: a toast, the status and the upload button', async () => {
  const cases = [
    [{ error: 'HTTP 503', instanceName: 'Ara-Kara +12', queuedForRetry: true },
      "Upload failed \u2014 we'll retry Ara-Kara +12 automatically.", 'Ara-Kara +12'],
    [{ error: 'connection refused', instanceName: null, queuedForRetry: false },
      "Couldn't reach Brindlex \u2014 Your log wasn't uploaded.", 'Check connection'],
    [{ error: 'HTTP 500', instanceName: 'Molten Core', queuedForRetry: 'yes' },
      "Couldn't reach Brindlex \u2014 Molten Core wasn't uploaded.", 'Molten Core'],
  ];
  await withOverlay({}, async (overlay) => {
    for (const [payload, message, secondary] of cases) {
      await overlay.emit('upload-failed', payload);
      assert.deepEqual(await overlay.toast(), { message, button: null });
      assert.deepEqual(await overlay.statusLine(), ['warning', 'Upload Failed', secondary]);
      assert.equal(await overlay.page.getAttribute('#upload-outcome', 'data-outcome'), 'failed');
    }
    await overlay.advance(9500);
    assert.notEqual(await overlay.toast(), null);
    await overlay.advance(500);
    assert.equal(await overlay.toast(), null);
  });
});

test('a resumed session: after 3 s, a toast that can start a new session', async () => {
  await withOverlay({ failing: { start_new_session: 'A new session already started' } }, async (overlay) => {
    await overlay.emit('session-resumed', { zoneName: ' Nerub-ar Palace ', sessionId: 's1', sessionKey: 'raid:2657:s1', canStartNew: true });
    await overlay.advance(2500);
    assert.equal(await overlay.toast(), null, 'the game may still show its loading screen');
    await overlay.advance(500);
    assert.deepEqual(await overlay.toast(), { message: 'Continued your Nerub-ar Palace session', button: 'Start new' });
    await overlay.page.click('#toast-button');
    await overlay.advance(300);
    assert.deepEqual(await overlay.invocations('start_new_session'), [{ sessionKey: 'raid:2657:s1' }]);
    assert.deepEqual(await overlay.toast(), { message: 'Could not start a new session.', button: null });
    await overlay.advance(5000);
    assert.equal(await overlay.toast(), null);

    await overlay.configure({ commands: { start_new_session: null } });
    await overlay.emit('session-resumed', { zoneName: '', sessionId: 's2', sessionKey: 'dungeon:1:s2', canStartNew: true });
    await overlay.advance(3000);
    await overlay.page.click('#toast-button');
    await overlay.advance(300);
    assert.deepEqual(await overlay.toast(), { message: 'Started a new instance session', button: null });
    // The button ran once.
    assert.equal((await overlay.invocations('start_new_session')).length, 2);

    // A key always continues: a plain toast for 8 s.
    await overlay.advance(5000);
    await overlay.emit('session-resumed', { zoneName: 'Ara-Kara', sessionId: 's3', sessionKey: 'key:s3', canStartNew: false });
    await overlay.advance(3000);
    assert.deepEqual(await overlay.toast(), { message: 'Continued your Ara-Kara session', button: null });
    await overlay.advance(7500); // 7750 ms after it came up
    assert.notEqual(await overlay.toast(), null);
    await overlay.advance(300);
    assert.equal(await overlay.toast(), null);
  });
});

test('a warning raised while the action toast is up waits for the end of its 15 s', async () => {
  await withOverlay({}, async (overlay) => {
    await overlay.emit('session-resumed', { zoneName: 'Nerub-ar Palace', sessionId: 's1', sessionKey: 'raid:s1', canStartNew: true });
    await overlay.advance(3000);
    await overlay.advance(1000);
    await overlay.emit('upload-failed', { error: 'HTTP 503', instanceName: 'Ara-Kara +12', queuedForRetry: true });
    await overlay.advance(13000);
    assert.deepEqual(await overlay.toast(), { message: 'Continued your Nerub-ar Palace session', button: 'Start new' });
    await overlay.advance(1000);
    assert.deepEqual(await overlay.toast(), { message: "Upload failed \u2014 we'll retry Ara-Kara +12 automatically.", button: null });
    await overlay.advance(10000);
    assert.equal(await overlay.toast(), null);
  });
});

test('uncaught page errors and unhandled rejections are toasted', async () => {
  const cases = [
    [() => queueMicrotask(() => { throw new Error('boom'); }), 'An error occurred: Uncaught Error: boom'],
    [() => { Promise.reject(new Error('socket closed')); }, 'Connection error: socket closed'],
    [() => { Promise.reject('offline'); }, 'Connection error: offline'],
    [() => { Promise.reject(undefined); }, 'Connection error: Unknown error'],
  ];
  await withOverlay({}, async (overlay) => {
    for (const [raise, message] of cases) {
      await overlay.page.evaluate(raise);
      await overlay.advance(300);
      assert.deepEqual(await overlay.toast(), { message, button: null });
    }
  });
});

test('the error panel of a key refused for want of advanced combat logging', async () => {
  await withOverlay({}, async (overlay) => {
    const panel = () => overlay.page.evaluate(() => ({
      title: document.getElementById('error-title').textContent,
      message: getComputedStyle(document.getElementById('error-message')).display === 'none' ? null : document.getElementById('error-message').textContent,
      lines: Array.from(document.querySelectorAll('#error-instructions > div'), (line) => line.textContent),
      code: Array.from(document.querySelectorAll('#error-instructions code'), (code) => code.textContent),
    }));
    // What the native side sends: a message and the dungeon. The panel says
    // what to do in the game.
    await overlay.emit('advanced-logging-required', { message: 'Advanced combat logging required', dungeonName: 'Ara-Kara' });
    assert.deepEqual(await overlay.statusLine(), ['warning', 'Session Rejected', 'Enable advanced logging']);
    assert.equal(await overlay.shown('#error-panel'), true);
    assert.deepEqual(await panel(), {
      title: 'Turn On Advanced Combat Logging',
      message: 'Advanced combat logging required',
      lines: ['In WoW, type /console advancedCombatLogging 1 or tick Advanced Combat Logging in the Network options.',
        'Brindlex records from your next boss pull or key.'],
      code: ['/console'],
    });
    // The panel stands under the status bar, inside the window's column, and
    // counts in the window's height with its margins.
    const placed = await overlay.page.evaluate(() => {
      const panel = document.getElementById('error-panel').getBoundingClientRect();
      const column = document.getElementById('overlay-container').getBoundingClientRect();
      return { top: panel.top, inside: panel.left >= column.left && panel.right <= column.right && panel.bottom <= column.bottom,
        columnBottom: Math.ceil(column.bottom), height: Math.ceil(panel.height) };
    });
    assert.equal(placed.top, 61, 'under the status bar (and the column\'s border)');
    assert.ok(placed.inside, JSON.stringify(placed));
    assert.deepEqual((await overlay.operations('currentWindow.setSize')).at(-1), { width: 360, height: 58 + placed.height + 12 + 6 });
    await overlay.page.click('#error-dismiss');
    await overlay.advance(300);
    assert.equal(await overlay.shown('#error-panel'), false);
    assert.deepEqual((await overlay.operations('currentWindow.setSize')).at(-1), { width: 360, height: 64 });

    const cases = [
      [{ title: ' Advanced logging required ', message: '  ', instructions: ['  Open System > Network  ', '', 'Type /combatlog, then /reload'] },
        { title: 'Advanced logging required', message: null, lines: ['Open System > Network', 'Type /combatlog, then /reload'], code: ['/combatlog,', '/reload'] }],
      [{ instructions: 'Tick Advanced Combat Logging\nthen /reload' },
        { title: 'Turn On Advanced Combat Logging', message: null, lines: ['Tick Advanced Combat Logging', 'then /reload'], code: ['/reload'] }],
    ];
    for (const [payload, shown] of cases) {
      await overlay.emit('advanced-logging-required', payload);
      assert.deepEqual(await panel(), shown);
      await overlay.page.click('#error-dismiss');
      await overlay.advance(300);
    }
    // Nothing to say: nothing shown.
    await overlay.emit('advanced-logging-required', { title: ' ', message: '', instructions: ['  '] });
    assert.equal(await overlay.shown('#error-panel'), false);
    assert.ok(overlay.page.errors.length === 0);
  });
});

test('the error panel goes once its cause has: advanced logging in the watched log, a session, a logout', async () => {
  const status = (hasAdvancedLogging) => ({ state: 'idle', hasAdvancedLogging, isPaused: false, lastActivitySecs: 4 });
  const refused = ['advanced-logging-required', { message: 'Advanced combat logging required', zoneName: 'Nerub-ar Palace' }];
  const answerPolls = async (overlay, answer) => {
    await overlay.configure({ commands: { get_watcher_status: answer } });
    await overlay.release('get_watcher_status', answer);
    await overlay.advance(2000);
  };
  // [case, what happens after the refusal, whether the panel stays]
  const cases = [
    ['the watched log still lacks it', (o) => answerPolls(o, status(false)), true],
    ['the watched log has it', (o) => answerPolls(o, status(true)), false],
    ['a raid session starts', (o) => o.emit('brindlex-event', event('raid_session_started', { zoneName: 'Nerub-ar Palace', isDungeon: false })), false],
    ['a key starts', (o) => o.emit('brindlex-event', event('challenge_mode_started', KEY)), false],
    ['the player signs out', (o) => o.emit('auth-state-changed', false), false],
  ];
  for (const [label, then, stays] of cases) {
    await withOverlay({}, async (overlay) => {
      await overlay.emit(...refused);
      assert.equal(await overlay.shown('#error-panel'), true, label);
      await then(overlay);
      await overlay.advance(300);
      assert.equal(await overlay.shown('#error-panel'), stays, label);
      if (!stays && label !== 'the player signs out') {
        assert.deepEqual((await overlay.operations('currentWindow.setSize')).at(-1), { width: 360, height: 64 }, label);
      }
    });
  }
});

test('the activity log: toggled and remembered, 500 lines, copy and clear', async () => {
  await withOverlay({}, async (overlay) => {
    assert.equal(await overlay.shown('#activity-log-panel'), false);
    await overlay.page.click('#activity-log-button');
    await overlay.advance(300);
    assert.equal(await overlay.shown('#activity-log-panel'), true);
    assert.equal(await overlay.page.evaluate(() => document.getElementById('activity-log-button').classList.contains('active')), true);
    assert.equal(await overlay.page.evaluate(() => localStorage.getItem('brindlex-activity-log-visible')), 'true');

    const levels = [['info', 'info'], ['success', 'success'], ['warn', 'warn'], ['error', 'error'], ['debug', 'info'], [null, 'info']];
    for (const [level, shown] of levels) {
      await overlay.bridge.emit(overlay.page, 'activity-log', { level, message: `a ${level} line` });
      assert.equal((await overlay.logLines()).at(-1).level, shown);
    }
    for (let n = 1; n <= 500; n++) {
      await overlay.bridge.emit(overlay.page, 'activity-log', { level: 'info', message: `line ${n}` });
    }
    const lines = await overlay.logLines();
    assert.equal(lines.length, 500);
    assert.match(lines[0].text, /^\[\d\d:\d\d:\d\d\] line 1$/);
    assert.match(lines[499].text, /^\[\d\d:\d\d:\d\d\] line 500$/);
    await overlay.bridge.emit(overlay.page, 'activity-log', { level: 'success', message: 'line 501' });
    const after501 = await overlay.logLines();
    assert.equal(after501.length, 500);
    assert.match(after501[0].text, /line 2$/);
    // New lines scroll the viewer instead of growing the window.
    assert.equal(await overlay.page.evaluate(() => {
      const viewer = document.getElementById('activity-log-viewer');
      return viewer.getBoundingClientRect().height === 160 && viewer.scrollTop + viewer.clientHeight >= viewer.scrollHeight - 1;
    }), true);

    await overlay.page.click('#activity-log-copy');
    await overlay.advance(10);
    const copied = await overlay.operations('clipboard.writeText');
    assert.equal(copied.length, 1);
    assert.equal(copied[0].split('\n').length, 500);
    assert.match(copied[0].split('\n').at(-1), /line 501$/);
    assert.equal(await overlay.text('#activity-log-copy'), 'Copied!');
    await overlay.advance(1500);
    assert.equal(await overlay.text('#activity-log-copy'), 'Copy');

    await overlay.page.click('#activity-log-clear');
    await overlay.advance(10);
    assert.deepEqual((await overlay.logLines()).map((l) => [l.level, l.text.replace(/^\[\d\d:\d\d:\d\d\] /, '')]), [['info', 'Log cleared']]);

    await overlay.page.click('#activity-log-button');
    await overlay.advance(300);
    assert.equal(await overlay.page.evaluate(() => localStorage.getItem('brindlex-activity-log-visible')), 'false');
    assert.equal(await overlay.shown('#activity-log-panel'), false);

    // Lines that arrive while it is closed: it opens on the newest one.
    for (let n = 1; n <= 40; n++) {
      await overlay.bridge.emit(overlay.page, 'activity-log', { level: 'info', message: `closed ${n}` });
    }
    await overlay.page.click('#activity-log-button');
    await overlay.advance(300);
    assert.equal(await overlay.page.evaluate(() => {
      const viewer = document.getElementById('activity-log-viewer');
      return viewer.scrollTop > 0 && viewer.scrollTop + viewer.clientHeight >= viewer.scrollHeight - 1;
    }), true);
  });
  await withOverlay({ storage: { 'brindlex-activity-log-visible': 'true' } }, async (overlay) => {
    assert.equal(await overlay.shown('#activity-log-panel'), true, 'restored open');
  });
});

test('outside text holding markup shows as text and runs nothing', async () => {
  const markup = '<img src=x onerror="window.__pwned = (window.__pwned || 0) + 1">';
  const cases = [
    ['brindlex-event', event('raid_session_started', { sessionId: 's', zoneName: markup, zoneId: 1, isDungeon: false }), '#status-secondary', markup],
    ['brindlex-event', event('encounter_started', { encounterName: markup, encounterId: 1, difficulty: 'Mythic', groupSize: 20 }), '#status-secondary', `${markup} (Mythic)`],
    ['brindlex-event', event('encounter_ended', { encounterName: markup, encounterId: 1, success: false, durationMs: 1 }), '#status-secondary', markup],
    ['brindlex-event', event('challenge_mode_started', { dungeonName: markup, keyLevel: 2, zoneId: 1 }), '#status-secondary', `${markup} +2`],
    ['brindlex-event', event('raid_session_ended', { sessionId: 's', finalReportId: 'r', encounterCount: 2, zoneName: markup }), '#popup-title', markup],
    ['brindlex-event', event('live_session_ready', { sessionId: 'x', zoneName: markup, instanceType: 'raid' }), '#popup-title', markup],
    ['upload-failed', { error: markup, instanceName: markup, queuedForRetry: true }, '#toast-message', `Upload failed \u2014 we'll retry ${markup} automatically.`],
    ['forever-log-uploaded', { reportId: 'f', fileName: 'f.txt', zoneName: markup }, '#popup-subtitle', `${markup} - see My Logs`],
    ['advanced-logging-required', { title: markup, message: markup, instructions: [markup] }, '#error-message', markup],
    ['activity-log', { level: 'error', message: markup }, '#activity-log-viewer .log-line:last-child', null],
  ];
  await withOverlay({}, async (overlay) => {
    for (const [name, payload, selector, expected] of cases) {
      await overlay.emit(name, payload);
      const shown = await overlay.text(selector);
      if (expected === null) assert.ok(shown.endsWith(markup), `${name}: ${shown}`);
      else assert.equal(shown, expected, name);
    }
    await overlay.emit('session-resumed', { zoneName: markup, sessionId: 's', sessionKey: 'k', canStartNew: false });
    await overlay.advance(3000);
    assert.equal(await overlay.text('#toast-message'), `Continued your ${markup} session`);
    await overlay.advance(1000);
    assert.equal(await overlay.page.evaluate(() => document.querySelectorAll('img:not(.status-logo):not(.login-logo)').length), 0);
    assert.equal(await overlay.page.evaluate(() => window.__pwned), undefined);
  });
});
