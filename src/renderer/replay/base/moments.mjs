// The moments of a pull the whole page speaks of: which logged events
// become moments (each evidence class keeps its own room), on which side a
// unit of the log stands, how a moment is told in words, and the first
// evidence moment of a finding that the video can show. The timeline draws
// them, the transport, the dock and the coach rail name them.
//
// The base of the page: it imports only the base.
import { activeManifest } from './state.mjs';
import { formatCombatantName, hasLegacyPlayerRegionSuffix } from './format.mjs';

const Clock = () => globalThis.ReplayMediaClockModel;

const AURA_TYPES = new Set(['SPELL_AURA_APPLIED', 'SPELL_AURA_REMOVED']);
const BOUNDARY_TYPES = new Set(['ENCOUNTER_END', 'CHALLENGE_MODE_END']);
const AURA_LOOKBACK_MS = 3000;
const AURA_CLUSTER_MS = 1500;

const isFiniteNumber = (value) => typeof value === 'number' && Number.isFinite(value);
const text = (value) => (value === undefined || value === null ? '' : String(value));

// --- player sides

function sideIsPlayer(flag, name) {
  if (flag === true) return true;
  if (flag === false) return false;
  return typeof name === 'string' && hasLegacyPlayerRegionSuffix(name);
}

export function isPlayerSource(event) {
  return sideIsPlayer(event.sourceIsPlayer, event.source);
}

export function isPlayerTarget(event) {
  return sideIsPlayer(event.targetIsPlayer, event.target);
}

// --- choosing moments

export const trackingKeyOf = (moment) => moment.trackingKey || moment.title || 'personal-coaching';

export function buildMajorAuraMoments(events) {
  const auras = (Array.isArray(events) ? events : [])
    .filter((e) => e && AURA_TYPES.has(e.eventType) && isPlayerTarget(e) && e.spell && isFiniteNumber(e.fightTimeMs))
    .map((event, index) => ({ event, index }))
    .sort((a, b) => a.event.fightTimeMs - b.event.fightTimeMs || a.index - b.index)
    .map(({ event }) => event);

  const groups = [];
  for (const event of auras) {
    let joined = null;
    for (let i = groups.length - 1; i >= 0; i -= 1) {
      const group = groups[i];
      if (event.fightTimeMs - group.fightTimeMs > AURA_LOOKBACK_MS) break;
      if (
        group.eventType === event.eventType &&
        group.spell === event.spell &&
        group.source === event.source &&
        group.fightTimeMs <= event.fightTimeMs
      ) {
        joined = group;
        break;
      }
    }
    if (!joined) {
      joined = Object.assign({}, event, { targets: new Set(), playerSource: isPlayerSource(event) });
      groups.push(joined);
    }
    joined.targets.add(event.target);
  }

  let broadPlayerGroup = null;
  for (const group of groups) {
    if (!group.playerSource || group.targets.size < 3) continue;
    if (!broadPlayerGroup || group.targets.size > broadPlayerGroup.targets.size) broadPlayerGroup = group;
  }
  const major = groups.filter((group) => !group.playerSource || group === broadPlayerGroup);

  const clusters = [];
  let current = null;
  for (const group of major) {
    if (!current || group.fightTimeMs - current.fightTimeMs > AURA_CLUSTER_MS) {
      const { targets, playerSource, ...fields } = group;
      current = Object.assign(fields, {
        eventType: 'AURA_CLUSTER',
        auraEventType: group.eventType,
        severity: 'aura',
        fightTimeMs: group.fightTimeMs,
        auraSpells: [],
        affectedPlayers: new Set(),
      });
      clusters.push(current);
    }
    current.auraSpells.push(group.spell);
    for (const target of group.targets) current.affectedPlayers.add(target);
  }
  return clusters;
}

function familyOf(moment) {
  if (moment.eventType === 'COACHING_FINDING') return `coach|${text(moment.trackingKey || moment.title)}`;
  return `${moment.eventType}|${text(moment.spell)}|${text(moment.target)}`;
}

