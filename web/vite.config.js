// Builds the embedded web interface. The output directory comes from
// LUMORA_WEB_UI_OUT (the CMake build points it into the build tree), else
// dist/. Only the icons the sources name are shipped: see usedIcons().
import { existsSync, readdirSync, readFileSync, statSync } from 'node:fs'
import { dirname, join, resolve } from 'node:path'
import { fileURLToPath } from 'node:url'
import { defineConfig } from 'vite'
import vue from '@vitejs/plugin-vue'

const here = dirname(fileURLToPath(import.meta.url))
const outDir = process.env.LUMORA_WEB_UI_OUT || resolve(here, 'dist')
const iconDir = resolve(here, 'node_modules/@fortawesome/fontawesome-free/svgs/solid')
const ICONS_ID = 'virtual:lumora-icons.css'

// Every "fa-<name>" the interface's sources mention that names a solid icon.
export function iconNamesIn(sourceRoots, iconExists) {
  const names = new Set()
  const visit = (path) => {
    if (statSync(path).isDirectory()) {
      for (const entry of readdirSync(path)) visit(join(path, entry))
    } else if (/\.(vue|js|html)$/.test(path)) {
      for (const m of readFileSync(path, 'utf8').matchAll(/\bfa-([a-z0-9]+(?:-[a-z0-9]+)*)/g)) {
        if (iconExists(m[1])) names.add(m[1])
      }
    }
  }
  for (const root of sourceRoots) {
    if (existsSync(root)) visit(root)
  }
  return [...names].sort()
}

// The style sheet of the icons: an <i class="fa-solid fa-NAME"> shows the
// icon's own SVG as a mask painted in the text colour, one small file per
// icon used (hashed, cached for good), instead of a whole icon font. The
// markup stays that of the icon font; "fa-spin" turns an icon.
export function iconStyleSheet(names) {
  const rules = [
    '.fa-solid{display:inline-block;width:1.25em;height:1em;vertical-align:-0.125em;' +
      'background-color:currentColor;-webkit-mask-position:center;mask-position:center;' +
      '-webkit-mask-repeat:no-repeat;mask-repeat:no-repeat;-webkit-mask-size:contain;mask-size:contain}',
    '.fa-spin{animation:fa-spin 2s linear infinite}',
    '@keyframes fa-spin{to{transform:rotate(360deg)}}',
    '@media (prefers-reduced-motion:reduce){.fa-spin{animation:none}}',
  ]
  for (const name of names) {
    rules.push(`.fa-${name}{-webkit-mask-image:url(./${name}.svg);mask-image:url(./${name}.svg)}`)
  }
  return rules.join('\n') + '\n'
}

function usedIcons() {
  // The style sheet's id lies in the icons' folder, so that its url()s
  // resolve to the icon files.
  const resolved = join(iconDir, 'lumora-icons.css')
  return {
    name: 'lumora-used-icons',
    resolveId(id) {
      return id === ICONS_ID ? resolved : null
    },
    load(id) {
      if (id !== resolved) return null
      const names = iconNamesIn([resolve(here, 'src'), resolve(here, 'index.html')], (name) =>
        existsSync(join(iconDir, `${name}.svg`)),
      )
      return iconStyleSheet(names)
    },
  }
}

export default defineConfig({
  plugins: [vue(), usedIcons()],
  build: {
    outDir,
    emptyOutDir: true,
    // The embedded files carry no modification time; names with a content
    // hash keep a browser from mixing bundles of two builds.
    assetsDir: 'assets',
    // Nothing inlined as a data: URL, which the served content security
    // policy refuses for images and fonts.
    assetsInlineLimit: 0,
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
