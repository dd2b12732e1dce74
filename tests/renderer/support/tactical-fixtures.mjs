// Tactical payloads for the replay page tests: a small pull on two floors of
// drawn artwork (map-artwork.mjs), answered by the fake page interface as
// hydrate_recording_tactical_replay would.
//
// The world is 0..100 on both axes; each floor's artwork is 200 × 150 px, so
// world (x, y) lands on artwork pixel (2x, 1.5 × (100 − y)).
import { drawArtwork } from './map-artwork.mjs';

export const IMAGE_HOST = 'https://img.brindlex.example';
export const ART_WIDTH = 200;
export const ART_HEIGHT = 150;
export const LOWER = 2291;
export const UPPER = 2292;

export function mapInfo(uiMapId, more = {}) {
  return {
    uiMapId,
    mapName: uiMapId === UPPER ? 'Palace - Upper Hall' : 'Palace - Lower Hall',
    mapImageUrl: `${IMAGE_HOST}/maps/${uiMapId}.png`,
    imageWidth: ART_WIDTH,
    imageHeight: ART_HEIGHT,
    tileGridWidth: 0,
    tileGridHeight: 0,
    minX: 0,
    maxX: 100,
    minY: 0,
    maxY: 100,
    useSwappedFormula: false,
    flipX: false,
    flipY: false,
    rotationDegrees: 0,
    offsetX: 0,
    offsetY: 0,
    isRaid: true,
    isCalibrated: true,
    ...more,
  };
}

// Samples every 250 ms from −2 s to 8 s, standing at (x, y) unless `move`
// says otherwise (t → {x, y, m, hp, f}).
export function track(x, y, move = () => ({})) {
  const positions = [];
  for (let t = -2000; t <= 8000; t += 250) positions.push({ t, x, y, hp: 0.9, ...move(t) });
  return positions;
}

export function entity(guid, name, positions, more = {}) {
  return { guid, name, displayName: null, class: 'Priest', isPlayer: true, positions, ...more };
}

// Anduin (Priest) and Jaina (Mage) stand apart on the lower floor; the boss
// Sikran between them; a trash add far off.
export function pullPayload(more = {}) {
  return {
    uiMapId: LOWER,
    encounterStartMs: 0,
    encounterEndMs: 8000,
    mapInfo: mapInfo(LOWER),
    entities: [
      entity('Player-1', 'Anduin-Stormrage', track(25, 50)),
      entity('Player-2', 'Jaina-Proudmoore', track(75, 50), { class: 'Mage' }),
      entity('Creature-1', 'Sikran', track(50, 80), { isPlayer: false, class: null }),
      entity('Creature-2', 'Swarm-Guard', track(90, 10).slice(0, 5), { isPlayer: false, class: null }),
    ],
    deaths: [],
    worldMarkers: [],
    floorMaps: { [UPPER]: mapInfo(UPPER) },
    ...more,
  };
}

export const ready = (data, fromCache = false) => ({ state: 'ready', data, reason: null, fromCache });
export const unavailable = (reason) => ({ state: 'unavailable', data: null, reason, fromCache: false });

// The artwork of both floors at their calibrated size.
export function floorImages(size = [ART_WIDTH, ART_HEIGHT]) {
  return {
    [`/maps/${LOWER}.png`]: drawArtwork(size[0], size[1]),
    [`/maps/${UPPER}.png`]: drawArtwork(size[0], size[1], () => [120, 60, 30]),
  };
}
