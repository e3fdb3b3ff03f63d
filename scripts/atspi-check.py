#!/usr/bin/python3
"""Reads the running window's AT-SPI tree the way a screen reader does and checks it.

usage: atspi-check.py LANGUAGE FIRMWARE

Every control that takes the focus must have a name of words that tells it
apart (a list, whose AT-SPI name is its value, by the label it is labelled
by); the eight buttons must have key bindings; the status bar must say that
the read finished and name the firmware. Exit status 1 on the first failures,
with one line each.
"""
import re
import sys
import time

import pyatspi

language, firmware = sys.argv[1], sys.argv[2]
read_words = {"EN": "Read finished: firmware ", "DE": "Lesen beendet: Firmware "}[language]
buttons = {
    "EN": ["Read KRT", "Default", "Help", "Exit", "Calibration", "Save", "Load", "Firmware"],
    "DE": ["KRT lesen", "Standard", "Hilfe", "Beenden", "Kalibrieren", "Speichern", "Laden", "Firmware"],
}[language]


def find_window():
    for _ in range(100):
        desktop = pyatspi.Registry.getDesktop(0)
        for app in desktop:
            if app is None:
                continue
            for window in app:
                if window is not None and (window.name or "").startswith("Service-Tool KRT-Zara"):
                    return window
        time.sleep(0.1)
    return None


def walk(node):
    yield node
    # A list's items and its typing line are the list's, reached through it.
    if node.getRole() == pyatspi.ROLE_COMBO_BOX:
        return
    for child in node:
        if child is not None:
            yield from walk(child)


def letters(text):
    return sum(1 for c in text if c.isalpha())


window = find_window()
if window is None:
    print("FAIL the window is not on the AT-SPI bus")
    sys.exit(1)

failures = []
names = {}
status = None
bindings = {}
for node in walk(window):
    role = node.getRole()
    states = node.getState()
    if role == pyatspi.ROLE_STATUS_BAR:
        status = node
    if role == pyatspi.ROLE_PUSH_BUTTON:
        try:
            action = node.queryAction()
            bindings[node.name] = action.getKeyBinding(0) if action.nActions > 0 else ""
        except NotImplementedError:
            bindings[node.name] = ""
    if not states.contains(pyatspi.STATE_FOCUSABLE) or not states.contains(pyatspi.STATE_SHOWING):
        continue
    name = node.name or ""
    if role == pyatspi.ROLE_COMBO_BOX:
        labels = [t.name for r in node.getRelationSet() if r.getRelationType() == pyatspi.RELATION_LABELLED_BY
                  for t in (r.getTarget(i) for i in range(r.getNTargets())) if t is not None and t.getRole() == pyatspi.ROLE_LABEL]
        name = labels[0] if labels else ""
    where = f"{node.getRoleName()} '{node.name}'"
    if letters(name) < 2:
        failures.append(f"{where}: no name of words ('{name}')")
    elif name in names:
        failures.append(f"{where}: named '{name}' like {names[name]}")
    else:
        names[name] = where

for caption in buttons:
    binding = bindings.get(caption)
    if binding is None:
        failures.append(f"button '{caption}' not found")
    elif not re.search(r"(Alt|<Alt>)", binding or ""):
        failures.append(f"button '{caption}': no Alt key binding ('{binding}')")

if status is None:
    failures.append("no status bar")
elif not (status.name or "").startswith(read_words + firmware):
    failures.append(f"status bar says '{status.name}', not '{read_words}{firmware}...'")

for line in failures:
    print("FAIL " + line)
if failures:
    sys.exit(1)
print(f"ok   {language}: {len(names)} focusable controls named, {len(buttons)} buttons with Alt keys, status '{status.name}'")
