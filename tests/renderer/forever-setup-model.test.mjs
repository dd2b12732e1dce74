// ForeverSetupModel under node: the flavors a player uses, remembered across
// windows, and the Retail-only wording of the settings rows.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const model = require('../../src/renderer/forever-setup-model.js');

// A storage double with localStorage's getItem/setItem.
function memoryStorage(initial = {}) {
  const items = new Map(Object.entries(initial));
  return {
    items,
    getItem: (key) => (items.has(key) ? items.get(key) : null),
    setItem: (key, value) => items.set(key, String(value)),
  };
}

const blockedStorage = {
  getItem() {
    throw new Error('SecurityError: storage is blocked');
  },
  setItem() {
    throw new Error('SecurityError: storage is blocked');
  },
};

test('classify', () => {
  const cases = [
    [['forever', 'retail'], 'retail', 'mixed'],
    [['forever', 'retail'], 'forever', 'forever-only'],
    [['retail'], null, 'standard'],
    [['retail'], 'forever', 'forever-only'],
    [['forever', 'classic_era'], null, 'forever-only'],
    [['forever'], 'retail', 'mixed'],
    [['forever', 'wotlk'], 'wotlk', 'forever-only'],
    [[], null, 'standard'],
    ['forever', null, 'standard'],
  ];
  for (const [installedFlavors, activeFlavor, setup] of cases) {
    assert.equal(model.classify({ installedFlavors, activeFlavor }), setup, JSON.stringify([installedFlavors, activeFlavor]));
  }
  assert.equal(model.classify(null), 'standard');
  assert.equal(model.classify(), 'standard');
});

test('flavors of installations keep the four flavors once, in first-seen order', () => {
  const cases = [
    [[{ flavor: 'retail' }, { flavor: 'forever' }, { flavor: 'retail' }], ['retail', 'forever']],
    [[{ flavor: 'classic_era' }, null, 'forever', [{ flavor: 'classic' }], { flavor: 'ptr' }, {}], ['classic_era']],
    [null, []],
    [{ flavor: 'retail' }, []],
  ];
  for (const [rows, flavors] of cases) assert.deepEqual(model.flavorsOfInstallations(rows), flavors, JSON.stringify(rows));
});

test('the active flavor is remembered with the seen list; nothing keeps the last one', () => {
  const storage = memoryStorage();
  model.rememberActiveFlavor(storage, 'forever');
  model.rememberActiveFlavor(storage, null);
  model.rememberActiveFlavor(storage, 'ptr');
  assert.equal(model.rememberedActiveFlavor(storage), 'forever');
  model.rememberActiveFlavor(storage, 'retail');
  model.rememberActiveFlavor(storage, 'forever');
  assert.equal(model.rememberedActiveFlavor(storage), 'forever');
  assert.deepEqual(model.rememberedSeenFlavors(storage), ['forever', 'retail']);
  assert.equal(storage.items.get(model.SEEN_FLAVORS_KEY), '["forever","retail"]');
});

test('remembered lists read what parses and counts, and nothing else', () => {
  const cases = [
    ['["retail","forever"]', ['retail', 'forever']],
    ['["retail","retail","mop",3]', ['retail']],
    ['not json', []],
    ['{"0":"retail"}', []],
    [null, []],
  ];
  for (const [text, flavors] of cases) {
    const storage = memoryStorage(text === null ? {} : { [model.INSTALLED_FLAVORS_KEY]: text, [model.SEEN_FLAVORS_KEY]: text });
    assert.deepEqual(model.rememberedInstalledFlavors(storage), flavors, String(text));
    assert.deepEqual(model.rememberedSeenFlavors(storage), flavors, String(text));
  }
  const storage = memoryStorage();
  model.rememberInstalledFlavors(storage, ['forever', 'bogus', 'forever', 'classic']);
  assert.equal(storage.items.get(model.INSTALLED_FLAVORS_KEY), '["forever","classic"]');
  assert.equal(model.rememberedActiveFlavor(memoryStorage({ [model.ACTIVE_FLAVOR_KEY]: 'ptr' })), null);
});

test('blocked or missing storage never throws and knows nothing', () => {
  for (const storage of [blockedStorage, null, undefined, {}]) {
    assert.doesNotThrow(() => model.rememberActiveFlavor(storage, 'forever'));
    assert.doesNotThrow(() => model.rememberInstalledFlavors(storage, ['retail']));
    assert.equal(model.rememberedActiveFlavor(storage), null);
    assert.deepEqual(model.rememberedSeenFlavors(storage), []);
    assert.deepEqual(model.rememberedInstalledFlavors(storage), []);
    assert.equal(model.currentSetup(storage, {}), 'standard');
  }
});

