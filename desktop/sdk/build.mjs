// Builds the SDK into one folder, <out>/sdk, as the program serves it: each
// module compiled by tsc on its own (the modules import each other by
// relative path, so nothing is bundled), the two style sheets as written,
// and the icon font with its style sheet from the Codicon package.
// QUOVANTA_SDK_DIST names <out> (the program's build gives its own; "dist"
// otherwise).
import { execFileSync } from 'node:child_process';
import { copyFileSync, mkdirSync, rmSync } from 'node:fs';
import { createRequire } from 'node:module';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const out = join(resolve(here, process.env.QUOVANTA_SDK_DIST ?? 'dist'), 'sdk');
rmSync(out, { recursive: true, force: true });
mkdirSync(out, { recursive: true });

const require = createRequire(import.meta.url);
execFileSync(process.execPath, [require.resolve('typescript/bin/tsc'), '-p', join(here, 'tsconfig.json'), '--outDir', out], {
  stdio: 'inherit',
});
for (const sheet of ['form.css', 'list.css']) {
  copyFileSync(join(here, 'src', sheet), join(out, sheet));
}
const codicons = dirname(require.resolve('@vscode/codicons/dist/codicon.css'));
copyFileSync(join(codicons, 'codicon.css'), join(out, 'icons.css'));
copyFileSync(join(codicons, 'codicon.ttf'), join(out, 'codicon.ttf'));
