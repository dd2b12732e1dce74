// The timeline and "Key moments": starts the facet buttons and the pager,
// and follows the page: a selected recording draws its review from the
// first facet, new coaching draws it again, a unit chosen on the map
// redraws the lanes, and the main video's busy and idle times run the
// thumbnail worker.
import { els, enableRadioArrowKeys, nextFrame } from '../base/page.mjs';
import { clock } from '../base/clock.mjs';
import { hear } from '../base/events.mjs';
import { renderTimelineLanes } from './lanes.mjs';
import { renderTimelineAndMoments } from './moments.mjs';
import { chooseFacet, resetReviewFacets, showNextPage } from './review-facets.mjs';
import { abortThumbnailWorker, advanceThumbnailGeneration, resetThumbnails, startThumbnailWorker } from './thumbnails.mjs';

// Draws the review again where the playhead stands.
function redrawReview() {
  advanceThumbnailGeneration();
  renderTimelineAndMoments();
  clock.redraw();
}

function selectFacet(key) {
  if (chooseFacet(key)) redrawReview();
}

function showMoreMoments() {
  if (!showNextPage()) return;
  redrawReview();
  nextFrame(() => {
    const pager = els['moments-more'];
    if (!pager.hidden) {
      pager.focus();
      return;
    }
    const cards = els.moments.querySelectorAll('.moment-card, .proof-button');
    if (cards.length > 0) cards[cards.length - 1].focus();
  });
}

// --- start (once)

export function startTimeline() {
  hear('recording-cleared', () => resetThumbnails());
  hear('recording-selected', () => {
    resetReviewFacets();
    renderTimelineAndMoments();
  });
  hear('coaching-changed', redrawReview);
  hear('unit-selected', () => renderTimelineLanes());
  hear('media-busy', () => abortThumbnailWorker());
  hear('media-idle', () => startThumbnailWorker());

  for (const button of els['moment-facets'].querySelectorAll('[data-facet]')) {
    button.addEventListener('click', () => selectFacet(button.dataset.facet));
  }
  enableRadioArrowKeys(els['moment-facets'], '[data-facet]');
  els['moments-more'].addEventListener('click', showMoreMoments);
}
