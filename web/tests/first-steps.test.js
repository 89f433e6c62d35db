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
const SIGN_IN_DONE = ['sign-in']
const BEFORE_AGENT = ['sign-in', 'check', 'install']
const BEFORE_PROJECTS = ['sign-in', 'check', 'install', 'agent']

const primary = (page) => page.locator('.pane .actions .btn.primary')
const rows = (page) =>
  page.$$eval('.pane .checks li', (items) =>
    items.map((li) => ({
      class: li.className,
      icon: li.querySelector('.icon').dataset.icon,
      text: li.querySelector('div').textContent.replace(/\s+/g, ' ').trim(),
    })),
  )

test('sign-in: e-mail, code, signed in', async (t) => {
  await t.test('the e-mail form refuses a text that is not an address and sends a code for one', async () => {
    const sent = deferred()
    const verified = deferred()
    const backend = new Backend({ sign_in_send_code: () => sent.promise, sign_in_verify: () => verified.promise })
    const page = await openPage(backend)
    try {
      const input = page.getByLabel('Your email')
      await input.waitFor()
      assert.equal(await input.evaluate((el) => el === document.activeElement), true, 'focused at once')
      assert.equal(await page.locator('.field > span').textContent(), 'Your email ')
      assert.equal(await primary(page).isDisabled(), true, 'empty e-mail')
      // The first Tab lands on the button, which is drawn faded but on screen.
      await input.press('Tab')
      assert.equal(await page.evaluate(() => document.activeElement.textContent.trim()), 'Email me a code')
      await input.focus()
      assert.equal(await page.locator('.note').textContent(), "We'll email you a 6-digit code. No password needed.")
      await shots(page, 'sign-in-email')

      await input.fill('ana')
      await input.press('Enter')
      await page.waitForTimeout(100)
      assert.equal(backend.called('sign_in_send_code').length, 0, 'the page refuses the address itself')

      await input.fill(EMAIL)
      await input.press('Enter')
      await waitForCall(backend, 'sign_in_send_code')
      assert.deepEqual(backend.called('sign_in_send_code')[0].args, { email: EMAIL })
      await page.locator('.pane .actions .primary', { hasText: 'Sending…' }).waitFor()
      assert.equal(await primary(page).isDisabled(), true)
      sent.resolve(null)

      const code = page.locator('input.code')
      await code.waitFor()
      assert.equal(await page.locator('.field > span').textContent(), `The code we sent to ${EMAIL}`)
      assert.equal(await code.evaluate((el) => el === document.activeElement), true, 'focused at once')
      assert.equal(await code.getAttribute('inputmode'), 'numeric')
      assert.equal(await code.getAttribute('placeholder'), '000000')

      await code.fill('12345')
      assert.equal(await primary(page).isDisabled(), true, 'five characters')
      await code.press('Enter')
      await page.waitForTimeout(100)
      assert.equal(backend.called('sign_in_verify').length, 0, 'Enter with five characters submits nothing')
      await shots(page, 'sign-in-code')

      await code.fill('1234567')
      assert.equal(await code.inputValue(), '123456', 'at most six characters')
      await waitForOpening(backend, { pairing: false })
      backend.calls.length = 0
      await code.press('Enter')
      await page.locator('.pane .actions .primary', { hasText: 'Signing in…' }).waitFor()
      assert.equal(await primary(page).isDisabled(), true)
      assert.equal(await page.getByRole('button', { name: 'Send a new code' }).isDisabled(), true)
      verified.resolve('ana')
      await waitForCall(backend, 'signed_out')
      assert.deepEqual(backend.called('sign_in_verify')[0].args, { email: EMAIL, code: '123456' })
      assert.deepEqual(backend.names().slice(0, 3), ['sign_in_verify', 'state_get', 'signed_out'])
    } finally {
      await page.closeAll()
    }
  })

  await t.test('a new code empties the field and keeps the code form; a wrong code shows its sentence', async () => {
    const backend = new Backend({
      state_get: { ...FRESH, email: EMAIL },
      sign_in_send_code: null,
      sign_in_verify: () => {
        throw 'That code is not right. Check the e-mail and try again.'
      },
    })
    const page = await openPage(backend)
    try {
      assert.equal(await page.getByLabel('Your email').inputValue(), EMAIL)
      await primary(page).click()
      const code = page.locator('input.code')
      await code.fill('123')
      await page.getByRole('button', { name: 'Send a new code' }).click()
      await waitForCall(backend, 'sign_in_send_code', 2)
      await page.waitForFunction(() => document.querySelector('input.code').value === '')
      assert.equal(await page.getByRole('button', { name: 'Send a new code' }).getAttribute('type'), 'button')
      assert.equal(await page.locator('.pane [role=status]').textContent(), `We sent a new code to ${EMAIL}.`)
      assert.equal(await code.evaluate((el) => el === document.activeElement), true, 'the focus stays in the code')
      await shots(page, 'sign-in-new-code-sent')

      await code.fill('654321')
      await primary(page).click()
      await page.locator('.pane .error').waitFor()
      assert.equal(
        await page.locator('.pane .error').textContent(),
        'That code is not right. Check the e-mail and try again.',
      )
      assert.equal(await primary(page).textContent(), 'Sign in')
      assert.equal(await page.locator('.pane [role=status]').count(), 0, 'the next try says nothing of the new code')
      await shots(page, 'sign-in-wrong-code')
    } finally {
      await page.closeAll()
    }
  })

  await t.test('a mistyped address: the code form leads back to the e-mail form with it', async () => {
    const backend = new Backend({ sign_in_send_code: null, sign_in_verify: 'ana' })
    const page = await openPage(backend)
    try {
      const input = page.getByLabel('Your email')
      await input.fill('ana@exmaple.com')
      await input.press('Enter')
      const code = page.locator('input.code')
      await code.waitFor()
      await code.fill('123')
      await shots(page, 'sign-in-code-with-way-back')
      await page.getByRole('button', { name: 'Use a different email' }).click()

      await input.waitFor()
      assert.equal(await input.inputValue(), 'ana@exmaple.com', 'the address as typed')
      assert.equal(await input.evaluate((el) => el === document.activeElement), true, 'focused at once')
      assert.equal(await primary(page).textContent(), 'Email me a code')
      await input.fill(EMAIL)
      await input.press('Enter')
      await code.waitFor()
      assert.equal(await code.inputValue(), '', 'the code typed before is gone')
      assert.equal(await page.locator('.field > span').textContent(), `The code we sent to ${EMAIL}`)
      await code.fill('123456')
      await code.press('Enter')
      await waitForCall(backend, 'sign_in_verify')
      assert.deepEqual(
        backend.called('sign_in_send_code').map((c) => c.args.email),
        ['ana@exmaple.com', EMAIL],
      )
      assert.deepEqual(backend.called('sign_in_verify')[0].args, { email: EMAIL, code: '123456' })
    } finally {
      await page.closeAll()
    }
  })

  await t.test('the way back waits while a code is asked for', async () => {
    const resent = deferred()
    const backend = new Backend({ sign_in_send_code: null })
    const page = await openPage(backend)
    try {
      await page.getByLabel('Your email').fill(EMAIL)
      await page.getByLabel('Your email').press('Enter')
      await page.locator('input.code').waitFor()
      backend.answers.sign_in_send_code = () => resent.promise
      await page.getByRole('button', { name: 'Send a new code' }).click()
      await waitForCall(backend, 'sign_in_send_code', 2)
      assert.equal(await page.getByRole('button', { name: 'Use a different email' }).isDisabled(), true)
      resent.resolve(null)
      await page.waitForFunction(() => !document.querySelector('.pane .link').disabled)
    } finally {
      await page.closeAll()
    }
  })

  await t.test('signed in: the view with Continue, and another e-mail on request', async () => {
    const backend = new Backend({ state_get: signedIn(SIGN_IN_DONE), checks_run: () => new Promise(() => {}) })
    const page = await openPage(backend)
    try {
      await page.locator('.steps button', { hasText: 'Sign in' }).click()
      await page.getByText(`Signed in as ${EMAIL}`, { exact: true }).first().waitFor()
      assert.equal(await page.locator('.pane .checks li.ok .icon').getAttribute('data-icon'), '✓')
      await shots(page, 'sign-in-signed-in')
      await page.getByRole('button', { name: 'Use another email' }).click()
      assert.equal(await page.getByLabel('Your email').inputValue(), EMAIL)
    } finally {
      await page.closeAll()
    }
  })

  await t.test('signed out: the e-mail form with the stored address', async () => {
    const backend = new Backend({ state_get: signedIn(['sign-in', 'check']), signed_out: true })
    const page = await openPage(backend)
    try {
      assert.equal(await page.getByLabel('Your email').inputValue(), EMAIL)
      const [line, form] = await rightEdges(page, '.pane > .error', '.pane .body')
      assert.equal(line, form, 'the signed-out line ends where the form does')
      await shots(page, 'sign-in-signed-out')
    } finally {
      await page.closeAll()
    }
  })
})

