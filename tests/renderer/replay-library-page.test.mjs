// The replay page in Debian's chromium with a fake page interface and a fake
// clock: start-up and the hand-over of a requested pull, the library rail
// (entry kinds, favourites, collapsing, a vanished recording, broken
// answers), the capture status bar, and cleanup and delete.
import { test } from 'node:test';
import assert from 'node:assert/strict';

import { pageHarness, until, untilInvoked, assertNoErrors } from './support/page-harness.mjs';
import { installMedia, replayOptions, summary, record, STORAGE, HOLE } from './support/replay-fixtures.mjs';

const { open, media } = pageHarness();

function openReplay(options) {
  installMedia(media());
  return open('replay.html', replayOptions(options));
}
const view = (page) => page.evaluate(() => ['empty', 'unavailable', 'player'].filter((id) => !document.getElementById(id).hidden));
const texts = (page, ids) => page.evaluate((list) => Object.fromEntries(list.map((id) => [id, document.getElementById(id).textContent])), ids);
const loaded = (bridge, page) => bridge.invoked(page, 'load_recording').then((calls) => calls.map((a) => a.recordingId));
const untilView = (page, name) => until(page, (id) => !document.getElementById(id).hidden, name);
const untilText = (page, id, value) => until(page, ([i, v]) => document.getElementById(i).textContent === v, [id, value]);
const untilReady = (page) =>
  until(page, () => {
    const video = document.getElementById('video');
    return video.readyState >= 2 && !video.seeking && document.getElementById('video-loading').hidden;
  });

// The library: the newest entry cannot play, so rec-1 is the newest playable.
const LIBRARY = [
  summary('incomplete', { valid: false, mediaAvailable: false, failureReason: 'The capture stopped.', storedUtcMs: Date.UTC(2024, 11, 31) }),
  summary('rec-1', { encounterLabel: 'Sikran' }),
  summary('rec-2', { encounterLabel: 'Queen Ansurek', storedUtcMs: Date.UTC(2024, 11, 29) }),
];
const RECORDS = { 'rec-1': record('rec-1'), 'rec-2': record('rec-2', { encounterLabel: 'Queen Ansurek' }) };

test('start-up without a target: nothing for 1250 ms, then the newest playable pull', async () => {
  const { page, bridge } = await openReplay({ entries: LIBRARY, records: RECORDS });
  await untilInvoked(page, 'take_pending_replay_open_target');
  await untilText(page, 'recording-count', '3');
  await page.clock.runFor(1249);
  assert.deepEqual(await loaded(bridge, page), []);
  assert.deepEqual(await view(page), ['empty']);
  await page.clock.runFor(1);
  await untilInvoked(page, 'load_recording');
  await untilView(page, 'player');
  assert.deepEqual(await loaded(bridge, page), ['rec-1']);
  await untilReady(page);
  assert.equal(await page.locator('#player-time').textContent(), '0:00 / 0:07', 'at the pull start');
  assert.equal((await bridge.invoked(page, 'take_pending_replay_open_target')).length, 2);
  assert.equal(await page.locator('#recordings [aria-current="true"]').getAttribute('data-id'), 'rec-1');
  assertNoErrors(page);
});

test('start-up with an empty library keeps the empty view', async () => {
  const { page, bridge } = await openReplay({ entries: [], records: {} });
  await untilText(page, 'library-summary', 'No saved pulls on this PC yet.');
  await page.clock.runFor(1250);
  await until(page, () => window.__BRINDLEX_CALLS__.filter(([, a]) => a && a.command === 'take_pending_replay_open_target').length === 2);
  assert.deepEqual(await view(page), ['empty']);
  assert.deepEqual(await texts(page, ['empty-title', 'recordings']), {
    'empty-title': 'Your next pull will land here',
    recordings: 'Your first completed supported pull will appear here automatically.',
  });
  assert.deepEqual(await loaded(bridge, page), []);
});

