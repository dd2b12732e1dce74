// TacticalReplayModel under node: sampling with interpolation, hold and fade,
// deaths and floors; the automatic floor; the projection onto the artwork;
// recent history; zoom bias; the action camera and its smoothing; the
// selection guard; and the combat stream's direction, folding and window.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const M = require('../../src/renderer/tactical-replay-model.js');

const unit = (guid, positions, more = {}) => ({ guid, name: guid, displayName: guid, class: 'Mage', isPlayer: true, positions, ...more });
const at = (t, x = 0, y = 0, more = {}) => ({ t, x, y, ...more });
const payload = (entities, more = {}) => ({ uiMapId: 10, entities, deaths: [], worldMarkers: [], floorMaps: null, ...more });

test('sampling: first sample, gaps, hold and fade, floors', () => {
  const cases = [
    // [name, positions, t, expected: null or {provenance, x, opacity below 1?}]
    ['before the first sample', [at(1000, 5)], 999, null],
    ['at the first sample', [at(1000, 5)], 1000, { provenance: 'current', x: 5, full: true }],
    ['a gap above 2000 ms is not bridged, and the hold ran out', [at(0), at(5000, 50)], 3000, null],
    ['a gap of 2000 ms is bridged', [at(0, 0), at(2000, 20)], 500, { provenance: 'interpolated', x: 5, full: true }],
    ['held 700 ms: full opacity', [at(0, 3)], 700, { provenance: 'held', x: 3, full: true }],
    ['held 800 ms: fading', [at(0, 3)], 800, { provenance: 'held', x: 3, full: false }],
    ['held 2000 ms: still drawn', [at(0, 3)], 2000, { provenance: 'held', x: 3, full: false }],
    ['held 2001 ms: gone', [at(0, 3)], 2001, null],
    ['other floor: the earlier sample is held on its own floor', [at(0, 0, 0, { m: 11 }), at(1000, 10, 0, { m: 12 })], 500, { provenance: 'held', x: 0, full: true, floorId: 11 }],
    ['absent floor is the main floor', [at(0, 0, 0), at(1000, 10, 0, { m: 10 })], 500, { provenance: 'interpolated', x: 5, full: true, floorId: 10 }],
    ['unsorted samples: the unit is left out', [at(1000, 1), at(0, 2)], 1000, null],
    ['a non-finite coordinate: the unit is left out', [at(0, 1), { t: 100, x: null, y: 0 }], 50, null],
    ['an unusable floor id: the unit is left out', [at(0, 1, 0, { m: 'upstairs' })], 0, null],
  ];
  for (const [name, positions, t, expected] of cases) {
    const data = payload([unit('P', positions)]);
    const sample = M.sampleEntityAt(data.entities[0], t, data);
    if (expected === null) {
      assert.equal(sample, null, name);
      continue;
    }
    assert.equal(sample.provenance, expected.provenance, name);
    assert.equal(sample.x, expected.x, name);
    assert.equal(sample.opacity === 1, expected.full, name);
    if (expected.floorId !== undefined) assert.equal(sample.floorId, expected.floorId, name);
  }
});

test('the samples of a time span, by binary search; none for a unit that is left out', () => {
  const entity = unit('P', [at(0), at(1000), at(2000), at(2000), at(3000)]);
  const cases = [
    [entity, 500, 2000, [1000, 2000, 2000]],
    [entity, 0, 0, [0]],
    [entity, 3001, 9000, []],
    [entity, 2000, 1000, []],
    [unit('P', [at(1000), at(0)]), 0, 5000, []],
    [{ guid: 'P' }, 0, 5000, []],
  ];
  for (const [subject, from, to, expected] of cases) {
    assert.deepEqual(M.samplesBetween(subject, from, to).map((s) => s.t), expected, `${from}..${to}`);
  }
});

test('the fade: linear after 750 ms to 0.18, exactness and freshness', () => {
  const data = payload([unit('P', [at(0, 1, 1, { hp: 0.5, f: 1.5 })])]);
  const entity = data.entities[0];
  assert.equal(M.sampleEntityAt(entity, 1375, data).opacity, 0.5);
  assert.equal(M.sampleEntityAt(entity, 1900, data).opacity, 0.18);
  const held = M.sampleEntityAt(entity, 249, data);
  assert.deepEqual([held.exact, held.freshnessMs, held.hp, held.facing], [true, 249, 0.5, 1.5]);
  assert.equal(M.sampleEntityAt(entity, 250, data).exact, false);
  assert.equal(M.sampleEntityAt(entity, 0, data).provenance, 'current');
});

