// The platform page script, the fallback page and the presentation model in
// a page, in Debian's chromium, under macOS, Linux and Windows user agents.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';

import { launchBrowser, openPage, USER_AGENTS } from './support/browser.mjs';
import { startStaticServer } from './support/static-server.mjs';
import { fakeBridge } from './support/fake-bridge.mjs';

const FIXTURE = `<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>fixture</title>
<script src="/platform.js"></script>
</head>
<body>
<button id="record" data-requires-recording style="display: inline-block">Record</button>
<p id="note" data-recording-note style="display: block">Recording is for Windows only for now.</p>
<p id="reason" data-recording-reason>Recording is for Windows only for now.</p>
<span id="linux-only" data-linux-only style="display: inline">switch</span>
<span id="tray" data-mac-text="Minimize to menu bar" data-mac-title="Keep in the menu bar" title="Keep in the tray">Minimize to tray</span>
<span id="login" data-mac-text="Start when you log in to your Mac" data-linux-text="Start when you log in" data-linux-title="At login" title="At startup">Start when Windows starts</span>
<script src="/fixture-probe.js"></script>
</body>
</html>`;

// Pages whose policy carries a style nonce: 'unsafe-inline' no longer
// applies, so a style element added by the platform script needs the nonce,
// whether the page's own nonced style element comes before or after it.
const NONCE_POLICY = "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline' 'nonce-n0nce42'";
const NONCED_STYLE = '<style nonce="n0nce42">body { margin: 0; }</style>';
function noncedFixture(styleFirst) {
  return `<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>nonced</title>
${styleFirst ? NONCED_STYLE : ''}
<script src="/platform.js"></script>
${styleFirst ? '' : NONCED_STYLE}
</head>
<body>
<button id="record" data-requires-recording>Record</button>
<p id="note" data-recording-note>Recording is for Windows only for now.</p>
</body>
</html>`;
}

// Runs while the body is still being parsed, right after the marked elements.
const PROBE = `window.__probe = {
  record: getComputedStyle(document.getElementById('record')).display,
  trayText: document.getElementById('tray').textContent
};`;

let browser;
let server;

before(async () => {
  browser = await launchBrowser();
  server = await startStaticServer({
    '/fixture.html': { body: FIXTURE },
    '/fixture-probe.js': { body: PROBE, headers: { 'Content-Type': 'text/javascript' } },
    '/nonced-style-first.html': { body: noncedFixture(true), headers: { 'Content-Security-Policy': NONCE_POLICY } },
    '/nonced-style-last.html': { body: noncedFixture(false), headers: { 'Content-Security-Policy': NONCE_POLICY } },
  });
});

after(async () => {
  await browser?.close();
  await server?.close();
});

async function readFixture(userAgent, bridge) {
  const { context, page } = await openPage(browser, { userAgent, bridge });
  try {
    await page.goto(`${server.origin}/fixture.html`);
    const state = await page.evaluate(() => ({
      platform: document.documentElement.getAttribute('data-platform'),
      recording: document.documentElement.getAttribute('data-recording'),
      record: getComputedStyle(document.getElementById('record')).display,
      note: getComputedStyle(document.getElementById('note')).display,
      reason: document.getElementById('reason').textContent,
      linuxOnly: getComputedStyle(document.getElementById('linux-only')).display,
      trayText: document.getElementById('tray').textContent,
      trayTitle: document.getElementById('tray').getAttribute('title'),
      loginText: document.getElementById('login').textContent,
      loginTitle: document.getElementById('login').getAttribute('title'),
      frozen: Object.isFrozen(window.BrindlexPlatform),
      info: { ...window.BrindlexPlatform },
      probe: window.__probe,
    }));
    assert.deepEqual(page.errors, []);
    return state;
  } finally {
    await context.close();
  }
}

test('a macOS user agent: no recording, Mac wording, the macOS logs folder', async () => {
  const state = await readFixture(USER_AGENTS.macos);
  assert.equal(state.platform, 'macos');
  assert.equal(state.recording, 'unsupported');
  assert.equal(state.record, 'none');
  assert.equal(state.note, 'block');
  assert.equal(state.trayText, 'Minimize to menu bar');
  assert.equal(state.trayTitle, 'Keep in the menu bar');
  assert.deepEqual([state.loginText, state.loginTitle], ['Start when you log in to your Mac', 'At startup']);
  assert.ok(state.frozen);
  assert.deepEqual(state.info, {
    platform: 'macos',
    isMac: true,
    isLinux: false,
    recordingSupported: false,
    recordingUnavailableReason: '',
    defaultLogsDir: '/Applications/World of Warcraft/_retail_/Logs',
  });
  assert.equal(state.reason, 'Recording is for Windows only for now.');
  assert.equal(state.linuxOnly, 'none');
  // Hidden before the rest of the body was parsed; wording swapped only afterwards.
  assert.deepEqual(state.probe, { record: 'none', trayText: 'Minimize to tray' });
});

test('a Linux user agent: no recording, the Linux wording with the Windows tray words, the Lutris logs folder', async () => {
  const state = await readFixture(USER_AGENTS.linux, fakeBridge());
  assert.equal(state.platform, 'linux');
  assert.equal(state.recording, 'unsupported');
  assert.equal(state.record, 'none');
  assert.equal(state.note, 'block');
  assert.equal(state.trayText, 'Minimize to tray');
  assert.equal(state.trayTitle, 'Keep in the tray');
  assert.deepEqual([state.loginText, state.loginTitle], ['Start when you log in', 'At login']);
  assert.deepEqual(state.info, {
    platform: 'linux',
    isMac: false,
    isLinux: true,
    recordingSupported: false,
    recordingUnavailableReason: 'Recording cannot run in this Brindlex session.',
    defaultLogsDir: '~/Games/world-of-warcraft/drive_c/Program Files (x86)/World of Warcraft/_retail_/Logs',
  });
  assert.equal(state.reason, 'Recording cannot run in this Brindlex session.');
  assert.equal(state.linuxOnly, 'inline');
});

