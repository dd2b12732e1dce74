// The coach rail beside the video ("Fix this first" with its delta chip and
// its session history, and the Deep dive list), the coaching history of the
// shown recording and the jumps into it, the fetch of missing coaching with
// its bounded retries, and the refresh when the native side reports new
// coaching (told to the page as "coaching-changed"). It draws from the
// review's moments whenever they change ("review-changed"). Every claim of
// progress comes from measured data; a jump never substitutes another frame
// for its exact checkpoint. The "Set as focus" and "Share evidence" buttons
// of a finding, the focus strip's notice and the opening of another
// recording are asked through the functions the shell hands in.
import { els, invoke, listenNative, nextFrame } from '../base/page.mjs';
import {
  activeManifest,
  activeRecordingId,
  identifiedMoments,
  reviewMoments,
  selectionGeneration,
  shownRecording,
} from '../base/state.mjs';
import { formatDuration, formatShareCheckpoint, plural } from '../base/format.mjs';
import { buildMajorAuraMoments, firstPlayableEvidenceMoment, isPlayerTarget, momentPresentation } from '../base/moments.mjs';
import { clock } from '../base/clock.mjs';
import { hear, tell } from '../base/events.mjs';

const Review = () => globalThis.ReplayReviewModel;
const currentSelection = () => selectionGeneration();
const Clock = () => globalThis.ReplayMediaClockModel;
const CoachLoop = () => globalThis.CoachLoopModel;
const Tactical = () => globalThis.TacticalReplayModel;

export const COACHING_UPDATED_EVENT = 'recording-coaching-updated';
export const HYDRATION_RETRY_MS = Object.freeze([2000, 5000, 15000]);
export const TOP_FINDINGS = 3;
export const REVIEW_LIST_LIMIT = 6;
const UTILITY_TYPES = new Set(['SPELL_INTERRUPT', 'SPELL_DISPEL', 'SPELL_STOLEN']);
export const HISTORY_TEXTS = Object.freeze({
  outside: 'That exact history checkpoint is outside the saved fight video. No other frame was substituted.',
  notOpened: 'That exact history checkpoint could not be opened. No other frame was substituted.',
});

const isObject = (value) => value !== null && typeof value === 'object' && !Array.isArray(value);
const nonBlank = (value) => typeof value === 'string' && value.trim() !== '';
const signedTime = (ms) => formatDuration(ms, true);

// --- page state

let findingsExpanded = false;
let histories = [];
let historyState = 'idle';
let historyGeneration = 0;
let pendingHistoryFocusId = null;
const hydrationInFlight = new Set();
const hydrationFailures = new Map();

// Set by the shell: a finding's "Set as focus" and "Share evidence"
// buttons, a line in the focus strip, and opening another recording.
let ask = {
  carryFocusButton: () => null,
  shareButton: () => null,
  focusNotice: () => {},
  selectRecording: async () => false,
};

// --- the coach rail

function element(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}

function setStatusChip(text) {
  els['coach-status'].textContent = text;
}

// The index of the shown moment with this identity, or -1.
function shownMomentIndex(eventId) {
  return reviewMoments().findIndex((moment) => moment.eventId === eventId);
}

function severityClass(severity) {
  const value = typeof severity === 'string' ? severity : 'medium';
  if (value === 'high' || value === 'critical') return 'severity-high';
  if (value === 'good' || value === 'praise') return 'severity-good';
  return 'severity-medium';
}

function renderSignalCounts(events) {
  const list = Array.isArray(events) ? events.filter(isObject) : [];
  els['signal-deaths'].textContent = String(list.filter((e) => e.severity === 'critical' && isPlayerTarget(e)).length);
  els['signal-utility'].textContent = String(list.filter((e) => UTILITY_TYPES.has(e.eventType)).length);
  els['signal-auras'].textContent = String(buildMajorAuraMoments(list).length);
}

// A card that seeks and plays when it has a moment, else a plain block.
function seekCard(className, fightTimeMs, momentIndex = -1) {
  const playable = Number.isFinite(fightTimeMs);
  const card = element(playable ? 'button' : 'div', className);
  if (playable) {
    card.type = 'button';
    card.addEventListener('click', () => clock.seekToFightTime(fightTimeMs, true));
  }
  if (momentIndex >= 0) card.dataset.momentIndex = String(momentIndex);
  return card;
}

