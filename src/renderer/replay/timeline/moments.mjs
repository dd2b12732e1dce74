// The "Key moments" panel: the cards of the moments the review facet shows
// (a coaching finding's checkpoints as one sequence, a raid collapse with
// its deaths), and drawing the whole review of the shown recording again:
// the moments chosen and identified, the facets, the timeline's lanes, the
// cards and their thumbnails; then "review-changed".
import { els } from '../base/page.mjs';
import { activeManifest, setReviewMoments, shownRecording } from '../base/state.mjs';
import { formatDuration } from '../base/format.mjs';
import { chooseMoments, momentPresentation, targetName, trackingKeyOf } from '../base/moments.mjs';
import { clock } from '../base/clock.mjs';
import { tell } from '../base/events.mjs';
import { renderTimelineLanes, setMarkerFocusStop, timelineWidth } from './lanes.mjs';
import { assignMomentIdentities, describeShownFacet, momentsForCurrentFacet, renderMomentFacets } from './review-facets.mjs';
import { generateMomentThumbnails, thumbnailGeneration } from './thumbnails.mjs';

const Clock = () => globalThis.ReplayMediaClockModel;

function thumbnail(index, fightTimeMs) {
  const thumb = document.createElement('span');
  thumb.className = 'moment-thumb';
  thumb.dataset.thumbIndex = String(index);
  thumb.dataset.thumbState = 'waiting';
  const time = document.createElement('span');
  time.className = 'thumb-time';
  time.textContent = formatDuration(fightTimeMs, true);
  const label = document.createElement('span');
  label.className = 'thumb-label';
  thumb.append(time, label);
  return thumb;
}

function textSpan(className, value) {
  const element = document.createElement('span');
  element.className = className;
  element.textContent = value;
  return element;
}

function momentButton(index, moment) {
  const presentation = momentPresentation(moment);
  const button = document.createElement('button');
  button.type = 'button';
  button.className = `moment-card ${presentation.className}`;
  button.dataset.momentIndex = String(index);
  const body = document.createElement('span');
  body.className = 'moment-body';
  body.append(
    textSpan('moment-kind', presentation.kind),
    textSpan('moment-title', presentation.title),
    textSpan('moment-detail', presentation.detail),
  );
  button.append(thumbnail(index, moment.fightTimeMs), body);
  button.addEventListener('click', () => clock.seekToFightTime(moment.fightTimeMs, true));
  return button;
}

function coachingSequence(first, checkpoints) {
  const item = document.createElement('li');
  item.className = 'moment-item coaching-sequence';
  const head = document.createElement('div');
  head.className = 'moment-sequence-head';
  head.append(
    textSpan('moment-kind', 'Personal coaching proof'),
    textSpan('moment-title', first.moment.title || 'Personal coaching'),
    textSpan('moment-detail', first.moment.action || first.moment.evidence || 'Review each measured checkpoint.'),
    textSpan('moment-count-note', `${checkpoints.length} ${checkpoints.length === 1 ? 'checkpoint' : 'checkpoints'}`),
  );
  const strip = document.createElement('div');
  strip.className = 'proof-strip';
  checkpoints.forEach(({ moment, index }, k) => {
    const button = document.createElement('button');
    button.type = 'button';
    button.className = 'proof-button coach';
    button.dataset.momentIndex = String(index);
    button.setAttribute('aria-label', `${moment.evidenceLabel || 'Coaching checkpoint'} at ${formatDuration(moment.fightTimeMs, true)}`);
    button.append(
      thumbnail(index, moment.fightTimeMs),
      textSpan('proof-copy', moment.evidenceLabel || `Checkpoint ${k + 1}`),
      textSpan('proof-count', `Proof ${k + 1} of ${checkpoints.length}`),
    );
    button.addEventListener('click', () => clock.seekToFightTime(moment.fightTimeMs, true));
    strip.append(button);
  });
  item.append(head, strip);
  return item;
}

