// ReplayMediaClockModel under node: the fight clock and its texts, mapping
// fight times to segment files across seams and holes, snapping, the seek
// controller, the thumbnail plan and waiting for a media event.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const Model = require('../../src/renderer/replay-media-clock-model.js');

// A 90 s clip whose pull starts 25 s in and ends 10 s before the clip does.
const clip = (more = {}) => ({ durationMs: 90000, fightStartOffsetMs: 25000, postRollMs: 10000, segments: [], ...more });
const segment = (clipOffsetMs, durationMs, clipStartInFileMs) => ({ clipOffsetMs, durationMs, clipStartInFileMs, filePath: `/r/${clipOffsetMs}.webm` });
const SEAM = clip({ segments: [segment(0, 45000, 5000), segment(45000, 45000, 70000)] });
const HOLE = clip({ segments: [segment(0, 40000, 5000), segment(50000, 40000, 70000)] });

test('the fight clock of a 90 s clip, and the clocks that are not one', () => {
  assert.deepEqual({ ...Model.createFightClock(clip()) }, {
    durationMs: 90000,
    fightStartOffsetMs: 25000,
    fightEndClipMs: 80000,
    fightDurationMs: 55000,
    postRollMs: 10000,
    minimumFightTimeMs: -25000,
    maximumFightTimeMs: 65000,
  });
  const none = [
    ['fight end before the pull start', clip({ postRollMs: 65000 })],
    ['a duration that is not a number', clip({ durationMs: 'x' })],
    ['a null post-roll', clip({ postRollMs: null })],
    ['a pull start as text', clip({ fightStartOffsetMs: '25000' })],
    ['a post-roll longer than the clip', clip({ postRollMs: 90001 })],
    ['no manifest', null],
  ];
  for (const [name, manifest] of none) assert.equal(Model.createFightClock(manifest), null, name);
});

test('the clock reads the same on every surface: text, accessible text and phase', () => {
  const cases = [
    [0, '\u22120:25 / 0:55', '0:25 before pull; 0:55 fight', 'pre-pull'],
    [27000, '0:02 / 0:55', '0:02 into a 0:55 fight', 'fight'],
    [80000, '0:55 / 0:55', '0:55 into a 0:55 fight', 'fight'],
    [85000, '0:55 / 0:55 +0:05', 'Fight complete at 0:55; 0:05 after pull', 'post-pull'],
    [200000, '0:55 / 0:55 +0:10', 'Fight complete at 0:55; 0:10 after pull', 'post-pull'],
    [24700, '\u22120:00 / 0:55', '0:00 before pull; 0:55 fight', 'pre-pull'],
  ];
  for (const [position, text, accessibleText, phase] of cases) {
    const presentation = Model.fightClockPresentation(clip(), position);
    assert.deepEqual([presentation.text, presentation.accessibleText, presentation.phase], [text, accessibleText, phase], `clip ${position}`);
  }
  assert.equal(Model.fightClockPresentation(clip(), 200000).clipPositionMs, 90000);
  assert.equal(Model.fightClockPresentation(clip(), NaN), null);
});

test('fight times map to a segment file across a seam and a hole', () => {
  const cases = [
    ['seam: the clip start', SEAM, -25000, { segmentIndex: 0, clipPositionMs: 0, fileTimeMs: 5000 }],
    ['seam: the boundary belongs to the later file', SEAM, 20000, { segmentIndex: 1, clipPositionMs: 45000, fileTimeMs: 70000 }],
    ['seam: just after it', SEAM, 20000.25, { segmentIndex: 1, clipPositionMs: 45000.25, fileTimeMs: 70000.25 }],
    ['seam: the clip end', SEAM, 65000, { segmentIndex: 1, clipPositionMs: 90000, fileTimeMs: 115000 }],
    ['seam: before the clip maps to its first frame', SEAM, -30000, { segmentIndex: 0, clipPositionMs: 0, fileTimeMs: 5000 }],
    ['hole: before it', HOLE, 10000, { segmentIndex: 0, clipPositionMs: 35000, fileTimeMs: 40000 }],
    ['hole: the earlier file keeps its end', HOLE, 15000, { segmentIndex: 0, clipPositionMs: 40000, fileTimeMs: 45000 }],
    ['hole: inside it', HOLE, 20000, null],
    ['hole: after it', HOLE, 30000, { segmentIndex: 1, clipPositionMs: 55000, fileTimeMs: 75000 }],
    ['segments short of the clip end', clip({ segments: [segment(0, 80000, 0)] }), 0, null],
    ['no segments', clip(), 0, null],
  ];
  for (const [name, manifest, fightTimeMs, expected] of cases) {
    assert.deepEqual(Model.mediaLocationForFightTime(manifest, fightTimeMs), expected, name);
  }
});

