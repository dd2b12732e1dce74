// The replay player in Debian's chromium with small WebM files on a second
// origin: crossing a seam and a hole, the metadata time-out, the frame
// buttons, the keyboard, the review dock, and the moment thumbnails.
import { test } from 'node:test';
import assert from 'node:assert/strict';

import { pageHarness, until, assertNoErrors } from './support/page-harness.mjs';
import { installMedia, replayOptions, summary, record, segment, HOLE } from './support/replay-fixtures.mjs';

const { open, media } = pageHarness();

// Opens one recording (as a requested pull, so it opens at once).
async function openRecording(more = {}, { fightTimeMs = null, ...options } = {}) {
  installMedia(media());
  const opened = await open('replay.html', replayOptions({
    entries: [summary('rec-1')],
    records: { 'rec-1': record('rec-1', more) },
    commands: { take_pending_replay_open_target: { recordingId: 'rec-1', fightTimeMs } },
    ...options,
  }));
  await until(opened.page, () => !document.getElementById('player').hidden);
  return opened;
}

const settled = (page) =>
  until(page, () => {
    const video = document.getElementById('video');
    return video.readyState >= 2 && !video.seeking && document.getElementById('video-loading').hidden;
  });
const playerState = (page) =>
  page.evaluate(() => {
    const video = document.getElementById('video');
    return { file: video.currentSrc.split('/').pop(), time: Math.round(video.currentTime * 1000), clock: document.getElementById('player-time').textContent, paused: video.paused };
  });
const untilFile = (page, file) => until(page, (f) => document.getElementById('video').currentSrc.endsWith(f), file);

test('a frame step crosses a seam into the next file while paused; playing crosses it too', async () => {
  const { page } = await openRecording({}, { fightTimeMs: 2900 });
  await settled(page);
  assert.deepEqual(await playerState(page), { file: 'red.webm', time: 5400, clock: '0:03 / 0:07', paused: true });
  await page.locator('#frame-forward').click();
  await untilFile(page, 'blue.webm');
  await settled(page);
  assert.deepEqual(await playerState(page), { file: 'blue.webm', time: 0, clock: '0:03 / 0:07', paused: true });
  await page.locator('#frame-back').click();
  await untilFile(page, 'red.webm');
  await settled(page);
  assert.equal((await playerState(page)).time, 5400);

  await page.locator('#play-toggle').click();
  await untilFile(page, 'blue.webm');
  await until(page, () => !document.getElementById('video').paused && document.getElementById('video').currentTime > 0.2);
  assert.equal(await page.locator('#play-toggle').getAttribute('aria-label'), 'Pause replay');
  assertNoErrors(page);
});

test('a hole: a paused seek snaps to the next captured frame, playback jumps it, the last file stops at its end', async () => {
  const { page } = await openRecording({ segments: HOLE }, { fightTimeMs: 4000 });
  await settled(page);
  assert.deepEqual(await playerState(page), { file: 'blue.webm', time: 1000, clock: '0:04 / 0:07', paused: true });
  // One frame back lands in the hole and snaps back onto the earlier file's end.
  await page.locator('#frame-back').click();
  await untilFile(page, 'red.webm');
  await settled(page);
  assert.deepEqual(await playerState(page), { file: 'red.webm', time: 4499, clock: '0:02 / 0:07', paused: true });

  await page.locator('#play-toggle').click();
  await untilFile(page, 'blue.webm');
  await until(page, () => !document.getElementById('video').paused);
  assert.ok((await playerState(page)).time >= 1000, 'the hole is skipped, not played');

  await page.locator('#play-toggle').click();
  await page.locator('#forward-five').click();
  await settled(page);
  await page.locator('#play-toggle').click();
  await until(page, () => document.getElementById('video').paused && document.getElementById('video').currentTime >= 4.99);
  assert.equal((await playerState(page)).time, 5000, 'stopped at the end of the captured part');
});

