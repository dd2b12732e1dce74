// The library's selection mode (several entries chosen for one reviewed
// delete) and whether a cleanup is under way: the state the rail draws
// from and the cleanup changes, the selection bar, and the rail's polite
// status line.
import { els } from '../base/page.mjs';
import { libraryEntries } from '../base/state.mjs';

let selectionMode = false;
let cleanupBusy = false;
export const selectedRecordingIds = new Set();

export const librarySelectionMode = () => selectionMode;
export const cleanupInFlight = () => cleanupBusy;

export function setSelectionMode(on) {
  selectionMode = Boolean(on);
}

export function setCleanupInFlight(busy) {
  cleanupBusy = Boolean(busy);
}

export function announce(text) {
  els['library-status'].textContent = text;
}

// Drops chosen entries that left the listing or became favourites.
export function reconcileLibrarySelection() {
  const selectable = new Set(libraryEntries().filter((entry) => entry.pinned !== true).map((entry) => entry.recordingId));
  for (const id of Array.from(selectedRecordingIds)) if (!selectable.has(id)) selectedRecordingIds.delete(id);
}

export function renderLibrarySelectionBar() {
  els.workspace.classList.toggle('selecting', selectionMode);
  els['library-selection-bar'].hidden = !selectionMode;
  els.recordings.setAttribute('aria-label', selectionMode ? 'Select saved recordings for deletion' : 'Saved recordings');
  const count = selectedRecordingIds.size;
  els['library-selection-count'].textContent = `${count} selected`;
  const review = els['library-selection-review'];
  review.textContent = count === 1 ? 'Review 1 replay' : `Review ${count} replays`;
  review.disabled = cleanupBusy || count === 0;
}
