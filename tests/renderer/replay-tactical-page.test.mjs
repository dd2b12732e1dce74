// The replay page's tactical map, units and combat stream in Debian's
// chromium: the tactical data scripted in the fake page interface, map
// artwork drawn by the tests and routed from the image hosts, the fixture
// videos on the media origin. Loading and unavailable states, artwork
// checks, a drawn frame read back pixel by pixel, picking, floors and
// follow, the camera, the layouts and their stored preferences, the roster,
// the direction filter and the stream's pager.
import { test } from 'node:test';
import assert from 'node:assert/strict';

import { pageHarness, until, assertNoErrors } from './support/page-harness.mjs';
import { installMedia, replayOptions, summary, record } from './support/replay-fixtures.mjs';
import { artworkRoute, ARTWORK_RGB } from './support/map-artwork.mjs';
import { pullPayload, ready, unavailable, floorImages, mapInfo, entity, track, LOWER, UPPER } from './support/tactical-fixtures.mjs';

const { open, media, origin } = pageHarness();

const HYDRATE = 'hydrate_recording_tactical_replay';
const VISIBLE_KEY = 'brindlex.replay.tactical-visible';
const VIEW_KEY = 'brindlex.replay.tactical-view';
const DIRECTION_KEY = 'brindlex.replay.event-direction';

// Opens rec-1 at `fightTimeMs` with the tactical answer `answer`.
async function openTactical({
  answer = ready(pullPayload()),
  fightTimeMs = 3000,
  events,
  coachingReview,
  images = floorImages(),
  stored = {},
  reducedMotion = 'no-preference',
  viewport = { width: 1280, height: 900 },
  requested = [],
  ...more
} = {}) {
  installMedia(media());
  const recording = record('rec-1', events ? { events } : {});
  if (coachingReview) recording.coachingReview = coachingReview;
  const opened = await open('replay.html', {
    ...replayOptions({
      entries: [summary('rec-1')],
      records: { 'rec-1': recording },
      commands: { take_pending_replay_open_target: { recordingId: 'rec-1', fightTimeMs }, [HYDRATE]: answer },
      ...more,
    }),
    routes: [['https://img.brindlex.example/**', artworkRoute(images, requested)]],
    contextOptions: {
      reducedMotion,
      viewport,
      storageState: { cookies: [], origins: [{ origin: origin(), localStorage: Object.entries(stored).map(([name, value]) => ({ name, value })) }] },
    },
  });
  await until(opened.page, () => !document.getElementById('player').hidden);
  return opened;
}

const chip = (page) => page.evaluate(() => {
  const element = document.getElementById('tactical-freshness');
  return element.hidden ? null : element.textContent;
});
const untilChip = (page, text) => until(page, (t) => {
  const element = document.getElementById('tactical-freshness');
  return !element.hidden && element.textContent === t;
}, text);
const untilText = (page, id, text) => until(page, ([i, t]) => document.getElementById(i).textContent === t, [id, text]);
const texts = (page, ids) => page.evaluate((list) => Object.fromEntries(list.map((id) => [id, document.getElementById(id).textContent])), ids);
const stored = (page, key) => page.evaluate((k) => localStorage.getItem(k), key);
const selectedInRoster = (page) => page.evaluate(() => Array.from(document.querySelectorAll('#tactical-units [aria-selected="true"]'), (o) => o.textContent));
const quickChoices = (page) => page.evaluate(() => Array.from(document.querySelectorAll('#tactical-quick-units .quick-unit'),
  (b) => [b.querySelector('.quick-role').textContent, b.querySelector('.quick-name').textContent, b.getAttribute('aria-pressed')]));
const streamRows = (page) => page.evaluate(() => Array.from(document.querySelectorAll('#combat-stream .stream-row'),
  (b) => [b.querySelector('.stream-time').textContent, b.querySelector('.stream-tag').textContent, b.querySelector('.stream-action').textContent, b.querySelector('.stream-counterpart').textContent]));
const playerClock = (page) => page.locator('#player-time').textContent();

// The canvas position (device pixels) of artwork pixel (ax, ay) in the
// full-floor view, and the RGBA there.
async function pixelsAt(page, artworkPoints) {
  return page.evaluate((points) => {
    const canvas = document.getElementById('tactical-canvas');
    const ctx = canvas.getContext('2d');
    const scale = Math.min(canvas.width / 200, canvas.height / 150);
    const ox = (canvas.width - 200 * scale) / 2;
    const oy = (canvas.height - 150 * scale) / 2;
    return points.map(([ax, ay, dx = 0, dy = 0]) => {
      const x = Math.floor(ox + ax * scale + dx);
      const y = Math.floor(oy + ay * scale + dy);
      return Array.from(ctx.getImageData(x, y, 1, 1).data);
    });
  }, artworkPoints);
}

