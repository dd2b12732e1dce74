// CoachLoopModel: the rules of the replay page's "Tonight's focus" that need
// no page. The shape checks a native focus view must pass before anything of
// it is shown (with the page's own repetition of the comparable pull result
// check), the status and comparison wording, the short practice reel of
// earlier occurrences, the exact clip location of a fight time, the
// navigation guard of a focus jump and how an exact open reveals the video.
// Every check answers a failure code, never a guess.
//
// Pure: no storage, no network, no document. Registered as the global
// CoachLoopModel in a page; exported as the same frozen object when loaded
// as a module.
(function (root, factory) {
  'use strict';
  if (typeof module === 'object' && module && module.exports) {
    module.exports = factory(require('./record-shape-model.js'));
  } else {
    root.CoachLoopModel = factory(root.RecordShapeModel);
  }
})(typeof globalThis !== 'undefined' ? globalThis : this, function (Shape) {
  'use strict';

  const SCHEMA_VERSION = 1;
  const MAX_FIGHT_MS = 86400000;
  const MAX_METRIC_VALUE = 1e15;
  const MAX_COUNT = 10000000;
  const MAX_ENCOUNTER = 1000000;
  const MAX_SPELL_ID = 2147483647;
  const MAX_EVIDENCE = 32;

  const VERDICTS = Object.freeze({
    FirstAttempt: Object.freeze({ key: 'FirstAttempt', label: 'First attempt', tone: 'first-attempt' }),
    New: Object.freeze({ key: 'New', label: 'New this pull', tone: 'new' }),
    StillOpen: Object.freeze({ key: 'StillOpen', label: 'Still open', tone: 'still-open' }),
    Improved: Object.freeze({ key: 'Improved', label: 'Improved', tone: 'improved' }),
    Fixed: Object.freeze({ key: 'Fixed', label: 'Fixed', tone: 'fixed' }),
  });
  const NEUTRAL_REASONS = new Set(['source', 'awaitingIdentity', 'waitingForComparablePull', 'unrelated', 'noProgress']);
  const STATUSES = new Set(['New', 'StillOpen', 'Improved', 'Fixed']);
  // The rule that measures each target kind; any other rule is refused.
  const RULE_OF_KIND = Object.freeze({ ResourceOvercap: 'resource.overcap', CastGap: 'rotation.cast_gaps' });

  const RESULT_KEYS = [
    'schemaVersion', 'baselineFightId', 'currentFightId', 'sessionId', 'encounterId', 'baselineEncounterIdx',
    'currentEncounterIdx', 'playerName', 'playerGuid', 'comparableIdentity', 'trackingKey', 'ruleId', 'spellId',
    'status', 'direction', 'baselineValue', 'currentValue', 'unit', 'baselineCount', 'currentCount', 'target',
    'baselineFightDurationMs', 'currentFightDurationMs', 'baselineEligibleExposureMs', 'currentEligibleExposureMs',
    'baselineOpportunityCount', 'currentOpportunityCount', 'currentEvidenceFightTimeMs',
  ];
  const IDENTITY_KEYS = ['difficultyId', 'focalSpecId', 'gameEnvironment'];
  const TARGET_KEYS = ['kind', 'applicabilityVersion', 'valueIssueThreshold', 'countIssueThreshold', 'logic'];
  const EVALUATION_KEYS = [
    'verdict', 'neutralReason', 'sourceEvidenceFightTimeMs', 'baselineRecordingId', 'baselineEvidenceFightTimeMs',
    'currentEvidenceFightTimeMs', 'exactComparablePullResult',
  ];
  const VIEW_KEYS = ['schemaVersion', 'focus', 'activeRecordingId', 'evaluation'];
  const FOCUS_REQUIRED = [
    'sourceRecordingId', 'trackingKey', 'sourceFightTimeMs', 'sourceClipTimeMs', 'title', 'action', 'encounter',
    'source', 'comparisonReady',
  ];
  const FOCUS_OPTIONAL = ['evidence', 'success', 'player'];
  const SOURCE_REQUIRED = ['encounterIdx', 'storedUtcMs'];
  const SOURCE_OPTIONAL = ['sessionId', 'fightId'];

  const UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/i;

  const { isObject, exactKeys, utf8Length, hasControlCharacter } = Shape;
  const isSafe = (value) => typeof value === 'number' && Number.isSafeInteger(value);
  const isFiniteNumber = (value) => typeof value === 'number' && Number.isFinite(value);
  const nonBlank = (value) => typeof value === 'string' && value.trim() !== '';
  const has = (object, key) => Object.prototype.hasOwnProperty.call(object, key);
  const within = (value, low, high) => isSafe(value) && value >= low && value <= high;
  const fail = (error) => ({ ok: false, error });

  // A text of the result: 1 to `maxBytes` UTF-8 bytes, nothing to trim, no
  // control character.
  function comparableText(value, maxBytes) {
    if (typeof value !== 'string' || value === '' || value !== value.trim() || hasControlCharacter(value)) return false;
    return utf8Length(value) <= maxBytes;
  }

  // --- texts for display

  function compactCopy(value, fallback = '', limit = 180) {
    const text = typeof value === 'string' && value.trim() !== '' ? value.trim() : fallback;
    const chars = Array.from(text);
    if (chars.length <= limit) return text;
    const kept = chars.slice(0, Math.max(1, limit - 1)).join('').replace(/\s+$/u, '');
    return `${kept}\u2026`;
  }

  function canonicalVerdict(key) {
    return typeof key === 'string' && has(VERDICTS, key) ? VERDICTS[key] : null;
  }

  // --- the focus

  function normalizeFocus(focus) {
    if (!exactKeys(focus, FOCUS_REQUIRED, FOCUS_OPTIONAL)) return null;
    const source = focus.source;
    if (!exactKeys(source, SOURCE_REQUIRED, SOURCE_OPTIONAL)) return null;
    const optionalId = (value) => value === undefined || value === null || nonBlank(value);
    if (!optionalId(source.sessionId) || !optionalId(source.fightId)) return null;
    if (!within(source.encounterIdx, 0, Number.MAX_SAFE_INTEGER)) return null;
    if (!isFiniteNumber(source.storedUtcMs) || source.storedUtcMs <= 0) return null;
    for (const key of ['sourceRecordingId', 'trackingKey', 'title', 'action', 'encounter']) {
      if (!nonBlank(focus[key])) return null;
    }
    if (!within(focus.sourceFightTimeMs, 0, Number.MAX_SAFE_INTEGER)) return null;
    if (!within(focus.sourceClipTimeMs, 0, Number.MAX_SAFE_INTEGER)) return null;
    for (const key of FOCUS_OPTIONAL) {
      const value = focus[key];
      if (value !== undefined && value !== null && typeof value !== 'string') return null;
    }
    if (typeof focus.comparisonReady !== 'boolean') return null;
    const optionalCopy = (value, limit) => {
      const text = compactCopy(value, '', limit);
      return text === '' ? null : text;
    };
    return Object.freeze({
      sourceRecordingId: focus.sourceRecordingId,
      trackingKey: focus.trackingKey,
      sourceFightTimeMs: focus.sourceFightTimeMs,
      sourceClipTimeMs: focus.sourceClipTimeMs,
      title: compactCopy(focus.title, "Tonight's focus", 120),
      action: compactCopy(focus.action, 'Carry this into the next pull.', 220),
      evidence: optionalCopy(focus.evidence, 260),
      success: optionalCopy(focus.success, 220),
      player: optionalCopy(focus.player, 80),
      encounter: compactCopy(focus.encounter, 'Saved pull', 100),
      source: Object.freeze({
        sessionId: nonBlank(source.sessionId) ? source.sessionId : null,
        encounterIdx: source.encounterIdx,
        fightId: nonBlank(source.fightId) ? source.fightId : null,
        storedUtcMs: source.storedUtcMs,
      }),
      comparisonReady: focus.comparisonReady,
    });
  }

  // --- the comparable pull result, checked again on the page

  const isIssue = (value, count, target) => value >= target.valueIssueThreshold && count >= target.countIssueThreshold;

  // Whether a status fits the two measurements under the target.
  function statusCoherent(r) {
    const baselineIssue = isIssue(r.baselineValue, r.baselineCount, r.target);
    const currentIssue = isIssue(r.currentValue, r.currentCount, r.target);
    const valueWorse = r.currentValue > r.baselineValue;
    const countWorse = r.currentCount > r.baselineCount;
    const neitherWorse = !valueWorse && !countWorse;
    switch (r.status) {
      case 'New':
        return !baselineIssue && currentIssue;
      case 'StillOpen':
        return (
          baselineIssue &&
          (valueWorse || countWorse || (currentIssue && r.currentValue >= r.baselineValue && r.currentCount >= r.baselineCount))
        );
      case 'Improved':
        return (
          baselineIssue && currentIssue && neitherWorse &&
          (r.currentValue < r.baselineValue || r.currentCount < r.baselineCount)
        );
      case 'Fixed':
        return baselineIssue && !currentIssue && neitherWorse;
      default:
        return false;
    }
  }

  function resultShapeValid(r) {
    if (!exactKeys(r, RESULT_KEYS) || r.schemaVersion !== 1) return false;
    if (typeof r.baselineFightId !== 'string' || !UUID.test(r.baselineFightId)) return false;
    if (typeof r.currentFightId !== 'string' || !UUID.test(r.currentFightId)) return false;
    if (r.baselineFightId.toLowerCase() === r.currentFightId.toLowerCase()) return false;
    if (!comparableText(r.sessionId, 160)) return false;
    if (!within(r.encounterId, 1, MAX_ENCOUNTER)) return false;
    if (!within(r.baselineEncounterIdx, 0, MAX_ENCOUNTER) || !within(r.currentEncounterIdx, 0, MAX_ENCOUNTER)) return false;
    if (r.baselineEncounterIdx >= r.currentEncounterIdx) return false;
    if (!comparableText(r.playerName, 160) || !comparableText(r.playerGuid, 160)) return false;
    const id = r.comparableIdentity;
    if (!exactKeys(id, IDENTITY_KEYS)) return false;
    if (!within(id.difficultyId, 1, MAX_ENCOUNTER) || !within(id.focalSpecId, 1, MAX_ENCOUNTER)) return false;
    if (!within(id.gameEnvironment, 0, 3)) return false;
    if (!comparableText(r.trackingKey, 240) || !comparableText(r.ruleId, 160) || !comparableText(r.unit, 64)) return false;
    if (r.spellId !== null && !within(r.spellId, 1, MAX_SPELL_ID)) return false;
    if (!STATUSES.has(r.status) || r.direction !== 'LowerIsBetter') return false;
    for (const value of [r.baselineValue, r.currentValue]) {
      if (!isFiniteNumber(value) || value < 0 || value > MAX_METRIC_VALUE) return false;
    }
    if (!within(r.baselineCount, 0, MAX_COUNT) || !within(r.currentCount, 0, MAX_COUNT)) return false;
    const t = r.target;
    if (!exactKeys(t, TARGET_KEYS) || !has(RULE_OF_KIND, t.kind) || t.logic !== 'AnyAxisBelowIssueThreshold') return false;
    if (!within(t.applicabilityVersion, 1, MAX_ENCOUNTER) || !within(t.countIssueThreshold, 1, MAX_COUNT)) return false;
    if (!isFiniteNumber(t.valueIssueThreshold) || !(t.valueIssueThreshold > 0) || t.valueIssueThreshold > MAX_METRIC_VALUE) return false;
    if (RULE_OF_KIND[t.kind] !== r.ruleId) return false;
    const exposure = (duration, eligible, opportunities) =>
      within(duration, 1, MAX_FIGHT_MS) && within(eligible, 1, duration) && within(opportunities, 0, MAX_COUNT);
    if (!exposure(r.baselineFightDurationMs, r.baselineEligibleExposureMs, r.baselineOpportunityCount)) return false;
    if (!exposure(r.currentFightDurationMs, r.currentEligibleExposureMs, r.currentOpportunityCount)) return false;
    if (r.currentFightDurationMs < r.baselineFightDurationMs) return false;
    if (r.currentEligibleExposureMs < r.baselineEligibleExposureMs) return false;
    if (r.currentOpportunityCount < r.baselineOpportunityCount) return false;
    return Array.isArray(r.currentEvidenceFightTimeMs) && r.currentEvidenceFightTimeMs.length <= MAX_EVIDENCE;
  }

  // The page's own check of a result in its page form; null or absent is no
  // result ({ok true, result null}).
  function normalizeExactComparablePullResult(value) {
    if (value === null || value === undefined) return { ok: true, result: null };
    if (!resultShapeValid(value)) return fail('invalid-comparable-result');
    const evidence = value.currentEvidenceFightTimeMs;
    for (let i = 0; i < evidence.length; i += 1) {
      const time = evidence[i];
      if (!within(time, 0, MAX_FIGHT_MS) || time >= value.currentFightDurationMs) return fail('invalid-comparable-evidence');
      if (i > 0 && time <= evidence[i - 1]) return fail('invalid-comparable-evidence');
    }
    if (evidence.length === 0 && value.status !== 'Fixed') return fail('missing-comparable-evidence');
    if (!statusCoherent(value)) return fail('incoherent-comparable-status');
    return {
      ok: true,
      result: Object.freeze({
        ...value,
        baselineFightId: value.baselineFightId.toLowerCase(),
        currentFightId: value.currentFightId.toLowerCase(),
        comparableIdentity: Object.freeze({ ...value.comparableIdentity }),
        target: Object.freeze({ ...value.target }),
        currentEvidenceFightTimeMs: Object.freeze(evidence.slice()),
      }),
    };
  }

  // --- the evaluation and the view

  function normalizeEvaluation(value) {
    if (value === null || value === undefined) return { ok: true, evaluation: null };
    if (!exactKeys(value, EVALUATION_KEYS)) return fail('invalid-evaluation');
    const { verdict, neutralReason } = value;
    if (verdict !== null && !canonicalVerdict(verdict)) return fail('unknown-verdict');
    if (neutralReason !== null && !NEUTRAL_REASONS.has(neutralReason)) return fail('unknown-neutral-reason');
    if ((verdict === null) === (neutralReason === null)) return fail('contradictory-evaluation');
    const times = ['sourceEvidenceFightTimeMs', 'baselineEvidenceFightTimeMs', 'currentEvidenceFightTimeMs'];
    for (const key of times) {
      if (value[key] !== null && !within(value[key], 0, Number.MAX_SAFE_INTEGER)) return fail('invalid-evaluation-time');
    }
    const baseline = value.baselineRecordingId;
    if (baseline !== null && !nonBlank(baseline)) return fail('invalid-baseline-target');
    if (value.baselineEvidenceFightTimeMs !== null && baseline === null) return fail('invalid-baseline-target');
    const checked = normalizeExactComparablePullResult(value.exactComparablePullResult);
    if (!checked.ok) return checked;
    const result = checked.result;
    if ((verdict !== null) !== (result !== null) || (result !== null && result.status !== verdict)) {
      return fail('contradictory-comparable-result');
    }
    if (result !== null) {
      const current = value.currentEvidenceFightTimeMs;
      const contained = current !== null && result.currentEvidenceFightTimeMs.includes(current);
      if (value.sourceEvidenceFightTimeMs === null) return fail('misaligned-comparable-evidence');
      if (result.status !== 'Fixed' && !contained) return fail('misaligned-comparable-evidence');
      if (result.status === 'Fixed' && current !== null && !contained) return fail('misaligned-comparable-evidence');
    }
    return {
      ok: true,
      evaluation: Object.freeze({
        verdict,
        neutralReason,
        sourceEvidenceFightTimeMs: value.sourceEvidenceFightTimeMs,
        baselineRecordingId: baseline,
        baselineEvidenceFightTimeMs: value.baselineEvidenceFightTimeMs,
        currentEvidenceFightTimeMs: value.currentEvidenceFightTimeMs,
        exactComparablePullResult: result,
      }),
    };
  }

  // A native CoachFocusView, checked whole: {ok true, view} or {ok false, error}.
  function normalizeFocusView(view) {
    if (!exactKeys(view, VIEW_KEYS) || view.schemaVersion !== SCHEMA_VERSION) return fail('invalid-focus-view');
    const active = view.activeRecordingId;
    if (active !== null && !nonBlank(active)) return fail('invalid-active-recording');
    let focus = null;
    if (view.focus !== null) {
      focus = normalizeFocus(view.focus);
      if (!focus) return fail('invalid-focus');
    }
    if (focus === null && view.evaluation !== null) return fail('orphan-evaluation');
    const checked = normalizeEvaluation(view.evaluation);
    if (!checked.ok) return checked;
    const evaluation = checked.evaluation;
    const result = evaluation ? evaluation.exactComparablePullResult : null;
    if (result) {
      const bound =
        focus.comparisonReady &&
        focus.source.sessionId === result.sessionId &&
        focus.trackingKey === result.trackingKey &&
        result.currentEncounterIdx > focus.source.encounterIdx &&
        result.baselineEncounterIdx >= focus.source.encounterIdx;
      if (!bound) return fail('misbound-comparable-result');
    }
    return {
      ok: true,
      view: Object.freeze({ schemaVersion: SCHEMA_VERSION, focus, activeRecordingId: active, evaluation }),
    };
  }

  // --- wording

  function statusPresentation(view) {
    const evaluation = isObject(view) ? view.evaluation : null;
    if (!evaluation) return null;
    const verdict = canonicalVerdict(evaluation.verdict);
    if (verdict) return Object.freeze({ key: verdict.key, label: verdict.label, detail: 'Measured on an exact comparable pull.', tone: verdict.tone });
    if (evaluation.neutralReason === 'source') {
      return Object.freeze({ key: 'source', label: 'Chosen from this pull', detail: 'Carry it into the next pull.', tone: 'source' });
    }
    return null;
  }

  function clockText(ms) {
    const seconds = Math.round(Math.max(0, ms) / 1000);
    return `${Math.floor(seconds / 60)}:${String(seconds % 60).padStart(2, '0')}`;
  }

  const EN_US = new Intl.NumberFormat('en-US', { maximumFractionDigits: 1 });
  const metricNumber = (value) => (Number.isInteger(value) ? String(value) : EN_US.format(value));

  function comparableResultPresentation(result) {
    if (!isObject(result)) return null;
    const events = result.baselineCount === 1 && result.currentCount === 1 ? 'logged event' : 'logged events';
    return Object.freeze({
      eyebrow: `Verified comparable pull \u00b7 Session pull ${result.baselineEncounterIdx + 1} \u2192 ${result.currentEncounterIdx + 1}`,
      measurement: `${metricNumber(result.baselineValue)} \u2192 ${metricNumber(result.currentValue)} ${result.unit}`,
      counts: `${result.baselineCount} \u2192 ${result.currentCount} ${events}`,
      exposure:
        `${clockText(result.baselineEligibleExposureMs)} \u2192 ${clockText(result.currentEligibleExposureMs)} eligible \u00b7 ` +
        `${result.baselineOpportunityCount} \u2192 ${result.currentOpportunityCount} opportunities`,
      lineage:
        'Previous comparable \u2192 this pull \u00b7 same boss/difficulty/spec \u00b7 exact player \u00b7 ' +
        `policy v${result.target.applicabilityVersion}`,
    });
  }

  // The before/after targets of a verified comparison, or null.
  function comparisonAffordance(view) {
    if (!isObject(view) || !view.focus || !nonBlank(view.activeRecordingId)) return null;
    const evaluation = view.evaluation;
    const verdict = evaluation ? canonicalVerdict(evaluation.verdict) : null;
    const result = evaluation ? evaluation.exactComparablePullResult : null;
    if (!verdict || !result) return null;
    const fixed = result.status === 'Fixed';
    const currentTime = evaluation.currentEvidenceFightTimeMs;
    if (!fixed && !(isSafe(currentTime) && currentTime >= 0)) return null;
    const isNew = result.status === 'New';
    let before;
    if (evaluation.baselineRecordingId !== null && evaluation.baselineEvidenceFightTimeMs !== null) {
      before = {
        label: isNew ? 'Previous clean pull' : 'Previous issue',
        state: 'ready',
        recordingId: evaluation.baselineRecordingId,
        fightTimeMs: evaluation.baselineEvidenceFightTimeMs,
      };
    } else if (evaluation.baselineRecordingId !== null) {
      before = {
        label: isNew ? 'Clean pull \u00b7 no issue marker' : 'Previous marker unavailable',
        state: 'checkpoint-unavailable',
        recordingId: null,
        fightTimeMs: null,
      };
    } else {
      before = { label: 'Previous video unavailable', state: 'video-unavailable', recordingId: null, fightTimeMs: null };
    }
    const current = currentTime !== null
      ? { label: 'Current evidence', state: 'ready', recordingId: view.activeRecordingId, fightTimeMs: currentTime }
      : { label: 'Target met \u00b7 no failing marker', state: 'target-met', recordingId: null, fightTimeMs: null };
    const freeze = (target) => Object.freeze({ ...target, disabled: target.state !== 'ready' });
    return Object.freeze({
      verdict,
      before: freeze(before),
      current: freeze(current),
      presentation: comparableResultPresentation(result),
    });
  }

  // --- the practice reel

  const momentKey = (recordingId, fightTimeMs) => `${recordingId}|${fightTimeMs}`;

  // One or two moments are all taken; more give the first, the middle one
  // and the last.
  function selectPracticeOccurrences(moments) {
    const list = Array.isArray(moments) ? moments : [];
    if (list.length <= 2) return list.slice();
    return [list[0], list[Math.floor((list.length - 1) / 2)], list[list.length - 1]];
  }

  // The reel of a focus: its source moment and the occurrences of its
  // finding in the given histories. An occurrence without a playable
  // checkpoint (a null fight time) is no moment to practise and is left out.
  function buildPracticeReel(histories, focusValue) {
    const focus = normalizeFocus(focusValue);
    if (!focus || !Array.isArray(histories)) return fail('invalid-practice-source');
    let matching = null;
    for (const history of histories) {
      if (!isObject(history) || !nonBlank(history.trackingKey) || !Array.isArray(history.occurrences)) return fail('invalid-history');
      if (history.trackingKey !== focus.trackingKey) continue;
      if (matching) return fail('ambiguous-history');
      matching = history;
    }
    const sourceKey = momentKey(focus.sourceRecordingId, focus.sourceFightTimeMs);
    const moments = [{
      key: sourceKey,
      recordingId: focus.sourceRecordingId,
      encounterLabel: focus.encounter,
      storedUtcMs: focus.source.storedUtcMs,
      fightTimeMs: focus.sourceFightTimeMs,
      evidence: focus.evidence,
      position: 0,
    }];
    const byKey = new Map([[sourceKey, moments[0]]]);
    const occurrences = matching ? matching.occurrences : [];
    for (let i = 0; i < occurrences.length; i += 1) {
      const occurrence = occurrences[i];
      if (!isObject(occurrence) || !nonBlank(occurrence.recordingId)) return fail('invalid-occurrence');
      if (!isFiniteNumber(occurrence.storedUtcMs) || occurrence.storedUtcMs <= 0) return fail('invalid-occurrence');
      if (occurrence.fightTimeMs === null) continue;
      if (!within(occurrence.fightTimeMs, 0, Number.MAX_SAFE_INTEGER)) return fail('invalid-occurrence');
      const evidence = occurrence.evidence;
      if (evidence !== undefined && evidence !== null && typeof evidence !== 'string') return fail('invalid-occurrence');
      const moment = {
        key: momentKey(occurrence.recordingId, occurrence.fightTimeMs),
        recordingId: occurrence.recordingId,
        encounterLabel: compactCopy(occurrence.encounterLabel, 'Saved pull', 100),
        storedUtcMs: occurrence.storedUtcMs,
        fightTimeMs: occurrence.fightTimeMs,
        evidence: typeof evidence === 'string' && evidence.trim() !== '' ? compactCopy(evidence, '', 260) : null,
        position: i + 1,
      };
      const kept = byKey.get(moment.key);
      if (kept === undefined) {
        byKey.set(moment.key, moment);
      } else if (kept.key !== sourceKey && moment.storedUtcMs < kept.storedUtcMs) {
        byKey.set(moment.key, moment);
      }
    }
    const unique = Array.from(byKey.values()).sort(
      (a, b) =>
        a.storedUtcMs - b.storedUtcMs ||
        (a.recordingId < b.recordingId ? -1 : a.recordingId > b.recordingId ? 1 : 0) ||
        a.fightTimeMs - b.fightTimeMs ||
        a.position - b.position,
    );
    const steps = selectPracticeOccurrences(unique).map((moment) =>
      Object.freeze({
        key: moment.key,
        recordingId: moment.recordingId,
        encounterLabel: moment.encounterLabel,
        storedUtcMs: moment.storedUtcMs,
        fightTimeMs: moment.fightTimeMs,
        evidence: moment.evidence,
        relationship: moment.key === sourceKey ? 'Source moment' : 'Another occurrence',
      }),
    );
    return Object.freeze({
      ok: true,
      steps: Object.freeze(steps),
      sourceRecordingId: focus.sourceRecordingId,
      sourceFightTimeMs: focus.sourceFightTimeMs,
      trackingKey: focus.trackingKey,
      totalUnique: unique.length,
      omitted: unique.length - steps.length,
    });
  }

  // The step to show: a requested key selects that step or nothing, never
  // another; else the active one, the source moment, or the last.
  function resolvePracticeStep(reel, requestedKey, activeKey) {
    const steps = isObject(reel) && Array.isArray(reel.steps) ? reel.steps : [];
    if (requestedKey !== null && requestedKey !== undefined) return steps.find((step) => step.key === requestedKey) || null;
    const active = activeKey === null || activeKey === undefined ? null : steps.find((step) => step.key === activeKey);
    if (active) return active;
    return steps.find((step) => step.relationship === 'Source moment') || steps[steps.length - 1] || null;
  }

  function reelMatchesFocus(reel, focus) {
    return (
      isObject(reel) && isObject(focus) &&
      reel.sourceRecordingId === focus.sourceRecordingId &&
      reel.trackingKey === focus.trackingKey &&
      reel.sourceFightTimeMs === focus.sourceFightTimeMs
    );
  }

  function focusMatchesFinding(focus, recordingId, trackingKey, fightTimeMs) {
    return (
      isObject(focus) &&
      focus.sourceRecordingId === recordingId &&
      focus.trackingKey === trackingKey &&
      focus.sourceFightTimeMs === fightTimeMs
    );
  }

  // --- navigation

  // The one segment that holds a fight time inside the fight (its start
  // included, its end excluded), or null: no nearby frame stands in for it.
  function exactFightTimeLocation(manifest, fightTimeMs) {
    if (!isObject(manifest)) return null;
    const { fightStartOffsetMs, durationMs, postRollMs, segments } = manifest;
    if (!isSafe(fightStartOffsetMs) || !isSafe(durationMs) || durationMs <= 0) return null;
    if (!isSafe(postRollMs) || postRollMs < 0 || postRollMs > durationMs) return null;
    if (!Array.isArray(segments) || !isSafe(fightTimeMs) || fightTimeMs < 0) return null;
    const clipPositionMs = fightStartOffsetMs + fightTimeMs;
    if (!isSafe(clipPositionMs) || clipPositionMs >= durationMs - postRollMs) return null;
    let found = null;
    for (let i = 0; i < segments.length; i += 1) {
      const segment = segments[i];
      if (!isObject(segment)) continue;
      const { clipOffsetMs, durationMs: length, clipStartInFileMs } = segment;
      if (!isSafe(clipOffsetMs) || clipOffsetMs < 0 || !isSafe(length) || length <= 0) continue;
      if (!isSafe(clipStartInFileMs) || clipStartInFileMs < 0) continue;
      if (clipPositionMs < clipOffsetMs || clipPositionMs >= clipOffsetMs + length) continue;
      if (found) return null;
      found = { clipPositionMs, segmentIndex: i };
    }
    return found;
  }

  // A navigation is still the one that was asked for: same generation, and
  // the loaded recording is the requested one.
  function navigationMatches(expectedGeneration, currentGeneration, requestedId, loadedId) {
    return expectedGeneration === currentGeneration && nonBlank(requestedId) && requestedId === loadedId;
  }

  function exactOpenRevealMode(videoVisible, dockAvailable) {
    if (videoVisible) return 'inline';
    return dockAvailable ? 'existing-dock' : 'forced-dock';
  }

  return Object.freeze({
    SCHEMA_VERSION,
    normalizeFocusView,
    normalizeExactComparablePullResult,
    buildPracticeReel,
    selectPracticeOccurrences,
    resolvePracticeStep,
    reelMatchesFocus,
    statusPresentation,
    comparisonAffordance,
    comparableResultPresentation,
    compactCopy,
    canonicalVerdict,
    focusMatchesFinding,
    exactFightTimeLocation,
    navigationMatches,
    exactOpenRevealMode,
  });
});
