// Elements carry data-* attributes (the window tests find the page's parts by
// them); strict template checking otherwise knows only the HTML attributes.
// Components pass such attributes, and a title, through to their root element.
import '@vue/runtime-dom'

declare module '@vue/runtime-dom' {
  interface HTMLAttributes {
    [attribute: `data-${string}`]: unknown
  }
}

declare module '@vue/runtime-core' {
  // Templates hand component attributes over camelized: data-x arrives as dataX.
  interface ComponentCustomProps {
    [attribute: `data-${string}`]: unknown
    [attribute: `data${Capitalize<string>}`]: unknown
    title?: string
  }
}
