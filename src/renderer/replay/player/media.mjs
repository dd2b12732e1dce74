// The player's media: one video element bound to one segment file at a
// time, told on the fight clock. Binding a segment, pending seeks and their
// settlement, the playhead that every surface shares ("playhead-moved"),
// the frame loop, and stopping and clearing the video. Whether the main
// video is busy is told as "media-busy" and "media-idle".
//
// Every media answer (events, timers, play results) carries the binding it
// belongs to and changes nothing once another source replaced it.
import { assetUrl, canonicalSource, els } from '../base/page.mjs';
import { activeManifest, activeRecordingId, reviewMoments, shownRecording } from '../base/state.mjs';
import { formatDuration } from '../base/format.mjs';
import { momentPresentation } from '../base/moments.mjs';
import { tell } from '../base/events.mjs';
import {
  activeSegment,
  activeSegmentIndex,
  clamp,
  clampClipPosition,
  currentClipPositionMs,
  isPlaying,
  mediaClock,
  now,
  seekToleranceMs,
  segments,
  selectSegment,
  trustedFrameDurationMs,
  video,
} from './video.mjs';
import { clearAlignmentNotice, resetBanner, showAlignmentNotice, showPlaybackFailure } from './banner.mjs';
import { applyPlaybackRate, closestMomentIndex, resetReviewTransport, updateReviewTransport } from './transport.mjs';
import { ensureReviewPlaybackVisible, resetDock, updatePlaybackButton } from './dock.mjs';

const Clock = () => globalThis.ReplayMediaClockModel;

export const METADATA_TIMEOUT_MS = 6000;

let activeBinding = null;
let bindingCleanup = null;
let metadataHandler = null;
let settleTimer = null;
let metadataTimer = null;
let frameLoopHandle = null;

// --- identity of a binding

export function bindingIsCurrent(binding, eventKind) {
  if (!binding || !mediaClock || !mediaClock.bindingMatches(binding)) return false;
  if (activeRecordingId() !== binding.recordingId || activeSegmentIndex !== binding.segmentIndex) return false;
  const element = video();
  if (canonicalSource(element.getAttribute('src')) !== binding.sourceKey) return false;
  if (eventKind === undefined) return true;
  return mediaClock.eventAllowed(binding, eventKind) && canonicalSource(element.currentSrc) === binding.sourceKey;
}

// --- binding a segment file

function clearTimers() {
  clearTimeout(settleTimer);
  clearTimeout(metadataTimer);
  settleTimer = null;
  metadataTimer = null;
}

function abandonBinding({ invalidate = true } = {}) {
  clearTimers();
  if (bindingCleanup) bindingCleanup();
  bindingCleanup = null;
  stopFrameLoop();
  if (metadataHandler) video().removeEventListener('loadedmetadata', metadataHandler);
  metadataHandler = null;
  activeBinding = null;
  if (invalidate && mediaClock) mediaClock.invalidate();
}

function setVeil(shown) {
  els['video-loading'].hidden = !shown;
}

function playQuietly() {
  const result = video().play();
  if (result && typeof result.catch === 'function') result.catch(() => {});
}

export function loadActiveSegment({ segmentIndex = activeSegmentIndex, fileSeconds = null, autoplay = false } = {}) {
  const manifest = activeManifest();
  const segment = shownRecording() ? segments()[segmentIndex] : null;
  if (!segment) return;
  tell('media-busy', { cause: 'load' });
  abandonBinding();

  selectSegment(segmentIndex);
  const startSeconds = segment.clipStartInFileMs / 1000;
  const endSeconds = (segment.clipStartInFileMs + segment.durationMs) / 1000;
  const targetSeconds = typeof fileSeconds === 'number' && Number.isFinite(fileSeconds) ? fileSeconds : startSeconds;
  const targetClip = clampClipPosition(segment.clipOffsetMs + (targetSeconds - startSeconds) * 1000);

  const element = video();
  element.src = assetUrl(segment.filePath);
  const binding = mediaClock.beginLoad(manifest.recordingId, segmentIndex, canonicalSource(element.getAttribute('src')));
  activeBinding = binding;

  requestPendingMediaSeek(targetClip, { scheduleSettlement: false });
  renderPlayheadAtClipPosition(targetClip);
  clearAlignmentNotice();
  resetBanner();
  setVeil(true);

  metadataHandler = () => {
    if (element.readyState < 1 || !bindingIsCurrent(binding)) return;
    if (!mediaClock.activate(binding)) return;
    clearTimeout(metadataTimer);
    metadataTimer = null;
    attachBindingHandlers(binding);
    requestPendingMediaSeek(targetClip);
    element.currentTime = clamp(targetSeconds, startSeconds, endSeconds);
    applyPlaybackRate();
    setVeil(false);
    observeMediaClock(binding, 'loadedmetadata');
    updatePlayhead();
    if (autoplay) playQuietly();
  };
  element.addEventListener('loadedmetadata', metadataHandler);

  mediaClock.startLoad(binding);
  element.load();
  metadataTimer = setTimeout(() => {
    if (!bindingIsCurrent(binding)) return;
    if (mediaClock.failLoad(binding).kind !== 'failed') return;
    abandonBinding({ invalidate: false });
    setVeil(false);
    showPlaybackFailure('The local video did not become ready in time. Try again once; if it repeats, restart Brindlex.');
    updatePlaybackButton();
  }, METADATA_TIMEOUT_MS);
  updatePlaybackButton();
}

