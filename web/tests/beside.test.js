import { test } from 'node:test'
import assert from 'node:assert/strict'
import {
  Backend,
  FRESH,
  deferred,
  emit,
  listenerCount,
  openPage,
  rightEdges,
  shots,
  waitForCall,
  waitForOpening,
} from './harness.js'

const EMAIL = 'ana@example.com'
const signedIn = (steps_done, extra = {}) => ({ ...FRESH, email: EMAIL, computer_id: 'c-1', steps_done, ...extra })
const SET_UP = ['sign-in', 'check', 'install', 'agent', 'projects', 'address', 'awake', 'phone']
const T0 = Date.UTC(2026, 11, 14, 12, 0, 0)
const request = (id, name) => ({ id, name, requested_at: T0 / 1000 })
const checks = [
  { id: 'gate', label: 'Gate', ok: false, detail: 'Not running.', fix: 'Restart', optional: false },
  { id: 'phone', label: 'Phones', ok: false, detail: 'No phone is paired yet.', fix: 'Pair a phone', optional: false },
  {
    id: 'mac',
    label: 'Machine',
    ok: false,
    detail: 'This computer has no name the service knows.',
    fix: null,
    optional: false,
  },
  { id: 'engine', label: 'Engine', ok: true, detail: 'Running.', fix: null, optional: false },
]

async function openChecks(page) {
  await page.getByRole('button', { name: 'Run all checks' }).click()
  await page.locator('.pane h1', { hasText: 'Run all checks' }).waitFor()
}

// Ten passing checks and the address failing last, as on a computer whose tunnel is down.
const tenPassThenOneFails = [
  ...Array.from({ length: 10 }, (_, i) => ({
    id: `c${i}`,
    label: `Check ${i + 1}`,
    ok: true,
    detail: 'Fine',
    fix: null,
    optional: false,
  })),
  {
    id: 'address',
    label: 'Your address',
    ok: false,
    detail: "Doesn't answer from outside your network",
    fix: 'Restart connector',
    optional: false,
  },
]

// Whether the first failing row lies wholly inside what the pane shows above its action bar.
const failureInView = (page) =>
  page.evaluate(() => {
    const row = document.querySelector('.findings li.bad').getBoundingClientRect()
    const pane = document.querySelector('.pane').getBoundingClientRect()
    const actions = document.querySelector('.pane .actions').getBoundingClientRect()
    return row.top >= pane.top && row.bottom <= actions.top
  })

test('checks pane: after each run the first failure is in view', async () => {
  const backend = new Backend({ state_get: signedIn(SET_UP), checks_all: tenPassThenOneFails })
  const page = await openPage(backend)
  try {
    await openChecks(page)
    await page.locator('.findings li.bad').waitFor()
    await page.waitForFunction(() => document.querySelector('.pane').scrollTop > 0)
    assert.equal(await failureInView(page), true, 'after the first run')
    await shots(page, 'checks-failure-in-view')

    await page.evaluate(() => document.querySelector('.pane').scrollTo(0, 0))
    assert.equal(await failureInView(page), false, 'the window is short enough to hide it')
    await page.getByRole('button', { name: 'Check again' }).click()
    await waitForCall(backend, 'checks_all', 2)
    await page.waitForFunction(() => document.querySelector('.pane').scrollTop > 0)
    assert.equal(await failureInView(page), true, 'after Check again')
  } finally {
    await page.closeAll()
  }
})

