// Freeing local storage: the bulk cleanup by policy, the manual selection of
// library entries that ends in one reviewed delete, and the removal of one
// recording. Every bulk removal is previewed by the native side first, and
// the commit names the exact candidates the player saw. Tonight's focus
// protects its evidence: its state arrives by "focus-changed", and what the
// focus strip and the player's banner say is asked of them through the
// functions the shell hands in.
import { els, invoke, isPlayerVisible, nextFrame } from '../base/page.mjs';
import { activeRecordingId, clearActiveRecording, libraryEntries, shownSummary } from '../base/state.mjs';
import { formatBytes, plural, toCount } from '../base/format.mjs';
import { hear, tell } from '../base/events.mjs';
import { loadLibrary, showEmpty } from './library.mjs';
import { renderLibrary, renderLibrarySummary, setLibraryCollapsed } from './rail.mjs';
import {
  announce,
  cleanupInFlight,
  librarySelectionMode,
  renderLibrarySelectionBar,
  selectedRecordingIds,
  setCleanupInFlight,
  setSelectionMode,
} from './selection-mode.mjs';

export const CLEANUP_POLICIES = ['keepNewest10', 'keepNewest25', 'removeAllUnprotected'];
export const PROTECTED_BY_FOCUS = 'This replay is protected by Tonight\'s focus. Clear the focus first, then delete it.';
const FOCUS_UNSETTLED = 'Reload or reset the local focus before deleting a replay. Nothing has been removed.';
const REMOVED_LAST = 'Your next completed supported pull will appear here automatically.';

let cleanupDialogMode = 'quick';
let currentCleanupPreview = null;
let currentCleanupSelectedIds = [];
let cleanupPreviewGeneration = 0;
let pendingDeleteId = null;
// The last word of Tonight's focus (settled at start: nothing loaded yet).
let focusGuard = { settled: true, sourceRecordingId: null };
// Set by the shell: a line in the focus strip, and the player's banners.
let ask = { focusNotice: () => {}, playbackFailure: () => {}, replayNotice: () => {} };

const list = (value) => (Array.isArray(value) ? value : []);

// --- the sentences

function kindsOf(videos, incomplete) {
  const kinds = [];
  if (videos > 0) kinds.push(`${videos} saved ${plural(videos, 'video', 'videos')}`);
  if (incomplete > 0) kinds.push(`${incomplete} incomplete ${plural(incomplete, 'entry', 'entries')}`);
  return kinds;
}

export function cleanupPreviewCopy(preview) {
  const selected = preview.policy === 'selected';
  const removeCount = toCount(preview.removeCount);
  const protectedCount = toCount(preview.protectedCount);
  if (removeCount <= 0) {
    if (protectedCount > 0) {
      return `No ${selected ? 'selected ' : ''}replays can be removed. ${protectedCount} protected ${plural(protectedCount, 'replay stays', 'replays stay')} untouched.`;
    }
    return selected ? 'No selected replays can be removed.' : 'Nothing matches this cleanup. Your recent replays already fit this choice.';
  }
  const kinds = kindsOf(toCount(preview.savedVideoRemoveCount), toCount(preview.incompleteRemoveCount));
  let text = `${removeCount} ${selected ? 'selected' : 'old'} replay ${plural(removeCount, 'entry', 'entries')} will be removed: ${kinds.join(' and ')}.`;
  const reclaimable = toCount(preview.reclaimableBytes);
  if (reclaimable > 0) text += ` Up to ${formatBytes(reclaimable)} can be reclaimed.`;
  if (protectedCount > 0) {
    text += selected
      ? ` ${protectedCount} protected ${plural(protectedCount, 'selection stays', 'selections stay')} untouched.`
      : ` ${protectedCount} protected ${plural(protectedCount, 'replay stays', 'replays stay')} untouched.`;
  }
  return text;
}

