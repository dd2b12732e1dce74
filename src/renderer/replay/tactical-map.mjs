// The tactical replay map beside the video: the pull's positions on the
// calibrated artwork of each floor, moving with the fight clock. Loading the
// tactical data of the shown recording, the artwork per floor, floors and
// follow, the action camera and its controls, drawing a frame, picking a
// unit, the unit names and colours the whole page shares, and the layout
// switch with the tactical visibility toggle and their stored preferences.
//
// The map never invents a position: a unit without a trustworthy sample is
// not drawn, and where the camera cannot frame the action truthfully the
// whole floor is shown. Unit and map names are drawn as canvas text or set
// as text, never as markup.
import {
  els,
  activeRecording,
  activeRecordingId,
  invoke,
  readReplayPreference,
  writeReplayPreference,
  formatDuration,
  nextFrame,
  COMPACT_WIDTH_PX,
} from './shell.mjs';
import { renderTimelineLanes } from './timeline.mjs';
import { updateReviewDock } from './player.mjs';
import {
  indexEventsForEntity,
  renderTacticalNow,
  renderTacticalUnits,
  renderTacticalQuickUnits,
  renderEventDirectionFilter,
  markSelectedTacticalUnit,
  resetEventPage,
  clearTacticalUnits,
  setCombatStreamMessage,
  readEventDirectionPreference,
  wireTacticalUnits,
} from './tactical-units.mjs';

const Model = () => globalThis.TacticalReplayModel;

export const TACTICAL_VISIBLE_KEY = 'brindlex.replay.tactical-visible';
export const TACTICAL_VIEW_KEY = 'brindlex.replay.tactical-view';
export const SURFACE_VIEWS = Object.freeze(['video', 'split', 'map']);
export const TRAIL_WINDOW_MS = 5000;
export const SPARSE_AGE_MS = 750;
const DEATH_MARK_MS = 5000;
const ARTWORK_OPACITY = 0.78;
const MAX_PIXEL_RATIO = 2;

const ENEMY_COLOR = '#fb7185';
const UNKNOWN_CLASS_COLOR = '#60a5fa';
const CLASS_COLORS = Object.freeze({
  DeathKnight: '#c41e3a',
  DemonHunter: '#a330c9',
  Druid: '#ff7c0a',
  Evoker: '#33937f',
  Hunter: '#aad372',
  Mage: '#3fc7eb',
  Monk: '#00ff98',
  Paladin: '#f48cba',
  Priest: '#ffffff',
  Rogue: '#fff468',
  Shaman: '#0070dd',
  Warlock: '#8788ee',
  Warrior: '#c69b6d',
});
const MARKER_COLORS = ['#94a3b8', '#60a5fa', '#4ade80', '#c084fc', '#fb7185', '#facc15', '#fb923c', '#f8fafc', '#e879f9'];

const TEXTS = Object.freeze({
  matching: 'Matching this pull to its map',
  calibrating: 'Calibrating the active floor and room.',
  unavailableTitle: 'Tactical map unavailable',
  unavailableDetail: 'No trustworthy position data was saved for this pull.',
  openFailed: 'The tactical data could not be opened. The local video is unaffected.',
  noArtwork: 'No calibrated artwork exists for this floor.',
  wrongSize: 'Map artwork dimensions did not match its calibration.',
  artworkFailed: 'Map artwork could not be loaded. The video is unaffected.',
  loadingArtwork: 'Loading map artwork…',
  loadingStream: 'Loading combat-log positions and unit identities…',
  unavailableStream: 'The local video and coaching checkpoints are still fully usable.',
});

const LAYOUT_HINTS = Object.freeze({
  video: 'Show the video surface; tactical events remain in Deep dive',
  split: 'Show video and encounter map side by side',
  map: 'Show a large encounter map; video remains available from the review dock',
});

const isFiniteNumber = (value) => typeof value === 'number' && Number.isFinite(value);
const isObject = (value) => value !== null && typeof value === 'object' && !Array.isArray(value);

// --- names and colours (shared by the whole page)

const REGION_SUFFIXES = new Set(['US', 'EU', 'KR', 'TW', 'CN']);

// A raw log name of the older "Name-Realm-REGION" form.
export function hasLegacyPlayerRegionSuffix(name) {
  if (typeof name !== 'string') return false;
  const parts = name.split('-');
  return parts.length >= 3 && REGION_SUFFIXES.has(parts[parts.length - 1].toUpperCase());
}

// A player's name without its realm; an enemy's hyphenated name stays whole.
export function formatCombatantName(name, isPlayer, fallback) {
  if (typeof name !== 'string' || name === '') return fallback;
  const parts = name.split('-');
  const strip =
    (isPlayer === true && parts.length >= 2) ||
    ((isPlayer === null || isPlayer === undefined) && hasLegacyPlayerRegionSuffix(name));
  if (!strip) return name;
  return parts[0] === '' ? fallback : parts[0];
}

