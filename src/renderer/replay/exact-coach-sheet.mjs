// The question sheet about one paused moment: the launch buttons, the
// availability and saved turns of the shown recording, the frozen anchor,
// preparing and sending a turn, one poll timer every 1400 ms until the turn
// is final, checking or resuming a saved turn, the checked answer with its
// evidence chips, and carrying a focus candidate into Tonight's focus. Every
// record from a command passes ExactMomentCoachModel's exact-shape checks;
// a mismatch is shown as such, never replaced by another turn, answer or
// frame. Every completion is checked against the sheet's generation and the
// shown recording.
import {
  els,
  invoke,
  activeRecording,
  activeRecordingId,
  activeManifest,
  recordingSelectionGeneration,
  nextFrame,
} from './shell.mjs';
import { mediaClock, currentClipPositionMs, seekToFightTime, ensureReviewPlaybackVisible } from './player.mjs';
import { selectedTacticalEntity, entityDisplayName } from './tactical-map.mjs';
import { setCoachFocus } from './focus-panel.mjs';

const Model = () => globalThis.ExactMomentCoachModel;
const Clock = () => globalThis.ReplayMediaClockModel;

export const POLL_INTERVAL_MS = 1400;
const TEXTS = Object.freeze({
  preflightFailed: 'The exact replay did not pass its preflight. Nothing was sent.',
  submitFailed: 'Coach could not confirm this exact turn. Check the same turn; no second turn or fallback was created.',
  pollFailed: 'Coach could not confirm this exact turn status. No latest-turn fallback was used.',
  resumeFailed: 'Coach could not confirm recovery of this exact turn. No second turn or fallback was created.',
  viewRefused: 'Coach returned a different or unsafe exact turn. No answer or nearby replay was substituted.',
  blockingLost: 'The saved blocking turn could not be recovered safely. No second turn was sent.',
  citationLost: 'That citation no longer maps to an exact playable frame. No nearby frame was substituted.',
  focusFailed: 'This answer could not be mapped to one exact local typed finding. Nothing was changed.',
  chipMissing: 'The local recording has no frame at this logged moment. No nearby frame is substituted.',
});
const FOCUS_BUTTON = Object.freeze({
  idle: ['Make tonight\u2019s focus', false],
  validating: ['Validating local finding\u2026', true],
  saved: ['Tonight\u2019s focus set', true],
  unchanged: ['Focus not changed', false],
  refused: ['Focus not verified', true],
});
const LAUNCHERS = [['exact-coach-launch', false], ['events-ask', false], ['dock-ask', true]];

const isObject = (value) => value !== null && typeof value === 'object' && !Array.isArray(value);

// --- state

let sheetGeneration = 0;
let pollTimer = null;
const context = { availability: null, turns: [], state: 'idle', generation: 0 };

function closedSheet() {
  return {
    open: false,
    generation: sheetGeneration,
    recordingId: null,
    anchor: null,
    question: '',
    preparation: null,
    view: null,
    phase: 'preflight',
    error: '',
    returnFocus: null,
    lastAnnouncement: '',
    newTurnAllowed: false,
    retryable: false,
    durableTurn: false,
    focusAction: 'idle',
  };
}
let sheet = closedSheet();

export function isExactCoachSheetOpen() {
  const dialog = document.getElementById('exact-coach-sheet');
  return Boolean(dialog && dialog.open);
}

export function isInsideExactCoachSheet(element) {
  return Boolean(element && element.closest && element.closest('#exact-coach-sheet'));
}

// Open, still the sheet's generation, and on the recording it was opened for.
function contextMatches(generation = sheet.generation) {
  return sheet.open && generation === sheetGeneration && sheet.generation === sheetGeneration && sheet.recordingId === activeRecordingId();
}

// --- command errors

const controlFree = (text) => text.replace(/[\u0000-\u001f\u007f-\u009f]+/g, ' ');

