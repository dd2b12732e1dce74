// The upload page in Debian's chromium with a fake page interface, under the
// shell's content security policy (its inline script by hash, its inline
// style by nonce): picking and dropping a log, the progress, success and
// failure of an upload.
import { test } from 'node:test';
import assert from 'node:assert/strict';

import { pageHarness, until, untilInvoked, text, hidden, assertNoErrors, notAvailable, USER_AGENTS } from './support/page-harness.mjs';

const { open } = pageHarness();

const LOG = '/home/ayla/Games/world-of-warcraft/drive_c/Program Files (x86)/World of Warcraft/_retail_/Logs/WoWCombatLog-021524_201512.txt';
const ANALYSIS = { file_name: 'WoWCombatLog-021524_201512.txt', file_size: 1536, line_count: 12, first_timestamp: null, last_timestamp: null, has_advanced_logging: true };
const GUILDS = [
  { guildId: 'g1', region: 'eu', realmSlug: 'argent-dawn', guildName: 'Dawnbreakers', characterNames: ['Ayla'] },
  { guildId: 'g2', region: 'us', realmSlug: 'stormrage', guildName: 'Storm', characterNames: [] },
];
const REPORT = { reportId: 'r1', reportUrl: 'https://brindlex.example/reports/r1', status: 'processing', uploadSessionId: 'u1', zoneName: null, difficulty: null, keystoneLevel: null, instanceType: null, isForever: false };

function openUpload({ settings = { uploadPrivacy: 'private', sharedGuildIds: [] }, commands = {}, ...options } = {}) {
  return open('upload.html', {
    label: 'upload',
    commands: { get_settings: settings, get_my_guilds: GUILDS, analyze_log_file: ANALYSIS, upload_and_wait: REPORT, ...commands },
    dialog: LOG,
    ...options,
  });
}

const card = (page) =>
  page.evaluate(() => ['upload-card', 'progress-card', 'success-card'].filter((id) => !document.getElementById(id).hidden));
const barWidth = (page) => page.locator('#progress-bar').evaluate((bar) => bar.style.width);

async function started(page) {
  await untilInvoked(page, 'get_settings');
  await until(page, () => window.__BRINDLEX_CALLS__.some(([op, arg]) => op === 'listen' && arg === 'brindlex://drag-drop'));
}

async function pick(page) {
  await page.locator('#drop-zone').click();
  await until(page, () => !document.getElementById('file').hidden);
}

test('picking a log through the dialog', async () => {
  const { page, bridge } = await openUpload();
  await started(page);
  assert.equal(await page.title(), 'Upload Combat Log - Brindlex');
  assert.deepEqual(await card(page), ['upload-card']);
  assert.equal(await page.locator('#upload-button').isDisabled(), true);
  await pick(page);
  const dialog = (await bridge.calls(page)).filter(([op]) => op === 'dialog.open');
  assert.deepEqual(dialog, [['dialog.open', {
    multiple: false,
    filters: [{ name: 'Combat Log', extensions: ['txt'] }],
    defaultPath: '~/Games/world-of-warcraft/drive_c/Program Files (x86)/World of Warcraft/_retail_/Logs',
  }]]);
  assert.deepEqual(await bridge.invoked(page, 'analyze_log_file'), [{ filePath: LOG }]);
  assert.equal(await text(page, '#file-name'), 'WoWCombatLog-021524_201512.txt');
  assert.equal(await text(page, '#file-size'), '1.5 KB');
  assert.equal(await page.locator('#upload-button').isDisabled(), false);
  assert.equal(await hidden(page, '#error'), true);

  // With an installation found, the dialog opens in its logs.
  const found = await openUpload({ commands: { detect_wow_installations: [
    { basePath: '/home/ayla/Games/battlenet/drive_c/Program Files (x86)/World of Warcraft', flavor: 'retail',
      logsDir: '/home/ayla/Games/battlenet/drive_c/Program Files (x86)/World of Warcraft/_retail_/Logs' },
  ] } });
  await started(found.page);
  await pick(found.page);
  assert.deepEqual((await found.bridge.calls(found.page)).filter(([op]) => op === 'dialog.open').map(([, o]) => o.defaultPath),
    ['/home/ayla/Games/battlenet/drive_c/Program Files (x86)/World of Warcraft/_retail_/Logs']);

  // The remove button forgets the file without opening the dialog.
  await page.locator('#file-remove').click();
  assert.equal(await hidden(page, '#file'), true);
  assert.equal(await page.locator('#upload-button').isDisabled(), true);
  assert.equal((await bridge.calls(page)).filter(([op]) => op === 'dialog.open').length, 1);
  assertNoErrors(page);
});

