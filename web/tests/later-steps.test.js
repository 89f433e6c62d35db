import { test } from 'node:test'
import assert from 'node:assert/strict'
import {
  ALL_STEPS,
  Backend,
  FRESH,
  deferred,
  emit,
  listenerCount,
  openPage,
  shots,
  waitForCall,
  waitForOpening,
} from './harness.js'

const EMAIL = 'ana@example.com'
const signedIn = (steps_done, extra = {}) => ({ ...FRESH, email: EMAIL, computer_id: 'c-1', steps_done, ...extra })
const BEFORE_ADDRESS = ['sign-in', 'check', 'install', 'agent', 'projects']
const BEFORE_AWAKE = [...BEFORE_ADDRESS, 'address']
const BEFORE_PHONE = [...BEFORE_AWAKE, 'awake']
const STAGES = [
  'Starting the engine',
  'Starting the helper',
  'Creating your address',
  'Starting the connector',
  'Testing from outside your network',
]
const QR =
  '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 21 21"><path d="M0 0h7v7H0zM14 0h7v7h-7zM0 14h7v7H0zM9 9h3v3H9z"/></svg>'

const primary = (page) => page.locator('.pane .actions .btn.primary')
const text = async (locator) => (await locator.textContent()).replace(/\s+/g, ' ').trim()
const stageMarks = (page) => page.$$eval('.pane .checks li', (items) => items.map((li) => li.className))

test('address: the stages follow the set-up', async (t) => {
  const setup = deferred()
  const backend = new Backend({ state_get: signedIn(BEFORE_ADDRESS), address_get: () => setup.promise })
  const page = await openPage(backend)
  try {
    await waitForCall(backend, 'plugin:event|listen', 3)
    assert.deepEqual(await stageMarks(page), Array(5).fill('todo'))
    assert.equal(await primary(page).textContent(), 'Get my address')
    await shots(page, 'address-fresh')
    await primary(page).click()
    await page.locator('.pane .actions .primary', { hasText: 'Working…' }).waitFor()
    assert.deepEqual(await stageMarks(page), ['wait', 'todo', 'todo', 'todo', 'todo'], 'the first stage starts at once')

    const rows = [
      { name: 'the engine', events: [STAGES[0]], marks: ['wait', 'todo', 'todo', 'todo', 'todo'] },
      { name: 'creating the address', events: [STAGES[1], STAGES[2]], marks: ['ok', 'ok', 'wait', 'todo', 'todo'] },
      { name: 'an unknown stage text', events: ['Polishing the address'], marks: Array(5).fill('todo') },
      { name: 'the connector after an unknown text', events: [STAGES[3]], marks: ['ok', 'ok', 'ok', 'wait', 'todo'] },
    ]
    for (const row of rows) {
      await t.test(row.name, async () => {
        for (const e of row.events) {
          await emit(page, 'address-progress', e)
        }
        assert.deepEqual(await stageMarks(page), row.marks)
      })
    }
    await shots(page, 'address-working')
    setup.reject('The connector did not start: it exited with code 1.')
    await page.locator('.pane .error').waitFor()
    assert.deepEqual(await stageMarks(page), ['ok', 'ok', 'ok', 'todo', 'todo'])
    assert.equal(await primary(page).textContent(), 'Try again')
    assert.equal(await page.locator('.pane .note').count(), 0)
    await shots(page, 'address-failed')

    backend.answers.address_get = 'ana-laptop.example.net'
    await waitForOpening(backend)
    backend.calls.length = 0
    await primary(page).click()
    await waitForCall(backend, 'signed_out')
    assert.deepEqual(backend.names().slice(0, 3), ['address_get', 'state_get', 'signed_out'])
  } finally {
    await page.closeAll()
  }
})

