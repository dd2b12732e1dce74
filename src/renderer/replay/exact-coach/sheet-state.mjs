// The state of the question sheet: the open sheet (its anchor, turn,
// view and phase) under its generation, the one poll timer, the context of
// the shown recording (the service's availability and the saved turns),
// the playhead's fight time and the selected unit as an anchor, and the
// checked command errors.
import { activeManifest, activeRecordingId, selectedUnit } from '../base/state.mjs';
import { entityDisplayName } from '../base/format.mjs';
import { clock } from '../base/clock.mjs';

const Model = () => globalThis.ExactMomentCoachModel;
const Clock = () => globalThis.ReplayMediaClockModel;

export const POLL_INTERVAL_MS = 1400;
export const TEXTS = Object.freeze({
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
export const FOCUS_BUTTON = Object.freeze({
  idle: ['Make tonight\u2019s focus', false],
  validating: ['Validating local finding\u2026', true],
  saved: ['Tonight\u2019s focus set', true],
  unchanged: ['Focus not changed', false],
  refused: ['Focus not verified', true],
});
export const LAUNCHERS = [['exact-coach-launch', false], ['events-ask', false], ['dock-ask', true]];

export const isObject = (value) => value !== null && typeof value === 'object' && !Array.isArray(value);

// --- state

// The sheet's generation, its poll timer and the sheet itself.
export const coach = { generation: 0, pollTimer: null, sheet: null };
export const context = { availability: null, turns: [], state: 'idle', generation: 0 };

export function closedSheet() {
  return {
    open: false,
    generation: coach.generation,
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
coach.sheet = closedSheet();

// Open, still the sheet's generation, and on the recording it was opened for.
export function contextMatches(generation = coach.sheet.generation) {
  return coach.sheet.open && generation === coach.generation && coach.sheet.generation === coach.generation && coach.sheet.recordingId === activeRecordingId();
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

export function playheadFightTime() {
  const manifest = activeManifest();
  const position = clock.playheadClipPositionMs();
  if (!manifest || position === null) return null;
  const state = Clock().fightClockAtClipPosition(manifest, position);
  const fightTimeMs = state ? Math.round(state.fightTimeMs) : NaN;
  return Number.isSafeInteger(fightTimeMs) ? fightTimeMs : null;
}

export function selectedActor() {
  const entity = selectedUnit();
  return entity ? { guid: entity.guid, label: entityDisplayName(entity) } : null;
}

// The anchor of a saved turn: its time and actor, no label.
export function freezeSavedAnchor(turn, recordingId) {
  return Model().freezeAnchor({ manifest: activeManifest(), recordingId, fightTimeMs: turn.anchor.fightTimeMs, actorGuid: turn.anchor.actorGuid });
}

export function freezeCurrentAnchor(recordingId) {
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

export const serviceAllows = () => Boolean(context.availability && context.availability.enabled === true && context.availability.reason === 'available');
export const blockingTurn = () => context.turns.find((turn) => turn.blocksNewTurn) || null;

export function newTurnPossible(fightTimeMs) {
  return (
    context.state === 'ready' && serviceAllows() && !blockingTurn() && Boolean(activeRecordingId()) &&
    fightTimeMs !== null && Model().validFightTime(activeManifest(), fightTimeMs)
  );
}

export function checkedTurns(value, recordingId) {
  if (!Array.isArray(value)) return null;
  const manifest = activeManifest();
  const checked = value.map((turn) => Model().normalizeTurnSummary(turn, { recordingId, manifest }));
  return checked.every((turn) => turn.ok) ? checked.map((turn) => turn.value) : null;
}

export function stopPoll() {
  clearTimeout(coach.pollTimer);
  coach.pollTimer = null;
}