export function normalizeExactCoachCommandError(error, fallback) {
  const raw = typeof error === 'string' ? error : isObject(error) && typeof error.message === 'string' ? error.message : '';
  const trimmed = controlFree(raw).trim();
  const message = trimmed !== '' && Array.from(trimmed).length <= 800 ? trimmed : fallback;
  const code = isObject(error) && typeof error.code === 'string' && error.code.trim() !== '' && error.code.length <= 96 ? error.code : 'UNKNOWN';
  const status = isObject(error) ? error.httpStatus : undefined;
  return {
    code,
    message,
    retryable: isObject(error) && error.retryable === true,
    httpStatus: Number.isInteger(status) && status >= 100 && status <= 599 ? status : null,
    clientTurnId: isObject(error) && typeof error.clientTurnId === 'string' ? error.clientTurnId : null,
  };
}

// --- the playhead and the selected unit

function playheadFightTime() {
  const manifest = activeManifest();
  if (!manifest || !mediaClock) return null;
  const pending = mediaClock.snapshot().pending;
  const state = Clock().fightClockAtClipPosition(manifest, pending ? pending.clipPositionMs : currentClipPositionMs());
  const fightTimeMs = state ? Math.round(state.fightTimeMs) : NaN;
  return Number.isSafeInteger(fightTimeMs) ? fightTimeMs : null;
}

function selectedActor() {
  const entity = selectedTacticalEntity();
  return entity ? { guid: entity.guid, label: entityDisplayName(entity) } : null;
}

// The anchor of a saved turn: its time and actor, no label.
function freezeSavedAnchor(turn, recordingId) {
  return Model().freezeAnchor({ manifest: activeManifest(), recordingId, fightTimeMs: turn.anchor.fightTimeMs, actorGuid: turn.anchor.actorGuid });
}

function freezeCurrentAnchor(recordingId) {
  const actor = selectedActor();
  return Model().freezeAnchor({
    manifest: activeManifest(),
    recordingId,
    fightTimeMs: playheadFightTime(),
    actorGuid: actor ? actor.guid : null,
    actorLabel: actor ? actor.label : null,
  });
}

// --- the context of the shown recording

const serviceAllows = () => Boolean(context.availability && context.availability.enabled === true && context.availability.reason === 'available');
const blockingTurn = () => context.turns.find((turn) => turn.blocksNewTurn) || null;

function newTurnPossible(fightTimeMs) {
  return (
    context.state === 'ready' && serviceAllows() && !blockingTurn() && Boolean(activeRecordingId()) &&
    fightTimeMs !== null && Model().validFightTime(activeManifest(), fightTimeMs)
  );
}

function checkedTurns(value, recordingId) {
  if (!Array.isArray(value)) return null;
  const manifest = activeManifest();
  const checked = value.map((turn) => Model().normalizeTurnSummary(turn, { recordingId, manifest }));
  return checked.every((turn) => turn.ok) ? checked.map((turn) => turn.value) : null;
}

export async function refreshExactCoachContext(recordingId, selectionGeneration) {
  const generation = ++context.generation;
  context.availability = null;
  context.turns = [];
  context.state = 'loading';
  syncExactCoachLaunchAvailability(playheadFightTime());
  const [availability, turns] = await Promise.allSettled([
    invoke('get_exact_moment_coach_availability', { request: { schemaVersion: 1, recordingId } }),
    invoke('list_exact_moment_coach_turns', { request: { schemaVersion: 1, recordingId } }),
  ]);
  if (generation !== context.generation || selectionGeneration !== recordingSelectionGeneration || activeRecordingId() !== recordingId) return false;
  const saved = turns.status === 'fulfilled' ? checkedTurns(turns.value, recordingId) : null;
  if (!saved) {
    if (turns.status === 'rejected') console.warn('Saved Coach turns could not be listed:', turns.reason);
    context.state = 'unavailable';
    syncExactCoachLaunchAvailability(playheadFightTime());
    return false;
  }
  context.turns = saved;
  const checked = availability.status === 'fulfilled' ? Model().normalizeAvailability(availability.value, recordingId) : null;
  context.availability = checked && checked.ok ? checked.value : null;
  context.state = 'ready';
  syncExactCoachLaunchAvailability(playheadFightTime());
  return true;
}