test('a death hides the unit until a later sample lies in the past', () => {
  const data = payload([unit('P', [at(0), at(900, 9)])], { deaths: [{ guid: 'P', t: 700, x: 0, y: 0 }, { guid: 'other', t: 950, x: 0, y: 0 }] });
  const entity = data.entities[0];
  assert.deepEqual(M.prepareTacticalPayload(data), { indexedDeathCount: 2, deathGuidCount: 2 });
  for (const t of [700, 800, 899]) assert.equal(M.sampleEntityAt(entity, t, data), null, String(t));
  const onlyEarlier = { ...data, entities: [unit('P', [at(0)])] };
  assert.equal(M.sampleEntityAt(onlyEarlier.entities[0], 800, onlyEarlier), null, 'held across a death: no');
  assert.equal(M.sampleEntityAt(entity, 600, data).provenance, 'interpolated');
  assert.equal(M.sampleEntityAt(entity, 900, data).x, 9);
  assert.equal(M.sampleEntityAt(entity, 950, data).x, 9);
  // The index follows a replaced deaths list; malformed deaths are skipped.
  data.deaths = [{ guid: 'P', t: 'soon' }, null, { t: 100 }];
  assert.deepEqual(M.prepareTacticalPayload(data), { indexedDeathCount: 0, deathGuidCount: 0 });
  assert.equal(M.sampleEntityAt(entity, 800, data).x, 8);
});

test('the automatic floor: the selected unit, its death floor for 5 s, then the players', () => {
  const data = payload([
    unit('S', [at(0, 0, 0, { m: 11 })]),
    unit('A', [at(0, 0, 0, { m: 12 }), at(2000, 0, 0, { m: 12 }), at(4000, 0, 0, { m: 12 }), at(6000, 0, 0, { m: 12 })]),
    unit('E', [at(0, 0, 0, { m: 13 }), at(2000, 0, 0, { m: 13 }), at(4000, 0, 0, { m: 13 }), at(6000, 0, 0, { m: 13 })], { isPlayer: false }),
  ], { deaths: [{ guid: 'S', t: 700, x: 0, y: 0, m: 11 }] });
  assert.equal(M.autoFloorAt(data, 'S', 300, 10), 11, 'its own sample');
  assert.equal(M.autoFloorAt(data, 'S', 5700, 10), 11, 'its death floor');
  assert.equal(M.autoFloorAt(data, 'S', 5701, 10), 12, 'the players, enemies not counted');
  assert.equal(M.autoFloorAt(data, 'nobody', 5701, 10), 12);

  const tie = payload([unit('A', [at(0, 0, 0, { m: 12 })]), unit('B', [at(0, 0, 0, { m: 14 })]), unit('C', [at(0, 0, 0, { m: 15 })])]);
  const cases = [
    [14, 14, 'the current floor wins a tie'],
    [99, 12, 'else the lowest floor'],
  ];
  for (const [current, expected, name] of cases) assert.equal(M.autoFloorAt(tie, 'x', 100, current), expected, name);
  const withMain = payload([unit('A', [at(0, 0, 0, { m: 12 })]), unit('B', [at(0, 0, 0)])]);
  assert.equal(M.autoFloorAt(withMain, 'x', 100, 99), 10, 'the main floor before the lowest');
  assert.equal(M.autoFloorAt(withMain, 'x', 9000, 12), 10, 'nobody sampled: the main floor');
});

