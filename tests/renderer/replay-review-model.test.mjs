// ReplayReviewModel under node: the five exact delta values, the coaching
// history's occurrences and recurrence, the baseline note, and the review
// story with its groups, facets and the pager of the All facet.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const M = require('../../src/renderer/replay-review-model.js');

test('delta chips come only from the five exact values', () => {
  const cases = [
    ['FirstAttempt', 'first-attempt', false],
    ['firstAttempt', 'first-attempt', false],
    ['New', 'new', true],
    ['new', 'new', true],
    ['StillOpen', 'still-open', true],
    ['stillOpen', 'still-open', true],
    ['Improved', 'improved', true],
    ['improved', 'improved', true],
    ['Fixed', 'fixed', true],
    ['fixed', 'fixed', true],
  ];
  for (const [delta, key, expectsBaseline] of cases) {
    const chip = M.deltaPresentation(delta, null);
    assert.deepEqual([chip.key, chip.tone, chip.expectsBaseline], [key, key, expectsBaseline], delta);
  }
  for (const delta of ['IMPROVED', ' improved ', 'better', 'still open', '', null, undefined, 3, { status: 'Fixed' }]) {
    assert.equal(M.deltaPresentation(delta, 'note'), null, JSON.stringify(delta));
  }
  assert.equal(M.deltaPresentation('Improved', '  One fewer than pull 2 ').note, 'One fewer than pull 2');
  assert.equal(M.deltaPresentation('Improved', '   ').note, null);
  assert.equal(M.deltaPresentation('New', null).label, 'New this pull');
  assert.equal(M.deltaPresentation('firstAttempt', null).label, 'First comparable attempt');
});

const occurrence = (recordingId, storedUtcMs, more = {}) => ({
  recordingId, encounterLabel: 'Sikran', storedUtcMs, fightTimeMs: 1000, isCurrent: false, isComparisonBaseline: false, ...more,
});

test('occurrences: oldest first, marks kept, no stored time last, odd values normalised', () => {
  const history = {
    trackingKey: 'k',
    occurrences: [
      occurrence('c', 300, { isCurrent: true }),
      occurrence('none', null),
      'not an object',
      occurrence('a', 100, { isComparisonBaseline: true }),
      occurrence('b', 200),
    ],
  };
  const list = M.normalizedOccurrences(history);
  assert.deepEqual(list.map((o) => [o.recordingId, o.storedUtcMs, o.isCurrent, o.isComparisonBaseline]), [
    ['a', 100, false, true],
    ['b', 200, false, false],
    ['c', 300, true, false],
    ['none', null, false, false],
  ]);
  const odd = M.normalizedOccurrences({
    occurrences: [{ recordingId: 7, encounterLabel: '  ', storedUtcMs: '12', fightTimeMs: '', isCurrent: 'true' }],
  })[0];
  assert.deepEqual({ ...odd }, {
    recordingId: '', encounterLabel: 'Saved pull', storedUtcMs: 12, fightTimeMs: null, isCurrent: false, isComparisonBaseline: false,
  });
  assert.deepEqual(M.normalizedOccurrences({ occurrences: 'x' }), []);
  assert.deepEqual(M.normalizedOccurrences(null), []);
});

test('a history is found by its exact key; recurrence needs two occurrences and never implies improvement', () => {
  const histories = [{ trackingKey: ' key', occurrences: [] }, { trackingKey: 'key:more', occurrences: [] }, { trackingKey: 'key', occurrences: [occurrence('a', 1), occurrence('b', 2), occurrence('c', 3)] }];
  assert.equal(M.historyForTrackingKey(histories, 'key').occurrences.length, 3);
  assert.equal(M.historyForTrackingKey(histories.slice(0, 2), 'key'), null, 'a leading blank or more text is another key');
  assert.equal(M.historyForTrackingKey(histories, ''), null);
  assert.equal(M.historyForTrackingKey('x', 'key'), null);

  assert.deepEqual({ ...M.recurrenceSummary(histories[2]) }, {
    kind: 'recurrence', count: 3, label: 'Seen in 3 saved pulls this session', impliesImprovement: false,
  });
  assert.equal(M.recurrenceSummary({ occurrences: [occurrence('a', 1)] }), null);
  assert.equal(M.recurrenceSummary(null), null);
});

test('"Previous video unavailable" only for a ready history without its baseline, for a delta that expects one', () => {
  const withBaseline = { occurrences: [occurrence('a', 1, { isComparisonBaseline: true })] };
  const without = { occurrences: [occurrence('a', 1)] };
  const cases = [
    ['New', without, 'ready', true],
    ['Improved', null, 'ready', true],
    ['Improved', without, 'loading', false],
    ['Improved', without, 'error', false],
    ['Improved', withBaseline, 'ready', false],
    ['firstAttempt', without, 'ready', false],
    ['better', without, 'ready', false],
  ];
  for (const [delta, history, state, expected] of cases) {
    assert.equal(M.previousVideoUnavailable(delta, history, state), expected, `${delta} ${state}`);
  }
});

