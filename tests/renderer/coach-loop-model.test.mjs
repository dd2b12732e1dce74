// CoachLoopModel under node: the page's own check of a comparable pull result
// over the C++ tests' shared table and its own shape table, the focus view's
// failure codes, the status and comparison wording, the practice reel and
// the exact location of a fight time.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const M = require('../../src/renderer/coach-loop-model.js');
const TABLE = require('../replay/data/comparable-pull-cases.json');

const copy = (value) => JSON.parse(JSON.stringify(value));

// A copy of the table's base review with one row's changes.
function reviewOf(row) {
  const review = copy(TABLE.baseReview);
  const walk = (pointer) => {
    const parts = pointer.split('/').slice(1);
    let at = review;
    for (const part of parts.slice(0, -1)) at = at[part];
    return [at, parts[parts.length - 1]];
  };
  for (const [pointer, value] of Object.entries(row.set || {})) {
    const [at, key] = walk(pointer);
    at[key] = value;
  }
  for (const pointer of row.remove || []) {
    const [at, key] = walk(pointer);
    if (Array.isArray(at)) at.splice(Number(key), 1);
    else delete at[key];
  }
  return review;
}

const RESULT_CODES = ['invalid-comparable-result', 'invalid-comparable-evidence', 'missing-comparable-evidence', 'incoherent-comparable-status'];
const baseResult = () => copy(TABLE.baseReview.exactComparablePullResults[0]);

test('every "result" row of the shared comparable pull table: the native outcome, or the page\'s own where it differs', () => {
  const rows = TABLE.cases.filter((row) => row.check === 'result');
  assert.ok(rows.length > 0);
  for (const row of rows) {
    const outcome = M.normalizeExactComparablePullResult(reviewOf(row).exactComparablePullResults[0]);
    const expected = 'pageCode' in row ? row.pageCode : row.error === null ? null : 'any';
    if (expected === null) {
      assert.equal(outcome.ok, true, `${row.name}: ${outcome.error}`);
    } else {
      assert.equal(outcome.ok, false, row.name);
      assert.ok(RESULT_CODES.includes(outcome.error), `${row.name}: ${outcome.error}`);
      if (expected !== 'any') assert.equal(outcome.error, expected, row.name);
    }
  }
});

test('the page form is read whole: a missing, extra or mistyped member refuses the result', () => {
  const cases = [
    ['no spell member', (r) => { delete r.spellId; }],
    ['an extra member', (r) => { r.mediaPath = '/tmp/x.webm'; }],
    ['an extra member in the target', (r) => { r.target.note = 'x'; }],
    ['an identity member missing', (r) => { delete r.comparableIdentity.gameEnvironment; }],
    ['a value given as text', (r) => { r.currentValue = '9'; }],
    ['a count of 5.5', (r) => { r.currentCount = 5.5; }],
    ['evidence not a list', (r) => { r.currentEvidenceFightTimeMs = 1000; }],
    ['a kind in another case', (r) => { r.target.kind = 'castGap'; }],
    ['a list in place of the result', (r) => ({ replace: [r] })],
    ['a text in place of the result', (r) => ({ replace: JSON.stringify(r) })],
  ];
  for (const [name, change] of cases) {
    const result = baseResult();
    const replaced = change(result);
    const subject = replaced ? replaced.replace : result;
    assert.deepEqual(M.normalizeExactComparablePullResult(subject), { ok: false, error: 'invalid-comparable-result' }, name);
  }
  const kept = M.normalizeExactComparablePullResult({ ...baseResult(), currentFightId: '7D444840-9DC0-11D1-B245-5FFDCE74FAD2' });
  assert.equal(kept.result.currentFightId, '7d444840-9dc0-11d1-b245-5ffdce74fad2', 'kept in lower case');
  assert.deepEqual(M.normalizeExactComparablePullResult(null), { ok: true, result: null });
});

