// The tracked units of the pull and the combat stream of the selected one,
// in the Deep dive rail: the quick unit choices, the full roster with its
// search and arrow keys, the direction filter with its stored preference,
// and the logged events of the selected unit around the playhead, with
// identical simultaneous rows folded and a pager through large bursts.
//
// Names from the payload and the log are set as text, never as markup.
import { els, enableRadioArrowKeys, readReplayPreference, writeReplayPreference } from '../base/page.mjs';
import { activeManifest, shownRecording } from '../base/state.mjs';
import { entityColor, entityDisplayName, formatCombatantName, formatDuration } from '../base/format.mjs';
import { clock } from '../base/clock.mjs';
import {
  coachedPlayerGuid,
  isObject,
  isFiniteNumber,
  isTacticalReady,
  selectedTacticalEntity,
  tacticalEntity,
  tacticalState,
} from './state.mjs';

const Model = () => globalThis.TacticalReplayModel;

export const EVENT_DIRECTION_KEY = 'brindlex.replay.event-direction';
export const EVENT_DIRECTIONS = Object.freeze(['all', 'incoming', 'outgoing']);
export const EVENT_PAGE_SIZE = 7;
const NOW_WINDOW_MS = 600;
const ROSTER_OPEN_LIMIT = 8;

const DIRECTION_COPY = Object.freeze({
  all: { label: 'All', hint: 'Incoming, outgoing, and self events' },
  incoming: { label: 'Incoming', hint: 'Events from another unit targeting the selected unit' },
  outgoing: { label: 'Outgoing', hint: 'Events from the selected unit targeting another unit' },
});

const ACTIONS = Object.freeze({
  SPELL_AURA_APPLIED: ['applied', 'Aura'],
  SPELL_AURA_REMOVED: ['faded', 'Aura'],
  SPELL_CAST_SUCCESS: ['cast', 'Spell'],
  SPELL_INTERRUPT: ['interrupt', 'Spell'],
  SPELL_DISPEL: ['dispel', 'Spell'],
  SPELL_STOLEN: ['stolen', 'Spell'],
});

const compactNumber = new Intl.NumberFormat('en', { notation: 'compact', maximumFractionDigits: 1 });

// Chooses a unit as the player's own choice (set by the map when it starts).
let chooseUnit = () => {};

export function setUnitChooser(choose) {
  chooseUnit = choose;
}

export function readEventDirectionPreference() {
  const stored = readReplayPreference(EVENT_DIRECTION_KEY, 'all');
  return EVENT_DIRECTIONS.includes(stored) ? stored : 'all';
}

function recordingEvents() {
  const record = shownRecording();
  return record && Array.isArray(record.events) ? record.events : [];
}

function tacticalEntities() {
  const data = tacticalState().data;
  return data && Array.isArray(data.entities) ? data.entities : [];
}

// --- the selected unit's events

export function eventsForEntity(entity) {
  const count = tacticalState().selectedSameRawNameCount;
  return recordingEvents().filter((event) => Model().eventMatchesEntity(event, entity, count));
}

export function indexEventsForEntity(entity) {
  const s = tacticalState();
  const name = entity && typeof entity.name === 'string' && entity.name !== '' ? entity.name : null;
  s.selectedSameRawNameCount = name === null ? 0 : tacticalEntities().filter((unit) => unit.name === name).length;
  const all = entity ? eventsForEntity(entity) : [];
  const direction = (event) => Model().eventDirectionForEntity(event, entity, s.selectedSameRawNameCount);
  const incoming = all.filter((event) => direction(event) === 'incoming');
  const outgoing = all.filter((event) => direction(event) === 'outgoing');
  s.selectedEvents = all;
  s.selectedEventBuckets = { all, incoming, outgoing };
  // Identical rows share their source and target, so folding all events
  // once and keeping each direction's rows folds each bucket alike.
  const folded = Model().aggregateIdenticalSimultaneousEvents(all);
  s.selectedEventDisplayBuckets = {
    all: folded,
    incoming: Object.freeze(folded.filter((row) => direction(row) === 'incoming')),
    outgoing: Object.freeze(folded.filter((row) => direction(row) === 'outgoing')),
  };
  resetEventPage();
}

