// PageTextModel: texts that the settings, upload and update pages build from
// values of the native side: error texts, file sizes and guild rows.
//
// Pure: no commands, no storage, no document. Registered as the global
// PageTextModel in a page; exported as the same frozen object when loaded as
// a module.
(function (root, factory) {
  'use strict';
  var model = factory();
  if (typeof module === 'object' && module && module.exports) {
    module.exports = model;
  } else {
    root.PageTextModel = model;
  }
})(typeof globalThis !== 'undefined' ? globalThis : this, function () {
  'use strict';

  var UNITS = ['B', 'KB', 'MB', 'GB'];

  function isRecord(value) {
    return value !== null && typeof value === 'object' && !Array.isArray(value);
  }

  function text(value) {
    return typeof value === 'string' ? value : '';
  }

  // The text of a command's rejection: most commands reject with a text,
  // some with an object that carries `message`.
  function errorText(error) {
    if (typeof error === 'string') return error;
    if (isRecord(error) && typeof error.message === 'string') return error.message;
    if (error instanceof Error) return error.message;
    return String(error);
  }

  // "{n} {unit}" with units B, KB, MB, GB in steps of 1024 and one decimal;
  // with `trimZero` a trailing ".0" is dropped. "0 B" for zero and for
  // anything that is not a size.
  function formatSize(bytes, trimZero) {
    if (typeof bytes !== 'number' || !isFinite(bytes) || bytes <= 0) return '0 B';
    var unit = 0;
    var value = bytes;
    while (value >= 1024 && unit < UNITS.length - 1) {
      value /= 1024;
      unit += 1;
    }
    var number = value.toFixed(1);
    if (trimZero && number.slice(-2) === '.0') number = number.slice(0, -2);
    return number + ' ' + UNITS[unit];
  }

  // One row per guild of a `get_my_guilds` answer that carries an id:
  // {guildId, name, detail "{REGION}-{realmSlug}", checked}; with
  // `withCharacters` the detail ends in " ({names})". Null when the answer
  // is not a list.
  function guildRows(guilds, sharedIds, withCharacters) {
    if (!Array.isArray(guilds)) return null;
    var shared = Array.isArray(sharedIds) ? sharedIds : [];
    var rows = [];
    guilds.forEach(function (guild) {
      if (!isRecord(guild) || typeof guild.guildId !== 'string' || guild.guildId === '') return;
      var detail = text(guild.region).toUpperCase() + '-' + text(guild.realmSlug);
      if (withCharacters) {
        var names = Array.isArray(guild.characterNames) ? guild.characterNames.filter(function (n) {
          return typeof n === 'string';
        }) : [];
        detail += ' (' + names.join(', ') + ')';
      }
      rows.push({
        guildId: guild.guildId,
        name: text(guild.guildName),
        detail: detail,
        checked: shared.indexOf(guild.guildId) !== -1,
      });
    });
    return rows;
  }

  return Object.freeze({
    errorText: errorText,
    formatSize: formatSize,
    guildRows: guildRows,
  });
});