function actionsRow(finding, moment, { checkpoint = false } = {}) {
  const row = element('div', 'finding-actions');
  if (checkpoint) row.append(element('span', 'checkpoint-copy', `Exact local checkpoint ${formatShareCheckpoint(moment.fightTimeMs)}`));
  const carry = ask.carryFocusButton(finding, moment);
  if (carry) row.append(carry);
  const share = ask.shareButton(finding, moment);
  if (share) row.append(share);
  return row.childElementCount > 0 ? row : null;
}

// The delta chip of a finding; answers whether one was added.
export function appendFindingProgress(container, finding, className, includeBaselineAvailability) {
  const chip = Review().deltaPresentation(finding && finding.delta, finding && finding.deltaNote);
  if (!chip) return false;
  const wrap = element('span', `finding-progress ${className || ''}`.trim());
  wrap.append(element('span', `delta-chip tone-${chip.tone}`, chip.label));
  if (chip.note) wrap.append(element('span', 'delta-note', chip.note));
  if (includeBaselineAvailability && historyState === 'ready') {
    const history = Review().historyForTrackingKey(histories, finding.trackingKey);
    if (Review().previousVideoUnavailable(finding.delta, history, historyState)) {
      wrap.append(element('span', 'baseline-tag', 'Previous video unavailable'));
    }
  }
  container.append(wrap);
  return true;
}

function findingCard(finding) {
  const moment = firstPlayableEvidenceMoment(finding);
  const card = seekCard(`finding-card ${severityClass(finding.severity)}`, moment ? moment.fightTimeMs : NaN);
  const head = element('span', 'finding-head');
  head.append(element('strong', 'finding-title', typeof finding.title === 'string' ? finding.title : ''));
  appendFindingProgress(head, finding, 'finding-delta', true);
  card.append(head);
  for (const [label, value] of [['Next pull', finding.action], ['What happened', finding.evidence], ['Success looks like', finding.successCriterion]]) {
    if (!nonBlank(value)) continue;
    const section = element('span', 'finding-section');
    section.append(element('span', 'finding-label', label), element('span', 'finding-text', value));
    card.append(section);
  }
  if (moment) card.append(element('span', 'finding-time', `Review video at ${signedTime(moment.fightTimeMs)}`));
  const item = element('li', 'finding-item');
  item.append(card);
  if (moment && Clock().mediaLocationForFightTime(activeManifest(), moment.fightTimeMs)) {
    const row = actionsRow(finding, moment, { checkpoint: true });
    if (row) item.append(row);
  }
  return item;
}

function renderFindingsRail(review, findings) {
  const first = findings[0];
  const moment = firstPlayableEvidenceMoment(first);
  const card = seekCard('coach-focus-card', moment ? moment.fightTimeMs : NaN);
  const player = nonBlank(review.playerName) ? review.playerName : null;
  const lines = [
    ['coach-kicker', player ? `${player}'s next pull` : 'Your next pull'],
    ['coach-title', nonBlank(review.headline) ? review.headline : first.title],
    ['coach-detail', first.action],
    ['coach-time', moment ? `Jump to ${signedTime(moment.fightTimeMs)}` : 'Complete personal analysis'],
  ];
  for (const [className, text] of lines) if (nonBlank(text)) card.append(element('span', className, text));
  appendFindingProgress(card, first, 'coach-delta', false);
  els['coach-focus'].append(card);
  if (moment) {
    const row = actionsRow(first, moment);
    if (row) els['coach-focus'].append(row);
  }
  renderCoachingHistory(first);

  els['coach-list-title'].textContent = 'Full personal analysis';
  const shown = findingsExpanded ? findings : findings.slice(0, TOP_FINDINGS);
  for (const finding of shown) els['coach-list'].append(findingCard(finding));
  const toggle = els['coach-findings-toggle'];
  toggle.hidden = findings.length <= TOP_FINDINGS;
  toggle.textContent = findingsExpanded ? `Show top ${TOP_FINDINGS} findings` : `View all ${findings.length} findings`;
  toggle.setAttribute('aria-expanded', String(findingsExpanded));
}

