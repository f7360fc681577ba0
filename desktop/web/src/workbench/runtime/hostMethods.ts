// The whole vocabulary of installed applications: each host request method
// becomes one web-view command invoked with the sending application's id,
// or is answered inside the main window (confirmations, terminal tabs, Help
// items). Anything else is refused.
import type { ApplicationRecord, ConfirmRequest, HelpItem, RuntimeEvents, TabRequest } from './protocol';

// How a method's payload becomes the command's arguments.
type ArgumentForm = 'plain' | 'nested' | 'merged' | 'storage' | 'none';

export const COMMAND_METHODS: Readonly<Record<string, readonly [command: string, form: ArgumentForm]>> = {
  'dialog.open': ['application_dialog_open', 'nested'],
  'window.open': ['application_window_open', 'nested'],
  'window.exists': ['application_window_exists', 'merged'],
  'appbar.refresh': ['application_manager_refresh', 'none'],
  'window.close': ['application_window_close', 'merged'],
  'window.focus': ['application_window_focus', 'merged'],
  'notification.show': ['application_notification_show', 'nested'],
  'process.run': ['application_process_run', 'nested'],
  'mountCopy.takeLaunches': ['application_mount_copy_take_launches', 'plain'],
  'mountImport.takeLaunches': ['application_mount_import_take_launches', 'plain'],
  'mountCommand.takeLaunches': ['application_mount_command_take_launches', 'plain'],
  'process.capture': ['application_process_capture', 'nested'],
  'process.write': ['application_process_write', 'merged'],
  'process.stop': ['application_process_stop', 'merged'],
  'secrets.protect': ['application_secrets_protect', 'merged'],
  'secrets.migrateMountCredentials': ['application_secrets_migrate_mount_credentials', 'plain'],
  'secrets.reveal': ['application_secrets_reveal', 'merged'],
  'secrets.remove': ['application_secrets_remove', 'merged'],
  'os.getPlatform': ['application_os_platform', 'none'],
  'fs.getLocalAppPath': ['application_fs_data_local_path', 'plain'],
  'fs.readText': ['application_fs_read_text', 'nested'],
  'fs.readTextOptional': ['application_fs_read_text_optional', 'nested'],
  'fs.replaceText': ['application_fs_replace_text', 'nested'],
  'fs.writeText': ['application_fs_write_text', 'nested'],
  'fs.exists': ['application_fs_exists', 'nested'],
  'fs.readDir': ['application_fs_read_dir', 'nested'],
  'fs.mkdir': ['application_fs_mkdir', 'nested'],
  'fs.rename': ['application_fs_rename', 'nested'],
  'fs.removeDir': ['application_fs_remove_dir', 'nested'],
  'fs.open': ['application_fs_open', 'nested'],
  'fs.codeAvailable': ['application_fs_code_available', 'plain'],
  'fs.openInCode': ['application_fs_open_in_code', 'nested'],
  'http.request': ['application_http_request', 'nested'],
  'http.probe': ['application_http_probe', 'nested'],
  'shortcut.createDesktop': ['application_shortcut_create_desktop', 'nested'],
  'storage.read': ['application_storage_read', 'storage'],
  'storage.write': ['application_storage_write', 'storage'],
  'tray.setItems': ['application_tray_set_items', 'nested'],
};

// Methods whose pending requests a deactivation waits for.
export const RESOURCE_METHODS: ReadonlySet<string> = new Set([
  'window.open',
  'process.run',
  'process.capture',
  'terminal.open',
  'tray.setItems',
]);

// Methods refused while the application is being stopped.
const REFUSED_WHILE_STOPPING: ReadonlySet<string> = new Set([
  ...RESOURCE_METHODS,
  'help.add',
  'dialog.open',
  'dialog.confirm',
]);

export const MAX_HELP_ITEMS = 64;
const MAX_HELP_TEXT = 128;

