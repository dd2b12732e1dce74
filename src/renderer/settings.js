// The settings page: one control per setting, each change written at once
// through `update_setting`, a redraw from every "settings-changed", and the
// Vedir Oduriv recording status. The page keeps no state of its own beyond
// what the native side answered: a refused write reloads the settings.
const bridge = window.__BRINDLEX__;
const Model = window.SettingsModel;
const Setup = window.ForeverSetupModel;
const Readiness = window.CaptureReadinessModel;

const READINESS_POLL_MS = 1000;

const $ = (id) => document.getElementById(id);
const platformName = () => (window.BrindlexPlatform && window.BrindlexPlatform.platform) || '';
const switchInput = (key) => document.querySelector(`input[data-setting="${key}"]`);
const row = (key) => document.querySelector(`[data-row="${key}"]`);

let settings = null;
// The flavors this window detected; null until a detection answered.
let installedFlavors = null;
let guilds = null;
let guildGeneration = 0;
let detectGeneration = 0;
let readinessInFlight = false;
let lastReadinessFailure = null;

// The row descriptions that the Retail-only wording may replace, with the
// row's own text as their base.
const wordingRows = Array.from(document.querySelectorAll('[data-wording]')).map((element) => ({
  element,
  kind: element.getAttribute('data-wording'),
  base: element.textContent,
}));

function storage() {
  try {
    return window.localStorage;
  } catch {
    return null;
  }
}

function invoke(command, args) {
  return bridge.invoke(command, args);
}

// --- drawing

function setRowEnabled(key, enabled) {
  const element = row(key);
  if (!element) return;
  element.classList.toggle('disabled', !enabled);
  const input = element.querySelector('input, select');
  if (input) input.disabled = !enabled;
}

function applyRowStates() {
  const states = {};
  for (const [key] of Model.SWITCHES) states[key] = switchInput(key).checked;
  const enabled = Model.rowsEnabled(states);
  for (const key of Object.keys(enabled)) setRowEnabled(key, enabled[key]);
}

function showFolder(folder) {
  const element = $('wow-folder');
  element.textContent = folder.text;
  if (folder.title) {
    element.title = folder.title;
  } else {
    element.removeAttribute('title');
  }
}

function showOpacity(percent) {
  $('overlay-opacity').value = String(percent);
  $('opacity-value').textContent = `${percent}%`;
}

function closeConsent() {
  $('consent-panel').hidden = true;
  $('record-pulls').setAttribute('aria-expanded', 'false');
}

function drawLiveCoachRow() {
  $('forever-live-desc').textContent = Setup.liveCoachRow(currentSetup()).description;
}

function redraw() {
  const view = Model.view(settings);
  for (const [key] of Model.SWITCHES) switchInput(key).checked = view.switches[key];
  drawLiveCoachRow();
  applyRowStates();
  closeConsent();
  $('record-quality').value = view.recordQuality;
  $('upload-privacy').value = view.uploadPrivacy;
  $('guild-row').hidden = !view.guildRowShown;
  if (guilds !== null) drawGuilds();
  showOpacity(view.opacityPercent);
  showFolder(view.folder);
}

// --- settings

async function loadSettings() {
  try {
    settings = await invoke('get_settings');
    redraw();
  } catch (error) {
    console.error('Failed to load settings:', error);
  }
}

// Writes one setting; true when it was stored. A refused write reloads the
// settings so the controls show what is really stored.
async function writeSetting(key, value) {
  try {
    await invoke('update_setting', { key, value: Model.settingValueText(value) });
    return true;
  } catch (error) {
    console.error(`Failed to update setting ${key}:`, error);
    await loadSettings();
    return false;
  }
}

// --- Retail-only wording

function currentSetup() {
  return Setup.currentSetup(storage(), installedFlavors === null ? {} : { installedFlavors });
}

function applyWording() {
  const setup = currentSetup();
  for (const { element, kind, base } of wordingRows) {
    element.textContent = Setup.settingCopy(setup, kind, { description: base }).description;
  }
  drawLiveCoachRow();
}

// --- detected flavors

