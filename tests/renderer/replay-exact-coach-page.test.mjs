// The exact-moment question sheet on the replay page in Debian's chromium
// with a fake page interface and a fake clock: the launch buttons, a turn
// prepared, sent and polled every 1400 ms until final, the answer with its
// evidence chips and focus offer, views that do not fit, a saved turn that
// must be resumed first, retargeting the anchor and closing with Escape.
import { test } from 'node:test';
import assert from 'node:assert/strict';

import { pageHarness, until, untilInvoked, assertNoErrors } from './support/page-harness.mjs';
import { installMedia, replayOptions, summary, record, segment } from './support/replay-fixtures.mjs';
import { artworkRoute } from './support/map-artwork.mjs';
import { pullPayload, ready, floorImages } from './support/tactical-fixtures.mjs';
import { views, review, availability, preparation, savedTurn, turnView, answer, TRACKING_KEY, TURN_ID } from './support/coaching-fixtures.mjs';

const { open, media } = pageHarness();
const OTHER_TURN = '9c5b94b1-35ad-49bb-b118-8e8fc24abf80';

async function openCoach({ commands = {}, fightTimeMs = 3000, recording = {}, tactical = null, ...more } = {}) {
  installMedia(media());
  const rec = { ...record('rec-1', recording), coachingReview: review() };
  const opened = await open('replay.html', {
    ...replayOptions({
      entries: [summary('rec-1')],
      records: { 'rec-1': rec },
      commands: {
        take_pending_replay_open_target: { recordingId: 'rec-1', fightTimeMs },
        load_recording_coaching_history: [],
        load_coach_focus: views.none,
        get_exact_moment_coach_availability: availability(),
        list_exact_moment_coach_turns: [],
        ...(tactical ? { hydrate_recording_tactical_replay: ready(tactical) } : {}),
        ...commands,
      },
      ...more,
    }),
    routes: [['https://img.brindlex.example/**', artworkRoute(floorImages())]],
  });
  await until(opened.page, () => !document.getElementById('player').hidden);
  return opened;
}

const launchers = (page) =>
  page.evaluate(() => ['exact-coach-launch', 'events-ask', 'dock-ask'].map((id) => {
    const b = document.getElementById(id);
    return b.hidden ? null : [b.textContent, b.title];
  }));
const sheet = (page) =>
  page.evaluate(() => {
    const text = (id) => document.getElementById(id).textContent;
    const dialog = document.getElementById('exact-coach-sheet');
    return {
      open: dialog.open,
      anchor: text('exact-coach-anchor-time'),
      actor: text('exact-coach-actor'),
      status: text('exact-coach-status-label'),
      error: document.getElementById('exact-coach-error').hidden ? null : text('exact-coach-error'),
      form: !document.getElementById('exact-coach-form').hidden,
      recover: !document.getElementById('exact-coach-recover').hidden,
    };
  });
const untilStatus = (page, label) => until(page, (l) => document.getElementById('exact-coach-status-label').textContent === l, label);
const invokedCount = (page, command) =>
  page.evaluate((name) => window.__BRINDLEX_CALLS__.filter(([op, a]) => op === 'invoke' && a.command === name).length, command);

async function ask(page, question = '  Why did I die?  ') {
  await until(page, () => !document.getElementById('exact-coach-launch').hidden);
  await page.locator('#exact-coach-launch').click();
  await until(page, () => document.getElementById('exact-coach-sheet').open);
  await page.locator('#exact-coach-question').fill(question);
  await page.locator('#exact-coach-submit').click();
}

