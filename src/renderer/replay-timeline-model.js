// ReplayTimelineModel: the fight timeline's lanes of a recorded pull.
//
// buildTimeline takes the chosen moments and the selected unit's casts, keeps
// the events that lie on captured video inside the timeline's width, puts
// each in its lane and thins every lane evenly to its cap, so a long fight
// never floods the timeline and the first and last marker always stay.
//
// Pure: no storage, no network, no document. Registered as the global
// ReplayTimelineModel in a page; exported as the same frozen object when
// loaded as a module.
(function (root, factory) {
  'use strict';
  const model = factory();
  if (typeof module === 'object' && module && module.exports) {
    module.exports = model;
  } else {
    root.ReplayTimelineModel = model;
  }
})(typeof globalThis !== 'undefined' ? globalThis : this, function () {
  'use strict';

  const SCHEMA_VERSION = 1;

  const LANES = Object.freeze([
    Object.freeze({ key: 'coaching', label: 'Coach', cap: 32, words: ['coaching checkpoint', 'coaching checkpoints'] }),
    Object.freeze({ key: 'deaths', label: 'Deaths', cap: 64, words: ['death', 'deaths'] }),
    Object.freeze({ key: 'mechanics', label: 'Mechanics', cap: 96, words: ['mechanic event', 'mechanic events'] }),
    Object.freeze({ key: 'utility', label: 'Utility', cap: 96, words: ['utility event', 'utility events'] }),
    Object.freeze({ key: 'casts', label: 'Casts', cap: 160, words: ['cast', 'casts'] }),
  ]);

  const FAILURE = Object.freeze({
    ok: false,
    error: Object.freeze({ code: 'invalid-timeline-input', message: 'Replay timeline input is malformed.' }),
  });

  const UNIT_SEPARATOR = '\u001f';

  const isObject = (value) => value !== null && typeof value === 'object' && !Array.isArray(value);
  const isFiniteNumber = (value) => typeof value === 'number' && Number.isFinite(value);
  const list = (value) => (Array.isArray(value) ? value : []);

  // The lane of a chosen moment; casts come only from the selected unit.
  function laneOfMoment(event) {
    switch (event.eventType) {
      case 'COACHING_FINDING':
        return 'coaching';
      case 'UNIT_DIED':
      case 'UNIT_DESTROYED':
      case 'DEATH_WAVE':
        return 'deaths';
      case 'AURA_CLUSTER':
      case 'SPELL_AURA_APPLIED':
      case 'SPELL_AURA_REMOVED':
        return 'mechanics';
      case 'SPELL_INTERRUPT':
      case 'SPELL_DISPEL':
      case 'SPELL_STOLEN':
        return 'utility';
      default:
        return event.severity === 'aura' ? 'mechanics' : null;
    }
  }

  // The lane words of a count ("1 death", "2 deaths").
  function laneWords(laneKey, count) {
    const lane = LANES.find((l) => l.key === laneKey);
    const [one, many] = lane ? lane.words : ['event', 'events'];
    return count === 1 ? one : many;
  }

  function identityOf(event, index) {
    if (typeof event.eventId === 'string' && event.eventId.trim() !== '') return event.eventId.trim();
    const parts = [
      event.eventType,
      event.fightTimeMs,
      event.endFightTimeMs,
      event.sourceGuid,
      event.targetGuid,
      event.spellId,
      event.source,
      event.target,
      event.spell,
      index,
    ];
    return parts.map((part) => (part === undefined || part === null ? '' : String(part))).join(UNIT_SEPARATOR);
  }

  // Even sampling down to the cap: the entries at round(i × (n − 1) / (c − 1)).
  function thin(entries, cap) {
    if (entries.length <= cap) return entries.slice();
    const picked = new Set();
    const kept = [];
    for (let i = 0; i < cap; i += 1) {
      const index = Math.round((i * (entries.length - 1)) / (cap - 1));
      if (picked.has(index)) continue;
      picked.add(index);
      kept.push(entries[index]);
    }
    return kept;
  }

  function buildTimeline(options) {
    if (!isObject(options)) return FAILURE;
    const { fightStartOffsetMs, durationMs } = options;
    if (!isFiniteNumber(fightStartOffsetMs) || !isFiniteNumber(durationMs) || !(durationMs > 0)) return FAILURE;
    const segments = Array.isArray(options.segments) ? options.segments : null;
    const selected = isObject(options.selected) ? options.selected : null;

    const playable = (event) => {
      if (!isFiniteNumber(event.fightTimeMs)) return false;
      const position = fightStartOffsetMs + event.fightTimeMs;
      if (!(position >= 0 && position < durationMs)) return false;
      if (!segments) return true;
      return segments.some((segment) => {
        if (!isObject(segment)) return false;
        const start = segment.clipOffsetMs;
        const length = segment.durationMs;
        return isFiniteNumber(start) && isFiniteNumber(length) && length > 0 && start <= position && position < start + length;
      });
    };

    const entries = new Map(LANES.map((lane) => [lane.key, []]));
    const seen = new Set();
    const add = (laneKey, event, index) => {
      const timelineEventId = `${laneKey}|${identityOf(event, index)}`;
      if (seen.has(timelineEventId)) return;
      seen.add(timelineEventId);
      entries.get(laneKey).push(Object.assign({}, event, { lane: laneKey, timelineEventId }));
    };

    list(options.curatedMoments).forEach((event, index) => {
      if (!isObject(event)) return;
      const laneKey = laneOfMoment(event);
      if (laneKey && playable(event)) add(laneKey, event, index);
    });

    const castBySelected = (event) => {
      if (!selected) return false;
      const guid = typeof selected.guid === 'string' ? selected.guid : '';
      const sourceGuid = typeof event.sourceGuid === 'string' ? event.sourceGuid : '';
      if (guid !== '' && sourceGuid !== '') return guid === sourceGuid;
      return (
        typeof event.source === 'string' &&
        event.source === selected.name &&
        selected.sameRawNameCount === 1
      );
    };
    list(options.selectedEvents).forEach((event, index) => {
      if (!isObject(event) || event.eventType !== 'SPELL_CAST_SUCCESS') return;
      if (castBySelected(event) && playable(event)) add('casts', event, index);
    });

    const byTimeThenId = (a, b) =>
      a.fightTimeMs - b.fightTimeMs || a.timelineEventId.localeCompare(b.timelineEventId);
    const lanes = [];
    for (const lane of LANES) {
      const all = entries.get(lane.key).sort(byTimeThenId);
      const kept = thin(all, lane.cap);
      if (kept.length === 0) continue;
      lanes.push({
        key: lane.key,
        label: lane.label,
        count: kept.length,
        sourceCount: all.length,
        omittedCount: all.length - kept.length,
        events: kept,
      });
    }
    const events = [];
    lanes.forEach((lane, laneIndex) => {
      for (const event of lane.events) {
        event.laneIndex = laneIndex;
        events.push(event);
      }
    });
    events.sort((a, b) => a.fightTimeMs - b.fightTimeMs || a.laneIndex - b.laneIndex || a.timelineEventId.localeCompare(b.timelineEventId));
    const sum = (key) => lanes.reduce((total, lane) => total + lane[key], 0);
    return {
      ok: true,
      schemaVersion: SCHEMA_VERSION,
      lanes,
      events,
      eventCount: sum('count'),
      sourceEventCount: sum('sourceCount'),
      omittedEventCount: sum('omittedCount'),
    };
  }

  return Object.freeze({
    SCHEMA_VERSION,
    LANES,
    laneOfMoment,
    laneWords,
    buildTimeline,
  });
});
