// The replay page's shell: the element table, the library rail (listing,
// storage summary, favourites, collapsing), the capture status bar, the
// hand-over that opens exactly one requested pull, the selection of a
// recording with its header and details, the empty and unavailable views and
// the formatting helpers every part of the page shares.
//
// Nothing here touches the document outside a function, so node can import
// the pure helpers and the other modules can import this one in a cycle.
import {
  pauseAndClearVideo,
  loadActiveSegment,
  seekToFightTime,
  observeVideoSlot,
  selectSegment,
} from './player.mjs';
import { renderTimelineAndMoments, advanceThumbnailGeneration } from './timeline.mjs';
import {
  requestCoachingHydration,
  loadCoachingHistory,
  clearCoachingHistory,
  resetReviewFacets,
} from './coach-rail.mjs';
import { hydrateTacticalReplay } from './tactical-map.mjs';
import {
  refreshExactCoachContext,
  invalidateExactMomentCoachForRecordingChange,
} from './exact-coach-sheet.mjs';
import {
  loadCoachFocus,
  renderCoachLoop,
  coachReelNavigationGeneration,
  advanceCoachNavigation,
  dropCoachComparisonContext,
  takeCoachComparisonContext,
  adoptCoachComparisonView,
} from './focus-panel.mjs';
import {
  reconcileLibrarySelection,
  renderLibrarySelectionBar,
  librarySelectionMode,
  selectedRecordingIds,
  cleanupInFlight,
  toggleLibrarySelection,
} from './cleanup.mjs';

const Readiness = () => globalThis.CaptureReadinessModel;
const CoachLoop = () => globalThis.CoachLoopModel;

export const COMPACT_WIDTH_PX = 920;
export const LIBRARY_COLLAPSED_KEY = 'brindlex.replay.library-collapsed';
export const PENDING_TARGET_EVENT = 'replay-open-target-pending';
export const FALLBACK_DELAY_MS = 1250;
export const STATUS_INTERVAL_MS = 1000;
export const LIBRARY_INTERVAL_MS = 10000;

// --- the element table and the page interface

export const els = {};

export function buildElements() {
  for (const element of document.querySelectorAll('[id]')) els[element.id] = element;
  return els;
}

export function bridge() {
  return window.__BRINDLEX__;
}

export function invoke(command, args) {
  const api = bridge();
  if (!api || typeof api.invoke !== 'function') return Promise.reject(new Error('The page interface is missing.'));
  return args === undefined ? api.invoke(command) : api.invoke(command, args);
}

export function nextFrame(fn) {
  window.requestAnimationFrame(() => fn());
}

// --- page state

export let library = [];
export let storageSummary = null;
export let activeSummary = null;
export let activeRecording = null;
export let libraryLoadGeneration = 0;
export let recordingSelectionGeneration = 0;
export let initialLibraryLoaded = false;
export let libraryCollapsed = false;
export let libraryCollapsePreferenceExplicit = false;
export const pinUpdateInFlight = new Set();
let replayOpenQueue = Promise.resolve();
let lastCapturePresentation = null;
let statusGeneration = 0;

export function activeRecordingId() {
  return activeRecording && activeRecording.manifest ? activeRecording.manifest.recordingId : null;
}

export function activeManifest() {
  return activeRecording ? activeRecording.manifest : null;
}

// Forgets the selected recording (its summary and its loaded record).
export function clearActiveRecording() {
  activeSummary = null;
  activeRecording = null;
}

export function advanceSelectionGeneration() {
  recordingSelectionGeneration += 1;
  return recordingSelectionGeneration;
}

// --- preferences: never fail visibly

export function readReplayPreference(key, fallback) {
  try {
    const value = window.localStorage.getItem(key);
    return value === null ? fallback : value;
  } catch {
    return fallback;
  }
}

export function writeReplayPreference(key, value) {
  try {
    window.localStorage.setItem(key, value);
  } catch {
    /* playback stays usable without preferences */
  }
}

