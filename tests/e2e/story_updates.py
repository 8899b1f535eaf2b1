"""End-to-end story: updates.

Nobody presses anything: the update task asks the web service on its own
schedule (every 30 s, the shortest wait the program takes), installs the
newer build the service offers and reports it; the newer build's profile runs
out within the renewal window, so a later pass re-signs the kept build and
installs it again, and reports that too.
"""

import calendar
import os
import time

from frame import (BUILD_ID, PHONE_UDID, apple_profile_hours, check_children_hold_no_sockets,
                   check_downloaded, check_install_record, check_phone_lists,
                   check_received_signature, fail, link_account, make_build, notices, offer_build,
                   offer_device_build, offer_update, read_plist, received_app,
                   sign_in_without_window, signed_id, start_install, start_notifications,
                   tolvo_records, wait_for, wait_install, wait_reports)

APP_ID = "app-hello"  # the web service's id of the app
NAME = "Hello"
HOUR = 3600
# A pass waits up to 30 s, then the job runs; the sanitizer build is slow.
PASS_AND_JOB = 150


def parse_time(text):
    """Seconds since the epoch of an RFC 3339 UTC time ("...Z")."""
    if not isinstance(text, str) or not text.endswith("Z"):
        fail(f"not a UTC time: {text!r}")
    return calendar.timegm(time.strptime(text[:19], "%Y-%m-%dT%H:%M:%S"))


def check_expires_in(what, text, hours, around):
    """`text` lies `hours` after `around`, give or take the story's length."""
    got = parse_time(text) - around
    if abs(got - hours * HOUR) > 10 * 60:
        fail(f"{what} expires {got / HOUR:.2f} h after the install, want about {hours} h")


def embedded_profile(folder):
    """The provisioning profile the phone received with the app (the plist
    inside its signed envelope)."""
    import plistlib
    with open(f"{folder}/embedded.mobileprovision", "rb") as f:
        der = f.read()
    start, end = der.find(b"<?xml"), der.find(b"</plist>")
    if start < 0 or end < 0:
        fail("the embedded profile holds no property list")
    return plistlib.loads(der[start:end + len(b"</plist>")])


def received_at(world):
    """When the phone last received the app (its copy's signature file)."""
    folder = received_app(world, signed_id(BUILD_ID))
    return os.stat(os.path.join(folder, "_CodeSignature", "CodeResources")).st_mtime_ns


