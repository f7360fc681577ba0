// The main window's workbench: it discovers the installed applications,
// runs them in the application runtime, and shows their view containers,
// Help items, tabs and confirmations with the output panel, the status bar
// and the theme. Everything an application sends is shown as text.
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { errorText, type ShellBridge } from '../shell/bridge';
import {
  buildCatalog,
  closeTab,
  containerLabel,
  moveTab,
  orderTabs,
  openTab,
  SETTINGS,
  WELCOME,
  type CatalogContainer,
  type CatalogView,
  type TabState,
  type WorkspaceTab,
} from './catalog';
import { ApplicationIcon, Glyph, ProductMark, ShellIcon, type ShellIconName } from './icons';
import { MenuDropdown, type MenuEntry } from './Menu';
import { OutputChannels } from './output';
import { AppBar, ConfirmDialog, OutputPanel, Splitter, StatusBar } from './Panels';
import { reportMainReady } from './readiness';
import { ApplicationRuntime, type RuntimeOptions } from './runtime/ApplicationRuntime';
import { applicationManagerClient } from './runtime/managerClient';
import { applicationUrl, originOf, type ApplicationRecord, type ConfirmRequest, type HelpItem, type RuntimeEvents } from './runtime/protocol';
import { SettingsPage } from './SettingsPage';
import { TerminalTab } from './TerminalTab';
import { takeSnapshot, useThemeMode, useWindowFocus, type ThemeMode } from './theme';

interface QueuedConfirm {
  applicationId: string;
  id: string;
  request: ConfirmRequest;
  answer: (confirmed: boolean) => void;
}

const LEFT_DEFAULT = 400;
const OUTPUT_DEFAULT = 166;

export interface WorkbenchProps {
  bridge?: ShellBridge;
  runtimeOptions?: RuntimeOptions;
}

// Help menu entries of one application, sorted by order, group and id,
// with children under their parents.
function sortHelp(items: HelpItem[]): HelpItem[] {
  return [...items].sort(
    (a, b) => a.order - b.order || a.group.localeCompare(b.group) || a.id.localeCompare(b.id),
  );
}

export function helpMenuEntries(
  help: ReadonlyMap<string, HelpItem[]>,
  run: (applicationId: string, command: string) => void,
  openWelcome: () => void,
): MenuEntry[] {
  const tops: Array<{ item: HelpItem; entry: MenuEntry }> = [];
  for (const [applicationId, items] of help) {
    const entries = new Map<string, MenuEntry>();
    const sorted = sortHelp(items);
    for (const item of sorted) {
      entries.set(item.id, {
        id: `${applicationId}:${item.id}`,
        label: item.label,
        group: `application:${item.group}`,
        enabled: item.enabled,
        action: () => run(applicationId, item.command),
      });
    }
    for (const item of sorted) {
      const entry = entries.get(item.id)!;
      const parent = item.parentId !== undefined ? entries.get(item.parentId) : undefined;
      if (parent) {
        parent.children = [...(parent.children ?? []), entry];
      } else {
        tops.push({ item, entry });
      }
    }
  }
  tops.sort(
    (a, b) => a.item.order - b.item.order || a.item.group.localeCompare(b.item.group) || a.item.id.localeCompare(b.item.id),
  );
  return [
    { id: 'quovanta.welcome', label: 'Welcome', group: 'quovanta', enabled: true, action: openWelcome },
    ...tops.map(({ entry }) => entry),
  ];
}

// The records with one contributed container or view of one application
// given a new title.
function retitle(
  records: ApplicationRecord[],
  applicationId: string,
  list: 'viewContainers' | 'views',
  itemId: string,
  title: string,
): ApplicationRecord[] {
  return records.map((record) => {
    const items = record.contributes?.[list] as Array<{ id: string; title?: string }> | undefined;
    if (record.id !== applicationId || !items) {
      return record;
    }
    const renamed = items.map((item) => (item.id === itemId ? { ...item, title } : item));
    return { ...record, contributes: { ...record.contributes, [list]: renamed } };
  });
}

