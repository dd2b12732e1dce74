// The tactical map's per-frame model work over generated pulls:
//
//   node bench/tactical_replay_bench.mjs [FRAMES]
//
// Three cases, each drawn FRAMES times (default 6,000) at fight times spread
// over the pull, after one warm-up pass; the 95th percentile of one frame
// is reported against the frame budget and as a ratio to one plain pass
// over the same samples and events (a loop reading every sample's position
// and every event's time) in the same run:
//
// - raid: 20 players with 601 samples each (10 minutes, one per second),
//   12,000 events of the selected player; per frame the event window
//   (TacticalReplayModel.eventWindowAroundPlayhead over the folded rows),
//   the automatic floor and the action camera with its smoothing, as the
//   page does on every video frame (budget 1 ms); the folding of the rows,
//   done once per selection, on its own (best of 5);
// - largest payload: 512 units sharing 250,000 samples, 4,096 deaths; per
//   frame the automatic floor and the action camera (budget 5 ms);
// - burst: the raid's 12,000 events with 6,000 distinct rows at one time;
//   per frame the event window near the burst; the folding of the rows,
//   done once per selection, on its own (best of 5).
import { createRequire } from 'node:module';
import { performance } from 'node:perf_hooks';

const require = createRequire(import.meta.url);
const Model = require('../src/renderer/tactical-replay-model.js');

const frames = Number(process.argv[2] || 6000);
const PULL_MS = 600000;
const MAP = { uiMapId: 1, isCalibrated: true, minX: 0, maxX: 1000, minY: 0, maxY: 1000, imageWidth: 1024, imageHeight: 1024 };
const CANVAS = [920, 600];

let seed = 4242;
const random = () => {
  seed = (seed * 1103515245 + 12345) % 2147483648;
  return seed / 2147483648;
};

// A unit wandering round a centre, sampled every `stepMs`.
function wanderer(index, count, stepMs, isPlayer) {
  const cx = 300 + random() * 400;
  const cy = 300 + random() * 400;
  const positions = [];
  for (let i = 0; i < count; i += 1) {
    const t = i * stepMs;
    positions.push({ t, x: cx + 40 * Math.sin(t / 7000 + index), y: cy + 40 * Math.cos(t / 9000 + index), f: 0, hp: 1 });
  }
  return { guid: `Unit-${index}`, name: `Unit${index}-Realm`, displayName: `Unit${index}`, class: 'Mage', isPlayer, positions };
}

function events(count, burst) {
  const list = [];
  for (let i = 0; i < count - burst; i += 1) {
    list.push({ fightTimeMs: Math.floor(random() * PULL_MS), eventType: 'SPELL_DAMAGE', sourceGuid: 'Boss', targetGuid: 'Unit-0', spell: 'Cleave', amount: i });
  }
  for (let i = 0; i < burst; i += 1) {
    list.push({ fightTimeMs: 300000, eventType: 'SPELL_DAMAGE', sourceGuid: 'Boss', targetGuid: 'Unit-0', spell: 'Nova', amount: i });
  }
  return list.sort((a, b) => a.fightTimeMs - b.fightTimeMs);
}

function plainPass(data, list) {
  let sum = 0;
  for (const entity of data.entities) for (const sample of entity.positions) sum += sample.x + sample.y;
  for (const event of list) sum += event.fightTimeMs;
  return sum;
}

function percentile(values, p) {
  const sorted = values.slice().sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];
}

// Times `frame(t)` at FRAMES fight times from `from` to `to`, after a warm-up.
function perFrame(from, to, frame) {
  const times = [];
  const at = (i) => from + ((to - from) * i) / frames;
  for (let i = 0; i < frames; i += 1) frame(at(i));
  for (let i = 0; i < frames; i += 1) {
    const start = performance.now();
    frame(at(i));
    times.push(performance.now() - start);
  }
  return { p95: percentile(times, 95), p50: percentile(times, 50) };
}

function bestOf(runs, fn) {
  let best = Infinity;
  for (let i = 0; i < runs; i += 1) {
    const start = performance.now();
    fn();
    best = Math.min(best, performance.now() - start);
  }
  return best;
}

