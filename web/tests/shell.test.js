import { test } from 'node:test'
import assert from 'node:assert/strict'
import { ALL_STEPS, Backend, FRESH, emit, openPage, shots, waitForCall, waitForOpening } from './harness.js'
import { errorText } from '../src/api.js'

const signedIn = (steps_done, extra = {}) => ({
  ...FRESH,
  email: 'ana@example.com',
  computer_id: 'c-1',
  steps_done,
  ...extra,
})

async function railMarks(page) {
  return page.$$eval('.steps li', (items) =>
    items.map((li) => ({
      classes: [...li.classList].sort().join(' '),
      disabled: li.querySelector('button').disabled,
      tag: li.querySelector('.tag')?.textContent ?? null,
    })),
  )
}

const railRows = [
  {
    name: 'a fresh computer starts at sign-in, everything else waits',
    state: FRESH,
    signedOut: false,
    count: 'Step 1 of 9',
    title: 'Sign in',
    signedOutLine: false,
    marks: ['now', 'todo', 'todo', 'todo', 'todo', 'todo', 'later', 'todo', 'todo'],
  },
  {
    name: 'signed out with steps done goes back to sign-in, done steps stay open',
    state: signedIn(['sign-in', 'check', 'install']),
    signedOut: true,
    count: 'Step 1 of 9',
    title: 'Sign in',
    signedOutLine: true,
    marks: ['now finished', 'done finished', 'done finished', 'todo', 'todo', 'todo', 'later', 'todo', 'todo'],
  },
  {
    name: 'through the address the remote screen is passed over for staying reachable',
    state: signedIn(['sign-in', 'check', 'install', 'agent', 'projects', 'address']),
    signedOut: false,
    count: 'Step 8 of 9',
    title: 'Stay reachable',
    signedOutLine: false,
    marks: [
      'done finished',
      'done finished',
      'done finished',
      'done finished',
      'done finished',
      'done finished',
      'later',
      'now',
      'todo',
    ],
  },
  {
    name: 'everything but the remote screen leaves the phone',
    state: signedIn(ALL_STEPS.filter((s) => s !== 'screen')),
    signedOut: false,
    count: 'Step 9 of 9',
    title: 'Connect your phone',
    signedOutLine: false,
    marks: [...Array(6).fill('done finished'), 'later', 'done finished', 'finished now'],
  },
  {
    name: 'all nine done falls back to the phone',
    state: signedIn(ALL_STEPS),
    signedOut: false,
    count: 'Step 9 of 9',
    title: 'Connect your phone',
    signedOutLine: false,
    marks: [...Array(6).fill('done finished'), 'finished later', 'done finished', 'finished now'],
  },
  {
    name: 'a skipped remote screen is not marked done or finished',
    state: signedIn(['sign-in', 'screen-skipped']),
    signedOut: false,
    count: 'Step 2 of 9',
    title: 'Check this computer',
    signedOutLine: false,
    marks: ['done finished', 'now', 'todo', 'todo', 'todo', 'todo', 'later', 'todo', 'todo'],
  },
  {
    name: 'a skipped ordinary step is passed over without a done mark',
    state: signedIn(['sign-in', 'check-skipped']),
    signedOut: false,
    count: 'Step 3 of 9',
    title: 'Install',
    signedOutLine: false,
    marks: ['done finished', 'todo', 'now', 'todo', 'todo', 'todo', 'later', 'todo', 'todo'],
  },
]

