// LivePeerComparison under node: every rule of the comparison against its
// card, the view it gives, and the block it draws (as text only).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';

import { peerComparisonCard } from './support/peer-comparison-card.mjs';

const require = createRequire(import.meta.url);
const model = require('../../src/renderer/live-peer-comparison.js');

// A card whose comparison holds every rule (pulled apart by the cases below).
const card = peerComparisonCard;

// Each case changes one thing of a valid card and must give no view.
const REFUSED = [
  ['no comparison', (c) => delete c.peerComparison],
  ['a comparison that is a list', (c) => (c.peerComparison = [])],
  ['no local replay', (c) => (c.localReplay = null)],
  ['schema version 2', (c) => (c.peerComparison.schemaVersion = 2)],
  ['schema version as text', (c) => (c.peerComparison.schemaVersion = '1')],
  ['another fight on the card', (c) => (c.fightId = 'fight-8')],
  ['no fight id anywhere', (c) => (c.fightId = c.peerComparison.fightId = c.localReplay.fightId = '')],
  ['another fight in the local replay', (c) => (c.localReplay.fightId = 'fight-8')],
  ['another session id', (c) => (c.peerComparison.sessionId = 'live-43')],
  ['a report other than the session', (c) => (c.reportId = 'report-1')],
  ['an encounter index of -1', (c) => (c.localReplay.encounterIdx = c.peerComparison.encounterIdx = -1)],
  ['another encounter index', (c) => (c.peerComparison.encounterIdx = 4)],
  ['an encounter index as text', (c) => (c.localReplay.encounterIdx = c.peerComparison.encounterIdx = '3')],
  ['another player', (c) => (c.peerComparison.playerName = 'Other')],
  ['no player guid on the comparison', (c) => (c.peerComparison.playerGuid = '')],
  ['another player guid on the card', (c) => (c.playerGuid = 'Player-1-0B')],
  ['spec id 0', (c) => (c.peerComparison.specId = 0)],
  ['encounter id as text', (c) => (c.peerComparison.encounterId = '2922')],
  ['no spec name', (c) => (c.peerComparison.specName = ' ')],
  ['a patch of two parts', (c) => (c.peerComparison.patch = '12.1')],
  ['a patch with letters', (c) => (c.peerComparison.patch = '12.1.0a')],
  ['under a minute active', (c) => (c.peerComparison.playerActiveMs = 59999)],
  ['active longer than the pull', (c) => (c.peerComparison.playerActiveMs = 248000)],
  ['kill flag as text', (c) => (c.peerComparison.pullIsKill = 'false')],
  ['another normalization', (c) => (c.peerComparison.normalization = 'per_minute')],
  ['another cast window', (c) => (c.peerComparison.castWindow = 'combat_only')],
  ['another cohort', (c) => (c.peerComparison.cohort = 'everyone')],
  ['another rank metric', (c) => (c.peerComparison.rankMetric = 'score')],
  ['builds matched', (c) => (c.peerComparison.buildMatched = true)],
  ['a missing claim flag', (c) => delete c.peerComparison.performanceCausationClaimsAllowed],
  ['a claim flag as text', (c) => (c.peerComparison.missedOpportunityClaimsAllowed = 'false')],
  ['99 parses for one boss', (c) => Object.assign(c.peerComparison, { cohortParses: 99, topDecileParses: 9 })],
  ['199 parses pooled', (c) => Object.assign(c.peerComparison, { cohort: 'same_spec_difficulty_patch_kills', cohortParses: 199, topDecileParses: 19 })],
  ['a top decile other than a tenth', (c) => (c.peerComparison.topDecileParses = 16)],
  ['7 top players', (c) => (c.peerComparison.topDecilePlayers = 7)],
  ['more top players than top parses', (c) => (c.peerComparison.topDecilePlayers = 16)],
  ['a start date that does not parse', (c) => (c.peerComparison.windowStartUtc = 'last week')],
  ['the window starting after the update', (c) => (c.peerComparison.windowStartUtc = '2026-02-01T00:00:00Z')],
  ['the window starting at the update', (c) => (c.peerComparison.windowStartUtc = c.peerComparison.benchmarkUpdatedUtc)],
  ['no abilities', (c) => (c.peerComparison.abilities = [])],
  ['four abilities', (c) => c.peerComparison.abilities.push({}, {})],
  ['a duplicated spell id', (c) => (c.peerComparison.abilities[1].spellId = 365350)],
  ['an ability that is not a record', (c) => (c.peerComparison.abilities[1] = 'Evocation')],
  ['no spell name', (c) => (c.peerComparison.abilities[0].spellName = '')],
  ['zero casts', (c) => (c.peerComparison.abilities[0].playerCastEvents = 0)],
  ['p25 above the median', (c) => (c.peerComparison.abilities[0].topP25CastsPerMinute = 4.1)],
  ['the median above p75', (c) => (c.peerComparison.abilities[0].topP75CastsPerMinute = 3.9)],
  ['a rate that is not finite', (c) => (c.peerComparison.abilities[0].topP75CastsPerMinute = Infinity)],
  ['a usage share under a half', (c) => (c.peerComparison.abilities[0].topDecileUsageShare = 0.49)],
  ['a usage share over one', (c) => (c.peerComparison.abilities[0].topDecileUsageShare = 1.01)],
  ['another cast event kind', (c) => (c.peerComparison.abilities[0].castEventKind = 'cast_success')],
  ['a rate off by more than 0.00501', (c) => (c.peerComparison.abilities[0].playerCastsPerMinute = 2.50502)],
];

