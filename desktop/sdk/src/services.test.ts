// The service modules as an application calls them: the request each call
// sends (method and payload, keys in order), and the refusals each makes
// before anything is sent.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { FakeHost } from './testing/fakeHost.js';
import { appbar } from './appbar.js';
import { dialog } from './dialog.js';
import { fs } from './fs.js';
import { help } from './help.js';
import { notification } from './notification.js';
import { os } from './os.js';
import { secrets } from './secrets.js';
import { shortcut } from './shortcut.js';
import { terminal } from './terminal.js';
import { tray } from './tray.js';
import { applicationWindow, window as windowAlias } from './window.js';

const host = FakeHost.installed();

beforeEach(() => host.reset());
afterEach(() => vi.unstubAllGlobals());

type Sent = [method: string, payload?: unknown];

const sends: Array<[what: string, call: () => unknown, sent: Sent]> = [
  ['platform', () => os.getPlatform(), ['os.getPlatform']],
  ['appbar refresh', () => appbar.refresh(), ['appbar.refresh']],
  ['help add', () => help.add([{ id: 'a' }]), ['help.add', { items: [{ id: 'a' }] }]],
  ['help remove', () => help.remove(['a']), ['help.remove', { ids: ['a'] }]],
  ['fs path untrimmed', () => fs.readText('  /a b  '), ['fs.readText', { path: '  /a b  ' }]],
  ['fs readJson reads text', () => fs.readJson('/x.json'), ['fs.readText', { path: '/x.json' }]],
  ['fs writeText converts', () => fs.writeText('/x', 42), ['fs.writeText', { path: '/x', contents: '42' }]],
  ['fs writeJson indents', () => fs.writeJson('/x', { a: [1] }), ['fs.writeText', { path: '/x', contents: '{\n  "a": [\n    1\n  ]\n}\n' }]],
  [
    'fs replaceText with backup trimmed',
    () => fs.replaceText('/x', 'new', { expectedContents: null, backupPath: ' /x.bak ' }),
    ['fs.replaceText', { path: '/x', contents: 'new', expectedContents: null, backupPath: '/x.bak' }],
  ],
  [
    'fs replaceJson blank backup left out',
    () => fs.replaceJson('/x', 1, { expectedContents: 'old', backupPath: '  ' }),
    ['fs.replaceText', { path: '/x', contents: '1\n', expectedContents: 'old' }],
  ],
  ['fs rename', () => fs.rename('/a', '/b'), ['fs.rename', { from: '/a', to: '/b' }]],
  ['fs openInCode without workspace', () => fs.openInCode('/a'), ['fs.openInCode', { path: '/a' }]],
  ['fs openInCode workspace', () => fs.openInCode('/a', { workspaceId: 'a.b_c-1' }), ['fs.openInCode', { path: '/a', workspaceId: 'a.b_c-1' }]],
  ['fs local app path', () => fs.getLocalAppPath(), ['fs.getLocalAppPath']],
  ['secrets trimmed key', () => secrets.protect(' k ', 5), ['secrets.protect', { key: 'k', value: '5' }]],
  ['secrets reveal', () => secrets.reveal('k', 'p'), ['secrets.reveal', { key: 'k', protectedValue: 'p' }]],
  ['secrets migrate', () => secrets.migrateMountCredentials(), ['secrets.migrateMountCredentials']],
  ['terminal defaults', () => terminal.open(), ['terminal.open', { title: 'Terminal', command: '', args: [] }]],
  [
    'terminal trimmed',
    () => terminal.open({ title: ' T ', command: ' sh ', args: ['-c', 'x'] }),
    ['terminal.open', { title: 'T', command: 'sh', args: ['-c', 'x'] }],
  ],
  [
    'window defaults',
    () => applicationWindow.open({ entry: ' ./index.html ' }),
    ['window.open', { entry: './index.html', resizable: true, maximized: false, frame: 'quovanta', state: null }],
  ],
  [
    'window every option',
    () =>
      windowAlias.open({ entry: 'https://x', title: ' T ', width: 640, height: 480, resizable: false, maximized: true, frame: 'native', viewId: ' v ', state: { a: 1 } }),
    ['window.open', { entry: 'https://x', title: 'T', width: 640, height: 480, resizable: false, maximized: true, frame: 'native', viewId: 'v', state: { a: 1 } }],
  ],
  ['window close trimmed', () => applicationWindow.close(' w '), ['window.close', { windowId: 'w' }]],
  ['window exists', () => applicationWindow.exists('w'), ['window.exists', { windowId: 'w' }]],
  [
    'confirm',
    () => dialog.confirm({ message: ' Sure? ', title: ' ', confirmLabel: ' Yes ', danger: 'yes' }),
    ['dialog.confirm', { message: 'Sure?', confirmLabel: 'Yes', danger: false }],
  ],
  [
    'picker with filters trimmed',
    () => dialog.pickFiles({ ownerWindowId: ' w ', directory: ' /d ', filters: [{ name: ' Text ', extensions: [' txt ', 'md'] }] }),
    ['dialog.open', { mode: 'openFiles', ownerWindowId: 'w', directory: '/d', filters: [{ name: 'Text', extensions: ['txt', 'md'] }] }],
  ],
  ['save picker without options', () => dialog.saveFile(), ['dialog.open', { mode: 'saveFile', filters: [] }]],
  ['notification from a string', () => notification.show('  hello  '), ['notification.show', { body: 'hello' }]],
  ['notification with title', () => notification.show({ title: ' T ', body: ' b ' }), ['notification.show', { title: 'T', body: 'b' }]],
  [
    'shortcut',
    () => shortcut.createDesktop({ title: ' T ', file: ' /bin/x ', args: [1, 'a'] }),
    ['shortcut.createDesktop', { title: 'T', file: '/bin/x', args: ['1', 'a'] }],
  ],
  [
    'tray items untrimmed, enabled unless false',
    () => tray.setItems([{ id: ' a ', label: ' A ' }, { id: 'b', label: 'B', enabled: false, status: 'progress' }]),
    ['tray.setItems', { items: [{ id: ' a ', label: ' A ', enabled: true }, { id: 'b', label: 'B', enabled: false, status: 'progress' }] }],
  ],
];

