// The replay player: one video element bound to one segment file at a time,
// told on the fight clock. Pending seeks and their settlement, the playhead
// that every surface shares, the review transport, playback speed, the
// floating review dock, fullscreen and the keyboard map.
//
// Every media answer (events, timers, play results) carries the binding it
// belongs to and changes nothing once another source replaced it.
import {
  els,
  bridge,
  activeRecording,
  activeManifest,
  activeRecordingId,
  isPlayerVisible,
  formatDuration,
  nextFrame,
} from './shell.mjs';
import {
  reviewMoments,
  momentPresentation,
  startThumbnailWorker,
  abortThumbnailWorker,
  resetThumbnails,
} from './timeline.mjs';
import { resetTacticalCamera, renderTacticalFrame } from './tactical-map.mjs';
import {
  syncExactCoachLaunchAvailability,
  renderExactCoachRetarget,
  applyExactCoachLayout,
  isExactCoachSheetOpen,
  closeExactMomentCoach,
  isInsideExactCoachSheet,
} from './exact-coach-sheet.mjs';
import { clearShareForRecordingChange, isShareDialogOpen } from './share-dialog.mjs';
import { isDeleteDialogOpen } from './cleanup.mjs';

const Clock = () => globalThis.ReplayMediaClockModel;
const CoachLoop = () => globalThis.CoachLoopModel;
const Tactical = () => globalThis.TacticalReplayModel;

export const METADATA_TIMEOUT_MS = 6000;
export const PLAYBACK_RATES = [0.5, 0.75, 1, 1.25, 1.5, 2];
export const CLOSEST_MOMENT_WINDOW_MS = 1600;
export const DOCK_EXPAND_WIDTH_PX = 1120;
const FAILED_TITLE = 'Replay could not play';

export let mediaClock = null;
let activeBinding = null;
let bindingCleanup = null;
let metadataHandler = null;
let settleTimer = null;
let metadataTimer = null;
let alignmentNoticeShown = false;
export let activeSegmentIndex = 0;
let selectedPlaybackRate = 1;
let frameLoopHandle = null;
let slotObserver = null;

let videoSlotAboveViewport = false;
let videoDockExpanded = false;
let videoDockSuppressed = false;
let videoDockForced = false;

const transportTexts = new Map();

export function createMediaClock() {
  mediaClock = Clock().createController();
  return mediaClock;
}

export function selectSegment(index) {
  activeSegmentIndex = index;
}

const video = () => els.video;
const clamp = (value, low, high) => Math.min(high, Math.max(low, value));
const now = () => (window.performance && typeof performance.now === 'function' ? performance.now() : Date.now());

function segments() {
  const manifest = activeManifest();
  return manifest && Array.isArray(manifest.segments) ? manifest.segments : [];
}

function activeSegment() {
  return activeRecording ? segments()[activeSegmentIndex] || null : null;
}

export function isMainVideoPaused() {
  const element = video();
  return !element || element.paused || element.ended;
}

export function isSeekPending() {
  return Boolean(mediaClock && mediaClock.snapshot().pending);
}

// --- identity of a source and a binding

export function canonicalSource(source) {
  if (!source) return '';
  try {
    return new URL(source, document.baseURI).href;
  } catch {
    return String(source);
  }
}

export function assetUrl(filePath) {
  return bridge().convertFileSrc(filePath);
}

function bindingIsCurrent(binding, eventKind) {
  if (!binding || !mediaClock || !mediaClock.bindingMatches(binding)) return false;
  if (activeRecordingId() !== binding.recordingId || activeSegmentIndex !== binding.segmentIndex) return false;
  const element = video();
  if (canonicalSource(element.getAttribute('src')) !== binding.sourceKey) return false;
  if (eventKind === undefined) return true;
  return mediaClock.eventAllowed(binding, eventKind) && canonicalSource(element.currentSrc) === binding.sourceKey;
}

export function trustedFrameDurationMs() {
  const manifest = activeManifest();
  const fps = manifest && manifest.media ? manifest.media.fps : undefined;
  return typeof fps === 'number' && Number.isFinite(fps) && fps > 0 && fps <= 240 ? 1000 / fps : null;
}

export function seekToleranceMs() {
  const frame = trustedFrameDurationMs();
  return frame === null ? 50 : clamp(frame / 2, 8, 50);
}