export function cleanupSuccessCopy(result, policy) {
  const removed = list(result.removedRecordingIds).length;
  const kinds = kindsOf(toCount(result.savedVideosRemoved), toCount(result.incompleteEntriesRemoved));
  let text = `Removed ${removed} ${policy === 'selected' ? 'selected' : 'old'} ${plural(removed, 'replay', 'replays')}`;
  if (kinds.length > 0) text += ` (${kinds.join(' and ')})`;
  text += '.';
  const reclaim = toCount(result.scheduledReclaimBytes);
  if (reclaim > 0) text += ` ${formatBytes(reclaim)} is queued for safe release.`;
  return text;
}

export function confirmLabel(preview) {
  const count = toCount(preview.removeCount);
  return count > 0 ? `Remove ${count} ${plural(count, 'replay', 'replays')}` : 'Nothing to remove';
}

// --- the cleanup dialog

function requestPolicyAndIds() {
  if (cleanupDialogMode === 'selected') return { policy: 'selected', ids: Array.from(selectedRecordingIds) };
  const checked = els['cleanup-form'].querySelector('input[name="cleanupPolicy"]:checked');
  const policy = checked && CLEANUP_POLICIES.includes(checked.value) ? checked.value : 'keepNewest10';
  return { policy, ids: [] };
}

function configureCleanupDialog(mode) {
  cleanupDialogMode = mode === 'selected' ? 'selected' : 'quick';
  const selected = cleanupDialogMode === 'selected';
  els['cleanup-title'].textContent = selected ? 'Remove selected replays?' : 'Clean up replay library';
  els['cleanup-description'].textContent = selected
    ? 'Review this batch before removing it. Favorites and Tonight\'s focus stay protected.'
    : 'Keep recent video without removing replays one by one. Favorites and Tonight\'s focus are always protected.';
  els['cleanup-options'].hidden = selected;
  els['cleanup-select-mode'].hidden = selected;
}

function openDialog(mode) {
  configureCleanupDialog(mode);
  const dialog = els['cleanup-dialog'];
  if (!dialog.open) dialog.showModal();
  refreshCleanupPreview();
}

export function openCleanupDialog() {
  if (libraryEntries().length === 0 || cleanupInFlight()) return;
  openDialog('quick');
}

export function reviewSelectedRecordings() {
  if (!librarySelectionMode() || selectedRecordingIds.size === 0 || cleanupInFlight()) return;
  openDialog('selected');
}

function setPreviewText(tone, text) {
  els['cleanup-preview'].dataset.tone = tone;
  els['cleanup-preview'].textContent = text;
}

function removesSomething(preview) {
  return Boolean(preview) && toCount(preview.removeCount) > 0;
}

function updateConfirm() {
  els['confirm-cleanup'].disabled = cleanupInFlight() || !removesSomething(currentCleanupPreview);
}

export async function refreshCleanupPreview({ prefix = '', tone = 'normal' } = {}) {
  const { policy, ids } = requestPolicyAndIds();
  const generation = ++cleanupPreviewGeneration;
  currentCleanupPreview = null;
  currentCleanupSelectedIds = [];
  setPreviewText('normal', 'Checking your local library\u2026');
  els['confirm-cleanup'].textContent = policy === 'selected' ? 'Remove selected replays' : 'Remove old replays';
  els['confirm-cleanup'].disabled = true;
  let preview;
  try {
    preview = await invoke('preview_recording_cleanup', { policy, selectedRecordingIds: ids });
    if (!preview || typeof preview !== 'object' || Array.isArray(preview)) throw new Error('The cleanup preview is not a record.');
  } catch (error) {
    if (generation !== cleanupPreviewGeneration) return;
    console.error('Could not preview the cleanup:', error);
    currentCleanupPreview = null;
    setPreviewText('error', 'The library could not be checked safely. Nothing has been selected for removal.');
    els['confirm-cleanup'].disabled = true;
    return;
  }
  if (generation !== cleanupPreviewGeneration) return;
  currentCleanupSelectedIds = ids;
  renderCleanupPreview(preview, prefix, tone);
}

