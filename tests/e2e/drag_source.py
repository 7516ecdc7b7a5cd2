#!/usr/bin/python3
# A tiny file-manager stand-in for the desktop-drop test: a GTK window at a
# given place whose whole area is a drag source offering the given local
# files as text/uri-list, as a file manager does. Prints "ready" once it is
# shown and "dropped" when a drag from it ends.
# Usage: drag_source.py X Y PATH...
import sys

import gi

gi.require_version("Gdk", "3.0")
gi.require_version("Gtk", "3.0")
from gi.repository import GLib, Gdk, Gtk  # noqa: E402

x, y = int(sys.argv[1]), int(sys.argv[2])
uris = [GLib.filename_to_uri(p, None) for p in sys.argv[3:]]

win = Gtk.Window(title="vt-drag-source")
win.set_default_size(160, 120)
win.move(x, y)
box = Gtk.EventBox()
box.add(Gtk.Label(label="drag me"))
win.add(box)
box.drag_source_set(Gdk.ModifierType.BUTTON1_MASK, [], Gdk.DragAction.COPY)
box.drag_source_add_uri_targets()


def on_get(widget, context, selection, info, time):
    selection.set_uris(uris)


def on_end(widget, context):
    print("dropped", flush=True)


box.connect("drag-data-get", on_get)
box.connect("drag-end", on_end)
win.connect("destroy", Gtk.main_quit)


def shown(*_):
    print("ready", flush=True)
    return False


win.connect("map-event", shown)
win.show_all()
Gtk.main()