const requirements = [
  { id: 'os', label: 'Linux 6.1', ok: true, detail: 'x64' },
  { id: 'disk', label: 'Free disk space', ok: false, detail: 'Only 1.2 GB free; Tillgrove needs 4 GB.' },
  { id: 'internet', label: 'Internet', ok: true, detail: 'Reached the service' },
  { id: 'git', label: 'Git', ok: true, detail: 'git version 2.39.5' },
]

test('check: busy, one failing, a failed re-check keeps the rows, all ok', async () => {
  let answer = deferred()
  const backend = new Backend({ state_get: signedIn(SIGN_IN_DONE), checks_run: () => answer.promise })
  const page = await openPage(backend)
  try {
    await page.locator('.pane .checks li.wait').waitFor()
    assert.deepEqual(await rows(page), [{ class: 'wait', icon: '◌', text: 'Checking this computer…' }])
    assert.equal(await page.locator('.pane .checks .spin').count(), 1)
    assert.equal(await page.getByRole('button', { name: 'Check again' }).isDisabled(), true)
    await shots(page, 'check-busy')

    answer.resolve(requirements)
    await page.locator('.pane .checks li.bad').waitFor()
    assert.deepEqual(await rows(page), [
      { class: 'ok', icon: '✓', text: 'Linux 6.1 x64' },
      { class: 'bad', icon: '!', text: 'Free disk space Only 1.2 GB free; Tillgrove needs 4 GB.' },
      { class: 'ok', icon: '✓', text: 'Internet Reached the service' },
      { class: 'ok', icon: '✓', text: 'Git git version 2.39.5' },
    ])
    assert.equal(await primary(page).isDisabled(), true)
    await shots(page, 'check-one-failing')

    answer = deferred()
    await page.getByRole('button', { name: 'Check again' }).click()
    answer.reject("Tillgrove's gate isn't running. Use Run all checks to fix it.")
    await page.locator('.pane .error').waitFor()
    assert.equal((await rows(page)).length, 4, 'the rows of the last answer stay')
    await shots(page, 'check-recheck-failed')

    answer = deferred()
    await page.getByRole('button', { name: 'Check again' }).click()
    answer.resolve(requirements.map((r) => ({ ...r, ok: true })))
    await page.waitForFunction(() => !document.querySelector('.pane .actions .primary').disabled)
    assert.equal(await page.locator('.pane .error').count(), 0, 'the next check empties the error line')
    await shots(page, 'check-all-ok')
  } finally {
    await page.closeAll()
  }
})

