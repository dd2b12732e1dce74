// The question sheet about one paused moment: the launch buttons, the
// availability and saved turns of the shown recording, the frozen anchor,
// preparing and sending a turn, one poll timer every 1400 ms until the turn
// is final, checking or resuming a saved turn, the checked answer with its
// evidence chips, and carrying a focus candidate into Tonight's focus. Every
// record from a command passes ExactMomentCoachModel's exact-shape checks;
// a mismatch is shown as such, never replaced by another turn, answer or
// frame. Every completion is checked against the sheet's generation and the
// shown recording, which the sheet follows by "recording-selected" and
// "recording-cleared"; the launchers follow the playhead ("playhead-moved")
// and the sheet's place the review dock ("dock-changed"). Tonight's focus
// is set through the function the shell hands in.
import { els, invoke, nextFrame } from '../base/page.mjs';
import { activeManifest, activeRecordingId, selectionGeneration, shownRecording } from '../base/state.mjs';
import { clock } from '../base/clock.mjs';
import { hear } from '../base/events.mjs';
import {
  FOCUS_BUTTON,
  LAUNCHERS,
  POLL_INTERVAL_MS,
  TEXTS,
  checkedTurns,
  closedSheet,
  coach,
  context,
  contextMatches,
  freezeCurrentAnchor,
  freezeSavedAnchor,
  isObject,
  newTurnPossible,
  normalizeExactCoachCommandError,
  playheadFightTime,
  serviceAllows,
  stopPoll,
} from './sheet-state.mjs';
import {
  applyExactCoachLayout,
  renderExactCoach,
  renderExactCoachRetarget,
  setSheetActions,
  syncExactCoachLaunchAvailability,
} from './sheet-view.mjs';

const Model = () => globalThis.ExactMomentCoachModel;
const currentSelection = () => selectionGeneration();

export { syncExactCoachLaunchAvailability };

// Set by the shell: makes a checked request Tonight's focus; answers
// whether it was saved.
let setCoachFocus = async () => false;

function isExactCoachSheetOpen() {
  const dialog = els['exact-coach-sheet'];
  return Boolean(dialog && dialog.open);
}

// --- the context of the shown recording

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
  if (generation !== context.generation || selectionGeneration !== currentSelection() || activeRecordingId() !== recordingId) return false;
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
  if (coach.sheet.open && coach.sheet.recordingId === recordingId) renderExactCoach();
}

// --- opening and closing

export async function openExactMomentCoach(trigger) {
  const recordingId = activeRecordingId();
  if (!recordingId) return;
  const selection = currentSelection();
  await refreshExactCoachContext(recordingId, selection);
  if (activeRecordingId() !== recordingId || selection !== currentSelection()) return;
  if (context.state !== 'ready' || !serviceAllows()) return;
  const current = freezeCurrentAnchor(recordingId);
  const first = context.turns[0];
  const fallback = first ? freezeSavedAnchor(first, recordingId) : null;
  const newTurnAllowed = newTurnPossible(playheadFightTime());
  const anchor = current.ok ? current.value : fallback && fallback.ok ? fallback.value : null;
  if (!anchor || (!newTurnAllowed && context.turns.length === 0)) return;
  els.video.pause();
  stopPoll();
  coach.generation += 1;
  coach.sheet = {
    ...closedSheet(),
    open: true,
    generation: coach.generation,
    recordingId,
    anchor,
    phase: newTurnAllowed ? 'preflight' : 'history',
    returnFocus: trigger || null,
    newTurnAllowed,
  };
  renderExactCoach();
  nextFrame(() => {
    if (!coach.sheet.open) return;
    if (newTurnAllowed) els['exact-coach-question'].focus();
    else {
      const saved = els['exact-coach-turn-list'].querySelector('button');
      if (saved) saved.focus();
    }
  });
}

export function closeExactMomentCoach({ restoreFocus = true } = {}) {
  stopPoll();
  coach.generation += 1;
  const returnFocus = coach.sheet.returnFocus;
  coach.sheet = closedSheet();
  renderExactCoach();
  if (restoreFocus && returnFocus && returnFocus.isConnected) returnFocus.focus();
}

export function invalidateExactMomentCoachForRecordingChange() {
  if (coach.sheet.open) closeExactMomentCoach({ restoreFocus: false });
  else {
    stopPoll();
    coach.generation += 1;
  }
  context.generation += 1;
  context.availability = null;
  context.turns = [];
  context.state = 'idle';
  syncExactCoachLaunchAvailability(null);
}

function useCurrentExactCoachAnchor() {
  if (!contextMatches() || !coach.sheet.newTurnAllowed || coach.sheet.preparation) return;
  const frozen = freezeCurrentAnchor(coach.sheet.recordingId);
  if (!frozen.ok) return;
  stopPoll();
  coach.generation += 1;
  coach.sheet = { ...coach.sheet, generation: coach.generation, anchor: frozen.value, phase: 'preflight', error: '', view: null };
  renderExactCoach();
  els['exact-coach-question'].focus();
}

// --- preparing, sending, polling and recovering a turn

