// ExactMomentCoachModel under node: the question rule, the fight clock and
// anchors, the exact shape and identity of every record from the native
// side (availability, saved turns, the preparation, the turn view and its
// answer), the focus candidate, citations, the rendered state and the
// sheet's layout.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const M = require('../../src/renderer/exact-moment-coach-model.js');

const TURN = '1b4e28ba-2fa1-41d2-883f-0016d3cca427';
// A 95 s clip, the pull 25 s in, 5 s after it: fight times -25000 up to
// 64999; captured except a hole from clip 40 s to 50 s (fight 15 s to 25 s).
const manifest = (more = {}) => ({
  recordingId: 'rec-1',
  sessionId: 'live-1',
  encounterIdx: 2,
  durationMs: 95000,
  fightStartOffsetMs: 25000,
  postRollMs: 5000,
  segments: [
    { clipOffsetMs: 0, durationMs: 40000 },
    { clipOffsetMs: 50000, durationMs: 45000 },
  ],
  ...more,
});

test('the question: trimmed, one line, 360 code points and UTF-8 bytes', () => {
  const four = '\u{1F600}';
  const cases = [
    ['  Why here?  ', 'Why here?'],
    [four.repeat(90), four.repeat(90)],
    [four.repeat(91), null],
    ['x'.repeat(360), 'x'.repeat(360)],
    ['x'.repeat(361), null],
    ['a\u0000b', null],
    ['a\u0085b', null],
    ['two\nlines', null],
    ['tab\there', null],
    ['   ', null],
    [42, null],
  ];
  for (const [value, expected] of cases) {
    const outcome = M.normalizeQuestion(value);
    if (expected === null) assert.deepEqual({ ...outcome }, { ok: false, error: 'Ask one control-free question that fits in 360 UTF-8 bytes.' }, JSON.stringify(value));
    else assert.equal(outcome.value, expected, JSON.stringify(value).slice(0, 40));
  }
  assert.deepEqual({ ...M.questionUsage(` ${four}é`) }, { characters: 3, utf8Bytes: 7, withinLimit: true });
  assert.deepEqual({ ...M.questionUsage(null) }, { characters: 0, utf8Bytes: 0, withinLimit: true });
  assert.equal(M.questionUsage(four.repeat(91)).withinLimit, false);
});

test('valid fight times: the captured pre-pull and fight, never the fight end or a hole', () => {
  const cases = [
    [-25000, true],
    [-25001, false],
    [14999, true],
    [15000, false],
    [24999, false],
    [25000, true],
    [64999, true],
    [65000, false],
    [1.5, false],
  ];
  for (const [t, expected] of cases) assert.equal(M.validFightTime(manifest(), t), expected, String(t));
  assert.equal(M.validFightTime(manifest({ segments: [] }), 20000), true, 'without segments every time counts as captured');
  const broken = [
    ['no recording id', { recordingId: '' }],
    ['a post-roll over the clip', { postRollMs: 95001 }],
    ['no fight left', { fightStartOffsetMs: 90000 }],
    ['an offset far before the clip', { fightStartOffsetMs: -86400001 }],
  ];
  for (const [name, more] of broken) assert.equal(M.validFightTime(manifest(more), 0), false, name);
});

test('anchors: frozen at a valid moment with a safe actor; the retarget offer', () => {
  const freeze = (more) => M.freezeAnchor({ manifest: manifest(), recordingId: 'rec-1', fightTimeMs: 1000, ...more });
  assert.deepEqual({ ...freeze({ actorGuid: 'Player-1-0A', actorLabel: ' Brindle ' }).value }, {
    recordingId: 'rec-1', fightTimeMs: 1000, actorGuid: 'Player-1-0A', actorLabel: 'Brindle',
  });
  const refused = [
    ['another recording', { recordingId: 'rec-2' }],
    ['a hole', { fightTimeMs: 20000 }],
    ['the fight end', { fightTimeMs: 65000 }],
    ['an actor with an underscore', { actorGuid: 'Player_1' }],
    ['a label with a line feed', { actorLabel: 'a\nb' }],
  ];
  for (const [name, more] of refused) {
    assert.deepEqual({ ...freeze(more) }, { ok: false, error: 'This playhead is outside the exact pre-pull or fight clock.' }, name);
  }

  const anchor = freeze({}).value;
  const decision = (more) => ({ ...M.retargetDecision({ anchor, manifest: manifest(), fightTimeMs: 1000, ...more }) });
  assert.deepEqual([decision({}).available, decision({}).label], [false, '']);
  const moved = decision({ fightTimeMs: 12000, actorGuid: 'Creature-0-1', actorLabel: 'Sikran' });
  assert.deepEqual([moved.available, moved.changed, moved.label, moved.anchor.actorGuid], [true, true, 'Use current 0:12', 'Creature-0-1']);
  assert.equal(decision({ actorGuid: 'Creature-0-1' }).label, 'Use current 0:01', 'another actor is another anchor');
  assert.equal(decision({ fightTimeMs: 20000 }).available, false, 'a hole offers nothing');
  assert.equal(anchor.fightTimeMs, 1000, 'the sheet\'s anchor stays');
});

