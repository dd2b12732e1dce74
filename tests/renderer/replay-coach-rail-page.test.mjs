// The coach rail and the review facets on the replay page in Debian's
// chromium with a fake page interface and a fake clock: the findings and
// their toggle, the coaching fetch with its retries, the refresh event, the
// session history with its exact jumps, and the facets with the All pager.
import { test } from 'node:test';
import assert from 'node:assert/strict';

import { pageHarness, until, untilInvoked, assertNoErrors, notAvailable } from './support/page-harness.mjs';
import { installMedia, replayOptions, summary, record, segment, STORED_MS } from './support/replay-fixtures.mjs';
import { views, review, finding, occurrence, coachingMoment, TRACKING_KEY } from './support/coaching-fixtures.mjs';

const { open, media } = pageHarness();

const LIBRARY = [
  summary('rec-3', { storedUtcMs: STORED_MS + 120000 }),
  summary('rec-2', { storedUtcMs: STORED_MS + 60000 }),
  summary('rec-1'),
];

async function openRail({ records, commands = {}, target = 'rec-1', ...more }) {
  installMedia(media());
  const opened = await open('replay.html', replayOptions({
    entries: LIBRARY,
    records,
    commands: {
      take_pending_replay_open_target: { recordingId: target, fightTimeMs: null },
      load_recording_coaching_history: [],
      ...commands,
    },
    ...more,
  }));
  await until(opened.page, () => !document.getElementById('player').hidden);
  return opened;
}

const withReview = (id, reviewValue = review(), more = {}) => ({ ...record(id, more), coachingReview: reviewValue });
const railTexts = (page) =>
  page.evaluate(() => ({
    status: document.getElementById('coach-status').textContent,
    focus: Array.from(document.querySelectorAll('#coach-focus .coach-focus-card > span'), (s) => s.textContent),
    listTitle: document.getElementById('coach-list-title').textContent,
    list: Array.from(document.querySelectorAll('#coach-list .finding-title, #coach-list .sequence-title'), (s) => s.textContent),
    toggle: document.getElementById('coach-findings-toggle').hidden ? null : document.getElementById('coach-findings-toggle').textContent,
  }));

test('four findings: the first one to fix, three in the list, and a toggle for all four', async () => {
  const findings = [
    finding(),
    finding({ title: 'Kick Shattering Sweep', severity: 'medium', delta: 'still open', trackingKey: 'kick', evidenceMoments: [{ fightTimeMs: 1000, label: 'Cast' }] }),
    finding({ title: 'Keep the shield up', severity: 'good', delta: 'fixed', trackingKey: 'shield', evidenceMoments: [] }),
    finding({ title: 'Stay near the group', severity: undefined, delta: ' Improved ', trackingKey: 'group', evidenceMoments: [{ fightTimeMs: 9000, label: 'Far' }] }),
  ];
  const { page } = await openRail({ records: { 'rec-1': withReview('rec-1', review({ findings })) }, commands: { load_coach_focus: views.none } });
  await until(page, () => document.getElementById('coach-status').textContent === '4 personal findings');
  assert.deepEqual(await railTexts(page), {
    status: '4 personal findings',
    focus: ["Brindle's next pull", 'Two things cost this pull', 'Step sideways as the cast starts', 'Jump to 0:03', 'ImprovedOne fewer than pull 2'],
    listTitle: 'Full personal analysis',
    list: ['Dodge Phase Blade', 'Kick Shattering Sweep', 'Keep the shield up'],
    toggle: 'View all 4 findings',
  });
  const cards = await page.evaluate(() => Array.from(document.querySelectorAll('#coach-list .finding-card'), (card) => [card.tagName, card.className.split(' ')[1], card.querySelector('.delta-chip')?.textContent ?? null]));
  assert.deepEqual(cards, [['BUTTON', 'severity-high', 'Improved'], ['BUTTON', 'severity-medium', null], ['DIV', 'severity-good', 'Fixed']]);
  const actions = await page.evaluate(() => Array.from(document.querySelectorAll('#coach-focus .finding-actions button'), (b) => b.textContent));
  assert.deepEqual(actions, ['Set as focus', 'Share evidence']);
  assert.equal(await page.locator('#coach-list .finding-item').first().locator('.checkpoint-copy').textContent(), 'Exact local checkpoint +0:03');

  await page.locator('#coach-findings-toggle').click();
  assert.deepEqual((await railTexts(page)).list, ['Dodge Phase Blade', 'Kick Shattering Sweep', 'Keep the shield up', 'Stay near the group']);
  assert.equal(await page.locator('#coach-findings-toggle').textContent(), 'Show top 3 findings');
  assert.equal(await page.locator('#coach-findings-toggle').getAttribute('aria-expanded'), 'true');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'coach-findings-toggle');
  assert.deepEqual(await page.locator('#coach-list .finding-card').nth(3).evaluate((card) => [card.tagName, card.querySelector('.delta-chip') !== null]), ['DIV', false], 'no playable moment, and " Improved " gives no chip');

  // A finding card seeks to its moment (fight 1 s: red.webm at 3.5 s) and plays.
  await page.locator('#coach-list .finding-card').nth(1).click();
  await until(page, () => !document.getElementById('video').paused);
  const played = await page.evaluate(() => [document.getElementById('video').currentSrc.split('/').pop(), document.getElementById('video').currentTime]);
  assert.equal(played[0], 'red.webm');
  assert.ok(played[1] >= 3.45, `from its moment on: ${played[1]}`);
  assertNoErrors(page);
});

