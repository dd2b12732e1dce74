// Launches Debian's chromium through playwright-core (no browser download).
// Every launch gets a fresh temporary profile from playwright.
import { chromium } from 'playwright-core';

export const CHROMIUM_PATH = process.env.BRINDLEX_CHROMIUM || '/usr/bin/chromium';

export const USER_AGENTS = Object.freeze({
  macos:
    'Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko)',
  linux:
    'Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.0 Safari/605.1.15',
  windows:
    'Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0 Safari/537.36',
  android:
    'Mozilla/5.0 (Linux; Android 14; Pixel 8) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0 Mobile Safari/537.36',
});

export async function launchBrowser() {
  return chromium.launch({
    executablePath: CHROMIUM_PATH,
    headless: true,
    args: [
      '--headless',
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
  });
}

// A new context (own storage) with an optional user agent, and one page in
// it whose console errors and page errors are collected in `page.errors`.
// With `clockStart` (Unix ms) every timer of the context, the fake page
// interface's included, runs on playwright's fake clock, paused from the
// start: only clock.runFor() moves it. `contextOptions` go to the new
// context (viewport, reducedMotion); `routes` are [url pattern, handler]
// pairs for context.route (outside hosts answered by the test).
export async function openPage(browser, { userAgent, bridge, clockStart, contextOptions = {}, routes = [] } = {}) {
  const context = await browser.newContext({ ...(userAgent ? { userAgent } : {}), ...contextOptions });
  for (const [pattern, handler] of routes) await context.route(pattern, handler);
  if (clockStart !== undefined) {
    await context.clock.install({ time: clockStart });
    await context.clock.pauseAt(clockStart + 10);
  }
  if (bridge) await bridge.install(context);
  const page = await context.newPage();
  page.errors = [];
  page.on('pageerror', (error) => page.errors.push(String(error)));
  page.on('console', (message) => {
    if (message.type() === 'error') page.errors.push(message.text());
  });
  return { context, page };
}