test('availability: exact shape, the expected recording and a coherent reason', () => {
  const availability = (more = {}) => ({ schemaVersion: 1, recordingId: 'rec-1', enabled: true, reason: 'available', ...more });
  const cases = [
    [availability(), null],
    [availability({ enabled: false, reason: 'featureDisabled' }), null],
    [availability({ reason: 'sessionNotFound' }), null],
    [availability({ enabled: false }), 'Coach availability returned an invalid contract.'],
    [availability({ reason: 'featureDisabled' }), 'Coach availability returned an invalid contract.'],
    [availability({ reason: 'Available' }), 'Coach availability returned an invalid contract.'],
    [availability({ recordingId: 'rec-2' }), 'Coach availability returned an invalid contract.'],
    [availability({ schemaVersion: 2 }), 'Coach availability returned an invalid contract.'],
    [{ ...availability(), videoUrl: 'https://x' }, 'Coach availability returned an unsafe shape.'],
    [null, 'Coach availability returned an unsafe shape.'],
  ];
  for (const [value, error] of cases) {
    const outcome = M.normalizeAvailability(value, 'rec-1');
    assert.equal(outcome.ok ? null : outcome.error, error, JSON.stringify(value));
  }
});

test('saved turns: exact shape, identity and the blocking rule; their line', () => {
  const summary = (more = {}) => ({
    schemaVersion: 1, clientTurnId: TURN, recordingId: 'rec-1', anchor: { fightTimeMs: 12000, actorGuid: null },
    lastStatus: 'processing', updatedUtcMs: 1735589700000, blocksNewTurn: true, ...more,
  });
  const invalid = 'Saved Coach turn returned an invalid identity receipt.';
  const cases = [
    [summary(), null],
    [summary({ lastStatus: 'submitting' }), null],
    [summary({ lastStatus: 'completed', blocksNewTurn: false }), null],
    [summary({ lastStatus: 'completed' }), invalid],
    [summary({ lastStatus: 'dispatchUnresolved', blocksNewTurn: false }), invalid],
    [summary({ lastStatus: 'lost' }), invalid],
    [summary({ clientTurnId: TURN.toUpperCase() }), invalid],
    [summary({ recordingId: 'rec-2' }), invalid],
    [summary({ anchor: { fightTimeMs: 20000, actorGuid: null } }), invalid],
    [summary({ anchor: { fightTimeMs: 1, actorGuid: null, path: '/x' } }), invalid],
    [summary({ updatedUtcMs: 0 }), invalid],
    [{ ...summary(), question: 'Why?' }, 'Saved Coach turn returned an unsafe shape.'],
  ];
  for (const [value, error] of cases) {
    const outcome = M.normalizeTurnSummary(value, { recordingId: 'rec-1', manifest: manifest() });
    assert.equal(outcome.ok ? null : outcome.error, error, JSON.stringify(value));
  }
  assert.equal(M.turnSummaryCopy(summary()), '0:12 \u00b7 Coach is reading it');
  assert.equal(M.turnSummaryCopy(summary({ lastStatus: 'other', anchor: { fightTimeMs: -5000 } })), '\u22120:05 \u00b7 Saved turn');
});

