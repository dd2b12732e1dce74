// Coaching for the replay page tests: a pull's review with its findings, the
// views load_coach_focus and set_coach_focus answer (a focus taken from
// rec-1, evaluated on rec-1, on the later rec-2 with a verified result, and
// on an unrelated rec-3), coaching histories and exact-moment records.
// The recordings are those of replay-fixtures.mjs: the pull from clip 2 s
// to 9 s, fight times 0 to 6999 playable.
import { STORED_MS } from './replay-fixtures.mjs';

export const TRACKING_KEY = 'dodge:phase-blade';
export const TURN_ID = '1b4e28ba-2fa1-41d2-883f-0016d3cca427';

export function finding(more = {}) {
  return {
    severity: 'high',
    title: 'Dodge Phase Blade',
    action: 'Step sideways as the cast starts',
    evidence: 'Hit 3 times by Phase Blade',
    successCriterion: 'Zero Phase Blade hits',
    delta: 'Improved',
    deltaNote: 'One fewer than pull 2',
    trackingKey: TRACKING_KEY,
    evidenceMoments: [{ fightTimeMs: 3000, label: 'Phase Blade hit' }],
    ...more,
  };
}

export function review(more = {}) {
  return {
    headline: 'Two things cost this pull',
    playerName: 'Brindle',
    playerGuid: 'Player-1305-0A1B2C3D',
    baselinePullNumber: null,
    baselineEncounterIdx: 0,
    findings: [finding()],
    ...more,
  };
}

export const coachingMoment = (fightTimeMs, more = {}) => ({
  fightTimeMs,
  title: 'Dodge Phase Blade',
  evidenceLabel: 'Phase Blade hit',
  action: 'Step sideways as the cast starts',
  severity: 'high',
  trackingKey: TRACKING_KEY,
  ...more,
});

export function focus(more = {}) {
  return {
    sourceRecordingId: 'rec-1',
    trackingKey: TRACKING_KEY,
    sourceFightTimeMs: 3000,
    sourceClipTimeMs: 5000,
    title: 'Dodge Phase Blade',
    action: 'Step sideways as the cast starts',
    evidence: 'Hit 3 times by Phase Blade',
    success: 'Zero Phase Blade hits',
    player: 'Brindle',
    encounter: 'Sikran',
    source: { sessionId: 'live-1', encounterIdx: 1, fightId: '7d444840-9dc0-11d1-b245-5ffdce74fad2', storedUtcMs: STORED_MS },
    comparisonReady: true,
    ...more,
  };
}

const NEUTRAL = {
  verdict: null, baselineRecordingId: null, baselineEvidenceFightTimeMs: null, currentEvidenceFightTimeMs: null, exactComparablePullResult: null,
};

// The result of rec-2 (pull 2) against rec-1 (pull 1): Improved.
export function comparableResult(more = {}) {
  return {
    schemaVersion: 1,
    baselineFightId: '7d444840-9dc0-11d1-b245-5ffdce74fad2',
    currentFightId: 'f81d4fae-7dec-11d0-a765-00a0c91e6bf6',
    sessionId: 'live-1',
    encounterId: 2902,
    baselineEncounterIdx: 1,
    currentEncounterIdx: 2,
    playerName: 'Brindle',
    playerGuid: 'Player-1305-0A1B2C3D',
    comparableIdentity: { difficultyId: 16, focalSpecId: 62, gameEnvironment: 1 },
    trackingKey: TRACKING_KEY,
    ruleId: 'rotation.cast_gaps',
    spellId: 20271,
    status: 'Improved',
    direction: 'LowerIsBetter',
    baselineValue: 10,
    currentValue: 9,
    unit: 'seconds',
    baselineCount: 5,
    currentCount: 5,
    target: { kind: 'CastGap', applicabilityVersion: 2, valueIssueThreshold: 8, countIssueThreshold: 3, logic: 'AnyAxisBelowIssueThreshold' },
    baselineFightDurationMs: 280000,
    currentFightDurationMs: 300000,
    baselineEligibleExposureMs: 240000,
    currentEligibleExposureMs: 250000,
    baselineOpportunityCount: 38,
    currentOpportunityCount: 40,
    currentEvidenceFightTimeMs: [1000, 4500],
    ...more,
  };
}

