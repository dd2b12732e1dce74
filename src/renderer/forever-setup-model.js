// ForeverSetupModel: which game flavors this player uses, kept across windows
// in browser storage, and the Retail-only wording that follows from it.
//
// Pure apart from the storage object it is handed (the page's localStorage):
// every read and write of it is wrapped, so blocked storage reads as nothing
// known and a failed write is ignored. Registered as the global
// ForeverSetupModel in a page; exported as the same frozen object when loaded
// as a module.
(function (root, factory) {
  'use strict';
  var model = factory();
  if (typeof module === 'object' && module && module.exports) {
    module.exports = model;
  } else {
    root.ForeverSetupModel = model;
  }
})(typeof globalThis !== 'undefined' ? globalThis : this, function () {
  'use strict';

  var SETUP = Object.freeze({ FOREVER_ONLY: 'forever-only', MIXED: 'mixed', STANDARD: 'standard' });
  var ACTIVE_FLAVOR_KEY = 'brindlex.wow-setup.active-flavor.v1';
  var INSTALLED_FLAVORS_KEY = 'brindlex.wow-setup.installed-flavors.v1';
  var SEEN_FLAVORS_KEY = 'brindlex.wow-setup.seen-flavors.v1';

  var FOREVER_ONLY_LIVE =
    'Live analysis is for Retail raids and Mythic+ only. For WoW Forever raids, use WoW Forever Live Coach in Settings.';
  var FOREVER_ONLY_MPLUS = 'For Retail Mythic+ keys only. WoW Forever dungeon runs upload after you play them.';
  var FOREVER_ONLY_RECORDING = 'Recording and Vedir Oduriv are for Retail raids and Mythic+ only, not WoW Forever.';
  var FOREVER_ONLY_CARDS = 'Post-pull coaching cards are for Retail raids and Mythic+ only, not WoW Forever.';
  var RETAIL_SCOPE_LINE = 'This applies to Retail only, not WoW Forever.';
  var RETAIL_BADGE_TEXT = 'RETAIL';
  var RETAIL_BADGE_TITLE = 'Retail only: not available for WoW Forever';
  var LIVE_COACH_DESCRIPTION =
    'For WoW Forever raids. Each boss pull is sent when it ends, and a popup tells you when the result is ready ' +
    'on the website. Nothing else to set up.';

  var FLAVORS = ['retail', 'classic', 'classic_era', 'forever'];

  function counts(flavor) {
    return typeof flavor === 'string' && FLAVORS.indexOf(flavor) !== -1;
  }

  // The flavors that count, each once, in first-seen order.
  function uniqueFlavors(list) {
    var out = [];
    if (!Array.isArray(list)) return out;
    for (var i = 0; i < list.length; i++) {
      if (counts(list[i]) && out.indexOf(list[i]) === -1) out.push(list[i]);
    }
    return out;
  }

  function isRecord(value) {
    return value !== null && typeof value === 'object' && !Array.isArray(value);
  }

  function readItem(storage, key) {
    try {
      var value = storage.getItem(key);
      return typeof value === 'string' ? value : null;
    } catch (e) {
      return null;
    }
  }

  function writeItem(storage, key, value) {
    try {
      storage.setItem(key, value);
    } catch (e) {
      /* blocked storage: nothing is remembered */
    }
  }

  function readList(storage, key) {
    var text = readItem(storage, key);
    if (text === null) return [];
    try {
      return uniqueFlavors(JSON.parse(text));
    } catch (e) {
      return [];
    }
  }

  function flavorsOfInstallations(rows) {
    if (!Array.isArray(rows)) return [];
    var flavors = [];
    for (var i = 0; i < rows.length; i++) {
      if (isRecord(rows[i])) flavors.push(rows[i].flavor);
    }
    return uniqueFlavors(flavors);
  }

  function classify(known) {
    var k = isRecord(known) ? known : {};
    var installed = uniqueFlavors(k.installedFlavors);
    var active = counts(k.activeFlavor) ? k.activeFlavor : null;
    if (active === 'forever') return SETUP.FOREVER_ONLY;
    if (installed.indexOf('forever') === -1) return SETUP.STANDARD;
    if (installed.indexOf('retail') !== -1 || active === 'retail') return SETUP.MIXED;
    return SETUP.FOREVER_ONLY;
  }

  function rememberActiveFlavor(storage, flavor) {
    if (!counts(flavor)) return;
    writeItem(storage, ACTIVE_FLAVOR_KEY, flavor);
    var seen = readList(storage, SEEN_FLAVORS_KEY);
    if (seen.indexOf(flavor) === -1) {
      seen.push(flavor);
      writeItem(storage, SEEN_FLAVORS_KEY, JSON.stringify(seen));
    }
  }

  function rememberedActiveFlavor(storage) {
    var flavor = readItem(storage, ACTIVE_FLAVOR_KEY);
    return counts(flavor) ? flavor : null;
  }

  function rememberedSeenFlavors(storage) {
    return readList(storage, SEEN_FLAVORS_KEY);
  }

  function rememberInstalledFlavors(storage, flavors) {
    writeItem(storage, INSTALLED_FLAVORS_KEY, JSON.stringify(uniqueFlavors(flavors)));
  }

  function rememberedInstalledFlavors(storage) {
    return readList(storage, INSTALLED_FLAVORS_KEY);
  }

  // A window's own knowledge wins over what the other windows remembered.
  function currentSetup(storage, known) {
    var k = isRecord(known) ? known : {};
    var installed = Array.isArray(k.installedFlavors) ? k.installedFlavors : rememberedInstalledFlavors(storage);
    var active = k.activeFlavor !== undefined && k.activeFlavor !== null ? k.activeFlavor : rememberedActiveFlavor(storage);
    return classify({
      installedFlavors: uniqueFlavors(installed).concat(rememberedSeenFlavors(storage)),
      activeFlavor: active,
    });
  }

  function text(value) {
    return typeof value === 'string' ? value : '';
  }

  function foreverOnlyDescription(kind) {
    if (kind === 'mplus') return FOREVER_ONLY_MPLUS;
    if (kind === 'recording') return FOREVER_ONLY_RECORDING;
    if (kind === 'cards') return FOREVER_ONLY_CARDS;
    return FOREVER_ONLY_LIVE;
  }

  function settingCopy(setup, kind, base) {
    var b = isRecord(base) ? base : {};
    var badgeText = text(b.badgeText);
    var badgeTitle = text(b.badgeTitle);
    var description = text(b.description);
    if (setup === SETUP.FOREVER_ONLY) {
      return { badgeText: RETAIL_BADGE_TEXT, badgeTitle: RETAIL_BADGE_TITLE, description: foreverOnlyDescription(kind) };
    }
    if (setup === SETUP.MIXED) {
      return {
        badgeText: badgeText,
        badgeTitle: badgeTitle ? badgeTitle + '. ' + RETAIL_SCOPE_LINE : RETAIL_SCOPE_LINE,
        description: description ? description + ' ' + RETAIL_SCOPE_LINE : RETAIL_SCOPE_LINE,
      };
    }
    return { badgeText: badgeText, badgeTitle: badgeTitle, description: description };
  }

  function liveCoachRow() {
    return { show: true, state: 'open', description: LIVE_COACH_DESCRIPTION };
  }

  return Object.freeze({
    SETUP: SETUP,
    ACTIVE_FLAVOR_KEY: ACTIVE_FLAVOR_KEY,
    INSTALLED_FLAVORS_KEY: INSTALLED_FLAVORS_KEY,
    SEEN_FLAVORS_KEY: SEEN_FLAVORS_KEY,
    FOREVER_ONLY_LIVE: FOREVER_ONLY_LIVE,
    FOREVER_ONLY_MPLUS: FOREVER_ONLY_MPLUS,
    FOREVER_ONLY_RECORDING: FOREVER_ONLY_RECORDING,
    FOREVER_ONLY_CARDS: FOREVER_ONLY_CARDS,
    RETAIL_SCOPE_LINE: RETAIL_SCOPE_LINE,
    flavorsOfInstallations: flavorsOfInstallations,
    classify: classify,
    rememberActiveFlavor: rememberActiveFlavor,
    rememberedActiveFlavor: rememberedActiveFlavor,
    rememberedSeenFlavors: rememberedSeenFlavors,
    rememberInstalledFlavors: rememberInstalledFlavors,
    rememberedInstalledFlavors: rememberedInstalledFlavors,
    currentSetup: currentSetup,
    settingCopy: settingCopy,
    liveCoachRow: liveCoachRow,
  });
});
