// Small helpers of the page that touch no DOM.

export function formatDuration(ms) {
  const total = Math.max(0, Math.round(ms / 1000));
  const h = Math.floor(total / 3600);
  const m = Math.floor((total % 3600) / 60);
  const s = String(total % 60).padStart(2, '0');
  return h > 0 ? `${h}:${String(m).padStart(2, '0')}:${s}` : `${m}:${s}`;
}

// The scan answers with absolute, normalised paths; the folder as typed may carry a trailing
// separator or "." and ".." parts. A path outside the folder is shown whole.
export function relativePath(path, folder) {
  if (!folder.startsWith('/')) return path;
  const parts = [];
  for (const part of folder.split('/')) {
    if (part === '' || part === '.') continue;
    if (part === '..') parts.pop();
    else parts.push(part);
  }
  const prefix = `/${parts.join('/')}`;
  if (prefix === '/') return path.startsWith('/') ? path.slice(1) : path;
  return path.startsWith(`${prefix}/`) ? path.slice(prefix.length + 1) : path;
}
