// The host method table as applications meet it: every method reaches its
// command with the sender's id in the right argument form, the methods the
// main window answers itself, and the refusals.
import { describe, expect, it } from 'vitest';
import { invokeHostMethod, type HostMethodContext } from './hostMethods';
import { recordingEvents } from './fakeHost';
import type { ApplicationRecord, HelpItem } from './protocol';

const ID = 'dev.sender';
const PAYLOAD = { applicationId: 'dev.other', key: 'k', windowId: 'w1' };

// method, command, arguments for PAYLOAD, written out from the product's
// command list rather than taken from the table under test.
const nested = { applicationId: ID, request: PAYLOAD };
const merged = { ...PAYLOAD, applicationId: ID };
const plain = { applicationId: ID };
const table: Array<[string, string, unknown]> = [
  ['dialog.open', 'application_dialog_open', nested],
  ['window.open', 'application_window_open', nested],
  ['window.exists', 'application_window_exists', merged],
  ['appbar.refresh', 'application_manager_refresh', undefined],
  ['window.close', 'application_window_close', merged],
  ['window.focus', 'application_window_focus', merged],
  ['notification.show', 'application_notification_show', nested],
  ['process.run', 'application_process_run', nested],
  ['mountCopy.takeLaunches', 'application_mount_copy_take_launches', plain],
  ['mountImport.takeLaunches', 'application_mount_import_take_launches', plain],
  ['mountCommand.takeLaunches', 'application_mount_command_take_launches', plain],
  ['process.capture', 'application_process_capture', nested],
  ['process.write', 'application_process_write', merged],
  ['process.stop', 'application_process_stop', merged],
  ['secrets.protect', 'application_secrets_protect', merged],
  ['secrets.migrateMountCredentials', 'application_secrets_migrate_mount_credentials', plain],
  ['secrets.reveal', 'application_secrets_reveal', merged],
  ['secrets.remove', 'application_secrets_remove', merged],
  ['os.getPlatform', 'application_os_platform', undefined],
  ['fs.getLocalAppPath', 'application_fs_data_local_path', plain],
  ['fs.readText', 'application_fs_read_text', nested],
  ['fs.readTextOptional', 'application_fs_read_text_optional', nested],
  ['fs.replaceText', 'application_fs_replace_text', nested],
  ['fs.writeText', 'application_fs_write_text', nested],
  ['fs.exists', 'application_fs_exists', nested],
  ['fs.readDir', 'application_fs_read_dir', nested],
  ['fs.mkdir', 'application_fs_mkdir', nested],
  ['fs.rename', 'application_fs_rename', nested],
  ['fs.removeDir', 'application_fs_remove_dir', nested],
  ['fs.open', 'application_fs_open', nested],
  ['fs.codeAvailable', 'application_fs_code_available', plain],
  ['fs.openInCode', 'application_fs_open_in_code', nested],
  ['http.request', 'application_http_request', nested],
  ['http.probe', 'application_http_probe', nested],
  ['shortcut.createDesktop', 'application_shortcut_create_desktop', nested],
  ['storage.read', 'application_storage_read', { applicationId: ID, key: 'k', value: null }],
  ['storage.write', 'application_storage_write', { applicationId: ID, key: 'k', value: null }],
  ['tray.setItems', 'application_tray_set_items', nested],
];

function context(overrides: Partial<HostMethodContext> = {}, application: Partial<ApplicationRecord> = {}) {
  const calls: Array<[string, unknown]> = [];
  const recorded = recordingEvents();
  const state = {
    application: {
      id: ID,
      name: 'Sender',
      main: 'main.js',
      permissions: ['help:contribute'],
      contributes: { commands: [{ command: 'a.run' }, { command: 'b.run' }] },
      ...application,
    } as ApplicationRecord,
    helpItems: [] as HelpItem[],
  };
  const host: HostMethodContext = {
    applicationId: ID,
    stopping: false,
    events: recorded.events,
    invoke: (command, args) => {
      calls.push([command, args]);
      return Promise.resolve(`answer of ${command}`);
    },
    record: () => state,
    storeHelpItems: (items) => void (state.helpItems = items),
    windowEventsReady: () => Promise.resolve(),
    ...overrides,
  };
  return { host, calls, state, ...recorded };
}

