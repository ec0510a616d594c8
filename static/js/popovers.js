// The page's folding panels (History, Save options, Edit selected): one open at a time, so
// that one never covers another, and each closes on Escape or a click outside it.
const openPanels = () => [...document.querySelectorAll('details.popover[open]')];

export function wirePopovers() {
  for (const panel of document.querySelectorAll('details.popover')) {
    panel.addEventListener('toggle', () => {
      if (!panel.open) return;
      for (const other of openPanels()) if (other !== panel) other.open = false;
    });
  }
  document.addEventListener('keydown', (event) => {
    if (event.key !== 'Escape' || event.defaultPrevented) return;
    for (const panel of openPanels()) {
      const inside = panel.contains(document.activeElement);
      panel.open = false;
      // The focus goes back to the panel's button rather than to the page.
      if (inside) panel.querySelector('summary').focus();
    }
  });
  document.addEventListener('pointerdown', (event) => {
    for (const panel of openPanels()) if (!panel.contains(event.target)) panel.open = false;
  });
}