// The page's camera step: target, then smoothing from the last frame.
function camera(data, state, t) {
  const target = Model.actionCameraProjection(data, 'Unit-0', t, 1, MAP, CANVAS[0], CANVAS[1], { zoomBias: 1 });
  if (!target) {
    state.projection = null;
    return;
  }
  const elapsed = state.time === null ? 0 : Math.abs(t - state.time);
  state.projection = Model.stabilizeActionCamera(state.projection, target, { elapsedMs: elapsed, snap: !state.projection || elapsed > 750 });
  state.time = t;
}

function report(name, budgetMs, timing, baselineMs) {
  console.log(`${name}_p50_ms: ${timing.p50.toFixed(4)}`);
  console.log(`${name}_p95_ms: ${timing.p95.toFixed(4)} (budget ${budgetMs} ms)`);
  console.log(`${name}_plain_pass_ms: ${baselineMs.toFixed(4)}`);
  console.log(`${name}_p95_ratio_to_plain_pass: ${(timing.p95 / baselineMs).toFixed(3)}`);
}

// --- raid
const raid = { uiMapId: 1, entities: [], deaths: [], worldMarkers: [], floorMaps: null };
for (let i = 0; i < 20; i += 1) raid.entities.push(wanderer(i, 601, 1000, true));
raid.entities.push(wanderer(20, 601, 1000, false));
Model.prepareTacticalPayload(raid);
const raidEvents = events(12000, 0);
const raidFoldMs = bestOf(5, () => Model.aggregateIdenticalSimultaneousEvents(raidEvents));
const raidRows = Model.aggregateIdenticalSimultaneousEvents(raidEvents);
const raidState = { projection: null, time: null, floor: 1 };
const raidTiming = perFrame(0, PULL_MS, (t) => {
  Model.eventWindowAroundPlayhead(raidRows, t);
  raidState.floor = Model.autoFloorAt(raid, 'Unit-0', t, raidState.floor);
  camera(raid, raidState, t);
});
const raidPlainMs = bestOf(20, () => plainPass(raid, raidEvents));
report('raid', 1, raidTiming, raidPlainMs);
console.log(`raid_fold_once_ms: ${raidFoldMs.toFixed(3)}`);
console.log(`raid_fold_ratio_to_plain_pass: ${(raidFoldMs / raidPlainMs).toFixed(0)}`);

// --- largest payload
const largest = { uiMapId: 1, entities: [], deaths: [], worldMarkers: [], floorMaps: null };
for (let i = 0; i < 512; i += 1) largest.entities.push(wanderer(i, Math.floor(250000 / 512), Math.ceil(PULL_MS / (250000 / 512)), i < 20));
for (let i = 0; i < 4096; i += 1) {
  const unit = 20 + (i % 492);
  largest.deaths.push({ guid: `Unit-${unit}`, t: Math.floor(random() * PULL_MS), x: 500, y: 500 });
}
Model.prepareTacticalPayload(largest);
const largestState = { projection: null, time: null, floor: 1 };
const largestTiming = perFrame(0, PULL_MS, (t) => {
  largestState.floor = Model.autoFloorAt(largest, 'Unit-0', t, largestState.floor);
  camera(largest, largestState, t);
});
report('largest', 5, largestTiming, bestOf(20, () => plainPass(largest, largest.deaths.map((d) => ({ fightTimeMs: d.t })))));

// --- burst
const burstEvents = events(12000, 6000);
const foldMs = bestOf(5, () => Model.aggregateIdenticalSimultaneousEvents(burstEvents));
const burstRows = Model.aggregateIdenticalSimultaneousEvents(burstEvents);
const burstTiming = perFrame(298000, 302000, (t) => Model.eventWindowAroundPlayhead(burstRows, t));
report('burst', 1, burstTiming, bestOf(20, () => plainPass({ entities: [] }, burstEvents)));
const burstPlainMs = bestOf(20, () => plainPass({ entities: [] }, burstEvents));
console.log(`burst_rows: ${burstRows.length}`);
console.log(`burst_fold_once_ms: ${foldMs.toFixed(3)}`);
console.log(`burst_fold_ratio_to_plain_pass: ${(foldMs / burstPlainMs).toFixed(0)}`);
