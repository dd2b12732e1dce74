// The post-pull coaching card: the "Analyzing your pull\u2026" indicator in
// the status bar, the card from "post-pull-findings" with its history of 20,
// its findings, and its breakdown and replay buttons.
import {
  $, element, invoke, isRecord, logFailure, openUrl, overlayState, text, trimmed, windowCall
} from './page.mjs';
import { BASE_HEIGHT, COMPACT_WIDTH, resize, resizeToCoaching, showOverlayPassively } from './sizing.mjs';
import { openReplayLibrary } from './status.mjs';
import { closePopup } from './popups.mjs';
import { showWarningToast } from './toasts.mjs';
import { requestSheet } from './cheat-sheet.mjs';

var MAX_POST_PULL_CARDS = 20;
var CARD_FINDINGS_SHOWN = 2;
var ANALYZING_TIMEOUT_MS = 100000;
var REPLAY_TOAST_MS = 6000;

var cards = {
  history: [], // at most MAX_POST_PULL_CARDS, oldest first
  index: -1, // of the card on screen in the history; -1 when none
  current: null, // the card on screen
  unhid: false // whether this page un-hid the overlay for it
};
var analyzing = { requests: [], timer: null };
var showInfoCards = false;

// --- post-pull coaching: the analyzing indicator

function clearAnalyzing() {
  analyzing.requests = [];
  clearTimeout(analyzing.timer);
  analyzing.timer = null;
  $('analyzing-indicator').classList.add('hidden');
}

function requestIdOf(payload) {
  var id = payload.requestId;
  return typeof id === 'string' || (typeof id === 'number' && isFinite(id)) ? String(id) : null;
}

// Shown in the status bar; never shows or resizes the window. A request
// that never reports its end is forgotten after 100 s.
export function onPostPullAnalyzing(payload) {
  var id = requestIdOf(payload);
  if (id !== null && analyzing.requests.indexOf(id) === -1) analyzing.requests.push(id);
  if (overlayState.bossPullActive) return;
  $('analyzing-indicator').classList.remove('hidden');
  clearTimeout(analyzing.timer);
  analyzing.timer = setTimeout(clearAnalyzing, ANALYZING_TIMEOUT_MS);
}

export function onPostPullAnalyzingDone(payload) {
  var id = requestIdOf(payload);
  analyzing.requests = analyzing.requests.filter(function (request) { return request !== id; });
  if (analyzing.requests.length === 0) clearAnalyzing();
}

// --- post-pull coaching: which findings count

function lowerTrimmed(value) {
  return trimmed(value).toLowerCase();
}

// Generic survival praise ("you did not die") says nothing worth a card.
// A finding's `body` is not part of the card's payload and counts as absent.
function isPraise(finding) {
  var said = [finding.action, finding.fix, finding.evidence].map(text).join('\n');
  if (/-death wipe/i.test(said)) return false;
  return lowerTrimmed(finding.title) === 'survival check passed' || /repeat:\s*you avoided death/i.test(said);
}

function keptFindings(payload) {
  if (!Array.isArray(payload.findings)) return [];
  return payload.findings.filter(function (finding) { return isRecord(finding) && !isPraise(finding); });
}

function isInfoOrNeutral(finding) {
  var severity = lowerTrimmed(finding.severity);
  return severity === 'info' || severity === 'neutral';
}

// Kept findings worth showing, Info and Neutral ones last (and only while
// the Info setting is on).
function actionableFindings(card) {
  var shown = card.findings.filter(function (finding) { return showInfoCards || !isInfoOrNeutral(finding); });
  return shown.filter(function (f) { return !isInfoOrNeutral(f); }).concat(shown.filter(isInfoOrNeutral));
}

function peerView(card) {
  return window.LivePeerComparison.view(card);
}

function worthShowing(card) {
  return actionableFindings(card).length > 0 || peerView(card) !== null;
}

// --- post-pull coaching: the history

function cardKey(payload) {
  var fight = text(payload.fightId);
  if (fight) return 'fight:' + fight;
  var pull = text(payload.pullNumber) || text(payload.attemptLabel) || text(payload.pullEndedAtMs) || String(Date.now());
  return 'pull:' + (text(payload.reportId) || 'unknown-report') + ':' + (text(payload.bossName) || 'unknown-boss') +
    ':' + pull;
}