export const views = {
  none: { schemaVersion: 1, focus: null, activeRecordingId: null, evaluation: null },
  idle: (f = focus()) => ({ schemaVersion: 1, focus: f, activeRecordingId: null, evaluation: null }),
  source: (f = focus()) => ({
    schemaVersion: 1, focus: f, activeRecordingId: 'rec-1', evaluation: { ...NEUTRAL, neutralReason: 'source', sourceEvidenceFightTimeMs: 3000 },
  }),
  verdict: (f = focus(), evaluation = {}) => ({
    schemaVersion: 1,
    focus: f,
    activeRecordingId: 'rec-2',
    evaluation: {
      verdict: 'Improved',
      neutralReason: null,
      sourceEvidenceFightTimeMs: 3000,
      baselineRecordingId: 'rec-1',
      baselineEvidenceFightTimeMs: 3000,
      currentEvidenceFightTimeMs: 4500,
      exactComparablePullResult: comparableResult(),
      ...evaluation,
    },
  }),
  unrelated: (f = focus(), recordingId = 'rec-3') => ({
    schemaVersion: 1, focus: f, activeRecordingId: recordingId, evaluation: { ...NEUTRAL, neutralReason: 'unrelated', sourceEvidenceFightTimeMs: 3000 },
  }),
};

export const occurrence = (recordingId, storedUtcMs, fightTimeMs, more = {}) => ({
  recordingId,
  encounterLabel: 'Sikran',
  storedUtcMs,
  isCurrent: false,
  isComparisonBaseline: false,
  delta: 'StillOpen',
  deltaNote: null,
  evidence: 'Hit again',
  fightTimeMs,
  ...more,
});

// --- the exact-moment coach

export const availability = (more = {}) => ({ schemaVersion: 1, recordingId: 'rec-1', enabled: true, reason: 'available', ...more });

export const preparation = (fightTimeMs = 3000, actorGuid = null, clientTurnId = TURN_ID) => ({
  schemaVersion: 1, clientTurnId, recordingId: 'rec-1', anchor: { fightTimeMs, actorGuid },
});

export const savedTurn = (clientTurnId, lastStatus, fightTimeMs = 1000, more = {}) => ({
  schemaVersion: 1,
  clientTurnId,
  recordingId: 'rec-1',
  anchor: { fightTimeMs, actorGuid: null },
  lastStatus,
  updatedUtcMs: STORED_MS,
  blocksNewTurn: !['completed', 'evidenceUnavailable', 'failed'].includes(lastStatus),
  ...more,
});

export function answer(more = {}) {
  return {
    schemaVersion: 1,
    headline: 'Phase Blade hit you at 0:03',
    whatHappened: [{ text: 'Phase Blade hit you while you stood in front of Sikran.', citationIds: ['event:7', 'event:9'] }],
    evidence: [
      { citationId: 'event:7', eventOrdinal: 7, fightTimeMs: 3000, label: 'Phase Blade hit' },
      { citationId: 'event:9', eventOrdinal: 9, fightTimeMs: 4500, label: 'Second hit' },
    ],
    nextPull: 'Step sideways as the cast starts.',
    focusCandidate: { trackingKey: TRACKING_KEY, evidenceFightTimeMs: 3000, title: 'Dodge Phase Blade', action: null, successCriterion: null },
    ...more,
  };
}

export function turnView(status, more = {}) {
  const ended = ['evidenceUnavailable', 'failed', 'dispatchUnresolved'].includes(status);
  return {
    schemaVersion: 1,
    clientTurnId: TURN_ID,
    sessionId: 'live-1',
    encounterIdx: 1,
    status,
    question: 'Why did I die?',
    anchor: { fightTimeMs: 3000, actorGuid: null },
    answer: status === 'completed' ? answer() : null,
    error: ended ? { code: 'NO_EVIDENCE', message: 'No exact log evidence was found for this moment.', retryable: false } : null,
    createdUtc: '2025-01-01T10:00:00Z',
    updatedUtc: '2025-01-01T10:00:02.250Z',
    ...more,
  };
}