// A failed set-up: the stages reached before the failure stay ok, the back end's sentence shows and the
// button offers to try again.
const failureRows = [
  {
    name: 'signed out before any stage',
    events: [],
    error: "You're signed out. Sign in again.",
    marks: Array(5).fill('todo'),
  },
  {
    name: 'the engine does not start',
    events: STAGES.slice(0, 1),
    error: "The engine didn't start. Try again, or restart this computer if it keeps happening.",
    marks: Array(5).fill('todo'),
  },
  {
    name: 'the gate cannot be installed',
    events: STAGES.slice(0, 2),
    error: 'No space left on device',
    marks: ['ok', 'todo', 'todo', 'todo', 'todo'],
  },
  {
    name: 'the platform cannot be reached while creating the address',
    events: STAGES.slice(0, 3),
    error: "Can't reach Tillgrove. Check your internet connection.",
    marks: ['ok', 'ok', 'todo', 'todo', 'todo'],
  },
  {
    name: 'the address cannot be reached from outside',
    events: STAGES,
    error: "Your address was created but can't be reached yet. Check your internet connection and try again.",
    marks: ['ok', 'ok', 'ok', 'ok', 'todo'],
  },
]

test('address: a failure keeps the stages reached and offers to try again', async (t) => {
  for (const row of failureRows) {
    await t.test(row.name, async () => {
      const setup = deferred()
      const backend = new Backend({ state_get: signedIn(BEFORE_ADDRESS), address_get: () => setup.promise })
      const page = await openPage(backend)
      try {
        await waitForCall(backend, 'plugin:event|listen', 3)
        await primary(page).click()
        await page.locator('.pane .actions .primary', { hasText: 'Working…' }).waitFor()
        for (const e of row.events) {
          await emit(page, 'address-progress', e)
        }
        setup.reject(row.error)
        await page.locator('.pane .error').waitFor()
        assert.equal(await page.locator('.pane .error').textContent(), row.error)
        assert.deepEqual(await stageMarks(page), row.marks)
        assert.equal(await primary(page).textContent(), 'Try again')
        assert.equal(await primary(page).isDisabled(), false)
        assert.equal(await page.locator('.address').count(), 0)
        if (row.events.length === STAGES.length) {
          await shots(page, 'address-not-reachable')
        }
      } finally {
        await page.closeAll()
      }
    })
  }
})

test('address: revisited when done, every stage ok and the address shown', async () => {
  const backend = new Backend({
    state_get: signedIn(BEFORE_PHONE, { hostname: 'ana-laptop.example.net' }),
    phone_code: () => new Promise(() => {}),
  })
  const page = await openPage(backend)
  try {
    await page.locator('.steps button', { hasText: 'Your address' }).click()
    assert.equal(await page.locator('.address').textContent(), 'ana-laptop.example.net')
    assert.deepEqual(await stageMarks(page), Array(5).fill('ok'))
    assert.equal(
      await text(page.locator('.pane .note')),
      'This computer is reachable from anywhere, and Tillgrove starts with it. Only phones you allow can use it.',
    )
    assert.equal(await primary(page).textContent(), 'Check again')
    await shots(page, 'address-done')
    await page.locator('.steps button', { hasText: 'Stay reachable' }).click()
    assert.equal(await listenerCount(page, 'address-progress'), 0, 'the subscription ends with the screen')
  } finally {
    await page.closeAll()
  }
})

const T0 = Date.UTC(2026, 11, 14, 12, 0, 0)
const NOW = T0 / 1000