// --- formatting helpers

const toNumber = (value) => {
  const number = Number(value);
  return Number.isFinite(number) ? number : 0;
};
export const toCount = (value) => (typeof value === 'number' || typeof value === 'string' ? toNumber(value) : 0);

export function formatDuration(ms, includeSign = false) {
  const value = Number.isFinite(ms) ? ms : 0;
  const seconds = Math.round(Math.abs(value) / 1000);
  const text = `${Math.floor(seconds / 60)}:${String(seconds % 60).padStart(2, '0')}`;
  return includeSign && value < 0 ? `\u2212${text}` : text;
}

const BYTE_UNITS = ['B', 'KB', 'MB', 'GB', 'TB'];

export function formatBytes(bytes) {
  if (typeof bytes !== 'number' || !Number.isFinite(bytes) || bytes <= 0) return '0 MB';
  let value = bytes;
  let unit = 0;
  while (value >= 1024 && unit < BYTE_UNITS.length - 1) {
    value /= 1024;
    unit += 1;
  }
  const decimals = unit >= 3 || value < 10 ? 1 : 0;
  return `${value.toFixed(decimals)} ${BYTE_UNITS[unit]}`;
}

export function formatStorageBudget(bytes) {
  return formatBytes(bytes).replace(/\.0 (GB|TB)$/, ' $1');
}

export function formatStoredTime(ms) {
  return new Date(ms).toLocaleString(undefined, { month: 'short', day: 'numeric', hour: 'numeric', minute: '2-digit' });
}

export function formatLibraryTime(ms, now = new Date()) {
  const date = new Date(ms);
  const today =
    date.getFullYear() === now.getFullYear() && date.getMonth() === now.getMonth() && date.getDate() === now.getDate();
  if (!today) return formatStoredTime(ms);
  return `Today at ${date.toLocaleTimeString(undefined, { hour: 'numeric', minute: '2-digit' })}`;
}

// "Partial key", "Partial pull", "Full key" or null, from a summary or a
// loaded record (whose manifest carries the same fields).
export function coverageCopy(recording) {
  const manifest = recording && typeof recording.manifest === 'object' ? recording.manifest : null;
  const pick = (key) => (recording && recording[key] != null ? recording[key] : manifest ? manifest[key] : undefined);
  const coverage = pick('clipCoverage');
  const scope = pick('clipScope');
  if (coverage === 'partial') return scope === 'run' ? 'Partial key' : 'Partial pull';
  if (scope === 'run') return 'Full key';
  return null;
}

export function recordingMonogram(label) {
  const text = typeof label === 'string' && label.trim() !== '' ? label : 'Replay';
  const words = text.trim().split(' ').filter((word) => word !== '');
  const first = (word) => Array.from(word)[0] || '';
  let letters;
  if (words.length >= 2) letters = first(words[0]) + first(words[words.length - 1]);
  else letters = Array.from(words[0] || '').slice(0, 2).join('') || 'R';
  return letters.toLocaleUpperCase();
}

export function favoriteCopy(pinned) {
  return pinned
    ? {
        label: 'Favorited',
        ariaLabel: 'Remove this replay from favorites',
        title: 'Remove favorite; this replay can be included in automatic cleanup',
      }
    : {
        label: 'Favorite',
        ariaLabel: 'Favorite this replay',
        title: 'Favorite this replay to protect it from automatic cleanup',
      };
}

export function isPlayableRecording(summary) {
  return Boolean(summary) && summary.valid === true && summary.mediaAvailable !== false;
}

export function getFightDuration(recording) {
  const events = recording && Array.isArray(recording.events) ? recording.events : [];
  for (let i = events.length - 1; i >= 0; i -= 1) {
    const event = events[i];
    if (event && (event.eventType === 'ENCOUNTER_END' || event.eventType === 'CHALLENGE_MODE_END')) {
      if (typeof event.fightTimeMs === 'number' && event.fightTimeMs > 0) return event.fightTimeMs;
      break;
    }
  }
  const manifest = (recording && recording.manifest) || {};
  return Math.max(0, toNumber(manifest.durationMs) - toNumber(manifest.measuredPreRollMs) - toNumber(manifest.postRollMs));
}

