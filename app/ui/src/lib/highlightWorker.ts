// The highlighting worker: Shiki runs here, so that a grammar's first use
// (up to a second or more for a large one) never holds up the page's frames.
// Bundled as its own script file from the app's own origin.

import { createHighlightService, serveHighlighting, shikiSource, type HighlightPort } from './highlightService'

serveHighlighting(self as unknown as HighlightPort, createHighlightService(shikiSource))