// The saved turns alone, after an accepted view or a resume-required refusal.
async function refreshSavedTurns() {
  const recordingId = activeRecordingId();
  const generation = context.generation;
  let saved = null;
  try {
    saved = checkedTurns(await invoke('list_exact_moment_coach_turns', { request: { schemaVersion: 1, recordingId } }), recordingId);
  } catch (error) {
    console.warn('Saved Coach turns could not be listed:', error);
  }
  if (generation !== context.generation || activeRecordingId() !== recordingId) return;
  context.turns = saved || [];
  context.state = saved ? 'ready' : 'unavailable';
  syncExactCoachLaunchAvailability(playheadFightTime());
  if (sheet.open && sheet.recordingId === recordingId) renderExactCoach();
}

// --- the launch buttons

export function syncExactCoachLaunchAvailability(fightTimeMs) {
  if (!els['exact-coach-launch']) return;
  const t = typeof fightTimeMs === 'number' && Number.isFinite(fightTimeMs) ? Math.round(fightTimeMs) : null;
  const history = context.state === 'ready' && serviceAllows() && context.turns.length > 0;
  const possible = newTurnPossible(t);
  const shown = history || possible;
  const blocking = blockingTurn();
  for (const [id, dock] of LAUNCHERS) {
    const button = els[id];
    button.hidden = !shown;
    button.disabled = !shown;
    let text;
    let hint;
    if (blocking) {
      text = dock ? 'Resume' : 'Resume Coach';
      hint = 'Resume the saved Coach turn of this pull.';
    } else if (history && !possible) {
      text = dock ? 'History' : 'Coach history';
      hint = 'Open saved Coach turns for this pull.';
    } else {
      text = dock ? 'Ask' : 'Ask Coach';
      hint = `Ask Coach at ${Model().formatFightTime(t === null ? 0 : t)}`;
    }
    if (button.textContent !== text) button.textContent = text;
    button.title = hint;
  }
}

// --- opening and closing

function stopPoll() {
  clearTimeout(pollTimer);
  pollTimer = null;
}

export async function openExactMomentCoach(trigger) {
  const recordingId = activeRecordingId();
  if (!recordingId) return;
  const selection = recordingSelectionGeneration;
  await refreshExactCoachContext(recordingId, selection);
  if (activeRecordingId() !== recordingId || selection !== recordingSelectionGeneration) return;
  if (context.state !== 'ready' || !serviceAllows()) return;
  const current = freezeCurrentAnchor(recordingId);
  const first = context.turns[0];
  const fallback = first ? freezeSavedAnchor(first, recordingId) : null;
  const newTurnAllowed = newTurnPossible(playheadFightTime());
  const anchor = current.ok ? current.value : fallback && fallback.ok ? fallback.value : null;
  if (!anchor || (!newTurnAllowed && context.turns.length === 0)) return;
  els.video.pause();
  stopPoll();
  sheetGeneration += 1;
  sheet = {
    ...closedSheet(),
    open: true,
    generation: sheetGeneration,
    recordingId,
    anchor,
    phase: newTurnAllowed ? 'preflight' : 'history',
    returnFocus: trigger || null,
    newTurnAllowed,
  };
  renderExactCoach();
  nextFrame(() => {
    if (!sheet.open) return;
    if (newTurnAllowed) els['exact-coach-question'].focus();
    else {
      const saved = els['exact-coach-turn-list'].querySelector('button');
      if (saved) saved.focus();
    }
  });
}

export function closeExactMomentCoach({ restoreFocus = true } = {}) {
  stopPoll();
  sheetGeneration += 1;
  const returnFocus = sheet.returnFocus;
  sheet = closedSheet();
  renderExactCoach();
  if (restoreFocus && returnFocus && returnFocus.isConnected) returnFocus.focus();
}

export function invalidateExactMomentCoachForRecordingChange() {
  if (sheet.open) closeExactMomentCoach({ restoreFocus: false });
  else {
    stopPoll();
    sheetGeneration += 1;
  }
  context.generation += 1;
  context.availability = null;
  context.turns = [];
  context.state = 'idle';
  syncExactCoachLaunchAvailability(null);
}

function useCurrentExactCoachAnchor() {
  if (!contextMatches() || !sheet.newTurnAllowed || sheet.preparation) return;
  const frozen = freezeCurrentAnchor(sheet.recordingId);
  if (!frozen.ok) return;
  stopPoll();
  sheetGeneration += 1;
  sheet = { ...sheet, generation: sheetGeneration, anchor: frozen.value, phase: 'preflight', error: '', view: null };
  renderExactCoach();
  els['exact-coach-question'].focus();
}

