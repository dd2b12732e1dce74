// Tonight's focus on the replay page in Debian's chromium with a fake page
// interface and a fake clock: the strip on the focus's own, a later and an
// unrelated recording, a view that does not verify, setting and clearing,
// the before/after comparison landing exactly, the practice reel, the
// protection of the focus's source and texts that are never markup.
import { test } from 'node:test';
import assert from 'node:assert/strict';

import { pageHarness, until, untilInvoked, assertNoErrors } from './support/page-harness.mjs';
import { installMedia, replayOptions, summary, record, STORED_MS } from './support/replay-fixtures.mjs';
import { views, focus, review, finding, comparableResult, occurrence, TRACKING_KEY } from './support/coaching-fixtures.mjs';

const { open, media } = pageHarness();

const LIBRARY = [
  summary('rec-3', { encounterLabel: 'Sikran', storedUtcMs: STORED_MS + 120000, encounterIdx: 3 }),
  summary('rec-2', { encounterLabel: 'Sikran', storedUtcMs: STORED_MS + 60000, encounterIdx: 2 }),
  summary('rec-1', { encounterLabel: 'Sikran', encounterIdx: 1 }),
];
const withReview = (id, more = {}) => ({ ...record(id), coachingReview: review(), coachingMoments: [], ...more });
const RECORDS = { 'rec-1': withReview('rec-1'), 'rec-2': withReview('rec-2'), 'rec-3': withReview('rec-3') };
const FOCUS_VIEWS = { null: views.idle(), 'rec-1': views.source(), 'rec-2': views.verdict(), 'rec-3': views.unrelated() };

async function openFocus({ target = 'rec-1', focusViews = FOCUS_VIEWS, commands = {}, ...more } = {}) {
  installMedia(media());
  const opened = await open('replay.html', replayOptions({
    entries: LIBRARY,
    records: RECORDS,
    keyed: { load_recording: 'recordingId', load_coach_focus: 'recordingId' },
    commands: {
      take_pending_replay_open_target: { recordingId: target, fightTimeMs: null },
      load_coach_focus: focusViews,
      load_recording_coaching_history: [],
      ...commands,
    },
    ...more,
  }));
  await until(opened.page, () => !document.getElementById('player').hidden);
  return opened;
}

const strip = (page) =>
  page.evaluate(() => {
    const text = (id) => document.getElementById(id).textContent;
    return {
      shown: !document.getElementById('coach-loop').hidden,
      rail: !document.getElementById('live-coaching-brief').hidden,
      state: text('coach-loop-state'),
      title: text('coach-loop-focus-title'),
      verdict: text('coach-loop-verdict'),
      truth: text('coach-loop-truth'),
      error: document.getElementById('coach-loop-error').hidden ? null : text('coach-loop-error'),
      toggle: text('coach-loop-practice-toggle'),
      clear: text('coach-loop-clear'),
    };
  });
const untilStrip = (page, fn) => until(page, fn);
const select = async (page, id) => {
  await page.locator(`#recordings .recording-card[data-id="${id}"]`).click();
  await until(page, (i) => document.getElementById('recordings').querySelector('[aria-current="true"]')?.dataset.id === i, id);
};
const settled = (page) =>
  until(page, () => {
    const video = document.getElementById('video');
    return video.readyState >= 2 && !video.seeking && document.getElementById('video-loading').hidden;
  });