test('only a fight time inside the clip, before its end and on captured video is playable', () => {
  assert.deepEqual(Model.playableFightTimeLocation(HOLE, 30000), { segmentIndex: 1, clipPositionMs: 55000, fileTimeMs: 75000 });
  for (const fightTimeMs of [20000, 65000, -25001, NaN]) {
    assert.equal(Model.playableFightTimeLocation(HOLE, fightTimeMs), null, String(fightTimeMs));
  }
  assert.equal(Model.clipPositionForFightTime(HOLE, 20000), 45000, 'a time in a hole still has a clip position');
});

test('one unusable segment makes the whole manifest unmappable', () => {
  const broken = [
    ['overlapping', [segment(0, 50000, 0), segment(40000, 50000, 0)]],
    ['zero length', [segment(0, 0, 0)]],
    ['negative start in the file', [segment(0, 90000, -1)]],
    ['fractional offset', [segment(0.5, 90000, 0)]],
    ['offset as text', [{ ...segment(0, 90000, 0), clipOffsetMs: '0' }]],
  ];
  for (const [name, segments] of broken) {
    const manifest = clip({ segments });
    assert.equal(Model.capturedSegmentRanges(manifest), null, name);
    assert.equal(Model.mediaLocationForClipPosition(manifest, 10), null, name);
    assert.equal(Model.snapClipPositionToCapturedMedia(manifest, 10), null, name);
  }
});

test('snapping moves a position in a hole to the nearest captured edge in the direction of travel', () => {
  const cases = [
    ['forward into the later file', HOLE, 45000, 1, 50000],
    ['without a direction, forward', HOLE, 45000, 0, 50000],
    ['backward onto the earlier end', HOLE, 45000, -1, 40000],
    ['a captured position stays', HOLE, 30000, -1, 30000],
    ['past the clip lands on the last captured frame', HOLE, 200000, 1, 90000],
    ['before the first range, backward', clip({ segments: [segment(1000, 89000, 0)] }), 500, -1, 1000],
    ['after the last range', clip({ segments: [segment(0, 80000, 0)] }), 85000, 1, 80000],
    ['no segments leave it alone', clip(), 123, 1, 123],
  ];
  for (const [name, manifest, position, direction, expected] of cases) {
    assert.equal(Model.snapClipPositionToCapturedMedia(manifest, position, direction), expected, name);
  }
  assert.deepEqual(Model.mediaLocationForClipPosition(HOLE, 50000), { segmentIndex: 1, clipPositionMs: 50000, fileTimeMs: 70000 });
  assert.deepEqual(Model.mediaLocationForClipPosition(HOLE, 40000), { segmentIndex: 0, clipPositionMs: 40000, fileTimeMs: 45000 });
});

test('the controller drops answers of a replaced source and errors before activation', () => {
  const controller = Model.createController();
  const first = controller.beginLoad('rec', 0, 'http://a/0.webm');
  assert.equal(controller.eventAllowed(first, 'error'), false, 'loading');
  assert.equal(controller.fail(first).kind, 'stale', 'an error before activation is stale');
  assert.equal(controller.startLoad(first), true);
  assert.equal(controller.activate(first), true);
  assert.equal(controller.activate(first), false, 'once');
  assert.equal(controller.progress(first, 10, 50).kind, 'tracking');

  const second = controller.beginLoad('rec', 1, 'http://a/1.webm');
  assert.deepEqual(controller.progress(first, 10, 50), { kind: 'stale', renderClipPositionMs: null });
  assert.equal(controller.fail(first).kind, 'stale');
  assert.equal(controller.requestSeek(first, 10), null);
  assert.equal(controller.bindingMatches({ ...second }), true, 'a copy of the binding matches');
  assert.equal(controller.bindingMatches({ ...second, sourceKey: 'http://a/2.webm' }), false);
  assert.equal(controller.failLoad(second).kind, 'failed', 'a load that never got its metadata fails');
  assert.equal(controller.snapshot().alignment.reason, 'media-load-timeout');
  assert.equal(controller.snapshot().phase, 'inactive');
  assert.equal(controller.failLoad(second).kind, 'stale', 'once');
});

function activeController(options) {
  const controller = Model.createController(options);
  const binding = controller.beginLoad('rec', 0, 'src');
  controller.startLoad(binding);
  controller.activate(binding);
  return { controller, binding };
}

test('rapid presses accumulate from the last requested position, not from the decoder', () => {
  const { controller, binding } = activeController();
  controller.requestSeek(binding, 1000, 0);
  const forward = controller.commandTarget(0, 5000);
  assert.equal(forward, 6000);
  controller.requestSeek(binding, forward, 0);
  assert.equal(controller.commandTarget(0, 1000 / 30), 6000 + 1000 / 30);
  const seeked = controller.progress(binding, 1000, 16, 5, 'seeked');
  assert.deepEqual(seeked, { kind: 'pending', renderClipPositionMs: 6000 }, 'the older position leaves the newest request pending');
  assert.equal(controller.snapshot().alignment.kind, 'catching-up');
});

