// The overlay's post-pull coaching card and boss cheat sheet in Debian's
// chromium, driven through the page's own events and commands on the fake
// clock: which findings a card shows, the card history, the "Analyzing your
// pull…" indicator, showing and hiding the card over the player's choice,
// the replay and breakdown buttons, the cheat sheet with its roles and its
// collapse, and bad or hostile payloads.
import { test } from 'node:test';
import assert from 'node:assert/strict';

import { overlaySuite, SIGNED_IN, T0, USER_AGENTS } from './support/overlay-harness.mjs';
import { peerComparisonCard } from './support/peer-comparison-card.mjs';

// The status poll never answers, so only the coaching resizes the window.
const withOverlay = overlaySuite({ holding: ['get_watcher_status'] });
const WINDOWS = { userAgent: USER_AGENTS.windows };
const WITH_INFO = { commands: { ...SIGNED_IN, get_settings: { showInfoPostPullCards: true } } };

const finding = (severity, title, fields = {}) => ({ severity, title, action: `Fix ${title}`, ...fields });

// A card as the native side sends it ("post-pull-findings").
function card(fightId, findings, fields = {}) {
  return {
    reportId: 'rep-1',
    fightId,
    localReplay: null,
    playerName: 'Brindle',
    playerGuid: 'Player-1-0A',
    bossName: 'Sikran',
    pullNumber: 3,
    attemptLabel: null,
    headline: 'Two things cost this pull',
    reportUrl: 'https://brindlex.example/report/rep-1/',
    fightUrl: `https://brindlex.example/report/rep-1/fight/${fightId}`,
    pullEndedAtMs: T0 - 1000,
    findings,
    peerComparison: null,
    ...fields,
  };
}

const HIGH = [finding('high', 'Dodge the frontal')];
const encounterStarted = (fields = {}) => ({
  type: 'encounter_started', encounterName: 'Sikran', encounterId: 2898, difficulty: 'Mythic', groupSize: 20,
  timestampMs: T0, ...fields,
});
const encounterEnded = { type: 'encounter_ended', encounterName: 'Sikran', encounterId: 2898, success: false, durationMs: 1, timestampMs: T0 };
const raidStarted = { type: 'raid_session_started', sessionId: 's', zoneName: 'Nerub-ar Palace', zoneId: 2657, isDungeon: false, timestampMs: T0 };

// What the card shows, or null when it is not on screen.
function cardView(overlay) {
  return overlay.page.evaluate(() => {
    const el = (id) => document.getElementById(id);
    if (getComputedStyle(el('coaching-card')).display === 'none') return null;
    const styleOf = (node, prefix) => [...node.classList].find((c) => c.startsWith(prefix) && !c.endsWith('-chip')) ?? null;
    const rows = Array.from(document.querySelectorAll('#card-findings .finding'), (row) => {
      const part = (selector) => row.querySelector(selector)?.textContent ?? null;
      const severity = row.querySelector('.severity-chip');
      const delta = row.querySelector('.delta-chip');
      return {
        title: part('.finding-title'),
        row: styleOf(row, 'severity-'),
        severity: [severity.textContent, styleOf(severity, 'severity-')],
        delta: delta ? [delta.textContent, styleOf(delta, 'delta-')] : null,
        action: part('.finding-action'),
        evidence: part('.finding-evidence'),
        note: part('.finding-delta-note'),
      };
    });
    return {
      kicker: el('card-kicker').textContent,
      title: el('card-title').textContent,
      headline: el('card-headline').textContent,
      rows,
      peer: document.querySelector('#card-findings .peer-comparison')?.getAttribute('aria-label') ?? null,
      count: el('card-count').textContent,
      previous: !el('card-previous').disabled,
      next: !el('card-next').disabled,
    };
  });
}

const titles = async (overlay) => (await cardView(overlay))?.rows.map((r) => r.title) ?? null;
const count = (overlay) => overlay.text('#card-count');
const lastSize = async (overlay) => (await overlay.operations('currentWindow.setSize')).at(-1);

test('which findings a card keeps and shows, in what order', async () => {
  const praiseTitle = finding('good', '  Survival Check PASSED ');
  const praiseText = finding('high', 'Stayed alive', { action: '', evidence: 'Repeat:  You avoided death twice' });
  const notPraise = finding('high', 'Survival check passed', { fix: 'Pull before the 2-death wipe' });
  const praiseWithWipe = finding('high', 'Avoided', { evidence: 'repeat: you avoided death', action: 'Call the -DEATH WIPE early' });
  // [case, findings, Info setting, titles shown (null: no card), cards stored]
  const cases = [
    ['survival praise by title', [praiseTitle], false, null, 0],
    ['survival praise by its text', [praiseText], false, null, 0],
    ['a "-death wipe" text is never praise', [notPraise, praiseWithWipe], false, ['Survival check passed', 'Avoided'], 1],
    ['praise is dropped, the rest kept', [praiseTitle, finding('medium', 'Interrupt Shatter')], false, ['Interrupt Shatter'], 1],
    ['Info and Neutral with the setting off', [finding('info', 'A'), finding(' Neutral ', 'B')], false, null, 0],
    ['Info and Neutral with the setting on', [finding('info', 'A'), finding(' Neutral ', 'B')], true, ['A', 'B'], 1],
    ['Info and Neutral after the others', [finding('INFO', 'A'), finding('low', 'B'), finding('neutral', 'C'), finding('critical', 'D')], true, ['B', 'D'], 1],
    ['only actionable ones with the setting off', [finding('info', 'A'), finding('low', 'B')], false, ['B'], 1],
    ['the first two', [finding('high', 'A'), finding('high', 'B'), finding('high', 'C')], false, ['A', 'B'], 1],
  ];
  for (const showInfo of [false, true]) {
    await withOverlay(showInfo ? WITH_INFO : {}, async (overlay) => {
      for (const [label, findings, info, shown, stored] of cases.filter((c) => c[2] === showInfo)) {
        await overlay.emit('brindlex-event', raidStarted); // an empty history
        await overlay.emit('post-pull-findings', card('f1', findings));
        assert.deepEqual(await titles(overlay), shown, label);
        assert.equal(await count(overlay), `${stored === 0 ? 0 : 1} / ${stored}`, label);
      }
      assert.deepEqual(overlay.page.errors, []);
    });
  }
});

