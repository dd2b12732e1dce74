// The "Set as focus" buttons of the findings in the coach rail: each names
// its finding's exact moment of the shown recording, and reads "Set as
// focus", "Focus set" or "Focus unavailable" after the focus as the strip
// last drew it.
import { activeRecordingId } from '../base/state.mjs';

const CoachLoop = () => globalThis.CoachLoopModel;

const isObject = (value) => value !== null && typeof value === 'object' && !Array.isArray(value);
const nonBlank = (value) => typeof value === 'string' && value.trim() !== '';
const isSafeTime = (value) => Number.isSafeInteger(value) && value >= 0;

let shown = { focus: null, errorState: false, mutating: false };
// Set by the focus panel: makes a finding Tonight's focus.
let setFocus = () => {};

export function setCarryAction(set) {
  setFocus = set;
}

export function createCarryFocusButton(finding, moment) {
  const recordingId = activeRecordingId();
  if (!nonBlank(recordingId) || !isObject(finding) || !nonBlank(finding.trackingKey)) return null;
  if (!isObject(moment) || !isSafeTime(moment.fightTimeMs)) return null;
  const button = document.createElement('button');
  button.type = 'button';
  button.className = 'carry-focus-button';
  button.dataset.recordingId = recordingId;
  button.dataset.trackingKey = finding.trackingKey;
  button.dataset.fightTimeMs = String(moment.fightTimeMs);
  button.dataset.label = nonBlank(finding.title) ? finding.title.trim() : 'This coaching finding';
  button.addEventListener('click', (event) => {
    event.stopPropagation();
    setFocus({
      schemaVersion: 1,
      recordingId: button.dataset.recordingId,
      trackingKey: button.dataset.trackingKey,
      fightTimeMs: Number(button.dataset.fightTimeMs),
    });
  });
  syncCarryFocusButton(button);
  return button;
}

function syncCarryFocusButton(button) {
  const { focus, errorState, mutating } = shown;
  const { recordingId, trackingKey, label } = button.dataset;
  const matches = Boolean(focus) && CoachLoop().focusMatchesFinding(focus, recordingId, trackingKey, Number(button.dataset.fightTimeMs));
  let text;
  let name;
  if (errorState) {
    text = 'Focus unavailable';
    name = `${label} focus is unavailable`;
  } else if (matches) {
    text = 'Focus set';
    name = `${label} is the next-pull focus`;
  } else {
    text = 'Set as focus';
    name = `Set ${label} as the next-pull focus`;
  }
  if (button.textContent !== text) button.textContent = text;
  button.setAttribute('aria-label', name);
  button.setAttribute('aria-pressed', String(matches && !errorState));
  button.disabled = mutating || errorState || matches;
}

// The focus as the strip was last drawn: the buttons follow it.
export function syncCarryFocusButtons(state) {
  shown = state;
  if (typeof document === 'undefined') return;
  for (const button of document.querySelectorAll('.carry-focus-button')) syncCarryFocusButton(button);
}
