// The thumbnail worker that fills the moment cards with frames of the
// video while the main video is idle ("media-idle"; "media-busy" stops
// it): an off-page video element of the same asset server, one frame at a
// time, drawn on a canvas; a bounded cache of the drawn frames and a few
// retries for a frame that failed.
import { assetUrl, canonicalSource, els } from '../base/page.mjs';
import { activeRecordingId, reviewMoments, shownRecording } from '../base/state.mjs';
import { clock } from '../base/clock.mjs';

const Clock = () => globalThis.ReplayMediaClockModel;

export const EAGER_THUMBNAILS = 3;
export const THUMBNAIL_MARGIN_PX = 320;
export const THUMBNAIL_WIDTH_PX = 320;
export const THUMBNAIL_CACHE_LIMIT = 96;
export const THUMBNAIL_WAIT_MS = 4000;
export const THUMBNAIL_RETRY_MS = 1200;
export const THUMBNAIL_MAX_RETRIES = 2;

const isMainVideoPaused = () => clock.isPaused();

export let thumbnailGeneration = 0;
let thumbnailQueue = [];
const queuedThumbnailIndexes = new Set();
let thumbnailWorker = null;
let thumbnailAbort = null;
let thumbnailObserver = null;
const thumbnailCache = new Map();
const thumbnailRetryCounts = new Map();

export function advanceThumbnailGeneration() {
  thumbnailGeneration += 1;
  return thumbnailGeneration;
}

function remember(map, key, value) {
  map.delete(key);
  map.set(key, value);
  while (map.size > THUMBNAIL_CACHE_LIMIT) map.delete(map.keys().next().value);
}

export function thumbnailCacheKey(recordingId, manifest, moment) {
  const segments = manifest && Array.isArray(manifest.segments) ? manifest.segments : [];
  const media = segments.map((s) => `${s.filePath}|${s.sha256 ? s.sha256 : s.byteLength}`).join(';');
  return `${recordingId}|${media}|${moment.fightTimeMs}|${moment.eventType}`;
}

function thumbsOf(index) {
  return Array.from(els.moments.querySelectorAll('.moment-thumb')).filter((t) => Number(t.dataset.thumbIndex) === index);
}

function setThumbState(index, state, label) {
  for (const thumb of thumbsOf(index)) {
    if (thumb.dataset.thumbState === 'ready') continue;
    thumb.dataset.thumbState = state;
    thumb.querySelector('.thumb-label').textContent = label;
  }
}

function attachThumbnail(index, url) {
  for (const thumb of thumbsOf(index)) {
    thumb.dataset.thumbState = 'ready';
    thumb.querySelector('.thumb-label').textContent = '';
    let image = thumb.querySelector('img');
    if (!image) {
      image = document.createElement('img');
      image.alt = '';
      thumb.prepend(image);
    }
    image.src = url;
  }
}

export function abortThumbnailWorker() {
  if (thumbnailAbort) thumbnailAbort.abort();
}

// Stops the worker and forgets the plan (the video is cleared or replaced).
export function resetThumbnails() {
  advanceThumbnailGeneration();
  abortThumbnailWorker();
  if (thumbnailObserver) thumbnailObserver.disconnect();
  thumbnailObserver = null;
  thumbnailQueue = [];
  queuedThumbnailIndexes.clear();
}

