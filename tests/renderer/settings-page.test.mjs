// The settings page in Debian's chromium with a fake page interface: every
// control writes its key and redraws from "settings-changed", a refused
// write reloads, and the recording consent, guilds, game folder, opacity,
// launch at login and replay status behave as the page promises.
import { test } from 'node:test';
import assert from 'node:assert/strict';

import {
  pageHarness,
  until,
  untilInvoked,
  text,
  hidden,
  assertNoErrors,
  notAvailable,
  USER_AGENTS,
} from './support/page-harness.mjs';

const { open } = pageHarness();

const DEFAULTS = Object.freeze({
  autoUploadEnabled: true,
  liveAnalysisEnabled: true,
  autoAnalyzeMplus: true,
  postPullCoaching: true,
  showInfoPostPullCards: false,
  recordPulls: false,
  recordMythicPlusFullRun: true,
  recordQuality: 'balanced',
  uploadsPaused: false,
  uploadPrivacy: 'private',
  sharedGuildIds: [],
  wowDirectory: null,
  launchAtStartup: true,
  notificationsEnabled: true,
  notifyOnRunComplete: true,
  notifyOnUploadSuccess: true,
  notifyOnUploadFailure: true,
  showPostSessionPopup: true,
  overlayOpacity: 0.4,
  showBossCheatSheet: true,
  bossCheatSheetAutoHide: true,
  bossCheatSheetRole: 'dps',
  minimizeToTray: false,
  closeToTray: true,
  foreverLiveSending: true,
  foreverLiveAvailable: false,
});

// Every switch with a plain write (recording and launch at login have their own flows).
const PLAIN_SWITCHES = [
  'autoUploadEnabled',
  'foreverLiveSending',
  'liveAnalysisEnabled',
  'autoAnalyzeMplus',
  'postPullCoaching',
  'showInfoPostPullCards',
  'recordMythicPlusFullRun',
  'showBossCheatSheet',
  'bossCheatSheetAutoHide',
  'notificationsEnabled',
  'notifyOnRunComplete',
  'notifyOnUploadSuccess',
  'notifyOnUploadFailure',
  'showPostSessionPopup',
  'minimizeToTray',
  'closeToTray',
];

const GUILDS = [
  { guildId: 'g1', region: 'eu', realmSlug: 'argent-dawn', guildName: 'Dawnbreakers', characterNames: ['Ayla', 'Bren'] },
  { guildId: 'g2', region: 'us', realmSlug: 'stormrage', guildName: '<img src=x onerror="window.pwned=1">', characterNames: ['Cael'] },
];

const READY = { enabled: true, captureRequested: false, finalizing: false, status: null, issue: null };

function openSettings({ settings = {}, commands = {}, ...options } = {}) {
  return open('settings.html', {
    label: 'settings',
    settings: { ...DEFAULTS, ...settings },
    commands: { detect_wow_installations: [], recording_readiness: READY, get_my_guilds: GUILDS, ...commands },
    ...options,
  });
}

const checked = (page, key) => page.locator(`input[data-setting="${key}"]`).isChecked();
const rowDisabled = (page, key) =>
  page.locator(`[data-row="${key}"]`).evaluate((row) => row.classList.contains('disabled'));
const writes = async (bridge, page) => (await bridge.invoked(page, 'update_setting')).map(({ key, value }) => [key, value]);

async function loaded(page) {
  await untilInvoked(page, 'get_settings');
  await until(page, () => window.__BRINDLEX_CALLS__.some(([op, arg]) => op === 'listen' && arg === 'settings-changed'));
}

