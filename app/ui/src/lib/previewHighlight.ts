// Syntax highlighting of a previewed file, by the page's one highlighter
// (the chat's code blocks use it too).

import { languageForFile } from './artifactFiles'
import { highlightWhenLoaded } from './highlighter'

/** Longer texts (in UTF-16 code units) are shown without highlighting. */
export const MAX_HIGHLIGHT_CHARS = 200000

/** Highlighted HTML of `code` in the language `lang`, or null when it cannot be highlighted. */
export type Highlight = (code: string, lang: string) => string | null | Promise<string | null>

/** The highlighter the Files view uses. */
export const highlight: Highlight = highlightWhenLoaded

/** Highlighted HTML for a file's text, or null: too long or an unknown language. */
export async function highlightFile(
  fileName: string,
  text: string,
  using: Highlight = highlight,
): Promise<string | null> {
  if (text.length > MAX_HIGHLIGHT_CHARS) return null
  const language = languageForFile(fileName)
  if (language === null) return null
  return using(text, language)
}
