// Drives the built interface in Debian's Chromium with a stand-in bridge whose commands are answered
// here, in the test, so each test scripts the back end and reads what the page asked of it.
import { after, before } from 'node:test'
import { createServer } from 'node:http'
import { mkdirSync, readFileSync } from 'node:fs'
import { extname, join, normalize } from 'node:path'
import { fileURLToPath } from 'node:url'
import { chromium } from 'playwright-core'

const here = fileURLToPath(new URL('.', import.meta.url))
const dist = process.env.TG_WEB_DIST ?? join(here, '..', 'dist')
const artefacts = process.env.TG_WEB_ARTEFACTS ?? join(here, '..', 'test-results')
const standIn = readFileSync(join(here, '..', 'dev', 'standin.js'), 'utf8')
const types = {
  '.html': 'text/html',
  '.js': 'text/javascript',
  '.css': 'text/css',
  '.woff2': 'font/woff2',
}

// Serves dist/ on loopback the way the program does: unknown paths answer the page.
function serve() {
  const server = createServer((req, res) => {
    const path = normalize(decodeURIComponent(new URL(req.url, 'http://x').pathname)).replace(/^\/+/, '')
    let file = join(dist, path)
    let body
    try {
      body = readFileSync(file)
    } catch {
      file = join(dist, 'index.html')
      body = readFileSync(file)
    }
    res.writeHead(200, { 'content-type': types[extname(file)] ?? 'application/octet-stream' })
    res.end(body)
  })
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)))
}

let server
let browser
let origin

before(async () => {
  server = await serve()
  origin = `http://127.0.0.1:${server.address().port}/`
  browser = await chromium.launch({
    executablePath: process.env.TG_CHROMIUM ?? '/usr/bin/chromium',
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
  })
})

after(async () => {
  await browser?.close()
  server?.close()
})

export const FRESH = { email: null, steps_done: [], projects_dir: null, computer_id: null, hostname: null }
export const ALL_STEPS = ['sign-in', 'check', 'install', 'agent', 'projects', 'address', 'screen', 'awake', 'phone']

// A scripted back end: each answer is a value, or a function of the arguments that returns one,
// returns a promise, or throws the error text. Commands without an answer fail as unknown.
export class Backend {
  constructor(answers = {}) {
    this.calls = []
    this.answers = {
      system_os: 'linux',
      state_get: FRESH,
      signed_out: false,
      gate_status: { phones: [], pending: [] },
      tray_shown: true,
      'plugin:event|listen': null,
      'plugin:event|unlisten': null,
      ...answers,
    }
  }

  async answer(cmd, args) {
    this.calls.push({ cmd, args })
    if (!(cmd in this.answers)) {
      return { ok: false, error: `Command ${cmd} not found` }
    }
    try {
      const a = this.answers[cmd]
      const value = typeof a === 'function' ? await a(args) : a
      return { ok: true, value: value === undefined ? null : value }
    } catch (e) {
      return { ok: false, error: typeof e === 'string' ? e : String(e?.message ?? e) }
    }
  }

  called(cmd) {
    return this.calls.filter((c) => c.cmd === cmd)
  }

  names() {
    return this.calls.map((c) => c.cmd).filter((c) => !c.startsWith('plugin:event'))
  }
}

// A promise that the test resolves or rejects itself, for an answer that arrives when the test says.
export function deferred() {
  let resolve
  let reject
  const promise = new Promise((res, rej) => {
    resolve = res
    reject = rej
  })
  return { promise, resolve, reject }
}

// Opens the interface at 920×620 against backend; resolves once the page has drawn its rail,
// unless waitForRail is false.
// `kept`: what the window hands a page built again (window.__TILLGROVE_KEPT__ before the page starts).
export async function openPage(backend, { colorScheme = 'light', clock = null, waitForRail = true, kept = null } = {}) {
  const context = await browser.newContext({
    viewport: { width: 920, height: 620 },
    colorScheme,
    reducedMotion: 'reduce',
  })
  const page = await context.newPage()
  if (clock !== null) {
    // The page's time stands still at `clock` until the test moves it on.
    await page.clock.install({ time: clock - 60_000 })
    await page.clock.pauseAt(clock)
  }
  page.on('pageerror', (e) => {
    backend.pageErrors = [...(backend.pageErrors ?? []), String(e)]
  })
  await page.exposeFunction('__standInAnswer', (cmd, args) => backend.answer(cmd, args))
  await page.addInitScript(`${standIn}\nwindow.__installStandIn((cmd, args) => window.__standInAnswer(cmd, args));`)
  if (kept !== null) {
    await page.addInitScript(`window.__TILLGROVE_KEPT__ = ${JSON.stringify(kept)};`)
  }
  await page.goto(origin)
  if (waitForRail) {
    await page.locator('.rail').waitFor()
  }
  page.closeAll = () => context.close()
  return page
}

// Sends a window event as the program does.
export function emit(page, event, payload) {
  return page.evaluate(([e, p]) => window.__TILLGROVE__.emit(e, p), [event, payload])
}

export function listenerCount(page, event) {
  return page.evaluate((e) => window.__TILLGROVE__.listenerCount(e), event)
}

// Keeps a screenshot of the window among the test artefacts.
export async function shot(page, name) {
  mkdirSync(artefacts, { recursive: true })
  await page.screenshot({ path: join(artefacts, `${name}.png`) })
}

// Light and dark screenshots of the same screen.
export async function shots(page, name) {
  await page.emulateMedia({ colorScheme: 'light' })
  await shot(page, `${name}-light`)
  await page.emulateMedia({ colorScheme: 'dark' })
  await shot(page, `${name}-dark`)
  await page.emulateMedia({ colorScheme: 'light' })
}

// The right edges of two elements, to check that they line up.
export async function rightEdges(page, first, second) {
  const edge = async (css) => {
    const box = await page.locator(css).first().boundingBox()
    return Math.round(box.x + box.width)
  }
  return [await edge(first), await edge(second)]
}

// Waits until the back end has been asked cmd at least count times.
export async function waitForCall(backend, cmd, count = 1, timeout = 5000) {
  const end = Date.now() + timeout
  while (backend.called(cmd).length < count) {
    if (Date.now() > end) {
      throw new Error(`${cmd} was called ${backend.called(cmd).length} times, expected ${count}`)
    }
    await new Promise((r) => setTimeout(r, 10))
  }
}

// Waits until the page's opening asks are all made: the frame's last (whether the tray shows), the
// pairing prompt's ask of the gate (a computer with an id), and `screenAsks`, those of the screen shown.
// A test that counts calls starts after this, so no opening ask that comes late under load is counted.
export async function waitForOpening(backend, { pairing = true, screenAsks = [] } = {}) {
  for (const cmd of ['tray_shown', ...(pairing ? ['gate_status'] : []), ...screenAsks]) {
    await waitForCall(backend, cmd)
  }
}
