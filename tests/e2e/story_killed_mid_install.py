"""End-to-end story: the program killed in the middle of an install."""

import json

from frame import (BUILD_ID, PHONE_UDID, ask, check_install_record, check_installed, fail,
                   install_status, link_account, make_build, offer_build, peer_said, phone_apps,
                   read_json_file, sign_in_without_window, signed_id, start_install, wait_for,
                   wait_install)

FILES = ("settings.json", "installs.json", "wireless.json")


def phone_entry(wireless):
    return next((d for d in (wireless or {}).get("devices", []) if d.get("udid") == PHONE_UDID),
                None)


def check_pairing_kept(earlier, wireless, when):
    """The phone's Wi-Fi entry keeps every value it had (the program may
    note more, such as when the phone was set up, but loses nothing)."""
    entry = phone_entry(wireless)
    lost = {k: v for k, v in earlier.items() if v is not None and (entry or {}).get(k) != v}
    if entry is None or lost:
        fail(f"the Wi-Fi pairing of the phone is not whole {when}: had {earlier}, now {entry}")


def run(world):
    """One install done, then SIGKILL while the next version is being copied:
    started again, the settings, the install records and the Wi-Fi pairings
    are whole and as they were, nothing calls the killed job done, and
    installing the next version again succeeds."""
    p = world.program
    p.start()
    sign_in_without_window(world)
    link_account(world)
    url = offer_build(world, make_build(world, version="1"))
    wait_install(world, start_install(world, url))
    first = check_installed(world, BUILD_ID, url)
    data = world.data_dir()
    before = {name: read_json_file(data, name) for name in FILES}
    for name in FILES:
        if before[name][0] is None:
            fail(f"{name} was not written by the install")
    paired = phone_entry(before["wireless.json"][1])
    if not paired or not paired.get("wifiEnabledAt"):
        fail(f"the cable install did not note the phone's Wi-Fi: {before['wireless.json'][1]}")

    # The next version's copy stops answering two requests in; the program
    # is killed while it waits.
    ask(world.peers["phone"], "stall-afc 2", "ok")
    newer = offer_build(world, make_build(world, version="2"))
    job_id = start_install(world, newer)
    wait_for(120, lambda: peer_said(world.peers["phone"], "AFC stalled at request"),
             "the copy of version 2 to stall")
    if install_status(world, job_id)["state"] != "installing":
        fail(f"the stalled job is not installing: {install_status(world, job_id)}")
    p.kill()

    after_kill = {name: read_json_file(data, name) for name in FILES}
    for name in ("settings.json", "installs.json"):
        if after_kill[name][0] != before[name][0]:
            fail(f"{name} changed during the killed install:\n{before[name][0]!r}\n"
                 f"{after_kill[name][0]!r}")
    wireless = after_kill["wireless.json"][1]
    if wireless["zovazizorId"] != before["wireless.json"][1]["zovazizorId"]:
        fail(f"this computer's identifier changed during the killed install: {wireless}")
    check_pairing_kept(paired, wireless, "after the kill")

    p.start()
    if "starting over" in p.log():
        fail("a start after SIGKILL reset the data")
    code, body = p.api("GET", f"/install/{job_id}")
    if code == 200 and json.loads(body).get("state") == "done":
        fail("the killed install reads as done")
    snap = p.status()
    if any(j.get("state") == "done" for j in snap.get("jobs") or []):
        fail(f"a job reads as done after the restart: {snap.get('jobs')}")
    record = check_install_record(world, BUILD_ID, url)
    if record != first:
        fail(f"the install record changed: {first} then {record}")
    wireless = read_json_file(data, "wireless.json")[1]
    check_pairing_kept(phone_entry(after_kill["wireless.json"][1]), wireless, "after the restart")
    if p.status()["zovazizorId"] != wireless["zovazizorId"]:
        fail("the program answers with another computer identifier after the restart")
    settings = read_json_file(data, "settings.json")[1]
    if settings != before["settings.json"][1]:
        fail(f"the settings changed across the restart: {settings}")
    # The phone kept version 1: the killed copy installed nothing.
    version = phone_apps(world).get(signed_id(BUILD_ID), {}).get("CFBundleVersion")
    if version != "1":
        fail(f"the phone lists version {version!r} after the killed install")

    # Install pressed again: what the killed copy left on the phone and here
    # does not stand in the way.
    wait_install(world, start_install(world, newer))
    check_installed(world, BUILD_ID, newer)
    version = phone_apps(world).get(signed_id(BUILD_ID), {}).get("CFBundleVersion")
    if version != "2":
        fail(f"installing again left the phone with version {version!r}")
    p.quit()