// A comparison-ready focus taken at pull 3 of the table's session, and a
// view of pull 5 whose evaluation carries the table's "Improved" result.
const focus = (more = {}) => ({
  sourceRecordingId: 'rec-3',
  trackingKey: 'cast-gap:judgment',
  sourceFightTimeMs: 20000,
  sourceClipTimeMs: 45000,
  title: 'Keep Judgment rolling',
  action: 'Cast Judgment on cooldown.',
  evidence: 'Judgment sat ready for 9 s.',
  success: null,
  player: 'Aelwen',
  encounter: 'Ulgrax the Devourer',
  source: { sessionId: 'live-8f3a', encounterIdx: 3, fightId: 'f81d4fae-7dec-11d0-a765-00a0c91e6bf6', storedUtcMs: 1735589700000 },
  comparisonReady: true,
  ...more,
});
const evaluation = (more = {}) => ({
  verdict: 'Improved',
  neutralReason: null,
  sourceEvidenceFightTimeMs: 20000,
  baselineRecordingId: 'rec-3',
  baselineEvidenceFightTimeMs: 20000,
  currentEvidenceFightTimeMs: 1000,
  exactComparablePullResult: baseResult(),
  ...more,
});
const view = (more = {}) => ({ schemaVersion: 1, focus: focus(), activeRecordingId: 'rec-5', evaluation: evaluation(), ...more });
const neutral = (reason) => evaluation({ verdict: null, neutralReason: reason, baselineRecordingId: null, baselineEvidenceFightTimeMs: null, currentEvidenceFightTimeMs: null, exactComparablePullResult: null });

test('a focus view is checked whole; each fault has its own code', () => {
  const withResult = (change) => {
    const result = baseResult();
    change(result);
    return view({ evaluation: evaluation({ exactComparablePullResult: result }) });
  };
  const cases = [
    ['an extra member of the view', { ...view(), note: 'x' }, 'invalid-focus-view'],
    ['schema version 2', view({ schemaVersion: 2 }), 'invalid-focus-view'],
    ['not an object', [view()], 'invalid-focus-view'],
    ['a blank active recording', view({ activeRecordingId: '  ' }), 'invalid-active-recording'],
    ['a focus without a title', view({ focus: focus({ title: ' ' }) }), 'invalid-focus'],
    ['a focus with a negative clip time', view({ focus: focus({ sourceClipTimeMs: -1 }) }), 'invalid-focus'],
    ['a focus with an extra member', view({ focus: { ...focus(), media: 'x' } }), 'invalid-focus'],
    ['a focus whose source has a blank session', view({ focus: focus({ source: { ...focus().source, sessionId: '' } }) }), 'invalid-focus'],
    ['an evaluation without a focus', view({ focus: null }), 'orphan-evaluation'],
    ['an evaluation missing a member', view({ evaluation: (({ baselineRecordingId, ...rest }) => rest)(evaluation()) }), 'invalid-evaluation'],
    ['an unknown verdict', view({ evaluation: evaluation({ verdict: 'Regressed' }) }), 'unknown-verdict'],
    ['an unknown neutral reason', view({ evaluation: neutral('later') }), 'unknown-neutral-reason'],
    ['a verdict with a neutral reason', view({ evaluation: evaluation({ neutralReason: 'source' }) }), 'contradictory-evaluation'],
    ['neither verdict nor neutral reason', view({ evaluation: neutral(null) }), 'contradictory-evaluation'],
    ['a negative time', view({ evaluation: evaluation({ currentEvidenceFightTimeMs: -5 }) }), 'invalid-evaluation-time'],
    ['a baseline time without a baseline recording', view({ evaluation: evaluation({ baselineRecordingId: null }) }), 'invalid-baseline-target'],
    ['a blank baseline recording', view({ evaluation: evaluation({ baselineRecordingId: '' }) }), 'invalid-baseline-target'],
    ['a rule that does not measure its kind', withResult((r) => (r.ruleId = 'resource.overcap')), 'invalid-comparable-result'],
    ['a verdict without a result', view({ evaluation: evaluation({ exactComparablePullResult: null }) }), 'contradictory-comparable-result'],
    ['a verdict other than the status', view({ evaluation: evaluation({ verdict: 'StillOpen' }) }), 'contradictory-comparable-result'],
    ['the first-attempt verdict', view({ evaluation: evaluation({ verdict: 'FirstAttempt' }) }), 'contradictory-comparable-result'],
    ['a current time outside the evidence', view({ evaluation: evaluation({ currentEvidenceFightTimeMs: 1001 }) }), 'misaligned-comparable-evidence'],
    ['no source time', view({ evaluation: evaluation({ sourceEvidenceFightTimeMs: null }) }), 'misaligned-comparable-evidence'],
    ['a focus not ready for comparison', view({ focus: focus({ comparisonReady: false }) }), 'misbound-comparable-result'],
    ['a result of another session', view({ focus: focus({ source: { ...focus().source, sessionId: 'live-other' } }) }), 'misbound-comparable-result'],
    ['a result of another finding', view({ focus: focus({ trackingKey: 'other' }) }), 'misbound-comparable-result'],
    ['a baseline before the focus source', view({ focus: focus({ source: { ...focus().source, encounterIdx: 4 } }) }), 'misbound-comparable-result'],
  ];
  for (const [name, subject, code] of cases) assert.deepEqual(M.normalizeFocusView(subject), { ok: false, error: code }, name);

  const fine = [
    ['no focus at all', { schemaVersion: 1, focus: null, activeRecordingId: null, evaluation: null }],
    ['a focus with no evaluation', view({ activeRecordingId: null, evaluation: null })],
    ['an unrelated recording', view({ evaluation: neutral('unrelated') })],
    ['a verdict', view()],
  ];
  for (const [name, subject] of fine) assert.equal(M.normalizeFocusView(subject).ok, true, name);
});

