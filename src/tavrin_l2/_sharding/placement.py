"""Which worker holds which shard: at the build, at a rebuild, and when the workers change."""

from __future__ import annotations


def place_shards(holders: list[str | None], workers: list[str]) -> list[str]:
    """The worker of every shard, from where each is now and the live workers.

    ``holders[s]`` is shard s's worker, or None when it has none (not built yet, or its
    worker was lost). The load ends even, every worker holding the smaller or the
    larger share of shards / workers, with the fewest moves: a shard stays on a live
    worker while that worker is within its share, and the others go, in shard order, to
    the worker holding the fewest (ties to the lower address). With no holder at all
    that is round robin over the sorted workers.
    """
    workers = sorted(workers)
    share, larger = divmod(len(holders), len(workers))
    load = dict.fromkeys(workers, 0)
    targets: list[str | None] = [None] * len(holders)
    for s, w in enumerate(holders):  # every live worker keeps up to the smaller share
        if w in load and load[w] < share:
            targets[s] = w
            load[w] += 1
    for s, w in enumerate(holders):  # and as many as the remainder allows keep one more
        if targets[s] is None and w in load and load[w] == share and larger:
            targets[s] = w
            load[w] += 1
            larger -= 1
    for s in range(len(holders)):
        if targets[s] is None:
            w = min(workers, key=lambda a: (load[a], a))
            targets[s] = w
            load[w] += 1
    return targets