// Replaces the card with the same key in place, or appends it (dropping
// the oldest beyond 20); answers the card's index.
function upsertCard(card) {
  for (var i = 0; i < cards.history.length; i++) {
    if (cards.history[i].key === card.key) {
      cards.history[i] = card;
      return i;
    }
  }
  cards.history.push(card);
  if (cards.history.length > MAX_POST_PULL_CARDS) {
    cards.history.shift();
    cards.index = Math.max(-1, cards.index - 1);
  }
  return cards.history.length - 1;
}

// Pull numbers restart per boss, so the pull's local end time decides.
function isStale(card) {
  var ended = card.pullEndedAtMs;
  return overlayState.latestBossPullStart > 0 && typeof ended === 'number' && isFinite(ended) && ended > 0 &&
    ended < overlayState.latestBossPullStart;
}

export function onPostPullFindings(event) {
  clearAnalyzing();
  if (!isRecord(event.payload)) return;
  var card = Object.assign({}, event.payload, { findings: keptFindings(event.payload) });
  if (!worthShowing(card)) return;
  card.key = cardKey(card);
  var index = upsertCard(card);
  // Never over combat, and never a pull older than the one running now.
  if (overlayState.bossPullActive || isStale(card)) {
    drawCardNavigation();
    return;
  }
  showCard(index, true);
}

// --- post-pull coaching: drawing the card

var SEVERITY_LABELS = {
  critical: 'Critical', high: 'High', medium: 'Medium', low: 'Low', info: 'Info', good: 'Good', praise: 'Good'
};

var DELTA_LABELS = {
  new: 'NEW', improving: 'IMPROVING', improved: 'IMPROVING', still_open: 'STILL OPEN', stillopen: 'STILL OPEN',
  fixed: 'FIXED'
};

function ownLabel(table, key) {
  return Object.prototype.hasOwnProperty.call(table, key) ? table[key] : null;
}

// The style class of a severity or delta: lower case, runs of anything
// but a-z and 0-9 as "-"; drawn with a prefix, so no outside value can
// name one of the page's own classes.
function styleClass(value) {
  return lowerTrimmed(value).replace(/[^a-z0-9]+/g, '-').replace(/^-+|-+$/g, '') || 'info';
}

function findingRow(finding) {
  var severity = styleClass(finding.severity);
  var row = element('div', 'finding severity-' + severity);
  var header = element('div', 'finding-header');
  header.appendChild(element('span', 'chip severity-chip severity-' + severity,
    ownLabel(SEVERITY_LABELS, lowerTrimmed(finding.severity)) || 'Info'));
  var delta = ownLabel(DELTA_LABELS, lowerTrimmed(finding.delta).replace(/[\s-]+/g, '_'));
  if (delta) header.appendChild(element('span', 'chip delta-chip delta-' + styleClass(finding.delta), delta));
  header.appendChild(element('span', 'finding-title', text(finding.title) || 'Finding'));
  row.appendChild(header);
  var action = text(finding.action) || text(finding.fix);
  if (action) row.appendChild(element('div', 'finding-action', action));
  if (text(finding.evidence)) row.appendChild(element('div', 'finding-evidence', text(finding.evidence)));
  if (text(finding.deltaNote)) row.appendChild(element('div', 'finding-delta-note', text(finding.deltaNote)));
  return row;
}

function drawCardFindings(card) {
  var list = $('card-findings');
  list.replaceChildren();
  actionableFindings(card).slice(0, CARD_FINDINGS_SHOWN).forEach(function (finding) {
    list.appendChild(findingRow(finding));
  });
  window.LivePeerComparison.appendTo(list, card);
}

function drawCardNavigation() {
  var total = cards.history.length;
  var onScreen = cards.current !== null && cards.index >= 0;
  $('card-count').textContent = (onScreen ? cards.index + 1 : 0) + ' / ' + total;
  $('card-previous').disabled = !onScreen || cards.index <= 0;
  $('card-next').disabled = !onScreen || cards.index >= total - 1;
}

function cardAttempt(card) {
  if (text(card.attemptLabel)) return text(card.attemptLabel);
  return text(card.pullNumber) ? 'Pull ' + text(card.pullNumber) : '';
}

function drawReplayButton(card) {
  var button = $('card-replay');
  var exact = isRecord(card.localReplay);
  var tooltip = exact
    ? 'Open the saved Vedir Oduriv for this pull; a coaching checkpoint opens on the same fight clock when available'
    : 'Open Vedir Oduriv and browse your saved pulls';
  button.textContent = exact ? 'Open Vedir Oduriv' : 'View recordings';
  button.title = tooltip;
  button.setAttribute('aria-label', tooltip);
}

function breakdownAddress(card) {
  return text(card.fightUrl) || text(card.reportUrl) || null;
}

