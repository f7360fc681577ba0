import { useEffect } from 'react';
import { reportMainReady } from './readiness';

// The main window's frame: its own title bar (the window has no system
// frame; the bar moves it) and the workbench's area, empty until the
// workbench's parts are added.
export function Workbench() {
  useEffect(() => {
    reportMainReady();
  }, []);
  return (
    <div className="workbench">
      <header className="title-bar" data-drag-region>
        <span className="product-logo" aria-hidden="true" />
        <span className="title">Quovanta</span>
      </header>
      <main className="workbench-area">
        <span className="product-logo watermark" aria-hidden="true" />
      </main>
    </div>
  );
}