test('the strip: chosen from its own pull, a verdict with its comparison on a later one, hidden on an unrelated one', async () => {
  const { page, bridge } = await openFocus();
  await untilStrip(page, () => document.getElementById('coach-loop-verdict').textContent === 'Chosen from this pull');
  assert.deepEqual(await strip(page), {
    shown: true, rail: false, state: 'Saved locally', title: 'Dodge Phase Blade', verdict: 'Chosen from this pull',
    truth: 'Carry it into the next pull.', error: null, toggle: 'Practice 1 moment', clear: 'Clear',
  });
  assert.equal(await page.locator('#coach-loop').getAttribute('data-tone'), 'source');
  assert.equal(await page.locator('#coach-loop-comparison').isHidden(), true);

  await select(page, 'rec-2');
  await untilStrip(page, () => document.getElementById('coach-loop-verdict').textContent === 'Improved');
  const comparison = await page.evaluate(() => ({
    eyebrow: document.getElementById('coach-loop-comparison-eyebrow').textContent,
    copy: document.getElementById('coach-loop-comparison-copy').textContent,
    before: [document.getElementById('coach-loop-before').textContent, document.getElementById('coach-loop-before').disabled, document.getElementById('coach-loop-before').getAttribute('aria-current')],
    current: [document.getElementById('coach-loop-current').textContent, document.getElementById('coach-loop-current').disabled, document.getElementById('coach-loop-current').getAttribute('aria-current')],
  }));
  assert.deepEqual(comparison, {
    eyebrow: 'Verified comparable pull \u00b7 Session pull 2 \u2192 3 \u00b7 Improved',
    copy: '10 \u2192 9 seconds',
    before: ['Previous issue', false, null],
    current: ['Current evidence', false, 'true'],
  });
  assert.equal((await strip(page)).truth, 'Measured on an exact comparable pull.');

  await select(page, 'rec-3');
  await untilInvoked(page, 'load_coach_focus', 4);
  await until(page, () => document.getElementById('coach-loop').hidden && !document.getElementById('live-coaching-brief').hidden);
  assert.deepEqual((await bridge.invoked(page, 'load_coach_focus')).map((a) => a.recordingId), [null, 'rec-1', 'rec-2', 'rec-3']);
  assertNoErrors(page);
});

test('a view that does not verify: "Needs attention", nothing invented, "Try again" asks again', async () => {
  const refused = { ...views.verdict(), evaluation: { ...views.verdict().evaluation, exactComparablePullResult: comparableResult({ ruleId: 'resource.overcap' }) } };
  const { page, bridge } = await openFocus({ target: 'rec-2', focusViews: { ...FOCUS_VIEWS, 'rec-2': refused } });
  await untilStrip(page, () => document.getElementById('coach-loop-state').textContent === 'Needs attention');
  const shown = await strip(page);
  assert.equal(shown.error, "Tonight's focus could not be verified. Nothing was changed; try again.");
  assert.deepEqual([shown.rail, shown.title, shown.verdict, shown.toggle, shown.clear], [false, 'Dodge Phase Blade', 'Focus unverified', 'Reload focus', 'Reset local focus']);
  assert.equal(shown.truth, 'Reload before relying on this saved state.');
  assert.equal(await page.locator('#coach-loop-comparison').isHidden(), true, 'no comparison from a view that failed');

  await bridge.answer(page, 'load_coach_focus', { ...FOCUS_VIEWS, 'rec-2': views.verdict() });
  await page.locator('#coach-loop-practice-toggle').click();
  await untilStrip(page, () => document.getElementById('coach-loop-verdict').textContent === 'Improved');
  assert.equal((await strip(page)).error, null);
  assert.equal((await bridge.invoked(page, 'load_coach_focus')).length, 3);
});

test('a failed load without a focus shown: the unavailable state with its fixed sentences', async () => {
  const { page } = await openFocus({ failing: { load_coach_focus: 'Zured Idov state is unreadable.' } });
  await untilStrip(page, () => document.getElementById('coach-loop-state').textContent === 'Needs attention');
  const texts = await page.evaluate(() => ['coach-loop-focus-title', 'coach-loop-verdict', 'coach-loop-action', 'coach-loop-evidence', 'coach-loop-truth', 'coach-loop-practice-toggle'].map((id) => document.getElementById(id).textContent));
  assert.deepEqual(texts, [
    "Tonight's focus is unavailable", 'Not loaded', 'Brindlex could not verify the saved focus, so no replacement was invented.',
    'No coaching evidence is shown until the saved focus can be verified.', 'Your recordings are unchanged.', 'Try again',
  ]);
  assert.equal(await page.locator('body').textContent().then((t) => t.includes('Zured Idov state is unreadable.')), false, 'native texts are never shown in the strip');
});

