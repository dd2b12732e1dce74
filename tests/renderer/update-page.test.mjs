// The update page in Debian's chromium with a fake page interface and a fake
// clock: its six states, the check's time-out, the download's events, the
// close after "Up to Date" and the restart.
import { test } from 'node:test';
import assert from 'node:assert/strict';

import { pageHarness, until, untilInvoked, text, assertNoErrors, notAvailable } from './support/page-harness.mjs';

const { open } = pageHarness();

const AVAILABLE = { available: true, version: '2.7.0', notes: 'Faster uploads.\n<b>Fixes</b> for Classic.', current_version: '2.6.3' };
const UP_TO_DATE = { available: false, version: '2.6.3', notes: null, current_version: '2.6.3' };

function openUpdate({ commands = {}, ...options } = {}) {
  return open('update.html', {
    label: 'update',
    clock: true,
    commands: { check_for_updates_detailed: AVAILABLE, download_and_install_update: null, ...commands },
    ...options,
  });
}

const shown = (page) =>
  page.evaluate(() => Array.from(document.querySelectorAll('.state')).filter((s) => !s.hidden).map((s) => s.id.replace('state-', '')));
const header = (page) =>
  page.evaluate(() => ({
    title: document.getElementById('title').textContent,
    version: document.getElementById('version-line').hidden ? null : document.getElementById('version-line').textContent,
    status: document.getElementById('status-line').hidden ? null : document.getElementById('status-line').textContent,
  }));
const closes = async (bridge, page) => (await bridge.calls(page)).filter(([op]) => op === 'currentWindow.close').length;
const untilState = (page, state) =>
  until(page, (s) => !document.getElementById(`state-${s}`).hidden, state);

test('no update: "Up to Date", and the window closes 2 s later', async () => {
  const { page, bridge } = await openUpdate({ commands: { check_for_updates_detailed: UP_TO_DATE } });
  await untilState(page, 'up-to-date');
  assert.deepEqual(await shown(page), ['up-to-date']);
  assert.deepEqual(await header(page), { title: 'Up to Date', version: null, status: 'v2.6.3' });
  assert.equal(await page.title(), 'Update - Brindlex');
  await page.clock.runFor(1999);
  assert.equal(await closes(bridge, page), 0);
  await page.clock.runFor(1);
  await until(page, () => window.__BRINDLEX_CALLS__.some(([op]) => op === 'currentWindow.close'));
  assertNoErrors(page);
});

test('an update: versions and release notes as text; skipping closes the window', async () => {
  const { page, bridge } = await openUpdate();
  await untilState(page, 'available');
  assert.deepEqual(await header(page), { title: 'Update Available', version: 'v2.6.3 → v2.7.0', status: null });
  assert.equal(await text(page, '#release-notes'), AVAILABLE.notes);
  assert.equal(await page.locator('#release-notes b').count(), 0, 'notes are text');
  await page.clock.runFor(5000);
  assert.equal(await closes(bridge, page), 0, 'an offered update stays open');
  await page.locator('#skip').click();
  await until(page, () => window.__BRINDLEX_CALLS__.some(([op]) => op === 'currentWindow.close'));
  assertNoErrors(page);
});

test('an update without notes shows the default text', async () => {
  const { page } = await openUpdate({ commands: { check_for_updates_detailed: { ...AVAILABLE, notes: null } } });
  await untilState(page, 'available');
  assert.equal(await text(page, '#release-notes'), 'New version available with improvements and bug fixes.');
});