test('a requested pull opens exactly, or the page says why and substitutes nothing', async () => {
  const EXACT_FAILED = 'Vedir Oduriv did not substitute another saved pull. Return to the post-pull card or choose a pull yourself.';
  const INVALID = 'Vedir Oduriv rejected an invalid post-pull target and did not substitute another saved pull.';
  const holed = { ...RECORDS, 'rec-2': record('rec-2', { segments: HOLE }) };
  const cases = [
    ['at a fight time', { recordingId: ' rec-2 ', fightTimeMs: 3000 }, RECORDS, 'player', '0:03 / 0:07', ['rec-2']],
    ['at the first captured frame', { recordingId: 'rec-2', fightTimeMs: null }, RECORDS, 'player', '\u22120:02 / 0:07', ['rec-2']],
    ['without a fight time, at the first captured frame', { recordingId: 'rec-2' }, RECORDS, 'player', '\u22120:02 / 0:07', ['rec-2']],
    ['in a capture hole', { recordingId: 'rec-2', fightTimeMs: 3000 }, holed, EXACT_FAILED, null, ['rec-2']],
    ['after the fight', { recordingId: 'rec-2', fightTimeMs: 7000 }, RECORDS, EXACT_FAILED, null, ['rec-2']],
    ['not in the library', { recordingId: 'gone', fightTimeMs: 0 }, RECORDS, EXACT_FAILED, null, ['gone']],
    ['a blank id', { recordingId: '  ' }, RECORDS, INVALID, null, []],
    ['a negative time', { recordingId: 'rec-2', fightTimeMs: -1 }, RECORDS, INVALID, null, []],
    ['a fractional time', { recordingId: 'rec-2', fightTimeMs: 1.5 }, RECORDS, INVALID, null, []],
    ['not a record', 'rec-2', RECORDS, INVALID, null, []],
  ];
  for (const [name, target, records, expected, clock, loads] of cases) {
    const { page, bridge } = await openReplay({ entries: LIBRARY, records, commands: { take_pending_replay_open_target: target } });
    if (expected === 'player') {
      await untilView(page, 'player');
      await untilReady(page);
      assert.equal(await page.locator('#player-time').textContent(), clock, name);
    } else {
      await until(page, (text) => document.getElementById('empty-detail').textContent === text, expected);
      assert.equal(await page.locator('#empty-title').textContent(), 'That exact replay could not open', name);
    }
    await page.clock.runFor(1300);
    assert.deepEqual(await loaded(bridge, page), loads, `${name}: nothing else opens`);
    assert.equal((await bridge.invoked(page, 'take_pending_replay_open_target')).length, 1, name);
  }
});

test('a failing hand-over counts as none; a target delivered by the event replaces the shown pull', async () => {
  const { page, bridge } = await openReplay({
    entries: LIBRARY,
    records: RECORDS,
    failing: { take_pending_replay_open_target: { code: 'internal', message: 'Vedir Oduriv could not prepare this exact pull.' } },
  });
  await untilInvoked(page, 'take_pending_replay_open_target');
  await page.clock.runFor(1250);
  await untilView(page, 'player');
  assert.deepEqual(await loaded(bridge, page), ['rec-1']);
  assert.deepEqual((await bridge.calls(page)).filter(([op]) => op === 'listen').map(([, e]) => e).sort(), ['recording-coaching-updated', 'replay-open-target-pending']);

  await bridge.succeed(page, 'take_pending_replay_open_target');
  await bridge.answer(page, 'take_pending_replay_open_target', { recordingId: 'rec-2', fightTimeMs: 1000 });
  await bridge.emit(page, 'replay-open-target-pending', null);
  await bridge.emit(page, 'replay-open-target-pending', null);
  await untilText(page, 'title', 'Queen Ansurek');
  await untilReady(page);
  await until(page, () => window.__BRINDLEX_CALLS__.filter(([, a]) => a && a.command === 'load_recording').length === 3);
  assert.deepEqual(await loaded(bridge, page), ['rec-1', 'rec-2', 'rec-2'], 'two events, handled one after the other');
  assert.equal(await page.locator('#player-time').textContent(), '0:01 / 0:07');
});

