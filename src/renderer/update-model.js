// UpdateModel: the rules of the update page (the page interface it needs,
// the check's answer and time-out, the download's progress), apart from the
// document.
//
// Pure: no commands, no storage, no document. Registered as the global
// UpdateModel in a page; exported as the same frozen object when loaded as a
// module.
(function (root, factory) {
  'use strict';
  if (typeof module === 'object' && module && module.exports) {
    module.exports = factory(require('./page-text-model.js'));
  } else {
    root.UpdateModel = factory(root.PageTextModel);
  }
})(typeof globalThis !== 'undefined' ? globalThis : this, function (PageText) {
  'use strict';

  var CHECK_TIMEOUT_MS = 10000;
  var CLOSE_AFTER_UP_TO_DATE_MS = 2000;
  var INTERFACE_WAIT_MS = 100;
  var INTERFACE_WAIT_TRIES = 30;
  var TIMED_OUT = 'Timed out - server may be unreachable';
  var DEFAULT_NOTES = 'New version available with improvements and bug fixes.';
  var DEFAULT_ERROR = 'Update failed';
  var UNREADABLE_ANSWER = 'The update check answered in a form this page cannot read.';
  var STATES = Object.freeze(['checking', 'up-to-date', 'available', 'downloading', 'ready', 'error']);

  function isRecord(value) {
    return value !== null && typeof value === 'object' && !Array.isArray(value);
  }

  function hasFunction(object, name) {
    return isRecord(object) && typeof object[name] === 'function';
  }

  // The first part of the page interface that the page needs and that is
  // missing, by name; null when every part is there.
  function missingPart(bridge) {
    if (!hasFunction(bridge, 'invoke')) return 'commands';
    if (!hasFunction(bridge, 'listen')) return 'events';
    if (!hasFunction(bridge.currentWindow, 'close')) return 'window';
    if (!hasFunction(bridge.process, 'relaunch')) return 'process';
    if (!hasFunction(bridge.app, 'getVersion')) return 'application';
    return null;
  }

  // The status line after a failed version read.
  function versionFailure(error) {
    return 'Error: ' + PageText.errorText(error).slice(0, 50);
  }

  // Races `promise` against a timer that fails with the time-out text; the
  // timer is cleared once the promise settles. `timers` ({set, clear})
  // defaults to the global timer functions.
  function withTimeout(promise, ms, timers) {
    var set = timers && timers.set ? timers.set : setTimeout;
    var clear = timers && timers.clear ? timers.clear : clearTimeout;
    return new Promise(function (resolve, reject) {
      var timer = set(function () {
        reject(TIMED_OUT);
      }, ms);
      Promise.resolve(promise).then(function (value) {
        clear(timer);
        resolve(value);
      }, function (error) {
        clear(timer);
        reject(error);
      });
    });
  }

  // What the page shows for an answer of `check_for_updates_detailed`.
  function checkOutcome(answer) {
    if (!isRecord(answer) || typeof answer.available !== 'boolean') {
      return { state: 'error', title: 'Update Check Failed', message: UNREADABLE_ANSWER };
    }
    if (!answer.available) return { state: 'up-to-date', title: 'Up to Date' };
    if (typeof answer.version !== 'string' || typeof answer.current_version !== 'string') {
      return { state: 'error', title: 'Update Check Failed', message: UNREADABLE_ANSWER };
    }
    return {
      state: 'available',
      title: 'Update Available',
      versionLine: 'v' + answer.current_version + ' \u2192 v' + answer.version,
      notes: typeof answer.notes === 'string' && answer.notes.trim() !== '' ? answer.notes : DEFAULT_NOTES,
    };
  }

  // The downloading state for one "update-progress" payload.
  function progressView(payload) {
    var p = isRecord(payload) ? payload : {};
    var progress = typeof p.progress === 'number' && isFinite(p.progress) && p.progress > 0 ? p.progress : 0;
    var total = typeof p.total === 'number' && isFinite(p.total) && p.total > 0 ? p.total : 0;
    var percent = total > 0 ? Math.min(100, Math.round((progress / total) * 100)) : 0;
    return {
      percent: percent,
      percentText: percent + '%',
      sizeText: PageText.formatSize(progress, true) + ' / ' + PageText.formatSize(total, true),
    };
  }

  // The error state's text for an "update-error" payload.
  function eventError(payload) {
    return typeof payload === 'string' && payload !== '' ? payload : DEFAULT_ERROR;
  }

  // An error text cut into its plain pieces ({text}) and the addresses on
  // the maker's download site ({link}), which the page offers to open; a
  // sentence's closing stop stays text.
  var DOWNLOAD_LINK = /https:\/\/download\.brindlex\.example\/[^\s]*/g;
  function errorParts(text) {
    var parts = [];
    var last = 0;
    var match;
    DOWNLOAD_LINK.lastIndex = 0;
    while ((match = DOWNLOAD_LINK.exec(text)) !== null) {
      var link = match[0].replace(/[.,;:!?)]+$/, '');
      if (match.index > last) parts.push({ text: text.slice(last, match.index) });
      parts.push({ link: link });
      last = match.index + link.length;
      DOWNLOAD_LINK.lastIndex = last;
    }
    if (last < text.length) parts.push({ text: text.slice(last) });
    return parts;
  }

  return Object.freeze({
    CHECK_TIMEOUT_MS: CHECK_TIMEOUT_MS,
    CLOSE_AFTER_UP_TO_DATE_MS: CLOSE_AFTER_UP_TO_DATE_MS,
    INTERFACE_WAIT_MS: INTERFACE_WAIT_MS,
    INTERFACE_WAIT_TRIES: INTERFACE_WAIT_TRIES,
    TIMED_OUT: TIMED_OUT,
    DEFAULT_NOTES: DEFAULT_NOTES,
    DEFAULT_ERROR: DEFAULT_ERROR,
    STATES: STATES,
    missingPart: missingPart,
    versionFailure: versionFailure,
    withTimeout: withTimeout,
    checkOutcome: checkOutcome,
    progressView: progressView,
    eventError: eventError,
    errorParts: errorParts,
    errorText: PageText.errorText,
  });
});