// Clicks the canvas at world point (x, y) of the full-floor view.
async function clickWorld(page, x, y) {
  const point = await page.evaluate(([wx, wy]) => {
    const canvas = document.getElementById('tactical-canvas');
    const ratio = canvas.width / canvas.clientWidth;
    const scale = Math.min(canvas.width / 200, canvas.height / 150);
    const box = canvas.getBoundingClientRect();
    return {
      x: box.left + ((canvas.width - 200 * scale) / 2 + wx * 2 * scale) / ratio,
      y: box.top + ((canvas.height - 150 * scale) / 2 + (100 - wy) * 1.5 * scale) / ratio,
    };
  }, [x, y]);
  await page.mouse.click(point.x, point.y);
}

const near = (actual, expected, tolerance, name) =>
  assert.ok(actual.every((v, i) => Math.abs(v - expected[i]) <= tolerance), `${name}: ${actual} vs ${expected}`);

test('while the data loads the panel says so; a ready answer shows "Cached log" or "Log synced"', async () => {
  for (const fromCache of [true, false]) {
    const { page, bridge } = await openTactical({ deferred: [HYDRATE], stored: { [VIEW_KEY]: 'video' } });
    await until(page, () => window.__BRINDLEX_PENDING__.some((p) => p.name === 'hydrate_recording_tactical_replay'));
    assert.deepEqual(await texts(page, ['tactical-status-title', 'tactical-status-detail', 'tactical-freshness', 'combat-stream']), {
      'tactical-status-title': 'Matching this pull to its map',
      'tactical-status-detail': 'Calibrating the active floor and room.',
      'tactical-freshness': 'Loading',
      'combat-stream': 'Loading combat-log positions and unit identities…',
    });
    assert.equal(await page.locator('#tactical-spinner').evaluate((e) => e.hidden), false);
    assert.deepEqual(await bridge.invoked(page, HYDRATE), [{ recordingId: 'rec-1' }]);
    await bridge.settle(page, HYDRATE, { value: ready(pullPayload(), fromCache) });
    await untilText(page, 'tactical-freshness', fromCache ? 'Cached log' : 'Log synced');
    assert.equal(await page.locator('#tactical-status').isHidden(), true);
    assert.equal(await page.locator('#tactical-freshness').getAttribute('data-tone'), 'live');
    assertNoErrors(page);
  }
});

// The title tells positions that are not there (a 404 among them: nothing
// was recorded) from positions that could not be fetched.
test('an unavailable map says why, reads "Video only", and leaves the video playing', async () => {
  const OPEN_FAILED = 'The tactical data could not be opened. The local video is unaffected.';
  const NO_DATA = 'No trustworthy position data was saved for this pull.';
  const NONE = 'Tactical map unavailable';
  const UNFETCHED = 'Tactical map could not be fetched';
  const reasons = [
    ['This older local replay has no live-session identity, so no trustworthy map can be attached.', NONE],
    ['No position replay was recorded for this pull. Advanced Combat Logging may not have been enabled.', NONE],
    ['Brindlex does not have a trustworthy calibrated encounter map for this pull yet.', NONE],
    ['The position replay did not match this exact video, so Brindlex refused to overlay it.', NONE],
    ['The tactical replay could not refresh right now. The local video still works. (timeout)', UNFETCHED],
  ];
  const duplicate = pullPayload();
  duplicate.entities[1].guid = 'Player-1';
  const cases = [
    ...reasons.map(([reason, title]) => [reason, { answer: unavailable(reason) }, title, reason]),
    ['failed call', { failing: { [HYDRATE]: 'tactical replay lookup failed: offline' } }, UNFETCHED, OPEN_FAILED],
    ['not yet built', { failing: { [HYDRATE]: 'Command hydrate_recording_tactical_replay is not available in this build yet' } }, UNFETCHED, OPEN_FAILED],
    ['ready without data', { answer: { state: 'ready', data: null, reason: null, fromCache: false } }, NONE, NO_DATA],
    ['units not a list', { answer: ready(pullPayload({ entities: 'none' })) }, NONE, NO_DATA],
    ['two units with one GUID', { answer: ready(duplicate) }, NONE, NO_DATA],
    ['no answer at all', { answer: null }, NONE, NO_DATA],
  ];
  for (const [name, options, title, detail] of cases) {
    const { page } = await openTactical(options);
    await untilText(page, 'tactical-freshness', 'Video only');
    assert.deepEqual(await texts(page, ['tactical-status-title', 'tactical-status-detail', 'combat-stream', 'tactical-units']), {
      'tactical-status-title': title,
      'tactical-status-detail': detail,
      'combat-stream': 'The local video and coaching checkpoints are still fully usable.',
      'tactical-units': '',
    }, name);
    assert.deepEqual(await page.evaluate(() => ['camera-action', 'camera-overview', 'camera-zoom-in', 'camera-zoom-out'].map((id) => document.getElementById(id).disabled)),
      [true, true, true, true], name);
    await page.locator('#play-toggle').click();
    await until(page, () => !document.getElementById('video').paused);
    assert.equal(await page.locator('#replay-error').isHidden(), true, name);
    assertNoErrors(page);
  }
});

