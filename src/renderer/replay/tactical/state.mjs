// The tactical state of the shown recording: one record, replaced for each
// recording, with the generation that drops late answers and artwork; the
// checks of a ready payload; the floors and maps it names; the coached
// player; the status panel and the freshness chip; and the unit chosen on
// the map, published to the base for the other parts.
import { els } from '../base/page.mjs';
import { activeRecordingId, setSelectedUnit, shownRecording } from '../base/state.mjs';
import { entityDisplayName } from '../base/format.mjs';
import { tell } from '../base/events.mjs';

const Model = () => globalThis.TacticalReplayModel;

export const TEXTS = Object.freeze({
  matching: 'Matching this pull to its map',
  calibrating: 'Calibrating the active floor and room.',
  unavailableTitle: 'Tactical map unavailable',
  fetchFailedTitle: 'Tactical map could not be fetched',
  unavailableDetail: 'No trustworthy position data was saved for this pull.',
  openFailed: 'The tactical data could not be opened. The local video is unaffected.',
  noArtwork: 'No calibrated artwork exists for this floor.',
  wrongSize: 'Map artwork dimensions did not match its calibration.',
  artworkFailed: 'Map artwork could not be loaded. The video is unaffected.',
  loadingArtwork: 'Loading map artwork…',
  loadingStream: 'Loading combat-log positions and unit identities…',
  unavailableStream: 'The local video and coaching checkpoints are still fully usable.',
});

export const isFiniteNumber = (value) => typeof value === 'number' && Number.isFinite(value);
export const isObject = (value) => value !== null && typeof value === 'object' && !Array.isArray(value);

function prefersReducedMotion() {
  return typeof window !== 'undefined' && typeof window.matchMedia === 'function'
    ? window.matchMedia('(prefers-reduced-motion: reduce)').matches
    : false;
}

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

export function tacticalState() {
  if (!tactical) tactical = freshState(null);
  return tactical;
}

export const currentGeneration = () => tacticalGeneration;

// A fresh state for another recording (direction, visibility and the last
// visible view carry over) under a new generation; no unit is chosen.
export function renewTacticalState() {
  tacticalGeneration += 1;
  tactical = freshState(tacticalState());
  setSelectedUnit(null, null, []);
  return tacticalGeneration;
}

export function isTacticalReady() {
  const s = tacticalState();
  return s.status === 'ready' && s.data !== null && s.recordingId === activeRecordingId();
}

export function tacticalEntity(guid) {
  return tacticalState().entitiesByGuid.get(guid) || null;
}

export function selectedTacticalEntity() {
  return isTacticalReady() ? tacticalEntity(tactical.selectedGuid) : null;
}

// Tells the other parts which unit is chosen (with how many tracked units
// share its raw name, and its events), or that none is.
export function publishSelectedUnit() {
  const entity = selectedTacticalEntity();
  const s = tacticalState();
  if (entity) setSelectedUnit(s.recordingId, { ...entity, sameRawNameCount: s.selectedSameRawNameCount }, s.selectedEvents);
  else setSelectedUnit(null, null, []);
  tell('unit-selected', { recordingId: s.recordingId });
}

export function currentCoachingReview() {
  const record = shownRecording();
  return record && isObject(record.coachingReview) ? record.coachingReview : null;
}

// --- the payload

// A ready payload the page can use: an object with a main floor and a list
// of units, each with a unique non-empty GUID. Anything else is refused
// whole; bad samples only leave their unit out (the model's rules).
export function usablePayload(data) {
  if (!isObject(data) || !isFiniteNumber(data.uiMapId) || !Array.isArray(data.entities) || data.entities.length === 0) return null;
  const byGuid = new Map();
  for (const entity of data.entities) {
    if (!isObject(entity) || typeof entity.guid !== 'string' || entity.guid === '' || byGuid.has(entity.guid)) return null;
    byGuid.set(entity.guid, entity);
  }
  return byGuid;
}

export function observedFloors(data) {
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
  const data = tacticalState().data;
  if (!data) return null;
  if (isObject(data.mapInfo) && data.mapInfo.uiMapId === floorId) return data.mapInfo;
  const floorMaps = isObject(data.floorMaps) ? data.floorMaps : null;
  const entry = floorMaps && Object.prototype.hasOwnProperty.call(floorMaps, String(floorId)) ? floorMaps[String(floorId)] : null;
  return isObject(entry) ? entry : null;
}

export const artworkSized = (map) => isObject(map) && isFiniteNumber(map.imageWidth) && map.imageWidth > 0 && isFiniteNumber(map.imageHeight) && map.imageHeight > 0;

// The coached player: the only player whose display name is the review's
// player name, exactly.
export function coachedPlayerGuid(data, coachingReview) {
  if (!isObject(data) || !Array.isArray(data.entities) || !isObject(coachingReview)) return null;
  const name = coachingReview.playerName;
  if (typeof name !== 'string' || name === '') return null;
  const matches = data.entities.filter((entity) => isObject(entity) && entity.isPlayer === true && entityDisplayName(entity) === name);
  return matches.length === 1 ? matches[0].guid : null;
}

// --- the camera

// Forgets the camera's projection, so the next frame snaps to its target.
export function resetTacticalCamera() {
  const s = tacticalState();
  s.cameraProjection = null;
  s.cameraLastFightTimeMs = null;
}

// --- the status panel and the freshness chip

export function setStatusPanel({ shown, loading = false, title = '', detail = '' }) {
  const panel = els['tactical-status'];
  panel.hidden = !shown;
  panel.dataset.state = loading ? 'loading' : 'unavailable';
  els['tactical-spinner'].hidden = !loading;
  els['tactical-status-title'].textContent = title;
  els['tactical-status-detail'].textContent = detail;
}

// The chip's text and style; `hint` (its title) carries an artwork error.
export function setFreshness(text, tone, hint = '') {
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

export function clearCanvas() {
  const canvas = els['tactical-canvas'];
  const context = canvas.getContext('2d');
  if (context) context.clearRect(0, 0, canvas.width, canvas.height);
}
