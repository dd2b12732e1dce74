// UploadModel: the rules of the upload page (file sizes and names, dropped
// files, progress, visibility, the report link), apart from the document.
//
// Pure: no commands, no storage, no document. Registered as the global
// UploadModel in a page; exported as the same frozen object when loaded as a
// module.
(function (root, factory) {
  'use strict';
  if (typeof module === 'object' && module && module.exports) {
    module.exports = factory(require('./page-text-model.js'));
  } else {
    root.UploadModel = factory(root.PageTextModel);
  }
})(typeof globalThis !== 'undefined' ? globalThis : this, function (PageText) {
  'use strict';

  var PROGRESS_CAP = 99;
  var NOT_A_LOG = 'Please drop a combat log file (.txt)';
  var PREPARING = 'Preparing upload...';

  function isRecord(value) {
    return value !== null && typeof value === 'object' && !Array.isArray(value);
  }

  // File sizes with one decimal ("1.5 KB", "0 B").
  function formatSize(bytes) {
    return PageText.formatSize(bytes, false);
  }

  // The last part of a path, after a slash or a backslash.
  function fileName(path) {
    var text = typeof path === 'string' ? path : '';
    var cut = Math.max(text.lastIndexOf('/'), text.lastIndexOf('\\'));
    return text.slice(cut + 1);
  }

  // What a drop of `paths` does: only the first path counts; it must end in
  // ".txt" (any case). Null when nothing was dropped.
  function droppedFile(paths) {
    if (!Array.isArray(paths) || paths.length === 0) return null;
    var first = paths[0];
    if (typeof first !== 'string' || !/\.txt$/i.test(first)) return { error: NOT_A_LOG };
    return { path: first };
  }

  // One "upload-progress" event after the status of the event before it
  // (null for the first): the bar's percentage and the progress line, or
  // null when the event changes nothing.
  function progressStep(previousStatus, event) {
    if (!isRecord(event)) return null;
    if (event.status === 'uploading') {
      var percent = Number(event.progress_percent);
      percent = isFinite(percent) ? Math.min(PROGRESS_CAP, Math.max(0, Math.round(percent))) : 0;
      var total = Number(event.total_bytes);
      var line = isFinite(total) && total > 0
        ? 'Uploading... ' + formatSize(Number(event.bytes_uploaded)) + ' / ' + formatSize(total)
        : 'Uploading...';
      return { percent: percent, line: line };
    }
    if (event.status === 'requesting') return { percent: null, line: PREPARING };
    if (event.status === 'complete' && previousStatus === 'uploading') {
      return { percent: PROGRESS_CAP, line: 'Finalizing...' };
    }
    return null;
  }

  // The arguments of `upload_and_wait` for the chosen file, the settings read
  // at start (or null) and the ids of the checked guild rows.
  function uploadArgs(filePath, settings, checkedGuildIds) {
    var privacy = isRecord(settings) && typeof settings.uploadPrivacy === 'string' && settings.uploadPrivacy !== ''
      ? settings.uploadPrivacy
      : 'private';
    var ids = null;
    if (privacy === 'guild' && Array.isArray(checkedGuildIds) && checkedGuildIds.length > 0) {
      ids = checkedGuildIds.slice();
    }
    return { filePath: filePath, isPublic: privacy === 'public', sharedGuildIds: ids, visibility: privacy };
  }

  // The error box's text for a failed upload. A service that refused it
  // answers a JSON body, which the error carries after " - ": its own words
  // (`message`, else `error`) stand in for the raw body; any other error is
  // shown whole. The whole error stays in the program's log.
  function uploadFailure(error) {
    var whole = PageText.errorText(error);
    var start = whole.indexOf(' - {');
    if (start !== -1) {
      var body = null;
      try {
        body = JSON.parse(whole.slice(start + 3));
      } catch (e) {
        body = null;
      }
      if (isRecord(body)) {
        var said = [body.message, body.error].filter(function (value) {
          return typeof value === 'string' && value.trim() !== '';
        });
        if (said.length > 0) return 'Upload failed: ' + said[0].trim();
      }
    }
    return 'Upload failed: ' + whole;
  }

  // Where the file dialog opens: the "Logs" folder of the first retail
  // installation that `detect_wow_installations` found (they come in order
  // of preference), else of its first installation, else `fallback`.
  function dialogFolder(installations, fallback) {
    var rows = Array.isArray(installations) ? installations.filter(function (row) {
      return isRecord(row) && typeof row.logsDir === 'string' && row.logsDir !== '';
    }) : [];
    var retail = rows.filter(function (row) { return row.flavor === 'retail'; });
    var chosen = retail.length > 0 ? retail[0] : rows[0];
    return chosen ? chosen.logsDir : fallback;
  }

  function reportLinkText(answer) {
    return isRecord(answer) && answer.isForever === true ? 'Open WoW Forever Journal \u2192' : 'View Report \u2192';
  }

  // The guild picker's rows, or none when it stays hidden: only for the
  // guild visibility.
  function guildPicker(settings, guilds) {
    if (!isRecord(settings) || settings.uploadPrivacy !== 'guild') return [];
    return PageText.guildRows(guilds, settings.sharedGuildIds, false) || [];
  }

  return Object.freeze({
    NOT_A_LOG: NOT_A_LOG,
    PREPARING: PREPARING,
    formatSize: formatSize,
    fileName: fileName,
    droppedFile: droppedFile,
    progressStep: progressStep,
    uploadArgs: uploadArgs,
    uploadFailure: uploadFailure,
    dialogFolder: dialogFolder,
    reportLinkText: reportLinkText,
    guildPicker: guildPicker,
    errorText: PageText.errorText,
  });
});
