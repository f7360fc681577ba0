// The application's entries in the desktop's tray menu, and their
// selection.
import { isNonBlankString, isPlainObject, sendChecked, subscribeHostEvent } from './runtime.js';

const STATUSES = ['negative', 'neutral', 'positive', 'progress'];

function readItem(item: unknown): Record<string, unknown> {
  if (!isPlainObject(item)) {
    throw new TypeError('tray items must be objects');
  }
  if (!isNonBlankString(item.id)) {
    throw new TypeError('tray items require an id');
  }
  if (!isNonBlankString(item.label)) {
    throw new TypeError(`tray item ${item.id} requires a label`);
  }
  if (item.status !== undefined && !STATUSES.includes(item.status as string)) {
    throw new TypeError(`tray item ${item.id} has an invalid status`);
  }
  const read: Record<string, unknown> = { id: item.id, label: item.label, enabled: item.enabled !== false };
  if (item.status !== undefined) {
    read.status = item.status;
  }
  return read;
}

export function setItems(items: unknown): Promise<void> {
  return sendChecked(
    () => {
      if (!Array.isArray(items)) {
        throw new TypeError('tray.setItems requires an array');
      }
      return ['tray.setItems', { items: items.map(readItem) }];
    },
    () => undefined,
  );
}

export function onSelect(listener: unknown): () => void {
  if (typeof listener !== 'function') {
    throw new TypeError('tray.onSelect requires a function');
  }
  return subscribeHostEvent('tray', (payload) =>
    (listener as (selection: unknown) => void)(Object.freeze({ itemId: (payload as { itemId?: unknown })?.itemId })),
  );
}

export const tray = Object.freeze({ setItems, onSelect });
