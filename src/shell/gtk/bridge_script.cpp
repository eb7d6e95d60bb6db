#include "shell/gtk/gtk_shell.hpp"

namespace tolvan::shell {

// invoke() posts {cmd, args, key} to the "tolvan" message handler; the reply is a
// JSON envelope {ok, value}: a failed command rejects with its error payload,
// a refused call with a plain text. Events arrive through __emit as {event, payload},
// or in batches through __emitBatch([[event, payload], ...]) where runs of game
// lines come as [event, stream, [line, ...]], unpacked here so each listener
// still sees one call per event.
std::string bridge_script(std::string_view key) {
    // The key lives in this closure only: page scripts, frames and other pages never see it.
    std::string script = R"JS((() => {
  if (window.__TOLVAN__) return;
  const key = "@KEY@";
  const handlers = new Map();
  let nextId = 1;
  let version = 0;  // changes with every listen and unlisten
  const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.tolvan;
  const bridge = {
    platform: "linux",
    invoke(cmd, args) {
      if (!channel) return Promise.reject("bridge unavailable");
      return channel.postMessage(JSON.stringify({ cmd: String(cmd), args: args === undefined ? {} : args, key })).then((reply) => {
        const envelope = JSON.parse(reply);
        if (envelope.ok) return envelope.value;
        throw envelope.value;
      });
    },
    listen(event, handler) {
      const id = nextId++;
      if (!handlers.has(event)) handlers.set(event, new Map());
      handlers.get(event).set(id, handler);
      version++;
      return Promise.resolve(() => {
        const forEvent = handlers.get(event);
        if (forEvent && forEvent.delete(id)) version++;
      });
    },
  };
  const listenersOf = (event) => {
    const forEvent = handlers.get(event);
    return forEvent ? Array.from(forEvent.values()) : [];
  };
  const call = (list, event, payload) => {
    for (const handler of list) {
      try {
        handler({ event, payload });
      } catch (error) {
        console.error("[bridge] listener of " + event + " failed", error);
      }
    }
  };
  const emit = (event, payload) => call(listenersOf(event), event, payload);
  Object.defineProperty(bridge, "__emit", { value: emit });
  Object.defineProperty(bridge, "__emitBatch", {
    // A run of one event (a flood of game lines) reads its listeners once,
    // and again only when a listener came or went meanwhile.
    // [event, stream, [line, ...]] stands for one {stream, line} event per line.
    value(items) {
      let last = null, seen = -1, list = [];
      const current = (event) => {
        if (event !== last || seen !== version) {
          last = event;
          seen = version;
          list = listenersOf(event);
        }
        return list;
      };
      for (const item of items) {
        const event = item[0];
        if (item.length === 3) {
          const stream = item[1];
          for (const line of item[2]) call(current(event), event, { stream, line });
        } else {
          call(current(event), event, item[1]);
        }
      }
    },
  });
  Object.defineProperty(window, "__TOLVAN__", { value: bridge, writable: false, configurable: false });
  // The page's warnings and errors reach the launcher's log too: their first
  // text and the kinds of the errors they name, never the other values (a
  // message a player wrote, a name). At most 60 a minute.
  const logChannel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.tolvanLog;
  if (logChannel) {
    let windowStart = 0, sent = 0;
    const kindOf = (value) => {
      if (value instanceof Error) return value.name;
      if (value && typeof value === "object" && typeof value.kind === "string") return value.kind;
      return null;
    };
    for (const level of ["warn", "error"]) {
      const original = console[level];
      console[level] = function (...args) {
        original.apply(console, args);
        try {
          const now = Date.now();
          if (now - windowStart > 60000) { windowStart = now; sent = 0; }
          if (++sent > 60) return;
          const text = typeof args[0] === "string" ? args[0] : "";
          const kinds = args.slice(text ? 1 : 0).map(kindOf).filter((k) => k !== null).slice(0, 4);
          logChannel.postMessage(JSON.stringify({ key, level, text: text.slice(0, 300), kinds }));
        } catch (_) {}
      };
    }
  }
})();)JS";
    script.replace(script.find("@KEY@"), 5, key);
    return script;
}

}  // namespace tolvan::shell