export function generateMomentThumbnails(generation) {
  abortThumbnailWorker();
  if (thumbnailObserver) thumbnailObserver.disconnect();
  thumbnailObserver = null;
  thumbnailQueue = [];
  queuedThumbnailIndexes.clear();
  const recording = shownRecording();
  if (!recording || reviewMoments().length === 0) return;
  const pageOrder = Array.from(els.moments.querySelectorAll('.moment-thumb')).map((t) => Number(t.dataset.thumbIndex));
  const plan = Clock().thumbnailPlan(pageOrder, EAGER_THUMBNAILS);
  const paused = isMainVideoPaused();
  plan.eager.forEach((index) => setThumbState(index, paused ? 'waiting' : 'deferred', paused ? 'Frame queued' : 'Loads when paused'));
  plan.lazy.forEach((index) => setThumbState(index, paused ? 'waiting' : 'deferred', paused ? 'Loads when visible' : 'Loads when paused'));
  for (const index of plan.eager) enqueueMomentThumbnail(index, generation, recording);
  if (plan.lazy.length === 0) return;
  if (typeof IntersectionObserver !== 'function') {
    for (const index of plan.lazy.slice(0, EAGER_THUMBNAILS)) enqueueMomentThumbnail(index, generation, recording);
    return;
  }
  const lazy = new Set(plan.lazy);
  const observer = new IntersectionObserver(
    (entries) => {
      for (const entry of entries) {
        if (!entry.isIntersecting) continue;
        observer.unobserve(entry.target);
        enqueueMomentThumbnail(Number(entry.target.dataset.thumbIndex), generation, recording);
      }
    },
    { root: null, rootMargin: `${THUMBNAIL_MARGIN_PX}px 0px ${THUMBNAIL_MARGIN_PX}px 0px` },
  );
  thumbnailObserver = observer;
  const firstThumbs = new Map();
  for (const thumb of els.moments.querySelectorAll('.moment-thumb')) {
    const index = Number(thumb.dataset.thumbIndex);
    if (lazy.has(index) && !firstThumbs.has(index)) firstThumbs.set(index, thumb);
  }
  for (const thumb of firstThumbs.values()) observer.observe(thumb);
}

export function enqueueMomentThumbnail(index, generation, recording) {
  if (generation !== thumbnailGeneration || recording !== shownRecording() || queuedThumbnailIndexes.has(index)) return;
  const moment = reviewMoments()[index];
  if (!moment) return;
  const cached = thumbnailCache.get(thumbnailCacheKey(activeRecordingId(), recording.manifest, moment));
  if (cached) {
    attachThumbnail(index, cached);
    return;
  }
  thumbnailQueue.push(index);
  queuedThumbnailIndexes.add(index);
  if (isMainVideoPaused()) setThumbState(index, 'loading', 'Loading frame');
  else setThumbState(index, 'deferred', 'Loads when paused');
  startThumbnailWorker(generation, recording);
}

export function startThumbnailWorker(generation = thumbnailGeneration, recording = shownRecording()) {
  if (thumbnailWorker || thumbnailQueue.length === 0 || clock.isSeekPending()) return;
  if (!isMainVideoPaused()) {
    for (const index of thumbnailQueue) setThumbState(index, 'deferred', 'Loads when paused');
    return;
  }
  for (const index of thumbnailQueue) setThumbState(index, 'loading', 'Loading frame');
  const abort = new AbortController();
  thumbnailAbort = abort;
  thumbnailWorker = processThumbnailQueue(generation, recording, abort.signal).finally(() => {
    thumbnailWorker = null;
    if (thumbnailAbort === abort) thumbnailAbort = null;
    if (thumbnailQueue.length > 0 && isMainVideoPaused() && shownRecording()) startThumbnailWorker(thumbnailGeneration, shownRecording());
  });
}

function putBack(index) {
  if (queuedThumbnailIndexes.has(index)) return;
  thumbnailQueue.unshift(index);
  queuedThumbnailIndexes.add(index);
  if (isMainVideoPaused()) setThumbState(index, 'waiting', 'Frame queued');
  else setThumbState(index, 'deferred', 'Loads when paused');
}

