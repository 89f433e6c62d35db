import js from '@eslint/js'
import prettier from 'eslint-config-prettier'
import vue from 'eslint-plugin-vue'
import globals from 'globals'

export default [
  { ignores: ['dist/', 'test-results/'] },
  js.configs.recommended,
  ...vue.configs['flat/recommended'],
  {
    rules: {
      // Each screen is named for its step and shown through a table, never as an element in a template.
      'vue/multi-word-component-names': 'off',
      // App.vue hands every screen its props; an absent one reads as undefined, which the screens expect.
      'vue/require-default-prop': 'off',
    },
  },
  // Layout is prettier's alone.
  prettier,
  { files: ['src/**', 'dev/**'], languageOptions: { globals: globals.browser } },
  // The tests run in Node and hand some functions to the page.
  { files: ['tests/**'], languageOptions: { globals: { ...globals.node, ...globals.browser } } },
  { files: ['*.js'], languageOptions: { globals: globals.node } },
]