test('each kind of entry in the list, and the unavailable view it opens', async () => {
  const entries = [
    summary('run', { encounterLabel: 'Ara-Kara', clipScope: 'run', clipCoverage: 'partial', coverageNote: 'Recording began mid-key.' }),
    summary('missing', { encounterLabel: 'Broodtwister', mediaAvailable: false }),
    summary('cut', { encounterLabel: 'Rasha', valid: false, mediaAvailable: false, failureReason: 'The capture helper stopped before the pull ended.', failureDetail: '  encoder lost  ' }),
    summary('odd', { encounterLabel: '', valid: false }),
    summary('xss', { encounterLabel: '<img src=x onerror="window.__injected = 1">' }),
  ];
  const { page } = await openReplay({ entries, records: {} });
  await untilText(page, 'recording-count', '5');
  const cards = await page.evaluate(() =>
    Array.from(document.querySelectorAll('#recordings .recording-item')).map((item) => {
      const card = item.querySelector('.recording-card');
      return {
        name: card.querySelector('.card-name').textContent,
        state: card.querySelector('.card-state').textContent,
        metrics: card.querySelector('.card-metrics').textContent,
        label: card.getAttribute('aria-label'),
        title: card.title,
        favorite: Boolean(item.querySelector('.favorite-button')),
      };
    }),
  );
  const saved = await page.evaluate((ms) => new Date(ms).toLocaleString(undefined, { month: 'short', day: 'numeric', hour: 'numeric', minute: '2-digit' }), Date.UTC(2024, 11, 30, 20, 15));
  assert.deepEqual(cards[0], {
    name: 'Ara-Kara', state: 'Partial key', metrics: '0:103 events6.4 KB',
    label: `Open Ara-Kara, Partial key, saved ${saved}`, title: `Ara-Kara \u00b7 Partial key \u00b7 ${saved}\nRecording began mid-key.`, favorite: true,
  });
  assert.deepEqual(cards.slice(1).map((c) => [c.name, c.state, c.metrics, c.favorite]), [
    ['Broodtwister', 'Video unavailable', '0:103 events6.4 KB', false],
    ['Rasha', 'Incomplete', 'No video kept', false],
    ['Recorded pull', 'Needs attention', '0:103 events6.4 KB', false],
    ['<img src=x onerror="window.__injected = 1">', 'On this PC', '0:103 events6.4 KB', true],
  ]);
  assert.equal(await page.locator('#recordings img').count(), 0, 'a label is text');

  const unavailable = [
    ['missing', 'Broodtwister cannot be verified', 'Its saved video file is missing or incomplete, so Vedir Oduriv will not present it as evidence. The rest of your library is unaffected.', null],
    ['cut', 'Rasha was not saved completely', 'The capture helper stopped before the pull ended.', 'Technical detail for support: encoder lost'],
    ['odd', 'This recording cannot be verified', 'Its timing data did not pass Vedir Oduriv validation, so it will not be used as coaching evidence. The rest of your library is unaffected.', null],
  ];
  for (const [id, title, detail, technical] of unavailable) {
    await page.locator(`.recording-card[data-id="${id}"]`).click();
    await untilView(page, 'unavailable');
    assert.deepEqual(
      await page.evaluate(() => [
        document.getElementById('unavailable-title').textContent,
        document.getElementById('unavailable-detail').textContent,
        document.getElementById('unavailable-technical').hidden ? null : document.getElementById('unavailable-technical').textContent,
      ]),
      [title, detail, technical],
      id,
    );
  }
  assert.equal(await page.evaluate(() => window.__injected), undefined);
  assertNoErrors(page);
});

