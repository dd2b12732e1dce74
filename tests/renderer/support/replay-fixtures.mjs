// Recordings for the replay page tests: library summaries, loaded records
// with their manifests, and the small WebM files they point at (red.webm and
// blue.webm, 6 s each at 10 fps, made by fixtures/media/make-media.sh),
// served by the test media origin.
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const MEDIA = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../fixtures/media');
export const RED = readFileSync(path.join(MEDIA, 'red.webm'));
export const BLUE = readFileSync(path.join(MEDIA, 'blue.webm'));
export const STORED_MS = Date.UTC(2024, 11, 30, 20, 15);

// /rec/red.webm and /rec/blue.webm play; broken.webm is not a video;
// slow.webm never answers.
export function installMedia(media) {
  media.set('/rec/red.webm', { body: RED });
  media.set('/rec/blue.webm', { body: BLUE });
  media.set('/rec/broken.webm', { body: Buffer.from('this is not a video file') });
  media.set('/rec/slow.webm', { hang: true });
}

export const segment = (file, clipOffsetMs, durationMs, clipStartInFileMs) => ({
  filePath: `/rec/${file}.webm`,
  clipOffsetMs,
  clipStartInFileMs,
  durationMs,
  fileDurationMs: 6000,
  fileFinalized: true,
  byteLength: 3300,
  sha256: `${file}-sha`,
});

// A 10 s clip, the pull from 2 s to 9 s: red covers clip 0-5 s (file 0.5-5.5 s),
// blue clip 5-10 s (file 0-5 s).
export const SEAM = [segment('red', 0, 5000, 500), segment('blue', 5000, 5000, 0)];
// The same with a capture hole from clip 4 s to 6 s.
export const HOLE = [segment('red', 0, 4000, 500), segment('blue', 6000, 4000, 1000)];

export function manifest(recordingId, more = {}) {
  return {
    recordingId,
    sessionId: 'live-1',
    encounterLabel: 'Sikran',
    fightStartOffsetMs: 2000,
    durationMs: 10000,
    measuredPreRollMs: 2000,
    postRollMs: 1000,
    clipScope: 'pull',
    clipCoverage: 'complete',
    byteLength: 6600,
    media: { codec: 'vp8', container: 'webm', width: 160, height: 90, fps: 10, encoderName: null },
    segments: SEAM,
    ...more,
  };
}

export function summary(recordingId, more = {}) {
  return {
    recordingId,
    encounterLabel: 'Sikran',
    sessionId: 'live-1',
    encounterIdx: 1,
    durationMs: 10000,
    fightStartOffsetMs: 2000,
    storedUtcMs: STORED_MS,
    eventCount: 3,
    byteLength: 6600,
    pinned: false,
    valid: true,
    mediaAvailable: true,
    failureReason: null,
    failureDetail: null,
    clipScope: 'pull',
    clipCoverage: 'complete',
    coverageNote: null,
    ...more,
  };
}

export const EVENTS = [
  { fightTimeMs: 1000, eventType: 'UNIT_DIED', target: 'Brindle-Silvermoon', targetIsPlayer: true, severity: 'critical' },
  { fightTimeMs: 4000, eventType: 'SPELL_INTERRUPT', source: 'Ann', target: 'Sikran', spell: 'Kick', severity: 'notable' },
  { fightTimeMs: 6000, eventType: 'ENCOUNTER_END', target: 'Sikran' },
];

export function record(recordingId, { events = EVENTS, coachingMoments = [], pinned = false, ...more } = {}) {
  return { manifest: manifest(recordingId, more), events, storedUtcMs: STORED_MS, coachingMoments, pinned };
}

export const STORAGE = { usedBytes: 6600, pinnedBytes: 0, reclaimableBytes: 6600, playableCount: 1, pinnedCount: 0, budgetBytes: 10737418240, overBudget: false };

// Page options: the library, its records by id, and more commands.
export function replayOptions({ entries = [summary('rec-1')], records = { 'rec-1': record('rec-1') }, commands = {}, ...more } = {}) {
  return {
    label: 'replay',
    clock: true,
    keyed: { load_recording: 'recordingId' },
    commands: { list_recordings: entries, recording_storage_summary: STORAGE, load_recording: records, ...commands },
    ...more,
  };
}
