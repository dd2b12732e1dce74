// ReplayShareModel: the rules of the replay page's share dialog that need no
// page. Which finding and evidence moment may be shared (only an exact frame
// of a mistake that is not fixed), where that frame lies in the segment
// files, and the vertical layout of the 1200 x 675 receipt.
//
// Pure: no storage, no network, no document. Registered as the global
// ReplayShareModel in a page; exported as the same frozen object when loaded
// as a module.
(function (root, factory) {
  'use strict';
  const model = factory();
  if (typeof module === 'object' && module && module.exports) {
    module.exports = model;
  } else {
    root.ReplayShareModel = model;
  }
})(typeof globalThis !== 'undefined' ? globalThis : this, function () {
  'use strict';

  const SCHEMA_VERSION = 1;
  const WIDTH = 1200;
  const HEIGHT = 675;
  const FRAME_TOP = 88;
  const EVIDENCE_BOTTOM = 626;
  const HIGHEST_EVIDENCE_TOP = 512;
  const FRAME_EVIDENCE_GAP = 18;
  const MAX_FILE_PATH = 32767;

  const isObject = (value) => value !== null && typeof value === 'object' && !Array.isArray(value);
  const isFiniteNumber = (value) => typeof value === 'number' && Number.isFinite(value);
  const boundedText = (value, limit) => typeof value === 'string' && value.trim() !== '' && value.length <= limit;

  function isFixedFinding(finding) {
    if (!isObject(finding)) return false;
    const delta = finding.delta;
    const value = typeof delta === 'string' ? delta : isObject(delta) ? delta.status : finding.status;
    return typeof value === 'string' && value.toLowerCase() === 'fixed';
  }

  // Where a fight time's frame lies: the segment that holds its clip
  // position and the time in that segment's file, or null.
  function frameLocation(manifest, fightTimeMs) {
    if (!isObject(manifest)) return null;
    const position = Number(manifest.fightStartOffsetMs) + fightTimeMs;
    const durationMs = Number(manifest.durationMs);
    if (!isFiniteNumber(fightTimeMs) || fightTimeMs < 0 || !Number.isFinite(position) || position < 0) return null;
    if (!Number.isFinite(durationMs) || position >= durationMs) return null;
    const segments = manifest.segments;
    if (!Array.isArray(segments) || segments.length === 0) return null;
    for (let i = 0; i < segments.length; i += 1) {
      const segment = isObject(segments[i]) ? segments[i] : {};
      const start = segment.clipOffsetMs;
      const last = i === segments.length - 1;
      const nextStart = last ? durationMs : isObject(segments[i + 1]) ? segments[i + 1].clipOffsetMs : NaN;
      if (!isFiniteNumber(start) || !isFiniteNumber(nextStart) || nextStart < start) return null;
      const end = isFiniteNumber(segment.durationMs) && segment.durationMs > 0 ? start + segment.durationMs : nextStart;
      const holds = start <= position && (position < end || (last && position <= end));
      if (!holds) continue;
      const fileTimeMs = segment.clipStartInFileMs + position - start;
      if (!isFiniteNumber(fileTimeMs) || fileTimeMs < 0) return null;
      if (typeof segment.filePath !== 'string' || segment.filePath.trim() === '' || segment.filePath.length > MAX_FILE_PATH) return null;
      return Object.freeze({ clipPositionMs: position, segmentIndex: i, filePath: segment.filePath, fileTimeMs, fileSeconds: fileTimeMs / 1000 });
    }
    return null;
  }

  // The request for a proof of this moment of this finding, or null when it
  // cannot be shared exactly.
  function proofReference(recording, finding, moment) {
    if (!isObject(recording) || !isObject(recording.manifest) || !isObject(finding) || !isObject(moment)) return null;
    const manifest = recording.manifest;
    const recordingId = manifest.recordingId;
    const trackingKey = finding.trackingKey;
    const fightTimeMs = moment.fightTimeMs;
    if (!boundedText(recordingId, 160) || !boundedText(trackingKey, 240)) return null;
    if (!isFiniteNumber(fightTimeMs) || fightTimeMs < 0 || isFixedFinding(finding)) return null;
    const durationMs = Number(manifest.durationMs);
    const position = Number(manifest.fightStartOffsetMs) + fightTimeMs;
    if (!Number.isFinite(position) || position < 0 || !Number.isFinite(durationMs) || position >= durationMs) return null;
    const moments = Array.isArray(finding.evidenceMoments) ? finding.evidenceMoments : [];
    if (!moments.some((m) => isObject(m) && isFiniteNumber(m.fightTimeMs) && m.fightTimeMs === fightTimeMs)) return null;
    if (!frameLocation(manifest, fightTimeMs)) return null;
    return Object.freeze({ schemaVersion: SCHEMA_VERSION, recordingId, trackingKey, fightTimeMs });
  }

  function receiptLayout(evidenceLineCount) {
    const count = Math.trunc(Number(evidenceLineCount));
    const lineCount = Math.min(4, Math.max(1, Number.isNaN(count) || count === 0 ? 1 : count));
    const evidenceHeight = 78 + 22 * lineCount;
    const evidenceY = Math.min(HIGHEST_EVIDENCE_TOP, EVIDENCE_BOTTOM - evidenceHeight);
    return Object.freeze({
      evidenceHeight,
      evidenceY,
      frameHeight: evidenceY - FRAME_EVIDENCE_GAP - FRAME_TOP,
      frameY: FRAME_TOP,
      lineCount,
    });
  }

  return Object.freeze({
    SCHEMA_VERSION,
    WIDTH,
    HEIGHT,
    proofReference,
    frameLocation,
    isFixedFinding,
    receiptLayout,
  });
});
