// Builds the embedded web interface. The output directory comes from
// LUMORA_WEB_UI_OUT (the CMake build points it into the build tree), else
// dist/. The icon font is copied beside the bundles as font-awesome/.
import { cpSync, mkdirSync } from 'node:fs'
import { dirname, resolve } from 'node:path'
import { fileURLToPath } from 'node:url'
import { defineConfig } from 'vite'
import vue from '@vitejs/plugin-vue'

const here = dirname(fileURLToPath(import.meta.url))
const outDir = process.env.LUMORA_WEB_UI_OUT || resolve(here, 'dist')

function iconFont() {
  const from = resolve(here, 'node_modules/@fortawesome/fontawesome-free')
  return {
    name: 'lumora-icon-font',
    apply: 'build',
    writeBundle() {
      const to = resolve(outDir, 'font-awesome')
      mkdirSync(resolve(to, 'css'), { recursive: true })
      mkdirSync(resolve(to, 'js'), { recursive: true })
      cpSync(resolve(from, 'css/all.min.css'), resolve(to, 'css/all.min.css'))
      cpSync(resolve(from, 'js/fontawesome.min.js'), resolve(to, 'js/fontawesome.min.js'))
      cpSync(resolve(from, 'webfonts'), resolve(to, 'webfonts'), { recursive: true })
      cpSync(resolve(from, 'LICENSE.txt'), resolve(to, 'LICENSE.txt'))
    },
  }
}

export default defineConfig({
  plugins: [vue(), iconFont()],
  build: {
    outDir,
    emptyOutDir: true,
    // The embedded files carry no modification time; names with a content
    // hash keep a browser from mixing bundles of two builds.
    assetsDir: 'assets',
    sourcemap: false,
    chunkSizeWarningLimit: 600,
  },
  test: {
    environment: 'node',
    include: ['tests/**/*.test.js'],
    // The suite runs beside the C++ tests on machines of two cores: a test
    // that imports many modules may wait long for its turn.
    testTimeout: 60000,
    hookTimeout: 60000,
  },
})
