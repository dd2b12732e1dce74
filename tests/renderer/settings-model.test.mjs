// SettingsModel under node: what the settings page shows for a settings
// record and the texts it derives from command answers.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const model = require('../../src/renderer/settings-model.js');

test('each switch reads its setting by its own rule', () => {
  // [key, missing, true, false, null]
  const cases = [
    ['autoUploadEnabled', false, true, false, false],
    ['foreverLiveSending', true, true, false, true],
    ['liveAnalysisEnabled', false, true, false, false],
    ['autoAnalyzeMplus', false, true, false, false],
    ['postPullCoaching', true, true, false, true],
    ['showInfoPostPullCards', false, true, false, false],
    ['recordPulls', false, true, false, false],
    ['recordMythicPlusFullRun', true, true, false, true],
    ['showBossCheatSheet', true, true, false, true],
    ['bossCheatSheetAutoHide', true, true, false, true],
    ['launchAtStartup', false, true, false, false],
    ['notificationsEnabled', false, true, false, false],
    ['notifyOnRunComplete', false, true, false, false],
    ['notifyOnUploadSuccess', false, true, false, false],
    ['notifyOnUploadFailure', false, true, false, false],
    ['showPostSessionPopup', true, true, false, true],
    ['minimizeToTray', false, true, false, false],
    ['closeToTray', false, true, false, false],
  ];
  assert.deepEqual(model.SWITCHES.map(([key]) => key), cases.map(([key]) => key));
  for (const [key, missing, whenTrue, whenFalse, whenNull] of cases) {
    assert.deepEqual(
      [{}, { [key]: true }, { [key]: false }, { [key]: null }].map((s) => model.switchStates(s)[key]),
      [missing, whenTrue, whenFalse, whenNull],
      key,
    );
  }
  // Only "exactly true" tells a truthy non-boolean from true.
  assert.equal(model.switchStates({ showInfoPostPullCards: 1 }).showInfoPostPullCards, false);
  assert.equal(model.switchStates({ recordPulls: 1 }).recordPulls, true);
});

test('a record without the recording keys shows them off and the quality balanced', () => {
  const view = model.view({ autoUploadEnabled: true });
  assert.equal(view.switches.recordPulls, false);
  assert.equal(view.switches.autoAnalyzeMplus, false);
  assert.equal(view.recordQuality, 'balanced');
  for (const [quality, shown] of [['economy', 'economy'], ['high', 'high'], ['ultra', 'balanced'], [3, 'balanced']]) {
    assert.equal(model.view({ recordQuality: quality }).recordQuality, shown, String(quality));
  }
});

test('dependent rows are enabled only while their switch is on', () => {
  const all = (value) => Object.fromEntries(model.SWITCHES.map(([key]) => [key, value]));
  const cases = [
    ['liveAnalysisEnabled', ['autoAnalyzeMplus']],
    ['postPullCoaching', ['showInfoPostPullCards']],
    ['recordPulls', ['recordMythicPlusFullRun']],
    ['showBossCheatSheet', ['bossCheatSheetAutoHide']],
    ['notificationsEnabled', ['notifyOnRunComplete', 'notifyOnUploadSuccess', 'notifyOnUploadFailure', 'showPostSessionPopup']],
  ];
  const everyRow = cases.flatMap(([, rows]) => rows);
  assert.deepEqual(Object.keys(model.rowsEnabled(all(true))).sort(), [...everyRow].sort());
  for (const [parent, rows] of cases) {
    const enabled = model.rowsEnabled({ ...all(true), [parent]: false });
    for (const row of everyRow) assert.equal(enabled[row], !rows.includes(row), `${parent} off → ${row}`);
  }
  assert.ok(Object.values(model.rowsEnabled(null)).every((v) => v === false));
});

test('visibility, opacity and the game folder as drawn', () => {
  const cases = [
    [{ uploadPrivacy: 'guild' }, 'uploadPrivacy', 'guild'],
    [{ uploadPrivacy: 'guild' }, 'guildRowShown', true],
    [{ uploadPrivacy: 'public' }, 'guildRowShown', false],
    [{ uploadPrivacy: 'unlisted' }, 'uploadPrivacy', 'private'],
    [{}, 'uploadPrivacy', 'private'],
    [{ overlayOpacity: 0.37 }, 'opacityPercent', 37],
    [{ overlayOpacity: 0.4 }, 'opacityPercent', 40],
    [{ overlayOpacity: 0.555 }, 'opacityPercent', 56],
    [{ overlayOpacity: 1 }, 'opacityPercent', 100],
    [{ overlayOpacity: 3 }, 'opacityPercent', 100],
    [{ overlayOpacity: 0.01 }, 'opacityPercent', 10],
    [{ overlayOpacity: '0.5' }, 'opacityPercent', 40],
    [{}, 'opacityPercent', 40],
    [{ wowDirectory: '/games/wow' }, 'folder', { text: '/games/wow', title: '/games/wow' }],
    [{ wowDirectory: null }, 'folder', { text: 'Auto-detect (default)', title: '' }],
    [{ wowDirectory: '' }, 'folder', { text: 'Auto-detect (default)', title: '' }],
    [{ sharedGuildIds: ['g1', 7, 'g2'] }, 'sharedGuildIds', ['g1', 'g2']],
    [{ sharedGuildIds: 'g1' }, 'sharedGuildIds', []],
  ];
  for (const [settings, field, shown] of cases) {
    assert.deepEqual(model.view(settings)[field], shown, `${JSON.stringify(settings)} → ${field}`);
  }
  assert.equal(model.sliderOpacity(37), 0.37);
  assert.equal(model.sliderOpacity('37'), 0.37);
  assert.equal(model.sliderOpacity(100), 1);
  assert.deepEqual(model.view('not a record'), model.view({}));
});

