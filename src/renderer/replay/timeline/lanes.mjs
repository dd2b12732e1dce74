// The fight timeline under the player: lanes of logged events on the
// fight's own width (ReplayTimelineModel), with the casts of the unit
// chosen on the map, and their markers that seek to their moment.
import { els } from '../base/page.mjs';
import { activeManifest, identifiedMoments, selectedUnit, selectedUnitEvents, shownRecording } from '../base/state.mjs';
import { entityDisplayName, formatDuration } from '../base/format.mjs';
import { momentPresentation } from '../base/moments.mjs';
import { clock } from '../base/clock.mjs';

const Clock = () => globalThis.ReplayMediaClockModel;
const Timeline = () => globalThis.ReplayTimelineModel;

export const LANE_HEIGHT_PX = 18;
export const CLUSTER_WINDOW_MS = 250;

const isFiniteNumber = (value) => typeof value === 'number' && Number.isFinite(value);

export function timelineLaneEventLabel(lane, count) {
  return Timeline().laneWords(lane, count);
}

// --- the lanes

export function timelineWidth(requested) {
  if (isFiniteNumber(requested)) return requested;
  const manifest = activeManifest();
  const clock = Clock().createFightClock(manifest);
  return clock ? clock.fightEndClipMs : manifest ? manifest.durationMs : 0;
}

export function setMarkerFocusStop() {
  const markers = els['timeline-markers'].querySelectorAll('.timeline-marker');
  markers.forEach((marker, index) => {
    marker.tabIndex = index === 0 ? 0 : -1;
  });
}

export function renderTimelineLanes(requestedWidth = null) {
  if (!shownRecording()) return;
  const manifest = activeManifest();
  const width = timelineWidth(requestedWidth);
  const unit = selectedUnit();
  const timeline = Timeline().buildTimeline({
    fightStartOffsetMs: manifest.fightStartOffsetMs,
    durationMs: width,
    segments: manifest.segments,
    curatedMoments: identifiedMoments(),
    selectedEvents: unit ? selectedUnitEvents() : [],
    selected: unit ? { guid: unit.guid, name: unit.name, sameRawNameCount: unit.sameRawNameCount } : null,
  });

  els['timeline-lane-labels'].replaceChildren();
  els['timeline-tracks'].replaceChildren();
  els['timeline-markers'].replaceChildren();
  const group = els.timeline;
  const failed = !timeline.ok || timeline.lanes.length === 0;
  els['timeline-panel'].hidden = failed;
  els['timeline-scrubber'].disabled = failed || !(width > 0);
  if (!timeline.ok) {
    group.setAttribute('aria-label', 'No trustworthy WoW timeline events are available.');
    return;
  }

  const height = Math.max(1, timeline.lanes.length) * LANE_HEIGHT_PX;
  const lineHeight = Math.max(6, height - 12);
  group.style.setProperty('--lane-count', String(timeline.lanes.length));
  group.style.setProperty('--timeline-height', `${height}px`);
  group.style.setProperty('--timeline-line-height', `${lineHeight}px`);
  group.style.setProperty('--timeline-line-half', `${lineHeight / 2}px`);

  const unitName = unit ? entityDisplayName(unit) : '';
  timeline.lanes.forEach((lane, index) => {
    const y = index * LANE_HEIGHT_PX + LANE_HEIGHT_PX / 2;
    const label = document.createElement('span');
    label.className = `timeline-lane-label lane-${lane.key}`;
    label.textContent = lane.label;
    label.style.top = `${y}px`;
    if (lane.key === 'casts' && unit) {
      label.title = lane.omittedCount > 0
        ? `${lane.count} of ${lane.sourceCount} logged casts by ${unitName} shown`
        : `${lane.count} logged casts by ${unitName}`;
    } else {
      label.title = `${lane.count} logged ${timelineLaneEventLabel(lane.key, lane.count)}`;
    }
    const track = document.createElement('span');
    track.className = `timeline-track lane-${lane.key}`;
    track.style.top = `${y}px`;
    els['timeline-lane-labels'].append(label);
    els['timeline-tracks'].append(track);
  });

  let name = timeline.omittedEventCount > 0
    ? `${timeline.eventCount} timeline markers from ${timeline.sourceEventCount} trustworthy WoW events synchronized to the replay.`
    : `${timeline.eventCount} trustworthy WoW events synchronized to the replay.`;
  if (unit) name += ` Casts follow ${unitName}.`;
  group.setAttribute('aria-label', name);

  const lastInLane = new Map();
  for (const event of timeline.events) {
    const position = manifest.fightStartOffsetMs + event.fightTimeMs;
    const left = Math.min(100, Math.max(0, (position / width) * 100));
    const y = event.laneIndex * LANE_HEIGHT_PX + LANE_HEIGHT_PX / 2;
    const isRange = isFiniteNumber(event.endFightTimeMs) && event.endFightTimeMs > event.fightTimeMs;
    const words = (count) => timelineLaneEventLabel(event.lane, count);
    const previous = lastInLane.get(event.lane);
    if (!isRange && previous && previous.dataset.range !== 'true' && Math.abs(position - Number(previous.dataset.clipPositionMs)) <= CLUSTER_WINDOW_MS) {
      const count = Number(previous.dataset.count) + 1;
      previous.dataset.count = String(count);
      previous.classList.add('cluster');
      previous.textContent = String(count);
      const time = formatDuration(event.fightTimeMs);
      previous.setAttribute('aria-label', `${count} ${words(count)} near ${time}`);
      previous.title = `${count} ${words(count)} \u00b7 ${time}`;
      continue;
    }
    const presentation = momentPresentation(event);
    const marker = document.createElement('button');
    marker.type = 'button';
    marker.tabIndex = -1;
    marker.className = `timeline-marker ${presentation.className} lane-${event.lane}`;
    marker.style.left = `${left}%`;
    marker.style.top = `${y}px`;
    if (isRange) {
      const end = manifest.fightStartOffsetMs + event.endFightTimeMs;
      const span = Math.max(0.8, ((end - position) / width) * 100);
      marker.style.width = `${Math.min(span, 100 - left)}%`;
      marker.classList.add('range');
    }
    marker.dataset.fightTimeMs = String(event.fightTimeMs);
    marker.dataset.endFightTimeMs = String(isRange ? event.endFightTimeMs : event.fightTimeMs);
    marker.dataset.count = '1';
    marker.dataset.clipPositionMs = String(position);
    marker.dataset.range = String(isRange);
    marker.dataset.lane = event.lane;
    const time = formatDuration(event.fightTimeMs);
    marker.setAttribute('aria-label', `${presentation.kind}: ${presentation.title}, ${time}`);
    marker.title = `${presentation.kind} \u00b7 ${presentation.title} \u00b7 ${time}`;
    const fightTimeMs = event.fightTimeMs;
    marker.addEventListener('click', () => clock.seekToFightTime(fightTimeMs, true));
    els['timeline-markers'].append(marker);
    lastInLane.set(event.lane, marker);
  }
  setMarkerFocusStop();
}