export async function submitExactMomentCoach() {
  if (!contextMatches() || !coach.sheet.newTurnAllowed || coach.sheet.preparation || coach.sheet.phase === 'preparing' || coach.sheet.phase === 'sending') return;
  const question = Model().normalizeQuestion(coach.sheet.question);
  if (!question.ok) {
    coach.sheet.phase = 'invalid';
    coach.sheet.error = question.error;
    renderExactCoach();
    els['exact-coach-question'].focus();
    return;
  }
  const generation = coach.sheet.generation;
  const anchor = coach.sheet.anchor;
  coach.sheet.question = question.value;
  coach.sheet.phase = 'preparing';
  coach.sheet.error = '';
  renderExactCoach();
  let preparation;
  try {
    const answer = await invoke('prepare_exact_moment_coach', {
      request: { schemaVersion: 1, recordingId: coach.sheet.recordingId, fightTimeMs: anchor.fightTimeMs, actorGuid: anchor.actorGuid, question: question.value },
    });
    if (!contextMatches(generation)) return;
    const checked = Model().normalizePreparation(answer, { recordingId: coach.sheet.recordingId, manifest: activeManifest(), anchor });
    if (!checked.ok) throw new Error(checked.error);
    preparation = checked.value;
  } catch (raw) {
    if (!contextMatches(generation)) return;
    coach.sheet.phase = 'invalid';
    coach.sheet.error = normalizeExactCoachCommandError(raw, TEXTS.preflightFailed).message;
    coach.sheet.retryable = false;
    renderExactCoach();
    return;
  }
  coach.sheet.preparation = preparation;
  await sendPreparedExactMomentCoach();
}

export async function sendPreparedExactMomentCoach() {
  if (!contextMatches() || !coach.sheet.preparation) return;
  const generation = coach.sheet.generation;
  const turn = coach.sheet.preparation;
  coach.sheet.phase = 'sending';
  coach.sheet.error = '';
  renderExactCoach();
  let view;
  try {
    view = await invoke('submit_exact_moment_coach', { request: { schemaVersion: 1, clientTurnId: turn.clientTurnId } });
  } catch (raw) {
    if (!contextMatches(generation)) return;
    const error = normalizeExactCoachCommandError(raw, TEXTS.submitFailed);
    if (error.code === 'TURN_RESUME_REQUIRED' && error.clientTurnId) {
      coach.sheet = { ...coach.sheet, preparation: null, view: null, question: '', newTurnAllowed: false, durableTurn: false, phase: 'history', error: error.message, retryable: false };
      renderExactCoach();
      await refreshSavedTurns();
      if (!contextMatches(generation)) return;
      if (!context.turns.some((saved) => saved.clientTurnId === error.clientTurnId)) {
        coach.sheet.phase = 'invalid';
        coach.sheet.error = TEXTS.blockingLost;
        renderExactCoach();
      }
      return;
    }
    if (error.clientTurnId) coach.sheet.durableTurn = true;
    showUnresolved(error);
    return;
  }
  if (!contextMatches(generation)) return;
  coach.sheet.durableTurn = true;
  applyTurnView(view);
}

// A failure that leaves the turn's state open: its message and whether the
// same turn may be checked again.
function showUnresolved(error) {
  coach.sheet.phase = 'unresolved';
  coach.sheet.error = error.message;
  coach.sheet.retryable = error.retryable;
  renderExactCoach();
}

function expectedView() {
  const manifest = activeManifest();
  return {
    manifest,
    clientTurnId: coach.sheet.preparation.clientTurnId,
    sessionId: manifest.sessionId,
    encounterIdx: manifest.encounterIdx,
    question: coach.sheet.question === '' ? undefined : coach.sheet.question,
    anchor: coach.sheet.anchor,
  };
}

function applyTurnView(raw) {
  if (!contextMatches() || !coach.sheet.preparation) return;
  const expected = expectedView();
  const matches = Model().turnMatchesContext({
    expectedGeneration: coach.sheet.generation,
    currentGeneration: coach.generation,
    recordingId: coach.sheet.recordingId,
    shownRecordingId: activeRecordingId(),
    expected,
    view: raw,
  });
  const checked = matches ? Model().normalizeTurnView(raw, expected) : null;
  if (!checked || !checked.ok) {
    stopPoll();
    coach.sheet.phase = 'invalid';
    coach.sheet.error = TEXTS.viewRefused;
    coach.sheet.view = null;
    renderExactCoach();
    return;
  }
  const view = checked.value;
  coach.sheet.view = view;
  coach.sheet.question = view.question;
  coach.sheet.phase = 'ready';
  coach.sheet.error = view.error ? view.error.message : '';
  coach.sheet.retryable = view.error ? view.error.retryable : false;
  renderExactCoach();
  refreshSavedTurns();
  schedulePoll();
}

// One timer at a time; it belongs to the sheet's generation.
function schedulePoll() {
  stopPoll();
  if (!contextMatches() || !coach.sheet.view || !Model().renderableState({ phase: coach.sheet.phase, view: coach.sheet.view }).polling) return;
  const generation = coach.sheet.generation;
  coach.pollTimer = setTimeout(() => {
    coach.pollTimer = null;
    if (contextMatches(generation)) pollExactMomentCoach();
  }, POLL_INTERVAL_MS);
}

