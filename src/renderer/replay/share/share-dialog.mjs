// The share image dialog of one finding: the native side proves the finding,
// its moment and its video frame first; the page draws a 1200 x 675 receipt
// from that proof and the exact local frame, and hands the pixels back for
// the clipboard. Nothing is uploaded. Every opening, closing and recording
// change advances the share generation, so a late answer changes nothing;
// the dialog closes when the shown recording goes ("recording-cleared").
import { assetUrl, els, invoke } from '../base/page.mjs';
import { activeRecordingId, shownRecording } from '../base/state.mjs';
import { formatShareCheckpoint } from '../base/format.mjs';
import { clock } from '../base/clock.mjs';
import { hear } from '../base/events.mjs';

const Share = () => globalThis.ReplayShareModel;
const Clock = () => globalThis.ReplayMediaClockModel;
const Shape = () => globalThis.RecordShapeModel;

export const MEDIA_WAIT_MS = 6000;
export const FRAME_WAIT_MS = 900;
const FONT_FAMILY = '"Segoe UI", sans-serif';
const TEXTS = Object.freeze({
  building: 'Building the exact checkpoint...',
  copyLabel: 'Copy image for Discord',
  ready: 'Ready to copy. Nothing has been uploaded.',
  failed: 'This exact frame could not be prepared. Your replay is unchanged.',
  unavailable: 'Share preview unavailable.',
  copying: 'Copying image...',
  copied: 'Copied - paste it directly into Discord.',
  copyFailed: 'Could not copy the image.',
});

let shareGeneration = 0;
let shareAbortController = null;
let shareCanvas = null;
let activeShareProof = null;
let shareReturnFocus = null;

const isObject = (value) => value !== null && typeof value === 'object' && !Array.isArray(value);

// --- texts

// A text for the receipt: runs of control characters and of white space
// become one space, the ends are trimmed; a value that is not text gives
// the fallback.
export function cleanShareText(value, fallback = '') {
  const text = typeof value === 'string' ? value : fallback;
  return text.replace(/[\u0000-\u001f\u007f]+/g, ' ').replace(/\s+/g, ' ').trim();
}

export function wrappedShareLines(context, text, maxWidth, maxLines) {
  const words = cleanShareText(text, 'Not available').split(' ');
  const fits = (candidate) => context.measureText(candidate).width <= maxWidth;
  const lines = [];
  let line = '';
  let lineWords = 0;
  let used = 0;
  for (const word of words) {
    const candidate = line === '' ? word : `${line} ${word}`;
    if (line === '' || fits(candidate)) {
      line = candidate;
      lineWords += 1;
      continue;
    }
    lines.push(line);
    used += lineWords;
    line = word;
    lineWords = 1;
    if (lines.length >= maxLines) {
      line = '';
      lineWords = 0;
      break;
    }
  }
  if (line !== '' && lines.length < maxLines) {
    lines.push(line);
    used += lineWords;
  }
  if (used < words.length && lines.length > 0) {
    let last = lines[lines.length - 1];
    while (last !== '' && !fits(`${last}...`)) last = last.slice(0, -1).replace(/\s+$/, '');
    lines[lines.length - 1] = `${last}...`;
  }
  return lines;
}

export function drawWrappedShareText(context, text, x, y, maxWidth, lineHeight, maxLines) {
  const lines = wrappedShareLines(context, text, maxWidth, maxLines);
  lines.forEach((line, i) => context.fillText(line, x, y + lineHeight * i));
  return y + lineHeight * lines.length;
}

// --- drawing the receipt

function roundedRectPath(context, x, y, width, height, radius) {
  const r = Math.max(0, Math.min(radius, width / 2, height / 2));
  context.beginPath();
  context.moveTo(x + r, y);
  context.arcTo(x + width, y, x + width, y + height, r);
  context.arcTo(x + width, y + height, x, y + height, r);
  context.arcTo(x, y + height, x, y, r);
  context.arcTo(x, y, x + width, y, r);
  context.closePath();
}

function fillRoundedRect(context, x, y, width, height, radius, colour) {
  roundedRectPath(context, x, y, width, height, radius);
  context.fillStyle = colour;
  context.fill();
}

export function drawShareFrame(context, video, x, y, width, height) {
  context.fillStyle = '#020304';
  context.fillRect(x, y, width, height);
  const sourceWidth = video.videoWidth || 16;
  const sourceHeight = video.videoHeight || 9;
  const scale = Math.min(width / sourceWidth, height / sourceHeight);
  const drawnWidth = Math.max(1, sourceWidth * scale);
  const drawnHeight = Math.max(1, sourceHeight * scale);
  context.drawImage(video, x + (width - drawnWidth) / 2, y + (height - drawnHeight) / 2, drawnWidth, drawnHeight);
}

