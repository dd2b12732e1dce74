// BossCheatSheetModel under node: lines that fit the display, roles, the
// fetch rule and the resize gate.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const model = require('../../src/renderer/boss-cheat-sheet-model.js');

test('the module is frozen with its constants', () => {
  assert.ok(Object.isFrozen(model));
  assert.deepEqual([...model.ROLES], ['tank', 'healer', 'dps']);
  assert.ok(Object.isFrozen(model.ROLES));
  assert.equal(model.AUTO_COLLAPSE_MS, 12000);
  assert.equal(model.GLANCE_MAX_LINES, 4);
  assert.equal(model.GLANCE_MAX_CHARS, 78);
});

test('roles and settings', () => {
  const roles = [
    ['tank', 'tank'],
    [' Healer ', 'healer'],
    ['DPS', 'dps'],
    ['all', 'dps'],
    ['ALL', 'dps'],
    ['support', 'dps'],
    ['', 'dps'],
    [null, 'dps'],
    [3, 'dps'],
  ];
  for (const [given, role] of roles) assert.equal(model.normalizeRole(given), role, String(given));

  const settings = [
    // [settings, sheet on, auto-hide on]
    [{ showBossCheatSheet: false, bossCheatSheetAutoHide: false }, false, false],
    [{ showBossCheatSheet: true, bossCheatSheetAutoHide: true }, true, true],
    [{ showBossCheatSheet: 'false', bossCheatSheetAutoHide: 0 }, true, true],
    [{}, true, true],
    [null, true, true],
  ];
  for (const [given, enabled, autoHide] of settings) {
    assert.equal(model.settingEnabled(given), enabled, JSON.stringify(given));
    assert.equal(model.autoHideEnabled(given), autoHide, JSON.stringify(given));
  }
});

test('a glance line is folded, and rejected whole when it is over the budget', () => {
  const emoji78 = '\u{1F525}'.repeat(78); // 78 code points, 156 UTF-16 code units
  const cases = [
    ['  Soak   the\tpool\n now  ', undefined, 'Soak the pool now'],
    ['a'.repeat(78), undefined, 'a'.repeat(78)],
    ['a'.repeat(79), undefined, ''],
    [emoji78, undefined, emoji78],
    [emoji78 + 'x', undefined, ''],
    ['a'.repeat(30), 30, 'a'.repeat(30)],
    ['a'.repeat(31), 30, ''],
    ['a'.repeat(78), 24, 'a'.repeat(78)], // a budget of 24 or less is not a budget
    ['a'.repeat(79), Infinity, ''],
    ['a'.repeat(79), '100', ''],
    ['   ', undefined, ''],
    [42, undefined, ''],
    [null, undefined, ''],
  ];
  for (const [line, budget, expected] of cases) {
    assert.equal(model.condenseGlanceLine(line, budget), expected, `${JSON.stringify(line)} / ${budget}`);
  }
});

test('whether a sheet has anything to show', () => {
  const cases = [
    [{ bossName: 'Boss', all: ['Stack for the pull'] }, true],
    [{ hasSheet: true, tank: ['  '], healer: [], dps: ['Swap at 30%'] }, true],
    [{ hasSheet: false, all: ['Stack for the pull'] }, false],
    [{ all: ['a'.repeat(79)], tank: [7, null] }, false],
    [{ all: 'Stack' }, false],
    [{}, false],
    [null, false],
  ];
  for (const [sheet, has] of cases) assert.equal(model.hasSheet(sheet), has, JSON.stringify(sheet));
});

test('lines for a role: its own first, then the shared ones, no repeats, at most four', () => {
  const sheet = {
    bossName: 'Queen Ansurek',
    healer: ['Dispel the webs', '  Ramp before   Reactive Toxin '],
    all: ['Stack under the boss', 'DISPEL THE WEBS', 'Avoid the frontal', 'Spread for Feast'],
    tank: ['a'.repeat(80), 'Taunt at 3 stacks'],
    dps: [],
  };
  const cases = [
    ['healer', ['Dispel the webs', 'Ramp before Reactive Toxin', 'Stack under the boss', 'Avoid the frontal']],
    ['tank', ['Taunt at 3 stacks', 'Stack under the boss', 'DISPEL THE WEBS', 'Avoid the frontal']],
    ['dps', ['Stack under the boss', 'DISPEL THE WEBS', 'Avoid the frontal', 'Spread for Feast']],
    ['all', ['Stack under the boss', 'DISPEL THE WEBS', 'Avoid the frontal', 'Spread for Feast']],
  ];
  for (const [role, lines] of cases) assert.deepEqual(model.linesForRole(sheet, role), lines, role);

  // Two healer lines and three shared ones: both healer lines and the first two shared.
  assert.deepEqual(model.linesForRole({ healer: ['h1 line', 'h2 line'], all: ['s1 line', 's2 line', 's3 line'] }, 'healer'),
    ['h1 line', 'h2 line', 's1 line', 's2 line']);
  assert.deepEqual(model.linesForRole(null, 'tank'), []);
});