test('checks pane: rows, a fix that opens a step, a fix that runs the checks again', async (t) => {
  const first = deferred()
  let answers = [first.promise]
  const backend = new Backend({
    state_get: signedIn(SET_UP),
    checks_all: () => answers.shift() ?? checks,
    checks_fix: ({ id }) => ({ open_step: id === 'phone' ? 'phone' : null }),
    phone_code: () => new Promise(() => {}),
  })
  const page = await openPage(backend, { clock: T0 })
  try {
    await openChecks(page)
    assert.equal(await page.locator('.pane .note').textContent(), 'Checking everything…')
    assert.equal(await page.locator('.pane .actions .primary').textContent(), 'Checking…')
    first.resolve(checks)
    await page.locator('.findings li').first().waitFor()

    await t.test('a failing check without a fix has no button', async () => {
      const rows = await page.$$eval('.findings li', (items) =>
        items.map((li) => [
          li.className,
          li.querySelector('.icon').dataset.icon,
          li.querySelector('.btn')?.textContent.trim() ?? null,
        ]),
      )
      assert.deepEqual(rows, [
        ['bad', '✕', 'Restart'],
        ['bad', '✕', 'Pair a phone'],
        ['bad', '✕', null],
        ['ok', '✓', null],
      ])
      await shots(page, 'checks-pane')
    })

    await t.test('a fix that answers nothing says Fixing… until the checks are back', async () => {
      const rerun = deferred()
      answers = [rerun.promise]
      await page.getByRole('button', { name: 'Restart' }).click()
      await waitForCall(backend, 'checks_fix')
      assert.deepEqual(backend.called('checks_fix')[0].args, { id: 'gate' })
      const fixButton = page.locator('.findings li').first().locator('.btn')
      assert.equal(await fixButton.textContent(), 'Fixing…')
      assert.equal(await page.locator('.findings .btn:disabled').count(), 2, 'every fix waits')
      assert.equal(await page.locator('.pane .actions .primary').isDisabled(), true)
      await shots(page, 'checks-fixing')
      const before = backend.called('checks_all').length
      await page.clock.fastForward(2400)
      await page.waitForTimeout(50)
      assert.equal(backend.called('checks_all').length, before, 'not before 2.5 s')
      await page.clock.fastForward(100)
      await waitForCall(backend, 'checks_all', before + 1)
      assert.equal(await fixButton.textContent(), 'Fixing…', 'until the checks are back')
      rerun.resolve(checks)
      await page.waitForFunction(() => !document.querySelector('.findings .btn').textContent.includes('Fixing'))
    })

    await t.test('a fix that answers a step closes the pane and shows it', async () => {
      await page.getByRole('button', { name: 'Pair a phone' }).click()
      await page.locator('.pane h1', { hasText: 'Connect your phone' }).waitFor()
      assert.equal(await page.locator('.steps li.viewing').count(), 1)
    })
  } finally {
    await page.closeAll()
  }
})

test('pairing prompt: one prompt per request, in order, with the name as text', async (t) => {
  const hostile = '<img src=x onerror="window.hacked=1">'
  const decide = { fail: false }
  const backend = new Backend({
    state_get: signedIn(SET_UP),
    gate_status: { phones: [], pending: [request('r1', 'Ana’s iPhone')] },
    phone_code: () => new Promise(() => {}),
    pairing_decide: () => {
      if (decide.fail) {
        throw 'The gate answered with an error (404).'
      }
      return null
    },
  })
  const page = await openPage(backend)
  try {
    await page.locator('.modal').waitFor()
    await emit(page, 'pairing-request', request('r1', 'Ana’s iPhone'))
    await emit(page, 'pairing-request', request('r1', 'Ana’s iPhone'))

    await t.test('the same id from events and the gate shows once', async () => {
      assert.equal(await page.locator('#pair-title').textContent(), 'Allow “Ana’s iPhone” to use this computer?')
      assert.equal(
        await page.locator('#pair-body').textContent(),
        'It will be able to run the coding agent and read and change your projects.',
      )
      const modal = page.locator('.modal')
      assert.equal(await modal.getAttribute('role'), 'alertdialog')
      assert.equal(await modal.getAttribute('aria-labelledby'), 'pair-title')
      assert.equal(await modal.getAttribute('aria-describedby'), 'pair-body')
      await shots(page, 'pairing-prompt')
      const focused = () => page.evaluate(() => document.activeElement.textContent.trim())
      assert.equal(await focused(), "Don't Allow", 'the prompt takes the focus on its safe answer')
      await page.keyboard.press('Tab')
      assert.equal(await focused(), 'Allow')
      await page.keyboard.press('Tab')
      assert.equal(await focused(), "Don't Allow", 'the keyboard stays in the prompt')
      await emit(page, 'pairing-request', request('r2', hostile))
      await page.getByRole('button', { name: 'Allow', exact: true }).click()
      await waitForCall(backend, 'pairing_decide')
      assert.deepEqual(backend.called('pairing_decide')[0].args, { id: 'r1', allow: true })
    })

    await t.test('the next request shows at once, its name as text', async () => {
      await page.locator('#pair-title', { hasText: 'Allow “<img' }).waitFor()
      assert.equal(await page.locator('#pair-title').textContent(), `Allow “${hostile}” to use this computer?`)
      assert.equal(await page.locator('.modal img').count(), 0)
      assert.equal(await page.evaluate(() => window.hacked), undefined)
      await shots(page, 'pairing-hostile-name')
    })

    await t.test('a failed decision drops the request and shows above the next one', async () => {
      await emit(page, 'pairing-request', request('r3', 'Work phone'))
      decide.fail = true
      await page.getByRole('button', { name: "Don't Allow" }).click()
      await page.locator('#pair-title', { hasText: 'Work phone' }).waitFor()
      assert.deepEqual(backend.called('pairing_decide')[1].args, { id: 'r2', allow: false })
      assert.equal(await page.locator('.modal .error').textContent(), 'The gate answered with an error (404).')
      await shots(page, 'pairing-failed-decision')
      decide.fail = false
      await page.getByRole('button', { name: 'Allow', exact: true }).click()
      await page.locator('.modal').waitFor({ state: 'detached' })
    })
  } finally {
    await page.closeAll()
  }
})

