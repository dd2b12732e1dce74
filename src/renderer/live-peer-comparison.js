// LivePeerComparison: checks the peer comparison of a coaching card against
// the card's own identity and draws it as text. Fails closed: any rule that
// does not hold gives no view at all.
//
// Registered as the global LivePeerComparison in a page; exported as the same
// frozen object when loaded as a module.
(function (root, factory) {
  'use strict';
  var model = factory();
  if (typeof module === 'object' && module && module.exports) {
    module.exports = model;
  } else {
    root.LivePeerComparison = model;
  }
})(typeof globalThis !== 'undefined' ? globalThis : this, function () {
  'use strict';

  var NORMALIZATION = 'raw_player_spell_cast_success_per_active_minute';
  var CAST_WINDOW = 'whole_pull_including_pre_pull';
  var COHORT_BOSS = 'same_boss_difficulty_spec_patch_kills';
  var COHORT_POOLED = 'same_spec_difficulty_patch_kills';
  var CAST_EVENT_KIND = 'cast_intent_unresolved';
  var CLAIM_FLAGS = [
    'buildMatched',
    'durationMatched',
    'buttonPressClaimsAllowed',
    'missedOpportunityClaimsAllowed',
    'performanceCausationClaimsAllowed'
  ];
  var RATE_TOLERANCE = 0.00501;

  function isRecord(value) {
    return value !== null && typeof value === 'object' && !Array.isArray(value);
  }

  // Non-blank: something is left once Unicode White_Space is trimmed, the
  // set the native check trims (String.prototype.trim differs: it strips
  // U+FEFF, which is no white space, and keeps U+0085, which is).
  var NOT_WHITE_SPACE = /[^\t\n\u000b\f\r \u0085\u00a0\u1680\u2000-\u200a\u2028\u2029\u202f\u205f\u3000]/;

  function isText(value) {
    return typeof value === 'string' && NOT_WHITE_SPACE.test(value);
  }

  function isPositiveInteger(value) {
    return Number.isSafeInteger(value) && value > 0;
  }

  function isPositiveNumber(value) {
    return typeof value === 'number' && isFinite(value) && value > 0;
  }

  // An RFC 3339 date-time: date, "T", "t" or a space, hh:mm:ss with an
  // optional fraction, then "Z" (either case) or a +hh:mm / -hh:mm offset.
  var RFC3339 = /^([0-9]{4})-([0-9]{2})-([0-9]{2})[Tt ]([0-9]{2}):([0-9]{2}):([0-9]{2})(?:\.([0-9]+))?(?:([Zz])|([+-])([0-9]{2}):([0-9]{2}))$/;

  // Days since 1970-01-01 of a proleptic Gregorian date.
  function daysFromCivil(year, month, day) {
    var y = month <= 2 ? year - 1 : year;
    var era = Math.floor(y / 400);
    var yearOfEra = y - era * 400;
    var dayOfYear = Math.floor((153 * (month + (month > 2 ? -3 : 9)) + 2) / 5) + day - 1;
    var dayOfEra = yearOfEra * 365 + Math.floor(yearOfEra / 4) - Math.floor(yearOfEra / 100) + dayOfYear;
    return era * 146097 + dayOfEra - 719468;
  }

  function daysInMonth(year, month) {
    if (month === 2) return (year % 4 === 0 && year % 100 !== 0) || year % 400 === 0 ? 29 : 28;
    return [4, 6, 9, 11].indexOf(month) !== -1 ? 30 : 31;
  }

  // The instant of an RFC 3339 text as whole UTC seconds and nanoseconds (a
  // fraction's first nine digits; a leap second counts as the second before
  // plus one whole second), as the native check reads it; null when it is
  // none. Date.parse would keep whole milliseconds only, and take other
  // forms besides.
  function instant(value) {
    var m = typeof value === 'string' ? RFC3339.exec(value) : null;
    if (!m) return null;
    var year = Number(m[1]), month = Number(m[2]), day = Number(m[3]);
    var hour = Number(m[4]), minute = Number(m[5]), second = Number(m[6]);
    if (month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month)) return null;
    if (hour > 23 || minute > 59 || second > 60) return null;
    var offset = 0;
    if (!m[8]) {
      var offsetHours = Number(m[10]), offsetMinutes = Number(m[11]);
      if (offsetHours > 23 || offsetMinutes > 59) return null;
      offset = (m[9] === '+' ? 1 : -1) * (offsetHours * 3600 + offsetMinutes * 60);
    }
    var nanos = m[7] ? Number((m[7] + '00000000').slice(0, 9)) : 0;
    if (second === 60) {
      second = 59;
      nanos += 1e9;
    }
    return {
      seconds: daysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second - offset,
      nanos: nanos
    };
  }

  function isEarlier(a, b) {
    return a.seconds < b.seconds || (a.seconds === b.seconds && a.nanos < b.nanos);
  }

  function identityHolds(payload, pc, replay) {
    if (!isText(payload.fightId) || payload.fightId !== pc.fightId || payload.fightId !== replay.fightId) return false;
    if (!isText(replay.sessionId) || replay.sessionId !== pc.sessionId || pc.sessionId !== payload.reportId) {
      return false;
    }
    if (!Number.isSafeInteger(replay.encounterIdx) || replay.encounterIdx < 0) return false;
    if (replay.encounterIdx !== pc.encounterIdx) return false;
    if (!isText(payload.playerName) || payload.playerName !== pc.playerName) return false;
    if (!isText(pc.playerGuid)) return false;
    if (payload.playerGuid !== undefined && payload.playerGuid !== null && payload.playerGuid !== pc.playerGuid) {
      return false;
    }
    return true;
  }

  function abilityHolds(row, pc, seenSpells) {
    if (!isRecord(row)) return false;
    if (!isPositiveInteger(row.spellId) || seenSpells.indexOf(row.spellId) !== -1) return false;
    seenSpells.push(row.spellId);
    if (!isText(row.spellName) || !isPositiveInteger(row.playerCastEvents)) return false;
    var rates = ['playerCastsPerMinute', 'topMedianCastsPerMinute', 'topP25CastsPerMinute', 'topP75CastsPerMinute'];
    for (var i = 0; i < rates.length; i++) {
      if (!isPositiveNumber(row[rates[i]])) return false;
    }
    if (!(row.topP25CastsPerMinute <= row.topMedianCastsPerMinute &&
          row.topMedianCastsPerMinute <= row.topP75CastsPerMinute)) {
      return false;
    }
    var share = row.topDecileUsageShare;
    if (!isPositiveNumber(share) || share < 0.5 || share > 1) return false;
    if (row.castEventKind !== CAST_EVENT_KIND) return false;
    var expected = (row.playerCastEvents * 60000) / pc.playerActiveMs;
    return Math.abs(row.playerCastsPerMinute - expected) <= RATE_TOLERANCE;
  }

  function comparisonHolds(pc) {
    if (!isPositiveInteger(pc.specId) || !isPositiveInteger(pc.encounterId)) return false;
    if (!isText(pc.specName) || !isText(pc.encounterName) || !isText(pc.difficulty) || !isText(pc.patch)) return false;
    if (!/^[0-9]+\.[0-9]+\.[0-9]+$/.test(pc.patch)) return false;
    if (!isPositiveInteger(pc.pullDurationMs) || !isPositiveInteger(pc.playerActiveMs)) return false;
    if (pc.playerActiveMs < 60000 || pc.playerActiveMs > pc.pullDurationMs) return false;
    if (typeof pc.pullIsKill !== 'boolean') return false;
    if (pc.normalization !== NORMALIZATION || pc.castWindow !== CAST_WINDOW) return false;
    if (pc.cohort !== COHORT_BOSS && pc.cohort !== COHORT_POOLED) return false;
    if (pc.rankMetric !== 'dps' && pc.rankMetric !== 'hps') return false;
    for (var i = 0; i < CLAIM_FLAGS.length; i++) {
      if (pc[CLAIM_FLAGS[i]] !== false) return false;
    }
    var minimumCohort = pc.cohort === COHORT_POOLED ? 200 : 100;
    if (!isPositiveInteger(pc.cohortParses) || pc.cohortParses < minimumCohort) return false;
    if (!isPositiveInteger(pc.topDecileParses) || pc.topDecileParses < 10) return false;
    if (pc.topDecileParses !== Math.floor(pc.cohortParses / 10)) return false;
    if (!isPositiveInteger(pc.topDecilePlayers) || pc.topDecilePlayers < 8) return false;
    if (pc.topDecilePlayers > pc.topDecileParses) return false;
    var windowStart = instant(pc.windowStartUtc);
    var benchmarkUpdated = instant(pc.benchmarkUpdatedUtc);
    if (!windowStart || !benchmarkUpdated || !isEarlier(windowStart, benchmarkUpdated)) return false;
    if (!Array.isArray(pc.abilities) || pc.abilities.length < 1 || pc.abilities.length > 3) return false;
    var seenSpells = [];
    for (var j = 0; j < pc.abilities.length; j++) {
      if (!abilityHolds(pc.abilities[j], pc, seenSpells)) return false;
    }
    return true;
  }

  // Two decimals, then trailing zeros and a trailing point removed.
  function formatRate(value) {
    return value.toFixed(2).replace(/0+$/, '').replace(/\.$/, '');
  }

  function twoDigits(n) {
    return (n < 10 ? '0' : '') + n;
  }

  function view(payload) {
    if (!isRecord(payload) || !isRecord(payload.peerComparison) || !isRecord(payload.localReplay)) return null;
    var pc = payload.peerComparison;
    if (pc.schemaVersion !== 1) return null;
    if (!identityHolds(payload, pc, payload.localReplay) || !comparisonHolds(pc)) return null;

    var pooled = pc.cohort === COHORT_POOLED;
    var minutes = Math.floor(pc.pullDurationMs / 60000);
    var seconds = Math.floor(pc.pullDurationMs / 1000) % 60;
    var rows = pc.abilities.map(function (row) {
      return Object.freeze({
        spellName: row.spellName,
        playerRate: formatRate(row.playerCastsPerMinute),
        topMedianRate: formatRate(row.topMedianCastsPerMinute)
      });
    });
    return Object.freeze({
      heading: 'Alongside top players',
      windowLine: 'Your ' + minutes + ':' + twoDigits(seconds) + ' ' + (pc.pullIsKill ? 'kill' : 'wipe') +
        ' \u00b7 top players\u2019 full kills',
      identityLine: pooled
        ? pc.specName + ' \u00b7 ' + pc.difficulty + ' \u00b7 mixed bosses \u00b7 patch ' + pc.patch
        : pc.specName + ' \u00b7 ' + pc.difficulty + ' ' + pc.encounterName + ' \u00b7 patch ' + pc.patch,
      unitsLine: 'Raw events per active minute',
      medianLine: 'Top median: top 10% by ' + pc.rankMetric.toUpperCase() + ', among kills using each spell.',
      limitsLine: (pooled ? 'Bosses, builds' : 'Builds') +
        ' and fight lengths vary. Automatic events can count; rate differences aren\u2019t missed casts.',
      rows: Object.freeze(rows)
    });
  }

  // Draws the block into `container` with text nodes only; false (and
  // nothing drawn) when the comparison does not validate.
  function appendTo(container, payload) {
    var shown = view(payload);
    if (!shown || !container || !container.ownerDocument) return false;
    var doc = container.ownerDocument;

    function element(tag, className, text) {
      var node = doc.createElement(tag);
      if (className) node.className = className;
      if (text !== undefined) node.textContent = text;
      return node;
    }

    var section = element('section', 'peer-comparison');
    section.setAttribute('aria-label', 'Observed spell use alongside top players');
    section.appendChild(element('div', 'peer-comparison-heading', shown.heading));
    section.appendChild(element('div', 'peer-comparison-window', shown.windowLine));
    section.appendChild(element('div', 'peer-comparison-identity', shown.identityLine));
    section.appendChild(element('div', 'peer-comparison-units', shown.unitsLine));
    var list = element('ul', 'peer-comparison-abilities');
    list.setAttribute('aria-label', 'Observed ability rates');
    shown.rows.forEach(function (row) {
      var item = element('li', 'peer-comparison-ability');
      item.appendChild(element('span', 'peer-comparison-spell', row.spellName + ': '));
      item.appendChild(element('span', 'peer-comparison-you', 'you ' + row.playerRate));
      item.appendChild(element('span', 'peer-comparison-separator', ' \u00b7 '));
      item.appendChild(element('span', 'peer-comparison-top', 'top median ' + row.topMedianRate));
      list.appendChild(item);
    });
    section.appendChild(list);
    section.appendChild(element('div', 'peer-comparison-median', shown.medianLine));
    section.appendChild(element('div', 'peer-comparison-limits', shown.limitsLine));
    container.appendChild(section);
    return true;
  }

  return Object.freeze({
    view: view,
    appendTo: appendTo
  });
});
