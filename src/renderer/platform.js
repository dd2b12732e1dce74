// Platform layer, loaded as a plain script in the head of the overlay,
// settings and upload pages before any markup is rendered, so that nothing
// meant for another platform ever flashes on screen.
//
// Sets data-platform ("macos", "linux" or "windows") and data-recording
// ("supported" or "unsupported") on the root element, hides the markup that
// the platform cannot use, and publishes the frozen BrindlexPlatform object.
// Video recording exists on Windows, and on Linux where the program says so
// through its page interface (window.__BRINDLEX__.recording, defined before
// any page script runs: the capture helper installed and an X11 display);
// where it cannot run on Linux, elements marked data-recording-reason say
// why, in the program's sentence. The markup carries the Windows wording;
// once the document has been parsed, macOS swaps in its own (data-mac-text,
// data-mac-title: the menu bar, the Mac) and Linux its own (data-linux-text,
// data-linux-title: login rather than Windows startup, and "Linux" where
// macOS says "a Mac"; the tray keeps the Windows words). Elements marked
// data-linux-only show on Linux only.
(function () {
  'use strict';

  var userAgent = (typeof navigator !== 'undefined' && navigator.userAgent) || '';
  var platform;
  if (userAgent.indexOf('Macintosh') !== -1 || userAgent.indexOf('Mac OS X') !== -1) {
    platform = 'macos';
  } else if (userAgent.indexOf('Linux') !== -1 && userAgent.indexOf('Android') === -1) {
    platform = 'linux';
  } else {
    platform = 'windows';
  }
  var isMac = platform === 'macos';
  var bridge = window.__BRINDLEX__;
  var linuxRecording = platform === 'linux' && bridge && bridge.recording ? bridge.recording : null;
  var recordingSupported = platform === 'windows' || (linuxRecording !== null && linuxRecording.supported === true);
  // Why recording cannot run here, on Linux only.
  var recordingReason = '';
  if (platform === 'linux' && !recordingSupported) {
    recordingReason = linuxRecording && typeof linuxRecording.reason === 'string' && linuxRecording.reason
      ? linuxRecording.reason
      : 'Recording cannot run in this Brindlex session.';
  }

  // Where the combat-log file dialog opens. On Linux the Lutris installation
  // under the home folder; the page cannot know the home folder, so the
  // native dialog expands the leading "~/".
  var defaultLogsDirs = {
    macos: '/Applications/World of Warcraft/_retail_/Logs',
    windows: 'C:\\Program Files (x86)\\World of Warcraft\\_retail_\\Logs',
    linux: '~/Games/world-of-warcraft/drive_c/Program Files (x86)/World of Warcraft/_retail_/Logs'
  };

  var root = document.documentElement;
  root.setAttribute('data-platform', platform);
  root.setAttribute('data-recording', recordingSupported ? 'supported' : 'unsupported');

  addHidingRules(
    ':root[data-recording="unsupported"] [data-requires-recording] { display: none !important; }\n' +
    ':root[data-recording="supported"] [data-recording-note] { display: none !important; }\n' +
    ':root:not([data-platform="linux"]) [data-linux-only] { display: none !important; }\n'
  );

  window.BrindlexPlatform = Object.freeze({
    platform: platform,
    isMac: isMac,
    isLinux: platform === 'linux',
    recordingSupported: recordingSupported,
    recordingUnavailableReason: recordingReason,
    defaultLogsDir: defaultLogsDirs[platform]
  });

  // The rules must hold whatever the order of the page's own style and
  // script elements. A constructed style sheet is not an inline style, so a
  // policy's style-src (nonces) does not apply to it. Where the web view has
  // no constructed style sheets, a style element carries the page's style
  // nonce (the script's own, or the nonce of a style element already
  // parsed); when the page's nonced style element comes after this script,
  // the rules are added once more with its nonce when the document has been
  // parsed.
  function addHidingRules(rules) {
    if (adoptRules(rules)) return;
    var used = pageNonce();
    insertStyle(rules, used);
    if (document.readyState === 'loading') {
      document.addEventListener('DOMContentLoaded', function () {
        var nonce = pageNonce();
        if (nonce && nonce !== used) insertStyle(rules, nonce);
      }, { once: true });
    }
  }

  function adoptRules(rules) {
    if (typeof CSSStyleSheet !== 'function' || !('adoptedStyleSheets' in document)) return false;
    try {
      var sheet = new CSSStyleSheet();
      sheet.replaceSync(rules);
      document.adoptedStyleSheets = document.adoptedStyleSheets.concat([sheet]);
      return true;
    } catch (error) {
      return false;
    }
  }

  function pageNonce() {
    var script = document.currentScript;
    if (script && script.nonce) return script.nonce;
    var styled = document.querySelector('style[nonce]');
    return (styled && styled.nonce) || '';
  }

  function insertStyle(rules, nonce) {
    var style = document.createElement('style');
    if (nonce) style.nonce = nonce;
    style.textContent = rules;
    (document.head || root).appendChild(style);
  }

  var WORDING = {
    macos: { text: 'data-mac-text', title: 'data-mac-title' },
    linux: { text: 'data-linux-text', title: 'data-linux-title' }
  };

  function swapWording() {
    var wording = WORDING[platform];
    var texts = document.querySelectorAll('[' + wording.text + ']');
    for (var i = 0; i < texts.length; i++) {
      texts[i].textContent = texts[i].getAttribute(wording.text);
    }
    var titles = document.querySelectorAll('[' + wording.title + ']');
    for (var j = 0; j < titles.length; j++) {
      titles[j].setAttribute('title', titles[j].getAttribute(wording.title));
    }
    if (recordingReason) {
      var reasons = document.querySelectorAll('[data-recording-reason]');
      for (var k = 0; k < reasons.length; k++) reasons[k].textContent = recordingReason;
    }
  }

  if (platform !== 'windows') {
    if (document.readyState === 'loading') {
      document.addEventListener('DOMContentLoaded', swapWording, { once: true });
    } else {
      swapWording();
    }
  }
})();