test('a turn: launch, prepare, submit, a poll every 1400 ms until final, the answer and its focus', async () => {
  const { page, bridge } = await openCoach({
    commands: {
      prepare_exact_moment_coach: preparation(),
      submit_exact_moment_coach: turnView('queued'),
      poll_exact_moment_coach: turnView('processing'),
      prepare_exact_moment_focus: { schemaVersion: 1, recordingId: 'rec-1', trackingKey: TRACKING_KEY, fightTimeMs: 3000 },
      set_coach_focus: views.source(),
    },
  });
  await until(page, () => !document.getElementById('exact-coach-launch').hidden);
  assert.deepEqual(await launchers(page), [['Ask Coach', 'Ask Coach at 0:03'], ['Ask Coach', 'Ask Coach at 0:03'], ['Ask', 'Ask Coach at 0:03']]);
  assert.deepEqual(await bridge.invoked(page, 'get_exact_moment_coach_availability'), [{ request: { schemaVersion: 1, recordingId: 'rec-1' } }]);

  await page.locator('#exact-coach-launch').click();
  await until(page, () => document.getElementById('exact-coach-sheet').open);
  assert.deepEqual(await sheet(page), {
    open: true, anchor: '0:03', actor: 'No actor selected', status: 'Ready at this exact moment', error: null, form: true, recover: false,
  });
  assert.equal(await page.locator('#exact-coach-submit').isDisabled(), true);
  await page.locator('#exact-coach-question').fill('  Why did I die?  ');
  assert.equal(await page.locator('#exact-coach-counter').textContent(), '18 / 360 bytes');
  assert.equal(await page.locator('#exact-coach-submit').textContent(), 'Ask Coach at 0:03');
  await page.locator('#exact-coach-submit').click();

  await untilStatus(page, 'Queued with Coach');
  assert.deepEqual(await bridge.invoked(page, 'prepare_exact_moment_coach'), [
    { request: { schemaVersion: 1, recordingId: 'rec-1', fightTimeMs: 3000, actorGuid: null, question: 'Why did I die?' } },
  ]);
  assert.deepEqual(await bridge.invoked(page, 'submit_exact_moment_coach'), [{ request: { schemaVersion: 1, clientTurnId: TURN_ID } }]);
  assert.equal((await sheet(page)).form, false, 'a sheet with a turn asks nothing more');

  await page.clock.runFor(1399);
  assert.equal(await invokedCount(page, 'poll_exact_moment_coach'), 0);
  await page.clock.runFor(1);
  await untilStatus(page, 'Coach is reading this moment');
  assert.deepEqual(await bridge.invoked(page, 'poll_exact_moment_coach'), [{ request: { schemaVersion: 1, recordingId: 'rec-1', clientTurnId: TURN_ID } }]);
  await bridge.answer(page, 'poll_exact_moment_coach', turnView('completed'));
  await page.clock.runFor(1400);
  await untilStatus(page, 'Exact answer ready');
  await page.clock.runFor(10000);
  assert.equal(await invokedCount(page, 'poll_exact_moment_coach'), 2, 'a final status stops polling');
  assert.ok(await invokedCount(page, 'list_exact_moment_coach_turns') >= 3, 'the saved turns follow each accepted view');

  const rendered = await page.evaluate(() => ({
    headline: document.querySelector('#exact-coach-answer .answer-headline').textContent,
    statements: Array.from(document.querySelectorAll('#exact-coach-answer .answer-statement'), (p) => p.textContent),
    chips: Array.from(document.querySelectorAll('#exact-coach-answer .evidence-chip'), (c) => [c.textContent, c.title, c.disabled]),
    next: document.querySelector('#exact-coach-answer .answer-next').textContent,
    focus: document.getElementById('exact-coach-make-focus').textContent,
  }));
  assert.deepEqual(rendered, {
    headline: 'Phase Blade hit you at 0:03',
    statements: ['Phase Blade hit you while you stood in front of Sikran.'],
    chips: [['0:03 \u00b7 Phase Blade hit', 'Pause and seek to 0:03', false], ['0:05 \u00b7 Second hit', 'Pause and seek to 0:05', false]],
    next: 'Step sideways as the cast starts.',
    focus: 'Make tonight\u2019s focus',
  });

  // An evidence chip seeks to exactly its logged moment, paused.
  await page.locator('#exact-coach-answer .evidence-chip').nth(1).click();
  await until(page, () => {
    const video = document.getElementById('video');
    return video.currentSrc.endsWith('blue.webm') && video.readyState >= 2 && !video.seeking && Math.abs(video.currentTime - 1.5) < 0.0005;
  });
  assert.equal(await page.locator('#video').evaluate((video) => video.paused), true);

  await page.locator('#exact-coach-make-focus').click();
  await until(page, () => document.getElementById('exact-coach-make-focus').textContent === 'Tonight\u2019s focus set');
  assert.equal(await page.locator('#exact-coach-make-focus').isDisabled(), true);
  assert.deepEqual(await bridge.invoked(page, 'prepare_exact_moment_focus'), [{ request: { schemaVersion: 1, recordingId: 'rec-1', clientTurnId: TURN_ID } }]);
  assert.deepEqual(await bridge.invoked(page, 'set_coach_focus'), [{ request: { schemaVersion: 1, recordingId: 'rec-1', trackingKey: TRACKING_KEY, fightTimeMs: 3000 } }]);
  assertNoErrors(page);
});