test('world to artwork pixels', () => {
  const base = { minX: 0, maxX: 100, minY: 0, maxY: 100, imageWidth: 80, imageHeight: 60 };
  const cases = [
    ['tile grid crop', { ...base, tileGridWidth: 100, tileGridHeight: 100 }, [50, 50], { x: 40, y: 30 }],
    ['plain artwork', base, [25, 100], { x: 20, y: 0 }],
    ['swapped by flag', { ...base, useSwappedFormula: true }, [100, 75], { x: 20, y: 0 }],
    ['swapped by shape', { ...base, maxY: 200, useSwappedFormula: undefined }, [100, 150], { x: 20, y: 0 }],
    ['not swapped by flag although taller', { ...base, maxY: 200, useSwappedFormula: false }, [25, 200], { x: 20, y: 0 }],
    ['flips', { ...base, flipX: true, flipY: true }, [25, 100], { x: 60, y: 60 }],
    ['rotation about the centre', { ...base, rotationDegrees: 180 }, [25, 100], { x: 60, y: 60 }],
    ['offsets', { ...base, offsetX: 3, offsetY: -2 }, [25, 100], { x: 23, y: -2 }],
    ['empty world', { ...base, maxX: 0 }, [1, 1], null],
    ['non-finite point', base, [NaN, 1], null],
    ['no artwork size', { ...base, imageWidth: undefined, flipX: true }, [1, 1], null],
  ];
  for (const [name, map, [x, y], expected] of cases) {
    const pixel = M.worldToMapPixel(x, y, map);
    if (expected === null) assert.equal(pixel, null, name);
    else assert.deepEqual({ x: Math.round(pixel.x * 1e9) / 1e9, y: Math.round(pixel.y * 1e9) / 1e9 }, expected, name);
  }
});

// A 1000 × 600 artwork, one world unit per pixel (y grows upwards in the world).
const MAP = { uiMapId: 10, isCalibrated: true, minX: 0, maxX: 1000, minY: 0, maxY: 600, imageWidth: 1000, imageHeight: 600, mapImageUrl: 'x' };

test('recent history: held samples, gaps, floors, deaths, the artwork edge and 18 points', () => {
  const walk = (from, to, step, more = {}) => {
    const list = [];
    for (let t = from; t <= to; t += step) list.push(at(t, 500 + t / 100, 300, more));
    return list;
  };
  const history = (positions, t, extra = {}, windowMs = undefined) => {
    const data = payload([unit('P', positions)], extra);
    return M.connectedRecentMapPixels(data.entities[0], t, 10, data, MAP, windowMs).map((p) => p.t);
  };
  assert.deepEqual(history(walk(0, 3000, 500), 3000), [3000, 2500, 2000, 1500, 1000, 500, 0], 'current sample once');
  assert.deepEqual(history(walk(0, 10000, 100), 10000).length, 18, 'at most 18 points');
  assert.deepEqual(history(walk(0, 3000, 500), 3000, {}, 1000), [3000, 2500, 2000]);
  assert.deepEqual(history(walk(0, 3000, 500), 3000, {}, 99999).length, 7, 'the window is at most 7000 ms');
  assert.deepEqual(history([at(0, 500, 300), at(2500, 510, 300), at(3000, 520, 300)], 2900), [2900, 2500], 'a gap above 2000 ms ends it');
  assert.deepEqual(history([at(1000, 500, 300, { m: 11 }), at(2000, 510, 300), at(2500, 520, 300), at(3000, 530, 300)], 2600), [2600, 2500, 2000], 'another floor ends it');
  assert.deepEqual(history(walk(0, 3000, 500), 3000, { deaths: [{ guid: 'P', t: 1200, x: 0, y: 0 }] }), [3000, 2500, 2000, 1500], 'the death ends it');
  assert.deepEqual(history([at(1000, 5000, 300), at(1500, 500, 300), at(2000, 500, 300)], 2000), [2000, 1500], 'outside the artwork ends it');
  assert.deepEqual(history([at(0, 500, 300)], 1000), [], 'a held sample has no history');
  assert.deepEqual(history([at(0, 5000, 300)], 0), [], 'a current point off the artwork has none');
  const data = payload([unit('P', walk(0, 1000, 500))]);
  assert.deepEqual(M.connectedRecentMapPixels(data.entities[0], 1000, 11, data, MAP), [], 'another floor than asked');
});