test('praise with a valid peer comparison shows the comparison alone, under "Observed spell use"', async () => {
  await withOverlay({}, async (overlay) => {
    const praised = { ...card('fight-7', [finding('good', 'survival check passed')]), ...peerComparisonCard(), headline: '' };
    await overlay.emit('post-pull-findings', praised);
    const shown = await cardView(overlay);
    assert.deepEqual([shown.headline, shown.rows, shown.peer, shown.count],
      ['Observed spell use', [], 'Observed spell use alongside top players', '1 / 1']);
    // Its own headline wins; without a view the fallback is "Top play findings".
    await overlay.emit('post-pull-findings', { ...praised, fightId: 'fight-8', findings: HIGH });
    assert.deepEqual([(await cardView(overlay)).headline, (await cardView(overlay)).peer], ['Top play findings', null]);
  });
});

test('a finding row: severity and delta chips with their style classes, title, action, evidence, note', async () => {
  // [finding fields, severity chip, row class, delta chip (or null), title, action, evidence, note]
  const cases = [
    [{ severity: 'critical', title: 'A', delta: ' Improved ' }, ['Critical', 'severity-critical'], ['IMPROVING', 'delta-improved'], 'A'],
    [{ severity: 'High', title: 'B', delta: 'still open' }, ['High', 'severity-high'], ['STILL OPEN', 'delta-still-open'], 'B'],
    [{ severity: ' medium ', title: 'C', delta: 'better' }, ['Medium', 'severity-medium'], null, 'C'],
    [{ severity: 'low', title: 'D', delta: 'Still-Open' }, ['Low', 'severity-low'], ['STILL OPEN', 'delta-still-open'], 'D'],
    [{ severity: 'info', title: 'E', delta: 'NEW' }, ['Info', 'severity-info'], ['NEW', 'delta-new'], 'E'],
    [{ severity: 'good', title: 'F', delta: 'fixed' }, ['Good', 'severity-good'], ['FIXED', 'delta-fixed'], 'F'],
    [{ severity: 'praise', title: 'G', delta: 'stillopen' }, ['Good', 'severity-praise'], ['STILL OPEN', 'delta-stillopen'], 'G'],
    [{ severity: 'Major Issue!', title: 'H', delta: 'improving' }, ['Info', 'severity-major-issue'], ['IMPROVING', 'delta-improving'], 'H'],
    [{ severity: 'visible', title: 'I', delta: null }, ['Info', 'severity-visible'], null, 'I'],
    [{ title: '', delta: 'constructor' }, ['Info', 'severity-info'], null, 'Finding'],
  ];
  await withOverlay(WITH_INFO, async (overlay) => {
    for (const [fields, severity, delta, title] of cases) {
      await overlay.emit('post-pull-findings', card(`f-${title}`, [{ action: 'Act', ...fields }]));
      const [row] = (await cardView(overlay)).rows;
      assert.deepEqual([row.severity, row.row, row.delta, row.title], [severity, severity[1], delta, title], JSON.stringify(fields));
    }
    assert.equal(await overlay.shown('#card-findings .finding'), true, 'a severity named like a page class does not hide its row');

    const texts = [
      [{ action: 'Move out', fix: 'unused', evidence: 'Hit 3 times', deltaNote: 'One fewer than pull 2' }, ['Move out', 'Hit 3 times', 'One fewer than pull 2']],
      [{ action: '', fix: 'Move out early' }, ['Move out early', null, null]],
      [{ action: null, fix: null, evidence: '' }, [null, null, null]],
    ];
    for (const [fields, [action, evidence, note]] of texts) {
      await overlay.emit('post-pull-findings', card(`t-${action}`, [finding('high', 'T', fields)]));
      const [row] = (await cardView(overlay)).rows;
      assert.deepEqual([row.action, row.evidence, row.note], [action, evidence, note], JSON.stringify(fields));
    }
  });
});

test('kicker, title and headline', async () => {
  const cases = [
    [{}, 'Next pull | Brindle | Pull 3', 'Sikran', 'Two things cost this pull'],
    [{ attemptLabel: 'Attempt 12', playerName: '' }, 'Next pull | Attempt 12', 'Sikran', 'Two things cost this pull'],
    [{ pullNumber: null, playerName: null, bossName: '', headline: null }, 'Next pull', 'Latest pull', 'Top play findings'],
  ];
  await withOverlay({}, async (overlay) => {
    for (const [fields, kicker, title, headline] of cases) {
      await overlay.emit('post-pull-findings', card(`k-${kicker}`, HIGH, fields));
      const shown = await cardView(overlay);
      assert.deepEqual([shown.kicker, shown.title, shown.headline], [kicker, title, headline]);
    }
  });
});