export function Workbench({ bridge = window.quovanta, runtimeOptions }: WorkbenchProps) {
  const output = useMemo(() => new OutputChannels(), []);
  const [applications, setApplications] = useState<ApplicationRecord[]>([]);
  const [revision, setRevision] = useState(0);
  const [diagnostics, setDiagnostics] = useState<Array<{ folder: string; message: string }>>([]);
  const [status, setStatus] = useState('Loading applications…');
  const [selectedLeft, setSelectedLeft] = useState<string | null>(null);
  const [collapsed, setCollapsed] = useState<Set<string>>(new Set());
  const [outputShown, setOutputShown] = useState(false);
  const [settingsError, setSettingsError] = useState('');
  const [help, setHelp] = useState<Map<string, HelpItem[]>>(new Map());
  const [tabState, setTabState] = useState<TabState>({ tabs: [], active: WELCOME, welcomeOpen: true, settingsOpen: false });
  const [confirms, setConfirms] = useState<QueuedConfirm[]>([]);
  const [closing, setClosing] = useState<Set<string>>(new Set());
  const [leftWidth, setLeftWidth] = useState(LEFT_DEFAULT);
  const [outputHeight, setOutputHeight] = useState(OUTPUT_DEFAULT);
  const [barShown, setBarShown] = useState(0);
  const [menu, setMenu] = useState<{ kind: 'help' | 'more'; anchor: DOMRect; button: HTMLElement } | null>(null);
  const { mode, toggle } = useThemeMode();
  const focused = useWindowFocus();
  const catalog = useMemo(() => buildCatalog(applications), [applications]);
  const runtimeRef = useRef<ApplicationRuntime | null>(null);
  const confirmsRef = useRef(confirms);
  confirmsRef.current = confirms;
  const applicationsRef = useRef(applications);
  applicationsRef.current = applications;

  const showError = useCallback(
    (text: string) => {
      output.error('log', text);
      setOutputShown(true);
    },
    [output],
  );

  const events = useMemo<RuntimeEvents>(
    () => ({
      onSetHelpItems: (id, items) =>
        setHelp((current) => {
          const next = new Map(current);
          if (items.length === 0) {
            next.delete(id);
          } else {
            next.set(id, items);
          }
          return next;
        }),
      onOpenTab: (id, tab) => setTabState((state) => openTab(state, id, tab)),
      onCloseTab: (id, tabId) => setTabState((state) => closeTab(state, `${id}:${tabId}`)),
      onConfirmDialog: (applicationId, request) =>
        new Promise<boolean>((answer) =>
          setConfirms((queue) => [...queue, { applicationId, id: crypto.randomUUID(), request, answer }]),
        ),
      onError: (_id, text) => showError(text),
      onLog: (_id, text) => output.write('log', text),
      onSetViewContainerTitle: (id, containerId, title) =>
        setApplications((records) => retitle(records, id, 'viewContainers', containerId, title)),
      onSetViewTitle: (id, viewId, title) => setApplications((records) => retitle(records, id, 'views', viewId, title)),
    }),
    [output, showError],
  );

  // The runtime lives as long as the workbench; queued confirmations are
  // answered false when it goes.
  useEffect(() => {
    const runtime = new ApplicationRuntime(events, { bridge: () => bridge, ...runtimeOptions });
    runtimeRef.current = runtime;
    return () => {
      runtime.dispose();
      runtimeRef.current = null;
      for (const queued of confirmsRef.current) {
        queued.answer(false);
      }
    };
  }, [bridge, events, runtimeOptions]);

  useEffect(() => {
    if (bridge) {
      reportMainReady(() => bridge);
    }
  }, [bridge]);

  // A link that asked for the Platform client, which could not start: the
  // user is told why here, where the link brought them.
  useEffect(() => {
    if (!bridge) {
      return undefined;
    }
    let stop: (() => void) | undefined;
    let current = true;
    Promise.resolve(
      bridge.listen<{ message?: unknown }>('deep-link://launch-failed', (event) =>
        showError(typeof event?.message === 'string' ? event.message : 'The Platform client could not start'),
      ),
    ).then(
      (unlisten) => (current ? (stop = unlisten) : unlisten()),
      () => {},
    );
    return () => {
      current = false;
      stop?.();
    };
  }, [bridge, showError]);

  // Discovery, at start and whenever the revision changes.
  useEffect(() => {
    let current = true;
    const discover = async () => {
      try {
        const result = bridge
          ? ((await bridge.invoke('discover_applications')) as {
              applications: ApplicationRecord[];
              diagnostics: Array<{ folder: string; message: string }>;
            })
          : { applications: [], diagnostics: [] };
        if (!current) {
          return;
        }
        setApplications(result.applications);
        const folded = new Set<string>();
        for (const container of buildCatalog(result.applications)) {
          if (container.location === 'left') {
            container.views.slice(1).forEach((view) => folded.add(`${container.key}:${view.id}`));
          }
        }
        setCollapsed(folded);
        setDiagnostics(result.diagnostics);
        setStatus(result.diagnostics.length === 0 ? 'Ready' : 'Ready with package issues');
        for (const diagnostic of result.diagnostics) {
          output.error('log', `[application:${diagnostic.folder}] ${diagnostic.message}`);
        }
        const runtime = runtimeRef.current;
        await Promise.allSettled(
          result.applications
            .filter((record) => record.activationEvents?.includes('onStartupFinished'))
            .map((record) => runtime?.activate(record)),
        );
      } catch (error) {
        if (!current) {
          return;
        }
        console.error('Failed to discover applications', error);
        output.error('log', `[application-discovery] ${errorText(error)}`);
        setStatus('Application discovery failed');
      }
    };
    void discover();
    // A settings file that cannot be read is said at the start, in the
    // status bar and the log, not first when Settings is opened.
    if (bridge) {
      bridge.invoke('settings_get').then(
        () => current && setSettingsError(''),
        (error: unknown) => {
          if (!current) {
            return;
          }
          setSettingsError(errorText(error));
          output.error('log', `[settings] ${errorText(error)}`);
        },
      );
    }
    return () => {
      current = false;
    };
  }, [bridge, revision, output]);

  // The application manager: rediscovery, and stopping one application.
  useEffect(() => {
    if (!bridge) {
      return;
    }
    const client = applicationManagerClient(bridge);
    const stops = [
      client.onChanged(() => {
        runtimeRef.current?.resumeDiscovery();
        setRevision((value) => value + 1);
      }),
      client.onStopping(async (applicationId) => {
        await runtimeRef.current?.deactivate(applicationId);
        setTabState((state) =>
          state.tabs.filter((tab) => tab.applicationId === applicationId).reduce((next, tab) => closeTab(next, tab.key), state),
        );
        setApplications((records) => records.filter((record) => record.id !== applicationId));
        setSelectedLeft((key) => (key?.startsWith(`${applicationId}:`) ? null : key));
        const mine = confirmsRef.current.filter((queued) => queued.applicationId === applicationId);
        mine.forEach((queued) => queued.answer(false));
        setConfirms((queue) => queue.filter((queued) => queued.applicationId !== applicationId));
      }),
    ];
    return () => {
      for (const stop of stops) {
        stop.then((unlisten) => unlisten(), () => {});
      }
    };
  }, [bridge]);

  // Applications follow the theme and the window's focus.
  useEffect(() => {
    runtimeRef.current?.setTheme(takeSnapshot(mode));
  }, [mode, focused]);

  const selectContainer = async (key: string) => {
    setMenu(null);
    const container = catalog.find((candidate) => candidate.key === key);
    if (container?.location === 'left' && selectedLeft === key) {
      setSelectedLeft(null);
      return;
    }
    if (!container) {
      showError(`[application-runtime] unknown container ${key}`);
      return;
    }
    const application = applicationsRef.current.find((record) => record.id === container.applicationId);
    if (!application) {
      showError(`[application-runtime] container ${key} has no application`);
      return;
    }
    try {
      await runtimeRef.current?.activate(application);
    } catch {
      setOutputShown(true);
      return;
    }
    if (container.location === 'left') {
      setSelectedLeft(key);
      return;
    }
    setSelectedLeft(null);
    setTabState((state) =>
      container.views.reduce(
        (next, view) =>
          openTab(next, container.applicationId, {
            id: `contributed.${view.id}`,
            kind: 'view',
            title: view.title ?? view.id,
            entry: view.entry,
            viewId: view.id,
          }),
        state,
      ),
    );
  };

  const closeWorkspaceTab = async (tab: WorkspaceTab) => {
    setClosing((set) => new Set(set).add(tab.key));
    try {
      const allowed = (await runtimeRef.current?.requestTabClose(tab.applicationId, tab.id)) ?? true;
      if (allowed) {
        setTabState((state) => closeTab(state, tab.key));
      }
    } catch (error) {
      console.error('Could not close workspace tab', error);
    } finally {
      setClosing((set) => {
        const next = new Set(set);
        next.delete(tab.key);
        return next;
      });
    }
  };

  const runCommand = (applicationId: string, command: string, prefix: boolean) => {
    try {
      runtimeRef.current?.executeCommand(applicationId, command);
    } catch (error) {
      showError(prefix ? `[application:${applicationId}] ${errorText(error)}` : errorText(error));
    }
  };

  const openSettings = () => setTabState((state) => ({ ...state, settingsOpen: true, active: SETTINGS }));
  const openWelcome = () => setTabState((state) => ({ ...state, welcomeOpen: true, active: WELCOME }));
  const activeTab = tabState.tabs.find((tab) => tab.key === tabState.active);
  const leftContainer = catalog.find((container) => container.key === selectedLeft && container.location === 'left');
  const selectedKey =
    leftContainer?.key ??
    catalog.find(
      (container) =>
        container.location === 'center' &&
        activeTab &&
        container.applicationId === activeTab.applicationId &&
        container.views.some((view) => view.id === activeTab.viewId),
    )?.key ??
    null;
  const confirm = confirms[0];

  return (
    <div className="workbench">
      <AppBar />
      <div className="workbench-body">
        <ApplicationBar
          catalog={catalog}
          selectedKey={selectedKey}
          settingsActive={tabState.active === SETTINGS}
          mode={mode}
          revision={revision}
          onSelect={selectContainer}
          onSettings={openSettings}
          onMenu={(kind, button) => setMenu({ kind, anchor: button.getBoundingClientRect(), button })}
          onShown={setBarShown}
        />
        {leftContainer && (
          <>
            <LeftContainer
              container={leftContainer}
              width={leftWidth}
              collapsed={collapsed}
              mode={mode}
              runtime={runtimeRef.current}
              onToggle={(viewKey) =>
                setCollapsed((current) => {
                  const next = new Set(current);
                  if (next.has(viewKey)) {
                    leftContainer.views.forEach((view) => next.add(`${leftContainer.key}:${view.id}`));
                    next.delete(viewKey);
                  } else {
                    next.add(viewKey);
                  }
                  return next;
                })
              }
              onAction={(command) => runCommand(leftContainer.applicationId, command, true)}
            />
            <Splitter
              size={leftWidth}
              min={220}
              max={window.innerWidth <= 760 ? Math.max(220, Math.floor(window.innerWidth * 0.45)) : 520}
              reset={LEFT_DEFAULT}
              step={10}
              orientation="vertical"
              grow={1}
              label="Resize left container"
              onSize={setLeftWidth}
            />
          </>
        )}
        <div className="workbench-main">
          <section className="center">
            <TabBar
              state={tabState}
              closing={closing}
              onActivate={(key) => setTabState((state) => ({ ...state, active: key }))}
              onClose={async (key) => {
                const tab = tabState.tabs.find((candidate) => candidate.key === key);
                if (tab) {
                  await closeWorkspaceTab(tab);
                } else {
                  setTabState((state) => closeTab(state, key));
                }
              }}
            />
            <div className="center-content">
              {tabState.active === null && (
                <div className="empty-workspace" role="img" aria-label="No open tabs">
                  <ProductMark size={192} />
                </div>
              )}
              {tabState.active === WELCOME && tabState.welcomeOpen && (
                <div className="welcome">
                  <span className="welcome-logo" aria-hidden="true" />
                  <p>Build, Integrate and Modernize on ZID i</p>
                </div>
              )}
              {tabState.active === SETTINGS && tabState.settingsOpen && (
                <SettingsPage
                  bridge={bridge}
                  mode={mode}
                  onClose={() => setTabState((state) => closeTab(state, SETTINGS))}
                  confirm={(applicationId, request) => events.onConfirmDialog(applicationId, request)}
                />
              )}
              {tabState.tabs.map((tab) => (
                <div key={tab.key} className="tab-content" hidden={tab.key !== tabState.active}>
                  {tab.kind === 'terminal' && tab.terminal ? (
                    <TerminalTab
                      bridge={bridge}
                      applicationId={tab.applicationId}
                      command={tab.terminal.command}
                      args={tab.terminal.args}
                      active={tab.key === tabState.active}
                    />
                  ) : tab.entry && tab.viewId ? (
                    <ViewFrame
                      runtime={runtimeRef.current}
                      applicationId={tab.applicationId}
                      viewId={tab.viewId}
                      entry={tab.entry}
                      title={tab.title}
                      state={{ ...(tab.state ?? {}), tabId: tab.id }}
                    />
                  ) : null}
                </div>
              ))}
            </div>
          </section>
          {outputShown && (
            <>
              <Splitter
                size={outputHeight}
                min={100}
                max={Math.floor(Math.min(480, window.innerHeight * 0.65))}
                reset={OUTPUT_DEFAULT}
                step={10}
                orientation="horizontal"
                grow={-1}
                label="Resize output panel"
                onSize={setOutputHeight}
              />
              <div className="output-region" style={{ height: outputHeight }}>
                <OutputPanel channels={output} onClose={() => setOutputShown(false)} />
              </div>
            </>
          )}
        </div>
      </div>
      <StatusBar
        status={status}
        issues={diagnostics.length}
        settingsError={settingsError}
        consoleShown={outputShown}
        onConsole={() => setOutputShown((shown) => !shown)}
        mode={mode}
        onToggleTheme={toggle}
      />
      {menu && (
        <div className="menu-layer">
          <MenuDropdown
            label={menu.kind === 'help' ? 'Help' : 'More applications'}
            anchor={menu.anchor}
            entries={
              menu.kind === 'help'
                ? helpMenuEntries(help, (id, command) => runCommand(id, command, false), openWelcome)
                : overflowEntries(catalog, barShown, selectedKey, selectContainer)
            }
            onClose={(returnFocus) => {
              if (returnFocus) {
                menu.button.focus();
              }
              setMenu(null);
            }}
          />
        </div>
      )}
      {confirm && (
        <ConfirmDialog
          key={confirm.id}
          request={confirm.request}
          onAnswer={(confirmed) => {
            confirm.answer(confirmed);
            setConfirms((queue) => queue.filter((queued) => queued.id !== confirm.id));
          }}
        />
      )}
    </div>
  );
}