export interface HostMethodContext {
  applicationId: string;
  stopping: boolean;
  events: RuntimeEvents;
  invoke(command: string, args?: unknown): Promise<unknown>;
  // The application's record and Help items, or none once its runtime is gone.
  record(): { application: ApplicationRecord; helpItems: HelpItem[] } | undefined;
  storeHelpItems(items: HelpItem[]): void;
  // Completes once the window events are subscribed; fails after disposal.
  windowEventsReady(): Promise<void>;
}

function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

export function commandArguments(form: ArgumentForm, applicationId: string, payload: unknown): unknown {
  switch (form) {
    case 'plain':
      return { applicationId };
    case 'nested':
      return { applicationId, request: payload };
    case 'merged':
      return { ...(isObject(payload) ? payload : {}), applicationId };
    case 'storage': {
      const body = isObject(payload) ? payload : {};
      return { applicationId, key: body.key, value: body.value === undefined ? null : body.value };
    }
    case 'none':
      return undefined;
  }
}

export async function invokeHostMethod(context: HostMethodContext, method: string, payload: unknown): Promise<unknown> {
  if (context.stopping && REFUSED_WHILE_STOPPING.has(method)) {
    throw new Error('Application is stopping');
  }
  switch (method) {
    case 'dialog.confirm':
      return context.events.onConfirmDialog(context.applicationId, confirmRequest(payload));
    case 'help.add':
      return addHelpItems(context, payload);
    case 'help.remove':
      return removeHelpItems(context, payload);
    case 'terminal.open':
      return openTerminal(context, payload);
  }
  const entry = Object.hasOwn(COMMAND_METHODS, method) ? COMMAND_METHODS[method] : undefined;
  if (!entry) {
    throw new Error(`unsupported application method: ${method}`);
  }
  if (method === 'window.open') {
    await context.windowEventsReady();
  }
  const [command, form] = entry;
  return context.invoke(command, commandArguments(form, context.applicationId, payload));
}

const optionalText = (value: unknown) => (typeof value === 'string' ? value : undefined);

function confirmRequest(payload: unknown): ConfirmRequest {
  const body = isObject(payload) ? payload : {};
  const message = typeof body.message === 'string' ? body.message.trim() : '';
  if (message === '') {
    throw new Error('dialog confirmation requires a message');
  }
  return {
    title: optionalText(body.title),
    message,
    confirmLabel: optionalText(body.confirmLabel),
    cancelLabel: optionalText(body.cancelLabel),
    danger: body.danger === true,
  };
}

function openTerminal(context: HostMethodContext, payload: unknown): { tabId: string } {
  const body = isObject(payload) ? payload : {};
  const title = typeof body.title === 'string' && body.title.trim() !== '' ? body.title.trim() : 'Terminal';
  const command = typeof body.command === 'string' ? body.command.trim() : '';
  const args = body.args;
  if (!Array.isArray(args) || !args.every((arg) => typeof arg === 'string')) {
    throw new Error('terminal arguments must be an array of strings');
  }
  if (args.length > 0 && command === '') {
    throw new Error('terminal arguments require a command');
  }
  const tab: TabRequest = {
    id: `terminal.${crypto.randomUUID()}`,
    kind: 'terminal',
    title,
    terminal: { command, args: [...args] },
  };
  context.events.onOpenTab(context.applicationId, tab);
  return { tabId: tab.id };
}

// eslint-disable-next-line no-control-regex
const CONTROL = /[\u0000-\u001f\u007f]/;

function validText(value: unknown, allowBlank = false): value is string {
  return (
    typeof value === 'string' &&
    value.length <= MAX_HELP_TEXT &&
    !CONTROL.test(value) &&
    (allowBlank || value.trim() !== '')
  );
}

function helpRecord(context: HostMethodContext) {
  const record = context.record();
  if (!record) {
    throw new Error('Application runtime is stopped');
  }
  if (!(record.application.permissions ?? []).includes('help:contribute')) {
    throw new Error('Application requires help:contribute permission');
  }
  return record;
}

