// "Tonight's focus": the strip above the coach rail with its verdict on the
// shown pull, its verified before/after comparison and its practice reel
// (the findings' "Set as focus" buttons follow it). Every native answer passes
// CoachLoopModel's checks before anything of it is shown; any doubt turns
// into "Needs attention" and a fixed sentence, never into a substitute.
// Late answers are dropped by generation. Each drawing of the strip tells
// the page whether the focus is settled ("focus-changed"); its jumps open
// another recording through the function the shell hands in.
import { els, invoke, nextFrame } from '../base/page.mjs';
import {
  activeManifest,
  activeRecordingId,
  advanceFocusNavigation,
  comparisonContextNow,
  comparisonUnderWay,
  focusNavigation,
  isPlayableRecording,
  libraryEntries,
  setComparisonContext,
} from '../base/state.mjs';
import { formatDuration } from '../base/format.mjs';
import { clock } from '../base/clock.mjs';
import { hear, tell } from '../base/events.mjs';
import { setCarryAction, syncCarryFocusButtons } from './carry-buttons.mjs';

const CoachLoop = () => globalThis.CoachLoopModel;

export const TEXTS = Object.freeze({
  loadFailed: "Tonight's focus could not be verified. Nothing was changed; try again.",
  historyFailed: 'Earlier practice moments could not be loaded. The exact saved source moment remains available.',
  checkpointGone: 'That exact practice checkpoint is no longer available. No other moment was substituted.',
  setFailed: 'Brindlex could not confirm whether that focus was saved. Reload it before relying on it.',
  clearFailed: 'Brindlex could not confirm whether the local focus was cleared. Reload before relying on it.',
  openFailed: 'That exact checkpoint could not be opened in the saved video. No other frame was substituted.',
  comparisonUnavailable: 'That comparison moment is unavailable.',
});
const UNVERIFIED = Object.freeze({ label: 'Focus unverified', detail: 'Reload before relying on this saved state.', tone: 'neutral' });

// --- page state

let coachFocusViewValue = null;
let coachFocusStateValue = 'idle';
let coachFocusErrorValue = '';
let coachFocusLoadGeneration = 0;
let coachFocusMutationGeneration = 0;
let coachPracticeHistoryGeneration = 0;
let coachFocusMutationInFlightValue = false;
let coachPracticeState = 'idle';
let coachPracticeReel = null;
let coachPracticeExpanded = false;
let coachPracticeActiveKey = null;
let coachPracticeRequestedKey = null;
let coachPracticeOpeningGeneration = null;
// Set by the shell: opening another recording.
let selectRecording = async () => false;

// A line in the strip from another part (a refused history jump or
// delete); it shows alone when no focus is shown.
export function showFocusNotice(text) {
  coachFocusErrorValue = String(text);
  renderCoachLoop();
}

const isObject = (value) => value !== null && typeof value === 'object' && !Array.isArray(value);
const nonBlank = (value) => typeof value === 'string' && value.trim() !== '';

function viewWith(changes) {
  coachFocusViewValue = Object.freeze({ ...coachFocusViewValue, ...changes });
}

function resetPractice() {
  coachPracticeState = 'idle';
  coachPracticeReel = null;
  coachPracticeExpanded = false;
  coachPracticeActiveKey = null;
  coachPracticeRequestedKey = null;
}

// A selection made while walking a before/after comparison keeps the view
// that offered it instead of loading the focus for the opened recording.
function adoptCoachComparisonView(context) {
  if (!context || !context.view) return;
  setComparisonContext(context);
  coachFocusLoadGeneration += 1;
  coachPracticeHistoryGeneration += 1;
  coachFocusViewValue = context.view;
  coachFocusStateValue = 'ready';
  coachFocusErrorValue = '';
}

// --- loading, setting and clearing

