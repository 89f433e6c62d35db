// The page's only road to the program: the bridge global that the window shell injects before the
// page starts. Every call goes through invoke; the program answers JSON or fails with one text.

function bridge() {
  return window.__TILLGROVE__
}

export function invoke(cmd, args = {}, options) {
  return bridge().invoke(cmd, args, options)
}

export function transformCallback(handler, once = false) {
  return bridge().transformCallback(handler, once)
}

// Subscribes handler to a window event; resolves to a function that ends the subscription.
// The handler receives the event object, whose payload field holds what was sent.
export async function listenTo(event, handler) {
  const eventId = await invoke('plugin:event|listen', {
    event,
    target: { kind: 'Any' },
    handler: transformCallback(handler),
  })
  return async () => {
    bridge().unregisterListener(event, eventId)
    try {
      await invoke('plugin:event|unlisten', { event, eventId })
    } catch {
      // The page no longer runs the handler; a subscription the shell keeps only costs it a call.
    }
  }
}

// Answers the chosen path, or null when the user cancels.
export function openDialog(options) {
  return invoke('plugin:dialog|open', { options })
}

function encodeButtons(buttons) {
  if (typeof buttons === 'string') {
    return buttons
  }
  if ('yes' in buttons) {
    return { YesNoCancelCustom: [buttons.yes, buttons.no, buttons.cancel] }
  }
  if ('cancel' in buttons) {
    return { OkCancelCustom: [buttons.ok, buttons.cancel] }
  }
  return { OkCustom: buttons.ok }
}

// Answers the label of the button the user chose.
export function message(text, { title, kind, buttons }) {
  return invoke('plugin:dialog|message', { message: text, title, kind, buttons: encodeButtons(buttons) })
}

// True exactly when the user chose the accepting button.
export async function askToConfirm(text, { title, kind, okLabel, cancelLabel } = {}) {
  const custom = okLabel !== undefined || cancelLabel !== undefined
  const ok = custom ? okLabel || 'Yes' : 'Yes'
  const buttons = custom ? { ok, cancel: cancelLabel || 'No' } : 'YesNo'
  const answer = await message(text, { title, kind, buttons })
  return answer === ok
}