test('the current step and the rail marks follow the setup state', async (t) => {
  for (const row of railRows) {
    await t.test(row.name, async () => {
      const backend = new Backend({ state_get: row.state, signed_out: row.signedOut })
      const page = await openPage(backend)
      try {
        assert.equal(await page.locator('.count').textContent(), row.count)
        assert.equal((await page.locator('.pane h1').textContent()).replace('?', '').trim(), row.title)
        const marks = await railMarks(page)
        assert.deepEqual(
          marks.map((m) => m.classes.replace(' viewing', '').split(' ').sort().join(' ')),
          row.marks.map((m) => m.split(' ').sort().join(' ')),
        )
        for (const [i, mark] of marks.entries()) {
          const open = /\b(now|done)\b/.test(row.marks[i])
          assert.equal(mark.disabled, !open, `step ${i + 1} disabled`)
        }
        assert.equal(marks[6].tag, 'next update')
        assert.equal(
          await page
            .getByText("This computer's sign-in was removed. Sign in again; it keeps its address and your phones.")
            .count(),
          row.signedOutLine ? 1 : 0,
        )
        assert.equal(await page.locator('.steps li.viewing').count(), 1)
      } finally {
        await page.closeAll()
      }
    })
  }
})

test('start-up asks for the platform, the state and the signed-out flag, then listens', async () => {
  const backend = new Backend()
  const page = await openPage(backend)
  try {
    await waitForCall(backend, 'tray_shown')
    assert.deepEqual(
      backend.calls.slice(0, 5).map((c) => c.cmd),
      ['system_os', 'state_get', 'signed_out', 'plugin:event|listen', 'plugin:event|listen'],
    )
    const listens = backend.called('plugin:event|listen').map((c) => c.args)
    assert.deepEqual(
      listens.map((a) => [a.event, a.target]),
      [
        ['open-checks', { kind: 'Any' }],
        ['open-step', { kind: 'Any' }],
        ['uninstall-progress', { kind: 'Any' }],
        ['tray-shown', { kind: 'Any' }],
      ],
    )
    assert.ok(listens.every((a) => Number.isInteger(a.handler)))
    assert.equal(await page.title(), 'Tillgrove Setup')
    await shots(page, 'shell-fresh')
  } finally {
    await page.closeAll()
  }
})

const startFailures = [
  { name: 'system_os fails', failing: 'system_os', drawn: false },
  { name: 'state_get fails', failing: 'state_get', drawn: false },
  { name: 'signed_out fails after the state came', failing: 'signed_out', drawn: true },
]

test('a failed start-up call ends the start-up there', async (t) => {
  for (const row of startFailures) {
    await t.test(row.name, async () => {
      const backend = new Backend({
        [row.failing]: () => {
          throw 'The gate answered with an error (500).'
        },
      })
      const page = await openPage(backend, { waitForRail: false })
      try {
        await waitForCall(backend, row.failing)
        await page.waitForTimeout(300)
        assert.equal(await page.locator('.rail').count(), row.drawn ? 1 : 0)
        assert.equal(backend.called('plugin:event|listen').length, 0)
      } finally {
        await page.closeAll()
      }
    })
  }
})

test('the checks pane opens by event without a computer and closes for a step', async () => {
  const backend = new Backend({ checks_all: [], phone_code: null })
  const page = await openPage(backend)
  try {
    await waitForCall(backend, 'tray_shown')
    assert.equal(await page.getByRole('button', { name: 'Run all checks' }).count(), 0)
    await emit(page, 'open-checks', null)
    await page.locator('.pane h1', { hasText: 'Run all checks' }).waitFor()
    assert.equal(await page.locator('.why').textContent(), 'Every setup check again. Anything red has a Fix.')
    assert.equal(await page.locator('.steps li.viewing').count(), 0, 'no step is viewed')
    assert.equal(await page.locator('.steps li.now').count(), 1, 'the current step keeps its mark')

    // A state reload keeps the pane open.
    backend.answers.state_get = signedIn(['sign-in'])
    await emit(page, 'open-step', 'phone')
    await page.locator('.pane h1', { hasText: 'Connect your phone' }).waitFor()
    assert.equal(await page.locator('.count').textContent(), 'Step 9 of 9')
    assert.equal(await page.locator('.steps li.viewing').count(), 1)
  } finally {
    await page.closeAll()
  }
})

