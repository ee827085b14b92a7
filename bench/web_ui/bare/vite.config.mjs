// Builds the bare application with the interface's own bundler and packages:
// everything resolves from web/node_modules, so both builds use the same
// lock. Run from the repository root:
//   node web/node_modules/vite/bin/vite.js build --config bench/web_ui/bare/vite.config.mjs [--outDir DIR]
// (without --outDir into build/web-ui-bare, which git ignores).
import { dirname, resolve } from 'node:path'
import { fileURLToPath, pathToFileURL } from 'node:url'

const here = dirname(fileURLToPath(import.meta.url))
const modules = resolve(here, '../../../web/node_modules')
const { default: vue } = await import(pathToFileURL(resolve(modules, '@vitejs/plugin-vue/dist/index.mjs')).href)

// The packages the application imports, each resolved to its folder in the
// interface's tree (their own imports then resolve from there).
const packages = ['vue', 'vue-router', 'pinia', 'vue-i18n', 'axios']

export default {
  root: here,
  logLevel: 'warn',
  plugins: [vue()],
  resolve: {
    alias: packages.map((name) => ({ find: new RegExp(`^${name}$`), replacement: resolve(modules, name) })),
  },
  build: {
    outDir: resolve(here, '../../../build/web-ui-bare'),
    emptyOutDir: true,
    assetsDir: 'assets',
    sourcemap: false,
  },
}
