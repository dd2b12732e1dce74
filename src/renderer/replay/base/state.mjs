// What the parts of the page share about the recording on show: the
// library listing, the shown recording (its summary and its loaded record),
// the selection generation, the moments of the review, the unit chosen on
// the map, and the navigation of Tonight's focus. Each part changes only
// what it owns (named at each piece); the others read.
//
// The base of the page: it imports no module of the page.

// --- the library listing (owned by the library)

let library = [];
let storageSummary = null;

export const libraryEntries = () => library;
export const libraryStorage = () => storageSummary;

// A summary is playable when it is valid and its video is not missing.
export function isPlayableRecording(summary) {
  return Boolean(summary) && summary.valid === true && summary.mediaAvailable !== false;
}

export function setLibraryListing(entries, summary) {
  library = entries;
  storageSummary = summary;
}

// --- the shown recording (owned by the library)

let activeSummary = null;
let activeRecording = null;
let recordingSelectionGeneration = 0;

export const shownSummary = () => activeSummary;
export const shownRecording = () => activeRecording;
export const selectionGeneration = () => recordingSelectionGeneration;

export function activeRecordingId() {
  return activeRecording && activeRecording.manifest ? activeRecording.manifest.recordingId : null;
}

export function activeManifest() {
  return activeRecording ? activeRecording.manifest : null;
}

export function setShownSummary(summary) {
  activeSummary = summary;
}

export function setShownRecording(record) {
  activeRecording = record;
}

// Forgets the selected recording (its summary and its loaded record).
export function clearActiveRecording() {
  activeSummary = null;
  activeRecording = null;
}

export function advanceSelectionGeneration() {
  recordingSelectionGeneration += 1;
  return recordingSelectionGeneration;
}

// --- the moments of the review (owned by the timeline)

// Every chosen moment of the shown recording with its identity, and the
// moments the active review facet shows (the indexes of the cards, the
// transport and the coach rail point into the second list).
let identified = [];
let shown = [];

export const identifiedMoments = () => identified;
export const reviewMoments = () => shown;

export function setReviewMoments(all, facetMoments) {
  identified = all;
  shown = facetMoments;
}

// --- the unit chosen on the map (owned by the tactical map)

// The unit with how many tracked units share its raw name, and its logged
// events, for the recording it was chosen in.
let chosenUnit = { recordingId: null, unit: null, events: [] };

export function setSelectedUnit(recordingId, unit, events) {
  chosenUnit = { recordingId, unit, events: Array.isArray(events) ? events : [] };
}

// The chosen unit of the shown recording's ready map, or null.
export function selectedUnit() {
  return chosenUnit.unit && chosenUnit.recordingId !== null && chosenUnit.recordingId === activeRecordingId() ? chosenUnit.unit : null;
}

export function selectedUnitEvents() {
  return selectedUnit() ? chosenUnit.events : [];
}

// --- the navigation of Tonight's focus (owned by the focus panel, moved
// on by every selection that is not one of its jumps)

let navigationGeneration = 0;
let comparisonContext = null;

export const focusNavigation = () => navigationGeneration;

export function advanceFocusNavigation() {
  navigationGeneration += 1;
  return navigationGeneration;
}

// The focus view a before/after comparison walk started from, or null.
export const comparisonUnderWay = () => comparisonContext !== null;
export const comparisonContextNow = () => comparisonContext;

export function setComparisonContext(context) {
  comparisonContext = context;
}

export function takeComparisonContext() {
  const context = comparisonContext;
  comparisonContext = null;
  return context;
}
