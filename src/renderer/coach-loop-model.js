// CoachLoopModel: the rules of the replay page's "Tonight's focus" that need
// no page. This build holds the exact clip location of a fight time, the
// navigation guard of a focus jump and how an exact open reveals the video.
//
// Pure: no storage, no network, no document. Registered as the global
// CoachLoopModel in a page; exported as the same frozen object when loaded
// as a module.
(function (root, factory) {
  'use strict';
  const model = factory();
  if (typeof module === 'object' && module && module.exports) {
    module.exports = model;
  } else {
    root.CoachLoopModel = model;
  }
})(typeof globalThis !== 'undefined' ? globalThis : this, function () {
  'use strict';

  const SCHEMA_VERSION = 1;

  const isObject = (value) => value !== null && typeof value === 'object' && !Array.isArray(value);
  const isSafe = (value) => typeof value === 'number' && Number.isSafeInteger(value);
  const nonBlank = (value) => typeof value === 'string' && value.trim() !== '';

  // The one segment that holds a fight time inside the fight (its start
  // included, its end excluded), or null: no nearby frame stands in for it.
  function exactFightTimeLocation(manifest, fightTimeMs) {
    if (!isObject(manifest)) return null;
    const { fightStartOffsetMs, durationMs, postRollMs, segments } = manifest;
    if (!isSafe(fightStartOffsetMs) || !isSafe(durationMs) || durationMs <= 0) return null;
    if (!isSafe(postRollMs) || postRollMs < 0 || postRollMs > durationMs) return null;
    if (!Array.isArray(segments) || !isSafe(fightTimeMs) || fightTimeMs < 0) return null;
    const clipPositionMs = fightStartOffsetMs + fightTimeMs;
    if (!isSafe(clipPositionMs) || clipPositionMs >= durationMs - postRollMs) return null;
    let found = null;
    for (let i = 0; i < segments.length; i += 1) {
      const segment = segments[i];
      if (!isObject(segment)) continue;
      const { clipOffsetMs, durationMs: length, clipStartInFileMs } = segment;
      if (!isSafe(clipOffsetMs) || clipOffsetMs < 0 || !isSafe(length) || length <= 0) continue;
      if (!isSafe(clipStartInFileMs) || clipStartInFileMs < 0) continue;
      if (clipPositionMs < clipOffsetMs || clipPositionMs >= clipOffsetMs + length) continue;
      if (found) return null;
      found = { clipPositionMs, segmentIndex: i };
    }
    return found;
  }

  // A navigation is still the one that was asked for: same generation, and
  // the loaded recording is the requested one.
  function navigationMatches(expectedGeneration, currentGeneration, requestedId, loadedId) {
    return expectedGeneration === currentGeneration && nonBlank(requestedId) && requestedId === loadedId;
  }

  function exactOpenRevealMode(videoVisible, dockAvailable) {
    if (videoVisible) return 'inline';
    return dockAvailable ? 'existing-dock' : 'forced-dock';
  }

  return Object.freeze({
    SCHEMA_VERSION,
    exactFightTimeLocation,
    navigationMatches,
    exactOpenRevealMode,
  });
});