test('a comparison that breaks any one rule gives no view', () => {
  assert.notEqual(model.view(card()), null, 'the valid card has a view');
  for (const [label, change] of REFUSED) {
    const c = card();
    change(c);
    assert.equal(model.view(c), null, label);
  }
  for (const notACard of [null, undefined, 'card', [], 7]) assert.equal(model.view(notACard), null);
});

test('what still holds: a card without a player guid, a rate within 0.00501, the pooled limits', () => {
  const cases = [
    ['no player guid on the card', (c) => delete c.playerGuid],
    ['a null player guid on the card', (c) => (c.playerGuid = null)],
    ['a rate off by 0.005', (c) => (c.peerComparison.abilities[0].playerCastsPerMinute = 2.505)],
    ['100 parses for one boss', (c) => Object.assign(c.peerComparison, { cohortParses: 100, topDecileParses: 10, topDecilePlayers: 8 })],
    ['200 parses pooled', (c) => Object.assign(c.peerComparison, { cohort: 'same_spec_difficulty_patch_kills', cohortParses: 209, topDecileParses: 20 })],
    ['a usage share of one', (c) => (c.peerComparison.abilities[0].topDecileUsageShare = 1)],
    ['hps', (c) => (c.peerComparison.rankMetric = 'hps')],
  ];
  for (const [label, change] of cases) {
    const c = card();
    change(c);
    assert.notEqual(model.view(c), null, label);
  }
});

test('the view of one boss and of pooled bosses', () => {
  assert.deepEqual(JSON.parse(JSON.stringify(model.view(card()))), {
    heading: 'Alongside top players',
    windowLine: 'Your 4:07 wipe \u00b7 top players\u2019 full kills',
    identityLine: 'Arcane \u00b7 Mythic Queen Ansurek \u00b7 patch 12.1.0',
    unitsLine: 'Raw events per active minute',
    medianLine: 'Top median: top 10% by DPS, among kills using each spell.',
    limitsLine: 'Builds and fight lengths vary. Automatic events can count; rate differences aren\u2019t missed casts.',
    rows: [
      { spellName: 'Arcane Surge', playerRate: '2.5', topMedianRate: '4' },
      { spellName: 'Evocation', playerRate: '0.75', topMedianRate: '1.13' },
    ],
  });

  const pooled = card();
  Object.assign(pooled.peerComparison, {
    cohort: 'same_spec_difficulty_patch_kills',
    cohortParses: 400,
    topDecileParses: 40,
    pullIsKill: true,
    pullDurationMs: 3000 * 1000 + 5999,
    rankMetric: 'hps',
  });
  const view = model.view(pooled);
  assert.equal(view.windowLine, 'Your 50:05 kill \u00b7 top players\u2019 full kills');
  assert.equal(view.identityLine, 'Arcane \u00b7 Mythic \u00b7 mixed bosses \u00b7 patch 12.1.0');
  assert.equal(view.medianLine, 'Top median: top 10% by HPS, among kills using each spell.');
  assert.equal(view.limitsLine,
    'Bosses, builds and fight lengths vary. Automatic events can count; rate differences aren\u2019t missed casts.');
});