test('a seek settles within the tolerance, or at its deadline is adjusted or fails', () => {
  const cases = [
    ['within the tolerance', 4008, null, 'settled', 4008],
    ['off, then adjusted at the deadline', 3800, 3850, 'adjusted', 3850],
    ['no usable clock at the deadline', 3800, NaN, 'failed', null],
  ];
  for (const [name, reported, atDeadline, kind, render] of cases) {
    const { controller, binding } = activeController({ settlementTimeoutMs: 800 });
    const pending = controller.requestSeek(binding, 4000, 100);
    assert.equal(pending.deadlineAtMs, 900, name);
    const progress = controller.progress(binding, reported, 10, 150);
    if (atDeadline === null) {
      assert.equal(progress.kind, kind, name);
      assert.equal(progress.renderClipPositionMs, render, name);
      continue;
    }
    assert.equal(progress.kind, 'pending', name);
    assert.equal(controller.settleTimeout(binding, pending.requestId, atDeadline, 10, 899).kind, 'pending', `${name}: before the deadline`);
    const settled = controller.settleTimeout(binding, pending.requestId, atDeadline, 10, 900);
    assert.equal(settled.kind, kind, name);
    assert.equal(settled.renderClipPositionMs, render, name);
    assert.equal(controller.snapshot().pending, null, name);
  }
  const { controller, binding } = activeController();
  const older = controller.requestSeek(binding, 1000, 0);
  controller.requestSeek(binding, 2000, 0);
  assert.equal(controller.settleTimeout(binding, older.requestId, 1000, 10, 5000).kind, 'stale-request', 'only the newest seek settles');
});

test('the alignment of an adjusted seek tells how far the frame landed', () => {
  const { controller, binding } = activeController();
  const pending = controller.requestSeek(binding, 4000, 0);
  const adjusted = controller.settleTimeout(binding, pending.requestId, 3850, 10, 10000);
  assert.deepEqual(
    { ...adjusted.alignment },
    { kind: 'adjusted', requestedClipPositionMs: 4000, actualClipPositionMs: 3850, observedAtMs: 10000, eventKind: 'timeout' },
  );
  assert.equal(Model.createController({ settlementTimeoutMs: 5 }).settlementTimeoutMs, 100, 'never below 100 ms');
  assert.equal(Model.createController().settlementTimeoutMs, Model.DEFAULT_SETTLEMENT_TIMEOUT_MS);
});

test('the thumbnail plan keeps each index once and loads the first three at once', () => {
  assert.deepEqual(Model.thumbnailPlan([4, 4, 2, -1, 1.5, 7, 0, 9]), { eager: [4, 2, 7], lazy: [0, 9] });
  assert.deepEqual(Model.thumbnailPlan([1, 2], 0), { eager: [], lazy: [1, 2] });
  assert.deepEqual(Model.thumbnailPlan('nope'), { eager: [], lazy: [] });
});

test('waiting for a media event: resolves, rejects on error, time-out, throw and abort, and cleans up', async () => {
  const media = () => {
    const target = new EventTarget();
    target.listeners = 0;
    const add = target.addEventListener.bind(target);
    const remove = target.removeEventListener.bind(target);
    target.addEventListener = (...args) => {
      target.listeners += 1;
      add(...args);
    };
    target.removeEventListener = (...args) => {
      target.listeners -= 1;
      remove(...args);
    };
    return target;
  };
  const seeking = media();
  await Model.waitForMediaAction(seeking, 'seeked', () => setTimeout(() => seeking.dispatchEvent(new Event('seeked')), 1));
  assert.equal(seeking.listeners, 0);

  const broken = media();
  await assert.rejects(Model.waitForMediaAction(broken, 'seeked', () => broken.dispatchEvent(new Event('error'))), /media failed/);
  assert.equal(broken.listeners, 0);

  await assert.rejects(Model.waitForMediaAction(media(), 'loadeddata', () => {}, { timeoutMs: 5 }), /loadeddata timed out/);
  await assert.rejects(Model.waitForMediaAction(media(), 'seeked', () => { throw new Error('no seek'); }), /no seek/);

  const aborted = new AbortController();
  aborted.abort();
  let ran = false;
  await assert.rejects(Model.waitForMediaAction(media(), 'seeked', () => { ran = true; }, { signal: aborted.signal }), { name: 'AbortError' });
  assert.equal(ran, false, 'an aborted signal runs nothing');

  const later = new AbortController();
  const waiting = Model.waitForMediaAction(media(), 'seeked', () => {}, { signal: later.signal });
  later.abort();
  await assert.rejects(waiting, { name: 'AbortError', message: 'media action aborted' });
});
