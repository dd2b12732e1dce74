// The share image dialog on the replay page in Debian's chromium with a fake
// page interface, a fake clock and the fixture videos: which findings get
// "Share evidence", the receipt drawn from the exact frame and read back as
// 1200 x 675 RGBA pixels for the copy, a refused copy, closing while the
// proof is prepared, a video that never gives its metadata, and native
// texts shown as text.
import { test } from 'node:test';
import assert from 'node:assert/strict';

import { pageHarness, until, untilInvoked, assertNoErrors } from './support/page-harness.mjs';
import { installMedia, replayOptions, summary, record, segment, STORED_MS, HOLE } from './support/replay-fixtures.mjs';
import { views, review, finding, TRACKING_KEY } from './support/coaching-fixtures.mjs';

const { open, media } = pageHarness();
const PROOF_REF = '0f8fad5b-d9cb-469f-a165-70867728950e';

const FINDINGS = [
  finding({ evidenceMoments: [{ fightTimeMs: 1000, label: 'Phase Blade hit' }] }),
  finding({ title: 'Keep the shield up', trackingKey: 'shield', delta: 'Fixed', evidenceMoments: [{ fightTimeMs: 1500, label: 'Shield' }] }),
  finding({ title: 'Stay near the group', trackingKey: 'group', delta: 'StillOpen', evidenceMoments: [{ fightTimeMs: 3000, label: 'Far' }] }),
];

const preview = (more = {}) => ({
  schemaVersion: 1,
  proofRef: PROOF_REF,
  recordingId: 'rec-1',
  trackingKey: TRACKING_KEY,
  fightTimeMs: 1000,
  clipTimeMs: 3000,
  encounter: 'Sikran',
  player: 'Brindle',
  title: 'Dodge Phase Blade',
  action: 'Step sideways as the cast starts',
  evidence: 'Hit 3 times by Phase Blade',
  success: 'Zero Phase Blade hits',
  lineage: { recordingId: 'rec-1', sessionId: 'live-1', encounterIdx: 1, fightId: null, storedUtcMs: STORED_MS },
  ...more,
});

// rec-1 with the hole of HOLE: fight 1000 is clip 3000 in red.webm at 3.5 s;
// fight 3000 lies in the hole.
async function openShare({ commands = {}, segments = HOLE, ...more } = {}) {
  installMedia(media());
  const rec = { ...record('rec-1', { segments }), coachingReview: review({ findings: FINDINGS }) };
  const opened = await open('replay.html', replayOptions({
    entries: [summary('rec-1')],
    records: { 'rec-1': rec },
    commands: {
      take_pending_replay_open_target: { recordingId: 'rec-1', fightTimeMs: 0 },
      load_recording_coaching_history: [],
      load_coach_focus: views.none,
      prepare_share_finding: preview(),
      copy_share_finding_image: null,
      ...commands,
    },
    ...more,
  }));
  const { page } = opened;
  await until(page, () => !document.getElementById('player').hidden);
  // Counts the frame requests of the off-page share video, so the test knows
  // when the 900 ms wait for a presented frame has begun.
  await page.evaluate(() => {
    const request = HTMLVideoElement.prototype.requestVideoFrameCallback;
    HTMLVideoElement.prototype.requestVideoFrameCallback = function (callback) {
      if (!this.isConnected) window.__shareFrames = (window.__shareFrames || 0) + 1;
      return request.call(this, callback);
    };
  });
  await until(page, () => document.getElementById('coach-status').textContent === '3 personal findings');
  return opened;
}

const dialog = (page) =>
  page.evaluate(() => ({
    open: document.getElementById('share-dialog').open,
    state: document.getElementById('share-preview-wrap').dataset.state,
    loading: document.getElementById('share-loading-text').textContent,
    status: document.getElementById('share-status').textContent,
    copy: [document.getElementById('share-copy').textContent, document.getElementById('share-copy').disabled],
    image: !document.getElementById('share-preview').hidden,
  }));

async function openReceipt(page) {
  await page.locator('#coach-focus .share-proof-button').click();
  await until(page, () => document.getElementById('share-dialog').open);
  await until(page, () => window.__shareFrames >= 1);
  await page.clock.runFor(900);
  await until(page, () => document.getElementById('share-preview-wrap').dataset.state === 'ready');
}

test('"Share evidence" only for an exact, playable moment of a finding that is not fixed', async () => {
  const { page } = await openShare();
  const buttons = await page.evaluate(() => ({
    focus: Array.from(document.querySelectorAll('#coach-focus .share-proof-button'), (b) => [b.textContent, b.getAttribute('aria-label')]),
    list: Array.from(document.querySelectorAll('#coach-list .finding-item'), (item) => item.querySelectorAll('.share-proof-button').length),
  }));
  assert.deepEqual(buttons, { focus: [['Share evidence', 'Share Dodge Phase Blade at +0:01']], list: [1, 0, 0] });
});