describe('service requests', () => {
  it.each(sends)('%s', async (_what, call, [method, payload]) => {
    await call();
    expect(host.requests).toHaveLength(1);
    const [sent] = host.requests;
    expect(sent.method).toBe(method);
    expect(sent.withPayload).toBe(payload !== undefined);
    // Key order is part of the payload's form.
    expect(JSON.stringify(sent.payload)).toBe(JSON.stringify(payload));
  });
});

// How a refusal arrives: thrown at the call, or as a rejected promise.
type Arrives = 'throws' | 'rejects';

const refusals: Array<[call: () => unknown, arrives: Arrives, kind: ErrorConstructor, message: string]> = [
  [() => fs.readText('   '), 'throws', TypeError, 'fs path must be a non-empty string'],
  [() => fs.exists(7), 'throws', TypeError, 'fs path must be a non-empty string'],
  [() => fs.replaceText('/x', 5, { expectedContents: null }), 'throws', TypeError, 'fs.replaceText contents must be a string'],
  [() => fs.replaceText('/x', 'a', {}), 'throws', TypeError, 'fs.replaceText requires expectedContents as the original text or null'],
  [
    () => fs.replaceText('/x', 'a', Object.create({ expectedContents: 'inherited' })),
    'throws',
    TypeError,
    'fs.replaceText requires expectedContents as the original text or null',
  ],
  [() => fs.replaceText('/x', 'a', { expectedContents: 3 }), 'throws', TypeError, 'fs.replaceText requires expectedContents as the original text or null'],
  [() => fs.replaceJson('/x', undefined, { expectedContents: null }), 'throws', TypeError, 'fs.replaceJson requires a JSON value'],
  ...['..', '.', '', 'a/b', 'x'.repeat(101)].map(
    (id): [() => unknown, Arrives, ErrorConstructor, string] => [
      () => fs.openInCode('/a', { workspaceId: id }),
      'throws',
      TypeError,
      'fs.openInCode workspaceId must be a stable identifier of up to 100 letters, digits, dots, underscores or hyphens',
    ],
  ),
  [() => secrets.reveal(' ', 'x'), 'throws', TypeError, 'secret key must be a non-empty string'],
  [() => terminal.open(null), 'rejects', TypeError, 'terminal.open options must be an object'],
  [() => terminal.open({ command: 3 }), 'rejects', TypeError, 'terminal.open command must be a string'],
  [() => terminal.open({ command: 'x', args: [1] }), 'rejects', TypeError, 'terminal.open args must be an array of strings'],
  [() => terminal.open({ command: ' ', args: ['a'] }), 'rejects', TypeError, 'terminal.open args require a command'],
  [() => applicationWindow.open([]), 'throws', TypeError, 'window.open options must be an object'],
  [() => applicationWindow.open({ entry: ' ' }), 'throws', TypeError, 'window.open requires an entry'],
  [() => applicationWindow.open({ entry: './a', frame: 'Quovanta' }), 'throws', TypeError, 'window frame must be quovanta or native'],
  [() => applicationWindow.open({ entry: './a', width: Infinity }), 'throws', TypeError, 'window width must be a finite number'],
  [() => applicationWindow.open({ entry: './a', height: '300' }), 'throws', TypeError, 'window height must be a finite number'],
  [() => applicationWindow.focus(''), 'throws', TypeError, 'window id must be a non-empty string'],
  [() => applicationWindow.onClosed('x'), 'throws', TypeError, 'window.onClosed requires a function'],
  [() => dialog.confirm('x'), 'throws', TypeError, 'dialog.confirm options must be an object'],
  [() => dialog.confirm({ message: ' ' }), 'throws', TypeError, 'dialog.confirm requires a message'],
  [() => dialog.pickFile([]), 'throws', TypeError, 'dialog options must be an object'],
  [() => dialog.pickFolder({ ownerWindowId: ' ' }), 'throws', TypeError, 'dialog ownerWindowId must be a nonempty string'],
  [() => dialog.pickFile({ filters: {} }), 'throws', TypeError, 'dialog filters must be an array'],
  [() => dialog.pickFile({ filters: [{ name: 'T', extensions: 'txt' }] }), 'throws', TypeError, 'each dialog filter requires a name and an array of extensions'],
  [() => notification.show(5), 'throws', TypeError, 'notification.show requires a message or options object'],
  [() => notification.show({ title: 'T' }), 'throws', TypeError, 'notification.show requires a body'],
  [() => shortcut.createDesktop(null), 'throws', TypeError, 'shortcut options must be an object'],
  [() => shortcut.createDesktop({ title: ' ', file: 'f' }), 'throws', TypeError, 'shortcut title must be a non-empty string'],
  [() => shortcut.createDesktop({ title: 'T' }), 'throws', TypeError, 'shortcut file must be a non-empty string'],
  [() => shortcut.createDesktop({ title: 'T', file: 'f', args: 'a' }), 'throws', TypeError, 'shortcut args must be an array'],
  [() => tray.setItems({}), 'rejects', TypeError, 'tray.setItems requires an array'],
  [() => tray.setItems(['a']), 'rejects', TypeError, 'tray items must be objects'],
  [() => tray.setItems([{ id: ' ', label: 'L' }]), 'rejects', TypeError, 'tray items require an id'],
  [() => tray.setItems([{ id: 'a', label: '' }]), 'rejects', TypeError, 'tray item a requires a label'],
  [() => tray.setItems([{ id: 'a', label: 'A', status: 'Positive' }]), 'rejects', TypeError, 'tray item a has an invalid status'],
  [() => tray.onSelect(null), 'throws', TypeError, 'tray.onSelect requires a function'],
  [() => help.add('x'), 'throws', TypeError, 'help.add requires an array'],
  [() => help.remove(undefined), 'throws', TypeError, 'help.remove requires an array of item IDs'],
];

