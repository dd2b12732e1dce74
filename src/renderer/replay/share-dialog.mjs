// The share image dialog of one finding. Not built in this build: its
// operations change nothing.

export function isShareDialogOpen() {
  const dialog = document.getElementById('share-dialog');
  return Boolean(dialog && dialog.open);
}

export function clearShareForRecordingChange() {}
export function createShareProofButton() {
  return null;
}