test('pairing prompt: goes with the computer after a start over', async () => {
  const backend = new Backend({
    state_get: signedIn(SET_UP),
    phone_code: () => new Promise(() => {}),
    'plugin:dialog|message': 'Start over',
    start_over: () => {
      backend.answers.state_get = FRESH
      return null
    },
  })
  const page = await openPage(backend)
  try {
    await waitForCall(backend, 'plugin:event|listen', 3)
    assert.equal(await listenerCount(page, 'pairing-request'), 1)
    await page.getByRole('button', { name: 'Start over' }).click()
    await page.locator('.pane h1', { hasText: 'Sign in' }).waitFor()
    assert.equal(await listenerCount(page, 'pairing-request'), 0)
    assert.equal(await page.getByRole('button', { name: 'Run all checks' }).count(), 0)
  } finally {
    await page.closeAll()
  }
})

const confirmRows = [
  {
    name: 'start over refused',
    link: 'Start over',
    answer: 'No',
    dialog: {
      message: "This removes this computer's address and background services, and starts setup again.",
      title: 'Start over?',
      kind: 'warning',
      buttons: { OkCancelCustom: ['Start over', 'No'] },
    },
    calls: [],
  },
  {
    name: 'start over confirmed',
    link: 'Start over',
    answer: 'Start over',
    // The step's screen is made afresh, and asks anew which parts are installed.
    calls: ['start_over', 'state_get', 'signed_out', 'parts_installed'],
  },
  {
    name: 'uninstall refused',
    link: 'Uninstall…',
    answer: 'No',
    dialog: {
      message:
        "This stops Tillgrove, removes this computer's address and its phones, signs it out and deletes everything Tillgrove installed. Your projects are not touched.",
      title: 'Uninstall Tillgrove?',
      kind: 'warning',
      buttons: { OkCancelCustom: ['Uninstall', 'No'] },
    },
    calls: [],
  },
  { name: 'uninstall confirmed', link: 'Uninstall…', answer: 'Uninstall', calls: ['uninstall'] },
  {
    name: 'a failed start over shows in the frame',
    link: 'Start over',
    answer: 'Start over',
    fail: 'start_over',
    calls: ['start_over'],
    error: 'Tillgrove could not stop its services: the supervisor did not answer.',
  },
  {
    name: 'a failed uninstall shows in the frame',
    link: 'Uninstall…',
    answer: 'Uninstall',
    fail: 'uninstall',
    // The set-up shows again: its install screen asks anew which parts are installed, and its pairing
    // prompt for the requests waiting now.
    calls: ['uninstall', 'parts_installed', 'gate_status'],
    error: 'The data folder could not be removed: Permission denied.',
  },
]