function deathWaveCard(index, moment) {
  const item = document.createElement('li');
  item.className = 'moment-item death-wave';
  item.append(momentButton(index, moment));
  const deaths = Array.isArray(moment.groupEvents) ? moment.groupEvents : [];
  if (deaths.length > 1) {
    const details = document.createElement('details');
    const summary = document.createElement('summary');
    summary.textContent = `Show all ${deaths.length} deaths`;
    const list = document.createElement('ul');
    for (const death of deaths) {
      const entry = document.createElement('li');
      const button = document.createElement('button');
      button.type = 'button';
      button.className = 'death-button';
      button.append(textSpan('death-time', formatDuration(death.fightTimeMs, true)), textSpan('death-name', targetName(death, 'Player')));
      button.addEventListener('click', () => clock.seekToFightTime(death.fightTimeMs, true));
      entry.append(button);
      list.append(entry);
    }
    details.append(summary, list);
    item.append(details);
  }
  return item;
}

export function renderTimelineAndMoments() {
  const record = shownRecording();
  if (!record) return;
  const manifest = activeManifest();
  const chosen = chooseMoments(record.events, record.coachingMoments, manifest.durationMs, manifest);
  const moments = assignMomentIdentities(chosen.moments);
  const shownMoments = momentsForCurrentFacet(moments);
  setReviewMoments(moments, shownMoments);

  els['timeline-markers'].replaceChildren();
  els.moments.replaceChildren();
  const width = timelineWidth(null);
  els['timeline-progress'].style.width = '0%';
  els['timeline-scrubber'].max = String(Math.max(1, width));
  els['timeline-scrubber'].value = '0';

  const offset = manifest.fightStartOffsetMs;
  const clock = Clock().createFightClock(manifest);
  els['timeline-start'].textContent = offset >= 0 ? `\u2212${formatDuration(offset)}` : formatDuration(-offset);
  els['timeline-end'].textContent = formatDuration(clock ? clock.fightDurationMs : manifest.durationMs - offset);
  const tick = `${Math.min(100, Math.max(0, (offset / width) * 100)) || 0}%`;
  els['pull-start-tick'].style.left = tick;
  els['pull-start-label'].style.left = tick;

  renderMomentFacets();
  renderTimelineLanes(width);

  if (shownMoments.length === 0) {
    els['moments-summary'].textContent = 'This video is playable, but no trustworthy key moments were available.';
    const note = document.createElement('li');
    note.className = 'moment-note';
    note.textContent = 'No deaths, interrupts, dispels, or distinct aura changes were available for this pull.';
    els.moments.append(note);
    describeShownFacet(0);
    tell('review-changed');
    return;
  }
  const checkpoints = shownMoments.filter((m) => m.eventType === 'COACHING_FINDING').length;
  els['moments-summary'].textContent = checkpoints > 0
    ? `${checkpoints} personal coaching ${checkpoints === 1 ? 'checkpoint' : 'checkpoints'} plus logged fight moments, aligned to the video.`
    : 'Real combat-log moments aligned to the video playhead.';

  describeShownFacet(shownMoments.length);
  const indexed = shownMoments.map((moment, index) => ({ moment, index }));
  const drawnKeys = new Set();
  for (const entry of indexed) {
    const { moment, index } = entry;
    if (moment.eventType === 'COACHING_FINDING') {
      const key = trackingKeyOf(moment);
      if (drawnKeys.has(key)) continue;
      drawnKeys.add(key);
      const sequence = indexed.filter((other) => other.moment.eventType === 'COACHING_FINDING' && trackingKeyOf(other.moment) === key);
      els.moments.append(coachingSequence(entry, sequence));
    } else if (moment.eventType === 'DEATH_WAVE') {
      els.moments.append(deathWaveCard(index, moment));
    } else {
      const item = document.createElement('li');
      item.className = 'moment-item';
      item.append(momentButton(index, moment));
      els.moments.append(item);
    }
  }
  setMarkerFocusStop();
  generateMomentThumbnails(thumbnailGeneration);
  tell('review-changed');
}
