// ReplayShareModel under node: which finding and moment may be shared, where
// the frame lies in the segment files (gaps and segment ends included), and
// the receipt's vertical layout.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const M = require('../../src/renderer/replay-share-model.js');

// A 10 s clip, the pull 2 s in: red covers clip 0-4 s (file from 0.5 s),
// a gap to 6 s, blue 6-10 s (file from 1 s).
const manifest = (more = {}) => ({
  recordingId: 'rec-1',
  fightStartOffsetMs: 2000,
  durationMs: 10000,
  segments: [
    { filePath: '/rec/red.webm', clipOffsetMs: 0, durationMs: 4000, clipStartInFileMs: 500 },
    { filePath: '/rec/blue.webm', clipOffsetMs: 6000, durationMs: 4000, clipStartInFileMs: 1000 },
  ],
  ...more,
});
const finding = (more = {}) => ({ trackingKey: 'dodge', title: 'Dodge', delta: 'Improved', evidenceMoments: [{ fightTimeMs: 1000 }, { fightTimeMs: 5000 }], ...more });

test('the frame of a fight time: its segment and file time; none in a gap or at the clip end', () => {
  const cases = [
    [0, { segmentIndex: 0, clipPositionMs: 2000, fileTimeMs: 2500 }],
    [1999, { segmentIndex: 0, clipPositionMs: 3999, fileTimeMs: 4499 }],
    [2000, null], // the end of a segment followed by a gap
    [3000, null], // in the gap
    [4000, { segmentIndex: 1, clipPositionMs: 6000, fileTimeMs: 1000 }],
    [7999, { segmentIndex: 1, clipPositionMs: 9999, fileTimeMs: 4999 }],
    [8000, null], // the clip end
    [-1, null],
    [NaN, null],
  ];
  for (const [t, expected] of cases) {
    const location = M.frameLocation(manifest(), t);
    if (expected === null) assert.equal(location, null, String(t));
    else {
      assert.deepEqual([location.segmentIndex, location.clipPositionMs, location.fileTimeMs], [expected.segmentIndex, expected.clipPositionMs, expected.fileTimeMs], String(t));
      assert.equal(location.fileSeconds, expected.fileTimeMs / 1000);
    }
  }
  // The last segment holds its own end while that is still inside the clip.
  const short = manifest({ segments: [{ filePath: '/rec/red.webm', clipOffsetMs: 0, durationMs: 5000, clipStartInFileMs: 0 }], durationMs: 6000 });
  assert.equal(M.frameLocation(short, 3000).segmentIndex, 0);
  // Without its own length a segment runs to the next one.
  const open = manifest({ segments: [{ filePath: '/a', clipOffsetMs: 0, clipStartInFileMs: 0 }, { filePath: '/b', clipOffsetMs: 6000, durationMs: 4000, clipStartInFileMs: 0 }] });
  assert.equal(M.frameLocation(open, 3000).segmentIndex, 0);
  const refused = [
    ['segments out of order', { segments: [{ filePath: '/a', clipOffsetMs: 5000, durationMs: 1000, clipStartInFileMs: 0 }, { filePath: '/b', clipOffsetMs: 0, durationMs: 9000, clipStartInFileMs: 0 }] }],
    ['no segments', { segments: [] }],
    ['a blank file path', { segments: [{ filePath: ' ', clipOffsetMs: 0, durationMs: 10000, clipStartInFileMs: 0 }] }],
    ['a negative file time', { segments: [{ filePath: '/a', clipOffsetMs: 0, durationMs: 10000, clipStartInFileMs: -5000 }] }],
  ];
  for (const [name, more] of refused) assert.equal(M.frameLocation(manifest(more), 500), null, name);
});

test('a share reference only for an exact, playable moment of a finding that is not fixed', () => {
  const recording = (more) => ({ manifest: manifest(more) });
  assert.deepEqual({ ...M.proofReference(recording(), finding(), { fightTimeMs: 1000 }) }, {
    schemaVersion: 1, recordingId: 'rec-1', trackingKey: 'dodge', fightTimeMs: 1000,
  });
  const none = [
    ['delta "Fixed"', recording(), finding({ delta: 'Fixed' }), 1000],
    ['delta "fixed"', recording(), finding({ delta: 'fixed' }), 1000],
    ['a status of "FIXED"', recording(), finding({ delta: undefined, status: 'FIXED' }), 1000],
    ['a delta object with the status "FIXED"', recording(), finding({ delta: { status: 'FIXED' } }), 1000],
    ['a moment that is not one of the finding\'s', recording(), finding(), 1500],
    ['a moment in a gap', recording(), finding({ evidenceMoments: [{ fightTimeMs: 3000 }] }), 3000],
    ['a moment at the clip end', recording(), finding({ evidenceMoments: [{ fightTimeMs: 8000 }] }), 8000],
    ['a blank tracking key', recording(), finding({ trackingKey: ' ' }), 1000],
    ['a tracking key of 241 characters', recording(), finding({ trackingKey: 'k'.repeat(241) }), 1000],
    ['a recording id of 161 characters', recording({ recordingId: 'r'.repeat(161) }), finding(), 1000],
    ['a negative moment', recording(), finding({ evidenceMoments: [{ fightTimeMs: -1 }] }), -1],
  ];
  for (const [name, rec, f, t] of none) assert.equal(M.proofReference(rec, f, { fightTimeMs: t }), null, name);
  for (const delta of ['Improved', 'StillOpen', undefined]) {
    assert.notEqual(M.proofReference(recording(), finding({ delta }), { fightTimeMs: 1000 }), null, String(delta));
  }
  assert.equal(M.isFixedFinding({ delta: 'Fixed', status: 'Open' }), true);
  assert.equal(M.isFixedFinding({ delta: 'Fixed now' }), false);
});

test('the receipt layout keeps the evidence box between one and four lines', () => {
  const cases = [
    [1, [100, 512, 406]],
    [2, [122, 504, 398]],
    [3, [144, 482, 376]],
    [4, [166, 460, 354]],
    [0, [100, 512, 406]],
    [NaN, [100, 512, 406]],
    [-1, [100, 512, 406]],
    [5, [166, 460, 354]],
    [2.9, [122, 504, 398]],
    ['3', [144, 482, 376]],
  ];
  for (const [count, [height, top, frame]] of cases) {
    const layout = M.receiptLayout(count);
    assert.deepEqual([layout.evidenceHeight, layout.evidenceY, layout.frameHeight, layout.frameY], [height, top, frame, 88], String(count));
    assert.ok(Object.isFrozen(layout));
  }
  assert.deepEqual([M.WIDTH, M.HEIGHT, M.SCHEMA_VERSION], [1200, 675, 1]);
});