test('start-up draws the stored settings, the version and the detected flavors', async () => {
  const { page, bridge } = await openSettings({
    settings: { showInfoPostPullCards: true, minimizeToTray: true, uploadPrivacy: 'public', overlayOpacity: 0.55,
      wowDirectory: '/games/World of Warcraft' },
    commands: { detect_wow_installations: [
      { basePath: '/home/p/Games/wow', flavor: 'retail', logsDir: '/home/p/Games/wow/_retail_/Logs', displayPath: '~/Games/wow' },
      { basePath: '/f', flavor: 'forever', logsDir: '/f/L', displayPath: '/f' },
      { basePath: '/home/p/Games/wow', flavor: 'classic', logsDir: '/home/p/Games/wow/_classic_/Logs', displayPath: '~/Games/wow' },
    ] },
  });
  await loaded(page);
  await until(page, () => !document.getElementById('wow-flavors').hidden);
  assert.equal(await text(page, '#app-version'), 'v2.6.3');
  assert.equal(await checked(page, 'showInfoPostPullCards'), true);
  assert.equal(await checked(page, 'minimizeToTray'), true);
  assert.equal(await checked(page, 'recordPulls'), false);
  assert.equal(await page.locator('#upload-privacy').inputValue(), 'public');
  assert.equal(await hidden(page, '#guild-row'), true);
  assert.equal(await page.locator('#overlay-opacity').inputValue(), '55');
  assert.equal(await text(page, '#opacity-value'), '55%');
  assert.equal(await text(page, '#wow-folder'), '/games/World of Warcraft');
  assert.equal(await page.locator('#wow-folder').getAttribute('title'), '/games/World of Warcraft');
  assert.equal(await text(page, '#wow-flavors'), 'Found: Retail, WoW Forever, Classic');
  // Where each installation lies, the whole folder as its tooltip.
  assert.deepEqual(await page.$$eval('#wow-installations li', (items) => items.map((li) => [li.textContent, li.title])),
    [['Retail, Classic in ~/Games/wow', '/home/p/Games/wow'], ['WoW Forever in /f', '/f']]);
  assert.match(await text(page, '#forever-live-desc'), /^For WoW Forever raids\. Each boss pull is sent/);
  // Retail and WoW Forever installed: the mixed wording, remembered for the other windows.
  assert.equal(await text(page, '[data-wording="live"]'),
    'Real-time AI on each boss pull as it ends. This applies to Retail only, not WoW Forever.');
  assert.equal(await page.evaluate(() => localStorage.getItem('brindlex.wow-setup.installed-flavors.v1')), '["retail","forever","classic"]');
  const order = (await bridge.calls(page)).map(([op, arg]) => (op === 'invoke' ? arg.command : op === 'listen' ? `listen:${arg}` : op));
  assert.deepEqual(order.filter((name) => !name.startsWith('app.')).slice(0, 4),
    ['get_settings', 'recording_readiness', 'detect_wow_installations', 'listen:settings-changed']);
  assert.deepEqual(await writes(bridge, page), []);
  assertNoErrors(page);
});

test('every switch writes its key as JSON text and redraws from settings-changed', async () => {
  const { page, bridge } = await openSettings({ userAgent: USER_AGENTS.windows, settings: { recordPulls: true } });
  await loaded(page);
  for (const key of PLAIN_SWITCHES) {
    const before = await checked(page, key);
    await page.locator(`input[data-setting="${key}"]`).click();
    await until(page, ([k, v]) => window.__BRINDLEX_SETTINGS__()[k] === v, [key, !before]);
    assert.deepEqual((await writes(bridge, page)).at(-1), [key, JSON.stringify(!before)], key);
    // Turn it back so every dependent row stays reachable.
    await page.locator(`input[data-setting="${key}"]`).click();
    await until(page, ([k, v]) => window.__BRINDLEX_SETTINGS__()[k] === v, [key, before]);
  }
  assert.equal((await writes(bridge, page)).length, PLAIN_SWITCHES.length * 2);

  // A change made in another window redraws every control.
  const flipped = { ...DEFAULTS, recordPulls: true };
  for (const key of PLAIN_SWITCHES) flipped[key] = !DEFAULTS[key];
  Object.assign(flipped, { notificationsEnabled: true, liveAnalysisEnabled: true, postPullCoaching: true, showBossCheatSheet: true });
  Object.assign(flipped, { recordQuality: 'high', uploadPrivacy: 'guild', overlayOpacity: 0.9, wowDirectory: '/wow', launchAtStartup: false });
  await bridge.emit(page, 'settings-changed', flipped);
  for (const key of PLAIN_SWITCHES) assert.equal(await checked(page, key), flipped[key], key);
  assert.equal(await checked(page, 'launchAtStartup'), false);
  assert.equal(await page.locator('#record-quality').inputValue(), 'high');
  assert.equal(await page.locator('#upload-privacy').inputValue(), 'guild');
  assert.equal(await hidden(page, '#guild-row'), false);
  assert.equal(await text(page, '#opacity-value'), '90%');
  assert.equal(await text(page, '#wow-folder'), '/wow');
  assertNoErrors(page);
});