function clampClipPosition(value) {
  const manifest = activeManifest();
  const duration = manifest && typeof manifest.durationMs === 'number' ? manifest.durationMs : 0;
  const number = typeof value === 'number' && !Number.isNaN(value) ? value : 0;
  return clamp(number, 0, Math.max(0, duration));
}

export function currentClipPositionMs() {
  const segment = activeSegment();
  if (!segment) return 0;
  let fileMs = video().currentTime * 1000;
  if (!Number.isFinite(fileMs)) fileMs = segment.clipStartInFileMs;
  const within = clamp(fileMs - segment.clipStartInFileMs, 0, segment.durationMs);
  return clampClipPosition(within + segment.clipOffsetMs);
}

// --- the error banner and the alignment notice

function showBanner(title, text, retry) {
  els['replay-error-title'].textContent = title;
  els['replay-error-text'].textContent = text;
  els['retry-playback'].hidden = !retry;
  els['replay-error'].hidden = false;
}

function resetBanner() {
  els['replay-error'].hidden = true;
  els['replay-error-title'].textContent = FAILED_TITLE;
  els['retry-playback'].hidden = false;
}

export function showPlaybackFailure(text) {
  alignmentNoticeShown = false;
  showBanner(FAILED_TITLE, text, true);
}

// A banner with its own title and no "Try again" (used by the delete flow).
export function showReplayNotice(title, text) {
  alignmentNoticeShown = false;
  showBanner(title, text, false);
}

export function alignmentNoticeText(alignment) {
  const distance = Math.max(0.01, Math.abs(alignment.requestedClipPositionMs - alignment.actualClipPositionMs) / 1000);
  return `The video landed ${distance.toFixed(2)}s from the requested frame. Events now follow the frame that actually played.`;
}

function showAlignmentNotice(alignment) {
  alignmentNoticeShown = true;
  showBanner('Replay alignment adjusted', alignmentNoticeText(alignment), false);
}

