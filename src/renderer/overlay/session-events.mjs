// The session's events: "brindlex-event" turned into status texts, result
// popups and the coaching's hooks, and the other events of a session
// (upload failures, a resumed session, WoW Forever uploads and live results).
import { invoke, isRecord, logFailure, overlayState, text, trimmed } from './page.mjs';
import { BASE_HEIGHT, COMPACT_WIDTH, resize } from './sizing.mjs';
import { setStatus, setUploadOutcome } from './status.mjs';
import { POPUP_MS, showLivePopup, showResultPopup } from './popups.mjs';
import { TOAST_MS, showActionToast, showWarningToast } from './toasts.mjs';
import { onCoachingEncounterStart, resetCoachingForNewSession } from './coaching-card.mjs';
import { hideSheet } from './cheat-sheet.mjs';
import { clearErrorPanel } from './error-panel.mjs';

// The maker's WoW Forever site, and the two exact forms of a WoW Forever
// live result link.
var FOREVER_JOURNAL_URL = 'https://forever.brindlex.example/journal/';
var FOREVER_RESULT_LINK = /^https:\/\/(?:dev\.)?forever\.brindlex\.example\/live\/\?s=[0-9a-f]{32}$/;
var LOCAL_RESULT_LINK = /^http:\/\/(?:127\.0\.0\.1|localhost):[0-9]{2,5}\/live\/\?s=[0-9a-f]{32}$/;
var RESUMED_TOAST_DELAY_MS = 3000;

var lastKeyTitle = '';
var lastLiveSessionId = null;
var pendingLivePopup = null;
var lastKey = { success: null, durationMs: 0 };
var resumedTimer = null;

function dropPendingLivePopup() {
  pendingLivePopup = null;
}

function onLiveSessionReady(event) {
  var sessionId = event.sessionId;
  if (typeof sessionId !== 'string' || sessionId === '' || sessionId === lastLiveSessionId) return;
  lastLiveSessionId = sessionId;
  var type = event.instanceType;
  var label = type === 'mythic_plus' ? 'M+' : type === 'dungeon' ? 'Dungeon' : 'Raid';
  var title = type === 'mythic_plus' && lastKeyTitle ? lastKeyTitle : text(event.zoneName) || label;
  var live = { sessionId: sessionId, label: label, title: title };
  if (overlayState.bossPullActive) pendingLivePopup = live;
  else showLivePopup(live);
}

// --- session events

function keyTitle(event) {
  return text(event.dungeonName) + ' +' + text(event.keyLevel);
}

// "Complete in 32:07" for a positive duration, else "Complete".
function completionText(durationMs) {
  if (!(typeof durationMs === 'number' && durationMs > 0)) return 'Complete';
  var seconds = Math.floor(durationMs / 1000);
  var rest = seconds % 60;
  return 'Complete in ' + Math.floor(seconds / 60) + ':' + (rest < 10 ? '0' : '') + rest;
}

function startNewSession() {
  clearErrorPanel();
  overlayState.bossPullActive = false;
  overlayState.latestBossPullStart = 0;
  dropPendingLivePopup();
  resetCoachingForNewSession();
  hideSheet(false);
}