test('artwork is checked against its calibration per floor; other floors are unaffected', async () => {
  const WRONG = 'Map artwork dimensions did not match its calibration.';
  const cases = [
    ['another size', { images: floorImages([100, 75]) }, WRONG],
    ['not found', { images: {} }, 'Map artwork could not be loaded. The video is unaffected.'],
    ['not calibrated', { answer: ready(pullPayload({ mapInfo: mapInfo(LOWER, { isCalibrated: false }) })) }, 'No calibrated artwork exists for this floor.'],
    ['no address', { answer: ready(pullPayload({ mapInfo: mapInfo(LOWER, { mapImageUrl: '' }) })) }, 'No calibrated artwork exists for this floor.'],
  ];
  for (const [name, options, error] of cases) {
    const requested = [];
    const { page } = await openTactical({ reducedMotion: 'reduce', requested, ...options });
    await untilChip(page, 'Map unavailable');
    assert.equal(await page.locator('#tactical-freshness').getAttribute('title'), error, name);
    // The artwork's place is filled and no unit is drawn on it.
    const [sikran, corner] = await pixelsAt(page, [[100, 30], [20, 130]]);
    assert.deepEqual(sikran, [0x11, 0x18, 0x27, 255], name);
    assert.deepEqual(corner, [0x11, 0x18, 0x27, 255], name);
    assertNoErrors(page, [/Failed to load resource/]);
  }

  // A wrongly sized lower floor does not keep the upper one from drawing.
  const upstairs = pullPayload();
  upstairs.entities[0].positions = track(25, 50, () => ({ m: UPPER }));
  const images = { ...floorImages(), [`/maps/${LOWER}.png`]: floorImages([10, 10])[`/maps/${LOWER}.png`] };
  const { page } = await openTactical({ answer: ready(upstairs), images, reducedMotion: 'reduce' });
  await untilChip(page, 'Synced to video');
  near((await pixelsAt(page, [[180, 140]]))[0], [120, 60, 30, 199], 2, 'the upper floor is drawn');
});

test('a drawn frame: artwork, units, health, a raid marker and a fresh death at known pixels', async () => {
  const payload = pullPayload({
    deaths: [{ guid: 'Creature-2', t: 2500, x: 50, y: 20 }, { guid: 'Creature-2', t: -3000, x: 10, y: 10 }],
    worldMarkers: [{ marker: 1, x: 10, y: 90, startT: 0, endT: 7000 }, { marker: 5, x: 90, y: 90, startT: 4000, endT: 7000 }],
  });
  // Anduin walked from x 10 to 25 during the last 5 s: a trail behind him.
  payload.entities[0].positions = track(25, 50, (t) => ({ x: Math.min(25, 10 + (15 * (t + 2000)) / 5000) }));
  const { page } = await openTactical({ answer: ready(payload), reducedMotion: 'reduce' });
  await untilChip(page, 'Synced to video');
  const [artwork, letterbox, jaina, sikran, health, marker, later, death, oldDeath, trail, anduin] = await pixelsAt(page, [
    [180, 140], [-20, 75], [150, 75], [100, 30], [150, 75, -2, 10], [20, 15, -4, 3], [180, 15], [100, 120], [20, 135], [30, 75], [50, 75],
  ]);
  near(artwork, [...ARTWORK_RGB, 199], 2, 'artwork at 0.78');
  assert.equal(letterbox[3], 0, 'nothing outside the artwork');
  assert.deepEqual(jaina, [0x08, 0x10, 0x1b, 255], 'a player body');
  assert.deepEqual(sikran, [0x08, 0x10, 0x1b, 255], 'an enemy body');
  near(health, [0x4a, 0xde, 0x80, 255], 2, 'health above 0.35');
  near(marker, [0x60, 0xa5, 0xfa, 255], 2, 'marker 1');
  near(later, [...ARTWORK_RGB, 199], 2, 'a marker not yet placed');
  assert.ok(death.slice(0, 3).every((v) => v > 220), `a death 0.5 s ago: ${death}`);
  near(oldDeath, [...ARTWORK_RGB, 199], 2, 'an old death is not marked');
  assert.ok(trail[0] > 120 && trail[3] > 220, `the selected unit's trail: ${trail}`);
  assert.deepEqual(anduin, [0x08, 0x10, 0x1b, 255], 'the selected body');
  assert.equal(await chip(page), 'Synced to video');
  assertNoErrors(page);
});