test('a screen finishing reloads the state and gives way to the new current step', async () => {
  const done = ['sign-in', 'check', 'install', 'agent', 'projects']
  const backend = new Backend({
    state_get: signedIn(done, { projects_dir: '/home/ana/src' }),
    checks_run: [{ id: 'os', label: 'Linux 6.1', ok: true, detail: 'x64' }],
  })
  const page = await openPage(backend)
  try {
    await page.locator('.steps button', { hasText: 'Check this computer' }).click()
    await page.locator('.pane h1', { hasText: 'Check this computer' }).waitFor()
    await waitForOpening(backend, { screenAsks: ['checks_run'] })
    backend.calls.length = 0
    await page.getByRole('button', { name: 'Continue' }).click()
    await page.locator('.pane h1', { hasText: 'Your address' }).waitFor()
    assert.deepEqual(backend.names().slice(0, 2), ['state_get', 'signed_out'])
  } finally {
    await page.closeAll()
  }
})

test('the help button asks for the step’s help page and keeps a failure to itself', async () => {
  const backend = new Backend({
    open_help: () => {
      throw 'No browser.'
    },
  })
  const page = await openPage(backend)
  try {
    const help = page.getByRole('button', { name: 'Help with Sign in' })
    assert.equal(await help.getAttribute('title'), 'Help with Sign in')
    await help.click()
    await waitForCall(backend, 'open_help')
    assert.deepEqual(backend.called('open_help')[0].args, { page: 'sign-in' })
    await page.waitForTimeout(100)
    assert.equal(await page.locator('.error').count(), 0)
  } finally {
    await page.closeAll()
  }
})

const wordingRows = [
  {
    name: 'windows says PC',
    os: 'windows',
    title: 'Check this PC',
    why: 'A quick look that this PC can run everything.',
  },
  {
    name: 'linux says computer',
    os: 'linux',
    title: 'Check this computer',
    why: 'A quick look that this computer can run everything.',
  },
]

test('the computer is named by the platform', async (t) => {
  for (const row of wordingRows) {
    await t.test(row.name, async () => {
      const backend = new Backend({
        system_os: row.os,
        state_get: signedIn(['sign-in']),
        checks_run: () => new Promise(() => {}),
      })
      const page = await openPage(backend)
      try {
        assert.equal(await page.locator('.steps li').nth(1).locator('.title').textContent(), row.title)
        assert.equal(await page.locator('.why').textContent(), row.why)
      } finally {
        await page.closeAll()
      }
    })
  }
})

test('outside text is shown as text', async () => {
  const email = '<img src=x onerror="window.hacked=1">@example.com'
  const backend = new Backend({ state_get: signedIn(['sign-in'], { email }), checks_run: () => new Promise(() => {}) })
  const page = await openPage(backend)
  try {
    assert.equal(await page.locator('.foot .who').textContent(), `Signed in as ${email}`)
    assert.equal(await page.locator('.rail img').count(), 0)
    assert.equal(await page.evaluate(() => window.hacked), undefined)
  } finally {
    await page.closeAll()
  }
})

test('the palette follows the system colour scheme', async () => {
  const backend = new Backend()
  const page = await openPage(backend, { colorScheme: 'dark' })
  try {
    const background = () => page.evaluate(() => getComputedStyle(document.body).backgroundColor)
    assert.equal(await background(), 'rgb(13, 21, 20)')
    await page.emulateMedia({ colorScheme: 'light' })
    assert.equal(await background(), 'rgb(243, 246, 245)')
  } finally {
    await page.closeAll()
  }
})

test('a failure is shown by one rule', () => {
  const rows = [
    {
      name: 'a text as it is',
      failure: 'The gate answered with an error (502).',
      shown: 'The gate answered with an error (502).',
    },
    { name: 'an error object by its message', failure: new Error('Command x not found'), shown: 'Command x not found' },
    { name: 'an empty text stays empty', failure: '', shown: '' },
    { name: 'anything else', failure: { code: 3 }, shown: 'Something went wrong. Try again.' },
    { name: 'nothing at all', failure: undefined, shown: 'Something went wrong. Try again.' },
  ]
  for (const row of rows) {
    assert.equal(errorText(row.failure), row.shown, row.name)
  }
})

