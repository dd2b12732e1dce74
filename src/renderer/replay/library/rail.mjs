// The library rail: the cards of the saved pulls with their favourite
// buttons, the count and summary line, and collapsing the rail (a stored
// choice, else the window width). What a card or a favourite button does
// is handed in by the library when it starts.
import { els, nextFrame, readReplayPreference, writeReplayPreference, COMPACT_WIDTH_PX } from '../base/page.mjs';
import { libraryEntries, libraryStorage, shownSummary, isPlayableRecording } from '../base/state.mjs';
import { formatBytes, formatDuration, formatLibraryTime, toCount } from '../base/format.mjs';
import { coverageCopy, favoriteCopy, librarySummaryText, recordingMonogram, recordingStateText } from './texts.mjs';
import {
  announce,
  cleanupInFlight,
  librarySelectionMode,
  renderLibrarySelectionBar,
  selectedRecordingIds,
} from './selection-mode.mjs';

export const LIBRARY_COLLAPSED_KEY = 'brindlex.replay.library-collapsed';

let libraryCollapsed = false;
let libraryCollapsePreferenceExplicit = false;
// The recording ids whose favourite flag is being changed.
export const pinUpdateInFlight = new Set();
let actions = { open: () => {}, favorite: () => {} };

export const isLibraryCollapsed = () => libraryCollapsed;

// `open(summary)`: a card was chosen outside selection mode;
// `favorite(summary)`: its favourite button was pressed.
export function setRailActions(next) {
  actions = next;
}

// --- collapsing

export function setLibraryCollapsed(collapsed, { persist = true } = {}) {
  libraryCollapsed = Boolean(collapsed);
  els.workspace.classList.toggle('library-collapsed', libraryCollapsed);
  const button = els['library-collapse'];
  button.setAttribute('aria-expanded', String(!libraryCollapsed));
  const label = libraryCollapsed ? 'Expand replay library' : 'Collapse replay library';
  button.setAttribute('aria-label', label);
  button.title = label;
  if (persist) {
    libraryCollapsePreferenceExplicit = true;
    writeReplayPreference(LIBRARY_COLLAPSED_KEY, libraryCollapsed ? 'true' : 'false');
  }
  nextFrame(scrollCurrentCardIntoView);
}

// Reads the stored choice; without one the rail follows the window width
// (at most 920 px: collapsed) until the player chooses.
export function initLibraryCollapse() {
  const stored = readReplayPreference(LIBRARY_COLLAPSED_KEY, null);
  const compact = window.matchMedia(`(max-width: ${COMPACT_WIDTH_PX}px)`);
  if (stored !== null) {
    libraryCollapsePreferenceExplicit = true;
    setLibraryCollapsed(stored === 'true', { persist: false });
  } else {
    setLibraryCollapsed(compact.matches, { persist: false });
  }
  compact.addEventListener('change', (event) => {
    if (!libraryCollapsePreferenceExplicit) setLibraryCollapsed(event.matches, { persist: false });
  });
}

function scrollCurrentCardIntoView() {
  if (!libraryCollapsed) return;
  const current = els.recordings && els.recordings.querySelector('[aria-current="true"]');
  if (current) current.scrollIntoView({ block: 'nearest' });
}

// --- the summary line

export function renderLibrarySummary() {
  const selecting = librarySelectionMode();
  const cleanup = els['library-cleanup'];
  cleanup.hidden = selecting;
  cleanup.disabled = libraryEntries().length === 0 || cleanupInFlight() || selecting;
  els['library-collapse'].disabled = selecting;
  els['library-summary'].textContent = librarySummaryText(libraryEntries(), libraryStorage());
}

// --- the cards

function span(className, text) {
  const element = document.createElement('span');
  element.className = className;
  if (text !== undefined) element.textContent = text;
  return element;
}

export function updateFavoriteButton(button, pinned, { withLabel = true } = {}) {
  const copy = favoriteCopy(pinned);
  button.setAttribute('aria-pressed', String(Boolean(pinned)));
  button.setAttribute('aria-label', copy.ariaLabel);
  button.title = copy.title;
  if (withLabel) {
    const label = button.querySelector('.favorite-label');
    if (label) label.textContent = copy.label;
    else button.textContent = copy.label;
  }
}

// In selection mode a card is chosen or left; a favourite cannot be.
function toggleLibrarySelection(summary) {
  if (!summary) return;
  if (summary.pinned === true) {
    announce('Favorites stay protected. Un-favorite this replay before selecting it for deletion.');
    return;
  }
  if (selectedRecordingIds.has(summary.recordingId)) selectedRecordingIds.delete(summary.recordingId);
  else selectedRecordingIds.add(summary.recordingId);
  renderLibrary();
}