export async function loadCoachFocus(recordingId = null) {
  setComparisonContext(null);
  const generation = ++coachFocusLoadGeneration;
  if (coachFocusViewValue && coachFocusViewValue.focus) viewWith({ activeRecordingId: recordingId, evaluation: null });
  coachFocusStateValue = 'loading';
  coachFocusErrorValue = '';
  renderCoachLoop();
  let checked;
  try {
    const answer = await invoke('load_coach_focus', { recordingId });
    if (generation !== coachFocusLoadGeneration) return;
    checked = CoachLoop().normalizeFocusView(answer);
    if (!checked.ok) throw new Error(`The focus view did not verify: ${checked.error}`);
  } catch (error) {
    if (generation !== coachFocusLoadGeneration) return;
    console.warn("Tonight's focus could not be loaded:", error);
    coachFocusStateValue = 'error';
    coachFocusErrorValue = TEXTS.loadFailed;
    renderCoachLoop();
    return;
  }
  coachFocusViewValue = checked.view;
  coachFocusStateValue = 'ready';
  coachPracticeHistoryGeneration += 1;
  if (!checked.view.focus) {
    resetPractice();
    renderCoachLoop();
    return;
  }
  renderCoachLoop();
  loadCoachPracticeHistory(checked.view.focus, generation);
}

const sameFocus = (a, b) => Boolean(a && b) && CoachLoop().focusMatchesFinding(a, b.sourceRecordingId, b.trackingKey, b.sourceFightTimeMs);

async function loadCoachPracticeHistory(focus, focusGeneration) {
  const generation = ++coachPracticeHistoryGeneration;
  if (!coachPracticeReel || !CoachLoop().reelMatchesFocus(coachPracticeReel, focus)) {
    const sourceOnly = CoachLoop().buildPracticeReel([], focus);
    coachPracticeReel = sourceOnly.ok ? sourceOnly : null;
  }
  coachPracticeState = 'loading';
  renderCoachLoop();
  let reel = null;
  try {
    const histories = await invoke('load_recording_coaching_history', { recordingId: focus.sourceRecordingId });
    reel = CoachLoop().buildPracticeReel(histories, focus);
  } catch (error) {
    console.warn('Earlier practice moments could not be loaded:', error);
  }
  const shown = coachFocusViewValue && coachFocusViewValue.focus;
  if (generation !== coachPracticeHistoryGeneration || focusGeneration !== coachFocusLoadGeneration || !sameFocus(shown, focus)) return;
  if (!reel || !reel.ok) {
    coachPracticeState = 'partial';
    coachFocusErrorValue = TEXTS.historyFailed;
  } else {
    coachPracticeReel = reel;
    const requested = coachPracticeRequestedKey;
    if (requested !== null && !reel.steps.some((step) => step.key === requested)) {
      coachPracticeState = 'partial';
      coachFocusErrorValue = TEXTS.checkpointGone;
    } else {
      if (requested !== null) coachPracticeActiveKey = requested;
      coachPracticeRequestedKey = null;
      coachPracticeState = 'ready';
      coachFocusErrorValue = '';
    }
  }
  renderCoachLoop();
}

// The common start of a set or a clear; answers the mutation's generation.
function beginMutation() {
  setComparisonContext(null);
  const generation = ++coachFocusMutationGeneration;
  coachFocusLoadGeneration += 1;
  coachPracticeHistoryGeneration += 1;
  advanceFocusNavigation();
  coachPracticeRequestedKey = null;
  coachFocusMutationInFlightValue = true;
  coachFocusErrorValue = '';
  renderCoachLoop();
  return generation;
}

function failMutation(text) {
  coachFocusStateValue = 'error';
  if (coachFocusViewValue && coachFocusViewValue.focus) viewWith({ evaluation: null });
  coachFocusErrorValue = text;
  renderCoachLoop();
}

function endMutation(generation) {
  if (generation !== coachFocusMutationGeneration) return;
  coachFocusMutationInFlightValue = false;
  renderCoachLoop();
}

