import { defineConfig } from 'vite'
import vue from '@vitejs/plugin-vue'

// The program serves the fonts under these short names; every other asset keeps Vite's own.
const fontNames = [
  ['ibm-plex-sans', 'plex-sans'],
  ['ibm-plex-mono', 'plex-mono'],
  ['bricolage-grotesque', 'bricolage'],
]

function assetFileNames(info) {
  const source = [...(info.originalFileNames ?? []), ...(info.names ?? [])].join(' ')
  const font = fontNames.find(([from]) => source.includes(from))
  return font ? `assets/${font[1]}-[hash][extname]` : 'assets/[name]-[hash][extname]'
}

export default defineConfig({
  plugins: [vue()],
  base: '/',
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    rolldownOptions: { output: { assetFileNames } },
  },
})
