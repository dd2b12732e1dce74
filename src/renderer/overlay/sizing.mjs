// The overlay's window: it sizes itself to the panels on screen (every
// change of them asks the resize gate for a size), and it comes up without
// taking the focus from a running game.
import { $, currentWindow, invoke, logFailure, visible, windowCall } from './page.mjs';

export var COMPACT_WIDTH = 360;
export var BASE_HEIGHT = 58;
export var SIGNED_OUT_HEIGHT = 132;
var WIDE_WIDTH = 500;
var CONTAINER_BORDER = 2;
var RESIZE_SAFETY = 4;
var SETTLE_PASSES = 3;
var SCREEN_MARGIN = 80;
var CHEAT_SHEET_FALLBACK_HEIGHT = 168;
var COACHING_CARD_FALLBACK_HEIGHT = 240;
var FRAME_WAIT_LIMIT_MS = 100;
var SAFETY_SHOW_MS = 5000;

var lastAppliedSize = null;
var resizeGate = window.BossCheatSheetModel.createResizeGate();
var windowShown = false;
var safetyShowTimer = null;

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

export function resize(width, fallbackHeight) {
  return resizeGate.request({ width: width, height: fallbackHeight }, applySize).catch(function (error) {
    logFailure('resize failed', error);
  });
}

export async function resizeAfterLayout(width, fallbackHeight) {
  await waitForLayout();
  return resize(width, fallbackHeight);
}

// The measure widens the window to 500 while the card or the sheet is on
// screen; asked for at the compact width, a resize that lands after they
// went away (it waits for the layout) cannot keep the window wide.
export function resizeToCoaching() {
  resizeAfterLayout(COMPACT_WIDTH, BASE_HEIGHT);
}

// --- showing the window

// The window comes up without taking the focus from a running game: the
// shell's plain show would take it on X11, so it is shown unfocusable and
// asks for the focus only when the game does not run.
export async function showWindowOnce() {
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
export async function showOverlayPassively() {
  try {
    if ((await windowCall('isVisible')) === true) return false;
    return (await invoke('show_overlay_passive')) === true;
  } catch (error) {
    return false;
  }
}

export async function closeOverlay() {
  try {
    await invoke('hide_overlay_by_user');
  } catch (error) {
    logFailure('could not hide the overlay', error);
    windowCall('hide').catch(function (e) { logFailure('could not hide the window', e); });
  }
}

// A command that never answers cannot leave an invisible application.
export function armSafetyShow() {
  safetyShowTimer = setTimeout(showWindowOnce, SAFETY_SHOW_MS);
}
