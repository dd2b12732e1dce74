// The question sheet about one paused moment. Not built in this build: its
// launchers stay hidden and its operations change nothing.

export function isExactCoachSheetOpen() {
  const sheet = document.getElementById('exact-coach-sheet');
  return Boolean(sheet && sheet.open);
}

export function isInsideExactCoachSheet(element) {
  return Boolean(element && element.closest && element.closest('#exact-coach-sheet'));
}

export function refreshExactCoachContext() {}
export function invalidateExactMomentCoachForRecordingChange() {}
export function syncExactCoachLaunchAvailability() {}
export function renderExactCoachRetarget() {}
export function openExactMomentCoach() {}
export function closeExactMomentCoach() {
  const sheet = document.getElementById('exact-coach-sheet');
  if (sheet && sheet.open) sheet.close();
}
export function resumeExactMomentCoach() {}
export async function submitExactMomentCoach() {}
export async function sendPreparedExactMomentCoach() {}
export async function pollExactMomentCoach() {}
export async function recoverExactMomentCoach() {}
export async function applyExactMomentFocus() {}
export function applyExactCoachLayout() {}
export function normalizeExactCoachCommandError(error, fallback) {
  return { code: 'unknown', message: fallback, retryable: false };
}