test('setting from a finding: one set at a time, the view it answers, then clearing', async () => {
  const { page, bridge } = await openFocus({
    focusViews: { null: views.none, 'rec-1': views.none },
    commands: { set_coach_focus: views.source(), clear_coach_focus: { schemaVersion: 1, cleared: true, releasedSourceRecordingId: 'rec-1' } },
    deferred: ['set_coach_focus'],
  });
  const carry = page.locator('#coach-focus .carry-focus-button');
  await until(page, () => document.querySelector('#coach-focus .carry-focus-button')?.textContent === 'Set as focus');
  assert.equal(await carry.getAttribute('aria-label'), 'Set Dodge Phase Blade as the next-pull focus');
  await carry.click();
  await untilInvoked(page, 'set_coach_focus');
  const second = await page.evaluate(async (key) => {
    const panel = await import('./replay/focus/focus-panel.mjs');
    const buttons = Array.from(document.querySelectorAll('.carry-focus-button'), (b) => b.disabled);
    return [await panel.setCoachFocus({ schemaVersion: 1, recordingId: 'rec-1', trackingKey: key, fightTimeMs: 3000 }), buttons];
  }, TRACKING_KEY);
  assert.equal(second[0], false, 'a second set while one runs does nothing');
  assert.ok(second[1].every(Boolean), 'every carry button waits');
  assert.deepEqual(await bridge.invoked(page, 'set_coach_focus'), [{ request: { schemaVersion: 1, recordingId: 'rec-1', trackingKey: TRACKING_KEY, fightTimeMs: 3000 } }]);

  await bridge.settle(page, 'set_coach_focus', { value: views.source() });
  await untilStrip(page, () => document.getElementById('coach-loop-verdict').textContent === 'Chosen from this pull');
  await untilInvoked(page, 'load_recording_coaching_history', 2);
  assert.equal((await strip(page)).state, 'Saved locally');

  await page.locator('#coach-loop-clear').click();
  await untilInvoked(page, 'clear_coach_focus');
  await until(page, () => document.getElementById('coach-loop').hidden && !document.getElementById('live-coaching-brief').hidden);
  await until(page, () => document.querySelector('#coach-focus .carry-focus-button')?.textContent === 'Set as focus');
});

test('a set that is not confirmed, and a clear that is not, say so and keep nothing unverified', async () => {
  const { page, bridge } = await openFocus({
    focusViews: { null: views.none, 'rec-1': views.none },
    commands: { set_coach_focus: { ...views.source(), focus: null }, clear_coach_focus: { schemaVersion: 1 } },
  });
  await until(page, () => Boolean(document.querySelector('#coach-focus .carry-focus-button')));
  await page.locator('#coach-focus .carry-focus-button').click();
  await untilStrip(page, () => !document.getElementById('coach-loop-error').hidden);
  assert.equal((await strip(page)).error, 'Brindlex could not confirm whether that focus was saved. Reload it before relying on it.');
  assert.equal(await page.locator('#coach-focus .carry-focus-button').isHidden(), true, 'the rail gives way to "Needs attention"');

  await bridge.answer(page, 'load_coach_focus', { null: views.none, 'rec-1': views.source() });
  await page.locator('#coach-loop-practice-toggle').click();
  await untilStrip(page, () => document.getElementById('coach-loop-verdict').textContent === 'Chosen from this pull');
  await page.locator('#coach-loop-clear').click();
  await untilStrip(page, () => document.getElementById('coach-loop-state').textContent === 'Needs attention');
  assert.equal((await strip(page)).error, 'Brindlex could not confirm whether the local focus was cleared. Reload before relying on it.');
});