const installEvents = [
  {
    name: 'a download under way',
    part: 'git',
    message: 'Downloading Git for Windows',
    row: 'Git for Windows',
    class: 'wait',
  },
  { name: 'a part ready', part: 'git', message: 'Git for Windows ready', row: 'Git for Windows', class: 'ok' },
  {
    name: 'a message that only mentions ready',
    part: 'node',
    message: 'Node runtime ready to unpack',
    row: 'Node runtime',
    class: 'wait',
  },
  { name: 'a part without a row changes nothing', part: 'viewer', message: 'Downloading the viewer', row: null },
]

test('install: rows follow the progress events', async (t) => {
  const install = deferred()
  const backend = new Backend({
    system_os: 'windows',
    state_get: signedIn(['sign-in', 'check']),
    parts_install: () => install.promise,
  })
  const page = await openPage(backend)
  try {
    await waitForCall(backend, 'plugin:event|listen', 3)
    assert.deepEqual(await rows(page), [
      { class: 'todo', icon: '○', text: 'Node runtime' },
      { class: 'todo', icon: '○', text: 'Connector' },
      { class: 'todo', icon: '○', text: 'Git for Windows' },
      { class: 'todo', icon: '○', text: 'Engine' },
    ])
    await primary(page).click()
    await page.locator('.pane .actions .primary', { hasText: 'Installing…' }).waitFor()
    for (const row of installEvents) {
      await t.test(row.name, async () => {
        const before = await rows(page)
        await emit(page, 'install-progress', { part: row.part, message: row.message })
        const after = await rows(page)
        if (row.row === null) {
          assert.deepEqual(after, before)
          return
        }
        const changed = after.find((r) => r.text.startsWith(row.row))
        assert.equal(changed.class, row.class)
        assert.equal(changed.text, `${row.row} ${row.message}`)
      })
    }
    await shots(page, 'install-progress')
    install.reject('The download of Node runtime failed: connection reset.')
    await page.locator('.pane .checks li.bad').waitFor()
    assert.equal(await primary(page).textContent(), 'Install')
    const after = await rows(page)
    assert.deepEqual(
      after.map((r) => [r.class, r.icon]),
      [
        ['bad', '✕'],
        ['todo', '○'],
        ['ok', '✓'],
        ['todo', '○'],
      ],
      'the part under way failed; the others keep what their last event said',
    )
    assert.equal(await page.locator('.pane .spin').count(), 0, 'nothing turns')
    await shots(page, 'install-failed')
  } finally {
    await page.closeAll()
  }
})