test('the role shown: the preferred one when it has lines, else tank, healer, dps', () => {
  const cases = [
    [{ healer: ['Dispel'], dps: ['Burst'] }, 'healer', 'healer'],
    [{ healer: ['Dispel'], dps: ['Burst'] }, 'tank', 'healer'],
    [{ dps: ['Burst'] }, 'all', 'dps'],
    [{ tank: ['Taunt'] }, 'dps', 'tank'],
    [{}, 'healer', 'healer'],
    [{}, 'nonsense', 'dps'],
  ];
  for (const [sheet, preferred, role] of cases) {
    assert.equal(model.roleWithLines(sheet, preferred), role, `${JSON.stringify(sheet)} ${preferred}`);
  }
});

test('a glance line splits at its first qualifying separator', () => {
  const cases = [
    ['Reactive Toxin \u2014 run to the edge', 'Reactive Toxin', 'run to the edge'],
    ['Reactive Toxin \u2013 run out', 'Reactive Toxin', 'run out'],
    ['Reactive Toxin - run out', 'Reactive Toxin', 'run out'],
    // The em dash comes first even when a hyphen qualifies earlier in the line.
    ['Pre-pot - at 10% \u2014 Bloodlust now', 'Pre-pot - at 10%', 'Bloodlust now'],
    // Position 7 (under 8) does not split; only the separator's first occurrence counts.
    ['Webbed \u2014 dispel \u2014 then move', 'Webbed \u2014 dispel \u2014 then move', ''],
    ['Webbing \u2014 dispel fast', 'Webbing \u2014 dispel fast', ''],
    ['Webbings \u2014 dispel fast', 'Webbings', 'dispel fast'],
    // Fewer than 6 code units from the separator to the end: no split.
    ['Reactive Toxin \u2014 go', 'Reactive Toxin \u2014 go', ''],
    ['Reactive Toxin \u2014 run', 'Reactive Toxin', 'run'],
    ['  Stack   under the boss  ', 'Stack under the boss', ''],
    ['', '', ''],
    [null, '', ''],
    ['a'.repeat(79), '', ''],
  ];
  for (const [line, situation, action] of cases) {
    assert.deepEqual({ ...model.splitGlanceLine(line) }, { situation, action }, JSON.stringify(line));
  }
});

test('chip labels and the fetch rule', () => {
  const chips = [
    [{ bossName: ' Queen Ansurek ' }, 'dps', 'Queen Ansurek \u00b7 DPS'],
    [{ bossName: 'Sikran' }, 'healer', 'Sikran \u00b7 Healer'],
    [{ bossName: '' }, 'tank', 'Boss \u00b7 Tank'],
    [null, 'all', 'Boss \u00b7 DPS'],
  ];
  for (const [sheet, role, label] of chips) assert.equal(model.chipLabel(sheet, role), label);

  const fetches = [
    [{}, { encounterId: 2922, difficulty: 'Mythic' }, true],
    [{}, { encounterId: '2922', difficulty: 'Heroic' }, true],
    [{ showBossCheatSheet: false }, { encounterId: 2922, difficulty: 'Mythic' }, false],
    [{}, { encounterId: 0, difficulty: 'Mythic' }, false],
    [{}, { encounterId: 'boss', difficulty: 'Mythic' }, false],
    [{}, { encounterId: null, difficulty: 'Mythic' }, false],
    [{}, { encounterId: 2922, difficulty: '  ' }, false],
    [{}, { encounterId: 2922, difficulty: 16 }, false],
    [{}, null, false],
  ];
  for (const [settings, start, fetch] of fetches) {
    assert.equal(model.shouldFetch(settings, start), fetch, `${JSON.stringify(settings)} ${JSON.stringify(start)}`);
  }
});

// An apply operation that records each size and finishes when the test says.
function controlledApply() {
  const applied = [];
  const waiting = [];
  const apply = (size) => {
    applied.push(size);
    return new Promise((resolve, reject) => waiting.push({ resolve, reject }));
  };
  const finish = async (error) => {
    const next = waiting.shift();
    if (error) next.reject(error);
    else next.resolve();
    await new Promise((r) => setImmediate(r));
  };
  return { applied, apply, finish, pending: () => waiting.length };
}

test('the resize gate: one application at a time, the latest request wins', async () => {
  const gate = model.createResizeGate();
  assert.deepEqual(gate.latest(), { width: 360, height: 58 });
  const first = controlledApply();
  const unused = controlledApply();

  const run = gate.request({ width: 360, height: 58 }, first.apply);
  assert.equal(gate.inFlight(), true);
  // Requests during the application return at once and are not applied by their own apply.
  await gate.request({ width: 500, height: 58 }, unused.apply);
  await gate.request({ width: 360, height: 132 }, unused.apply);
  assert.deepEqual(first.applied, [{ width: 360, height: 58 }]);
  await first.finish();
  // The run goes on with the latest size only.
  assert.deepEqual(first.applied, [{ width: 360, height: 58 }, { width: 360, height: 132 }]);
  await first.finish();
  await run;
  assert.equal(gate.inFlight(), false);
  assert.deepEqual(unused.applied, []);

  // A failed application clears the flag and passes the failure on.
  const failing = controlledApply();
  const failed = assert.rejects(gate.request({ width: 500, height: 200 }, failing.apply), {
    message: 'window is closing',
  });
  await failing.finish(new Error('window is closing'));
  await failed;
  assert.equal(gate.inFlight(), false);
  const next = controlledApply();
  const again = gate.request({ width: 360, height: 58 }, next.apply);
  await next.finish();
  await again;
  assert.deepEqual(next.applied, [{ width: 360, height: 58 }]);
});