test('"Before" and "Current" land on their exact frames and keep the comparison while walking it', async () => {
  const { page, bridge } = await openFocus({ target: 'rec-2' });
  await untilStrip(page, () => document.getElementById('coach-loop-verdict').textContent === 'Improved');
  await settled(page);
  await page.locator('#coach-loop-before').click();
  await until(page, () => document.getElementById('recordings').querySelector('[aria-current="true"]')?.dataset.id === 'rec-1');
  await settled(page);
  const at = () => page.evaluate(() => {
    const video = document.getElementById('video');
    return [video.currentSrc.split('/').pop(), Math.round(video.currentTime * 1000), video.paused, document.getElementById('player-time').textContent];
  });
  assert.deepEqual(await at(), ['blue.webm', 0, true, '0:03 / 0:07'], 'rec-1 at fight time 3000: clip 5000, the start of blue.webm');
  assert.equal((await strip(page)).verdict, 'Improved', 'the comparison stays while it is walked');
  assert.equal(await page.locator('#coach-loop-before').getAttribute('aria-current'), 'true');
  assert.deepEqual((await bridge.invoked(page, 'load_coach_focus')).map((a) => a.recordingId), [null, 'rec-2']);

  await page.locator('#coach-loop-current').click();
  await until(page, () => document.getElementById('recordings').querySelector('[aria-current="true"]')?.dataset.id === 'rec-2');
  await settled(page);
  assert.deepEqual(await at(), ['blue.webm', 1500, true, '0:05 / 0:07'], 'rec-2 at fight time 4500');

  // Choosing a recording yourself ends the walk: the focus is loaded for it.
  await select(page, 'rec-3');
  await untilInvoked(page, 'load_coach_focus', 3);
  assert.equal((await bridge.invoked(page, 'load_coach_focus'))[2].recordingId, 'rec-3');
});

test('the practice reel: three steps from five moments, exact openings, and a checkpoint that is gone', async () => {
  const history = [{
    trackingKey: TRACKING_KEY,
    occurrences: [
      occurrence('rec-0', STORED_MS - 2000, 100),
      occurrence('rec-2', STORED_MS - 1000, 1000, { encounterLabel: 'Sikran pull 0' }),
      occurrence('rec-8', STORED_MS + 1000, 200),
      occurrence('rec-9', STORED_MS + 2000, 300, { encounterLabel: 'Later pull' }),
    ],
  }];
  const { page, bridge } = await openFocus({ commands: { load_recording_coaching_history: history } });
  await untilStrip(page, () => document.getElementById('coach-loop-practice-toggle').textContent === 'Practice 3 moments');
  assert.equal((await strip(page)).truth, 'Carry it into the next pull. 2 additional occurrences stay outside this short reel.');
  await page.locator('#coach-loop-practice-toggle').click();
  const card = () => page.evaluate(() => ['coach-practice-summary', 'coach-practice-relationship', 'coach-practice-encounter', 'coach-practice-time', 'coach-practice-watch']
    .map((id) => document.getElementById(id).textContent).concat([document.getElementById('coach-practice-watch').disabled, document.getElementById('coach-practice').hidden]));
  await until(page, () => !document.getElementById('coach-practice').hidden);
  assert.deepEqual(await card(), ['Step 2 of 3', 'Source moment', 'Sikran', '0:03', 'Open exact moment', false, false]);
  assert.equal(await page.locator('#coach-loop-practice-toggle').getAttribute('aria-expanded'), 'true');
  await page.locator('#coach-practice-next').click();
  assert.deepEqual(await card(), ['Step 3 of 3', 'Another occurrence', 'Later pull', '0:00', 'Video unavailable', true, false]);
  assert.equal(await page.locator('#coach-practice-next').isDisabled(), true);
  await page.locator('#coach-practice-previous').click();
  await page.locator('#coach-practice-previous').click();
  assert.deepEqual((await card()).slice(0, 5), ['Step 1 of 3', 'Another occurrence', 'Sikran', '0:00', 'Video unavailable']);

  // The source step opens its exact moment in the shown pull.
  await page.locator('#coach-practice-next').click();
  await page.locator('#coach-practice-watch').click();
  await settled(page);
  assert.equal(await page.locator('#player-time').textContent(), '0:03 / 0:07');
  assert.deepEqual((await bridge.invoked(page, 'load_recording')).map((a) => a.recordingId), ['rec-1'], 'nothing else opened');
});

