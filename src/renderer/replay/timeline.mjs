// The fight timeline under the player and the "Key moments" panel: which
// logged events become moments (each evidence class keeps its own room), how
// a moment is told in words, the lanes and markers, the moment cards, and
// the thumbnail worker that fills the cards while the main video is paused.
import {
  els,
  activeRecording,
  activeManifest,
  activeRecordingId,
  formatDuration,
} from './shell.mjs';
import {
  seekToFightTime,
  updateReviewTransport,
  isMainVideoPaused,
  isSeekPending,
  assetUrl,
  canonicalSource,
} from './player.mjs';
import { assignMomentIdentities, momentsForCurrentFacet, renderCoachRail, renderMomentFacets } from './coach-rail.mjs';
import {
  formatCombatantName,
  hasLegacyPlayerRegionSuffix,
  entityDisplayName,
  selectedTacticalUnit,
  selectedUnitEvents,
} from './tactical-map.mjs';

const Clock = () => globalThis.ReplayMediaClockModel;
const Timeline = () => globalThis.ReplayTimelineModel;

export const LANE_HEIGHT_PX = 18;
export const CLUSTER_WINDOW_MS = 250;
export const EAGER_THUMBNAILS = 3;
export const THUMBNAIL_MARGIN_PX = 320;
export const THUMBNAIL_WIDTH_PX = 320;
export const THUMBNAIL_CACHE_LIMIT = 96;
export const THUMBNAIL_WAIT_MS = 4000;
export const THUMBNAIL_RETRY_MS = 1200;
export const THUMBNAIL_MAX_RETRIES = 2;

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

const trackingKeyOf = (moment) => moment.trackingKey || moment.title || 'personal-coaching';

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

const targetName = (event, fallback) => formatCombatantName(event.target, event.targetIsPlayer, fallback);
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

export function clipPositionForEvent(event) {
  const manifest = activeManifest();
  return (manifest ? manifest.fightStartOffsetMs : 0) + event.fightTimeMs;
}

export function timelineLaneEventLabel(lane, count) {
  return Timeline().laneWords(lane, count);
}

// --- the moment list of the shown recording

let moments = [];
let shownMoments = [];

// Every chosen moment of the shown recording (indexes of the cards and the
// transport point into this list).
export function reviewMoments() {
  return moments;
}

// --- the lanes

function timelineWidth(requested) {
  if (isFiniteNumber(requested)) return requested;
  const manifest = activeManifest();
  const clock = Clock().createFightClock(manifest);
  return clock ? clock.fightEndClipMs : manifest ? manifest.durationMs : 0;
}

function setMarkerFocusStop() {
  const markers = els['timeline-markers'].querySelectorAll('.timeline-marker');
  markers.forEach((marker, index) => {
    marker.tabIndex = index === 0 ? 0 : -1;
  });
}