export function entityDisplayName(entity) {
  if (!entity || typeof entity !== 'object') return 'Enemy';
  if (typeof entity.displayName === 'string' && entity.displayName !== '') return entity.displayName;
  return formatCombatantName(entity.name, entity.isPlayer, entity.isPlayer === true ? 'Player' : 'Enemy');
}

export function entityColor(entity) {
  if (!entity || entity.isPlayer !== true) return ENEMY_COLOR;
  return Object.prototype.hasOwnProperty.call(CLASS_COLORS, entity.class) ? CLASS_COLORS[entity.class] : UNKNOWN_CLASS_COLOR;
}

// --- the tactical state of the shown recording

function freshState(previous) {
  return {
    status: 'idle',
    recordingId: null,
    data: null,
    fromCache: false,
    entitiesByGuid: new Map(),
    selectedGuid: null,
    selectionSource: 'auto',
    floorId: null,
    autoFloor: true,
    floorArtwork: new Map(),
    imageError: null,
    observedFloorIds: [],
    hitTargets: [],
    lastFightTimeMs: previous ? previous.lastFightTimeMs : null,
    cameraMode: Model().initialCameraMode(prefersReducedMotion()),
    cameraZoomBias: 1,
    cameraProjection: null,
    cameraLastFightTimeMs: null,
    cameraAvailable: false,
    renderedCameraZoom: 1,
    visible: previous ? previous.visible : true,
    lastVisibleView: previous ? previous.lastVisibleView : 'split',
    // The selected unit's events and the combat stream's page.
    selectedEvents: [],
    selectedSameRawNameCount: 0,
    selectedEventBuckets: { all: [], incoming: [], outgoing: [] },
    selectedEventDisplayBuckets: { all: [], incoming: [], outgoing: [] },
    eventDirection: previous ? previous.eventDirection : 'all',
    eventPageKey: null,
    eventPageOffset: 0,
    eventPageTotal: 0,
    streamRenderKey: null,
    // What the floor buttons and the follow button were last built from.
    floorButtonsKey: null,
    followKey: null,
  };
}

let tactical = null;
let tacticalGeneration = 0;

function state() {
  if (!tactical) tactical = freshState(null);
  return tactical;
}

export function tacticalState() {
  return state();
}

function prefersReducedMotion() {
  return typeof window !== 'undefined' && typeof window.matchMedia === 'function'
    ? window.matchMedia('(prefers-reduced-motion: reduce)').matches
    : false;
}

export function isTacticalReady() {
  const s = state();
  return s.status === 'ready' && s.data !== null && s.recordingId === activeRecordingId();
}

export function tacticalEntity(guid) {
  return state().entitiesByGuid.get(guid) || null;
}

export function selectedTacticalEntity() {
  return isTacticalReady() ? tacticalEntity(tactical.selectedGuid) : null;
}

// The unit chosen on the map, with how many tracked units share its raw
// name (the timeline's casts lane reads both), or null.
export function selectedTacticalUnit() {
  const entity = selectedTacticalEntity();
  if (!entity) return null;
  return { ...entity, sameRawNameCount: tactical.selectedSameRawNameCount };
}

export function selectedUnitEvents() {
  return selectedTacticalEntity() ? tactical.selectedEvents : [];
}

// --- the payload

// A ready payload the page can use: an object with a main floor and a list
// of units, each with a unique non-empty GUID. Anything else is refused
// whole; bad samples only leave their unit out (the model's rules).
function usablePayload(data) {
  if (!isObject(data) || !isFiniteNumber(data.uiMapId) || !Array.isArray(data.entities) || data.entities.length === 0) return null;
  const byGuid = new Map();
  for (const entity of data.entities) {
    if (!isObject(entity) || typeof entity.guid !== 'string' || entity.guid === '' || byGuid.has(entity.guid)) return null;
    byGuid.set(entity.guid, entity);
  }
  return byGuid;
}

function observedFloors(data) {
  const floors = new Set();
  const add = (item) => {
    if (!isObject(item)) return;
    const floor = isFiniteNumber(item.m) ? item.m : data.uiMapId;
    if (isFiniteNumber(floor) && floor > 0) floors.add(floor);
  };
  for (const entity of data.entities) if (Array.isArray(entity.positions)) entity.positions.forEach(add);
  if (Array.isArray(data.deaths)) data.deaths.forEach(add);
  const list = Array.from(floors).sort((a, b) => a - b);
  if (list.length > 0) return list;
  return isFiniteNumber(data.uiMapId) && data.uiMapId > 0 ? [data.uiMapId] : [];
}