test('start over and uninstall ask first', async (t) => {
  for (const row of confirmRows) {
    await t.test(row.name, async () => {
      const backend = new Backend({
        state_get: signedIn(['sign-in', 'check']),
        checks_run: () => new Promise(() => {}),
        install: null,
        'plugin:dialog|message': row.answer,
        start_over: null,
        uninstall: [],
      })
      if (row.fail) {
        backend.answers[row.fail] = () => {
          throw row.error
        }
      }
      const page = await openPage(backend)
      try {
        // The count starts once the opening's asks are made, the install screen's among them.
        await waitForOpening(backend, { screenAsks: ['parts_installed'] })
        backend.calls.length = 0
        await page.getByRole('button', { name: row.link }).click()
        await waitForCall(backend, 'plugin:dialog|message')
        if (row.dialog) {
          assert.deepEqual(backend.called('plugin:dialog|message')[0].args, row.dialog)
        }
        if (row.calls.length) {
          await waitForCall(backend, row.calls.at(-1))
        } else {
          // A refusal is done once the links take clicks again.
          await page.waitForFunction(() => [...document.querySelectorAll('.foot .link')].every((b) => !b.disabled))
        }
        const names = backend.names()
        assert.deepEqual(names.slice(names.indexOf('plugin:dialog|message') + 1), row.calls)
        if (row.error) {
          await page.locator('.pane .error').waitFor()
          assert.equal(await page.locator('.pane .error').textContent(), row.error)
          const [line, screen] = await rightEdges(page, '.pane > .error', '.pane .body')
          assert.equal(line, screen, 'the frame error ends where the screen does')
          await shots(page, 'frame-error')
        }
      } finally {
        await page.closeAll()
      }
    })
  }
})

test('a start over from the checks pane lands on Sign in with no check of the old set-up', async () => {
  let state = signedIn(SET_UP)
  const backend = new Backend({
    state_get: () => state,
    checks_all: checks,
    phone_code: () => new Promise(() => {}),
    'plugin:dialog|message': 'Start over',
    start_over: () => {
      state = FRESH
      return null
    },
  })
  const page = await openPage(backend)
  try {
    await openChecks(page)
    await page.getByRole('button', { name: 'Start over' }).click()
    await page.locator('.pane h1', { hasText: 'Sign in' }).waitFor()
    assert.equal(await page.locator('.findings li').count(), 0)
    assert.equal(await page.getByRole('button', { name: 'Check again' }).count(), 0)
    assert.equal(await page.locator('.foot .who').count(), 0)
    assert.equal((await page.locator('.steps li.viewing').textContent()).trim(), 'Sign in')
    await shots(page, 'start-over-from-checks')
  } finally {
    await page.closeAll()
  }
})

const busyRows = [
  {
    name: 'start over',
    link: 'Start over',
    answer: 'Start over',
    command: 'start_over',
    // The link says so and waits; afterwards it is back.
    working: (page) => page.getByRole('button', { name: 'Starting over…' }),
    waits: true,
    after: (page) => page.getByRole('button', { name: 'Start over' }),
    value: null,
  },
  {
    name: 'uninstall',
    link: 'Uninstall…',
    answer: 'Uninstall',
    command: 'uninstall',
    // The set-up gives way to the uninstall's report, which stays until the window ends.
    working: (page) => page.locator('.pane h1', { hasText: 'Uninstalling Tillgrove' }),
    after: (page) => page.locator('.pane h1', { hasText: 'Tillgrove removed' }),
    value: [],
  },
]