// --- preparing, sending, polling and recovering a turn

export async function submitExactMomentCoach() {
  if (!contextMatches() || !sheet.newTurnAllowed || sheet.preparation || sheet.phase === 'preparing' || sheet.phase === 'sending') return;
  const question = Model().normalizeQuestion(sheet.question);
  if (!question.ok) {
    sheet.phase = 'invalid';
    sheet.error = question.error;
    renderExactCoach();
    els['exact-coach-question'].focus();
    return;
  }
  const generation = sheet.generation;
  const anchor = sheet.anchor;
  sheet.question = question.value;
  sheet.phase = 'preparing';
  sheet.error = '';
  renderExactCoach();
  let preparation;
  try {
    const answer = await invoke('prepare_exact_moment_coach', {
      request: { schemaVersion: 1, recordingId: sheet.recordingId, fightTimeMs: anchor.fightTimeMs, actorGuid: anchor.actorGuid, question: question.value },
    });
    if (!contextMatches(generation)) return;
    const checked = Model().normalizePreparation(answer, { recordingId: sheet.recordingId, manifest: activeManifest(), anchor });
    if (!checked.ok) throw new Error(checked.error);
    preparation = checked.value;
  } catch (raw) {
    if (!contextMatches(generation)) return;
    sheet.phase = 'invalid';
    sheet.error = normalizeExactCoachCommandError(raw, TEXTS.preflightFailed).message;
    sheet.retryable = false;
    renderExactCoach();
    return;
  }
  sheet.preparation = preparation;
  await sendPreparedExactMomentCoach();
}

export async function sendPreparedExactMomentCoach() {
  if (!contextMatches() || !sheet.preparation) return;
  const generation = sheet.generation;
  const turn = sheet.preparation;
  sheet.phase = 'sending';
  sheet.error = '';
  renderExactCoach();
  let view;
  try {
    view = await invoke('submit_exact_moment_coach', { request: { schemaVersion: 1, clientTurnId: turn.clientTurnId } });
  } catch (raw) {
    if (!contextMatches(generation)) return;
    const error = normalizeExactCoachCommandError(raw, TEXTS.submitFailed);
    if (error.code === 'TURN_RESUME_REQUIRED' && error.clientTurnId) {
      sheet = { ...sheet, preparation: null, view: null, question: '', newTurnAllowed: false, durableTurn: false, phase: 'history', error: error.message, retryable: false };
      renderExactCoach();
      await refreshSavedTurns();
      if (!contextMatches(generation)) return;
      if (!context.turns.some((saved) => saved.clientTurnId === error.clientTurnId)) {
        sheet.phase = 'invalid';
        sheet.error = TEXTS.blockingLost;
        renderExactCoach();
      }
      return;
    }
    if (error.clientTurnId) sheet.durableTurn = true;
    showUnresolved(error);
    return;
  }
  if (!contextMatches(generation)) return;
  sheet.durableTurn = true;
  applyTurnView(view);
}

// A failure that leaves the turn's state open: its message and whether the
// same turn may be checked again.
function showUnresolved(error) {
  sheet.phase = 'unresolved';
  sheet.error = error.message;
  sheet.retryable = error.retryable;
  renderExactCoach();
}

function expectedView() {
  const manifest = activeManifest();
  return {
    manifest,
    clientTurnId: sheet.preparation.clientTurnId,
    sessionId: manifest.sessionId,
    encounterIdx: manifest.encounterIdx,
    question: sheet.question === '' ? undefined : sheet.question,
    anchor: sheet.anchor,
  };
}

function applyTurnView(raw) {
  if (!contextMatches() || !sheet.preparation) return;
  const expected = expectedView();
  const matches = Model().turnMatchesContext({
    expectedGeneration: sheet.generation,
    currentGeneration: sheetGeneration,
    recordingId: sheet.recordingId,
    shownRecordingId: activeRecordingId(),
    expected,
    view: raw,
  });
  const checked = matches ? Model().normalizeTurnView(raw, expected) : null;
  if (!checked || !checked.ok) {
    stopPoll();
    sheet.phase = 'invalid';
    sheet.error = TEXTS.viewRefused;
    sheet.view = null;
    renderExactCoach();
    return;
  }
  const view = checked.value;
  sheet.view = view;
  sheet.question = view.question;
  sheet.phase = 'ready';
  sheet.error = view.error ? view.error.message : '';
  sheet.retryable = view.error ? view.error.retryable : false;
  renderExactCoach();
  refreshSavedTurns();
  schedulePoll();
}