export function mapForFloor(floorId) {
  const data = state().data;
  if (!data) return null;
  if (isObject(data.mapInfo) && data.mapInfo.uiMapId === floorId) return data.mapInfo;
  const floorMaps = isObject(data.floorMaps) ? data.floorMaps : null;
  const entry = floorMaps && Object.prototype.hasOwnProperty.call(floorMaps, String(floorId)) ? floorMaps[String(floorId)] : null;
  return isObject(entry) ? entry : null;
}

const artworkSized = (map) => isObject(map) && isFiniteNumber(map.imageWidth) && map.imageWidth > 0 && isFiniteNumber(map.imageHeight) && map.imageHeight > 0;

// The coached player: the only player whose display name is the review's
// player name, exactly.
export function coachedPlayerGuid(data, coachingReview) {
  if (!isObject(data) || !Array.isArray(data.entities) || !isObject(coachingReview)) return null;
  const name = coachingReview.playerName;
  if (typeof name !== 'string' || name === '') return null;
  const matches = data.entities.filter((entity) => isObject(entity) && entity.isPlayer === true && entityDisplayName(entity) === name);
  return matches.length === 1 ? matches[0].guid : null;
}

// --- the status panel and the freshness chip

function setStatusPanel({ shown, loading = false, title = '', detail = '' }) {
  const panel = els['tactical-status'];
  panel.hidden = !shown;
  panel.dataset.state = loading ? 'loading' : 'unavailable';
  els['tactical-spinner'].hidden = !loading;
  els['tactical-status-title'].textContent = title;
  els['tactical-status-detail'].textContent = detail;
}

// The chip's text and style; `hint` (its title) carries an artwork error.
function setFreshness(text, tone, hint = '') {
  const chip = els['tactical-freshness'];
  if (text === null) {
    chip.hidden = true;
    return;
  }
  chip.hidden = false;
  if (chip.textContent !== text) chip.textContent = text;
  chip.dataset.tone = tone;
  if (chip.title !== hint) chip.title = hint;
}

function clearCanvas() {
  const canvas = els['tactical-canvas'];
  const context = canvas.getContext('2d');
  if (context) context.clearRect(0, 0, canvas.width, canvas.height);
}

// --- loading the tactical data

// A fresh state for the shown recording (direction, visibility and the last
// visible view carry over); the panel says it is matching the map.
export function resetTacticalReplay(message) {
  tacticalGeneration += 1;
  tactical = freshState(state());
  clearCanvas();
  setStatusPanel({ shown: true, loading: true, title: TEXTS.matching, detail: typeof message === 'string' && message !== '' ? message : TEXTS.calibrating });
  setFreshness('Loading', 'stale');
  els['tactical-floors'].replaceChildren();
  clearTacticalUnits();
  setCombatStreamMessage(TEXTS.loadingStream);
  renderFollowButton();
  updateCameraControls();
  return tacticalGeneration;
}

export function showTacticalUnavailable(reason) {
  const s = state();
  s.status = 'unavailable';
  s.data = null;
  s.entitiesByGuid = new Map();
  s.hitTargets = [];
  resetTacticalCamera();
  s.cameraAvailable = false;
  clearCanvas();
  setStatusPanel({
    shown: true,
    title: TEXTS.unavailableTitle,
    detail: typeof reason === 'string' && reason.trim() !== '' ? reason : TEXTS.unavailableDetail,
  });
  setFreshness('Video only', 'stale');
  clearTacticalUnits();
  setCombatStreamMessage(TEXTS.unavailableStream);
  updateCameraControls();
}

export async function hydrateTacticalReplay(recordingId) {
  const generation = resetTacticalReplay();
  tactical.status = 'loading';
  tactical.recordingId = recordingId;
  const current = () => generation === tacticalGeneration && activeRecordingId() === recordingId;
  let answer;
  try {
    answer = await invoke('hydrate_recording_tactical_replay', { recordingId });
  } catch (error) {
    if (!current()) return;
    console.warn('The tactical replay could not be opened:', error);
    showTacticalUnavailable(TEXTS.openFailed);
    return;
  }
  if (!current()) return;
  const data = isObject(answer) && answer.state === 'ready' ? answer.data : null;
  const entities = usablePayload(data);
  if (!entities) {
    showTacticalUnavailable(isObject(answer) ? answer.reason : null);
    return;
  }

  const s = tactical;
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
  renderTimelineLanes();
  setStatusPanel({ shown: false });
  setFreshness(s.fromCache ? 'Cached log' : 'Log synced', 'live');
  renderTacticalUnits();
  renderFloorButtons();
  renderFollowButton();
  for (const floorId of s.observedFloorIds) floorArtwork(floorId);
  if (s.lastFightTimeMs !== null) renderTacticalFrame(s.lastFightTimeMs);
}