async function processThumbnailQueue(generation, recording, signal) {
  const Model = Clock();
  const manifest = recording.manifest;
  const recordingId = manifest.recordingId;
  const element = document.createElement('video');
  element.muted = true;
  element.preload = 'auto';
  element.crossOrigin = 'anonymous';
  element.playsInline = true;
  const changed = () => generation !== thumbnailGeneration || recording !== shownRecording();
  try {
    while (thumbnailQueue.length > 0 && isMainVideoPaused()) {
      if (signal.aborted || changed()) return;
      const index = thumbnailQueue.shift();
      queuedThumbnailIndexes.delete(index);
      const moment = reviewMoments()[index];
      if (!moment) continue;
      setThumbState(index, 'loading', 'Loading frame');
      const key = thumbnailCacheKey(recordingId, manifest, moment);
      const cached = thumbnailCache.get(key);
      if (cached) {
        attachThumbnail(index, cached);
        continue;
      }
      const location = Model.mediaLocationForFightTime(manifest, moment.fightTimeMs);
      if (!location) {
        setThumbState(index, 'missing', 'No captured frame');
        continue;
      }
      const segment = manifest.segments[location.segmentIndex];
      try {
        const url = assetUrl(segment.filePath);
        if (canonicalSource(element.getAttribute('src')) !== canonicalSource(url) || element.error || element.readyState < 1) {
          await Model.waitForMediaAction(element, 'loadedmetadata', () => {
            element.src = url;
            element.load();
          }, { timeoutMs: THUMBNAIL_WAIT_MS, signal });
          if (!isMainVideoPaused()) {
            putBack(index);
            return;
          }
        }
        let seconds = (segment.clipStartInFileMs + manifest.fightStartOffsetMs + moment.fightTimeMs - segment.clipOffsetMs) / 1000;
        seconds = Math.max(0, seconds);
        if (Number.isFinite(element.duration)) seconds = Math.min(seconds, element.duration);
        if (Math.abs(element.currentTime - seconds) > 0.001) {
          await Model.waitForMediaAction(element, 'seeked', () => {
            element.currentTime = seconds;
          }, { timeoutMs: THUMBNAIL_WAIT_MS, signal });
        } else if (element.readyState < 2) {
          await Model.waitForMediaAction(element, 'loadeddata', () => {}, { timeoutMs: THUMBNAIL_WAIT_MS, signal });
        }
        if (!isMainVideoPaused()) {
          putBack(index);
          return;
        }
        if (signal.aborted) {
          putBack(index);
          return;
        }
        if (changed()) return;
        const media = manifest.media || {};
        const sourceWidth = element.videoWidth || media.width || 16;
        const sourceHeight = element.videoHeight || media.height || 9;
        const canvas = document.createElement('canvas');
        canvas.width = THUMBNAIL_WIDTH_PX;
        canvas.height = Math.max(1, Math.round((THUMBNAIL_WIDTH_PX * sourceHeight) / sourceWidth));
        const context = canvas.getContext('2d');
        context.fillStyle = '#020304';
        context.fillRect(0, 0, canvas.width, canvas.height);
        context.drawImage(element, 0, 0, canvas.width, canvas.height);
        const dataUrl = canvas.toDataURL('image/jpeg', 0.76);
        remember(thumbnailCache, key, dataUrl);
        thumbnailRetryCounts.delete(key);
        attachThumbnail(index, dataUrl);
      } catch (error) {
        if (signal.aborted || (error && error.name === 'AbortError')) {
          putBack(index);
          return;
        }
        if (changed()) return;
        const failures = (thumbnailRetryCounts.get(key) || 0) + 1;
        remember(thumbnailRetryCounts, key, failures);
        console.warn('A moment thumbnail could not be drawn:', error);
        if (failures <= THUMBNAIL_MAX_RETRIES) {
          setThumbState(index, 'waiting', 'Retrying frame');
          setTimeout(() => enqueueMomentThumbnail(index, generation, recording), failures * THUMBNAIL_RETRY_MS);
        } else {
          setThumbState(index, 'unavailable', 'Frame unavailable');
        }
      }
    }
  } finally {
    element.removeAttribute('src');
    element.load();
  }
}