function recordingCard(summary, selecting) {
  const playable = isPlayableRecording(summary);
  const label = summary.encounterLabel || 'Recorded pull';
  const saved = formatLibraryTime(summary.storedUtcMs);
  const coverage = coverageCopy(summary);
  const pinned = summary.pinned === true;
  const locked = selecting && pinned;
  const chosen = selecting && !locked && selectedRecordingIds.has(summary.recordingId);
  const active = shownSummary();

  const card = document.createElement('button');
  card.type = 'button';
  card.className = 'recording-card';
  card.dataset.id = summary.recordingId;
  card.dataset.focusKind = 'card';
  card.classList.toggle('not-playable', !playable);
  card.classList.toggle('selection-target', selecting);
  card.classList.toggle('selection-locked', locked);
  card.classList.toggle('selected', chosen);
  const isActive = !selecting && active && active.recordingId === summary.recordingId;
  if (isActive) card.setAttribute('aria-current', 'true');

  if (selecting) {
    card.setAttribute('aria-pressed', String(chosen));
    if (locked) {
      card.setAttribute('aria-disabled', 'true');
      card.setAttribute('aria-label', `${label} is a protected Favorite and cannot be selected`);
      card.title = 'Favorite protected \u2014 un-favorite it before deleting';
    } else {
      card.setAttribute('aria-label', `${chosen ? 'Deselect' : 'Select'} ${label}, saved ${saved}`);
      card.title = `${chosen ? 'Deselect' : 'Select'} ${label}`;
    }
  } else {
    card.setAttribute('aria-label', coverage ? `Open ${label}, ${coverage}, saved ${saved}` : `Open ${label}, saved ${saved}`);
    let title = coverage ? `${label} \u00b7 ${coverage} \u00b7 ${saved}` : `${label} \u00b7 ${saved}`;
    if (summary.coverageNote) title += `\n${summary.coverageNote}`;
    card.title = title;
  }

  const compact = span('card-compact');
  compact.append(span('card-monogram', recordingMonogram(label)), span('card-compact-duration', formatDuration(summary.durationMs)));
  const main = span('card-main');
  const nameRow = span('card-name-row');
  nameRow.append(span('card-name', label), span('card-state', recordingStateText(summary)));
  const metrics = span('card-metrics');
  if (summary.failureReason) {
    metrics.append(span('card-metric', 'No video kept'));
  } else {
    metrics.append(
      span('card-metric', formatDuration(summary.durationMs)),
      span('card-metric', `${toCount(summary.eventCount)} events`),
      span('card-metric', formatBytes(summary.byteLength)),
    );
  }
  main.append(nameRow, span('card-saved', saved), metrics);
  card.append(compact, main, span('card-indicator', locked ? '\u2605' : chosen ? '\u2713' : ''));
  card.addEventListener('click', () => {
    if (librarySelectionMode()) toggleLibrarySelection(summary);
    else actions.open(summary);
  });
  return card;
}

function favoriteButton(summary) {
  const button = document.createElement('button');
  button.type = 'button';
  button.className = 'favorite-button';
  button.dataset.id = summary.recordingId;
  button.dataset.focusKind = 'favorite';
  button.append(span('favorite-icon', '\u2605'), span('favorite-label'));
  updateFavoriteButton(button, summary.pinned === true);
  button.disabled = pinUpdateInFlight.has(summary.recordingId);
  button.addEventListener('click', (event) => {
    event.stopPropagation();
    actions.favorite(summary);
  });
  return button;
}

export function renderLibrary() {
  const list = els.recordings;
  const library = libraryEntries();
  const focused = document.activeElement;
  const remembered =
    focused && list.contains(focused) && focused.dataset && focused.dataset.id
      ? { id: focused.dataset.id, kind: focused.dataset.focusKind }
      : null;
  list.replaceChildren();
  els['recording-count'].textContent = String(library.length);
  renderLibrarySummary();
  renderLibrarySelectionBar();

  if (library.length === 0) {
    const item = document.createElement('li');
    item.className = 'library-message';
    item.textContent = 'Your first completed supported pull will appear here automatically.';
    list.append(item);
  } else {
    const selecting = librarySelectionMode();
    for (const summary of library) {
      const item = document.createElement('li');
      item.className = 'recording-item';
      const card = recordingCard(summary, selecting);
      item.append(card);
      // A favourite button shares its card's frame (the item draws it), so
      // it never reads as the next card's.
      if (!selecting && isPlayableRecording(summary)) {
        item.append(favoriteButton(summary));
        item.classList.add('with-favorite');
        item.classList.toggle('current', card.getAttribute('aria-current') === 'true');
      }
      list.append(item);
    }
  }

  if (remembered) {
    const again = Array.from(list.querySelectorAll('[data-id]')).find(
      (element) => element.dataset.id === remembered.id && element.dataset.focusKind === remembered.kind,
    );
    if (again) again.focus();
  }
  if (libraryCollapsed) nextFrame(scrollCurrentCardIntoView);
}

export function showLibraryFailure() {
  els['recording-count'].textContent = '\u2014';
  els['library-summary'].textContent = 'The local library could not be read.';
  const item = document.createElement('li');
  item.className = 'library-message';
  item.textContent = 'Vedir Oduriv could not read saved pulls. Refresh once; if it repeats, restart Brindlex.';
  els.recordings.replaceChildren(item);
}