export function resetEventPage() {
  const s = tacticalState();
  s.eventPageKey = null;
  s.eventPageOffset = 0;
  s.eventPageTotal = 0;
  s.streamRenderKey = null;
}

// --- row wording

function actionText(event) {
  const type = typeof event.eventType === 'string' ? event.eventType : '';
  const spell = typeof event.spell === 'string' && event.spell !== '' ? event.spell : null;
  let action;
  if (Object.prototype.hasOwnProperty.call(ACTIONS, type)) {
    const [verb, fallback] = ACTIONS[type];
    action = `${spell || fallback} ${verb}`;
  } else if (type === 'UNIT_DIED' || type === 'UNIT_DESTROYED') {
    action = 'Died';
  } else {
    action = spell || type.toLowerCase().replaceAll('_', ' ');
  }
  if (isFiniteNumber(event.amount) && event.amount > 0) action += ` \u00b7 ${compactNumber.format(event.amount)}`;
  return action;
}

export function eventPresentation(event, selected) {
  const s = tacticalState();
  const row = isObject(event) ? event : {};
  const direction = Model().eventDirectionForEntity(row, selected, s.selectedSameRawNameCount);
  const counterpart = direction === 'outgoing'
    ? formatCombatantName(row.target, row.targetIsPlayer, 'Target not logged')
    : formatCombatantName(row.source, row.sourceIsPlayer, direction === 'self' ? 'Self' : 'Source not logged');
  const tag = direction === 'incoming' ? 'IN' : direction === 'outgoing' ? 'OUT' : 'SELF';
  const count = isFiniteNumber(row.identicalCount) ? row.identicalCount : 1;
  return { direction, tag, action: actionText(row), counterpart, count };
}

// --- the direction filter

export function renderEventDirectionFilter() {
  const s = tacticalState();
  const buckets = s.selectedEventBuckets;
  for (const button of els['event-direction'].querySelectorAll('[data-direction]')) {
    const direction = button.dataset.direction;
    const text = `${DIRECTION_COPY[direction].label} ${buckets[direction].length}`;
    if (button.textContent !== text) button.textContent = text;
    const checked = direction === s.eventDirection;
    if (button.getAttribute('aria-checked') !== String(checked)) button.setAttribute('aria-checked', String(checked));
    button.tabIndex = checked ? 0 : -1;
  }
}

function chooseDirection(direction) {
  const s = tacticalState();
  if (!EVENT_DIRECTIONS.includes(direction)) return;
  s.eventDirection = direction;
  resetEventPage();
  writeReplayPreference(EVENT_DIRECTION_KEY, direction);
  renderEventDirectionFilter();
  redrawStream();
}

// --- the combat stream

function redrawStream() {
  const s = tacticalState();
  if (s.lastFightTimeMs !== null) renderTacticalNow(s.lastFightTimeMs);
}

function hidePager() {
  els['event-pager'].hidden = true;
}

export function setCombatStreamMessage(text) {
  const s = tacticalState();
  s.streamRenderKey = null;
  hidePager();
  const message = document.createElement('p');
  message.className = 'stream-message';
  message.textContent = text;
  els['combat-stream'].replaceChildren(message);
}

function showStreamSentence(text) {
  const s = tacticalState();
  const key = `message:${text}`;
  if (s.streamRenderKey === key) return;
  setCombatStreamMessage(text);
  s.streamRenderKey = key;
}

function relationKey(row, t) {
  const difference = row.fightTimeMs - t;
  return Math.abs(difference) <= NOW_WINDOW_MS ? 'now' : Math.round(difference / 1000);
}