test('the history: 20 cards, replaced in place, stepped through, and kept from combat', async () => {
  await withOverlay({}, async (overlay) => {
    for (let n = 1; n <= 21; n++) {
      await overlay.emit('post-pull-findings', card(`f${n}`, HIGH, { bossName: `Boss ${n}` }));
    }
    let shown = await cardView(overlay);
    assert.deepEqual([shown.title, shown.count, shown.previous, shown.next], ['Boss 21', '20 / 20', true, false]);
    for (let n = 0; n < 19; n++) await overlay.page.click('#card-previous');
    await overlay.advance(300);
    shown = await cardView(overlay);
    assert.deepEqual([shown.title, shown.count, shown.previous, shown.next], ['Boss 2', '1 / 20', false, true], 'the oldest was dropped');

    // The same fight id replaces its card in place; without a fight id the
    // report, boss and pull make the key.
    await overlay.emit('post-pull-findings', card('f10', HIGH, { bossName: 'Boss 10', headline: 'Rescored' }));
    shown = await cardView(overlay);
    assert.deepEqual([shown.title, shown.headline, shown.count], ['Boss 10', 'Rescored', '9 / 20']);
    // A card stored while another is on screen drops the oldest; the card
    // on screen keeps its place.
    await overlay.emit('brindlex-event', encounterStarted({ timestampMs: T0 + 100 }));
    await overlay.emit('brindlex-event', encounterEnded);
    await overlay.emit('post-pull-findings', card('f22', HIGH, { bossName: 'Boss 22', pullEndedAtMs: T0 + 200 }));
    await overlay.page.click('#card-previous');
    await overlay.advance(300);
    await overlay.emit('post-pull-findings', card('f23', HIGH, { bossName: 'Boss 23', pullEndedAtMs: T0 + 50 }));
    shown = await cardView(overlay);
    assert.deepEqual([shown.title, shown.count], ['Boss 21', '18 / 20']);
    await overlay.emit('brindlex-event', raidStarted);
    const keyed = [
      [{ fightId: null, pullNumber: 4 }, '1 / 1'],
      [{ fightId: '', pullNumber: 4, headline: 'Again' }, '1 / 1'],
      [{ fightId: null, pullNumber: 5 }, '2 / 2'],
      [{ fightId: null, pullNumber: 5, reportId: 'rep-2' }, '3 / 3'],
      [{ fightId: null, pullNumber: null, attemptLabel: 'Attempt 5' }, '4 / 4'],
      [{ fightId: null, pullNumber: null, attemptLabel: 'Attempt 5' }, '4 / 4'],
      [{ fightId: null, pullNumber: null, pullEndedAtMs: T0 - 5 }, '5 / 5'],
      [{ fightId: null, pullNumber: null, pullEndedAtMs: null }, '6 / 6'],
    ];
    for (const [fields, position] of keyed) {
      await overlay.emit('post-pull-findings', card('unused', HIGH, fields));
      assert.equal(await count(overlay), position, JSON.stringify(fields));
    }

    // A boss pull hides the card; a card arriving meanwhile, and one of a
    // pull that ended before the latest start, are stored, not shown.
    await overlay.emit('brindlex-event', raidStarted);
    await overlay.emit('post-pull-findings', card('p1', HIGH));
    await overlay.emit('brindlex-event', encounterStarted({ timestampMs: T0 + 500 }));
    assert.equal(await cardView(overlay), null);
    assert.deepEqual(await lastSize(overlay), { width: 360, height: 64 });
    await overlay.emit('post-pull-findings', card('p2', HIGH, { pullEndedAtMs: T0 + 400 }));
    assert.equal(await cardView(overlay), null, 'during a boss pull');
    await overlay.emit('brindlex-event', encounterEnded);
    await overlay.emit('post-pull-findings', card('p3', HIGH, { pullEndedAtMs: T0 + 499 }));
    assert.equal(await cardView(overlay), null, 'stale');
    await overlay.emit('post-pull-findings', card('p4', HIGH, { pullEndedAtMs: T0 + 500, bossName: 'Fresh' }));
    shown = await cardView(overlay);
    assert.deepEqual([shown.title, shown.count], ['Fresh', '4 / 4']);

    // A new session empties the history.
    await overlay.emit('brindlex-event', raidStarted);
    assert.equal(await cardView(overlay), null);
    await overlay.emit('post-pull-findings', card('p5', HIGH));
    assert.equal(await count(overlay), '1 / 1');
    assert.deepEqual(overlay.page.errors, []);
  });
});

test('showing: never over the player\'s choice to put the overlay away, and hidden again only when this page un-hid it', async () => {
  await withOverlay({}, async (overlay) => {
    const hideWindow = () => overlay.page.evaluate(() => window.__BRINDLEX__.currentWindow.hide());
    // Visible overlay: no passive show; the window widens to 500.
    await overlay.emit('post-pull-findings', card('f1', HIGH));
    assert.deepEqual(await overlay.invocations('show_overlay_passive'), []);
    const wide = await lastSize(overlay);
    const cardHeight = await overlay.page.evaluate(() => Math.ceil(document.getElementById('coaching-card').getBoundingClientRect().height));
    assert.deepEqual(wide, { width: 500, height: 58 + cardHeight + 6 });
    await overlay.page.click('#card-dismiss');
    await overlay.advance(300);
    assert.equal(await cardView(overlay), null);
    assert.deepEqual(await lastSize(overlay), { width: 360, height: 64 });
    assert.deepEqual(await overlay.operations('currentWindow.hide'), []);

    // The player put it away: show_overlay_passive says no and it stays hidden.
    await hideWindow();
    await overlay.configure({ commands: { show_overlay_passive: false } });
    await overlay.clearCalls();
    await overlay.emit('post-pull-findings', card('f2', HIGH));
    await overlay.emit('post-pull-findings', card('f3', HIGH));
    assert.deepEqual(await overlay.invocations('show_overlay_passive'), [null, null]);
    assert.deepEqual(await overlay.operations('currentWindow.show'), []);
    // Stepping through the history never un-hides it.
    await overlay.clearCalls();
    await overlay.page.click('#card-previous');
    await overlay.advance(300);
    assert.equal(await count(overlay), '2 / 3');
    await overlay.page.click('#card-next');
    await overlay.advance(300);
    assert.deepEqual(await overlay.invocations('show_overlay_passive'), []);
    await overlay.page.click('#card-dismiss');
    await overlay.advance(300);
    assert.deepEqual(await overlay.operations('currentWindow.hide'), [], 'not un-hid by this page');

    // Un-hid by this page: the dismissal hides it again; a player who opened
    // the breakdown keeps it.
    await overlay.configure({ commands: { show_overlay_passive: true } });
    const cases = [
      ['dismissed', async () => {}, 1],
      ['engaged', async () => { await overlay.page.click('#card-breakdown'); await overlay.advance(10); }, 0],
    ];
    for (const [label, between, hides] of cases) {
      await hideWindow();
      await overlay.emit('post-pull-findings', card(`u-${label}`, HIGH));
      await overlay.clearCalls();
      await between();
      await overlay.page.click('#card-dismiss');
      await overlay.advance(300);
      assert.equal((await overlay.operations('currentWindow.hide')).length, hides, label);
    }
  });
});

