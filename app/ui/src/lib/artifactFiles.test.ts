import { describe, expect, it } from 'vitest'
import { baseName, formatSize, isImageName, languageForFile } from './artifactFiles'
import { highlightFile, MAX_HIGHLIGHT_CHARS } from './previewHighlight'

describe('languageForFile', () => {
  const rows: [string, string | null][] = [
    ['Dockerfile', 'docker'],
    ['Makefile', 'make'],
    ['CMakeLists.txt', 'cmake'],
    ['.env', 'dotenv'],
    ['.env.local', 'dotenv'],
    ['.bashrc', 'bash'],
    ['.zshrc', 'zsh'],
    ['Cargo.lock', 'toml'],
    ['README', null],
    ['app.mjs', 'js'],
    ['tool.CJS', 'js'],
    ['vite.config.mts', 'ts'],
    ['x.cts', 'ts'],
    ['api.h', 'c'],
    ['api.hpp', 'cpp'],
    ['main.cc', 'cpp'],
    ['logo.svg', 'xml'],
    ['Info.plist', 'xml'],
    ['events.jsonl', 'json'],
    ['nginx.conf', 'ini'],
    ['setup.cfg', 'ini'],
    ['prod.env', 'dotenv'],
    ['notes.md', 'md'],
    ['main.rs', 'rs'],
  ]
  for (const [name, language] of rows) {
    it(`${name} → ${String(language)}`, () => expect(languageForFile(name)).toBe(language))
  }
})

describe('formatSize', () => {
  const rows: [number, string][] = [
    [0, '0 B'],
    [500, '500 B'],
    [1023, '1023 B'],
    [1024, '1.0 KB'],
    [1536, '1.5 KB'],
    [1048575, '1024.0 KB'],
    [1048576, '1.0 MB'],
    [12 * 1048576, '12.0 MB'],
  ]
  for (const [bytes, text] of rows) it(`${bytes} → ${text}`, () => expect(formatSize(bytes)).toBe(text))
})

describe('file names', () => {
  it('tells pictures by their extension, in any case', () => {
    expect(['a.PNG', 'b.jpeg', 'c.svg', 'd.ico', 'e.webp', 'f.pdf', 'png', 'g.txt'].map(isImageName)).toEqual([
      true, true, true, true, true, false, false, false,
    ])
  })
  it('takes the last piece of a path', () => {
    expect([baseName('docs/notes.md'), baseName('top.txt')]).toEqual(['notes.md', 'top.txt'])
  })
})

describe('highlightFile', () => {
  const seen: [string, string][] = []
  const fake = (code: string, lang: string) => {
    seen.push([code.slice(0, 3), lang])
    return `<pre>${lang}</pre>`
  }
  it('highlights up to the limit in a known language and nothing beyond', async () => {
    const exact = 'a'.repeat(MAX_HIGHLIGHT_CHARS)
    expect(MAX_HIGHLIGHT_CHARS).toBe(200000)
    expect(await highlightFile('big.ts', exact, fake)).toBe('<pre>ts</pre>')
    expect(await highlightFile('big.ts', `${exact}b`, fake)).toBeNull()
    expect(await highlightFile('README', 'text', fake)).toBeNull()
    expect(seen).toEqual([['aaa', 'ts']])
  })
})
