// The replay page's rules that need no page, under node: the formatting
// helpers, the library's texts, the moment choice with its aura grouping and
// wording, the cleanup sentences, the focus and map rules the page borrows,
// and that every module the page imports is a file of the page folder.
import { test, before } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { existsSync, readFileSync, readdirSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const require = createRequire(import.meta.url);
const PAGE_FOLDER = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../src/renderer');

let format;
let texts;
let momentRules;
let cleanup;
const CoachLoop = require('../../src/renderer/coach-loop-model.js');
const Tactical = require('../../src/renderer/tactical-replay-model.js');

before(async () => {
  // The page reads its view models as globals, as the plain scripts leave them.
  globalThis.ReplayMediaClockModel = require('../../src/renderer/replay-media-clock-model.js');
  globalThis.ReplayTimelineModel = require('../../src/renderer/replay-timeline-model.js');
  globalThis.CoachLoopModel = CoachLoop;
  globalThis.TacticalReplayModel = Tactical;
  format = await import('../../src/renderer/replay/base/format.mjs');
  texts = await import('../../src/renderer/replay/library/texts.mjs');
  momentRules = await import('../../src/renderer/replay/base/moments.mjs');
  cleanup = await import('../../src/renderer/replay/library/cleanup.mjs');
});

test('durations and byte sizes', () => {
  const durations = [
    [0, false, '0:00'],
    [999, false, '0:01'],
    [59500, false, '1:00'],
    [3725000, false, '62:05'],
    [-25000, true, '\u22120:25'],
    [-400, true, '\u22120:00'],
    [-25000, false, '0:25'],
    [NaN, true, '0:00'],
  ];
  for (const [ms, sign, expected] of durations) assert.equal(format.formatDuration(ms, sign), expected, `${ms} ${sign}`);
  const sizes = [
    [0, '0 MB'],
    [-1, '0 MB'],
    [NaN, '0 MB'],
    ['2048', '0 MB'],
    [900, '900 B'],
    [1536, '1.5 KB'],
    [52428800, '50 MB'],
    [3.4 * 1024 ** 3, '3.4 GB'],
    [10737418240, '10.0 GB'],
  ];
  for (const [bytes, expected] of sizes) assert.equal(format.formatBytes(bytes), expected, String(bytes));
  assert.equal(format.formatStorageBudget(10737418240), '10 GB');
  assert.equal(format.formatStorageBudget(1.5 * 1024 ** 4), '1.5 TB');
  assert.equal(format.formatStorageBudget(52428800), '50 MB');
});

test('coverage labels, monograms and favourite texts', () => {
  const coverage = [
    [{ clipCoverage: 'partial', clipScope: 'run' }, 'Partial key'],
    [{ clipCoverage: 'partial', clipScope: 'pull' }, 'Partial pull'],
    [{ clipCoverage: 'complete', clipScope: 'run' }, 'Full key'],
    [{ clipCoverage: 'complete', clipScope: 'pull' }, null],
    [{ manifest: { clipCoverage: 'partial', clipScope: 'run' } }, 'Partial key'],
    [{ clipCoverage: 'complete', manifest: { clipCoverage: 'partial', clipScope: 'run' } }, 'Full key'],
    [null, null],
  ];
  for (const [recording, expected] of coverage) assert.equal(texts.coverageCopy(recording), expected, JSON.stringify(recording));
  const monograms = [
    ['Queen Ansurek', 'QA'],
    ['  The   Bloodbound  Horror ', 'TH'],
    ['Sikran', 'SI'],
    ['x', 'X'],
    ['', 'RE'],
    [null, 'RE'],
    ['\u00e9lan vital', '\u00c9V'],
  ];
  for (const [label, expected] of monograms) assert.equal(texts.recordingMonogram(label), expected, String(label));
  assert.deepEqual(texts.favoriteCopy(true), {
    label: 'Favorited',
    ariaLabel: 'Remove this replay from favorites',
    title: 'Remove favorite; this replay can be included in automatic cleanup',
  });
  assert.deepEqual(texts.favoriteCopy(false), {
    label: 'Favorite',
    ariaLabel: 'Favorite this replay',
    title: 'Favorite this replay to protect it from automatic cleanup',
  });
});

test('the library summary line', () => {
  const entry = { recordingId: 'a' };
  const gb = 1024 ** 3;
  const cases = [
    [[], null, 'No saved pulls on this PC yet.'],
    [[entry], null, '1 replay on this PC'],
    [[entry, entry], null, '2 replays on this PC'],
    [[entry], { playableCount: 3, pinnedCount: 0, usedBytes: 3.4 * gb, budgetBytes: 10 * gb, overBudget: false }, '3 saved replays \u00b7 3.4 GB of 10 GB'],
    [[entry], { playableCount: 1, pinnedCount: 1, usedBytes: 1536, budgetBytes: 0 }, '1 saved replay \u00b7 1.5 KB on this PC \u00b7 1 favorite'],
    [[entry], { playableCount: 'x', pinnedCount: null, usedBytes: {}, budgetBytes: -1 }, '0 saved replays \u00b7 0 MB on this PC'],
    [[entry], { playableCount: 12, pinnedCount: 2, usedBytes: 11 * gb, budgetBytes: 10 * gb, overBudget: true },
      '12 saved replays \u00b7 11.0 GB of 10 GB \u00b7 2 favorites Favorites stay protected. Un-favorite or remove a replay to make space.'],
    [[entry], { playableCount: 12, pinnedCount: 0, usedBytes: 11 * gb, budgetBytes: 10 * gb, overBudget: true },
      '12 saved replays \u00b7 11.0 GB of 10 GB Remove a replay to make space.'],
  ];
  for (const [entries, summary, expected] of cases) assert.equal(texts.librarySummaryText(entries, summary), expected);
});

test('card state texts and the fight duration', () => {
  const states = [
    [{ valid: true, mediaAvailable: true }, 'On this PC'],
    [{ valid: true, clipCoverage: 'partial', clipScope: 'run' }, 'Partial key'],
    [{ valid: true, clipScope: 'run' }, 'On this PC'],
    [{ valid: true, mediaAvailable: false }, 'Video unavailable'],
    [{ valid: false, failureReason: 'The capture stopped.' }, 'Incomplete'],
    [{ valid: false }, 'Needs attention'],
  ];
  for (const [summary, expected] of states) assert.equal(texts.recordingStateText(summary), expected, JSON.stringify(summary));
  const manifest = { durationMs: 90000, measuredPreRollMs: 20000, postRollMs: 10000 };
  assert.equal(texts.getFightDuration({ manifest, events: [{ eventType: 'ENCOUNTER_END', fightTimeMs: 54321 }] }), 54321);
  assert.equal(texts.getFightDuration({ manifest, events: [{ eventType: 'CHALLENGE_MODE_END', fightTimeMs: 0 }] }), 60000);
  assert.equal(texts.getFightDuration({ manifest: { durationMs: 1000, measuredPreRollMs: 900, postRollMs: 900 } }), 0);
});

// --- moments

const MANIFEST = { recordingId: 'r', fightStartOffsetMs: 5000, durationMs: 200000, postRollMs: 5000, segments: [{ clipOffsetMs: 0, durationMs: 200000, clipStartInFileMs: 0 }] };
const playerDeath = (t, name = `Player${t}-Realm`) => ({ eventType: 'UNIT_DIED', fightTimeMs: t, target: name, targetIsPlayer: true, severity: 'critical' });
const aura = (t, spell, target, more = {}) => ({
  eventType: 'SPELL_AURA_APPLIED', fightTimeMs: t, spell, target, targetIsPlayer: true, source: 'Sikran', sourceIsPlayer: false, severity: 'aura', ...more,
});

test('a wipe with 30 deaths keeps every death and each other class its own room', () => {
  const events = [
    ...Array.from({ length: 30 }, (_, i) => playerDeath(100000 + i * 100)),
    { eventType: 'ENCOUNTER_END', fightTimeMs: 110000, target: 'Sikran' },
    { eventType: 'ENCOUNTER_END', fightTimeMs: 110001, target: 'Sikran' },
    { eventType: 'CHALLENGE_MODE_END', fightTimeMs: 110002, target: 'Key' },
    ...Array.from({ length: 7 }, (_, i) => aura(10000 + i * 5000, `Debuff ${i}`, 'Brindle-Realm')),
    ...Array.from({ length: 30 }, (_, i) => ({ eventType: 'SPELL_INTERRUPT', fightTimeMs: i * 1000, spell: 'Kick', target: 'Boss', severity: 'notable' })),
    { eventType: 'SPELL_DAMAGE', fightTimeMs: 50, severity: 'notable', spell: 'Outside the clip' },
    playerDeath(196000, 'After the clip-Realm'),
  ];
  const coaching = Array.from({ length: 12 }, (_, i) => ({ fightTimeMs: 2000 + i, title: 'Dodge', trackingKey: 'dodge' }));
  const { moments, coverage } = momentRules.chooseMoments(events, coaching, MANIFEST.durationMs, MANIFEST);
  const count = (predicate) => moments.filter(predicate).length;
  assert.equal(count((m) => m.eventType === 'UNIT_DIED'), 30);
  assert.equal(count((m) => m.eventType === 'ENCOUNTER_END' || m.eventType === 'CHALLENGE_MODE_END'), 2);
  assert.equal(count((m) => m.eventType === 'AURA_CLUSTER'), 6);
  assert.deepEqual(moments.filter((m) => m.eventType === 'SPELL_INTERRUPT').map((m) => m.fightTimeMs), [0, 4000, 8000, 12000, 16000, 20000, 24000, 28000]);
  assert.equal(count((m) => m.eventType === 'COACHING_FINDING'), 10);
  assert.ok(moments.every((m, i) => i === 0 || moments[i - 1].fightTimeMs <= m.fightTimeMs), 'sorted by fight time');
  assert.ok(!moments.some((m) => m.fightTimeMs === 196000), 'after the clip');
  assert.equal(coverage.total, 30 + 3 + 7 + 30 + 1 + 12);
  assert.equal(coverage.omitted, coverage.total - moments.length);
  const checkpoint = moments.find((m) => m.eventType === 'COACHING_FINDING');
  assert.deepEqual([checkpoint.checkpointIndex, checkpoint.checkpointCount, checkpoint.severity], [1, 12, 'high']);
});

test('no media location, no moments: a manifest that does not reach the clip end chooses nothing', () => {
  const short = { ...MANIFEST, segments: [{ clipOffsetMs: 0, durationMs: 100000, clipStartInFileMs: 0 }] };
  assert.deepEqual(momentRules.chooseMoments([playerDeath(1000)], [], short.durationMs, short), { moments: [], coverage: { total: 0, omitted: 0 } });
});

test('aura changes group by spell and source, cluster within 1.5 s, and only one broad player effect survives', () => {
  const players = ['A-R', 'B-R', 'C-R', 'D-R', 'E-R'];
  const events = [
    ...players.slice(0, 3).map((p) => aura(1000, 'Phase Blade', p)),
    ...players.slice(3).map((p) => aura(2500, 'Phase Blade', p)),
    aura(2000, 'Rupture', 'A-R'),
    ...Array.from({ length: 20 }, (_, i) => aura(10000, 'Battle Shout', `R${i}-R`, { source: 'Brindle-Realm', sourceIsPlayer: true })),
    ...Array.from({ length: 4 }, (_, i) => aura(30000, 'Blessing', `S${i}-R`, { source: 'Healer-Realm', sourceIsPlayer: true })),
    aura(20000, 'Power Infusion', 'A-R', { source: 'Priest-Realm', sourceIsPlayer: true }),
    aura(40000, 'Phase Blade', 'Enemy', { targetIsPlayer: false }),
    aura(41000, '', 'A-R'),
  ];
  const clusters = momentRules.buildMajorAuraMoments(events);
  assert.deepEqual(clusters.map((c) => [c.fightTimeMs, c.auraSpells, [...c.affectedPlayers].length]), [
    [1000, ['Phase Blade', 'Rupture'], 5],
    [10000, ['Battle Shout'], 20],
  ]);
  assert.deepEqual(momentRules.momentPresentation(clusters[0]), {
    kind: 'Aura moment', title: 'Phase Blade + 1 effects', detail: '2 effects applied \u00b7 5 players', className: 'aura',
  });
  assert.equal(clusters[0].eventType, 'AURA_CLUSTER');
  assert.equal(clusters[0].auraEventType, 'SPELL_AURA_APPLIED');
});

test('a group looks back 3 s only: the same debuff 3.5 s later starts a new group', () => {
  const clusters = momentRules.buildMajorAuraMoments([aura(0, 'Burn', 'A-R'), aura(3500, 'Burn', 'B-R')]);
  assert.deepEqual(clusters.map((c) => [c.fightTimeMs, [...c.affectedPlayers]]), [[0, ['A-R']], [3500, ['B-R']]]);
});

test('player sides: the flag when present, else the older name rule', () => {
  const cases = [
    [{ target: 'Boss', targetIsPlayer: true }, true],
    [{ target: 'Brindle-Silvermoon-EU', targetIsPlayer: false }, false],
    [{ target: 'Brindle-Silvermoon-eu' }, true],
    [{ target: 'Brindle-Silvermoon' }, false],
    [{ target: '-' }, false],
    [{ target: 'A-B-XX', targetIsPlayer: null }, false],
  ];
  for (const [event, expected] of cases) assert.equal(momentRules.isPlayerTarget(event), expected, JSON.stringify(event));
  assert.equal(momentRules.isPlayerSource({ source: 'Anduin-Area52-US' }), true);
});

test('every kind of moment in words', () => {
  const cases = [
    [{ eventType: 'DEATH_WAVE', fightTimeMs: 1000, endFightTimeMs: 3500, groupEvents: ['A-R', 'B-R', 'C-R', 'D-R', 'E-R'].map((t) => ({ target: t, targetIsPlayer: true })) },
      ['Raid collapse', '5 deaths in 2.5s', 'A, B, C + 2 more', 'critical']],
    [{ eventType: 'DEATH_WAVE', fightTimeMs: 1000, endFightTimeMs: 900, groupEvents: [{}] }, ['Raid collapse', '1 death in 0.0s', 'Player', 'critical']],
    [{ eventType: 'COACHING_FINDING', title: 'Dodge', checkpointIndex: 2, checkpointCount: 3, evidenceLabel: 'Hit', evidence: '', action: 'Step' },
      ['Coaching checkpoint 2/3', 'Dodge', 'Hit \u00b7 Step', 'coach']],
    [{ eventType: 'COACHING_FINDING', checkpointIndex: 1, checkpointCount: 1 }, ['Coaching checkpoint', 'Personal coaching', 'Measured personal coaching evidence', 'coach']],
    [{ eventType: 'UNIT_DIED', target: 'Brindle-Silvermoon', targetIsPlayer: true }, ['Death', 'Brindle', 'Logged death \u00b7 click to review', 'critical']],
    [{ eventType: 'UNIT_DESTROYED' }, ['Death', 'Player died', 'Logged death \u00b7 click to review', 'critical']],
    [{ eventType: 'SPELL_INTERRUPT', source: 'Ann-Realm', sourceIsPlayer: true, target: 'Sikran-Guard' }, ['Interrupt', 'Spell interrupted', 'Ann \u2192 Sikran-Guard', 'notable']],
    [{ eventType: 'SPELL_DISPEL', spell: 'Purge' }, ['Dispel', 'Purge', 'Player \u2192 target', 'notable']],
    [{ eventType: 'SPELL_STOLEN' }, ['Stolen', 'Aura removed', 'Player \u2192 target', 'notable']],
    [{ eventType: 'SPELL_CAST_SUCCESS' }, ['Cast', 'Spell cast', 'Selected unit', 'cast']],
    [{ eventType: 'SPELL_AURA_REMOVED', spell: 'Shield' }, ['Aura removed', 'Shield', 'Logged aura change', 'aura']],
    [{ eventType: 'AURA_CLUSTER', auraEventType: 'SPELL_AURA_REMOVED', spell: 'Shield', auraSpells: ['Shield', 'Shield'], affectedPlayers: new Set(['a']) },
      ['Aura moment', 'Shield', '1 effect removed \u00b7 1 player', 'aura']],
    [{ eventType: 'ENCOUNTER_END', target: 'Sikran' }, ['Pull result', 'Sikran', 'Logged encounter boundary', 'notable']],
    [{ eventType: 'CHALLENGE_MODE_END' }, ['Pull result', 'Encounter ended', 'Logged encounter boundary', 'notable']],
  ];
  for (const [event, expected] of cases) {
    const p = momentRules.momentPresentation(event);
    assert.deepEqual([p.kind, p.title, p.detail, p.className], expected, event.eventType);
  }
});

test('combatant names: a player without a realm, an enemy whole', () => {
  const cases = [
    ['Brindle-Silvermoon', true, 'Brindle'],
    ['Sikran-Guard', false, 'Sikran-Guard'],
    ['Old-Realm-US', null, 'Old'],
    ['Old-Realm', undefined, 'Old-Realm'],
    ['', true, 'fallback'],
    ['-Realm', true, 'fallback'],
  ];
  for (const [name, isPlayer, expected] of cases) assert.equal(format.formatCombatantName(name, isPlayer, 'fallback'), expected, name);
  assert.equal(format.entityDisplayName({ name: 'Brindle-Realm', isPlayer: true }), 'Brindle');
  assert.equal(format.entityDisplayName({ name: '', isPlayer: false }), 'Enemy');
  assert.equal(format.entityDisplayName({ displayName: 'Tank', name: 'x' }), 'Tank');
});

test('cleanup previews and results in words', () => {
  const preview = (more) => ({ policy: 'keepNewest10', removeCount: 0, savedVideoRemoveCount: 0, incompleteRemoveCount: 0, protectedCount: 0, reclaimableBytes: 0, ...more });
  const previews = [
    [preview({ protectedCount: 3 }), 'No replays can be removed. 3 protected replays stay untouched.', 'Nothing to remove'],
    [preview({ policy: 'selected', protectedCount: 1 }), 'No selected replays can be removed. 1 protected replay stays untouched.', 'Nothing to remove'],
    [preview({ policy: 'selected' }), 'No selected replays can be removed.', 'Nothing to remove'],
    [preview({}), 'Nothing matches this cleanup. Your recent replays already fit this choice.', 'Nothing to remove'],
    [preview({ removeCount: 3, savedVideoRemoveCount: 2, incompleteRemoveCount: 1, reclaimableBytes: 52428800, protectedCount: 1 }),
      '3 old replay entries will be removed: 2 saved videos and 1 incomplete entry. Up to 50 MB can be reclaimed. 1 protected replay stays untouched.', 'Remove 3 replays'],
    [preview({ policy: 'selected', removeCount: 1, savedVideoRemoveCount: 1, protectedCount: 2 }),
      '1 selected replay entry will be removed: 1 saved video. 2 protected selections stay untouched.', 'Remove 1 replay'],
    [preview({ removeCount: '2', incompleteRemoveCount: 2, protectedCount: 'many' }), '2 old replay entries will be removed: 2 incomplete entries.', 'Remove 2 replays'],
  ];
  for (const [p, sentence, confirm] of previews) {
    assert.equal(cleanup.cleanupPreviewCopy(p), sentence);
    assert.equal(cleanup.confirmLabel(p), confirm);
  }
  const results = [
    [{ removedRecordingIds: ['a', 'b'], savedVideosRemoved: 2, incompleteEntriesRemoved: 0, scheduledReclaimBytes: 1536 }, 'keepNewest10',
      'Removed 2 old replays (2 saved videos). 1.5 KB is queued for safe release.'],
    [{ removedRecordingIds: ['a'], savedVideosRemoved: 0, incompleteEntriesRemoved: 1 }, 'selected', 'Removed 1 selected replay (1 incomplete entry).'],
    [{ removedRecordingIds: 'not a list', savedVideosRemoved: 0 }, 'removeAllUnprotected', 'Removed 0 old replays.'],
  ];
  for (const [result, policy, sentence] of results) assert.equal(cleanup.cleanupSuccessCopy(result, policy), sentence);
});

test('an exact fight-time location: inside the fight, before its end, in exactly one segment', () => {
  const manifest = (more = {}) => ({
    fightStartOffsetMs: 5000,
    durationMs: 60000,
    postRollMs: 10000,
    segments: [{ clipOffsetMs: 0, durationMs: 20000, clipStartInFileMs: 0 }, { clipOffsetMs: 30000, durationMs: 30000, clipStartInFileMs: 100 }],
    ...more,
  });
  const cases = [
    ['the pull start', manifest(), 0, { clipPositionMs: 5000, segmentIndex: 0 }],
    ['the later segment', manifest(), 25000, { clipPositionMs: 30000, segmentIndex: 1 }],
    ['just before the fight end', manifest(), 44999, { clipPositionMs: 49999, segmentIndex: 1 }],
    ['exactly at the fight end', manifest(), 45000, null],
    ['in a hole', manifest(), 20000, null],
    ['before the pull', manifest(), -1, null],
    ['fractional', manifest(), 0.5, null],
    ['two segments cover it', manifest({ segments: [{ clipOffsetMs: 0, durationMs: 60000, clipStartInFileMs: 0 }, { clipOffsetMs: 0, durationMs: 10000, clipStartInFileMs: 0 }] }), 0, null],
    ['a bad segment is passed over', manifest({ segments: ['x', { clipOffsetMs: 0, durationMs: 60000, clipStartInFileMs: 0 }] }), 0, { clipPositionMs: 5000, segmentIndex: 1 }],
    ['post-roll over the clip', manifest({ postRollMs: 60001 }), 0, null],
    ['no segments list', manifest({ segments: null }), 0, null],
  ];
  for (const [name, m, fightTimeMs, expected] of cases) assert.deepEqual(CoachLoop.exactFightTimeLocation(m, fightTimeMs), expected, name);
});

test('the navigation guard, the reveal mode and the distance of a moment from the playhead', () => {
  const guards = [
    [[3, 3, 'rec', 'rec'], true],
    [[3, 4, 'rec', 'rec'], false],
    [[3, 3, 'rec', 'other'], false],
    [[3, 3, '  ', '  '], false],
    [[3, 3, null, null], false],
  ];
  for (const [args, expected] of guards) assert.equal(CoachLoop.navigationMatches(...args), expected, JSON.stringify(args));
  assert.deepEqual(
    [CoachLoop.exactOpenRevealMode(true, true), CoachLoop.exactOpenRevealMode(false, true), CoachLoop.exactOpenRevealMode(false, false)],
    ['inline', 'existing-dock', 'forced-dock'],
  );
  const distances = [
    [{ fightTimeMs: 3000, endFightTimeMs: 8000 }, 5500, 0],
    [{ fightTimeMs: 3000, endFightTimeMs: 8000 }, 9250, 1250],
    [{ fightTimeMs: 3000 }, 1500, 1500],
    [{ fightTimeMs: 3000, endFightTimeMs: 1000 }, 3500, 500],
    [{ fightTimeMs: 'x' }, 0, Infinity],
  ];
  for (const [moment, at, expected] of distances) assert.equal(Tactical.momentDistanceMs(moment, at), expected, JSON.stringify([moment, at]));
});

test('every import of the page and every script it loads names a file of the page folder', () => {
  const files = ['replay.js', ...readdirSync(path.join(PAGE_FOLDER, 'replay'), { recursive: true }).filter((f) => f.endsWith('.mjs')).map((f) => `replay/${f}`)];
  assert.equal(files.length, 38, 'the page script and its 37 modules');
  for (const file of files) {
    const source = readFileSync(path.join(PAGE_FOLDER, file), 'utf8');
    const specifiers = [...source.matchAll(/(?:import|export)\s[^'"]*?from\s*['"]([^'"]+)['"]|import\(\s*['"]([^'"]+)['"]\s*\)/g)].map((m) => m[1] || m[2]);
    for (const specifier of specifiers) {
      assert.match(specifier, /^\.\.?\//, `${file} imports ${specifier} by a relative path`);
      const target = path.resolve(path.dirname(path.join(PAGE_FOLDER, file)), specifier);
      assert.ok(target.startsWith(PAGE_FOLDER + path.sep) && existsSync(target), `${file} imports ${specifier}, which is not a page file`);
    }
  }
  const html = readFileSync(path.join(PAGE_FOLDER, 'replay.html'), 'utf8');
  const sources = [...html.matchAll(/<(?:script|link)\b[^>]*\b(?:src|href)="([^"]+)"/g)].map((m) => m[1]);
  assert.ok(sources.includes('replay.js'));
  for (const source of sources) assert.ok(existsSync(path.join(PAGE_FOLDER, source)), `replay.html loads ${source}`);
  assert.doesNotMatch(html, /<script(?![^>]*\bsrc=)[^>]*>/, 'no inline script');
});