test('a cancelled dialog changes nothing; a failed pick says why', async () => {
  const cancelled = await openUpload({ dialog: null });
  await started(cancelled.page);
  await cancelled.page.locator('#drop-zone').click();
  await until(cancelled.page, () => window.__BRINDLEX_CALLS__.some(([op]) => op === 'dialog.open'));
  assert.deepEqual(await cancelled.bridge.invoked(cancelled.page, 'analyze_log_file'), []);
  assert.equal(await hidden(cancelled.page, '#file'), true);
  assert.equal(await hidden(cancelled.page, '#error'), true);

  const cases = [
    [{ failing: { analyze_log_file: 'Failed to read log file: Permission denied' } }, 'Failed to open file: Failed to read log file: Permission denied'],
    [{ failing: { 'dialog.open': 'Command plugin:dialog|open not allowed by ACL' } }, 'Failed to open file: Command plugin:dialog|open not allowed by ACL'],
  ];
  for (const [options, shown] of cases) {
    const { page } = await openUpload(options);
    await started(page);
    await page.locator('#drop-zone').click();
    await until(page, () => !document.getElementById('error').hidden);
    assert.equal(await text(page, '#error'), shown);
    assert.equal(await hidden(page, '#file'), true);
  }
});

test('dropping files: only the first counts, and it must be a .txt log', async () => {
  const cases = [
    [['/logs/WoWCombatLog.TXT', '/logs/other.log'], { file: 'WoWCombatLog.TXT' }],
    [['/logs/notes.log', '/logs/WoWCombatLog.txt'], { error: 'Please drop a combat log file (.txt)' }],
    [['/logs/<img src=x onerror="window.pwned=1">.txt'], { file: '<img src=x onerror="window.pwned=1">.txt' }],
  ];
  for (const [paths, outcome] of cases) {
    const { page, bridge } = await openUpload();
    await started(page);
    await bridge.emit(page, 'brindlex://drag-enter', { paths: [], position: { x: 5, y: 5 } });
    assert.equal(await page.locator('#drop-zone').evaluate((z) => z.classList.contains('dragging')), true);
    await bridge.emit(page, 'brindlex://drag-drop', { paths, position: { x: 5, y: 5 } });
    assert.equal(await page.locator('#drop-zone').evaluate((z) => z.classList.contains('dragging')), false);
    if (outcome.file) {
      await until(page, () => !document.getElementById('file').hidden);
      assert.equal(await text(page, '#file-name'), outcome.file);
      assert.deepEqual(await bridge.invoked(page, 'analyze_log_file'), [{ filePath: paths[0] }]);
      assert.equal(await page.evaluate(() => window.pwned), undefined, 'file names are text');
    } else {
      await until(page, () => !document.getElementById('error').hidden);
      assert.equal(await text(page, '#error'), outcome.error);
      assert.deepEqual(await bridge.invoked(page, 'analyze_log_file'), []);
    }
  }
});

test('a dropped log that cannot be read says so; leaving the window drops the highlight', async () => {
  const { page, bridge } = await openUpload({ failing: { analyze_log_file: 'No such file or directory' } });
  await started(page);
  await bridge.emit(page, 'brindlex://drag-over', { paths: [], position: { x: 1, y: 1 } });
  assert.equal(await page.locator('#drop-zone').evaluate((z) => z.classList.contains('dragging')), true);
  await bridge.emit(page, 'brindlex://drag-leave', {});
  assert.equal(await page.locator('#drop-zone').evaluate((z) => z.classList.contains('dragging')), false);
  await bridge.emit(page, 'brindlex://drag-drop', { paths: ['/gone/WoWCombatLog.txt'] });
  await until(page, () => !document.getElementById('error').hidden);
  assert.equal(await text(page, '#error'), 'Failed to read file: No such file or directory');
});