test('download: progress and status events, then ready and restart', async () => {
  const { page, bridge } = await openUpdate({ deferred: ['download_and_install_update'] });
  await untilState(page, 'available');
  await page.locator('#download').click();
  await untilInvoked(page, 'download_and_install_update');
  assert.deepEqual(await shown(page), ['downloading']);
  const progress = () =>
    page.evaluate(() => [
      document.getElementById('download-bar').style.width,
      document.getElementById('download-percent').textContent,
      document.getElementById('download-size').textContent,
      document.getElementById('download-status').textContent,
    ]);
  assert.equal((await header(page)).title, 'Downloading Update');
  assert.deepEqual(await progress(), ['0%', '0%', '0 MB / 0 MB', 'Starting download...']);
  const steps = [
    [{ progress: 1024, total: 0 }, ['0%', '0%', '1 KB / 0 B', 'Starting download...']],
    [{ progress: 1536, total: 3072 }, ['50%', '50%', '1.5 KB / 3 KB', 'Starting download...']],
    [{ progress: 10485760, total: 15728640 }, ['67%', '67%', '10 MB / 15 MB', 'Starting download...']],
  ];
  for (const [payload, expected] of steps) {
    await bridge.emit(page, 'update-progress', payload);
    assert.deepEqual(await progress(), expected, JSON.stringify(payload));
  }
  await bridge.emit(page, 'update-status', 'Installing update...');
  assert.equal((await progress())[3], 'Installing update...');
  await bridge.emit(page, 'update-ready', null);
  assert.deepEqual(await shown(page), ['ready']);
  await page.locator('#restart-now').click();
  await until(page, () => window.__BRINDLEX_CALLS__.some(([op]) => op === 'process.relaunch'));
  assert.equal(await closes(bridge, page), 0);
  assertNoErrors(page);
});

test('a failed restart closes the window; "Restart Later" closes it too', async () => {
  const failed = await openUpdate({ failing: { 'process.relaunch': 'Command plugin:process|restart not allowed by ACL' } });
  await untilState(failed.page, 'available');
  await failed.bridge.emit(failed.page, 'update-ready', null);
  await failed.page.locator('#restart-now').click();
  await until(failed.page, () => window.__BRINDLEX_CALLS__.some(([op]) => op === 'currentWindow.close'));

  const later = await openUpdate();
  await untilState(later.page, 'available');
  await later.bridge.emit(later.page, 'update-ready', null);
  await later.page.locator('#restart-later').click();
  await until(later.page, () => window.__BRINDLEX_CALLS__.some(([op]) => op === 'currentWindow.close'));
  assert.deepEqual((await later.bridge.calls(later.page)).filter(([op]) => op === 'process.relaunch'), []);
});

const FAILED_SENTENCE = 'The update was not installed, and this version keeps running.';
const failure = (page) => page.evaluate(() => ({
  title: document.getElementById('title').textContent,
  sentence: document.getElementById('error-sentence').hidden ? null : document.getElementById('error-sentence').textContent,
  detail: document.getElementById('error-text').textContent,
}));

test('a failed download is titled "Update Failed" with one plain sentence above its error; "Try Again" checks again', async () => {
  const { page, bridge } = await openUpdate({ failing: { download_and_install_update: 'Download request failed with status: 404' } });
  await untilState(page, 'available');
  await page.locator('#download').click();
  await untilState(page, 'error');
  assert.deepEqual(await failure(page),
    { title: 'Update Failed', sentence: FAILED_SENTENCE, detail: 'Download request failed with status: 404' });
  await page.locator('#try-again').click();
  await untilState(page, 'available');
  assert.equal((await bridge.invoked(page, 'check_for_updates_detailed')).length, 2);
  assert.equal((await failure(page)).title, 'Update Available');
});

test('update-error shows its text, or "Update failed" without one', async () => {
  const cases = [['Failed to install update: read-only folder', 'Failed to install update: read-only folder'], [null, 'Update failed'], ['', 'Update failed']];
  for (const [payload, shownText] of cases) {
    const { page, bridge } = await openUpdate();
    await untilState(page, 'available');
    await page.locator('#download').click();
    await bridge.emit(page, 'update-error', payload);
    assert.deepEqual(await shown(page), ['error']);
    assert.deepEqual(await failure(page), { title: 'Update Failed', sentence: FAILED_SENTENCE, detail: shownText });
  }
});

test('an install refused by its folder names the release page as a link that opens it', async () => {
  const byHand = 'Failed to install update: Brindlex cannot update itself in the folder it runs from. Download the new '
    + 'version from https://download.brindlex.example/ and install it by hand.';
  const { page, bridge } = await openUpdate({ failing: { download_and_install_update: byHand } });
  await untilState(page, 'available');
  await page.locator('#download').click();
  await untilState(page, 'error');
  assert.deepEqual(await failure(page), { title: 'Update Failed', sentence: FAILED_SENTENCE, detail: byHand });
  const link = page.locator('#error-text a');
  assert.equal(await link.textContent(), 'https://download.brindlex.example/');
  await link.click();
  await until(page, () => window.__BRINDLEX_CALLS__.some(([op]) => op === 'opener.openUrl'));
  assert.deepEqual((await bridge.calls(page)).filter(([op]) => op === 'opener.openUrl').map((call) => call[1]),
    ['https://download.brindlex.example/']);
  assertNoErrors(page);
});