test('choices write their values', async () => {
  const { page, bridge } = await openSettings({ userAgent: USER_AGENTS.windows });
  await loaded(page);
  await page.locator('#record-quality').selectOption('economy');
  await page.locator('#upload-privacy').selectOption('public');
  await until(page, () => window.__BRINDLEX_SETTINGS__().uploadPrivacy === 'public');
  assert.deepEqual(await writes(bridge, page), [['recordQuality', '"economy"'], ['uploadPrivacy', '"public"']]);
  assertNoErrors(page);
});

test('a refused write reloads the stored settings', async () => {
  const refused = 'closeToTray must be a boolean';
  const { page, bridge } = await openSettings({ refuseSettings: { closeToTray: refused, uploadPrivacy: 'no' } });
  await loaded(page);
  assert.equal(await checked(page, 'closeToTray'), true);
  await page.locator('input[data-setting="closeToTray"]').click();
  await untilInvoked(page, 'get_settings', 2);
  await until(page, () => document.querySelector('input[data-setting="closeToTray"]').checked === true);
  await page.locator('#upload-privacy').selectOption('public');
  await untilInvoked(page, 'get_settings', 3);
  await until(page, () => document.getElementById('upload-privacy').value === 'private');
  assert.deepEqual(await writes(bridge, page), [['closeToTray', 'false'], ['uploadPrivacy', '"public"']]);
  assert.ok(page.errors.some((e) => e.startsWith('Failed to update setting closeToTray:') && e.includes(refused)), String(page.errors));
  assert.ok(page.errors.some((e) => e.startsWith('Failed to update setting uploadPrivacy:')), String(page.errors));
});

test('dependent rows follow their switch at once', async () => {
  const { page } = await openSettings({ userAgent: USER_AGENTS.windows, settings: { recordPulls: true } });
  await loaded(page);
  const cases = [
    ['liveAnalysisEnabled', ['autoAnalyzeMplus']],
    ['postPullCoaching', ['showInfoPostPullCards']],
    ['showBossCheatSheet', ['bossCheatSheetAutoHide']],
    ['notificationsEnabled', ['notifyOnRunComplete', 'notifyOnUploadSuccess', 'notifyOnUploadFailure', 'showPostSessionPopup']],
    ['recordPulls', ['recordMythicPlusFullRun']],
  ];
  for (const [parent, rows] of cases) {
    for (const row of rows) assert.equal(await rowDisabled(page, row), false, `${row} before`);
    await page.locator(`input[data-setting="${parent}"]`).click();
    for (const row of rows) {
      assert.equal(await rowDisabled(page, row), true, `${parent} off → ${row}`);
      assert.equal(await page.locator(`input[data-setting="${row}"]`).isDisabled(), true, row);
    }
  }
  // The quality choice stays enabled without recording.
  assert.equal(await page.locator('#record-quality').isDisabled(), false);
  assert.equal(await rowDisabled(page, 'minimizeToTray'), false);
});

test('recording starts only after the consent panel', async () => {
  const { page, bridge } = await openSettings({ userAgent: USER_AGENTS.windows });
  await loaded(page);
  const record = page.locator('#record-pulls');
  assert.equal(await rowDisabled(page, 'recordMythicPlusFullRun'), true);

  await record.click();
  assert.equal(await record.isChecked(), false, 'the switch snaps back');
  assert.equal(await hidden(page, '#consent-panel'), false);
  assert.equal(await record.getAttribute('aria-expanded'), 'true');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'consent-accept');
  await page.locator('#consent-cancel').click();
  assert.equal(await hidden(page, '#consent-panel'), true);
  assert.equal(await record.isChecked(), false);
  assert.deepEqual(await writes(bridge, page), [], 'cancel writes nothing');

  await record.click();
  await page.locator('#consent-accept').click();
  await until(page, () => window.__BRINDLEX_SETTINGS__().recordPulls === true);
  assert.equal(await record.isChecked(), true);
  assert.equal(await hidden(page, '#consent-panel'), true);
  assert.equal(await record.getAttribute('aria-expanded'), 'false');
  assert.equal(await rowDisabled(page, 'recordMythicPlusFullRun'), false);

  await record.click();
  await until(page, () => window.__BRINDLEX_SETTINGS__().recordPulls === false);
  assert.equal(await rowDisabled(page, 'recordMythicPlusFullRun'), true);
  assert.deepEqual(await writes(bridge, page), [['recordPulls', 'true'], ['recordPulls', 'false']]);
  assertNoErrors(page);
});

