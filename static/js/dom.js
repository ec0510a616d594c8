// The page's small DOM helpers. Each write is skipped when the page already shows the value:
// writing the same text or attribute again still costs a style and layout check, every frame.

export const $ = (id) => document.getElementById(id);

export function setText(el, text) {
  if (el.textContent !== text) el.textContent = text;
}

// A property of an element (checked, hidden, disabled, title, value...).
export function put(el, prop, value) {
  if (el[prop] !== value) el[prop] = value;
}

export function attr(el, name, value) {
  if (el.getAttribute(name) !== value) el.setAttribute(name, value);
}

// Spoken by screen readers (the page's polite live region).
export function announce(text) {
  $('announcer').textContent = text;
}

// The message line under the toolbar: what went wrong with the folder, the destination or the
// settings; '' clears it.
export function pageMessage(text) {
  $('folder-message').textContent = text;
}