var SESSION_EVENTS = {
  raid_session_started: function (event) {
    startNewSession();
    var place = text(event.zoneName) || (event.isDungeon === true ? 'Dungeon' : 'Raid');
    setStatus('streaming', 'Session Started', place);
    resize(COMPACT_WIDTH, BASE_HEIGHT);
  },
  encounter_started: function (event) {
    overlayState.bossPullActive = true;
    overlayState.latestBossPullStart =
      typeof event.timestampMs === 'number' && isFinite(event.timestampMs) ? event.timestampMs : Date.now();
    setStatus('streaming', 'In Combat', text(event.encounterName) + ' (' + text(event.difficulty) + ')');
    onCoachingEncounterStart(event);
  },
  encounter_ended: function (event) {
    overlayState.bossPullActive = false;
    hideSheet(false);
    if (pendingLivePopup) {
      var live = pendingLivePopup;
      pendingLivePopup = null;
      showLivePopup(live);
    }
    setStatus('streaming', event.success === true ? '\u2713 Kill' : '\u2717 Wipe', text(event.encounterName));
  },
  encounter_uploaded: function () {
    setUploadOutcome('success');
  },
  raid_session_ended: function (event) {
    overlayState.bossPullActive = false;
    hideSheet(false);
    var count = Number.isSafeInteger(event.encounterCount) && event.encounterCount > 0 ? event.encounterCount : 0;
    setStatus('ready', 'Session Ended', count + ' encounters');
    resize(COMPACT_WIDTH, BASE_HEIGHT);
    setUploadOutcome('success');
    var report = text(event.finalReportId);
    if (report && count > 0) {
      showResultPopup({
        title: text(event.zoneName) || 'Raid Session',
        subtitle: count + (count === 1 ? ' encounter' : ' encounters') + ' uploaded',
        reportId: report,
        success: true
      });
    }
  },
  challenge_mode_started: function (event) {
    startNewSession();
    lastKeyTitle = keyTitle(event);
    setStatus('streaming', 'Key Started', lastKeyTitle);
    resize(COMPACT_WIDTH, BASE_HEIGHT);
  },
  challenge_mode_ended: function (event) {
    hideSheet(false);
    lastKey.success = typeof event.success === 'boolean' ? event.success : null;
    lastKey.durationMs = typeof event.durationMs === 'number' && isFinite(event.durationMs) ? event.durationMs : 0;
    var outcome = event.success === true ? '\u2713 ' + completionText(lastKey.durationMs) : '\u2717 Not completed';
    setStatus('streaming', outcome, keyTitle(event));
    setUploadOutcome('uploading');
  },
  challenge_mode_uploaded: function (event) {
    var title = keyTitle(event);
    setStatus('ready', 'Uploaded', title);
    setUploadOutcome('success');
    var report = text(event.reportId) || text(event.s3Key);
    if (report) {
      var subtitle = lastKey.success === true ? completionText(lastKey.durationMs)
        : lastKey.success === false ? 'Not completed' : 'Uploaded';
      showResultPopup({ title: title, subtitle: subtitle, reportId: report, success: lastKey.success });
    }
    lastKey.success = null;
    lastKey.durationMs = 0;
  },
  live_session_ready: onLiveSessionReady,
  error: function (event) {
    console.error('overlay: session error:', text(event.message));
  }
};

export function onSessionEvent(event) {
  var payload = event.payload;
  if (!isRecord(payload) || typeof payload.type !== 'string') return;
  if (!Object.prototype.hasOwnProperty.call(SESSION_EVENTS, payload.type)) return;
  SESSION_EVENTS[payload.type](payload);
}

// --- other events of the session

export function onUploadFailed(event) {
  var payload = isRecord(event.payload) ? event.payload : {};
  console.warn('overlay: upload failed:', text(payload.error));
  var instance = text(payload.instanceName);
  var what = instance || 'Your log';
  showWarningToast(payload.queuedForRetry === true
    ? "Upload failed \u2014 we'll retry " + what + ' automatically.'
    : "Couldn't reach Brindlex \u2014 " + what + " wasn't uploaded.", TOAST_MS);
  setStatus('warning', 'Upload Failed', instance || 'Check connection');
  setUploadOutcome('failed');
}

export function onSessionResumed(event) {
  var payload = isRecord(event.payload) ? event.payload : {};
  clearTimeout(resumedTimer);
  // The game may still show its loading screen.
  resumedTimer = setTimeout(function () {
    resumedTimer = null;
    var zone = trimmed(payload.zoneName) || 'instance';
    var message = 'Continued your ' + zone + ' session';
    if (payload.canStartNew === true && typeof payload.sessionKey === 'string') {
      var sessionKey = payload.sessionKey;
      showActionToast(message, 'Start new', function () {
        invoke('start_new_session', { sessionKey: sessionKey }).then(
          function () { showWarningToast('Started a new ' + zone + ' session', 5000); },
          function (error) {
            logFailure('could not start a new session', error);
            showWarningToast('Could not start a new session.', 5000);
          });
      }, POPUP_MS);
    } else {
      showWarningToast(message, 8000);
    }
  }, RESUMED_TOAST_DELAY_MS);
}

export function onForeverLogUploaded(event) {
  var payload = isRecord(event.payload) ? event.payload : {};
  var what = trimmed(payload.zoneName) || text(payload.fileName);
  showResultPopup({
    title: 'WoW Forever run uploaded',
    subtitle: what ? what + ' - see My Logs' : 'See My Logs on Brindlex Forever',
    url: typeof payload.url === 'string' && payload.url !== '' ? payload.url : FOREVER_JOURNAL_URL,
    buttonText: 'Open My Logs',
    success: true
  });
}

export function onForeverLiveResult(event) {
  var payload = isRecord(event.payload) ? event.payload : {};
  var url = payload.url;
  if (typeof url !== 'string') return;
  var accepted = FOREVER_RESULT_LINK.test(url) || (payload.local === true && LOCAL_RESULT_LINK.test(url));
  if (!accepted) return;
  showResultPopup({
    title: 'Pull result ready',
    subtitle: 'See it on Brindlex Forever',
    url: url,
    buttonText: 'Open Live Coach',
    success: true
  });
}

