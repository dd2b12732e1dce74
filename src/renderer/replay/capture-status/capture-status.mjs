// The capture status bar under the top bar: what the capture side reports
// (`recording_readiness`, told by CaptureReadinessModel), the privacy chip,
// and the way to the recording settings.
import { els, invoke } from '../base/page.mjs';

const Readiness = () => globalThis.CaptureReadinessModel;
// The replay page has no platform script: its wording follows the user agent.
const platformName = () =>
  /Linux/.test(navigator.userAgent) && !/Android/.test(navigator.userAgent) ? 'linux' : '';

export const STATUS_INTERVAL_MS = 1000;

let lastCapturePresentation = null;
let statusGeneration = 0;

export function setCapturePresentation(tone, title, detail, privacy, action) {
  const key = JSON.stringify([tone, title, detail, privacy, action]);
  if (key === lastCapturePresentation) return;
  lastCapturePresentation = key;
  els['capture-state'].dataset.tone = tone;
  els['capture-title'].textContent = title;
  els['capture-detail'].textContent = detail;
  els['privacy-chip'].textContent = privacy;
  const button = els['capture-action'];
  if (!action) {
    button.hidden = true;
  } else {
    button.hidden = false;
    button.textContent = action;
  }
}

function privacyText(phase) {
  if (phase === 'off') return 'Recording off';
  if (phase === 'unavailable') return 'Status unavailable';
  return 'Local-only video';
}

function applyReadiness(presentation, privacy) {
  setCapturePresentation(presentation.tone, presentation.title, presentation.detail, privacy, presentation.action);
}

export async function refreshStatus() {
  const generation = ++statusGeneration;
  let readiness;
  try {
    readiness = await invoke('recording_readiness');
  } catch (error) {
    if (generation !== statusGeneration) return;
    console.warn('Recording status unavailable:', error);
    applyReadiness(Readiness().presentation(null, platformName()), 'Status unavailable');
    return;
  }
  if (generation !== statusGeneration) return;
  const presentation = Readiness().presentation(readiness, platformName());
  applyReadiness(presentation, privacyText(presentation.phase));
}

export function openSettings() {
  invoke('open_settings_window').catch((error) => console.error('Could not open the settings window:', error));
}

// --- start (once)

export function startCaptureStatus() {
  els.settings.addEventListener('click', openSettings);
  els['capture-action'].addEventListener('click', openSettings);
}