// The summary line of the rail, as text.
export function librarySummaryText(entries, summary) {
  if (entries.length === 0) return 'No saved pulls on this PC yet.';
  if (!summary) return `${entries.length} ${entries.length === 1 ? 'replay' : 'replays'} on this PC`;
  const playable = toCount(summary.playableCount);
  const pinned = toCount(summary.pinnedCount);
  const used = toCount(summary.usedBytes);
  const budget = toCount(summary.budgetBytes);
  const parts = [`${playable} saved ${playable === 1 ? 'replay' : 'replays'}`];
  parts.push(budget > 0 ? `${formatBytes(used)} of ${formatStorageBudget(budget)}` : `${formatBytes(used)} on this PC`);
  if (pinned !== 0) parts.push(`${pinned} ${pinned === 1 ? 'favorite' : 'favorites'}`);
  let text = parts.join(' \u00b7 ');
  if (summary.overBudget === true && budget > 0) {
    text += pinned > 0
      ? ' Favorites stay protected. Un-favorite or remove a replay to make space.'
      : ' Remove a replay to make space.';
  }
  return text;
}

// The state text of a card.
export function recordingStateText(summary) {
  if (isPlayableRecording(summary)) {
    const coverage = coverageCopy(summary);
    return coverage === 'Partial key' || coverage === 'Partial pull' ? coverage : 'On this PC';
  }
  if (summary.failureReason) return 'Incomplete';
  return summary.valid === true ? 'Video unavailable' : 'Needs attention';
}

// --- radio groups of buttons

export function enableRadioArrowKeys(group, selector) {
  if (!group) return;
  const buttons = () => Array.from(group.querySelectorAll(selector)).filter((b) => b.offsetParent !== null || b.getClientRects().length > 0);
  const updateTabStops = () => {
    const all = Array.from(group.querySelectorAll(selector));
    const visible = buttons();
    const checked = visible.find((b) => b.getAttribute('aria-checked') === 'true') || visible[0];
    for (const button of all) button.tabIndex = button === checked ? 0 : -1;
  };
  updateTabStops();
  group.addEventListener('click', () => nextFrame(updateTabStops));
  group.addEventListener('keydown', (event) => {
    const list = buttons();
    const index = list.indexOf(document.activeElement);
    if (index === -1 || list.length === 0) return;
    let target = null;
    if (event.key === 'ArrowLeft' || event.key === 'ArrowUp') target = list[(index - 1 + list.length) % list.length];
    else if (event.key === 'ArrowRight' || event.key === 'ArrowDown') target = list[(index + 1) % list.length];
    else if (event.key === 'Home') target = list[0];
    else if (event.key === 'End') target = list[list.length - 1];
    if (!target) return;
    event.preventDefault();
    target.focus();
    target.click();
  });
}

// --- the capture status bar

export function setCapturePresentation(tone, title, detail, privacy, action) {
  const key = JSON.stringify([tone, title, detail, privacy, action]);
  if (key === lastCapturePresentation) return;
  lastCapturePresentation = key;
  els['capture-state'].dataset.tone = tone;
  els['capture-title'].textContent = title;
  els['capture-detail'].textContent = detail;
  els['privacy-chip'].textContent = privacy;
  const button = els['capture-action'];
  if (!action) {
    button.hidden = true;
  } else {
    button.hidden = false;
    button.textContent = action;
  }
}

function privacyText(phase) {
  if (phase === 'off') return 'Recording off';
  if (phase === 'unavailable') return 'Status unavailable';
  return 'Local-only video';
}

function applyReadiness(presentation, privacy) {
  setCapturePresentation(presentation.tone, presentation.title, presentation.detail, privacy, presentation.action);
}