test('the baseline attempt number and the selection guard', () => {
  const cases = [
    [{ baselinePullNumber: 4, baselineEncounterIdx: 1 }, 4],
    [{ baselineEncounterIdx: 1 }, 2],
    [{ baselinePullNumber: 0, baselineEncounterIdx: -1 }, null],
    [{ baselinePullNumber: 2.5, baselineEncounterIdx: 0 }, 1],
    [null, null],
  ];
  for (const [review, expected] of cases) assert.equal(M.baselineAttemptNumber(review), expected, JSON.stringify(review));
  assert.equal(M.selectionMatches(3, 3, 'rec-1', 'rec-1'), true);
  assert.equal(M.selectionMatches(3, 4, 'rec-1', 'rec-1'), false);
  assert.equal(M.selectionMatches(3, 3, '', ''), false);
  assert.equal(M.selectionMatches(3, 3, 'rec-1', 'rec-2'), false);
});

// --- the review story

const moment = (eventId, fightTimeMs, eventType, more = {}) => ({ eventId, fightTimeMs, eventType, ...more });
const death = (id, t) => moment(id, t, 'UNIT_DIED', { severity: 'critical' });

test('the review story refuses unsafe input with its own code', () => {
  const cases = [
    ['not a list', 'x', {}, 'invalid-moments'],
    ['a moment that is not an object', [null], {}, 'invalid-moment'],
    ['no event identity', [moment(' ', 0, 'UNIT_DIED')], {}, 'missing-event-identity'],
    ['a repeated identity', [death('a', 0), death(' a ', 5)], {}, 'ambiguous-event-identity'],
    ['a time given as text', [moment('a', '7000', 'UNIT_DIED')], {}, 'invalid-event-time'],
    ['a coaching moment without its key', [moment('a', 0, 'COACHING_FINDING')], {}, 'missing-tracking-key'],
    ['options of null', [], null, 'invalid-options'],
    ['options as a list', [], [], 'invalid-options'],
    ['a negative death wave window', [], { deathWaveMs: -1 }, 'invalid-death-wave-window'],
    ['a story limit of 17', [], { storyGroupLimit: 17 }, 'invalid-story-group-limit'],
    ['a story limit of 1.5', [], { storyGroupLimit: 1.5 }, 'invalid-story-group-limit'],
  ];
  for (const [name, moments, options, code] of cases) {
    const story = M.buildReviewStory(moments, options);
    assert.equal(story.ok, false, name);
    assert.equal(story.error.code, code, name);
    assert.deepEqual(Object.keys(story), ['ok', 'error'], `${name}: nothing else`);
  }
  const repeated = M.buildReviewStory([death('a', 0), death('b', 1), death('a', 5)]);
  assert.deepEqual([repeated.error.eventId, repeated.error.indexes], ['a', [0, 2]]);
});

test('deaths form waves within the window, measured from each wave\'s first death', () => {
  const story = M.buildReviewStory([death('d3', 3001), death('d0', 0), death('d2', 1501), death('d1', 1500)]);
  const waves = story.groups.filter((g) => g.kind === 'death');
  assert.deepEqual(waves.map((g) => g.sourceEventIds), [['d0', 'd1'], ['d2', 'd3']]);
  assert.deepEqual(waves.map((g) => [g.id, g.grouping, g.waveWindowMs, g.expandable, g.endFightTimeMs]), [
    ['death-wave:d0+d1', 'death-wave', 1500, true, 1500],
    ['death-wave:d2+d3', 'death-wave', 1500, true, 3001],
  ]);
  const tight = M.buildReviewStory([death('d0', 0), death('d1', 1)], { deathWaveMs: 0 });
  assert.equal(tight.groups.length, 2);
});

test('groups: canonical order, encoded identities, coaching by key, ends from the members', () => {
  const story = M.buildReviewStory([
    moment('u-b', 4000, 'SPELL_DISPEL'),
    moment('u-a', 4000, 'SPELL_INTERRUPT'),
    moment('c2', 9000, 'COACHING_FINDING', { trackingKey: ' gap ', endFightTimeMs: 9500 }),
    moment('c1', 2000, 'COACHING_FINDING', { trackingKey: 'gap', endFightTimeMs: 'soon' }),
    moment("x!'()*é", 1000, 'SPELL_CAST_SUCCESS'),
    moment('aura', 500, 'BOSS_EMOTE', { severity: 'aura' }),
  ]);
  assert.deepEqual(story.sourceEventIds, ['aura', "x!'()*é", 'c1', 'u-a', 'u-b', 'c2']);
  assert.deepEqual(story.groups.map((g) => [g.id, g.kind]), [
    ['event:aura', 'aura'],
    ['event:x%21%27%28%29%2A%C3%A9', 'mechanic'],
    ['coaching:gap', 'coaching'],
    ['event:u-a', 'utility'],
    ['event:u-b', 'utility'],
  ]);
  const coaching = story.groups[2];
  assert.deepEqual([coaching.sourceEventIds, coaching.fightTimeMs, coaching.endFightTimeMs, coaching.trackingKey, coaching.grouping], [
    ['c1', 'c2'], 2000, 9500, 'gap', 'tracking-key',
  ]);
});