describe('commands', () => {
  it.each(table)('%s becomes %s', async (method, command, args) => {
    const { host, calls } = context();
    await expect(invokeHostMethod(host, method, PAYLOAD)).resolves.toBe(`answer of ${command}`);
    expect(calls).toEqual([[command, args]]);
  });

  it('passes a command failure text on and refuses names outside the table', async () => {
    const { host } = context({ invoke: () => Promise.reject('application dev.sender does not have permission fs:readWrite') });
    await expect(invokeHostMethod(host, 'fs.readText', { path: 'a' })).rejects.toBe(
      'application dev.sender does not have permission fs:readWrite',
    );
    for (const name of ['clipboard.read', 'toString', '__proto__', 'constructor']) {
      await expect(invokeHostMethod(host, name, {})).rejects.toThrow(`unsupported application method: ${name}`);
    }
  });

  it('storage.write passes its value, or null when there is none', async () => {
    const { host, calls } = context();
    await invokeHostMethod(host, 'storage.write', { key: 'k', value: { deep: [1] } });
    await invokeHostMethod(host, 'storage.write', { key: 'k' });
    expect(calls.map(([, args]) => (args as { value: unknown }).value)).toEqual([{ deep: [1] }, null]);
  });

  it('refuses the resource and dialog methods while stopping, and still runs the others', async () => {
    const { host, calls } = context({ stopping: true });
    for (const method of ['window.open', 'process.run', 'process.capture', 'terminal.open', 'tray.setItems', 'help.add', 'dialog.open', 'dialog.confirm']) {
      await expect(invokeHostMethod(host, method, {})).rejects.toThrow('Application is stopping');
    }
    await invokeHostMethod(host, 'fs.readText', { path: 'p' });
    expect(calls.map(([command]) => command)).toEqual(['application_fs_read_text']);
  });

  it('window.open fails after disposal instead of opening a window nobody hears of', async () => {
    const { host, calls } = context({ windowEventsReady: () => Promise.reject(new Error('Application runtime is stopped')) });
    await expect(invokeHostMethod(host, 'window.open', {})).rejects.toThrow('Application runtime is stopped');
    expect(calls).toEqual([]);
  });
});

describe('answered in the main window', () => {
  it('dialog.confirm trims the message, keeps only text fields and exact danger', async () => {
    const seen: unknown[] = [];
    const { host } = context();
    host.events = { ...host.events, onConfirmDialog: (_id, request) => (seen.push(request), Promise.resolve(false)) };
    await expect(invokeHostMethod(host, 'dialog.confirm', { message: '  Sure?  ', title: 7, danger: 'yes' })).resolves.toBe(false);
    expect(seen).toEqual([{ title: undefined, message: 'Sure?', confirmLabel: undefined, cancelLabel: undefined, danger: false }]);
    await expect(invokeHostMethod(host, 'dialog.confirm', { message: '   ' })).rejects.toThrow('dialog confirmation requires a message');
  });

  it.each([
    [{ title: '   ' }, 'terminal arguments must be an array of strings'],
    [{ args: [1] }, 'terminal arguments must be an array of strings'],
    [{ args: ['-l'] }, 'terminal arguments require a command'],
  ])('terminal.open %j fails', async (payload, error) => {
    const { host, tabs } = context();
    await expect(invokeHostMethod(host, 'terminal.open', payload)).rejects.toThrow(error);
    expect(tabs).toEqual([]);
  });

  it('terminal.open opens a terminal tab', async () => {
    const { host, tabs } = context();
    const result = (await invokeHostMethod(host, 'terminal.open', { args: [] })) as { tabId: string };
    const other = (await invokeHostMethod(host, 'terminal.open', { title: ' Build ', command: ' make ', args: ['-j3'] })) as { tabId: string };
    expect(result.tabId).toMatch(/^terminal\.[0-9a-f-]{36}$/);
    expect(other.tabId).not.toBe(result.tabId);
    expect(tabs.map(({ tab }) => tab)).toEqual([
      { id: result.tabId, kind: 'terminal', title: 'Terminal', terminal: { command: '', args: [] } },
      { id: other.tabId, kind: 'terminal', title: 'Build', terminal: { command: 'make', args: ['-j3'] } },
    ]);
  });
});

