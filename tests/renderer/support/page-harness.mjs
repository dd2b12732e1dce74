// One browser and one page server (under the shell's content security
// policy) for a test file, and a page of the page folder opened with a fake
// page interface.
import { before, after, afterEach } from 'node:test';
import assert from 'node:assert/strict';

import { launchBrowser, openPage, USER_AGENTS } from './browser.mjs';
import { startStaticServer } from './static-server.mjs';
import { fakeBridge } from './fake-bridge.mjs';
import { startMediaServer } from './media-server.mjs';

export { USER_AGENTS };

const CLOCK_START = Date.UTC(2025, 0, 1);

// Call at the top level of a test file; the returned `open` opens a page.
export function pageHarness() {
  let browser;
  let server;
  let media;
  const opened = [];

  before(async () => {
    browser = await launchBrowser();
    media = await startMediaServer();
    server = await startStaticServer({}, { csp: true, mediaOrigins: [media.origin] });
    media.allowOrigin(server.origin);
  });

  const closeOpened = () => Promise.all(opened.splice(0).map((context) => context.close().catch(() => {})));
  afterEach(closeOpened);

  after(async () => {
    await closeOpened();
    await browser?.close();
    await server?.close();
    await media?.close();
  });

  // Opens `file` ("settings.html") with a fake page interface made from
  // `bridgeOptions`. With `clock` the page's timers run on playwright's fake
  // clock, paused from the start: only page.clock.runFor() moves them.
  // `contextOptions` and `routes` go to openPage (browser.mjs).
  async function open(file, { userAgent = USER_AGENTS.linux, clock = false, contextOptions, routes, ...bridgeOptions } = {}) {
    const bridge = fakeBridge({ assetBase: media.base, ...bridgeOptions });
    const { context, page } = await openPage(browser, {
      userAgent,
      bridge,
      clockStart: clock ? CLOCK_START : undefined,
      contextOptions,
      routes,
    });
    opened.push(context);
    await page.goto(`${server.origin}/${file}`);
    return { page, bridge, context };
  }

  // media: the second origin that convertFileSrc points at (media-server.mjs).
  return { open, origin: () => server.origin, media: () => media };
}

// Waits until `fn` (run in the page with `arg`) is truthy.
export function until(page, fn, arg) {
  return page.waitForFunction(fn, arg, { timeout: 5000 });
}

// Waits until the page has invoked `command` at least `count` times.
export function untilInvoked(page, command, count = 1) {
  return until(
    page,
    ([name, n]) => window.__BRINDLEX_CALLS__.filter(([op, arg]) => op === 'invoke' && arg.command === name).length >= n,
    [command, count],
  );
}

export function text(page, selector) {
  return page.locator(selector).textContent();
}

export function hidden(page, selector) {
  return page.locator(selector).evaluate((element) => element.hidden || getComputedStyle(element).display === 'none');
}

// Asserts that the page logged no error (or only errors matching `allowed`).
export function assertNoErrors(page, allowed = []) {
  const unexpected = page.errors.filter((e) => !allowed.some((pattern) => pattern.test(e)));
  assert.deepEqual(unexpected, []);
}

export const notAvailable = (command) => `Command ${command} is not available in this build yet`;