test('the receipt: the exact frame read back as 1200 x 675 RGBA pixels and copied', async () => {
  const { page, bridge } = await openShare();
  await page.locator('#coach-focus .share-proof-button').click();
  await until(page, () => document.getElementById('share-dialog').open);
  assert.deepEqual(await dialog(page), {
    open: true, state: 'loading', loading: 'Building the exact checkpoint...', status: '', copy: ['Copy image for Discord', true], image: false,
  });
  assert.deepEqual(await bridge.invoked(page, 'prepare_share_finding'), [{ request: { schemaVersion: 1, recordingId: 'rec-1', trackingKey: TRACKING_KEY, fightTimeMs: 1000 } }]);
  await until(page, () => window.__shareFrames >= 1);
  await page.clock.runFor(900);
  await until(page, () => document.getElementById('share-preview-wrap').dataset.state === 'ready');
  assert.deepEqual(await dialog(page), {
    open: true, state: 'ready', loading: 'Building the exact checkpoint...', status: 'Ready to copy. Nothing has been uploaded.', copy: ['Copy image for Discord', false], image: true,
  });
  assert.equal(await page.evaluate(() => document.activeElement.id), 'share-copy');
  assert.ok((await page.locator('#share-preview').getAttribute('src')).startsWith('data:image/jpeg'));
  assert.equal(await page.locator('#video').evaluate((video) => video.paused), true, 'the replay pauses on the moment');

  await page.locator('#share-copy').click();
  await until(page, () => document.getElementById('share-status').textContent === 'Copied - paste it directly into Discord.');
  assert.deepEqual((await dialog(page)).copy, ['Copied', true]);
  const [call] = await bridge.invoked(page, 'copy_share_finding_image');
  const { rgbaBase64, ...request } = call.request;
  assert.deepEqual(request, { proofRef: PROOF_REF, recordingId: 'rec-1', trackingKey: TRACKING_KEY, fightTimeMs: 1000, width: 1200, height: 675 });
  assert.equal(rgbaBase64.length, 4320000);
  const pixels = Buffer.from(rgbaBase64, 'base64');
  assert.equal(pixels.length, 3240000);
  const at = (x, y) => Array.from(pixels.subarray((y * 1200 + x) * 4, (y * 1200 + x) * 4 + 4));
  assert.deepEqual(at(4, 300), [251, 191, 36, 255], 'the amber bar');
  assert.deepEqual(at(1190, 300), [7, 11, 18, 255], 'the background');
  assert.deepEqual(at(1160, 600), [13, 20, 32, 255], 'the evidence box (one line: 512 to 612)');
  const frame = at(388, 290);
  assert.ok(frame[0] > 200 && frame[1] < 60 && frame[2] < 60 && frame[3] === 255, `the red frame of red.webm: ${frame}`);
  assertNoErrors(page);
});

test('a refused copy shows the native sentence and offers "Try copy again"', async () => {
  const { page, bridge } = await openShare({ failing: { copy_share_finding_image: 'This Share Proof preview expired.\nOpen it again to copy.' } });
  await openReceipt(page);
  await page.locator('#share-copy').click();
  await until(page, () => document.getElementById('share-copy').textContent === 'Try copy again');
  assert.deepEqual(await dialog(page).then((d) => [d.status, d.copy]), [
    'This Share Proof preview expired. Open it again to copy.', ['Try copy again', false],
  ]);
  await bridge.succeed(page, 'copy_share_finding_image');
  await page.locator('#share-copy').click();
  await until(page, () => document.getElementById('share-copy').textContent === 'Copied');
  assert.equal((await bridge.invoked(page, 'copy_share_finding_image')).length, 2);
});

test('closing while the proof is prepared shows nothing later and returns the focus', async () => {
  const { page, bridge } = await openShare({ deferred: ['prepare_share_finding'] });
  await page.locator('#coach-focus .share-proof-button').click();
  await untilInvoked(page, 'prepare_share_finding');
  await page.locator('#share-cancel').click();
  await until(page, () => !document.getElementById('share-dialog').open);
  assert.equal(await page.evaluate(() => document.activeElement.classList.contains('share-proof-button')), true);
  const requested = media().requests.length;
  await bridge.settle(page, 'prepare_share_finding', { value: preview() });
  await page.clock.runFor(7000);
  assert.deepEqual(await dialog(page), {
    open: false, state: 'loading', loading: 'Building the exact checkpoint...', status: '', copy: ['Copy image for Discord', true], image: false,
  });
  assert.equal(media().requests.slice(requested).filter((r) => r.path === '/rec/red.webm').length, 0, 'no frame is fetched for a closed dialog');
});

test('a video that gives no metadata fails the preview after 6000 ms with the time-out', async () => {
  const segments = [segment('slow', 0, 4000, 500), segment('blue', 6000, 4000, 1000)];
  const { page } = await openShare({ segments });
  await page.locator('#coach-focus .share-proof-button').click();
  await untilInvoked(page, 'prepare_share_finding');
  await until(page, () => document.getElementById('share-dialog').open);
  await page.clock.runFor(5999);
  assert.equal((await dialog(page)).state, 'loading');
  await page.clock.runFor(1);
  await until(page, () => document.getElementById('share-preview-wrap').dataset.state === 'error');
  assert.deepEqual(await dialog(page).then((d) => [d.loading, d.status, d.copy]), [
    'This exact frame could not be prepared. Your replay is unchanged.', 'loadedmetadata timed out', ['Copy image for Discord', true],
  ]);
});

test('native refusals and preview texts are shown as text, never as markup', async () => {
  const markup = '<img src=x onerror="window.__injected = true">';
  const { page } = await openShare({ failing: { prepare_share_finding: `${markup}\u0000 refused` } });
  await page.locator('#coach-focus .share-proof-button').click();
  await until(page, () => document.getElementById('share-preview-wrap').dataset.state === 'error');
  assert.deepEqual(await page.evaluate(() => [
    document.getElementById('share-status').textContent,
    document.querySelectorAll('#share-dialog img').length,
    window.__injected === true,
  ]), [`${markup} refused`, 1, false], 'the only image is the preview');

  const { page: mismatched } = await openShare({ commands: { prepare_share_finding: preview({ fightTimeMs: 1500 }) } });
  await mismatched.locator('#coach-focus .share-proof-button').click();
  await until(mismatched, () => document.getElementById('share-preview-wrap').dataset.state === 'error');
  assert.equal((await dialog(mismatched)).status, 'This Share Proof preview does not match the requested moment.');
});