test('display texts are shortened by code points with an ellipsis', () => {
  const long = 'Keep Judgment rolling '.repeat(10);
  const checked = M.normalizeFocusView(view({ focus: focus({ title: long, player: '  ' }) })).view.focus;
  assert.equal(Array.from(checked.title).length, 120);
  assert.ok(checked.title.endsWith('\u2026'));
  assert.equal(checked.player, null);
  assert.equal(M.compactCopy('😀'.repeat(5), '', 3), '😀😀\u2026');
  assert.equal(M.compactCopy('  ', 'Saved pull'), 'Saved pull');
  assert.equal(M.compactCopy('ab  cd', '', 4), 'ab\u2026');
});

test('status and comparison: verdict labels, the source, the before and after targets', () => {
  const status = (v) => M.statusPresentation(M.normalizeFocusView(v).view);
  assert.deepEqual(
    { ...status(view()) },
    { key: 'Improved', label: 'Improved', detail: 'Measured on an exact comparable pull.', tone: 'improved' },
  );
  assert.deepEqual(
    { ...status(view({ activeRecordingId: 'rec-3', evaluation: { ...neutral('source'), sourceEvidenceFightTimeMs: 20000 } })) },
    { key: 'source', label: 'Chosen from this pull', detail: 'Carry it into the next pull.', tone: 'source' },
  );
  for (const reason of ['awaitingIdentity', 'waitingForComparablePull', 'unrelated', 'noProgress']) {
    assert.equal(status(view({ evaluation: neutral(reason) })), null, reason);
  }
  assert.equal(M.canonicalVerdict('FirstAttempt').label, 'First attempt');
  assert.equal(M.canonicalVerdict('improved'), null);

  const affordance = (evaluationChanges, resultChanges = {}) =>
    M.comparisonAffordance(
      M.normalizeFocusView(view({ evaluation: evaluation({ ...evaluationChanges, exactComparablePullResult: { ...baseResult(), ...resultChanges } }) })).view,
    );
  const ready = affordance({});
  assert.deepEqual([ready.before.label, ready.before.state, ready.before.recordingId, ready.before.fightTimeMs], ['Previous issue', 'ready', 'rec-3', 20000]);
  assert.deepEqual([ready.current.label, ready.current.recordingId, ready.current.fightTimeMs, ready.current.disabled], ['Current evidence', 'rec-5', 1000, false]);

  const cases = [
    ['a baseline recording without its marker', { baselineEvidenceFightTimeMs: null }, {}, 'Previous marker unavailable', 'checkpoint-unavailable'],
    ['no baseline recording', { baselineRecordingId: null, baselineEvidenceFightTimeMs: null }, {}, 'Previous video unavailable', 'video-unavailable'],
  ];
  for (const [name, changes, resultChanges, label, state] of cases) {
    const a = affordance(changes, resultChanges);
    assert.deepEqual([a.before.label, a.before.state, a.before.disabled], [label, state, true], name);
  }
  const fixed = affordance(
    { verdict: 'Fixed', currentEvidenceFightTimeMs: null },
    { status: 'Fixed', currentValue: 7, currentEvidenceFightTimeMs: [] },
  );
  assert.deepEqual([fixed.current.label, fixed.current.state, fixed.current.disabled], ['Target met \u00b7 no failing marker', 'target-met', true]);
  const fresh = affordance(
    { verdict: 'New', baselineEvidenceFightTimeMs: null },
    { status: 'New', baselineValue: 7 },
  );
  assert.equal(fresh.before.label, 'Clean pull \u00b7 no issue marker');
  assert.equal(M.comparisonAffordance(M.normalizeFocusView(view({ evaluation: neutral('unrelated') })).view), null);
});