test('an opened step that names no step shows the current one', async () => {
  const backend = new Backend({
    state_get: signedIn(['sign-in']),
    checks_run: () => new Promise(() => {}),
    checks_all: [],
  })
  const page = await openPage(backend)
  try {
    await waitForCall(backend, 'tray_shown')
    await emit(page, 'open-checks', null)
    await page.locator('.pane h1', { hasText: 'Run all checks' }).waitFor()
    await emit(page, 'open-step', 'no-such-step')
    await page.locator('.pane h1', { hasText: 'Check this computer' }).waitFor()
    assert.equal(await page.locator('.count').textContent(), 'Step 2 of 9')
  } finally {
    await page.closeAll()
  }
})

test('a page built again shows the view the page before it kept', async (t) => {
  const kept = (page) => page.evaluate(() => window.__TILLGROVE_KEPT__)
  await t.test('the step viewed and the checks pane are kept as they change', async () => {
    const backend = new Backend({ state_get: signedIn(['sign-in', 'check', 'install']), checks_all: [] })
    const page = await openPage(backend)
    try {
      await page.locator('.steps li', { hasText: 'Install' }).locator('button').click()
      await page.locator('.pane h1', { hasText: 'Install' }).waitFor()
      assert.deepEqual(await kept(page), { step: 'install' })
      await emit(page, 'open-checks', null)
      await page.locator('.pane h1', { hasText: 'Run all checks' }).waitFor()
      assert.deepEqual(await kept(page), { step: 'install', checks: true })
    } finally {
      await page.closeAll()
    }
  })
  const rows = [
    { name: 'a step viewed', kept: { step: 'install' }, heading: 'Install' },
    { name: 'the checks pane', kept: { step: null, checks: true }, heading: 'Run all checks' },
    { name: 'nothing kept: the current step', kept: {}, heading: 'Agent sign-in' },
  ]
  for (const row of rows) {
    await t.test(row.name, async () => {
      const backend = new Backend({ state_get: signedIn(['sign-in', 'check', 'install']), checks_all: [] })
      const page = await openPage(backend, { kept: row.kept })
      try {
        await page.locator('.pane h1', { hasText: row.heading }).waitFor()
      } finally {
        await page.closeAll()
      }
    })
  }
  await t.test('a code sent before asks for the code, not for another one', async () => {
    const backend = new Backend({ state_get: FRESH, sign_in_verify: null })
    const page = await openPage(backend, { kept: { codeSent: true, signInEmail: 'ana@example.com' } })
    try {
      await page.locator('.field > span', { hasText: 'The code we sent to ana@example.com' }).waitFor()
      assert.equal(backend.called('sign_in_send_code').length, 0)
      await page.locator('input.code').fill('123456')
      await page.locator('input.code').press('Enter')
      await waitForCall(backend, 'sign_in_verify')
      assert.deepEqual(backend.called('sign_in_verify')[0].args, { email: 'ana@example.com', code: '123456' })
      assert.equal((await kept(page)).codeSent, false)
    } finally {
      await page.closeAll()
    }
  })
})

// Where the keyboard focus is: the element's tag and text, or what a field is labelled.
const focused = (page) =>
  page.evaluate(() => {
    const el = document.activeElement
    return el === document.body || el === null ? 'nothing' : `${el.tagName.toLowerCase()} ${el.textContent.trim()}`
  })