// Sets the focus from a SetCoachFocusRequest; answers whether it was saved.
export async function setCoachFocus(request) {
  if (coachFocusMutationInFlightValue || !request) return false;
  const generation = beginMutation();
  let saved = false;
  try {
    let checked;
    try {
      const answer = await invoke('set_coach_focus', { request });
      if (generation !== coachFocusMutationGeneration) return false;
      checked = CoachLoop().normalizeFocusView(answer);
      if (!checked.ok || !checked.view.focus) throw new Error(`The saved focus did not verify: ${checked.ok ? 'no focus' : checked.error}`);
    } catch (error) {
      if (generation !== coachFocusMutationGeneration) return false;
      console.warn("Tonight's focus was not confirmed:", error);
      failMutation(TEXTS.setFailed);
      return false;
    }
    coachFocusViewValue = checked.view;
    coachFocusStateValue = 'ready';
    resetPractice();
    saved = true;
    const active = activeRecordingId();
    if (active !== request.recordingId) {
      viewWith({ activeRecordingId: active, evaluation: null });
      renderCoachLoop();
      await loadCoachFocus(active);
    } else {
      const loadGeneration = ++coachFocusLoadGeneration;
      renderCoachLoop();
      loadCoachPracticeHistory(checked.view.focus, loadGeneration);
    }
    return saved;
  } finally {
    endMutation(generation);
  }
}

export async function clearCoachFocus() {
  const focused = Boolean(coachFocusViewValue && coachFocusViewValue.focus);
  if (coachFocusMutationInFlightValue || !(focused || coachFocusStateValue === 'error')) return;
  const generation = beginMutation();
  try {
    const answer = await invoke('clear_coach_focus');
    if (generation !== coachFocusMutationGeneration) return;
    if (!isObject(answer) || answer.schemaVersion !== 1 || typeof answer.cleared !== 'boolean') {
      throw new Error('The clear answer did not verify.');
    }
    coachFocusLoadGeneration += 1;
    coachPracticeHistoryGeneration += 1;
    advanceFocusNavigation();
    coachFocusViewValue = Object.freeze({ schemaVersion: 1, focus: null, activeRecordingId: activeRecordingId(), evaluation: null });
    coachFocusStateValue = 'ready';
    resetPractice();
  } catch (error) {
    if (generation !== coachFocusMutationGeneration) return;
    console.warn("Tonight's focus was not confirmed as cleared:", error);
    failMutation(TEXTS.clearFailed);
  } finally {
    endMutation(generation);
  }
}

// --- drawing the strip

function setText(id, text) {
  const element = els[id];
  if (element.textContent !== text) element.textContent = text;
}

function setLine(id, text) {
  const empty = typeof text !== 'string' || text === '';
  els[id].closest('.plan-line').hidden = empty;
  setText(id, empty ? '' : text);
}

function practiceToggleText(count) {
  return `Practice ${count} ${count === 1 ? 'moment' : 'moments'}`;
}

// Draws the strip and tells the page where the focus stands.
export function renderCoachLoop() {
  drawCoachLoop();
  const focus = coachFocusViewValue && coachFocusViewValue.focus;
  syncCarryFocusButtons({
    focus,
    errorState: coachFocusStateValue === 'error',
    mutating: coachFocusMutationInFlightValue,
  });
  tell('focus-changed', {
    settled: !coachFocusMutationInFlightValue && coachFocusStateValue !== 'loading' && coachFocusStateValue !== 'error',
    sourceRecordingId: focus ? focus.sourceRecordingId : null,
  });
}