test('zoom bias: normalising, steps, limits and availability', () => {
  const normalized = [[1, 1], [1.234, 1.23], [9, 1.6], [-3, 0.6], [NaN, 1], ['1.4', 1], [undefined, 1]];
  for (const [value, expected] of normalized) assert.equal(M.normalizeCameraZoomBias(value), expected, String(value));
  const steps = [[1, 1, 1.2], [1, -1, 0.8], [1.6, 1, 1.6], [0.6, -1, 0.6], [1.25, 1, 1.5], [20, -1, 1.4], [1, 0, 1]];
  for (const [value, direction, expected] of steps) assert.equal(M.stepCameraZoomBias(value, direction), expected, `${value} ${direction}`);
  const availability = [
    [undefined, 1, { canZoomOut: true, canZoomIn: true }],
    [1.05, 1, { canZoomOut: false, canZoomIn: true }],
    [8, 1.4, { canZoomOut: true, canZoomIn: false }],
    [3, 0.6, { canZoomOut: false, canZoomIn: true }],
    [3, 1.6, { canZoomOut: true, canZoomIn: false }],
  ];
  for (const [rendered, bias, expected] of availability) assert.deepEqual(M.cameraZoomAvailability(rendered, bias), expected, `${rendered} ${bias}`);
  const controls = [
    [{ cameraMode: 'action', cameraZoomBias: 1 }, 'zoom-in', { cameraMode: 'action', cameraZoomBias: 1.2 }],
    [{ cameraMode: 'action', cameraZoomBias: 1.4 }, 'zoom-out', { cameraMode: 'action', cameraZoomBias: 1.2 }],
    [{ cameraMode: 'overview', cameraZoomBias: 1 }, 'zoom-in', { cameraMode: 'overview', cameraZoomBias: 1 }],
    [{ cameraMode: 'action', cameraZoomBias: 1.4 }, 'overview', { cameraMode: 'overview', cameraZoomBias: 1 }],
    [{ cameraMode: 'overview', cameraZoomBias: 1 }, 'action', { cameraMode: 'action', cameraZoomBias: 1 }],
    [{ cameraMode: 'anything', cameraZoomBias: 1.4 }, 'action', { cameraMode: 'action', cameraZoomBias: 1.4 }],
    [null, 'zoom-in', { cameraMode: 'action', cameraZoomBias: 1.2 }],
  ];
  for (const [state, command, expected] of controls) {
    const next = M.cameraControlState(state, command);
    assert.deepEqual({ ...next }, expected, `${JSON.stringify(state)} ${command}`);
    assert.ok(Object.isFrozen(next));
  }
  assert.equal(M.initialCameraMode(true), 'overview');
  assert.equal(M.initialCameraMode(false), 'action');
});

// The small room on full-zone artwork: the selected player, a player and an
// enemy within about 40 world units, and a far enemy.
function smallRoom() {
  const still = (x, y) => [at(0, x, y), at(500, x, y), at(1000, x, y)];
  return payload([
    unit('S', still(500, 300)),
    unit('N', still(520, 310)),
    unit('E', still(480, 330), { isPlayer: false }),
    unit('F', still(900, 100), { isPlayer: false }),
  ]);
}

test('the action camera frames a small room: capped zoom, the far unit left out, bias up to 8', () => {
  const data = smallRoom();
  const projection = M.actionCameraProjection(data, 'S', 1000, 10, MAP, 500, 300, { zoomBias: 1 });
  assert.equal(projection.mode, 'action');
  assert.equal(projection.baseScale, 0.5);
  assert.equal(projection.adaptiveZoom, 6.5);
  assert.equal(projection.zoom, 6.5);
  assert.equal(projection.entityCount, 3);
  assert.deepEqual(projection.bounds, { minX: 480, maxX: 520, minY: 270, maxY: 300 });
  assert.ok(M.projectionContainsBounds(projection, projection.bounds, 0));
  const far = M.worldToMapPixel(900, 100, MAP);
  assert.ok(!M.projectionContainsBounds(projection, { minX: far.x, maxX: far.x, minY: far.y, maxY: far.y }, 0), 'the far unit is off screen');

  const biased = M.actionCameraProjection(data, 'S', 1000, 10, MAP, 500, 300, { zoomBias: 1.4 });
  assert.equal(biased.zoom, 8);
  assert.equal(M.cameraZoomAvailability(biased.zoom, 1.4).canZoomIn, false);

  const limited = M.actionCameraProjection(data, 'S', 1000, 10, MAP, 500, 300, { maxUnits: 2 });
  assert.equal(limited.entityCount, 2, 'the nearest enemy is kept before a nearer player');
  assert.deepEqual([limited.bounds.minX, limited.bounds.maxY], [480, 300]);
});

