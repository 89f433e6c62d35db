import './standin.js'

// Answers for `npm run dev`: a computer starting its setup. Steps finish as their commands succeed,
// so every screen can be walked through; any code of six digits signs in.
const state = {
  email: null,
  steps_done: [],
  projects_dir: null,
  computer_id: null,
  hostname: null,
}
const wait = (ms) => new Promise((resolve) => setTimeout(resolve, ms))
const addStep = (step) => state.steps_done.includes(step) || state.steps_done.push(step)

export function installDevBridge() {
  let bridge = null
  const handlers = {
    system_os: () => 'linux',
    state_get: () => state,
    signed_out: () => false,
    sign_in_send_code: async ({ email }) => {
      await wait(600)
      state.email = email
      return null
    },
    sign_in_verify: async ({ code }) => {
      await wait(600)
      if (!/^\d{6}$/.test(code)) {
        throw 'That code is not right. Check the e-mail and try again.'
      }
      state.computer_id = 'dev-computer'
      addStep('sign-in')
      return 'dev'
    },
    checks_run: async () => {
      await wait(800)
      addStep('check')
      return [
        { id: 'os', label: 'Linux 6.1', ok: true, detail: 'x64' },
        { id: 'disk', label: 'Free disk space', ok: true, detail: '54 GB free' },
        { id: 'internet', label: 'Internet', ok: true, detail: 'Reached the service' },
        { id: 'git', label: 'Git', ok: true, detail: 'git version 2.39.5' },
      ]
    },
    parts_install: async () => {
      for (const part of ['node', 'connector', 'engine']) {
        bridge.emit('install-progress', { part, message: `Downloading ${part}` })
        await wait(700)
        bridge.emit('install-progress', { part, message: `${part} ready` })
      }
      addStep('install')
      return null
    },
    agent_status: () => ({ installed: true, path: '/home/dev/.local/bin/claude', has_key: false }),
    agent_install: () => wait(800).then(() => null),
    agent_save_key: () => null,
    agent_test: async () => {
      await wait(900)
      addStep('agent')
      return null
    },
    projects_candidates: () => [
      { path: '/home/dev/src', repos: 4, protected: false },
      { path: '/home/dev/projects', repos: 1, protected: false },
    ],
    projects_choose: ({ path }) => {
      state.projects_dir = path
      addStep('projects')
      return { path, repos: 1, protected: false }
    },
    address_get: async () => {
      for (const stage of [
        'Starting the engine',
        'Starting the gate',
        'Creating your address',
        'Starting the connector',
        'Testing from outside your network',
      ]) {
        bridge.emit('address-progress', stage)
        await wait(500)
      }
      state.hostname = 'dev-computer.example.net'
      addStep('address')
      return state.hostname
    },
    awake_status: () => {
      addStep('awake')
      return { engine: true, connector: true, gate: true, login_item: true, keep_awake: false }
    },
    awake_set: () => null,
    phone_code: () => ({
      link: 'https://example.net/pair#dev',
      code: 'ABCD-EFGH',
      expires_at: Math.floor(Date.now() / 1000) + 600,
      qr_svg: '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 4 4"><path d="M0 0h2v2H0zM2 2h2v2H2z"/></svg>',
    }),
    gate_status: () => ({ phones: [], pending: [] }),
    pairing_decide: () => null,
    phone_done: () => null,
    checks_all: () => [{ id: 'gate', label: 'Helper', ok: true, detail: 'Running', fix: null, optional: false }],
    checks_fix: () => ({ open_step: null }),
    start_over: () => {
      Object.assign(state, { email: null, steps_done: [], projects_dir: null, computer_id: null, hostname: null })
      return null
    },
    uninstall: () => [],
    open_help: () => null,
    'plugin:event|listen': () => null,
    'plugin:event|unlisten': () => null,
    'plugin:dialog|open': () => '/home/dev/work',
    'plugin:dialog|message': ({ message, buttons }) =>
      window.confirm(message) ? (buttons.OkCancelCustom?.[0] ?? 'Yes') : (buttons.OkCancelCustom?.[1] ?? 'No'),
  }
  bridge = window.__installStandIn(async (cmd, args) => {
    const handler = handlers[cmd]
    if (!handler) {
      return { ok: false, error: `Command ${cmd} not found` }
    }
    try {
      return { ok: true, value: await handler(args) }
    } catch (e) {
      return { ok: false, error: String(e) }
    }
  })
}
