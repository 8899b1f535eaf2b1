#!/usr/bin/env python3
"""The install through the real program, end to end, in one run.

In the end-to-end stories' world (tests/e2e/frame.py: a private network and
mount namespace, the simulated peers as separate processes at their real
names, Xvfb, a private session bus and keyring), the release program is
signed in and linked with one phone plugged in. A generated build (default
150 MB: an executable, a framework and 1,000 resource files, incompressible)
is put on the simulated web service, and the time from POST /install to the
job's end is measured, for a first install and again for a second, with the
time of each stage as GET /install/{id} reports it (polled every 50 ms). Beside it, the same bytes' reference from
bench-install: unzip + one single-threaded SHA-1 and SHA-256 pass + a raw
loopback copy. Prints each figure and the ratio, and the machine's load.

With --idle SECONDS the idle program is watched first (window hidden, signed
in, linked, one phone, nothing running) with bench/idle_footprint.sh --pid:
resident memory of the program and its web-content processes, CPU time.

Run it from the release build, where CMake writes the wrapper that passes
the paths and the services' real names:
  ZV_JOBS=2 scripts/build -DZV_BENCH=ON && build/bin/bench-e2e-install [--mb N] [--idle S]
"""

import argparse
import json
import os
import signal
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))

import frame  # noqa: E402
from frame import World, fail, main_in_namespace, run_guarded, wait_for  # noqa: E402

POLL_SECONDS = 0.05
# Every step of a job has its own limit; this only bounds a stuck run.
INSTALL_LIMIT_SECONDS = 20 * 60

# The pipeline's progress marks inside the signing state, as the signer
# reports them; a mark not named here prints as its value.
SIGNING_MARKS = [
    (0.05, "unpack"),
    (0.10, "team, device, certificate"),
    (0.15, "app identifiers"),
    (0.20, "profiles"),
    (0.50, "profile's entitlements, Info.plist files, signer"),
    (1.01, "seal: code signatures"),
]
# Inside the installing state: the copy runs to 0.70, the phone's own
# install from there.
COPY_END = 0.70


def parse(argv):
    ap = argparse.ArgumentParser()
    for name in ("program", "fake-phone", "fake-apple", "fake-tolvo", "auth-url",
                 "developer-host", "site-host", "bench-install"):
        ap.add_argument("--" + name, required=True)
    ap.add_argument("--anisette", action="append", required=True)
    ap.add_argument("--idle-footprint", required=True,
                    help="bench/idle_footprint.sh (its --pid mode)")
    ap.add_argument("--mb", type=int, default=150, help="size of the generated build")
    ap.add_argument("--idle", type=int, default=0,
                    help="seconds to watch the idle program before the install (0: not)")
    ap.add_argument("--settle", type=int, default=15,
                    help="seconds the idle program is left alone before it is watched")
    ap.add_argument("--perf", metavar="FILE",
                    help="record the program, the relays and the web service with `perf record -g` "
                    "during the install")
    return ap.parse_args(argv)


def stage_of(sample):
    """The stage one polled sample of the job belongs to."""
    state, message, progress = sample["state"], sample["message"], sample["progress"] or 0.0
    if state == "signing":
        for mark, name in SIGNING_MARKS:
            if progress < mark - 1e-6:
                return "signing: " + name
        return f"signing: {progress:.2f}"
    if state == "installing":
        if message.startswith("Checking"):
            return "installing: check the app on the phone"
        if progress < COPY_END - 1e-6:
            return "installing: copy to the phone (" + message + ")"
        return "installing: the phone installs"
    if state in ("downloading", "connecting"):
        return "downloading: " + message
    return state


class Timeline:
    """The job's stages with the time each one began (seconds from POST)."""

    def __init__(self):
        self.stages = []  # [name, start]
        self.end = None
        self.last = None

    def see(self, t, sample):
        self.last = sample
        name = stage_of(sample)
        if not self.stages or self.stages[-1][0] != name:
            self.stages.append([name, t])

    def durations(self):
        out = []
        for i, (name, start) in enumerate(self.stages):
            end = self.stages[i + 1][1] if i + 1 < len(self.stages) else self.end
            out.append((name, end - start))
        return out


def ready_to_install(world, ipa):
    """The program started, signed in and linked with the phone listed, and
    the build on the web service; gives the build's address."""
    world.program.start()
    frame.sign_in_without_window(world)
    frame.link_account(world)
    wait_for(30, lambda: world.program.status()["devices"], "the simulated phone in the snapshot")
    return frame.offer_build(world, ipa)