test('a card closes the post-session popup', async () => {
  await withOverlay({}, async (overlay) => {
    await overlay.emit('brindlex-event', { type: 'raid_session_ended', sessionId: 's', finalReportId: 'r', encounterCount: 2, zoneName: 'Z', timestampMs: T0 });
    assert.notEqual(await overlay.popup(), null);
    await overlay.emit('post-pull-findings', card('f1', HIGH));
    assert.equal(await overlay.popup(), null);
    assert.notEqual(await cardView(overlay), null);
  });
});

test('the Info setting changed while a card is on screen', async () => {
  await withOverlay(WITH_INFO, async (overlay) => {
    await overlay.emit('post-pull-findings', card('mixed', [finding('info', 'I'), finding('high', 'H')]));
    assert.deepEqual(await titles(overlay), ['H', 'I']);
    await overlay.emit('settings-changed', { showInfoPostPullCards: false });
    assert.deepEqual(await titles(overlay), ['H'], 'redrawn');
    await overlay.emit('settings-changed', { showInfoPostPullCards: 'yes' });
    assert.deepEqual(await titles(overlay), ['H'], 'on only when exactly true');
    await overlay.emit('settings-changed', { showInfoPostPullCards: true });
    await overlay.emit('post-pull-findings', card('info-only', [finding('info', 'I')]));
    assert.deepEqual(await titles(overlay), ['I']);
    await overlay.emit('settings-changed', { showInfoPostPullCards: false });
    assert.equal(await cardView(overlay), null, 'nothing left to show');
    assert.deepEqual(await lastSize(overlay), { width: 360, height: 64 });
  });
});

test('the "Analyzing your pull…" indicator', async () => {
  const analyzing = (requestId) => ['post-pull-analyzing', { requestId }];
  const done = (requestId) => ['post-pull-analyzing-done', { requestId }];
  // [case, steps: events or a number of ms, shown at the end]
  const cases = [
    ['shown while a request runs', [analyzing('a')], true],
    ['cleared by its done', [analyzing('a'), done('a')], false],
    ['waits for every request', [analyzing('a'), analyzing('b'), done('a')], true],
    ['cleared when the last is done', [analyzing('a'), analyzing('b'), done('b'), done('a')], false],
    ['another request\'s done', [analyzing('a'), done('z')], true],
    ['cleared by a card', [analyzing('a'), ['post-pull-findings', card('f', HIGH)]], false],
    ['cleared by a card not worth showing', [analyzing('a'), ['post-pull-findings', card('f', [])]], false],
    ['cleared by combat', [analyzing('a'), ['brindlex-event', encounterStarted()]], false],
    ['cleared by a new session', [analyzing('a'), ['brindlex-event', raidStarted]], false],
    ['a key start too', [analyzing('a'), ['brindlex-event', { type: 'challenge_mode_started', dungeonName: 'Ara-Kara', keyLevel: 12, zoneId: 1 }]], false],
    ['still there just before 100 s', [analyzing('a'), 99700], true],
    ['gone after 100 s', [analyzing('a'), 99800], false],
    ['a newer request restarts the 100 s', [analyzing('a'), 60000, analyzing('b'), 60000], true],
    ['never during a boss pull', [['brindlex-event', encounterStarted()], analyzing('a')], false],
    ['a request without an id', [analyzing(undefined)], true],
  ];
  await withOverlay({}, async (overlay) => {
    for (const [label, steps, shown] of cases) {
      // A fresh start for each case: a new session clears the indicator.
      await overlay.emit('brindlex-event', raidStarted);
      await overlay.clearCalls();
      for (const step of steps) {
        if (typeof step === 'number') await overlay.advance(step);
        else await overlay.emit(...step);
      }
      assert.equal(await overlay.shown('#analyzing-indicator'), shown, label);
      if (shown) assert.equal(await overlay.text('#analyzing-indicator'), 'Analyzing your pull\u2026');
      if (steps.every((s) => Array.isArray(s) && s[0].startsWith('post-pull-analyzing'))) {
        assert.deepEqual(await overlay.operations('currentWindow.setSize'), [], `${label}: never resizes`);
        assert.deepEqual(await overlay.invocations('show_overlay_passive'), [], `${label}: never shows`);
      }
    }
  });
});

