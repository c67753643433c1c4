/*
 * Holds the page-side halves of the bridge as script text. The runtime turns invoke(cmd, args)
 * into a {"cmd":…,"args":…} message and settles the returned promise from the reply. It keeps
 * listeners per event name under numeric ids and exposes the deliver function through which the
 * shell hands in event batches. The dialog, opener and notification scripts read invoke from
 * window.__VELMORAN__ when they start, so they work only when injected after the runtime. In
 * deliver, a listener removed by an earlier handler of the same event is skipped. An error thrown
 * by one handler is logged and the rest still run. emit and emitTo send an undefined payload as
 * null.
 */
#include "page_scripts.h"

namespace velmoran::app::shell {

// Everything the runtime needs is captured before the page's own scripts run,
// so a page that later replaces JSON or the message handler cannot reroute
// calls. Command arguments leave as JSON text and answers come back as JSON
// text ({"ok": …} or {"err": …}).
const std::string_view kRuntimeScript = R"js((() => {
  'use strict';
  if (window.__VELMORAN__) return;
  const handlers = window.webkit && window.webkit.messageHandlers;
  const channel = handlers && handlers.velmoran;
  if (!channel) return;
  const postMessage = channel.postMessage.bind(channel);
  const parse = JSON.parse;
  const stringify = JSON.stringify;
  const hasOwn = Object.prototype.hasOwnProperty;
  const listeners = new Map();
  let nextListener = 1;

  function invoke(cmd, args) {
    let text;
    try {
      const argsText = args === undefined || args === null ? '{}' : stringify(args);
      text = '{"cmd":' + stringify(String(cmd)) + ',"args":' + argsText + '}';
    } catch (error) {
      return Promise.reject(String(error));
    }
    return postMessage(text).then((reply) => {
      const answer = parse(reply);
      if (hasOwn.call(answer, 'ok')) return answer.ok;
      throw answer.err;
    });
  }

  function addListener(event, handler, once) {
    if (typeof event !== 'string' || event === '') {
      return Promise.reject('the event name must be a non-empty string');
    }
    if (typeof handler !== 'function') return Promise.reject('the handler must be a function');
    let byId = listeners.get(event);
    if (!byId) {
      byId = new Map();
      listeners.set(event, byId);
    }
    const id = nextListener++;
    byId.set(id, { handler, once });
    return Promise.resolve(() => {
      const current = listeners.get(event);
      if (current) current.delete(id);
    });
  }

  // Called by the shell with every event queued since the last call, as
  // [name, id, payload] triples in emission order.
  function deliver(batch) {
    for (let index = 0; index < batch.length; index++) {
      const triple = batch[index];
      const byId = listeners.get(triple[0]);
      if (!byId || byId.size === 0) continue;
      const event = { event: triple[0], id: triple[1], payload: triple[2] };
      for (const [id, listener] of Array.from(byId)) {
        if (!byId.has(id)) continue;
        if (listener.once) byId.delete(id);
        try {
          listener.handler(event);
        } catch (error) {
          console.error(error);
        }
      }
    }
  }

  const orNull = (payload) => (payload === undefined ? null : payload);
  const api = Object.freeze({
    invoke,
    listen: (event, handler) => addListener(event, handler, false),
    once: (event, handler) => addListener(event, handler, true),
    emit: (event, payload) =>
      invoke('plugin:event|emit', { event, payload: orNull(payload) }).then(() => undefined),
    emitTo: (target, event, payload) =>
      invoke('plugin:event|emit_to', { target, event, payload: orNull(payload) })
        .then(() => undefined),
  });
  Object.defineProperty(window, '__VELMORAN__', { value: api });
  Object.defineProperty(window, '__VELMORAN_DELIVER__', { value: deliver });
})();
)js";

// Replaces the blocking browser dialogs with message boxes. alert returns at once without waiting.
// confirm returns a promise that resolves true only for an "Ok" answer, so choosing Cancel or
// closing the box gives false. An undefined message becomes empty text and anything else is
// converted with String, so alert(42) shows "42".
const std::string_view kDialogScript = R"js((() => {
  'use strict';
  const { invoke } = window.__VELMORAN__;
  const text = (message) => (message === undefined ? '' : String(message));
  window.alert = (message) => {
    invoke('plugin:dialog|message', { message: text(message) }).catch(console.error);
  };
  window.confirm = (message) =>
    invoke('plugin:dialog|message', { message: text(message), buttons: 'OkCancel' })
      .then((answer) => answer === 'Ok');
})();
)js";

// Runs in the bubbling phase on the document, after the page's own handlers,
// so a click the page already handled (default prevented) is left alone.
const std::string_view kOpenerScript = R"js((() => {
  'use strict';
  const { invoke } = window.__VELMORAN__;
  const outside = ['http:', 'https:', 'mailto:', 'tel:'];
  document.addEventListener('click', (event) => {
    if (event.defaultPrevented || event.button !== 0 || event.altKey || event.metaKey) return;
    const link = event.composedPath().find((node) => node instanceof HTMLAnchorElement);
    if (!link || !link.href) return;
    if (link.target !== '_blank' && !event.ctrlKey && !event.shiftKey) return;
    let url;
    try {
      url = new URL(link.href, window.location.href);
    } catch {
      return;
    }
    if (!outside.includes(url.protocol)) return;
    event.preventDefault();
    invoke('plugin:opener|open_url', { url: url.href }).catch(console.error);
  });
})();
)js";

// Stands in for the browser's Notification. permission reads 'default' until the shell answers
// is_permission_granted, then 'granted' or 'denied', and requestPermission stores whatever state
// the shell returns. The constructor fires a notify call at once with the title and, when given,
// the body and icon as strings; tag is kept on the object only. Defining it writable and
// configurable lets the page still replace it.
const std::string_view kNotificationScript = R"js((() => {
  'use strict';
  const { invoke } = window.__VELMORAN__;
  let permission = 'default';
  invoke('plugin:notification|is_permission_granted').then((granted) => {
    if (granted === true) permission = 'granted';
    else if (granted === false) permission = 'denied';
  }, console.error);
  class Notification {
    constructor(title, options = {}) {
      this.title = String(title);
      this.body = options.body;
      this.icon = options.icon;
      this.tag = options.tag;
      const request = { title: this.title };
      if (options.body !== undefined) request.body = String(options.body);
      if (options.icon !== undefined) request.icon = String(options.icon);
      invoke('plugin:notification|notify', { options: request }).catch(console.error);
    }
    static get permission() {
      return permission;
    }
    static requestPermission() {
      return invoke('plugin:notification|request_permission').then((state) => {
        permission = state;
        return state;
      });
    }
    close() {}
  }
  Object.defineProperty(window, 'Notification', { value: Notification, writable: true,
                                                  configurable: true });
})();
)js";

}  // namespace velmoran::app::shell
