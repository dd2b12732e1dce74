// The overlay page: a small heads-up display over the game. It shows whether
// the player is signed in, whether the game runs and what the combat-log
// watcher is doing; it starts log watching and retries until a log exists;
// it signs the player in; it turns the native side's session events into
// status texts, popups with links to the web analysis, toasts, an error
// panel and an activity log; and it sizes its own window to the panels on
// screen.
//
// This module starts the page: it wires the buttons and the native side's
// events to the page's modules, one per concern.
import { $, bridge, invoke, isRecord, logFailure } from './page.mjs';
import { armSafetyShow, closeOverlay, showWindowOnce } from './sizing.mjs';
import {
  applyOpacity, drawPauseButton, onWowStarted, onWowStopped, openReplayLibrary, openWindowCommand, setActiveFlavor,
  setStatus, startPolls, togglePause, watchPointer
} from './status.mjs';
import { checkSignIn, login, onAuthStateChanged } from './sign-in.mjs';
import { dismissPopup, onPopupButton, setPopupSetting } from './popups.mjs';
import {
  onForeverLiveResult, onForeverLogUploaded, onSessionEvent, onSessionResumed, onUploadFailed
} from './session-events.mjs';
import { onToastButton, reportUncaughtErrors } from './toasts.mjs';
import { dismissErrorPanel, onAdvancedLoggingRequired } from './error-panel.mjs';
import {
  addLogLine, clearActivityLog, copyActivityLog, restoreActivityLog, toggleActivityLog
} from './activity-log.mjs';
import {
  applyCardSettings, dismissCard, onPostPullAnalyzing, onPostPullAnalyzingDone, onPostPullFindings, openBreakdown,
  openCardReplay, stepCard
} from './coaching-card.mjs';
import { applySheetSettings, chooseRole, expandSheet, hideSheet } from './cheat-sheet.mjs';

function on(id, handler) {
  $(id).addEventListener('click', handler);
}

function wireButtons() {
  on('activity-log-button', toggleActivityLog);
  on('settings-button', function () { openWindowCommand('open_settings_window'); });
  on('capture-indicator', openReplayLibrary);
  on('pause-button', togglePause);
  on('upload-button', function () { openWindowCommand('open_upload_window'); });
  on('close-button', closeOverlay);
  on('login-close-button', closeOverlay);
  on('login-button', login);
  on('activity-log-copy', copyActivityLog);
  on('activity-log-clear', clearActivityLog);
  on('popup-button', onPopupButton);
  on('popup-close', dismissPopup);
  on('toast-button', onToastButton);
  on('card-dismiss', dismissCard);
  on('card-previous', function () { stepCard(-1); });
  on('card-next', function () { stepCard(1); });
  on('card-breakdown', openBreakdown);
  on('card-replay', openCardReplay);
  on('sheet-dismiss', function () { hideSheet(false); });
  on('sheet-chip', expandSheet);
  ['tank', 'healer', 'dps'].forEach(function (role) {
    on('sheet-tab-' + role, function () { chooseRole(role); });
  });
  on('error-dismiss', dismissErrorPanel);
}

// The coaching card's and the cheat sheet's settings, in that order.
function applyCoachingSettings(settings, atStart) {
  applyCardSettings(settings, atStart);
  applySheetSettings(settings, atStart);
}

async function loadSettings() {
  try {
    var settings = await invoke('get_settings');
    if (!isRecord(settings)) return;
    if (typeof settings.overlayOpacity === 'number') applyOpacity(settings.overlayOpacity);
    if (typeof settings.showPostSessionPopup === 'boolean') setPopupSetting(settings.showPostSessionPopup);
    applyCoachingSettings(settings, true);
  } catch (error) {
    logFailure('could not read the settings', error);
  }
}

function listen(name, handler) {
  if (!bridge) return;
  Promise.resolve()
    .then(function () {
      return bridge.listen(name, function (event) {
        try {
          handler(isRecord(event) ? event : { payload: undefined });
        } catch (error) {
          console.error('overlay: handling ' + name + ' failed', error);
        }
      });
    })
    .catch(function (error) { logFailure('could not listen to ' + name, error); });
}

function payloadOf(handler) {
  return function (event) { handler(isRecord(event.payload) ? event.payload : {}); };
}

function registerListeners() {
  listen('wow-started', onWowStarted);
  listen('wow-stopped', function () {
    hideSheet(false);
    onWowStopped();
  });
  listen('watcher-flavor', payloadOf(function (payload) {
    if (typeof payload.flavor === 'string' && payload.flavor !== '') setActiveFlavor(payload.flavor);
  }));
  listen('log-inactivity-warning', function () {
    setStatus('warning', 'No Activity', 'Run /combatlog in WoW');
  });
  listen('log-activity-resumed', function () {
    /* the next status poll restores the status */
  });
  listen('auth-state-changed', onAuthStateChanged);
  listen('overlay-opacity-changed', function (event) { applyOpacity(event.payload); });
  listen('settings-changed', payloadOf(function (settings) { applyCoachingSettings(settings, false); }));
  listen('brindlex-event', onSessionEvent);
  listen('upload-failed', onUploadFailed);
  listen('session-resumed', onSessionResumed);
  listen('advanced-logging-required', onAdvancedLoggingRequired);
  listen('forever-log-uploaded', onForeverLogUploaded);
  listen('forever-live-result', onForeverLiveResult);
  listen('activity-log', payloadOf(function (entry) { addLogLine(entry.level, entry.message); }));
  listen('post-pull-findings', onPostPullFindings);
  listen('post-pull-analyzing', payloadOf(onPostPullAnalyzing));
  listen('post-pull-analyzing-done', payloadOf(onPostPullAnalyzingDone));
}

async function start() {
  reportUncaughtErrors();
  wireButtons();
  watchPointer();
  drawPauseButton();
  await loadSettings();
  await checkSignIn();
  registerListeners();
  startPolls();
  restoreActivityLog();
  await showWindowOnce();
}

armSafetyShow();

// A module runs once the document is parsed.
start();
