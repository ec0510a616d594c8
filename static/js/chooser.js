// The folder chooser: the service's folder dialog fills a folder field (the music folder, the
// target folder of saves).
import * as api from './api.js';
import { pageMessage } from './dom.js';

// A click on `button` opens the dialog; a chosen folder goes into `input`, then `onChosen` runs.
// Cancelling the dialog changes nothing.
export function wireFolderChooser(button, input, onChosen) {
  button.addEventListener('click', async () => {
    let chosen;
    try {
      ({ folder_path: chosen } = await api.selectFolder());
    } catch (error) {
      // Without a dialog (none installed, no display to show it on) the path can still be typed.
      pageMessage(`The folder dialog failed: ${error.message}. Type the folder's path instead.`);
      return;
    }
    if (!chosen) return;
    input.value = chosen;
    onChosen();
  });
}