test('values go to update_setting as JSON text', () => {
  const cases = [
    [true, 'true'],
    [false, 'false'],
    ['guild', '"guild"'],
    [null, 'null'],
    [undefined, 'null'],
    [0.37, '0.37'],
    [['g1', 'g2'], '["g1","g2"]'],
    [[], '[]'],
    ['C:\\Games\\"WoW"', '"C:\\\\Games\\\\\\"WoW\\""'],
  ];
  for (const [value, text] of cases) assert.equal(model.settingValueText(value), text, String(value));
});

test('why the guilds could not be loaded', () => {
  const cases = [
    ['Not authenticated', 'Log in to see your guilds'],
    ['Failed to get user guilds: HTTP 401 and token refresh failed: expired', 'Log in to see your guilds'],
    [{ message: 'Failed to get guilds: HTTP 401 - no' }, 'Log in to see your guilds'],
    ['Failed to get guilds: HTTP 500 - oops', 'Could not load guilds'],
    ['Command get_my_guilds is not available in this build yet', 'Could not load guilds'],
    [null, 'Could not load guilds'],
  ];
  for (const [error, status] of cases) assert.equal(model.guildLoadFailure(error), status, JSON.stringify(error));
});

test('the guild checklist', () => {
  const guilds = [
    { guildId: 'g1', region: 'eu', realmSlug: 'argent-dawn', guildName: 'Dawnbreakers', characterNames: ['Ayla', 'Bren'] },
    { guildId: 'g2', region: 'us', realmSlug: 'stormrage', guildName: '<b>Bold</b>', characterNames: [] },
    { guildId: '', guildName: 'no id' },
    'not a guild',
    { guildId: 'g3', region: null, realmSlug: 'x', guildName: 3, characterNames: 'Ayla' },
  ];
  assert.deepEqual(model.guildList(guilds, ['g2', 'gone']), {
    listShown: true,
    status: '',
    rows: [
      { guildId: 'g1', name: 'Dawnbreakers', detail: 'EU-argent-dawn (Ayla, Bren)', checked: false },
      { guildId: 'g2', name: '<b>Bold</b>', detail: 'US-stormrage ()', checked: true },
      { guildId: 'g3', name: '', detail: '-x ()', checked: false },
    ],
  });
  const empty = { listShown: false, status: 'No guilds found (link Battle.net characters first)', rows: [] };
  assert.deepEqual(model.guildList([], []), empty);
  assert.deepEqual(model.guildList([{ guildName: 'no id' }], []), empty);
  assert.deepEqual(model.guildList({ guilds: [] }, []), { listShown: false, status: 'Could not load guilds', rows: [] });
  assert.equal(model.guildList(guilds, null).rows[1].checked, false);
});

test('the detected flavors line', () => {
  const row = (flavor) => ({ basePath: '/wow', flavor, logsDir: '/wow/Logs' });
  const cases = [
    [[row('retail'), row('forever'), row('retail'), row('classic_era'), row('classic')], 'Found: Retail, WoW Forever, Classic Era, Classic'],
    [[row('forever')], 'Found: WoW Forever'],
    [[row('ptr')], 'Found: Retail'],
    [[], null],
    [null, null],
    [['retail'], null],
  ];
  for (const [rows, line] of cases) assert.equal(model.flavorLine(rows), line, JSON.stringify(rows));
});

test('where each installation lies: one entry per folder, its flavors in the answer\'s order', () => {
  const row = (basePath, flavor, displayPath) => ({ basePath, flavor, logsDir: `${basePath}/Logs`, displayPath });
  const lutris = '/home/p/Games/world-of-warcraft/drive_c/Program Files (x86)/World of Warcraft';
  const shown = '~/Games/world-of-warcraft/drive_c/Program Files (x86)/World of Warcraft';
  const cases = [
    [[row(lutris, 'retail', shown), row('/opt/wow', 'classic', '/opt/wow'), row(lutris, 'classic_era', shown),
      row(lutris, 'retail', shown)],
    [{ flavors: 'Retail, Classic Era', place: shown, path: lutris }, { flavors: 'Classic', place: '/opt/wow', path: '/opt/wow' }]],
    // Without a display path (or an empty one) the folder itself.
    [[row('/w', 'forever'), row('/v', 'retail', '')],
      [{ flavors: 'WoW Forever', place: '/w', path: '/w' }, { flavors: 'Retail', place: '/v', path: '/v' }]],
    [[{ flavor: 'retail' }, row('', 'retail', '~'), 'retail', null], []],
    [[], []],
    [null, []],
  ];
  for (const [rows, places] of cases) assert.deepEqual(model.installationPlaces(rows), places, JSON.stringify(rows));
});

test('the version in the footer', () => {
  const cases = [['2.6.3', 'v2.6.3'], ['', 'v1.0.0'], [null, 'v1.0.0'], [undefined, 'v1.0.0'], [3, 'v1.0.0']];
  for (const [version, text] of cases) assert.equal(model.versionText(version), text, String(version));
  assert.ok(Object.isFrozen(model));
});