describe('refusals', () => {
  it.each(refusals.map((row, index) => [index, ...row] as const))('#%i %s', async (_index, call, arrives, kind, message) => {
    if (arrives === 'throws') {
      expect(call).toThrow(new kind(message));
      expect(() => call()).toThrow(kind);
    } else {
      const answer = call() as Promise<unknown>;
      expect(answer).toBeInstanceOf(Promise);
      await expect(answer).rejects.toThrow(new kind(message));
      await expect(call()).rejects.toBeInstanceOf(kind);
    }
    expect(host.requests).toEqual([]);
  });
});

describe('answers', () => {
  it('gives single pickers the first path or null, multi pickers the array', async () => {
    host.answers.set('dialog.open', () => []);
    await expect(dialog.pickFiles()).resolves.toEqual([]);
    await expect(dialog.pickFile()).resolves.toBeNull();
    host.answers.set('dialog.open', () => ['/a', '/b']);
    await expect(dialog.pickFolder()).resolves.toBe('/a');
    host.answers.set('dialog.open', () => null);
    await expect(dialog.pickFolders()).resolves.toBeNull();
  });

  it('parses readJson answers and answers nothing for tray items', async () => {
    host.answers.set('fs.readText', () => '{"a":[1,2]}');
    await expect(fs.readJson('/x')).resolves.toEqual({ a: [1, 2] });
    host.answers.set('tray.setItems', () => 'ignored');
    await expect(tray.setItems([])).resolves.toBeUndefined();
  });

  // A large text comes as the address of its body: fetched once, decoded
  // as UTF-8 with a leading byte-order mark kept, as an inline answer keeps it.
  it.each([
    ['readText', () => fs.readText('/big'), '\ufeffcaf\u00e9 \u{1f600}\n'],
    ['readTextOptional', () => fs.readTextOptional('/big'), '\u00e9'],
    ['readJson', () => fs.readJson('/big'), { a: '\u00e9' }],
  ])('fetches the text of an address answer for %s', async (_what, call, expected) => {
    const text = typeof expected === 'string' ? expected : JSON.stringify(expected);
    const fetched: string[] = [];
    vi.stubGlobal('fetch', async (address: string) => {
      fetched.push(address);
      return new Response(new TextEncoder().encode(text));
    });
    host.answers.set('fs.readText', () => ({ bodyUrl: 'quovanta-ui://app/sdk/answer/t1' }));
    host.answers.set('fs.readTextOptional', () => ({ bodyUrl: 'quovanta-ui://app/sdk/answer/t1' }));
    await expect(call()).resolves.toEqual(expected);
    expect(fetched).toEqual(['quovanta-ui://app/sdk/answer/t1']);
  });

  it('rejects a read whose address answers no body', async () => {
    vi.stubGlobal('fetch', async () => new Response('answer body not found', { status: 404 }));
    host.answers.set('fs.readText', () => ({ bodyUrl: 'quovanta-ui://app/sdk/answer/gone' }));
    await expect(fs.readText('/big')).rejects.toThrow("the answer's body could not be fetched (status 404)");
  });

  it('hands tray selections and closed windows to their listeners', async () => {
    const { dispatchHostEvent } = await import('./runtime.js');
    const selected: unknown[] = [];
    const closed: unknown[] = [];
    const stop = tray.onSelect((selection: unknown) => selected.push(selection));
    applicationWindow.onClosed((payload: unknown) => closed.push(payload));
    dispatchHostEvent('tray', { itemId: 'a', extra: 1 });
    stop();
    dispatchHostEvent('tray', { itemId: 'b' });
    dispatchHostEvent('window-closed', { windowId: 'w' });
    expect(selected).toEqual([{ itemId: 'a' }]);
    expect(Object.isFrozen(selected[0])).toBe(true);
    expect(closed).toEqual([{ windowId: 'w' }]);
  });
});
