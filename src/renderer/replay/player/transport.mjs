// The review transport under the timeline: previous and next logged
// moment, five-second and frame steps, the moment nearest the playhead in
// words, and the playback speed.
import { els } from '../base/page.mjs';
import { activeManifest, reviewMoments, shownRecording } from '../base/state.mjs';
import { formatDuration } from '../base/format.mjs';
import { momentPresentation } from '../base/moments.mjs';
import { clampClipPosition, currentClipPositionMs, trustedFrameDurationMs, video } from './video.mjs';

const Clock = () => globalThis.ReplayMediaClockModel;
const Tactical = () => globalThis.TacticalReplayModel;

export const PLAYBACK_RATES = [0.5, 0.75, 1, 1.25, 1.5, 2];
export const CLOSEST_MOMENT_WINDOW_MS = 1600;
const TRANSPORT_BUTTONS = ['previous-moment', 'back-five', 'frame-back', 'frame-forward', 'forward-five', 'next-moment'];

let selectedPlaybackRate = 1;
const transportTexts = new Map();

// The shown moment nearest a fight time (within 1.6 s), or -1.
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
  const state = shownRecording() ? Clock().fightClockAtClipPosition(manifest, clampClipPosition(clipPositionMs)) : null;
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

// --- speed

export function applyPlaybackRate() {
  video().playbackRate = selectedPlaybackRate;
}

export function setPlaybackRate(value) {
  const rate = Number(value);
  if (PLAYBACK_RATES.includes(rate)) {
    selectedPlaybackRate = rate;
    applyPlaybackRate();
  }
  els['playback-speed'].value = String(selectedPlaybackRate);
}
