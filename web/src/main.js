import { createApp } from 'vue'
import './style.css'
import App from './App.vue'

// Development without the program: a stand-in bridge answers the commands with a fresh setup.
if (import.meta.env.DEV && !window.__TILLGROVE__) {
  const { installDevBridge } = await import('../dev/dev-bridge.js')
  installDevBridge()
}

createApp(App).mount('#app')