test('the preparation: exact shape and the anchor the sheet froze', () => {
  const expected = { recordingId: 'rec-1', manifest: manifest(), anchor: { recordingId: 'rec-1', fightTimeMs: 12000, actorGuid: 'Player-1-0A' } };
  const preparation = (more = {}) => ({ schemaVersion: 1, clientTurnId: TURN, recordingId: 'rec-1', anchor: { fightTimeMs: 12000, actorGuid: 'Player-1-0A' }, ...more });
  const changed = 'Vuruv Uzadez Ivira preflight changed identity.';
  const cases = [
    [preparation(), null],
    [preparation({ anchor: { fightTimeMs: 12000, actorGuid: null } }), changed],
    [preparation({ anchor: { fightTimeMs: 12001, actorGuid: 'Player-1-0A' } }), changed],
    [preparation({ clientTurnId: 'not-a-turn' }), changed],
    [preparation({ recordingId: 'rec-2' }), changed],
    [{ ...preparation(), videoPath: '/recordings/a.webm' }, 'Invalid Vuruv Uzadez Ivira preflight.'],
  ];
  for (const [value, error] of cases) {
    const outcome = M.normalizePreparation(value, expected);
    assert.equal(outcome.ok ? null : outcome.error, error, JSON.stringify(value));
  }
});

// A completed turn at 12 s whose answer cites two logged events.
function answer(more = {}) {
  return {
    schemaVersion: 1,
    headline: 'You stood in Phase Blade',
    whatHappened: [{ text: 'Phase Blade hit you at 0:12.', citationIds: ['event:7', 'event:-3'] }],
    evidence: [
      { citationId: 'event:7', eventOrdinal: 7, fightTimeMs: 12000, label: 'Phase Blade hit' },
      { citationId: 'event:-3', eventOrdinal: -3, fightTimeMs: -25000, label: 'Pull timer' },
    ],
    nextPull: 'Step sideways as the cast starts.',
    focusCandidate: { trackingKey: 'dodge:phase-blade', evidenceFightTimeMs: 12000, title: 'Dodge Phase Blade', action: null, successCriterion: null },
    ...more,
  };
}
function turnView(more = {}) {
  return {
    schemaVersion: 1, clientTurnId: TURN, sessionId: 'live-1', encounterIdx: 2, status: 'completed', question: 'Why did I die?',
    anchor: { fightTimeMs: 12000, actorGuid: null }, answer: answer(), error: null,
    createdUtc: '2025-01-01T10:00:00Z', updatedUtc: '2025-01-01T10:00:01.5Z', ...more,
  };
}
const expectedView = {
  manifest: manifest(), clientTurnId: TURN, sessionId: 'live-1', encounterIdx: 2, question: 'Why did I die?',
  anchor: { fightTimeMs: 12000, actorGuid: null },
};

test('turn views: each fault refuses the whole view with its sentence', () => {
  const shape = 'Coach returned an unsafe exact-turn shape.';
  const contract = 'Coach returned an invalid exact-turn contract.';
  const state = 'Coach returned a contradictory exact-turn state.';
  const other = 'Coach returned a different exact turn.';
  const withAnswer = (more) => turnView({ answer: answer(more) });
  const cases = [
    ['the completed view', turnView(), null],
    ['a view with a video address', { ...turnView(), videoUrl: 'https://x/a.webm' }, shape],
    ['a media path in the answer', withAnswer({ mediaPath: '/a.webm' }), contract],
    ['schema 2', turnView({ schemaVersion: 2 }), contract],
    ['encounter 1000', turnView({ encounterIdx: 1000 }), contract],
    ['an unknown status', turnView({ status: 'done' }), contract],
    ['an anchor in a hole', turnView({ anchor: { fightTimeMs: 20000, actorGuid: null } }), contract],
    ['a creation time with an offset', turnView({ createdUtc: '2025-01-01T10:00:00+00:00' }), contract],
    ['a lower-case z', turnView({ createdUtc: '2025-01-01T10:00:00z' }), contract],
    ['a blank after the Z', turnView({ updatedUtc: '2025-01-01T10:00:01Z ' }), contract],
    ['an update before its creation', turnView({ updatedUtc: '2025-01-01T09:59:59.999999999Z' }), contract],
    ['a 31st of February', turnView({ createdUtc: '2025-02-31T10:00:00Z', updatedUtc: '2025-03-01T10:00:00Z' }), contract],
    ['a cited id missing from the evidence', withAnswer({ whatHappened: [{ text: 'x', citationIds: ['event:8'] }] }), contract],
    ['a citation repeated in a statement', withAnswer({ whatHappened: [{ text: 'x', citationIds: ['event:7', 'event:7'] }] }), contract],
    ['nine citations', withAnswer({ whatHappened: [{ text: 'x', citationIds: Array(9).fill('event:7') }] }), contract],
    ['five statements', withAnswer({ whatHappened: Array(5).fill({ text: 'x', citationIds: ['event:7'] }) }), contract],
    ['evidence at the fight end', withAnswer({ evidence: [{ citationId: 'event:7', eventOrdinal: 7, fightTimeMs: 65000, label: 'x' }] }), contract],
    ['a duplicated ordinal', withAnswer({ evidence: [answer().evidence[0], answer().evidence[0]] }), contract],
    ['an id with a plus sign', withAnswer({ evidence: [{ ...answer().evidence[0], citationId: 'event:+7' }] }), contract],
    ['an id with a leading zero', withAnswer({ evidence: [{ ...answer().evidence[0], citationId: 'event:07' }] }), contract],
    ['ordinal -100001', withAnswer({ evidence: [{ citationId: 'event:-100001', eventOrdinal: -100001, fightTimeMs: 0, label: 'x' }], whatHappened: [{ text: 'x', citationIds: ['event:-100001'] }] }), contract],
    ['a headline of 25 four-byte characters', withAnswer({ headline: '\u{1F600}'.repeat(25) }), contract],
    ['a line feed in the next pull', withAnswer({ nextPull: 'a\nb' }), contract],
    ['a focus title with a line feed', withAnswer({ focusCandidate: { ...answer().focusCandidate, title: 'a\nb' } }), contract],
    ['a completed view without its answer', turnView({ answer: null }), state],
    ['a queued view with an error', turnView({ status: 'queued', answer: null, error: { code: 'X', message: 'y', retryable: false } }), state],
    ['a failed view with answer and error', turnView({ status: 'failed', error: { code: 'X', message: 'y', retryable: false } }), state],
    ['another turn', turnView({ clientTurnId: '2b4e28ba-2fa1-41d2-883f-0016d3cca427' }), other],
    ['another session', turnView({ sessionId: 'live-2' }), other],
    ['another question', turnView({ question: 'Why did I live?' }), other],
    ['another actor', turnView({ anchor: { fightTimeMs: 12000, actorGuid: 'Player-1' } }), other],
  ];
  for (const [name, value, error] of cases) {
    const outcome = M.normalizeTurnView(value, expectedView);
    assert.equal(outcome.ok ? null : outcome.error, error, name);
  }
});