test('without findings: coaching moments lead the rail; without either, the log-aligned review', async () => {
  const moments = [coachingMoment(3000), coachingMoment(4000), coachingMoment(2000, { trackingKey: 'kick', title: 'Kick the cast' })];
  const { page } = await openRail({ records: { 'rec-1': record('rec-1', { coachingMoments: moments }) }, commands: { load_coach_focus: views.none } });
  await until(page, () => document.getElementById('coach-list-title').textContent === 'Personal review');
  const texts = await railTexts(page);
  assert.deepEqual(texts.focus, ['Next pull focus', 'Kick the cast', 'Step sideways as the cast starts', '0:02']);
  assert.deepEqual(texts.list, ['Dodge Phase Blade', 'Brindle', 'Kick', 'Sikran']);
  assert.equal(texts.status, '6 logged moments');

  const { page: older } = await openRail({ records: { 'rec-1': record('rec-1', { sessionId: undefined }) }, commands: { load_coach_focus: views.none } });
  await until(older, () => document.getElementById('coach-list-title').textContent === 'Review sequence');
  assert.deepEqual((await railTexts(older)).focus, [
    'Log-aligned review', 'Personal coaching joins new pulls',
    'This older replay still has trustworthy fight moments. Fresh analyzed pulls will add exact overcap, downtime, and movement callouts here.',
  ]);
  assert.deepEqual(await older.evaluate(() => ['signal-deaths', 'signal-utility', 'signal-auras'].map((id) => document.getElementById(id).textContent)), ['1', '1', '0']);
});

test('missing coaching: fetched for a live-session pull only, retried three times, then "Analysis unavailable"', async () => {
  const { page: older, bridge: olderBridge } = await openRail({ records: { 'rec-1': record('rec-1', { sessionId: undefined }) }, commands: { load_coach_focus: views.none } });
  await untilInvoked(older, 'load_recording_coaching_history');
  await older.clock.runFor(30000);
  assert.deepEqual(await olderBridge.invoked(older, 'hydrate_recording_coaching'), [], 'no live session, no fetch');

  const { page, bridge } = await openRail({
    records: { 'rec-1': record('rec-1') },
    commands: { load_coach_focus: views.none },
    failing: { hydrate_recording_coaching: notAvailable('hydrate_recording_coaching') },
  });
  await untilInvoked(page, 'hydrate_recording_coaching');
  const schedule = [[1999, 1], [1, 2], [4999, 2], [1, 3], [14999, 3], [1, 4], [60000, 4]];
  for (const [ms, calls] of schedule) {
    await page.clock.runFor(ms);
    await until(page, (n) => window.__BRINDLEX_CALLS__.filter(([, a]) => a && a.command === 'hydrate_recording_coaching').length === n, calls);
  }
  await until(page, () => document.getElementById('coach-status').textContent === 'Analysis unavailable');
  assert.deepEqual(await bridge.invoked(page, 'hydrate_recording_coaching'), Array(4).fill({ recordingId: 'rec-1' }));
});