function overflowEntries(
  catalog: CatalogContainer[],
  shown: number,
  selectedKey: string | null,
  select: (key: string) => void,
): MenuEntry[] {
  return catalog.slice(shown).map((container) => ({
    id: container.key,
    label: containerLabel(container),
    group: 'applications',
    enabled: true,
    selected: container.key === selectedKey,
    action: () => select(container.key),
  }));
}

function ApplicationBar(props: {
  catalog: CatalogContainer[];
  selectedKey: string | null;
  settingsActive: boolean;
  mode: ThemeMode;
  revision: number;
  onSelect: (key: string) => void;
  onSettings: () => void;
  onMenu: (kind: 'help' | 'more', button: HTMLElement) => void;
  onShown: (count: number) => void;
}) {
  const upper = useRef<HTMLDivElement>(null);
  const settings = useRef<HTMLButtonElement>(null);
  const [fits, setFits] = useState(Infinity);
  useEffect(() => {
    const measure = () => {
      const height = upper.current?.clientHeight ?? 0;
      const item = settings.current?.offsetHeight || 48;
      setFits(height > 0 ? Math.trunc(height / item) : Infinity);
    };
    measure();
    const observer = typeof ResizeObserver === 'undefined' ? undefined : new ResizeObserver(measure);
    if (upper.current) observer?.observe(upper.current);
    if (settings.current) observer?.observe(settings.current);
    return () => observer?.disconnect();
  }, []);
  const overflow = props.catalog.length > fits;
  const shown = overflow ? Math.max(0, fits - 1) : props.catalog.length;
  const { onShown } = props;
  useEffect(() => onShown(shown), [onShown, shown]);
  const hiddenSelected = props.catalog.slice(shown).some((container) => container.key === props.selectedKey);
  return (
    <nav className="application-bar" aria-label="Applications">
      <div className="application-bar-upper" ref={upper}>
        {props.catalog.slice(0, shown).map((container) => {
          const label = containerLabel(container);
          return (
            <button
              key={container.key}
              type="button"
              className="application-bar-item"
              aria-label={label}
              title={label}
              aria-pressed={container.key === props.selectedKey}
              onClick={() => props.onSelect(container.key)}
            >
              <ApplicationIcon icon={container.icon} applicationId={container.applicationId} mode={props.mode} size={24} revision={props.revision} />
            </button>
          );
        })}
        {overflow && (
          <MenuButton label="More applications" icon="more" pressed={hiddenSelected} onOpen={(button) => props.onMenu('more', button)} />
        )}
      </div>
      <MenuButton label="Help" icon="help" onOpen={(button) => props.onMenu('help', button)} />
      <button
        ref={settings}
        type="button"
        className="application-bar-item"
        aria-label="Settings"
        title="Settings"
        aria-pressed={props.settingsActive}
        onClick={props.onSettings}
      >
        <ShellIcon name="settings" size={24} />
      </button>
    </nav>
  );
}