export function renderTacticalNow(fightTimeMs) {
  const s = tacticalState();
  const entity = selectedTacticalEntity();
  if (!entity) {
    hidePager();
    showStreamSentence('Select a tracked unit.');
    return;
  }
  renderEventDirectionFilter();
  const buckets = s.selectedEventDisplayBuckets;
  const rows = buckets[s.eventDirection] || buckets.all;
  const around = Model().eventWindowAroundPlayhead(rows, fightTimeMs);
  if (around.metadata.invalidReason) {
    resetEventPage();
    hidePager();
    showStreamSentence('This event stream is not safely ordered, so Brindlex will not show misleading rows.');
    return;
  }

  let visible = around.events;
  let overflow = null;
  for (const group of around.metadata.visibleGroups) {
    if (group.hiddenBeforeCount + group.hiddenAfterCount === 0) continue;
    if (!overflow || Math.abs(group.fightTimeMs - fightTimeMs) < Math.abs(overflow.fightTimeMs - fightTimeMs)) overflow = group;
  }
  if (overflow) {
    const key = JSON.stringify([entity.guid, s.eventDirection, overflow.fightTimeMs, overflow.firstIndex, overflow.totalCount]);
    if (key !== s.eventPageKey) {
      s.eventPageKey = key;
      s.eventPageOffset = 0;
    }
    s.eventPageTotal = overflow.totalCount;
    const lastPageStart = Math.floor((overflow.totalCount - 1) / EVENT_PAGE_SIZE) * EVENT_PAGE_SIZE;
    s.eventPageOffset = Math.min(Math.max(0, s.eventPageOffset), lastPageStart);
    const from = overflow.firstIndex + s.eventPageOffset;
    visible = rows.slice(from, Math.min(overflow.endIndex, from + EVENT_PAGE_SIZE));
    const last = s.eventPageOffset + visible.length;
    els['event-page-status'].textContent = `${s.eventPageOffset + 1}-${last} of ${overflow.totalCount} at ${formatDuration(overflow.fightTimeMs)}`;
    els['event-page-previous'].disabled = s.eventPageOffset === 0;
    els['event-page-next'].disabled = last >= overflow.totalCount;
    els['event-pager'].hidden = false;
  } else {
    s.eventPageKey = null;
    s.eventPageOffset = 0;
    s.eventPageTotal = 0;
    hidePager();
  }

  const renderKey = JSON.stringify([
    entity.guid,
    s.eventPageKey,
    s.eventPageOffset,
    visible.map((row) => [row.fightTimeMs, row.eventIdentity ?? row.eventType, row.identicalCount, relationKey(row, fightTimeMs)]),
  ]);
  if (renderKey === s.streamRenderKey) return;

  if (visible.length === 0) {
    const word = s.eventDirection === 'all' ? 'logged' : s.eventDirection;
    setCombatStreamMessage(`No ${word} events are available for ${entityDisplayName(entity)}.`);
    s.streamRenderKey = renderKey;
    return;
  }
  const list = document.createElement('ol');
  list.className = 'stream-rows';
  for (const row of visible) list.append(streamRow(row, entity, fightTimeMs));
  els['combat-stream'].replaceChildren(list);
  s.streamRenderKey = renderKey;
}