test('at the compact width the indicator gives way: the status texts keep their room', async () => {
  await withOverlay({}, async (overlay) => {
    await overlay.page.setViewportSize({ width: 360, height: 700 });
    const status = {
      state: 'raid', zoneName: 'Nerub-ar Palace', currentEncounter: 'Queen Ansurek', lineCount: 12345,
      liveStreaming: true, isPaused: false,
    };
    await overlay.configure({ commands: { get_watcher_status: status } });
    await overlay.release('get_watcher_status', status);
    await overlay.advance(2000);
    // Widths to the layout's own fraction: a text cut by a fraction of a
    // pixel already ends in an ellipsis in the desktop's web view.
    const layout = () => overlay.page.evaluate(() => {
      const box = (id) => document.getElementById(id).getBoundingClientRect();
      const primary = document.getElementById('status-primary');
      const text = document.createRange();
      text.selectNodeContents(primary);
      return {
        primary: primary.textContent,
        primaryWidth: box('status-primary').width,
        primaryWhole: text.getBoundingClientRect().width <= box('status-primary').width,
        badge: box('flavor-badge').width,
        secondary: box('status-secondary').width,
        bar: box('status-bar').height,
      };
    });
    for (const flavor of ['retail', 'forever']) {
      await overlay.emit('watcher-flavor', { flavor });
      await overlay.emit('post-pull-analyzing-done', { requestId: 'a' });
      const before = await layout();
      assert.deepEqual([before.primary, before.primaryWhole], ['Streaming', true], flavor);
      assert.equal(before.badge > 0, flavor === 'forever', flavor);
      await overlay.emit('post-pull-analyzing', { requestId: 'a' });
      assert.equal(await overlay.shown('#analyzing-indicator'), true, flavor);
      assert.deepEqual(await layout(), before, flavor);
    }
  });
});

test('the replay button opens the exact pull, one call per click, and toasts each refusal', async () => {
  const replay = { sessionId: 'live-42', encounterIdx: 3, fightId: 'fight-7', fightTimeMs: 12000 };
  await withOverlay({ ...WINDOWS, holding: ['get_watcher_status', 'open_post_pull_replay'] }, async (overlay) => {
    // The fight time goes along only when it is a safe integer.
    const times = [[12000, 12000], [0, 0], [1.5, null], ['12000', null], [2 ** 53, null], [undefined, null]];
    for (const [given, sent] of times) {
      await overlay.emit('post-pull-findings', card('fight-7', HIGH, { localReplay: { ...replay, fightTimeMs: given } }));
      const button = await overlay.page.evaluate(() => {
        const b = document.getElementById('card-replay');
        return [b.textContent, b.title, b.getAttribute('aria-label'), getComputedStyle(b).display !== 'none'];
      });
      const tooltip = 'Open the saved Vedir Oduriv for this pull; a coaching checkpoint opens on the same fight clock when available';
      assert.deepEqual(button, ['Open Vedir Oduriv', tooltip, tooltip, true]);
      await overlay.clearCalls();
      // Busy while the command runs: a second click opens nothing more.
      await overlay.page.click('#card-replay');
      await overlay.page.click('#card-replay', { force: true });
      await overlay.advance(10);
      assert.equal(await overlay.page.getAttribute('#card-replay', 'aria-busy'), 'true');
      await overlay.release('open_post_pull_replay', null);
      await overlay.advance(10);
      assert.deepEqual(await overlay.invocations('open_post_pull_replay'),
        [{ request: { sessionId: 'live-42', encounterIdx: 3, fightId: 'fight-7', fightTimeMs: sent } }], String(given));
      assert.deepEqual(await overlay.page.evaluate(() => [document.getElementById('card-replay').disabled,
        document.getElementById('card-replay').hasAttribute('aria-busy')]), [false, false]);
      await overlay.configure({ holding: ['open_post_pull_replay'] });
    }

    const refusals = [
      ['invalid_caller', 'This replay action is not available here.'],
      ['invalid_identity', 'This coaching card cannot prove an exact local replay identity.'],
      ['not_saved', 'No playable saved video matches this exact pull.'],
      ['ambiguous', 'Multiple saved videos claim this pull, so Vedir Oduriv refused to guess.'],
      ['checkpoint_unavailable', 'This coaching moment is outside the playable fight window.'],
      ['window_unavailable', 'Vedir Oduriv could not open its review window.'],
      ['internal', 'Vedir Oduriv could not prepare this exact pull.'],
      ['toString', 'Vedir Oduriv could not open this exact pull.'],
      [null, 'Vedir Oduriv could not open this exact pull.'],
    ];
    for (const [code, message] of refusals) {
      await overlay.configure({ failing: { open_post_pull_replay: code === null
        ? 'Command open_post_pull_replay is not available in this build yet'
        : { code, message: 'native text' } } });
      await overlay.page.click('#card-replay');
      await overlay.advance(10);
      assert.deepEqual(await overlay.toast(), { message, button: null }, String(code));
      assert.equal(await overlay.page.evaluate(() => document.getElementById('card-replay').disabled), false);
      await overlay.advance(5900);
      assert.notEqual(await overlay.toast(), null);
      await overlay.advance(100);
      assert.equal(await overlay.toast(), null, `${code}: 6 s`);
    }

    // A report-based card opens the library, never the newest recording.
    await overlay.configure({ commands: { open_replay_window: null } });
    await overlay.emit('post-pull-findings', card('fight-8', HIGH, { localReplay: null }));
    const tooltip = 'Open Vedir Oduriv and browse your saved pulls';
    assert.deepEqual(await overlay.page.evaluate(() => {
      const b = document.getElementById('card-replay');
      return [b.textContent, b.title, b.getAttribute('aria-label')];
    }), ['View recordings', tooltip, tooltip]);
    await overlay.clearCalls();
    await overlay.page.click('#card-replay');
    await overlay.advance(10);
    assert.deepEqual(await overlay.invocations('open_replay_window'), [null]);
    assert.deepEqual(await overlay.invocations('open_post_pull_replay'), []);
    await overlay.configure({ failing: { open_replay_window: 'Command open_replay_window is not available in this build yet' } });
    await overlay.page.click('#card-replay');
    await overlay.advance(10);
    assert.deepEqual(await overlay.toast(), { message: 'Could not open Vedir Oduriv. Try again from Settings.', button: null });
  });
});