export function renderCleanupPreview(preview, prefix = '', tone = 'normal') {
  currentCleanupPreview = preview;
  const sentence = cleanupPreviewCopy(preview);
  setPreviewText(tone, prefix ? `${prefix} ${sentence}` : sentence);
  els['confirm-cleanup'].textContent = confirmLabel(preview);
  updateConfirm();
}

export function setCleanupBusy(busy) {
  setCleanupInFlight(busy);
  const inFlight = cleanupInFlight();
  for (const input of els['cleanup-options'].querySelectorAll('input')) input.disabled = inFlight;
  els['cleanup-select-mode'].disabled = inFlight;
  els['cleanup-cancel'].disabled = inFlight;
  updateConfirm();
  renderLibrarySummary();
  renderLibrarySelectionBar();
}

function closeCleanupDialog() {
  const dialog = els['cleanup-dialog'];
  if (dialog.open) dialog.close();
}

export async function submitCleanup(event) {
  if (event) event.preventDefault();
  if (cleanupInFlight() || !removesSomething(currentCleanupPreview)) return;
  const { policy } = requestPolicyAndIds();
  if (policy !== currentCleanupPreview.policy) {
    refreshCleanupPreview();
    return;
  }
  const selected = policy === 'selected';
  const active = shownSummary();
  const activeId = (active && active.recordingId) || activeRecordingId();
  const ids = currentCleanupSelectedIds.slice();
  const expected = list(currentCleanupPreview.candidateRecordingIds).slice();
  setCleanupBusy(true);
  setPreviewText(
    'normal',
    selected
      ? 'Removing the selected replay entries and safely releasing unshared video\u2026'
      : 'Removing old replay entries and safely releasing unshared video\u2026',
  );
  try {
    let result;
    try {
      result = await invoke('cleanup_recordings', { policy, selectedRecordingIds: ids, expectedRecordingIds: expected });
      if (!result || typeof result !== 'object' || Array.isArray(result)) throw new Error('The cleanup answer is not a record.');
    } catch (error) {
      console.error('The cleanup was not confirmed:', error);
      await loadLibrary();
      setCleanupBusy(false);
      refreshCleanupPreview({
        prefix: 'Brindlex could not confirm the cleanup result. The refreshed library below is authoritative.',
        tone: 'error',
      });
      return;
    }
    const removed = list(result.removedRecordingIds);
    if (selected) for (const id of removed) selectedRecordingIds.delete(id);
    const activeRemoved = Boolean(activeId) && removed.includes(activeId);
    if (activeRemoved) {
      tell('recording-cleared', { reason: 'removing' });
      clearActiveRecording();
    }
    await loadLibrary({ autoSelect: activeRemoved });
    if (activeRemoved && libraryEntries().length === 0) showEmpty('Replay removed', REMOVED_LAST);
    const success = cleanupSuccessCopy(result, policy);
    const failed = toCount(result.failedCount);
    if (failed > 0) {
      setCleanupBusy(false);
      refreshCleanupPreview({
        prefix: `${success} ${failed} ${plural(failed, 'entry', 'entries')} could not be removed; restart Brindlex and try again.`,
        tone: 'error',
      });
      announce(`${success} Some entries still need attention.`);
      return;
    }
    closeCleanupDialog();
    if (selected) exitLibrarySelectionMode({ status: success });
    else announce(success);
  } finally {
    if (cleanupInFlight()) setCleanupBusy(false);
  }
}

// --- selection mode

export function enterLibrarySelectionMode() {
  if (libraryEntries().length === 0 || cleanupInFlight()) return;
  closeCleanupDialog();
  selectedRecordingIds.clear();
  setSelectionMode(true);
  setLibraryCollapsed(false, { persist: false });
  renderLibrary();
  announce('Selection mode opened. Choose several replays, then review one delete.');
  nextFrame(() => {
    const first = Array.from(els.recordings.querySelectorAll('.recording-card')).find((card) => !card.classList.contains('selection-locked'));
    if (first) first.focus();
  });
}