test('an upload shows its progress, capped at 99 % until it answers, then the report link', async () => {
  const { page, bridge } = await openUpload({ deferred: ['upload_and_wait'] });
  await started(page);
  await pick(page);
  await page.locator('#upload-button').click();
  await untilInvoked(page, 'upload_and_wait');
  assert.deepEqual(await card(page), ['progress-card']);
  assert.equal(await text(page, '#progress-line'), 'Preparing upload...');
  assert.deepEqual(await bridge.invoked(page, 'upload_and_wait'), [{ filePath: LOG, isPublic: false, sharedGuildIds: null, visibility: 'private' }]);

  const event = (status, percent, sent, total) => ({ upload_id: 'u1', report_id: null, file_name: 'WoWCombatLog.txt', bytes_uploaded: sent, total_bytes: total, progress_percent: percent, status, error_message: null });
  const steps = [
    [event('complete', 100, 0, 0), '0%', 'Preparing upload...'],
    [event('requesting', 0, 0, 3145728), '0%', 'Preparing upload...'],
    [event('uploading', 50.4, 1572864, 3145728), '50%', 'Uploading... 1.5 MB / 3.0 MB'],
    [event('uploading', 99.6, 3131228, 3145728), '99%', 'Uploading... 3.0 MB / 3.0 MB'],
    [event('uploading', 100, 3145728, 0), '99%', 'Uploading...'],
    [event('complete', 100, 3145728, 3145728), '99%', 'Finalizing...'],
    [event('failed', 0, 0, 0), '99%', 'Finalizing...'],
  ];
  for (const [payload, width, line] of steps) {
    await bridge.emit(page, 'upload-progress', payload);
    assert.deepEqual([await barWidth(page), await text(page, '#progress-line')], [width, line], JSON.stringify(payload));
  }

  await bridge.settle(page, 'upload_and_wait', { value: REPORT });
  await until(page, () => document.getElementById('progress-line').textContent === 'Complete!');
  assert.equal(await barWidth(page), '100%');
  await until(page, () => !document.getElementById('success-card').hidden);
  assert.deepEqual(await card(page), ['success-card']);
  assert.equal(await text(page, '#report-link'), 'View Report →');
  // Listening stopped with the upload.
  await bridge.emit(page, 'upload-progress', event('uploading', 10, 1, 10));
  assert.equal(await barWidth(page), '100%');

  await page.locator('#report-link').click();
  await until(page, () => window.__BRINDLEX_CALLS__.some(([op]) => op === 'opener.openUrl'));
  assert.deepEqual((await bridge.calls(page)).filter(([op]) => op.startsWith('opener') || op.startsWith('shell')), [['opener.openUrl', REPORT.reportUrl]]);

  await page.locator('#upload-another').click();
  assert.deepEqual(await card(page), ['upload-card']);
  assert.equal(await hidden(page, '#file'), true);
  assert.equal(await page.locator('#upload-button').isDisabled(), true);
  assertNoErrors(page);
});

test('a WoW Forever log links to its journal; a link that cannot open is copied', async () => {
  const forever = { ...REPORT, isForever: true, reportUrl: 'https://brindlex.example/forever/journal/7' };
  const { page, bridge } = await openUpload({
    commands: { upload_and_wait: forever },
    failing: { 'opener.openUrl': 'Not allowed to open url', 'shell.open': 'Not allowed to open path' },
  });
  await started(page);
  await page.evaluate(() => {
    window.open = () => null;
  });
  await pick(page);
  await page.locator('#upload-button').click();
  await until(page, () => !document.getElementById('success-card').hidden);
  assert.equal(await text(page, '#report-link'), 'Open WoW Forever Journal →');
  await page.locator('#report-link').click();
  await until(page, () => document.getElementById('report-link').textContent === 'Link copied!');
  const tried = (await bridge.calls(page)).filter(([op]) => ['opener.openUrl', 'shell.open', 'clipboard.writeText'].includes(op));
  assert.deepEqual(tried, [['opener.openUrl', forever.reportUrl], ['shell.open', forever.reportUrl], ['clipboard.writeText', forever.reportUrl]]);
});

test('a refused upload shows the service\'s message, not its JSON body', async () => {
  const { page } = await openUpload({ failing: { upload_and_wait:
    'Failed to request presigned URL: HTTP 413 Payload Too Large - {"error":"Payload Too Large","message":"Logs above 2 GB cannot be uploaded."}' } });
  await started(page);
  await pick(page);
  await page.locator('#upload-button').click();
  await until(page, () => !document.getElementById('error').hidden);
  assert.equal(await text(page, '#error'), 'Upload failed: Logs above 2 GB cannot be uploaded.');
});

