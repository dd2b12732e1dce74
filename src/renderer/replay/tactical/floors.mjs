// The map's controls drawn from the tactical state: the floor buttons
// (rebuilt only when the observed floors change), the follow button, and
// the camera controls with their zoom readout. What a floor button does is
// handed in by the map when it starts.
import { els } from '../base/page.mjs';
import { entityDisplayName } from '../base/format.mjs';
import { isTacticalReady, mapForFloor, selectedTacticalEntity, tacticalState } from './state.mjs';

const Model = () => globalThis.TacticalReplayModel;

let chooseFloor = () => {};

export function setFloorChooser(choose) {
  chooseFloor = choose;
}

export function effectiveFloor(fightTimeMs) {
  const s = tacticalState();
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
export function renderFloorButtons() {
  const s = tacticalState();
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

export function renderFollowButton() {
  const s = tacticalState();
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

export function updateCameraControls() {
  const s = tacticalState();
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
