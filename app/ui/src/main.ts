import { createApp } from 'vue'
import App from './App.vue'
import { installDocumentHandlers } from './lib/documentHandlers'
import { createAppRouter } from './router'
import './style.css'

installDocumentHandlers(document)

// Mounted without waiting for the first navigation, so the layout paints at
// once; the router's view follows when the onboarding state is known.
createApp(App).use(createAppRouter()).mount('#app')
