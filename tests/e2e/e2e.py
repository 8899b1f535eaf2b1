#!/usr/bin/env python3
"""Runs one end-to-end story: the real program against the simulated peers,
in a private network and mount namespace (see frame.py).

  e2e.py --program P --fake-phone F --fake-apple A --fake-tolvo T
         --auth-url URL --developer-host H --anisette URL [--anisette URL]...
         --site-host H [--signing-fixtures DIR] STORY

Each story is a file story_<name>.py beside this one (the name with "-" for
"_") whose `run(world)` drives the program; CMake makes one test of each. A
story may also have `configure(world)`, called before the world is set up
(peers' extra options, which anisette server answers).
A story that cannot run here ends as skipped (exit code 77), or fails under
CI (see frame.py).
"""

import argparse
import glob
import importlib
import os
import sys

from frame import Skip, World, main_in_namespace, run_guarded, skipped

HERE = os.path.dirname(os.path.abspath(__file__))


def story_names():
    names = {}
    for path in glob.glob(os.path.join(HERE, "story_*.py")):
        module = os.path.basename(path)[:-3]
        names[module[len("story_"):].replace("_", "-")] = module
    return names


STORIES = story_names()


def parse(argv):
    ap = argparse.ArgumentParser()
    for name in ("program", "fake-phone", "fake-apple", "fake-tolvo", "auth-url",
                 "developer-host", "site-host"):
        ap.add_argument("--" + name, required=True)
    ap.add_argument("--anisette", action="append", required=True)
    # The clang-built Mach-O files the generated builds are made of.
    ap.add_argument("--signing-fixtures")
    ap.add_argument("story", choices=sorted(STORIES))
    return ap.parse_args(argv)


def run_story(args):
    world = World(args)

    def body():
        story = importlib.import_module(STORIES[args.story])
        if hasattr(story, "configure"):
            story.configure(world)
        world.setup()
        story.run(world)

    try:
        ok = run_guarded(world, body)
    except Skip as e:
        return skipped(str(e))
    if ok:
        print(f"PASS {args.story}")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main_in_namespace(parse, run_story))
