// The overlay page: a small heads-up display over the game. It shows whether
// the player is signed in, whether the game runs and what the combat-log
// watcher is doing; it starts log watching and retries until a log exists;
// it signs the player in; it turns the native side's session events into
// status texts, popups with links to the web analysis, toasts, an error
// panel and an activity log; and it sizes its own window to the panels on
// screen.
//
// The page reaches the native side only through window.__BRINDLEX__ (commands,
// events, its own window). Text from outside (zone, dungeon, encounter and
// player names, service errors, activity messages) is only ever set as text.
(function () {
  'use strict';

  // --- implementation settings: the maker's web sites
  var WEB_ORIGIN = 'https://brindlex.example';
  var FOREVER_JOURNAL_URL = 'https://forever.brindlex.example/journal/';
  // The two exact forms of a WoW Forever live result link.
  var FOREVER_RESULT_LINK = /^https:\/\/(?:dev\.)?forever\.brindlex\.example\/live\/\?s=[0-9a-f]{32}$/;
  var LOCAL_RESULT_LINK = /^http:\/\/(?:127\.0\.0\.1|localhost):[0-9]{2,5}\/live\/\?s=[0-9a-f]{32}$/;

  // --- constants
  var STATUS_POLL_MS = 2000;
  var CAPTURE_POLL_MS = 1000;
  var LOG_RETRY_MS = 4000;
  var NO_LOG_HINT_TICKS = 8;
  var SAFETY_SHOW_MS = 5000;
  var UPLOAD_SUCCESS_MS = 3000;
  var UPLOAD_FAILURE_MS = 5000;
  var COMPACT_WIDTH = 360;
  var WIDE_WIDTH = 500;
  var BASE_HEIGHT = 58;
  var SIGNED_OUT_HEIGHT = 132;
  var CONTAINER_BORDER = 2;
  var RESIZE_SAFETY = 4;
  var SETTLE_PASSES = 3;
  var SCREEN_MARGIN = 80;
  var CHEAT_SHEET_FALLBACK_HEIGHT = 168;
  var COACHING_CARD_FALLBACK_HEIGHT = 240;
  var FRAME_WAIT_LIMIT_MS = 100;
  var POPUP_MS = 15000;
  var RESUMED_TOAST_DELAY_MS = 3000;
  var TOAST_MS = 10000;
  var ACTIVITY_LOG_LINES = 500;
  var COPIED_MS = 1500;
  var ACTIVITY_LOG_KEY = 'brindlex-activity-log-visible';
  var MAX_POST_PULL_CARDS = 20;
  var CARD_FINDINGS_SHOWN = 2;
  var ANALYZING_TIMEOUT_MS = 100000;
  var REPLAY_TOAST_MS = 6000;
  var AUTO_COLLAPSE_MS = window.BossCheatSheetModel.AUTO_COLLAPSE_MS;

  var bridge = window.__BRINDLEX__ || null;
  var currentWindow = bridge && bridge.currentWindow ? bridge.currentWindow : null;

  // --- page state
  var signedIn = false;
  var uploadsPaused = false;
  var wowRunning = false; // the game-active mark (class "wow-active" on the body)
  var watching = false;
  var retryTimer = null;
  var scanInFlight = false;
  var retryTicks = 0;
  var noLogHint = false;
  var foreverWait = false;
  var bossPullActive = false;
  var latestBossPullStart = 0;
  var popupSetting = true;
  var uploadOutcomeTimer = null;
  var windowShown = false;
  var safetyShowTimer = null;
  var statusPollTimer = null;
  var statusPollInFlight = false;
  var capturePollTimer = null;
  var capturePollInFlight = false;
  var lastAppliedSize = null;
  var resizeGate = window.BossCheatSheetModel.createResizeGate();

  // Popups, toasts and the activity log.
  var popup = { result: null, unhid: false, timer: null };
  var lastKeyTitle = '';
  var lastLiveSessionId = null;
  var pendingLivePopup = null;
  var lastKey = { success: null, durationMs: 0 };
  var toast = { timer: null, holdUntil: 0, action: null, queued: null };
  var resumedTimer = null;
  var copiedTimer = null;

  // The coaching card and the boss cheat sheet.
  var cards = {
    history: [], // at most MAX_POST_PULL_CARDS, oldest first
    index: -1, // of the card on screen in the history; -1 when none
    current: null, // the card on screen
    unhid: false // whether this page un-hid the overlay for it
  };
  var analyzing = { requests: [], timer: null };
  var showInfoCards = false;
  var sheet = {
    current: null, // the answer on screen
    title: '',
    role: 'dps',
    enabled: true,
    autoHide: true,
    generation: 0,
    collapseTimer: null,
    encounterStart: null // the last encounter_started event
  };

  // The hooks the session events and the settings call.
  var coaching = {
    applySettings: applyCoachingSettings, // (settings record, at start)
    onEncounterStart: onCoachingEncounterStart, // (encounter_started event)
    hideCheatSheet: function () { hideSheet(false); },
    resetForNewSession: resetCoachingForNewSession
  };

  // --- small helpers

  function $(id) {
    return document.getElementById(id);
  }

  function isRecord(value) {
    return value !== null && typeof value === 'object' && !Array.isArray(value);
  }

  // A value from outside as display text.
  function text(value) {
    if (typeof value === 'string') return value;
    if (typeof value === 'number' && isFinite(value)) return String(value);
    return '';
  }

  function trimmed(value) {
    return typeof value === 'string' ? value.trim() : '';
  }

  function invoke(command, args) {
    if (!bridge) return Promise.reject('The page bridge is not available.');
    return args === undefined ? bridge.invoke(command) : bridge.invoke(command, args);
  }

  function windowCall(operation, argument) {
    if (!currentWindow || typeof currentWindow[operation] !== 'function') {
      return Promise.reject('The window operation ' + operation + ' is not available.');
    }
    return Promise.resolve(currentWindow[operation](argument));
  }

  function logFailure(what, error) {
    console.warn('overlay: ' + what + ':', error);
  }

  function storage() {
    try {
      return window.localStorage;
    } catch (error) {
      return null;
    }
  }

  function openUrl(url) {
    if (!bridge || !bridge.opener) return;
    Promise.resolve()
      .then(function () { return bridge.opener.openUrl(url); })
      .catch(function (error) { logFailure('could not open ' + url, error); });
  }

  // 1.5M, 12.3K, 999.
  function formatCount(n) {
    if (n >= 1000000) return (n / 1000000).toFixed(1) + 'M';
    if (n >= 1000) return (n / 1000).toFixed(1) + 'K';
    return String(n);
  }

  // --- status

  // Only what changed is written: the polls set the same status every few
  // seconds, and every write repaints the overlay (costly in game, where it
  // is drawn as one translucent layer).
  function setText(element, value) {
    if (element.textContent !== value) element.textContent = value;
  }

  function setAttributeIfChanged(element, name, value) {
    if (element.getAttribute(name) !== value) element.setAttribute(name, value);
  }

  function setStatus(state, primary, secondary) {
    var dot = $('status-dot');
    if (dot.className !== 'status-dot ' + state) dot.className = 'status-dot ' + state;
    setText($('status-primary'), primary);
    // The second line wraps and is clamped to two rows; its tooltip holds it whole.
    var line = $('status-secondary');
    setText(line, secondary || '');
    if (secondary) setAttributeIfChanged(line, 'title', secondary);
    else if (line.hasAttribute('title')) line.removeAttribute('title');
  }

  function setWowRunning(running) {
    wowRunning = running;
    document.body.classList.toggle('wow-active', running);
  }

  async function checkWowRunning() {
    try {
      setWowRunning((await invoke('is_wow_running')) === true);
    } catch (error) {
      logFailure('could not ask whether WoW runs', error);
    }
  }

  // What shows while no log is watched.
  function showNoLogStatus() {
    if (!wowRunning) setStatus('idle', 'Waiting', 'Waiting for WoW');
    else if (foreverWait) setStatus('warning', 'Combat log off', 'Type /combatlog in WoW Forever');
    else if (noLogHint) setStatus('warning', 'No log found', 'Run /combatlog, or set your WoW folder in Settings');
    else setStatus('ready', 'WoW Detected', 'Finding combat log...');
  }

  function placeWithLines(place, status) {
    var lines = status.lineCount;
    if (typeof lines === 'number' && lines > 0) return place + ' \u00b7 ' + formatCount(lines) + ' lines';
    return place;
  }

  function showSessionStatus(place, status) {
    if (status.liveStreaming === true) setStatus('streaming', 'Streaming', place);
    else setStatus('streaming', 'Logging', place + ' \u00b7 combat log uploads at run end');
  }

  function showWatcherStatus(status) {
    if (uploadsPaused) {
      setStatus('idle', 'Paused', 'Uploads off');
    } else if (status.state === 'mythic_plus') {
      showSessionStatus(placeWithLines(text(status.dungeonName) + ' +' + text(status.keyLevel), status), status);
    } else if (status.state === 'raid') {
      var encounter = text(status.currentEncounter);
      var place = encounter ? text(status.zoneName) + ' - ' + encounter : text(status.zoneName);
      showSessionStatus(placeWithLines(place, status), status);
    } else if (status.state === 'idle') {
      if (!wowRunning) setStatus('idle', 'Waiting', 'Waiting for WoW');
      else if (!watching && retryTimer !== null) showNoLogStatus();
      else if (typeof status.lastActivitySecs === 'number' && status.lastActivitySecs > 300) {
        setStatus('warning', 'No Activity', 'Run /combatlog in WoW');
      } else if (status.hasAdvancedLogging === true) setStatus('ready', 'Logging', 'Waiting for instance');
      else setStatus('ready', 'Ready', 'Watching log');
    } else if (!wowRunning) {
      setStatus('idle', 'Waiting', 'Waiting for WoW');
    } else {
      setStatus('idle', 'Ready', 'Watching log');
    }
    resize(COMPACT_WIDTH, BASE_HEIGHT);
  }

  async function pollStatus() {
    if (!signedIn || statusPollInFlight) return;
    statusPollInFlight = true;
    try {
      setWowRunning((await invoke('is_wow_running')) === true);
      var status = await invoke('get_watcher_status');
      if (!isRecord(status)) throw new Error('the watcher status is not a record');
      if (!signedIn) return;
      if (typeof status.isPaused === 'boolean' && status.isPaused !== uploadsPaused) {
        uploadsPaused = status.isPaused;
        drawPauseButton();
      }
      showWatcherStatus(status);
    } catch (error) {
      logFailure('status poll failed', error);
    } finally {
      statusPollInFlight = false;
    }
  }

  // --- log watching

  function stopRetry() {
    if (retryTimer !== null) clearInterval(retryTimer);
    retryTimer = null;
    retryTicks = 0;
    noLogHint = false;
    foreverWait = false;
  }

  function ensureRetry() {
    if (retryTimer === null) retryTimer = setInterval(retryTick, LOG_RETRY_MS);
  }

  async function startLogWatching() {
    // The native start stops any running watch first: never two scans at once.
    if (scanInFlight) return;
    scanInFlight = true;
    try {
      var answer;
      try {
        answer = await invoke('auto_start_log_watching');
      } catch (error) {
        logFailure('could not start log watching', error);
        watching = false;
        setStatus('ready', 'Ready', 'Waiting for WoW');
        ensureRetry();
        return;
      }
      foreverWait = isRecord(answer) && answer.awaitingForeverLog === true;
      if (isRecord(answer) && typeof answer.logPath === 'string' && answer.logPath !== '') {
        watching = true;
        stopRetry();
        if (typeof answer.flavor === 'string' && answer.flavor !== '') setActiveFlavor(answer.flavor);
        setStatus('ready', 'Ready', 'Waiting for instance');
      } else {
        watching = false;
        setActiveFlavor(foreverWait ? 'forever' : null);
        ensureRetry();
        showNoLogStatus();
      }
    } finally {
      scanInFlight = false;
    }
  }

  async function retryTick() {
    try {
      if (!signedIn || watching) {
        stopRetry();
        return;
      }
      var running = (await invoke('is_wow_running')) === true;
      setWowRunning(running);
      if (!running) {
        retryTicks = 0;
        return;
      }
      await startLogWatching();
      if (!watching) {
        retryTicks += 1;
        if (retryTicks >= NO_LOG_HINT_TICKS) noLogHint = true;
      }
    } catch (error) {
      logFailure('log watching retry failed', error);
    }
  }

  // --- active flavor

  var FLAVOR_BADGES = { forever: 'Forever', classic_era: 'Era', classic: 'Classic' };

  function setActiveFlavor(flavor) {
    var active = typeof flavor === 'string' && flavor !== '' ? flavor : null;
    if (active) window.ForeverSetupModel.rememberActiveFlavor(storage(), active);
    var badge = $('flavor-badge');
    var label = active && Object.prototype.hasOwnProperty.call(FLAVOR_BADGES, active) ? FLAVOR_BADGES[active] : '';
    badge.textContent = label;
    badge.classList.toggle('hidden', label === '');
  }

  // --- window sizing

  function visible(id) {
    var element = $(id);
    return !!element && element.classList.contains('visible');
  }

  // A panel's height with its vertical margins (the toast and the error
  // panel are inset from the column's edges). 0 for a panel that measures 0.
  function panelHeight(element) {
    var height = Math.max(
      Math.ceil(element.getBoundingClientRect().height),
      Math.ceil(element.scrollHeight),
      Math.ceil(element.offsetHeight)
    );
    if (height <= 0) return 0;
    var style = window.getComputedStyle(element);
    var margins = (parseFloat(style.marginTop) || 0) + (parseFloat(style.marginBottom) || 0);
    return height + Math.ceil(margins);
  }

  // The panels in the column's order, each counted while it is on screen.
  function measureWindow(width, fallbackHeight) {
    var counted = [];
    var loginShown = visible('login-screen');
    if (!loginShown && !$('status-bar').classList.contains('hidden')) counted.push(['status-bar', 0]);
    if (visible('error-panel')) counted.push(['error-panel', 0]);
    var wide = false;
    if (visible('boss-cheat-sheet')) {
      counted.push(['boss-cheat-sheet', CHEAT_SHEET_FALLBACK_HEIGHT]);
      wide = true;
    }
    if (visible('coaching-card')) {
      counted.push(['coaching-card', COACHING_CARD_FALLBACK_HEIGHT]);
      wide = true;
    }
    if (loginShown) counted.push(['login-screen', 0]);
    if (visible('activity-log-panel')) counted.push(['activity-log-panel', 0]);
    if (visible('post-session-popup')) counted.push(['post-session-popup', 0]);
    if (visible('warning-toast')) counted.push(['warning-toast', 0]);

    var content = 0;
    if (counted.length === 0) {
      content = typeof fallbackHeight === 'number' && isFinite(fallbackHeight) ? Math.ceil(fallbackHeight) : BASE_HEIGHT;
    } else {
      counted.forEach(function (entry) {
        var measured = panelHeight($(entry[0]));
        content += measured > 0 ? measured : entry[1];
      });
    }
    var height = content + CONTAINER_BORDER + RESIZE_SAFETY;
    var available = Math.floor(Number(window.screen && window.screen.availHeight) || 0);
    var ceiling = available > 0 ? Math.max(BASE_HEIGHT, available - SCREEN_MARGIN) : Infinity;
    return {
      width: wide ? Math.max(width, WIDE_WIDTH) : width,
      height: Math.min(Math.ceil(height), ceiling)
    };
  }

  var LAYOUT_PANELS = ['status-bar', 'error-panel', 'boss-cheat-sheet', 'coaching-card', 'login-screen',
    'activity-log-panel', 'post-session-popup', 'warning-toast'];

  function readLayout() {
    LAYOUT_PANELS.forEach(function (id) {
      var element = $(id);
      if (element) void element.offsetHeight;
    });
  }

  // One animation frame; a hidden window gets no frames, so the wait is bounded.
  function nextFrame() {
    return new Promise(function (resolve) {
      var done = false;
      function finish() {
        if (done) return;
        done = true;
        resolve();
      }
      window.requestAnimationFrame(finish);
      setTimeout(finish, FRAME_WAIT_LIMIT_MS);
    });
  }

  async function waitForLayout() {
    readLayout();
    if (typeof window.requestAnimationFrame === 'function') {
      await nextFrame();
      await nextFrame();
    }
    readLayout();
  }

  async function applySize(request) {
    for (var pass = 0; pass < SETTLE_PASSES; pass++) {
      var size = measureWindow(request.width, request.height);
      if (lastAppliedSize && lastAppliedSize.width === size.width && lastAppliedSize.height === size.height) return;
      await windowCall('setSize', { width: size.width, height: size.height });
      lastAppliedSize = size;
      await waitForLayout();
    }
  }

  function resize(width, fallbackHeight) {
    return resizeGate.request({ width: width, height: fallbackHeight }, applySize).catch(function (error) {
      logFailure('resize failed', error);
    });
  }

  async function resizeAfterLayout(width, fallbackHeight) {
    await waitForLayout();
    return resize(width, fallbackHeight);
  }

  // --- showing the window

  // The window comes up without taking the focus from a running game: the
  // shell's plain show would take it on X11, so it is shown unfocusable and
  // asks for the focus only when the game does not run.
  async function showWindowOnce() {
    if (windowShown) return;
    windowShown = true;
    clearTimeout(safetyShowTimer);
    try {
      // The window has its page's size before it maps (the declared size
      // is not the page's), also when the safety show comes first.
      await resize(COMPACT_WIDTH, BASE_HEIGHT);
      await window.WindowPresentationModel.showWithoutActivation(currentWindow);
      var running = false;
      try {
        running = (await invoke('is_wow_running')) === true;
      } catch (error) {
        running = false;
      }
      if (!running) await windowCall('setFocus');
    } catch (error) {
      console.error('overlay: could not show the window', error);
    }
  }

  // True only when this call un-hid the overlay.
  async function showOverlayPassively() {
    try {
      if ((await windowCall('isVisible')) === true) return false;
      return (await invoke('show_overlay_passive')) === true;
    } catch (error) {
      return false;
    }
  }

  async function closeOverlay() {
    try {
      await invoke('hide_overlay_by_user');
    } catch (error) {
      logFailure('could not hide the overlay', error);
      windowCall('hide').catch(function (e) { logFailure('could not hide the window', e); });
    }
  }

  // --- sign-in

  function resetLoginButton() {
    var button = $('login-button');
    button.textContent = 'Login with Battle.net';
    button.disabled = false;
  }

  function showCompactView() {
    signedIn = true;
    $('login-screen').classList.remove('visible');
    $('status-bar').classList.remove('hidden');
    resize(COMPACT_WIDTH, BASE_HEIGHT);
  }

  function showLoginScreen() {
    signedIn = false;
    $('status-bar').classList.add('hidden');
    resetLoginButton();
    $('login-screen').classList.add('visible');
    resize(COMPACT_WIDTH, SIGNED_OUT_HEIGHT);
  }

  async function checkSignIn() {
    var authenticated = false;
    try {
      var auth = await invoke('get_auth_state');
      authenticated = isRecord(auth) && auth.is_authenticated === true;
    } catch (error) {
      logFailure('could not read the sign-in state', error);
    }
    if (!authenticated) {
      showLoginScreen();
      return;
    }
    await enterSignedIn('Ready', { askWowRunning: true });
  }

  // The compact view, with log watching started; `primary` says how the
  // player got here.
  async function enterSignedIn(primary, options) {
    showCompactView();
    setStatus('ready', primary, 'Looking for WoW');
    if (options.resetPause) {
      uploadsPaused = false;
      drawPauseButton();
    }
    if (options.askWowRunning) await checkWowRunning();
    startLogWatching();
  }

  async function login() {
    var button = $('login-button');
    button.textContent = 'Opening browser...';
    button.disabled = true;
    var ok = false;
    try {
      ok = (await invoke('authenticate')) === true;
    } catch (error) {
      logFailure('sign-in failed', error);
    }
    if (!ok) {
      resetLoginButton();
      return;
    }
    await enterSignedIn('Logged In', { resetPause: true, askWowRunning: true });
  }

  function onAuthStateChanged(event) {
    var authenticated = event.payload === true;
    if (authenticated && !signedIn) {
      enterSignedIn('Logged In', {});
    } else if (!authenticated && signedIn) {
      watching = false;
      stopRetry();
      showLoginScreen();
    }
  }

  // --- buttons of the status bar

  function drawPauseButton() {
    var button = $('pause-button');
    var title = uploadsPaused ? 'Resume uploads' : 'Pause uploads';
    button.classList.toggle('paused', uploadsPaused);
    button.title = title;
    button.setAttribute('aria-label', title);
  }

  async function togglePause() {
    try {
      if (uploadsPaused) {
        await invoke('resume_uploads');
        uploadsPaused = false;
        setStatus('ready', 'Resumed', 'Waiting for instance');
      } else {
        await invoke('pause_uploads');
        uploadsPaused = true;
        setStatus('idle', 'Paused', 'Uploads paused');
      }
      drawPauseButton();
    } catch (error) {
      logFailure('could not change uploads', error);
    }
  }

  // "uploading" (until replaced), "success" (3 s) or "failed" (5 s).
  function setUploadOutcome(outcome) {
    var mark = $('upload-outcome');
    clearTimeout(uploadOutcomeTimer);
    uploadOutcomeTimer = null;
    mark.setAttribute('data-outcome', outcome);
    mark.textContent = outcome === 'success' ? '\u2713' : outcome === 'failed' ? '\u2717' : '';
    var clear = function () {
      mark.removeAttribute('data-outcome');
      mark.textContent = '';
      uploadOutcomeTimer = null;
    };
    if (outcome === 'success') uploadOutcomeTimer = setTimeout(clear, UPLOAD_SUCCESS_MS);
    if (outcome === 'failed') uploadOutcomeTimer = setTimeout(clear, UPLOAD_FAILURE_MS);
  }

  function openWindowCommand(command) {
    invoke(command).catch(function (error) { logFailure(command + ' failed', error); });
  }

  // --- capture indicator (hidden where recording is unsupported, polled everywhere)

  async function pollCapture() {
    if (capturePollInFlight) return;
    capturePollInFlight = true;
    var model = window.CaptureReadinessModel;
    var button = $('capture-indicator');
    try {
      var readiness = await invoke('recording_readiness');
      var shown = model.presentation(readiness);
      setAttributeIfChanged(button, 'data-state', model.indicatorState(shown.phase));
      setAttributeIfChanged(button, 'title', shown.shortLabel + '. Click to open Vedir Oduriv.');
      setAttributeIfChanged(button, 'aria-label', shown.shortLabel + '. Open Vedir Oduriv.');
    } catch (error) {
      logFailure('could not read the recording status', error);
      var unavailable = model.presentation(null);
      setAttributeIfChanged(button, 'data-state', model.indicatorState(unavailable.phase));
      setAttributeIfChanged(button, 'title', unavailable.shortLabel + '. Click to review.');
      setAttributeIfChanged(button, 'aria-label', unavailable.shortLabel + '. Open Vedir Oduriv.');
    } finally {
      capturePollInFlight = false;
    }
  }

  async function openReplayLibrary() {
    try {
      await invoke('open_replay_window');
    } catch (error) {
      logFailure('could not open the replay window', error);
      showWarningToast('Could not open Vedir Oduriv. Try again from Settings.', 5000);
    }
  }

  // --- opacity

  function applyOpacity(value) {
    if (typeof value !== 'number' || !isFinite(value)) return;
    var opacity = Math.min(1, Math.max(0.1, value));
    document.documentElement.style.setProperty('--overlay-opacity', String(opacity));
  }

  // --- popups

  function closePopup() {
    clearTimeout(popup.timer);
    popup.timer = null;
    popup.result = null;
    popup.unhid = false;
    $('post-session-popup').classList.remove('visible');
  }

  function dismissPopup() {
    var unhid = popup.unhid;
    closePopup();
    resize(COMPACT_WIDTH, BASE_HEIGHT);
    if (unhid) windowCall('hide').catch(function () {});
  }

  function drawPopup(result, icon, iconClass) {
    $('popup-icon').textContent = icon;
    $('popup-icon').className = 'popup-icon ' + iconClass;
    $('popup-title').textContent = result.title;
    $('popup-subtitle').textContent = result.subtitle;
    $('popup-button').textContent = result.buttonText || 'View Analysis';
    $('post-session-popup').classList.add('visible');
  }

  // A result: {title, subtitle, success (true, false or null), url | reportId, buttonText}.
  function showResultPopup(result) {
    if (!popupSetting) return;
    var keepUnhid = popup.result !== null && popup.unhid;
    clearTimeout(popup.timer);
    popup.result = result;
    popup.unhid = keepUnhid;
    if (result.success === true) drawPopup(result, '\u2713', 'success');
    else if (result.success === false) drawPopup(result, '\u2717', 'failure');
    else drawPopup(result, '\u2191', 'uploaded');
    resizeAfterLayout(COMPACT_WIDTH, BASE_HEIGHT);
    showOverlayPassively().then(function (unhid) {
      if (popup.result === result) popup.unhid = popup.unhid || unhid;
    });
    popup.timer = setTimeout(dismissPopup, POPUP_MS);
  }

  // The live-session popup never un-hides a hidden overlay.
  function showLivePopup(live) {
    if (!popupSetting) return;
    closePopup();
    var result = {
      isSessionStart: true,
      title: live.title,
      subtitle: live.label + ' streaming live',
      sessionUrl: live.sessionId
        ? WEB_ORIGIN + '/auto-analysis/' + encodeURIComponent(live.sessionId)
        : WEB_ORIGIN + '/auto-analysis',
      buttonText: 'Watch Live',
      success: null
    };
    popup.result = result;
    drawPopup(result, '\u25cf', 'live');
    resizeAfterLayout(COMPACT_WIDTH, BASE_HEIGHT);
    popup.timer = setTimeout(dismissPopup, POPUP_MS);
  }

  function popupAddress(result) {
    if (result.url) return result.url;
    if (result.isSessionStart) return result.sessionUrl || null;
    if (result.reportId) return WEB_ORIGIN + '/report/' + encodeURIComponent(result.reportId) + '/';
    return null;
  }

  function onPopupButton() {
    var result = popup.result;
    if (!result) return;
    var address = popupAddress(result);
    if (!address) return;
    popup.unhid = false; // the player engaged: the overlay stays
    openUrl(address);
    dismissPopup();
  }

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
    if (bossPullActive) pendingLivePopup = live;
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
    bossPullActive = false;
    latestBossPullStart = 0;
    dropPendingLivePopup();
    coaching.resetForNewSession();
    coaching.hideCheatSheet();
  }

  var SESSION_EVENTS = {
    raid_session_started: function (event) {
      startNewSession();
      var place = text(event.zoneName) || (event.isDungeon === true ? 'Dungeon' : 'Raid');
      setStatus('streaming', 'Session Started', place);
      resize(COMPACT_WIDTH, BASE_HEIGHT);
    },
    encounter_started: function (event) {
      bossPullActive = true;
      latestBossPullStart =
        typeof event.timestampMs === 'number' && isFinite(event.timestampMs) ? event.timestampMs : Date.now();
      setStatus('streaming', 'In Combat', text(event.encounterName) + ' (' + text(event.difficulty) + ')');
      coaching.onEncounterStart(event);
    },
    encounter_ended: function (event) {
      bossPullActive = false;
      coaching.hideCheatSheet();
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
      bossPullActive = false;
      coaching.hideCheatSheet();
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
      coaching.hideCheatSheet();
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

  function onSessionEvent(event) {
    var payload = event.payload;
    if (!isRecord(payload) || typeof payload.type !== 'string') return;
    if (!Object.prototype.hasOwnProperty.call(SESSION_EVENTS, payload.type)) return;
    SESSION_EVENTS[payload.type](payload);
  }

  // --- other events of the session

  function onUploadFailed(event) {
    var payload = isRecord(event.payload) ? event.payload : {};
    console.warn('overlay: upload failed:', text(payload.error));
    var instance = text(payload.instanceName);
    var what = instance || 'Your log';
    showWarningToast(payload.queuedForRetry === true
      ? 'Upload failed \u2014 we\u2019ll retry ' + what + ' automatically.'
      : 'Couldn\u2019t reach Brindlex \u2014 ' + what + ' wasn\u2019t uploaded.', TOAST_MS);
    setStatus('warning', 'Upload Failed', instance || 'Check connection');
    setUploadOutcome('failed');
  }

  function onSessionResumed(event) {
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

  function onForeverLogUploaded(event) {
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

  function onForeverLiveResult(event) {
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

  // --- post-pull coaching

  // The measure widens the window to 500 while the card or the sheet is on
  // screen; asked for at the compact width, a resize that lands after they
  // went away (it waits for the layout) cannot keep the window wide.
  function resizeToCoaching() {
    resizeAfterLayout(COMPACT_WIDTH, BASE_HEIGHT);
  }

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
  function onPostPullAnalyzing(payload) {
    var id = requestIdOf(payload);
    if (id !== null && analyzing.requests.indexOf(id) === -1) analyzing.requests.push(id);
    if (bossPullActive) return;
    $('analyzing-indicator').classList.remove('hidden');
    clearTimeout(analyzing.timer);
    analyzing.timer = setTimeout(clearAnalyzing, ANALYZING_TIMEOUT_MS);
  }

  function onPostPullAnalyzingDone(payload) {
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
    return latestBossPullStart > 0 && typeof ended === 'number' && isFinite(ended) && ended > 0 &&
      ended < latestBossPullStart;
  }

  function onPostPullFindings(event) {
    clearAnalyzing();
    if (!isRecord(event.payload)) return;
    var card = Object.assign({}, event.payload, { findings: keptFindings(event.payload) });
    if (!worthShowing(card)) return;
    card.key = cardKey(card);
    var index = upsertCard(card);
    // Never over combat, and never a pull older than the one running now.
    if (bossPullActive || isStale(card)) {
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

  function element(tag, className, content) {
    var node = document.createElement(tag);
    if (className) node.className = className;
    if (content !== undefined) node.textContent = content;
    return node;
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

  function dismissCard() {
    var unhid = cards.unhid;
    hideCard();
    resize(COMPACT_WIDTH, BASE_HEIGHT);
    if (unhid) windowCall('hide').catch(function () {});
  }

  function stepCard(offset) {
    if (cards.current === null) return;
    showCard(cards.index + offset, false);
  }

  function openBreakdown() {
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
  async function openCardReplay() {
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

  // --- the boss cheat sheet

  var cheatSheetModel = window.BossCheatSheetModel;

  function sheetVisible() {
    return visible('boss-cheat-sheet');
  }

  function drawSheetTabs() {
    Array.prototype.forEach.call(document.querySelectorAll('#boss-cheat-sheet .sheet-tab'), function (tab) {
      var role = tab.getAttribute('data-role');
      var empty = sheet.current === null || cheatSheetModel.linesForRole(sheet.current, role).length === 0;
      tab.disabled = empty;
      tab.setAttribute('aria-disabled', empty ? 'true' : 'false');
      tab.setAttribute('aria-selected', role === sheet.role ? 'true' : 'false');
    });
  }

  // Each line as "situation — action" with the action emphasised, or whole.
  function drawSheetLines() {
    var list = $('sheet-lines');
    list.replaceChildren();
    if (sheet.current === null) return;
    cheatSheetModel.linesForRole(sheet.current, sheet.role).forEach(function (line) {
      var parts = cheatSheetModel.splitGlanceLine(line);
      var item = element('li', 'sheet-line');
      if (parts.action) {
        item.appendChild(element('span', 'sheet-situation', parts.situation));
        item.appendChild(document.createTextNode(' \u2014 '));
        item.appendChild(element('strong', 'sheet-action', parts.action));
      } else {
        item.textContent = parts.situation;
      }
      list.appendChild(item);
    });
  }

  function drawSheet() {
    drawSheetTabs();
    if (sheet.current === null) return;
    $('sheet-title').textContent = sheet.title;
    drawSheetLines();
    var chip = cheatSheetModel.chipLabel(sheet.current, sheet.role);
    $('sheet-chip').textContent = chip;
    $('sheet-chip').title = chip;
  }

  function stopCollapseTimer() {
    clearTimeout(sheet.collapseTimer);
    sheet.collapseTimer = null;
  }

  function scheduleCollapse() {
    stopCollapseTimer();
    if (!sheet.autoHide || !sheetVisible()) return;
    sheet.collapseTimer = setTimeout(function () {
      sheet.collapseTimer = null;
      if (!sheetVisible()) return;
      setSheetCollapsed(true);
    }, AUTO_COLLAPSE_MS);
  }

  function setSheetCollapsed(collapsed) {
    $('boss-cheat-sheet').classList.toggle('collapsed', collapsed);
    $('sheet-chip').setAttribute('aria-expanded', collapsed ? 'false' : 'true');
    resizeToCoaching();
  }

  // The chip opens the sheet again for the rest of the pull.
  function expandSheet() {
    stopCollapseTimer();
    setSheetCollapsed(false);
  }

  function showSheet(answer) {
    sheet.current = answer;
    sheet.role = cheatSheetModel.roleWithLines(answer, sheet.role);
    sheet.title = trimmed(answer.bossName) ||
      (isRecord(sheet.encounterStart) ? text(sheet.encounterStart.encounterName) : '') || 'Boss';
    drawSheet();
    var panel = $('boss-cheat-sheet');
    panel.classList.remove('collapsed');
    panel.classList.add('visible');
    scheduleCollapse();
    resizeToCoaching();
  }

  // Hides the sheet; unless `keepGeneration`, an answer still on its way is
  // dropped.
  function hideSheet(keepGeneration) {
    stopCollapseTimer();
    sheet.current = null;
    if (!keepGeneration) sheet.generation += 1;
    if (!sheetVisible()) return;
    var panel = $('boss-cheat-sheet');
    panel.classList.remove('visible', 'collapsed');
    drawSheetTabs();
    resize(COMPACT_WIDTH, BASE_HEIGHT);
  }

  function requestSheet(encounterStart) {
    sheet.encounterStart = encounterStart;
    sheet.generation += 1;
    var generation = sheet.generation;
    hideSheet(true);
    if (!cheatSheetModel.shouldFetch({ showBossCheatSheet: sheet.enabled }, encounterStart)) return;
    invoke('get_strategy_overlay', {
      encounterId: Number(encounterStart.encounterId),
      difficulty: encounterStart.difficulty
    }).then(function (answer) {
      // The pull ended, or a newer one started, meanwhile.
      if (generation !== sheet.generation || !bossPullActive) return;
      if (!cheatSheetModel.hasSheet(answer)) return;
      showSheet(answer);
    }, function (error) {
      if (generation === sheet.generation) logFailure('could not get the boss cheat sheet', error);
    });
  }

  function chooseRole(role) {
    if (sheet.current === null || cheatSheetModel.linesForRole(sheet.current, role).length === 0) return;
    sheet.role = cheatSheetModel.normalizeRole(role);
    invoke('update_setting', { key: 'bossCheatSheetRole', value: JSON.stringify(sheet.role) }).catch(function (error) {
      logFailure('could not save the cheat sheet role', error);
    });
    drawSheet();
    if (sheetVisible()) resizeToCoaching();
  }

  // --- coaching hooks

  function applyCoachingSettings(settings, atStart) {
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

    var wasEnabled = sheet.enabled;
    var hadAutoHide = sheet.autoHide;
    sheet.enabled = cheatSheetModel.settingEnabled(settings);
    sheet.autoHide = cheatSheetModel.autoHideEnabled(settings);
    if (Object.prototype.hasOwnProperty.call(settings, 'bossCheatSheetRole')) {
      sheet.role = cheatSheetModel.normalizeRole(settings.bossCheatSheetRole);
    }
    if (!atStart && !sheet.enabled) {
      hideSheet(false);
      drawSheetTabs();
      return;
    }
    drawSheet();
    if (sheetVisible()) {
      if (sheet.autoHide !== hadAutoHide) {
        if (sheet.autoHide) scheduleCollapse();
        else expandSheet();
      } else {
        resizeToCoaching();
      }
    }
    if (!atStart && !wasEnabled && bossPullActive && sheet.encounterStart !== null) {
      requestSheet(sheet.encounterStart);
    }
  }

  // A boss is pulled: no card over combat, and the sheet for this boss.
  function onCoachingEncounterStart(event) {
    clearAnalyzing();
    if (cards.current !== null) {
      hideCard();
      resize(COMPACT_WIDTH, BASE_HEIGHT);
    }
    requestSheet(event);
  }

  function resetCoachingForNewSession() {
    clearAnalyzing();
    cards.history = [];
    hideCard();
  }

  // --- error panel

  // A line of text with each "/command" (up to the next white space) as code.
  function appendInstructionLine(container, line) {
    var row = document.createElement('div');
    var pattern = /\/\S*/g;
    var last = 0;
    var match;
    while ((match = pattern.exec(line)) !== null) {
      if (match.index > last) row.appendChild(document.createTextNode(line.slice(last, match.index)));
      var code = document.createElement('code');
      code.textContent = match[0];
      row.appendChild(code);
      last = match.index + match[0].length;
    }
    if (last < line.length) row.appendChild(document.createTextNode(line.slice(last)));
    container.appendChild(row);
  }

  function showErrorPanel(payload) {
    var title = trimmed(payload.title);
    var message = trimmed(payload.message);
    var given = Array.isArray(payload.instructions) ? payload.instructions : [payload.instructions];
    var instructions = given.map(trimmed).filter(function (line) { return line !== ''; });
    if (!title && !message && instructions.length === 0) {
      console.warn('Suppressed empty error panel payload');
      return;
    }
    $('error-title').textContent = title || 'Error';
    $('error-message').textContent = message;
    $('error-message').classList.toggle('hidden', message === '');
    var list = $('error-instructions');
    list.replaceChildren();
    instructions.forEach(function (instruction) {
      instruction.split(/\r?\n/).forEach(function (line) { appendInstructionLine(list, line); });
    });
    $('error-panel').classList.add('visible');
    resizeAfterLayout(COMPACT_WIDTH, BASE_HEIGHT);
  }

  // The native side says what was refused ({message, dungeonName or
  // zoneName}); the panel adds what to do about it in the game.
  var ADVANCED_LOGGING_TITLE = 'Turn On Advanced Combat Logging';
  var ADVANCED_LOGGING_STEPS = [
    'In WoW, type /console advancedCombatLogging 1 or tick Advanced Combat Logging in the Network options.',
    'Brindlex records from your next boss pull or key.'
  ];

  function onAdvancedLoggingRequired(event) {
    setStatus('warning', 'Session Rejected', 'Enable advanced logging');
    var payload = isRecord(event.payload) ? event.payload : {};
    var given = Array.isArray(payload.instructions) ? payload.instructions : [payload.instructions];
    var hasSteps = given.some(function (line) { return trimmed(line) !== ''; });
    // A payload without any text still shows nothing.
    if (!hasSteps && !trimmed(payload.title) && !trimmed(payload.message)) {
      showErrorPanel(payload);
      return;
    }
    showErrorPanel({
      title: trimmed(payload.title) || ADVANCED_LOGGING_TITLE,
      message: payload.message,
      instructions: hasSteps ? payload.instructions : ADVANCED_LOGGING_STEPS
    });
  }

  // --- toasts

  function positiveDuration(duration) {
    return typeof duration === 'number' && isFinite(duration) && duration > 0 ? duration : TOAST_MS;
  }

  function displayToast(message, action, duration) {
    clearTimeout(toast.timer);
    $('toast-message').textContent = message;
    var button = $('toast-button');
    toast.action = action ? action.run : null;
    button.textContent = action ? action.text : '';
    button.classList.toggle('hidden', !action);
    $('warning-toast').classList.add('visible');
    toast.timer = setTimeout(endToast, duration);
    resizeAfterLayout(COMPACT_WIDTH, BASE_HEIGHT);
  }

  // Hides the toast and releases the toast area; a warning that waited for
  // an action toast shows now.
  function endToast() {
    clearTimeout(toast.timer);
    toast.timer = null;
    toast.action = null;
    toast.holdUntil = 0;
    $('warning-toast').classList.remove('visible');
    var queued = toast.queued;
    toast.queued = null;
    if (queued) displayToast(queued.message, null, queued.duration);
    else resize(COMPACT_WIDTH, BASE_HEIGHT);
  }

  function showWarningToast(message, duration) {
    var ms = positiveDuration(duration);
    if (toast.holdUntil > Date.now()) {
      // An action toast holds the area: its button is not replaced under the pointer.
      toast.queued = { message: message, duration: ms };
      return;
    }
    displayToast(message, null, ms);
  }

  function showActionToast(message, buttonText, action, duration) {
    var ms = positiveDuration(duration);
    toast.holdUntil = Date.now() + ms;
    displayToast(message, { text: buttonText, run: action }, ms);
  }

  function onToastButton() {
    var run = toast.action;
    if (!run) return;
    toast.action = null;
    endToast();
    run();
  }

  // --- activity log

  function twoDigits(n) {
    return (n < 10 ? '0' : '') + n;
  }

  function localTime() {
    var now = new Date();
    return twoDigits(now.getHours()) + ':' + twoDigits(now.getMinutes()) + ':' + twoDigits(now.getSeconds());
  }

  var LOG_LEVELS = ['info', 'success', 'warn', 'error'];

  function addLogLine(level, message) {
    var viewer = $('activity-log-viewer');
    var line = document.createElement('div');
    line.className = 'log-line ' + (LOG_LEVELS.indexOf(level) !== -1 ? level : 'info');
    line.textContent = '[' + localTime() + '] ' + text(message);
    viewer.appendChild(line);
    while (viewer.childElementCount > ACTIVITY_LOG_LINES) viewer.removeChild(viewer.firstElementChild);
    viewer.scrollTop = viewer.scrollHeight;
  }

  // The log opens on its newest lines.
  function setActivityLogOpen(open) {
    $('activity-log-panel').classList.toggle('visible', open);
    $('activity-log-button').classList.toggle('active', open);
    var viewer = $('activity-log-viewer');
    if (open) viewer.scrollTop = viewer.scrollHeight;
  }

  function toggleActivityLog() {
    var open = !visible('activity-log-panel');
    setActivityLogOpen(open);
    resizeAfterLayout(COMPACT_WIDTH, BASE_HEIGHT);
    try {
      window.localStorage.setItem(ACTIVITY_LOG_KEY, open ? 'true' : 'false');
    } catch (error) {
      /* blocked storage: the choice is not remembered */
    }
  }

  function restoreActivityLog() {
    var stored = null;
    try {
      stored = window.localStorage.getItem(ACTIVITY_LOG_KEY);
    } catch (error) {
      stored = null;
    }
    if (stored === 'true') {
      setActivityLogOpen(true);
      resizeAfterLayout(COMPACT_WIDTH, BASE_HEIGHT);
    }
    addLogLine('info', 'Brindlex started');
  }

  function copyActivityLog() {
    var lines = Array.prototype.map.call($('activity-log-viewer').children, function (line) {
      return line.textContent;
    });
    if (!bridge || !bridge.clipboard) return;
    Promise.resolve()
      .then(function () { return bridge.clipboard.writeText(lines.join('\n')); })
      .then(function () {
        var button = $('activity-log-copy');
        button.textContent = 'Copied!';
        clearTimeout(copiedTimer);
        copiedTimer = setTimeout(function () { button.textContent = 'Copy'; }, COPIED_MS);
      })
      .catch(function (error) { logFailure('could not copy the activity log', error); });
  }

  function clearActivityLog() {
    $('activity-log-viewer').replaceChildren();
    addLogLine('info', 'Log cleared');
  }

  // --- start-up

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
    on('error-dismiss', function () {
      $('error-panel').classList.remove('visible');
      resize(COMPACT_WIDTH, BASE_HEIGHT);
    });
  }

  async function loadSettings() {
    try {
      var settings = await invoke('get_settings');
      if (!isRecord(settings)) return;
      if (typeof settings.overlayOpacity === 'number') applyOpacity(settings.overlayOpacity);
      if (typeof settings.showPostSessionPopup === 'boolean') popupSetting = settings.showPostSessionPopup;
      coaching.applySettings(settings, true);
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
    listen('wow-started', function () {
      setWowRunning(true);
      if (!signedIn) return;
      setStatus('ready', 'WoW Detected', 'Finding combat log...');
      startLogWatching();
    });
    listen('wow-stopped', function () {
      coaching.hideCheatSheet();
      setWowRunning(false);
      watching = false;
      retryTicks = 0;
      noLogHint = false;
      foreverWait = false;
      if (!signedIn) return;
      setStatus('idle', 'Waiting');
      // The next game session is found even when its start event is missed.
      ensureRetry();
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
    listen('settings-changed', payloadOf(function (settings) { coaching.applySettings(settings, false); }));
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

  function reportUncaughtErrors() {
    window.addEventListener('error', function (event) {
      showWarningToast('An error occurred: ' + (event.message || 'Unknown error'), TOAST_MS);
    });
    window.addEventListener('unhandledrejection', function (event) {
      var reason = event.reason;
      var described = (reason && reason.message) || reason || 'Unknown error';
      showWarningToast('Connection error: ' + described, TOAST_MS);
    });
  }

  async function start() {
    reportUncaughtErrors();
    wireButtons();
    drawPauseButton();
    await loadSettings();
    await checkSignIn();
    registerListeners();
    pollStatus();
    statusPollTimer = setInterval(pollStatus, STATUS_POLL_MS);
    pollCapture();
    capturePollTimer = setInterval(pollCapture, CAPTURE_POLL_MS);
    restoreActivityLog();
    await showWindowOnce();
  }

  // A command that never answers cannot leave an invisible application.
  safetyShowTimer = setTimeout(showWindowOnce, SAFETY_SHOW_MS);

  if (document.readyState === 'loading') {
    document.addEventListener('DOMContentLoaded', start, { once: true });
  } else {
    start();
  }
})();