test('picking a unit on the map selects it in the roster and the quick choices', async () => {
  const { page } = await openTactical({ reducedMotion: 'reduce' });
  await untilChip(page, 'Synced to video');
  assert.deepEqual(await selectedInRoster(page), ['Anduin']);
  assert.deepEqual(await quickChoices(page), [['Player', 'Anduin', 'true'], ['Boss', 'Sikran', 'false']]);
  await clickWorld(page, 75, 50);
  assert.deepEqual(await selectedInRoster(page), ['Jaina']);
  assert.deepEqual(await quickChoices(page), [['Player', 'Anduin', 'false'], ['Boss', 'Sikran', 'false'], ['Selected', 'Jaina', 'true']]);
  assert.equal(await page.locator('#tactical-follow').textContent(), 'Following Jaina');
  await clickWorld(page, 50, 50);
  assert.deepEqual(await selectedInRoster(page), ['Jaina'], 'a click on empty ground changes nothing');
  await clickWorld(page, 51, 79);
  assert.deepEqual(await selectedInRoster(page), ['Sikran']);
  assert.deepEqual((await quickChoices(page)).map(([role]) => role), ['Player', 'Boss']);
  assertNoErrors(page);
});

test('floors: buttons by map name, following the selected unit, choosing a floor by hand', async () => {
  const payload = pullPayload();
  payload.entities[0].positions = track(25, 50, (t) => (t >= 4000 ? { m: UPPER } : {}));
  const { page } = await openTactical({ answer: ready(payload), fightTimeMs: 5000, reducedMotion: 'reduce' });
  await untilChip(page, 'Synced to video');
  const floors = () => page.evaluate(() => Array.from(document.querySelectorAll('#tactical-floors button'), (b) => [b.textContent, b.getAttribute('aria-pressed')]));
  const ground = async () => (await pixelsAt(page, [[180, 140]]))[0].slice(0, 3);
  assert.deepEqual(await floors(), [['Lower Hall', 'false'], ['Upper Hall', 'true']]);
  near(await ground(), [120, 60, 30], 2, 'following Anduin upstairs');
  assert.deepEqual(await texts(page, ['tactical-follow']), { 'tactical-follow': 'Following Anduin' });
  assert.equal(await page.locator('#tactical-follow').getAttribute('title'), 'Follow Anduin across rooms and floors');

  await page.locator('#tactical-floors button', { hasText: 'Lower Hall' }).click();
  assert.deepEqual(await floors(), [['Lower Hall', 'true'], ['Upper Hall', 'false']]);
  assert.deepEqual([await page.locator('#tactical-follow').textContent(), await page.locator('#tactical-follow').getAttribute('aria-pressed')], ['Follow Anduin', 'false']);
  near(await ground(), ARTWORK_RGB, 2, 'the lower floor by hand');
  assert.equal(await chip(page), null, 'the selected unit is not on this floor');

  await page.locator('#tactical-follow').click();
  assert.deepEqual(await floors(), [['Lower Hall', 'false'], ['Upper Hall', 'true']]);
  assert.equal(await page.locator('#tactical-follow').textContent(), 'Following Anduin');

  // One floor: its map name, or "Encounter floor" without one.
  for (const [mapName, label] of [['Palace - Lower Hall', 'Palace - Lower Hall'], [null, 'Encounter floor']]) {
    const single = ready(pullPayload({ mapInfo: mapInfo(LOWER, { mapName }), floorMaps: null }));
    const opened = await openTactical({ answer: single, reducedMotion: 'reduce' });
    await untilChip(opened.page, 'Synced to video');
    assert.deepEqual(await opened.page.evaluate(() => Array.from(document.querySelectorAll('#tactical-floors button'), (b) => b.textContent)), [label]);
  }
  assertNoErrors(page);
});

// Anduin with Sikran close by: the action camera frames them.
function closeQuarters() {
  return pullPayload({
    entities: [
      entity('Player-1', 'Anduin-Stormrage', track(40, 50)),
      entity('Creature-1', 'Sikran', track(45, 52), { isPlayer: false }),
      entity('Creature-2', 'Swarm-Guard', track(90, 10).slice(0, 5), { isPlayer: false }),
    ],
  });
}

test('the camera: Action at start, zoom steps and limits, Overview, and no action frame', async () => {
  const { page } = await openTactical({ answer: ready(closeQuarters()) });
  await untilChip(page, 'Synced to video');
  const camera = () => page.evaluate(() => ({
    action: document.getElementById('camera-action').getAttribute('aria-pressed'),
    zoom: document.getElementById('camera-zoom').textContent,
    hint: document.getElementById('camera-zoom').title,
    out: document.getElementById('camera-zoom-out').disabled,
    in: document.getElementById('camera-zoom-in').disabled,
  }));
  assert.deepEqual(await camera(), { action: 'true', zoom: '6.5\u00d7', hint: 'Adaptive action camera at 6.5 times the full-floor scale', out: false, in: false });
  await page.locator('#camera-zoom-in').click();
  assert.equal((await camera()).zoom, '7.8\u00d7');
  await page.locator('#camera-zoom-in').click();
  assert.deepEqual(await camera(), { action: 'true', zoom: '8.0\u00d7', hint: 'Adaptive action camera at 8.0 times the full-floor scale', out: false, in: true });
  await page.locator('#camera-zoom-out').click();
  assert.equal((await camera()).zoom, '7.8\u00d7');

  await page.locator('#camera-overview').click();
  assert.deepEqual(await camera(), { action: 'false', zoom: '1.0\u00d7', hint: 'Full-floor Overview', out: true, in: true });
  await page.locator('#camera-action').click();
  assert.equal((await camera()).zoom, '6.5\u00d7', 'Overview set the bias back to 1');

  // The trash add has no sample now: the whole floor, zoom disabled.
  await page.locator('#tactical-units [role="option"]', { hasText: 'Swarm-Guard' }).click();
  assert.deepEqual(await camera(), {
    action: 'true', zoom: '1.0\u00d7', hint: 'No trustworthy same-floor action frame is available; showing the full floor.', out: true, in: true,
  });
  assertNoErrors(page);
});