test('stay reachable: polls, finishes once everything runs, the switch shows what is set', async (t) => {
  await t.test('something red: the rows, the note, a poll error that stays, a switch that fails', async () => {
    const status = { engine: true, connector: false, gate: true, login_item: false, keep_awake: false }
    const backend = new Backend({
      state_get: signedIn(BEFORE_AWAKE),
      awake_status: status,
      awake_set: () => {
        throw 'The gate answered with an error (500).'
      },
    })
    const page = await openPage(backend, { clock: T0 })
    try {
      await page.locator('.switch').waitFor()
      assert.deepEqual(
        await page.$$eval('.pane .checks li', (items) =>
          items.map((li) => [
            li.className,
            li.querySelector('.icon').dataset.icon,
            li.querySelector('div').textContent,
          ]),
        ),
        [
          ['ok', '✓', 'Engine running'],
          ['ok', '✓', 'Helper running'],
          ['bad', '✕', 'Connector running'],
          ['bad', '✕', 'Starts when you log in'],
        ],
      )
      assert.equal(await text(page.locator('.switch')), "Keep this computer awake while it's plugged in")
      assert.equal(
        await text(page.locator('.pane .note').last()),
        'If something stays red, open Run all checks from the tray icon to fix it.',
      )
      await shots(page, 'awake-red')

      backend.answers.awake_status = () => {
        throw "Tillgrove's gate isn't running. Use Run all checks to fix it."
      }
      await page.clock.fastForward(3000)
      await page.locator('.pane .error').waitFor()
      backend.answers.awake_status = status
      await page.clock.fastForward(3000)
      await waitForCall(backend, 'awake_status', 3)
      await page.waitForTimeout(50)
      assert.equal(await page.locator('.pane .error').count(), 1, 'later polls keep the error')

      await page.locator('.switch input').click()
      await page.waitForFunction(() => document.querySelector('.pane .error')?.textContent.includes('(500)'))
      assert.deepEqual(backend.called('awake_set')[0].args, { on: true })
      assert.equal(await page.locator('.switch input').isChecked(), false, 'the box shows what is really set')
      assert.equal(backend.called('state_get').length, 1, 'no done while something is red')
    } finally {
      await page.closeAll()
    }
  })

  await t.test('all running: done once when the step is new, never when it is done', async () => {
    const running = { engine: true, connector: true, gate: true, login_item: true, keep_awake: true }
    const backend = new Backend({
      state_get: signedIn(BEFORE_AWAKE),
      // The back end records the step when it sees everything running.
      awake_status: () => {
        backend.answers.state_get = signedIn(BEFORE_PHONE)
        return running
      },
      awake_set: null,
      phone_code: () => new Promise(() => {}),
    })
    const page = await openPage(backend, { clock: T0 })
    try {
      await page.locator('.pane h1', { hasText: 'Connect your phone' }).waitFor()
      assert.equal(backend.called('state_get').length, 2, 'done once')

      await page.locator('.steps button', { hasText: 'Stay reachable' }).click()
      await page.locator('.switch').waitFor()
      assert.equal(await page.locator('.switch input').isChecked(), true)
      await shots(page, 'awake-running')
      const before = backend.called('state_get').length
      await page.clock.fastForward(3000)
      await page.clock.fastForward(3000)
      await waitForCall(backend, 'awake_status', 4)
      assert.equal(backend.called('state_get').length, before, 'a done step does not finish again')
      await page.locator('.switch input').click()
      await waitForCall(backend, 'awake_set')
      assert.deepEqual(backend.called('awake_set')[0].args, { on: false })
      await page.waitForTimeout(50)
      assert.equal(await page.locator('.switch input').isChecked(), false)
    } finally {
      await page.closeAll()
    }
  })
})

const watchRows = [
  { name: 'stay reachable stops asking for the services', step: 'Stay reachable', cmd: 'awake_status' },
  { name: 'the phone screen stops asking the gate', step: 'Connect your phone', cmd: 'gate_status' },
]

test('a screen that watches stops when another step takes the pane', async (t) => {
  for (const row of watchRows) {
    await t.test(row.name, async () => {
      const backend = new Backend({
        state_get: signedIn(ALL_STEPS.filter((s) => s !== 'screen')),
        awake_status: { engine: true, connector: true, gate: true, login_item: true, keep_awake: false },
        phone_code: { link: 'https://example.net/p#x', code: 'ABCD-EFGH', expires_at: NOW + 600, qr_svg: QR },
      })
      const page = await openPage(backend, { clock: T0 })
      try {
        await page.locator('.steps button', { hasText: row.step }).click()
        const asked = backend.called(row.cmd).length
        await page.clock.fastForward(3000)
        await waitForCall(backend, row.cmd, asked + 1)
        await page.locator('.steps button', { hasText: 'Sign in' }).click()
        await page.getByRole('button', { name: 'Use another email' }).waitFor()
        const left = backend.called(row.cmd).length
        await page.clock.fastForward(10_000)
        await page.waitForTimeout(50)
        assert.equal(backend.called(row.cmd).length, left)
      } finally {
        await page.closeAll()
      }
    })
  }
})

const minuteRows = [
  {
    name: '61 s left counts two minutes',
    left: 61,
    note: 'Code ABCD-EFGH · works once, for 2 more minutes',
    faded: false,
    primary: false,
  },
  {
    name: '60 s left counts one minute',
    left: 60,
    note: 'Code ABCD-EFGH · works once, for 1 more minute',
    faded: false,
    primary: false,
  },
  {
    name: '1 s left still counts a minute',
    left: 1,
    note: 'Code ABCD-EFGH · works once, for 1 more minute',
    faded: false,
    primary: false,
  },
  { name: 'at the expiry', left: 0, note: 'This code has expired.', faded: true, primary: true },
  { name: 'past the expiry', left: -5, note: 'This code has expired.', faded: true, primary: true },
]