test('guild visibility loads the guilds once and writes the checked ids in list order', async () => {
  const { page, bridge } = await openSettings({ settings: { sharedGuildIds: ['g2'] }, deferred: ['get_my_guilds'] });
  await loaded(page);
  assert.deepEqual(await bridge.invoked(page, 'get_my_guilds'), [], 'not loaded for private visibility');
  await page.locator('#upload-privacy').selectOption('guild');
  await untilInvoked(page, 'get_my_guilds');
  assert.equal(await hidden(page, '#guild-row'), false);
  assert.equal(await text(page, '#guild-refresh'), 'Loading...');
  assert.equal(await page.locator('#guild-refresh').isDisabled(), true);
  await bridge.settle(page, 'get_my_guilds', { value: GUILDS });
  await until(page, () => document.getElementById('guild-refresh').textContent === 'Refresh');
  assert.equal(await page.locator('#guild-refresh').isDisabled(), false);

  const rows = await page.locator('#guild-list label').evaluateAll((labels) =>
    labels.map((l) => [l.querySelector('input').checked, l.querySelector('.guild-name').textContent, l.querySelector('.guild-detail').textContent]));
  assert.deepEqual(rows, [
    [false, ' Dawnbreakers', 'EU-argent-dawn (Ayla, Bren)'],
    [true, ' <img src=x onerror="window.pwned=1">', 'US-stormrage (Cael)'],
  ]);
  assert.equal(await page.evaluate(() => window.pwned), undefined, 'guild names are text');
  assert.equal(await text(page, '#guild-status'), '');

  // The store clears the shared ids when the visibility is not guild; the page sends what it shows.
  await page.locator('#guild-list input').first().check();
  await until(page, () => JSON.stringify(window.__BRINDLEX_SETTINGS__().sharedGuildIds) === '["g1","g2"]');

  await page.locator('#upload-privacy').selectOption('public');
  assert.equal(await hidden(page, '#guild-row'), true);
  await page.locator('#upload-privacy').selectOption('guild');
  assert.equal((await bridge.invoked(page, 'get_my_guilds')).length, 1, 'chosen again: not reloaded');
  await page.locator('#guild-refresh').click();
  await untilInvoked(page, 'get_my_guilds', 2);
  await bridge.settle(page, 'get_my_guilds', { value: [] });
  await until(page, () => document.getElementById('guild-status').textContent !== '');
  assert.equal(await text(page, '#guild-status'), 'No guilds found (link Battle.net characters first)');
  assert.equal(await hidden(page, '#guild-list'), true);
  assert.deepEqual((await writes(bridge, page)).filter(([key]) => key === 'sharedGuildIds'), [['sharedGuildIds', '["g1","g2"]']]);
  assertNoErrors(page);
});

test('a failed guild load says why', async () => {
  const cases = [
    ['Failed to get user guilds: HTTP 401 and token refresh failed: expired', 'Log in to see your guilds'],
    ['Not authenticated', 'Log in to see your guilds'],
    [notAvailable('get_my_guilds'), 'Could not load guilds'],
  ];
  for (const [error, status] of cases) {
    const { page } = await openSettings({ settings: { uploadPrivacy: 'guild' }, failing: { get_my_guilds: error } });
    await until(page, () => document.getElementById('guild-status').textContent !== '');
    assert.equal(await text(page, '#guild-status'), status, error);
    assert.equal(await hidden(page, '#guild-list'), true);
    assert.equal(await text(page, '#guild-refresh'), 'Refresh');
    assert.equal(await page.locator('#guild-refresh').isDisabled(), false);
  }
});