test('favourites: pinned and announced, a failure changes nothing, focus stays on the button', async () => {
  const { page, bridge } = await openReplay({ entries: LIBRARY, records: RECORDS, commands: { set_recording_pinned: null } });
  await untilText(page, 'recording-count', '3');
  const favorite = page.locator('.favorite-button[data-id="rec-2"]');
  await favorite.click();
  await untilInvoked(page, 'set_recording_pinned');
  assert.deepEqual(await bridge.invoked(page, 'set_recording_pinned'), [{ recordingId: 'rec-2', pinned: true }]);
  await untilText(page, 'pin-status', 'Replay favorited and protected from automatic cleanup.');
  await until(page, () => document.activeElement && document.activeElement.matches('.favorite-button[data-id="rec-2"]'));

  await bridge.fail(page, 'set_recording_pinned', 'could not save the replay retention choice');
  await favorite.click();
  await untilText(page, 'pin-status', 'Favorite could not be changed. Nothing else changed.');
  assert.equal(await favorite.getAttribute('aria-pressed'), 'false', 'the library still says not pinned');
  assert.equal(await favorite.isDisabled(), false);
});

// A favourite button stands inside the frame that draws its own card's
// border, never below it where it reads as the next card's.
test("a favourite button stands in its own card's frame", async () => {
  const { page } = await openReplay({ entries: LIBRARY, records: RECORDS });
  await until(page, () => document.querySelectorAll('#recordings .favorite-button').length === 2);
  const misplaced = await page.evaluate(() => {
    const drawn = (style) => parseFloat(style.borderTopWidth) > 0 && style.borderTopStyle !== 'none' && style.borderTopColor !== 'rgba(0, 0, 0, 0)';
    const frameOf = (element) => (!element || drawn(getComputedStyle(element)) ? element : frameOf(element.parentElement));
    return Array.from(document.querySelectorAll('#recordings .favorite-button')).filter((button) => {
      const card = button.parentElement.querySelector('.recording-card');
      const frame = frameOf(card).getBoundingClientRect();
      const box = button.getBoundingClientRect();
      return card.dataset.id !== button.dataset.id || box.left < frame.left || box.right > frame.right || box.top < frame.top || box.bottom > frame.bottom;
    }).map((button) => button.dataset.id);
  });
  assert.deepEqual(misplaced, []);
});

test('the rail collapses at 920 px until the player chooses, and keeps the choice', async () => {
  const { page } = await openReplay({ entries: LIBRARY, records: RECORDS });
  await untilText(page, 'recording-count', '3');
  const collapsed = () => page.evaluate(() => document.getElementById('workspace').classList.contains('library-collapsed'));
  assert.equal(await collapsed(), false);
  await page.setViewportSize({ width: 900, height: 720 });
  await until(page, () => document.getElementById('workspace').classList.contains('library-collapsed'));
  assert.equal(await page.locator('#library-collapse').getAttribute('aria-expanded'), 'false');
  assert.equal(await page.locator('#library-summary').isVisible(), false, 'the summary line hides');
  assert.equal(await page.locator('.card-monogram').first().textContent(), 'SI');
  await page.locator('#library-collapse').click();
  assert.equal(await collapsed(), false);
  assert.equal(await page.evaluate(() => localStorage.getItem('brindlex.replay.library-collapsed')), 'false');
  await page.setViewportSize({ width: 1280, height: 720 });
  await page.setViewportSize({ width: 880, height: 720 });
  await until(page, () => matchMedia("(max-width: 920px)").matches);
  await page.waitForTimeout(200);
  assert.equal(await collapsed(), false, 'an explicit choice wins over the width');
});