function currentCoachingReview() {
  return activeRecording && isObject(activeRecording.coachingReview) ? activeRecording.coachingReview : null;
}

// --- artwork per floor

function floorArtwork(floorId) {
  const s = state();
  if (s.status !== 'ready' || !s.data) return null;
  const known = s.floorArtwork.get(floorId);
  if (known) return known;
  const map = mapForFloor(floorId);
  let entry;
  if (!map || typeof map.mapImageUrl !== 'string' || map.mapImageUrl === '' || map.isCalibrated !== true) {
    entry = { status: 'error', image: null, error: TEXTS.noArtwork };
  } else {
    entry = { status: 'loading', image: null, error: null };
    const generation = tacticalGeneration;
    const image = new Image();
    image.crossOrigin = 'anonymous';
    image.decoding = 'async';
    const finish = (status, error) => {
      if (generation !== tacticalGeneration) return;
      entry.status = status;
      entry.error = error;
      entry.image = status === 'ready' ? image : null;
      if (tactical.floorId === floorId && tactical.lastFightTimeMs !== null) renderTacticalFrame(tactical.lastFightTimeMs);
    };
    image.onload = () => {
      if (image.naturalWidth === map.imageWidth && image.naturalHeight === map.imageHeight) finish('ready', null);
      else finish('error', TEXTS.wrongSize);
    };
    image.onerror = () => finish('error', TEXTS.artworkFailed);
    image.src = map.mapImageUrl;
  }
  s.floorArtwork.set(floorId, entry);
  return entry;
}

// --- floors and follow

function effectiveFloor(fightTimeMs) {
  const s = state();
  if (!s.autoFloor) return s.floorId;
  return Model().autoFloorAt(s.data, s.selectedGuid, fightTimeMs, s.floorId);
}

function floorLabel(floorId, several) {
  const map = mapForFloor(floorId);
  const name = map && typeof map.mapName === 'string' && map.mapName !== '' ? map.mapName : null;
  if (!several) return name || 'Encounter floor';
  if (name) {
    const cut = name.lastIndexOf(' - ');
    return cut === -1 ? name : name.slice(cut + 3);
  }
  return `Floor ${floorId}`;
}

// Rebuilt only when the observed floors change; the pressed button follows
// the drawn floor.
function renderFloorButtons() {
  const s = state();
  const container = els['tactical-floors'];
  const key = s.status === 'ready' ? s.observedFloorIds.join(',') : '';
  if (key !== s.floorButtonsKey) {
    s.floorButtonsKey = key;
    container.replaceChildren();
    const several = s.observedFloorIds.length > 1;
    for (const floorId of s.status === 'ready' ? s.observedFloorIds : []) {
      const button = document.createElement('button');
      button.type = 'button';
      button.className = 'floor-button';
      button.dataset.floorId = String(floorId);
      button.textContent = floorLabel(floorId, several);
      button.addEventListener('click', () => chooseFloor(floorId));
      container.append(button);
    }
  }
  for (const button of container.querySelectorAll('.floor-button')) {
    const pressed = String(Number(button.dataset.floorId) === s.floorId);
    if (button.getAttribute('aria-pressed') !== pressed) button.setAttribute('aria-pressed', pressed);
  }
}

function chooseFloor(floorId) {
  const s = state();
  s.autoFloor = false;
  s.floorId = floorId;
  resetTacticalCamera();
  renderFollowButton();
  renderFloorButtons();
  redraw();
}

function renderFollowButton() {
  const s = state();
  const entity = selectedTacticalEntity();
  const name = entity ? entityDisplayName(entity) : 'selected';
  const key = JSON.stringify([s.autoFloor, name]);
  if (key === s.followKey) return;
  s.followKey = key;
  const button = els['tactical-follow'];
  button.textContent = s.autoFloor ? `Following ${name}` : `Follow ${name}`;
  button.title = `Follow ${name} across rooms and floors`;
  button.setAttribute('aria-pressed', String(s.autoFloor));
}

function toggleFollow() {
  const s = state();
  s.autoFloor = !s.autoFloor;
  resetTacticalCamera();
  renderFollowButton();
  redraw();
}

// --- the camera

export function resetTacticalCamera() {
  const s = state();
  s.cameraProjection = null;
  s.cameraLastFightTimeMs = null;
}

function fullFloorProjection(mode, floorId, map, width, height) {
  const scale = Math.min(width / map.imageWidth, height / map.imageHeight);
  return {
    mode,
    floorId,
    width,
    height,
    mapWidth: map.imageWidth,
    mapHeight: map.imageHeight,
    baseScale: scale,
    scale,
    zoom: 1,
    offsetX: (width - map.imageWidth * scale) / 2,
    offsetY: (height - map.imageHeight * scale) / 2,
  };
}

