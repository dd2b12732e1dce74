// The replay player: starts the media, the transport, the dock and the
// keyboard, fills the face of its clock in the base, and follows the shown
// recording: "recording-selected" opens it at its moment, "recording-cleared"
// stops and clears the video, "layout-changed" places the dock again.
import { els, nextFrame } from '../base/page.mjs';
import { activeManifest, reviewMoments, shownRecording } from '../base/state.mjs';
import { hear } from '../base/events.mjs';
import { fillClock } from '../base/clock.mjs';
import {
  activeSegmentIndex,
  createMediaClock,
  currentClipPositionMs,
  isMainVideoPaused,
  isPlaying,
  isSeekPending,
  mediaClock,
  selectSegment,
  video,
} from './video.mjs';
import { resetReviewTransport, setPlaybackRate, updateReviewTransport } from './transport.mjs';
import { ensureReviewPlaybackVisible, observeVideoSlot, updateReviewDock, wireDock } from './dock.mjs';
import {
  loadActiveSegment,
  pauseAndClearVideo,
  seekRelative,
  seekToClipPosition,
  seekToFightTime,
  stepFrame,
  togglePlayback,
  updatePlayhead,
} from './media.mjs';
import { showPlaybackFailure, showReplayNotice } from './banner.mjs';

export { observeVideoSlot, resetReviewTransport, showPlaybackFailure, showReplayNotice };

const FIGHT_SCRUBBERS = ['player-scrubber', 'map-player-scrubber', 'dock-scrubber'];

// --- the keyboard

const EDITABLE = 'button, input, select, textarea, summary, [contenteditable]:not([contenteditable="false"])';

function onDocumentKey(event) {
  if (!shownRecording() || els['share-dialog'].open || els['delete-dialog'].open) return;
  const target = event.target instanceof Element ? event.target : null;
  if (target && (target.closest('#exact-coach-sheet') || target.closest(EDITABLE) || target.isContentEditable)) return;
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

// --- the shown recording

// Opens a selected recording at its moment (an exact one, else the first
// captured frame).
function openRecording({ fightTimeMs, located }) {
  selectSegment(0);
  nextFrame(observeVideoSlot);
  els['replay-error'].hidden = true;
  updateReviewTransport(0);
  if (located) seekToFightTime(fightTimeMs, false);
  else loadActiveSegment({ segmentIndex: 0 });
}

function playheadClipPositionMs() {
  if (!activeManifest() || !mediaClock) return null;
  const pending = mediaClock.snapshot().pending;
  return pending ? pending.clipPositionMs : currentClipPositionMs();
}

// --- start (once)

export function startPlayer() {
  createMediaClock();
  fillClock({
    seekToFightTime,
    playheadClipPositionMs,
    isPaused: isMainVideoPaused,
    isSeekPending,
    redraw: updatePlayhead,
    revealPlayback: ensureReviewPlaybackVisible,
  });
  hear('recording-cleared', () => pauseAndClearVideo());
  hear('recording-selected', openRecording);
  hear('layout-changed', () => updateReviewDock());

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

  wireDock();
  document.addEventListener('keydown', onDocumentKey);
}