test('the shown recording leaving the library shows "Replay removed"; a broken list answer says so and the next tick recovers', async () => {
  const { page, bridge } = await openReplay({ entries: LIBRARY, records: RECORDS, commands: { take_pending_replay_open_target: { recordingId: 'rec-2', fightTimeMs: null } } });
  await untilText(page, 'title', 'Queen Ansurek');
  await bridge.answer(page, 'list_recordings', { recordings: [] });
  await page.clock.runFor(10000);
  await untilText(page, 'recording-count', '\u2014');
  assert.deepEqual(await texts(page, ['library-summary', 'recordings']), {
    'library-summary': 'The local library could not be read.',
    recordings: 'Vedir Oduriv could not read saved pulls. Refresh once; if it repeats, restart Brindlex.',
  });
  assert.deepEqual(await view(page), ['player'], 'the stage keeps its view');

  await bridge.answer(page, 'list_recordings', [LIBRARY[1]]);
  await bridge.answer(page, 'recording_storage_summary', 'garbage');
  await page.clock.runFor(10000);
  await untilText(page, 'empty-title', 'Replay removed');
  assert.equal(await page.locator('#empty-detail').textContent(), 'Choose another saved pull, or finish a supported pull to create a new replay.');
  assert.equal(await page.locator('#library-summary').textContent(), '1 replay on this PC', 'no storage summary');
  assert.equal(await page.locator('#video').getAttribute('src'), null, 'the video is released');
});

test('the capture status bar: unavailable, off with its settings action, and broken answers', async () => {
  const { page, bridge } = await openReplay({ entries: [], records: {}, commands: { open_settings_window: null } });
  await untilText(page, 'capture-title', 'Replay status unavailable');
  assert.deepEqual(await texts(page, ['privacy-chip', 'capture-action']), { 'privacy-chip': 'Status unavailable', 'capture-action': 'Open settings' });
  assert.equal(await page.locator('#capture-state').getAttribute('data-tone'), 'error');

  await bridge.answer(page, 'recording_readiness', { enabled: false, captureRequested: false, finalizing: false, status: null, issue: null });
  await page.clock.runFor(1000);
  await untilText(page, 'capture-title', 'Video recording is off');
  assert.deepEqual(await texts(page, ['privacy-chip', 'capture-action']), { 'privacy-chip': 'Recording off', 'capture-action': 'Turn on' });
  await page.locator('#capture-action').click();
  await page.locator('#settings').click();
  await untilInvoked(page, 'open_settings_window', 2);

  await bridge.answer(page, 'recording_readiness', [1, 2]);
  await page.clock.runFor(1000);
  await untilText(page, 'capture-title', 'Replay status unavailable');
  assert.equal(await page.locator('#privacy-chip').textContent(), 'Status unavailable');
});

// --- cleanup and delete

const CLEANUP_LIBRARY = [
  summary('rec-1'),
  summary('rec-2', { encounterLabel: 'Queen Ansurek' }),
  summary('rec-3', { encounterLabel: 'Rasha', pinned: true }),
];
const PREVIEW = {
  policy: 'keepNewest10', candidateRecordingIds: ['rec-2', 'rec-1'], removeCount: 2, savedVideoRemoveCount: 2,
  incompleteRemoveCount: 0, reclaimableBytes: 52428800, protectedCount: 1,
};
const COMMIT = {
  policy: 'keepNewest10', removedRecordingIds: ['rec-2'], failedCount: 0, savedVideosRemoved: 1,
  incompleteEntriesRemoved: 0, scheduledReclaimBytes: 1536, usedBytes: 0, remainingCount: 2,
};

async function openCleanup(commands = {}) {
  const opened = await openReplay({
    entries: CLEANUP_LIBRARY,
    records: RECORDS,
    commands: { preview_recording_cleanup: PREVIEW, cleanup_recordings: COMMIT, take_pending_replay_open_target: { recordingId: 'rec-1' }, ...commands },
  });
  await untilText(opened.page, 'title', 'Sikran');
  await opened.page.locator('#library-cleanup').click();
  await untilText(opened.page, 'confirm-cleanup', 'Remove 2 replays');
  return opened;
}