describe('Help items', () => {
  const item = (id: string, extra: Record<string, unknown> = {}) => ({ id, label: `Label ${id}`, command: 'a.run', ...extra });

  it('stores items with their defaults', async () => {
    const { host, state } = context();
    await invokeHostMethod(host, 'help.add', { items: [item(' a ', { label: ' Label a ' }), item('b', { group: 'g', order: 2, enabled: false, parentId: 'a' })] });
    expect(state.helpItems).toEqual([
      { id: 'a', label: 'Label a', command: 'a.run', group: ID, order: 0, enabled: true },
      { id: 'b', label: 'Label b', command: 'a.run', group: 'g', order: 2, enabled: false, parentId: 'a' },
    ]);
  });

  const invalid: Array<[string, unknown, string]> = [
    ['not a list', { items: 'x' }, 'Help requires at most 64 items'],
    ['65 items', { items: Array.from({ length: 65 }, (_, i) => item(`i${i}`)) }, 'Help requires at most 64 items'],
    ['not an object', { items: [3] }, 'Invalid Help item'],
    ['blank id', { items: [item('  ')] }, 'Invalid Help item id'],
    ['control in label', { items: [item('a', { label: 'a\u0007' })] }, 'Invalid Help item label'],
    ['long command', { items: [item('a', { command: 'x'.repeat(129) })] }, 'Invalid Help item command'],
    ['undeclared', { items: [item('a', { command: 'c.run' })] }, 'Help command is not declared by this application: c.run'],
    ['bad group', { items: [item('a', { group: 5 })] }, 'Invalid Help group'],
    ['infinite order', { items: [item('a', { order: Infinity })] }, 'Invalid Help order'],
    ['text enabled', { items: [item('a', { enabled: 'no' })] }, 'Invalid Help enabled state'],
    ['blank parent', { items: [item('a', { parentId: ' ' })] }, 'Invalid Help parentId'],
    ['own parent', { items: [item('a', { parentId: 'a' })] }, 'Help parentId must name another item in the same application without cycles'],
    ['missing parent', { items: [item('a', { parentId: 'b' }), item('b', { parentId: 'zz' })] }, 'Help parentId must name another item in the same application without cycles'],
  ];
  it.each(invalid)('refuses %s and stores nothing', async (_name, payload, error) => {
    const { host, state } = context();
    await expect(invokeHostMethod(host, 'help.add', payload)).rejects.toThrow(error);
    expect(state.helpItems).toEqual([]);
  });

  it('counts the merged list against the limit and drops duplicates with a warning', async () => {
    const { host, state, lines } = context();
    await invokeHostMethod(host, 'help.add', { items: Array.from({ length: 60 }, (_, i) => item(`i${i}`)) });
    const fresh = Array.from({ length: 10 }, (_, i) => item(`n${i}`));
    await expect(invokeHostMethod(host, 'help.add', { items: fresh })).rejects.toThrow('An application can contribute at most 64 Help items');
    expect(state.helpItems).toHaveLength(60);
    await invokeHostMethod(host, 'help.add', { items: Array.from({ length: 10 }, (_, i) => item(`i${i}`)) });
    expect(state.helpItems).toHaveLength(60);
    expect(lines).toHaveLength(10);
    expect(lines[0].text).toBe(`[application:${ID}] Warning: Help item "i0" already exists; duplicate ignored.`);
  });

  it('needs the permission and a live runtime', async () => {
    await expect(invokeHostMethod(context({}, { permissions: [] }).host, 'help.add', { items: [] })).rejects.toThrow(
      'Application requires help:contribute permission',
    );
    await expect(invokeHostMethod(context({ record: () => undefined }).host, 'help.remove', { ids: [] })).rejects.toThrow(
      'Application runtime is stopped',
    );
  });

  it('help.remove takes children and grandchildren along and ignores unknown ids', async () => {
    const { host, state } = context();
    await invokeHostMethod(host, 'help.add', {
      items: [item('top'), item('child', { parentId: 'top' }), item('grand', { parentId: 'child' }), item('other')],
    });
    await invokeHostMethod(host, 'help.remove', { ids: [' top ', 'nothing'] });
    expect(state.helpItems.map((entry) => entry.id)).toEqual(['other']);
    await expect(invokeHostMethod(host, 'help.remove', { ids: [''] })).rejects.toThrow('help.remove requires at most 64 valid item IDs');
  });
});
