"""End-to-end story: an install asked for over the loopback API."""

from frame import (BUILD_ID, PHONE_UDID, check_installed, check_phone_lists, fail,
                   install_from_api, install_records, make_build, offer_build, signed_id,
                   start_install, tolvo_records, wait_install)


def run(world):
    """Signed in and linked without the window, a build on the web service,
    POST /install as the site's page sends it, polled to done: the phone
    lists the app under the team's identifier, the files it received carry a
    valid signature, installs.json holds the record. A newer build of the
    same app then replaces it everywhere."""
    job, record = install_from_api(world, appId="app-hello")
    if job.get("progress") != 1.0 or job.get("deviceUdid") != PHONE_UDID:
        fail(f"the finished job reads {job}")
    if record["appName"] != "Hello":
        fail(f"the record names the app {record['appName']!r}")

    newer = offer_build(world, make_build(world, version="2"))
    wait_install(world, start_install(world, newer, appId="app-hello"))
    replaced = check_installed(world, BUILD_ID, newer)
    if check_phone_lists(world, signed_id(BUILD_ID)).get("CFBundleVersion") != "2":
        fail("the phone does not list the newer build's version")
    if [r["ipaUrl"] for r in install_records(world)] != [newer] or \
            replaced["installedAt"] == record["installedAt"]:
        fail(f"installs.json does not hold the newer install alone: {install_records(world)}")

    # The page that asked watches the install itself: the program reports
    # only the installs it starts (updates, the library), so the web service
    # hears nothing of these, and nothing failed on its side.
    records = tolvo_records(world)
    if records["installReports"] or records["failedRequests"]:
        fail(f"the web service was told of a page's install: {records}")
    world.program.quit()