function reviewSequenceItem(moment) {
  const presentation = momentPresentation(moment);
  const item = element('li', 'sequence-item');
  const button = seekCard('sequence-button', moment.fightTimeMs, shownMomentIndex(moment.eventId));
  button.append(
    element('span', 'sequence-time', signedTime(moment.fightTimeMs)),
    element('span', 'sequence-kind', presentation.kind),
    element('span', 'sequence-title', presentation.title),
  );
  item.append(button);
  return item;
}

function renderMomentRail(uniqueCoaching, coachingMoments) {
  if (uniqueCoaching.length > 0) {
    const first = uniqueCoaching[0];
    const presentation = momentPresentation(first);
    const card = seekCard('coach-focus-card', first.fightTimeMs, shownMomentIndex(first.eventId));
    card.append(
      element('span', 'coach-kicker', 'Next pull focus'),
      element('span', 'coach-title', presentation.title),
      element('span', 'coach-detail', nonBlank(first.action) ? first.action : presentation.detail),
      element('span', 'coach-time', signedTime(first.fightTimeMs)),
    );
    els['coach-focus'].append(card);
    els['coach-list-title'].textContent = 'Personal review';
  } else {
    const card = element('div', 'coach-focus-card');
    card.append(
      element('span', 'coach-kicker', 'Log-aligned review'),
      element('span', 'coach-title', 'Personal coaching joins new pulls'),
      element(
        'span',
        'coach-detail',
        'This older replay still has trustworthy fight moments. Fresh analyzed pulls will add exact overcap, downtime, and movement callouts here.',
      ),
    );
    els['coach-focus'].append(card);
    els['coach-list-title'].textContent = 'Review sequence';
  }
  const others = reviewMoments().filter((moment) => moment.eventType !== 'COACHING_FINDING');
  const items = [...uniqueCoaching.slice(1), ...others].slice(0, REVIEW_LIST_LIMIT);
  for (const moment of items) els['coach-list'].append(reviewSequenceItem(moment));
}

export function renderCoachRail() {
  if (!els['coach-focus']) return;
  els['coach-focus'].replaceChildren();
  const history = els['coach-history'];
  history.replaceChildren();
  history.hidden = true;
  history.classList.remove('baseline-only');
  els['coach-list'].replaceChildren();
  els['coach-findings-toggle'].hidden = true;
  const record = shownRecording();
  if (!record) return;

  const review = isObject(record.coachingReview) ? record.coachingReview : null;
  const findings = review && Array.isArray(review.findings) ? review.findings.filter(isObject) : [];
  const identified = identifiedMoments();
  const coachingMoments = identified.filter((moment) => moment.eventType === 'COACHING_FINDING');
  const seenKeys = new Set();
  const uniqueCoaching = coachingMoments.filter((moment) => {
    const key = nonBlank(moment.trackingKey) ? `k:${moment.trackingKey}` : `t:${moment.title}`;
    if (seenKeys.has(key)) return false;
    seenKeys.add(key);
    return true;
  });
  renderSignalCounts(record.events);
  if (findings.length > 0) {
    setStatusChip(`${findings.length} ${plural(findings.length, 'personal finding', 'personal findings')}`);
    renderFindingsRail(review, findings);
  } else {
    const count = identified.length;
    setStatusChip(`${count} ${plural(count, 'logged moment', 'logged moments')}`);
    renderMomentRail(uniqueCoaching, coachingMoments);
  }
}

// --- the session history of the first finding

