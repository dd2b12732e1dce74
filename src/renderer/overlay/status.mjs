// The status bar and what feeds it: the watcher status polled every 2 s,
// log watching started and retried until a log exists, the game's start and
// stop, the flavor badge, the pause and upload buttons, the capture
// indicator (polled every 1 s where recording is offered) and the overlay's
// opacity.
import {
  $, invoke, isRecord, logFailure, overlayState, setAttributeIfChanged, setText, storage, tellPage, text, windowCall
} from './page.mjs';
import { BASE_HEIGHT, COMPACT_WIDTH, resize } from './sizing.mjs';
import { showWarningToast } from './toasts.mjs';

var STATUS_POLL_MS = 2000;
// The game's start and stop arrive as events; the status poll asks whether
// the game runs only every fifth time (10 s), for an event that was missed.
var GAME_CHECK_EVERY = 5;
var CAPTURE_POLL_MS = 1000;
var LOG_RETRY_MS = 4000;
var NO_LOG_HINT_TICKS = 8;
var UPLOAD_SUCCESS_MS = 3000;
var UPLOAD_FAILURE_MS = 5000;

var uploadsPaused = false;
var wowRunning = false; // the game-active mark (class "wow-active" on the body)
var watching = false;
var retryTimer = null;
var scanInFlight = false;
var retryTicks = 0;
var noLogHint = false;
var foreverWait = false;
var uploadOutcomeTimer = null;
var statusPollInFlight = false;
var statusPolls = 0;
var capturePollInFlight = false;
var activeOpacity = 0.4; // the chosen opacity while the game runs
var pointerOver = false;
var drawnOpacity = 1; // what the window was last asked to draw at

export function setStatus(state, primary, secondary) {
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
  drawOpacity();
}

export async function checkWowRunning() {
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

// 1.5M, 12.3K, 999.
function formatCount(n) {
  if (n >= 1000000) return (n / 1000000).toFixed(1) + 'M';
  if (n >= 1000) return (n / 1000).toFixed(1) + 'K';
  return String(n);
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
  if (!overlayState.signedIn || statusPollInFlight) return;
  statusPollInFlight = true;
  try {
    if (statusPolls++ % GAME_CHECK_EVERY === 0) setWowRunning((await invoke('is_wow_running')) === true);
    var status = await invoke('get_watcher_status');
    if (!isRecord(status)) throw new Error('the watcher status is not a record');
    if (!overlayState.signedIn) return;
    if (typeof status.isPaused === 'boolean' && status.isPaused !== uploadsPaused) {
      uploadsPaused = status.isPaused;
      drawPauseButton();
    }
    if (status.hasAdvancedLogging === true) tellPage('advanced-logging-found');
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

export async function startLogWatching() {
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
    if (!overlayState.signedIn || watching) {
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

// Sign-out: no watching and no retry.
export function stopWatching() {
  watching = false;
  stopRetry();
}

export function onWowStarted() {
  setWowRunning(true);
  if (!overlayState.signedIn) return;
  setStatus('ready', 'WoW Detected', 'Finding combat log...');
  startLogWatching();
}

export function onWowStopped() {
  setWowRunning(false);
  watching = false;
  retryTicks = 0;
  noLogHint = false;
  foreverWait = false;
  if (!overlayState.signedIn) return;
  setStatus('idle', 'Waiting');
  // The next game session is found even when its start event is missed.
  ensureRetry();
}

// --- active flavor

var FLAVOR_BADGES = { forever: 'Forever', classic_era: 'Era', classic: 'Classic' };

export function setActiveFlavor(flavor) {
  var active = typeof flavor === 'string' && flavor !== '' ? flavor : null;
  if (active) window.ForeverSetupModel.rememberActiveFlavor(storage(), active);
  var badge = $('flavor-badge');
  var label = active && Object.prototype.hasOwnProperty.call(FLAVOR_BADGES, active) ? FLAVOR_BADGES[active] : '';
  badge.textContent = label;
  badge.classList.toggle('hidden', label === '');
}

// --- buttons of the status bar

export function drawPauseButton() {
  var button = $('pause-button');
  var title = uploadsPaused ? 'Resume uploads' : 'Pause uploads';
  button.classList.toggle('paused', uploadsPaused);
  button.title = title;
  button.setAttribute('aria-label', title);
}

// A new sign-in starts with uploads on.
export function resetPause() {
  uploadsPaused = false;
  drawPauseButton();
}

export async function togglePause() {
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
export function setUploadOutcome(outcome) {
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

export function openWindowCommand(command) {
  invoke(command).catch(function (error) { logFailure(command + ' failed', error); });
}

// --- capture indicator (shown and polled only where recording is offered)

function platformName() {
  return (window.BrindlexPlatform && window.BrindlexPlatform.platform) || '';
}

async function pollCapture() {
  if (capturePollInFlight) return;
  capturePollInFlight = true;
  var model = window.CaptureReadinessModel;
  var button = $('capture-indicator');
  try {
    var readiness = await invoke('recording_readiness');
    var shown = model.presentation(readiness, platformName());
    setAttributeIfChanged(button, 'data-state', model.indicatorState(shown.phase));
    setAttributeIfChanged(button, 'title', shown.shortLabel + '. Click to open Vedir Oduriv.');
    setAttributeIfChanged(button, 'aria-label', shown.shortLabel + '. Open Vedir Oduriv.');
  } catch (error) {
    logFailure('could not read the recording status', error);
    var unavailable = model.presentation(null, platformName());
    setAttributeIfChanged(button, 'data-state', model.indicatorState(unavailable.phase));
    setAttributeIfChanged(button, 'title', unavailable.shortLabel + '. Click to review.');
    setAttributeIfChanged(button, 'aria-label', unavailable.shortLabel + '. Open Vedir Oduriv.');
  } finally {
    capturePollInFlight = false;
  }
}

export async function openReplayLibrary() {
  try {
    await invoke('open_replay_window');
  } catch (error) {
    logFailure('could not open the replay window', error);
    showWarningToast('Could not open Vedir Oduriv. Try again from Settings.', 5000);
  }
}

// --- opacity

// The window draws the whole page at the chosen opacity while the game runs
// and the pointer is elsewhere, and fades back to full opacity under the
// pointer. The page itself stays opaque: a web view drawn without the GPU
// keeps old pixels under a repainted part that is not (a status text would
// be painted over the one before).
function drawOpacity() {
  var opacity = wowRunning && !pointerOver ? activeOpacity : 1;
  if (opacity === drawnOpacity) return;
  drawnOpacity = opacity;
  windowCall('setOpacity', opacity).catch(function (error) { logFailure('could not set the opacity', error); });
}

export function applyOpacity(value) {
  if (typeof value !== 'number' || !isFinite(value)) return;
  activeOpacity = Math.min(1, Math.max(0.1, value));
  drawOpacity();
}

export function watchPointer() {
  var container = $('overlay-container');
  container.addEventListener('mouseenter', function () {
    pointerOver = true;
    drawOpacity();
  });
  container.addEventListener('mouseleave', function () {
    pointerOver = false;
    drawOpacity();
  });
}

// The capture indicator is polled only where the page offers recording: where
// it is hidden, its status would be read every second for nothing.
export function startPolls() {
  pollStatus();
  setInterval(pollStatus, STATUS_POLL_MS);
  if (window.BrindlexPlatform && window.BrindlexPlatform.recordingSupported === false) return;
  pollCapture();
  setInterval(pollCapture, CAPTURE_POLL_MS);
}
