import type { KeyboardEvent } from "react";

/**
 * The message list is one Tab stop: one row holds tabindex 0 (the one last
 * focused, else the newest), every other row and every control inside a row
 * -1. Arrow keys move between rows and, inside a row, between its controls.
 * Without this a chat of nine messages took 46 Tabs to pass.
 */

const ROW = "[data-message-id]";
const CONTROLS = "button, a[href], input, textarea, select, [tabindex]";

function rowsOf(list: HTMLElement): HTMLElement[] {
  return Array.from(list.querySelectorAll<HTMLElement>(ROW));
}

function controlsOf(row: HTMLElement): HTMLElement[] {
  return Array.from(row.querySelectorAll<HTMLElement>(CONTROLS)).filter(
    (el) => el !== row && !el.hasAttribute("disabled") && el.closest(ROW) === row,
  );
}

/** Gives the Tab stop to the row `activeId` (the newest when it is not drawn) and takes it from everything else. */
export function syncTabStops(list: HTMLElement, activeId: string | null): void {
  const rows = rowsOf(list);
  const stop = rows.find((r) => r.dataset.messageId === activeId) ?? rows[rows.length - 1];
  for (const row of rows) {
    const want = row === stop ? "0" : "-1";
    if (row.getAttribute("tabindex") !== want) row.setAttribute("tabindex", want);
    for (const control of controlsOf(row)) {
      if (control.getAttribute("tabindex") !== "-1") control.setAttribute("tabindex", "-1");
    }
  }
}

/** The row that holds `el`, if any. */
export function rowOf(el: EventTarget | null): HTMLElement | null {
  return el instanceof HTMLElement ? el.closest<HTMLElement>(ROW) : null;
}

function focusRow(row: HTMLElement | undefined): void {
  if (!row) return;
  row.focus({ preventScroll: true });
  row.scrollIntoView?.({ block: "nearest" });
}

/**
 * Keys inside the list: Up/Down (and Home/End on a row) move between rows;
 * Right or Enter on a row enters its controls, Left/Right step through them,
 * Escape (or Left from the first) goes back to the row. Text boxes inside a
 * row (the edit box) keep their own keys.
 */
export function onListKeyDown(e: KeyboardEvent<HTMLElement>, list: HTMLElement): void {
  if (e.altKey || e.ctrlKey || e.metaKey) return;
  const target = e.target as HTMLElement;
  const row = rowOf(target);
  if (!row || target instanceof HTMLTextAreaElement || target instanceof HTMLInputElement) return;
  const onRow = target === row;
  const rows = rowsOf(list);
  const at = rows.indexOf(row);
  const controls = controlsOf(row);
  const ci = controls.indexOf(target);
  let handled = true;
  switch (e.key) {
    case "ArrowDown":
      focusRow(rows[Math.min(rows.length - 1, at + 1)]);
      break;
    case "ArrowUp":
      focusRow(rows[Math.max(0, at - 1)]);
      break;
    case "Home":
      if (onRow) focusRow(rows[0]);
      else handled = false;
      break;
    case "End":
      if (onRow) focusRow(rows[rows.length - 1]);
      else handled = false;
      break;
    case "Enter":
      if (onRow) controls[0]?.focus();
      else handled = false;
      break;
    case "ArrowRight":
      (onRow ? controls[0] : controls[Math.min(controls.length - 1, ci + 1)])?.focus();
      break;
    case "ArrowLeft":
      if (onRow) handled = false;
      else if (ci <= 0) row.focus();
      else controls[ci - 1]?.focus();
      break;
    case "Escape":
      if (onRow) handled = false;
      else row.focus();
      break;
    default:
      handled = false;
  }
  if (handled) e.preventDefault();
}
