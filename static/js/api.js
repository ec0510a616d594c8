// The service's JSON routes. Refusals (400 {"detail": text}, 422 {"detail": [...]}) and other
// error statuses become an ApiError with a readable message.

// `status` is the HTTP status of a refusal; a service that cannot be reached has none.
export class ApiError extends Error {
  constructor(message, status = 0) {
    super(message);
    this.status = status;
  }
}

function describeRefusal(status, body) {
  const detail = body && body.detail;
  if (typeof detail === 'string') return detail;
  if (Array.isArray(detail)) {
    return detail
      .map((d) =>
        typeof d === 'string' ? d : [].concat(d.loc ?? d.field ?? []).join('.') + ': ' + (d.msg ?? d.message ?? JSON.stringify(d)),
      )
      .join('; ');
  }
  return `The service answered with status ${status}`;
}

// Where the service cannot tell which account is connecting, it answers only requests that
// carry the token the window put in the page's address. It is kept for reloads of this tab
// and taken out of the address bar.
const TOKEN_KEY = 'tunvera-token';
const pageToken = (() => {
  const given = /(?:^#|&)token=([0-9a-f]+)/.exec(location.hash);
  if (given) {
    sessionStorage.setItem(TOKEN_KEY, given[1]);
    history.replaceState(null, '', location.pathname + location.search);
  }
  return sessionStorage.getItem(TOKEN_KEY) ?? '';
})();

export const usesPageToken = () => pageToken !== '';

function headers(json) {
  const h = json ? { 'Content-Type': 'application/json' } : {};
  if (pageToken) h['X-Tunvera-Token'] = pageToken;
  return h;
}

async function call(method, path, body) {
  let response;
  try {
    response = await fetch(path, {
      method,
      headers: headers(body !== undefined),
      body: body === undefined ? undefined : JSON.stringify(body),
    });
  } catch (error) {
    throw new ApiError(`The service cannot be reached (${error.message})`);
  }
  const text = await response.text().catch(() => '');
  let data = null;
  try {
    data = JSON.parse(text);
  } catch {
    // 500 replies are plain text: "Internal Server Error: <what went wrong>".
  }
  if (!response.ok) {
    const plain = data === null ? text.replace(/^Internal Server Error: /, '').trim() : '';
    throw new ApiError(plain !== '' ? plain : describeRefusal(response.status, data), response.status);
  }
  return data;
}

export const getConfig = () => call('GET', '/api/config');
export const saveSettings = (settings) => call('POST', '/api/save-settings', settings);
export const getPreferences = () => call('GET', '/api/preferences');
export const savePreferences = (preferences) => call('POST', '/api/save-preferences', preferences);
export const selectFolder = () => call('GET', '/api/select-folder');
export const scan = (folderPath, includeSubfolders) =>
  call('POST', '/api/scan', { folder_path: folderPath, include_subfolders: includeSubfolders });
export const identify = (filePath, startSec, durationSec) =>
  call('POST', '/api/identify', { file_path: filePath, start_sec: startSec, duration_sec: durationSec });
export const save = (request) => call('POST', '/api/save', request);
// A file the scan left out (its name is not UTF-8), given its name read as Windows-1252.
export const renameToUtf8 = (folderPath, nameHex) => call('POST', '/api/rename-to-utf8', { folder_path: folderPath, name_hex: nameHex });

// Batches the service runs and keeps (identify, save, identify then save, check).
export const startBatch = (kind, files, options) => call('POST', '/api/batches', { kind, files, options });
export const batches = () => call('GET', '/api/batches');
// POST bodies must be JSON, so the steering carries an empty object.
export const steerBatch = (id, action) => call('POST', `/api/batches/${encodeURIComponent(id)}/${action}`, {});

// Follows a batch's event stream: `onEvent(name, data)` for each event, the whole state first
// and again after every reconnect. EventSource cannot send the token, so where one is needed
// the stream is read through fetch, reconnecting the same way. Returns a function that stops.
export function followBatch(id, onEvent) {
  const url = `/api/batches/${encodeURIComponent(id)}/events`;
  const deliver = (name, text) => {
    let data = null;
    try {
      data = JSON.parse(text);
    } catch {
      return;
    }
    onEvent(name, data);
  };
  if (!pageToken) {
    const source = new EventSource(url);
    for (const name of ['state', 'file', 'batch']) source.addEventListener(name, (event) => deliver(name, event.data));
    return () => source.close();
  }
  let stopped = false;
  let controller = null;
  const read = async () => {
    while (!stopped) {
      controller = new AbortController();
      try {
        const response = await fetch(url, { headers: headers(false), signal: controller.signal });
        if (!response.ok || !response.body) throw new ApiError(`The service answered with status ${response.status}`, response.status);
        const reader = response.body.pipeThrough(new TextDecoderStream()).getReader();
        let buffer = '';
        for (;;) {
          const { value, done } = await reader.read();
          if (done) break;
          buffer += value.replace(/\r\n?/g, '\n');
          let end;
          while ((end = buffer.indexOf('\n\n')) >= 0) {
            const block = buffer.slice(0, end);
            buffer = buffer.slice(end + 2);
            let name = 'message';
            const data = [];
            for (const line of block.split('\n')) {
              if (line.startsWith('event:')) name = line.slice(6).trim();
              else if (line.startsWith('data:')) data.push(line.slice(5).replace(/^ /, ''));
            }
            if (data.length) deliver(name, data.join('\n'));
          }
        }
      } catch {
        // Dropped or refused: tried again below, as EventSource would.
      }
      if (!stopped) await new Promise((resolve) => setTimeout(resolve, 1000));
    }
  };
  read();
  return () => {
    stopped = true;
    controller?.abort();
  };
}

// The library memory.
export const readTags = (files) => call('POST', '/api/read-tags', { files });
export const libraryRecords = (files) => call('POST', '/api/library-records', { files });
// `further`: the year and genre the user set, where set.
export const libraryEdit = (filePath, title, artist, album, further = {}) =>
  call('POST', '/api/library-edit', { file_path: filePath, title, artist, album, ...further });
export const libraryStatus = () => call('GET', '/api/library-status');
export const libraryHistory = () => call('GET', '/api/library-history');
export const undo = (id) => call('POST', '/api/undo', { id });

// The history as CSV text, fetched so that it carries the token too.
export async function libraryHistoryCsv() {
  const response = await fetch('/api/library-history-csv', { headers: headers(false) });
  if (!response.ok) throw new ApiError(`The service answered with status ${response.status}`, response.status);
  return response.text();
}

// A thumbnail of the picture a file of the scanned list carries, as a Blob; null when it has
// none that can be shown (404).
export async function filePicture(path) {
  const response = await fetch('/api/file-picture', { method: 'POST', headers: headers(true), body: JSON.stringify({ file_path: path }) });
  if (response.status === 404) return null;
  if (!response.ok) throw new ApiError(`The service answered with status ${response.status}`, response.status);
  return response.blob();
}