const focusRows = [
  {
    name: 'Continue hands the focus to the next screen',
    state: signedIn(['sign-in']),
    act: async (page) => {
      await page.getByRole('button', { name: 'Continue' }).waitFor()
      await page.waitForFunction(() => !document.querySelector('.pane .actions .primary').disabled)
      await page.getByRole('button', { name: 'Continue' }).focus()
      await page.keyboard.press('Enter')
    },
    title: 'Install',
  },
  {
    name: 'a step opened from the rail takes the focus',
    state: signedIn(['sign-in', 'check']),
    act: async (page) => {
      await page.locator('.steps button', { hasText: 'Sign in' }).focus()
      await page.keyboard.press('Enter')
    },
    title: 'Sign in',
  },
  {
    name: 'the checks pane takes the focus',
    state: signedIn(['sign-in', 'check']),
    act: async (page) => {
      await page.getByRole('button', { name: 'Run all checks' }).focus()
      await page.keyboard.press('Enter')
    },
    title: 'Run all checks',
  },
  {
    name: 'a click hands the focus on without a ring',
    state: signedIn(['sign-in']),
    act: async (page) => {
      await page.getByRole('button', { name: 'Continue' }).waitFor()
      await page.waitForFunction(() => !document.querySelector('.pane .actions .primary').disabled)
      await page.getByRole('button', { name: 'Continue' }).click()
    },
    title: 'Install',
    ring: false,
  },
  {
    name: 'a window that opens on a later step draws no ring',
    state: signedIn(['sign-in']),
    act: async () => {},
    title: 'Check this computer',
    ring: false,
  },
]

test('a screen that takes the pane takes the keyboard focus', async (t) => {
  for (const row of focusRows) {
    await t.test(row.name, async () => {
      const backend = new Backend({
        state_get: row.state,
        checks_run: [{ id: 'os', label: 'Linux 6.1', ok: true, detail: 'x64' }],
        checks_all: [],
      })
      const page = await openPage(backend)
      try {
        backend.answers.state_get = signedIn([...row.state.steps_done, 'check'])
        await row.act(page)
        await page.locator('.pane h1', { hasText: row.title }).waitFor()
        await page.waitForFunction(() => document.activeElement?.tagName === 'H1')
        assert.match(await focused(page), new RegExp(`^h1 ${row.title}`))
        // The ring shows where the keyboard went; a click or the window's opening moves it without one.
        const outline = await page.evaluate(() => getComputedStyle(document.activeElement).outlineStyle)
        assert.equal(outline, row.ring === false ? 'none' : 'solid')
        // The next Tab goes on inside the new screen.
        await page.keyboard.press('Tab')
        assert.equal(await page.evaluate(() => document.querySelector('.pane').contains(document.activeElement)), true)
        if (row.title === 'Install') {
          await shots(page, 'focus-after-continue')
        }
      } finally {
        await page.closeAll()
      }
    })
  }
})

const ringRows = [
  {
    name: 'the code form',
    backend: { sign_in_send_code: null },
    open: async (page) => {
      await page.getByLabel('Your email').fill('ana@example.com')
      await page.getByLabel('Your email').press('Enter')
      await page.locator('input.code').waitFor()
    },
  },
  {
    name: 'the projects folders',
    backend: {
      state_get: signedIn(['sign-in', 'check', 'install', 'agent'], { projects_dir: '/home/ana/code' }),
      projects_candidates: [
        { path: '/home/ana/code', repos: 3, protected: false },
        { path: '/home/ana/Projects', repos: 1, protected: false },
      ],
    },
    open: (page) => page.locator('.folder').first().waitFor(),
  },
  {
    name: 'the agent key link',
    backend: {
      state_get: signedIn(['sign-in', 'check', 'install']),
      agent_status: { installed: true, path: '/home/ana/.local/bin/claude', has_key: false },
    },
    open: (page) => page.getByRole('button', { name: 'Use an API key instead' }).waitFor(),
  },
  {
    name: 'the stay-reachable switch',
    backend: {
      state_get: signedIn(['sign-in', 'check', 'install', 'agent', 'projects', 'address']),
      awake_status: { engine: true, connector: false, gate: true, login_item: true, keep_awake: false },
    },
    open: (page) => page.locator('.switch input').waitFor(),
  },
  {
    name: 'the checks pane and its fixes',
    backend: {
      state_get: signedIn(['sign-in', 'check']),
      checks_all: [{ id: 'gate', label: 'Gate', ok: false, detail: 'Not running.', fix: 'Restart', optional: false }],
      checks_run: () => new Promise(() => {}),
    },
    open: async (page) => {
      await page.getByRole('button', { name: 'Run all checks' }).click()
      await page.getByRole('button', { name: 'Restart' }).waitFor()
    },
  },
  {
    name: 'the pairing prompt',
    backend: {
      state_get: signedIn(['sign-in', 'check']),
      checks_run: () => new Promise(() => {}),
      gate_status: { phones: [], pending: [{ id: 'r1', name: 'Ana’s iPhone', requested_at: 0 }] },
    },
    open: (page) => page.locator('.modal').waitFor(),
  },
]

