// BossCheatSheetModel: which cheat-sheet lines fit the heads-up display, the
// role logic, and the resize gate of the overlay window. Pure: no commands,
// no storage, no document.
//
// A sheet is the answer of get_strategy_overlay:
// {bossName, hasSheet, all, tank, healer, dps} with lists of texts.
// Registered as the global BossCheatSheetModel in a page; exported as the
// same frozen object when loaded as a module.
(function (root, factory) {
  'use strict';
  var model = factory();
  if (typeof module === 'object' && module && module.exports) {
    module.exports = model;
  } else {
    root.BossCheatSheetModel = model;
  }
})(typeof globalThis !== 'undefined' ? globalThis : this, function () {
  'use strict';

  var ROLES = Object.freeze(['tank', 'healer', 'dps']);
  var AUTO_COLLAPSE_MS = 12000;
  var GLANCE_MAX_LINES = 4;
  var GLANCE_MAX_CHARS = 78;
  var SEPARATORS = [' \u2014 ', ' \u2013 ', ' - '];
  var INITIAL_SIZE = Object.freeze({ width: 360, height: 58 });

  function isRecord(value) {
    return value !== null && typeof value === 'object' && !Array.isArray(value);
  }

  function normalizeRole(role) {
    var value = typeof role === 'string' ? role.trim().toLowerCase() : '';
    if (value === 'all') return 'dps';
    return ROLES.indexOf(value) !== -1 ? value : 'dps';
  }

  function settingEnabled(settings) {
    return !(isRecord(settings) && settings.showBossCheatSheet === false);
  }

  function autoHideEnabled(settings) {
    return !(isRecord(settings) && settings.bossCheatSheetAutoHide === false);
  }

  // One line fitted to the display: white space runs folded, and a line
  // longer than the budget (in code points) rejected whole, never clipped.
  function condenseGlanceLine(line, budget) {
    var limit = typeof budget === 'number' && isFinite(budget) && budget > 24 ? budget : GLANCE_MAX_CHARS;
    if (typeof line !== 'string') return '';
    var text = line.trim().replace(/\s+/g, ' ');
    if (text === '') return '';
    return Array.from(text).length <= limit ? text : '';
  }

  function linesOf(sheet, key) {
    return isRecord(sheet) && Array.isArray(sheet[key]) ? sheet[key] : [];
  }

  function hasSheet(sheet) {
    if (!isRecord(sheet) || sheet.hasSheet === false) return false;
    var keys = ['all', 'tank', 'healer', 'dps'];
    for (var k = 0; k < keys.length; k++) {
      var lines = linesOf(sheet, keys[k]);
      for (var i = 0; i < lines.length; i++) {
        if (condenseGlanceLine(lines[i]) !== '') return true;
      }
    }
    return false;
  }

  // The role's own lines, then the shared ones; no case-insensitive repeats;
  // at most GLANCE_MAX_LINES.
  function linesForRole(sheet, role) {
    var candidates = linesOf(sheet, normalizeRole(role)).concat(linesOf(sheet, 'all'));
    var out = [];
    var seen = [];
    for (var i = 0; i < candidates.length && out.length < GLANCE_MAX_LINES; i++) {
      var line = condenseGlanceLine(candidates[i]);
      if (line === '') continue;
      var folded = line.toLowerCase();
      if (seen.indexOf(folded) !== -1) continue;
      seen.push(folded);
      out.push(line);
    }
    return out;
  }

  function roleWithLines(sheet, preferred) {
    var first = normalizeRole(preferred);
    var order = [first];
    for (var i = 0; i < ROLES.length; i++) {
      if (order.indexOf(ROLES[i]) === -1) order.push(ROLES[i]);
    }
    for (var j = 0; j < order.length; j++) {
      if (linesForRole(sheet, order[j]).length > 0) return order[j];
    }
    return first;
  }

  // "situation — action": the first separator (em dash, en dash, hyphen, in
  // that order) whose first occurrence leaves at least 8 code units before
  // it and 6 after its start.
  function splitGlanceLine(line) {
    var text = condenseGlanceLine(line);
    if (text === '') return Object.freeze({ situation: '', action: '' });
    for (var i = 0; i < SEPARATORS.length; i++) {
      var at = text.indexOf(SEPARATORS[i]);
      if (at !== -1 && at >= 8 && at <= text.length - 6) {
        return Object.freeze({
          situation: text.slice(0, at).trim(),
          action: text.slice(at + SEPARATORS[i].length).trim()
        });
      }
    }
    return Object.freeze({ situation: text, action: '' });
  }

  function chipLabel(sheet, role) {
    var name = isRecord(sheet) && typeof sheet.bossName === 'string' ? sheet.bossName.trim() : '';
    var normalized = normalizeRole(role);
    var label = normalized === 'dps' ? 'DPS' : normalized.charAt(0).toUpperCase() + normalized.slice(1);
    return (name || 'Boss') + ' \u00b7 ' + label;
  }

  function shouldFetch(settings, encounterStart) {
    if (!settingEnabled(settings) || !isRecord(encounterStart)) return false;
    var id = Number(encounterStart.encounterId);
    return isFinite(id) && id > 0 &&
      typeof encounterStart.difficulty === 'string' && encounterStart.difficulty.trim() !== '';
  }

  // Serialises window resizes: the latest request wins, one application runs
  // at a time, and a request that arrives during an application is applied
  // when that one ends (by the same run, with the first request's apply).
  function createResizeGate() {
    var generation = 0;
    var inFlight = false;
    var latest = INITIAL_SIZE;

    async function request(size, apply) {
      latest = size;
      generation += 1;
      if (inFlight) return;
      inFlight = true;
      try {
        var seen;
        do {
          seen = generation;
          await apply(latest);
        } while (seen !== generation);
      } finally {
        inFlight = false;
      }
    }

    return Object.freeze({
      request: request,
      latest: function () { return latest; },
      inFlight: function () { return inFlight; }
    });
  }

  return Object.freeze({
    ROLES: ROLES,
    AUTO_COLLAPSE_MS: AUTO_COLLAPSE_MS,
    GLANCE_MAX_LINES: GLANCE_MAX_LINES,
    GLANCE_MAX_CHARS: GLANCE_MAX_CHARS,
    normalizeRole: normalizeRole,
    settingEnabled: settingEnabled,
    autoHideEnabled: autoHideEnabled,
    hasSheet: hasSheet,
    linesForRole: linesForRole,
    roleWithLines: roleWithLines,
    condenseGlanceLine: condenseGlanceLine,
    splitGlanceLine: splitGlanceLine,
    chipLabel: chipLabel,
    shouldFetch: shouldFetch,
    createResizeGate: createResizeGate
  });
});