test('turn views that pass: ordinal -100000, a multi-line focus action, evidence in a hole kept but not seekable', () => {
  const deep = turnView({ answer: answer({
    evidence: [{ citationId: 'event:-100000', eventOrdinal: -100000, fightTimeMs: 20000, label: 'In the hole' }],
    whatHappened: [{ text: 'x', citationIds: ['event:-100000'] }],
    focusCandidate: { trackingKey: 'k', evidenceFightTimeMs: 20000, title: 'T', action: `${'a'.repeat(600)}\n${'b'.repeat(599)}` },
  }) });
  const outcome = M.normalizeTurnView(deep, expectedView);
  assert.equal(outcome.ok, true, outcome.error);
  assert.deepEqual([outcome.value.answer.evidence[0].seekable, outcome.value.answer.focusCandidate.seekable], [false, false]);
  const normal = M.normalizeTurnView(turnView(), expectedView).value;
  assert.deepEqual(normal.answer.evidence.map((e) => e.seekable), [true, true]);
  assert.equal(normal.anchor.actorGuid, null);
  const waiting = M.normalizeTurnView(turnView({ status: 'processing', answer: undefined, error: undefined, updatedUtc: '2025-01-01T10:00:00Z' }), expectedView);
  assert.equal(waiting.ok, true, 'equal times, optional members absent');
  const failed = M.normalizeTurnView(turnView({ status: 'evidenceUnavailable', answer: null, error: { code: 'NO_EVIDENCE', message: 'No log for this moment.', retryable: false } }), expectedView);
  assert.equal(failed.value.error.message, 'No log for this moment.');
  assert.equal(M.turnMatchesContext({ expectedGeneration: 4, currentGeneration: 4, recordingId: 'rec-1', shownRecordingId: 'rec-1', expected: expectedView, view: turnView() }), true);
  assert.equal(M.turnMatchesContext({ expectedGeneration: 4, currentGeneration: 5, recordingId: 'rec-1', shownRecordingId: 'rec-1', expected: expectedView, view: turnView() }), false);
  assert.equal(M.turnMatchesContext({ expectedGeneration: 4, currentGeneration: 4, recordingId: 'rec-1', shownRecordingId: 'rec-2', expected: expectedView, view: turnView() }), false);
});