const preview = (page) =>
  page.evaluate(() => ({
    text: document.getElementById('cleanup-preview').textContent,
    tone: document.getElementById('cleanup-preview').dataset.tone,
    confirm: document.getElementById('confirm-cleanup').textContent,
    disabled: document.getElementById('confirm-cleanup').disabled,
    open: document.getElementById('cleanup-dialog').open,
  }));

test('cleanup: a preview, a changed policy previews again, and the commit names what the player saw', async () => {
  const { page, bridge } = await openCleanup();
  assert.deepEqual(await preview(page), {
    text: '2 old replay entries will be removed: 2 saved videos. Up to 50 MB can be reclaimed. 1 protected replay stays untouched.',
    tone: 'normal', confirm: 'Remove 2 replays', disabled: false, open: true,
  });
  assert.deepEqual(await bridge.invoked(page, 'preview_recording_cleanup'), [{ policy: 'keepNewest10', selectedRecordingIds: [] }]);

  // Another policy chosen without its preview: confirming previews again and removes nothing.
  await page.evaluate(() => { document.querySelector('input[value="removeAllUnprotected"]').checked = true; });
  await page.locator('#confirm-cleanup').click();
  await untilInvoked(page, 'preview_recording_cleanup', 2);
  assert.deepEqual((await bridge.invoked(page, 'preview_recording_cleanup'))[1], { policy: 'removeAllUnprotected', selectedRecordingIds: [] });
  assert.deepEqual(await bridge.invoked(page, 'cleanup_recordings'), []);

  await page.locator('input[value="keepNewest10"]').check();
  await untilInvoked(page, 'preview_recording_cleanup', 3);
  await untilText(page, 'confirm-cleanup', 'Remove 2 replays');
  await bridge.answer(page, 'list_recordings', [CLEANUP_LIBRARY[0], CLEANUP_LIBRARY[2]]);
  await page.locator('#confirm-cleanup').click();
  await untilInvoked(page, 'cleanup_recordings');
  assert.deepEqual(await bridge.invoked(page, 'cleanup_recordings'), [
    { policy: 'keepNewest10', selectedRecordingIds: [], expectedRecordingIds: ['rec-2', 'rec-1'] },
  ]);
  await untilText(page, 'library-status', 'Removed 1 old replay (1 saved video). 1.5 KB is queued for safe release.');
  assert.equal((await preview(page)).open, false);
  assert.equal(await page.locator('#title').textContent(), 'Sikran', 'the shown replay stays');
});

test('cleanup: a refused commit and a partial one keep the dialog open with the error tone', async () => {
  const refused = await openCleanup({});
  await refused.bridge.fail(refused.page, 'cleanup_recordings', 'the local replay library changed after cleanup was previewed');
  await refused.page.locator('#confirm-cleanup').click();
  await until(refused.page, () => document.getElementById('cleanup-preview').dataset.tone === 'error');
  const after = await preview(refused.page);
  assert.equal(after.text, `Brindlex could not confirm the cleanup result. The refreshed library below is authoritative. ${'2 old replay entries will be removed: 2 saved videos. Up to 50 MB can be reclaimed. 1 protected replay stays untouched.'}`);
  assert.equal(after.open, true);
  assert.equal(after.disabled, false);

  const partial = await openCleanup({ cleanup_recordings: { ...COMMIT, removedRecordingIds: ['rec-1'], failedCount: 1 } });
  await partial.bridge.answer(partial.page, 'list_recordings', [CLEANUP_LIBRARY[1], CLEANUP_LIBRARY[2]]);
  await partial.page.locator('#confirm-cleanup').click();
  await until(partial.page, () => document.getElementById('cleanup-preview').dataset.tone === 'error');
  const success = 'Removed 1 old replay (1 saved video). 1.5 KB is queued for safe release.';
  assert.match((await preview(partial.page)).text, new RegExp(`^${success.replace(/[.()]/g, '\\$&')} 1 entry could not be removed; restart Brindlex and try again\\. 2 old`));
  assert.equal(await partial.page.locator('#library-status').textContent(), `${success} Some entries still need attention.`);
  // The shown replay was removed: the newest remaining playable one opens.
  await untilText(partial.page, 'title', 'Queen Ansurek');
});