// One timer at a time; it belongs to the sheet's generation.
function schedulePoll() {
  stopPoll();
  if (!contextMatches() || !sheet.view || !Model().renderableState({ phase: sheet.phase, view: sheet.view }).polling) return;
  const generation = sheet.generation;
  pollTimer = setTimeout(() => {
    pollTimer = null;
    if (contextMatches(generation)) pollExactMomentCoach();
  }, POLL_INTERVAL_MS);
}

async function followTurn(command, fallback) {
  if (!contextMatches() || !sheet.preparation) return;
  stopPoll();
  const generation = sheet.generation;
  const { clientTurnId } = sheet.preparation;
  let view;
  try {
    view = await invoke(command, { request: { schemaVersion: 1, recordingId: sheet.recordingId, clientTurnId } });
  } catch (raw) {
    if (!contextMatches(generation)) return;
    showUnresolved(normalizeExactCoachCommandError(raw, fallback));
    return;
  }
  if (!contextMatches(generation)) return;
  applyTurnView(view);
}

export function pollExactMomentCoach() {
  return followTurn('poll_exact_moment_coach', TEXTS.pollFailed);
}

export function recoverExactMomentCoach() {
  return followTurn('resume_exact_moment_coach', TEXTS.resumeFailed);
}

function checkSameTurn() {
  if (!contextMatches() || !sheet.preparation) return;
  stopPoll();
  sheet.phase = 'sending';
  sheet.error = '';
  sheet.retryable = false;
  renderExactCoach();
  if (!sheet.durableTurn) sendPreparedExactMomentCoach();
  else if (sheet.view && Model().POLL_ONLY_STATUSES.includes(sheet.view.status)) pollExactMomentCoach();
  else recoverExactMomentCoach();
}

export function resumeExactMomentCoach(summary) {
  if (!sheet.open || sheet.recordingId !== activeRecordingId() || !isObject(summary)) return;
  const saved = context.turns.find((turn) => turn.clientTurnId === summary.clientTurnId);
  if (!saved) return;
  const frozen = freezeSavedAnchor(saved, sheet.recordingId);
  if (!frozen.ok) return;
  stopPoll();
  sheetGeneration += 1;
  sheet = {
    ...sheet,
    generation: sheetGeneration,
    anchor: frozen.value,
    question: '',
    preparation: { schemaVersion: 1, clientTurnId: saved.clientTurnId, recordingId: saved.recordingId, anchor: saved.anchor },
    view: null,
    phase: 'sending',
    error: '',
    retryable: true,
    durableTurn: true,
    focusAction: 'idle',
  };
  renderExactCoach();
  if (Model().HISTORY_POLL_ONLY_STATUSES.includes(saved.lastStatus)) pollExactMomentCoach();
  else recoverExactMomentCoach();
}

// --- the answer's focus candidate and citations

export async function applyExactMomentFocus() {
  if (!contextMatches() || !sheet.view || sheet.view.status !== 'completed' || !sheet.preparation) return;
  if (FOCUS_BUTTON[sheet.focusAction][1]) return;
  const match = Model().focusCandidateMatch(sheet.view.answer.focusCandidate, activeRecording);
  if (!match) return;
  const generation = sheet.generation;
  sheet.focusAction = 'validating';
  renderExactCoach();
  try {
    const intent = await invoke('prepare_exact_moment_focus', {
      request: { schemaVersion: 1, recordingId: sheet.recordingId, clientTurnId: sheet.preparation.clientTurnId },
    });
    if (!contextMatches(generation)) return;
    if (!Model().focusIntentMatches(intent, match.request)) {
      sheet.focusAction = 'refused';
      renderExactCoach();
      return;
    }
    const saved = await setCoachFocus({ ...match.request });
    if (!contextMatches(generation)) return;
    sheet.focusAction = saved ? 'saved' : 'unchanged';
    renderExactCoach();
  } catch (raw) {
    if (!contextMatches(generation)) return;
    sheet.focusAction = 'idle';
    sheet.error = normalizeExactCoachCommandError(raw, TEXTS.focusFailed).message;
    renderExactCoach();
  }
}

