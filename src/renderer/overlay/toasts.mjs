// The toast: a warning for 10 s (or its own time), or a message with an
// action button that holds the toast area for its whole time.
import { $ } from './page.mjs';
import { BASE_HEIGHT, COMPACT_WIDTH, resize, resizeAfterLayout } from './sizing.mjs';

export var TOAST_MS = 10000;

var toast = { timer: null, holdUntil: 0, action: null, queued: null };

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

export function showWarningToast(message, duration) {
  var ms = positiveDuration(duration);
  if (toast.holdUntil > Date.now()) {
    // An action toast holds the area: its button is not replaced under the pointer.
    toast.queued = { message: message, duration: ms };
    return;
  }
  displayToast(message, null, ms);
}

export function showActionToast(message, buttonText, action, duration) {
  var ms = positiveDuration(duration);
  toast.holdUntil = Date.now() + ms;
  displayToast(message, { text: buttonText, run: action }, ms);
}

export function onToastButton() {
  var run = toast.action;
  if (!run) return;
  toast.action = null;
  endToast();
  run();
}

// Uncaught page errors and unhandled rejections are toasted.
export function reportUncaughtErrors() {
  window.addEventListener('error', function (event) {
    showWarningToast('An error occurred: ' + (event.message || 'Unknown error'), TOAST_MS);
  });
  window.addEventListener('unhandledrejection', function (event) {
    var reason = event.reason;
    var described = (reason && reason.message) || reason || 'Unknown error';
    showWarningToast('Connection error: ' + described, TOAST_MS);
  });
}