test('on Linux with recording the replay button is offered', async () => {
  await withOverlay({ recording: { supported: true, reason: '' } }, async (overlay) => {
    await overlay.emit('post-pull-findings', card('b1', HIGH, { localReplay: { sessionId: 's', encounterIdx: 0, fightId: 'b1', fightTimeMs: 1 } }));
    assert.equal(await overlay.shown('#card-replay'), true);
  });
});

test('on Linux without recording the replay button is hidden; "Open full breakdown" opens the fight, else the report', async () => {
  await withOverlay({}, async (overlay) => {
    const cases = [
      [{}, 'https://brindlex.example/report/rep-1/fight/b1'],
      [{ fightUrl: null }, 'https://brindlex.example/report/rep-1/'],
      [{ fightUrl: '', reportUrl: null }, null],
    ];
    for (const [fields, url] of cases) {
      await overlay.emit('post-pull-findings', card('b1', HIGH, { localReplay: { sessionId: 's', encounterIdx: 0, fightId: 'b1', fightTimeMs: 1 }, ...fields }));
      assert.equal(await overlay.shown('#card-replay'), false);
      await overlay.clearCalls();
      await overlay.page.click('#card-breakdown', { force: true });
      await overlay.advance(10);
      assert.deepEqual(await overlay.operations('opener.openUrl'), url === null ? [] : [url], JSON.stringify(fields));
      assert.notEqual(await cardView(overlay), null, 'the card stays');
    }
  });
});

// --- the boss cheat sheet

const SHEET = Object.freeze({
  encounterId: 2898,
  bossName: 'Sikran',
  difficulty: 'mythic',
  hasSheet: true,
  all: ['Phase Blade \u2014 sidestep the frontal line', 'Stack for Decimate'],
  tank: ['Taunt at 3 stacks \u2014 swap after Expose'],
  healer: [],
  dps: ['Kill the Captains first'],
});
const TANK_AND_DPS = Object.freeze({ ...SHEET, all: [], tank: ['Face the boss away'], dps: ['Kill the Captains first'] });

function sheetView(overlay) {
  return overlay.page.evaluate(() => {
    const el = (id) => document.getElementById(id);
    if (getComputedStyle(el('boss-cheat-sheet')).display === 'none') return null;
    const collapsed = getComputedStyle(el('sheet-chip')).display !== 'none';
    return {
      chip: collapsed ? el('sheet-chip').textContent : null,
      title: el('sheet-title').textContent,
      tabs: Array.from(document.querySelectorAll('.sheet-tab'), (t) =>
        `${t.textContent}${t.getAttribute('aria-selected') === 'true' ? '*' : ''}${t.disabled && t.getAttribute('aria-disabled') === 'true' ? ' (off)' : ''}`),
      lines: Array.from(document.querySelectorAll('#sheet-lines li'), (li) =>
        li.querySelector('strong') ? [li.querySelector('.sheet-situation').textContent, li.querySelector('strong').textContent, li.textContent] : li.textContent),
    };
  });
}

const SHEET_SETTINGS = (settings) => ({ commands: { ...SIGNED_IN, get_strategy_overlay: SHEET, get_settings: settings } });

test('the cheat sheet is asked for at each boss pull, when the encounter can have one', async () => {
  const cases = [
    [{}, [{ encounterId: 2898, difficulty: 'Mythic' }]],
    [{ encounterId: '2898' }, [{ encounterId: 2898, difficulty: 'Mythic' }]],
    [{ encounterId: 0 }, []],
    [{ encounterId: 'x' }, []],
    [{ difficulty: '  ' }, []],
    [{ difficulty: 16 }, []],
  ];
  await withOverlay(SHEET_SETTINGS({}), async (overlay) => {
    for (const [fields, requests] of cases) {
      await overlay.clearCalls();
      await overlay.emit('brindlex-event', encounterStarted(fields));
      assert.deepEqual(await overlay.invocations('get_strategy_overlay'), requests, JSON.stringify(fields));
      assert.equal((await sheetView(overlay)) !== null, requests.length > 0);
      await overlay.emit('brindlex-event', encounterEnded);
    }
  });
  await withOverlay(SHEET_SETTINGS({ showBossCheatSheet: false }), async (overlay) => {
    await overlay.emit('brindlex-event', encounterStarted());
    assert.deepEqual(await overlay.invocations('get_strategy_overlay'), [], 'the setting is off');
  });
});