const INSTALL_FAILURE = 'The download failed: connection reset.'
// The failed part says why instead of what it was doing.
const failedInstallRows = [
  {
    name: 'the second part fails while it downloads',
    events: [
      ['node', 'Downloading Node'],
      ['node', 'Node ready'],
      ['connector', 'Downloading the connector'],
    ],
    marks: ['ok', 'bad', 'todo'],
    texts: ['Node runtime Node ready', `Connector ${INSTALL_FAILURE}`, 'Engine'],
  },
  {
    name: 'a failure before any progress leaves every part to do',
    events: [],
    marks: ['todo', 'todo', 'todo'],
    texts: ['Node runtime', 'Connector', 'Engine'],
  },
  {
    name: 'the last part fails while it installs',
    events: [
      ['node', 'Node ready'],
      ['connector', 'Connector ready'],
      ['engine', 'Installing the engine'],
    ],
    marks: ['ok', 'ok', 'bad'],
    texts: ['Node runtime Node ready', 'Connector Connector ready', `Engine ${INSTALL_FAILURE}`],
  },
]

test('install: a failed install marks the part that failed, and nothing turns', async (t) => {
  for (const row of failedInstallRows) {
    await t.test(row.name, async () => {
      let install = deferred()
      const backend = new Backend({ state_get: signedIn(['sign-in', 'check']), parts_install: () => install.promise })
      const page = await openPage(backend)
      try {
        await waitForCall(backend, 'plugin:event|listen', 3)
        await primary(page).click()
        await waitForCall(backend, 'parts_install')
        for (const [part, message] of row.events) {
          await emit(page, 'install-progress', { part, message })
        }
        install.reject(INSTALL_FAILURE)
        await primary(page)
          .filter({ hasText: /^\s*Install\s*$/ })
          .waitFor()
        // Said once: in the row of the part that failed, else in the error line.
        assert.deepEqual(
          await page.locator('.pane .error').allTextContents(),
          row.marks.includes('bad') ? [] : [INSTALL_FAILURE],
        )
        assert.deepEqual(
          (await rows(page)).map((r) => r.class),
          row.marks,
        )
        assert.deepEqual(
          (await rows(page)).map((r) => r.text),
          row.texts,
        )
        assert.equal(await page.locator('.pane .spin').count(), 0, 'nothing turns')
        if (row.marks.includes('bad') && row.marks.includes('todo')) {
          await shots(page, 'install-failed-linux')
        }

        // Trying again, the failed part is to do until its progress comes.
        install = deferred()
        await primary(page).click()
        await waitForCall(backend, 'parts_install', 2)
        assert.deepEqual(
          (await rows(page)).map((r) => [r.class, r.text]),
          row.marks.map((m, i) => (m === 'bad' ? ['todo', row.texts[i].split(' ')[0]] : [m, row.texts[i]])),
        )
      } finally {
        await page.closeAll()
      }
    })
  }
})