test('phone: minutes left at their boundaries', async (t) => {
  for (const row of minuteRows) {
    await t.test(row.name, async () => {
      const backend = new Backend({
        state_get: signedIn(BEFORE_PHONE),
        phone_code: { link: 'https://example.net/p#x', code: 'ABCD-EFGH', expires_at: NOW + row.left, qr_svg: QR },
      })
      const page = await openPage(backend, { clock: T0 })
      try {
        await page.locator('.qr svg').waitFor()
        const notes = await page.$$eval('.pane .note', (items) =>
          items.map((n) => n.textContent.replace(/\s+/g, ' ').trim()),
        )
        assert.equal(notes[0], row.note)
        assert.equal(notes.includes('Waiting for your phone…'), !row.faded)
        assert.equal(await page.locator('.qr.faded').count(), row.faded ? 1 : 0)
        assert.equal(
          await page.getByRole('button', { name: 'Show a new code' }).evaluate((b) => b.classList.contains('primary')),
          row.primary,
        )
        if (row.left === 61) {
          await shots(page, 'phone-waiting')
        }
        if (row.left === 0) {
          await shots(page, 'phone-expired')
        }
      } finally {
        await page.closeAll()
      }
    })
  }
})

test('phone: the time moves on at each poll, and the first phone seen finishes the step once', async () => {
  let phones = [{ id: 'p1', name: 'Ana’s iPhone', added_at: NOW - 10, last_seen: null }]
  const backend = new Backend({
    state_get: signedIn(BEFORE_PHONE),
    phone_code: { link: 'https://example.net/p#x', code: 'ABCD-EFGH', expires_at: NOW + 120, qr_svg: QR },
    gate_status: () => ({ phones, pending: [] }),
    phone_done: null,
  })
  const page = await openPage(backend, { clock: T0 })
  try {
    // The polls are counted below: the pairing prompt's ask of the gate at the opening is not one.
    await waitForOpening(backend, { screenAsks: ['phone_code'] })
    await page.getByText('Waiting for your phone…').waitFor()
    assert.equal(
      (
        await page.$$eval('.pane .how li', (items) => items.map((li) => li.textContent.replace(/\s+/g, ' ').trim()))
      ).join('|'),
      [
        'Install Tillgrove on your iPhone.',
        `Sign in with ${EMAIL}.`,
        'Tap Add computer and scan this code.',
        'Click Allow here when this computer asks.',
      ].join('|'),
    )
    await page.clock.fastForward(2000)
    await page.clock.fastForward(2000)
    await waitForCall(backend, 'gate_status', 4)
    assert.equal(backend.called('phone_done').length, 0, 'a phone never seen is not connected')

    await page.clock.fastForward(58_000)
    await page.getByText('for 1 more minute', { exact: false }).waitFor()

    phones = [{ ...phones[0], last_seen: NOW + 60 }]
    backend.answers.state_get = signedIn(ALL_STEPS.filter((s) => s !== 'screen'))
    await page.clock.fastForward(2000)
    await waitForCall(backend, 'signed_out', 2)
    await page.getByText('Connected:').waitFor()
    assert.equal(
      await text(page.locator('.pane .note').first()),
      'Connected: Ana’s iPhone. Scan the code again to add another phone.',
    )
    await shots(page, 'phone-connected')
    const polls = backend.called('gate_status').length
    await page.clock.fastForward(2000)
    await page.clock.fastForward(2000)
    await waitForCall(backend, 'gate_status', polls + 2)
    assert.equal(backend.called('phone_done').length, 1)
  } finally {
    await page.closeAll()
  }
})

