// ReplayMediaClockModel: the three clocks of a recorded pull and the seek
// controller of the replay page's one video element.
//
// A recording is one clip (0 … durationMs) stored as segment files that may
// leave holes between them. Fight time = clip position − fightStartOffsetMs;
// the file time of segment i = clipStartInFileMs + clip position − clipOffsetMs.
// Every function answers null for input it cannot map instead of throwing;
// the controller answers a "stale" kind for answers of replaced work.
//
// Pure: no storage, no network, no document (waitForMediaAction only listens
// to the media element it is given). Registered as the global
// ReplayMediaClockModel in a page; exported as the same frozen object when
// loaded as a module.
(function (root, factory) {
  'use strict';
  const model = factory();
  if (typeof module === 'object' && module && module.exports) {
    module.exports = model;
  } else {
    root.ReplayMediaClockModel = model;
  }
})(typeof globalThis !== 'undefined' ? globalThis : this, function () {
  'use strict';

  const DEFAULT_SETTLEMENT_TIMEOUT_MS = 800;
  const MIN_SETTLEMENT_TIMEOUT_MS = 100;

  const isObject = (value) => value !== null && typeof value === 'object' && !Array.isArray(value);
  const isSafe = (value) => typeof value === 'number' && Number.isSafeInteger(value);
  const isFiniteNumber = (value) => typeof value === 'number' && Number.isFinite(value);
  const clamp = (value, low, high) => Math.min(high, Math.max(low, value));

  // The fight clock of a manifest, or null when its numbers do not describe
  // one (numeric text does not count).
  function createFightClock(manifest) {
    if (!isObject(manifest)) return null;
    const { durationMs, fightStartOffsetMs, postRollMs } = manifest;
    if (!isSafe(durationMs) || durationMs <= 0) return null;
    if (!isSafe(fightStartOffsetMs)) return null;
    if (!isSafe(postRollMs) || postRollMs < 0 || postRollMs > durationMs) return null;
    const fightEndClipMs = durationMs - postRollMs;
    if (!(fightStartOffsetMs < fightEndClipMs)) return null;
    return Object.freeze({
      durationMs,
      fightStartOffsetMs,
      fightEndClipMs,
      fightDurationMs: fightEndClipMs - fightStartOffsetMs,
      postRollMs,
      minimumFightTimeMs: -fightStartOffsetMs,
      maximumFightTimeMs: durationMs - fightStartOffsetMs,
    });
  }

  function fightClockAtClipPosition(manifest, clipPositionMs) {
    const clock = createFightClock(manifest);
    if (!clock || !isFiniteNumber(clipPositionMs)) return null;
    const position = clamp(clipPositionMs, 0, clock.durationMs);
    const fightTimeMs = position - clock.fightStartOffsetMs;
    const postRollElapsedMs = Math.max(0, fightTimeMs - clock.fightDurationMs);
    let phase = 'fight';
    if (fightTimeMs < 0) phase = 'pre-pull';
    else if (postRollElapsedMs > 0) phase = 'post-pull';
    return Object.assign({}, clock, {
      clipPositionMs: position,
      fightTimeMs,
      postRollElapsedMs,
      displayedFightTimeMs: postRollElapsedMs > 0 ? clock.fightDurationMs : fightTimeMs,
      phase,
    });
  }

  // Minutes, a colon and two-digit seconds of the rounded whole seconds.
  function clockText(ms) {
    const seconds = Math.round(Math.abs(ms) / 1000);
    return `${Math.floor(seconds / 60)}:${String(seconds % 60).padStart(2, '0')}`;
  }

  function fightClockPresentation(manifest, clipPositionMs) {
    const state = fightClockAtClipPosition(manifest, clipPositionMs);
    if (!state) return null;
    const current = (state.displayedFightTimeMs < 0 ? '\u2212' : '') + clockText(state.displayedFightTimeMs);
    const total = clockText(state.fightDurationMs);
    let text = `${current} / ${total}`;
    if (state.postRollElapsedMs > 0) text += ` +${clockText(state.postRollElapsedMs)}`;
    let accessibleText;
    if (state.phase === 'pre-pull') {
      accessibleText = `${clockText(state.fightTimeMs)} before pull; ${total} fight`;
    } else if (state.phase === 'post-pull') {
      accessibleText = `Fight complete at ${total}; ${clockText(state.postRollElapsedMs)} after pull`;
    } else {
      accessibleText = `${current} into a ${total} fight`;
    }
    return Object.assign(state, { text, accessibleText });
  }

  // One range per segment, or null when any segment is unusable (a manifest
  // with one bad segment cannot be mapped at all).
  function capturedSegmentRanges(manifest) {
    if (!isObject(manifest) || !Array.isArray(manifest.segments)) return null;
    const ranges = [];
    let previousEnd = 0;
    for (let i = 0; i < manifest.segments.length; i += 1) {
      const segment = manifest.segments[i];
      if (!isObject(segment)) return null;
      const { clipOffsetMs, durationMs, clipStartInFileMs } = segment;
      if (!isSafe(clipOffsetMs) || clipOffsetMs < 0) return null;
      if (!isSafe(durationMs) || durationMs <= 0) return null;
      if (!isSafe(clipStartInFileMs) || clipStartInFileMs < 0) return null;
      if (clipOffsetMs < previousEnd) return null;
      const end = clipOffsetMs + durationMs;
      if (!isSafe(end)) return null;
      ranges.push({ segmentIndex: i, start: clipOffsetMs, end, duration: durationMs, clipStartInFileMs });
      previousEnd = end;
    }
    return ranges;
  }

  // A range owns its start up to its end; it owns its end too unless the
  // next range starts right there (a seam belongs to the later segment).
  function owns(ranges, index, position) {
    const range = ranges[index];
    if (position >= range.start && position < range.end) return true;
    if (position !== range.end) return false;
    const next = ranges[index + 1];
    return !next || next.start > range.end;
  }

  function usableDuration(manifest) {
    return isObject(manifest) && isSafe(manifest.durationMs) && manifest.durationMs >= 0 ? manifest.durationMs : null;
  }

  function clipPositionForFightTime(manifest, fightTimeMs) {
    const clock = createFightClock(manifest);
    if (!clock || !isFiniteNumber(fightTimeMs)) return null;
    return clamp(clock.fightStartOffsetMs + fightTimeMs, 0, clock.durationMs);
  }

  function mediaLocationForClipPosition(manifest, clipPositionMs) {
    const duration = usableDuration(manifest);
    if (duration === null || !isFiniteNumber(clipPositionMs)) return null;
    const ranges = capturedSegmentRanges(manifest);
    if (!ranges) return null;
    const position = clamp(clipPositionMs, 0, duration);
    for (let i = 0; i < ranges.length; i += 1) {
      if (!owns(ranges, i, position)) continue;
      const range = ranges[i];
      const fileTimeMs = range.clipStartInFileMs + position - range.start;
      if (fileTimeMs < range.clipStartInFileMs || fileTimeMs > range.clipStartInFileMs + range.duration) return null;
      return { segmentIndex: range.segmentIndex, clipPositionMs: position, fileTimeMs };
    }
    return null;
  }

  // Only a manifest whose captured ranges reach the clip's end maps fight
  // times; a time before the clip maps to its first frame.
  function mediaLocationForFightTime(manifest, fightTimeMs) {
    const position = clipPositionForFightTime(manifest, fightTimeMs);
    if (position === null) return null;
    const ranges = capturedSegmentRanges(manifest);
    if (!ranges || ranges.length === 0) return null;
    if (ranges[ranges.length - 1].end !== manifest.durationMs) return null;
    return mediaLocationForClipPosition(manifest, position);
  }

  // Only a fight time inside the clip, its end excluded, with captured video.
  function playableFightTimeLocation(manifest, fightTimeMs) {
    if (!isObject(manifest) || !isFiniteNumber(fightTimeMs)) return null;
    const { fightStartOffsetMs, durationMs } = manifest;
    if (!isFiniteNumber(fightStartOffsetMs) || !isFiniteNumber(durationMs)) return null;
    const position = fightStartOffsetMs + fightTimeMs;
    if (!(position >= 0 && position < durationMs)) return null;
    return mediaLocationForFightTime(manifest, fightTimeMs);
  }

  // A position in a capture hole moves to the nearest captured edge in the
  // direction of travel; past the last captured frame it lands on it.
  function snapClipPositionToCapturedMedia(manifest, clipPositionMs, direction = 0) {
    const duration = usableDuration(manifest);
    if (duration === null || !isFiniteNumber(clipPositionMs)) return null;
    const ranges = capturedSegmentRanges(manifest);
    if (!ranges) return null;
    const position = clamp(clipPositionMs, 0, duration);
    if (ranges.length === 0) return position;
    for (let i = 0; i < ranges.length; i += 1) {
      if (owns(ranges, i, position)) return position;
    }
    if (direction < 0) {
      for (let i = ranges.length - 1; i >= 0; i -= 1) {
        if (ranges[i].end <= position) return ranges[i].end;
      }
      return ranges[0].start;
    }
    for (const range of ranges) {
      if (range.start >= position) return range.start;
    }
    return ranges[ranges.length - 1].end;
  }

  // The seek controller: which answers of the video element still belong to
  // the current source, and when a requested seek has settled.
  function createController(options = {}) {
    const asked = isObject(options) ? options.settlementTimeoutMs : undefined;
    const timeoutMs = Math.max(
      MIN_SETTLEMENT_TIMEOUT_MS,
      isFiniteNumber(asked) ? asked : DEFAULT_SETTLEMENT_TIMEOUT_MS,
    );
    let loadGeneration = 0;
    let seekGeneration = 0;
    let binding = null;
    let phase = 'inactive';
    let pending = null;
    let alignment = null;

    function bindingMatches(candidate) {
      return (
        isObject(candidate) &&
        binding !== null &&
        candidate.loadGeneration === binding.loadGeneration &&
        candidate.recordingId === binding.recordingId &&
        candidate.segmentIndex === binding.segmentIndex &&
        candidate.sourceKey === binding.sourceKey
      );
    }

    function eventAllowed(candidate) {
      return bindingMatches(candidate) && phase === 'active';
    }

    function reset() {
      loadGeneration += 1;
      seekGeneration += 1;
      binding = null;
      phase = 'inactive';
      pending = null;
    }

    function beginLoad(recordingId, segmentIndex, sourceKey) {
      reset();
      binding = Object.freeze({
        loadGeneration,
        recordingId: String(recordingId),
        segmentIndex: Number(segmentIndex),
        sourceKey: String(sourceKey),
      });
      alignment = null;
      phase = 'loading';
      return binding;
    }

    function advance(candidate, from, to) {
      if (!bindingMatches(candidate) || phase !== from) return false;
      phase = to;
      return true;
    }

    function invalidate() {
      reset();
      alignment = null;
    }

    function requestSeek(candidate, clipPositionMs, nowMs = 0) {
      if (!bindingMatches(candidate) || !isFiniteNumber(clipPositionMs)) return null;
      seekGeneration += 1;
      pending = Object.freeze({
        requestId: seekGeneration,
        clipPositionMs,
        requestedAtMs: nowMs,
        deadlineAtMs: nowMs + timeoutMs,
      });
      alignment = null;
      return pending;
    }

    function commandTarget(actualClipPositionMs, deltaMs = 0) {
      return (pending ? pending.clipPositionMs : actualClipPositionMs) + deltaMs;
    }

    function progress(candidate, actualClipPositionMs, toleranceMs, nowMs = 0, eventKind = 'timeupdate') {
      if (!eventAllowed(candidate, eventKind)) return { kind: 'stale', renderClipPositionMs: null };
      if (!isFiniteNumber(actualClipPositionMs)) {
        return { kind: 'invalid-clock', renderClipPositionMs: pending ? pending.clipPositionMs : null };
      }
      if (!pending) return { kind: 'tracking', renderClipPositionMs: actualClipPositionMs };
      if (Math.abs(actualClipPositionMs - pending.clipPositionMs) <= Math.max(0, toleranceMs)) {
        pending = null;
        alignment = null;
        return { kind: 'settled', renderClipPositionMs: actualClipPositionMs };
      }
      alignment = {
        kind: 'catching-up',
        requestedClipPositionMs: pending.clipPositionMs,
        actualClipPositionMs,
        observedAtMs: nowMs,
        eventKind,
      };
      return { kind: 'pending', renderClipPositionMs: pending.clipPositionMs };
    }

    function settleTimeout(candidate, requestId, actualClipPositionMs, toleranceMs, nowMs = 0) {
      if (!eventAllowed(candidate, 'timeout')) return { kind: 'stale', renderClipPositionMs: null };
      if (!pending || pending.requestId !== requestId) return { kind: 'stale-request', renderClipPositionMs: null };
      if (nowMs < pending.deadlineAtMs) return { kind: 'pending', renderClipPositionMs: pending.clipPositionMs };
      const requested = pending.clipPositionMs;
      pending = null;
      if (!isFiniteNumber(actualClipPositionMs)) {
        alignment = {
          kind: 'failed',
          requestedClipPositionMs: requested,
          actualClipPositionMs: null,
          observedAtMs: nowMs,
          eventKind: 'timeout',
        };
        return { kind: 'failed', renderClipPositionMs: null, alignment };
      }
      if (Math.abs(actualClipPositionMs - requested) <= Math.max(0, toleranceMs)) {
        alignment = null;
        return { kind: 'settled', renderClipPositionMs: actualClipPositionMs };
      }
      alignment = {
        kind: 'adjusted',
        requestedClipPositionMs: requested,
        actualClipPositionMs,
        observedAtMs: nowMs,
        eventKind: 'timeout',
      };
      return { kind: 'adjusted', renderClipPositionMs: actualClipPositionMs, alignment };
    }

    function failWith(failedBinding, reason) {
      reset();
      alignment = { kind: 'failed', reason, failedBinding };
      return { kind: 'failed', alignment };
    }

    function fail(candidate, reason = 'media-error') {
      if (!eventAllowed(candidate, 'error')) return { kind: 'stale' };
      return failWith(candidate, reason);
    }

    function failLoad(candidate, reason = 'media-load-timeout') {
      if (!bindingMatches(candidate) || (phase !== 'loading' && phase !== 'started')) return { kind: 'stale' };
      return failWith(candidate, reason);
    }

    function snapshot() {
      return {
        loadGeneration,
        seekGeneration,
        binding,
        phase,
        pending,
        alignment: alignment ? Object.assign({}, alignment) : null,
      };
    }

    return Object.freeze({
      settlementTimeoutMs: timeoutMs,
      beginLoad,
      startLoad: (candidate) => advance(candidate, 'loading', 'started'),
      activate: (candidate) => advance(candidate, 'started', 'active'),
      bindingMatches,
      eventAllowed,
      invalidate,
      requestSeek,
      commandTarget,
      progress,
      settleTimeout,
      fail,
      failLoad,
      snapshot,
    });
  }

  // The moment indexes to draw thumbnails for: distinct non-negative
  // integers in first-seen order, the first `eagerCount` of them at once.
  function thumbnailPlan(indexes, eagerCount = 3) {
    const seen = new Set();
    const ordered = [];
    for (const index of Array.isArray(indexes) ? indexes : []) {
      if (!Number.isInteger(index) || index < 0 || seen.has(index)) continue;
      seen.add(index);
      ordered.push(index);
    }
    const eager = Math.max(0, Math.floor(isFiniteNumber(eagerCount) ? eagerCount : 3));
    return { eager: ordered.slice(0, eager), lazy: ordered.slice(eager) };
  }

  function abortError() {
    const error = new Error('media action aborted');
    error.name = 'AbortError';
    return error;
  }

  // Runs `action` and resolves on the element's next `eventName`; rejects on
  // its "error", on the signal's abort or after the time-out. Every listener
  // and the timer are removed once it settles.
  function waitForMediaAction(media, eventName, action, options = {}) {
    const timeoutMs = isFiniteNumber(options.timeoutMs) ? options.timeoutMs : 4000;
    const signal = options.signal;
    return new Promise((resolve, reject) => {
      if (signal && signal.aborted) {
        reject(abortError());
        return;
      }
      let timer = null;
      const cleanup = () => {
        clearTimeout(timer);
        media.removeEventListener(eventName, onEvent);
        media.removeEventListener('error', onError);
        if (signal) signal.removeEventListener('abort', onAbort);
      };
      const settle = (fn, value) => {
        cleanup();
        fn(value);
      };
      const onEvent = () => settle(resolve);
      const onError = () => settle(reject, new Error('media failed'));
      const onAbort = () => settle(reject, abortError());
      media.addEventListener(eventName, onEvent, { once: true });
      media.addEventListener('error', onError, { once: true });
      if (signal) signal.addEventListener('abort', onAbort, { once: true });
      timer = setTimeout(() => settle(reject, new Error(`${eventName} timed out`)), Math.max(1, timeoutMs));
      try {
        if (typeof action === 'function') action();
      } catch (error) {
        settle(reject, error);
      }
    });
  }

  return Object.freeze({
    DEFAULT_SETTLEMENT_TIMEOUT_MS,
    createFightClock,
    fightClockAtClipPosition,
    fightClockPresentation,
    capturedSegmentRanges,
    clipPositionForFightTime,
    mediaLocationForClipPosition,
    mediaLocationForFightTime,
    playableFightTimeLocation,
    snapClipPositionToCapturedMedia,
    createController,
    thumbnailPlan,
    waitForMediaAction,
  });
});