test('the sheet: its lines and role tabs, its size, and what hides it', async () => {
  await withOverlay(SHEET_SETTINGS({}), async (overlay) => {
    await overlay.emit('brindlex-event', encounterStarted());
    assert.deepEqual(await sheetView(overlay), {
      chip: null,
      title: 'Sikran',
      tabs: ['Tank', 'Healer', 'DPS*'],
      lines: ['Kill the Captains first', ['Phase Blade', 'sidestep the frontal line', 'Phase Blade \u2014 sidestep the frontal line'], 'Stack for Decimate'],
    });
    const height = await overlay.page.evaluate(() => Math.ceil(document.getElementById('boss-cheat-sheet').getBoundingClientRect().height));
    assert.deepEqual(await lastSize(overlay), { width: 500, height: 58 + height + 6 });

    // Each thing that ends the pull's sheet, and the sheet's own cross.
    const enders = [
      ['encounter end', () => overlay.emit('brindlex-event', encounterEnded)],
      ['key end', () => overlay.emit('brindlex-event', { type: 'challenge_mode_ended', dungeonName: 'A', keyLevel: 2, success: true })],
      ['session end', () => overlay.emit('brindlex-event', { type: 'raid_session_ended', sessionId: 's', finalReportId: null, encounterCount: 1 })],
      ['game stop', () => overlay.emit('wow-stopped', null)],
      ['new session', () => overlay.emit('brindlex-event', raidStarted)],
      ['its cross', async () => { await overlay.page.click('#sheet-dismiss'); await overlay.advance(300); }],
      ['the setting turned off', () => overlay.emit('settings-changed', { showBossCheatSheet: false })],
    ];
    for (const [label, end] of enders) {
      await overlay.emit('settings-changed', {});
      await overlay.emit('brindlex-event', encounterStarted());
      assert.notEqual(await sheetView(overlay), null, label);
      await end();
      assert.equal(await sheetView(overlay), null, label);
      assert.deepEqual(await lastSize(overlay), { width: 360, height: 64 }, label);
    }
    // Turned on again during a pull: asked for at once for that encounter.
    await overlay.emit('brindlex-event', encounterStarted({ encounterName: 'Ulgrax' }));
    await overlay.configure({ commands: { get_strategy_overlay: { ...SHEET, bossName: ' ' } } });
    await overlay.clearCalls();
    await overlay.emit('settings-changed', { showBossCheatSheet: true });
    assert.deepEqual(await overlay.invocations('get_strategy_overlay'), [{ encounterId: 2898, difficulty: 'Mythic' }]);
    assert.equal((await sheetView(overlay)).title, 'Ulgrax', 'the encounter\'s name when the sheet has none');
  });
});

test('an answer for a pull that ended, or for an older pull, is dropped; answers without lines show nothing', async () => {
  await withOverlay({ holding: ['get_watcher_status', 'get_strategy_overlay'] }, async (overlay) => {
    await overlay.emit('brindlex-event', encounterStarted());
    await overlay.emit('brindlex-event', encounterEnded);
    await overlay.release('get_strategy_overlay', SHEET);
    await overlay.advance(300);
    assert.equal(await sheetView(overlay), null, 'after the encounter ended');

    await overlay.configure({ holding: ['get_strategy_overlay'] });
    await overlay.emit('brindlex-event', encounterStarted());
    await overlay.emit('brindlex-event', encounterStarted({ encounterId: 2902 }));
    await overlay.bridge.settle(overlay.page, 'get_strategy_overlay', { value: { ...SHEET, bossName: 'Old' } });
    await overlay.advance(300);
    assert.equal(await sheetView(overlay), null, 'after a newer start');
    await overlay.bridge.settle(overlay.page, 'get_strategy_overlay', { value: { ...SHEET, bossName: 'New' } });
    await overlay.advance(300);
    assert.equal((await sheetView(overlay)).title, 'New');
    await overlay.emit('brindlex-event', encounterEnded);

    const empty = [
      null, 'sheet', [SHEET], { ...SHEET, hasSheet: false }, { ...SHEET, all: [], tank: [], dps: [] },
      { ...SHEET, all: ['x'.repeat(79)], tank: [7], dps: null },
    ];
    for (const answer of empty) {
      await overlay.configure({ commands: { get_strategy_overlay: answer } });
      await overlay.emit('brindlex-event', encounterStarted());
      assert.equal(await sheetView(overlay), null, JSON.stringify(answer));
      await overlay.emit('brindlex-event', encounterEnded);
    }
    await overlay.configure({ failing: { get_strategy_overlay: 'Strategy overlay response was not JSON' } });
    await overlay.emit('brindlex-event', encounterStarted());
    assert.equal(await sheetView(overlay), null);
    assert.equal(await overlay.toast(), null, 'a failure is only logged');
  });
});

test('role tabs: a role without lines is disabled; a chosen role is saved, and kept when the save fails', async () => {
  await withOverlay({ ...SHEET_SETTINGS({ bossCheatSheetRole: 'Healer' }), failing: { update_setting: 'Could not save settings' } }, async (overlay) => {
    await overlay.configure({ commands: { get_strategy_overlay: TANK_AND_DPS } });
    await overlay.emit('brindlex-event', encounterStarted());
    // Healer was chosen but has no line here: the first role with lines shows.
    assert.deepEqual((await sheetView(overlay)).tabs, ['Tank*', 'Healer (off)', 'DPS']);
    await overlay.page.click('#sheet-tab-healer', { force: true });
    await overlay.advance(300);
    assert.deepEqual(await overlay.invocations('update_setting'), []);
    await overlay.page.click('#sheet-tab-dps');
    await overlay.advance(300);
    assert.deepEqual(await overlay.invocations('update_setting'), [{ key: 'bossCheatSheetRole', value: '"dps"' }]);
    assert.deepEqual(await sheetView(overlay), { chip: null, title: 'Sikran', tabs: ['Tank', 'Healer (off)', 'DPS*'], lines: ['Kill the Captains first'] });
    await overlay.emit('brindlex-event', encounterEnded);

    await overlay.configure({ commands: { get_strategy_overlay: SHEET, update_setting: null } });
    await overlay.emit('brindlex-event', encounterStarted());
    assert.deepEqual((await sheetView(overlay)).tabs, ['Tank', 'Healer', 'DPS*'], 'the shared lines serve every role');
    await overlay.page.click('#sheet-tab-healer');
    await overlay.advance(300);
    assert.deepEqual((await overlay.invocations('update_setting')).at(-1), { key: 'bossCheatSheetRole', value: '"healer"' });
    assert.deepEqual((await sheetView(overlay)).lines.length, 2);
    // The settings window chose another role.
    await overlay.emit('settings-changed', { bossCheatSheetRole: 'TANK' });
    assert.deepEqual((await sheetView(overlay)).tabs, ['Tank*', 'Healer', 'DPS']);
    assert.deepEqual((await sheetView(overlay)).lines[0], ['Taunt at 3 stacks', 'swap after Expose', 'Taunt at 3 stacks \u2014 swap after Expose']);
  });
});

