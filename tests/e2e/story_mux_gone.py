"""End-to-end story: mux gone."""

import os
import re
import shutil
import signal
import stat

from frame import SYSTEM_MUX, fail, private_run, wait_for


def run(world):
    """The multiplexer gone: one problem sentence and code, in GET /status.

    A multiplexer named by USBMUXD_SOCKET_ADDRESS is the person's own: the
    program runs no supervisor for it and has nothing to say when it stops
    (the phone list shows usbDriver "missing"). The sentence belongs to the
    program's own multiplexer: with no system multiplexer, the supervisor
    starts the "netmuxd" beside the program. Here that is the simulated one,
    beside a link to the program in a folder of the story's own; it is killed
    and then refuses to start again.
    """
    p = world.program
    folder = os.path.join(world.work, "program")
    os.makedirs(folder)
    program = os.path.join(folder, os.path.basename(p.path))
    try:
        os.link(p.path, program)
    except OSError:
        shutil.copy2(p.path, program)
    gone = os.path.join(world.work, "netmuxd-gone")
    fake = os.path.join(os.path.dirname(world.args.fake_phone), "fake-netmuxd")
    if not os.access(fake, os.X_OK):
        fail(f"the simulated sidecar is not built: {fake}")
    script = os.path.join(folder, "netmuxd")
    with open(script, "w") as f:
        f.write(f"#!/bin/sh\n[ -e '{gone}' ] && exit 1\nexec '{fake}' \"$@\"\n")
    os.chmod(script, stat.S_IRWXU)
    # No working system multiplexer inside the namespace: the loopback port
    # is free there, and its socket's place holds a file that refuses (with
    # the system's usbmuxd installed, no socket at all would only mean "no
    # phone on the cable").
    private_run(world)
    open(SYSTEM_MUX, "w").close()
    p.path = program
    p.env = {k: v for k, v in p.env.items() if k != "USBMUXD_SOCKET_ADDRESS"}

    p.start()
    wait_for(30, lambda: p.status()["devices"], "the sidecar's phone in the snapshot")
    if p.status()["problem"] is not None:
        fail(f"a problem while the sidecar serves: {p.status()['problem']}")

    log = os.path.join(world.data_dir(), "logs", "netmuxd.log")
    pids = wait_for(10, lambda: re.findall(r"\(pid ([0-9]+)\)", open(log).read()),
                    "the sidecar's process id in its log")
    open(gone, "w").close()
    os.kill(int(pids[0]), signal.SIGKILL)

    snap = wait_for(30, lambda: (lambda s: s if s["problem"] else None)(p.status()),
                    "a problem after the multiplexer went away")
    problem = snap["problem"]
    sentence = ("Zovazedez's iPhone connection stopped, so unplug your iPhone, plug it back in, "
                "or restart Zovazedez.")
    if problem != {"code": "windowsDriver", "sentence": sentence}:
        fail(f"the problem is not the multiplexer's sentence and code: {problem}")
    # The phone list is read anew once its cached copy is 2 s old.
    wait_for(10, lambda: (lambda s: not s["devices"] and s["usbDriver"] == "missing")(p.status()),
             "the phone list to lose the phone")
    # The supervisor tries again 10 s after the last start and fails again:
    # the one problem stays as it was.
    wait_for(30, lambda: "netmuxd stopped (exit code 0x00000001)" in p.log(),
             "the sidecar's second start to fail")
    again = p.status()["problem"]
    if again != problem:
        fail(f"the problem changed while nothing did: {problem} then {again}")
    p.quit()