test('the comparison copy: session pulls, measurements, counts, exposures and policy', () => {
  const copyOf = (changes) => ({ ...M.comparableResultPresentation({ ...baseResult(), ...changes }) });
  assert.deepEqual(copyOf({}), {
    eyebrow: 'Verified comparable pull \u00b7 Session pull 4 \u2192 6',
    measurement: '10 \u2192 9 seconds',
    counts: '5 \u2192 5 logged events',
    exposure: '4:00 \u2192 4:10 eligible \u00b7 38 \u2192 40 opportunities',
    lineage: 'Previous comparable \u2192 this pull \u00b7 same boss/difficulty/spec \u00b7 exact player \u00b7 policy v2',
  });
  assert.equal(copyOf({ baselineValue: 12.345, currentValue: 1234.56 }).measurement, '12.3 \u2192 1,234.6 seconds');
  assert.equal(copyOf({ baselineCount: 1, currentCount: 1 }).counts, '1 \u2192 1 logged event');
  assert.equal(copyOf({ baselineEligibleExposureMs: 59500 }).exposure.slice(0, 4), '1:00');
});

test('the practice reel: unique moments, the source first, three steps from many', () => {
  const history = (occurrences, trackingKey = 'cast-gap:judgment') => ({ trackingKey, occurrences });
  const at = (recordingId, storedUtcMs, fightTimeMs, more = {}) => ({ recordingId, encounterLabel: 'Ulgrax', storedUtcMs, fightTimeMs, evidence: 'again', ...more });
  const source = 1735589700000;

  const five = M.buildPracticeReel(
    [history([at('rec-4', source + 1, 500), at('rec-5', source + 2, 700), at('rec-1', source - 2, 100), at('rec-2', source - 1, 300)])],
    focus(),
  );
  assert.equal(five.ok, true);
  assert.deepEqual(five.steps.map((s) => s.recordingId), ['rec-1', 'rec-3', 'rec-5']);
  assert.deepEqual(five.steps.map((s) => s.relationship), ['Another occurrence', 'Source moment', 'Another occurrence']);
  assert.equal(five.totalUnique, 5);
  assert.equal(five.omitted, 2);
  assert.equal(five.steps[1].evidence, 'Judgment sat ready for 9 s.');

  const dedup = M.buildPracticeReel(
    [history([at('rec-3', source - 5, 20000, { evidence: 'not the source' }), at('rec-4', source + 9, 50), at('rec-4', source + 1, 50, { encounterLabel: 'earlier' })])],
    focus(),
  );
  assert.equal(dedup.totalUnique, 2);
  assert.deepEqual(dedup.steps.map((s) => [s.recordingId, s.relationship, s.encounterLabel]), [
    ['rec-3', 'Source moment', 'Ulgrax the Devourer'],
    ['rec-4', 'Another occurrence', 'earlier'],
  ]);

  // An occurrence without a playable checkpoint is no moment to practise.
  const unplayable = M.buildPracticeReel([history([at('rec-4', source + 1, null)])], focus());
  assert.equal(unplayable.totalUnique, 1);
  assert.equal(M.buildPracticeReel([history([]), history([], 'other')], focus()).steps.length, 1);

  const failures = [
    ['no histories list', null, focus(), 'invalid-practice-source'],
    ['a focus that does not check', [], focus({ trackingKey: '' }), 'invalid-practice-source'],
    ['a history without a key', [{ trackingKey: ' ', occurrences: [] }], focus(), 'invalid-history'],
    ['two histories of the key', [history([]), history([])], focus(), 'ambiguous-history'],
    ['an occurrence without a recording', [history([at('', source, 5)])], focus(), 'invalid-occurrence'],
    ['an occurrence with a negative time', [history([at('rec-4', source, -1)])], focus(), 'invalid-occurrence'],
    ['an occurrence with no stored time', [history([at('rec-4', 0, 5)])], focus(), 'invalid-occurrence'],
  ];
  for (const [name, histories, f, code] of failures) assert.deepEqual(M.buildPracticeReel(histories, f), { ok: false, error: code }, name);

  assert.equal(M.reelMatchesFocus(five, focus()), true);
  assert.equal(M.reelMatchesFocus(five, focus({ sourceFightTimeMs: 1 })), false);
  assert.deepEqual(M.selectPracticeOccurrences([1, 2]), [1, 2]);
  assert.deepEqual(M.selectPracticeOccurrences([1, 2, 3, 4]), [1, 2, 4]);
});