test('install: parts installed before the step show as ready', async (t) => {
  const readyRows = [
    { name: 'every part', installed: ['node', 'connector', 'engine', 'viewer'], marks: ['ok', 'ok', 'ok'] },
    // The engine's row stands for both packages.
    { name: 'the engine without the viewer', installed: ['node', 'engine'], marks: ['ok', 'todo', 'todo'] },
    { name: 'nothing', installed: [], marks: ['todo', 'todo', 'todo'] },
    { name: 'a list that does not come', installed: null, marks: ['todo', 'todo', 'todo'] },
  ]
  for (const row of readyRows) {
    await t.test(row.name, async () => {
      const backend = new Backend({
        state_get: signedIn(['sign-in', 'check']),
        parts_installed: () => {
          if (row.installed === null) {
            throw 'The parts could not be read.'
          }
          return row.installed
        },
      })
      const page = await openPage(backend)
      try {
        await waitForCall(backend, 'parts_installed')
        await page.waitForTimeout(50)
        assert.deepEqual(
          (await rows(page)).map((r) => r.class),
          row.marks,
        )
        assert.deepEqual(
          (await rows(page)).map((r) => r.text),
          ['Node runtime', 'Connector', 'Engine'],
        )
        assert.equal(await page.locator('.pane .error').count(), 0)
        assert.equal(await primary(page).textContent(), 'Install')
        if (row.name === 'the engine without the viewer') {
          await shots(page, 'install-some-ready')
        }
      } finally {
        await page.closeAll()
      }
    })
  }
})

test('install: a row the install has reached keeps what its event said when the list comes late', async () => {
  const list = deferred()
  const backend = new Backend({
    state_get: signedIn(['sign-in', 'check']),
    parts_installed: () => list.promise,
    parts_install: () => new Promise(() => {}),
  })
  const page = await openPage(backend)
  try {
    await waitForCall(backend, 'plugin:event|listen', 3)
    await primary(page).click()
    await emit(page, 'install-progress', { part: 'node', message: 'Downloading Node' })
    list.resolve(['node', 'connector', 'engine', 'viewer'])
    await page.locator('.pane .checks li.ok').nth(1).waitFor()
    assert.deepEqual(
      (await rows(page)).map((r) => r.class),
      ['wait', 'ok', 'ok'],
    )
  } finally {
    await page.closeAll()
  }
})