function signatureOf(moment) {
  if (moment.eventType === 'COACHING_FINDING') {
    return `${text(moment.trackingKey || moment.title)}|${moment.fightTimeMs}|${text(moment.endFightTimeMs)}`;
  }
  return `${moment.eventType}|${text(moment.spell)}|${text(moment.target)}|${moment.fightTimeMs}`;
}

// The moments worth reviewing: coaching checkpoints, every player death, the
// pull result, major aura changes and notable utility, each class with its
// own limit so that no class pushes another out.
export function chooseMoments(events, coachingMoments, durationMs, manifest = activeManifest()) {
  const offset = manifest && isFiniteNumber(manifest.fightStartOffsetMs) ? manifest.fightStartOffsetMs : NaN;
  const inClip = (moment) => {
    if (!moment || !isFiniteNumber(moment.fightTimeMs)) return false;
    const position = offset + moment.fightTimeMs;
    return position >= 0 && position <= durationMs && Clock().mediaLocationForFightTime(manifest, moment.fightTimeMs) !== null;
  };
  const logged = (Array.isArray(events) ? events : []).filter(inClip);

  const deaths = logged.filter((e) => e.severity === 'critical' && isPlayerTarget(e));
  const auras = buildMajorAuraMoments(logged);
  const notables = logged.filter((e) => e.severity === 'notable' && !AURA_TYPES.has(e.eventType));
  const boundaries = logged.filter((e) => BOUNDARY_TYPES.has(e.eventType));
  const coachingSource = (Array.isArray(coachingMoments) ? coachingMoments : []).filter(inClip);
  const perKey = new Map();
  for (const moment of coachingSource) {
    const key = trackingKeyOf(moment);
    perKey.set(key, (perKey.get(key) || 0) + 1);
  }
  const seenPerKey = new Map();
  const coaching = coachingSource.map((moment) => {
    const key = trackingKeyOf(moment);
    const index = (seenPerKey.get(key) || 0) + 1;
    seenPerKey.set(key, index);
    return Object.assign({}, moment, {
      eventType: 'COACHING_FINDING',
      severity: moment.severity || 'high',
      checkpointIndex: index,
      checkpointCount: perKey.get(key),
    });
  });

  const taken = [];
  const signatures = new Set();
  const takenByFamily = new Map();
  const add = (moment, gapMs) => {
    const signature = signatureOf(moment);
    if (signatures.has(signature)) return false;
    const family = familyOf(moment);
    const near = takenByFamily.get(family) || [];
    if (gapMs > 0 && near.some((t) => Math.abs(t - moment.fightTimeMs) < gapMs)) return false;
    signatures.add(signature);
    near.push(moment.fightTimeMs);
    takenByFamily.set(family, near);
    taken.push(moment);
    return true;
  };
  const buckets = [
    [coaching, 0, 10],
    [deaths, 0, Infinity],
    [boundaries, 0, 2],
    [auras, 0, 6],
    [notables, 3500, 8],
  ];
  const allSignatures = new Set();
  for (const [bucket, gapMs, limit] of buckets) {
    let count = 0;
    for (const moment of bucket) {
      allSignatures.add(signatureOf(moment));
      if (count < limit && add(moment, gapMs)) count += 1;
    }
  }
  const moments = taken
    .map((moment, index) => ({ moment, index }))
    .sort((a, b) => a.moment.fightTimeMs - b.moment.fightTimeMs || a.index - b.index)
    .map(({ moment }) => moment);
  return { moments, coverage: { total: allSignatures.size, omitted: Math.max(0, allSignatures.size - taken.length) } };
}

// --- telling a moment

export const targetName = (event, fallback) => formatCombatantName(event.target, event.targetIsPlayer, fallback);
const sourceName = (event, fallback) => formatCombatantName(event.source, event.sourceIsPlayer, fallback);