// Leaves the active segment at its end: into the next file (always at a
// seam, only while playing across a hole), or stops at the last frame.
function followSegmentEnd(playing) {
  const segment = activeSegment();
  if (!segment) return false;
  const element = video();
  const startSeconds = segment.clipStartInFileMs / 1000;
  const endSeconds = (segment.clipStartInFileMs + segment.durationMs) / 1000;
  const time = element.currentTime;
  if (time < startSeconds - 0.1) {
    element.currentTime = startSeconds;
    return false;
  }
  if (time < endSeconds - 0.05) return false;
  const next = segments()[activeSegmentIndex + 1];
  if (next) {
    const hole = next.clipOffsetMs > segment.clipOffsetMs + segment.durationMs;
    if (!hole || playing) {
      loadActiveSegment({ segmentIndex: activeSegmentIndex + 1, autoplay: playing });
      return true;
    }
    if (time > endSeconds + 0.001) element.currentTime = endSeconds;
    return false;
  }
  if (!element.paused) element.pause();
  if (Math.abs(time - endSeconds) > 0.001) element.currentTime = endSeconds;
  return false;
}

function attachBindingHandlers(binding) {
  const element = video();
  const handlers = {
    timeupdate: () => {
      if (!bindingIsCurrent(binding, 'timeupdate')) return;
      const result = observeMediaClock(binding, 'timeupdate');
      if (result.kind !== 'pending' && result.kind !== 'invalid-clock') {
        if (followSegmentEnd(!element.paused && !element.ended)) return;
      }
      updatePlayhead();
    },
    // Reaching the end of a file is playing into it, even though the
    // element reports itself paused by then.
    ended: () => {
      if (!bindingIsCurrent(binding, 'ended')) return;
      if (followSegmentEnd(true)) return;
      updatePlayhead();
    },
    seeked: () => {
      if (!bindingIsCurrent(binding, 'seeked') || element.seeking) return;
      observeMediaClock(binding, 'seeked');
      updatePlayhead();
    },
    play: () => {
      if (!bindingIsCurrent(binding, 'play') || element.paused) return;
      tell('media-busy', { cause: 'play' });
      updatePlaybackButton();
      startFrameLoop(binding);
    },
    pause: () => {
      if (!bindingIsCurrent(binding, 'pause') || !element.paused) return;
      updatePlaybackButton();
      stopFrameLoop();
      updatePlayhead();
      tell('media-idle');
    },
    error: () => {
      if (!bindingIsCurrent(binding, 'error')) return;
      const code = element.error ? element.error.code : 0;
      if (mediaClock.fail(binding, `media-error-${code}`).kind !== 'failed') return;
      abandonBinding({ invalidate: false });
      setVeil(false);
      showPlaybackFailure('The local video stayed untouched. Try again once; if it repeats, restart Brindlex.');
      updatePlaybackButton();
    },
  };
  for (const [name, handler] of Object.entries(handlers)) element.addEventListener(name, handler);
  bindingCleanup = () => {
    for (const [name, handler] of Object.entries(handlers)) element.removeEventListener(name, handler);
  };
}

function observeMediaClock(binding, eventKind) {
  if (!bindingIsCurrent(binding, eventKind)) return { kind: 'stale', renderClipPositionMs: null };
  const result = mediaClock.progress(binding, currentClipPositionMs(), seekToleranceMs(), now(), eventKind);
  if (result.kind === 'settled') {
    clearTimeout(settleTimer);
    settleTimer = null;
    clearAlignmentNotice();
    if (video().paused) tell('media-idle');
  }
  return result;
}