test('selection mode: a favourite stays locked, two entries are reviewed as one delete', async () => {
  const { page, bridge } = await openCleanup({
    preview_recording_cleanup: { ...PREVIEW, policy: 'selected', candidateRecordingIds: ['rec-1', 'rec-2'] },
    cleanup_recordings: { ...COMMIT, policy: 'selected', removedRecordingIds: ['rec-1', 'rec-2'], savedVideosRemoved: 2 },
  });
  await page.locator('#cleanup-select-mode').click();
  await untilText(page, 'library-status', 'Selection mode opened. Choose several replays, then review one delete.');
  assert.equal((await preview(page)).open, false);
  const locked = page.locator('.recording-card[data-id="rec-3"]');
  assert.equal(await locked.getAttribute('aria-label'), 'Rasha is a protected Favorite and cannot be selected');
  await locked.click({ force: true });
  await untilText(page, 'library-status', 'Favorites stay protected. Un-favorite this replay before selecting it for deletion.');
  await page.locator('.recording-card[data-id="rec-1"]').click();
  await page.locator('.recording-card[data-id="rec-2"]').click();
  assert.deepEqual(await texts(page, ['library-selection-count', 'library-selection-review']), {
    'library-selection-count': '2 selected', 'library-selection-review': 'Review 2 replays',
  });
  await page.locator('#library-selection-review').click();
  await untilText(page, 'cleanup-title', 'Remove selected replays?');
  await untilText(page, 'confirm-cleanup', 'Remove 2 replays');
  assert.deepEqual((await bridge.invoked(page, 'preview_recording_cleanup')).at(-1), { policy: 'selected', selectedRecordingIds: ['rec-1', 'rec-2'] });
  await bridge.answer(page, 'list_recordings', [CLEANUP_LIBRARY[2]]);
  await page.locator('#confirm-cleanup').click();
  await untilText(page, 'library-status', 'Removed 2 selected replays (2 saved videos). 1.5 KB is queued for safe release.');
  assert.deepEqual((await bridge.invoked(page, 'cleanup_recordings'))[0].expectedRecordingIds, ['rec-1', 'rec-2']);
  assert.equal(await page.locator('#library-selection-bar').isHidden(), true);
});

test('deleting the last recording shows "Replay removed"; a failed delete keeps it and says so', async () => {
  const { page, bridge } = await openReplay({
    entries: [summary('rec-1')],
    records: RECORDS,
    commands: { delete_local_recording: null, take_pending_replay_open_target: { recordingId: 'rec-1' } },
    failing: { delete_local_recording: 'could not stage the record' },
  });
  await untilReady(page);
  await page.locator('#delete').click();
  assert.equal(await page.locator('#delete-copy').textContent(),
    'The replay will leave this PC library. Local video storage is reclaimed as soon as the capture helper can safely release it.');
  await page.locator('#confirm-delete').click();
  await untilText(page, 'replay-error-text', 'The replay was not removed. Nothing else changed; try again after restarting Brindlex.');
  assert.deepEqual(await view(page), ['player']);

  await page.locator('#delete').click();
  await page.locator('#delete-dialog button[value="cancel"]').click();
  assert.equal((await bridge.invoked(page, 'delete_local_recording')).length, 1, 'keeping it asks nothing');

  await bridge.succeed(page, 'delete_local_recording');
  await bridge.answer(page, 'list_recordings', []);
  await page.locator('#delete').click();
  await page.locator('#confirm-delete').click();
  await untilText(page, 'empty-title', 'Replay removed');
  assert.equal(await page.locator('#empty-detail').textContent(), 'Your next completed supported pull will appear here automatically.');
  assert.deepEqual(await bridge.invoked(page, 'delete_local_recording'), [{ recordingId: 'rec-1' }, { recordingId: 'rec-1' }]);
});
