// Small helpers of the page that touch no DOM.

export function formatDuration(ms) {
  const total = Math.max(0, Math.round(ms / 1000));
  const h = Math.floor(total / 3600);
  const m = Math.floor((total % 3600) / 60);
  const s = String(total % 60).padStart(2, '0');
  return h > 0 ? `${h}:${String(m).padStart(2, '0')}:${s}` : `${m}:${s}`;
}

// The scan answers with absolute, normalised paths; the folder as typed may carry a trailing
// separator or "." and ".." parts. A path outside the folder is shown whole. The folder is
// read once for all the paths of a scan.
export function relativeTo(folder) {
  if (!folder.startsWith('/')) return (path) => path;
  const parts = [];
  for (const part of folder.split('/')) {
    if (part === '' || part === '.') continue;
    if (part === '..') parts.pop();
    else parts.push(part);
  }
  if (parts.length === 0) return (path) => (path.startsWith('/') ? path.slice(1) : path);
  const prefix = `/${parts.join('/')}/`;
  return (path) => (path.startsWith(prefix) ? path.slice(prefix.length) : path);
}

export const relativePath = (path, folder) => relativeTo(folder)(path);

// Runs `fn` once the frame after the next one has been drawn: work that nothing on screen
// waits for goes after the first rows. Half a second at most, for a window that draws no
// frames while hidden.
export function afterNextFrames(fn) {
  let done = false;
  const go = () => {
    if (done) return;
    done = true;
    fn();
  };
  requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(go, 0)));
  setTimeout(go, 500);
}