test('Escape closes the sheet, stops polling and returns the focus', async () => {
  const { page } = await openCoach({
    commands: { prepare_exact_moment_coach: preparation(), submit_exact_moment_coach: turnView('processing'), poll_exact_moment_coach: turnView('processing') },
  });
  await ask(page);
  await untilStatus(page, 'Coach is reading this moment');
  await page.clock.runFor(1400);
  await until(page, () => window.__BRINDLEX_CALLS__.filter(([, a]) => a && a.command === 'poll_exact_moment_coach').length === 1);
  await page.keyboard.press('Escape');
  await until(page, () => !document.getElementById('exact-coach-sheet').open);
  assert.equal(await page.evaluate(() => document.activeElement.id), 'exact-coach-launch');
  await page.clock.runFor(10000);
  assert.equal(await invokedCount(page, 'poll_exact_moment_coach'), 1, 'no poll after closing');
});

test('views that do not fit are refused whole; nothing is shown in their place', async () => {
  const REFUSED = 'Coach returned a different or unsafe exact turn. No answer or nearby replay was substituted.';
  const cases = [
    ['an extra key', { ...turnView('queued'), videoUrl: 'https://cdn.example/pull.webm' }],
    ['another turn', turnView('queued', { clientTurnId: OTHER_TURN })],
    ['another question', turnView('queued', { question: 'Why did I live?' })],
    ['an answer citing a time at the fight end', turnView('completed', { answer: answer({ evidence: [{ citationId: 'event:7', eventOrdinal: 7, fightTimeMs: 7000, label: 'x' }], whatHappened: [{ text: 'x', citationIds: ['event:7'] }] }) })],
  ];
  for (const [name, view] of cases) {
    const { page } = await openCoach({ commands: { prepare_exact_moment_coach: preparation(), submit_exact_moment_coach: view } });
    await ask(page);
    await untilStatus(page, 'Exact turn unavailable');
    const shown = await sheet(page);
    assert.equal(shown.error, REFUSED, name);
    assert.equal(await page.locator('#exact-coach-answer').isHidden(), true, name);
    await page.clock.runFor(5000);
    assert.equal(await invokedCount(page, 'poll_exact_moment_coach'), 0, `${name}: no poll`);
  }
});

test('a preflight refused by the native side shows its message; a preparation with an extra key is refused', async () => {
  const refusal = { code: 'LOCAL_VALIDATION', message: 'That timestamp sits in a capture hole; pick a frame that actually exists.', retryable: false };
  const { page } = await openCoach({ failing: { prepare_exact_moment_coach: refusal } });
  await ask(page);
  await untilStatus(page, 'Exact turn unavailable');
  assert.equal((await sheet(page)).error, refusal.message);
  assert.equal(await invokedCount(page, 'submit_exact_moment_coach'), 0);
  await page.locator('#exact-coach-question').fill('Again?');
  assert.equal((await sheet(page)).status, 'Ready at this exact moment', 'typing returns to the preflight');

  const { page: second } = await openCoach({ commands: { prepare_exact_moment_coach: { ...preparation(), videoPath: '/rec/red.webm' } } });
  await ask(second);
  await untilStatus(second, 'Exact turn unavailable');
  assert.equal((await sheet(second)).error, 'Invalid Vuruv Uzadez Ivira preflight.');
  assert.equal(await invokedCount(second, 'submit_exact_moment_coach'), 0, 'nothing was sent');
});