function clearAlignmentNotice() {
  if (!alignmentNoticeShown) return;
  alignmentNoticeShown = false;
  resetBanner();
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

function applyPlaybackRate() {
  video().playbackRate = selectedPlaybackRate;
}

function playQuietly() {
  const result = video().play();
  if (result && typeof result.catch === 'function') result.catch(() => {});
}

export function loadActiveSegment({ segmentIndex = activeSegmentIndex, fileSeconds = null, autoplay = false } = {}) {
  const manifest = activeManifest();
  const segment = activeRecording ? segments()[segmentIndex] : null;
  if (!segment) return;
  abortThumbnailWorker();
  abandonBinding();

  activeSegmentIndex = segmentIndex;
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
      abortThumbnailWorker();
      updatePlaybackButton();
      startFrameLoop(binding);
    },
    pause: () => {
      if (!bindingIsCurrent(binding, 'pause') || !element.paused) return;
      updatePlaybackButton();
      stopFrameLoop();
      updatePlayhead();
      startThumbnailWorker();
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
    if (video().paused) startThumbnailWorker();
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
      if (video().paused) startThumbnailWorker();
    } else if (result.kind === 'settled') {
      updatePlayhead();
      if (video().paused) startThumbnailWorker();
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
  resetTacticalCamera();
  abortThumbnailWorker();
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

function isPlaying() {
  const element = video();
  return !element.paused && !element.ended;
}

export function seekRelative(deltaMs) {
  if (!activeRecording) return;
  seekToClipPosition(mediaClock.commandTarget(currentClipPositionMs(), deltaMs), isPlaying());
}

export function stepFrame(direction) {
  const frame = trustedFrameDurationMs();
  if (!activeRecording || frame === null) return;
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
  renderTacticalFrame(fightTimeMs);
  syncExactCoachLaunchAvailability(fightTimeMs);
  renderExactCoachRetarget();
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

// --- moments and the review transport

export function closestMomentIndex(fightTimeMs) {
  const moments = reviewMoments();
  let best = -1;
  let bestDistance = CLOSEST_MOMENT_WINDOW_MS;
  moments.forEach((moment, index) => {
    const distance = Tactical().momentDistanceMs(moment, fightTimeMs);
    if (distance < bestDistance) {
      best = index;
      bestDistance = distance;
    }
  });
  return best;
}

function setTextIfChanged(element, text) {
  if (transportTexts.get(element) === text) return;
  transportTexts.set(element, text);
  element.textContent = text;
}

function setMomentButton(button, direction, index, moment) {
  const word = direction < 0 ? 'Previous' : 'Next';
  if (!moment) {
    button.disabled = true;
    delete button.dataset.momentTarget;
    const label = `No ${word.toLowerCase()} logged moment`;
    button.setAttribute('aria-label', label);
    button.title = label;
    return;
  }
  button.disabled = false;
  button.dataset.momentTarget = String(index);
  const label = `${word} logged moment: ${momentPresentation(moment).title}, ${formatDuration(moment.fightTimeMs, true)}`;
  button.setAttribute('aria-label', label);
  button.title = label;
}

const TRANSPORT_BUTTONS = ['previous-moment', 'back-five', 'frame-back', 'frame-forward', 'forward-five', 'next-moment'];

export function resetReviewTransport() {
  for (const id of TRANSPORT_BUTTONS) {
    els[id].disabled = true;
    delete els[id].dataset.momentTarget;
  }
  setTextIfChanged(els['transport-moment-label'], 'No replay selected');
  setTextIfChanged(els['transport-moment-position'], 'Choose a saved pull to review it');
  els['playback-speed'].disabled = true;
}

export function updateReviewTransport(clipPositionMs = currentClipPositionMs()) {
  const manifest = activeManifest();
  const state = activeRecording ? Clock().fightClockAtClipPosition(manifest, clampClipPosition(clipPositionMs)) : null;
  if (!state) {
    resetReviewTransport();
    return;
  }
  const position = state.clipPositionMs;
  const fightTimeMs = state.fightTimeMs;
  const frame = trustedFrameDurationMs();
  const tolerance = Math.max(50, frame !== null ? frame : 0);
  const moments = reviewMoments();
  let previous = -1;
  let next = -1;
  moments.forEach((moment, index) => {
    if (moment.fightTimeMs < fightTimeMs - tolerance) previous = index;
    if (next === -1 && moment.fightTimeMs > fightTimeMs + tolerance) next = index;
  });
  setMomentButton(els['previous-moment'], -1, previous, moments[previous]);
  setMomentButton(els['next-moment'], 1, next, moments[next]);
  const atStart = position <= 0.5;
  const atEnd = position >= state.durationMs - 0.5;
  els['back-five'].disabled = atStart;
  els['frame-back'].disabled = atStart || frame === null;
  els['forward-five'].disabled = atEnd;
  els['frame-forward'].disabled = atEnd || frame === null;
  const speed = els['playback-speed'];
  speed.disabled = false;
  speed.value = String(selectedPlaybackRate);

  const closest = closestMomentIndex(fightTimeMs);
  let label;
  let detail;
  if (closest >= 0) {
    const moment = moments[closest];
    const presentation = momentPresentation(moment);
    label = presentation.title;
    detail = `${presentation.kind} \u00b7 Moment ${closest + 1} of ${moments.length} \u00b7 ${formatDuration(moment.fightTimeMs, true)}`;
  } else if (moments.length > 0) {
    label = 'Between logged moments';
    detail = `${moments.length} review ${moments.length === 1 ? 'moment' : 'moments'} available`;
  } else {
    label = 'No logged moments';
    detail = 'Time and frame controls remain available';
  }
  setTextIfChanged(els['transport-moment-label'], label);
  setTextIfChanged(els['transport-moment-position'], detail);
}

// --- playback

export function togglePlayback() {
  if (!activeRecording || !bindingIsCurrent(activeBinding, 'play')) return;
  const element = video();
  if (element.paused) playQuietly();
  else element.pause();
}

export function updatePlaybackButton() {
  const playing = isPlaying();
  for (const id of ['video-frame', 'tactical-playback', 'review-dock']) {
    const element = els[id];
    if (!element) continue;
    element.classList.toggle('playing', playing);
    element.classList.toggle('paused', !playing);
  }
  for (const id of ['play-toggle', 'map-play-toggle', 'dock-play-toggle']) {
    const button = els[id];
    const label = playing ? 'Pause replay' : 'Play replay';
    button.setAttribute('aria-label', label);
    button.title = label;
  }
  updateReviewDock();
}

export function setPlaybackRate(value) {
  const rate = Number(value);
  if (PLAYBACK_RATES.includes(rate)) {
    selectedPlaybackRate = rate;
    applyPlaybackRate();
  }
  els['playback-speed'].value = String(selectedPlaybackRate);
}

export function pauseAndClearVideo() {
  clearShareForRecordingChange();
  videoSlotAboveViewport = false;
  videoDockExpanded = false;
  videoDockSuppressed = false;
  videoDockForced = false;
  updateReviewDock();
  abandonBinding();
  resetThumbnails();
  const element = video();
  element.pause();
  element.removeAttribute('src');
  element.load();
  setVeil(false);
  clearAlignmentNotice();
  updatePlaybackButton();
  resetReviewTransport();
}

// --- the review dock

// In the map layout the video is out of sight, so the dock is its way back.
function mapLayoutShown() {
  return els['replay-surfaces'].dataset.view === 'map';
}

function dockAvailable() {
  return (
    Boolean(activeRecording) &&
    isPlayerVisible() &&
    (videoSlotAboveViewport || videoDockForced || mapLayoutShown()) &&
    !document.fullscreenElement
  );
}

export function isVideoSlotVisibleInStage() {
  const slot = els['video-slot'].getBoundingClientRect();
  const stage = els.stage.getBoundingClientRect();
  if (slot.width <= 0 || slot.height <= 0 || stage.width <= 0 || stage.height <= 0) return false;
  const inside = Math.min(slot.bottom, stage.bottom) - Math.max(slot.top, stage.top);
  return inside >= Math.min(80, slot.height * 0.2);
}

const wide = () => window.innerWidth > DOCK_EXPAND_WIDTH_PX;

export function updateReviewDock() {
  const available = dockAvailable();
  const active = available && !videoDockSuppressed;
  const expanded = active && videoDockExpanded;
  const player = els.player;
  player.classList.toggle('docked', active);
  player.classList.toggle('dock-expanded', expanded);
  player.classList.toggle('dock-forced', active && videoDockForced);
  els['review-dock'].hidden = !(active && !expanded);
  els['review-dock'].classList.toggle('playing', active && isPlaying());
  applyExactCoachLayout();
}

export function observeVideoSlot() {
  if (slotObserver) slotObserver.disconnect();
  slotObserver = null;
  if (typeof IntersectionObserver !== 'function') return;
  slotObserver = new IntersectionObserver(
    (entries) => {
      const entry = entries[entries.length - 1];
      if (!entry || !entry.rootBounds) return;
      videoSlotAboveViewport = entry.boundingClientRect.bottom <= entry.rootBounds.top + 18;
      if (videoDockForced && isVideoSlotVisibleInStage()) {
        videoDockForced = false;
        videoDockSuppressed = false;
        videoDockExpanded = false;
      } else if (!videoDockForced) {
        if (!videoSlotAboveViewport) {
          videoDockSuppressed = false;
          videoDockExpanded = false;
        } else if (!videoDockSuppressed) {
          videoDockExpanded = wide();
        }
      }
      updateReviewDock();
    },
    { root: els.stage, threshold: [0, 0.15] },
  );
  slotObserver.observe(els['video-slot']);
}

export function ensureReviewPlaybackVisible({ showVideo = false } = {}) {
  if (!activeRecording || !isPlayerVisible() || document.fullscreenElement) return;
  const mode = CoachLoop().exactOpenRevealMode(isVideoSlotVisibleInStage(), dockAvailable());
  if (mode === 'inline') {
    videoDockForced = false;
    videoDockExpanded = false;
    updateReviewDock();
    return;
  }
  if (mode === 'forced-dock') videoDockForced = true;
  videoDockSuppressed = false;
  if (showVideo) videoDockExpanded = true;
  updateReviewDock();
}

function backToFullReplay() {
  videoDockForced = false;
  videoDockSuppressed = false;
  videoDockExpanded = false;
  els['video-slot'].scrollIntoView({ behavior: 'smooth', block: 'center' });
  setTimeout(updateReviewDock, 350);
}

function hideDock() {
  video().pause();
  videoDockSuppressed = true;
  videoDockExpanded = false;
  videoDockForced = false;
  updateReviewDock();
}

// --- fullscreen

function updateFullscreenButton() {
  const button = els['fullscreen-toggle'];
  const inFullscreen = Boolean(document.fullscreenElement);
  button.textContent = inFullscreen ? 'Exit fullscreen' : 'Enter fullscreen';
  button.setAttribute('aria-label', inFullscreen ? 'Exit fullscreen' : 'Enter fullscreen');
  button.title = inFullscreen ? 'Exit fullscreen' : 'Fullscreen';
  updateReviewDock();
}

function toggleFullscreen() {
  const done = document.fullscreenElement ? document.exitFullscreen() : els['video-frame'].requestFullscreen();
  if (done && typeof done.catch === 'function') done.catch(() => {});
}

// --- the keyboard

const EDITABLE = 'button, input, select, textarea, summary, [contenteditable]:not([contenteditable="false"])';

function onDocumentKey(event) {
  if (event.key === 'Escape' && isExactCoachSheetOpen()) {
    closeExactMomentCoach();
    return;
  }
  if (!activeRecording || isShareDialogOpen() || isDeleteDialogOpen()) return;
  const target = event.target instanceof Element ? event.target : null;
  if (target && (isInsideExactCoachSheet(target) || target.closest(EDITABLE) || target.isContentEditable)) return;
  if (target === video() && (event.key === ' ' || event.key === 'Enter')) return;
  let handled = true;
  if (event.key === ' ') togglePlayback();
  else if (event.key === 'ArrowLeft' && event.shiftKey) {
    if (!els['previous-moment'].disabled) els['previous-moment'].click();
  } else if (event.key === 'ArrowRight' && event.shiftKey) {
    if (!els['next-moment'].disabled) els['next-moment'].click();
  } else if (event.key === 'ArrowLeft') seekRelative(-5000);
  else if (event.key === 'ArrowRight') seekRelative(5000);
  else if (event.key === ',') stepFrame(-1);
  else if (event.key === '.') stepFrame(1);
  else handled = false;
  if (handled) event.preventDefault();
}

// --- wiring (once, at start-up)

export function wirePlayer() {
  const element = video();
  element.addEventListener('click', togglePlayback);
  element.addEventListener('keydown', (event) => {
    if (event.key !== ' ' && event.key !== 'Enter') return;
    event.preventDefault();
    togglePlayback();
  });
  for (const id of ['play-toggle', 'map-play-toggle', 'dock-play-toggle']) els[id].addEventListener('click', togglePlayback);

  const seekFight = (scrubber) => () => {
    seekToFightTime(Number(scrubber.value), !video().paused);
  };
  for (const id of FIGHT_SCRUBBERS) els[id].addEventListener('input', seekFight(els[id]));
  els['timeline-scrubber'].addEventListener('input', () => {
    seekToClipPosition(Number(els['timeline-scrubber'].value), !video().paused && !video().ended);
  });
  els['pull-start-tick'].addEventListener('click', () => seekToFightTime(0, true));

  els['back-five'].addEventListener('click', () => seekRelative(-5000));
  els['forward-five'].addEventListener('click', () => seekRelative(5000));
  els['frame-back'].addEventListener('click', () => stepFrame(-1));
  els['frame-forward'].addEventListener('click', () => stepFrame(1));
  for (const id of ['previous-moment', 'next-moment']) {
    els[id].addEventListener('click', () => {
      const button = els[id];
      const moment = reviewMoments()[Number(button.dataset.momentTarget)];
      if (moment) seekToFightTime(moment.fightTimeMs, isPlaying());
    });
  }
  els['playback-speed'].addEventListener('change', () => setPlaybackRate(els['playback-speed'].value));

  els['retry-playback'].addEventListener('click', () => loadActiveSegment({ segmentIndex: activeSegmentIndex }));

  els['dock-show'].addEventListener('click', () => {
    videoDockSuppressed = false;
    videoDockExpanded = true;
    updateReviewDock();
  });
  els['dock-minimize'].addEventListener('click', () => {
    videoDockExpanded = false;
    updateReviewDock();
  });
  for (const id of ['dock-back', 'dock-return']) els[id].addEventListener('click', backToFullReplay);
  for (const id of ['dock-hide', 'dock-dismiss']) els[id].addEventListener('click', hideDock);

  window.matchMedia(`(min-width: ${DOCK_EXPAND_WIDTH_PX + 1}px)`).addEventListener('change', (event) => {
    if (videoSlotAboveViewport && !videoDockSuppressed && !videoDockForced) {
      videoDockExpanded = event.matches;
      updateReviewDock();
    }
  });

  els['fullscreen-toggle'].addEventListener('click', toggleFullscreen);
  document.addEventListener('fullscreenchange', updateFullscreenButton);
  document.addEventListener('keydown', onDocumentKey);
}