test('the focus candidate matches exactly one evidence moment; citations seek only exact playable times', () => {
  const recording = (findings) => ({ manifest: manifest(), coachingReview: { findings } });
  const finding = (trackingKey, times) => ({ trackingKey, evidenceMoments: times.map((fightTimeMs) => ({ fightTimeMs, label: 'x' })) });
  const candidate = { trackingKey: 'dodge', evidenceFightTimeMs: 12000 };
  assert.deepEqual({ ...M.focusCandidateMatch(candidate, recording([finding('dodge', [3000, 12000])])).request }, {
    schemaVersion: 1, recordingId: 'rec-1', trackingKey: 'dodge', fightTimeMs: 12000,
  });
  const none = [
    ['the moment twice in one finding', [finding('dodge', [12000, 12000])]],
    ['two findings of the key', [finding('dodge', [12000]), finding('dodge', [12000])]],
    ['no such moment', [finding('dodge', [12001])]],
    ['another key', [finding('kick', [12000])]],
  ];
  for (const [name, findings] of none) assert.equal(M.focusCandidateMatch(candidate, recording(findings)), null, name);
  assert.equal(M.focusCandidateMatch(candidate, { manifest: manifest() }), null, 'no review');

  const request = { schemaVersion: 1, recordingId: 'rec-1', trackingKey: 'dodge', fightTimeMs: 12000 };
  assert.equal(M.focusIntentMatches({ ...request }, request), true);
  assert.equal(M.focusIntentMatches({ ...request, fightTimeMs: 12001 }, request), false);
  assert.equal(M.focusIntentMatches({ ...request, note: 'x' }, request), false);

  const answered = M.normalizeTurnView(turnView(), expectedView).value.answer;
  assert.deepEqual({ ...M.citationSeekTarget(answered, 'event:7', manifest()) }, { fightTimeMs: 12000 });
  assert.equal(M.citationSeekTarget(answered, 'event:9', manifest()), null);
  assert.equal(M.citationSeekTarget(answered, 'event:7', manifest({ segments: [{ clipOffsetMs: 0, durationMs: 10000 }] })), null);
});

test('rendered states, layouts and fight-time texts', () => {
  const states = [
    [{ phase: 'preflight' }, ['Ready at this exact moment', 'neutral', false, false]],
    [{ phase: 'sending' }, ['Resolving exact log evidence', 'working', false, false]],
    [{ phase: 'unresolved', error: 'Coach could not confirm this exact turn status.' }, ['Turn status unresolved', 'warning', false, false]],
    [{ phase: 'invalid' }, ['Exact turn unavailable', 'error', true, false]],
    [{ phase: 'ready', view: { status: 'processing' } }, ['Coach is reading this moment', 'working', false, true]],
    [{ phase: 'ready', view: { status: 'completed' } }, ['Exact answer ready', 'success', true, false]],
    [{ phase: 'ready', view: { status: 'evidenceUnavailable', error: { message: 'No log.' } } }, ['Exact evidence unavailable', 'error', true, false]],
  ];
  for (const [input, expected] of states) {
    const s = M.renderableState(input);
    assert.deepEqual([s.label, s.tone, s.final, s.polling], expected, JSON.stringify(input));
  }
  assert.equal(M.renderableState({ phase: 'ready', view: { status: 'evidenceUnavailable', error: { message: 'No log.' } } }).error, 'No log.');
  assert.equal(M.renderableState({ phase: 'invalid', error: 'x'.repeat(801) }).error, null);

  const layouts = [
    [[902, 632, true], { mode: 'sheet', width: 886, bottom: 76, maxHeight: 328 }],
    [[902, 632, false], { mode: 'sheet', width: 886, bottom: 12, maxHeight: 328 }],
    [[1282, 852, false], { mode: 'drawer', width: 420, bottom: 18, maxHeight: 762 }],
    [[921, 900, true], { mode: 'drawer', width: 420, bottom: 18, maxHeight: 810 }],
    [[100, 100, false], { mode: 'sheet', width: 304, bottom: 12, maxHeight: 249 }],
    [[undefined, NaN, false], { mode: 'drawer', width: 420, bottom: 18, maxHeight: 630 }],
  ];
  for (const [args, expected] of layouts) assert.deepEqual({ ...M.layoutForViewport(...args) }, expected, JSON.stringify(args));

  for (const [ms, text] of [[-5000, '\u22120:05'], [65400, '1:05'], [0, '0:00'], [599999, '10:00']]) {
    assert.equal(M.formatFightTime(ms), text);
  }
});
