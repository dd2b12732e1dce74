// The unit roster, the quick unit choices and the combat stream of the
// selected unit. Not drawn in this build: its operations change nothing.

export function eventsForEntity() {
  return [];
}
export function indexEventsForEntity() {}
export function eventPresentation() {
  return null;
}
export function renderEventDirectionFilter() {}
export function renderTacticalNow() {}
export function renderTacticalUnits() {}
export function renderTacticalQuickUnits() {}
export function applyTacticalRosterFilter() {}
export function sortedTacticalEntities() {
  return [];
}
export function primaryTacticalEnemy() {
  return null;
}
export function createTacticalUnitButton() {
  return null;
}