export function renderCoachingHistory(finding) {
  const block = els['coach-history'];
  block.replaceChildren();
  const history = Review().historyForTrackingKey(histories, finding && finding.trackingKey);
  const recurrence = Review().recurrenceSummary(history);
  const baselineUnavailable = Review().previousVideoUnavailable(finding && finding.delta, history, historyState);
  if (!recurrence && !baselineUnavailable) {
    block.hidden = true;
    return;
  }
  block.hidden = false;
  block.classList.toggle('baseline-only', !recurrence);
  const head = element('div', 'history-head');
  head.append(
    element('span', 'history-kicker', 'This session'),
    element('strong', 'history-title', recurrence ? recurrence.label : 'Previous video unavailable'),
    element(
      'span',
      'history-line',
      recurrence ? 'Same coaching focus \u00b7 progress only when measured' : 'The measured verdict remains available without inventing a replay link',
    ),
  );
  if (recurrence && baselineUnavailable) head.append(element('span', 'baseline-tag', 'Previous video unavailable'));
  block.append(head);
  if (!recurrence) return;

  const list = element('ol', 'history-chain');
  list.setAttribute('aria-label', `${recurrence.label}, oldest to newest`);
  const shown = shownRecording();
  const attempt = Review().baselineAttemptNumber(shown && shown.coachingReview);
  for (const occurrence of history.occurrences) {
    const item = element('li', 'history-item');
    const button = element('button', 'history-occurrence');
    button.type = 'button';
    let state = 'Saved pull';
    if (occurrence.isCurrent) {
      state = 'Current pull';
      button.classList.add('current');
      button.setAttribute('aria-current', 'true');
    } else if (occurrence.isComparisonBaseline) {
      state = attempt !== null ? `Previous comparable pull \u00b7 #${attempt}` : 'Previous comparable pull';
      button.classList.add('baseline');
    }
    button.dataset.recordingId = occurrence.recordingId;
    button.append(element('span', 'history-label', occurrence.encounterLabel), element('span', 'history-state', state));
    const seekable = occurrence.recordingId !== '' && Number.isSafeInteger(occurrence.fightTimeMs) && occurrence.fightTimeMs >= 0;
    if (seekable) {
      const verb = occurrence.isCurrent ? 'Review' : 'Open';
      const time = signedTime(occurrence.fightTimeMs);
      button.setAttribute('aria-label', `${verb} ${occurrence.encounterLabel} at ${time}`);
      button.title = `${verb} at ${time}`;
      button.addEventListener('click', () => jumpToHistoryOccurrence(occurrence));
    } else {
      button.disabled = true;
      button.setAttribute('aria-label', `${occurrence.encounterLabel}, ${state}, no exact checkpoint available`);
    }
    item.append(button);
    list.append(item);
  }
  block.append(list);
}

function tellHistoryRefusal(text) {
  ask.focusNotice(text);
}

export async function jumpToHistoryOccurrence(occurrence) {
  if (!occurrence || !nonBlank(occurrence.recordingId) || !Number.isSafeInteger(occurrence.fightTimeMs)) return;
  if (occurrence.recordingId === activeRecordingId()) {
    if (!CoachLoop().exactFightTimeLocation(activeManifest(), occurrence.fightTimeMs)) {
      tellHistoryRefusal(HISTORY_TEXTS.outside);
      return;
    }
    els.video.pause();
    clock.seekToFightTime(occurrence.fightTimeMs, false);
    return;
  }
  pendingHistoryFocusId = occurrence.recordingId;
  const opened = await ask.selectRecording(occurrence.recordingId, { initialFightTimeMs: occurrence.fightTimeMs });
  if (!opened && pendingHistoryFocusId === occurrence.recordingId) {
    pendingHistoryFocusId = null;
    tellHistoryRefusal(HISTORY_TEXTS.notOpened);
  }
}

function focusWaitingHistory(recordingId) {
  if (pendingHistoryFocusId !== recordingId) return;
  pendingHistoryFocusId = null;
  nextFrame(() => {
    const current = els['coach-history'].querySelector('.history-occurrence.current');
    if (current && current.isConnected) current.focus();
  });
}

// --- loading the coaching history

export async function loadCoachingHistory(recordingId, selectionGeneration) {
  const generation = ++historyGeneration;
  historyState = 'loading';
  let answer;
  let failed = false;
  try {
    answer = await invoke('load_recording_coaching_history', { recordingId });
  } catch (error) {
    failed = true;
    console.warn('The coaching history could not be loaded:', error);
  }
  if (generation !== historyGeneration) return false;
  if (!Review().selectionMatches(selectionGeneration, currentSelection(), recordingId, activeRecordingId())) return false;
  if (failed) {
    histories = [];
    historyState = 'error';
    els['coach-history'].hidden = true;
    renderCoachRail();
    clock.redraw();
    if (pendingHistoryFocusId === recordingId) pendingHistoryFocusId = null;
    return true;
  }
  histories = Array.isArray(answer) ? answer : [];
  historyState = 'ready';
  renderCoachRail();
  clock.redraw();
  focusWaitingHistory(recordingId);
  return true;
}

