// The tactical replay map beside the video: the pull's positions on the
// calibrated map, the layout switch and the tactical preferences. This build
// draws no map yet; it holds the unit-name rules that the whole page shares,
// and its drawing operations change nothing.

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

// The unit chosen on the map ({guid, name, sameRawNameCount, ...}) or null,
// and its logged events: none while no map is drawn.
export function selectedTacticalUnit() {
  return null;
}

export function selectedUnitEvents() {
  return [];
}

export function readTacticalPreferences() {}
export function hydrateTacticalReplay() {}
export function resetTacticalReplay() {}
export function showTacticalUnavailable() {}
export function renderTacticalFrame() {}
export function resetTacticalCamera() {}
export function selectTacticalEntity() {}
export function coachedPlayerGuid() {
  return null;
}
export function setSurfaceView() {}
export function entityColor() {
  return null;
}
