// The player's own state and the reading of the one video element: the
// media clock controller (ReplayMediaClockModel), the active segment of the
// shown recording, and where the video stands on the clip.
import { els } from '../base/page.mjs';
import { activeManifest, shownRecording } from '../base/state.mjs';

const Clock = () => globalThis.ReplayMediaClockModel;

export let mediaClock = null;
export let activeSegmentIndex = 0;

export function createMediaClock() {
  mediaClock = Clock().createController();
  return mediaClock;
}

export function selectSegment(index) {
  activeSegmentIndex = index;
}

export const video = () => els.video;
export const clamp = (value, low, high) => Math.min(high, Math.max(low, value));
export const now = () => (window.performance && typeof performance.now === 'function' ? performance.now() : Date.now());

export function segments() {
  const manifest = activeManifest();
  return manifest && Array.isArray(manifest.segments) ? manifest.segments : [];
}

export function activeSegment() {
  return shownRecording() ? segments()[activeSegmentIndex] || null : null;
}

export function isMainVideoPaused() {
  const element = video();
  return !element || element.paused || element.ended;
}

export function isPlaying() {
  const element = video();
  return !element.paused && !element.ended;
}

export function isSeekPending() {
  return Boolean(mediaClock && mediaClock.snapshot().pending);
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

export function clampClipPosition(value) {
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
