#include "shell/gtk/gtk_shell.hpp"

namespace tolvan::shell {

// invoke() posts {cmd, args, key} to the "tolvan" message handler; the reply is a
// JSON envelope {ok, value}: a failed command rejects with its error payload,
// a refused call with a plain text. Events arrive through __emit as {event, payload},
// or in batches through __emitBatch([[event, payload], ...]), unpacked here so
// each listener still sees one call per event.
std::string bridge_script(std::string_view key) {
    // The key lives in this closure only: page scripts, frames and other pages never see it.
    std::string script = R"JS((() => {
  if (window.__TOLVAN__) return;
  const key = "@KEY@";
  const handlers = new Map();
  let nextId = 1;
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
      return Promise.resolve(() => {
        const forEvent = handlers.get(event);
        if (forEvent) forEvent.delete(id);
      });
    },
  };
  const emit = (event, payload) => {
    const forEvent = handlers.get(event);
    if (!forEvent) return;
    for (const handler of Array.from(forEvent.values())) {
      try {
        handler({ event, payload });
      } catch (error) {
        console.error("[bridge] listener of " + event + " failed", error);
      }
    }
  };
  Object.defineProperty(bridge, "__emit", { value: emit });
  Object.defineProperty(bridge, "__emitBatch", {
    value(items) {
      for (const [event, payload] of items) emit(event, payload);
    },
  });
  Object.defineProperty(window, "__TOLVAN__", { value: bridge, writable: false, configurable: false });
})();)JS";
    script.replace(script.find("@KEY@"), 5, key);
    return script;
}

}  // namespace tolvan::shell