test('start over and uninstall: one question at a time, and the window shows the work until it is done', async (t) => {
  for (const row of busyRows) {
    await t.test(row.name, async () => {
      const dialog = deferred()
      const work = deferred()
      const backend = new Backend({
        state_get: signedIn(['sign-in', 'check']),
        checks_run: () => new Promise(() => {}),
        'plugin:dialog|message': () => dialog.promise,
        [row.command]: () => work.promise,
      })
      const page = await openPage(backend)
      try {
        const links = page.locator('.foot .link:not(.who)').filter({ hasNotText: 'Run all checks' })
        await page.getByRole('button', { name: row.link }).click()
        await waitForCall(backend, 'plugin:dialog|message')
        assert.deepEqual(await links.evaluateAll((l) => l.map((b) => b.disabled)), [true, true], 'while it asks')
        await page.getByRole('button', { name: row.link }).click({ force: true })
        await page.getByRole('button', { name: 'Start over' }).click({ force: true })
        await page.waitForTimeout(100)
        assert.equal(backend.called('plugin:dialog|message').length, 1, 'one question')

        dialog.resolve(row.answer)
        await waitForCall(backend, row.command)
        const working = row.working(page)
        await working.waitFor()
        if (row.waits) {
          assert.equal(await working.isDisabled(), true)
        }
        assert.equal(await page.locator('.pane').getAttribute('aria-busy'), 'true')
        await shots(page, `${row.command.replace('_', '-')}-working`)

        work.resolve(row.value)
        await row.after(page).waitFor()
        await page.waitForFunction(() => [...document.querySelectorAll('.foot .link')].every((b) => !b.disabled))
        assert.equal(await page.locator('.pane').getAttribute('aria-busy'), 'false')
        assert.equal(backend.called(row.command).length, 1)
      } finally {
        await page.closeAll()
      }
    })
  }
})

test('a start over from the code form shows the e-mail form again', async () => {
  const backend = new Backend({
    sign_in_send_code: null,
    'plugin:dialog|message': 'Start over',
    start_over: null,
  })
  const page = await openPage(backend)
  try {
    await page.getByLabel('Your email').fill('ana@exmaple.com')
    await page.getByLabel('Your email').press('Enter')
    await page.locator('input.code').fill('12')
    await page.getByRole('button', { name: 'Start over' }).click()
    await waitForCall(backend, 'signed_out', 2)
    const input = page.getByLabel('Your email')
    await input.waitFor()
    assert.equal(await page.locator('input.code').count(), 0)
    assert.equal(await input.inputValue(), '', 'the setup starts again from nothing')
    assert.equal(await input.evaluate((el) => el === document.activeElement), true, 'focused at once')
  } finally {
    await page.closeAll()
  }
})

test('the checks pane keeps "Check again" in sight at its designed size', async () => {
  // Every check the window runs, failing, each with its fix.
  const many = Array.from({ length: 12 }, (_, i) => ({
    id: `c${i}`,
    label: `Check number ${i + 1}`,
    ok: i % 3 === 0,
    detail: 'A sentence long enough to wrap onto a second line in the pane of the window at its size.',
    fix: i % 3 === 0 ? null : 'Fix',
    optional: false,
  }))
  const backend = new Backend({
    state_get: signedIn(SET_UP),
    checks_all: many,
    phone_code: () => new Promise(() => {}),
  })
  const page = await openPage(backend, { clock: T0 })
  try {
    await openChecks(page)
    await page.locator('.findings li').nth(11).waitFor()
    const button = page.getByRole('button', { name: 'Check again' })
    const inSight = () =>
      button.evaluate((b) => {
        const box = b.getBoundingClientRect()
        const hit = document.elementFromPoint(box.left + box.width / 2, box.top + box.height / 2)
        return box.bottom <= window.innerHeight && hit === b
      })
    assert.equal(
      await page.locator('.pane').evaluate((p) => p.scrollHeight > p.clientHeight),
      true,
      'the list is taller',
    )
    assert.equal(await inSight(), true, 'at the top of the list')
    await shots(page, 'checks-pane-long')
    await page.locator('.pane').evaluate((p) => p.scrollTo(0, p.scrollHeight))
    assert.equal(await inSight(), true, 'at the end of the list')
    const [last, actions] = await Promise.all([
      page.locator('.findings li').nth(11).boundingBox(),
      page.locator('.pane .actions').boundingBox(),
    ])
    assert.ok(last.y + last.height <= actions.y, 'the last row scrolls clear of the action')
    await shots(page, 'checks-pane-long-end')
  } finally {
    await page.closeAll()
  }
})