test('"recording-coaching-updated" refreshes the shown recording only, and the rail shows its findings', async () => {
  const { page, bridge } = await openRail({ records: { 'rec-1': record('rec-1') }, commands: { load_coach_focus: views.none } });
  await until(page, () => document.getElementById('coach-list-title').textContent === 'Review sequence');
  await untilInvoked(page, 'hydrate_recording_coaching');
  await bridge.emit(page, 'recording-coaching-updated', { recordingId: 'rec-2' });
  await bridge.emit(page, 'recording-coaching-updated', null);
  await bridge.answer(page, 'load_recording', { 'rec-1': withReview('rec-1') });
  await bridge.emit(page, 'recording-coaching-updated', { recordingId: 'rec-1' });
  await until(page, () => document.getElementById('coach-status').textContent === '1 personal finding');
  assert.deepEqual((await bridge.invoked(page, 'load_recording')).map((a) => a.recordingId), ['rec-1', 'rec-1'], 'only the shown recording reloads');
  await untilInvoked(page, 'load_recording_coaching_history', 2);
  await untilInvoked(page, 'load_coach_focus', 3);
  assert.equal((await bridge.invoked(page, 'load_coach_focus'))[2].recordingId, 'rec-1');
  assert.equal(await page.locator('#video').evaluate((video) => video.currentSrc.endsWith('red.webm')), true, 'the replay stays playable');
});

test('the session history: "Seen in 3 saved pulls this session", oldest first, exact jumps or a stated refusal', async () => {
  const history = [{
    trackingKey: TRACKING_KEY,
    occurrences: [
      occurrence('rec-1', STORED_MS, 6999, { isCurrent: true, encounterLabel: 'Sikran current' }),
      occurrence('rec-2', STORED_MS - 60000, 1000, { isComparisonBaseline: true, encounterLabel: 'Sikran baseline' }),
      occurrence('rec-3', STORED_MS - 120000, null, { encounterLabel: 'Sikran first' }),
    ],
  }];
  const records = {
    'rec-1': withReview('rec-1', review(), { segments: [segment('red', 0, 5000, 500), segment('blue', 5000, 3000, 0)] }),
    'rec-2': withReview('rec-2'),
  };
  const { page, bridge } = await openRail({ records, commands: { load_coach_focus: views.none, load_recording_coaching_history: history } });
  await until(page, () => !document.getElementById('coach-history').hidden);
  const block = await page.evaluate(() => ({
    title: document.querySelector('#coach-history .history-title').textContent,
    line: document.querySelector('#coach-history .history-line').textContent,
    list: document.querySelector('#coach-history ol').getAttribute('aria-label'),
    buttons: Array.from(document.querySelectorAll('#coach-history .history-occurrence'), (b) => [b.querySelector('.history-state').textContent, b.getAttribute('aria-label'), b.disabled, b.getAttribute('aria-current')]),
  }));
  assert.deepEqual(block, {
    title: 'Seen in 3 saved pulls this session',
    line: 'Same coaching focus \u00b7 progress only when measured',
    list: 'Seen in 3 saved pulls this session, oldest to newest',
    buttons: [
      ['Saved pull', 'Sikran first, Saved pull, no exact checkpoint available', true, null],
      ['Previous comparable pull \u00b7 #1', 'Open Sikran baseline at 0:01', false, null],
      ['Current pull', 'Review Sikran current at 0:07', false, 'true'],
    ],
  });

  // The current pull's checkpoint lies in its capture hole: refused, told once.
  await page.locator('#coach-history .history-occurrence.current').click();
  await until(page, () => !document.getElementById('coach-loop').hidden);
  assert.equal(await page.locator('#coach-loop-error').textContent(), 'That exact history checkpoint is outside the saved fight video. No other frame was substituted.');

  await page.locator('#coach-history .history-occurrence.baseline').click();
  await until(page, () => document.getElementById('recordings').querySelector('[aria-current="true"]')?.dataset.id === 'rec-2');
  await untilInvoked(page, 'load_recording_coaching_history', 2);
  await page.clock.runFor(20);
  await until(page, () => document.activeElement && document.activeElement.classList.contains('current'));
  await until(page, () => document.getElementById('video').readyState >= 2 && !document.getElementById('video').seeking);
  assert.equal(await page.locator('#player-time').textContent(), '0:01 / 0:07');
  assert.deepEqual((await bridge.invoked(page, 'load_recording_coaching_history')).map((a) => a.recordingId), ['rec-1', 'rec-2']);
});

test('"Previous video unavailable" appears only once the history is ready and lacks the baseline', async () => {
  const { page, bridge } = await openRail({
    records: { 'rec-1': withReview('rec-1') },
    commands: { load_coach_focus: views.none },
    deferred: ['load_recording_coaching_history'],
  });
  await until(page, () => document.getElementById('coach-status').textContent === '1 personal finding');
  assert.equal(await page.locator('.baseline-tag').count(), 0, 'nothing while the history loads');
  await bridge.settle(page, 'load_recording_coaching_history', { value: [{ trackingKey: TRACKING_KEY, occurrences: [occurrence('rec-1', STORED_MS, 3000, { isCurrent: true })] }] });
  await until(page, () => !document.getElementById('coach-history').hidden);
  assert.deepEqual(await page.evaluate(() => [
    document.getElementById('coach-history').classList.contains('baseline-only'),
    document.querySelector('#coach-history .history-title').textContent,
    document.querySelectorAll('#coach-list .baseline-tag').length,
    document.querySelectorAll('#coach-focus .baseline-tag').length,
  ]), [true, 'Previous video unavailable', 1, 0]);
});