test('reduced motion starts the camera in Overview', async () => {
  const { page } = await openTactical({ answer: ready(closeQuarters()), reducedMotion: 'reduce' });
  await untilChip(page, 'Synced to video');
  assert.deepEqual(await page.evaluate(() => [
    document.getElementById('camera-overview').getAttribute('aria-pressed'),
    document.getElementById('camera-zoom').textContent,
  ]), ['true', '1.0\u00d7']);
});

test('layouts: split by default, video and map stored; the toggle hides the tactical surfaces', async () => {
  const { page, bridge } = await openTactical({ reducedMotion: 'reduce' });
  await untilChip(page, 'Synced to video');
  const layout = () => page.evaluate(() => ({
    view: document.getElementById('replay-surfaces').dataset.view,
    checked: Array.from(document.querySelectorAll('[data-surface-view][aria-checked="true"]'), (b) => b.textContent),
    panel: !document.getElementById('tactical-panel').hidden && getComputedStyle(document.getElementById('tactical-panel')).display !== 'none',
    events: getComputedStyle(document.getElementById('tactical-events')).display !== 'none',
    switcher: getComputedStyle(document.getElementById('surface-layout')).display !== 'none',
  }));
  assert.deepEqual(await layout(), { view: 'split', checked: ['Side by side'], panel: true, events: true, switcher: true });
  assert.equal(await page.locator('[data-surface-view="map"]').getAttribute('title'), 'Show a large encounter map; video remains available from the review dock');

  await page.locator('[data-surface-view="map"]').click();
  assert.deepEqual(await layout(), { view: 'map', checked: ['Map'], panel: true, events: true, switcher: true });
  assert.equal(await stored(page, VIEW_KEY), 'map');
  assert.equal(await page.locator('#tactical-playback').isVisible(), true, 'the map has its own playback bar');
  assert.equal(await page.locator('#review-dock').isHidden(), false, 'the video is reachable from the dock');
  await page.locator('#dock-show').click();
  assert.equal(await page.locator('#video').isVisible(), true);
  await page.locator('#dock-minimize').click();

  await page.locator('[data-surface-view="video"]').click();
  assert.deepEqual(await layout(), { view: 'video', checked: ['Video'], panel: false, events: true, switcher: true });
  assert.equal(await stored(page, VIEW_KEY), 'video');

  // The stream follows the playhead while the map is hidden.
  await page.locator('#tactical-visibility-toggle').click();
  assert.deepEqual(await layout(), { view: 'video', checked: ['Video'], panel: false, events: false, switcher: false });
  assert.deepEqual([await page.locator('#tactical-visibility-toggle').textContent(), await page.locator('#tactical-visibility-toggle').getAttribute('aria-pressed'),
    await page.locator('#tactical-visibility-toggle').getAttribute('title')], ['Show tactical', 'false', 'Show the map, roster, and player and boss events']);
  assert.equal(await stored(page, VISIBLE_KEY), 'false');
  assert.equal(await stored(page, VIEW_KEY), 'video', 'hiding keeps the last visible view');

  await page.locator('[data-surface-view="split"]').evaluate((b) => b.click());
  assert.equal((await layout()).view, 'video', 'no map while hidden');
  await page.locator('#tactical-visibility-toggle').click();
  assert.deepEqual(await layout(), { view: 'video', checked: ['Video'], panel: false, events: true, switcher: true });
  assert.equal(await stored(page, VISIBLE_KEY), 'true');
  assert.equal((await bridge.invoked(page, HYDRATE)).length, 1);
  assertNoErrors(page);
});