test('every stop of the Tab key shows a ring', async (t) => {
  for (const row of ringRows) {
    await t.test(row.name, async () => {
      const backend = new Backend(row.backend)
      const page = await openPage(backend)
      try {
        await row.open(page)
        // The walk starts at the top of the page, whatever took the focus first.
        await page.mouse.click(1, 1)
        const seen = []
        for (let i = 0; i < 40; i++) {
          await page.keyboard.press('Tab')
          const stop = await page.evaluate(() => {
            const el = document.activeElement
            const style = getComputedStyle(el)
            return {
              what: `${el.tagName.toLowerCase()}.${el.className} ${el.textContent.trim().slice(0, 30)}`,
              ring: style.outlineStyle !== 'none' && parseFloat(style.outlineWidth) >= 2,
            }
          })
          // Past the last stop the focus leaves the page, or comes round to the first again; the page
          // may also start with the focus outside it.
          if (stop.what.startsWith('body.') && seen.length === 0) {
            continue
          }
          if (stop.what.startsWith('body.') || seen.some((s) => s.what === stop.what)) {
            break
          }
          seen.push(stop)
        }
        assert.ok(seen.length >= 2, `the walk went round: ${JSON.stringify(seen)}`)
        assert.deepEqual(
          seen.filter((s) => !s.ring).map((s) => s.what),
          [],
          'stops without a ring',
        )
      } finally {
        await page.closeAll()
      }
    })
  }
})

// WCAG's contrast ratio of two CSS colours written rgb(r, g, b).
function contrast(first, second) {
  const luminance = (css) => {
    const [r, g, b] = css
      .match(/\d+(\.\d+)?/g)
      .slice(0, 3)
      .map((v) => {
        const c = Number(v) / 255
        return c <= 0.04045 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4
      })
    return 0.2126 * r + 0.7152 * g + 0.0722 * b
  }
  const [hi, lo] = [luminance(first), luminance(second)].sort((a, b) => b - a)
  return (hi + 0.05) / (lo + 0.05)
}

test('status icons are drawn at 14 px and stand out from their ground', async (t) => {
  for (const colorScheme of ['light', 'dark']) {
    await t.test(colorScheme, async () => {
      const backend = new Backend({
        state_get: signedIn(['sign-in', 'check']),
        parts_install: () => new Promise(() => {}),
      })
      const page = await openPage(backend, { colorScheme })
      try {
        await waitForCall(backend, 'plugin:event|listen', 3)
        await page.locator('.pane .actions .primary').click()
        await emit(page, 'install-progress', { part: 'node', message: 'Node ready' })
        await emit(page, 'install-progress', { part: 'connector', message: 'Downloading the connector' })
        const icons = await page.$$eval('.pane .checks li', (items) =>
          items.map((li) => {
            const svg = li.querySelector('.icon svg')
            const box = svg?.getBoundingClientRect()
            return {
              kind: li.className,
              size: box ? [box.width, box.height] : null,
              colour: svg ? getComputedStyle(svg).color : null,
              ground: getComputedStyle(document.body).backgroundColor,
            }
          }),
        )
        assert.deepEqual(
          icons.map((i) => [i.kind, i.size]),
          [
            ['ok', [14, 14]],
            ['wait', [14, 14]],
            ['todo', [14, 14]],
          ],
        )
        for (const icon of icons) {
          assert.ok(contrast(icon.colour, icon.ground) >= 3, `${icon.kind}: ${icon.colour} on ${icon.ground}`)
        }
        await shots(page, `icons-${colorScheme}`)
      } finally {
        await page.closeAll()
      }
    })
  }
})
