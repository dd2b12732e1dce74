// The activity log: the native side's "activity-log" lines (the newest 500),
// opened and closed with its choice remembered, copied and cleared.
import { $, bridge, logFailure, text, visible } from './page.mjs';
import { BASE_HEIGHT, COMPACT_WIDTH, resizeAfterLayout } from './sizing.mjs';

var ACTIVITY_LOG_LINES = 500;
var COPIED_MS = 1500;
var ACTIVITY_LOG_KEY = 'brindlex-activity-log-visible';

var copiedTimer = null;

function twoDigits(n) {
  return (n < 10 ? '0' : '') + n;
}

function localTime() {
  var now = new Date();
  return twoDigits(now.getHours()) + ':' + twoDigits(now.getMinutes()) + ':' + twoDigits(now.getSeconds());
}

var LOG_LEVELS = ['info', 'success', 'warn', 'error'];

export function addLogLine(level, message) {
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

export function toggleActivityLog() {
  var open = !visible('activity-log-panel');
  setActivityLogOpen(open);
  resizeAfterLayout(COMPACT_WIDTH, BASE_HEIGHT);
  try {
    window.localStorage.setItem(ACTIVITY_LOG_KEY, open ? 'true' : 'false');
  } catch (error) {
    /* blocked storage: the choice is not remembered */
  }
}

export function restoreActivityLog() {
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

export function copyActivityLog() {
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

export function clearActivityLog() {
  $('activity-log-viewer').replaceChildren();
  addLogLine('info', 'Log cleared');
}