// Shows the card at `index` of the history; `automatic` when it arrived
// now (it may then bring a hidden overlay back, passively).
function showCard(index, automatic) {
  if (index < 0 || index >= cards.history.length) return;
  closePopup();
  var card = cards.history[index];
  cards.index = index;
  cards.current = card;
  $('card-kicker').textContent = ['Next pull', text(card.playerName), cardAttempt(card)]
    .filter(function (part) { return part !== ''; }).join(' | ');
  $('card-title').textContent = text(card.bossName) || 'Latest pull';
  $('card-headline').textContent = text(card.headline) ||
    (peerView(card) !== null ? 'Observed spell use' : 'Top play findings');
  drawReplayButton(card);
  $('card-breakdown').disabled = breakdownAddress(card) === null;
  drawCardFindings(card);
  drawCardNavigation();
  $('coaching-card').classList.add('visible');
  resizeToCoaching();
  if (!automatic) return;
  showOverlayPassively().then(function (unhid) {
    if (cards.current === card) cards.unhid = cards.unhid || unhid;
  });
}

// Takes the card off screen; the history keeps it.
function hideCard() {
  cards.current = null;
  cards.index = -1;
  cards.unhid = false;
  $('coaching-card').classList.remove('visible');
  drawCardNavigation();
}

export function dismissCard() {
  var unhid = cards.unhid;
  hideCard();
  resize(COMPACT_WIDTH, BASE_HEIGHT);
  if (unhid) windowCall('hide').catch(function () {});
}

export function stepCard(offset) {
  if (cards.current === null) return;
  showCard(cards.index + offset, false);
}

export function openBreakdown() {
  var address = cards.current ? breakdownAddress(cards.current) : null;
  if (!address) return;
  cards.unhid = false; // the player engaged: the overlay stays
  openUrl(address);
}

var REPLAY_TOASTS = {
  invalid_caller: 'This replay action is not available here.',
  invalid_identity: 'This coaching card cannot prove an exact local replay identity.',
  not_saved: 'No playable saved video matches this exact pull.',
  ambiguous: 'Multiple saved videos claim this pull, so Vedir Oduriv refused to guess.',
  checkpoint_unavailable: 'This coaching moment is outside the playable fight window.',
  window_unavailable: 'Vedir Oduriv could not open its review window.',
  internal: 'Vedir Oduriv could not prepare this exact pull.'
};

// The exact pull of the card when it carries one; else the library (a
// card with an identity never falls back to the newest recording).
export async function openCardReplay() {
  var card = cards.current;
  var button = $('card-replay');
  if (!card || button.disabled) return;
  if (!isRecord(card.localReplay)) {
    openReplayLibrary();
    return;
  }
  var replay = card.localReplay;
  button.disabled = true;
  button.setAttribute('aria-busy', 'true');
  try {
    await invoke('open_post_pull_replay', {
      request: {
        sessionId: replay.sessionId,
        encounterIdx: replay.encounterIdx,
        fightId: replay.fightId,
        fightTimeMs: Number.isSafeInteger(replay.fightTimeMs) ? replay.fightTimeMs : null
      }
    });
  } catch (error) {
    var code = isRecord(error) && typeof error.code === 'string' ? error.code : '';
    logFailure('could not open the exact replay (' + (code || 'no code') + ')', error);
    showWarningToast(ownLabel(REPLAY_TOASTS, code) || 'Vedir Oduriv could not open this exact pull.', REPLAY_TOAST_MS);
  } finally {
    button.disabled = false;
    button.removeAttribute('aria-busy');
  }
}

// --- what the settings and the session events call

export function applyCardSettings(settings, atStart) {
  var showInfo = settings.showInfoPostPullCards === true;
  var infoChanged = showInfo !== showInfoCards;
  showInfoCards = showInfo;
  if (!atStart && infoChanged && cards.current !== null) {
    if (worthShowing(cards.current)) {
      drawCardFindings(cards.current);
      resizeToCoaching();
    } else {
      hideCard();
      resize(COMPACT_WIDTH, BASE_HEIGHT);
    }
  }
}

// A boss is pulled: no card over combat, and the sheet for this boss.
export function onCoachingEncounterStart(event) {
  clearAnalyzing();
  if (cards.current !== null) {
    hideCard();
    resize(COMPACT_WIDTH, BASE_HEIGHT);
  }
  requestSheet(event);
}

export function resetCoachingForNewSession() {
  clearAnalyzing();
  cards.history = [];
  hideCard();
}

