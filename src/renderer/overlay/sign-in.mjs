// Sign-in: the login screen while signed out, the browser sign-in behind
// its button, and the compact view with log watching once signed in.
import { $, invoke, isRecord, logFailure, overlayState } from './page.mjs';
import { BASE_HEIGHT, COMPACT_WIDTH, SIGNED_OUT_HEIGHT, resize } from './sizing.mjs';
import { clearErrorPanel } from './error-panel.mjs';
import { checkWowRunning, resetPause, setStatus, startLogWatching, stopWatching } from './status.mjs';

// Sign-ins and sign-outs announced by the native side ("auth-state-changed").
var authChanges = 0;

function resetLoginButton() {
  var button = $('login-button');
  button.textContent = 'Login with Battle.net';
  button.disabled = false;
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
  var changes = authChanges;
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