function drawCoachLoop() {
  const strip = els['coach-loop'];
  if (!strip) return;
  const view = coachFocusViewValue;
  const focus = view ? view.focus : null;
  const errorState = coachFocusStateValue === 'error';
  const mutating = coachFocusMutationInFlightValue;
  const status = focus ? (errorState ? UNVERIFIED : CoachLoop().statusPresentation(view)) : null;

  els['live-coaching-brief'].hidden = Boolean(focus && status) || errorState;

  const regular = errorState || Boolean(focus && status);
  if (!regular) {
    coachPracticeExpanded = false;
    // A refusal told without a shown focus (a history jump, a delete) still
    // needs its line: the strip shows it alone.
    strip.hidden = coachFocusErrorValue === '';
    strip.classList.add('notice-only');
    strip.dataset.tone = 'neutral';
    els['coach-loop-error'].hidden = coachFocusErrorValue === '';
    setText('coach-loop-error', coachFocusErrorValue);
    els['coach-loop-comparison'].hidden = true;
    renderCoachPractice();
    return;
  }
  strip.hidden = false;
  strip.classList.remove('notice-only');
  const clear = els['coach-loop-clear'];
  clear.hidden = false;
  setText('coach-loop-clear', errorState ? 'Reset local focus' : 'Clear');
  clear.disabled = mutating;
  els['coach-loop-error'].hidden = coachFocusErrorValue === '';
  setText('coach-loop-error', coachFocusErrorValue);
  const toggle = els['coach-loop-practice-toggle'];

  if (!focus) {
    strip.dataset.tone = 'neutral';
    setText('coach-loop-state', 'Needs attention');
    setText('coach-loop-focus-title', "Tonight's focus is unavailable");
    setText('coach-loop-verdict', 'Not loaded');
    setText('coach-loop-action', 'Brindlex could not verify the saved focus, so no replacement was invented.');
    setLine('coach-loop-evidence', 'No coaching evidence is shown until the saved focus can be verified.');
    setLine('coach-loop-success', 'No success target is shown until the focus is verified.');
    setText('coach-loop-truth', 'Your recordings are unchanged.');
    setText('coach-loop-practice-toggle', 'Try again');
    toggle.disabled = mutating;
    els['coach-loop-comparison'].hidden = true;
    renderCoachPractice();
    return;
  }

  strip.dataset.tone = status.tone;
  setText('coach-loop-state', errorState ? 'Needs attention' : mutating ? 'Saving locally' : 'Saved locally');
  setText('coach-loop-focus-title', focus.title);
  setText('coach-loop-verdict', status.label);
  setText('coach-loop-action', focus.action);
  setLine('coach-loop-evidence', focus.evidence);
  setLine('coach-loop-success', focus.success);
  const steps = coachPracticeReel ? coachPracticeReel.steps.length : 0;
  let truth;
  if (errorState) truth = status.detail;
  else if (coachPracticeState === 'partial') truth = 'The exact source is ready; earlier occurrences could not be loaded.';
  else {
    const omitted = coachPracticeReel ? coachPracticeReel.omitted : 0;
    truth = omitted > 0 ? `${status.detail} ${omitted} additional occurrences stay outside this short reel.` : status.detail;
  }
  setText('coach-loop-truth', truth);
  setText('coach-loop-practice-toggle', errorState ? 'Reload focus' : practiceToggleText(steps));
  toggle.disabled = mutating || (!errorState && steps === 0);
  renderComparison(errorState ? null : CoachLoop().comparisonAffordance(view));
  renderCoachPractice();
}

function renderComparisonButton(button, target) {
  setText(button.id, target.label);
  button.dataset.state = target.state;
  button.disabled = target.disabled;
  if (target.disabled) {
    delete button.dataset.recordingId;
    delete button.dataset.fightTimeMs;
  } else {
    button.dataset.recordingId = target.recordingId;
    button.dataset.fightTimeMs = String(target.fightTimeMs);
  }
  if (!target.disabled && target.recordingId === activeRecordingId()) button.setAttribute('aria-current', 'true');
  else button.removeAttribute('aria-current');
}

function renderComparison(affordance) {
  els['coach-loop-comparison'].hidden = !affordance;
  if (!affordance) return;
  const copy = affordance.presentation;
  setText('coach-loop-comparison-eyebrow', `${copy.eyebrow} \u00b7 ${affordance.verdict.label}`);
  setText('coach-loop-comparison-copy', copy.measurement);
  setText('coach-loop-comparison-counts', copy.counts);
  setText('coach-loop-comparison-exposure', copy.exposure);
  setText('coach-loop-comparison-lineage', copy.lineage);
  renderComparisonButton(els['coach-loop-before'], affordance.before);
  renderComparisonButton(els['coach-loop-current'], affordance.current);
}

