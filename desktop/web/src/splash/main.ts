import { shellBridge } from '../shell/bridge';
import { startSplash } from './splash';

void startSplash({ document, bridge: shellBridge, console });