function seekCitation(citationId) {
  if (!contextMatches() || !sheet.view || !sheet.view.answer) return;
  const target = Model().citationSeekTarget(sheet.view.answer, citationId, activeManifest());
  if (!target) {
    sheet.phase = 'invalid';
    sheet.error = TEXTS.citationLost;
    renderExactCoach();
    return;
  }
  els.video.pause();
  seekToFightTime(target.fightTimeMs, false);
  ensureReviewPlaybackVisible({ showVideo: true });
}

// --- drawing the sheet

function element(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}

export function applyExactCoachLayout() {
  const dialog = els['exact-coach-sheet'];
  if (!dialog || !sheet.open) return;
  const dock = els['review-dock'];
  const layout = Model().layoutForViewport(window.innerWidth, window.innerHeight, Boolean(dock) && !dock.hidden);
  dialog.dataset.layout = layout.mode;
  dialog.style.width = `${layout.width}px`;
  dialog.style.bottom = `${layout.bottom}px`;
  dialog.style.maxHeight = `${layout.maxHeight}px`;
}

export function renderExactCoachRetarget() {
  const button = els['exact-coach-retarget'];
  if (!button) return;
  if (!sheet.open || !sheet.newTurnAllowed || sheet.preparation) {
    button.hidden = true;
    return;
  }
  const actor = selectedActor();
  const decision = Model().retargetDecision({
    anchor: sheet.anchor,
    manifest: activeManifest(),
    fightTimeMs: playheadFightTime(),
    actorGuid: actor ? actor.guid : null,
    actorLabel: actor ? actor.label : null,
  });
  button.hidden = !decision.available;
  if (decision.available && button.textContent !== decision.label) button.textContent = decision.label;
}

function renderSavedTurns() {
  const list = els['exact-coach-turn-list'];
  list.replaceChildren();
  els['exact-coach-turns'].hidden = context.turns.length === 0;
  for (const turn of context.turns) {
    const item = element('li');
    const button = element('button', 'saved-turn', Model().turnSummaryCopy(turn));
    button.type = 'button';
    if (sheet.preparation && sheet.preparation.clientTurnId === turn.clientTurnId) button.setAttribute('aria-current', 'true');
    button.addEventListener('click', () => resumeExactMomentCoach(turn));
    item.append(button);
    list.append(item);
  }
}

function renderAnswer() {
  const section = els['exact-coach-answer'];
  const answer = sheet.view ? sheet.view.answer : null;
  section.hidden = !answer;
  const body = els['exact-coach-answer-body'];
  body.replaceChildren();
  if (!answer) return;
  const time = (ms) => Model().formatFightTime(ms);
  body.append(element('h3', 'answer-headline', answer.headline), element('h4', 'answer-heading', 'What happened'));
  for (const statement of answer.whatHappened) body.append(element('p', 'answer-statement', statement.text));
  body.append(element('h4', 'answer-heading', 'Evidence'));
  const chips = element('div', 'evidence-chips');
  for (const item of answer.evidence) {
    const chip = element('button', 'evidence-chip', `${time(item.fightTimeMs)} \u00b7 ${item.label}${item.seekable ? '' : ' \u00b7 no video'}`);
    chip.type = 'button';
    chip.dataset.citationId = item.citationId;
    if (item.seekable) {
      chip.title = `Pause and seek to ${time(item.fightTimeMs)}`;
      chip.addEventListener('click', () => seekCitation(item.citationId));
    } else {
      chip.disabled = true;
      chip.title = TEXTS.chipMissing;
    }
    chips.append(chip);
  }
  body.append(chips, element('h4', 'answer-heading', 'NEXT PULL'), element('p', 'answer-next', answer.nextPull));
  if (answer.focusCandidate && Model().focusCandidateMatch(answer.focusCandidate, activeRecording)) {
    const [text, disabled] = FOCUS_BUTTON[sheet.focusAction];
    const button = element('button', 'make-focus', text);
    button.type = 'button';
    button.id = 'exact-coach-make-focus';
    button.disabled = disabled;
    button.addEventListener('click', () => applyExactMomentFocus());
    body.append(button);
  }
}

