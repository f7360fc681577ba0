import '@vscode/codicons/dist/codicon.css';
import './theme.css';
import './workbench.css';
import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { currentWebviewLabel } from '../shell/bridge';
import { ApplicationWindowFrame } from './ApplicationWindowFrame';
import { Workbench } from './Workbench';

// Application windows load this page in their frame web view, labelled
// "frame-application-<window id>"; there the page is only a title bar.
const frame = currentWebviewLabel()?.startsWith('frame-application-') ?? false;

createRoot(document.getElementById('root')!).render(
  <StrictMode>{frame ? <ApplicationWindowFrame /> : <Workbench />}</StrictMode>,
);
