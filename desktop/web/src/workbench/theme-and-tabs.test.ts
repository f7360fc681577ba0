// The stored theme mode, the command window's theme file, and the tab
// rules of the workbench's centre.
import { describe, expect, it } from 'vitest';
import { closeTab, moveTab, openTab, orderTabs, SETTINGS, WELCOME, type TabState } from './catalog';
import { FakeShell } from './runtime/fakeHost';
import { modeFromStorage, THEME_FILE_COMMAND, themeFileWriter } from './theme';

describe('theme', () => {
  it.each([
    [null, 'dark'],
    ['light', 'light'],
    ['Light', 'dark'],
    ['dark', 'dark'],
    ['', 'dark'],
  ])('stored %j means %s', (stored, mode) => {
    expect(modeFromStorage(stored)).toBe(mode);
  });

  it('writes the theme file compactly in key order, one write after the other, ignoring failures', async () => {
    const shell = new FakeShell();
    let fail = true;
    shell.answers.set(THEME_FILE_COMMAND, () => {
      if (fail) {
        fail = false;
        throw 'application dev.quovanta.mount is not installed';
      }
      return null;
    });
    // Colours in the page's "#rrggbb" reading, other values as they are.
    const hex = (value: string) => ({ '#fff': '#ffffff', '#26292c': '#26292c' })[value] ?? null;
    const write = themeFileWriter(() => shell, hex);
    void write({ mode: 'light', variables: { '--quovanta-background': '#fff', '--scrollbar-track': 'transparent' } });
    await write({ mode: 'dark', variables: { '--quovanta-background': '#26292c' } });
    expect(shell.called(THEME_FILE_COMMAND)).toEqual([
      {
        contents:
          '{"version":1,"mode":"light","variables":{"--quovanta-background":"#ffffff","--scrollbar-track":"transparent"}}',
      },
      { contents: '{"version":1,"mode":"dark","variables":{"--quovanta-background":"#26292c"}}' },
    ]);
  });
});

describe('tabs', () => {
  const start: TabState = { tabs: [], active: WELCOME, welcomeOpen: true, settingsOpen: false };
  const three = ['a', 'b', 'c'].reduce((state, id) => openTab(state, 'app', { id, title: id }), start);

  it.each([
    ['the first of three, Welcome open', { ...three, active: 'app:a' }, 'app:a', WELCOME],
    ['the first of three, only Settings open', { ...three, active: 'app:a', welcomeOpen: false, settingsOpen: true }, 'app:a', SETTINGS],
    ['the first of three, nothing else open', { ...three, active: 'app:a', welcomeOpen: false }, 'app:a', 'app:b'],
    ['the middle one', { ...three, active: 'app:b' }, 'app:b', 'app:a'],
    ['an inactive one', three, 'app:a', 'app:c'],
    ['the Welcome tab', { ...three, active: WELCOME }, WELCOME, 'app:a'],
    ['the last tab of all', { tabs: [], active: WELCOME, welcomeOpen: true, settingsOpen: false }, WELCOME, null],
  ])('closing %s', (_name, state, key, active) => {
    expect(closeTab(state as TabState, key).active).toBe(active);
  });

  it('replaces a reopened tab in place and activates it', () => {
    const reopened = openTab({ ...three, active: 'app:c' }, 'app', { id: 'a', title: 'again' });
    expect(reopened.tabs.map((tab) => tab.title)).toEqual(['again', 'b', 'c']);
    expect(reopened.active).toBe('app:a');
  });

  it('keeps the user order: new tabs at the end, closed ones out, a drop before or after its target', () => {
    expect(orderTabs(['c', 'a', 'gone'], ['a', 'b', 'c'])).toEqual(['c', 'a', 'b']);
    expect(moveTab(['a', 'b', 'c'], 'c', 'a', false)).toEqual(['c', 'a', 'b']);
    expect(moveTab(['a', 'b', 'c'], 'a', 'b', true)).toEqual(['b', 'a', 'c']);
    expect(moveTab(['a', 'b', 'c'], 'b', 'b', true)).toEqual(['a', 'b', 'c']);
  });
});
