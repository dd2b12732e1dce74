// The banner over the player: a failed playback with "Try again", a notice
// of its own title (the delete flow), and the alignment notice after a seek
// that landed away from its frame.
import { els } from '../base/page.mjs';

const FAILED_TITLE = 'Replay could not play';

let alignmentNoticeShown = false;

function showBanner(title, text, retry) {
  els['replay-error-title'].textContent = title;
  els['replay-error-text'].textContent = text;
  els['retry-playback'].hidden = !retry;
  els['replay-error'].hidden = false;
}

export function resetBanner() {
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

export function showAlignmentNotice(alignment) {
  alignmentNoticeShown = true;
  showBanner('Replay alignment adjusted', alignmentNoticeText(alignment), false);
}

export function clearAlignmentNotice() {
  if (!alignmentNoticeShown) return;
  alignmentNoticeShown = false;
  resetBanner();
}