function streamRow(row, entity, t) {
  const presentation = eventPresentation(row, entity);
  const difference = row.fightTimeMs - t;
  const relation = Math.abs(difference) <= NOW_WINDOW_MS ? 'now' : difference > 0 ? 'next' : 'prior';
  const item = document.createElement('li');
  const button = document.createElement('button');
  button.type = 'button';
  button.className = `stream-row ${presentation.direction} ${relation}`;
  const time = document.createElement('span');
  time.className = 'stream-time';
  time.textContent = relation === 'now' ? 'NOW' : `${difference > 0 ? '+' : '\u2212'}${formatDuration(Math.abs(difference))}`;
  const tag = document.createElement('span');
  tag.className = 'stream-tag';
  tag.textContent = presentation.tag;
  const action = document.createElement('strong');
  action.className = 'stream-action';
  action.textContent = presentation.count > 1 ? `${presentation.action} \u00d7${presentation.count}` : presentation.action;
  const counterpart = document.createElement('span');
  counterpart.className = 'stream-counterpart';
  counterpart.textContent = presentation.count > 1 ? `${presentation.counterpart} \u00b7 identical rows grouped` : presentation.counterpart;
  button.append(time, tag, action, counterpart);
  let label = `Jump to ${presentation.direction} ${presentation.action} at ${formatDuration(row.fightTimeMs, true)}`;
  if (presentation.count > 1) {
    label += `, ${presentation.count} identical simultaneous log rows`;
    button.title = `${presentation.count} truly identical log rows share this timestamp`;
  }
  button.setAttribute('aria-label', label);
  const fightTimeMs = row.fightTimeMs;
  button.addEventListener('click', () => clock.seekToFightTime(fightTimeMs, false));
  item.append(button);
  return item;
}

function movePage(step) {
  const s = tacticalState();
  if (s.eventPageKey === null) return;
  const lastPageStart = Math.floor((Math.max(1, s.eventPageTotal) - 1) / EVENT_PAGE_SIZE) * EVENT_PAGE_SIZE;
  s.eventPageOffset = Math.min(Math.max(0, s.eventPageOffset + step * EVENT_PAGE_SIZE), lastPageStart);
  s.streamRenderKey = null;
  redrawStream();
}

// --- units: order, the primary enemy, buttons

export function sortedTacticalEntities() {
  return tacticalEntities().slice().sort((a, b) => {
    const players = (b.isPlayer === true) - (a.isPlayer === true);
    return players !== 0 ? players : entityDisplayName(a).localeCompare(entityDisplayName(b));
  });
}

const bossKey = (text) => (typeof text === 'string' ? text.trim().toLowerCase() : '');

// The enemy named like the encounter, else the enemy with the most samples.
export function primaryTacticalEnemy(entities) {
  const enemies = (Array.isArray(entities) ? entities : []).filter((entity) => isObject(entity) && entity.isPlayer !== true);
  const manifest = activeManifest();
  const label = bossKey(manifest && manifest.encounterLabel);
  const boss = label === '' ? null : enemies.find((entity) => bossKey(entityDisplayName(entity)) === label);
  if (boss) return { entity: boss, role: 'Boss' };
  let best = null;
  for (const entity of enemies) {
    const samples = Array.isArray(entity.positions) ? entity.positions.length : 0;
    if (!best || samples > best.samples) best = { entity, samples };
  }
  return best ? { entity: best.entity, role: 'Enemy' } : null;
}

export function createTacticalUnitButton(entity, roleLabel = null, listOption = false) {
  const s = tacticalState();
  const button = document.createElement('button');
  button.type = 'button';
  button.dataset.guid = entity.guid;
  button.style.setProperty('--unit-color', entityColor(entity));
  const selected = entity.guid === s.selectedGuid;
  const name = entityDisplayName(entity);
  if (listOption) {
    button.className = 'roster-option';
    button.setAttribute('role', 'option');
    button.setAttribute('aria-selected', String(selected));
    button.textContent = name;
  } else {
    button.className = 'quick-unit';
    button.setAttribute('aria-pressed', String(selected));
    const role = document.createElement('span');
    role.className = 'quick-role';
    role.textContent = roleLabel || '';
    const label = document.createElement('span');
    label.className = 'quick-name';
    label.textContent = name;
    button.append(role, label);
  }
  button.addEventListener('click', () => chooseUnit(entity.guid));
  return button;
}