test('the action camera has no frame without a trustworthy selected unit or map', () => {
  const data = smallRoom();
  const cases = [
    ['unknown unit', 'X', 1000, 10, MAP, 500, 300],
    ['held sample', 'S', 2500, 10, MAP, 500, 300],
    ['another floor', 'S', 1000, 11, MAP, 500, 300],
    ['uncalibrated map', 'S', 1000, 10, { ...MAP, isCalibrated: false }, 500, 300],
    ['inverted bounds', 'S', 1000, 10, { ...MAP, minX: 1000, maxX: 0 }, 500, 300],
    ['empty canvas', 'S', 1000, 10, MAP, 0, 300],
  ];
  for (const [name, guid, t, floor, map, w, h] of cases) {
    assert.equal(M.actionCameraProjection(data, guid, t, floor, map, w, h, {}), null, name);
  }
  // The selected unit and the nearest enemy 400 px apart on a 300 px high
  // canvas cannot be framed above 1.05.
  const spread = payload([unit('S', [at(0, 500, 500)]), unit('E', [at(0, 500, 100)], { isPlayer: false })]);
  assert.equal(M.actionCameraProjection(spread, 'S', 0, 10, MAP, 500, 300, { contextRadiusRatio: 0.45 }), null);
  assert.ok(M.actionCameraProjection(spread, 'S', 0, 10, MAP, 500, 300, {}), 'without the enemy in range');
});

test('a long trail is pruned, farthest and oldest first, before the selected unit or the nearest enemy go', () => {
  // The selected unit ran 700 px in 3.4 s; a player and an enemy stand close.
  const run = [];
  for (let t = 0; t <= 3400; t += 200) run.push(at(t, 100 + (t / 3400) * 700, 300));
  const data = payload([
    unit('S', run),
    unit('N', [at(3000, 805, 310), at(3400, 805, 310)]),
    unit('E', [at(3000, 795, 290), at(3400, 795, 290)], { isPlayer: false }),
  ]);
  const projection = M.actionCameraProjection(data, 'S', 3400, 10, MAP, 500, 300, {});
  assert.ok(projection.prunedPointCount > 0);
  assert.ok(projection.zoom >= 1.7);
  assert.equal(projection.entityCount, 3);
  assert.ok(projection.bounds.minX >= 300, 'the oldest, farthest trail points went');
  assert.ok(projection.bounds.minX <= 795 && projection.bounds.maxX >= 805);
  assert.ok(projection.pointCount < 18 + 2 + 2);
});

test('camera smoothing: jitter stays still, a room jump snaps, a shrinking scale applies at once', () => {
  const data = smallRoom();
  const target = M.actionCameraProjection(data, 'S', 1000, 10, MAP, 500, 300, {});
  const jitter = { ...target, scale: target.scale * 1.05, offsetX: target.offsetX + 3, offsetY: target.offsetY - 3 };
  const still = M.stabilizeActionCamera(jitter, target, { elapsedMs: 100 });
  assert.deepEqual([still.scale, still.offsetX, still.offsetY], [jitter.scale, jitter.offsetX, jitter.offsetY]);
  assert.equal(M.stabilizeActionCamera(jitter, target, { elapsedMs: 0 }), jitter, 'no time passed: unchanged');

  const cases = [
    ['another floor', { ...jitter, floorId: 11 }, {}],
    ['snap asked for', jitter, { snap: true }],
    ['another canvas', { ...jitter, width: 400 }, {}],
    ['no previous', null, {}],
    ['scale shrinks below 94 %', { ...target, scale: target.scale / 0.9 }, {}],
  ];
  for (const [name, previous, timing] of cases) {
    assert.equal(M.stabilizeActionCamera(previous, target, { elapsedMs: 100, ...timing }), target, name);
  }
  assert.equal(M.stabilizeActionCamera(jitter, null, { elapsedMs: 100 }), null);

  // A larger pan moves part of the way, by the elapsed fight time.
  const panned = { ...target, offsetX: target.offsetX - 40 };
  const moved = M.stabilizeActionCamera(panned, target, { elapsedMs: 210 });
  const expected = panned.offsetX + 40 * (1 - Math.exp(-1));
  assert.ok(Math.abs(moved.offsetX - expected) < 1e-9 || M.projectionContainsBounds(moved, target.bounds, 0));
  assert.ok(moved.offsetX > panned.offsetX && moved.offsetX <= target.offsetX);
});