test('phone: a new code between polls counts its minutes from when it came', async () => {
  const backend = new Backend({
    state_get: signedIn(BEFORE_PHONE),
    phone_code: { link: 'https://example.net/p#x', code: 'ABCD-EFGH', expires_at: NOW + 600, qr_svg: QR },
  })
  const page = await openPage(backend, { clock: T0 })
  try {
    await page.locator('.qr svg').waitFor()
    await page.clock.fastForward(1000)
    backend.answers.phone_code = {
      link: 'https://example.net/p#y',
      code: 'JKLM-NPQR',
      expires_at: NOW + 601,
      qr_svg: QR,
    }
    await page.getByRole('button', { name: 'Show a new code' }).click()
    await page.locator('.pane .code', { hasText: 'JKLM-NPQR' }).waitFor()
    assert.equal(await text(page.locator('.pane .note').first()), 'Code JKLM-NPQR · works once, for 10 more minutes')
  } finally {
    await page.closeAll()
  }
})

const answerRows = [
  { name: 'allowed: the phone joins and the next one gets a new code', button: 'Allow', allow: true, joins: true },
  { name: 'refused: the spent code gives way to a new one', button: "Don't Allow", allow: false, joins: false },
  {
    name: 'an answer the gate no longer waits for: a new code all the same',
    button: 'Allow',
    allow: true,
    joins: false,
    fail: 'The gate answered with an error (404 Not Found).',
  },
]

test('phone: a phone that asked used the code, so a new one shows whatever the answer', async (t) => {
  for (const row of answerRows) {
    await t.test(row.name, async () => {
      const ipad = { id: 'p1', name: 'Ana’s iPad', added_at: NOW - 600, last_seen: NOW - 60 }
      let phones = [ipad]
      const backend = new Backend({
        state_get: signedIn(ALL_STEPS.filter((s) => s !== 'screen')),
        phone_code: { link: 'https://example.net/p#x', code: 'ABCD-EFGH', expires_at: NOW + 600, qr_svg: QR },
        gate_status: () => ({ phones, pending: [] }),
        pairing_decide: () => {
          if (row.fail) {
            throw row.fail
          }
          if (row.joins) {
            phones = [ipad, { id: 'p2', name: 'Ana’s iPhone', added_at: NOW, last_seen: NOW }]
          }
          return null
        },
      })
      const page = await openPage(backend, { clock: T0 })
      try {
        await page.getByText('Connected:').waitFor()
        await page.clock.fastForward(2000)
        await waitForCall(backend, 'gate_status', 3)
        assert.equal(backend.called('phone_code').length, 1, 'polls alone leave the code as it is')

        await emit(page, 'pairing-request', { id: 'r1', name: 'Ana’s iPhone', requested_at: NOW })
        backend.answers.phone_code = {
          link: 'https://example.net/p#y',
          code: 'JKLM-NPQR',
          expires_at: NOW + 600,
          qr_svg: QR,
        }
        await page.getByRole('button', { name: row.button, exact: true }).click()
        await page.locator('.pane .code', { hasText: 'JKLM-NPQR' }).waitFor()
        assert.deepEqual(backend.called('pairing_decide')[0].args, { id: 'r1', allow: row.allow })
        assert.equal(await page.locator('.modal').count(), 0)

        await page.clock.fastForward(2000)
        await page.clock.fastForward(2000)
        await waitForCall(backend, 'gate_status', 5)
        assert.equal(backend.called('phone_code').length, 2, 'one new code per answer')
        assert.equal(
          await text(page.locator('.pane .note').first()),
          row.joins
            ? 'Connected: Ana’s iPad, Ana’s iPhone. Scan the code again to add another phone.'
            : 'Connected: Ana’s iPad. Scan the code again to add another phone.',
        )
        assert.equal(await page.locator('.pane .error').count(), 0)
        if (!row.joins && !row.fail) {
          await shots(page, 'phone-after-refusal')
        }
      } finally {
        await page.closeAll()
      }
    })
  }
})

