// The formatting every part of the page shares: times on the fight clock,
// byte sizes, dates of saved pulls, and the names and colours of the units
// of a pull. Pure: no document, no state.
//
// The base of the page: it imports no module of the page.

export const toNumber = (value) => {
  const number = Number(value);
  return Number.isFinite(number) ? number : 0;
};

// A count from a native answer: numbers and numeric texts, anything else 0.
export const toCount = (value) => (typeof value === 'number' || typeof value === 'string' ? toNumber(value) : 0);

export const plural = (count, one, many) => (count === 1 ? one : many);

// Minutes and seconds; with `includeSign`, negative times (the pre-pull)
// carry U+2212.
export function formatDuration(ms, includeSign = false) {
  const value = Number.isFinite(ms) ? ms : 0;
  const seconds = Math.round(Math.abs(value) / 1000);
  const text = `${Math.floor(seconds / 60)}:${String(seconds % 60).padStart(2, '0')}`;
  return includeSign && value < 0 ? `\u2212${text}` : text;
}

// A checkpoint as the share receipt tells it: "+1:05" or "-0:03".
export function formatShareCheckpoint(fightTimeMs) {
  const value = Number.isFinite(fightTimeMs) ? fightTimeMs : 0;
  const seconds = Math.round(Math.abs(value) / 1000);
  return `${value >= 0 ? '+' : '-'}${Math.floor(seconds / 60)}:${String(seconds % 60).padStart(2, '0')}`;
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

// --- unit names and colours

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
