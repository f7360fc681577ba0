// The module worker that runs one installed application (its name is
// "quovanta:<application id>"); the protocol lives in workerSide.ts.
import { startApplicationWorker, type WorkerScope } from './workerSide';

startApplicationWorker(self as unknown as WorkerScope);