test('moment distance and the selection guard', () => {
  const span = { fightTimeMs: 3000, endFightTimeMs: 8000 };
  const distances = [[span, 5500, 0], [span, 9250, 1250], [span, 2000, 1000], [{ fightTimeMs: 3000 }, 1500, 1500], [{ fightTimeMs: 'x' }, 1, Infinity]];
  for (const [moment, t, expected] of distances) assert.equal(M.momentDistanceMs(moment, t), expected, `${JSON.stringify(moment)} ${t}`);
  const selections = [
    [[1, 1, 'a', 'a', 'a'], true],
    [[1, 2, 'a', 'a', 'a'], false],
    [[1, 1, 'a', 'b', 'a'], false],
    [[1, 1, 'a', 'a', 'b'], false],
    [[1, 1, '', '', ''], false],
    [[1, 1, null, null, null], false],
  ];
  for (const [args, expected] of selections) assert.equal(M.recordingSelectionMatches(...args), expected, JSON.stringify(args));
});

test('event direction by GUID, and by name only when the name is unique and exact', () => {
  const me = { guid: 'Player-1', name: 'Anduin-Stormrage' };
  const cases = [
    [{ sourceGuid: 'Player-1', targetGuid: 'Creature-9' }, 1, 'outgoing'],
    [{ sourceGuid: 'Creature-9', targetGuid: 'Player-1' }, 1, 'incoming'],
    [{ sourceGuid: 'Player-1', targetGuid: 'Player-1' }, 1, 'self'],
    [{ sourceGuid: 'Creature-9', target: 'Anduin-Stormrage' }, 1, 'unrelated'],
    [{ target: 'Anduin-Stormrage' }, 1, 'incoming'],
    [{ source: 'Anduin-Stormrage' }, 1, 'outgoing'],
    [{ source: 'Anduin-Stormrage', target: 'Anduin-Stormrage' }, 1, 'self'],
    [{ target: 'Anduin-Stormrage' }, 2, 'unrelated'],
    [{ target: 'anduin-stormrage' }, 1, 'unrelated'],
    [{ target: 'Anduin' }, 1, 'unrelated'],
    [null, 1, 'unrelated'],
  ];
  for (const [event, count, expected] of cases) {
    assert.equal(M.eventDirectionForEntity(event, me, count), expected, JSON.stringify([event, count]));
    assert.equal(M.eventMatchesEntity(event, me, count), expected !== 'unrelated');
  }
});

test('folding identical simultaneous rows', () => {
  const hit = { fightTimeMs: 5000, eventType: 'SPELL_DAMAGE', source: 'Boss', target: 'Anduin', amount: 900 };
  const reordered = { amount: 900, target: 'Anduin', source: 'Boss', eventType: 'SPELL_DAMAGE', fightTimeMs: 5000 };
  const rows = M.aggregateIdenticalSimultaneousEvents([
    hit, reordered, { ...hit, amount: 901 }, { ...hit, fightTimeMs: 5001 }, null, null, { ...hit, fightTimeMs: 5001 },
  ]);
  assert.deepEqual(rows.map((r) => [r.fightTimeMs, r.amount, r.identicalCount]), [
    [5000, 900, 2], [5000, 901, 1], [5001, 900, 1], [undefined, undefined, 1], [undefined, undefined, 1], [5001, 900, 1],
  ]);
  assert.equal(rows[0].identicalEvents[1], reordered);
  assert.equal(rows[3].eventIdentity, null);
  assert.equal(rows[2].eventIdentity, M.identicalSimultaneousEventKey({ ...hit, fightTimeMs: 5001 }), 'a row alone at its time');
  assert.equal(rows[0].eventIdentity, M.identicalSimultaneousEventKey(hit));
  assert.ok(Object.isFrozen(rows) && Object.isFrozen(rows[0]) && Object.isFrozen(rows[0].identicalEvents));
  assert.deepEqual(M.aggregateIdenticalSimultaneousEvents('nope'), []);

  // Folding again keeps the identity: the fold's own fields do not count.
  assert.equal(M.identicalSimultaneousEventKey(rows[0]), M.identicalSimultaneousEventKey(hit));
  const keys = [
    [{ a: -0 }, '"a":number:-0'],
    [{ a: 0 }, '"a":number:0'],
    [{ a: null, b: undefined }, '"a":null|"b":undefined'],
    [{ b: [1, 'x'], a: { z: 1, y: true } }, '"a":{"y":boolean:true,"z":number:1}|"b":[number:1,string:"x"]'],
    [[1], null],
    ['text', null],
  ];
  for (const [event, expected] of keys) assert.equal(M.identicalSimultaneousEventKey(event), expected, JSON.stringify(event));
});

