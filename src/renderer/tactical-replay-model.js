// TacticalReplayModel: the rules of the tactical replay map that need no
// page. Where a unit stands at a fight time (interpolated, held and faded,
// never across a death or a floor change), which floor to follow, world to
// artwork pixels, a unit's recent history, the adaptive action camera with
// its smoothing, the events a unit took part in with identical simultaneous
// rows folded, and the bounded window of rows around the playhead.
//
// Pure: no storage, no network, no document. Registered as the global
// TacticalReplayModel in a page; exported as the same frozen object when
// loaded as a module.
(function (root, factory) {
  'use strict';
  const model = factory();
  if (typeof module === 'object' && module && module.exports) {
    module.exports = model;
  } else {
    root.TacticalReplayModel = model;
  }
})(typeof globalThis !== 'undefined' ? globalThis : this, function () {
  'use strict';

  const MAX_GAP_MS = 2000;
  const FULL_HOLD_MS = 750;
  const DEATH_FLOOR_HOLD_MS = 5000;
  const EVENT_BURST_RADIUS_MS = 250;
  const DEFAULT_EVENT_PREVIOUS_COUNT = 3;
  const DEFAULT_EVENT_WINDOW_SIZE = 7;
  const ACTION_CAMERA_WINDOW_MS = 3500;
  const ACTION_CAMERA_MAX_POINTS_PER_UNIT = 18;
  const ACTION_CAMERA_MIN_ZOOM_BIAS = 0.6;
  const ACTION_CAMERA_MAX_ZOOM_BIAS = 1.6;
  const ACTION_CAMERA_ZOOM_STEP = 0.2;

  const EXACT_AGE_MS = 250;
  const FADE_SPAN_MS = 1250;
  const MIN_OPACITY = 0.18;
  const MAX_HISTORY_WINDOW_MS = 7000;
  const MIN_CAMERA_ZOOM = 1.05;
  const MAX_CAMERA_ZOOM = 8;

  const isFiniteNumber = (value) => typeof value === 'number' && Number.isFinite(value);
  const isObject = (value) => value !== null && typeof value === 'object' && !Array.isArray(value);
  const clamp = (value, low, high) => Math.min(high, Math.max(low, value));
  const nonEmptyText = (value) => typeof value === 'string' && value !== '';

  // --- the payload's indexes, built once per payload object

  // payload → { deaths, length, byGuid: Map(guid → deaths sorted by t) }
  const deathIndexes = new WeakMap();
  // payload → { entities, length, byGuid: Map(guid → entity), players }
  const entityIndexes = new WeakMap();
  // positions list → whether every sample is usable and the list is sorted
  const usablePositions = new WeakMap();

  function deathIndex(data) {
    if (!isObject(data)) return null;
    const deaths = Array.isArray(data.deaths) ? data.deaths : [];
    const known = deathIndexes.get(data);
    if (known && known.deaths === data.deaths && known.length === deaths.length) return known;
    const byGuid = new Map();
    let indexed = 0;
    for (const death of deaths) {
      if (!isObject(death) || typeof death.guid !== 'string' || !isFiniteNumber(death.t)) continue;
      let group = byGuid.get(death.guid);
      if (!group) byGuid.set(death.guid, (group = []));
      group.push(death);
      indexed += 1;
    }
    for (const group of byGuid.values()) group.sort((a, b) => a.t - b.t);
    const index = { deaths: data.deaths, length: deaths.length, byGuid, indexed };
    deathIndexes.set(data, index);
    return index;
  }

  function prepareTacticalPayload(data) {
    const index = deathIndex(data);
    return { indexedDeathCount: index ? index.indexed : 0, deathGuidCount: index ? index.byGuid.size : 0 };
  }

  // The latest death of a GUID at or before t, or null.
  function latestDeathAtOrBefore(data, guid, t) {
    const index = deathIndex(data);
    const group = index && typeof guid === 'string' ? index.byGuid.get(guid) : null;
    if (!group) return null;
    const found = lastIndexAtOrBefore(group, t);
    return found === -1 ? null : group[found];
  }

  function entityIndex(data) {
    if (!isObject(data)) return null;
    const entities = Array.isArray(data.entities) ? data.entities : [];
    const known = entityIndexes.get(data);
    if (known && known.entities === data.entities && known.length === entities.length) return known;
    const byGuid = new Map();
    const players = [];
    for (const entity of entities) {
      if (!isObject(entity) || !nonEmptyText(entity.guid)) continue;
      if (!byGuid.has(entity.guid)) byGuid.set(entity.guid, entity);
      if (entity.isPlayer === true) players.push(entity);
    }
    const index = { entities: data.entities, length: entities.length, byGuid, players };
    entityIndexes.set(data, index);
    return index;
  }

  function entityByGuid(data, guid) {
    const index = entityIndex(data);
    return index && typeof guid === 'string' ? index.byGuid.get(guid) || null : null;
  }

  // A floor id is a finite number; an absent one means the payload's main floor.
  const floorIdValid = (m) => m === undefined || m === null || isFiniteNumber(m);

  function floorOf(sample, data) {
    return isFiniteNumber(sample.m) ? sample.m : data.uiMapId;
  }

  // The unit's samples when every one has a finite time and position, a
  // usable floor, and the times never go back; else null (the unit is left
  // out rather than drawn from samples that cannot be searched).
  function positionsOf(entity) {
    if (!isObject(entity) || !Array.isArray(entity.positions)) return null;
    const positions = entity.positions;
    let usable = usablePositions.get(positions);
    if (usable === undefined) {
      usable = true;
      let previous = -Infinity;
      for (const sample of positions) {
        if (!isObject(sample) || !isFiniteNumber(sample.t) || !isFiniteNumber(sample.x) || !isFiniteNumber(sample.y) ||
            !floorIdValid(sample.m) || sample.t < previous) {
          usable = false;
          break;
        }
        previous = sample.t;
      }
      usablePositions.set(positions, usable);
    }
    return usable ? positions : null;
  }

  // The index of the last item (sample or death, sorted by `t`) at or
  // before t, or −1.
  function lastIndexAtOrBefore(positions, t) {
    let low = 0;
    let high = positions.length - 1;
    let found = -1;
    while (low <= high) {
      const mid = (low + high) >> 1;
      if (positions[mid].t <= t) {
        found = mid;
        low = mid + 1;
      } else {
        high = mid - 1;
      }
    }
    return found;
  }

  // --- sampling

  function sampleEntityAt(entity, fightTimeMs, data) {
    if (!isObject(data) || !isFiniteNumber(fightTimeMs)) return null;
    const positions = positionsOf(entity);
    if (!positions || positions.length === 0 || fightTimeMs < positions[0].t) return null;
    const index = lastIndexAtOrBefore(positions, fightTimeMs);
    if (index === -1) return null;
    const before = positions[index];
    const after = index + 1 < positions.length ? positions[index + 1] : null;
    const floorId = floorOf(before, data);
    const age = fightTimeMs - before.t;
    const death = latestDeathAtOrBefore(data, entity.guid, fightTimeMs);
    if (death && death.t >= before.t) return null;

    const hp = isFiniteNumber(before.hp) ? before.hp : null;
    const facing = isFiniteNumber(before.f) ? before.f : null;
    const base = { floorId, hp, facing, freshnessMs: age, exact: age < EXACT_AGE_MS };
    const gap = after ? after.t - before.t : 0;
    if (after && floorOf(after, data) === floorId && gap > 0 && gap <= MAX_GAP_MS) {
      const ratio = clamp(age / gap, 0, 1);
      return {
        x: before.x + (after.x - before.x) * ratio,
        y: before.y + (after.y - before.y) * ratio,
        ...base,
        opacity: 1,
        provenance: age === 0 ? 'current' : 'interpolated',
      };
    }
    if (age > MAX_GAP_MS) return null;
    const opacity = age <= FULL_HOLD_MS ? 1 : Math.max(MIN_OPACITY, 1 - (age - FULL_HOLD_MS) / FADE_SPAN_MS);
    return { x: before.x, y: before.y, ...base, opacity, provenance: age === 0 ? 'current' : 'held' };
  }

  // The unit's samples from `fromMs` to `toMs` (both included), found by
  // binary search; none when its samples are not usable.
  function samplesBetween(entity, fromMs, toMs) {
    const positions = positionsOf(entity);
    if (!positions || !isFiniteNumber(fromMs) || !isFiniteNumber(toMs) || toMs < fromMs) return [];
    let low = 0;
    let high = positions.length;
    while (low < high) {
      const mid = (low + high) >> 1;
      if (positions[mid].t < fromMs) low = mid + 1;
      else high = mid;
    }
    return positions.slice(low, lastIndexAtOrBefore(positions, toMs) + 1);
  }

  // --- the floor to follow

  function autoFloorAt(data, selectedGuid, fightTimeMs, currentFloorId) {
    if (!isObject(data)) return null;
    const selected = entityByGuid(data, selectedGuid);
    if (selected) {
      const sample = sampleEntityAt(selected, fightTimeMs, data);
      if (sample) return sample.floorId;
      const death = isFiniteNumber(fightTimeMs) ? latestDeathAtOrBefore(data, selected.guid, fightTimeMs) : null;
      if (death && fightTimeMs - death.t <= DEATH_FLOOR_HOLD_MS) return floorOf(death, data);
    }
    const counts = new Map();
    for (const player of entityIndex(data).players) {
      const sample = sampleEntityAt(player, fightTimeMs, data);
      if (sample) counts.set(sample.floorId, (counts.get(sample.floorId) || 0) + 1);
    }
    if (counts.size === 0) return data.uiMapId;
    let highest = 0;
    for (const count of counts.values()) highest = Math.max(highest, count);
    const top = [];
    for (const [floor, count] of counts) if (count === highest) top.push(floor);
    if (top.includes(currentFloorId)) return currentFloorId;
    if (top.includes(data.uiMapId)) return data.uiMapId;
    return top.reduce((low, floor) => (floor < low ? floor : low));
  }

  // --- world to artwork pixels

  function worldToMapPixel(x, y, map) {
    if (!isObject(map) || !isFiniteNumber(x) || !isFiniteNumber(y)) return null;
    const worldWidth = map.maxX - map.minX;
    const worldHeight = map.maxY - map.minY;
    if (!(worldWidth > 0) || !(worldHeight > 0)) return null;
    const imageWidth = map.imageWidth;
    const imageHeight = map.imageHeight;
    const tiled = map.tileGridWidth > 0 && map.tileGridHeight > 0;
    const frameWidth = tiled ? map.tileGridWidth : imageWidth;
    const frameHeight = tiled ? map.tileGridHeight : imageHeight;
    const cropX = tiled ? (map.tileGridWidth - imageWidth) / 2 : 0;
    const cropY = tiled ? (map.tileGridHeight - imageHeight) / 2 : 0;
    const swapped = typeof map.useSwappedFormula === 'boolean' ? map.useSwappedFormula : worldHeight > worldWidth;
    let px;
    let py;
    if (swapped) {
      px = ((map.maxY - y) / worldHeight) * frameWidth - cropX;
      py = ((map.maxX - x) / worldWidth) * frameHeight - cropY;
    } else {
      px = ((x - map.minX) / worldWidth) * frameWidth - cropX;
      py = ((map.maxY - y) / worldHeight) * frameHeight - cropY;
    }
    if (map.flipX === true) px = imageWidth - px;
    if (map.flipY === true) py = imageHeight - py;
    if (isFiniteNumber(map.rotationDegrees) && map.rotationDegrees !== 0) {
      const angle = (map.rotationDegrees * Math.PI) / 180;
      const cx = imageWidth / 2;
      const cy = imageHeight / 2;
      const dx = px - cx;
      const dy = py - cy;
      px = cx + dx * Math.cos(angle) - dy * Math.sin(angle);
      py = cy + dx * Math.sin(angle) + dy * Math.cos(angle);
    }
    px += isFiniteNumber(map.offsetX) ? map.offsetX : 0;
    py += isFiniteNumber(map.offsetY) ? map.offsetY : 0;
    return isFiniteNumber(px) && isFiniteNumber(py) ? { x: px, y: py } : null;
  }

  function insideArtwork(pixel, map) {
    return Boolean(pixel) && isFiniteNumber(pixel.x) && isFiniteNumber(pixel.y) &&
      pixel.x >= -1 && pixel.x <= map.imageWidth + 1 && pixel.y >= -1 && pixel.y <= map.imageHeight + 1;
  }

  // --- recent history

  function currentMapPixel(entity, fightTimeMs, floorId, data, map) {
    const sample = sampleEntityAt(entity, fightTimeMs, data);
    if (!sample || sample.provenance === 'held' || sample.floorId !== floorId) return null;
    const pixel = worldToMapPixel(sample.x, sample.y, map);
    return insideArtwork(pixel, map) ? pixel : null;
  }

  function connectedRecentMapPixels(entity, fightTimeMs, floorId, data, map, windowMs) {
    if (!isObject(map)) return [];
    const current = currentMapPixel(entity, fightTimeMs, floorId, data, map);
    if (!current) return [];
    const window = isFiniteNumber(windowMs) ? clamp(windowMs, 0, MAX_HISTORY_WINDOW_MS) : ACTION_CAMERA_WINDOW_MS;
    const points = [{ x: current.x, y: current.y, t: fightTimeMs }];
    const positions = positionsOf(entity);
    const death = latestDeathAtOrBefore(data, entity.guid, fightTimeMs);
    let previousTime = fightTimeMs;
    for (let i = lastIndexAtOrBefore(positions, fightTimeMs); i >= 0 && points.length < ACTION_CAMERA_MAX_POINTS_PER_UNIT; i -= 1) {
      const sample = positions[i];
      if (sample.t < fightTimeMs - window || previousTime - sample.t > MAX_GAP_MS) break;
      if (floorOf(sample, data) !== floorId || (death && sample.t <= death.t)) break;
      const pixel = worldToMapPixel(sample.x, sample.y, map);
      if (!insideArtwork(pixel, map)) break;
      previousTime = sample.t;
      if (sample.t === fightTimeMs && pixel.x === current.x && pixel.y === current.y) continue;
      points.push({ x: pixel.x, y: pixel.y, t: sample.t });
    }
    return points;
  }

  // --- zoom bias and camera controls

  function normalizeCameraZoomBias(value) {
    if (!isFiniteNumber(value)) return 1;
    return clamp(Math.round(value * 100) / 100, ACTION_CAMERA_MIN_ZOOM_BIAS, ACTION_CAMERA_MAX_ZOOM_BIAS);
  }

  function stepCameraZoomBias(value, direction) {
    const base = normalizeCameraZoomBias(value);
    const step = direction > 0 ? ACTION_CAMERA_ZOOM_STEP : direction < 0 ? -ACTION_CAMERA_ZOOM_STEP : 0;
    return normalizeCameraZoomBias(Math.round((base + step) * 10) / 10);
  }

  function cameraZoomAvailability(renderedZoom, zoomBias) {
    const bias = normalizeCameraZoomBias(zoomBias);
    const known = isFiniteNumber(renderedZoom);
    return {
      canZoomOut: bias > 0.601 && (!known || renderedZoom > 1.051),
      canZoomIn: bias < 1.599 && (!known || renderedZoom < 7.999),
    };
  }

  function cameraControlState(state, command) {
    const mode = isObject(state) && state.cameraMode === 'overview' ? 'overview' : 'action';
    let bias = normalizeCameraZoomBias(isObject(state) ? state.cameraZoomBias : undefined);
    let nextMode = mode;
    if (command === 'overview') {
      nextMode = 'overview';
      bias = 1;
    } else if (command === 'action') {
      nextMode = 'action';
    } else if (command === 'zoom-in' && mode === 'action') {
      bias = stepCameraZoomBias(bias, 1);
    } else if (command === 'zoom-out' && mode === 'action') {
      bias = stepCameraZoomBias(bias, -1);
    }
    return Object.freeze({ cameraMode: nextMode, cameraZoomBias: bias });
  }

  function initialCameraMode(reducedMotion) {
    return reducedMotion === true ? 'overview' : 'action';
  }

  // --- the action camera

  function mapIsCalibrated(map) {
    return isObject(map) && map.isCalibrated === true &&
      isFiniteNumber(map.imageWidth) && map.imageWidth > 0 && isFiniteNumber(map.imageHeight) && map.imageHeight > 0 &&
      isFiniteNumber(map.minX) && isFiniteNumber(map.maxX) && map.minX < map.maxX &&
      isFiniteNumber(map.minY) && isFiniteNumber(map.maxY) && map.minY < map.maxY;
  }

  const distance = (a, b) => Math.hypot(a.x - b.x, a.y - b.y);

  // Canvas offset of the artwork on one axis: centred when it fits, else
  // the bounds kept inside the padding where possible, never showing space
  // outside the artwork.
  function axisOffset(canvas, artwork, scale, centre, padding, boundsMin, boundsMax) {
    const scaled = artwork * scale;
    if (scaled <= canvas) return (canvas - scaled) / 2;
    const desired = canvas / 2 - centre * scale;
    const lower = Math.max(canvas - scaled, padding - boundsMin * scale);
    const upper = Math.min(0, canvas - padding - boundsMax * scale);
    if (lower <= upper) return clamp(desired, lower, upper);
    return clamp(desired, canvas - scaled, 0);
  }

  function coverAxis(offset, canvas, artwork, scale) {
    const scaled = artwork * scale;
    return scaled <= canvas ? (canvas - scaled) / 2 : clamp(offset, canvas - scaled, 0);
  }

  function projectionContainsBounds(projection, bounds, margin) {
    if (!isObject(projection) || !isObject(bounds)) return false;
    const m = isFiniteNumber(margin) ? margin : 0;
    const s = projection.scale;
    return projection.offsetX + bounds.minX * s >= m &&
      projection.offsetX + bounds.maxX * s <= projection.width - m &&
      projection.offsetY + bounds.minY * s >= m &&
      projection.offsetY + bounds.maxY * s <= projection.height - m;
  }

  // Shifts the projection so that the bounds lie inside the canvas with the
  // margin, then keeps the artwork covering the canvas.
  function nudgeToBounds(projection, bounds, margin) {
    const s = projection.scale;
    let x = projection.offsetX;
    let y = projection.offsetY;
    const left = x + bounds.minX * s;
    const right = x + bounds.maxX * s;
    if (left < margin) x += margin - left;
    else if (right > projection.width - margin) x -= right - (projection.width - margin);
    const top = y + bounds.minY * s;
    const bottom = y + bounds.maxY * s;
    if (top < margin) y += margin - top;
    else if (bottom > projection.height - margin) y -= bottom - (projection.height - margin);
    return {
      ...projection,
      offsetX: coverAxis(x, projection.width, projection.mapWidth, s),
      offsetY: coverAxis(y, projection.height, projection.mapHeight, s),
    };
  }

  function actionCameraProjection(data, selectedGuid, fightTimeMs, floorId, map, width, height, options) {
    if (!mapIsCalibrated(map) || !isFiniteNumber(width) || !isFiniteNumber(height) || !(width > 0) || !(height > 0)) return null;
    const opts = isObject(options) ? options : {};
    const selected = entityByGuid(data, selectedGuid);
    if (!selected) return null;
    const windowMs = isFiniteNumber(opts.windowMs) ? clamp(opts.windowMs, 0, MAX_HISTORY_WINDOW_MS) : ACTION_CAMERA_WINDOW_MS;
    const selectedPoints = connectedRecentMapPixels(selected, fightTimeMs, floorId, data, map, windowMs);
    if (selectedPoints.length === 0) return null;
    const focus = selectedPoints[0];

    const ratio = isFiniteNumber(opts.contextRadiusRatio) ? clamp(opts.contextRadiusRatio, 0.08, 0.45) : 0.2;
    const contextRadius = Math.max(map.imageWidth, map.imageHeight) * ratio;
    const limit = Number.isSafeInteger(opts.maxUnits) ? clamp(opts.maxUnits, 1, 20) : 12;

    // Candidates by their current point; the history only for the chosen.
    const candidates = [];
    for (const entity of entityIndex(data).byGuid.values()) {
      if (entity === selected) continue;
      const pixel = currentMapPixel(entity, fightTimeMs, floorId, data, map);
      if (!pixel) continue;
      const d = distance(pixel, focus);
      if (d <= contextRadius) candidates.push({ entity, distance: d });
    }
    candidates.sort((a, b) => a.distance - b.distance);
    const nearestEnemy = candidates.find((c) => c.entity.isPlayer !== true) || null;
    const chosen = [];
    if (limit > 1 && nearestEnemy) chosen.push(nearestEnemy);
    for (const candidate of candidates) {
      if (chosen.length >= limit - 1) break;
      if (candidate !== nearestEnemy) chosen.push(candidate);
    }

    const padding = Math.min(Math.max(24, 0.17 * Math.min(width, height)), 0.45 * width, 0.45 * height);
    const baseScale = Math.min(width / map.imageWidth, height / map.imageHeight);
    const minZoom = isFiniteNumber(opts.minZoom) ? clamp(opts.minZoom, 1.2, 3) : 1.7;
    const maxAdaptive = isFiniteNumber(opts.maxZoom) ? clamp(opts.maxZoom, minZoom, MAX_CAMERA_ZOOM) : 6.5;

    const tracks = [{ points: selectedPoints, preserved: true, removed: false, active: selectedPoints.map(() => true) }];
    for (const candidate of chosen) {
      const points = connectedRecentMapPixels(candidate.entity, fightTimeMs, floorId, data, map, windowMs);
      if (points.length === 0) continue;
      tracks.push({ points, preserved: candidate === nearestEnemy, removed: false, active: points.map(() => true) });
    }

    const boundsOf = () => {
      let minX = Infinity;
      let maxX = -Infinity;
      let minY = Infinity;
      let maxY = -Infinity;
      for (const track of tracks) {
        if (track.removed) continue;
        track.points.forEach((point, i) => {
          if (!track.active[i]) return;
          minX = Math.min(minX, point.x);
          maxX = Math.max(maxX, point.x);
          minY = Math.min(minY, point.y);
          maxY = Math.max(maxY, point.y);
        });
      }
      return { minX, maxX, minY, maxY };
    };
    const fitZoomOf = (b) =>
      Math.min(Math.max(1, width - 2 * padding) / Math.max(1, b.maxX - b.minX),
        Math.max(1, height - 2 * padding) / Math.max(1, b.maxY - b.minY)) / baseScale;

    let bounds = boundsOf();
    let fitZoom = fitZoomOf(bounds);
    let prunedPointCount = 0;
    if (fitZoom < minZoom) {
      const entries = [];
      for (const track of tracks) {
        track.points.forEach((point, i) => {
          if (i === 0 && track.preserved) return;
          entries.push({ track, index: i, whole: i === 0, distance: distance(point, focus), t: isFiniteNumber(point.t) ? point.t : -Infinity });
        });
      }
      entries.sort((a, b) =>
        b.distance - a.distance || a.t - b.t || (a.whole === b.whole ? 0 : a.whole ? -1 : 1));
      for (const entry of entries) {
        const track = entry.track;
        if (track.removed) continue;
        if (entry.whole) {
          track.removed = true;
          prunedPointCount += track.active.filter(Boolean).length;
        } else {
          if (!track.active[entry.index]) continue;
          track.active[entry.index] = false;
          prunedPointCount += 1;
        }
        bounds = boundsOf();
        fitZoom = fitZoomOf(bounds);
        if (fitZoom >= minZoom) break;
      }
    }
    if (!(fitZoom >= MIN_CAMERA_ZOOM)) return null;

    const zoomBias = normalizeCameraZoomBias(opts.zoomBias);
    const adaptiveZoom = Math.min(maxAdaptive, fitZoom);
    const zoom = clamp(adaptiveZoom * zoomBias, MIN_CAMERA_ZOOM, MAX_CAMERA_ZOOM);
    const scale = baseScale * zoom;
    const centreX = 0.62 * focus.x + 0.38 * ((bounds.minX + bounds.maxX) / 2);
    const centreY = 0.62 * focus.y + 0.38 * ((bounds.minY + bounds.maxY) / 2);
    let entityCount = 0;
    let pointCount = 0;
    for (const track of tracks) {
      if (track.removed) continue;
      entityCount += 1;
      pointCount += track.active.filter(Boolean).length;
    }
    let projection = {
      mode: 'action',
      floorId,
      width,
      height,
      mapWidth: map.imageWidth,
      mapHeight: map.imageHeight,
      baseScale,
      scale,
      zoom,
      adaptiveZoom,
      zoomBias,
      offsetX: axisOffset(width, map.imageWidth, scale, centreX, padding, bounds.minX, bounds.maxX),
      offsetY: axisOffset(height, map.imageHeight, scale, centreY, padding, bounds.minY, bounds.maxY),
      padding,
      focusPixel: { x: focus.x, y: focus.y },
      bounds,
      entityCount,
      pointCount,
      prunedPointCount,
      windowMs,
    };
    if (Math.abs(zoomBias - 1) <= 0.001) {
      projection = nudgeToBounds(projection, bounds, 0);
      if (!projectionContainsBounds(projection, bounds, -0.001)) return null;
    }
    return projection;
  }

  // --- camera smoothing

  function stabilizeActionCamera(previous, target, timing) {
    if (!isObject(target)) return null;
    const { elapsedMs, snap } = isObject(timing) ? timing : {};
    if (!isObject(previous) || previous.mode !== 'action' || snap === true || previous.floorId !== target.floorId ||
        previous.width !== target.width || previous.height !== target.height ||
        previous.mapWidth !== target.mapWidth || previous.mapHeight !== target.mapHeight) {
      return target;
    }
    if (target.scale < 0.94 * previous.scale) return target;
    const elapsed = isFiniteNumber(elapsedMs) ? clamp(elapsedMs, 0, 1000) : 0;
    if (elapsed === 0) return previous;

    let scale = previous.scale;
    if (Math.abs(target.scale - previous.scale) / target.scale > 0.055) {
      scale = previous.scale + (target.scale - previous.scale) * (1 - Math.exp(-elapsed / 260));
    }
    let offsetX = previous.offsetX;
    let offsetY = previous.offsetY;
    const deadBand = Math.max(6, 0.022 * Math.min(target.width, target.height));
    if (Math.abs(target.offsetX - previous.offsetX) > deadBand || Math.abs(target.offsetY - previous.offsetY) > deadBand) {
      const fraction = 1 - Math.exp(-elapsed / 210);
      offsetX = previous.offsetX + (target.offsetX - previous.offsetX) * fraction;
      offsetY = previous.offsetY + (target.offsetY - previous.offsetY) * fraction;
    }
    let settled = { ...target, scale, zoom: scale / target.baseScale, offsetX, offsetY };
    const margin = Math.min(0.55 * target.padding, 34);
    const targetHolds = projectionContainsBounds(target, target.bounds, -0.001);
    if (!projectionContainsBounds(settled, target.bounds, margin)) {
      settled = nudgeToBounds(settled, target.bounds, margin);
      if (!projectionContainsBounds(settled, target.bounds, margin) && projectionContainsBounds(target, target.bounds, margin)) {
        return target;
      }
    }
    if (targetHolds && !projectionContainsBounds(settled, target.bounds, -0.001)) return target;
    return settled;
  }

  // --- moments and selections

  // 0 inside the moment's span, else the distance to its nearer end;
  // Infinity for a moment or time without a usable number.
  function momentDistanceMs(moment, fightTimeMs) {
    if (!moment || typeof moment !== 'object' || !isFiniteNumber(moment.fightTimeMs) || !isFiniteNumber(fightTimeMs)) {
      return Infinity;
    }
    const start = moment.fightTimeMs;
    const end = isFiniteNumber(moment.endFightTimeMs) && moment.endFightTimeMs > start ? moment.endFightTimeMs : start;
    if (fightTimeMs < start) return start - fightTimeMs;
    if (fightTimeMs > end) return fightTimeMs - end;
    return 0;
  }

  function recordingSelectionMatches(expectedGeneration, currentGeneration, recordingId, activeId, loadedId) {
    return expectedGeneration === currentGeneration && nonEmptyText(recordingId) &&
      recordingId === activeId && recordingId === loadedId;
  }

  // --- events of a unit

  function eventDirectionForEntity(event, entity, sameRawNameCount) {
    if (!isObject(event) || !isObject(entity)) return 'unrelated';
    let from = false;
    let to = false;
    if (nonEmptyText(event.sourceGuid) || nonEmptyText(event.targetGuid)) {
      if (!nonEmptyText(entity.guid)) return 'unrelated';
      from = event.sourceGuid === entity.guid;
      to = event.targetGuid === entity.guid;
    } else if (sameRawNameCount === 1 && nonEmptyText(entity.name)) {
      from = event.source === entity.name;
      to = event.target === entity.name;
    }
    if (from && to) return 'self';
    if (to) return 'incoming';
    if (from) return 'outgoing';
    return 'unrelated';
  }

  function eventMatchesEntity(event, entity, sameRawNameCount) {
    return eventDirectionForEntity(event, entity, sameRawNameCount) !== 'unrelated';
  }

  const FOLD_KEYS = new Set(['eventIdentity', 'identicalCount', 'identicalEvents']);

  // Keys repeat from event to event: their JSON text is kept.
  const quotedKeys = new Map();
  function quotedKey(key) {
    let quoted = quotedKeys.get(key);
    if (quoted === undefined) {
      quoted = JSON.stringify(key);
      if (quotedKeys.size < 4096) quotedKeys.set(key, quoted);
    }
    return quoted;
  }

  function keyedText(object, keys, separator) {
    keys.sort();
    let text = '';
    for (let i = 0; i < keys.length; i += 1) {
      if (i > 0) text += separator;
      text += `${quotedKey(keys[i])}:${stableValue(object[keys[i]])}`;
    }
    return text;
  }

  // The type and JSON text of a value, with nested values in key order;
  // numbers as JSON writes them (String() is the same text for finite ones).
  function stableValue(value) {
    switch (typeof value) {
      case 'undefined':
        return 'undefined';
      case 'string':
        return `string:${JSON.stringify(value)}`;
      case 'number':
        if (Object.is(value, -0)) return 'number:-0';
        return `number:${Number.isFinite(value) ? String(value) : 'null'}`;
      case 'boolean':
        return value ? 'boolean:true' : 'boolean:false';
      case 'object':
        if (value === null) return 'null';
        if (Array.isArray(value)) return `[${value.map(stableValue).join(',')}]`;
        return `{${keyedText(value, Object.keys(value), ',')}}`;
      default:
        return `${typeof value}:${JSON.stringify(value)}`;
    }
  }

  function identicalSimultaneousEventKey(event) {
    if (!isObject(event)) return null;
    const keys = Object.keys(event).filter((key) => !FOLD_KEYS.has(key));
    return keyedText(event, keys, '|');
  }

  // A row: the group's first event with the fold's fields. An event alone
  // at its time needs no key to be grouped, so a row's identity is worked
  // out when first read (long streams are mostly such rows) and kept.
  const rowIdentities = new WeakMap();
  const FoldedRow = Object.freeze(Object.create(Object.prototype, {
    eventIdentity: {
      get() {
        let identity = rowIdentities.get(this);
        if (identity === undefined) {
          identity = identicalSimultaneousEventKey(this.identicalEvents[0]);
          rowIdentities.set(this, identity);
        }
        return identity;
      },
    },
  }));

  function foldedRow(group) {
    const first = group.events[0];
    const row = Object.create(FoldedRow);
    if (isObject(first)) {
      for (const key of Object.keys(first)) if (!FOLD_KEYS.has(key)) row[key] = first[key];
    }
    row.identicalCount = group.events.length;
    row.identicalEvents = Object.freeze(group.events);
    if (group.key !== undefined) rowIdentities.set(row, group.key);
    return Object.freeze(row);
  }

  function aggregateIdenticalSimultaneousEvents(events) {
    const list = Array.isArray(events) ? events : [];
    const rows = [];
    let i = 0;
    while (i < list.length) {
      const time = isObject(list[i]) ? list[i].fightTimeMs : undefined;
      let j = i + 1;
      while (j < list.length && (isObject(list[j]) ? list[j].fightTimeMs : undefined) === time) j += 1;
      if (j === i + 1) {
        rows.push(foldedRow({ key: isObject(list[i]) ? undefined : null, events: [list[i]] }));
        i = j;
        continue;
      }
      const groups = [];
      const byKey = new Map();
      for (let k = i; k < j; k += 1) {
        const event = list[k];
        const key = identicalSimultaneousEventKey(event);
        if (key === null) {
          groups.push({ key: null, events: [event] });
          continue;
        }
        const known = byKey.get(key);
        if (known) {
          known.events.push(event);
        } else {
          const group = { key, events: [event] };
          byKey.set(key, group);
          groups.push(group);
        }
      }
      for (const group of groups) rows.push(foldedRow(group));
      i = j;
    }
    return Object.freeze(rows);
  }

  const timeOf = (row) => (isObject(row) ? row.fightTimeMs : undefined);

  function eventTimesAreSorted(events) {
    if (!Array.isArray(events)) return false;
    let previous = -Infinity;
    for (const event of events) {
      const t = timeOf(event);
      if (!isFiniteNumber(t) || t < previous) return false;
      previous = t;
    }
    return true;
  }

  // Frozen lists never change, so their order is checked once.
  const sortedFrozenLists = new WeakMap();

  function rowsAreSorted(rows) {
    if (!Object.isFrozen(rows)) return eventTimesAreSorted(rows);
    let sorted = sortedFrozenLists.get(rows);
    if (sorted === undefined) {
      sorted = eventTimesAreSorted(rows);
      sortedFrozenLists.set(rows, sorted);
    }
    return sorted;
  }

  // First index whose time is at least t (strict: above t).
  function lowerBound(rows, t, strict) {
    let low = 0;
    let high = rows.length;
    while (low < high) {
      const mid = (low + high) >> 1;
      if (strict ? rows[mid].fightTimeMs <= t : rows[mid].fightTimeMs < t) low = mid + 1;
      else high = mid;
    }
    return low;
  }

  function windowResult(rows, metadata) {
    const events = rows.slice();
    Object.defineProperty(events, 'metadata', { value: metadata, enumerable: false });
    return Object.freeze({ events: Object.freeze(events), metadata });
  }

  function eventWindowAroundPlayhead(rows, fightTimeMs, previousCount, totalCount) {
    const list = Array.isArray(rows) ? rows : [];
    const t = isFiniteNumber(fightTimeMs) ? fightTimeMs : 0;
    const total = isFiniteNumber(totalCount) ? Math.max(1, Math.trunc(totalCount)) : DEFAULT_EVENT_WINDOW_SIZE;
    const previous = isFiniteNumber(previousCount)
      ? clamp(Math.trunc(previousCount), 0, total - 1)
      : Math.min(DEFAULT_EVENT_PREVIOUS_COUNT, total - 1);
    const count = list.length;

    if (!rowsAreSorted(list)) {
      return windowResult([], Object.freeze({
        totalEventCount: count,
        visibleCount: 0,
        startIndex: 0,
        endIndex: 0,
        hiddenBeforeCount: 0,
        hiddenAfterCount: count,
        nearPlayhead: Object.freeze({
          radiusMs: EVENT_BURST_RADIUS_MS, startIndex: 0, endIndex: 0, totalCount: 0,
          visibleCount: 0, hiddenCount: 0, hiddenBeforeCount: 0, hiddenAfterCount: 0,
        }),
        visibleGroups: Object.freeze([]),
        invalidReason: 'events-not-sorted-by-fight-time',
      }));
    }

    let anchor = lowerBound(list, t, false);
    const nearStart = lowerBound(list, t - EVENT_BURST_RADIUS_MS, false);
    const nearEnd = lowerBound(list, t + EVENT_BURST_RADIUS_MS, true);
    if (nearEnd - nearStart > total) {
      const before = anchor - 1 >= nearStart ? anchor - 1 : -1;
      const after = anchor < nearEnd ? anchor : -1;
      let closest = after;
      if (before !== -1 && (after === -1 || t - list[before].fightTimeMs < list[after].fightTimeMs - t)) closest = before;
      anchor = lowerBound(list, list[closest].fightTimeMs, false);
    }
    const start = Math.min(Math.max(0, anchor - previous), Math.max(0, count - total));
    const end = Math.min(count, start + total);
    const visible = list.slice(start, end);

    const overlap = Math.max(0, Math.min(end, nearEnd) - Math.max(start, nearStart));
    const groups = [];
    for (let i = start; i < end;) {
      const time = list[i].fightTimeMs;
      const firstIndex = lowerBound(list, time, false);
      const endIndex = lowerBound(list, time, true);
      const visibleEnd = Math.min(end, endIndex);
      groups.push(Object.freeze({
        fightTimeMs: time,
        firstIndex,
        endIndex,
        totalCount: endIndex - firstIndex,
        visibleCount: visibleEnd - i,
        hiddenBeforeCount: Math.max(0, start - firstIndex),
        hiddenAfterCount: Math.max(0, endIndex - end),
      }));
      i = visibleEnd;
    }
    return windowResult(visible, Object.freeze({
      totalEventCount: count,
      visibleCount: end - start,
      startIndex: start,
      endIndex: end,
      hiddenBeforeCount: start,
      hiddenAfterCount: count - end,
      nearPlayhead: Object.freeze({
        radiusMs: EVENT_BURST_RADIUS_MS,
        startIndex: nearStart,
        endIndex: nearEnd,
        totalCount: nearEnd - nearStart,
        visibleCount: overlap,
        hiddenCount: nearEnd - nearStart - overlap,
        hiddenBeforeCount: Math.max(0, Math.min(start, nearEnd) - nearStart),
        hiddenAfterCount: Math.max(0, nearEnd - Math.max(end, nearStart)),
      }),
      visibleGroups: Object.freeze(groups),
    }));
  }

  function eventsAroundPlayhead(rows, fightTimeMs, previousCount, totalCount) {
    return eventWindowAroundPlayhead(rows, fightTimeMs, previousCount, totalCount).events;
  }

  return Object.freeze({
    MAX_GAP_MS,
    FULL_HOLD_MS,
    DEATH_FLOOR_HOLD_MS,
    EVENT_BURST_RADIUS_MS,
    DEFAULT_EVENT_PREVIOUS_COUNT,
    DEFAULT_EVENT_WINDOW_SIZE,
    ACTION_CAMERA_WINDOW_MS,
    ACTION_CAMERA_MAX_POINTS_PER_UNIT,
    ACTION_CAMERA_MIN_ZOOM_BIAS,
    ACTION_CAMERA_MAX_ZOOM_BIAS,
    ACTION_CAMERA_ZOOM_STEP,
    prepareTacticalPayload,
    sampleEntityAt,
    samplesBetween,
    autoFloorAt,
    worldToMapPixel,
    connectedRecentMapPixels,
    normalizeCameraZoomBias,
    stepCameraZoomBias,
    cameraZoomAvailability,
    cameraControlState,
    initialCameraMode,
    actionCameraProjection,
    projectionContainsBounds,
    stabilizeActionCamera,
    momentDistanceMs,
    recordingSelectionMatches,
    eventDirectionForEntity,
    eventMatchesEntity,
    identicalSimultaneousEventKey,
    aggregateIdenticalSimultaneousEvents,
    eventTimesAreSorted,
    eventWindowAroundPlayhead,
    eventsAroundPlayhead,
  });
});