// Blank texts and the two times are read as the native check reads them:
// white space is Unicode White_Space (not what String.prototype.trim takes),
// times are RFC 3339 instants compared to the nanosecond.
test('blank texts and the window times as the native check reads them', () => {
  const cases = [
    // [label, change, kept]
    ['a byte order mark is no white space', (c) => (c.peerComparison.specName = '\ufeff'), true],
    ['a zero-width space is no white space', (c) => (c.peerComparison.abilities[0].spellName = '\u200b'), true],
    ['next line is white space', (c) => (c.peerComparison.encounterName = '\u0085'), false],
    ['no-break and ideographic spaces', (c) => (c.peerComparison.difficulty = '\u00a0\u3000\u2028'), false],
    ['a guid of tabs and line feeds', (c) => (c.peerComparison.playerGuid = '\t\n\u000b\f\r'), false],
    ['a window start a tenth of a millisecond earlier', (c) => Object.assign(c.peerComparison, {
      windowStartUtc: '2026-01-01T00:00:00.0001Z', benchmarkUpdatedUtc: '2026-01-01T00:00:00.0002Z' }), true],
    ['a window start a tenth of a millisecond later', (c) => Object.assign(c.peerComparison, {
      windowStartUtc: '2026-01-01T00:00:00.0002Z', benchmarkUpdatedUtc: '2026-01-01T00:00:00.0001Z' }), false],
    ['apart only past the nanosecond', (c) => Object.assign(c.peerComparison, {
      windowStartUtc: '2026-01-01T00:00:00.0000000001Z', benchmarkUpdatedUtc: '2026-01-01T00:00:00.0000000002Z' }), false],
    ['an offset moves the instant', (c) => Object.assign(c.peerComparison, {
      windowStartUtc: '2025-01-01T10:00:00+02:00', benchmarkUpdatedUtc: '2025-01-01T09:00:00Z' }), true],
    ['a space, lower-case letters and a leap second', (c) => Object.assign(c.peerComparison, {
      windowStartUtc: '2016-12-31 23:59:59.999z', benchmarkUpdatedUtc: '2016-12-31t23:59:60Z' }), true],
    ['a date without a time', (c) => (c.peerComparison.windowStartUtc = '2025-12-01'), false],
    ['a date of another form', (c) => (c.peerComparison.windowStartUtc = 'Mon, 01 Dec 2025 00:00:00 GMT'), false],
    ['the thirtieth of February', (c) => (c.peerComparison.windowStartUtc = '2025-02-30T00:00:00Z'), false],
    ['an offset of 24 hours', (c) => (c.peerComparison.windowStartUtc = '2025-12-01T00:00:00+24:00'), false],
    ['a fraction without digits', (c) => (c.peerComparison.windowStartUtc = '2025-12-01T00:00:00.Z'), false],
  ];
  for (const [label, change, kept] of cases) {
    const c = card();
    change(c);
    assert.equal(model.view(c) !== null, kept, label);
  }
});

// Just enough of a document for appendTo; markup is refused outright.
function fakeDocument() {
  class FakeElement {
    constructor(tag) {
      this.tagName = tag.toUpperCase();
      this.children = [];
      this.attributes = {};
      this.className = '';
      this.text = '';
      this.ownerDocument = doc;
    }
    set textContent(value) {
      this.text = String(value);
    }
    get textContent() {
      return this.text + this.children.map((child) => child.textContent).join('');
    }
    set innerHTML(_) {
      throw new Error('markup must never be written');
    }
    setAttribute(name, value) {
      this.attributes[name] = String(value);
    }
    appendChild(child) {
      this.children.push(child);
      return child;
    }
  }
  const doc = { createElement: (tag) => new FakeElement(tag) };
  return doc;
}

test('appendTo draws the block as text, and nothing for a comparison that fails', () => {
  const doc = fakeDocument();
  const container = doc.createElement('div');
  const c = card();
  c.peerComparison.abilities[0].spellName = '<img src=x onerror=alert(1)>';
  assert.equal(model.appendTo(container, c), true);
  assert.equal(container.children.length, 1);
  const section = container.children[0];
  assert.equal(section.tagName, 'SECTION');
  assert.equal(section.attributes['aria-label'], 'Observed spell use alongside top players');
  const list = section.children.find((child) => child.tagName === 'UL');
  assert.equal(list.attributes['aria-label'], 'Observed ability rates');
  assert.deepEqual(list.children.map((item) => item.textContent), [
    '<img src=x onerror=alert(1)>: you 2.5 \u00b7 top median 4',
    'Evocation: you 0.75 \u00b7 top median 1.13',
  ]);
  assert.deepEqual(section.children.map((child) => child.tagName), ['DIV', 'DIV', 'DIV', 'DIV', 'UL', 'DIV', 'DIV']);
  // No counts of parses or players, no shares, dates or spell ids.
  assert.doesNotMatch(section.textContent, /150|15 |\b9\b|0\.9|90%|2026|365350|12051/);

  const bad = card();
  bad.peerComparison.buildMatched = true;
  const empty = doc.createElement('div');
  assert.equal(model.appendTo(empty, bad), false);
  assert.equal(empty.children.length, 0);
});