const font = (weight, size) => `${weight} ${size}px ${FONT_FAMILY}`;

// Sets the font and colour of what is drawn next.
function pen(context, weight, size, colour) {
  context.font = font(weight, size);
  context.fillStyle = colour;
}

export function composeShareReceipt(video, proof) {
  const canvas = document.createElement('canvas');
  canvas.width = Share().WIDTH;
  canvas.height = Share().HEIGHT;
  const context = canvas.getContext('2d', { alpha: false, willReadFrequently: true });
  context.fillStyle = '#070b12';
  context.fillRect(0, 0, canvas.width, canvas.height);

  context.font = font(600, 16);
  const evidenceLines = wrappedShareLines(context, proof.evidence, 1088, 4);
  const layout = Share().receiptLayout(evidenceLines.length);

  const header = context.createLinearGradient(0, 0, 1200, 0);
  header.addColorStop(0, '#111827');
  header.addColorStop(0.58, '#0b111c');
  header.addColorStop(1, '#141005');
  context.fillStyle = header;
  context.fillRect(0, 0, 1200, 68);
  context.fillStyle = '#fbbf24';
  context.fillRect(0, 0, 8, 675);

  const checkpoint = formatShareCheckpoint(proof.fightTimeMs);
  pen(context, 800, 24, '#f8fafc');
  context.fillText('Brindlex', 32, 43);
  pen(context, 750, 15, '#cbd5e1');
  context.textAlign = 'right';
  const encounter = cleanShareText(proof.encounter, 'Recorded pull');
  const player = cleanShareText(proof.player, 'Personal coaching');
  context.fillText(`${encounter}  |  ${player}  |  ${checkpoint}`, 1168, 42);
  context.textAlign = 'left';

  fillRoundedRect(context, 28, layout.frameY, 720, layout.frameHeight, 13, '#030507');
  context.save();
  roundedRectPath(context, 28, layout.frameY, 720, layout.frameHeight, 13);
  context.clip();
  drawShareFrame(context, video, 28, layout.frameY, 720, layout.frameHeight);
  context.restore();
  roundedRectPath(context, 28, layout.frameY, 720, layout.frameHeight, 13);
  context.strokeStyle = 'rgba(255,255,255,.15)';
  context.lineWidth = 2;
  context.stroke();

  fillRoundedRect(context, 44, 104, 220, 34, 17, 'rgba(3,6,11,.78)');
  pen(context, 800, 14, '#fde68a');
  context.fillText(`LOCAL FRAME  |  LOG ${checkpoint}`, 58, 126);

  pen(context, 850, 13, '#fbbf24');
  context.fillText('FIX THIS NEXT PULL', 780, 104);
  pen(context, 800, 27, '#f8fafc');
  let cursor = drawWrappedShareText(context, proof.title, 780, 139, 388, 33, 2) + 13;
  pen(context, 850, 12, '#93c5fd');
  context.fillText('DO THIS', 780, cursor);
  cursor += 25;
  pen(context, 650, 18, '#e2e8f0');
  cursor = drawWrappedShareText(context, proof.action, 780, cursor, 388, 25, 4) + 14;
  pen(context, 850, 12, '#a7f3d0');
  context.fillText('SUCCESS CHECK', 780, cursor);
  cursor += 24;
  pen(context, 600, 16, '#d1fae5');
  drawWrappedShareText(context, proof.success, 780, cursor, 388, 22, 4);

  fillRoundedRect(context, 28, layout.evidenceY, 1140, layout.evidenceHeight, 12, '#0d1420');
  pen(context, 850, 12, '#93c5fd');
  context.fillText('WHAT THE LOG FOUND', 48, layout.evidenceY + 30);
  pen(context, 600, 16, '#cbd5e1');
  evidenceLines.forEach((line, i) => context.fillText(line, 48, layout.evidenceY + 60 + 22 * i));

  pen(context, 600, 12, '#718096');
  context.fillText("Gameplay frame is context. The coaching claim comes from this pull's combat-log evidence.", 48, 654);
  return canvas;
}

// --- the frame

function abortError(message) {
  const error = new Error(message);
  error.name = 'AbortError';
  return error;
}

const isAbort = (error) => Boolean(error) && error.name === 'AbortError';