export function exitLibrarySelectionMode({ restoreFocus = true, status = 'Replay selection canceled. Nothing was removed.' } = {}) {
  setSelectionMode(false);
  selectedRecordingIds.clear();
  renderLibrary();
  announce(status);
  if (restoreFocus) nextFrame(() => els['library-cleanup'].focus());
}

// --- single delete

function protectedByFocus(recordingId) {
  return focusGuard.sourceRecordingId !== null && focusGuard.sourceRecordingId === recordingId;
}

function showProtection() {
  ask.focusNotice(PROTECTED_BY_FOCUS);
  if (isPlayerVisible()) ask.replayNotice('Replay protected', PROTECTED_BY_FOCUS);
  else els['unavailable-detail'].textContent = PROTECTED_BY_FOCUS;
}

export function requestDelete(recordingId) {
  if (!recordingId) return;
  if (!focusGuard.settled) {
    ask.focusNotice(FOCUS_UNSETTLED);
    return;
  }
  if (protectedByFocus(recordingId)) {
    showProtection();
    return;
  }
  pendingDeleteId = recordingId;
  els['delete-copy'].textContent =
    'The replay will leave this PC library. Local video storage is reclaimed as soon as the capture helper can safely release it.';
  els['delete-dialog'].showModal();
}

export async function deletePendingRecording() {
  const recordingId = pendingDeleteId;
  pendingDeleteId = null;
  if (!recordingId) return;
  tell('recording-cleared', { reason: 'removing' });
  try {
    await invoke('delete_local_recording', { recordingId });
  } catch (error) {
    console.error('The replay was not removed:', error);
    if (protectedByFocus(recordingId)) showProtection();
    else if (isPlayerVisible()) ask.playbackFailure('The replay was not removed. Nothing else changed; try again after restarting Brindlex.');
    else els['unavailable-detail'].textContent = 'The local entry was not removed. Nothing else changed; restart Brindlex and try again.';
    return;
  }
  const active = shownSummary();
  if ((active && active.recordingId === recordingId) || activeRecordingId() === recordingId) clearActiveRecording();
  await loadLibrary({ autoSelect: true });
  if (libraryEntries().length === 0) showEmpty('Replay removed', REMOVED_LAST);
}

// --- start (once)

// `focusNotice(text)`: a line in the focus strip; `playbackFailure(text)`
// and `replayNotice(title, text)`: the player's banner.
export function startCleanup(asked) {
  ask = asked;
  hear('focus-changed', ({ settled, sourceRecordingId }) => {
    focusGuard = { settled, sourceRecordingId };
  });
  els['library-cleanup'].addEventListener('click', openCleanupDialog);
  els['library-selection-review'].addEventListener('click', reviewSelectedRecordings);
  els['library-selection-cancel'].addEventListener('click', () => exitLibrarySelectionMode());
  els['cleanup-select-mode'].addEventListener('click', enterLibrarySelectionMode);
  els['cleanup-form'].addEventListener('change', () => refreshCleanupPreview());
  els['cleanup-form'].addEventListener('submit', submitCleanup);
  els['cleanup-cancel'].addEventListener('click', () => {
    if (!cleanupInFlight()) closeCleanupDialog();
  });
  const dialog = els['cleanup-dialog'];
  dialog.addEventListener('cancel', (event) => {
    if (cleanupInFlight()) event.preventDefault();
  });
  dialog.addEventListener('close', () => {
    cleanupPreviewGeneration += 1;
    currentCleanupPreview = null;
    currentCleanupSelectedIds = [];
  });
  const deleteDialog = els['delete-dialog'];
  deleteDialog.addEventListener('close', () => {
    if (deleteDialog.returnValue === 'confirm') deletePendingRecording();
    else pendingDeleteId = null;
    deleteDialog.returnValue = '';
  });
  els.delete.addEventListener('click', () => requestDelete(activeRecordingId()));
  els['delete-unavailable'].addEventListener('click', () => {
    const summary = shownSummary();
    requestDelete(summary && summary.recordingId);
  });
}