export function renderTimelineLanes(requestedWidth = null) {
  if (!activeRecording) return;
  const manifest = activeManifest();
  const width = timelineWidth(requestedWidth);
  const unit = selectedTacticalUnit();
  const timeline = Timeline().buildTimeline({
    fightStartOffsetMs: manifest.fightStartOffsetMs,
    durationMs: width,
    segments: manifest.segments,
    curatedMoments: moments,
    selectedEvents: unit ? selectedUnitEvents() : [],
    selected: unit ? { guid: unit.guid, name: unit.name, sameRawNameCount: unit.sameRawNameCount } : null,
  });

  els['timeline-lane-labels'].replaceChildren();
  els['timeline-tracks'].replaceChildren();
  els['timeline-markers'].replaceChildren();
  const group = els.timeline;
  const failed = !timeline.ok || timeline.lanes.length === 0;
  els['timeline-panel'].hidden = failed;
  els['timeline-scrubber'].disabled = failed || !(width > 0);
  if (!timeline.ok) {
    group.setAttribute('aria-label', 'No trustworthy WoW timeline events are available.');
    return;
  }

  const height = Math.max(1, timeline.lanes.length) * LANE_HEIGHT_PX;
  const lineHeight = Math.max(6, height - 12);
  group.style.setProperty('--lane-count', String(timeline.lanes.length));
  group.style.setProperty('--timeline-height', `${height}px`);
  group.style.setProperty('--timeline-line-height', `${lineHeight}px`);
  group.style.setProperty('--timeline-line-half', `${lineHeight / 2}px`);

  const unitName = unit ? entityDisplayName(unit) : '';
  timeline.lanes.forEach((lane, index) => {
    const y = index * LANE_HEIGHT_PX + LANE_HEIGHT_PX / 2;
    const label = document.createElement('span');
    label.className = `timeline-lane-label lane-${lane.key}`;
    label.textContent = lane.label;
    label.style.top = `${y}px`;
    if (lane.key === 'casts' && unit) {
      label.title = lane.omittedCount > 0
        ? `${lane.count} of ${lane.sourceCount} logged casts by ${unitName} shown`
        : `${lane.count} logged casts by ${unitName}`;
    } else {
      label.title = `${lane.count} logged ${timelineLaneEventLabel(lane.key, lane.count)}`;
    }
    const track = document.createElement('span');
    track.className = `timeline-track lane-${lane.key}`;
    track.style.top = `${y}px`;
    els['timeline-lane-labels'].append(label);
    els['timeline-tracks'].append(track);
  });

  let name = timeline.omittedEventCount > 0
    ? `${timeline.eventCount} timeline markers from ${timeline.sourceEventCount} trustworthy WoW events synchronized to the replay.`
    : `${timeline.eventCount} trustworthy WoW events synchronized to the replay.`;
  if (unit) name += ` Casts follow ${unitName}.`;
  group.setAttribute('aria-label', name);

  const lastInLane = new Map();
  for (const event of timeline.events) {
    const position = manifest.fightStartOffsetMs + event.fightTimeMs;
    const left = Math.min(100, Math.max(0, (position / width) * 100));
    const y = event.laneIndex * LANE_HEIGHT_PX + LANE_HEIGHT_PX / 2;
    const isRange = isFiniteNumber(event.endFightTimeMs) && event.endFightTimeMs > event.fightTimeMs;
    const words = (count) => timelineLaneEventLabel(event.lane, count);
    const previous = lastInLane.get(event.lane);
    if (!isRange && previous && previous.dataset.range !== 'true' && Math.abs(position - Number(previous.dataset.clipPositionMs)) <= CLUSTER_WINDOW_MS) {
      const count = Number(previous.dataset.count) + 1;
      previous.dataset.count = String(count);
      previous.classList.add('cluster');
      previous.textContent = String(count);
      const time = formatDuration(event.fightTimeMs);
      previous.setAttribute('aria-label', `${count} ${words(count)} near ${time}`);
      previous.title = `${count} ${words(count)} \u00b7 ${time}`;
      continue;
    }
    const presentation = momentPresentation(event);
    const marker = document.createElement('button');
    marker.type = 'button';
    marker.tabIndex = -1;
    marker.className = `timeline-marker ${presentation.className} lane-${event.lane}`;
    marker.style.left = `${left}%`;
    marker.style.top = `${y}px`;
    if (isRange) {
      const end = manifest.fightStartOffsetMs + event.endFightTimeMs;
      const span = Math.max(0.8, ((end - position) / width) * 100);
      marker.style.width = `${Math.min(span, 100 - left)}%`;
      marker.classList.add('range');
    }
    marker.dataset.fightTimeMs = String(event.fightTimeMs);
    marker.dataset.endFightTimeMs = String(isRange ? event.endFightTimeMs : event.fightTimeMs);
    marker.dataset.count = '1';
    marker.dataset.clipPositionMs = String(position);
    marker.dataset.range = String(isRange);
    marker.dataset.lane = event.lane;
    const time = formatDuration(event.fightTimeMs);
    marker.setAttribute('aria-label', `${presentation.kind}: ${presentation.title}, ${time}`);
    marker.title = `${presentation.kind} \u00b7 ${presentation.title} \u00b7 ${time}`;
    const fightTimeMs = event.fightTimeMs;
    marker.addEventListener('click', () => seekToFightTime(fightTimeMs, true));
    els['timeline-markers'].append(marker);
    lastInLane.set(event.lane, marker);
  }
  setMarkerFocusStop();
}

// --- the moment cards