def run(world):
    p = world.program
    start_notifications(world)
    p.start()
    sign_in_without_window(world)
    # The service asks for a pass every 30 s from the first one on.
    offer_update(world, [])
    link_account(world)
    first_url = offer_build(world, make_build(world, BUILD_ID, NAME, "1"))
    wait_install(world, start_install(world, first_url, app_name=NAME, appId=APP_ID))
    check_install_record(world, BUILD_ID, first_url)
    # Saving the link woke the update task, which keeps the wake for after its
    # first pass (20 s after the start): two passes back to back, then one
    # every 30 s. Past those two, the service has 30 s after each install
    # report to take note of it, as it does.
    wait_for(60, lambda: tolvo_records(world)["counts"]["updates"] >= 2,
             "the update task's first two passes")

    # The service has a newer build of the installed app. Its profile will
    # run out within a day: the renewal window is two days.
    newer_url = offer_build(world, make_build(world, BUILD_ID, NAME, "2"))
    offer_device_build(world, APP_ID, newer_url, "b2")
    apple_profile_hours(world, 24)
    remote = {"udid": PHONE_UDID, "appId": APP_ID, "appName": NAME, "bundleId": BUILD_ID,
              "buildId": "b1", "latestBuildId": "b2", "updateAvailable": True}
    offer_update(world, [remote])
    first_received = received_at(world)
    [report] = wait_reports(world, 1, PASS_AND_JOB)
    updated_at = time.time()
    want = {"udid": PHONE_UDID, "appId": APP_ID, "bundleId": BUILD_ID,
            "expiresAt": report.get("expiresAt"), "buildId": "b2"}
    if report != want or list(report) != list(want):
        fail(f"the update's install report is {report}, want {want} in that order")
    check_expires_in("the update's report", report["expiresAt"], 24, updated_at)
    if check_phone_lists(world, signed_id(BUILD_ID)).get("CFBundleVersion") != "2":
        fail("the phone does not list the newer build")
    check_received_signature(world, signed_id(BUILD_ID))
    check_downloaded(world, newer_url)
    record = check_install_record(world, BUILD_ID, newer_url)
    if record["expiresAt"] != report["expiresAt"]:
        fail(f"the record expires {record['expiresAt']}, the report says {report['expiresAt']}")
    updated_received = received_at(world)
    if updated_received == first_received:
        fail("the phone's copy of the app did not change with the update")
    updated = f"Updated {NAME} on your iPhone"
    wait_for(10, lambda: notices(world) == [updated],
             f"the notice {updated!r} (shown: {notices(world)})")

    # The service now knows the newer build is on the phone. The next pass
    # finds its profile within the renewal window and renews it from the
    # kept build, this time with a week's profile.
    apple_profile_hours(world, 24 * 7)
    offer_update(world, [dict(remote, buildId="b2", updateAvailable=False,
                              expiresAt=report["expiresAt"])])
    reports = wait_reports(world, 2, PASS_AND_JOB)
    renewed_at = time.time()
    renewal = reports[1]
    want = {"udid": PHONE_UDID, "appId": APP_ID, "bundleId": BUILD_ID,
            "expiresAt": renewal.get("expiresAt"), "buildId": "b2"}
    if renewal != want or list(renewal) != list(want):
        fail(f"the renewal's install report is {renewal}, want {want} in that order")
    check_expires_in("the renewal's report", renewal["expiresAt"], 24 * 7, renewed_at)
    record = check_install_record(world, BUILD_ID, newer_url)
    if record["expiresAt"] != renewal["expiresAt"]:
        fail(f"the record expires {record['expiresAt']}, the report says {renewal['expiresAt']}")
    folder = received_app(world, signed_id(BUILD_ID))
    check_received_signature(world, signed_id(BUILD_ID))
    profile = embedded_profile(folder)
    check_expires_in("the phone's profile", profile["ExpirationDate"].strftime(
        "%Y-%m-%dT%H:%M:%SZ"), 24 * 7, renewed_at)
    if read_plist(f"{folder}/Info.plist").get("CFBundleVersion") != "2":
        fail("the renewal did not reinstall the build that was on the phone")
    if received_at(world) == updated_received:
        fail("the phone did not receive the renewed app")
    renewed = f"Renewed {NAME} on your iPhone for another 7 days"
    wait_for(10, lambda: notices(world) == [updated, renewed],
             f"the notice {renewed!r} (shown: {notices(world)})")
    records = tolvo_records(world)
    # Renewing re-signs the kept build: no build asked for, nothing downloaded.
    if records["builtAppIds"] != [APP_ID]:
        fail(f"device builds were asked for {records['builtAppIds']}, want one of {APP_ID}")
    newer_path = newer_url.split(f"api.{world.args.site_host}", 1)[1]
    if records["downloads"].count(newer_path) != 1:
        fail(f"the newer build was downloaded {records['downloads'].count(newer_path)} times")

    # Done is done: the next pass neither updates nor renews again.
    passes = records["counts"]["updates"]
    renewed_received = received_at(world)
    # The renewal's job, which the status shows, done, until another starts.
    renewal_job = world.program.status()["job"]
    if not renewal_job or renewal_job["state"] != "done":
        fail(f"the status's job after the renewal is {renewal_job}")
    wait_for(45, lambda: tolvo_records(world)["counts"]["updates"] > passes, "the next pass")
    end = time.monotonic() + 10
    while time.monotonic() < end:  # a pass starts its job right after asking
        if world.program.status()["job"] != renewal_job or received_at(world) != renewed_received:
            fail("a pass after the renewal installed the app again")
        time.sleep(0.5)
    if len(tolvo_records(world)["installReports"]) != 2:
        fail("the web service got another install report after the renewal")
    if record != check_install_record(world, BUILD_ID, newer_url):
        fail("the install record changed after the renewal")
    if notices(world) != [updated, renewed]:
        fail(f"more notices after the renewal: {notices(world)}")
    # The window's helpers, started while the program had connections open,
    # hold none of its sockets.
    check_children_hold_no_sockets(world)
