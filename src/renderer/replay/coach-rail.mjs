// The coach rail beside the video, the coaching history of a recording and
// the review story's facets of the moment list. Not drawn in this build: the
// moment list shows every chosen moment in time order, and the other
// operations change nothing.

export function assignMomentIdentities(moments) {
  return moments;
}

// The moments the current facet shows.
export function momentsForCurrentFacet(moments) {
  return moments;
}

export function groupsForFacet() {
  return [];
}
export function momentsForReviewGroups() {
  return [];
}

// Back to the "story" facet, its first page, findings folded.
export function resetReviewFacets() {}
export function renderMomentFacets() {}
export function renderCoachRail() {}
export function renderCoachingHistory() {}
export function appendFindingProgress() {
  return false;
}
export function jumpToHistoryOccurrence() {}
export async function loadCoachingHistory() {
  return false;
}
export function clearCoachingHistory() {}
export function requestCoachingHydration() {}
