// The tactical replay map beside the video: the pull's positions on the
// calibrated artwork of each floor, moving with the fight clock. Loading
// the tactical data of the shown recording (on "recording-selected"),
// choosing floors, follow and the camera, choosing a unit (told as
// "unit-selected"), picking on the map, and the layout switch with the
// tactical visibility toggle and their stored preferences (told as
// "layout-changed").
//
// The map never invents a position: a unit without a trustworthy sample is
// not drawn, and where the camera cannot frame the action truthfully the
// whole floor is shown.
import { els, enableRadioArrowKeys, invoke, nextFrame, readReplayPreference, writeReplayPreference, COMPACT_WIDTH_PX } from '../base/page.mjs';
import { activeRecordingId, setSelectedUnit } from '../base/state.mjs';
import { hear, tell } from '../base/events.mjs';
import {
  TEXTS,
  clearCanvas,
  coachedPlayerGuid,
  currentCoachingReview,
  currentGeneration,
  isObject,
  isTacticalReady,
  observedFloors,
  publishSelectedUnit,
  renewTacticalState,
  resetTacticalCamera,
  setFreshness,
  setStatusPanel,
  tacticalEntity,
  tacticalState,
  usablePayload,
} from './state.mjs';
import { renderFloorButtons, renderFollowButton, setFloorChooser, updateCameraControls } from './floors.mjs';
import { floorArtwork, redraw, renderTacticalFrame } from './drawing.mjs';
import {
  clearTacticalUnits,
  indexEventsForEntity,
  markSelectedTacticalUnit,
  readEventDirectionPreference,
  renderEventDirectionFilter,
  renderTacticalQuickUnits,
  renderTacticalUnits,
  resetEventPage,
  setCombatStreamMessage,
  setUnitChooser,
  wireTacticalUnits,
} from './tactical-units.mjs';

const Model = () => globalThis.TacticalReplayModel;

export const TACTICAL_VISIBLE_KEY = 'brindlex.replay.tactical-visible';
export const TACTICAL_VIEW_KEY = 'brindlex.replay.tactical-view';
export const SURFACE_VIEWS = Object.freeze(['video', 'split', 'map']);

const LAYOUT_HINTS = Object.freeze({
  video: 'Show the video surface; tactical events remain in Deep dive',
  split: 'Show video and encounter map side by side',
  map: 'Show a large encounter map; video remains available from the review dock',
});

// --- loading the tactical data

// A fresh state for the shown recording (direction, visibility and the last
// visible view carry over); the panel says it is matching the map.
export function resetTacticalReplay(message) {
  const generation = renewTacticalState();
  clearCanvas();
  setStatusPanel({ shown: true, loading: true, title: TEXTS.matching, detail: typeof message === 'string' && message !== '' ? message : TEXTS.calibrating });
  setFreshness('Loading', 'stale');
  els['tactical-floors'].replaceChildren();
  clearTacticalUnits();
  setCombatStreamMessage(TEXTS.loadingStream);
  renderFollowButton();
  updateCameraControls();
  return generation;
}

// How the native side begins the reason of a positions request that failed
// (sent, answered or read); every other reason says that no trustworthy
// positions exist for the pull.
const REFRESH_FAILED = 'The tactical replay could not refresh right now.';

// No map: why, and whether the positions could not be fetched at all (a
// failed request or call) or are not there to show.
export function showTacticalUnavailable(reason, { fetchFailed = false } = {}) {
  const s = tacticalState();
  s.status = 'unavailable';
  s.data = null;
  s.entitiesByGuid = new Map();
  s.hitTargets = [];
  setSelectedUnit(null, null, []);
  resetTacticalCamera();
  s.cameraAvailable = false;
  clearCanvas();
  setStatusPanel({
    shown: true,
    title: fetchFailed ? TEXTS.fetchFailedTitle : TEXTS.unavailableTitle,
    detail: typeof reason === 'string' && reason.trim() !== '' ? reason : TEXTS.unavailableDetail,
  });
  setFreshness('Video only', 'stale');
  clearTacticalUnits();
  setCombatStreamMessage(TEXTS.unavailableStream);
  updateCameraControls();
}

