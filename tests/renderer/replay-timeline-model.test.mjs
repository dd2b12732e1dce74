// ReplayTimelineModel under node: which events get a lane, the selected
// unit's casts, even thinning to each lane's cap, and malformed input.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const { buildTimeline, laneWords } = require('../../src/renderer/replay-timeline-model.js');

const dispel = (fightTimeMs, more = {}) => ({ eventType: 'SPELL_DISPEL', fightTimeMs, spell: 'Purge', target: 'Boss', ...more });
const death = (fightTimeMs, target = `P${fightTimeMs}`) => ({ eventType: 'UNIT_DIED', fightTimeMs, target, severity: 'critical' });
const cast = (fightTimeMs, more = {}) => ({ eventType: 'SPELL_CAST_SUCCESS', fightTimeMs, source: 'Anduin', sourceGuid: 'Player-1', spell: 'Smite', ...more });

test('only events on the timeline and on captured video get a marker; the pull result has no lane', () => {
  const timeline = buildTimeline({
    fightStartOffsetMs: 5000,
    durationMs: 20000,
    curatedMoments: [
      dispel(-5000, { eventId: 'at clip 0' }),
      dispel(-5001, { eventId: 'before the clip' }),
      dispel(15000, { eventId: 'at the timeline end' }),
      dispel('7000', { eventId: 'time as text' }),
      { eventType: 'ENCOUNTER_END', fightTimeMs: 1000, eventId: 'pull result' },
      'not an event',
      [dispel(1)],
    ],
  });
  assert.equal(timeline.ok, true);
  assert.deepEqual(timeline.events.map((e) => e.timelineEventId), ['utility|at clip 0']);
  assert.deepEqual(timeline.lanes.map((l) => [l.key, l.label, l.count]), [['utility', 'Utility', 1]]);
});

test('deaths in a capture hole are left out, a negative pull offset is fine', () => {
  const timeline = buildTimeline({
    fightStartOffsetMs: -300000,
    durationMs: 120000,
    segments: [{ clipOffsetMs: 0, durationMs: 50000 }, { clipOffsetMs: 60000, durationMs: 60000 }],
    curatedMoments: [death(300000), death(355000), death(370000)],
  });
  assert.deepEqual(timeline.events.map((e) => e.fightTimeMs), [300000, 370000]);
});

test('lanes keep their table order and their own caps; markers are sorted by time, then lane', () => {
  const moments = [
    { eventType: 'COACHING_FINDING', fightTimeMs: 10, eventId: 'c' },
    { eventType: 'AURA_CLUSTER', fightTimeMs: 10, eventId: 'a' },
    { eventType: 'SPELL_CAST_SUCCESS', fightTimeMs: 5, severity: 'aura', eventId: 'aura-severity' },
    { eventType: 'SPELL_INTERRUPT', fightTimeMs: 1, eventId: 'i' },
    { eventType: 'DEATH_WAVE', fightTimeMs: 10, endFightTimeMs: 900, eventId: 'w' },
  ];
  const timeline = buildTimeline({ fightStartOffsetMs: 0, durationMs: 1000, curatedMoments: moments });
  assert.deepEqual(timeline.lanes.map((l) => l.key), ['coaching', 'deaths', 'mechanics', 'utility']);
  assert.deepEqual(timeline.events.map((e) => [e.timelineEventId, e.laneIndex]), [
    ['utility|i', 3],
    ['mechanics|aura-severity', 2],
    ['coaching|c', 0],
    ['deaths|w', 1],
    ['mechanics|a', 2],
  ]);
});

test('the same moment given twice is drawn once; without an id its fields and position tell moments apart', () => {
  const timeline = buildTimeline({
    fightStartOffsetMs: 0,
    durationMs: 1000,
    curatedMoments: [dispel(10, { eventId: ' same ' }), dispel(20, { eventId: 'same' }), dispel(30), dispel(30)],
  });
  assert.equal(timeline.lanes[0].count, 3);
  assert.equal(timeline.events[0].timelineEventId, 'utility|same');
  assert.ok(timeline.events[1].timelineEventId.includes('\u001f'));
});