function frameProjection(fightTimeMs, floorId, map, width, height) {
  const s = state();
  if (s.cameraMode === 'overview') {
    s.cameraAvailable = true;
    s.renderedCameraZoom = 1;
    return fullFloorProjection('overview', floorId, map, width, height);
  }
  const target = Model().actionCameraProjection(s.data, s.selectedGuid, fightTimeMs, floorId, map, width, height, {
    zoomBias: s.cameraZoomBias,
  });
  if (!target) {
    resetTacticalCamera();
    s.cameraAvailable = false;
    s.renderedCameraZoom = 1;
    s.cameraLastFightTimeMs = fightTimeMs;
    return fullFloorProjection('fallback', floorId, map, width, height);
  }
  const previousTime = s.cameraLastFightTimeMs;
  const elapsed = previousTime === null ? 0 : Math.abs(fightTimeMs - previousTime);
  const snap = !s.cameraProjection || previousTime === null || fightTimeMs < previousTime || elapsed > 750;
  const projection = Model().stabilizeActionCamera(s.cameraProjection, target, { elapsedMs: elapsed, snap });
  s.cameraProjection = projection;
  s.cameraLastFightTimeMs = fightTimeMs;
  s.cameraAvailable = true;
  s.renderedCameraZoom = projection.zoom;
  return projection;
}

function updateCameraControls() {
  const s = state();
  const ready = isTacticalReady();
  const action = els['camera-action'];
  const overview = els['camera-overview'];
  action.disabled = !ready;
  overview.disabled = !ready;
  action.setAttribute('aria-pressed', String(s.cameraMode === 'action'));
  overview.setAttribute('aria-pressed', String(s.cameraMode === 'overview'));
  const zoomable = ready && s.cameraMode === 'action' && s.cameraAvailable;
  const availability = Model().cameraZoomAvailability(s.renderedCameraZoom, s.cameraZoomBias);
  els['camera-zoom-out'].disabled = !(zoomable && availability.canZoomOut);
  els['camera-zoom-in'].disabled = !(zoomable && availability.canZoomIn);
  const zoom = s.renderedCameraZoom.toFixed(1);
  let hint;
  if (s.cameraMode === 'overview') hint = 'Full-floor Overview';
  else if (s.cameraAvailable) hint = `Adaptive action camera at ${zoom} times the full-floor scale`;
  else hint = 'No trustworthy same-floor action frame is available; showing the full floor.';
  const readout = els['camera-zoom'];
  const text = `${zoom}\u00d7`;
  if (readout.textContent !== text) readout.textContent = text;
  readout.title = hint;
  els['camera-zoom-out'].title = hint;
  els['camera-zoom-in'].title = hint;
}

function applyCameraCommand(command) {
  const s = state();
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
  const s = state();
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
  renderTimelineLanes();
  redraw();
}

// --- drawing a frame

function redraw() {
  const s = state();
  if (s.lastFightTimeMs !== null) renderTacticalFrame(s.lastFightTimeMs);
  else updateCameraControls();
}

function surfacesShowMap() {
  return !els['tactical-panel'].hidden && els['replay-surfaces'].dataset.view !== 'video';
}

export function renderTacticalFrame(fightTimeMs) {
  if (!isFiniteNumber(fightTimeMs)) return;
  const s = state();
  s.lastFightTimeMs = fightTimeMs;
  const clock = formatDuration(fightTimeMs, true);
  if (els['tactical-clock'].textContent !== clock) els['tactical-clock'].textContent = clock;
  if (!isTacticalReady()) return;
  renderTacticalNow(fightTimeMs);
  if (!surfacesShowMap()) return;
  const canvas = els['tactical-canvas'];
  const cssWidth = canvas.clientWidth;
  const cssHeight = canvas.clientHeight;
  if (cssWidth < 2 || cssHeight < 2) return;
  drawFrame(canvas, cssWidth, cssHeight, fightTimeMs);
}

