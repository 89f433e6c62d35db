import { onBeforeUnmount, onMounted } from 'vue'
import { listenTo } from './bridge.js'

// Listens to a window event for as long as the calling component is mounted. Call it during setup.
// `ready` resolves once the subscription is made (false when the shell refused it, which leaves the
// component working without the event).
export function useEvent(event, handler) {
  let unlisten = null
  let gone = false
  let started
  const ready = new Promise((resolve) => {
    started = resolve
  })
  onMounted(async () => {
    try {
      const stop = await listenTo(event, handler)
      if (gone) {
        stop()
      } else {
        unlisten = stop
      }
      started(true)
    } catch {
      started(false)
    }
  })
  onBeforeUnmount(() => {
    gone = true
    unlisten?.()
  })
  return { ready }
}