export function clearCoachingHistory({ dropPendingFocusRequest = false } = {}) {
  historyGeneration += 1;
  histories = [];
  historyState = 'idle';
  if (dropPendingFocusRequest) pendingHistoryFocusId = null;
  if (!els['coach-history']) return;
  els['coach-history'].replaceChildren();
  els['coach-history'].hidden = true;
}

// --- fetching missing coaching

export function requestCoachingHydration(recordingId) {
  const record = shownRecording();
  if (!record || activeRecordingId() !== recordingId || record.coachingReview) return;
  if (!record.manifest || !nonBlank(record.manifest.sessionId) || hydrationInFlight.has(recordingId)) return;
  hydrationInFlight.add(recordingId);
  setStatusChip(hydrationFailures.has(recordingId) ? 'Analysis retrying' : 'Analysis pending');
  invoke('hydrate_recording_coaching', { recordingId })
    .then(
      () => {
        hydrationFailures.delete(recordingId);
      },
      (error) => {
        const failures = (hydrationFailures.get(recordingId) || 0) + 1;
        hydrationFailures.set(recordingId, failures);
        console.warn('Coaching for this replay could not be fetched:', error);
        if (failures <= HYDRATION_RETRY_MS.length) {
          setTimeout(() => requestCoachingHydration(recordingId), HYDRATION_RETRY_MS[failures - 1]);
        } else if (activeRecordingId() === recordingId && shownRecording() && !shownRecording().coachingReview) {
          setStatusChip('Analysis unavailable');
        }
      },
    )
    .finally(() => hydrationInFlight.delete(recordingId));
}

// --- the refresh when a recording's coaching changed

// The shown record takes the new coaching; every part follows it by
// "coaching-changed" (the rail too: its history loads again).
async function refreshRecordingCoaching(payload) {
  const recordingId = isObject(payload) ? payload.recordingId : null;
  if (!nonBlank(recordingId) || recordingId !== activeRecordingId()) return;
  const generation = currentSelection();
  try {
    const record = await invoke('load_recording', { recordingId });
    const loadedId = isObject(record) && isObject(record.manifest) ? record.manifest.recordingId : null;
    if (!Tactical().recordingSelectionMatches(generation, currentSelection(), recordingId, activeRecordingId(), loadedId)) return;
    const shown = shownRecording();
    shown.coachingMoments = Array.isArray(record.coachingMoments) ? record.coachingMoments : [];
    shown.coachingReview = isObject(record.coachingReview) ? record.coachingReview : null;
    clearCoachingHistory();
    hydrationFailures.delete(recordingId);
    tell('coaching-changed', { recordingId, selectionGeneration: generation });
  } catch (error) {
    console.warn('The updated coaching could not be shown:', error);
  }
}

// --- start (once)

// `carryFocusButton(finding, moment)` and `shareButton(finding, moment)`
// answer a button or null; `focusNotice(text)` shows a line in the focus
// strip; `selectRecording(id, options)` opens another recording.
export function startCoachRail(asked) {
  ask = asked;
  hear('recording-cleared', ({ reason }) => {
    if (reason === 'removing') return;
    if (reason === 'replaced') findingsExpanded = false;
    clearCoachingHistory({ dropPendingFocusRequest: reason === 'left' });
  });
  hear('recording-selected', ({ recordingId, selectionGeneration: generation }) => {
    requestCoachingHydration(recordingId);
    loadCoachingHistory(recordingId, generation);
  });
  hear('review-changed', renderCoachRail);
  hear('coaching-changed', ({ recordingId, selectionGeneration: generation }) => loadCoachingHistory(recordingId, generation));
  els['coach-findings-toggle'].addEventListener('click', () => {
    findingsExpanded = !findingsExpanded;
    renderCoachRail();
    els['coach-findings-toggle'].focus();
  });
  listenNative(COACHING_UPDATED_EVENT, (event) => {
    refreshRecordingCoaching(event ? event.payload : null);
  }, 'coaching update events');
}
