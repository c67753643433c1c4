// Elements carry data-* attributes (the window tests find the page's parts by
// them); strict template checking otherwise knows only the HTML attributes.
import '@vue/runtime-dom'

declare module '@vue/runtime-dom' {
  interface HTMLAttributes {
    [attribute: `data-${string}`]: unknown
  }
}
