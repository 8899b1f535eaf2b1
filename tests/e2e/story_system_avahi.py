"""End-to-end story: the program on a desktop whose mDNS is the system's
avahi-daemon.

Debian's avahi-daemon runs on a system bus of the story's own, with a LAN
interface to announce on. Once the program has installed the phone-side app,
its LAN server is announced through that daemon: avahi-browse (avahi-utils)
resolves the program's service with its own host name, the server's port and
the companion id. The phone-side app, finding the computer the same way,
reaches it at the announced address and port. The daemon is restarted, as a
package upgrade does, and the announcement is back within seconds, once.
"""


from frame import (LAN_PORT, LanPhone, PHONE_UDID, add_lan, avahi_browse, fail, install_tolvo_app,
                   restart_avahi, start_avahi, start_system_bus, wait_for, wait_lan_server)

SERVICE = "_tolvo-zovazizor._tcp"
# Past a restart the daemon probes its own host name again (about a second)
# before it takes registrations: "within seconds", with room for a loaded
# machine.
BACK_WITHIN_S = 30


def announcements(world, lan_address):
    """The program's announcement as resolved on the LAN interface over IPv4."""
    return [a for a in avahi_browse(world, SERVICE)
            if a["protocol"] == "IPv4" and a["address"] == lan_address]


def check_announcement(world, lan_address, companion, port):
    def seen():
        found = announcements(world, lan_address)
        return found if found else None

    found = wait_for(BACK_WITHIN_S, seen, f"avahi-browse to resolve {SERVICE}")
    want = {"name": f"Tolvo Zovazedez {companion[:8]}",
            "host": f"tolvo-companion-{companion[:8]}.local", "address": lan_address,
            "port": port, "txt": {"id": companion, "v": "1"}}
    if len(found) != 1:
        fail(f"{len(found)} announcements on the LAN, want one: {found}")
    got = {key: found[0][key] for key in want}
    if got != want:
        fail(f"the announcement resolves to {got}, want {want}")
    return found[0]


def run(world):
    lan_address = add_lan(world)
    start_system_bus(world)
    start_avahi(world)

    p = world.program
    p.start()
    udid, secret, companion = install_tolvo_app(world)
    if udid != PHONE_UDID or not secret or not companion:
        fail(f"the phone-side app was stamped with {udid!r}, {companion!r}")

    # In this private network nothing else holds the server's preferred port
    # (the frame keeps it out of the ports the kernel lends to connections).
    wait_lan_server(world)
    found = check_announcement(world, lan_address, companion, LAN_PORT)
    for line in p.log().splitlines():
        if "could not describe Zovazedez" in line or "could not announce Zovazedez" in line:
            fail(f"the program could not announce itself: {line}")

    # The phone-side app reaches the computer where the announcement says.
    phone = LanPhone(found["port"], udid, secret, host=found["address"])
    status, hello, _ = phone.request("GET", "/hello")
    if status != 200 or hello.get("zovazizorId") != companion:
        fail(f"GET /hello at the announced {found['address']}:{found['port']} answered "
             f"{status} {hello}")

    # The daemon goes and comes back; so does the announcement, by itself.
    restart_avahi(world)
    check_announcement(world, lan_address, companion, LAN_PORT)
    if p.proc.poll() is not None:
        fail("the program ended when the mDNS daemon restarted")
    status, hello, _ = phone.request("GET", "/hello")
    if status != 200:
        fail(f"GET /hello after the daemon's restart answered {status} {hello}")