test('the current setup: a window\u2019s own knowledge wins, seen flavors always count', () => {
  const remembered = (installed, active, seen) =>
    memoryStorage({
      ...(installed ? { [model.INSTALLED_FLAVORS_KEY]: JSON.stringify(installed) } : {}),
      ...(active ? { [model.ACTIVE_FLAVOR_KEY]: active } : {}),
      ...(seen ? { [model.SEEN_FLAVORS_KEY]: JSON.stringify(seen) } : {}),
    });
  const cases = [
    ['remembered installations', remembered(['forever', 'retail']), {}, 'mixed'],
    ['own installations win over remembered ones', remembered(['forever', 'retail']), { installedFlavors: ['forever'] }, 'forever-only'],
    ['own empty list still wins', remembered(['forever']), { installedFlavors: [] }, 'standard'],
    ['retail seen but not found', remembered(['forever'], null, ['retail']), {}, 'mixed'],
    ['playing WoW Forever now', remembered(['forever', 'retail'], 'forever'), {}, 'forever-only'],
    ['own active flavor wins', remembered(['forever', 'retail'], 'forever'), { activeFlavor: 'retail' }, 'mixed'],
    ['a null active flavor falls back', remembered(['forever', 'retail'], 'forever'), { activeFlavor: null }, 'forever-only'],
    ['nothing known', memoryStorage(), undefined, 'standard'],
  ];
  for (const [name, storage, known, setup] of cases) assert.equal(model.currentSetup(storage, known), setup, name);
});

test('Retail-only wording of the settings rows', () => {
  const base = { badgeText: 'BETA', badgeTitle: 'Early access', description: 'Real-time AI on each boss pull as it ends.' };
  const line = 'This applies to Retail only, not WoW Forever.';
  const retail = { badgeText: 'RETAIL', badgeTitle: 'Retail only: not available for WoW Forever' };
  const cases = [
    ['forever-only', 'live', base, { ...retail, description: model.FOREVER_ONLY_LIVE }],
    ['forever-only', 'mplus', base, { ...retail, description: 'For Retail Mythic+ keys only. WoW Forever dungeon runs upload after you play them.' }],
    ['forever-only', 'recording', base, { ...retail, description: 'Recording and Vedir Oduriv are for Retail raids and Mythic+ only, not WoW Forever.' }],
    ['forever-only', 'cards', base, { ...retail, description: 'Post-pull coaching cards are for Retail raids and Mythic+ only, not WoW Forever.' }],
    ['forever-only', 'other', base, { ...retail, description: model.FOREVER_ONLY_LIVE }],
    ['mixed', 'live', base, { badgeText: 'BETA', badgeTitle: `Early access. ${line}`, description: `${base.description} ${line}` }],
    ['mixed', 'live', { description: 'Own text.' }, { badgeText: '', badgeTitle: line, description: `Own text. ${line}` }],
    ['mixed', 'mplus', null, { badgeText: '', badgeTitle: line, description: line }],
    ['standard', 'live', base, base],
    ['unknown', 'live', base, base],
  ];
  for (const [setup, kind, b, copy] of cases) {
    assert.deepEqual(model.settingCopy(setup, kind, b), copy, `${setup}/${kind}`);
  }
  assert.equal(model.FOREVER_ONLY_LIVE,
    'Live analysis is for Retail raids and Mythic+ only. For WoW Forever raids, use WoW Forever Live Coach in Settings.');
  assert.equal(model.RETAIL_SCOPE_LINE, line);
  for (const setup of ['forever-only', 'mixed', 'standard']) {
    for (const kind of ['live', 'mplus', 'recording', 'cards']) {
      assert.doesNotMatch(model.settingCopy(setup, kind, base).description, /coming|later|soon/i);
    }
  }
});

test('the WoW Forever Live Coach row is always shown open', () => {
  for (const setup of ['forever-only', 'mixed', 'standard']) {
    assert.deepEqual(model.liveCoachRow(setup), {
      show: true,
      state: 'open',
      description:
        'For WoW Forever raids. Each boss pull is sent when it ends, and a popup tells you when the result is ready on the website. Nothing else to set up.',
    });
  }
  assert.ok(Object.isFrozen(model));
  assert.ok(Object.isFrozen(model.SETUP));
});