async function followTurn(command, fallback) {
  if (!contextMatches() || !coach.sheet.preparation) return;
  stopPoll();
  const generation = coach.sheet.generation;
  const { clientTurnId } = coach.sheet.preparation;
  let view;
  try {
    view = await invoke(command, { request: { schemaVersion: 1, recordingId: coach.sheet.recordingId, clientTurnId } });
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
  if (!contextMatches() || !coach.sheet.preparation) return;
  stopPoll();
  coach.sheet.phase = 'sending';
  coach.sheet.error = '';
  coach.sheet.retryable = false;
  renderExactCoach();
  if (!coach.sheet.durableTurn) sendPreparedExactMomentCoach();
  else if (coach.sheet.view && Model().POLL_ONLY_STATUSES.includes(coach.sheet.view.status)) pollExactMomentCoach();
  else recoverExactMomentCoach();
}

export function resumeExactMomentCoach(summary) {
  if (!coach.sheet.open || coach.sheet.recordingId !== activeRecordingId() || !isObject(summary)) return;
  const saved = context.turns.find((turn) => turn.clientTurnId === summary.clientTurnId);
  if (!saved) return;
  const frozen = freezeSavedAnchor(saved, coach.sheet.recordingId);
  if (!frozen.ok) return;
  stopPoll();
  coach.generation += 1;
  coach.sheet = {
    ...coach.sheet,
    generation: coach.generation,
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
  if (!contextMatches() || !coach.sheet.view || coach.sheet.view.status !== 'completed' || !coach.sheet.preparation) return;
  if (FOCUS_BUTTON[coach.sheet.focusAction][1]) return;
  const match = Model().focusCandidateMatch(coach.sheet.view.answer.focusCandidate, shownRecording());
  if (!match) return;
  const generation = coach.sheet.generation;
  coach.sheet.focusAction = 'validating';
  renderExactCoach();
  try {
    const intent = await invoke('prepare_exact_moment_focus', {
      request: { schemaVersion: 1, recordingId: coach.sheet.recordingId, clientTurnId: coach.sheet.preparation.clientTurnId },
    });
    if (!contextMatches(generation)) return;
    if (!Model().focusIntentMatches(intent, match.request)) {
      coach.sheet.focusAction = 'refused';
      renderExactCoach();
      return;
    }
    const saved = await setCoachFocus({ ...match.request });
    if (!contextMatches(generation)) return;
    coach.sheet.focusAction = saved ? 'saved' : 'unchanged';
    renderExactCoach();
  } catch (raw) {
    if (!contextMatches(generation)) return;
    coach.sheet.focusAction = 'idle';
    coach.sheet.error = normalizeExactCoachCommandError(raw, TEXTS.focusFailed).message;
    renderExactCoach();
  }
}

function seekCitation(citationId) {
  if (!contextMatches() || !coach.sheet.view || !coach.sheet.view.answer) return;
  const target = Model().citationSeekTarget(coach.sheet.view.answer, citationId, activeManifest());
  if (!target) {
    coach.sheet.phase = 'invalid';
    coach.sheet.error = TEXTS.citationLost;
    renderExactCoach();
    return;
  }
  els.video.pause();
  clock.seekToFightTime(target.fightTimeMs, false);
  clock.revealPlayback({ showVideo: true });
}

// --- the question form

function editQuestion() {
  if (!coach.sheet.open || coach.sheet.preparation) return;
  coach.sheet.question = els['exact-coach-question'].value;
  if (coach.sheet.phase === 'invalid') {
    coach.sheet.phase = 'preflight';
    coach.sheet.error = '';
  }
  renderExactCoach();
}

function useSuggestion(text) {
  if (!coach.sheet.open || coach.sheet.preparation) return;
  const box = els['exact-coach-question'];
  box.value = text;
  coach.sheet.question = text;
  coach.sheet.phase = 'preflight';
  coach.sheet.error = '';
  renderExactCoach();
  box.focus();
  box.setSelectionRange(text.length, text.length);
}

// --- start (once)

// `setCoachFocus(request)` makes a checked request Tonight's focus.
export function startExactCoachSheet(asked) {
  setCoachFocus = asked.setCoachFocus;
  setSheetActions({ resume: resumeExactMomentCoach, seekCitation, applyFocus: applyExactMomentFocus });
  hear('recording-cleared', invalidateExactMomentCoachForRecordingChange);
  hear('recording-selected', ({ recordingId, selectionGeneration: generation }) => refreshExactCoachContext(recordingId, generation));
  hear('playhead-moved', ({ fightTimeMs }) => {
    syncExactCoachLaunchAvailability(fightTimeMs);
    renderExactCoachRetarget();
  });
  hear('dock-changed', applyExactCoachLayout);
  document.addEventListener('keydown', (event) => {
    if (event.key === 'Escape' && isExactCoachSheetOpen()) closeExactMomentCoach();
  });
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