test('a video that never becomes ready, or cannot be decoded, gets the banner after 6 s; "Try again" reloads', async () => {
  for (const file of ['slow', 'broken']) {
    const { page } = await openRecording({ segments: [segment(file, 0, 10000, 0)] });
    await until(page, () => !document.getElementById('video-loading').hidden);
    await page.clock.runFor(5999);
    assert.equal(await page.locator('#replay-error').isHidden(), true, file);
    await page.clock.runFor(1);
    await until(page, () => !document.getElementById('replay-error').hidden);
    assert.deepEqual(await page.evaluate(() => [
      document.getElementById('replay-error-title').textContent,
      document.getElementById('replay-error-text').textContent,
      document.getElementById('video-loading').hidden,
    ]), ['Replay could not play', 'The local video did not become ready in time. Try again once; if it repeats, restart Brindlex.', true], file);
    await page.locator('#retry-playback').click();
    assert.equal(await page.locator('#replay-error').isHidden(), true, `${file}: loading again`);
    assert.equal(await page.locator('#video-loading').isHidden(), false);
  }
});

test('frame buttons need a trusted frame rate', async () => {
  const cases = [[0, true], [241, true], [undefined, true], ['30', true], [240, false], [10, false]];
  for (const [fps, disabled] of cases) {
    const { page } = await openRecording({ media: { codec: 'vp8', container: 'webm', width: 160, height: 90, fps } }, { fightTimeMs: 1000 });
    await settled(page);
    assert.deepEqual(await page.evaluate(() => [document.getElementById('frame-back').disabled, document.getElementById('frame-forward').disabled, document.getElementById('forward-five').disabled]),
      [disabled, disabled, false], String(fps));
  }
});

test('the keyboard: seeks, frames, moments and play, never from a button or while a dialog is open', async () => {
  const { page } = await openRecording({}, { fightTimeMs: 0 });
  await settled(page);
  await page.locator('#replay-subtitle').click();
  await page.keyboard.press('ArrowRight');
  await settled(page);
  assert.equal((await playerState(page)).clock, '0:05 / 0:07');
  await page.keyboard.press(',');
  await settled(page);
  assert.equal((await playerState(page)).time, 1900);
  await page.keyboard.press('Shift+ArrowLeft');
  await settled(page);
  assert.equal((await playerState(page)).clock, '0:04 / 0:07', 'the interrupt at 0:04');
  assert.equal(await page.locator('#transport-moment-label').textContent(), 'Kick');
  assert.equal(await page.locator('#transport-moment-position').textContent(), 'Interrupt \u00b7 Moment 2 of 3 \u00b7 0:04');

  await page.locator('#back-five').focus();
  await page.keyboard.press('ArrowLeft');
  await page.keyboard.press('.');
  assert.equal((await playerState(page)).clock, '0:04 / 0:07', 'keys on a button do nothing');

  await page.locator('#replay-subtitle').click();
  await page.keyboard.press(' ');
  await until(page, () => !document.getElementById('video').paused);
  await page.keyboard.press(' ');
  await until(page, () => document.getElementById('video').paused);
});

test('the review dock: expanded above 1120 px when the player scrolls away, a bar below', async () => {
  const { page } = await openRecording({}, { fightTimeMs: 0 });
  await settled(page);
  const dock = () => page.evaluate(() => ({
    expanded: document.getElementById('player').classList.contains('dock-expanded'),
    bar: !document.getElementById('review-dock').hidden,
  }));
  assert.deepEqual(await dock(), { expanded: false, bar: false });
  await page.evaluate(() => { document.getElementById('stage').scrollTop = 100000; });
  await until(page, () => document.getElementById('player').classList.contains('docked'));
  assert.deepEqual(await dock(), { expanded: true, bar: false }, '1280 px wide');
  await page.locator('#dock-minimize').click();
  assert.deepEqual(await dock(), { expanded: false, bar: true });
  await page.locator('#dock-show').click();
  assert.deepEqual(await dock(), { expanded: true, bar: false });

  await page.setViewportSize({ width: 1100, height: 720 });
  await until(page, () => !document.getElementById('player').classList.contains('dock-expanded'));
  assert.deepEqual(await dock(), { expanded: false, bar: true }, '1100 px wide');
  await page.locator('#dock-dismiss').click();
  assert.deepEqual(await dock(), { expanded: false, bar: false });
});