export function renderExactCoach() {
  const dialog = els['exact-coach-sheet'];
  if (!dialog) return;
  if (!sheet.open) {
    if (dialog.open) dialog.close();
    return;
  }
  if (!dialog.open) dialog.show();
  applyExactCoachLayout();
  const model = Model();
  const anchor = sheet.anchor;
  els['exact-coach-anchor-time'].textContent = model.formatFightTime(anchor.fightTimeMs);
  const actor = anchor.actorLabel || anchor.actorGuid;
  els['exact-coach-actor'].textContent = actor ? `Actor \u00b7 ${actor}` : 'No actor selected';
  renderExactCoachRetarget();
  renderSavedTurns();

  const state = model.renderableState({ phase: sheet.phase, view: sheet.view, error: sheet.error });
  els['exact-coach-status'].dataset.tone = state.tone;
  els['exact-coach-status-label'].textContent = state.label;
  const announcement = state.error ? `${state.label}. ${state.error}` : state.label;
  if (announcement !== sheet.lastAnnouncement) {
    sheet.lastAnnouncement = announcement;
    els['exact-coach-live'].textContent = announcement;
  }

  const hasTurn = Boolean(sheet.preparation);
  const box = els['exact-coach-question'];
  if (box.value !== sheet.question && document.activeElement !== box) box.value = sheet.question;
  els['exact-coach-counter'].textContent = `${model.questionUsage(box.value).utf8Bytes} / ${model.MAX_QUESTION_CHARS} bytes`;
  els['exact-coach-form'].hidden = hasTurn || !sheet.newTurnAllowed;
  els['exact-coach-suggestions'].hidden = hasTurn;
  box.disabled = hasTurn || sheet.phase === 'preparing' || sheet.phase === 'sending';
  const submit = els['exact-coach-submit'];
  submit.hidden = hasTurn;
  submit.textContent = `Ask Coach at ${model.formatFightTime(anchor.fightTimeMs)}`;
  submit.disabled = sheet.phase !== 'preflight' || !model.normalizeQuestion(sheet.question).ok;

  const error = els['exact-coach-error'];
  error.hidden = !state.error;
  error.textContent = state.error || '';
  renderAnswer();

  const view = sheet.view;
  const recover = els['exact-coach-recover'];
  recover.hidden = !(
    hasTurn &&
    ((view && model.RESUMABLE_STATUSES.includes(view.status)) ||
      (sheet.phase === 'unresolved' && sheet.retryable && (!view || model.POLL_ONLY_STATUSES.includes(view.status))))
  );
  recover.disabled = sheet.phase === 'sending';
}

// --- wiring (once, at start-up)

function editQuestion() {
  if (!sheet.open || sheet.preparation) return;
  sheet.question = els['exact-coach-question'].value;
  if (sheet.phase === 'invalid') {
    sheet.phase = 'preflight';
    sheet.error = '';
  }
  renderExactCoach();
}

function useSuggestion(text) {
  if (!sheet.open || sheet.preparation) return;
  const box = els['exact-coach-question'];
  box.value = text;
  sheet.question = text;
  sheet.phase = 'preflight';
  sheet.error = '';
  renderExactCoach();
  box.focus();
  box.setSelectionRange(text.length, text.length);
}

export function wireExactCoachSheet() {
  for (const [id] of LAUNCHERS) els[id].addEventListener('click', () => openExactMomentCoach(els[id]));
  els['exact-coach-close'].addEventListener('click', () => closeExactMomentCoach());
  els['exact-coach-retarget'].addEventListener('click', useCurrentExactCoachAnchor);
  els['exact-coach-question'].addEventListener('input', editQuestion);
  for (const button of els['exact-coach-suggestions'].querySelectorAll('button')) {
    button.addEventListener('click', () => useSuggestion(button.textContent));
  }
  els['exact-coach-form'].addEventListener('submit', (event) => {
    event.preventDefault();
    submitExactMomentCoach();
  });
  els['exact-coach-recover'].addEventListener('click', checkSameTurn);
  window.addEventListener('resize', applyExactCoachLayout);
}