function drawFrame(canvas, cssWidth, cssHeight, t) {
  const s = tactical;
  const data = s.data;
  const floorId = effectiveFloor(t);
  s.floorId = floorId;
  const map = mapForFloor(floorId);
  const artwork = map ? floorArtwork(floorId) : null;
  renderFloorButtons();

  const ratio = Math.min(MAX_PIXEL_RATIO, isFiniteNumber(window.devicePixelRatio) && window.devicePixelRatio > 0 ? window.devicePixelRatio : 1);
  const width = Math.round(cssWidth * ratio);
  const height = Math.round(cssHeight * ratio);
  if (canvas.width !== width) canvas.width = width;
  if (canvas.height !== height) canvas.height = height;
  const ctx = canvas.getContext('2d');
  ctx.setTransform(1, 0, 0, 1, 0, 0);
  ctx.globalAlpha = 1;
  ctx.clearRect(0, 0, width, height);

  // A floor without a usable map shows why, never the last floor's frame.
  if (!artworkSized(map)) {
    resetTacticalCamera();
    s.cameraAvailable = false;
    s.renderedCameraZoom = 1;
    updateCameraControls();
    s.imageError = TEXTS.noArtwork;
    drawArtworkNotice(ctx, { x: 0, y: 0, w: width, h: height }, TEXTS.noArtwork, ratio);
    s.hitTargets = [];
    setFreshness('Map unavailable', 'stale', TEXTS.noArtwork);
    return;
  }

  const projection = frameProjection(t, floorId, map, width, height);
  updateCameraControls();
  const rect = { x: projection.offsetX, y: projection.offsetY, w: map.imageWidth * projection.scale, h: map.imageHeight * projection.scale };
  if (!artwork || artwork.status !== 'ready') {
    s.imageError = artwork && artwork.status === 'error' ? artwork.error : null;
    drawArtworkNotice(ctx, rect, s.imageError || TEXTS.loadingArtwork, ratio);
    s.hitTargets = [];
    setFreshness(s.imageError ? 'Map unavailable' : 'Loading map', 'stale', s.imageError || '');
    return;
  }
  s.imageError = null;
  ctx.globalAlpha = ARTWORK_OPACITY;
  ctx.drawImage(artwork.image, rect.x, rect.y, rect.w, rect.h);
  ctx.globalAlpha = 1;

  const toCanvas = (x, y) => {
    const pixel = Model().worldToMapPixel(x, y, map);
    return pixel ? { x: projection.offsetX + pixel.x * projection.scale, y: projection.offsetY + pixel.y * projection.scale } : null;
  };
  const selected = tacticalEntity(s.selectedGuid);
  if (selected) drawTrail(ctx, selected, t, floorId, toCanvas);

  const hitTargets = [];
  let emphasis = null;
  for (const entity of data.entities) {
    const sample = Model().sampleEntityAt(entity, t, data);
    if (!sample || sample.floorId !== floorId) continue;
    const point = toCanvas(sample.x, sample.y);
    if (!point || point.x < rect.x - 8 || point.x > rect.x + rect.w + 8 || point.y < rect.y - 8 || point.y > rect.y + rect.h + 8) continue;
    const radius = (entity.isPlayer === true ? 6 : 7) * ratio;
    const isSelected = entity.guid === s.selectedGuid;
    drawUnit(ctx, entity, sample, point, radius, ratio, isSelected, toCanvas);
    hitTargets.push({ guid: entity.guid, x: point.x / ratio, y: point.y / ratio, radius: Math.max(12, radius / ratio + 5) });
    if (isSelected) emphasis = { entity, sample, point, radius };
  }
  s.hitTargets = hitTargets;

  if (s.observedFloorIds.length === 1 || floorId === data.uiMapId) drawRaidMarkers(ctx, data, t, toCanvas, ratio);
  drawDeaths(ctx, data, t, floorId, toCanvas, ratio);
  if (emphasis) drawEmphasis(ctx, emphasis, ratio, width, height);

  if (t < 0 || emphasis) {
    const fresh = emphasis !== null && emphasis.sample.freshnessMs <= SPARSE_AGE_MS;
    setFreshness(t < 0 ? 'Pre-pull buffer' : fresh ? 'Synced to video' : 'Limited positions', fresh ? 'live' : 'stale');
  } else {
    setFreshness(null);
  }
}

function drawArtworkNotice(ctx, rect, text, ratio) {
  ctx.fillStyle = '#111827';
  ctx.fillRect(rect.x, rect.y, rect.w, rect.h);
  ctx.fillStyle = '#9ca3af';
  ctx.font = `${11 * ratio}px sans-serif`;
  ctx.textAlign = 'center';
  ctx.textBaseline = 'middle';
  ctx.fillText(text, rect.x + rect.w / 2, rect.y + rect.h / 2);
}

// The selected unit's samples of the last 5 s on this floor, broken where
// two samples lie more than 2 s apart.
function drawTrail(ctx, entity, t, floorId, toCanvas) {
  const data = tactical.data;
  const points = [];
  for (const sample of Model().samplesBetween(entity, t - TRAIL_WINDOW_MS, t)) {
    if ((isFiniteNumber(sample.m) ? sample.m : data.uiMapId) !== floorId) continue;
    const point = toCanvas(sample.x, sample.y);
    if (point) points.push({ ...point, t: sample.t });
  }
  if (points.length < 2) return;
  ctx.save();
  ctx.globalAlpha = 0.5;
  ctx.strokeStyle = entityColor(entity);
  ctx.lineWidth = 2;
  ctx.lineJoin = 'round';
  ctx.beginPath();
  points.forEach((point, i) => {
    if (i === 0 || point.t - points[i - 1].t > Model().MAX_GAP_MS) ctx.moveTo(point.x, point.y);
    else ctx.lineTo(point.x, point.y);
  });
  ctx.stroke();
  ctx.restore();
}

