// The library and the recording on show: listing the saved pulls, choosing
// one (its record loaded and checked, then handed to the other parts by the
// "recording-selected" event), leaving it for the empty or unavailable
// view ("recording-cleared"), favourites, and the hand-over that opens
// exactly the one pull the native side asks for.
import { els, invoke } from '../base/page.mjs';
import {
  activeRecordingId,
  advanceFocusNavigation,
  advanceSelectionGeneration,
  clearActiveRecording,
  focusNavigation,
  isPlayableRecording,
  libraryEntries,
  selectionGeneration,
  setComparisonContext,
  setLibraryListing,
  setShownRecording,
  setShownSummary,
  shownRecording,
  shownSummary,
  takeComparisonContext,
} from '../base/state.mjs';
import { tell } from '../base/events.mjs';
import {
  isLibraryCollapsed,
  pinUpdateInFlight,
  renderLibrary,
  setLibraryCollapsed,
  setRailActions,
  showLibraryFailure,
} from './rail.mjs';
import { renderRecordingHeader, showEmptyTexts, showUnavailableTexts, showView, shownRecordingPinned } from './recording-view.mjs';
import { reconcileLibrarySelection } from './selection-mode.mjs';

const CoachLoop = () => globalThis.CoachLoopModel;

export const PENDING_TARGET_EVENT = 'replay-open-target-pending';
export const FALLBACK_DELAY_MS = 1250;
export const LIBRARY_INTERVAL_MS = 10000;

let libraryLoadGeneration = 0;
let initialLibraryLoaded = false;
let replayOpenQueue = Promise.resolve();

// --- listing

export async function loadLibrary({ autoSelect = false, selectInitial = true } = {}) {
  const generation = ++libraryLoadGeneration;
  const listing = invoke('list_recordings');
  const summaryAnswer = invoke('recording_storage_summary').then(
    (value) => value,
    () => null,
  );
  let entries;
  let summary;
  try {
    [entries, summary] = await Promise.all([listing, summaryAnswer]);
  } catch (error) {
    if (generation !== libraryLoadGeneration) return;
    console.error('Could not list the saved recordings:', error);
    showLibraryFailure();
    return;
  }
  if (generation !== libraryLoadGeneration) return;
  if (!Array.isArray(entries)) {
    console.error('The saved recordings answer is not a list.');
    showLibraryFailure();
    return;
  }
  setLibraryListing(
    entries.filter((entry) => entry && typeof entry === 'object' && typeof entry.recordingId === 'string'),
    summary && typeof summary === 'object' && !Array.isArray(summary) ? summary : null,
  );
  const library = libraryEntries();
  reconcileLibrarySelection();

  let activeGone = false;
  const active = shownSummary();
  if (active) {
    const fresh = library.find((entry) => entry.recordingId === active.recordingId);
    if (fresh) {
      setShownSummary(fresh);
      if (shownRecording()) shownRecording().pinned = fresh.pinned === true;
    } else {
      activeGone = true;
    }
  }
  renderLibrary();
  if (shownRecording()) renderRecordingHeader();
  if (activeGone) {
    clearActiveRecording();
    showEmpty('Replay removed', 'Choose another saved pull, or finish a supported pull to create a new replay.');
  }
  if (!shownSummary() && (autoSelect || (selectInitial && !initialLibraryLoaded))) {
    const playable = library.find(isPlayableRecording);
    if (playable) {
      initialLibraryLoaded = true;
      selectRecording(playable.recordingId);
    } else if (library.length > 0) {
      showUnavailable(library[0]);
    }
  }
  initialLibraryLoaded = true;
}

// --- favourites

export async function toggleRecordingPinned(recordingId, pinned, { restoreFocus = null } = {}) {
  if (!recordingId || pinUpdateInFlight.has(recordingId)) return;
  pinUpdateInFlight.add(recordingId);
  renderLibrary();
  if (activeRecordingId() === recordingId) els['favorite-active'].disabled = true;
  try {
    await invoke('set_recording_pinned', { recordingId, pinned: Boolean(pinned) });
    const summary = shownSummary();
    if (summary && summary.recordingId === recordingId) summary.pinned = Boolean(pinned);
    if (activeRecordingId() === recordingId) shownRecording().pinned = Boolean(pinned);
    els['pin-status'].textContent = pinned
      ? 'Replay favorited and protected from automatic cleanup.'
      : 'Replay removed from favorites.';
    loadLibrary();
  } catch (error) {
    console.error('Could not change the favorite:', error);
    els['pin-status'].textContent = 'Favorite could not be changed. Nothing else changed.';
  } finally {
    pinUpdateInFlight.delete(recordingId);
    renderLibrary();
    if (shownRecording()) renderRecordingHeader();
    if (restoreFocus === 'favorite') {
      const button = Array.from(els.recordings.querySelectorAll('.favorite-button')).find((b) => b.dataset.id === recordingId);
      if (button) button.focus();
    } else if (restoreFocus === 'active' && activeRecordingId() === recordingId) {
      els['favorite-active'].focus();
    }
  }
}

// --- views without a recording

// The shown recording goes: every part lets go of it.
function leaveSelection() {
  advanceSelectionGeneration();
  setComparisonContext(null);
  tell('recording-cleared', { reason: 'left' });
  setShownRecording(null);
}

export function showEmpty(title, detail) {
  leaveSelection();
  showEmptyTexts(title, detail);
}

export function showUnavailable(summary) {
  leaveSelection();
  setShownSummary(summary);
  showUnavailableTexts(summary);
  renderLibrary();
}

// --- selecting a recording