function thumbnail(index, fightTimeMs) {
  const thumb = document.createElement('span');
  thumb.className = 'moment-thumb';
  thumb.dataset.thumbIndex = String(index);
  thumb.dataset.thumbState = 'waiting';
  const time = document.createElement('span');
  time.className = 'thumb-time';
  time.textContent = formatDuration(fightTimeMs, true);
  const label = document.createElement('span');
  label.className = 'thumb-label';
  thumb.append(time, label);
  return thumb;
}

function textSpan(className, value) {
  const element = document.createElement('span');
  element.className = className;
  element.textContent = value;
  return element;
}

function momentButton(index, moment) {
  const presentation = momentPresentation(moment);
  const button = document.createElement('button');
  button.type = 'button';
  button.className = `moment-card ${presentation.className}`;
  button.dataset.momentIndex = String(index);
  const body = document.createElement('span');
  body.className = 'moment-body';
  body.append(
    textSpan('moment-kind', presentation.kind),
    textSpan('moment-title', presentation.title),
    textSpan('moment-detail', presentation.detail),
  );
  button.append(thumbnail(index, moment.fightTimeMs), body);
  button.addEventListener('click', () => seekToFightTime(moment.fightTimeMs, true));
  return button;
}

function coachingSequence(first, checkpoints) {
  const item = document.createElement('li');
  item.className = 'moment-item coaching-sequence';
  const head = document.createElement('div');
  head.className = 'moment-sequence-head';
  head.append(
    textSpan('moment-kind', 'Personal coaching proof'),
    textSpan('moment-title', first.moment.title || 'Personal coaching'),
    textSpan('moment-detail', first.moment.action || first.moment.evidence || 'Review each measured checkpoint.'),
    textSpan('moment-count-note', `${checkpoints.length} ${checkpoints.length === 1 ? 'checkpoint' : 'checkpoints'}`),
  );
  const strip = document.createElement('div');
  strip.className = 'proof-strip';
  checkpoints.forEach(({ moment, index }, k) => {
    const button = document.createElement('button');
    button.type = 'button';
    button.className = 'proof-button coach';
    button.dataset.momentIndex = String(index);
    button.setAttribute('aria-label', `${moment.evidenceLabel || 'Coaching checkpoint'} at ${formatDuration(moment.fightTimeMs, true)}`);
    button.append(
      thumbnail(index, moment.fightTimeMs),
      textSpan('proof-copy', moment.evidenceLabel || `Checkpoint ${k + 1}`),
      textSpan('proof-count', `Proof ${k + 1} of ${checkpoints.length}`),
    );
    button.addEventListener('click', () => seekToFightTime(moment.fightTimeMs, true));
    strip.append(button);
  });
  item.append(head, strip);
  return item;
}

function deathWaveCard(index, moment) {
  const item = document.createElement('li');
  item.className = 'moment-item death-wave';
  item.append(momentButton(index, moment));
  const deaths = Array.isArray(moment.groupEvents) ? moment.groupEvents : [];
  if (deaths.length > 1) {
    const details = document.createElement('details');
    const summary = document.createElement('summary');
    summary.textContent = `Show all ${deaths.length} deaths`;
    const list = document.createElement('ul');
    for (const death of deaths) {
      const entry = document.createElement('li');
      const button = document.createElement('button');
      button.type = 'button';
      button.className = 'death-button';
      button.append(textSpan('death-time', formatDuration(death.fightTimeMs, true)), textSpan('death-name', targetName(death, 'Player')));
      button.addEventListener('click', () => seekToFightTime(death.fightTimeMs, true));
      entry.append(button);
      list.append(entry);
    }
    details.append(summary, list);
    item.append(details);
  }
  return item;
}