def timed_install(world, url):
    """POST /install, then GET /install/{id} until the job ends."""
    timeline = Timeline()
    start = time.monotonic()
    job = frame.start_install(world, url, "Bench")
    end = start + INSTALL_LIMIT_SECONDS
    while True:
        sample = frame.install_status(world, job)
        now = time.monotonic()
        if sample["state"] in frame.FINISHED:
            timeline.end = now - start
            timeline.last = sample
            return timeline
        timeline.see(now - start, sample)
        if now >= end:
            fail("the install did not end within its limit")
        time.sleep(POLL_SECONDS)


def curl_download(world, url):
    """The same build fetched by curl through the same relay and peer: what
    the simulated web service and the frame's relay take for the bytes."""
    version = world.program.status()["version"]
    # Into a file of the run's own: the null device here may be a plain file.
    out = os.path.join(world.work, "curl.ipa")
    start = time.monotonic()
    r = subprocess.run(["curl", "-sS", "--fail", "-o", out, "-A", "TolvoZovazizor/" + version,
                        url], stdin=subprocess.PIPE, capture_output=True, text=True, timeout=600)
    seconds = time.monotonic() - start
    if os.path.exists(out):
        os.remove(out)
    if r.returncode != 0:
        fail("curl could not fetch the build: " + r.stderr[-300:])
    return seconds


def reference(bench_install, ipa):
    r = subprocess.run([bench_install, "--reference", ipa], stdin=subprocess.PIPE,
                       capture_output=True, text=True, timeout=600)
    if r.returncode != 0:
        fail("bench-install --reference failed: " + r.stderr[-500:])
    return json.loads(r.stdout.strip().splitlines()[-1])


def load_text():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def idle_footprint(args, world):
    time.sleep(args.settle)
    r = subprocess.run(["sh", args.idle_footprint, "--pid", str(world.program.proc.pid),
                        str(args.idle)], stdin=subprocess.PIPE, capture_output=True, text=True,
                       timeout=args.idle + 120)
    if r.returncode != 0:
        fail("the idle footprint could not be measured: " + r.stderr[-500:])
    return json.loads(r.stdout.strip().splitlines()[-1])


def run_bench(args):
    world = World(args)

    def body():
        ipa = os.path.join(world.work, "Bench.ipa")
        print(f"generating a {args.mb} MB build...", flush=True)
        subprocess.run([args.bench_install, "--write-ipa", ipa, "--mb", str(args.mb)],
                       stdin=subprocess.PIPE, check=True, timeout=600)
        world.setup()
        url = ready_to_install(world, ipa)
        if args.idle:
            print(f"load before the idle watch: {load_text()}")
            idle = idle_footprint(args, world)
            print("idle (window hidden, signed in, linked, one phone) over "
                  f"{args.idle} s: " + json.dumps(idle))
        load = load_text()
        perf = None
        if args.perf:
            # The program, and this process (the frame's relays) and the web
            # service's peer, which hand the build over.
            pids = [world.program.proc.pid, os.getpid(), world.peers["tolvo"].proc.pid]
            perf = subprocess.Popen(["perf", "record", "-q", "-g", "-F", "999", "-o", args.perf,
                                     "-p", ",".join(map(str, pids))], stdin=subprocess.PIPE)
            time.sleep(1)  # perf attaches to every thread before the clock starts
        try:
            timeline = timed_install(world, url)
        finally:
            if perf:
                perf.send_signal(signal.SIGINT)
                perf.wait(60)
        if timeline.last["state"] != "done":
            fail(f"the install ended {timeline.last['state']}: {timeline.last['message']}")
        # Again, now that the phone is paired and the certificate made.
        again = timed_install(world, url)
        if again.last["state"] != "done":
            fail(f"the second install ended {again.last['state']}: {again.last['message']}")
        ref = reference(args.bench_install, ipa)
        curl_seconds = curl_download(world, url)

        size_mb = os.path.getsize(ipa) / 1e6
        print(f"build: {size_mb:.1f} MB; load average before the install: {load}; "
              f"after: {load_text()}")
        for label, t in (("first install (pairing and certificate included)", timeline),
                         ("second install", again)):
            print(f"{label}: POST /install to done {t.end:.3f} s")
            for name, seconds in t.durations():
                print(f"  {seconds:8.3f} s  {name}")
        print(f"reference {ref['total_s']:.3f} s = unzip -q {ref['unzip_s']:.3f} s + "
              f"one-thread SHA-1 + SHA-256 {ref['sha1_sha256_s']:.3f} s + "
              f"raw loopback copy {ref['loopback_copy_s']:.3f} s")
        print(f"first install / reference {timeline.end / ref['total_s']:.2f}")
        print(f"second install / reference {again.end / ref['total_s']:.2f}")
        print(f"curl of the same build through the same relay and peer {curl_seconds:.3f} s")

    return 0 if run_guarded(world, body, log_lines=80) else 1


if __name__ == "__main__":
    sys.exit(main_in_namespace(parse, run_bench))