test('resolving a practice step never substitutes another for a requested one', () => {
  const reel = { steps: [{ key: 'a', relationship: 'Another occurrence' }, { key: 's', relationship: 'Source moment' }, { key: 'z', relationship: 'Another occurrence' }] };
  const cases = [
    ['a requested step', 'z', 'a', 'z'],
    ['a requested step that is gone', 'gone', 'a', null],
    ['the active step', null, 'a', 'a'],
    ['an active step that is gone: the source', null, 'gone', 's'],
    ['nothing asked: the source', null, null, 's'],
  ];
  for (const [name, requested, active, expected] of cases) {
    const step = M.resolvePracticeStep(reel, requested, active);
    assert.equal(step ? step.key : null, expected, name);
  }
  assert.equal(M.resolvePracticeStep({ steps: [{ key: 'a' }, { key: 'b' }] }, null, null).key, 'b', 'without a source: the last');
});

test('the exact location of a fight time and the focus match', () => {
  const manifest = {
    fightStartOffsetMs: 2000,
    durationMs: 10000,
    postRollMs: 1000,
    segments: [
      { clipOffsetMs: 0, durationMs: 5000, clipStartInFileMs: 500 },
      { clipOffsetMs: 5000, durationMs: 5000, clipStartInFileMs: 0 },
    ],
  };
  const cases = [
    [0, { clipPositionMs: 2000, segmentIndex: 0 }],
    [3000, { clipPositionMs: 5000, segmentIndex: 1 }],
    [6999, { clipPositionMs: 8999, segmentIndex: 1 }],
    [7000, null],
    [-1, null],
    [1.5, null],
  ];
  for (const [t, expected] of cases) assert.deepEqual(M.exactFightTimeLocation(manifest, t), expected, String(t));
  const overlapping = { ...manifest, segments: [...manifest.segments, { clipOffsetMs: 4000, durationMs: 2000, clipStartInFileMs: 0 }] };
  assert.equal(M.exactFightTimeLocation(overlapping, 2500), null, 'covered by two segments');

  assert.equal(M.focusMatchesFinding(focus(), 'rec-3', 'cast-gap:judgment', 20000), true);
  assert.equal(M.focusMatchesFinding(focus(), 'rec-3', 'cast-gap:judgment', 20001), false);
  assert.equal(M.navigationMatches(2, 2, 'rec-1', 'rec-1'), true);
  assert.equal(M.navigationMatches(2, 3, 'rec-1', 'rec-1'), false);
  assert.equal(M.navigationMatches(2, 2, ' ', ' '), false);
});
