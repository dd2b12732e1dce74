// Drawing the question sheet: its place beside the video or at the
// bottom (ExactMomentCoachModel's layout, with the review dock), the
// launch buttons, the anchor and its retarget offer, the saved turns, the
// status line, the question form, and the checked answer with its
// evidence chips. What a saved turn, an evidence chip or the focus button
// does is handed in by the sheet when it starts. Outside texts are set as
// text.
import { els } from '../base/page.mjs';
import { activeManifest, shownRecording } from '../base/state.mjs';
import {
  FOCUS_BUTTON,
  LAUNCHERS,
  TEXTS,
  blockingTurn,
  coach,
  context,
  newTurnPossible,
  playheadFightTime,
  selectedActor,
  serviceAllows,
} from './sheet-state.mjs';

const Model = () => globalThis.ExactMomentCoachModel;

// Set by the sheet: resume a saved turn, seek to a citation, make the
// answer's candidate the focus.
let actions = { resume: () => {}, seekCitation: () => {}, applyFocus: () => {} };

export function setSheetActions(next) {
  actions = next;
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

// --- drawing the sheet

function element(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}

export function applyExactCoachLayout() {
  const dialog = els['exact-coach-sheet'];
  if (!dialog || !coach.sheet.open) return;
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
  if (!coach.sheet.open || !coach.sheet.newTurnAllowed || coach.sheet.preparation) {
    button.hidden = true;
    return;
  }
  const actor = selectedActor();
  const decision = Model().retargetDecision({
    anchor: coach.sheet.anchor,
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
    if (coach.sheet.preparation && coach.sheet.preparation.clientTurnId === turn.clientTurnId) button.setAttribute('aria-current', 'true');
    button.addEventListener('click', () => actions.resume(turn));
    item.append(button);
    list.append(item);
  }
}

function renderAnswer() {
  const section = els['exact-coach-answer'];
  const answer = coach.sheet.view ? coach.sheet.view.answer : null;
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
      chip.addEventListener('click', () => actions.seekCitation(item.citationId));
    } else {
      chip.disabled = true;
      chip.title = TEXTS.chipMissing;
    }
    chips.append(chip);
  }
  body.append(chips, element('h4', 'answer-heading', 'NEXT PULL'), element('p', 'answer-next', answer.nextPull));
  if (answer.focusCandidate && Model().focusCandidateMatch(answer.focusCandidate, shownRecording())) {
    const [text, disabled] = FOCUS_BUTTON[coach.sheet.focusAction];
    const button = element('button', 'make-focus', text);
    button.type = 'button';
    button.id = 'exact-coach-make-focus';
    button.disabled = disabled;
    button.addEventListener('click', () => actions.applyFocus());
    body.append(button);
  }
}

export function renderExactCoach() {
  const dialog = els['exact-coach-sheet'];
  if (!dialog) return;
  if (!coach.sheet.open) {
    if (dialog.open) dialog.close();
    return;
  }
  if (!dialog.open) dialog.show();
  applyExactCoachLayout();
  const model = Model();
  const anchor = coach.sheet.anchor;
  els['exact-coach-anchor-time'].textContent = model.formatFightTime(anchor.fightTimeMs);
  const actor = anchor.actorLabel || anchor.actorGuid;
  els['exact-coach-actor'].textContent = actor ? `Actor \u00b7 ${actor}` : 'No actor selected';
  renderExactCoachRetarget();
  renderSavedTurns();

  const state = model.renderableState({ phase: coach.sheet.phase, view: coach.sheet.view, error: coach.sheet.error });
  els['exact-coach-status'].dataset.tone = state.tone;
  els['exact-coach-status-label'].textContent = state.label;
  const announcement = state.error ? `${state.label}. ${state.error}` : state.label;
  if (announcement !== coach.sheet.lastAnnouncement) {
    coach.sheet.lastAnnouncement = announcement;
    els['exact-coach-live'].textContent = announcement;
  }

  const hasTurn = Boolean(coach.sheet.preparation);
  const box = els['exact-coach-question'];
  if (box.value !== coach.sheet.question && document.activeElement !== box) box.value = coach.sheet.question;
  els['exact-coach-counter'].textContent = `${model.questionUsage(box.value).utf8Bytes} / ${model.MAX_QUESTION_CHARS} bytes`;
  els['exact-coach-form'].hidden = hasTurn || !coach.sheet.newTurnAllowed;
  els['exact-coach-suggestions'].hidden = hasTurn;
  box.disabled = hasTurn || coach.sheet.phase === 'preparing' || coach.sheet.phase === 'sending';
  const submit = els['exact-coach-submit'];
  submit.hidden = hasTurn;
  submit.textContent = `Ask Coach at ${model.formatFightTime(anchor.fightTimeMs)}`;
  submit.disabled = coach.sheet.phase !== 'preflight' || !model.normalizeQuestion(coach.sheet.question).ok;

  const error = els['exact-coach-error'];
  error.hidden = !state.error;
  error.textContent = state.error || '';
  renderAnswer();

  const view = coach.sheet.view;
  const recover = els['exact-coach-recover'];
  recover.hidden = !(
    hasTurn &&
    ((view && model.RESUMABLE_STATUSES.includes(view.status)) ||
      (coach.sheet.phase === 'unresolved' && coach.sheet.retryable && (!view || model.POLL_ONLY_STATUSES.includes(view.status))))
  );
  recover.disabled = coach.sheet.phase === 'sending';
}
