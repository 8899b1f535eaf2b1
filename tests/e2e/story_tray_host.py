"""End-to-end story: the tray icon on a real status-notifier host.

Debian's status-notifier watcher (haskell-status-notifier-item-utils) runs on
the story's session bus, as a desktop's tray host does. The program, started
minimized, registers its item there: its title, its icon by name and a menu.
The menu's entries are used the way a tray host uses them, through the
item's own D-Bus menu: Open shows the window, Quit ends the program.
"""

import re
import subprocess

from frame import fail, gdbus, shown_windows, start_tray_host, wait_for

ITEM = "org.kde.StatusNotifierItem"
WATCHER = "org.kde.StatusNotifierWatcher"
MENU = "com.canonical.dbusmenu"
OPEN = "Open Tolvo Zovazedez"


def item_path(world, bus):
    """Where on `bus` an object carries the item interface, found the way a
    host finds it when the watcher names only the bus: the introspection
    tree from the root."""
    r = subprocess.run(["gdbus", "introspect", "--session", "--dest", bus, "--object-path", "/",
                        "--recurse", "--only-properties"],
                       env=world.env, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                       timeout=20)
    node = None
    for line in r.stdout.splitlines():
        line = line.strip()
        if line.startswith("node ") and line.endswith("{"):
            node = line[len("node "):-1].strip()
        elif line == f"interface {ITEM} {{":
            return node
    fail(f"{bus} carries no {ITEM}: {r.stdout[-500:]} {r.stderr}")


def registered_items(world):
    """The watcher's RegisteredStatusNotifierItems, as (bus name, object path)."""
    out = gdbus(world, "--dest", WATCHER, "--object-path", "/StatusNotifierWatcher", "--method",
                "org.freedesktop.DBus.Properties.Get", WATCHER, "RegisteredStatusNotifierItems")
    items = []
    for entry in re.findall(r"'([^']*)'", out):
        # "BUS-NAME/OBJECT/PATH", or the bare bus name the item registered from.
        name, slash, path = entry.partition("/")
        items.append((name, slash + path if slash else item_path(world, name)))
    return items


def item_property(world, item, name):
    out = gdbus(world, "--dest", item[0], "--object-path", item[1], "--method",
                "org.freedesktop.DBus.Properties.Get", ITEM, name)
    # (<'text'>,) or (<objectpath '/path'>,)
    match = re.search(r"'([^']*)'", out)
    return match.group(1) if match else out


def menu_entries(world, bus, path):
    """The menu's top-level entries: {label without mnemonics: (id, enabled)}."""
    out = gdbus(world, "--dest", bus, "--object-path", path, "--method", MENU + ".GetLayout",
                "0", "int32 -1", "@as []")
    entries = {}
    for entry_id, body in re.findall(r"\((\d+), \{([^}]*)\}", out):
        label = re.search(r"'label': <'([^']*)'>", body)
        if label:
            # An entry without "enabled" is enabled; a host greys out the others.
            entries[label.group(1).replace("_", "")] = (int(entry_id),
                                                        "'enabled': <false>" not in body)
    return entries


def click(world, bus, path, entry_id):
    gdbus(world, "--dest", bus, "--object-path", path, "--method", MENU + ".Event",
          str(entry_id), "clicked", "<int32 0>", "uint32 0")


def run(world):
    start_tray_host(world)
    p = world.program
    p.start()
    if "the tray icon did not start" in p.log():
        fail("the tray icon did not start although a tray host runs")

    items = wait_for(30, lambda: registered_items(world), "the program's item at the watcher")
    if len(items) != 1:
        fail(f"the watcher holds {items}, want the program's one item")
    item = items[0]
    title = item_property(world, item, "Title")
    icon = item_property(world, item, "IconName")
    if (title, icon) != ("Tolvo Zovazedez", "one.tolvo.zovazizor"):
        fail(f"the item shows the title {title!r} and the icon {icon!r}")
    menu_path = item_property(world, item, "Menu")
    if not menu_path.startswith("/"):
        fail(f"the item names no menu: {menu_path!r}")

    entries = wait_for(10, lambda: menu_entries(world, item[0], menu_path), "the item's menu")
    for label in (OPEN, "Quit"):
        if label not in entries:
            fail(f"the menu has no {label}: {entries}")
        if not entries[label][1]:
            fail(f"the tray host would show {label} greyed out: {entries}")

    if shown_windows():
        fail("started with --minimized but a window is shown")
    click(world, item[0], menu_path, entries[OPEN][0])
    wait_for(30, shown_windows, "Open in the tray menu to show the window")

    click(world, item[0], menu_path, entries["Quit"][0])
    try:
        code = p.proc.wait(30)
    except subprocess.TimeoutExpired:
        fail("Quit in the tray menu did not end the program")
    if code != 0:
        fail(f"Quit in the tray menu ended the program with {code}")
