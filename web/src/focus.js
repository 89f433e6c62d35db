// v-focus: puts the keyboard focus into a field as soon as it is shown.
export const vFocus = {
  mounted: (el) => el.focus(),
}
