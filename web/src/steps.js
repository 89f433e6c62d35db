import { computed, inject } from 'vue'

export const STEPS = [
  { id: 'sign-in', title: 'Sign in', why: 'Your account links this computer to your phone.' },
  { id: 'check', title: 'Check this PC', why: 'A quick look that this PC can run everything.' },
  { id: 'install', title: 'Install', why: 'Tillgrove brings its own copy of everything it needs.' },
  { id: 'agent', title: 'Agent sign-in', why: 'The coding agent does the work you ask for from your phone.' },
  { id: 'projects', title: 'Projects folder', why: 'Your phone will see the projects in this folder.' },
  { id: 'address', title: 'Your address', why: 'Your phone reaches this computer at this address from anywhere.' },
  { id: 'screen', title: 'Remote screen', why: 'See and control this screen from your phone.', later: true },
  { id: 'awake', title: 'Stay reachable', why: 'Keep this computer awake and ready while it is plugged in.' },
  { id: 'phone', title: 'Connect your phone', why: 'Scan a code with your iPhone and you are in.' },
]

// The word for this kind of computer in the interface's sentences.
export function computerWord(platform) {
  return platform === 'windows' ? 'PC' : 'computer'
}

export function usePc() {
  return inject(
    'pc',
    computed(() => 'PC'),
  )
}

// The step table with the platform's word in its titles and sentences.
export function stepsFor(platform) {
  const word = computerWord(platform)
  return STEPS.map((s) => ({ ...s, title: s.title.replace(/\bPC\b/g, word), why: s.why.replace(/\bPC\b/g, word) }))
}

// A step counts as done for moving on when it is done or skipped; past every step, the phone.
export function currentStep(stepsDone, signedOut) {
  if (signedOut) {
    return 'sign-in'
  }
  const next = STEPS.find((s) => !s.later && !stepsDone.includes(s.id) && !stepsDone.includes(`${s.id}-skipped`))
  return next ? next.id : 'phone'
}

// The rail's mark of a step; only the exact step name counts as done here.
export function stepStatus(step, stepsDone, current) {
  if (step.later) {
    return 'later'
  }
  if (step.id === current) {
    return 'now'
  }
  if (stepsDone.includes(step.id)) {
    return 'done'
  }
  return 'todo'
}