// --- the practice card

function resolvedStep() {
  if (!coachPracticeReel) return null;
  return CoachLoop().resolvePracticeStep(coachPracticeReel, coachPracticeRequestedKey, coachPracticeActiveKey);
}

function stepPlayability(step) {
  const summary = libraryEntries().find((entry) => entry.recordingId === step.recordingId);
  let playable = Boolean(summary) && isPlayableRecording(summary);
  if (playable && step.recordingId === activeRecordingId()) {
    playable = CoachLoop().exactFightTimeLocation(activeManifest(), step.fightTimeMs) !== null;
  }
  return { playable, inLibrary: Boolean(summary) };
}

function renderCoachPractice() {
  const card = els['coach-practice'];
  const view = coachFocusViewValue;
  const focus = view ? view.focus : null;
  const step = focus ? resolvedStep() : null;
  const shown = coachFocusStateValue !== 'error' && coachPracticeExpanded && Boolean(focus) && Boolean(step) && !els['coach-loop'].hidden;
  els['coach-loop-practice-toggle'].setAttribute('aria-expanded', String(shown));
  card.hidden = !shown;
  if (!shown) return;
  coachPracticeActiveKey = step.key;
  const steps = coachPracticeReel.steps;
  const index = steps.findIndex((s) => s.key === step.key);
  setText('coach-practice-summary', `Step ${index + 1} of ${steps.length}`);
  setText('coach-practice-relationship', step.relationship);
  setText('coach-practice-encounter', step.encounterLabel);
  setText('coach-practice-time', formatDuration(step.fightTimeMs));
  const evidence = step.evidence || (step.relationship === 'Source moment' ? focus.evidence : null);
  setLine('coach-practice-evidence', evidence);
  setLine('coach-practice-action', focus.action);
  setLine('coach-practice-success', focus.success);

  const { playable, inLibrary } = stepPlayability(step);
  const watch = els['coach-practice-watch'];
  const opening = coachPracticeOpeningGeneration !== null && coachPracticeOpeningGeneration === focusNavigation();
  setText('coach-practice-watch', opening ? 'Opening exact moment...' : playable ? 'Open exact moment' : inLibrary ? 'Checkpoint unavailable' : 'Video unavailable');
  watch.disabled = opening || !playable || coachPracticeState === 'loading';
  els['coach-practice-previous'].disabled = index <= 0;
  els['coach-practice-next'].disabled = index >= steps.length - 1;

  const dots = els['coach-practice-steps'];
  dots.replaceChildren();
  steps.forEach((s, i) => {
    const dot = document.createElement('span');
    dot.className = i === index ? 'practice-dot active' : 'practice-dot';
    dots.append(dot);
  });
  dots.setAttribute('aria-label', `Step ${index + 1} of ${steps.length}`);
}

function togglePractice() {
  const focus = coachFocusViewValue && coachFocusViewValue.focus;
  if (!focus || coachFocusStateValue === 'error') {
    loadCoachFocus(activeRecordingId());
    return;
  }
  coachPracticeExpanded = !coachPracticeExpanded;
  renderCoachLoop();
  if (!coachPracticeExpanded) return;
  nextFrame(() => {
    const watch = els['coach-practice-watch'];
    if (!watch.disabled) watch.focus();
    else els['coach-practice'].focus();
  });
}

function movePracticeStep(delta) {
  const step = resolvedStep();
  if (!step) return;
  const steps = coachPracticeReel.steps;
  const next = steps[steps.findIndex((s) => s.key === step.key) + delta];
  if (!next) return;
  coachPracticeActiveKey = next.key;
  advanceFocusNavigation();
  coachPracticeRequestedKey = null;
  renderCoachLoop();
}