// Resolves at the next presented frame, or after 900 ms anyway; rejects
// when the signal aborts.
export function waitForDecodedShareFrame(video, signal) {
  if (typeof video.requestVideoFrameCallback !== 'function') return Promise.resolve();
  return new Promise((resolve, reject) => {
    if (signal && signal.aborted) {
      reject(abortError('Share frame cancelled'));
      return;
    }
    let handle = null;
    const cancelFrame = () => {
      if (handle !== null && typeof video.cancelVideoFrameCallback === 'function') video.cancelVideoFrameCallback(handle);
    };
    const finish = (settle) => {
      clearTimeout(timer);
      if (signal) signal.removeEventListener('abort', onAbort);
      settle();
    };
    const onAbort = () => {
      cancelFrame();
      finish(() => reject(abortError('Share frame cancelled')));
    };
    const timer = setTimeout(() => {
      cancelFrame();
      finish(resolve);
    }, FRAME_WAIT_MS);
    if (signal) signal.addEventListener('abort', onAbort, { once: true });
    handle = video.requestVideoFrameCallback(() => {
      handle = null;
      finish(resolve);
    });
  });
}

export async function buildShareReceipt(recording, proof, generation, signal) {
  const location = Share().frameLocation(recording.manifest, proof.fightTimeMs);
  if (!location) throw new Error('That checkpoint is outside the saved video.');
  const recordingId = recording.manifest.recordingId;
  const video = document.createElement('video');
  video.muted = true;
  video.crossOrigin = 'anonymous';
  video.preload = 'auto';
  const checkFresh = () => {
    if (generation !== shareGeneration || activeRecordingId() !== recordingId) throw abortError('Stale share');
  };
  const wait = (eventName, action) =>
    Clock().waitForMediaAction(video, eventName, action, { timeoutMs: MEDIA_WAIT_MS, signal });
  try {
    await wait('loadedmetadata', () => {
      video.src = assetUrl(location.filePath);
      video.load();
    });
    checkFresh();
    const duration = Number.isFinite(video.duration) ? video.duration : location.fileSeconds;
    const target = Math.max(0, Math.min(location.fileSeconds, duration));
    if (Math.abs(video.currentTime - target) > 0.001) {
      await wait('seeked', () => {
        video.currentTime = target;
      });
    } else if (video.readyState < 2) {
      await wait('loadeddata', () => {});
    }
    await waitForDecodedShareFrame(video, signal);
    checkFresh();
    return composeShareReceipt(video, proof);
  } finally {
    video.removeAttribute('src');
    video.load();
  }
}

// --- the preview answer

const PREVIEW_KEYS = [
  'schemaVersion', 'proofRef', 'recordingId', 'trackingKey', 'fightTimeMs', 'clipTimeMs', 'encounter', 'player', 'title',
  'action', 'evidence', 'success', 'lineage',
];
const LINEAGE_KEYS = ['recordingId', 'sessionId', 'encounterIdx', 'fightId', 'storedUtcMs'];
const CANONICAL_UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/;
const textOrNull = (value) => value === null || typeof value === 'string';

// The preview must be exactly the proof of the requested moment.
function previewMatches(preview, reference) {
  if (!Shape().exactKeys(preview, PREVIEW_KEYS) || !Shape().exactKeys(preview.lineage, LINEAGE_KEYS)) return false;
  return (
    preview.schemaVersion === 1 &&
    typeof preview.proofRef === 'string' && CANONICAL_UUID.test(preview.proofRef) &&
    preview.recordingId === reference.recordingId &&
    preview.trackingKey === reference.trackingKey &&
    preview.fightTimeMs === reference.fightTimeMs &&
    Number.isSafeInteger(preview.clipTimeMs) &&
    ['encounter', 'title', 'action'].every((key) => typeof preview[key] === 'string') &&
    ['player', 'evidence', 'success'].every((key) => textOrNull(preview[key])) &&
    preview.lineage.recordingId === reference.recordingId
  );
}

// --- the dialog

function setStatus(text) {
  els['share-status'].textContent = text;
}

function errorText(error, fallback) {
  const raw = typeof error === 'string' ? error : error && typeof error.message === 'string' ? error.message : '';
  const text = cleanShareText(raw);
  return text === '' ? fallback : text;
}

export function clearShareState({ restoreFocus = false } = {}) {
  shareGeneration += 1;
  if (shareAbortController) shareAbortController.abort();
  shareAbortController = null;
  activeShareProof = null;
  const copy = els['share-copy'];
  copy.disabled = true;
  copy.textContent = TEXTS.copyLabel;
  setStatus('');
  const preview = els['share-preview'];
  preview.hidden = true;
  preview.removeAttribute('src');
  els['share-preview-wrap'].dataset.state = 'loading';
  els['share-loading-text'].textContent = TEXTS.building;
  if (shareCanvas) {
    shareCanvas.width = 1;
    shareCanvas.height = 1;
  }
  shareCanvas = null;
  const trigger = shareReturnFocus;
  shareReturnFocus = null;
  if (restoreFocus && trigger && trigger.isConnected) trigger.focus();
}