test('a check that never answers times out after 10 s; a late answer changes nothing', async () => {
  const { page, bridge } = await openUpdate({ deferred: ['check_for_updates_detailed'] });
  await untilInvoked(page, 'check_for_updates_detailed');
  assert.deepEqual(await shown(page), ['checking']);
  assert.equal(await text(page, '#checking-line'), 'Contacting server...');
  assert.deepEqual(await header(page), { title: 'Checking for Updates', version: null, status: 'v2.6.3' });
  await page.clock.runFor(9999);
  assert.deepEqual(await shown(page), ['checking']);
  await page.clock.runFor(1);
  await untilState(page, 'error');
  assert.equal((await header(page)).title, 'Update Check Failed');
  assert.equal(await text(page, '#error-text'), 'Timed out - server may be unreachable');

  await page.locator('#try-again').click();
  await untilInvoked(page, 'check_for_updates_detailed', 2);
  assert.deepEqual(await shown(page), ['checking']);
  await bridge.settle(page, 'check_for_updates_detailed', { value: UP_TO_DATE });
  await page.clock.runFor(100);
  assert.deepEqual(await shown(page), ['checking'], 'the timed-out check answered late');
  await bridge.settle(page, 'check_for_updates_detailed', { value: AVAILABLE });
  await untilState(page, 'available');
  await page.clock.runFor(10000);
  assert.deepEqual(await shown(page), ['available'], 'the answered check has no time-out left');
  assertNoErrors(page);
});

test('a failed check shows the error state with its text', async () => {
  const cases = [
    [{ failing: { check_for_updates_detailed: notAvailable('check_for_updates_detailed') } }, notAvailable('check_for_updates_detailed')],
    [{ failing: { check_for_updates_detailed: 'Update check failed: HTTP 503' } }, 'Update check failed: HTTP 503'],
    [{ commands: { check_for_updates_detailed: { available: 'maybe' } } }, 'The update check answered in a form this page cannot read.'],
  ];
  for (const [options, shownText] of cases) {
    const { page } = await openUpdate(options);
    await untilState(page, 'error');
    assert.deepEqual(await failure(page), { title: 'Update Check Failed', sentence: null, detail: shownText });
  }
});

test('the page waits up to 3 s for the page interface', async () => {
  const late = await openUpdate({ installDelayMs: 250 });
  assert.equal((await header(late.page)).status, 'Waiting for the page interface...');
  await late.page.clock.runFor(300);
  await untilState(late.page, 'available');
  assert.equal((await header(late.page)).version, 'v2.6.3 → v2.7.0');

  const never = await openUpdate({ installDelayMs: 60000 });
  await never.page.clock.runFor(2900);
  assert.equal((await header(never.page)).status, 'Waiting for the page interface...');
  await never.page.clock.runFor(200);
  await until(never.page, () => document.getElementById('status-line').textContent.startsWith('Error'));
  assert.equal((await header(never.page)).status, 'Error: the page interface is not available');
  assert.deepEqual(await shown(never.page), ['checking'], 'nothing else happens');
});

test('a missing part of the page interface is named and stops the page', async () => {
  const cases = [
    [['invoke'], 'commands'],
    [['listen'], 'events'],
    [['currentWindow'], 'window'],
    [['process'], 'process'],
    [['app'], 'application'],
  ];
  for (const [omit, part] of cases) {
    const { page, bridge } = await openUpdate({ omit });
    await until(page, () => document.getElementById('status-line').textContent.startsWith('Error'));
    assert.equal((await header(page)).status, `Error: the page interface has no ${part}`);
    assert.deepEqual((await bridge.calls(page)).filter(([op]) => op === 'invoke'), []);
  }
});

test('a failed version read shows its first 50 characters and stops', async () => {
  const error = 'Command plugin:app|version not allowed by ACL for this window, which is unusual';
  const { page, bridge } = await openUpdate({ failing: { 'app.getVersion': error } });
  await until(page, () => document.getElementById('status-line').textContent.startsWith('Error'));
  assert.equal((await header(page)).status, `Error: ${error.slice(0, 50)}`);
  assert.deepEqual(await bridge.invoked(page, 'check_for_updates_detailed'), []);
});