test('the game folder: browse, cancel and reset', async () => {
  const { page, bridge } = await openSettings({ commands: { select_wow_folder: '/games/World of Warcraft' } });
  await loaded(page);
  await untilInvoked(page, 'detect_wow_installations');
  await page.locator('#wow-browse').click();
  await until(page, () => window.__BRINDLEX_SETTINGS__().wowDirectory === '/games/World of Warcraft');
  await untilInvoked(page, 'detect_wow_installations', 2);
  assert.equal(await text(page, '#wow-folder'), '/games/World of Warcraft');
  assert.equal(await page.locator('#wow-folder').getAttribute('title'), '/games/World of Warcraft');

  await bridge.answer(page, 'select_wow_folder', null);
  await page.locator('#wow-browse').click();
  await untilInvoked(page, 'select_wow_folder', 2);
  assert.equal(await text(page, '#wow-folder'), '/games/World of Warcraft', 'a cancelled dialog changes nothing');

  await page.locator('#wow-reset').click();
  await until(page, () => window.__BRINDLEX_SETTINGS__().wowDirectory === null);
  await untilInvoked(page, 'detect_wow_installations', 3);
  assert.equal(await text(page, '#wow-folder'), 'Auto-detect (default)');
  assert.equal(await page.locator('#wow-folder').getAttribute('title'), null);
  assert.deepEqual(await writes(bridge, page), [['wowDirectory', '"/games/World of Warcraft"'], ['wowDirectory', 'null']]);
  assert.equal((await bridge.invoked(page, 'detect_wow_installations')).length, 3);
  assertNoErrors(page);
});

test('a failed flavor detection hides the line', async () => {
  const { page } = await openSettings({ failing: { detect_wow_installations: 'no home folder' } });
  await loaded(page);
  await untilInvoked(page, 'detect_wow_installations');
  assert.equal(await hidden(page, '#wow-flavors'), true);
  assert.equal(await hidden(page, '#wow-installations'), true);
  assertNoErrors(page, [/^Failed to detect WoW installations: no home folder$/]);
});

test('the Retail-only wording follows what the windows know', async () => {
  const forever = [{ basePath: '/f', flavor: 'forever', logsDir: '/f/L' }];
  const { page, context } = await openSettings({ userAgent: USER_AGENTS.windows, commands: { detect_wow_installations: forever } });
  await until(page, () => localStorage.getItem('brindlex.wow-setup.installed-flavors.v1') === '["forever"]');
  const live = () => text(page, '[data-wording="live"]');
  assert.equal(await live(), 'Live analysis is for Retail raids and Mythic+ only. For WoW Forever raids, use WoW Forever Live Coach in Settings.');
  assert.equal(await text(page, '[data-wording="mplus"]'), 'For Retail Mythic+ keys only. WoW Forever dungeon runs upload after you play them.');
  assert.equal(await text(page, '[data-wording="recording"]'), 'Recording and Vedir Oduriv are for Retail raids and Mythic+ only, not WoW Forever.');

  // The overlay window watching a Retail log: Retail has been seen, the setup is mixed.
  const overlay = await context.newPage();
  await overlay.goto(page.url().replace('settings.html', 'index.html'));
  await overlay.evaluate(() => {
    localStorage.setItem('brindlex.wow-setup.seen-flavors.v1', '["retail"]');
    localStorage.setItem('brindlex.wow-setup.active-flavor.v1', 'retail');
  });
  await until(page, () => document.querySelector('[data-wording="live"]').textContent.endsWith('This applies to Retail only, not WoW Forever.'));
  assert.equal(await live(), 'Real-time AI on each boss pull as it ends. This applies to Retail only, not WoW Forever.');
  // And back in WoW Forever.
  await overlay.evaluate(() => localStorage.setItem('brindlex.wow-setup.active-flavor.v1', 'forever'));
  await until(page, () => document.querySelector('[data-wording="live"]').textContent.startsWith('Live analysis is for Retail'));
});

test('the opacity previews while moving and is written on release', async () => {
  const { page, bridge } = await openSettings();
  await loaded(page);
  const slider = page.locator('#overlay-opacity');
  await slider.evaluate((input) => {
    input.value = '37';
    input.dispatchEvent(new Event('input', { bubbles: true }));
  });
  await untilInvoked(page, 'update_overlay_opacity');
  assert.deepEqual(await bridge.invoked(page, 'update_overlay_opacity'), [{ opacity: 0.37 }]);
  assert.equal(await text(page, '#opacity-value'), '37%');
  assert.deepEqual(await writes(bridge, page), [], 'nothing stored while moving');
  await slider.evaluate((input) => input.dispatchEvent(new Event('change', { bubbles: true })));
  await until(page, () => window.__BRINDLEX_SETTINGS__().overlayOpacity === 0.37);
  assert.deepEqual(await writes(bridge, page), [['overlayOpacity', '0.37']]);
  assert.equal(await text(page, '#opacity-value'), '37%');
  assertNoErrors(page);
});

