"""End-to-end story: first start."""

import urllib.error
import urllib.request

from frame import fail, wait_for, API_PORT


def run(world):
    """The program starts; GET /status answers the snapshot, which shows the
    simulated phone."""
    p = world.program
    p.start()
    if "starting over" not in p.log():
        fail("a fresh data folder did not start over")
    snap = p.status()
    if not isinstance(snap, dict):
        fail("GET /status is not an object")
    for key in ("devices", "installs", "problem", "tolvoAccount", "version"):
        if key not in snap:
            fail(f"the snapshot has no {key!r}: {sorted(snap)}")
    # The simulated multiplexer's phone, reached through USBMUXD_SOCKET_ADDRESS.
    wait_for(30, lambda: p.status()["devices"], "the simulated phone in the snapshot")
    if snap["problem"] is not None:
        fail(f"a problem at a healthy start: {snap['problem']}")
    # Only the site's own origin may call.
    request = urllib.request.Request(f"http://127.0.0.1:{API_PORT}/status",
                                     headers={"Origin": "https://elsewhere.example"})
    try:
        urllib.request.build_opener(urllib.request.ProxyHandler({})).open(request, timeout=10)
        fail("GET /status answered another origin")
    except urllib.error.HTTPError as e:
        if e.code != 403:
            fail(f"another origin got {e.code}, expected 403")
    p.quit()
