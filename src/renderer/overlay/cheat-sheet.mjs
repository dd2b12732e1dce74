// The boss cheat sheet: asked for at each boss pull (a generation drops late
// answers), its role tabs saved as a setting, and its collapse to a chip.
import { $, element, invoke, isRecord, logFailure, overlayState, text, trimmed, visible } from './page.mjs';
import { BASE_HEIGHT, COMPACT_WIDTH, resize, resizeToCoaching } from './sizing.mjs';

var cheatSheetModel = window.BossCheatSheetModel;
var AUTO_COLLAPSE_MS = cheatSheetModel.AUTO_COLLAPSE_MS;

var sheet = {
  current: null, // the answer on screen
  title: '',
  role: 'dps',
  enabled: true,
  autoHide: true,
  generation: 0,
  collapseTimer: null,
  encounterStart: null // the last encounter_started event
};

function sheetVisible() {
  return visible('boss-cheat-sheet');
}

function drawSheetTabs() {
  Array.prototype.forEach.call(document.querySelectorAll('#boss-cheat-sheet .sheet-tab'), function (tab) {
    var role = tab.getAttribute('data-role');
    var empty = sheet.current === null || cheatSheetModel.linesForRole(sheet.current, role).length === 0;
    tab.disabled = empty;
    tab.setAttribute('aria-disabled', empty ? 'true' : 'false');
    tab.setAttribute('aria-selected', role === sheet.role ? 'true' : 'false');
  });
}

// Each line as "situation — action" with the action emphasised, or whole.
function drawSheetLines() {
  var list = $('sheet-lines');
  list.replaceChildren();
  if (sheet.current === null) return;
  cheatSheetModel.linesForRole(sheet.current, sheet.role).forEach(function (line) {
    var parts = cheatSheetModel.splitGlanceLine(line);
    var item = element('li', 'sheet-line');
    if (parts.action) {
      item.appendChild(element('span', 'sheet-situation', parts.situation));
      item.appendChild(document.createTextNode(' \u2014 '));
      item.appendChild(element('strong', 'sheet-action', parts.action));
    } else {
      item.textContent = parts.situation;
    }
    list.appendChild(item);
  });
}

function drawSheet() {
  drawSheetTabs();
  if (sheet.current === null) return;
  $('sheet-title').textContent = sheet.title;
  drawSheetLines();
  var chip = cheatSheetModel.chipLabel(sheet.current, sheet.role);
  $('sheet-chip').textContent = chip;
  $('sheet-chip').title = chip;
}

function stopCollapseTimer() {
  clearTimeout(sheet.collapseTimer);
  sheet.collapseTimer = null;
}

function scheduleCollapse() {
  stopCollapseTimer();
  if (!sheet.autoHide || !sheetVisible()) return;
  sheet.collapseTimer = setTimeout(function () {
    sheet.collapseTimer = null;
    if (!sheetVisible()) return;
    setSheetCollapsed(true);
  }, AUTO_COLLAPSE_MS);
}

function setSheetCollapsed(collapsed) {
  $('boss-cheat-sheet').classList.toggle('collapsed', collapsed);
  $('sheet-chip').setAttribute('aria-expanded', collapsed ? 'false' : 'true');
  resizeToCoaching();
}

// The chip opens the sheet again for the rest of the pull.
export function expandSheet() {
  stopCollapseTimer();
  setSheetCollapsed(false);
}

function showSheet(answer) {
  sheet.current = answer;
  sheet.role = cheatSheetModel.roleWithLines(answer, sheet.role);
  sheet.title = trimmed(answer.bossName) ||
    (isRecord(sheet.encounterStart) ? text(sheet.encounterStart.encounterName) : '') || 'Boss';
  drawSheet();
  var panel = $('boss-cheat-sheet');
  panel.classList.remove('collapsed');
  panel.classList.add('visible');
  scheduleCollapse();
  resizeToCoaching();
}

// Hides the sheet; unless `keepGeneration`, an answer still on its way is
// dropped.
export function hideSheet(keepGeneration) {
  stopCollapseTimer();
  sheet.current = null;
  if (!keepGeneration) sheet.generation += 1;
  if (!sheetVisible()) return;
  var panel = $('boss-cheat-sheet');
  panel.classList.remove('visible', 'collapsed');
  drawSheetTabs();
  resize(COMPACT_WIDTH, BASE_HEIGHT);
}

export function requestSheet(encounterStart) {
  sheet.encounterStart = encounterStart;
  sheet.generation += 1;
  var generation = sheet.generation;
  hideSheet(true);
  if (!cheatSheetModel.shouldFetch({ showBossCheatSheet: sheet.enabled }, encounterStart)) return;
  invoke('get_strategy_overlay', {
    encounterId: Number(encounterStart.encounterId),
    difficulty: encounterStart.difficulty
  }).then(function (answer) {
    // The pull ended, or a newer one started, meanwhile.
    if (generation !== sheet.generation || !overlayState.bossPullActive) return;
    if (!cheatSheetModel.hasSheet(answer)) return;
    showSheet(answer);
  }, function (error) {
    if (generation === sheet.generation) logFailure('could not get the boss cheat sheet', error);
  });
}

export function chooseRole(role) {
  if (sheet.current === null || cheatSheetModel.linesForRole(sheet.current, role).length === 0) return;
  sheet.role = cheatSheetModel.normalizeRole(role);
  invoke('update_setting', { key: 'bossCheatSheetRole', value: JSON.stringify(sheet.role) }).catch(function (error) {
    logFailure('could not save the cheat sheet role', error);
  });
  drawSheet();
  if (sheetVisible()) resizeToCoaching();
}

// The cheat sheet's settings (at start, and when they change).
export function applySheetSettings(settings, atStart) {
  var wasEnabled = sheet.enabled;
  var hadAutoHide = sheet.autoHide;
  sheet.enabled = cheatSheetModel.settingEnabled(settings);
  sheet.autoHide = cheatSheetModel.autoHideEnabled(settings);
  if (Object.prototype.hasOwnProperty.call(settings, 'bossCheatSheetRole')) {
    sheet.role = cheatSheetModel.normalizeRole(settings.bossCheatSheetRole);
  }
  if (!atStart && !sheet.enabled) {
    hideSheet(false);
    drawSheetTabs();
    return;
  }
  drawSheet();
  if (sheetVisible()) {
    if (sheet.autoHide !== hadAutoHide) {
      if (sheet.autoHide) scheduleCollapse();
      else expandSheet();
    } else {
      resizeToCoaching();
    }
  }
  if (!atStart && !wasEnabled && overlayState.bossPullActive && sheet.encounterStart !== null) {
    requestSheet(sheet.encounterStart);
  }
}
