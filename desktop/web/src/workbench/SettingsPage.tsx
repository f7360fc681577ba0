// The Settings tab: the two start-up settings, the version and the time of
// the last save, and the installed applications with an uninstall button
// each. Failures are shown on the page; nothing goes to the Log channel.
// The switches appear once the settings are read (never a guessed state
// that flips), and a start in the tray is offered only while a tray host
// can bring the program back.
import { useEffect, useId, useState } from 'react';
import { errorText, type ShellBridge } from '../shell/bridge';
import { ApplicationIcon } from './icons';
import { applicationManagerClient, type InstalledApplication } from './runtime/managerClient';
import type { ConfirmRequest } from './runtime/protocol';
import type { ThemeMode } from './theme';

interface Settings {
  autostart: boolean;
  minimized: boolean;
  applicationVersion?: string;
  lastSaved?: number;
  trayAvailable?: boolean;
}

export function SettingsPage(props: {
  bridge: ShellBridge | undefined;
  mode: ThemeMode;
  onClose: () => void;
  confirm: (applicationId: string, request: ConfirmRequest) => Promise<boolean>;
}) {
  const { bridge } = props;
  const [settings, setSettings] = useState<Settings | null>(null);
  const [form, setForm] = useState({ autostart: false, minimized: false });
  const [error, setError] = useState('');
  const [saving, setSaving] = useState(false);
  const [read, setRead] = useState(false);

  useEffect(() => {
    let current = true;
    Promise.resolve()
      .then(() => (bridge ? bridge.invoke<Settings>('settings_get') : Promise.reject(new Error('the desktop shell is not available to this page'))))
      .then(
        (read) => {
          if (current) {
            setSettings(read);
            setForm({ autostart: read.autostart, minimized: read.minimized });
          }
        },
        (failure: unknown) => current && setError(errorText(failure)),
      )
      .finally(() => current && setRead(true));
    return () => {
      current = false;
    };
  }, [bridge]);

  const save = async () => {
    setError('');
    setSaving(true);
    try {
      if (!bridge) {
        throw new Error('the desktop shell is not available to this page');
      }
      const saved = await bridge.invoke<Settings>('settings_save', { request: form });
      setSettings(saved);
      setForm({ autostart: saved.autostart, minimized: saved.minimized });
      props.onClose();
    } catch (failure) {
      setError(errorText(failure));
    } finally {
      setSaving(false);
    }
  };

  return (
    <div className="settings-page">
      <div className="settings-content">
        <h1>Settings</h1>
        {error && (
          <div className="settings-error" role="alert">
            {error}
          </div>
        )}
        {read && settings?.trayAvailable === true && (
          <SwitchRow
            label="Start only in tray"
            note="Keep the main window hidden when Quovanta starts."
            checked={form.minimized}
            disabled={saving}
            onChange={(minimized) => setForm((value) => ({ ...value, minimized }))}
          />
        )}
        {read && (
          <SwitchRow
            label="Start with OS"
            note="Launch Quovanta after you sign in."
            checked={form.autostart}
            disabled={saving}
            onChange={(autostart) => setForm((value) => ({ ...value, autostart }))}
          />
        )}
        <InfoRow label="Version" note="Quovanta" value={settings?.applicationVersion ?? '—'} />
        <InfoRow
          label="Last saved"
          note="Most recent settings update"
          value={settings?.lastSaved !== undefined && settings.lastSaved !== null ? new Date(settings.lastSaved * 1000).toLocaleString() : 'Not available'}
        />
        <Extensions bridge={bridge} mode={props.mode} confirm={props.confirm} />
        <div className="settings-footer">
          <button type="button" onClick={props.onClose}>
            Cancel
          </button>
          <button type="button" className="accent" disabled={saving} onClick={() => void save()}>
            {saving ? 'Saving…' : 'Save'}
          </button>
        </div>
      </div>
    </div>
  );
}

