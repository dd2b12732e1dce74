// The page's reach to the document and the native side: the element table,
// the page interface (commands, events, asset addresses), the stored
// preferences, and the small document helpers every part shares.
//
// The base of the page: it imports no module of the page. Nothing here
// touches the document outside a function, so node can import it.

// At most this wide, the window takes the compact layout.
export const COMPACT_WIDTH_PX = 920;

// --- the element table

export const els = {};

export function buildElements() {
  for (const element of document.querySelectorAll('[id]')) els[element.id] = element;
  return els;
}

// Whether the stage shows the player (not the empty or the unavailable view).
export function isPlayerVisible() {
  return !els.player.hidden;
}

// --- the page interface

export function bridge() {
  return window.__BRINDLEX__;
}

export function invoke(command, args) {
  const api = bridge();
  if (!api || typeof api.invoke !== 'function') return Promise.reject(new Error('The page interface is missing.'));
  return args === undefined ? api.invoke(command) : api.invoke(command, args);
}

// Listens to a native event; a refused or missing listener is only logged
// (`what` names the events in the warning): the page works without it.
export function listenNative(name, handler, what) {
  try {
    const listening = bridge().listen(name, handler);
    if (listening && typeof listening.catch === 'function') listening.catch((error) => console.warn(`No ${what}:`, error));
  } catch (error) {
    console.warn(`No ${what}:`, error);
  }
}

// The asset server's address of a local media file.
export function assetUrl(filePath) {
  return bridge().convertFileSrc(filePath);
}

// An address in the form the document compares it (absolute).
export function canonicalSource(source) {
  if (!source) return '';
  try {
    return new URL(source, document.baseURI).href;
  } catch {
    return String(source);
  }
}

export function nextFrame(fn) {
  window.requestAnimationFrame(() => fn());
}

// --- preferences: never fail visibly

export function readReplayPreference(key, fallback) {
  try {
    const value = window.localStorage.getItem(key);
    return value === null ? fallback : value;
  } catch {
    return fallback;
  }
}

export function writeReplayPreference(key, value) {
  try {
    window.localStorage.setItem(key, value);
  } catch {
    /* playback stays usable without preferences */
  }
}

// --- radio groups of buttons

export function enableRadioArrowKeys(group, selector) {
  if (!group) return;
  const buttons = () => Array.from(group.querySelectorAll(selector)).filter((b) => b.offsetParent !== null || b.getClientRects().length > 0);
  const updateTabStops = () => {
    const all = Array.from(group.querySelectorAll(selector));
    const visible = buttons();
    const checked = visible.find((b) => b.getAttribute('aria-checked') === 'true') || visible[0];
    for (const button of all) button.tabIndex = button === checked ? 0 : -1;
  };
  updateTabStops();
  group.addEventListener('click', () => nextFrame(updateTabStops));
  group.addEventListener('keydown', (event) => {
    const list = buttons();
    const index = list.indexOf(document.activeElement);
    if (index === -1 || list.length === 0) return;
    let target = null;
    if (event.key === 'ArrowLeft' || event.key === 'ArrowUp') target = list[(index - 1 + list.length) % list.length];
    else if (event.key === 'ArrowRight' || event.key === 'ArrowDown') target = list[(index + 1) % list.length];
    else if (event.key === 'Home') target = list[0];
    else if (event.key === 'End') target = list[list.length - 1];
    if (!target) return;
    event.preventDefault();
    target.focus();
    target.click();
  });
}