test('without a tray the rail offers its own quit, following the tray as it comes and goes', async (t) => {
  const rows = [
    { name: 'a tray shown', answer: true, events: [], offered: false },
    { name: 'no tray', answer: false, events: [], offered: true },
    { name: 'the tray goes', answer: true, events: [false], offered: true },
    { name: 'the tray comes back', answer: false, events: [true], offered: false },
  ]
  for (const row of rows) {
    await t.test(row.name, async () => {
      const backend = new Backend({
        state_get: signedIn(SET_UP),
        phone_code: () => new Promise(() => {}),
        tray_shown: row.answer,
        quit: null,
      })
      const page = await openPage(backend)
      try {
        await waitForCall(backend, 'tray_shown')
        for (const present of row.events) {
          await emit(page, 'tray-shown', present)
        }
        const quit = page.getByRole('button', { name: 'Quit Tillgrove' })
        await page.waitForFunction(
          (offered) =>
            [...document.querySelectorAll('.foot button')].some((b) => b.textContent.trim() === 'Quit Tillgrove') ===
            offered,
          row.offered,
        )
        if (row.offered) {
          await shots(page, `no-tray-quit-${row.name.replaceAll(' ', '-')}`)
          await quit.click()
          await waitForCall(backend, 'quit')
        }
      } finally {
        await page.closeAll()
      }
    })
  }
})

test('a tray change heard while the question is on its way wins over its answer', async () => {
  const answer = deferred()
  const backend = new Backend({ state_get: signedIn(SET_UP), tray_shown: () => answer.promise })
  const page = await openPage(backend)
  try {
    await waitForCall(backend, 'tray_shown')
    await emit(page, 'tray-shown', false)
    answer.resolve(true)
    await page.getByRole('button', { name: 'Quit Tillgrove' }).waitFor()
    await page.waitForTimeout(100)
    assert.equal(await page.getByRole('button', { name: 'Quit Tillgrove' }).count(), 1)
  } finally {
    await page.closeAll()
  }
})

test('the uninstall shows its lines as they come and nothing of the set-up', async () => {
  const done = deferred()
  const backend = new Backend({
    state_get: signedIn(SET_UP),
    phone_code: () => new Promise(() => {}),
    'plugin:dialog|message': 'Uninstall',
    uninstall: () => done.promise,
  })
  const page = await openPage(backend)
  try {
    await page.getByRole('button', { name: 'Uninstall…' }).click()
    await waitForCall(backend, 'uninstall')
    await emit(page, 'pairing-request', request('r-1', 'Ana'))
    await emit(page, 'uninstall-progress', 'Removed the connector')
    await emit(page, 'uninstall-progress', "Couldn't remove this computer's address: Can't reach Tillgrove.")
    const rows = page.locator('.pane .report li')
    await page.waitForFunction(() => document.querySelectorAll('.pane .report li').length === 3)
    assert.deepEqual(await rows.evaluateAll((li) => li.map((l) => [l.className, l.textContent.trim()])), [
      ['ok', 'Removed the connector'],
      ['bad', "Couldn't remove this computer's address: Can't reach Tillgrove."],
      ['wait', 'Uninstalling…'],
    ])
    assert.equal(await page.locator('.pane h1').textContent(), 'Uninstalling Tillgrove')
    // No steps, no sign-in, no code to scan, no pairing prompt.
    assert.equal(await page.locator('.steps, .foot, .pane .count, .modal').count(), 0)
    await shots(page, 'uninstalling')

    const lines = [
      'Removed the connector',
      "Couldn't remove this computer's address: Can't reach Tillgrove.",
      "Deleted Tillgrove's folder",
    ]
    done.resolve(lines)
    await page.locator('.pane h1', { hasText: 'Tillgrove removed' }).waitFor()
    assert.deepEqual(await rows.evaluateAll((li) => li.map((l) => l.textContent.trim())), lines)
    await emit(page, 'uninstall-progress', 'late')
    await page.waitForTimeout(50)
    assert.equal(await rows.count(), 3)
    await shots(page, 'uninstalled')
  } finally {
    await page.closeAll()
  }
})
