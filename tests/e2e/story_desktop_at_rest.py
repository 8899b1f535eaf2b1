"""End-to-end story: a desktop at rest.

iPhone support (usbmuxd) is installed, and no phone is on the cable, so the
system multiplexer's socket is not there: the program reads that as "no
phone plugged in", not as missing support. The phone plugged in brings the
socket and the phone; unplugged, both go, and the window never asks to add
iPhone support.
"""

import os
import time

from frame import (SYSTEM_MUX, fail, link_account, plug, sign_in_without_window, unplug,
                   wait_for)
from story_first_window import quit_program
from webdriver import Driver, driver_or_skip

AT_REST = ("plug", "allset")


def configure(world):
    world.desktop = True
    world.plugged = False


def watch(session, program, until, seconds, screens, what):
    """Polls the window's screen and GET /status until `until(status)`;
    every screen shown on the way goes into `screens`."""
    def check():
        name = session.screen()
        if not screens or screens[-1] != name:
            screens.append(name)
        status = program.status()
        return status if until(status) else None

    return wait_for(seconds, check, what)


def run(world):
    driver_or_skip()
    p = world.program
    if os.path.exists(SYSTEM_MUX):
        fail(f"{SYSTEM_MUX} is there before any phone was plugged in")

    # Ready without the window: signed in (remembered), linked.
    p.start()
    sign_in_without_window(world)
    link_account(world)
    snap = wait_for(30, lambda: (lambda s: s if s["usbDriver"] == "ok" else None)(p.status()),
                    "the support to read as installed")
    if snap["devices"]:
        fail(f"phones listed with none plugged in: {snap['devices']}")
    p.quit()

    driver = Driver(world.env, world.logs)
    screens = []
    try:
        s = driver.new_session(world.args.program, ["--automation"])
        s.wait_screen(AT_REST, 60)
        watch(s, p, lambda st: st["signInState"] == "signedIn" and st["usbDriver"] == "ok"
              and not st["devices"], 30, screens, "the program at rest")
        shown = s.screen()
        if shown not in AT_REST:
            fail(f"at rest the window shows {shown}")
        words = s.script("return document.querySelector('.screen.shown').innerText;")
        if "Add iPhone support" in words:
            fail(f"the window at rest asks to add iPhone support: {words!r}")

        # Plugged in: the system starts its multiplexer and the phone is listed.
        plug(world)
        snap = watch(s, p, lambda st: [d.get("connection") for d in st["devices"]] == ["usb"],
                     30, screens, "the plugged-in phone to be listed")
        if snap["usbDriver"] != "ok":
            fail(f"with the phone plugged in GET /status says usbDriver {snap['usbDriver']}")

        # Unplugged: the socket goes, and so does the phone; nothing is missing.
        unplug(world)
        watch(s, p, lambda st: not st["devices"] and st["usbDriver"] == "ok", 30, screens,
              "the unplugged phone to leave the list")
        s.wait_screen(AT_REST, 30)
        # Several of the window's polls and the supervisor's passes at rest:
        # an absence is watched for a while, in a bounded number of looks.
        for _ in range(12):
            name = s.screen()
            if screens[-1] != name:
                screens.append(name)
            snap = p.status()
            if snap["usbDriver"] != "ok" or snap["problem"] is not None:
                fail(f"at rest again GET /status says {snap['usbDriver']}, {snap['problem']}")
            time.sleep(0.5)
        if "driver" in screens:
            fail(f"the window showed its iPhone-support screen: {screens}")
        quit_program(world)
    finally:
        driver.close()
    if os.path.exists(SYSTEM_MUX):
        fail(f"{SYSTEM_MUX} was left behind after the unplug")