function scheduleSettlement(pending) {
  clearTimeout(settleTimer);
  settleTimer = null;
  if (!pending) return;
  settleTimer = setTimeout(() => {
    settleTimer = null;
    const binding = activeBinding;
    if (!bindingIsCurrent(binding, 'timeout')) return;
    const result = mediaClock.settleTimeout(binding, pending.requestId, currentClipPositionMs(), seekToleranceMs(), now());
    if (result.kind === 'pending') {
      scheduleSettlement(mediaClock.snapshot().pending);
    } else if (result.kind === 'adjusted') {
      updatePlayhead();
      showAlignmentNotice(result.alignment);
      if (video().paused) tell('media-idle');
    } else if (result.kind === 'settled') {
      updatePlayhead();
      if (video().paused) tell('media-idle');
    } else if (result.kind === 'failed') {
      showPlaybackFailure('The video clock could not settle on a usable frame. Try this replay again once.');
    }
  }, Math.max(0, pending.deadlineAtMs - now()));
}

function requestPendingMediaSeek(clipPositionMs, { scheduleSettlement: schedule = true } = {}) {
  if (!activeBinding) return null;
  const pending = mediaClock.requestSeek(activeBinding, clipPositionMs, now());
  if (!pending) return null;
  clearAlignmentNotice();
  if (schedule) scheduleSettlement(pending);
  else {
    clearTimeout(settleTimer);
    settleTimer = null;
  }
  return pending;
}

// --- seeking

export function seekToFightTime(fightTimeMs, autoplay = false) {
  const manifest = activeManifest();
  if (!manifest) return;
  const location = Clock().mediaLocationForFightTime(manifest, fightTimeMs);
  const position = location ? location.clipPositionMs : Clock().clipPositionForFightTime(manifest, fightTimeMs);
  if (position === null) return;
  if (autoplay) ensureReviewPlaybackVisible({ showVideo: true });
  seekToClipPosition(position, autoplay);
}

export function seekToClipPosition(clipPositionMs, autoplay = false) {
  const manifest = activeManifest();
  if (!manifest) return;
  tell('media-busy', { cause: 'seek' });
  const direction = clipPositionMs - currentClipPositionMs();
  const snapped = Clock().snapClipPositionToCapturedMedia(manifest, clipPositionMs, direction);
  if (snapped === null) return;
  const location = Clock().mediaLocationForClipPosition(manifest, snapped);
  if (!location) return;
  const position = clampClipPosition(location.clipPositionMs);
  const segment = segments()[location.segmentIndex];
  const fileSeconds = clamp(
    location.fileTimeMs / 1000,
    segment.clipStartInFileMs / 1000,
    (segment.clipStartInFileMs + segment.durationMs) / 1000 - 0.001,
  );
  const element = video();
  if (location.segmentIndex === activeSegmentIndex && element.readyState >= 1 && bindingIsCurrent(activeBinding, 'timeupdate')) {
    if (!requestPendingMediaSeek(position)) return;
    renderPlayheadAtClipPosition(position);
    applyPlaybackRate();
    element.currentTime = fileSeconds;
    if (autoplay) playQuietly();
    return;
  }
  loadActiveSegment({ segmentIndex: location.segmentIndex, fileSeconds, autoplay });
}

export function seekRelative(deltaMs) {
  if (!shownRecording()) return;
  seekToClipPosition(mediaClock.commandTarget(currentClipPositionMs(), deltaMs), isPlaying());
}

export function stepFrame(direction) {
  const frame = trustedFrameDurationMs();
  if (!shownRecording() || frame === null) return;
  const base = mediaClock.commandTarget(currentClipPositionMs(), 0);
  video().pause();
  seekToClipPosition(base + direction * frame, false);
}

// --- the playhead

export function updatePlayhead() {
  if (!activeSegment()) return;
  const pending = mediaClock.snapshot().pending;
  renderPlayheadAtClipPosition(pending ? pending.clipPositionMs : currentClipPositionMs());
}

export function clockDetailText(clock) {
  return (
    `Fight-relative clock. Full local clip ${formatDuration(clock.durationMs)}; ` +
    `pull starts ${formatDuration(clock.fightStartOffsetMs)} into the clip; ${formatDuration(clock.postRollMs)} after pull.`
  );
}

const FIGHT_SCRUBBERS = ['player-scrubber', 'map-player-scrubber', 'dock-scrubber'];
const CLOCKS = ['player-time', 'map-player-time', 'dock-time'];