test("the selected unit's casts: by GUID, or by a name that only one unit bears", () => {
  const selectedEvents = [
    cast(1, { eventId: 'by guid' }),
    cast(2, { eventId: 'same name, other guid', sourceGuid: 'Player-2' }),
    cast(3, { eventId: 'no guid', sourceGuid: '' }),
    cast(4, { eventId: 'not a cast', eventType: 'SPELL_DAMAGE' }),
  ];
  const ids = (selected) =>
    buildTimeline({ fightStartOffsetMs: 0, durationMs: 1000, selectedEvents, selected }).events.map((e) => e.timelineEventId);
  assert.deepEqual(ids({ guid: 'Player-1', name: 'Anduin', sameRawNameCount: 1 }), ['casts|by guid', 'casts|no guid']);
  assert.deepEqual(ids({ guid: 'Player-1', name: 'Anduin', sameRawNameCount: 2 }), ['casts|by guid']);
  assert.deepEqual(ids({ guid: '', name: 'Anduin', sameRawNameCount: 1 }), ['casts|by guid', 'casts|same name, other guid', 'casts|no guid']);
  assert.deepEqual(ids(null), [], 'no unit, no casts');
  const enemy = buildTimeline({
    fightStartOffsetMs: 0,
    durationMs: 1000,
    selectedEvents: [cast(1, { source: 'Sikran', sourceGuid: 'Creature-9' })],
    selected: { guid: 'Creature-9', name: 'Sikran', sameRawNameCount: 1 },
  });
  assert.equal(enemy.eventCount, 1, "an enemy's casts are drawn the same way");
});

test('a lane over its cap is thinned evenly, keeping its first and last marker', () => {
  const cases = [
    ['401 casts', { selectedEvents: Array.from({ length: 401 }, (_, i) => cast(i)), selected: { guid: 'Player-1' } }, 'casts', 160, 401],
    ['101 deaths', { curatedMoments: Array.from({ length: 101 }, (_, i) => death(i)) }, 'deaths', 64, 101],
    ['32 coaching checkpoints', { curatedMoments: Array.from({ length: 32 }, (_, i) => ({ eventType: 'COACHING_FINDING', fightTimeMs: i })) }, 'coaching', 32, 32],
  ];
  for (const [name, options, key, count, sourceCount] of cases) {
    const timeline = buildTimeline({ fightStartOffsetMs: 0, durationMs: 100000, ...options });
    const lane = timeline.lanes.find((l) => l.key === key);
    assert.deepEqual([lane.count, lane.sourceCount, lane.omittedCount], [count, sourceCount, sourceCount - count], name);
    assert.equal(lane.events[0].fightTimeMs, 0, name);
    assert.equal(lane.events[lane.events.length - 1].fightTimeMs, sourceCount - 1, name);
    assert.equal(new Set(lane.events.map((e) => e.timelineEventId)).size, count, `${name}: each kept once`);
    assert.deepEqual([timeline.eventCount, timeline.sourceEventCount, timeline.omittedEventCount], [count, sourceCount, sourceCount - count]);
  }
});

test('malformed input fails with one code; missing lists count as empty', () => {
  const failure = { ok: false, error: { code: 'invalid-timeline-input', message: 'Replay timeline input is malformed.' } };
  const bad = [null, [], 'x', { fightStartOffsetMs: 0, durationMs: 0 }, { fightStartOffsetMs: NaN, durationMs: 10 }, { fightStartOffsetMs: 0, durationMs: '10' }];
  for (const options of bad) assert.deepEqual(buildTimeline(options), failure, JSON.stringify(options));
  const empty = buildTimeline({ fightStartOffsetMs: 0, durationMs: 10, curatedMoments: 'nope', selected: 'nope' });
  assert.deepEqual(empty, { ok: true, schemaVersion: 1, lanes: [], events: [], eventCount: 0, sourceEventCount: 0, omittedEventCount: 0 });
});

test('lane words count', () => {
  assert.deepEqual(
    [laneWords('coaching', 1), laneWords('coaching', 2), laneWords('deaths', 1), laneWords('casts', 0), laneWords('mechanics', 3), laneWords('other', 2)],
    ['coaching checkpoint', 'coaching checkpoints', 'death', 'casts', 'mechanic events', 'events'],
  );
});