export function renderTacticalQuickUnits() {
  const container = els['tactical-quick-units'];
  container.replaceChildren();
  if (!isTacticalReady()) return;
  const s = tacticalState();
  const chosen = new Set();
  const add = (entity, role) => {
    if (!entity || chosen.has(entity.guid)) return;
    chosen.add(entity.guid);
    container.append(createTacticalUnitButton(entity, role, false));
  };
  const record = shownRecording();
  const coached = tacticalEntity(coachedPlayerGuid(s.data, record && record.coachingReview));
  if (coached) add(coached, 'You');
  else add(sortedTacticalEntities().find((entity) => entity.isPlayer === true), 'Player');
  const enemy = primaryTacticalEnemy(tacticalEntities());
  if (enemy) add(enemy.entity, enemy.role);
  const selected = selectedTacticalEntity();
  if (selected) add(selected, selected.isPlayer === true ? 'Selected' : 'Enemy');
}

// --- the roster

const rosterOptions = () => Array.from(els['tactical-units'].querySelectorAll('.roster-option'));
const visibleOptions = () => rosterOptions().filter((option) => !option.hidden);

export function clearTacticalUnits() {
  els['tactical-units'].replaceChildren();
  els['tactical-quick-units'].replaceChildren();
  els['tactical-roster-search'].value = '';
  els['tactical-roster-count'].textContent = '0 tracked';
}

// A new payload: clear the search, open the roster for a small pull, fill
// and filter the list, draw the quick choices.
export function renderTacticalUnits() {
  const list = els['tactical-units'];
  list.replaceChildren();
  els['tactical-roster-search'].value = '';
  const units = sortedTacticalEntities();
  els['tactical-roster'].open = units.length <= ROSTER_OPEN_LIMIT;
  for (const entity of units) list.append(createTacticalUnitButton(entity, null, true));
  applyTacticalRosterFilter();
  renderTacticalQuickUnits();
}

function setRosterTabStop() {
  const visible = visibleOptions();
  const stop = visible.find((option) => option.getAttribute('aria-selected') === 'true') || visible[0] || null;
  for (const option of rosterOptions()) option.tabIndex = option === stop ? 0 : -1;
}

export function applyTacticalRosterFilter() {
  const query = els['tactical-roster-search'].value.trim().toLowerCase();
  const options = rosterOptions();
  for (const option of options) option.hidden = query !== '' && !option.textContent.toLowerCase().includes(query);
  setRosterTabStop();
  const shown = options.filter((option) => !option.hidden).length;
  els['tactical-roster-count'].textContent = query !== '' ? `${shown} of ${options.length}` : `${options.length} tracked`;
}

// The selection marked in the roster (selected, the only tab stop).
export function markSelectedTacticalUnit() {
  const guid = tacticalState().selectedGuid;
  for (const option of rosterOptions()) option.setAttribute('aria-selected', String(option.dataset.guid === guid));
  setRosterTabStop();
}

function onRosterKey(event) {
  const visible = visibleOptions();
  const index = visible.indexOf(document.activeElement);
  if (index === -1 || visible.length === 0) return;
  let target = null;
  if (event.key === 'ArrowRight' || event.key === 'ArrowDown') target = visible[(index + 1) % visible.length];
  else if (event.key === 'ArrowLeft' || event.key === 'ArrowUp') target = visible[(index - 1 + visible.length) % visible.length];
  else if (event.key === 'Home') target = visible[0];
  else if (event.key === 'End') target = visible[visible.length - 1];
  if (!target) return;
  event.preventDefault();
  target.focus();
  chooseUnit(target.dataset.guid);
}

// --- wiring (once, at start-up)

export function wireTacticalUnits() {
  const group = els['event-direction'];
  for (const button of group.querySelectorAll('[data-direction]')) {
    const direction = button.dataset.direction;
    button.title = DIRECTION_COPY[direction].hint;
    button.addEventListener('click', () => chooseDirection(direction));
  }
  enableRadioArrowKeys(group, '[data-direction]');
  renderEventDirectionFilter();
  els['event-page-previous'].addEventListener('click', () => movePage(-1));
  els['event-page-next'].addEventListener('click', () => movePage(1));
  els['tactical-roster-search'].addEventListener('input', applyTacticalRosterFilter);
  els['tactical-units'].addEventListener('keydown', onRosterKey);
}