test('launch at login stores the choice, then changes the login item', async () => {
  const { page, bridge } = await openSettings({ settings: { launchAtStartup: false } });
  await loaded(page);
  await page.locator('#launch-at-startup').click();
  await untilInvoked(page, 'set_autostart');
  assert.deepEqual(await bridge.invoked(page, 'set_autostart'), [{ enabled: true }]);
  assert.deepEqual(await writes(bridge, page), [['launchAtStartup', 'true']]);
  const order = (await bridge.calls(page)).filter(([op, a]) => op === 'invoke' && ['update_setting', 'set_autostart'].includes(a.command));
  assert.deepEqual(order.map(([, a]) => a.command), ['update_setting', 'set_autostart']);
  assert.equal(await checked(page, 'launchAtStartup'), true);
  assertNoErrors(page);
});

test('a login item that cannot be changed puts the switch and the setting back', async () => {
  const { page, bridge } = await openSettings({ failing: { set_autostart: 'Permission denied' } });
  await loaded(page);
  await page.locator('#launch-at-startup').click();
  await untilInvoked(page, 'set_autostart');
  await until(page, () => (window.__BRINDLEX_CALLS__.filter(([op, a]) => op === 'invoke' && a.command === 'update_setting').length === 2));
  await until(page, () => window.__BRINDLEX_SETTINGS__().launchAtStartup === true);
  assert.deepEqual(await writes(bridge, page), [['launchAtStartup', 'false'], ['launchAtStartup', 'true']]);
  assert.equal(await checked(page, 'launchAtStartup'), true);
  assertNoErrors(page, [/^Failed to change launch at login: Permission denied$/]);
});

test('a refused launch-at-login write changes no login item', async () => {
  const { page, bridge } = await openSettings({ refuseSettings: { launchAtStartup: 'disk full' } });
  await loaded(page);
  await page.locator('#launch-at-startup').click();
  await untilInvoked(page, 'get_settings', 2);
  await until(page, () => document.getElementById('launch-at-startup').checked === true);
  assert.deepEqual(await bridge.invoked(page, 'set_autostart'), []);
});

test('the replay status box', async () => {
  const cases = [
    [{ commands: { recording_readiness: { ...READY, enabled: false } } }, 'off', 'Video recording is off'],
    [{ commands: { recording_readiness: READY } }, 'ready', 'Ready, not recording'],
    [{ failing: { recording_readiness: 'Could not read recording status: gone' } }, 'error', 'Replay status unavailable'],
    [{ commands: { recording_readiness: 'garbage' } }, 'error', 'Replay status unavailable'],
  ];
  for (const [options, tone, title] of cases) {
    const { page } = await openSettings({ userAgent: USER_AGENTS.windows, ...options });
    await until(page, (t) => document.getElementById('replay-status').getAttribute('data-tone') === t, tone);
    assert.equal(await text(page, '#replay-status-title'), title);
  }
});

test('the replay status reads "checking" until the first answer and refreshes every second', async () => {
  const { page, bridge } = await openSettings({ userAgent: USER_AGENTS.windows, deferred: ['recording_readiness'] });
  await untilInvoked(page, 'recording_readiness');
  assert.equal(await page.locator('#replay-status').getAttribute('data-tone'), 'checking');
  assert.equal(await text(page, '#replay-status-title'), 'Checking video recording…');
  assert.equal(await text(page, '#replay-status-detail'), 'Vedir Oduriv records only supported dungeon and raid activity.');
  await page.waitForTimeout(1300);
  assert.equal((await bridge.invoked(page, 'recording_readiness')).length, 1, 'no second read while one is running');
  await bridge.settle(page, 'recording_readiness', { value: { ...READY, captureRequested: true } });
  await until(page, () => document.getElementById('replay-status').getAttribute('data-tone') === 'ready');
  assert.equal(await text(page, '#replay-status-title'), 'Getting Replay ready');
  await untilInvoked(page, 'recording_readiness', 2);
  await page.locator('#open-replay').click();
  await untilInvoked(page, 'open_replay_window');
});