// At the window's own size the docked video, and the dock bar, float over
// the stage's bottom: scrolled to the end, the page's last panels stand
// clear of them.
test('at 1280 x 820 the end of the timeline, the moment label and the replay details scroll clear of the dock', async () => {
  const { page } = await openRecording({}, { fightTimeMs: 0, contextOptions: { viewport: { width: 1280, height: 820 } } });
  await settled(page);
  const toEnd = () => page.evaluate(() => { document.getElementById('stage').scrollTop = 100000; });
  await toEnd();
  await until(page, () => document.getElementById('player').classList.contains('dock-expanded'));
  const covered = (floating) => page.evaluate((id) => {
    const over = document.getElementById(id).getBoundingClientRect();
    const targets = ['timeline-end', 'transport-moment-label', 'delete'].map((t) => document.getElementById(t));
    targets.push(...document.querySelectorAll('.details dd'));
    return targets
      .filter((target) => {
        const box = target.getBoundingClientRect();
        return box.left < over.right && over.left < box.right && box.top < over.bottom && over.top < box.bottom;
      })
      .map((target) => target.id || target.textContent);
  }, floating);
  for (const [floating, shown] of [['video-frame', null], ['review-dock', '#dock-minimize']]) {
    if (shown) await page.locator(shown).click();
    await until(page, (id) => document.getElementById(id).getBoundingClientRect().height > 0, floating);
    await toEnd();
    assert.deepEqual(await covered(floating), [], floating);
  }
});

test('thumbnails: drawn from the video while paused; a frame that cannot be decoded is retried twice, then unavailable', async () => {
  const events = [
    { fightTimeMs: 1000, eventType: 'UNIT_DIED', target: 'Brindle', targetIsPlayer: true, severity: 'critical' },
    { fightTimeMs: 6000, eventType: 'UNIT_DIED', target: 'Anduin', targetIsPlayer: true, severity: 'critical' },
  ];
  const { page } = await openRecording({ events, segments: [segment('red', 0, 5000, 500), segment('broken', 5000, 5000, 0)] }, { fightTimeMs: 0 });
  await settled(page);
  const thumbs = () => page.evaluate(() => Array.from(document.querySelectorAll('.moment-thumb'), (t) => [t.dataset.thumbState, t.querySelector('.thumb-label').textContent]));
  await until(page, () => document.querySelector('.moment-thumb').dataset.thumbState === 'ready');
  await until(page, () => document.querySelectorAll('.moment-thumb')[1].querySelector('.thumb-label').textContent === 'Retrying frame');
  const pixel = await page.evaluate(() => new Promise((resolve) => {
    const image = new Image();
    image.onload = () => {
      const canvas = document.createElement('canvas');
      canvas.width = image.width;
      canvas.height = image.height;
      const context = canvas.getContext('2d');
      context.drawImage(image, 0, 0);
      resolve([image.width, image.height, ...context.getImageData(160, 90, 1, 1).data.slice(0, 3)]);
    };
    image.src = document.querySelector('.moment-thumb img').src;
  }));
  assert.deepEqual(pixel.slice(0, 2), [320, 180]);
  assert.ok(pixel[2] > 200 && pixel[3] < 60 && pixel[4] < 60, `a red frame: ${pixel}`);

  await page.clock.runFor(1200);
  await until(page, () => window.__BRINDLEX_CALLS__ && document.querySelectorAll('.moment-thumb')[1].dataset.thumbState !== 'loading');
  assert.deepEqual((await thumbs())[1], ['waiting', 'Retrying frame']);
  await page.clock.runFor(2400);
  await until(page, () => document.querySelectorAll('.moment-thumb')[1].dataset.thumbState === 'unavailable');
  assert.deepEqual((await thumbs())[1], ['unavailable', 'Frame unavailable']);
  assert.equal((await thumbs())[0][0], 'ready');
});
