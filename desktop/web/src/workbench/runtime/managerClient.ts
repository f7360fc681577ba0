// The main window's client of the application manager: listing, removing
// and refreshing installed applications, and the answer to the host's stop
// request once the application's runtime is down.
import { errorText, type ShellBridge, type Unlisten } from '../../shell/bridge';
import type { IconValue } from './protocol';

export interface InstalledApplication {
  id: string;
  name: string;
  version?: string;
  icon?: IconValue;
  folder: string;
}

export interface ApplicationManagerClient {
  list(): Promise<InstalledApplication[]>;
  remove(folder: string): Promise<void>;
  refresh(): Promise<void>;
  onChanged(handler: () => void): Promise<Unlisten>;
  onStopping(handler: (applicationId: string) => Promise<void>): Promise<Unlisten>;
}

export function applicationManagerClient(bridge: ShellBridge): ApplicationManagerClient {
  return {
    list: async () => ((await bridge.invoke('application_manager_list')) as InstalledApplication[] | null) ?? [],
    remove: async (folder) => {
      await bridge.invoke('application_manager_remove', { folder });
    },
    refresh: async () => {
      await bridge.invoke('application_manager_refresh');
    },
    onChanged: async (handler) => bridge.listen('application-manager://changed', () => handler()),
    onStopping: async (handler) =>
      bridge.listen<{ applicationId: string; requestId: string }>('application-manager://stopping', (event) => {
        Promise.resolve()
          .then(() => handler(event.applicationId))
          .then(
            () => null,
            (error: unknown) => errorText(error),
          )
          .then((error) => bridge.invoke('application_manager_stopped', { requestId: event.requestId, error }))
          .catch((error: unknown) => console.error('Could not acknowledge the application stop', error));
      }),
  };
}
