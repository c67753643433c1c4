// Document-wide input handling, installed once when the page's script loads.

import { isReloadKey } from './keys'

/**
 * Whether the webview's own context menu may open for a right-click on
 * `target`: inside text fields and editable content (where copy and paste
 * live), and anywhere while some text is selected. Everywhere else the page is
 * an application, not a document, and the menu's "Reload" and "Back" would
 * only break it.
 */
export function allowsNativeContextMenu(target: EventTarget | null, selectedText: string): boolean {
  if (selectedText.length > 0) return true
  return isInEditableContent(target)
}

function isInEditableContent(target: EventTarget | null): boolean {
  // A right-click on text targets the text node; its element decides.
  let element: Element | null =
    target instanceof Element ? target : target instanceof Node ? target.parentElement : null
  while (element !== null) {
    const tag = element.tagName.toLowerCase()
    if (tag === 'input' || tag === 'textarea') return true
    const editable = element.getAttribute('contenteditable')
    if (editable !== null) {
      const value = editable.trim().toLowerCase()
      if (value === 'false') return false
      if (value === '' || value === 'true' || value === 'plaintext-only') return true
      // Any other value is invalid and inherits, like a missing attribute.
    }
    element = element.parentElement
  }
  return false
}

const installedOn = new WeakSet<Document>()

/**
 * Swallows reload keys (in the capture phase, before any component sees them)
 * and suppresses the context menu outside editable content. Installing twice
 * on the same document does nothing the second time.
 */
export function installDocumentHandlers(doc: Document): void {
  if (installedOn.has(doc)) return
  installedOn.add(doc)
  doc.addEventListener(
    'keydown',
    (event) => {
      if (isReloadKey(event)) event.preventDefault()
    },
    { capture: true },
  )
  doc.addEventListener('contextmenu', (event) => {
    const selection = doc.getSelection()
    const selectedText = selection === null ? '' : selection.toString()
    if (!allowsNativeContextMenu(event.target, selectedText)) event.preventDefault()
  })
}