// Under the flavors, where each installation lies (the folder's whole path
// as its tooltip).
function drawInstallationPlaces(rows) {
  const list = $('wow-installations');
  const places = Model.installationPlaces(rows);
  list.replaceChildren();
  for (const { flavors, place, path } of places) {
    const item = document.createElement('li');
    const where = document.createElement('span');
    where.className = 'place';
    where.textContent = place;
    item.append(`${flavors} in `, where);
    item.title = path;
    list.append(item);
  }
  list.hidden = places.length === 0;
}

async function detectFlavors() {
  const generation = ++detectGeneration;
  const line = $('wow-flavors');
  let rows;
  try {
    rows = await invoke('detect_wow_installations');
  } catch (error) {
    if (generation !== detectGeneration) return;
    console.error('Failed to detect WoW installations:', error);
    line.hidden = true;
    drawInstallationPlaces([]);
    return;
  }
  if (generation !== detectGeneration) return;
  const flavors = Setup.flavorsOfInstallations(rows);
  Setup.rememberInstalledFlavors(storage(), flavors);
  installedFlavors = flavors;
  applyWording();
  const text = Model.flavorLine(rows);
  line.hidden = text === null;
  line.textContent = text === null ? '' : text;
  drawInstallationPlaces(rows);
}

// --- guilds

function drawGuilds() {
  const list = $('guild-list');
  const view = Model.guildList(guilds, settings ? settings.sharedGuildIds : []);
  list.replaceChildren();
  for (const guild of view.rows) {
    const label = document.createElement('label');
    label.className = 'guild';
    const box = document.createElement('input');
    box.type = 'checkbox';
    box.value = guild.guildId;
    box.checked = guild.checked;
    box.addEventListener('change', writeSharedGuilds);
    const name = document.createElement('span');
    name.className = 'guild-name';
    name.textContent = ` ${guild.name}`;
    const detail = document.createElement('span');
    detail.className = 'guild-detail';
    detail.textContent = guild.detail;
    label.append(box, name, detail);
    list.append(label);
  }
  list.hidden = !view.listShown;
  $('guild-status').textContent = view.status;
}

function writeSharedGuilds() {
  const ids = Array.from($('guild-list').querySelectorAll('input[type="checkbox"]'))
    .filter((box) => box.checked)
    .map((box) => box.value);
  writeSetting('sharedGuildIds', ids);
}

async function loadGuilds() {
  const generation = ++guildGeneration;
  const button = $('guild-refresh');
  button.textContent = 'Loading...';
  button.disabled = true;
  try {
    const answer = await invoke('get_my_guilds');
    if (generation !== guildGeneration) return;
    guilds = answer;
    drawGuilds();
  } catch (error) {
    if (generation !== guildGeneration) return;
    console.error('Failed to load guilds:', error);
    $('guild-status').textContent = Model.guildLoadFailure(error);
    $('guild-list').hidden = true;
  } finally {
    if (generation === guildGeneration) {
      button.disabled = false;
      button.textContent = 'Refresh';
    }
  }
}

// --- replay status

function showReadiness(presentation) {
  const box = $('replay-status');
  box.setAttribute('data-tone', presentation.tone);
  $('replay-status-title').textContent = presentation.title;
  $('replay-status-detail').textContent = presentation.detail;
}

async function refreshReadiness() {
  if (readinessInFlight) return;
  readinessInFlight = true;
  try {
    showReadiness(Readiness.presentation(await invoke('recording_readiness'), platformName()));
    lastReadinessFailure = null;
  } catch (error) {
    // Said once per distinct failure: the status is read every second.
    const text = Model.errorText(error);
    if (text !== lastReadinessFailure) console.error('Failed to read the recording status:', error);
    lastReadinessFailure = text;
    showReadiness(Readiness.presentation(null, platformName()));
  } finally {
    readinessInFlight = false;
  }
}

// --- controls

function wireSwitches() {
  for (const [key] of Model.SWITCHES) {
    if (key === 'recordPulls' || key === 'launchAtStartup') continue;
    const input = switchInput(key);
    input.addEventListener('change', () => {
      writeSetting(key, input.checked);
      applyRowStates();
    });
  }
}