// The close event clears the state too (Escape closes the dialog by
// itself), but it comes later: the state is cleared at once.
export function closeShareDialog() {
  const dialog = els['share-dialog'];
  if (!dialog) return;
  if (dialog.open) dialog.close();
  clearShareState({ restoreFocus: true });
}

export function clearShareForRecordingChange() {
  if (!els['share-dialog']) return;
  shareReturnFocus = null;
  closeShareDialog();
}

export async function openShareDialog(finding, moment, trigger) {
  const recording = shownRecording();
  const reference = Share().proofReference(recording, finding, moment);
  if (!reference) return;
  clearShareState();
  shareReturnFocus = trigger || null;
  const generation = shareGeneration;
  const abort = new AbortController();
  shareAbortController = abort;
  const recordingId = activeRecordingId();
  const dialog = els['share-dialog'];
  const stale = () => generation !== shareGeneration || activeRecordingId() !== recordingId || !dialog.open;
  if (!dialog.open) dialog.showModal();
  els.video.pause();
  clock.seekToFightTime(moment.fightTimeMs, false);
  try {
    const preview = await invoke('prepare_share_finding', { request: reference });
    if (stale()) return;
    if (!previewMatches(preview, reference)) throw new Error('This Share Proof preview does not match the requested moment.');
    const canvas = await buildShareReceipt(recording, preview, generation, abort.signal);
    if (stale()) {
      canvas.width = 1;
      canvas.height = 1;
      return;
    }
    shareCanvas = canvas;
    activeShareProof = preview;
    const image = els['share-preview'];
    image.src = canvas.toDataURL('image/jpeg', 0.9);
    image.hidden = false;
    els['share-preview-wrap'].dataset.state = 'ready';
    els['share-copy'].disabled = false;
    setStatus(TEXTS.ready);
    els['share-copy'].focus();
  } catch (error) {
    if (isAbort(error) || stale()) return;
    console.warn('The share preview could not be prepared:', error);
    els['share-preview-wrap'].dataset.state = 'error';
    els['share-loading-text'].textContent = TEXTS.failed;
    setStatus(errorText(error, TEXTS.unavailable));
  } finally {
    if (shareAbortController === abort) shareAbortController = null;
  }
}

export function bytesToBase64(bytes) {
  let binary = '';
  for (let i = 0; i < bytes.length; i += 32768) binary += String.fromCharCode.apply(null, bytes.subarray(i, i + 32768));
  return btoa(binary);
}

export async function copyActiveShareImage() {
  const copy = els['share-copy'];
  if (!shareCanvas || !activeShareProof || copy.disabled) return;
  const canvas = shareCanvas;
  const proof = activeShareProof;
  const generation = shareGeneration;
  copy.disabled = true;
  setStatus(TEXTS.copying);
  try {
    const pixels = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height).data;
    await invoke('copy_share_finding_image', {
      request: {
        proofRef: proof.proofRef,
        recordingId: proof.recordingId,
        trackingKey: proof.trackingKey,
        fightTimeMs: proof.fightTimeMs,
        width: canvas.width,
        height: canvas.height,
        rgbaBase64: bytesToBase64(pixels),
      },
    });
    if (generation !== shareGeneration) return;
    setStatus(TEXTS.copied);
    copy.textContent = 'Copied';
  } catch (error) {
    if (generation !== shareGeneration) return;
    console.warn('The proof image was not copied:', error);
    setStatus(errorText(error, TEXTS.copyFailed));
    copy.textContent = 'Try copy again';
    copy.disabled = false;
  }
}

export function createShareProofButton(finding, moment, label = 'Share evidence') {
  if (!Share().proofReference(shownRecording(), finding, moment)) return null;
  const button = document.createElement('button');
  button.type = 'button';
  button.className = 'share-proof-button';
  button.textContent = label;
  const title = isObject(finding) && typeof finding.title === 'string' && finding.title.trim() !== '' ? finding.title.trim() : 'coaching finding';
  button.setAttribute('aria-label', `Share ${title} at ${formatShareCheckpoint(moment.fightTimeMs)}`);
  button.addEventListener('click', (event) => {
    event.stopPropagation();
    openShareDialog(finding, moment, button);
  });
  return button;
}

// --- start (once)

export function startShareDialog() {
  hear('recording-cleared', () => clearShareForRecordingChange());
  els['share-copy'].addEventListener('click', copyActiveShareImage);
  els['share-close'].addEventListener('click', closeShareDialog);
  els['share-cancel'].addEventListener('click', closeShareDialog);
  els['share-dialog'].addEventListener('close', () => clearShareState({ restoreFocus: true }));
}
