// What the page shows beyond the setup state: the step viewed, the checks pane, a sign-in under way.
// The window reads it when it lets the page of a hidden window go, and hands it to the page it builds
// to show the window again, before that page's scripts run.
const kept = window.__TILLGROVE_KEPT__ ?? {}
window.__TILLGROVE_KEPT__ = kept

export function keptValue(key, fallback) {
  return key in kept ? kept[key] : fallback
}

export function keep(key, value) {
  kept[key] = value
}

export function forget(key) {
  delete kept[key]
}