function bodyPath(ctx, entity, point, radius) {
  ctx.beginPath();
  if (entity.isPlayer === true) {
    ctx.arc(point.x, point.y, radius, 0, Math.PI * 2);
  } else {
    ctx.moveTo(point.x, point.y - radius);
    ctx.lineTo(point.x + radius, point.y);
    ctx.lineTo(point.x, point.y + radius);
    ctx.lineTo(point.x - radius, point.y);
    ctx.closePath();
  }
}

function drawBody(ctx, entity, point, radius, lineWidth) {
  bodyPath(ctx, entity, point, radius);
  ctx.fillStyle = '#08101b';
  ctx.fill();
  ctx.strokeStyle = entityColor(entity);
  ctx.lineWidth = lineWidth;
  ctx.stroke();
}

function drawUnit(ctx, entity, sample, point, radius, ratio, isSelected, toCanvas) {
  const color = entityColor(entity);
  ctx.save();
  ctx.globalAlpha = sample.opacity;
  if (isFiniteNumber(sample.facing)) {
    const ahead = toCanvas(sample.x + Math.cos(sample.facing), sample.y + Math.sin(sample.facing));
    if (ahead && (ahead.x !== point.x || ahead.y !== point.y)) {
      const angle = Math.atan2(ahead.y - point.y, ahead.x - point.x);
      const from = radius + 2 * ratio;
      const to = radius + 9 * ratio;
      ctx.beginPath();
      ctx.moveTo(point.x + Math.cos(angle) * from, point.y + Math.sin(angle) * from);
      ctx.lineTo(point.x + Math.cos(angle) * to, point.y + Math.sin(angle) * to);
      ctx.strokeStyle = color;
      ctx.lineWidth = 2 * ratio;
      ctx.stroke();
    }
  }
  drawBody(ctx, entity, point, radius, (isSelected ? 3 : 2) * ratio);
  if (isFiniteNumber(sample.hp)) {
    const health = Math.min(1, Math.max(0, sample.hp));
    ctx.fillStyle = health > 0.35 ? '#4ade80' : '#fb7185';
    ctx.fillRect(point.x - radius, point.y + radius + 3 * ratio, 2 * radius * health, 2 * ratio);
  }
  ctx.restore();
}

function drawRaidMarkers(ctx, data, t, toCanvas, ratio) {
  if (!Array.isArray(data.worldMarkers)) return;
  for (const marker of data.worldMarkers) {
    if (!isObject(marker) || !(marker.startT <= t && t <= marker.endT)) continue;
    const point = toCanvas(marker.x, marker.y);
    if (!point) continue;
    const number = marker.marker;
    const index = Number.isInteger(number) && number >= 0 && number < MARKER_COLORS.length ? number : 0;
    ctx.beginPath();
    ctx.arc(point.x, point.y, 7 * ratio, 0, Math.PI * 2);
    ctx.fillStyle = MARKER_COLORS[index];
    ctx.fill();
    ctx.strokeStyle = '#07101c';
    ctx.lineWidth = 2 * ratio;
    ctx.stroke();
    ctx.fillStyle = '#07101c';
    ctx.font = `bold ${8 * ratio}px sans-serif`;
    ctx.textAlign = 'center';
    ctx.textBaseline = 'middle';
    ctx.fillText(String(number), point.x, point.y);
  }
}

function drawDeaths(ctx, data, t, floorId, toCanvas, ratio) {
  if (!Array.isArray(data.deaths)) return;
  const half = 5 * ratio;
  for (const death of data.deaths) {
    if (!isObject(death) || !isFiniteNumber(death.t)) continue;
    const age = t - death.t;
    if (age < 0 || age > DEATH_MARK_MS) continue;
    if ((isFiniteNumber(death.m) ? death.m : data.uiMapId) !== floorId) continue;
    const point = toCanvas(death.x, death.y);
    if (!point) continue;
    ctx.save();
    ctx.globalAlpha = 1 - age / 6000;
    ctx.strokeStyle = '#ffffff';
    ctx.lineWidth = 2 * ratio;
    ctx.beginPath();
    ctx.moveTo(point.x - half, point.y - half);
    ctx.lineTo(point.x + half, point.y + half);
    ctx.moveTo(point.x + half, point.y - half);
    ctx.lineTo(point.x - half, point.y + half);
    ctx.stroke();
    ctx.restore();
  }
}

