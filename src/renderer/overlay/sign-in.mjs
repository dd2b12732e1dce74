// Sign-in: the login screen while signed out, the browser sign-in behind
// its button, and the compact view with log watching once signed in.
import { $, invoke, isRecord, logFailure, overlayState, setText } from './page.mjs';
import { BASE_HEIGHT, COMPACT_WIDTH, SIGNED_OUT_HEIGHT, resize } from './sizing.mjs';
import { clearErrorPanel } from './error-panel.mjs';
import { checkWowRunning, resetPause, setStatus, startLogWatching, stopWatching } from './status.mjs';

// Sign-ins and sign-outs announced by the native side ("auth-state-changed").
var authChanges = 0;

// The reason under the login button stays short: it may carry what the
// browser's callback said.
var FAILURE_REASON_LIMIT = 120;

function resetLoginButton() {
  var button = $('login-button');
  button.textContent = 'Login with Battle.net';
  button.disabled = false;
}

// The line under the login button says why the last sign-in failed.
function hideSignInFailure() {
  var line = $('login-failure');
  setText(line, '');
  line.classList.add('hidden');
}

// `reason` null takes the line away; the window follows the login screen's
// height either way.
function showSignInFailure(reason) {
  var line = $('login-failure');
  if (reason === null) {
    if (line.classList.contains('hidden')) return;
    hideSignInFailure();
  } else {
    var letters = Array.from(reason);
    if (letters.length > FAILURE_REASON_LIMIT) {
      reason = letters.slice(0, FAILURE_REASON_LIMIT - 1).join('') + '\u2026';
    }
    setText(line, 'Sign-in failed: ' + reason);
    line.classList.remove('hidden');
  }
  resize(COMPACT_WIDTH, SIGNED_OUT_HEIGHT);
}

// A command's rejection as text.
function failureReason(error) {
  if (typeof error === 'string' && error !== '') return error;
  if (isRecord(error) && typeof error.message === 'string' && error.message !== '') return error.message;
  return 'something went wrong.';
}

function showCompactView() {
  overlayState.signedIn = true;
  $('login-screen').classList.remove('visible');
  $('status-bar').classList.remove('hidden');
  resize(COMPACT_WIDTH, BASE_HEIGHT);
}

function showLoginScreen() {
  overlayState.signedIn = false;
  $('status-bar').classList.add('hidden');
  resetLoginButton();
  hideSignInFailure();
  $('login-screen').classList.add('visible');
  resize(COMPACT_WIDTH, SIGNED_OUT_HEIGHT);
}

export async function checkSignIn() {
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
  if (options.resetPause) resetPause();
  if (options.askWowRunning) await checkWowRunning();
  startLogWatching();
}

export async function login() {
  var button = $('login-button');
  button.textContent = 'Opening browser...';
  button.disabled = true;
  showSignInFailure(null);
  var changes = authChanges;
  var ok = false;
  // An answer other than true: the browser could not be opened.
  var reason = 'the browser could not be opened.';
  try {
    ok = (await invoke('authenticate')) === true;
  } catch (error) {
    logFailure('sign-in failed', error);
    reason = failureReason(error);
  }
  if (!ok) {
    resetLoginButton();
    if (!overlayState.signedIn) showSignInFailure(reason);
    return;
  }
  // A sign-in or sign-out elsewhere was announced while this one waited (the
  // tray's sign-in that this one joined, a logout after it): the page already
  // shows that state, which is newer than this answer.
  if (authChanges !== changes) {
    if (!overlayState.signedIn) resetLoginButton();
    return;
  }
  await enterSignedIn('Logged In', { resetPause: true, askWowRunning: true });
}

export function onAuthStateChanged(event) {
  authChanges += 1;
  var authenticated = event.payload === true;
  if (authenticated && !overlayState.signedIn) {
    enterSignedIn('Logged In', {});
  } else if (!authenticated && overlayState.signedIn) {
    stopWatching();
    clearErrorPanel();
    showLoginScreen();
  }
}

