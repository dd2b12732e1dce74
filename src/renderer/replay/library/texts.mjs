// The library's words: the rail's summary line, a card's state, coverage
// and monogram, the favourite button's texts, and the length of the fight
// a record holds. Pure: no document, no state.
import { formatBytes, formatStorageBudget, toCount, toNumber } from '../base/format.mjs';
import { isPlayableRecording } from '../base/state.mjs';

// "Partial key", "Partial pull", "Full key" or null, from a summary or a
// loaded record (whose manifest carries the same fields).
export function coverageCopy(recording) {
  const manifest = recording && typeof recording.manifest === 'object' ? recording.manifest : null;
  const pick = (key) => (recording && recording[key] != null ? recording[key] : manifest ? manifest[key] : undefined);
  const coverage = pick('clipCoverage');
  const scope = pick('clipScope');
  if (coverage === 'partial') return scope === 'run' ? 'Partial key' : 'Partial pull';
  if (scope === 'run') return 'Full key';
  return null;
}

export function recordingMonogram(label) {
  const text = typeof label === 'string' && label.trim() !== '' ? label : 'Replay';
  const words = text.trim().split(' ').filter((word) => word !== '');
  const first = (word) => Array.from(word)[0] || '';
  let letters;
  if (words.length >= 2) letters = first(words[0]) + first(words[words.length - 1]);
  else letters = Array.from(words[0] || '').slice(0, 2).join('') || 'R';
  return letters.toLocaleUpperCase();
}

export function favoriteCopy(pinned) {
  return pinned
    ? {
        label: 'Favorited',
        ariaLabel: 'Remove this replay from favorites',
        title: 'Remove favorite; this replay can be included in automatic cleanup',
      }
    : {
        label: 'Favorite',
        ariaLabel: 'Favorite this replay',
        title: 'Favorite this replay to protect it from automatic cleanup',
      };
}

export function getFightDuration(recording) {
  const events = recording && Array.isArray(recording.events) ? recording.events : [];
  for (let i = events.length - 1; i >= 0; i -= 1) {
    const event = events[i];
    if (event && (event.eventType === 'ENCOUNTER_END' || event.eventType === 'CHALLENGE_MODE_END')) {
      if (typeof event.fightTimeMs === 'number' && event.fightTimeMs > 0) return event.fightTimeMs;
      break;
    }
  }
  const manifest = (recording && recording.manifest) || {};
  return Math.max(0, toNumber(manifest.durationMs) - toNumber(manifest.measuredPreRollMs) - toNumber(manifest.postRollMs));
}

// The summary line of the rail, as text.
export function librarySummaryText(entries, summary) {
  if (entries.length === 0) return 'No saved pulls on this PC yet.';
  if (!summary) return `${entries.length} ${entries.length === 1 ? 'replay' : 'replays'} on this PC`;
  const playable = toCount(summary.playableCount);
  const pinned = toCount(summary.pinnedCount);
  const used = toCount(summary.usedBytes);
  const budget = toCount(summary.budgetBytes);
  const parts = [`${playable} saved ${playable === 1 ? 'replay' : 'replays'}`];
  parts.push(budget > 0 ? `${formatBytes(used)} of ${formatStorageBudget(budget)}` : `${formatBytes(used)} on this PC`);
  if (pinned !== 0) parts.push(`${pinned} ${pinned === 1 ? 'favorite' : 'favorites'}`);
  let text = parts.join(' \u00b7 ');
  if (summary.overBudget === true && budget > 0) {
    text += pinned > 0
      ? ' Favorites stay protected. Un-favorite or remove a replay to make space.'
      : ' Remove a replay to make space.';
  }
  return text;
}

// The state text of a card.
export function recordingStateText(summary) {
  if (isPlayableRecording(summary)) {
    const coverage = coverageCopy(summary);
    return coverage === 'Partial key' || coverage === 'Partial pull' ? coverage : 'On this PC';
  }
  if (summary.failureReason) return 'Incomplete';
  return summary.valid === true ? 'Video unavailable' : 'Needs attention';
}