export async function hydrateTacticalReplay(recordingId) {
  const generation = resetTacticalReplay();
  const loading = tacticalState();
  loading.status = 'loading';
  loading.recordingId = recordingId;
  const current = () => generation === currentGeneration() && activeRecordingId() === recordingId;
  let answer;
  try {
    answer = await invoke('hydrate_recording_tactical_replay', { recordingId });
  } catch (error) {
    if (!current()) return;
    console.warn('The tactical replay could not be opened:', error);
    showTacticalUnavailable(TEXTS.openFailed, { fetchFailed: true });
    return;
  }
  if (!current()) return;
  const data = isObject(answer) && answer.state === 'ready' ? answer.data : null;
  const entities = usablePayload(data);
  if (!entities) {
    const reason = isObject(answer) ? answer.reason : null;
    showTacticalUnavailable(reason, { fetchFailed: typeof reason === 'string' && reason.startsWith(REFRESH_FAILED) });
    return;
  }

  const s = tacticalState();
  s.status = 'ready';
  s.data = data;
  s.fromCache = answer.fromCache === true;
  s.entitiesByGuid = entities;
  Model().prepareTacticalPayload(data);
  s.observedFloorIds = observedFloors(data);
  s.floorId = data.uiMapId;
  const coached = coachedPlayerGuid(data, currentCoachingReview());
  const first = data.entities.find((entity) => entity.isPlayer === true) || data.entities[0];
  s.selectedGuid = coached || first.guid;
  s.selectionSource = 'auto';
  updateCameraControls();
  indexEventsForEntity(tacticalEntity(s.selectedGuid));
  publishSelectedUnit();
  setStatusPanel({ shown: false });
  setFreshness(s.fromCache ? 'Cached log' : 'Log synced', 'live');
  renderTacticalUnits();
  renderFloorButtons();
  renderFollowButton();
  for (const floorId of s.observedFloorIds) floorArtwork(floorId);
  if (s.lastFightTimeMs !== null) renderTacticalFrame(s.lastFightTimeMs);
}

// --- floors, follow and the camera

function chooseFloor(floorId) {
  const s = tacticalState();
  s.autoFloor = false;
  s.floorId = floorId;
  resetTacticalCamera();
  renderFollowButton();
  renderFloorButtons();
  redraw();
}

function toggleFollow() {
  const s = tacticalState();
  s.autoFloor = !s.autoFloor;
  resetTacticalCamera();
  renderFollowButton();
  redraw();
}

function applyCameraCommand(command) {
  const s = tacticalState();
  const next = Model().cameraControlState(s, command);
  if ((command === 'zoom-in' || command === 'zoom-out') && next.cameraZoomBias === s.cameraZoomBias) return;
  s.cameraMode = next.cameraMode;
  s.cameraZoomBias = next.cameraZoomBias;
  resetTacticalCamera();
  updateCameraControls();
  redraw();
}

// --- selection

export function selectTacticalEntity(guid, userInitiated = false) {
  const s = tacticalState();
  if (!isTacticalReady()) return;
  const entity = tacticalEntity(guid);
  if (!entity) return;
  s.selectedGuid = guid;
  s.selectionSource = userInitiated ? 'user' : 'auto';
  resetTacticalCamera();
  resetEventPage();
  indexEventsForEntity(entity);
  markSelectedTacticalUnit();
  renderTacticalQuickUnits();
  renderFloorButtons();
  renderFollowButton();
  publishSelectedUnit();
  redraw();
}

// New coaching names the coached player again, unless the player chose.
function followCoachedPlayer() {
  if (!isTacticalReady()) return;
  const s = tacticalState();
  const coached = coachedPlayerGuid(s.data, currentCoachingReview());
  if (s.selectionSource !== 'user' && coached && coached !== s.selectedGuid) selectTacticalEntity(coached, false);
}

// --- picking on the map

function pickAt(event) {
  const s = tacticalState();
  if (!isTacticalReady()) return;
  let best = null;
  let bestDistance = Infinity;
  for (const target of s.hitTargets) {
    const d = Math.hypot(event.offsetX - target.x, event.offsetY - target.y);
    if (d <= target.radius && d < bestDistance) {
      best = target;
      bestDistance = d;
    }
  }
  if (best) selectTacticalEntity(best.guid, true);
}

// --- layout and the visibility toggle

const compactQuery = () => window.matchMedia(`(max-width: ${COMPACT_WIDTH_PX}px)`);