test('stored layout preferences at start, and split shown as video at 920 px and below', async () => {
  const cases = [
    [{ [VIEW_KEY]: 'map' }, 'map', 'Hide tactical'],
    [{ [VIEW_KEY]: 'sideways' }, 'split', 'Hide tactical'],
    [{ [VIEW_KEY]: 'map', [VISIBLE_KEY]: 'false' }, 'video', 'Show tactical'],
    [{ [VISIBLE_KEY]: 'no' }, 'split', 'Hide tactical'],
  ];
  for (const [preferences, view, toggle] of cases) {
    const { page } = await openTactical({ stored: preferences });
    assert.deepEqual(await page.evaluate(() => [document.getElementById('replay-surfaces').dataset.view, document.getElementById('tactical-visibility-toggle').textContent]),
      [view, toggle], JSON.stringify(preferences));
  }

  const { page } = await openTactical({ viewport: { width: 900, height: 800 } });
  const view = () => page.evaluate(() => [document.getElementById('replay-surfaces').dataset.view, document.querySelector('[data-surface-view][aria-checked="true"]').textContent, document.getElementById('tactical-panel').hidden]);
  assert.deepEqual(await view(), ['video', 'Video', true]);
  await page.setViewportSize({ width: 1200, height: 800 });
  await until(page, () => document.getElementById('replay-surfaces').dataset.view === 'split');
  assert.deepEqual(await view(), ['split', 'Side by side', false]);
  await page.setViewportSize({ width: 920, height: 800 });
  await until(page, () => document.getElementById('replay-surfaces').dataset.view === 'video');
  assert.equal(await stored(page, VIEW_KEY), null, 'the window width stores nothing');
  await page.locator('[data-surface-view="map"]').click();
  assert.deepEqual(await view(), ['map', 'Map', false], 'the map layout works when compact');
});

// Logged events of the pull: a burst of distinct hits on Anduin at 5 s,
// casts before it, and Jaina's cast.
function streamEvents(burst = 12) {
  const hits = Array.from({ length: burst }, (_, i) => ({
    fightTimeMs: 5000, eventType: 'SPELL_DAMAGE', source: 'Sikran', sourceGuid: 'Creature-1', sourceIsPlayer: false,
    target: 'Anduin-Stormrage', targetGuid: 'Player-1', targetIsPlayer: true, spell: `Phase Blade ${i + 1}`, amount: 12345,
  }));
  const cast = (fightTimeMs, guid, name, spell) => ({
    fightTimeMs, eventType: 'SPELL_CAST_SUCCESS', source: name, sourceGuid: guid, sourceIsPlayer: true, target: 'Sikran', targetGuid: 'Creature-1', spell,
  });
  return [
    cast(1000, 'Player-1', 'Anduin-Stormrage', 'Smite'),
    cast(2000, 'Player-1', 'Anduin-Stormrage', 'Penance'),
    cast(2500, 'Player-2', 'Jaina-Proudmoore', 'Frostbolt'),
    ...hits,
    { fightTimeMs: 6000, eventType: 'ENCOUNTER_END', target: 'Sikran' },
  ];
}

test('a burst of 12 rows pages by 7 at its timestamp', async () => {
  const { page } = await openTactical({ events: streamEvents(), fightTimeMs: 5000 });
  await untilText(page, 'event-page-status', '1-7 of 12 at 0:05');
  const rows = await streamRows(page);
  assert.equal(rows.length, 7);
  assert.deepEqual(rows[0], ['NOW', 'IN', 'Phase Blade 1 \u00b7 12.3K', 'Sikran']);
  assert.deepEqual(await page.evaluate(() => [document.getElementById('event-page-previous').disabled, document.getElementById('event-page-next').disabled]), [true, false]);
  await page.locator('#event-page-next').click();
  assert.equal(await page.locator('#event-page-status').textContent(), '8-12 of 12 at 0:05');
  assert.deepEqual((await streamRows(page)).map((row) => row[2]), [8, 9, 10, 11, 12].map((n) => `Phase Blade ${n} \u00b7 12.3K`));
  assert.deepEqual(await page.evaluate(() => [document.getElementById('event-page-previous').disabled, document.getElementById('event-page-next').disabled]), [false, true]);
  await page.locator('#event-page-previous').click();
  assert.equal(await page.locator('#event-page-status').textContent(), '1-7 of 12 at 0:05');

  // A row seeks there, paused.
  await page.locator('#combat-stream .stream-row').first().click();
  assert.equal(await playerClock(page), '0:05 / 0:07');
  assert.equal(await page.evaluate(() => document.getElementById('video').paused), true);
  assertNoErrors(page);
});