test('a failed upload goes back with the file still chosen', async () => {
  const { page, bridge } = await openUpload({ failing: { upload_and_wait: 'Failed to get upload URL: HTTP 500 - <html>oops</html>' } });
  await started(page);
  await pick(page);
  await page.locator('#upload-button').click();
  await until(page, () => !document.getElementById('error').hidden);
  assert.deepEqual(await card(page), ['upload-card']);
  assert.equal(await text(page, '#error'), 'Upload failed: Failed to get upload URL: HTTP 500 - <html>oops</html>');
  assert.equal(await hidden(page, '#file'), false);
  assert.equal(await page.locator('#upload-button').isDisabled(), false);
  // It listened for this upload only.
  const listens = (await bridge.calls(page)).filter(([op, arg]) => op === 'listen' && arg === 'upload-progress');
  assert.equal(listens.length, 1);
  await bridge.emit(page, 'upload-progress', { status: 'uploading', progress_percent: 40, bytes_uploaded: 4, total_bytes: 10 });
  assert.equal(await barWidth(page), '0%');
});

test('guild visibility: the picker and the ids sent', async () => {
  const settings = { uploadPrivacy: 'guild', sharedGuildIds: ['g2'] };
  const { page, bridge } = await openUpload({ settings });
  await started(page);
  await until(page, () => !document.getElementById('guild-picker').hidden);
  const rows = await page.locator('#guild-list label').evaluateAll((labels) =>
    labels.map((l) => [l.querySelector('input').checked, l.textContent]));
  assert.deepEqual(rows, [[false, 'DawnbreakersEU-argent-dawn'], [true, 'StormUS-stormrage']]);
  await pick(page);
  await page.locator('#guild-list input').nth(1).uncheck();
  await page.locator('#upload-button').click();
  await untilInvoked(page, 'upload_and_wait');
  assert.deepEqual(await bridge.invoked(page, 'upload_and_wait'), [{ filePath: LOG, isPublic: false, sharedGuildIds: null, visibility: 'guild' }]);

  const second = await openUpload({ settings });
  await started(second.page);
  await until(second.page, () => !document.getElementById('guild-picker').hidden);
  await pick(second.page);
  await second.page.locator('#guild-list input').nth(0).check();
  await second.page.locator('#upload-button').click();
  await untilInvoked(second.page, 'upload_and_wait');
  assert.deepEqual((await second.bridge.invoked(second.page, 'upload_and_wait'))[0].sharedGuildIds, ['g1', 'g2']);
});

test('the guild picker stays hidden without guild visibility or guilds', async () => {
  const cases = [
    [{ settings: { uploadPrivacy: 'public', sharedGuildIds: [] } }, { filePath: LOG, isPublic: true, sharedGuildIds: null, visibility: 'public' }],
    [{ settings: { uploadPrivacy: 'guild', sharedGuildIds: [] }, commands: { get_my_guilds: [] } }, { filePath: LOG, isPublic: false, sharedGuildIds: null, visibility: 'guild' }],
    [{ settings: { uploadPrivacy: 'guild', sharedGuildIds: ['g1'] }, failing: { get_my_guilds: 'Not authenticated' } }, { filePath: LOG, isPublic: false, sharedGuildIds: null, visibility: 'guild' }],
    [{ failing: { get_settings: notAvailable('get_settings') } }, { filePath: LOG, isPublic: false, sharedGuildIds: null, visibility: 'private' }],
  ];
  for (const [options, args] of cases) {
    const { page, bridge } = await openUpload(options);
    await started(page);
    await pick(page);
    assert.equal(await hidden(page, '#guild-picker'), true, JSON.stringify(options));
    await page.locator('#upload-button').click();
    await untilInvoked(page, 'upload_and_wait');
    assert.deepEqual((await bridge.invoked(page, 'upload_and_wait'))[0], args, JSON.stringify(options));
  }
});

test('the page runs under the policy: inline script by hash, inline style by nonce', async () => {
  const { page } = await openUpload({ userAgent: USER_AGENTS.windows });
  await started(page);
  const state = await page.evaluate(() => ({
    nonce: document.querySelector('style').nonce !== '',
    cardRadius: getComputedStyle(document.getElementById('upload-card')).borderRadius,
    styleElements: Array.from(document.querySelectorAll('style')).length,
    // The platform script's rules come as a constructed style sheet, which the policy does not refuse.
    adoptedSheets: document.adoptedStyleSheets.length,
  }));
  assert.deepEqual(state, { nonce: true, cardRadius: '12px', styleElements: 1, adoptedSheets: 1 });
  assertNoErrors(page);
});