export function renderPlayheadAtClipPosition(clipPositionMs) {
  const manifest = activeManifest();
  const position = clampClipPosition(clipPositionMs);
  const presentation = Clock().fightClockPresentation(manifest, position);
  if (!presentation) return;
  const mediaPercent = clamp((position / presentation.durationMs) * 100, 0, 100);
  const timelinePercent = clamp((position / presentation.fightEndClipMs) * 100, 0, 100);
  const detail = clockDetailText(presentation);
  const frame = trustedFrameDurationMs();

  els['timeline-progress'].style.width = `${timelinePercent}%`;
  const timeline = els['timeline-scrubber'];
  timeline.max = String(Math.max(1, presentation.fightEndClipMs));
  timeline.step = String(Math.max(1, frame !== null ? frame : presentation.durationMs / 1000));
  timeline.value = String(Math.min(position, presentation.fightEndClipMs));
  timeline.setAttribute('aria-valuetext', presentation.accessibleText);
  timeline.title = `${presentation.accessibleText}. Click or drag to seek.`;
  els['playhead-time'].textContent = presentation.text;
  els['playhead-time'].setAttribute('aria-label', presentation.accessibleText);

  for (const id of CLOCKS) {
    const clock = els[id];
    clock.textContent = presentation.text;
    clock.setAttribute('aria-label', presentation.accessibleText);
    clock.title = detail;
  }
  for (const id of FIGHT_SCRUBBERS) {
    const scrubber = els[id];
    scrubber.min = String(presentation.minimumFightTimeMs);
    scrubber.max = String(presentation.maximumFightTimeMs);
    scrubber.step = String(Math.max(1, presentation.durationMs / 1000));
    scrubber.value = String(presentation.fightTimeMs);
    scrubber.style.setProperty('--played', `${mediaPercent}%`);
    scrubber.setAttribute('aria-valuetext', `${presentation.accessibleText}. ${detail}`);
    scrubber.title = detail;
  }

  const fightTimeMs = presentation.fightTimeMs;
  const closest = closestMomentIndex(fightTimeMs);
  const moments = reviewMoments();
  els['dock-moment-label'].textContent = closest >= 0 ? momentPresentation(moments[closest]).title : 'Reviewing pull';
  for (const element of document.querySelectorAll('[data-moment-index], [data-moment-indexes]')) {
    const own = element.dataset.momentIndexes
      ? element.dataset.momentIndexes.split(',').map(Number)
      : [Number(element.dataset.momentIndex)];
    element.classList.toggle('active', closest >= 0 && own.includes(closest));
  }
  for (const marker of els['timeline-markers'].querySelectorAll('.timeline-marker')) {
    const start = Number(marker.dataset.fightTimeMs);
    const end = Number(marker.dataset.endFightTimeMs);
    const inRange = marker.dataset.range === 'true' ? fightTimeMs >= start && fightTimeMs <= end : false;
    marker.classList.toggle('active', inRange || Math.abs(fightTimeMs - start) <= 500);
  }

  updateReviewTransport(position);
  tell('playhead-moved', { clipPositionMs: position, fightTimeMs });
}

function startFrameLoop(binding) {
  stopFrameLoop();
  const element = video();
  const useFrames = typeof element.requestVideoFrameCallback === 'function';
  const tick = () => {
    frameLoopHandle = null;
    if (!bindingIsCurrent(binding) || element.paused || element.ended) return;
    updatePlayhead();
    schedule();
  };
  const schedule = () => {
    frameLoopHandle = useFrames
      ? { frames: element.requestVideoFrameCallback(tick) }
      : { animation: window.requestAnimationFrame(tick) };
  };
  schedule();
}

function stopFrameLoop() {
  if (!frameLoopHandle) return;
  if (frameLoopHandle.frames !== undefined && typeof video().cancelVideoFrameCallback === 'function') {
    video().cancelVideoFrameCallback(frameLoopHandle.frames);
  }
  if (frameLoopHandle.animation !== undefined) window.cancelAnimationFrame(frameLoopHandle.animation);
  frameLoopHandle = null;
}

// --- playback

export function togglePlayback() {
  if (!shownRecording() || !bindingIsCurrent(activeBinding, 'play')) return;
  const element = video();
  if (element.paused) playQuietly();
  else element.pause();
}

export function pauseAndClearVideo() {
  resetDock();
  abandonBinding();
  const element = video();
  element.pause();
  element.removeAttribute('src');
  element.load();
  setVeil(false);
  clearAlignmentNotice();
  updatePlaybackButton();
  resetReviewTransport();
}
