// Drawing the map: the artwork of each floor (loaded once per state,
// checked against its calibration), the full-floor and action-camera
// projections, and one frame at a fight time: trail, units, raid markers,
// deaths, the selected unit's emphasis, the freshness chip and the hit
// targets for picking. Unit and map names are drawn as canvas text.
import { els } from '../base/page.mjs';
import { entityColor, entityDisplayName, formatDuration } from '../base/format.mjs';
import {
  TEXTS,
  artworkSized,
  currentGeneration,
  isFiniteNumber,
  isObject,
  isTacticalReady,
  mapForFloor,
  resetTacticalCamera,
  setFreshness,
  tacticalEntity,
  tacticalState,
} from './state.mjs';
import { effectiveFloor, renderFloorButtons, updateCameraControls } from './floors.mjs';
import { renderTacticalNow } from './tactical-units.mjs';

const Model = () => globalThis.TacticalReplayModel;

export const TRAIL_WINDOW_MS = 5000;
export const SPARSE_AGE_MS = 750;
const DEATH_MARK_MS = 5000;
const ARTWORK_OPACITY = 0.78;
const MAX_PIXEL_RATIO = 2;
const MARKER_COLORS = ['#94a3b8', '#60a5fa', '#4ade80', '#c084fc', '#fb7185', '#facc15', '#fb923c', '#f8fafc', '#e879f9'];

// --- artwork per floor

export function floorArtwork(floorId) {
  const s = tacticalState();
  if (s.status !== 'ready' || !s.data) return null;
  const known = s.floorArtwork.get(floorId);
  if (known) return known;
  const map = mapForFloor(floorId);
  let entry;
  if (!map || typeof map.mapImageUrl !== 'string' || map.mapImageUrl === '' || map.isCalibrated !== true) {
    entry = { status: 'error', image: null, error: TEXTS.noArtwork };
  } else {
    entry = { status: 'loading', image: null, error: null };
    const generation = currentGeneration();
    const image = new Image();
    image.crossOrigin = 'anonymous';
    image.decoding = 'async';
    const finish = (status, error) => {
      if (generation !== currentGeneration()) return;
      entry.status = status;
      entry.error = error;
      entry.image = status === 'ready' ? image : null;
      const now = tacticalState();
      if (now.floorId === floorId && now.lastFightTimeMs !== null) renderTacticalFrame(now.lastFightTimeMs);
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

// --- the camera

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
  const s = tacticalState();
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

// --- drawing a frame

export function redraw() {
  const s = tacticalState();
  if (s.lastFightTimeMs !== null) renderTacticalFrame(s.lastFightTimeMs);
  else updateCameraControls();
}

function surfacesShowMap() {
  return !els['tactical-panel'].hidden && els['replay-surfaces'].dataset.view !== 'video';
}

export function renderTacticalFrame(fightTimeMs) {
  if (!isFiniteNumber(fightTimeMs)) return;
  const s = tacticalState();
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
  const s = tacticalState();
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
  const data = tacticalState().data;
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