test(`install: the engine's long failure is said once and the buttons stay in sight`, async () => {
  // npm's error text as the installer passes it on: its code line, then its last lines, long ones.
  const lines = [
    'npm error code EAI_AGAIN',
    ...Array.from(
      { length: 3 },
      (_, i) =>
        `npm error ${i + 1}: request to https://registry.npmjs.org/@cloudcli-ai%2fcloudcli failed, reason: ` +
        'getaddrinfo EAI_AGAIN registry.npmjs.org '.repeat(8).trim(),
    ),
  ]
  const failure = lines.join('\n')
  const install = deferred()
  const backend = new Backend({
    state_get: signedIn(['sign-in', 'check']),
    parts_installed: ['node', 'connector'],
    parts_install: () => install.promise,
  })
  const page = await openPage(backend)
  try {
    await waitForCall(backend, 'plugin:event|listen', 3)
    await primary(page).click()
    await emit(page, 'install-progress', { part: 'node', message: 'Node ready' })
    await emit(page, 'install-progress', { part: 'connector', message: 'Connector ready' })
    await emit(page, 'install-progress', { part: 'engine', message: 'Installing the engine' })
    install.reject(failure)
    await page.locator('.pane .checks li.bad').waitFor()
    assert.equal(
      await page.locator('.pane').evaluate((p) => p.scrollHeight > p.clientHeight),
      true,
      'the failure makes the screen taller than the pane',
    )
    const body = await page.locator('.pane').innerText()
    assert.equal(body.split('npm error 1:').length - 1, 1, 'said once')
    assert.deepEqual(
      await page.locator('.pane .checks li.bad .detail').innerText(),
      failure,
      'each line on a line of its own',
    )
    const button = primary(page)
    const inSight = () =>
      button.evaluate((b) => {
        const box = b.getBoundingClientRect()
        const hit = document.elementFromPoint(box.left + box.width / 2, box.top + box.height / 2)
        return box.bottom <= window.innerHeight && hit === b
      })
    assert.equal(await inSight(), true, 'at the top of the pane')
    await shots(page, 'install-long-failure')
    await page.locator('.pane').evaluate((p) => p.scrollTo(0, p.scrollHeight))
    assert.equal(await inSight(), true, 'at its end')
    await shots(page, 'install-long-failure-end')
  } finally {
    await page.closeAll()
  }
})

test('install: linux has no Git row and the note names the data folder', async () => {
  const backend = new Backend({ state_get: signedIn(['sign-in', 'check']) })
  const page = await openPage(backend)
  try {
    assert.deepEqual(
      (await rows(page)).map((r) => r.text),
      ['Node runtime', 'Connector', 'Engine'],
    )
    assert.equal(
      (await page.locator('.pane .note').textContent()).replace(/\s+/g, ' ').trim(),
      "Everything goes into this computer's data folder. No admin password, no Terminal. It takes a few minutes on the first run.",
    )
    await shots(page, 'install-fresh')
  } finally {
    await page.closeAll()
  }
})

test('install: done before, Continue moves on without installing and Reinstall installs', async () => {
  const backend = new Backend({
    state_get: signedIn(['sign-in', 'check', 'install']),
    parts_install: null,
    agent_status: () => new Promise(() => {}),
  })
  const page = await openPage(backend)
  try {
    await page.locator('.steps button', { hasText: 'Install' }).click()
    assert.deepEqual(
      (await rows(page)).map((r) => r.class),
      ['ok', 'ok', 'ok'],
    )
    await shots(page, 'install-done')
    assert.equal(await listenerCount(page, 'install-progress'), 1)
    await page.getByRole('button', { name: 'Reinstall' }).click()
    await waitForCall(backend, 'parts_install')
    await page.locator('.pane h1', { hasText: 'Agent sign-in' }).waitFor()
    assert.equal(await listenerCount(page, 'install-progress'), 0, 'the subscription ends with the screen')

    await page.locator('.steps button', { hasText: 'Install' }).click()
    backend.calls.length = 0
    await page.getByRole('button', { name: 'Continue' }).click()
    await waitForCall(backend, 'state_get')
    assert.equal(backend.called('parts_install').length, 0)
  } finally {
    await page.closeAll()
  }
})