test('the direction filter: counts, rows of one direction, stored and restored', async () => {
  const { page } = await openTactical({ events: streamEvents(3), fightTimeMs: 2000 });
  const filter = () => page.evaluate(() => Array.from(document.querySelectorAll('#event-direction [data-direction]'), (b) => [b.textContent, b.getAttribute('aria-checked')]));
  await until(page, () => document.querySelector('#event-direction [data-direction="all"]').textContent === 'All 5');
  assert.deepEqual(await filter(), [['All 5', 'true'], ['Incoming 3', 'false'], ['Outgoing 2', 'false']]);
  assert.deepEqual(await streamRows(page), [
    ['\u22120:01', 'OUT', 'Smite cast', 'Sikran'],
    ['NOW', 'OUT', 'Penance cast', 'Sikran'],
    ...[1, 2, 3].map((n) => ['+0:03', 'IN', `Phase Blade ${n} \u00b7 12.3K`, 'Sikran']),
  ]);
  assert.equal(await page.locator('#event-pager').isHidden(), true);
  await page.locator('#event-direction [data-direction="incoming"]').click();
  assert.deepEqual(await filter(), [['All 5', 'false'], ['Incoming 3', 'true'], ['Outgoing 2', 'false']]);
  assert.equal(await stored(page, DIRECTION_KEY), 'incoming');
  assert.ok((await streamRows(page)).every(([, tag]) => tag === 'IN'));
  await page.locator('#event-direction [data-direction="incoming"]').press('ArrowRight');
  assert.equal(await stored(page, DIRECTION_KEY), 'outgoing');
  assert.equal(await playerClock(page), '0:02 / 0:07', 'arrows in the filter do not seek');

  // Jaina has no incoming events; the stored direction holds across runs.
  const again = await openTactical({ events: streamEvents(), fightTimeMs: 2000, stored: { [DIRECTION_KEY]: 'incoming' }, coachingReview: { playerName: 'Jaina' } });
  await untilText(again.page, 'combat-stream', 'No incoming events are available for Jaina.');
  assert.deepEqual(await quickChoices(again.page), [['You', 'Jaina', 'true'], ['Boss', 'Sikran', 'false']]);
  assertNoErrors(page);
});

test('identical simultaneous rows fold into one; the stream after its end shows the last 7', async () => {
  const hit = { fightTimeMs: 3000, eventType: 'SPELL_DAMAGE', source: 'Sikran', sourceGuid: 'Creature-1', targetGuid: 'Player-1', target: 'Anduin-Stormrage', spell: 'Shatter', amount: 900 };
  const early = Array.from({ length: 20 }, (_, i) => ({ ...hit, fightTimeMs: -25000 + i * 1000, spell: `Tick ${i + 1}`, amount: 0 }));
  const { page } = await openTactical({ events: [...early, hit, { ...hit }, { ...hit, amount: 901 }], fightTimeMs: 3000 });
  await until(page, () => document.querySelectorAll('#combat-stream .stream-row').length === 7);
  const rows = await streamRows(page);
  assert.deepEqual(rows.slice(-2), [['NOW', 'IN', 'Shatter \u00b7 900 \u00d72', 'Sikran \u00b7 identical rows grouped'], ['NOW', 'IN', 'Shatter \u00b7 901', 'Sikran']]);
  const folded = page.locator('#combat-stream .stream-row').nth(5);
  assert.equal(await folded.getAttribute('aria-label'), 'Jump to incoming Shatter \u00b7 900 at 0:03, 2 identical simultaneous log rows');
  assert.equal(await folded.getAttribute('title'), '2 truly identical log rows share this timestamp');
  assert.equal(await page.locator('#event-pager').isHidden(), true);

  const late = await openTactical({ events: early, fightTimeMs: 3000 });
  await until(late.page, () => document.querySelectorAll('#combat-stream .stream-row').length === 7);
  assert.deepEqual((await streamRows(late.page)).map((row) => row[2]), [14, 15, 16, 17, 18, 19, 20].map((n) => `Tick ${n}`));
  assertNoErrors(page);
});

test('an unsorted stream is refused with a sentence and no pager', async () => {
  const events = streamEvents();
  [events[0], events[1]] = [events[1], events[0]];
  const { page } = await openTactical({ events, fightTimeMs: 5000 });
  await untilText(page, 'combat-stream', 'This event stream is not safely ordered, so Brindlex will not show misleading rows.');
  assert.equal(await page.locator('#event-pager').isHidden(), true);
  assertNoErrors(page);
});

