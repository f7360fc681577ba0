import '@vscode/codicons/dist/codicon.css';
import './theme.css';
import './workbench.css';
import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { ApplicationWindowFrame } from './ApplicationWindowFrame';
import { Workbench } from './Workbench';

// Application windows load this page in their frame web view with
// "applicationWindow=1"; inside the program that page is only a title bar.
const frame = Boolean(window.quovanta) && new URLSearchParams(window.location.search).get('applicationWindow') === '1';

createRoot(document.getElementById('root')!).render(
  <StrictMode>{frame ? <ApplicationWindowFrame /> : <Workbench />}</StrictMode>,
);