test('agent: a saved key, a test without a new key, a failed save skips the test', async (t) => {
  const status = { installed: true, path: '/home/ana/.local/bin/claude', has_key: true }
  await t.test('an empty field tests without saving', async () => {
    const testing = deferred()
    const backend = new Backend({
      state_get: signedIn(BEFORE_AGENT),
      agent_status: status,
      agent_test: () => testing.promise,
    })
    const page = await openPage(backend)
    try {
      const key = page.getByLabel('API key')
      await key.waitFor()
      assert.equal(
        await page.locator('.field > span').textContent(),
        'API key (one is saved; paste a new one to replace it)',
      )
      assert.equal(await key.getAttribute('type'), 'password')
      assert.equal(await key.getAttribute('autocomplete'), 'off')
      await shots(page, 'agent-saved-key')
      await primary(page).click()
      await waitForCall(backend, 'agent_test')
      assert.equal(backend.called('agent_save_key').length, 0)
      assert.equal(await page.locator('.pane .checks li').nth(1).getAttribute('class'), 'wait')
      assert.equal(
        (await page.locator('.note.busy').textContent()).replace(/\s+/g, ' ').trim(),
        'Asking the coding agent to answer…',
      )
      assert.equal(await page.locator('.note.busy .icon.spin').getAttribute('data-icon'), '◌')
      await shots(page, 'agent-testing')
      testing.resolve(null)
      await page.getByRole('button', { name: 'Change' }).waitFor()
      assert.equal((await rows(page))[1].text, 'Signed in and answering It answered a test question.')
      await shots(page, 'agent-tested')
      await page.getByRole('button', { name: 'Change' }).click()
      await page.getByRole('button', { name: 'Test the coding agent' }).waitFor()
    } finally {
      await page.closeAll()
    }
  })

  await t.test('a status that does not come leaves the screen empty', async () => {
    const backend = new Backend({
      state_get: signedIn(BEFORE_AGENT),
      agent_status: () => {
        throw 'The coding agent could not be looked for: Permission denied.'
      },
    })
    const page = await openPage(backend)
    try {
      await waitForCall(backend, 'agent_status')
      await page.waitForTimeout(100)
      assert.equal(await page.locator('.pane .body').count(), 0)
      assert.equal(await page.locator('.pane .error').count(), 0)
    } finally {
      await page.closeAll()
    }
  })

  await t.test('a failed save shows its sentence and runs no test', async () => {
    const backend = new Backend({
      state_get: signedIn(BEFORE_AGENT),
      agent_status: { ...status, has_key: false },
      agent_save_key: () => {
        throw 'The key could not be saved in the keyring.'
      },
      agent_test: null,
    })
    const page = await openPage(backend)
    try {
      await page.getByRole('button', { name: 'Use an API key instead' }).click()
      assert.equal(await page.locator('.field > span').textContent(), 'API key ')
      await page.getByLabel('API key').fill('sk-secret-key')
      await primary(page).click()
      await page.locator('.pane .error').waitFor()
      assert.deepEqual(backend.called('agent_save_key')[0].args, { key: 'sk-secret-key' })
      assert.equal(backend.called('agent_test').length, 0)
      assert.equal(await page.locator('.pane .error').textContent(), 'The key could not be saved in the keyring.')
      assert.equal(await page.getByText('sk-secret-key').count(), 0, 'the key is never shown')
    } finally {
      await page.closeAll()
    }
  })

  await t.test('not installed: installing, then the status again', async () => {
    let installed = false
    const backend = new Backend({
      state_get: signedIn(BEFORE_AGENT),
      agent_status: () => (installed ? status : { installed: false, path: null, has_key: false }),
      agent_install: () => {
        installed = true
        return null
      },
    })
    const page = await openPage(backend)
    try {
      await page.getByRole('button', { name: 'Install the coding agent' }).waitFor()
      assert.deepEqual(await rows(page), [
        { class: 'todo', icon: '○', text: 'Coding agent installed Not on this computer yet' },
        { class: 'todo', icon: '○', text: 'Signed in and answering We ask it a one-word question to check.' },
      ])
      await shots(page, 'agent-not-installed')
      await primary(page).click()
      await page.getByRole('button', { name: 'Test the coding agent' }).waitFor()
      assert.equal((await rows(page))[0].text, 'Coding agent installed /home/ana/.local/bin/claude')
      assert.equal(await page.getByLabel('API key').count(), 1, 'the field follows the new status')
    } finally {
      await page.closeAll()
    }
  })
})

