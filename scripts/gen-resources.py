#!/usr/bin/env python3
"""Writes the GResource description of everything the program carries:
the page folder (frontend/), the page's npm packages under vendor/, and the
window icon. Usage: gen-resources.py <source dir> <output xml>"""
import os, sys
from xml.sax.saxutils import escape, quoteattr

src, out = sys.argv[1], sys.argv[2]

# Files of npm packages the page loads, as (path under node_modules, served path):
# the ES module builds, which the page's modules import.
VENDOR = [
    ("@xterm/xterm/lib/xterm.mjs", "vendor/xterm/xterm.mjs"),
    ("@xterm/xterm/css/xterm.css", "vendor/xterm/xterm.css"),
    ("@xterm/addon-fit/lib/addon-fit.mjs", "vendor/xterm/addon-fit.mjs"),
    ("@xterm/addon-unicode11/lib/addon-unicode11.mjs", "vendor/xterm/addon-unicode11.mjs"),
    ("@xterm/addon-web-links/lib/addon-web-links.mjs", "vendor/xterm/addon-web-links.mjs"),
]

entries = []
front = os.path.join(src, "frontend")
for root, _, files in os.walk(front):
    for f in sorted(files):
        full = os.path.join(root, f)
        rel = os.path.relpath(full, front)
        if rel.startswith(".") or f.endswith("~"):
            continue
        entries.append((rel, full))
for mod_path, served in VENDOR:
    full = os.path.join(src, "node_modules", mod_path)
    if not os.path.exists(full):
        sys.exit("missing %s: run scripts/setup.sh (npm ci) first" % full)
    entries.append((served, full))

lines = ['<?xml version="1.0" encoding="UTF-8"?>', "<gresources>", '  <gresource prefix="/vantrel/app">']
for alias, full in sorted(entries):
    lines.append("    <file alias=%s>%s</file>" % (quoteattr(alias), escape(full)))
lines.append("  </gresource>")
lines.append('  <gresource prefix="/vantrel/icon">')
lines.append('    <file alias="vantrel-icon.png">%s</file>' % escape(os.path.join(src, "src/shell/icon/vantrel-icon.png")))
lines.append("  </gresource>")
lines.append("</gresources>")
tmp = out + ".tmp"
with open(tmp, "w") as fh:
    fh.write("\n".join(lines) + "\n")
# Only touch the output when it changed, so builds stay incremental.
if not os.path.exists(out) or open(out).read() != open(tmp).read():
    os.replace(tmp, out)
else:
    os.remove(tmp)
