// The update page: checks for an update (with a time-out), shows the
// versions and release notes, downloads and installs on request with its
// progress, and restarts the application.
const Model = window.UpdateModel;

const $ = (id) => document.getElementById(id);

let bridge = null;
// The last check's answer; a check or download that a newer one replaced
// changes nothing when it finishes.
let lastCheck = null;
let checkGeneration = 0;
let closeTimer = null;

function setTitle(text) {
  $('title').textContent = text;
}

function setStatusLine(text) {
  $('status-line').textContent = text;
}

function showState(state) {
  for (const name of Model.STATES) $(`state-${name}`).hidden = name !== state;
}

// The error state with the failure's own text; a failed download or
// install is titled so and says in one sentence above the detail that the
// running version stays.
function showError(text) {
  $('error-sentence').hidden = true;
  const shown = $('error-text');
  shown.replaceChildren();
  for (const part of Model.errorParts(text)) {
    if (part.text !== undefined) {
      shown.append(part.text);
      continue;
    }
    // The release page, where the player can get the update by hand.
    if (!bridge || !bridge.opener || typeof bridge.opener.openUrl !== 'function') {
      shown.append(part.link);
      continue;
    }
    const link = document.createElement('a');
    link.href = part.link;
    link.textContent = part.link;
    link.addEventListener('click', (event) => {
      event.preventDefault();
      bridge.opener.openUrl(part.link).catch((error) => console.error('Failed to open the release page:', error));
    });
    shown.append(link);
  }
  showState('error');
}

function showUpdateFailure(text) {
  setTitle('Update Failed');
  showError(text);
  $('error-sentence').hidden = false;
}

function closeWindow() {
  bridge.currentWindow.close().catch((error) => console.error('Failed to close the update window:', error));
}

function showProgress(view) {
  $('download-bar').style.width = `${view.percent}%`;
  $('download-percent').textContent = view.percentText;
  $('download-size').textContent = view.sizeText;
}

async function check() {
  const generation = ++checkGeneration;
  clearTimeout(closeTimer);
  showState('checking');
  setTitle('Checking for Updates');
  $('version-line').hidden = true;
  $('status-line').hidden = false;
  const line = $('checking-line');
  line.textContent = 'Calling updater...';
  let answer;
  try {
    const call = bridge.invoke('check_for_updates_detailed');
    line.textContent = 'Contacting server...';
    answer = await Model.withTimeout(call, Model.CHECK_TIMEOUT_MS);
  } catch (error) {
    if (generation !== checkGeneration) return;
    setTitle('Update Check Failed');
    showError(Model.errorText(error));
    return;
  }
  if (generation !== checkGeneration) return;
  line.textContent = 'Got response...';
  const outcome = Model.checkOutcome(answer);
  setTitle(outcome.title);
  if (outcome.state === 'available') {
    lastCheck = answer;
    $('version-line').textContent = outcome.versionLine;
    $('version-line').hidden = false;
    $('status-line').hidden = true;
    $('release-notes').textContent = outcome.notes;
    showState('available');
  } else if (outcome.state === 'up-to-date') {
    lastCheck = answer;
    showState('up-to-date');
    closeTimer = setTimeout(closeWindow, Model.CLOSE_AFTER_UP_TO_DATE_MS);
  } else {
    showError(outcome.message);
  }
}

function download() {
  const generation = checkGeneration;
  showState('downloading');
  setTitle('Downloading Update');
  showProgress(Model.progressView({ progress: 0, total: 0 }));
  $('download-size').textContent = '0 MB / 0 MB';
  $('download-status').textContent = 'Starting download...';
  bridge.invoke('download_and_install_update').catch((error) => {
    if (generation === checkGeneration) showUpdateFailure(Model.errorText(error));
  });
}

function listen() {
  bridge.listen('update-progress', (event) => showProgress(Model.progressView(event.payload)));
  bridge.listen('update-status', (event) => {
    if (typeof event.payload === 'string') $('download-status').textContent = event.payload;
  });
  bridge.listen('update-ready', () => showState('ready'));
  bridge.listen('update-error', (event) => showUpdateFailure(Model.eventError(event.payload)));
}

function wireButtons() {
  $('download').addEventListener('click', download);
  $('skip').addEventListener('click', closeWindow);
  $('restart-later').addEventListener('click', closeWindow);
  $('restart-now').addEventListener('click', () => {
    bridge.process.relaunch().catch((error) => {
      console.error('Failed to restart:', error);
      closeWindow();
    });
  });
  $('try-again').addEventListener('click', check);
}

// Waits for the page interface: every 100 ms, up to 30 times.
function waitForInterface() {
  return new Promise((resolve) => {
    let tries = 0;
    const look = () => {
      if (window.__BRINDLEX__) return resolve(window.__BRINDLEX__);
      tries += 1;
      if (tries > Model.INTERFACE_WAIT_TRIES) return resolve(null);
      setStatusLine('Waiting for the page interface...');
      setTimeout(look, Model.INTERFACE_WAIT_MS);
      return undefined;
    };
    look();
  });
}

async function start() {
  setStatusLine('Initializing...');
  bridge = await waitForInterface();
  if (!bridge) {
    setStatusLine('Error: the page interface is not available');
    return;
  }
  const missing = Model.missingPart(bridge);
  if (missing) {
    setStatusLine(`Error: the page interface has no ${missing}`);
    return;
  }
  try {
    const version = await bridge.app.getVersion();
    setStatusLine(`v${version}`);
  } catch (error) {
    setStatusLine(Model.versionFailure(error));
    return;
  }
  listen();
  wireButtons();
  check();
}

window.addEventListener('error', (event) => console.error('Update page error:', event.message));
window.addEventListener('unhandledrejection', (event) => console.error('Update page rejection:', event.reason));

start();