// The raid example: 2 boundaries, 12 coaching moments over 4 keys, 30 deaths
// in 6 tight waves of 5, 8 aura clusters and 10 utility moments.
function raid() {
  const moments = [moment('start', 0, 'ENCOUNTER_START'), moment('end', 400000, 'ENCOUNTER_END')];
  for (let i = 0; i < 12; i += 1) moments.push(moment(`coach-${i}`, 10000 + i * 25000, 'COACHING_FINDING', { trackingKey: `key-${i % 4}` }));
  for (let wave = 0; wave < 6; wave += 1) {
    for (let i = 0; i < 5; i += 1) moments.push(death(`death-${wave}-${i}`, 20000 + wave * 60000 + i * 200));
  }
  for (let i = 0; i < 8; i += 1) moments.push(moment(`aura-${i}`, 15000 + i * 40000, 'AURA_CLUSTER', { severity: 'aura' }));
  for (let i = 0; i < 10; i += 1) moments.push(moment(`kick-${i}`, 12000 + i * 33000, 'SPELL_INTERRUPT'));
  return moments;
}

test('the raid example: 30 groups, 16 in the story, 14 omitted, All pages of 25 and 5', () => {
  const story = M.buildReviewStory(raid());
  assert.equal(story.ok, true);
  assert.equal(story.sourceEventCount, 62);
  assert.equal(story.groups.length, 30);
  const f = story.facets;
  assert.deepEqual(
    ['coaching', 'deaths', 'mechanics', 'utility', 'all'].map((key) => [key, f[key].count, f[key].sourceEventCount]),
    [['coaching', 4, 12], ['deaths', 6, 30], ['mechanics', 10, 10], ['utility', 10, 10], ['all', 30, 62]],
  );
  assert.equal(f.story.count, 16);
  assert.equal(f.story.omittedGroupCount, 14);
  assert.equal(f.story.omittedSourceEventCount, 62 - f.story.sourceEventCount);
  const chosen = story.groups.filter((g) => f.story.groupIds.includes(g.id));
  assert.ok(chosen.some((g) => g.primaryEventId === 'start') && chosen.some((g) => g.primaryEventId === 'end'));
  for (const kind of ['coaching', 'death', 'aura', 'utility']) assert.ok(chosen.some((g) => g.kind === kind), kind);
  assert.deepEqual(f.story.groupIds, story.groups.map((g) => g.id).filter((id) => f.story.groupIds.includes(id)), 'in group order');
  assert.deepEqual(f.all.pages.map((p) => p.count), [25, 5]);
  assert.deepEqual([f.all.pageSize, f.all.pageCount], [25, 2]);
  assert.deepEqual([story.defaultFacet, story.facetOrder, { ...story.policy }], [
    'story', ['story', 'coaching', 'deaths', 'mechanics', 'utility', 'all'], { storyGroupLimit: 16, deathWaveMs: 1500, allPageSize: 25 },
  ]);

  // Any input order gives the same story.
  const reversed = M.buildReviewStory(raid().reverse());
  const interleaved = raid();
  const shuffled = interleaved.filter((_, i) => i % 2 === 0).concat(interleaved.filter((_, i) => i % 2 === 1));
  for (const other of [reversed, M.buildReviewStory(shuffled)]) {
    assert.deepEqual(other.groups.map((g) => g.id), story.groups.map((g) => g.id));
    assert.deepEqual(other.facets.story.groupIds, f.story.groupIds);
  }
});

test('story limits: none, fewer than the boundaries, and more boundaries than two', () => {
  assert.equal(M.buildReviewStory(raid(), { storyGroupLimit: 0 }).facets.story.count, 0);
  const one = M.buildReviewStory(raid(), { storyGroupLimit: 1 });
  assert.deepEqual(one.facets.story.groupIds, ['event:start']);
  const bounds = [0, 1, 2, 3].map((i) => moment(`b${i}`, i * 1000, 'CHALLENGE_MODE_END'));
  assert.deepEqual(M.buildReviewStory(bounds).facets.story.groupIds, ['event:b0', 'event:b3']);
  const empty = M.buildReviewStory([]);
  assert.deepEqual([empty.ok, empty.groups.length, empty.facets.all.pageCount, empty.facets.all.pages.length], [true, 0, 0, 0]);
});
