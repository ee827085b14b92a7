// Gzip sizes of a built interface beside the bare application (run.sh calls
// it):
//   node sizes.mjs APP_DIST BARE_DIST
// What a first visit loads is read from each index.html: the entry module
// (the module script under /assets/), its module preloads and its style
// sheets. Every other bundle under assets/ is a page or shared chunk, loaded
// when a page needs it. Sizes are gzip level 9 in kB of 1000 bytes, as the
// bundler reports them. The table goes to standard error; the last line on
// standard output is
//   <app entry> <bare entry> <app first load> <bare first load>
// in bytes.
import { readFileSync, readdirSync } from 'node:fs'
import { join } from 'node:path'
import { gzipSync } from 'node:zlib'

function gz(file) {
  return gzipSync(readFileSync(file), { level: 9 }).length
}

function kb(bytes) {
  return (bytes / 1000).toFixed(1).padStart(7)
}

// The same-origin files a page shell loads before the application runs.
function firstLoad(dist) {
  const html = readFileSync(join(dist, 'index.html'), 'utf8')
  const attr = (tag, name) => {
    const m = tag.match(new RegExp(`\\s${name}="([^"]*)"`))
    return m ? m[1] : null
  }
  let entry = null
  const preloads = []
  const styles = []
  for (const tag of html.match(/<(script|link)\b[^>]*>/g) || []) {
    if (tag.startsWith('<script') && attr(tag, 'type') === 'module' && attr(tag, 'src')) entry = attr(tag, 'src')
    const rel = attr(tag, 'rel')
    const href = attr(tag, 'href')
    if (rel === 'modulepreload' && href) preloads.push(href)
    if (rel === 'stylesheet' && href) styles.push(href)
  }
  if (!entry || !entry.startsWith('/assets/')) throw new Error(`${dist}/index.html names no entry module under /assets/`)
  const local = (p) => join(dist, p.replace(/^\//, ''))
  return { entry, files: [entry, ...preloads, ...styles].map((p) => ({ path: p, file: local(p) })) }
}

// "LoginView" of "assets/LoginView-Cx1_a9Zq.js".
function chunkName(file) {
  return file.replace(/-[A-Za-z0-9_-]{8}\.(js|css)$/, '.$1')
}

function report(label, dist) {
  const { entry, files } = firstLoad(dist)
  const loaded = new Set(files.map((f) => f.path))
  const entryGz = gz(join(dist, entry.replace(/^\//, '')))
  let firstGz = 0
  console.error(`== ${label}: ${dist}`)
  console.error('   gzip kB     raw kB  file')
  for (const f of files) {
    const size = gz(f.file)
    firstGz += size
    const raw = readFileSync(f.file).length
    console.error(`   ${kb(size)}   ${kb(raw)}  ${f.path}${f.path === entry ? ' (entry)' : ' (first load)'}`)
  }
  const chunks = readdirSync(join(dist, 'assets'))
    .filter((n) => /\.(js|css)$/.test(n) && !loaded.has(`/assets/${n}`))
    .sort((a, b) => chunkName(a).localeCompare(chunkName(b)))
  for (const n of chunks) {
    const file = join(dist, 'assets', n)
    console.error(`   ${kb(gz(file))}   ${kb(readFileSync(file).length)}  /assets/${n}`)
  }
  console.error(`   ${kb(firstGz)}              first load (entry, preloads, style sheets)`)
  return { entryGz, firstGz }
}

const [appDist, bareDist] = process.argv.slice(2)
if (!appDist || !bareDist) {
  console.error('usage: node sizes.mjs APP_DIST BARE_DIST')
  process.exit(2)
}
const app = report('interface', appDist)
const bare = report('bare application (same packages and bundler)', bareDist)
console.log(`${app.entryGz} ${bare.entryGz} ${app.firstGz} ${bare.firstGz}`)
