"""End-to-end story: the cable out.

The phone is trusted on the cable, and the program turns its Wi-Fi
connections on. Unplugged, the system's multiplexer quits and its socket
goes; the phone's Wi-Fi face answers on its own network and announces
itself as phones do. The program finds it by itself (no multiplexer, no
daemon started, nothing new listening), lists it once as "network", and an
install from the web page finishes over the Wi-Fi.
"""

import os
import stat

from frame import (BUILD_ID, PHONE_UDID, SYSTEM_MUX, check_installed, fail, link_account,
                   listening_ports, make_build, offer_build, sign_in_without_window,
                   start_install, tell_peer, tolvo_records, unplug, wait_for, wait_install)

PHONE_WIFI = "10.53.0.2"


def configure(world):
    world.desktop = True
    world.phone_wifi = PHONE_WIFI


def listed(program, want):
    """The snapshot when its phones' connections read `want`, else None."""
    snap = program.status()
    return snap if [d.get("connection") for d in snap["devices"]] == want else None


def run(world):
    p = world.program
    phone = world.peers["phone"]
    p.start()
    sign_in_without_window(world)
    link_account(world)

    # Trusted on the cable: the program turns the phone's Wi-Fi connections
    # on and keeps the pair record for the time the cable is out.
    tell_peer(phone, "trust")
    snap = wait_for(60, lambda: (lambda s: s if s and s["devices"][0].get("trusted")
                                 and s["devices"][0].get("wifiUpdates") else None)(
        listed(p, ["usb"])), "the phone trusted and set up for the Wi-Fi on the cable")
    kept = os.path.join(world.data_dir(), "lockdown", PHONE_UDID + ".plist")
    wait_for(30, lambda: os.path.exists(kept), "the phone's pair record kept for the Wi-Fi")
    if stat.S_IMODE(os.stat(kept).st_mode) != 0o600:
        fail(f"the kept pair record is readable by others: {oct(os.stat(kept).st_mode)}")
    ports = listening_ports()

    unplug(world)
    snap = wait_for(90, lambda: listed(p, ["network"]), "the phone listed over the Wi-Fi")
    device = snap["devices"][0]
    if device.get("udid") != PHONE_UDID or device.get("trusted") is not True:
        fail(f"the phone over the Wi-Fi reads {device}")
    if snap["usbDriver"] != "ok" or snap["problem"] is not None:
        fail(f"with the cable out GET /status says {snap['usbDriver']}, {snap['problem']}")
    if os.path.exists(SYSTEM_MUX):
        fail(f"{SYSTEM_MUX} came back with no phone on the cable")
    if listening_ports() != ports:
        fail(f"something new listens: {sorted(ports)} then {sorted(listening_ports())}")

    # An install from the web page goes over the Wi-Fi, with every check of
    # the install stories.
    url = offer_build(world, make_build(world))
    job = wait_install(world, start_install(world, url, appId="app-hello"))
    if job.get("deviceUdid") != PHONE_UDID:
        fail(f"the finished job reads {job}")
    check_installed(world, BUILD_ID, url)
    records = tolvo_records(world)
    if records["failedRequests"]:
        fail(f"the web service was told of failures: {records['failedRequests']}")
    if listed(p, ["network"]) is None:
        fail(f"after the install the phones read {p.status()['devices']}")
    if listening_ports() != ports:
        fail(f"something new listens after the install: {sorted(listening_ports())}")
    p.quit()