test('the roster: search, arrow keys that select, and the casts lane following the selection', async () => {
  const { page } = await openTactical({ events: streamEvents(), fightTimeMs: 3000, reducedMotion: 'reduce' });
  await untilChip(page, 'Synced to video');
  const options = () => page.evaluate(() => Array.from(document.querySelectorAll('#tactical-units [role="option"]'), (o) => [o.textContent, o.hidden, o.tabIndex]));
  assert.equal(await page.locator('#tactical-roster').evaluate((d) => d.open), true, 'four units: open');
  assert.deepEqual(await options(), [['Anduin', false, 0], ['Jaina', false, -1], ['Sikran', false, -1], ['Swarm-Guard', false, -1]]);
  assert.equal(await page.locator('#tactical-roster-count').textContent(), '4 tracked');
  const castsLabel = () => page.locator('.timeline-lane-label.lane-casts').getAttribute('title');
  assert.equal(await castsLabel(), '2 logged casts by Anduin');

  await page.locator('#tactical-roster-search').fill('  JA ');
  assert.deepEqual(await options(), [['Anduin', true, -1], ['Jaina', false, 0], ['Sikran', true, -1], ['Swarm-Guard', true, -1]]);
  assert.equal(await page.locator('#tactical-roster-count').textContent(), '1 of 4');
  await page.locator('#tactical-roster-search').fill('s');
  await page.locator('#tactical-units [role="option"]', { hasText: 'Sikran' }).focus();
  await page.keyboard.press('ArrowDown');
  assert.deepEqual(await selectedInRoster(page), ['Swarm-Guard']);
  await page.keyboard.press('ArrowRight');
  assert.deepEqual(await selectedInRoster(page), ['Sikran'], 'wrapping among the visible');
  await page.locator('#tactical-roster-search').fill('');
  await page.locator('#tactical-units [aria-selected="true"]').focus();
  await page.keyboard.press('Home');
  assert.deepEqual(await selectedInRoster(page), ['Anduin']);
  await page.keyboard.press('ArrowUp');
  assert.deepEqual(await selectedInRoster(page), ['Swarm-Guard']);
  await page.keyboard.press('ArrowLeft');
  await page.keyboard.press('ArrowLeft');
  assert.deepEqual(await selectedInRoster(page), ['Jaina']);
  assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Jaina');
  assert.equal(await playerClock(page), '0:03 / 0:07', 'the roster keys do not seek');
  assert.equal(await castsLabel(), '1 logged casts by Jaina');
  assert.match(await page.locator('#timeline').getAttribute('aria-label'), / Casts follow Jaina\.$/);
  await page.keyboard.press('End');
  assert.equal(await page.locator('.timeline-lane-label.lane-casts').count(), 0, 'the trash add cast nothing');
  assertNoErrors(page);
});

test('unit names from the payload are text, never markup', async () => {
  const name = '<img src=x onerror="window.__injected=1">';
  const payload = pullPayload();
  payload.entities[0] = entity('Player-1', `${name}-Realm`, track(25, 50));
  const { page } = await openTactical({ answer: ready(payload), reducedMotion: 'reduce' });
  await untilChip(page, 'Synced to video');
  assert.equal(await page.locator('#tactical-units [aria-selected="true"]').textContent(), '<img src=x onerror="window.__injected=1">');
  assert.equal(await page.locator('#tactical-events img, #tactical-panel img').count(), 0);
  assert.equal(await page.evaluate(() => window.__injected), undefined);
  assert.equal(await page.locator('#tactical-follow').textContent(), `Following ${name}`);
  assertNoErrors(page);
});

test('bad samples, unknown floors and malformed events leave units or rows out; nothing throws', async () => {
  const payload = pullPayload();
  payload.entities[0].positions = track(25, 50, (t) => (t >= 2000 ? { m: 9999 } : {}));
  payload.entities[1].positions = track(75, 50).reverse();
  payload.entities[2].positions = track(50, 80, (t) => (t === 1000 ? { x: null } : {}));
  payload.entities.push(entity('Player-3', 'Velen-Argus', track(60, 20)));
  const events = [
    null,
    'SPELL_DAMAGE',
    { fightTimeMs: 3000, eventType: 'SPELL_AURA_APPLIED', targetGuid: 'Player-1' },
    { fightTimeMs: 4000, eventType: 'SPELL_CAST_SUCCESS', sourceGuid: 'Player-1', amount: 'lots' },
  ];
  const { page } = await openTactical({ answer: ready(payload), events, reducedMotion: 'reduce' });
  await untilChip(page, 'Map unavailable');
  assert.equal(await page.locator('#tactical-freshness').getAttribute('title'), 'No calibrated artwork exists for this floor.');
  assert.deepEqual(await page.evaluate(() => Array.from(document.querySelectorAll('#tactical-floors button'), (b) => [b.textContent, b.getAttribute('aria-pressed')])),
    [['Lower Hall', 'false'], ['Floor 9999', 'true']]);
  assert.deepEqual(await streamRows(page), [['NOW', 'IN', 'Aura applied', 'Source not logged'], ['+0:01', 'OUT', 'Spell cast', 'Target not logged']]);

  await page.locator('#tactical-floors button', { hasText: 'Lower Hall' }).click();
  const [jaina, sikran, velen] = await pixelsAt(page, [[150, 75], [100, 30], [120, 120]]);
  near(jaina, [...ARTWORK_RGB, 199], 2, 'unsorted samples: left out');
  near(sikran, [...ARTWORK_RGB, 199], 2, 'a sample without a position: left out');
  assert.deepEqual(velen, [0x08, 0x10, 0x1b, 255], 'the others are drawn');
  await page.locator('#play-toggle').click();
  await until(page, () => !document.getElementById('video').paused);
  assertNoErrors(page);

  const textTime = [{ fightTimeMs: 1000, eventType: 'SPELL_CAST_SUCCESS', sourceGuid: 'Player-1' }, { fightTimeMs: '4000', eventType: 'SPELL_CAST_SUCCESS', sourceGuid: 'Player-1' }];
  const again = await openTactical({ events: textTime });
  await untilText(again.page, 'combat-stream', 'This event stream is not safely ordered, so Brindlex will not show misleading rows.');
  assertNoErrors(again.page);
});
