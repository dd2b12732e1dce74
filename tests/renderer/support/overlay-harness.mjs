// The overlay page in Debian's chromium with the fake bridge and a paused
// fake clock: time moves only when a test advances it, so the 2 s status
// poll, the 4 s log-watch retry and the 15 s popups run without waiting.
import { before, after } from 'node:test';

import { launchBrowser, openPage, USER_AGENTS } from './browser.mjs';
import { fakeBridge } from './fake-bridge.mjs';
import { startStaticServer } from './static-server.mjs';

export const T0 = Date.parse('2026-03-01T20:00:00Z');

export const LOG_PATH = '/home/player/Games/world-of-warcraft/drive_c/Program Files (x86)/World of Warcraft/_retail_/Logs/WoWCombatLog-030126_200000.txt';

// A signed-in player with the game running and a retail log being watched.
export const SIGNED_IN = Object.freeze({
  get_settings: { overlayOpacity: 0.4, showPostSessionPopup: true },
  get_auth_state: { is_authenticated: true },
  is_wow_running: true,
  auto_start_log_watching: { flavor: 'retail', displayName: 'Retail', logPath: LOG_PATH },
  get_watcher_status: { state: 'idle', hasAdvancedLogging: true, isReplaying: false, isPaused: false, lastActivitySecs: 4 },
  show_overlay_passive: true,
});

export class Overlay {
  constructor(page, context, bridge) {
    this.page = page;
    this.context = context;
    this.bridge = bridge;
  }

  // Moves the fake clock on, firing due timers and animation frames.
  async advance(ms) {
    await this.page.clock.runFor(ms);
  }

  async emit(event, payload) {
    await this.bridge.emit(this.page, event, payload);
    await this.advance(250); // layout frames and resizes run on the clock
  }

  // { commands: {name: answer}, failing: {name: error}, holding: [name] }:
  // an answer or a failure replaces whatever the command did before; a held
  // command does not answer until it is released.
  configure(changes) {
    return this.page.evaluate((c) => {
      const config = window.__BRINDLEX_CONFIG__;
      const unhold = (name) => {
        config.deferred = config.deferred.filter((n) => n !== name);
      };
      for (const [name, answer] of Object.entries(c.commands || {})) {
        config.commands[name] = answer;
        delete config.failing[name];
        unhold(name);
      }
      for (const [name, error] of Object.entries(c.failing || {})) {
        config.failing[name] = error;
        unhold(name);
      }
      for (const name of c.holding || []) {
        delete config.failing[name];
        if (!config.deferred.includes(name)) config.deferred.push(name);
      }
    }, changes);
  }

  // Answers every held call of `command` (or rejects them with `value`) and
  // stops holding it.
  release(command, value, ok = true) {
    return this.page.evaluate(
      ([name, v, answered]) => {
        const config = window.__BRINDLEX_CONFIG__;
        config.deferred = config.deferred.filter((n) => n !== name);
        while (window.__BRINDLEX_PENDING__.some((p) => p.name === name)) {
          window.__BRINDLEX_SETTLE__(name, answered ? { value: v } : { error: v });
        }
      },
      [command, value, ok],
    );
  }

  async calls() {
    return this.bridge.calls(this.page);
  }

  async clearCalls() {
    await this.page.evaluate(() => window.__BRINDLEX_CALLS__.splice(0));
  }

  // The arguments of every call of one command, in order.
  async invocations(command) {
    return (await this.calls()).filter(([op, a]) => op === 'invoke' && a.command === command).map(([, a]) => a.args);
  }

  // Every call of one window or opener operation ('currentWindow.setSize', 'opener.openUrl').
  async operations(name) {
    return (await this.calls()).filter(([op]) => op === name).map((call) => call[1]);
  }

  async status() {
    return this.page.evaluate(() => ({
      dot: document.getElementById('status-dot').className.replace(/^status-dot\s*/, ''),
      primary: document.getElementById('status-primary').textContent,
      secondary: document.getElementById('status-secondary').textContent,
    }));
  }

  // [dot, primary, secondary] for compact comparisons.
  async statusLine() {
    const s = await this.status();
    return [s.dot, s.primary, s.secondary];
  }

  text(selector) {
    return this.page.evaluate((sel) => document.querySelector(sel)?.textContent ?? null, selector);
  }

  shown(selector) {
    return this.page.evaluate((sel) => {
      const element = document.querySelector(sel);
      return !!element && getComputedStyle(element).display !== 'none';
    }, selector);
  }

  async popup() {
    if (!(await this.shown('#post-session-popup'))) return null;
    return this.page.evaluate(() => ({
      icon: document.getElementById('popup-icon').textContent,
      tone: document.getElementById('popup-icon').className.replace(/^popup-icon\s*/, ''),
      title: document.getElementById('popup-title').textContent,
      subtitle: document.getElementById('popup-subtitle').textContent,
      button: document.getElementById('popup-button').textContent,
    }));
  }

  async toast() {
    if (!(await this.shown('#warning-toast'))) return null;
    return this.page.evaluate(() => {
      const button = document.getElementById('toast-button');
      return {
        message: document.getElementById('toast-message').textContent,
        button: getComputedStyle(button).display === 'none' ? null : button.textContent,
      };
    });
  }

  logLines() {
    return this.page.evaluate(() =>
      Array.from(document.querySelectorAll('#activity-log-viewer .log-line'), (line) => ({
        level: line.className.replace(/^log-line\s*/, ''),
        text: line.textContent,
      })),
    );
  }

  close() {
    return this.context.close();
  }
}

// Opens the overlay page. `storage` pre-fills local storage; `availHeight`
// stands in for the screen's available height.
export async function openOverlay(browser, server, options = {}) {
  const {
    commands = SIGNED_IN,
    failing = {},
    holding = [],
    visible = false,
    storage = {},
    availHeight = 1040,
    userAgent = USER_AGENTS.linux,
    recording = null,
  } = options;
  const bridge = fakeBridge({ commands: { ...commands }, failing: { ...failing }, deferred: [...holding], visible, recording });
  // The clock is paused at T0 from the start: only advance() moves it.
  const { context, page } = await openPage(browser, { userAgent, bridge, clockStart: T0 - 10 });
  await context.addInitScript(
    ([items, available]) => {
      for (const [key, value] of Object.entries(items)) window.localStorage.setItem(key, value);
      Object.defineProperty(window.screen, 'availHeight', { get: () => available });
    },
    [storage, availHeight],
  );
  await page.setViewportSize({ width: 500, height: 700 });
  await page.goto(`${server.origin}/overlay.html`);
  const overlay = new Overlay(page, context, bridge);
  await overlay.advance(250);
  return overlay;
}

// One browser and one page server for a test file; `withOverlay(options,
// body)` opens a fresh overlay (its own storage) for `body` and closes it.
// `defaults` go under every call's options.
export function overlaySuite(defaults = {}) {
  let browser;
  let server;
  before(async () => {
    browser = await launchBrowser();
    server = await startStaticServer({}, { csp: true });
  });
  after(async () => {
    await browser?.close();
    await server?.close();
  });
  return async function withOverlay(options, body) {
    const overlay = await openOverlay(browser, server, { ...defaults, ...options });
    try {
      await body(overlay);
    } finally {
      await overlay.close();
    }
  };
}

export { USER_AGENTS };
