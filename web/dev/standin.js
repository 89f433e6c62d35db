// A stand-in for the bridge global that the window shell injects, for the browser tests and for
// development without the program. It keeps the shell's contract: invoke answers JSON or rejects
// with a plain text, callbacks are numbered, and events reach a handler as {event, id, payload}.
// Commands are answered by `answer(cmd, args)`, which resolves to {ok: true, value} or
// {ok: false, error}. `emit` is the stand-in's own way to send an event, as the program would.
;(function () {
  function installStandIn(answer) {
    const callbacks = new Map()
    const listeners = new Map()
    let nextCallback = 1
    let nextEvent = 1
    // Arguments and answers cross the bridge as JSON text, never as shared objects.
    const copy = (value) => (value === undefined ? null : JSON.parse(JSON.stringify(value)))

    const bridge = {
      invoke(cmd, args = {}, options) {
        args = copy(args)
        if (cmd === 'plugin:event|listen') {
          const eventId = nextEvent++
          const list = listeners.get(args.event) ?? []
          list.push({ eventId, handler: args.handler })
          listeners.set(args.event, list)
          return answer(cmd, args, options).then(() => eventId)
        }
        if (cmd === 'plugin:event|unlisten') {
          bridge.unregisterListener(args.event, args.eventId)
          return answer(cmd, args, options).then(() => null)
        }
        return answer(cmd, args, options).then((reply) =>
          reply.ok ? copy(reply.value) : Promise.reject(String(reply.error)),
        )
      },
      transformCallback(handler, once = false) {
        const id = nextCallback++
        callbacks.set(id, { handler, once })
        return id
      },
      unregisterCallback(id) {
        callbacks.delete(id)
      },
      runCallback(id, data) {
        const callback = callbacks.get(id)
        if (!callback) {
          return
        }
        if (callback.once) {
          callbacks.delete(id)
        }
        callback.handler(data)
      },
      unregisterListener(event, eventId) {
        const list = listeners.get(event) ?? []
        listeners.set(
          event,
          list.filter((l) => l.eventId !== eventId),
        )
      },
      emit(event, payload) {
        for (const l of listeners.get(event) ?? []) {
          bridge.runCallback(l.handler, { event, id: l.eventId, payload: copy(payload) })
        }
      },
      listenerCount(event) {
        return (listeners.get(event) ?? []).length
      },
    }
    window.__TILLGROVE__ = bridge
    return bridge
  }
  window.__installStandIn = installStandIn
})()