test('Linux: recording is offered where the program says it runs, else the note gives its reason', async () => {
  const supported = await readFixture(USER_AGENTS.linux, fakeBridge({ recording: { supported: true, reason: '' } }));
  assert.deepEqual([supported.recording, supported.record, supported.note], ['supported', 'inline-block', 'none']);
  assert.equal(supported.info.recordingSupported, true);
  assert.equal(supported.info.recordingUnavailableReason, '');

  const reason = 'Recording needs an X11 display (XWayland on a Wayland desktop), and this session has none.';
  const unsupported = await readFixture(USER_AGENTS.linux, fakeBridge({ recording: { supported: false, reason } }));
  assert.deepEqual([unsupported.recording, unsupported.record, unsupported.note], ['unsupported', 'none', 'block']);
  assert.equal(unsupported.reason, reason);
  assert.equal(unsupported.info.recordingUnavailableReason, reason);

  // Only Linux asks the program: elsewhere its answer changes nothing.
  const mac = await readFixture(USER_AGENTS.macos, fakeBridge({ recording: { supported: true, reason: '' } }));
  assert.equal(mac.recording, 'unsupported');
});

test('a Windows user agent: recording offered, Windows wording kept', async () => {
  for (const userAgent of [USER_AGENTS.windows, USER_AGENTS.android]) {
    const state = await readFixture(userAgent);
    assert.equal(state.platform, 'windows');
    assert.equal(state.recording, 'supported');
    assert.equal(state.record, 'inline-block');
    assert.equal(state.note, 'none');
    assert.equal(state.trayText, 'Minimize to tray');
    assert.equal(state.trayTitle, 'Keep in the tray');
    assert.deepEqual(state.info, {
      platform: 'windows',
      isMac: false,
      isLinux: false,
      recordingSupported: true,
      recordingUnavailableReason: '',
      defaultLogsDir: 'C:\\Program Files (x86)\\World of Warcraft\\_retail_\\Logs',
    });
  }
});

test('the hiding rules hold under a style nonce whatever the order of style and script', async () => {
  // Without constructed style sheets the platform script falls back to a
  // style element that must carry the page's nonce.
  const withoutConstructedSheets = () => {
    delete Document.prototype.adoptedStyleSheets;
  };
  const cases = [
    { page: 'nonced-style-first', constructed: true },
    { page: 'nonced-style-last', constructed: true },
    { page: 'nonced-style-first', constructed: false },
    { page: 'nonced-style-last', constructed: false },
  ];
  for (const { page: name, constructed } of cases) {
    const { context, page } = await openPage(browser, { userAgent: USER_AGENTS.linux });
    try {
      if (!constructed) await context.addInitScript(withoutConstructedSheets);
      const violations = [];
      page.on('console', (m) => {
        if (/Content Security Policy/i.test(m.text())) violations.push(m.text());
      });
      await page.goto(`${server.origin}/${name}.html`);
      const state = await page.evaluate(() => ({
        record: getComputedStyle(document.getElementById('record')).display,
        note: getComputedStyle(document.getElementById('note')).display,
        constructed: 'adoptedStyleSheets' in document && document.adoptedStyleSheets.length > 0,
      }));
      const label = `${name}, constructed sheets ${constructed}`;
      assert.deepEqual(state, { record: 'none', note: 'block', constructed }, label);
      // A style element refused by the policy would show here, even when a later one made up for it.
      if (name === 'nonced-style-first' || constructed) assert.deepEqual(violations, [], label);
    } finally {
      await context.close();
    }
  }
});

test('any path the table lacks lands on the overlay page', async () => {
  for (const path of ['/', '/index.html', '/no-such-page', '/deep/no/such/page.html']) {
    const { context, page } = await openPage(browser, { bridge: fakeBridge() });
    try {
      await page.goto(server.origin + path);
      await page.waitForURL(`${server.origin}/overlay.html`);
      assert.equal(await page.title(), 'Brindlex', path);
    } finally {
      await context.close();
    }
  }
});

test('in a page, a failed show is passed on with focusable restored', async () => {
  const bridge = fakeBridge({ failing: { 'currentWindow.show': 'window is closing' } });
  const { context, page } = await openPage(browser, { bridge });
  try {
    await page.goto(`${server.origin}/overlay.html`);
    const outcome = await page.evaluate(() =>
      window.WindowPresentationModel.showWithoutActivation(window.__BRINDLEX__.currentWindow).then(
        () => 'shown',
        (error) => `rejected: ${error}`,
      ),
    );
    assert.equal(outcome, 'rejected: window is closing');
    // The page's own show at load failed the same way and said so on its console.
    assert.ok(page.errors.some((e) => e.includes('could not show the window')), String(page.errors));
    const calls = await bridge.calls(page);
    assert.deepEqual(calls.at(-1), ['currentWindow.setFocusable', true]);
    assert.ok(!calls.some(([name]) => name === 'currentWindow.setFocus'));
  } finally {
    await context.close();
  }
});
