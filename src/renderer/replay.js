// The replay page (window "replay"): imports its parts and starts them. The
// view models (CaptureReadinessModel, ReplayMediaClockModel,
// ReplayTimelineModel, TacticalReplayModel, CoachLoopModel) are plain scripts
// loaded before this module.
import {
  els,
  buildElements,
  bridge,
  initLibraryCollapse,
  setLibraryCollapsed,
  libraryCollapsed,
  refreshStatus,
  openSettings,
  loadLibrary,
  enqueuePendingReplayOpen,
  toggleRecordingPinned,
  activeRecording,
  activeSummary,
  activeRecordingId,
  enableRadioArrowKeys,
  PENDING_TARGET_EVENT,
  FALLBACK_DELAY_MS,
  STATUS_INTERVAL_MS,
  LIBRARY_INTERVAL_MS,
} from './replay/shell.mjs';
import { createMediaClock, observeVideoSlot, resetReviewTransport, wirePlayer } from './replay/player.mjs';
import { wireCleanup } from './replay/cleanup.mjs';
import { readTacticalPreferences, wireTacticalMap } from './replay/tactical-map.mjs';
import { syncExactCoachLaunchAvailability } from './replay/exact-coach-sheet.mjs';
import { loadCoachFocus } from './replay/focus-panel.mjs';

const delay = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function wireShell() {
  els.settings.addEventListener('click', openSettings);
  els['capture-action'].addEventListener('click', openSettings);
  els.refresh.addEventListener('click', () => {
    refreshStatus();
    loadLibrary();
  });
  els['library-collapse'].addEventListener('click', () => setLibraryCollapsed(!libraryCollapsed));
  els['favorite-active'].addEventListener('click', () => {
    if (!activeRecording) return;
    const pinned = typeof activeRecording.pinned === 'boolean' ? activeRecording.pinned : Boolean(activeSummary && activeSummary.pinned);
    toggleRecordingPinned(activeRecordingId(), !pinned, { restoreFocus: 'active' });
  });
  enableRadioArrowKeys(els['surface-layout'], '[data-surface-view]');
}

// Takes a pending target; when none was handled, waits once so that the
// newest pull never shows in place of one the native side is still
// resolving, then tries again with the library as the fallback.
async function openRequestedPull() {
  try {
    const listening = bridge().listen(PENDING_TARGET_EVENT, () => {
      enqueuePendingReplayOpen();
    });
    if (listening && typeof listening.catch === 'function') listening.catch((error) => console.warn('No replay target events:', error));
  } catch (error) {
    console.warn('No replay target events:', error);
  }
  await loadLibrary({ autoSelect: false, selectInitial: false });
  const first = await enqueuePendingReplayOpen();
  if (first.handled) return;
  await delay(FALLBACK_DELAY_MS);
  await enqueuePendingReplayOpen({ fallbackToLibrary: true });
}

function start() {
  buildElements();
  createMediaClock();
  wireShell();
  wirePlayer();
  wireCleanup();
  wireTacticalMap();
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

start();