test('"TURN_RESUME_REQUIRED": the named saved turn is offered, or refused when it is not listed', async () => {
  const blocked = { code: 'TURN_RESUME_REQUIRED', message: 'Resume the saved Coach turn of this pull before asking again.', retryable: true, clientTurnId: OTHER_TURN };
  const { page } = await openCoach({ commands: { prepare_exact_moment_coach: preparation() }, failing: { submit_exact_moment_coach: blocked } });
  await ask(page);
  await untilStatus(page, 'Exact turn unavailable');
  assert.equal((await sheet(page)).error, 'The saved blocking turn could not be recovered safely. No second turn was sent.');
  assert.equal(await invokedCount(page, 'submit_exact_moment_coach'), 1);

  // The turn named by the refusal is in the refreshed list.
  const listed = await openCoach({
    commands: { prepare_exact_moment_coach: preparation(), poll_exact_moment_coach: turnView('processing', { clientTurnId: OTHER_TURN, anchor: { fightTimeMs: 1000, actorGuid: null }, question: 'Earlier?' }) },
    deferred: ['submit_exact_moment_coach'],
  });
  await ask(listed.page);
  await untilInvoked(listed.page, 'submit_exact_moment_coach');
  await listed.bridge.answer(listed.page, 'list_exact_moment_coach_turns', [savedTurn(OTHER_TURN, 'processing')]);
  await listed.bridge.settle(listed.page, 'submit_exact_moment_coach', { error: blocked });
  await untilStatus(listed.page, 'Choose a saved exact turn');
  assert.deepEqual(await sheet(listed.page), {
    open: true, anchor: '0:03', actor: 'No actor selected', status: 'Choose a saved exact turn', error: blocked.message, form: false, recover: false,
  });
  assert.deepEqual(await listed.page.evaluate(() => Array.from(document.querySelectorAll('#exact-coach-turn-list button'), (b) => b.textContent)), ['0:01 \u00b7 Coach is reading it']);
  assert.deepEqual(await launchers(listed.page).then((l) => l.map((b) => b && b[0])), ['Resume Coach', 'Resume Coach', 'Resume']);

  await listed.page.locator('#exact-coach-turn-list button').click();
  await untilStatus(listed.page, 'Coach is reading this moment');
  assert.deepEqual(await listed.bridge.invoked(listed.page, 'poll_exact_moment_coach'), [{ request: { schemaVersion: 1, recordingId: 'rec-1', clientTurnId: OTHER_TURN } }]);
  assert.equal((await sheet(listed.page)).anchor, '0:01', 'the saved turn\'s own anchor');
  assert.equal(await invokedCount(listed.page, 'resume_exact_moment_coach'), 0, 'a processing turn is polled, not resumed');
  assert.equal(await invokedCount(listed.page, 'submit_exact_moment_coach'), 1);
});

test('a saved turn that blocks: "Resume Coach" opens the saved turns; a dispatch turn is resumed, a failed check offers the same turn', async () => {
  const { page, bridge } = await openCoach({
    commands: { list_exact_moment_coach_turns: [savedTurn(OTHER_TURN, 'dispatching')] },
    failing: { resume_exact_moment_coach: { code: 'TRANSPORT_UNRESOLVED', message: 'Coach could not confirm recovery of this exact turn. No second turn or fallback was created.', retryable: true, clientTurnId: OTHER_TURN } },
  });
  await until(page, () => document.getElementById('exact-coach-launch').textContent === 'Resume Coach');
  await page.locator('#dock-ask').evaluate((b) => b.click());
  await until(page, () => document.getElementById('exact-coach-sheet').open);
  assert.equal((await sheet(page)).status, 'Choose a saved exact turn');
  await page.clock.runFor(20);
  assert.equal(await page.evaluate(() => document.activeElement.classList.contains('saved-turn')), true);
  await page.locator('#exact-coach-turn-list button').click();
  await untilStatus(page, 'Turn status unresolved');
  assert.deepEqual(await bridge.invoked(page, 'resume_exact_moment_coach'), [{ request: { schemaVersion: 1, recordingId: 'rec-1', clientTurnId: OTHER_TURN } }]);
  assert.equal((await sheet(page)).recover, true);

  await bridge.succeed(page, 'resume_exact_moment_coach');
  await bridge.answer(page, 'resume_exact_moment_coach', turnView('dispatching', { clientTurnId: OTHER_TURN, anchor: { fightTimeMs: 1000, actorGuid: null }, question: 'Earlier?' }));
  await page.locator('#exact-coach-recover').click();
  await untilStatus(page, 'Sending the evidence packet');
  assert.equal(await invokedCount(page, 'resume_exact_moment_coach'), 2, 'the same turn, checked again');
  assert.equal(await invokedCount(page, 'submit_exact_moment_coach'), 0, 'never a second turn');
});

test('the launch buttons stay hidden without a service that allows a turn', async () => {
  const cases = [
    ['the feature switched off', { get_exact_moment_coach_availability: availability({ enabled: false, reason: 'featureDisabled' }) }],
    ['an availability with an extra field', { get_exact_moment_coach_availability: { ...availability(), mediaUrl: 'https://x' } }],
    ['an availability of another recording', { get_exact_moment_coach_availability: availability({ recordingId: 'rec-2' }) }],
    ['saved turns that do not check', { list_exact_moment_coach_turns: [savedTurn(OTHER_TURN, 'completed', 1000, { blocksNewTurn: true })] }],
  ];
  for (const [name, commands] of cases) {
    const { page } = await openCoach({ commands });
    await untilInvoked(page, 'list_exact_moment_coach_turns');
    await page.clock.runFor(10);
    assert.deepEqual(await launchers(page), [null, null, null], name);
  }
});

