// The review story of the shown recording (ReplayReviewModel) and its
// facets in the "Key moments" panel: the moments' stable identities, which
// moments the active facet shows, the facet buttons, the panel's counts and
// sentences, and the pager of the All facet.
import { els } from '../base/page.mjs';
import { plural } from '../base/format.mjs';

const Review = () => globalThis.ReplayReviewModel;

export const ALL_PAGE_SIZE = 25;
const UNIT_SEPARATOR = '\u001f';
const IDENTITY_FIELDS = [
  'eventType', 'fightTimeMs', 'endFightTimeMs', 'trackingKey', 'spellId', 'sourceGuid', 'targetGuid', 'spell', 'source',
  'target', 'title', 'evidenceLabel',
];

let story = null;
let activeFacet = 'story';
let allPagesShown = 1;

// --- moment identities and the review story

function wellFormed(text) {
  return typeof text.toWellFormed === 'function' ? text.toWellFormed() : text.replace(/[\ud800-\udbff](?![\udc00-\udfff])|(?<![\ud800-\udbff])[\udc00-\udfff]/g, '\ufffd');
}

// Stable identities: the moment's identity fields (each cut to 180
// characters) and an ordinal among moments with the same fields.
export function assignMomentIdentities(moments) {
  const seen = new Map();
  return (Array.isArray(moments) ? moments : []).map((moment) => {
    const base = IDENTITY_FIELDS.map((key) => {
      const value = moment[key];
      return value === undefined || value === null ? '' : Array.from(String(value)).slice(0, 180).join('');
    }).join(UNIT_SEPARATOR);
    const ordinal = seen.get(base) || 0;
    seen.set(base, ordinal + 1);
    return { ...moment, eventId: `replay:${encodeURIComponent(wellFormed(base))}:${ordinal}` };
  });
}

export function groupsForFacet(storyValue, facetKey, pageCount) {
  if (!storyValue || !storyValue.ok || !storyValue.facets[facetKey]) return [];
  const facet = storyValue.facets[facetKey];
  let ids = facet.groupIds;
  if (facetKey === 'all') ids = facet.pages.slice(0, Math.max(1, pageCount)).flatMap((page) => page.groupIds);
  const byId = new Map(storyValue.groups.map((group) => [group.id, group]));
  return ids.map((id) => byId.get(id)).filter(Boolean);
}

export function momentsForReviewGroups(groups) {
  const out = [];
  for (const group of groups) {
    const members = group.events;
    const carry = (moment) => ({ ...moment, reviewGroup: group, groupEvents: members });
    if (group.kind === 'coaching') {
      for (const member of members) out.push(carry(member));
      continue;
    }
    const primary = members.find((m) => m.eventId === group.primaryEventId) || members[0];
    if (group.kind === 'death' && members.length > 1) {
      out.push(carry({ ...primary, eventType: 'DEATH_WAVE', severity: 'critical', endFightTimeMs: group.endFightTimeMs }));
    } else {
      out.push(carry(primary));
    }
  }
  return out.sort((a, b) => a.fightTimeMs - b.fightTimeMs || (a.eventId < b.eventId ? -1 : a.eventId > b.eventId ? 1 : 0));
}

// Builds the story of the identified moments and answers the moments the
// active facet shows (an active facet the story lacks falls back to Story).
export function momentsForCurrentFacet(moments) {
  const built = Review().buildReviewStory(moments, {});
  story = built.ok ? built : null;
  if (!story) {
    console.warn('The review story could not be built:', built.error);
    return [];
  }
  if (!story.facets[activeFacet] || story.facets[activeFacet].count === 0) activeFacet = 'story';
  return momentsForReviewGroups(groupsForFacet(story, activeFacet, allPagesShown));
}

// Back to the "story" facet and its first page.
export function resetReviewFacets() {
  activeFacet = 'story';
  allPagesShown = 1;
}

// Makes `key` the active facet; answers whether it changed.
export function chooseFacet(key) {
  if (!story || key === activeFacet) return false;
  const facet = story.facets[key];
  if (!facet || facet.sourceEventCount === 0) return false;
  activeFacet = key;
  allPagesShown = 1;
  return true;
}

// One more page of the All facet; answers whether there was one.
export function showNextPage() {
  const facet = story && story.facets.all;
  if (activeFacet !== 'all' || !facet || allPagesShown >= facet.pageCount) return false;
  allPagesShown += 1;
  return true;
}

// --- drawing

export function renderMomentFacets() {
  const group = els['moment-facets'];
  group.hidden = !story;
  for (const button of group.querySelectorAll('[data-facet]')) {
    const key = button.dataset.facet;
    const facet = story ? story.facets[key] : null;
    const checked = key === activeFacet;
    button.setAttribute('aria-checked', String(checked));
    button.tabIndex = checked ? 0 : -1;
    button.disabled = !facet || facet.sourceEventCount === 0;
    button.querySelector('.facet-count').textContent = String(facet ? facet.sourceEventCount : 0);
  }
}

// The facet's sentences after the moment list was drawn: the count badge,
// the summary's addition, the status line and the All facet's pager.
export function describeShownFacet(shownCount) {
  const facet = story ? story.facets[activeFacet] : null;
  els['moment-count'].textContent = facet ? `${shownCount} ${plural(shownCount, 'moment', 'moments')}` : '0';
  const pager = els['moments-more'];
  pager.hidden = true;
  if (!facet) {
    els['moment-filter-status'].textContent = '';
    return;
  }
  if (shownCount > 0) {
    let addition = ` ${facet.label} shows ${shownCount} ${plural(shownCount, 'moment', 'moments')} containing ` +
      `${facet.sourceEventCount} logged ${plural(facet.sourceEventCount, 'event', 'events')}.`;
    if (activeFacet === 'story' && facet.omittedGroupCount > 0) addition += ' Use a filter for the complete evidence.';
    els['moments-summary'].textContent += addition;
  }
  els['moment-filter-status'].textContent = `${facet.label}: ${shownCount} review moments, ${facet.sourceEventCount} logged events.`;
  if (activeFacet === 'all' && allPagesShown < facet.pageCount) {
    const shownGroups = facet.pages.slice(0, allPagesShown).reduce((sum, page) => sum + page.count, 0);
    const more = Math.min(ALL_PAGE_SIZE, facet.count - shownGroups);
    pager.textContent = `Show ${more} more moments`;
    pager.hidden = false;
  }
}