export async function refreshStatus() {
  const generation = ++statusGeneration;
  let readiness;
  try {
    readiness = await invoke('recording_readiness');
  } catch (error) {
    if (generation !== statusGeneration) return;
    console.warn('Recording status unavailable:', error);
    applyReadiness(Readiness().presentation(null), 'Status unavailable');
    return;
  }
  if (generation !== statusGeneration) return;
  const presentation = Readiness().presentation(readiness);
  applyReadiness(presentation, privacyText(presentation.phase));
}

export function openSettings() {
  invoke('open_settings_window').catch((error) => console.error('Could not open the settings window:', error));
}

// --- the library rail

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

export function renderLibrarySummary() {
  const selecting = librarySelectionMode();
  const cleanup = els['library-cleanup'];
  cleanup.hidden = selecting;
  cleanup.disabled = library.length === 0 || cleanupInFlight() || selecting;
  els['library-collapse'].disabled = selecting;
  els['library-summary'].textContent = librarySummaryText(library, storageSummary);
}

function span(className, text) {
  const element = document.createElement('span');
  element.className = className;
  if (text !== undefined) element.textContent = text;
  return element;
}

function updateFavoriteButton(button, pinned, { withLabel = true } = {}) {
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

function recordingCard(summary, selecting) {
  const playable = isPlayableRecording(summary);
  const label = summary.encounterLabel || 'Recorded pull';
  const saved = formatLibraryTime(summary.storedUtcMs);
  const coverage = coverageCopy(summary);
  const pinned = summary.pinned === true;
  const locked = selecting && pinned;
  const chosen = selecting && !locked && selectedRecordingIds.has(summary.recordingId);

  const card = document.createElement('button');
  card.type = 'button';
  card.className = 'recording-card';
  card.dataset.id = summary.recordingId;
  card.dataset.focusKind = 'card';
  card.classList.toggle('not-playable', !playable);
  card.classList.toggle('selection-target', selecting);
  card.classList.toggle('selection-locked', locked);
  card.classList.toggle('selected', chosen);
  const isActive = !selecting && activeSummary && activeSummary.recordingId === summary.recordingId;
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
    if (librarySelectionMode()) {
      toggleLibrarySelection(summary);
    } else if (isPlayableRecording(summary)) {
      selectRecording(summary.recordingId);
    } else {
      showUnavailable(summary);
    }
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
    toggleRecordingPinned(summary.recordingId, summary.pinned !== true, { restoreFocus: 'favorite' });
  });
  return button;
}

export function renderLibrary() {
  const list = els.recordings;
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
      item.append(recordingCard(summary, selecting));
      if (!selecting && isPlayableRecording(summary)) item.append(favoriteButton(summary));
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

function showLibraryFailure() {
  els['recording-count'].textContent = '\u2014';
  els['library-summary'].textContent = 'The local library could not be read.';
  const item = document.createElement('li');
  item.className = 'library-message';
  item.textContent = 'Vedir Oduriv could not read saved pulls. Refresh once; if it repeats, restart Brindlex.';
  els.recordings.replaceChildren(item);
}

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
  library = entries.filter((entry) => entry && typeof entry === 'object' && typeof entry.recordingId === 'string');
  storageSummary = summary && typeof summary === 'object' && !Array.isArray(summary) ? summary : null;
  reconcileLibrarySelection();

  let activeGone = false;
  if (activeSummary) {
    const fresh = library.find((entry) => entry.recordingId === activeSummary.recordingId);
    if (fresh) {
      activeSummary = fresh;
      if (activeRecording) activeRecording.pinned = fresh.pinned === true;
    } else {
      activeGone = true;
    }
  }
  renderLibrary();
  if (activeRecording) renderRecordingHeader();
  if (activeGone) {
    invalidateExactMomentCoachForRecordingChange();
    clearActiveRecording();
    showEmpty('Replay removed', 'Choose another saved pull, or finish a supported pull to create a new replay.');
  }
  if (!activeSummary && (autoSelect || (selectInitial && !initialLibraryLoaded))) {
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
    if (activeSummary && activeSummary.recordingId === recordingId) activeSummary.pinned = Boolean(pinned);
    if (activeRecordingId() === recordingId) activeRecording.pinned = Boolean(pinned);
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
    if (activeRecording) renderRecordingHeader();
    if (restoreFocus === 'favorite') {
      const button = Array.from(els.recordings.querySelectorAll('.favorite-button')).find((b) => b.dataset.id === recordingId);
      if (button) button.focus();
    } else if (restoreFocus === 'active' && activeRecordingId() === recordingId) {
      els['favorite-active'].focus();
    }
  }
}

