// Where saved files go: the save options folded under the save buttons, the remembered target
// folder, and the one confirmation per batch before originals are deleted.
import { destType, storeSettings } from './settings.js';
import { wireFolderChooser } from './chooser.js';
import { $, announce, pageMessage } from './dom.js';

const OUTPUT_DIR_KEY = 'tunvera.outputDir';

// `removeOriginals`: each original goes once its tagged file is saved, beside it (a rename) or
// in the other folder (a move).
export function destination() {
  const removeOriginals = $('remove-originals').checked;
  if (!$('dest-folder').checked) return { outputDir: null, removeOriginals };
  return { outputDir: $('output-dir').value.trim(), removeOriginals };
}

// The settings' choice of destination, shown in the options and on their button.
export function applyDestType() {
  const dest = destType();
  $('dest-inplace').checked = dest === 'inplace';
  $('dest-folder').checked = dest === 'folder';
  updateControls();
}

function updateControls() {
  const toFolder = $('dest-folder').checked;
  $('output-dir').disabled = !toFolder;
  $('choose-output').disabled = !toFolder;
  const folder = $('output-dir').value.trim();
  const removing = $('remove-originals').checked;
  let text = removing ? 'beside the originals, replacing them' : 'beside the originals';
  if (toFolder) text = folder === '' ? 'into a folder (none chosen)' : `into ${folder}${removing ? ', removing the originals' : ''}`;
  $('dest-summary-text').textContent = text;
  $('save-options-toggle').title = `Saved files go ${text}`;
}

// Checks the destination and asks once per batch before originals get deleted; null when
// the batch must not start.
export function confirmDestination(count) {
  const dest = destination();
  if (dest.outputDir === '') {
    $('save-options').open = true;
    $('output-dir').focus();
    announce('Type or choose the folder to save into first.');
    pageMessage('Type or choose the folder to save into first.');
    return null;
  }
  const files = count === 1 ? 'the file' : `each of the ${count} files`;
  const where = dest.outputDir === null ? 'beside it' : `into ${dest.outputDir}`;
  if (dest.removeOriginals && !window.confirm(`Remove the original of ${files} once it has been saved ${where}?`)) return null;
  pageMessage('');
  return dest;
}

function remember() {
  localStorage.setItem(OUTPUT_DIR_KEY, $('output-dir').value);
  updateControls();
}

export function wireDestination() {
  $('output-dir').value = localStorage.getItem(OUTPUT_DIR_KEY) ?? '';
  $('output-dir').addEventListener('input', remember);
  $('output-dir').addEventListener('change', remember);
  for (const radio of document.querySelectorAll('input[name="originals"]')) radio.addEventListener('change', updateControls);
  wireFolderChooser($('choose-output'), $('output-dir'), remember);
  for (const radio of document.querySelectorAll('input[name="dest"]')) {
    radio.addEventListener('change', async () => {
      updateControls();
      try {
        await storeSettings({ save_dest_type: radio.value });
      } catch (error) {
        pageMessage(`Settings not saved: ${error.message}`);
      }
    });
  }
  // Escape and a click elsewhere close the options like the page's other popovers (popovers.js).
  updateControls();
}