export function setSurfaceView(view, persist = true) {
  const s = tacticalState();
  const known = SURFACE_VIEWS.includes(view);
  const requested = s.visible ? (known ? view : 'split') : 'video';
  const resolved = compactQuery().matches && requested === 'split' ? 'video' : requested;
  if (persist && s.visible && known) {
    s.lastVisibleView = view;
    writeReplayPreference(TACTICAL_VIEW_KEY, view);
  }
  els['replay-surfaces'].dataset.view = resolved;
  els['tactical-panel'].hidden = resolved === 'video';
  for (const button of els['surface-layout'].querySelectorAll('[data-surface-view]')) {
    const active = button.dataset.surfaceView === resolved;
    button.setAttribute('aria-checked', String(active));
    button.classList.toggle('active', active);
    button.tabIndex = active ? 0 : -1;
  }
  tell('layout-changed', { view: resolved });
  nextFrame(redraw);
}

function applyTacticalVisibility(visible, persist) {
  const s = tacticalState();
  s.visible = visible;
  els.player.classList.toggle('tactical-hidden', !visible);
  const toggle = els['tactical-visibility-toggle'];
  toggle.textContent = visible ? 'Hide tactical' : 'Show tactical';
  toggle.setAttribute('aria-pressed', String(visible));
  toggle.title = visible ? 'Hide the map, roster, and player and boss events' : 'Show the map, roster, and player and boss events';
  if (persist) writeReplayPreference(TACTICAL_VISIBLE_KEY, visible ? 'true' : 'false');
  setSurfaceView(visible ? s.lastVisibleView : 'video', false);
}

// Start-up: the stored visibility, view and event direction, applied.
export function readTacticalPreferences() {
  const s = tacticalState();
  const view = readReplayPreference(TACTICAL_VIEW_KEY, 'split');
  s.lastVisibleView = SURFACE_VIEWS.includes(view) ? view : 'split';
  s.eventDirection = readEventDirectionPreference();
  renderEventDirectionFilter();
  applyTacticalVisibility(readReplayPreference(TACTICAL_VISIBLE_KEY, 'true') !== 'false', false);
}

// --- start (once)

export function startTacticalMap() {
  tacticalState();
  hear('recording-selected', ({ recordingId }) => hydrateTacticalReplay(recordingId));
  hear('playhead-moved', ({ fightTimeMs }) => renderTacticalFrame(fightTimeMs));
  hear('media-busy', ({ cause }) => {
    if (cause === 'seek') resetTacticalCamera();
  });
  hear('coaching-changed', followCoachedPlayer);
  setUnitChooser((guid) => selectTacticalEntity(guid, true));
  setFloorChooser(chooseFloor);

  for (const button of els['surface-layout'].querySelectorAll('[data-surface-view]')) {
    button.title = LAYOUT_HINTS[button.dataset.surfaceView] || '';
    button.addEventListener('click', () => setSurfaceView(button.dataset.surfaceView));
  }
  enableRadioArrowKeys(els['surface-layout'], '[data-surface-view]');
  els['tactical-visibility-toggle'].addEventListener('click', () => applyTacticalVisibility(!tacticalState().visible, true));
  compactQuery().addEventListener('change', () => {
    const now = tacticalState();
    setSurfaceView(now.visible ? now.lastVisibleView : 'video', false);
  });
  window.matchMedia('(prefers-reduced-motion: reduce)').addEventListener('change', (event) => {
    if (event.matches && tacticalState().cameraMode === 'action') applyCameraCommand('overview');
  });
  els['camera-action'].addEventListener('click', () => {
    if (tacticalState().cameraMode !== 'action') applyCameraCommand('action');
  });
  els['camera-overview'].addEventListener('click', () => {
    if (tacticalState().cameraMode !== 'overview') applyCameraCommand('overview');
  });
  els['camera-zoom-in'].addEventListener('click', () => applyCameraCommand('zoom-in'));
  els['camera-zoom-out'].addEventListener('click', () => applyCameraCommand('zoom-out'));
  els['tactical-follow'].addEventListener('click', toggleFollow);
  const canvas = els['tactical-canvas'];
  canvas.addEventListener('click', pickAt);
  if (typeof ResizeObserver === 'function') {
    let size = '';
    new ResizeObserver(() => {
      const next = `${canvas.clientWidth}x${canvas.clientHeight}`;
      if (next === size) return;
      size = next;
      redraw();
    }).observe(canvas);
  }
  wireTacticalUnits();
  renderFollowButton();
  updateCameraControls();
}
