/// <reference types="vitest/config" />
import react from '@vitejs/plugin-react';
import { defineConfig, type Plugin } from 'vite';
import type { OutputAsset, OutputChunk } from 'rollup';

// The splash page is one self-contained document: the program shows it
// before anything else, from its embedded table, and it refers to no other
// file. Its script (and any style sheet the build extracted) is put back
// into the page, and the separate files are left out of the output.
function selfContainedPage(page: string): Plugin {
  return {
    name: 'quovanta:self-contained-page',
    enforce: 'post',
    generateBundle(_options, bundle) {
      const html = bundle[page];
      if (!html || html.type !== 'asset') {
        this.error(`${page} is not in the build`);
      }
      let source = String((html as OutputAsset).source);
      const take = (fileName: string) => {
        const item = bundle[fileName.replace(/^\//, '')];
        if (!item) {
          this.error(`${page} refers to ${fileName}, which the build lacks`);
        }
        delete bundle[item.fileName];
        return item;
      };
      source = source.replace(/<script\b[^>]*\bsrc="([^"]+)"[^>]*><\/script>/g, (_tag, src: string) => {
        const chunk = take(src) as OutputChunk;
        if (chunk.type !== 'chunk' || chunk.imports.length > 0 || chunk.dynamicImports.length > 0) {
          this.error(`${page}'s script must not share modules with other pages`);
        }
        return `<script type="module">${chunk.code.replace(/<\/script/gi, '<\\/script')}</script>`;
      });
      source = source.replace(/<link\b[^>]*\brel="stylesheet"[^>]*\bhref="([^"]+)"[^>]*>/g, (_tag, href: string) => {
        const sheet = take(href) as OutputAsset;
        return `<style>${String(sheet.source).replace(/<\/style/gi, '<\\/style')}</style>`;
      });
      if (/\b(?:src|href)="\/|url\(/.test(source)) {
        this.error(`${page} still refers to another file`);
      }
      (html as OutputAsset).source = source;
    },
  };
}

// Two builds into one folder: the pages with their modules first (which
// empties the folder), then the splash page alone ("--mode splash"), so
// that no module of its script is shared with the other pages' chunks.
// QUOVANTA_WEB_DIST names the folder (the program's build gives its own).
export default defineConfig(({ mode }) => {
  const splash = mode === 'splash';
  return {
    base: '/',
    plugins: splash ? [selfContainedPage('splash.html')] : [react()],
    // Development builds of the program take their pages from here.
    server: { host: '127.0.0.1', port: 1420, strictPort: true },
    build: {
      outDir: process.env.QUOVANTA_WEB_DIST ?? 'dist',
      emptyOutDir: !splash,
      // The program's scheme serves the files themselves: no file is
      // inlined into another as a data address, and pages need no preload
      // helper.
      assetsInlineLimit: 0,
      modulePreload: { polyfill: false },
      rollupOptions: {
        input: splash ? 'splash.html' : 'index.html',
      },
    },
    // The application worker is a module worker of its own file.
    worker: { format: 'es' },
    test: {
      environment: 'jsdom',
      include: ['src/**/*.test.{ts,tsx}'],
    },
  };
});
