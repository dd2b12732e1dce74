// The error panel: what the native side refused and what to do about it in
// the game (a key or session refused for want of advanced combat logging).
// The status bar tells the page when the watched log has advanced logging;
// the panel goes then.
import { $, isRecord, onPageNews, trimmed, visible } from './page.mjs';
import { BASE_HEIGHT, COMPACT_WIDTH, resize, resizeAfterLayout } from './sizing.mjs';
import { setStatus } from './status.mjs';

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

export function onAdvancedLoggingRequired(event) {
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


export function dismissErrorPanel() {
  $('error-panel').classList.remove('visible');
  resize(COMPACT_WIDTH, BASE_HEIGHT);
}

// The refusal's cause has gone (the watched log has advanced logging, a
// session started, or the player signed out): the panel goes with it.
export function clearErrorPanel() {
  if (visible('error-panel')) dismissErrorPanel();
}

onPageNews('advanced-logging-found', clearErrorPanel);
