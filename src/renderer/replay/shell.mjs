// The replay page's composition: the one module that imports the parts of
// the page. It builds the element table, starts every part in a fixed order
// (the order in which they hear the page's events: the library and the
// status bar, then the timeline, the player, the tactical map, the coach
// rail, the question sheet, Tonight's focus and the share dialog), hands
// each part the few operations of another that it asks for, and then opens
// the page: the stored preferences, the status, the focus, the hand-over of
// a requested pull and the two timers.
//
// The parts import only the base (`base/`) and their own modules; they
// reach each other through the page's events (`base/events.mjs`), the face
// of the player's clock (`base/clock.mjs`) and what is handed in here.
import { buildElements, els, listenNative } from './base/page.mjs';
import { refreshStatus, startCaptureStatus, STATUS_INTERVAL_MS } from './capture-status/capture-status.mjs';
import {
  enqueuePendingReplayOpen,
  FALLBACK_DELAY_MS,
  LIBRARY_INTERVAL_MS,
  loadLibrary,
  PENDING_TARGET_EVENT,
  selectRecording,
  startLibrary,
} from './library/library.mjs';
import { initLibraryCollapse } from './library/rail.mjs';
import { startCleanup } from './library/cleanup.mjs';
import { startTimeline } from './timeline/timeline.mjs';
import { observeVideoSlot, resetReviewTransport, showPlaybackFailure, showReplayNotice, startPlayer } from './player/player.mjs';
import { readTacticalPreferences, startTacticalMap } from './tactical/tactical-map.mjs';
import { startCoachRail } from './coach-rail/coach-rail.mjs';
import { startExactCoachSheet, syncExactCoachLaunchAvailability } from './exact-coach/exact-coach-sheet.mjs';
import { loadCoachFocus, setCoachFocus, showFocusNotice, startFocusPanel } from './focus/focus-panel.mjs';
import { createCarryFocusButton } from './focus/carry-buttons.mjs';
import { createShareProofButton, startShareDialog } from './share/share-dialog.mjs';

const delay = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Takes a pending target; when none was handled, waits once so that the
// newest pull never shows in place of one the native side is still
// resolving, then tries again with the library as the fallback.
async function openRequestedPull() {
  listenNative(PENDING_TARGET_EVENT, () => {
    enqueuePendingReplayOpen();
  }, 'replay target events');
  await loadLibrary({ autoSelect: false, selectInitial: false });
  const first = await enqueuePendingReplayOpen();
  if (first.handled) return;
  await delay(FALLBACK_DELAY_MS);
  await enqueuePendingReplayOpen({ fallbackToLibrary: true });
}

function startParts() {
  startCaptureStatus();
  startLibrary();
  startCleanup({
    focusNotice: showFocusNotice,
    playbackFailure: showPlaybackFailure,
    replayNotice: showReplayNotice,
  });
  startTimeline();
  startPlayer();
  startTacticalMap();
  startCoachRail({
    carryFocusButton: createCarryFocusButton,
    shareButton: createShareProofButton,
    focusNotice: showFocusNotice,
    selectRecording,
  });
  startExactCoachSheet({ setCoachFocus });
  startFocusPanel({ selectRecording });
  startShareDialog();
}

export function start() {
  buildElements();
  startParts();
  els.refresh.addEventListener('click', () => {
    refreshStatus();
    loadLibrary();
  });
  initLibraryCollapse();
  readTacticalPreferences();
  observeVideoSlot();
  resetReviewTransport();
  syncExactCoachLaunchAvailability(null);
  refreshStatus();
  loadCoachFocus(null);
  openRequestedPull().catch((error) => console.error('The replay page could not open a pull:', error));
  setInterval(refreshStatus, STATUS_INTERVAL_MS);
  setInterval(() => loadLibrary(), LIBRARY_INTERVAL_MS);
}