function labelText(entity, sparse) {
  const name = entityDisplayName(entity);
  const chars = Array.from(name);
  const cut = chars.length > 16 ? `${chars.slice(0, 15).join('')}\u2026` : name;
  return sparse ? `${cut} \u00b7 sparse` : cut;
}

function drawEmphasis(ctx, { entity, sample, point, radius }, ratio, width, height) {
  const color = entityColor(entity);
  const halo = radius + 7 * ratio;
  const sparse = sample.freshnessMs > SPARSE_AGE_MS;
  ctx.save();
  ctx.globalAlpha = sparse ? Math.max(0.42, sample.opacity) : sample.opacity;
  if (sparse) ctx.setLineDash([4 * ratio, 3 * ratio]);
  ctx.shadowColor = color;
  ctx.shadowBlur = 13 * ratio;
  ctx.beginPath();
  ctx.arc(point.x, point.y, halo, 0, Math.PI * 2);
  ctx.fillStyle = 'rgba(96, 165, 250, 0.18)';
  ctx.fill();
  ctx.strokeStyle = '#f8fafc';
  ctx.lineWidth = 2 * ratio;
  ctx.stroke();
  ctx.beginPath();
  ctx.arc(point.x, point.y, halo + 4 * ratio, 0, Math.PI * 2);
  ctx.strokeStyle = color;
  ctx.stroke();
  // The body again, crisp: a glow drawn with its outline would veil its fill.
  ctx.setLineDash([]);
  ctx.shadowBlur = 0;
  drawBody(ctx, entity, point, radius, 3 * ratio);
  ctx.restore();

  ctx.save();
  ctx.globalAlpha = 1;
  ctx.font = `bold ${11 * ratio}px sans-serif`;
  const text = labelText(entity, sparse);
  const boxWidth = Math.min(width - 8 * ratio, ctx.measureText(text).width + 16 * ratio);
  const boxHeight = 20 * ratio;
  let x = point.x - boxWidth / 2;
  let y = point.y - halo - 6 * ratio - boxHeight;
  if (y < 4 * ratio) y = point.y + halo + 6 * ratio;
  x = Math.min(Math.max(0, x), Math.max(0, width - boxWidth));
  y = Math.min(Math.max(0, y), Math.max(0, height - boxHeight));
  ctx.fillStyle = 'rgba(3, 7, 12, 0.94)';
  ctx.fillRect(x, y, boxWidth, boxHeight);
  ctx.strokeStyle = color;
  ctx.lineWidth = 1.5 * ratio;
  ctx.strokeRect(x, y, boxWidth, boxHeight);
  ctx.fillStyle = '#f8fafc';
  ctx.textAlign = 'center';
  ctx.textBaseline = 'middle';
  ctx.fillText(text, x + boxWidth / 2, y + boxHeight / 2, boxWidth - 8 * ratio);
  ctx.restore();
}

// --- picking on the map

function pickAt(event) {
  const s = state();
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
  const s = state();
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
  updateReviewDock();
  nextFrame(redraw);
}

function applyTacticalVisibility(visible, persist) {
  const s = state();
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
  const s = state();
  const view = readReplayPreference(TACTICAL_VIEW_KEY, 'split');
  s.lastVisibleView = SURFACE_VIEWS.includes(view) ? view : 'split';
  s.eventDirection = readEventDirectionPreference();
  renderEventDirectionFilter();
  applyTacticalVisibility(readReplayPreference(TACTICAL_VISIBLE_KEY, 'true') !== 'false', false);
}

export function wireTacticalMap() {
  state();
  for (const button of els['surface-layout'].querySelectorAll('[data-surface-view]')) {
    button.title = LAYOUT_HINTS[button.dataset.surfaceView] || '';
    button.addEventListener('click', () => setSurfaceView(button.dataset.surfaceView));
  }
  els['tactical-visibility-toggle'].addEventListener('click', () => applyTacticalVisibility(!tactical.visible, true));
  compactQuery().addEventListener('change', () => setSurfaceView(tactical.visible ? tactical.lastVisibleView : 'video', false));
  window.matchMedia('(prefers-reduced-motion: reduce)').addEventListener('change', (event) => {
    if (event.matches && tactical.cameraMode === 'action') applyCameraCommand('overview');
  });
  els['camera-action'].addEventListener('click', () => {
    if (tactical.cameraMode !== 'action') applyCameraCommand('action');
  });
  els['camera-overview'].addEventListener('click', () => {
    if (tactical.cameraMode !== 'overview') applyCameraCommand('overview');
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