async function watchActivePracticeMoment() {
  const step = resolvedStep();
  if (!step) return;
  const navigation = advanceFocusNavigation();
  const sameRecording = step.recordingId === activeRecordingId();
  coachPracticeRequestedKey = step.key;
  coachPracticeActiveKey = step.key;
  coachFocusErrorValue = '';
  coachPracticeOpeningGeneration = navigation;
  renderCoachLoop();
  const opened = await navigateCoachLoopMoment(step, navigation, false);
  if (navigation !== focusNavigation()) return;
  coachPracticeOpeningGeneration = null;
  if (!opened) coachFocusErrorValue = TEXTS.openFailed;
  else if (sameRecording) coachPracticeRequestedKey = null;
  renderCoachLoop();
}

async function openComparisonTarget(which) {
  const button = els[which === 'before' ? 'coach-loop-before' : 'coach-loop-current'];
  if (button.disabled) return;
  const affordance = CoachLoop().comparisonAffordance(coachFocusViewValue);
  const target = affordance ? affordance[which] : null;
  if (!target || target.disabled) return;
  if (button.dataset.recordingId !== target.recordingId || button.dataset.fightTimeMs !== String(target.fightTimeMs)) return;
  if (!comparisonUnderWay()) setComparisonContext({ view: coachFocusViewValue });
  const navigation = advanceFocusNavigation();
  const opened = await navigateCoachLoopMoment(target, navigation, true);
  if (navigation !== focusNavigation()) return;
  if (!opened) coachFocusErrorValue = TEXTS.comparisonUnavailable;
  renderCoachLoop();
}

// Opens exactly one fight time of one recording, paused, with the video
// shown; answers whether it opened. Nothing nearby stands in for it.
export async function navigateCoachLoopMoment(target, navigation, preserveComparison = false) {
  if (!target || !nonBlank(target.recordingId) || !Number.isSafeInteger(target.fightTimeMs)) return false;
  let released = false;
  if (!preserveComparison && comparisonContextNow()) {
    setComparisonContext(null);
    released = true;
  }
  const reveal = () => {
    els.video.pause();
    clock.seekToFightTime(target.fightTimeMs, false);
    clock.revealPlayback({ showVideo: true });
  };
  if (target.recordingId === activeRecordingId()) {
    if (navigation !== focusNavigation()) return false;
    if (!CoachLoop().exactFightTimeLocation(activeManifest(), target.fightTimeMs)) return false;
    reveal();
    if (released) loadCoachFocus(target.recordingId);
    return true;
  }
  const selected = await selectRecording(target.recordingId, {
    initialFightTimeMs: target.fightTimeMs,
    coachLoopNavigationGeneration: navigation,
    preserveCoachComparison: preserveComparison,
  });
  if (navigation !== focusNavigation() || !selected || activeRecordingId() !== target.recordingId) return false;
  if (!CoachLoop().exactFightTimeLocation(activeManifest(), target.fightTimeMs)) return false;
  reveal();
  return true;
}

// --- start (once)

// `selectRecording(id, options)` opens another recording.
export function startFocusPanel(asked) {
  selectRecording = asked.selectRecording;
  setCarryAction(setCoachFocus);
  hear('recording-selected', ({ recordingId, comparison }) => {
    if (comparison) {
      adoptCoachComparisonView(comparison);
      renderCoachLoop();
    } else {
      loadCoachFocus(recordingId);
    }
  });
  hear('coaching-changed', ({ recordingId }) => {
    if (comparisonUnderWay()) renderCoachLoop();
    else loadCoachFocus(recordingId);
  });
  els['coach-loop-practice-toggle'].addEventListener('click', togglePractice);
  els['coach-loop-clear'].addEventListener('click', () => clearCoachFocus());
  els['coach-practice-previous'].addEventListener('click', () => movePracticeStep(-1));
  els['coach-practice-next'].addEventListener('click', () => movePracticeStep(1));
  els['coach-practice-watch'].addEventListener('click', () => watchActivePracticeMoment());
  els['coach-loop-before'].addEventListener('click', () => openComparisonTarget('before'));
  els['coach-loop-current'].addEventListener('click', () => openComparisonTarget('current'));
}