test('projects: candidates, a refused folder, the picker', async (t) => {
  await t.test('candidates with their counts; a refusal stays on the screen', async () => {
    let refuse = true
    const backend = new Backend({
      state_get: signedIn(BEFORE_PROJECTS),
      projects_candidates: [
        { path: '/home/ana/src', repos: 4, protected: false },
        { path: '/home/ana/work', repos: 1, protected: false },
        { path: '/home/ana/<b>odd</b>', repos: 0, protected: false },
      ],
      projects_choose: ({ path }) => {
        if (refuse) {
          throw 'That folder does not exist.'
        }
        return { path, repos: 4, protected: false }
      },
    })
    const page = await openPage(backend)
    try {
      await page.locator('.folder').first().waitFor()
      assert.deepEqual(
        await page.$$eval('.folder', (items) =>
          items.map((b) => [b.querySelector('.path').textContent, b.querySelector('.repos').textContent]),
        ),
        [
          ['/home/ana/src', '4 projects with git'],
          ['/home/ana/work', '1 project with git'],
          ['/home/ana/<b>odd</b>', '0 projects with git'],
        ],
      )
      await shots(page, 'projects-candidates')
      await page.locator('.folder').first().click()
      await page.locator('.pane .error').waitFor()
      assert.equal(await page.locator('.pane .error').textContent(), 'That folder does not exist.')
      await shots(page, 'projects-refused')

      refuse = false
      const choosing = page.locator('.folder').first().click()
      await choosing
      await waitForCall(backend, 'state_get', 2)
      assert.deepEqual(backend.called('projects_choose')[1].args, { path: '/home/ana/src' })
    } finally {
      await page.closeAll()
    }
  })

  await t.test('a list that does not come and a picker that fails show only the note', async () => {
    const backend = new Backend({
      state_get: signedIn(BEFORE_PROJECTS),
      projects_candidates: () => {
        throw 'The home folder could not be read: Permission denied.'
      },
      'plugin:dialog|open': () => {
        throw 'No folder picker is available.'
      },
      projects_choose: null,
    })
    const page = await openPage(backend)
    try {
      await page.getByText("We didn't find a usual projects folder. Choose yours below.").waitFor()
      await waitForCall(backend, 'projects_candidates')
      await page.getByRole('button', { name: 'Choose another folder…' }).click()
      await waitForCall(backend, 'plugin:dialog|open')
      await page.waitForTimeout(100)
      assert.equal(await page.locator('.pane .error').count(), 0)
      assert.equal(backend.called('projects_choose').length, 0)
      assert.deepEqual(await page.$$eval('.pane .actions button', (items) => items.map((b) => b.textContent.trim())), [
        'Choose another folder…',
      ])
    } finally {
      await page.closeAll()
    }
  })

  await t.test('no candidates: the note, the picker, and the folder in use', async () => {
    let picked = null
    const backend = new Backend({
      state_get: signedIn(['sign-in', 'check', 'install', 'agent', 'projects'], { projects_dir: '/home/ana/code' }),
      projects_candidates: [],
      'plugin:dialog|open': () => picked,
      projects_choose: ({ path }) => ({ path, repos: 0, protected: false }),
      address_get: () => new Promise(() => {}),
    })
    const page = await openPage(backend)
    try {
      await page.locator('.steps button', { hasText: 'Projects folder' }).click()
      await page.getByText("We didn't find a usual projects folder. Choose yours below.").waitFor()
      assert.equal(
        (await page.locator('.pane .note').first().textContent()).replace(/\s+/g, ' ').trim(),
        'Now using /home/ana/code. Pick again to change it.',
      )
      await shots(page, 'projects-none-found')
      await page.getByRole('button', { name: 'Choose another folder…' }).click()
      await waitForCall(backend, 'plugin:dialog|open')
      assert.deepEqual(backend.called('plugin:dialog|open')[0].args, {
        options: { directory: true, multiple: false, title: 'Choose your projects folder' },
      })
      await page.waitForTimeout(100)
      assert.equal(backend.called('projects_choose').length, 0, 'a cancelled picker chooses nothing')

      picked = '/home/ana/elsewhere'
      await page.getByRole('button', { name: 'Choose another folder…' }).click()
      await waitForCall(backend, 'projects_choose')
      assert.deepEqual(backend.called('projects_choose')[0].args, { path: '/home/ana/elsewhere' })
    } finally {
      await page.closeAll()
    }
  })
})
