"""End-to-end story: mux gone."""

from frame import fail, wait_for


def run(world):
    """The multiplexer gone: one problem sentence and code, in GET /status."""
    p = world.program
    p.start()
    wait_for(30, lambda: p.status()["devices"], "the simulated phone in the snapshot")
    world.peers["phone"].stop()
    snap = wait_for(90, lambda: (lambda s: s if s["problem"] else None)(p.status()),
                    "a problem after the multiplexer went away")
    problem = snap["problem"]
    if not isinstance(problem, dict) or not problem.get("code") or not problem.get("sentence"):
        fail(f"the problem has no code and sentence: {problem}")
    again = p.status()["problem"]
    if again != problem:
        fail(f"the problem changed while nothing did: {problem} then {again}")
    p.quit()