// --- views

function showView(name) {
  for (const view of ['empty', 'unavailable', 'player']) els[view].hidden = view !== name;
}

export function isPlayerVisible() {
  return !els.player.hidden;
}

function leaveSelection() {
  invalidateExactMomentCoachForRecordingChange();
  advanceSelectionGeneration();
  dropCoachComparisonContext();
  clearCoachingHistory({ dropPendingFocusRequest: true });
  pauseAndClearVideo();
  activeRecording = null;
}

export function showEmpty(title, detail) {
  leaveSelection();
  showView('empty');
  els['empty-title'].textContent = title;
  els['empty-detail'].textContent = detail;
}

export function showUnavailable(summary) {
  leaveSelection();
  activeSummary = summary;
  const label = summary && summary.encounterLabel;
  const technical = els['unavailable-technical'];
  if (summary && summary.failureReason) {
    els['unavailable-title'].textContent = `${label || 'This pull'} was not saved completely`;
    els['unavailable-detail'].textContent = String(summary.failureReason);
    const detail = typeof summary.failureDetail === 'string' ? summary.failureDetail.trim() : '';
    technical.hidden = detail === '';
    technical.textContent = detail === '' ? '' : `Technical detail for support: ${detail}`;
  } else {
    els['unavailable-title'].textContent = `${label || 'This recording'} cannot be verified`;
    els['unavailable-detail'].textContent =
      summary && summary.valid === true && summary.mediaAvailable === false
        ? 'Its saved video file is missing or incomplete, so Vedir Oduriv will not present it as evidence. The rest of your library is unaffected.'
        : 'Its timing data did not pass Vedir Oduriv validation, so it will not be used as coaching evidence. The rest of your library is unaffected.';
    technical.hidden = true;
    technical.textContent = '';
  }
  showView('unavailable');
  renderLibrary();
}

// --- header and details

export function renderRecordingHeader() {
  if (!activeRecording) return;
  const manifest = activeRecording.manifest || {};
  const media = manifest.media || {};
  const label = manifest.encounterLabel || (activeSummary && activeSummary.encounterLabel) || 'Recorded pull';
  const fight = formatDuration(getFightDuration(activeRecording));
  const stored = formatStoredTime(activeRecording.storedUtcMs);
  els.title.textContent = label;
  els['replay-subtitle'].textContent = `${stored} \u00b7 ${fight} fight`;

  const pinned = typeof activeRecording.pinned === 'boolean' ? activeRecording.pinned : Boolean(activeSummary && activeSummary.pinned);
  const favorite = els['favorite-active'];
  updateFavoriteButton(favorite, pinned);
  favorite.disabled = pinUpdateInFlight.has(manifest.recordingId);

  const surfaces = els['replay-surfaces'];
  const width = toNumber(media.width);
  const height = toNumber(media.height);
  if (width > 0 && height > 0) {
    surfaces.style.setProperty('--media-aspect', `${width} / ${height}`);
    surfaces.style.setProperty('--split-map-aspect', `${width} / ${height * 1.45}`);
  } else {
    surfaces.style.removeProperty('--media-aspect');
    surfaces.style.removeProperty('--split-map-aspect');
  }

  const preRoll = toNumber(manifest.measuredPreRollMs);
  const coverage = coverageCopy(activeRecording);
  const segments = Array.isArray(manifest.segments) ? manifest.segments.length : 0;
  els['detail-saved'].textContent = stored;
  els['detail-duration'].textContent = fight;
  els['detail-preroll'].textContent = preRoll > 0 ? `${Math.round(preRoll / 1000)}s before pull` : 'Pull start only';
  els['detail-quality'].textContent = `${media.width}\u00d7${media.height} \u00b7 ${media.fps} FPS`;
  els['detail-coverage'].textContent = coverage || (manifest.clipScope === 'run' ? 'Full key' : 'Whole pull');
  els['detail-size'].textContent = formatBytes(manifest.byteLength);
  els['detail-retention'].textContent = pinned ? 'Protected favorite' : 'Standard';
  els['technical-meta'].textContent = [
    `${String(media.codec || '').toUpperCase()} in ${String(media.container || '').toUpperCase()}`,
    media.encoderName || 'hardware encoder',
    `${segments} ${segments === 1 ? 'segment' : 'segments'}`,
    `${formatDuration(manifest.durationMs)} full local clip`,
    `${formatDuration(manifest.postRollMs)} after pull`,
    'no audio',
  ].join(' \u00b7 ');
}