test('facets: counts of logged events, the story with its omissions, and the All pager', async () => {
  // A long pull with 30 deaths 2 s apart: 30 groups, 16 in the story.
  const deaths = Array.from({ length: 30 }, (_, i) => ({ fightTimeMs: i * 2000, eventType: 'UNIT_DIED', target: `Raider ${i}`, targetIsPlayer: true, severity: 'critical' }));
  deaths.push({ fightTimeMs: 100, eventType: 'UNIT_DIED', target: 'Raider wave', targetIsPlayer: true, severity: 'critical' });
  const long = record('rec-1', { events: deaths, durationMs: 80000, postRollMs: 1000, segments: [segment('red', 0, 80000, 0)] });
  const { page } = await openRail({ records: { 'rec-1': long }, commands: { load_coach_focus: views.none } });
  await until(page, () => !document.getElementById('moment-facets').hidden);
  const facets = () => page.evaluate(() => Array.from(document.querySelectorAll('#moment-facets [data-facet]'), (b) => [b.dataset.facet, b.textContent, b.getAttribute('aria-checked'), b.disabled, b.tabIndex]));
  assert.deepEqual(await facets(), [
    ['story', 'Story 17', 'true', false, 0],
    ['coaching', 'Coaching 0', 'false', true, -1],
    ['deaths', 'Deaths 31', 'false', false, -1],
    ['mechanics', 'Mechanics 0', 'false', true, -1],
    ['utility', 'Utility 0', 'false', true, -1],
    ['all', 'All 31', 'false', false, -1],
  ]);
  const list = () => page.evaluate(() => ({
    count: document.getElementById('moment-count').textContent,
    summary: document.getElementById('moments-summary').textContent,
    status: document.getElementById('moment-filter-status').textContent,
    cards: document.querySelectorAll('#moments .moment-card').length,
    pager: document.getElementById('moments-more').hidden ? null : document.getElementById('moments-more').textContent,
  }));
  assert.deepEqual(await list(), {
    count: '16 moments',
    summary: 'Real combat-log moments aligned to the video playhead. Story shows 16 moments containing 17 logged events. Use a filter for the complete evidence.',
    status: 'Story: 16 review moments, 17 logged events.',
    cards: 16,
    pager: null,
  });
  assert.equal(await page.locator('#moments .death-wave .moment-title').first().textContent(), '2 deaths in 0.1s');

  await page.locator('#moment-facets [data-facet="all"]').click();
  await until(page, () => document.getElementById('moment-count').textContent === '25 moments');
  assert.deepEqual(await list(), {
    count: '25 moments',
    summary: 'Real combat-log moments aligned to the video playhead. All shows 25 moments containing 31 logged events.',
    status: 'All: 25 review moments, 31 logged events.',
    cards: 25,
    pager: 'Show 5 more moments',
  });
  await page.locator('#moments-more').click();
  await until(page, () => document.getElementById('moment-count').textContent === '30 moments');
  assert.equal((await list()).pager, null);
  await page.clock.runFor(20);
  await until(page, () => document.activeElement === Array.from(document.querySelectorAll('#moments .moment-card')).pop());

  // Arrow keys move within the facets; disabled ones are passed by.
  await page.locator('#moment-facets [data-facet="all"]').focus();
  await page.keyboard.press('Home');
  await until(page, () => document.querySelector('#moment-facets [aria-checked="true"]').dataset.facet === 'story');
  assert.equal((await list()).count, '16 moments', 'a facet switch starts at its first page');
});

test('finding texts from the review are set as text', async () => {
  const markup = '<img src=x onerror="window.__injected = true">';
  const hostile = review({ headline: markup, findings: [finding({ title: markup, action: markup, evidence: markup })] });
  const { page } = await openRail({ records: { 'rec-1': withReview('rec-1', hostile) }, commands: { load_coach_focus: views.none } });
  await until(page, () => document.getElementById('coach-status').textContent === '1 personal finding');
  assert.deepEqual(await page.evaluate(() => [
    document.querySelector('#coach-focus .coach-title').textContent,
    document.querySelectorAll('#live-coaching-brief img').length,
    window.__injected === true,
  ]), [markup, 0, false]);
});
