// The face of the player's clock: what the other parts ask of the one video
// element (seek to a fight time, where the playhead stands, whether the
// video is busy, draw the playhead again, show the playback). The player
// fills it when it starts; until then it seeks nothing and the playhead
// stands nowhere.
//
// The base of the page: it imports no module of the page.

const idle = Object.freeze({
  seekToFightTime: () => {},
  playheadClipPositionMs: () => null,
  isPaused: () => true,
  isSeekPending: () => false,
  redraw: () => {},
  revealPlayback: () => {},
});

let player = idle;

export function fillClock(face) {
  for (const name of Object.keys(idle)) {
    if (typeof face[name] !== 'function') throw new Error(`The player's clock needs ${name}.`);
  }
  player = face;
}

export const clock = Object.freeze({
  // Seeks to a fight time (ms from the pull start); plays on when asked.
  seekToFightTime: (fightTimeMs, autoplay = false) => player.seekToFightTime(fightTimeMs, autoplay),
  // The clip position the playhead shows: a pending seek's target, else
  // the video's; null without a recording.
  playheadClipPositionMs: () => player.playheadClipPositionMs(),
  // The main video is paused or ended.
  isPaused: () => player.isPaused(),
  isSeekPending: () => player.isSeekPending(),
  // Draws the playhead again (after the review's moments changed).
  redraw: () => player.redraw(),
  // Makes the playback visible, through the review dock when the video is
  // out of sight (`showVideo`: with the video itself).
  revealPlayback: (options = {}) => player.revealPlayback(options),
});
