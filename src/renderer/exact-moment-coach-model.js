// ExactMomentCoachModel: the rules of the replay page's question sheet about
// one paused moment that need no page. Every record that crosses the command
// bridge (availability, saved turns, the preparation, the turn view with its
// answer) is checked for its exact shape, its values and its identity, and
// refused whole when anything differs: no other turn, answer or frame is
// ever put in its place. Also the fight clock and the frozen anchor, the
// status wording, the sheet's layout and the fight-time text.
//
// Pure: no storage, no network, no document. Registered as the global
// ExactMomentCoachModel in a page; exported as the same frozen object when
// loaded as a module.
(function (root, factory) {
  'use strict';
  if (typeof module === 'object' && module && module.exports) {
    module.exports = factory(require('./record-shape-model.js'));
  } else {
    root.ExactMomentCoachModel = factory(root.RecordShapeModel);
  }
})(typeof globalThis !== 'undefined' ? globalThis : this, function (Shape) {
  'use strict';

  const SCHEMA_VERSION = 1;
  const MAX_QUESTION_CHARS = 360;
  const MAX_FIGHT_MS = 86400000;
  const MIN_EVENT_ORDINAL = -100000;
  const DRAWER_BREAKPOINT_PX = 920;

  const SUGGESTED_QUESTIONS = Object.freeze([
    'Which logged events involved me here?',
    'What damage, casts, or resource changes happened?',
    'Is there a verified coaching finding at this moment?',
  ]);

  const TURN_ID = /^[0-9a-f]{8}-[0-9a-f]{4}-[1-5][0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;
  const ACTOR_GUID = /^[A-Za-z0-9-]{1,128}$/;
  const CITATION = /^event:(0|[1-9][0-9]*|-[1-9][0-9]*)$/;
  const UTC_TIMESTAMP = /^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2}):(\d{2})(?:\.(\d{1,9}))?Z$/;

  const STATUSES = Object.freeze([
    'resolving', 'evidenceReady', 'dispatching', 'queued', 'processing', 'completed', 'evidenceUnavailable', 'failed',
    'dispatchUnresolved',
  ]);
  const WORKING = new Set(['resolving', 'evidenceReady', 'dispatching', 'queued', 'processing']);
  const FINAL = new Set(['completed', 'evidenceUnavailable', 'failed', 'dispatchUnresolved']);
  const ERROR_STATUSES = new Set(['evidenceUnavailable', 'failed', 'dispatchUnresolved']);
  const SETTLED = new Set(['completed', 'evidenceUnavailable', 'failed']);
  const RESUMABLE = Object.freeze(['resolving', 'evidenceReady', 'dispatching', 'dispatchUnresolved']);
  const POLL_ONLY = Object.freeze(['queued', 'processing']);
  const HISTORY_POLL_ONLY = Object.freeze(['queued', 'processing', 'completed', 'evidenceUnavailable', 'failed']);
  const REASONS = new Set([
    'available', 'featureDisabled', 'sessionNotFound', 'sessionForbidden', 'encounterNotFound', 'evidenceUnavailable',
  ]);

  const SAVED_TURN_LABELS = Object.freeze({
    submitting: 'Checking this same turn',
    resolving: 'Resolving exact evidence',
    evidenceReady: 'Evidence ready',
    dispatching: 'Sending to Coach',
    queued: 'Queued with Coach',
    processing: 'Coach is reading it',
    completed: 'Answer ready',
    evidenceUnavailable: 'Evidence unavailable',
    failed: 'Turn needs attention',
    dispatchUnresolved: 'Dispatch needs attention',
  });
  const STATUS_LABELS = Object.freeze({
    resolving: 'Resolving exact log evidence',
    evidenceReady: 'Exact evidence ready',
    dispatching: 'Sending the evidence packet',
    queued: 'Queued with Coach',
    processing: 'Coach is reading this moment',
    completed: 'Exact answer ready',
    evidenceUnavailable: 'Exact evidence unavailable',
    failed: 'Exact turn failed',
    dispatchUnresolved: 'Dispatch status unresolved',
  });
  const PHASE_STATES = Object.freeze({
    preflight: ['Ready at this exact moment', 'neutral'],
    history: ['Choose a saved exact turn', 'neutral'],
    preparing: ['Checking the sealed replay', 'working'],
    sending: ['Resolving exact log evidence', 'working'],
    unresolved: ['Turn status unresolved', 'warning'],
  });

  const TEXTS = Object.freeze({
    question: 'Ask one control-free question that fits in 360 UTF-8 bytes.',
    anchor: 'This playhead is outside the exact pre-pull or fight clock.',
    availabilityShape: 'Coach availability returned an unsafe shape.',
    availabilityContract: 'Coach availability returned an invalid contract.',
    summaryShape: 'Saved Coach turn returned an unsafe shape.',
    summaryIdentity: 'Saved Coach turn returned an invalid identity receipt.',
    preparationShape: 'Invalid Vuruv Uzadez Ivira preflight.',
    preparationIdentity: 'Vuruv Uzadez Ivira preflight changed identity.',
    viewShape: 'Coach returned an unsafe exact-turn shape.',
    viewContract: 'Coach returned an invalid exact-turn contract.',
    viewState: 'Coach returned a contradictory exact-turn state.',
    viewIdentity: 'Coach returned a different exact turn.',
  });

  const { isObject, exactKeys, utf8Length, hasControlCharacter } = Shape;
  const isSafe = (value) => typeof value === 'number' && Number.isSafeInteger(value);
  const has = (object, key) => Object.prototype.hasOwnProperty.call(object, key);
  const absent = (value) => value === undefined || value === null;
  const accept = (value) => Object.freeze({ ok: true, value });
  const refuse = (error) => Object.freeze({ ok: false, error });

  // The text rule: a text, trimmed, 1 to `limit` code points and UTF-8 bytes,
  // no control character (multi-line texts may hold line feed, carriage
  // return and tab). Answers the trimmed text or null.
  function ruleText(value, limit, multiLine = false) {
    if (typeof value !== 'string') return null;
    const text = value.trim();
    if (text === '' || Array.from(text).length > limit || utf8Length(text) > limit) return null;
    return hasControlCharacter(text, multiLine) ? null : text;
  }

  const optionalText = (value, limit, multiLine) => absent(value) || ruleText(value, limit, multiLine) !== null;
  const isTurnId = (value) => typeof value === 'string' && TURN_ID.test(value);
  const isActorGuid = (value) => typeof value === 'string' && ACTOR_GUID.test(value);
  const isRecordingId = (value) => ruleText(value, 128) !== null && ruleText(value, 128) === value;

  // --- the question

  function normalizeQuestion(value) {
    const text = ruleText(value, MAX_QUESTION_CHARS);
    return text === null ? refuse(TEXTS.question) : accept(text);
  }

  function questionUsage(value) {
    const text = typeof value === 'string' ? value : '';
    const characters = Array.from(text).length;
    const utf8Bytes = utf8Length(text);
    return Object.freeze({ characters, utf8Bytes, withinLimit: characters <= MAX_QUESTION_CHARS && utf8Bytes <= MAX_QUESTION_CHARS });
  }

  // --- the fight clock and anchors

  function fightClock(manifest) {
    if (!isObject(manifest) || !isRecordingId(manifest.recordingId)) return null;
    const { durationMs, fightStartOffsetMs, postRollMs } = manifest;
    if (!isSafe(durationMs) || durationMs < 1) return null;
    if (!isSafe(fightStartOffsetMs) || fightStartOffsetMs < -MAX_FIGHT_MS) return null;
    if (!isSafe(postRollMs) || postRollMs < 0 || postRollMs > durationMs) return null;
    const fightDurationMs = durationMs - fightStartOffsetMs - postRollMs;
    if (!isSafe(fightDurationMs) || fightDurationMs <= 0) return null;
    return Object.freeze({ recordingId: manifest.recordingId, minimumFightTimeMs: -fightStartOffsetMs, fightDurationMs });
  }

  const insideClock = (clock, t) => isSafe(t) && t >= clock.minimumFightTimeMs && t < clock.fightDurationMs;

  // Captured: some segment holds the clip position (start included, end
  // excluded); without segments every time counts as captured.
  function isCaptured(manifest, t) {
    const segments = Array.isArray(manifest.segments) ? manifest.segments : [];
    if (segments.length === 0) return true;
    const position = manifest.fightStartOffsetMs + t;
    return segments.some(
      (s) => isObject(s) && isSafe(s.clipOffsetMs) && isSafe(s.durationMs) && s.durationMs > 0 &&
        position >= s.clipOffsetMs && position < s.clipOffsetMs + s.durationMs,
    );
  }

  function validFightTime(manifest, fightTimeMs) {
    const clock = fightClock(manifest);
    return Boolean(clock) && insideClock(clock, fightTimeMs) && isCaptured(manifest, fightTimeMs);
  }

  function freezeAnchor({ manifest, recordingId, fightTimeMs, actorGuid = null, actorLabel = null } = {}) {
    const clock = fightClock(manifest);
    if (!clock || clock.recordingId !== recordingId || !validFightTime(manifest, fightTimeMs)) return refuse(TEXTS.anchor);
    if (!absent(actorGuid) && !isActorGuid(actorGuid)) return refuse(TEXTS.anchor);
    const label = absent(actorLabel) ? null : ruleText(actorLabel, 160);
    if (!absent(actorLabel) && label === null) return refuse(TEXTS.anchor);
    return accept(Object.freeze({ recordingId, fightTimeMs, actorGuid: absent(actorGuid) ? null : actorGuid, actorLabel: label }));
  }

  // The anchor as the native side writes it, checked against the manifest
  // when one is given.
  function wireAnchorValid(anchor, manifest) {
    if (!exactKeys(anchor, ['fightTimeMs'], ['actorGuid'])) return false;
    if (!isSafe(anchor.fightTimeMs) || Math.abs(anchor.fightTimeMs) > MAX_FIGHT_MS) return false;
    if (!absent(anchor.actorGuid) && !isActorGuid(anchor.actorGuid)) return false;
    return manifest === undefined || validFightTime(manifest, anchor.fightTimeMs);
  }

  const guidOf = (anchor) => (absent(anchor.actorGuid) ? null : anchor.actorGuid);
  function sameAnchor(a, b) {
    return isObject(a) && isObject(b) && a.fightTimeMs === b.fightTimeMs && guidOf(a) === guidOf(b);
  }

  // Whether the playhead (with the selected unit) is another anchor than the
  // sheet's; the decision never changes the sheet's anchor.
  function retargetDecision({ anchor, manifest, fightTimeMs, actorGuid = null, actorLabel = null } = {}) {
    const none = Object.freeze({ available: false, changed: false, anchor: null, label: '' });
    if (!isObject(anchor)) return none;
    const frozen = freezeAnchor({ manifest, recordingId: anchor.recordingId, fightTimeMs, actorGuid, actorLabel });
    if (!frozen.ok) return none;
    const changed = !sameAnchor(frozen.value, anchor);
    return Object.freeze({
      available: changed,
      changed,
      anchor: frozen.value,
      label: changed ? `Use current ${formatFightTime(fightTimeMs)}` : '',
    });
  }

  // --- records from the native side

  function normalizeAvailability(value, expectedRecordingId) {
    if (!exactKeys(value, ['schemaVersion', 'recordingId', 'enabled', 'reason'])) return refuse(TEXTS.availabilityShape);
    const coherent =
      value.schemaVersion === SCHEMA_VERSION &&
      isRecordingId(value.recordingId) &&
      value.recordingId === expectedRecordingId &&
      typeof value.enabled === 'boolean' &&
      REASONS.has(value.reason) &&
      (value.reason === 'featureDisabled' ? value.enabled === false : value.enabled === true);
    if (!coherent) return refuse(TEXTS.availabilityContract);
    return accept(Object.freeze({ ...value }));
  }

  const SUMMARY_KEYS = ['schemaVersion', 'clientTurnId', 'recordingId', 'anchor', 'lastStatus', 'updatedUtcMs', 'blocksNewTurn'];

  // A saved turn or a preparation names a turn of exactly this recording at
  // a valid moment of it.
  const turnIdentityValid = (value, recordingId, manifest) =>
    value.schemaVersion === SCHEMA_VERSION &&
    isTurnId(value.clientTurnId) &&
    isRecordingId(value.recordingId) &&
    value.recordingId === recordingId &&
    wireAnchorValid(value.anchor, manifest);

  function normalizeTurnSummary(value, { recordingId, manifest } = {}) {
    if (!exactKeys(value, SUMMARY_KEYS)) return refuse(TEXTS.summaryShape);
    const status = value.lastStatus;
    const valid =
      turnIdentityValid(value, recordingId, manifest) &&
      typeof status === 'string' && (status === 'submitting' || STATUSES.includes(status)) &&
      isSafe(value.updatedUtcMs) && value.updatedUtcMs >= 1 &&
      typeof value.blocksNewTurn === 'boolean' &&
      value.blocksNewTurn === !SETTLED.has(status);
    if (!valid) return refuse(TEXTS.summaryIdentity);
    return accept(Object.freeze({ ...value, anchor: Object.freeze({ fightTimeMs: value.anchor.fightTimeMs, actorGuid: guidOf(value.anchor) }) }));
  }

  function turnSummaryCopy(summary) {
    const time = isObject(summary) && isObject(summary.anchor) ? formatFightTime(summary.anchor.fightTimeMs) : formatFightTime(0);
    const status = isObject(summary) ? summary.lastStatus : undefined;
    const label = typeof status === 'string' && has(SAVED_TURN_LABELS, status) ? SAVED_TURN_LABELS[status] : 'Saved turn';
    return `${time} \u00b7 ${label}`;
  }

  function normalizePreparation(value, { recordingId, manifest, anchor } = {}) {
    if (!exactKeys(value, ['schemaVersion', 'clientTurnId', 'recordingId', 'anchor'])) return refuse(TEXTS.preparationShape);
    const valid = turnIdentityValid(value, recordingId, manifest) && sameAnchor(value.anchor, anchor);
    if (!valid) return refuse(TEXTS.preparationIdentity);
    return accept(Object.freeze({
      schemaVersion: SCHEMA_VERSION,
      clientTurnId: value.clientTurnId,
      recordingId: value.recordingId,
      anchor: Object.freeze({ fightTimeMs: value.anchor.fightTimeMs, actorGuid: guidOf(value.anchor) }),
    }));
  }

  // --- the turn view

  // A UTC timestamp as [epoch seconds, nanoseconds], or null.
  function utcInstant(value) {
    if (typeof value !== 'string' || value.length > 80) return null;
    const m = UTC_TIMESTAMP.exec(value);
    if (!m) return null;
    const [year, month, day, hour, minute, second] = m.slice(1, 7).map(Number);
    if (month < 1 || month > 12 || hour > 23 || minute > 59 || second > 60) return null;
    const daysInMonth = new Date(Date.UTC(year, month, 0)).getUTCDate();
    if (day < 1 || day > daysInMonth) return null;
    const date = new Date(0);
    date.setUTCFullYear(year, month - 1, day);
    date.setUTCHours(hour, minute, second, 0);
    const seconds = date.getTime() / 1000;
    if (!Number.isFinite(seconds)) return null;
    return [seconds, Number((m[7] || '').padEnd(9, '0'))];
  }

  const instantBefore = (a, b) => a[0] < b[0] || (a[0] === b[0] && a[1] < b[1]);

  function normalizeTurnError(value) {
    if (!exactKeys(value, ['code', 'message', 'retryable'])) return null;
    if (ruleText(value.code, 96) === null || ruleText(value.message, 800) === null) return null;
    if (typeof value.retryable !== 'boolean') return null;
    return Object.freeze({ code: value.code, message: value.message, retryable: value.retryable });
  }

  const EVIDENCE_KEYS = ['citationId', 'eventOrdinal', 'fightTimeMs', 'label'];
  const STATEMENT_KEYS = ['text', 'citationIds'];
  const ANSWER_KEYS = ['schemaVersion', 'headline', 'whatHappened', 'evidence', 'nextPull'];
  const CANDIDATE_KEYS = ['trackingKey', 'evidenceFightTimeMs', 'title'];

  // A completed answer, with `seekable` on every evidence item and on the
  // focus candidate (their time is captured video), or null.
  function normalizeAnswer(value, manifest) {
    const clock = fightClock(manifest);
    if (!clock || !exactKeys(value, ANSWER_KEYS, ['focusCandidate']) || value.schemaVersion !== SCHEMA_VERSION) return null;
    if (ruleText(value.headline, 96) === null || ruleText(value.nextPull, 320) === null) return null;
    const { evidence, whatHappened } = value;
    if (!Array.isArray(evidence) || evidence.length < 1 || evidence.length > 8) return null;
    if (!Array.isArray(whatHappened) || whatHappened.length < 1 || whatHappened.length > 4) return null;
    const timeValid = (t) => isSafe(t) && Math.abs(t) <= MAX_FIGHT_MS && insideClock(clock, t);
    const ids = new Set();
    const ordinals = new Set();
    const items = [];
    for (const item of evidence) {
      if (!exactKeys(item, EVIDENCE_KEYS)) return null;
      if (!isSafe(item.eventOrdinal) || item.eventOrdinal < MIN_EVENT_ORDINAL) return null;
      if (!timeValid(item.fightTimeMs) || ruleText(item.label, 120) === null) return null;
      if (item.citationId !== `event:${item.eventOrdinal}` || !CITATION.test(item.citationId)) return null;
      if (ids.has(item.citationId) || ordinals.has(item.eventOrdinal)) return null;
      ids.add(item.citationId);
      ordinals.add(item.eventOrdinal);
      items.push(Object.freeze({ ...item, seekable: isCaptured(manifest, item.fightTimeMs) }));
    }
    const statements = [];
    for (const statement of whatHappened) {
      if (!exactKeys(statement, STATEMENT_KEYS) || ruleText(statement.text, 320) === null) return null;
      const cited = statement.citationIds;
      if (!Array.isArray(cited) || cited.length < 1 || cited.length > 8) return null;
      if (new Set(cited).size !== cited.length || !cited.every((id) => typeof id === 'string' && ids.has(id))) return null;
      statements.push(Object.freeze({ text: statement.text, citationIds: Object.freeze(cited.slice()) }));
    }
    let candidate = null;
    if (!absent(value.focusCandidate)) {
      const c = value.focusCandidate;
      if (!exactKeys(c, CANDIDATE_KEYS, ['action', 'successCriterion'])) return null;
      if (ruleText(c.trackingKey, 240) === null || ruleText(c.title, 200) === null) return null;
      if (!timeValid(c.evidenceFightTimeMs)) return null;
      if (!optionalText(c.action, 1200, true) || !optionalText(c.successCriterion, 1200, true)) return null;
      candidate = Object.freeze({
        trackingKey: c.trackingKey,
        evidenceFightTimeMs: c.evidenceFightTimeMs,
        title: c.title,
        action: absent(c.action) ? null : c.action,
        successCriterion: absent(c.successCriterion) ? null : c.successCriterion,
        seekable: isCaptured(manifest, c.evidenceFightTimeMs),
      });
    }
    return Object.freeze({
      schemaVersion: SCHEMA_VERSION,
      headline: value.headline,
      whatHappened: Object.freeze(statements),
      evidence: Object.freeze(items),
      nextPull: value.nextPull,
      focusCandidate: candidate,
    });
  }

  const VIEW_KEYS = ['schemaVersion', 'clientTurnId', 'sessionId', 'encounterIdx', 'status', 'question', 'anchor', 'createdUtc', 'updatedUtc'];

  // A turn view of submit, poll or resume. `expected` carries the manifest
  // and, where set, the turn id, session id, encounter index, question and
  // anchor the view must have.
  function normalizeTurnView(value, expected = {}) {
    if (!exactKeys(value, VIEW_KEYS, ['answer', 'error'])) return refuse(TEXTS.viewShape);
    const manifest = expected.manifest;
    const created = utcInstant(value.createdUtc);
    const updated = utcInstant(value.updatedUtc);
    const answer = absent(value.answer) ? null : normalizeAnswer(value.answer, manifest);
    const error = absent(value.error) ? null : normalizeTurnError(value.error);
    const valid =
      value.schemaVersion === SCHEMA_VERSION &&
      isTurnId(value.clientTurnId) &&
      ruleText(value.sessionId, 160) !== null &&
      isSafe(value.encounterIdx) && value.encounterIdx >= 0 && value.encounterIdx <= 999 &&
      STATUSES.includes(value.status) &&
      ruleText(value.question, MAX_QUESTION_CHARS) !== null &&
      wireAnchorValid(value.anchor, manifest) &&
      (absent(value.answer) || answer !== null) &&
      (absent(value.error) || error !== null) &&
      created !== null && updated !== null && !instantBefore(updated, created);
    if (!valid) return refuse(TEXTS.viewContract);
    const coherent = WORKING.has(value.status)
      ? answer === null && error === null
      : value.status === 'completed'
        ? answer !== null && error === null
        : answer === null && error !== null;
    if (!coherent) return refuse(TEXTS.viewState);
    const same =
      (absent(expected.clientTurnId) || value.clientTurnId === expected.clientTurnId) &&
      (absent(expected.sessionId) || value.sessionId === expected.sessionId) &&
      (!isSafe(expected.encounterIdx) || value.encounterIdx === expected.encounterIdx) &&
      (absent(expected.question) || value.question === expected.question) &&
      (absent(expected.anchor) || sameAnchor(value.anchor, expected.anchor));
    if (!same) return refuse(TEXTS.viewIdentity);
    return accept(Object.freeze({
      schemaVersion: SCHEMA_VERSION,
      clientTurnId: value.clientTurnId,
      sessionId: value.sessionId,
      encounterIdx: value.encounterIdx,
      status: value.status,
      question: value.question,
      anchor: Object.freeze({ fightTimeMs: value.anchor.fightTimeMs, actorGuid: guidOf(value.anchor) }),
      answer,
      error,
      createdUtc: value.createdUtc,
      updatedUtc: value.updatedUtc,
    }));
  }

  function turnMatchesContext({ expectedGeneration, currentGeneration, recordingId, shownRecordingId, expected, view } = {}) {
    if (!isSafe(expectedGeneration) || expectedGeneration !== currentGeneration) return false;
    if (typeof recordingId !== 'string' || recordingId === '' || recordingId !== shownRecordingId) return false;
    return normalizeTurnView(view, expected).ok;
  }

  // --- the focus candidate and citations

  function focusCandidateMatch(candidate, recording) {
    if (!isObject(candidate) || !isObject(recording) || !isObject(recording.manifest)) return null;
    const review = recording.coachingReview;
    const findings = isObject(review) && Array.isArray(review.findings) ? review.findings : [];
    let count = 0;
    for (const finding of findings) {
      if (!isObject(finding) || finding.trackingKey !== candidate.trackingKey || !Array.isArray(finding.evidenceMoments)) continue;
      for (const moment of finding.evidenceMoments) {
        if (isObject(moment) && moment.fightTimeMs === candidate.evidenceFightTimeMs) count += 1;
      }
    }
    if (count !== 1) return null;
    return Object.freeze({
      request: Object.freeze({
        schemaVersion: SCHEMA_VERSION,
        recordingId: recording.manifest.recordingId,
        trackingKey: candidate.trackingKey,
        fightTimeMs: candidate.evidenceFightTimeMs,
      }),
    });
  }

  const INTENT_KEYS = ['schemaVersion', 'recordingId', 'trackingKey', 'fightTimeMs'];
  function focusIntentMatches(value, expected) {
    if (!exactKeys(value, INTENT_KEYS) || !exactKeys(expected, INTENT_KEYS)) return false;
    return value.schemaVersion === SCHEMA_VERSION && INTENT_KEYS.every((key) => value[key] === expected[key]);
  }

  function citationSeekTarget(answer, citationId, manifest) {
    const evidence = isObject(answer) && Array.isArray(answer.evidence) ? answer.evidence : [];
    const matches = evidence.filter((item) => isObject(item) && item.citationId === citationId);
    if (matches.length !== 1 || !validFightTime(manifest, matches[0].fightTimeMs)) return null;
    return Object.freeze({ fightTimeMs: matches[0].fightTimeMs });
  }

  // --- what the sheet shows

  function renderableState({ phase, view = null, error = null } = {}) {
    const sheetError = ruleText(error, 800, true);
    if (!isObject(view)) {
      const [label, tone] = has(PHASE_STATES, phase) ? PHASE_STATES[phase] : ['Exact turn unavailable', 'error'];
      const invalid = !has(PHASE_STATES, phase);
      return Object.freeze({ label, tone, final: invalid, polling: false, error: sheetError });
    }
    const status = view.status;
    const tone = status === 'completed' ? 'success' : ERROR_STATUSES.has(status) ? 'error' : 'working';
    const viewError = isObject(view.error) && typeof view.error.message === 'string' ? view.error.message : null;
    return Object.freeze({
      label: STATUS_LABELS[status] || 'Exact turn unavailable',
      tone,
      final: FINAL.has(status),
      polling: WORKING.has(status),
      error: viewError !== null ? viewError : sheetError,
    });
  }

  function layoutForViewport(width, height, dockVisible) {
    const w = Math.max(320, typeof width === 'number' && Number.isFinite(width) ? width : 1280);
    const h = Math.max(480, typeof height === 'number' && Number.isFinite(height) ? height : 720);
    if (w > DRAWER_BREAKPOINT_PX) {
      return Object.freeze({ mode: 'drawer', width: Math.min(420, w - 36), bottom: 18, maxHeight: h - 90 });
    }
    return Object.freeze({ mode: 'sheet', width: w - 16, bottom: dockVisible ? 76 : 12, maxHeight: Math.min(390, Math.floor(0.52 * h)) });
  }

  function formatFightTime(fightTimeMs) {
    const value = typeof fightTimeMs === 'number' && Number.isFinite(fightTimeMs) ? fightTimeMs : 0;
    const seconds = Math.round(Math.abs(value) / 1000);
    const text = `${Math.floor(seconds / 60)}:${String(seconds % 60).padStart(2, '0')}`;
    return value < 0 ? `\u2212${text}` : text;
  }

  return Object.freeze({
    SCHEMA_VERSION,
    MAX_QUESTION_CHARS,
    SUGGESTED_QUESTIONS,
    RESUMABLE_STATUSES: RESUMABLE,
    POLL_ONLY_STATUSES: POLL_ONLY,
    HISTORY_POLL_ONLY_STATUSES: HISTORY_POLL_ONLY,
    normalizeQuestion,
    questionUsage,
    normalizeAvailability,
    normalizeTurnSummary,
    normalizePreparation,
    normalizeTurnView,
    turnSummaryCopy,
    validFightTime,
    freezeAnchor,
    retargetDecision,
    sameAnchor,
    turnMatchesContext,
    focusCandidateMatch,
    focusIntentMatches,
    citationSeekTarget,
    renderableState,
    layoutForViewport,
    formatFightTime,
  });
});
