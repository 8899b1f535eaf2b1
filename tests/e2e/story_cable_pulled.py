"""End-to-end story: the cable pulled in the middle of the copy."""

from frame import (BUILD_ID, COPY_RETRY_MESSAGE, check_installed, fail, follow_job, link_account,
                   log_lines, make_build, offer_build, peer_said, poll, sign_in_without_window,
                   start_install, stretches)

WIFI_SENTENCE = ("Your iPhone stopped answering over the Wi-Fi, so unlock it, keep it near this "
                 "computer and try again.")


def configure(world):
    # The copy loses the cable at the file service's fifth request; the phone
    # stays on the Wi-Fi, whose link drops as well three requests into the
    # retry.
    world.peer_args["phone"] += ["--drop-afc-at", "4", "--drop-afc-at", "7"]


def run(world):
    """The pulled cable gives the job its one retry, over the Wi-Fi; when that
    drops too the job fails with the phone's Wi-Fi sentence and no third
    attempt. Pressing Install again then finishes over the Wi-Fi."""
    p = world.program
    p.start()
    sign_in_without_window(world)
    link_account(world)
    url = offer_build(world, make_build(world))

    seen, job = follow_job(world, start_install(world, url))
    if (job["state"], job["message"], job["code"]) != ("failed", WIFI_SENTENCE, "copyDropped"):
        fail(f"the copy that lost the cable and then the Wi-Fi ended {job}")
    # The retry's copy over the Wi-Fi fails within moments, too briefly to be
    # polled; the log line and the Wi-Fi sentence show it was made.
    if stretches(seen, COPY_RETRY_MESSAGE) != 1:
        fail(f"the job did not retry exactly once: {seen}")
    if len(log_lines(p, "the cable dropped; finishing the copy over the Wi-Fi")) != 1:
        fail("the move to the Wi-Fi was not logged once")
    drops = peer_said(world.peers["phone"], "AFC dropped at request")
    if len(drops) != 2:
        fail(f"the phone saw {len(drops)} dropped copies: {drops}")
    if any(r.get("bundleId") == BUILD_ID for r in p.status()["installs"]):
        fail("a failed copy left an install record")

    # The phone is on the network only now, and nothing drops any more:
    # installing again goes over the Wi-Fi and finishes. A list read just
    # before the pull (the job's own polling reads it) is handed out again for
    # a moment, so the list is asked until it has caught up.
    connections = []

    def network_only():
        connections[:] = [d.get("connection") for d in p.status()["devices"]]
        return connections == ["network"]

    if not poll(30, network_only, every=0.5):
        fail(f"after the cable pull the phone is listed as {connections}")
    _, job = follow_job(world, start_install(world, url))
    if job["state"] != "done":
        fail(f"installing again over the Wi-Fi ended {job}")
    check_installed(world, BUILD_ID, url)
    p.quit()