export function momentPresentation(event) {
  switch (event.eventType) {
    case 'DEATH_WAVE': {
      const deaths = Array.isArray(event.groupEvents) ? event.groupEvents : [];
      const seconds = Math.max(0, (Number(event.endFightTimeMs) - Number(event.fightTimeMs)) / 1000) || 0;
      const names = deaths.slice(0, 3).map((death) => targetName(death, 'Player'));
      let detail = names.join(', ');
      if (deaths.length > 3) detail += ` + ${deaths.length - 3} more`;
      return {
        kind: 'Raid collapse',
        title: `${deaths.length} ${deaths.length === 1 ? 'death' : 'deaths'} in ${seconds.toFixed(1)}s`,
        detail,
        className: 'critical',
      };
    }
    case 'COACHING_FINDING': {
      const details = [event.evidenceLabel, event.evidence, event.action].filter((part) => typeof part === 'string' && part !== '');
      return {
        kind: event.checkpointCount > 1 ? `Coaching checkpoint ${event.checkpointIndex}/${event.checkpointCount}` : 'Coaching checkpoint',
        title: event.title || 'Personal coaching',
        detail: details.length > 0 ? details.join(' \u00b7 ') : 'Measured personal coaching evidence',
        className: 'coach',
      };
    }
    case 'UNIT_DIED':
    case 'UNIT_DESTROYED':
      return { kind: 'Death', title: targetName(event, 'Player died'), detail: 'Logged death \u00b7 click to review', className: 'critical' };
    case 'SPELL_INTERRUPT':
    case 'SPELL_DISPEL':
    case 'SPELL_STOLEN': {
      const kinds = { SPELL_INTERRUPT: ['Interrupt', 'Spell interrupted'], SPELL_DISPEL: ['Dispel', 'Aura removed'], SPELL_STOLEN: ['Stolen', 'Aura removed'] };
      const [kind, fallback] = kinds[event.eventType];
      return {
        kind,
        title: event.spell || fallback,
        detail: `${sourceName(event, 'Player')} \u2192 ${targetName(event, 'target')}`,
        className: 'notable',
      };
    }
    case 'SPELL_CAST_SUCCESS':
      return { kind: 'Cast', title: event.spell || 'Spell cast', detail: sourceName(event, 'Selected unit'), className: 'cast' };
    case 'SPELL_AURA_APPLIED':
    case 'SPELL_AURA_REMOVED':
      return {
        kind: event.eventType === 'SPELL_AURA_APPLIED' ? 'Aura applied' : 'Aura removed',
        title: event.spell || 'Aura change',
        detail: targetName(event, 'Logged aura change'),
        className: 'aura',
      };
    case 'AURA_CLUSTER': {
      const spells = Array.isArray(event.auraSpells) ? event.auraSpells : [];
      const distinct = new Set(spells).size;
      const players = event.affectedPlayers instanceof Set ? event.affectedPlayers.size : Array.isArray(event.affectedPlayers) ? event.affectedPlayers.length : 0;
      const title = distinct > 1 ? `${spells[0]} + ${distinct - 1} effects` : event.spell || spells[0] || 'Major aura change';
      const verb = event.auraEventType === 'SPELL_AURA_REMOVED' ? 'removed' : 'applied';
      return {
        kind: 'Aura moment',
        title,
        detail: `${distinct} ${distinct === 1 ? 'effect' : 'effects'} ${verb} \u00b7 ${players} ${players === 1 ? 'player' : 'players'}`,
        className: 'aura',
      };
    }
    default:
      return { kind: 'Pull result', title: targetName(event, 'Encounter ended'), detail: 'Logged encounter boundary', className: 'notable' };
  }
}

// The first evidence moment of a finding that lies in captured video.
export function firstPlayableEvidenceMoment(finding, manifest = activeManifest()) {
  const list = finding !== null && typeof finding === 'object' && Array.isArray(finding.evidenceMoments) ? finding.evidenceMoments : [];
  if (!manifest) return null;
  return list.find((m) => m !== null && typeof m === 'object' && !Array.isArray(m) && Clock().playableFightTimeLocation(manifest, m.fightTimeMs) !== null) || null;
}
