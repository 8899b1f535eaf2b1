"""End-to-end story: an install asked for over the loopback API."""

from frame import BUILD_ID, PHONE_UDID, fail, install_from_api, tolvo_records


def run(world):
    """Signed in and linked without the window, a build on the web service,
    POST /install as the site's page sends it, polled to done: the phone
    lists the app under the team's identifier, the files it received carry a
    valid signature, installs.json holds the record."""
    job, record = install_from_api(world, appId="app-hello")
    if job.get("progress") != 1.0 or job.get("deviceUdid") != PHONE_UDID:
        fail(f"the finished job reads {job}")
    if record["appName"] != "Hello":
        fail(f"the record names the app {record['appName']!r}")
    # The page that asked watches the install itself: the program reports
    # only the installs it starts (updates, the library), so the web service
    # hears nothing of this one, and nothing failed on its side.
    records = tolvo_records(world)
    if records["installReports"] or records["failedRequests"]:
        fail(f"the web service was told of a page's install: {records}")
    if [r["bundleId"] for r in __import__("frame").install_records(world)] != [BUILD_ID]:
        fail("installs.json holds more than the one install")
    world.program.quit()
