// The settings: their values as the service keeps them, and the settings panel.
import * as api from './api.js';
import { relativePath, BUILT_IN_TEMPLATE } from './naming.js';
import { $, announce } from './dom.js';

const DEFAULTS = { workflow_mode: 'manual', rename_format: '', save_dest_type: 'inplace', snippet_start: 15, snippet_duration: 10 };
let current = { ...DEFAULTS };
let applied = () => {};

// The settings file is not checked by the service, so any value may come back.
export const template = () => (typeof current.rename_format === 'string' ? current.rename_format : '');
export const isAuto = () => current.workflow_mode === 'auto';
export const destType = () => (current.save_dest_type === 'folder' ? 'folder' : 'inplace');
const wholeOr = (value, fallback) => (Number.isInteger(value) ? value : fallback);
export const clipStart = () => wholeOr(current.snippet_start, DEFAULTS.snippet_start);
export const clipLength = () => wholeOr(current.snippet_duration, DEFAULTS.snippet_duration);

function payload(changes = {}) {
  return {
    workflow_mode: isAuto() ? 'auto' : 'manual',
    rename_format: template(),
    save_dest_type: destType(),
    snippet_start: clipStart(),
    snippet_duration: clipLength(),
    ...changes,
  };
}

export async function loadSettings() {
  current = { ...DEFAULTS, ...(await api.getConfig()) };
  applied();
}

export async function storeSettings(changes) {
  const next = payload(changes);
  await api.saveSettings(next);
  current = next;
  applied();
}

// Which further values a save writes, the cover size and what becomes of removed originals.
const PREFERENCE_DEFAULTS = {
  write_year: true,
  write_genre: true,
  write_label: true,
  write_isrc: true,
  write_lyrics: true,
  cover_size: 'standard',
  originals: 'trash',
};
let preferences = { ...PREFERENCE_DEFAULTS };

export async function loadPreferences() {
  preferences = { ...PREFERENCE_DEFAULTS, ...(await api.getPreferences()) };
}

function showPreferences() {
  for (const box of document.querySelectorAll('[data-pref]')) box.checked = preferences[box.dataset.pref] !== false;
  $('cover-size').value = preferences.cover_size === 'large' ? 'large' : 'standard';
  $('originals').value = preferences.originals === 'delete' ? 'delete' : 'trash';
}

function chosenPreferences() {
  const chosen = { cover_size: $('cover-size').value, originals: $('originals').value };
  for (const box of document.querySelectorAll('[data-pref]')) chosen[box.dataset.pref] = box.checked;
  return chosen;
}

function openSettings() {
  showPreferences();
  $('rename-format').value = template();
  $('snippet-start').value = String(clipStart());
  $('snippet-duration').value = String(clipLength());
  for (const radio of document.querySelectorAll('input[name="workflow"]')) radio.checked = radio.value === (isAuto() ? 'auto' : 'manual');
  for (const radio of document.querySelectorAll('input[name="settings-dest"]')) radio.checked = radio.value === destType();
  $('settings-message').textContent = '';
  updateExample();
  $('settings').showModal();
  $('rename-format').focus();
}

function updateExample() {
  const sample = {
    title: 'Blue Monday',
    artist: 'New Order',
    album: 'Power, Corruption & Lies',
    year: '1983',
    genre: 'Synth-pop',
    label: 'Factory',
    track: '1',
  };
  $('format-example').textContent = relativePath($('rename-format').value, sample, { layout: true });
}

// Whole seconds only; the recognition service wants a short clip.
function readSeconds(input, name, min) {
  const text = input.value.trim();
  if (!/^-?\d+$/.test(text)) return { error: `${name} must be a whole number of seconds.` };
  const value = Number(text);
  if (value < min) return { error: `${name} must be at least ${min} s.` };
  return { value };
}

async function submitSettings(event) {
  event.preventDefault();
  const start = readSeconds($('snippet-start'), 'Clip start', 0);
  const length = readSeconds($('snippet-duration'), 'Clip length', 1);
  const problem = start.error || length.error;
  if (problem) {
    $('settings-message').textContent = problem;
    (start.error ? $('snippet-start') : $('snippet-duration')).focus();
    return;
  }
  const checked = (name) => document.querySelector(`input[name="${name}"]:checked`)?.value;
  try {
    await storeSettings({
      rename_format: $('rename-format').value,
      snippet_start: start.value,
      snippet_duration: length.value,
      workflow_mode: checked('workflow') === 'auto' ? 'auto' : 'manual',
      save_dest_type: checked('settings-dest') === 'folder' ? 'folder' : 'inplace',
    });
    const chosen = chosenPreferences();
    await api.savePreferences(chosen);
    preferences = chosen;
    $('settings').close();
    announce('Settings saved.');
  } catch (error) {
    $('settings-message').textContent = `Settings not saved: ${error.message}`;
  }
}

function insertPlaceholder(text) {
  const input = $('rename-format');
  const from = input.selectionStart ?? input.value.length;
  const to = input.selectionEnd ?? from;
  input.setRangeText(text, from, to, 'end');
  input.focus();
  updateExample();
}

// `onApplied` runs whenever the settings change.
export function wireSettings({ onApplied }) {
  applied = onApplied;
  $('open-settings').addEventListener('click', openSettings);
  $('settings-form').addEventListener('submit', submitSettings);
  $('settings-form').addEventListener('input', () => ($('settings-message').textContent = ''));
  $('settings-cancel').addEventListener('click', () => $('settings').close());
  $('rename-format').addEventListener('input', updateExample);
  for (const button of document.querySelectorAll('[data-insert]'))
    button.addEventListener('click', () => insertPlaceholder(button.dataset.insert));
  $('rename-format').placeholder = BUILT_IN_TEMPLATE;
}
