// The page's own event channel: how one part tells the others what
// happened without importing them. Each event has a fixed name and fixed
// payload keys; telling or hearing a name that is not listed, or a payload
// with other keys, is a fault of the page and throws. Listeners hear an
// event in the order they started listening (the shell starts the parts in
// a fixed order), each one synchronously, before `tell` returns.
//
// The base of the page: it imports no module of the page.

export const PAGE_EVENTS = Object.freeze({
  // The library showed a recording in the player (after its header and
  // rail): `location` is whether `fightTimeMs` (null: the first captured
  // frame) is an exact playable moment to open at; `comparison` is the focus
  // view a before/after walk carries over, or null.
  'recording-selected': ['recordingId', 'selectionGeneration', 'fightTimeMs', 'located', 'comparison'],
  // The shown recording goes, for a `reason`: "replaced" (another one
  // opens), "left" (the empty or unavailable view follows) or "removing"
  // (its files are about to be deleted: let go of the video and the sheet).
  'recording-cleared': ['reason'],
  // The native side's coaching of the shown recording changed, and the
  // record on show carries the new review.
  'coaching-changed': ['recordingId', 'selectionGeneration'],
  // The review's moments were drawn again (the lists in the base state).
  'review-changed': [],
  // The playhead was drawn at a new position.
  'playhead-moved': ['clipPositionMs', 'fightTimeMs'],
  // The main video is busy (`cause` "load", "seek" or "play"), or idle:
  // paused with no seek pending.
  'media-busy': ['cause'],
  'media-idle': [],
  // The review dock or the floating video was shown or hidden.
  'dock-changed': ['shown'],
  // The surfaces took another layout ("video", "split" or "map").
  'layout-changed': ['view'],
  // Another unit was chosen on the map (the unit in the base state).
  'unit-selected': ['recordingId'],
  // Tonight's focus changed: whether it is settled (loaded, not being
  // changed, not in doubt) and which recording is its evidence.
  'focus-changed': ['settled', 'sourceRecordingId'],
});

const listeners = new Map(Object.keys(PAGE_EVENTS).map((name) => [name, []]));

function keysOf(name) {
  if (!Object.prototype.hasOwnProperty.call(PAGE_EVENTS, name)) throw new Error(`The page has no event "${name}".`);
  return PAGE_EVENTS[name];
}

export function hear(name, listener) {
  keysOf(name);
  if (typeof listener !== 'function') throw new Error(`A listener of "${name}" must be a function.`);
  listeners.get(name).push(listener);
}

export function tell(name, payload = {}) {
  const keys = keysOf(name);
  const given = payload !== null && typeof payload === 'object' ? Object.keys(payload) : null;
  if (!given || given.length !== keys.length || !keys.every((key) => given.includes(key))) {
    throw new Error(`The event "${name}" carries ${keys.length === 0 ? 'nothing' : keys.join(', ')}.`);
  }
  for (const listener of listeners.get(name).slice()) listener(payload);
}