export function renderTimelineAndMoments() {
  if (!activeRecording) return;
  const manifest = activeManifest();
  const chosen = chooseMoments(activeRecording.events, activeRecording.coachingMoments, manifest.durationMs, manifest);
  moments = assignMomentIdentities(chosen.moments);
  shownMoments = momentsForCurrentFacet(moments);

  els['timeline-markers'].replaceChildren();
  els.moments.replaceChildren();
  const width = timelineWidth(null);
  els['timeline-progress'].style.width = '0%';
  els['timeline-scrubber'].max = String(Math.max(1, width));
  els['timeline-scrubber'].value = '0';

  const offset = manifest.fightStartOffsetMs;
  const clock = Clock().createFightClock(manifest);
  els['timeline-start'].textContent = offset >= 0 ? `\u2212${formatDuration(offset)}` : formatDuration(-offset);
  els['timeline-end'].textContent = formatDuration(clock ? clock.fightDurationMs : manifest.durationMs - offset);
  const tick = `${Math.min(100, Math.max(0, (offset / width) * 100)) || 0}%`;
  els['pull-start-tick'].style.left = tick;
  els['pull-start-label'].style.left = tick;

  els['moment-count'].textContent = String(shownMoments.length);
  renderMomentFacets();
  renderCoachRail();
  updateReviewTransport(0);
  renderTimelineLanes(width);

  if (shownMoments.length === 0) {
    els['moments-summary'].textContent = 'This video is playable, but no trustworthy key moments were available.';
    const note = document.createElement('li');
    note.className = 'moment-note';
    note.textContent = 'No deaths, interrupts, dispels, or distinct aura changes were available for this pull.';
    els.moments.append(note);
    return;
  }
  const checkpoints = shownMoments.filter((m) => m.eventType === 'COACHING_FINDING').length;
  els['moments-summary'].textContent = checkpoints > 0
    ? `${checkpoints} personal coaching ${checkpoints === 1 ? 'checkpoint' : 'checkpoints'} plus logged fight moments, aligned to the video.`
    : 'Real combat-log moments aligned to the video playhead.';

  const indexed = shownMoments.map((moment) => ({ moment, index: moments.indexOf(moment) }));
  const drawnKeys = new Set();
  for (const entry of indexed) {
    const { moment, index } = entry;
    if (moment.eventType === 'COACHING_FINDING') {
      const key = trackingKeyOf(moment);
      if (drawnKeys.has(key)) continue;
      drawnKeys.add(key);
      const sequence = indexed.filter((other) => other.moment.eventType === 'COACHING_FINDING' && trackingKeyOf(other.moment) === key);
      els.moments.append(coachingSequence(entry, sequence));
    } else if (moment.eventType === 'DEATH_WAVE') {
      els.moments.append(deathWaveCard(index, moment));
    } else {
      const item = document.createElement('li');
      item.className = 'moment-item';
      item.append(momentButton(index, moment));
      els.moments.append(item);
    }
  }
  setMarkerFocusStop();
  generateMomentThumbnails(thumbnailGeneration);
}

// --- thumbnails

export let thumbnailGeneration = 0;
let thumbnailQueue = [];
const queuedThumbnailIndexes = new Set();
let thumbnailWorker = null;
let thumbnailAbort = null;
let thumbnailObserver = null;
const thumbnailCache = new Map();
const thumbnailRetryCounts = new Map();

export function advanceThumbnailGeneration() {
  thumbnailGeneration += 1;
  return thumbnailGeneration;
}

function remember(map, key, value) {
  map.delete(key);
  map.set(key, value);
  while (map.size > THUMBNAIL_CACHE_LIMIT) map.delete(map.keys().next().value);
}

export function thumbnailCacheKey(recordingId, manifest, moment) {
  const segments = manifest && Array.isArray(manifest.segments) ? manifest.segments : [];
  const media = segments.map((s) => `${s.filePath}|${s.sha256 ? s.sha256 : s.byteLength}`).join(';');
  return `${recordingId}|${media}|${moment.fightTimeMs}|${moment.eventType}`;
}

function thumbsOf(index) {
  return Array.from(els.moments.querySelectorAll('.moment-thumb')).filter((t) => Number(t.dataset.thumbIndex) === index);
}

function setThumbState(index, state, label) {
  for (const thumb of thumbsOf(index)) {
    if (thumb.dataset.thumbState === 'ready') continue;
    thumb.dataset.thumbState = state;
    thumb.querySelector('.thumb-label').textContent = label;
  }
}

function attachThumbnail(index, url) {
  for (const thumb of thumbsOf(index)) {
    thumb.dataset.thumbState = 'ready';
    thumb.querySelector('.thumb-label').textContent = '';
    let image = thumb.querySelector('img');
    if (!image) {
      image = document.createElement('img');
      image.alt = '';
      thumb.prepend(image);
    }
    image.src = url;
  }
}

export function abortThumbnailWorker() {
  if (thumbnailAbort) thumbnailAbort.abort();
}

