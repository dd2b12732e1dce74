// ReplayReviewModel: the rules of the replay page's coaching review that need
// no page. Delta chips (how a finding changed against the previous
// comparable pull, from five exact values only), the coaching-history
// occurrences of one finding and their recurrence, and the review story that
// groups a pull's key moments into facets (Story, Coaching, Deaths,
// Mechanics, Utility, All). A recurrence never implies improvement.
//
// Pure: no storage, no network, no document. Registered as the global
// ReplayReviewModel in a page; exported as the same frozen object when
// loaded as a module.
(function (root, factory) {
  'use strict';
  const model = factory();
  if (typeof module === 'object' && module && module.exports) {
    module.exports = model;
  } else {
    root.ReplayReviewModel = model;
  }
})(typeof globalThis !== 'undefined' ? globalThis : this, function () {
  'use strict';

  const SCHEMA_VERSION = 1;
  const DEFAULT_DEATH_WAVE_MS = 1500;
  const DEFAULT_STORY_GROUP_LIMIT = 16;
  const MAX_STORY_GROUP_LIMIT = 16;
  const ALL_PAGE_SIZE = 25;

  const presentation = (key, label, expectsBaseline) => Object.freeze({ key, label, tone: key, expectsBaseline });
  const FIRST_ATTEMPT = presentation('first-attempt', 'First comparable attempt', false);
  const NEW = presentation('new', 'New this pull', true);
  const STILL_OPEN = presentation('still-open', 'Still open', true);
  const IMPROVED = presentation('improved', 'Improved', true);
  const FIXED = presentation('fixed', 'Fixed', true);
  // The only delta values that give a chip: no other casing, no blanks, no prose.
  const DELTAS = Object.freeze({
    FirstAttempt: FIRST_ATTEMPT,
    firstAttempt: FIRST_ATTEMPT,
    New: NEW,
    new: NEW,
    StillOpen: STILL_OPEN,
    stillOpen: STILL_OPEN,
    Improved: IMPROVED,
    improved: IMPROVED,
    Fixed: FIXED,
    fixed: FIXED,
  });

  const FACET_ORDER = Object.freeze(['story', 'coaching', 'deaths', 'mechanics', 'utility', 'all']);
  const FACET_LABELS = Object.freeze({
    story: 'Story',
    coaching: 'Coaching',
    deaths: 'Deaths',
    mechanics: 'Mechanics',
    utility: 'Utility',
    all: 'All',
  });
  const DEATHS = new Set(['UNIT_DIED', 'UNIT_DESTROYED']);
  const UTILITY = new Set(['SPELL_INTERRUPT', 'SPELL_DISPEL', 'SPELL_STOLEN']);
  const BOUNDARIES = new Set(['ENCOUNTER_START', 'ENCOUNTER_END', 'CHALLENGE_MODE_START', 'CHALLENGE_MODE_END']);
  const AURAS = new Set(['AURA_CLUSTER', 'SPELL_AURA_APPLIED', 'SPELL_AURA_REMOVED']);

  const isObject = (value) => value !== null && typeof value === 'object' && !Array.isArray(value);
  const isFiniteNumber = (value) => typeof value === 'number' && Number.isFinite(value);
  const isWhole = (value) => typeof value === 'number' && Number.isSafeInteger(value);
  const compareText = (a, b) => (a < b ? -1 : a > b ? 1 : 0);
  const has = (object, key) => Object.prototype.hasOwnProperty.call(object, key);

  // --- delta chips

  function deltaPresentation(delta, deltaNote) {
    if (typeof delta !== 'string' || !has(DELTAS, delta)) return null;
    const note = typeof deltaNote === 'string' && deltaNote.trim() !== '' ? deltaNote.trim() : null;
    return Object.freeze({ ...DELTAS[delta], note });
  }

  // --- coaching history

  function finiteOrNull(value) {
    if (value === null || value === undefined || value === '' || typeof value === 'boolean') return null;
    const number = Number(value);
    return Number.isFinite(number) ? number : null;
  }

  function normalizedOccurrences(history) {
    const entries = isObject(history) && Array.isArray(history.occurrences) ? history.occurrences : [];
    const normalized = [];
    entries.forEach((entry, position) => {
      if (!isObject(entry)) return;
      const label = typeof entry.encounterLabel === 'string' ? entry.encounterLabel.trim() : '';
      normalized.push({
        position,
        occurrence: Object.freeze({
          recordingId: typeof entry.recordingId === 'string' ? entry.recordingId : '',
          encounterLabel: label === '' ? 'Saved pull' : label,
          storedUtcMs: finiteOrNull(entry.storedUtcMs),
          fightTimeMs: finiteOrNull(entry.fightTimeMs),
          isCurrent: entry.isCurrent === true,
          isComparisonBaseline: entry.isComparisonBaseline === true,
        }),
      });
    });
    normalized.sort((a, b) => {
      const x = a.occurrence.storedUtcMs;
      const y = b.occurrence.storedUtcMs;
      if (x === null && y !== null) return 1;
      if (x !== null && y === null) return -1;
      return (x === null ? 0 : x - y) || a.position - b.position;
    });
    return normalized.map((n) => n.occurrence);
  }

  function historyForTrackingKey(histories, trackingKey) {
    if (!Array.isArray(histories) || typeof trackingKey !== 'string' || trackingKey === '') return null;
    const history = histories.find((entry) => isObject(entry) && entry.trackingKey === trackingKey);
    return history ? Object.freeze({ trackingKey, occurrences: Object.freeze(normalizedOccurrences(history)) }) : null;
  }

  function recurrenceSummary(history) {
    const count = normalizedOccurrences(history).length;
    if (count < 2) return null;
    return Object.freeze({
      kind: 'recurrence',
      count,
      label: `Seen in ${count} saved pulls this session`,
      impliesImprovement: false,
    });
  }

  function hasComparisonBaseline(history) {
    return normalizedOccurrences(history).some((occurrence) => occurrence.isComparisonBaseline);
  }

  function baselineAttemptNumber(review) {
    if (!isObject(review)) return null;
    if (isWhole(review.baselinePullNumber) && review.baselinePullNumber > 0) return review.baselinePullNumber;
    if (isWhole(review.baselineEncounterIdx) && review.baselineEncounterIdx >= 0) return review.baselineEncounterIdx + 1;
    return null;
  }

  function previousVideoUnavailable(delta, history, historyState) {
    if (historyState !== 'ready') return false;
    const chip = deltaPresentation(delta, null);
    return Boolean(chip && chip.expectsBaseline) && !hasComparisonBaseline(history);
  }

  function selectionMatches(expectedGeneration, currentGeneration, requestedId, activeId) {
    return (
      expectedGeneration === currentGeneration &&
      typeof requestedId === 'string' && requestedId !== '' &&
      requestedId === activeId
    );
  }

  // --- the review story

  const UTF8 = typeof TextEncoder === 'function' ? new TextEncoder() : null;
  const UNRESERVED = /[A-Za-z0-9\-_.~]/;

  // Percent-encoding of every character but letters, digits, "-", "_", "."
  // and "~" (UTF-8 bytes, upper-case hexadecimal).
  function encodeIdentity(text) {
    let out = '';
    for (const byte of UTF8.encode(text)) {
      const ch = String.fromCharCode(byte);
      out += byte < 0x80 && UNRESERVED.test(ch) ? ch : `%${byte.toString(16).toUpperCase().padStart(2, '0')}`;
    }
    return out;
  }

  const failure = (code, message, details = {}) => Object.freeze({ ok: false, error: Object.freeze({ code, message, ...details }) });

  function kindOf(moment) {
    const type = moment.eventType;
    if (type === 'COACHING_FINDING') return 'coaching';
    if (DEATHS.has(type)) return 'death';
    if (UTILITY.has(type)) return 'utility';
    if (BOUNDARIES.has(type)) return 'boundary';
    if (AURAS.has(type) || moment.severity === 'aura') return 'aura';
    return 'mechanic';
  }

  const memberEnd = (moment) =>
    isFiniteNumber(moment.endFightTimeMs) ? Math.max(moment.fightTimeMs, moment.endFightTimeMs) : moment.fightTimeMs;

  function makeGroup(id, kind, members, grouping, extra = {}) {
    const first = members[0];
    const ids = members.map((m) => m.eventId);
    return Object.freeze({
      id,
      kind,
      fightTimeMs: first.fightTimeMs,
      endFightTimeMs: Math.max(...members.map(memberEnd)),
      primaryEventId: first.eventId,
      sourceEventIds: Object.freeze(ids),
      sourceEventCount: ids.length,
      expandable: members.length > 1,
      events: Object.freeze(members.slice()),
      grouping,
      ...extra,
    });
  }

  function checkedMoments(moments) {
    if (!Array.isArray(moments)) return failure('invalid-moments', 'Curated moments must be an array.');
    const seen = new Map();
    const copies = [];
    for (let index = 0; index < moments.length; index += 1) {
      const moment = moments[index];
      if (!isObject(moment)) return failure('invalid-moment', 'Every curated moment must be an object.', { index });
      if (typeof moment.eventId !== 'string' || moment.eventId.trim() === '') {
        return failure(
          'missing-event-identity',
          'Every curated moment requires a non-empty eventId; inferred identities are not safe.',
          { index },
        );
      }
      const eventId = moment.eventId.trim();
      if (seen.has(eventId)) {
        return failure('ambiguous-event-identity', 'A source eventId may occur only once in a review story.', {
          eventId,
          indexes: Object.freeze([seen.get(eventId), index]),
        });
      }
      seen.set(eventId, index);
      if (!isFiniteNumber(moment.fightTimeMs)) {
        return failure('invalid-event-time', 'Every curated moment requires a finite numeric fightTimeMs.', { eventId, index });
      }
      const copy = { ...moment, eventId };
      if (moment.eventType === 'COACHING_FINDING') {
        if (typeof moment.trackingKey !== 'string' || moment.trackingKey.trim() === '') {
          return failure(
            'missing-tracking-key',
            'Coaching moments require an explicit trackingKey so unrelated findings are never merged.',
            { eventId, index },
          );
        }
        copy.trackingKey = moment.trackingKey.trim();
      }
      copies.push(copy);
    }
    return { ok: true, moments: copies };
  }

  function checkedOptions(options) {
    if (!isObject(options)) return failure('invalid-options', 'Review story options must be an object.');
    const deathWaveMs = options.deathWaveMs === undefined || options.deathWaveMs === null ? DEFAULT_DEATH_WAVE_MS : options.deathWaveMs;
    if (!isWhole(deathWaveMs) || deathWaveMs < 0) {
      return failure('invalid-death-wave-window', 'deathWaveMs must be a non-negative integer.');
    }
    const limit =
      options.storyGroupLimit === undefined || options.storyGroupLimit === null ? DEFAULT_STORY_GROUP_LIMIT : options.storyGroupLimit;
    if (!isWhole(limit) || limit < 0 || limit > MAX_STORY_GROUP_LIMIT) {
      return failure('invalid-story-group-limit', 'storyGroupLimit must be an integer from 0 through 16.');
    }
    return { ok: true, deathWaveMs, storyGroupLimit: limit };
  }

  function groupsOf(ordered, deathWaveMs) {
    const groups = [];
    const coaching = new Map();
    let wave = null;
    const closeWave = () => {
      if (!wave) return;
      const id = `death-wave:${wave.map((m) => encodeIdentity(m.eventId)).join('+')}`;
      groups.push(makeGroup(id, 'death', wave, 'death-wave', { waveWindowMs: deathWaveMs }));
      wave = null;
    };
    for (const moment of ordered) {
      const kind = kindOf(moment);
      if (kind === 'coaching') {
        if (!coaching.has(moment.trackingKey)) coaching.set(moment.trackingKey, []);
        coaching.get(moment.trackingKey).push(moment);
      } else if (kind === 'death') {
        if (wave && moment.fightTimeMs - wave[0].fightTimeMs <= deathWaveMs) {
          wave.push(moment);
        } else {
          closeWave();
          wave = [moment];
        }
      } else {
        groups.push(makeGroup(`event:${encodeIdentity(moment.eventId)}`, kind, [moment], 'atomic'));
      }
    }
    closeWave();
    for (const [trackingKey, members] of coaching) {
      groups.push(makeGroup(`coaching:${encodeIdentity(trackingKey)}`, 'coaching', members, 'tracking-key', { trackingKey }));
    }
    return groups.sort(
      (a, b) => a.fightTimeMs - b.fightTimeMs || compareText(a.primaryEventId, b.primaryEventId) || compareText(a.id, b.id),
    );
  }

  function chooseStory(groups, limit) {
    if (limit === 0) return [];
    const chosen = new Set();
    const boundaries = groups.filter((g) => g.kind === 'boundary');
    const pinned = boundaries.length <= 2 ? boundaries : [boundaries[0], boundaries[boundaries.length - 1]];
    for (const group of pinned) if (chosen.size < limit) chosen.add(group);
    const lanes = [
      groups.filter((g) => g.kind === 'coaching'),
      groups.filter((g) => g.kind === 'death'),
      [...groups.filter((g) => g.kind === 'aura'), ...groups.filter((g) => g.kind === 'mechanic')],
      groups.filter((g) => g.kind === 'utility'),
    ];
    const next = lanes.map(() => 0);
    let tookSomething = true;
    while (chosen.size < limit && tookSomething) {
      tookSomething = false;
      for (let lane = 0; lane < lanes.length && chosen.size < limit; lane += 1) {
        while (next[lane] < lanes[lane].length && chosen.has(lanes[lane][next[lane]])) next[lane] += 1;
        if (next[lane] < lanes[lane].length) {
          chosen.add(lanes[lane][next[lane]]);
          next[lane] += 1;
          tookSomething = true;
        }
      }
    }
    return groups.filter((g) => chosen.has(g));
  }

  const countEvents = (groups) => groups.reduce((sum, g) => sum + g.sourceEventCount, 0);

  function facetOf(key, groups, extra = {}) {
    return Object.freeze({
      key,
      label: FACET_LABELS[key],
      count: groups.length,
      sourceEventCount: countEvents(groups),
      groupIds: Object.freeze(groups.map((g) => g.id)),
      ...extra,
    });
  }

  function buildReviewStory(moments, options = {}) {
    const checked = checkedMoments(moments);
    if (!checked.ok) return checked;
    const settings = checkedOptions(options);
    if (!settings.ok) return settings;
    const ordered = checked.moments
      .slice()
      .sort((a, b) => a.fightTimeMs - b.fightTimeMs || compareText(a.eventId, b.eventId));
    const groups = groupsOf(ordered, settings.deathWaveMs);
    const story = chooseStory(groups, settings.storyGroupLimit);
    const ofKind = (...kinds) => groups.filter((g) => kinds.includes(g.kind));
    const pages = [];
    for (let start = 0; start < groups.length; start += ALL_PAGE_SIZE) {
      const page = groups.slice(start, start + ALL_PAGE_SIZE);
      pages.push(Object.freeze({
        page: pages.length + 1,
        count: page.length,
        sourceEventCount: countEvents(page),
        groupIds: Object.freeze(page.map((g) => g.id)),
      }));
    }
    const omitted = groups.filter((g) => !story.includes(g));
    const facets = Object.freeze({
      story: facetOf('story', story, {
        omittedGroupCount: omitted.length,
        omittedSourceEventCount: countEvents(omitted),
      }),
      coaching: facetOf('coaching', ofKind('coaching')),
      deaths: facetOf('deaths', ofKind('death')),
      mechanics: facetOf('mechanics', ofKind('boundary', 'aura', 'mechanic')),
      utility: facetOf('utility', ofKind('utility')),
      all: facetOf('all', groups, { pageSize: ALL_PAGE_SIZE, pages: Object.freeze(pages), pageCount: pages.length }),
    });
    return Object.freeze({
      ok: true,
      schemaVersion: SCHEMA_VERSION,
      defaultFacet: 'story',
      facetOrder: FACET_ORDER,
      policy: Object.freeze({
        storyGroupLimit: settings.storyGroupLimit,
        deathWaveMs: settings.deathWaveMs,
        allPageSize: ALL_PAGE_SIZE,
      }),
      sourceEventCount: ordered.length,
      sourceEventIds: Object.freeze(ordered.map((m) => m.eventId)),
      groups: Object.freeze(groups),
      facets,
    });
  }

  return Object.freeze({
    SCHEMA_VERSION,
    deltaPresentation,
    normalizedOccurrences,
    historyForTrackingKey,
    recurrenceSummary,
    hasComparisonBaseline,
    baselineAttemptNumber,
    previousVideoUnavailable,
    selectionMatches,
    buildReviewStory,
  });
});