test('the sheet collapses to its chip after 12 s; the chip opens it for the rest of the pull', async () => {
  await withOverlay(SHEET_SETTINGS({}), async (overlay) => {
    await overlay.emit('brindlex-event', encounterStarted());
    const open = await lastSize(overlay);
    await overlay.advance(11700);
    assert.equal((await sheetView(overlay)).chip, null);
    await overlay.advance(100);
    assert.equal((await sheetView(overlay)).chip, 'Sikran \u00b7 DPS');
    const collapsed = await lastSize(overlay);
    assert.equal(collapsed.width, 500);
    assert.ok(collapsed.height < open.height, `${JSON.stringify(collapsed)} < ${JSON.stringify(open)}`);
    await overlay.page.click('#sheet-chip');
    await overlay.advance(300);
    assert.equal((await sheetView(overlay)).chip, null);
    assert.deepEqual(await lastSize(overlay), open);
    await overlay.advance(60000);
    assert.equal((await sheetView(overlay)).chip, null, 'not collapsed again');

    // The next pull's sheet collapses again; auto-hide turned off opens it,
    // and on again collapses it 12 s later.
    await overlay.emit('brindlex-event', encounterEnded);
    await overlay.emit('brindlex-event', encounterStarted());
    await overlay.advance(12000);
    assert.equal((await sheetView(overlay)).chip, 'Sikran \u00b7 DPS');
    await overlay.emit('settings-changed', { bossCheatSheetAutoHide: false });
    assert.equal((await sheetView(overlay)).chip, null);
    await overlay.emit('settings-changed', { bossCheatSheetAutoHide: true, bossCheatSheetRole: 'tank' });
    await overlay.advance(12000);
    assert.equal((await sheetView(overlay)).chip, 'Sikran \u00b7 Tank');
  });
  await withOverlay(SHEET_SETTINGS({ bossCheatSheetAutoHide: false }), async (overlay) => {
    await overlay.emit('brindlex-event', encounterStarted());
    await overlay.advance(120000);
    assert.equal((await sheetView(overlay)).chip, null, 'auto-hide off: open until the pull ends');
  });
});

// --- bad and hostile input

test('outside text holding markup shows as text and runs nothing', async () => {
  const markup = '<img src=x onerror="window.__pwned = (window.__pwned || 0) + 1">';
  await withOverlay({ commands: { ...SIGNED_IN, get_strategy_overlay: { ...SHEET, bossName: markup, dps: [markup], all: [`Soak ${markup} \u2014 ${markup}`] } } }, async (overlay) => {
    await overlay.emit('post-pull-findings', card('x', [finding(markup, markup, { action: markup, evidence: markup, deltaNote: markup, delta: markup })],
      { bossName: markup, playerName: markup, attemptLabel: markup, headline: markup }));
    const shown = await cardView(overlay);
    assert.deepEqual([shown.title, shown.headline, shown.kicker, shown.rows[0].title, shown.rows[0].action, shown.rows[0].evidence, shown.rows[0].note],
      [markup, markup, `Next pull | ${markup} | ${markup}`, markup, markup, markup, markup]);
    await overlay.emit('brindlex-event', encounterStarted());
    const sheet = await sheetView(overlay);
    assert.equal(sheet.title, markup);
    assert.deepEqual(sheet.lines[0], markup);
    await overlay.advance(1000);
    assert.equal(await overlay.page.evaluate(() => document.querySelectorAll('img:not(.status-logo):not(.login-logo)').length), 0);
    assert.equal(await overlay.page.evaluate(() => window.__pwned), undefined);
  });
});

test('malformed cards show what is valid or nothing, never throw, and never block the next card', async () => {
  const many = Array.from({ length: 500 }, (_, n) => finding('high', `F${n}`));
  // [payload, titles shown (null: no card)]
  const cases = [
    [null, null],
    ['a card', null],
    [[card('l', HIGH)], null],
    [{}, null],
    [card('a', 'not a list'), null],
    [card('b', { 0: HIGH[0] }), null],
    [card('c', [null, 7, 'text', [], HIGH[0]]), ['Dodge the frontal']],
    [card('d', [{ title: 5, severity: 7, action: {}, evidence: [] }]), ['5']],
    [card('e', many), ['F0', 'F1']],
    [card('f', HIGH, { bossName: 42, playerName: {}, pullNumber: [], attemptLabel: false, headline: 9, localReplay: 'x',
      peerComparison: 'y', fightUrl: 7, reportUrl: {}, pullEndedAtMs: 'soon' }), ['Dodge the frontal']],
    [card(7, HIGH, { reportId: null, bossName: null }), ['Dodge the frontal']],
  ];
  await withOverlay({}, async (overlay) => {
    for (const [payload, shown] of cases) {
      await overlay.emit('brindlex-event', raidStarted);
      await overlay.emit('post-pull-findings', payload);
      assert.deepEqual(await titles(overlay), shown, JSON.stringify(payload)?.slice(0, 80));
      await overlay.emit('post-pull-findings', card('next', [finding('high', 'Next')]));
      assert.deepEqual(await titles(overlay), ['Next'], 'the next card still shows');
    }
    assert.deepEqual(overlay.page.errors, []);
    assert.equal(await overlay.toast(), null);
  });
});