test('"Use current 0:12": the anchor stays until the player takes the new playhead and its unit', async () => {
  const long = { durationMs: 20000, postRollMs: 1000, segments: [segment('red', 0, 10000, 0), segment('blue', 10000, 10000, 0)] };
  const { page } = await openCoach({ recording: long, tactical: pullPayload() });
  await until(page, () => document.getElementById('tactical-freshness').textContent !== 'Loading');
  await until(page, () => !document.getElementById('exact-coach-launch').hidden);
  await page.locator('#exact-coach-launch').click();
  await until(page, () => document.getElementById('exact-coach-sheet').open);
  assert.deepEqual([(await sheet(page)).anchor, (await sheet(page)).actor], ['0:03', 'Actor \u00b7 Anduin']);
  assert.equal(await page.locator('#exact-coach-retarget').isHidden(), true, 'the playhead is on the anchor');

  await page.locator('#player-scrubber').evaluate((scrubber) => {
    scrubber.value = '12000';
    scrubber.dispatchEvent(new Event('input'));
  });
  await until(page, () => !document.getElementById('exact-coach-retarget').hidden);
  assert.equal(await page.locator('#exact-coach-retarget').textContent(), 'Use current 0:12');
  assert.equal((await sheet(page)).anchor, '0:03', 'the offer changes nothing by itself');
  await page.locator('#exact-coach-retarget').click();
  assert.deepEqual([(await sheet(page)).anchor, (await sheet(page)).actor], ['0:12', 'Actor \u00b7 Anduin']);
  assert.equal(await page.locator('#exact-coach-retarget').isHidden(), true);
  assert.equal(await page.locator('#exact-coach-submit').textContent(), 'Ask Coach at 0:12');
});

test('the sheet\'s layout: a drawer on a wide window, a bottom sheet above the dock on a narrow one', async () => {
  const { page } = await openCoach({ contextOptions: { viewport: { width: 902, height: 632 } } });
  await until(page, () => !document.getElementById('exact-coach-launch').hidden);
  await page.locator('#exact-coach-launch').click();
  await until(page, () => document.getElementById('exact-coach-sheet').open);
  const layout = () => page.locator('#exact-coach-sheet').evaluate((d) => [d.dataset.layout, d.style.width, d.style.bottom, d.style.maxHeight]);
  assert.deepEqual(await layout(), ['sheet', '886px', '12px', '328px']);
  await page.setViewportSize({ width: 1282, height: 852 });
  await until(page, () => document.getElementById('exact-coach-sheet').dataset.layout === 'drawer');
  assert.deepEqual(await layout(), ['drawer', '420px', '18px', '762px']);
});

test('questions, answers and native refusals are shown as text, never as markup', async () => {
  const markup = '<img src=x onerror="window.__injected = true">';
  const hostile = answer({
    headline: markup,
    whatHappened: [{ text: `<b>${markup}</b>`, citationIds: ['event:7'] }],
    evidence: [{ citationId: 'event:7', eventOrdinal: 7, fightTimeMs: 3000, label: markup }],
    nextPull: markup,
  });
  const { page } = await openCoach({
    commands: { prepare_exact_moment_coach: preparation(), submit_exact_moment_coach: turnView('completed', { question: markup, answer: hostile }) },
  });
  await ask(page, markup);
  await untilStatus(page, 'Exact answer ready');
  assert.deepEqual(await page.evaluate(() => [
    document.querySelector('#exact-coach-answer .answer-headline').textContent,
    document.querySelector('#exact-coach-answer .answer-statement').textContent,
    document.querySelector('#exact-coach-answer .evidence-chip').textContent,
    document.querySelector('#exact-coach-answer .answer-next').textContent,
    document.querySelectorAll('#exact-coach-sheet img, #exact-coach-sheet b').length,
    window.__injected === true,
  ]), [markup, `<b>${markup}</b>`, `0:03 \u00b7 ${markup}`, markup, 0, false]);

  const { page: refused } = await openCoach({ failing: { prepare_exact_moment_coach: { code: 'LOCAL_VALIDATION', message: `${markup}\u0000refused`, retryable: false } } });
  await ask(refused);
  await untilStatus(refused, 'Exact turn unavailable');
  assert.equal((await sheet(refused)).error, `${markup} refused`, 'control characters cleaned, the rest kept as text');
  assert.deepEqual(await refused.evaluate(() => [document.querySelectorAll('#exact-coach-sheet img').length, window.__injected === true]), [0, false]);
});