test('macOS and Linux without recording hide it; each has its own login, tray and platform wording', async () => {
  const noDisplay = 'Recording needs an X11 display (XWayland on a Wayland desktop), and this session has none.';
  const wording = [
    [USER_AGENTS.macos, ['Launch at login', 'Start Brindlex when you log in to your Mac', 'Minimize to menu bar',
      'Minimize button hides to the menu bar', 'Close to menu bar', 'Close button hides to the menu bar instead of quitting',
      'Recording your pulls and Vedir Oduriv work in the Windows app only for now. Everything else works the same on a Mac.']],
    [USER_AGENTS.linux, ['Launch at login', 'Start Brindlex when you log in', 'Minimize to tray',
      'Minimize button hides to system tray', 'Close to tray', 'Close button hides to system tray instead of quitting',
      noDisplay]],
  ];
  for (const [userAgent, texts] of wording) {
    const linux = userAgent === USER_AGENTS.linux;
    const { page } = await openSettings({ userAgent, recording: { supported: false, reason: noDisplay } });
    await loaded(page);
    assert.equal(await page.locator('section[data-requires-recording]').isVisible(), false);
    assert.equal(await page.locator('section[data-recording-note]').isVisible(), true);
    assert.match(await text(page, 'section[data-recording-note]'), linux ? /UNAVAILABLE/ : /WINDOWS ONLY/);
    // Linux shows the switch, off and disabled, beside its reason.
    const unavailable = page.locator('#record-pulls-unavailable');
    assert.equal(await page.locator('section[data-recording-note] .switch').isVisible(), linux);
    assert.equal(await unavailable.isDisabled(), true);
    assert.equal(await unavailable.isChecked(), false);
    assert.deepEqual([
      await text(page, '[data-row="launchAtStartup"] .row-title'),
      await text(page, '[data-row="launchAtStartup"] .row-desc'),
      await text(page, '[data-row="minimizeToTray"] .row-title'),
      await text(page, '[data-row="minimizeToTray"] .row-desc'),
      await text(page, '[data-row="closeToTray"] .row-title'),
      await text(page, '[data-row="closeToTray"] .row-desc'),
      await text(page, 'section[data-recording-note] .row-desc'),
    ], texts);
  }
  const { page } = await openSettings({ userAgent: USER_AGENTS.windows });
  await loaded(page);
  assert.equal(await page.locator('section[data-requires-recording]').isVisible(), true);
  assert.equal(await page.locator('section[data-recording-note]').isVisible(), false);
  assert.equal(await text(page, '[data-row="launchAtStartup"] .row-title'), 'Launch at Windows startup');
});

test('Linux with recording offers it as Windows does, in Linux words', async () => {
  const { page, bridge } = await openSettings({ userAgent: USER_AGENTS.linux, recording: { supported: true, reason: '' } });
  await loaded(page);
  assert.equal(await page.locator('section[data-requires-recording]').isVisible(), true);
  assert.equal(await page.locator('section[data-recording-note]').isVisible(), false);
  await page.locator('#record-pulls').click();
  assert.equal(await page.locator('#consent-panel').isVisible(), true);
  const consent = await text(page, '#consent-panel');
  assert.match(consent, /a light software encoder/);
  assert.doesNotMatch(consent, /Unsupported PCs/);
  await page.locator('#consent-accept').click();
  await until(page, () => window.__BRINDLEX_SETTINGS__().recordPulls === true);
  assert.deepEqual(await bridge.invoked(page, 'update_setting'), [{ key: 'recordPulls', value: 'true' }]);
});

test('with no native command available yet the page keeps its markup defaults', async () => {
  const commands = ['get_settings', 'update_setting', 'detect_wow_installations', 'recording_readiness', 'get_my_guilds', 'app.getVersion'];
  const failing = Object.fromEntries(commands.map((c) => [c, notAvailable(c)]));
  const { page, bridge } = await open('settings.html', { label: 'settings', failing, userAgent: USER_AGENTS.windows });
  await loaded(page);
  await until(page, () => document.getElementById('app-version').textContent === 'v1.0.0');
  await until(page, () => document.getElementById('replay-status').getAttribute('data-tone') === 'error');
  assert.equal(await page.locator('#record-quality').inputValue(), 'balanced');
  assert.equal(await text(page, '#opacity-value'), '40%');
  await page.locator('input[data-setting="autoUploadEnabled"]').click();
  await untilInvoked(page, 'get_settings', 2);
  assert.deepEqual(await writes(bridge, page), [['autoUploadEnabled', 'true']]);
});