// A button of the application bar that opens a menu, by click or by Down
// and Up. A push button to a screen reader: WebKit reports a button with a
// pop-up as a combo box.
function MenuButton(props: { label: string; icon: ShellIconName; pressed?: boolean; onOpen: (button: HTMLElement) => void }) {
  return (
    <button
      type="button"
      className="application-bar-item"
      aria-label={props.label}
      title={props.label}
      aria-pressed={props.pressed}
      onClick={(event) => props.onOpen(event.currentTarget)}
      onKeyDown={(event) => {
        if (event.key === 'ArrowDown' || event.key === 'ArrowUp') {
          event.preventDefault();
          props.onOpen(event.currentTarget);
        }
      }}
    >
      <ShellIcon name={props.icon} size={24} />
    </button>
  );
}

function TabBar(props: {
  state: TabState;
  closing: Set<string>;
  onActivate: (key: string) => void;
  onClose: (key: string) => Promise<void>;
}) {
  const { state } = props;
  const titles = new Map<string, string>([
    ...(state.welcomeOpen ? ([[WELCOME, 'Welcome']] as const) : []),
    ...(state.settingsOpen ? ([[SETTINGS, 'Settings']] as const) : []),
    ...state.tabs.map((tab) => [tab.key, tab.title] as const),
  ]);
  const [order, setOrder] = useState<string[]>([]);
  const keys = orderTabs(order, [...titles.keys()]);
  const dragged = useRef<string | null>(null);
  const bar = useRef<HTMLDivElement>(null);
  const [menu, setMenu] = useState<{ key: string; anchor: DOMRect } | null>(null);
  if (keys.length === 0) {
    return null;
  }
  const closeAll = async (targets: string[]) => {
    for (const key of [...targets].reverse()) {
      await props.onClose(key);
    }
  };
  const menuEntries = (key: string): MenuEntry[] => {
    const index = keys.indexOf(key);
    const right = keys.slice(index + 1);
    const others = keys.filter((candidate) => candidate !== key);
    const entry = (id: string, label: string, targets: string[]): MenuEntry => ({
      id,
      label,
      group: 'close',
      enabled: targets.length > 0,
      action: () => void closeAll(targets),
    });
    return [
      entry('close', 'Close Tab', [key]),
      entry('close-right', 'Close Tabs to the Right', right),
      entry('close-others', 'Close Other Tabs', others),
      entry('close-all', 'Close All Tabs', keys),
    ];
  };
  return (
    <div
      ref={bar}
      className="tab-bar"
      role="tablist"
      onDragOver={(event) => {
        const rect = bar.current?.getBoundingClientRect();
        if (dragged.current && rect) {
          if (event.clientX - rect.left < 40) bar.current!.scrollLeft -= 20;
          else if (rect.right - event.clientX < 40) bar.current!.scrollLeft += 20;
        }
      }}
    >
      {keys.map((key) => {
        const title = titles.get(key) ?? '';
        return (
          <div
            key={key}
            className={key === state.active ? 'tab active' : 'tab'}
            draggable
            onDragStart={(event) => {
              dragged.current = key;
              event.dataTransfer.effectAllowed = 'move';
            }}
            onDragEnd={() => (dragged.current = null)}
            onDragOver={(event) => dragged.current && event.preventDefault()}
            onDrop={(event) => {
              event.preventDefault();
              const rect = event.currentTarget.getBoundingClientRect();
              const source = dragged.current;
              dragged.current = null;
              if (source) {
                setOrder(moveTab(keys, source, key, event.clientX > rect.left + rect.width / 2));
              }
            }}
            onContextMenu={(event) => {
              event.preventDefault();
              setMenu({ key, anchor: new DOMRect(event.clientX - 4, event.clientY, 0, 0) });
            }}
          >
            <button type="button" role="tab" aria-selected={key === state.active} title={title} onClick={() => props.onActivate(key)}>
              {title}
            </button>
            <button
              type="button"
              className="tab-close"
              aria-label={`Close ${title} tab`}
              title="Close"
              disabled={props.closing.has(key)}
              onClick={() => void props.onClose(key)}
            >
              <ShellIcon name="close" />
            </button>
          </div>
        );
      })}
      {menu && (
        <div className="menu-layer">
          <MenuDropdown label="Tab" anchor={menu.anchor} entries={menuEntries(menu.key)} onClose={() => setMenu(null)} />
        </div>
      )}
    </div>
  );
}

