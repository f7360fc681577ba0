// The workbench's pure state rules: the view container catalog built from
// the application records, and which tab becomes active when one closes.
import type { ApplicationCommand, ApplicationRecord, IconValue, TabRequest, ViewContribution } from './runtime/protocol';

export interface CatalogView extends ViewContribution {
  actions: ApplicationCommand[];
}

export interface CatalogContainer {
  id: string;
  title?: string;
  icon?: IconValue;
  location: 'left' | 'center';
  tooltip?: string;
  applicationId: string;
  applicationName: string;
  key: string;
  views: CatalogView[];
}

export function buildCatalog(applications: readonly ApplicationRecord[]): CatalogContainer[] {
  const containers: CatalogContainer[] = [];
  for (const application of applications) {
    const contributes = application.contributes ?? {};
    const commands = contributes.commands ?? [];
    const menu = contributes.menus?.['view/title'] ?? [];
    for (const container of contributes.viewContainers ?? []) {
      containers.push({
        ...container,
        applicationId: application.id,
        applicationName: application.name,
        key: `${application.id}:${container.id}`,
        views: (contributes.views ?? [])
          .filter((view) => view.container === container.id)
          .map((view) => ({
            ...view,
            actions: menu
              .filter((entry) => entry.view === view.id)
              .map((entry) => commands.find((command) => command.command === entry.command))
              .filter((command): command is ApplicationCommand => command !== undefined),
          })),
      });
    }
  }
  return containers;
}

export function containerLabel(container: CatalogContainer): string {
  return (container.tooltip?.trim() || container.title?.trim() || container.applicationName.trim());
}

export interface WorkspaceTab extends TabRequest {
  key: string;
  applicationId: string;
}

export const WELCOME = 'welcome';
export const SETTINGS = 'settings';

export interface TabState {
  tabs: WorkspaceTab[];
  active: string | null;
  welcomeOpen: boolean;
  settingsOpen: boolean;
}

export function openTab(state: TabState, applicationId: string, tab: TabRequest): TabState {
  const key = `${applicationId}:${tab.id}`;
  const next: WorkspaceTab = { ...tab, key, applicationId };
  const index = state.tabs.findIndex((existing) => existing.key === key);
  const tabs = index >= 0 ? state.tabs.map((existing, i) => (i === index ? next : existing)) : [...state.tabs, next];
  return { ...state, tabs, active: key };
}

export function closeTab(state: TabState, key: string): TabState {
  if (key === WELCOME || key === SETTINGS) {
    const welcomeOpen = key === WELCOME ? false : state.welcomeOpen;
    const settingsOpen = key === SETTINGS ? false : state.settingsOpen;
    let active = state.active;
    if (state.active === key) {
      const other = key === WELCOME ? (settingsOpen ? SETTINGS : null) : welcomeOpen ? WELCOME : null;
      active = state.tabs[0]?.key ?? other;
    }
    return { ...state, welcomeOpen, settingsOpen, active };
  }
  const index = state.tabs.findIndex((tab) => tab.key === key);
  if (index < 0) {
    return state;
  }
  const tabs = state.tabs.filter((tab) => tab.key !== key);
  let active = state.active;
  if (state.active === key) {
    active =
      state.tabs[index - 1]?.key ??
      (state.welcomeOpen ? WELCOME : state.settingsOpen ? SETTINGS : (state.tabs[index + 1]?.key ?? null));
  }
  return { ...state, tabs, active };
}

// Keys in the user's order: kept ones stay where the user put them, new
// ones are appended, closed ones drop out.
export function orderTabs(previous: readonly string[], open: readonly string[]): string[] {
  const present = new Set(open);
  const kept = previous.filter((key) => present.has(key));
  const known = new Set(kept);
  return [...kept, ...open.filter((key) => !known.has(key))];
}

// Moves `key` before `target`, or after it.
export function moveTab(order: readonly string[], key: string, target: string, after: boolean): string[] {
  if (key === target) {
    return [...order];
  }
  const rest = order.filter((candidate) => candidate !== key);
  const index = rest.indexOf(target);
  if (index < 0) {
    return [...order];
  }
  rest.splice(after ? index + 1 : index, 0, key);
  return rest;
}
