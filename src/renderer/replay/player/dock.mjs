// The play buttons, the floating review dock (the one video element floats
// while the player scrolls away, or a bar with the transport's essentials)
// and fullscreen. Every change of the dock is told as "dock-changed".
import { els, isPlayerVisible } from '../base/page.mjs';
import { shownRecording } from '../base/state.mjs';
import { tell } from '../base/events.mjs';
import { isPlaying, video } from './video.mjs';

const CoachLoop = () => globalThis.CoachLoopModel;

// Wider than this, the dock opens with the video itself.
export const DOCK_EXPAND_WIDTH_PX = 1120;

let slotObserver = null;
let videoSlotAboveViewport = false;
let videoDockExpanded = false;
let videoDockSuppressed = false;
let videoDockForced = false;

// --- the play buttons

export function updatePlaybackButton() {
  const playing = isPlaying();
  for (const id of ['video-frame', 'tactical-playback', 'review-dock']) {
    const element = els[id];
    if (!element) continue;
    element.classList.toggle('playing', playing);
    element.classList.toggle('paused', !playing);
  }
  for (const id of ['play-toggle', 'map-play-toggle', 'dock-play-toggle']) {
    const button = els[id];
    const label = playing ? 'Pause replay' : 'Play replay';
    button.setAttribute('aria-label', label);
    button.title = label;
  }
  updateReviewDock();
}

// --- the review dock

// In the map layout the video is out of sight, so the dock is its way back.
function mapLayoutShown() {
  return els['replay-surfaces'].dataset.view === 'map';
}

function dockAvailable() {
  return (
    Boolean(shownRecording()) &&
    isPlayerVisible() &&
    (videoSlotAboveViewport || videoDockForced || mapLayoutShown()) &&
    !document.fullscreenElement
  );
}

export function isVideoSlotVisibleInStage() {
  const slot = els['video-slot'].getBoundingClientRect();
  const stage = els.stage.getBoundingClientRect();
  if (slot.width <= 0 || slot.height <= 0 || stage.width <= 0 || stage.height <= 0) return false;
  const inside = Math.min(slot.bottom, stage.bottom) - Math.max(slot.top, stage.top);
  return inside >= Math.min(80, slot.height * 0.2);
}

const wide = () => window.innerWidth > DOCK_EXPAND_WIDTH_PX;

export function updateReviewDock() {
  const available = dockAvailable();
  const active = available && !videoDockSuppressed;
  const expanded = active && videoDockExpanded;
  const player = els.player;
  player.classList.toggle('docked', active);
  player.classList.toggle('dock-expanded', expanded);
  player.classList.toggle('dock-forced', active && videoDockForced);
  els['review-dock'].hidden = !(active && !expanded);
  els['review-dock'].classList.toggle('playing', active && isPlaying());
  tell('dock-changed', { shown: !els['review-dock'].hidden });
}

// No dock: the recording's video is being cleared.
export function resetDock() {
  videoSlotAboveViewport = false;
  videoDockExpanded = false;
  videoDockSuppressed = false;
  videoDockForced = false;
  updateReviewDock();
}

export function observeVideoSlot() {
  if (slotObserver) slotObserver.disconnect();
  slotObserver = null;
  if (typeof IntersectionObserver !== 'function') return;
  slotObserver = new IntersectionObserver(
    (entries) => {
      const entry = entries[entries.length - 1];
      if (!entry || !entry.rootBounds) return;
      videoSlotAboveViewport = entry.boundingClientRect.bottom <= entry.rootBounds.top + 18;
      if (videoDockForced && isVideoSlotVisibleInStage()) {
        videoDockForced = false;
        videoDockSuppressed = false;
        videoDockExpanded = false;
      } else if (!videoDockForced) {
        if (!videoSlotAboveViewport) {
          videoDockSuppressed = false;
          videoDockExpanded = false;
        } else if (!videoDockSuppressed) {
          videoDockExpanded = wide();
        }
      }
      updateReviewDock();
    },
    { root: els.stage, threshold: [0, 0.15] },
  );
  slotObserver.observe(els['video-slot']);
}

export function ensureReviewPlaybackVisible({ showVideo = false } = {}) {
  if (!shownRecording() || !isPlayerVisible() || document.fullscreenElement) return;
  const mode = CoachLoop().exactOpenRevealMode(isVideoSlotVisibleInStage(), dockAvailable());
  if (mode === 'inline') {
    videoDockForced = false;
    videoDockExpanded = false;
    updateReviewDock();
    return;
  }
  if (mode === 'forced-dock') videoDockForced = true;
  videoDockSuppressed = false;
  if (showVideo) videoDockExpanded = true;
  updateReviewDock();
}

function backToFullReplay() {
  videoDockForced = false;
  videoDockSuppressed = false;
  videoDockExpanded = false;
  els['video-slot'].scrollIntoView({ behavior: 'smooth', block: 'center' });
  setTimeout(updateReviewDock, 350);
}

function hideDock() {
  video().pause();
  videoDockSuppressed = true;
  videoDockExpanded = false;
  videoDockForced = false;
  updateReviewDock();
}

// --- fullscreen

function updateFullscreenButton() {
  const button = els['fullscreen-toggle'];
  const inFullscreen = Boolean(document.fullscreenElement);
  button.textContent = inFullscreen ? 'Exit fullscreen' : 'Enter fullscreen';
  button.setAttribute('aria-label', inFullscreen ? 'Exit fullscreen' : 'Enter fullscreen');
  button.title = inFullscreen ? 'Exit fullscreen' : 'Fullscreen';
  updateReviewDock();
}

function toggleFullscreen() {
  const done = document.fullscreenElement ? document.exitFullscreen() : els['video-frame'].requestFullscreen();
  if (done && typeof done.catch === 'function') done.catch(() => {});
}

// --- wiring (once, at start-up)

export function wireDock() {
  els['dock-show'].addEventListener('click', () => {
    videoDockSuppressed = false;
    videoDockExpanded = true;
    updateReviewDock();
  });
  els['dock-minimize'].addEventListener('click', () => {
    videoDockExpanded = false;
    updateReviewDock();
  });
  for (const id of ['dock-back', 'dock-return']) els[id].addEventListener('click', backToFullReplay);
  for (const id of ['dock-hide', 'dock-dismiss']) els[id].addEventListener('click', hideDock);

  window.matchMedia(`(min-width: ${DOCK_EXPAND_WIDTH_PX + 1}px)`).addEventListener('change', (event) => {
    if (videoSlotAboveViewport && !videoDockSuppressed && !videoDockForced) {
      videoDockExpanded = event.matches;
      updateReviewDock();
    }
  });

  els['fullscreen-toggle'].addEventListener('click', toggleFullscreen);
  document.addEventListener('fullscreenchange', updateFullscreenButton);
}