test('phone: a screen opened while the gate cannot give a code asks again until one comes', async () => {
  const gateDown = "Tillgrove's gate isn't running. Use Run all checks to fix it."
  const backend = new Backend({
    state_get: signedIn(BEFORE_PHONE),
    phone_code: () => {
      throw gateDown
    },
    gate_status: () => {
      throw gateDown
    },
  })
  const page = await openPage(backend, { clock: T0 })
  try {
    await waitForOpening(backend, { screenAsks: ['phone_code'] })
    await page.locator('.pane .error').waitFor()
    assert.equal(await page.locator('.pane .error').textContent(), gateDown)
    assert.equal(await page.locator('.qr').count(), 0)
    await page.clock.fastForward(2000)
    await waitForCall(backend, 'phone_code', 2)
    await page.waitForTimeout(50)
    assert.equal(await page.locator('.pane .error').textContent(), gateDown, 'the error stays while none comes')
    await shots(page, 'phone-no-code')

    // A slow gate: while one request for a code is out the polls ask for no other, since each new code
    // replaces the one before at the gate and the screen would show whichever answer came last.
    const slow = deferred()
    backend.answers.phone_code = () => slow.promise
    backend.answers.gate_status = { phones: [], pending: [] }
    await page.clock.fastForward(2000)
    await waitForCall(backend, 'phone_code', 3)
    const waiting = backend.called('gate_status').length
    await page.clock.fastForward(2000)
    await page.clock.fastForward(2000)
    await waitForCall(backend, 'gate_status', waiting + 2)
    assert.equal(backend.called('phone_code').length, 3, 'one request for a code at a time')
    slow.resolve({ link: 'https://example.net/p#x', code: 'ABCD-EFGH', expires_at: NOW + 600, qr_svg: QR })
    await page.locator('.qr svg').waitFor()
    assert.equal(await page.locator('.pane .error').count(), 0)
    assert.equal(await text(page.locator('.pane .note').first()), 'Code ABCD-EFGH · works once, for 10 more minutes')
    const asked = backend.called('phone_code').length
    const polls = backend.called('gate_status').length
    await page.clock.fastForward(2000)
    await page.clock.fastForward(2000)
    await waitForCall(backend, 'gate_status', polls + 2)
    assert.equal(backend.called('phone_code').length, asked, 'a screen with a code asks for none')
  } finally {
    await page.closeAll()
  }
})

test('phone: a failed new code keeps the old one', async () => {
  const backend = new Backend({
    state_get: signedIn(BEFORE_PHONE),
    phone_code: { link: 'https://example.net/p#x', code: 'ABCD-EFGH', expires_at: NOW + 300, qr_svg: QR },
  })
  const page = await openPage(backend, { clock: T0 })
  try {
    await page.locator('.qr svg').waitFor()
    backend.answers.phone_code = () => {
      throw "Tillgrove's gate isn't running. Use Run all checks to fix it."
    }
    await page.getByRole('button', { name: 'Show a new code' }).click()
    await page.locator('.pane .error').waitFor()
    assert.equal(await page.locator('.qr svg').count(), 1)
    assert.equal(await page.locator('.pane .code').textContent(), 'ABCD-EFGH')
    await shots(page, 'phone-new-code-failed')
  } finally {
    await page.closeAll()
  }
})

test('phone: "Show a new code" clears the last error at once and is never dropped', async () => {
  const gateDown = "Tillgrove's gate isn't running. Use Run all checks to fix it."
  const backend = new Backend({
    state_get: signedIn(BEFORE_PHONE),
    phone_code: { link: 'https://example.net/p#x', code: 'ABCD-EFGH', expires_at: NOW + 300, qr_svg: QR },
  })
  const page = await openPage(backend, { clock: T0 })
  try {
    await page.locator('.qr svg').waitFor()
    backend.answers.phone_code = () => {
      throw gateDown
    }
    const button = page.getByRole('button', { name: 'Show a new code' })
    await button.click()
    await page.locator('.pane .error').waitFor()

    const first = deferred()
    const second = deferred()
    const answers = [first.promise, second.promise]
    backend.answers.phone_code = () => answers.shift()
    await button.click()
    await waitForCall(backend, 'phone_code', 3)
    assert.equal(await page.locator('.pane .error').count(), 0, 'the old error goes while the new code is asked for')
    await button.click()
    await waitForCall(backend, 'phone_code', 4)
    first.resolve({ link: 'https://example.net/p#y', code: 'JKLM-NPQR', expires_at: NOW + 600, qr_svg: QR })
    second.resolve({ link: 'https://example.net/p#z', code: 'STUV-WXYZ', expires_at: NOW + 600, qr_svg: QR })
    await page.locator('.pane .code', { hasText: 'STUV-WXYZ' }).waitFor()
  } finally {
    await page.closeAll()
  }
})