function LeftContainer(props: {
  container: CatalogContainer;
  width: number;
  collapsed: Set<string>;
  mode: ThemeMode;
  runtime: ApplicationRuntime | null;
  onToggle: (viewKey: string) => void;
  onAction: (command: string) => void;
}) {
  const { container } = props;
  const label = container.title?.trim() || container.applicationName;
  const accordion = container.views.length > 1;
  return (
    <aside className="left-container" aria-label={label} style={{ width: props.width }}>
      {container.title?.trim() && <header className="left-container-title">{container.title.trim().toUpperCase()}</header>}
      {container.views.map((view: CatalogView) => {
        const viewKey = `${container.key}:${view.id}`;
        const open = !accordion || !props.collapsed.has(viewKey);
        return (
          <div key={view.id} className={open ? 'left-view open' : 'left-view'}>
            <div className="left-view-header">
              {accordion ? (
                <button type="button" aria-expanded={open} onClick={() => props.onToggle(viewKey)}>
                  <Glyph name={open ? 'chevron-down' : 'chevron-right'} /> {view.title}
                </button>
              ) : (
                <span>{view.title}</span>
              )}
              {view.actions.map((action) => (
                <button
                  key={action.command}
                  type="button"
                  className="view-action"
                  aria-label={action.title}
                  title={action.title}
                  onClick={() => props.onAction(action.command)}
                >
                  <ApplicationIcon icon={action.icon} mode={props.mode} size={16} />
                </button>
              ))}
            </div>
            {open && (
              <ViewFrame
                runtime={props.runtime}
                applicationId={container.applicationId}
                viewId={view.id}
                entry={view.entry}
                title={`${label}: ${view.title ?? view.id}`}
                state={{}}
              />
            )}
          </div>
        );
      })}
    </aside>
  );
}