function wireRecording() {
  const input = $('record-pulls');
  const panel = $('consent-panel');
  input.addEventListener('change', () => {
    if (input.checked) {
      // Nothing is recorded before the player has read the panel and agreed.
      input.checked = false;
      panel.hidden = false;
      input.setAttribute('aria-expanded', 'true');
      $('consent-accept').focus();
      return;
    }
    closeConsent();
    writeSetting('recordPulls', false);
    applyRowStates();
  });
  $('consent-accept').addEventListener('click', () => {
    closeConsent();
    input.checked = true;
    writeSetting('recordPulls', true);
    applyRowStates();
  });
  $('consent-cancel').addEventListener('click', () => {
    closeConsent();
    input.checked = false;
  });
  $('record-quality').addEventListener('change', (event) => {
    writeSetting('recordQuality', event.target.value);
  });
  $('open-replay').addEventListener('click', () => {
    invoke('open_replay_window').catch((error) => console.error('Failed to open the replay window:', error));
  });
}

function wirePrivacy() {
  $('upload-privacy').addEventListener('change', (event) => {
    const privacy = event.target.value;
    writeSetting('uploadPrivacy', privacy);
    $('guild-row').hidden = privacy !== 'guild';
    if (privacy === 'guild' && guilds === null) loadGuilds();
  });
  $('guild-refresh').addEventListener('click', () => loadGuilds());
}

function wireFolder() {
  $('wow-browse').addEventListener('click', async () => {
    let chosen;
    try {
      chosen = await invoke('select_wow_folder');
    } catch (error) {
      console.error('Failed to select the WoW folder:', error);
      return;
    }
    if (typeof chosen !== 'string' || chosen === '') return;
    showFolder(Model.folderView(chosen));
    await writeSetting('wowDirectory', chosen);
    detectFlavors();
  });
  $('wow-reset').addEventListener('click', async () => {
    showFolder(Model.folderView(null));
    await writeSetting('wowDirectory', null);
    detectFlavors();
  });
}

function wireOpacity() {
  const slider = $('overlay-opacity');
  slider.addEventListener('input', () => {
    $('opacity-value').textContent = `${slider.value}%`;
    invoke('update_overlay_opacity', { opacity: Model.sliderOpacity(slider.value) }).catch(() => {});
  });
  slider.addEventListener('change', () => {
    writeSetting('overlayOpacity', Model.sliderOpacity(slider.value));
  });
}

// The stored setting never claims a login item that does not exist: when
// the login item cannot be changed, both the switch and the setting go back.
function wireLaunchAtStartup() {
  const input = $('launch-at-startup');
  input.addEventListener('change', async () => {
    const enabled = input.checked;
    if (!(await writeSetting('launchAtStartup', enabled))) return;
    try {
      await invoke('set_autostart', { enabled });
    } catch (error) {
      console.error('Failed to change launch at login:', error);
      input.checked = !enabled;
      await writeSetting('launchAtStartup', !enabled);
    }
  });
}

// --- start

async function showVersion() {
  try {
    $('app-version').textContent = Model.versionText(await bridge.app.getVersion());
  } catch (error) {
    console.error('Failed to read the application version:', error);
    $('app-version').textContent = Model.DEFAULT_VERSION;
  }
}

async function start() {
  showVersion();
  applyWording();
  await loadSettings();
  refreshReadiness();
  setInterval(refreshReadiness, READINESS_POLL_MS);
  detectFlavors();
  window.addEventListener('storage', (event) => {
    if (event.key === Setup.ACTIVE_FLAVOR_KEY) applyWording();
  });
  if (settings && settings.uploadPrivacy === 'guild') loadGuilds();
  wireSwitches();
  wireRecording();
  wirePrivacy();
  wireFolder();
  wireOpacity();
  wireLaunchAtStartup();
  bridge.listen('settings-changed', (event) => {
    settings = event.payload;
    redraw();
  });
}

window.addEventListener('error', (event) => console.error('Settings page error:', event.message));
window.addEventListener('unhandledrejection', (event) => console.error('Settings page rejection:', event.reason));

start();