// A switch named by its label alone and described by its note, as a screen
// reader announces it.
function SwitchRow(props: { label: string; note: string; checked: boolean; disabled: boolean; onChange: (on: boolean) => void }) {
  const id = useId();
  return (
    <label className="settings-row">
      <span className="settings-row-text">
        <span className="settings-row-label" id={`${id}-label`}>
          {props.label}
        </span>
        <span className="settings-row-note" id={`${id}-note`}>
          {props.note}
        </span>
      </span>
      <input
        type="checkbox"
        role="switch"
        className="switch"
        aria-labelledby={`${id}-label`}
        aria-describedby={`${id}-note`}
        checked={props.checked}
        disabled={props.disabled}
        onChange={(event) => props.onChange(event.currentTarget.checked)}
      />
    </label>
  );
}

function InfoRow(props: { label: string; note: string; value: string }) {
  return (
    <div className="settings-row info">
      <span className="settings-row-text">
        <span className="settings-row-label">{props.label}</span>
        <span className="settings-row-note">{props.note}</span>
      </span>
      <span className="settings-row-value">{props.value}</span>
    </div>
  );
}

function Extensions(props: {
  bridge: ShellBridge | undefined;
  mode: ThemeMode;
  confirm: (applicationId: string, request: ConfirmRequest) => Promise<boolean>;
}) {
  const { bridge } = props;
  const [entries, setEntries] = useState<InstalledApplication[]>([]);
  const [running, setRunning] = useState(false);
  const [error, setError] = useState('');
  const [search, setSearch] = useState('');
  const [listing, setListing] = useState(0);

  useEffect(() => {
    if (!bridge) {
      return;
    }
    let current = true;
    const client = applicationManagerClient(bridge);
    client.list().then(
      (list) => current && setEntries(list),
      (failure: unknown) => current && setError(errorText(failure)),
    );
    const stop = client.onChanged(() => current && setListing((value) => value + 1));
    return () => {
      current = false;
      stop.then((unlisten) => unlisten(), () => {});
    };
  }, [bridge, listing]);

  const uninstall = async (entry: InstalledApplication) => {
    if (running || !bridge) {
      return;
    }
    setRunning(true);
    setError('');
    try {
      const confirmed = await props.confirm(entry.id, {
        title: 'Uninstall extension',
        message: `Uninstall ${entry.name}? Its open tabs, windows and managed processes will close. Saved extension data will be kept.`,
        confirmLabel: 'Uninstall',
        cancelLabel: 'Cancel',
        danger: true,
      });
      if (confirmed) {
        const client = applicationManagerClient(bridge);
        await client.remove(entry.folder);
        setEntries(await client.list());
      }
    } catch (failure) {
      setError(errorText(failure));
    } finally {
      setRunning(false);
    }
  };

  const needle = search.trim().toLowerCase();
  const shown = entries.filter(
    (entry) => String(entry.name).toLowerCase().includes(needle) || String(entry.id).toLowerCase().includes(needle),
  );
  return (
    <section className="extensions" aria-label="Extensions">
      <h2>Extensions</h2>
      <p className="settings-row-note">Saved extension data is kept when uninstalling.</p>
      {error && (
        <div className="settings-error" role="alert">
          {error}
        </div>
      )}
      <input
        type="search"
        className="extensions-search"
        placeholder="Search extensions..."
        aria-label="Search extensions by name or ID"
        value={search}
        onChange={(event) => setSearch(event.currentTarget.value)}
      />
      {shown.length === 0 ? (
        <p className="extensions-empty">{entries.length > 0 ? 'No extensions match your search.' : 'No extensions found.'}</p>
      ) : (
        shown.map((entry) => (
          <div key={entry.folder} className="extension-card">
            <span className="extension-icon">
              <span className="theme-dark-only">
                <ApplicationIcon icon={entry.icon} applicationId={entry.id} mode="dark" size={24} />
              </span>
              <span className="theme-light-only">
                <ApplicationIcon icon={entry.icon} applicationId={entry.id} mode="light" size={24} />
              </span>
            </span>
            <span className="extension-text">
              <span className="extension-name">{entry.name}</span>
              <span className="extension-id">{entry.version ? `${entry.id} · ${entry.version}` : entry.id}</span>
            </span>
            <button type="button" aria-label={`Uninstall ${entry.name}`} disabled={running} onClick={() => void uninstall(entry)}>
              Uninstall
            </button>
          </div>
        ))
      )}
    </section>
  );
}
