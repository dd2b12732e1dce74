// "Tonight's focus": the strip above the coach rail, its practice reel and
// its before/after comparison. Not drawn in this build: no focus is ever
// loaded, so the state stays "idle" and protects no recording, and the
// drawing operations change nothing. The navigation generation and the
// comparison hand-over already guard the shell's selection.

let coachFocusViewValue = null;
let coachFocusStateValue = 'idle';
let coachFocusErrorValue = '';
let coachFocusMutationInFlightValue = false;
let coachReelNavigationGenerationValue = 0;
let coachComparisonNavigationContext = null;

export const coachFocusView = () => coachFocusViewValue;
export const coachFocusState = () => coachFocusStateValue;
export const coachFocusError = () => coachFocusErrorValue;
export const coachFocusMutationInFlight = () => coachFocusMutationInFlightValue;
export const coachReelNavigationGeneration = () => coachReelNavigationGenerationValue;

export function setCoachFocusError(text) {
  coachFocusErrorValue = String(text);
}

// A selection that is not a focus jump moves the navigation on, so that a
// jump still in flight changes nothing.
export function advanceCoachNavigation() {
  coachReelNavigationGenerationValue += 1;
  return coachReelNavigationGenerationValue;
}

export function dropCoachComparisonContext() {
  coachComparisonNavigationContext = null;
}

export function takeCoachComparisonContext() {
  const context = coachComparisonNavigationContext;
  coachComparisonNavigationContext = null;
  return context;
}

export function adoptCoachComparisonView(context) {
  if (context && context.view) {
    coachFocusViewValue = context.view;
    coachFocusStateValue = 'ready';
  }
}

export async function loadCoachFocus() {}
export async function setCoachFocus() {
  return false;
}
export function renderCoachLoop() {}
export function createCarryFocusButton() {
  return null;
}
export function syncCarryFocusButtons() {}