test('a requested practice step missing from the refreshed reel is reported, and no other moment is opened', async () => {
  const history = (fightTimeMs) => [{ trackingKey: TRACKING_KEY, occurrences: [occurrence('rec-2', STORED_MS + 1000, fightTimeMs)] }];
  const { page, bridge } = await openFocus({ commands: { load_recording_coaching_history: history(1000) } });
  await untilStrip(page, () => document.getElementById('coach-loop-practice-toggle').textContent === 'Practice 2 moments');
  await page.locator('#coach-loop-practice-toggle').click();
  await page.locator('#coach-practice-next').click();
  assert.equal(await page.locator('#coach-practice-relationship').textContent(), 'Another occurrence');
  await bridge.answer(page, 'load_recording_coaching_history', history(2000));
  await page.locator('#coach-practice-watch').click();
  await untilStrip(page, () => !document.getElementById('coach-loop-error').hidden);
  await settled(page);
  const shown = await strip(page);
  assert.equal(shown.error, 'That exact practice checkpoint is no longer available. No other moment was substituted.');
  assert.equal(shown.truth, 'The exact source is ready; earlier occurrences could not be loaded.');
  assert.equal(await page.locator('#player-time').textContent(), '0:01 / 0:07', 'the requested moment itself opened exactly');
  assert.deepEqual((await bridge.invoked(page, 'load_recording')).map((a) => a.recordingId), ['rec-1', 'rec-2']);
});

test('deleting the focus source is refused before the dialog', async () => {
  const { page, bridge } = await openFocus();
  await untilStrip(page, () => document.getElementById('coach-loop-verdict').textContent === 'Chosen from this pull');
  await page.locator('#delete').click();
  const PROTECTED = "This replay is protected by Tonight's focus. Clear the focus first, then delete it.";
  assert.equal((await strip(page)).error, PROTECTED);
  assert.equal(await page.evaluate(() => document.getElementById('delete-dialog').open), false);
  assert.deepEqual(await page.evaluate(() => [document.getElementById('replay-error').hidden, document.getElementById('replay-error-title').textContent, document.getElementById('replay-error-text').textContent, document.getElementById('retry-playback').hidden]),
    [false, 'Replay protected', PROTECTED, true]);
  assert.deepEqual(await bridge.invoked(page, 'delete_local_recording'), []);

  // Another pull is not protected.
  await select(page, 'rec-3');
  await until(page, () => document.getElementById('coach-loop').hidden);
  await page.locator('#delete').click();
  assert.equal(await page.evaluate(() => document.getElementById('delete-dialog').open), true);
});

test('focus texts are set as text, never as markup', async () => {
  const markup = '<img src=x onerror="window.__injected = true">';
  const hostile = focus({ title: markup, action: `<b>${markup}</b>`, evidence: markup });
  const { page } = await openFocus({ focusViews: { null: views.idle(hostile), 'rec-1': views.source(hostile) } });
  await untilStrip(page, () => document.getElementById('coach-loop-verdict').textContent === 'Chosen from this pull');
  assert.deepEqual(await page.evaluate(() => [
    document.getElementById('coach-loop-focus-title').textContent,
    document.getElementById('coach-loop-evidence').textContent,
    document.querySelectorAll('#coach-loop img, #coach-loop b').length,
    window.__injected === true,
  ]), [markup, markup, 0, false]);
});