function helpItem(entry: unknown, application: ApplicationRecord): HelpItem {
  if (!isObject(entry)) {
    throw new Error('Invalid Help item');
  }
  for (const field of ['id', 'label', 'command'] as const) {
    if (!validText(entry[field])) {
      throw new Error(`Invalid Help item ${field}`);
    }
  }
  const command = (entry.command as string).trim();
  if (!(application.contributes?.commands ?? []).some((declared) => declared.command === command)) {
    throw new Error(`Help command is not declared by this application: ${command}`);
  }
  if (entry.group !== undefined && !validText(entry.group, true)) {
    throw new Error('Invalid Help group');
  }
  if (entry.order !== undefined && !(typeof entry.order === 'number' && Number.isFinite(entry.order))) {
    throw new Error('Invalid Help order');
  }
  if (entry.enabled !== undefined && typeof entry.enabled !== 'boolean') {
    throw new Error('Invalid Help enabled state');
  }
  if (entry.parentId !== undefined && !validText(entry.parentId)) {
    throw new Error('Invalid Help parentId');
  }
  const group = typeof entry.group === 'string' ? entry.group.trim() : '';
  const item: HelpItem = {
    id: (entry.id as string).trim(),
    label: (entry.label as string).trim(),
    command,
    group: group === '' ? application.id : group,
    order: typeof entry.order === 'number' ? entry.order : 0,
    enabled: entry.enabled !== false,
  };
  if (typeof entry.parentId === 'string') {
    item.parentId = entry.parentId.trim();
  }
  return item;
}

function checkParentChains(items: HelpItem[]): void {
  const byId = new Map(items.map((item) => [item.id, item]));
  for (const item of items) {
    const seen = new Set<string>([item.id]);
    let parentId = item.parentId;
    while (parentId !== undefined) {
      const parent = byId.get(parentId);
      if (!parent || seen.has(parentId)) {
        throw new Error('Help parentId must name another item in the same application without cycles');
      }
      seen.add(parentId);
      parentId = parent.parentId;
    }
  }
}

function addHelpItems(context: HostMethodContext, payload: unknown): void {
  const record = helpRecord(context);
  const entries = isObject(payload) ? payload.items : undefined;
  if (!Array.isArray(entries) || entries.length > MAX_HELP_ITEMS) {
    throw new Error(`Help requires at most ${MAX_HELP_ITEMS} items`);
  }
  const incoming = entries.map((entry) => helpItem(entry, record.application));
  const merged = [...record.helpItems];
  const known = new Set(merged.map((item) => item.id));
  const duplicates: string[] = [];
  for (const item of incoming) {
    if (known.has(item.id)) {
      duplicates.push(item.id);
    } else {
      known.add(item.id);
      merged.push(item);
    }
  }
  if (merged.length > MAX_HELP_ITEMS) {
    throw new Error(`An application can contribute at most ${MAX_HELP_ITEMS} Help items`);
  }
  checkParentChains(merged);
  context.storeHelpItems(merged);
  for (const id of duplicates) {
    context.events.onLog(
      context.applicationId,
      `[application:${context.applicationId}] Warning: Help item "${id}" already exists; duplicate ignored.`,
    );
  }
}

function removeHelpItems(context: HostMethodContext, payload: unknown): void {
  const record = helpRecord(context);
  const ids = isObject(payload) ? payload.ids : undefined;
  if (!Array.isArray(ids) || ids.length > MAX_HELP_ITEMS || !ids.every((id) => validText(id))) {
    throw new Error(`help.remove requires at most ${MAX_HELP_ITEMS} valid item IDs`);
  }
  const removed = new Set((ids as string[]).map((id) => id.trim()));
  for (let grew = true; grew; ) {
    grew = false;
    for (const item of record.helpItems) {
      if (item.parentId !== undefined && removed.has(item.parentId) && !removed.has(item.id)) {
        removed.add(item.id);
        grew = true;
      }
    }
  }
  context.storeHelpItems(record.helpItems.filter((item) => !removed.has(item.id)));
}
