// The replay page's moment choice and timeline over a long pull:
//
//   node bench/replay_timeline_bench.mjs [EVENTS] [RUNS]
//
// EVENTS generated replay events (default 12,000: deaths, boss and player
// auras, interrupts, dispels, the selected unit's casts and plain damage over
// a 10-minute pull) go through chooseMoments and buildTimeline (with the
// selected unit's casts), as the page does when it shows a recording. The
// baseline is one sort of the same events by fight time in the same run.
// Prints the best of RUNS (default 20) for each and their ratio.
import { createRequire } from 'node:module';
import { performance } from 'node:perf_hooks';

const require = createRequire(import.meta.url);
globalThis.ReplayMediaClockModel = require('../src/renderer/replay-media-clock-model.js');
globalThis.ReplayTimelineModel = require('../src/renderer/replay-timeline-model.js');
globalThis.TacticalReplayModel = require('../src/renderer/tactical-replay-model.js');
globalThis.CoachLoopModel = require('../src/renderer/coach-loop-model.js');
const { chooseMoments } = await import('../src/renderer/replay/base/moments.mjs');
const { buildTimeline } = globalThis.ReplayTimelineModel;

const count = Number(process.argv[2] || 12000);
const runs = Number(process.argv[3] || 20);
const PULL_MS = 600000;
const manifest = {
  recordingId: 'bench',
  fightStartOffsetMs: 25000,
  durationMs: PULL_MS + 35000,
  postRollMs: 10000,
  segments: [
    { clipOffsetMs: 0, durationMs: 300000, clipStartInFileMs: 0 },
    { clipOffsetMs: 300000, durationMs: PULL_MS + 35000 - 300000, clipStartInFileMs: 0 },
  ],
};

// A fixed pseudo-random sequence, so every run sees the same pull.
let seed = 12345;
const random = () => {
  seed = (seed * 1103515245 + 12345) % 2147483648;
  return seed / 2147483648;
};
const players = Array.from({ length: 20 }, (_, i) => `Player${i}-Realm`);
const pick = (list) => list[Math.floor(random() * list.length)];
const events = [];
for (let i = 0; i < count; i += 1) {
  const fightTimeMs = Math.floor(random() * PULL_MS);
  const roll = random();
  if (roll < 0.01) events.push({ fightTimeMs, eventType: 'UNIT_DIED', target: pick(players), targetIsPlayer: true, severity: 'critical' });
  else if (roll < 0.2) events.push({ fightTimeMs, eventType: pick(['SPELL_AURA_APPLIED', 'SPELL_AURA_REMOVED']), spell: pick(['Burn', 'Shroud', 'Web', 'Shout']), source: pick(['Sikran', 'Player3-Realm']), sourceIsPlayer: random() < 0.5, target: pick(players), targetIsPlayer: true, severity: 'aura' });
  else if (roll < 0.25) events.push({ fightTimeMs, eventType: pick(['SPELL_INTERRUPT', 'SPELL_DISPEL']), spell: pick(['Kick', 'Purge']), source: pick(players), target: 'Sikran', severity: 'notable' });
  else if (roll < 0.5) events.push({ fightTimeMs, eventType: 'SPELL_CAST_SUCCESS', spell: 'Smite', source: 'Player1-Realm', sourceGuid: 'Player-1', severity: 'cast' });
  else events.push({ fightTimeMs, eventType: 'SPELL_DAMAGE', spell: 'Smite', source: pick(players), target: 'Sikran' });
}
events.sort((a, b) => a.fightTimeMs - b.fightTimeMs);
const casts = events.filter((e) => e.eventType === 'SPELL_CAST_SUCCESS');

function pageWork() {
  const { moments } = chooseMoments(events, [], manifest.durationMs, manifest);
  return buildTimeline({
    fightStartOffsetMs: manifest.fightStartOffsetMs,
    durationMs: manifest.durationMs - manifest.postRollMs,
    segments: manifest.segments,
    curatedMoments: moments,
    selectedEvents: casts,
    selected: { guid: 'Player-1', name: 'Player1-Realm', sameRawNameCount: 1 },
  }).eventCount;
}

function baseline() {
  return events.slice().sort((a, b) => a.fightTimeMs - b.fightTimeMs).length;
}

function best(fn) {
  let fastest = Infinity;
  for (let i = 0; i < runs; i += 1) {
    const start = performance.now();
    fn();
    fastest = Math.min(fastest, performance.now() - start);
  }
  return fastest;
}

pageWork();
baseline();
const sortMs = best(baseline);
const pageMs = best(pageWork);
console.log(`events: ${count}`);
console.log(`markers: ${pageWork()}`);
console.log(`sort_ms: ${sortMs.toFixed(3)}`);
console.log(`moments_and_timeline_ms: ${pageMs.toFixed(3)}`);
console.log(`ratio_to_sort: ${(pageMs / sortMs).toFixed(2)}`);