// Opens a recording in the player; answers whether it became the playing
// one. `initialFightTimeMs`: absent (the pull start when possible), null
// (the first captured frame) or a fight time that must be exactly
// playable. `coachLoopNavigationGeneration` and `preserveCoachComparison`
// are the focus's navigation guard and comparison hand-over.
export async function selectRecording(recordingId, options = {}) {
  const { initialFightTimeMs, coachLoopNavigationGeneration, preserveCoachComparison = false } = options;
  const navigating = coachLoopNavigationGeneration !== undefined && coachLoopNavigationGeneration !== null;
  if (navigating && coachLoopNavigationGeneration !== focusNavigation()) return false;
  const generation = advanceSelectionGeneration();
  const stillCurrent = () =>
    generation === selectionGeneration() && (!navigating || coachLoopNavigationGeneration === focusNavigation());

  let record;
  try {
    record = await invoke('load_recording', { recordingId });
    if (generation !== selectionGeneration()) return false;
    if (!record || typeof record !== 'object' || !record.manifest || typeof record.manifest !== 'object') {
      throw new Error('The loaded recording has no manifest.');
    }
    const loadedId = record.manifest.recordingId;
    if (navigating && !CoachLoop().navigationMatches(coachLoopNavigationGeneration, focusNavigation(), recordingId, loadedId)) {
      return false;
    }
    if (loadedId !== recordingId) return false;
    const segments = record.manifest.segments;
    if (!Array.isArray(segments) || segments.length === 0) throw new Error('This recording has no playable video segment.');
  } catch (error) {
    if (!stillCurrent()) return false;
    console.error('Could not open the recording:', error);
    showEmpty('That replay could not open', 'The local entry is still safe. Refresh once; if the problem repeats, restart Brindlex.');
    return false;
  }

  const preferred = initialFightTimeMs === undefined ? 0 : initialFightTimeMs;
  const location = preferred === null ? null : CoachLoop().exactFightTimeLocation(record.manifest, preferred);
  if (initialFightTimeMs !== undefined && initialFightTimeMs !== null && !location) return false;

  const comparison = preserveCoachComparison ? takeComparisonContext() : null;
  if (!preserveCoachComparison) setComparisonContext(null);
  if (!navigating) advanceFocusNavigation();
  tell('recording-cleared', { reason: 'replaced' });

  const summary = libraryEntries().find((entry) => entry.recordingId === recordingId);
  if (!summary || !isPlayableRecording(summary)) {
    showUnavailable(summary || { recordingId, encounterLabel: record.manifest.encounterLabel });
    return false;
  }

  setShownSummary(summary);
  setShownRecording(record);
  if (typeof record.pinned !== 'boolean') record.pinned = summary.pinned === true;
  showView('player');
  els.stage.scrollTop = 0;
  renderLibrary();
  renderRecordingHeader();
  tell('recording-selected', {
    recordingId,
    selectionGeneration: generation,
    fightTimeMs: preferred,
    located: Boolean(location),
    comparison,
  });
  return true;
}

// A card of the rail was chosen outside selection mode.
function openCard(summary) {
  if (isPlayableRecording(summary)) selectRecording(summary.recordingId);
  else showUnavailable(summary);
}

// --- the hand-over of a pending target

const SAFE_NONNEGATIVE = (value) => typeof value === 'number' && Number.isSafeInteger(value) && value >= 0;

export async function consumePendingReplayOpenTarget() {
  let target;
  try {
    target = await invoke('take_pending_replay_open_target');
  } catch (error) {
    console.warn('No pending replay target:', error);
    return { handled: false, opened: false };
  }
  if (target === null || target === undefined) return { handled: false, opened: false };
  const valid =
    typeof target === 'object' &&
    typeof target.recordingId === 'string' &&
    target.recordingId.trim() !== '' &&
    (target.fightTimeMs === undefined || target.fightTimeMs === null || SAFE_NONNEGATIVE(target.fightTimeMs));
  if (!valid) {
    showEmpty(
      'That exact replay could not open',
      'Vedir Oduriv rejected an invalid post-pull target and did not substitute another saved pull.',
    );
    return { handled: true, opened: false };
  }
  const fightTimeMs = target.fightTimeMs === undefined ? null : target.fightTimeMs;
  await loadLibrary({ autoSelect: false, selectInitial: false });
  const opened = await selectRecording(target.recordingId.trim(), { initialFightTimeMs: fightTimeMs });
  if (!opened) {
    showEmpty(
      'That exact replay could not open',
      'Vedir Oduriv did not substitute another saved pull. Return to the post-pull card or choose a pull yourself.',
    );
  }
  return { handled: true, opened };
}

export function enqueuePendingReplayOpen({ fallbackToLibrary = false } = {}) {
  const run = replayOpenQueue.then(async () => {
    const result = await consumePendingReplayOpenTarget();
    if (!result.handled && fallbackToLibrary) await loadLibrary({ autoSelect: true });
    return result;
  });
  replayOpenQueue = run.catch(() => {});
  return run;
}

// --- start (once)

export function startLibrary() {
  setRailActions({
    open: openCard,
    favorite: (summary) => toggleRecordingPinned(summary.recordingId, summary.pinned !== true, { restoreFocus: 'favorite' }),
  });
  els['library-collapse'].addEventListener('click', () => setLibraryCollapsed(!isLibraryCollapsed()));
  els['favorite-active'].addEventListener('click', () => {
    if (!shownRecording()) return;
    toggleRecordingPinned(activeRecordingId(), !shownRecordingPinned(), { restoreFocus: 'active' });
  });
}
