import { describe, expect, it } from 'vitest'
import type { ServerDto } from '../bindings'
import {
  checkNewServer,
  formFromServer,
  isFormChanged,
  SERVER_NAME_REQUIRED,
  SERVER_URL_REQUIRED,
  shownServerId,
  statusWord,
  switcherStatus,
  toggleTokenRemoval,
  tokenToSend,
  type ServerForm,
} from './serverForms'

function server(id: string, hasAuthToken = false): ServerDto {
  return {
    id,
    name: `Server ${id}`,
    url: `http://${id}:7700`,
    hasAuthToken,
    createdAt: 1,
    isActive: false,
    connectionId: `remote:${id}`,
  }
}

describe('checkNewServer', () => {
  const rows: Array<[string, [string, string, string], ReturnType<typeof checkNewServer>]> = [
    ['blank name', ['  ', 'http://h:1', 't'], { error: SERVER_NAME_REQUIRED }],
    ['blank name before blank URL', ['', '', ''], { error: SERVER_NAME_REQUIRED }],
    ['blank URL', [' Home ', ' \t', ''], { error: SERVER_URL_REQUIRED }],
    ['trimmed, no token', [' Home ', ' http://h:1 ', ''], { name: 'Home', url: 'http://h:1', token: null }],
    ['a token of spaces is none', ['Home', 'http://h:1', '   '], { name: 'Home', url: 'http://h:1', token: null }],
    ['a token is trimmed', ['Home', 'http://h:1', ' secret '], { name: 'Home', url: 'http://h:1', token: 'secret' }],
  ]
  it.each(rows)('%s', (_name, [name, url, token], expected) => {
    expect(checkNewServer(name, url, token)).toEqual(expected)
  })
})

describe('the server form', () => {
  const saved = server('a', true)
  const base = formFromServer(saved)
  const rows: Array<[string, Partial<ServerForm>, boolean, string | null]> = [
    ['as loaded', {}, false, null],
    ['only spaces around the name', { name: ' Server a ' }, false, null],
    ['a new name', { name: 'Lab' }, true, null],
    ['a new URL', { url: 'http://b:1' }, true, null],
    ['a token of spaces', { token: '   ' }, false, null],
    ['a new token', { token: ' fresh ' }, true, 'fresh'],
    ['removal chosen', { removeToken: true }, true, ''],
  ]
  it.each(rows)('%s: changed %s, token sent %j', (_name, edit, changed, token) => {
    const form = { ...base, ...edit }
    expect(isFormChanged(form, saved)).toBe(changed)
    expect(tokenToSend(form)).toBe(token)
  })

  it('starts from the server with an empty token and no removal', () => {
    expect(base).toEqual({ name: 'Server a', url: 'http://a:7700', token: '', removeToken: false })
  })

  it('toggling removal empties the token field both ways', () => {
    const removing = toggleTokenRemoval({ ...base, token: 'typed' })
    expect(removing).toEqual({ ...base, token: '', removeToken: true })
    expect(toggleTokenRemoval({ ...removing, token: 'again' })).toEqual(base)
  })
})

describe('shownServerId', () => {
  const list = [server('a'), server('b')]
  const rows: Array<[string, ServerDto[], string | null, string | null]> = [
    ['the asked one', list, 'b', 'b'],
    ['an unknown id shows the first', list, 'zz', 'a'],
    ['nothing asked shows the first', list, null, 'a'],
    ['no servers, none', [], 'a', null],
  ]
  it.each(rows)('%s', (_name, servers, wanted, expected) => {
    expect(shownServerId(servers, wanted)).toBe(expected)
  })
})

describe('status texts', () => {
  const rows: Array<[boolean, boolean, string, string | null]> = [
    [true, false, 'Connected', null],
    [true, true, 'Connected', null],
    [false, true, 'Connecting…', 'connecting…'],
    [false, false, 'Offline', 'offline'],
  ]
  it.each(rows)('online %s, connecting %s', (online, connecting, word, switcher) => {
    expect(statusWord(online, connecting)).toBe(word)
    expect(switcherStatus(online, connecting)).toBe(switcher)
  })
})