// Stops the worker and forgets the plan (the video is cleared or replaced).
export function resetThumbnails() {
  advanceThumbnailGeneration();
  abortThumbnailWorker();
  if (thumbnailObserver) thumbnailObserver.disconnect();
  thumbnailObserver = null;
  thumbnailQueue = [];
  queuedThumbnailIndexes.clear();
}

export function generateMomentThumbnails(generation) {
  abortThumbnailWorker();
  if (thumbnailObserver) thumbnailObserver.disconnect();
  thumbnailObserver = null;
  thumbnailQueue = [];
  queuedThumbnailIndexes.clear();
  const recording = activeRecording;
  if (!recording || moments.length === 0) return;
  const pageOrder = Array.from(els.moments.querySelectorAll('.moment-thumb')).map((t) => Number(t.dataset.thumbIndex));
  const plan = Clock().thumbnailPlan(pageOrder, EAGER_THUMBNAILS);
  const paused = isMainVideoPaused();
  plan.eager.forEach((index) => setThumbState(index, paused ? 'waiting' : 'deferred', paused ? 'Frame queued' : 'Loads when paused'));
  plan.lazy.forEach((index) => setThumbState(index, paused ? 'waiting' : 'deferred', paused ? 'Loads when visible' : 'Loads when paused'));
  for (const index of plan.eager) enqueueMomentThumbnail(index, generation, recording);
  if (plan.lazy.length === 0) return;
  if (typeof IntersectionObserver !== 'function') {
    for (const index of plan.lazy.slice(0, EAGER_THUMBNAILS)) enqueueMomentThumbnail(index, generation, recording);
    return;
  }
  const lazy = new Set(plan.lazy);
  const observer = new IntersectionObserver(
    (entries) => {
      for (const entry of entries) {
        if (!entry.isIntersecting) continue;
        observer.unobserve(entry.target);
        enqueueMomentThumbnail(Number(entry.target.dataset.thumbIndex), generation, recording);
      }
    },
    { root: null, rootMargin: `${THUMBNAIL_MARGIN_PX}px 0px ${THUMBNAIL_MARGIN_PX}px 0px` },
  );
  thumbnailObserver = observer;
  const firstThumbs = new Map();
  for (const thumb of els.moments.querySelectorAll('.moment-thumb')) {
    const index = Number(thumb.dataset.thumbIndex);
    if (lazy.has(index) && !firstThumbs.has(index)) firstThumbs.set(index, thumb);
  }
  for (const thumb of firstThumbs.values()) observer.observe(thumb);
}

export function enqueueMomentThumbnail(index, generation, recording) {
  if (generation !== thumbnailGeneration || recording !== activeRecording || queuedThumbnailIndexes.has(index)) return;
  const moment = moments[index];
  if (!moment) return;
  const cached = thumbnailCache.get(thumbnailCacheKey(activeRecordingId(), recording.manifest, moment));
  if (cached) {
    attachThumbnail(index, cached);
    return;
  }
  thumbnailQueue.push(index);
  queuedThumbnailIndexes.add(index);
  if (isMainVideoPaused()) setThumbState(index, 'loading', 'Loading frame');
  else setThumbState(index, 'deferred', 'Loads when paused');
  startThumbnailWorker(generation, recording);
}

export function startThumbnailWorker(generation = thumbnailGeneration, recording = activeRecording) {
  if (thumbnailWorker || thumbnailQueue.length === 0 || isSeekPending()) return;
  if (!isMainVideoPaused()) {
    for (const index of thumbnailQueue) setThumbState(index, 'deferred', 'Loads when paused');
    return;
  }
  for (const index of thumbnailQueue) setThumbState(index, 'loading', 'Loading frame');
  const abort = new AbortController();
  thumbnailAbort = abort;
  thumbnailWorker = processThumbnailQueue(generation, recording, abort.signal).finally(() => {
    thumbnailWorker = null;
    if (thumbnailAbort === abort) thumbnailAbort = null;
    if (thumbnailQueue.length > 0 && isMainVideoPaused() && activeRecording) startThumbnailWorker(thumbnailGeneration, activeRecording);
  });
}

function putBack(index) {
  if (queuedThumbnailIndexes.has(index)) return;
  thumbnailQueue.unshift(index);
  queuedThumbnailIndexes.add(index);
  if (isMainVideoPaused()) setThumbState(index, 'waiting', 'Frame queued');
  else setThumbState(index, 'deferred', 'Loads when paused');
}