const times = (window) => window.events.map((e) => e.fightTimeMs);
const rowsAt = (list) => list.map((fightTimeMs, i) => ({ fightTimeMs, eventType: 'SPELL_DAMAGE', n: i }));

test('the event window around the playhead', () => {
  const nine = rowsAt([0, 1000, 2000, 3000, 4000, 5000, 6000, 7000, 8000]);
  const cases = [
    [nine, -500, [0, 1000, 2000, 3000, 4000, 5000, 6000]],
    [nine, 4500, [2000, 3000, 4000, 5000, 6000, 7000, 8000]],
    [nine, 9000, [2000, 3000, 4000, 5000, 6000, 7000, 8000]],
    [nine, NaN, [0, 1000, 2000, 3000, 4000, 5000, 6000]],
    [rowsAt(Array.from({ length: 20 }, (_, i) => i * 1000)), 600000, [13000, 14000, 15000, 16000, 17000, 18000, 19000]],
    [rowsAt([4000, 4500, 4750, ...Array(12).fill(5000)]), 5000, [4000, 4500, 4750, 5000, 5000, 5000, 5000]],
    [[], 0, []],
  ];
  for (const [rows, t, expected] of cases) assert.deepEqual(times(M.eventWindowAroundPlayhead(rows, t)), expected, `${rows.length} at ${t}`);

  const burst = rowsAt(Array(12).fill(5000));
  for (const t of [5000, 5001]) {
    const { events, metadata } = M.eventWindowAroundPlayhead(burst, t);
    assert.deepEqual(events.map((e) => e.n), [0, 1, 2, 3, 4, 5, 6], String(t));
    assert.deepEqual([metadata.hiddenBeforeCount, metadata.hiddenAfterCount, metadata.visibleCount], [0, 5, 7]);
    assert.deepEqual({ ...metadata.visibleGroups[0] }, { fightTimeMs: 5000, firstIndex: 0, endIndex: 12, totalCount: 12, visibleCount: 7, hiddenBeforeCount: 0, hiddenAfterCount: 5 });
    assert.deepEqual({ ...metadata.nearPlayhead }, { radiusMs: 250, startIndex: 0, endIndex: 12, totalCount: 12, visibleCount: 7, hiddenCount: 5, hiddenBeforeCount: 0, hiddenAfterCount: 5 });
    assert.equal(events.metadata, metadata);
    assert.ok(Object.isFrozen(events));
  }
  // The burst after the playhead wins a tie with the row before it.
  const tie = rowsAt([4800, ...Array(8).fill(5200)]);
  assert.deepEqual(times(M.eventWindowAroundPlayhead(tie, 5000)), [4800, 5200, 5200, 5200, 5200, 5200, 5200]);
  assert.deepEqual(times(M.eventWindowAroundPlayhead(tie, 5000, 0, 3)), [5200, 5200, 5200]);
  assert.deepEqual(times(M.eventWindowAroundPlayhead(nine, 4500, 9, 2.7)), [4000, 5000], 'whole parts, previous below the total');
  assert.deepEqual(M.eventsAroundPlayhead(nine, 4500).map((e) => e.fightTimeMs), [2000, 3000, 4000, 5000, 6000, 7000, 8000]);
});

test('an unsorted or malformed stream gives an invalid window with no rows', () => {
  const cases = [
    rowsAt([0, 2000, 1000]),
    [...rowsAt([0]), null],
    rowsAt([0, '1000']),
    rowsAt([0, Infinity]),
  ];
  for (const rows of cases) {
    const { events, metadata } = M.eventWindowAroundPlayhead(rows, 0);
    assert.deepEqual(events, [], JSON.stringify(rows));
    assert.equal(metadata.invalidReason, 'events-not-sorted-by-fight-time');
    assert.deepEqual([metadata.totalEventCount, metadata.hiddenAfterCount, metadata.visibleGroups.length], [rows.length, rows.length, 0]);
    assert.equal(M.eventTimesAreSorted(rows), false);
  }
  assert.equal(M.eventTimesAreSorted({}), false);
  assert.equal(M.eventTimesAreSorted(rowsAt([0, 0, 1])), true);
});
