#!/usr/bin/python3
# atspi_controls.py PID
#
# What a screen reader reaches in the window of process PID, read from the
# accessibility bus of the session: one JSON line with every control (a
# node a player can act on) and, for each, the role and name of the dialog
# that holds it, or null, and whether it has the keyboard focus; and every
# text a screen reader reads out (labels), with its dialog too. Prints
# {"error": ...} when the program is not on the bus.
import json
import sys

import pyatspi

CONTROLS = {
    "push button", "toggle button", "check box", "radio button", "link", "entry", "password text", "slider",
    "spin button", "combo box", "menu item", "check menu item", "radio menu item", "page tab", "list item",
    "tree item", "menu button",
}
LAYERS = {"dialog", "alert", "file chooser"}
TEXTS = {"label", "static", "heading"}
MAX_NODES = 20000


def controls(app):
    found = []
    texts = []
    seen = 0
    stack = [(app, None)]
    while stack and seen < MAX_NODES:
        node, layer = stack.pop()
        seen += 1
        try:
            role = node.getRoleName()
            name = node.name or ""
            count = node.childCount
        except Exception:
            continue
        if role in LAYERS:
            layer = {"role": role, "name": name}
        if role in CONTROLS:
            try:
                states = node.getState()
                enabled = states.contains(pyatspi.STATE_ENABLED) or states.contains(pyatspi.STATE_SENSITIVE)
                focused = states.contains(pyatspi.STATE_FOCUSED)
            except Exception:
                enabled, focused = True, False
            found.append({"role": role, "name": name, "enabled": enabled, "focused": focused, "layer": layer})
        if role in TEXTS and name:
            texts.append({"role": role, "name": name, "layer": layer})
        for i in reversed(range(min(count, 2000))):
            try:
                child = node.getChildAtIndex(i)
            except Exception:
                continue
            if child is not None:
                stack.append((child, layer))
    return found, texts


def main():
    pid = int(sys.argv[1])
    for app in pyatspi.Registry.getDesktop(0):
        try:
            if app is None or app.get_process_id() != pid:
                continue
        except Exception:
            continue
        found, texts = controls(app)
        print(json.dumps({"controls": found, "texts": texts}, ensure_ascii=False))
        return 0
    print(json.dumps({"error": f"no program with pid {pid} on the accessibility bus"}))
    return 0


if __name__ == "__main__":
    sys.exit(main())