async function processThumbnailQueue(generation, recording, signal) {
  const Model = Clock();
  const manifest = recording.manifest;
  const recordingId = manifest.recordingId;
  const element = document.createElement('video');
  element.muted = true;
  element.preload = 'auto';
  element.crossOrigin = 'anonymous';
  element.playsInline = true;
  const changed = () => generation !== thumbnailGeneration || recording !== activeRecording;
  try {
    while (thumbnailQueue.length > 0 && isMainVideoPaused()) {
      if (signal.aborted || changed()) return;
      const index = thumbnailQueue.shift();
      queuedThumbnailIndexes.delete(index);
      const moment = moments[index];
      if (!moment) continue;
      setThumbState(index, 'loading', 'Loading frame');
      const key = thumbnailCacheKey(recordingId, manifest, moment);
      const cached = thumbnailCache.get(key);
      if (cached) {
        attachThumbnail(index, cached);
        continue;
      }
      const location = Model.mediaLocationForFightTime(manifest, moment.fightTimeMs);
      if (!location) {
        setThumbState(index, 'missing', 'No captured frame');
        continue;
      }
      const segment = manifest.segments[location.segmentIndex];
      try {
        const url = assetUrl(segment.filePath);
        if (canonicalSource(element.getAttribute('src')) !== canonicalSource(url) || element.error || element.readyState < 1) {
          await Model.waitForMediaAction(element, 'loadedmetadata', () => {
            element.src = url;
            element.load();
          }, { timeoutMs: THUMBNAIL_WAIT_MS, signal });
          if (!isMainVideoPaused()) {
            putBack(index);
            return;
          }
        }
        let seconds = (segment.clipStartInFileMs + manifest.fightStartOffsetMs + moment.fightTimeMs - segment.clipOffsetMs) / 1000;
        seconds = Math.max(0, seconds);
        if (Number.isFinite(element.duration)) seconds = Math.min(seconds, element.duration);
        if (Math.abs(element.currentTime - seconds) > 0.001) {
          await Model.waitForMediaAction(element, 'seeked', () => {
            element.currentTime = seconds;
          }, { timeoutMs: THUMBNAIL_WAIT_MS, signal });
        } else if (element.readyState < 2) {
          await Model.waitForMediaAction(element, 'loadeddata', () => {}, { timeoutMs: THUMBNAIL_WAIT_MS, signal });
        }
        if (!isMainVideoPaused()) {
          putBack(index);
          return;
        }
        if (signal.aborted) {
          putBack(index);
          return;
        }
        if (changed()) return;
        const media = manifest.media || {};
        const sourceWidth = element.videoWidth || media.width || 16;
        const sourceHeight = element.videoHeight || media.height || 9;
        const canvas = document.createElement('canvas');
        canvas.width = THUMBNAIL_WIDTH_PX;
        canvas.height = Math.max(1, Math.round((THUMBNAIL_WIDTH_PX * sourceHeight) / sourceWidth));
        const context = canvas.getContext('2d');
        context.fillStyle = '#020304';
        context.fillRect(0, 0, canvas.width, canvas.height);
        context.drawImage(element, 0, 0, canvas.width, canvas.height);
        const dataUrl = canvas.toDataURL('image/jpeg', 0.76);
        remember(thumbnailCache, key, dataUrl);
        thumbnailRetryCounts.delete(key);
        attachThumbnail(index, dataUrl);
      } catch (error) {
        if (signal.aborted || (error && error.name === 'AbortError')) {
          putBack(index);
          return;
        }
        if (changed()) return;
        const failures = (thumbnailRetryCounts.get(key) || 0) + 1;
        remember(thumbnailRetryCounts, key, failures);
        console.warn('A moment thumbnail could not be drawn:', error);
        if (failures <= THUMBNAIL_MAX_RETRIES) {
          setThumbState(index, 'waiting', 'Retrying frame');
          setTimeout(() => enqueueMomentThumbnail(index, generation, recording), failures * THUMBNAIL_RETRY_MS);
        } else {
          setThumbState(index, 'unavailable', 'Frame unavailable');
        }
      }
    }
  } finally {
    element.removeAttribute('src');
    element.load();
  }
}
