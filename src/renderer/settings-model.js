// SettingsModel: what the settings page shows for a settings record, and the
// texts it derives from command answers (guilds, detected flavors, version).
//
// Pure: no commands, no storage, no document. Registered as the global
// SettingsModel in a page; exported as the same frozen object when loaded as
// a module.
(function (root, factory) {
  'use strict';
  if (typeof module === 'object' && module && module.exports) {
    module.exports = factory(require('./page-text-model.js'));
  } else {
    root.SettingsModel = factory(root.PageTextModel);
  }
})(typeof globalThis !== 'undefined' ? globalThis : this, function (PageText) {
  'use strict';

  // How each switch reads its setting: "value" shows the value (off when
  // missing), "unlessFalse" is on unless the value is exactly false,
  // "onlyTrue" is on only when the value is exactly true.
  var SWITCHES = Object.freeze([
    ['autoUploadEnabled', 'value'],
    ['foreverLiveSending', 'unlessFalse'],
    ['liveAnalysisEnabled', 'value'],
    ['autoAnalyzeMplus', 'value'],
    ['postPullCoaching', 'unlessFalse'],
    ['showInfoPostPullCards', 'onlyTrue'],
    ['recordPulls', 'value'],
    ['recordMythicPlusFullRun', 'unlessFalse'],
    ['showBossCheatSheet', 'unlessFalse'],
    ['bossCheatSheetAutoHide', 'unlessFalse'],
    ['launchAtStartup', 'value'],
    ['notificationsEnabled', 'value'],
    ['notifyOnRunComplete', 'value'],
    ['notifyOnUploadSuccess', 'value'],
    ['notifyOnUploadFailure', 'value'],
    ['showPostSessionPopup', 'unlessFalse'],
    ['minimizeToTray', 'value'],
    ['closeToTray', 'value'],
  ].map(Object.freeze));

  // Rows enabled only while another switch is on: [row's key, switch's key].
  var DEPENDENT_ROWS = Object.freeze([
    ['autoAnalyzeMplus', 'liveAnalysisEnabled'],
    ['showInfoPostPullCards', 'postPullCoaching'],
    ['recordMythicPlusFullRun', 'recordPulls'],
    ['bossCheatSheetAutoHide', 'showBossCheatSheet'],
    ['notifyOnRunComplete', 'notificationsEnabled'],
    ['notifyOnUploadSuccess', 'notificationsEnabled'],
    ['notifyOnUploadFailure', 'notificationsEnabled'],
    ['showPostSessionPopup', 'notificationsEnabled'],
  ].map(Object.freeze));

  var QUALITIES = ['economy', 'balanced', 'high'];
  var PRIVACIES = ['private', 'public', 'guild'];
  var OPACITY_MIN = 10;
  var OPACITY_MAX = 100;
  var OPACITY_DEFAULT = 40;
  var AUTO_DETECT = 'Auto-detect (default)';
  var DEFAULT_VERSION = 'v1.0.0';
  var NO_GUILDS = 'No guilds found (link Battle.net characters first)';
  var GUILDS_SIGNED_OUT = 'Log in to see your guilds';
  var GUILDS_FAILED = 'Could not load guilds';
  var FLAVOR_NAMES = { forever: 'WoW Forever', classic_era: 'Classic Era', classic: 'Classic' };

  function isRecord(value) {
    return value !== null && typeof value === 'object' && !Array.isArray(value);
  }

  function readSwitch(rule, value) {
    if (rule === 'unlessFalse') return value !== false;
    if (rule === 'onlyTrue') return value === true;
    return Boolean(value);
  }

  function switchStates(settings) {
    var s = isRecord(settings) ? settings : {};
    var out = {};
    SWITCHES.forEach(function (entry) {
      out[entry[0]] = readSwitch(entry[1], s[entry[0]]);
    });
    return out;
  }

  // Which dependent rows are enabled for the given switch states.
  function rowsEnabled(switches) {
    var states = isRecord(switches) ? switches : {};
    var out = {};
    DEPENDENT_ROWS.forEach(function (entry) {
      out[entry[0]] = states[entry[1]] === true;
    });
    return out;
  }

  function opacityPercent(opacity) {
    if (typeof opacity !== 'number' || !isFinite(opacity)) return OPACITY_DEFAULT;
    return Math.min(OPACITY_MAX, Math.max(OPACITY_MIN, Math.round(opacity * 100)));
  }

  // The slider's position as the opacity fraction written and previewed.
  function sliderOpacity(value) {
    return Number(value) / 100;
  }

  function folderView(directory) {
    if (typeof directory === 'string' && directory !== '') return { text: directory, title: directory };
    return { text: AUTO_DETECT, title: '' };
  }

  // Everything the page draws from one settings record.
  function view(settings) {
    var s = isRecord(settings) ? settings : {};
    var switches = switchStates(s);
    var privacy = PRIVACIES.indexOf(s.uploadPrivacy) !== -1 ? s.uploadPrivacy : 'private';
    return {
      switches: switches,
      rowsEnabled: rowsEnabled(switches),
      recordQuality: QUALITIES.indexOf(s.recordQuality) !== -1 ? s.recordQuality : 'balanced',
      uploadPrivacy: privacy,
      guildRowShown: privacy === 'guild',
      sharedGuildIds: Array.isArray(s.sharedGuildIds)
        ? s.sharedGuildIds.filter(function (id) { return typeof id === 'string'; })
        : [],
      opacityPercent: opacityPercent(s.overlayOpacity),
      folder: folderView(s.wowDirectory),
    };
  }

  // The value argument of `update_setting`: the value as JSON text.
  function settingValueText(value) {
    return JSON.stringify(value === undefined ? null : value);
  }

  function guildLoadFailure(error) {
    var text = PageText.errorText(error);
    return text.indexOf('Not authenticated') !== -1 || text.indexOf('401') !== -1 ? GUILDS_SIGNED_OUT : GUILDS_FAILED;
  }

  // The checklist for an answer of `get_my_guilds`: one row per guild with
  // an id, checked when the id is shared. An answer that is not a list is
  // refused whole, like a failed load.
  function guildList(guilds, sharedIds) {
    var rows = PageText.guildRows(guilds, sharedIds, true);
    if (rows === null) return { listShown: false, status: GUILDS_FAILED, rows: [] };
    if (rows.length === 0) return { listShown: false, status: NO_GUILDS, rows: [] };
    return { listShown: true, status: '', rows: rows };
  }

  function flavorName(flavor) {
    return Object.prototype.hasOwnProperty.call(FLAVOR_NAMES, flavor) ? FLAVOR_NAMES[flavor] : 'Retail';
  }

  // The line under the game folder for an answer of
  // `detect_wow_installations`, or null when it is hidden.
  function flavorLine(rows) {
    if (!Array.isArray(rows)) return null;
    var seen = [];
    rows.forEach(function (row) {
      if (isRecord(row) && seen.indexOf(row.flavor) === -1) seen.push(row.flavor);
    });
    if (seen.length === 0) return null;
    return 'Found: ' + seen.map(flavorName).join(', ');
  }

  // Where each installation of a `detect_wow_installations` answer lies, one
  // entry per folder in the answer's order: {flavors: "Retail, Classic",
  // place: the folder as the player reads it (the home folder written "~"),
  // path: the folder}. Empty when the answer is not a list.
  function installationPlaces(rows) {
    if (!Array.isArray(rows)) return [];
    var places = [];
    rows.forEach(function (row) {
      if (!isRecord(row) || typeof row.basePath !== 'string' || row.basePath === '') return;
      var place = null;
      for (var i = 0; i < places.length; i++) {
        if (places[i].path === row.basePath) place = places[i];
      }
      if (place === null) {
        place = {
          flavorList: [],
          place: typeof row.displayPath === 'string' && row.displayPath !== '' ? row.displayPath : row.basePath,
          path: row.basePath,
        };
        places.push(place);
      }
      var name = flavorName(row.flavor);
      if (place.flavorList.indexOf(name) === -1) place.flavorList.push(name);
    });
    return places.map(function (place) {
      return { flavors: place.flavorList.join(', '), place: place.place, path: place.path };
    });
  }

  function versionText(version) {
    return typeof version === 'string' && version !== '' ? 'v' + version : DEFAULT_VERSION;
  }

  return Object.freeze({
    SWITCHES: SWITCHES,
    DEPENDENT_ROWS: DEPENDENT_ROWS,
    AUTO_DETECT: AUTO_DETECT,
    DEFAULT_VERSION: DEFAULT_VERSION,
    view: view,
    switchStates: switchStates,
    rowsEnabled: rowsEnabled,
    sliderOpacity: sliderOpacity,
    folderView: folderView,
    settingValueText: settingValueText,
    errorText: PageText.errorText,
    guildLoadFailure: guildLoadFailure,
    guildList: guildList,
    flavorLine: flavorLine,
    installationPlaces: installationPlaces,
    versionText: versionText,
  });
});