// --- selecting a recording

export async function selectRecording(recordingId, options = {}) {
  const { initialFightTimeMs, coachLoopNavigationGeneration, preserveCoachComparison = false } = options;
  const navigating = coachLoopNavigationGeneration !== undefined && coachLoopNavigationGeneration !== null;
  if (navigating && coachLoopNavigationGeneration !== coachReelNavigationGeneration()) return false;
  const generation = advanceSelectionGeneration();
  const stillCurrent = () =>
    generation === recordingSelectionGeneration &&
    (!navigating || coachLoopNavigationGeneration === coachReelNavigationGeneration());

  let record;
  try {
    record = await invoke('load_recording', { recordingId });
    if (generation !== recordingSelectionGeneration) return false;
    if (!record || typeof record !== 'object' || !record.manifest || typeof record.manifest !== 'object') {
      throw new Error('The loaded recording has no manifest.');
    }
    const loadedId = record.manifest.recordingId;
    if (navigating && !CoachLoop().navigationMatches(coachLoopNavigationGeneration, coachReelNavigationGeneration(), recordingId, loadedId)) {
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

  const comparison = preserveCoachComparison ? takeCoachComparisonContext() : null;
  if (!preserveCoachComparison) dropCoachComparisonContext();
  if (!navigating) advanceCoachNavigation();
  invalidateExactMomentCoachForRecordingChange();
  clearCoachingHistory();

  const summary = library.find((entry) => entry.recordingId === recordingId);
  if (!summary || !isPlayableRecording(summary)) {
    showUnavailable(summary || { recordingId, encounterLabel: record.manifest.encounterLabel });
    return false;
  }

  advanceThumbnailGeneration();
  pauseAndClearVideo();
  activeSummary = summary;
  activeRecording = record;
  if (typeof record.pinned !== 'boolean') record.pinned = summary.pinned === true;
  selectSegment(0);
  resetReviewFacets();
  showView('player');
  els.stage.scrollTop = 0;
  nextFrame(observeVideoSlot);
  els['replay-error'].hidden = true;
  renderLibrary();
  renderRecordingHeader();
  renderTimelineAndMoments();

  if (location) seekToFightTime(preferred, false);
  else loadActiveSegment({ segmentIndex: 0 });

  hydrateTacticalReplay(recordingId);
  requestCoachingHydration(recordingId);
  loadCoachingHistory(recordingId, generation);
  refreshExactCoachContext(recordingId, generation);
  if (comparison) {
    adoptCoachComparisonView(comparison);
    renderCoachLoop();
  } else {
    loadCoachFocus(recordingId);
  }
  return true;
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