function frameAddress(applicationId: string, entry: string): string {
  if (/^https?:/i.test(entry)) {
    return entry;
  }
  if (/^file:/i.test(entry)) {
    const url = new URL(entry);
    const path = decodeURIComponent(url.pathname);
    const local = url.host ? `//${url.host}${path}` : path.replace(/^\/([A-Za-z]:)/, '$1');
    const convert = (window.quovanta as unknown as { fileUrl?: (path: string) => string } | undefined)?.fileUrl;
    return convert ? convert(local) : entry;
  }
  return applicationUrl(applicationId, entry);
}

function ViewFrame(props: {
  runtime: ApplicationRuntime | null;
  applicationId: string;
  viewId: string;
  entry: string;
  title: string;
  state: Record<string, unknown>;
}) {
  const frame = useRef<HTMLIFrameElement>(null);
  const disconnect = useRef<(() => void) | null>(null);
  useEffect(() => () => disconnect.current?.(), []);
  const address = frameAddress(props.applicationId, props.entry);
  return (
    <iframe
      ref={frame}
      className="view-frame"
      title={props.title}
      sandbox="allow-forms allow-same-origin allow-scripts"
      src={address}
      onLoad={() => {
        disconnect.current?.();
        disconnect.current = null;
        try {
          if (frame.current && props.runtime) {
            disconnect.current = props.runtime.connectView(
              props.applicationId,
              props.viewId,
              frame.current,
              props.state,
              originOf(address),
            );
          }
        } catch (error) {
          console.error('Could not connect the view', error);
        }
      }}
    />
  );
}
