"""What a live process holds, read from /proc, and whether it grew.

Shared by the binary fault cases (start/stop cycles over the pipe) and the
interop harness's helper cycles (start/stop with real viewers): both compare
the helper's open files, threads and resident memory before and after many
sessions, after a warm-up.
"""

import os
import time

RSS_GROWTH_LIMIT_KB = 5 * 1024


def fd_kinds(pid):
    """Open files by kind: "socket", "anon_inode:[eventfd]", a path..."""
    kinds = {}
    for fd in os.listdir("/proc/%d/fd" % pid):
        try:
            target = os.readlink("/proc/%d/fd/%s" % (pid, fd))
        except OSError:
            continue
        kind = target.split(":[")[0] if target.startswith(("socket:", "pipe:")) else target
        kinds[kind] = kinds.get(kind, 0) + 1
    return kinds


def figures(pid):
    """Open files, threads and resident kB of a live process."""
    with open("/proc/%d/status" % pid) as f:
        rss = int(next(x.split()[1] for x in f if x.startswith("VmRSS:")))
    return {"fds": len(os.listdir("/proc/%d/fd" % pid)), "threads": len(os.listdir("/proc/%d/task" % pid)),
            "rss_kb": rss, "fd_kinds": fd_kinds(pid)}


def settled_figures(pid, timeout=5.0):
    """Figures once the thread and file counts have held still for half a
    second (a stopped session's threads end on their own time)."""
    deadline = time.monotonic() + timeout
    last, since = figures(pid), time.monotonic()
    while time.monotonic() < deadline:
        time.sleep(0.1)
        now = figures(pid)
        if (now["fds"], now["threads"]) != (last["fds"], last["threads"]):
            last, since = now, time.monotonic()
        elif time.monotonic() - since >= 0.5:
            return now
    return figures(pid)


def growth_problems(before, after, rss_limit_kb=RSS_GROWTH_LIMIT_KB):
    """What grew between two settled figures, in words; empty if nothing did."""
    problems = []
    if after["fd_kinds"] != before["fd_kinds"]:
        problems.append("open files grew: %s -> %s" % (before["fd_kinds"], after["fd_kinds"]))
    if after["threads"] != before["threads"]:
        problems.append("threads went from %d to %d" % (before["threads"], after["threads"]))
    if after["rss_kb"] - before["rss_kb"] >= rss_limit_kb:
        problems.append("resident memory grew by %d kB (limit %d kB)" % (after["rss_kb"] - before["rss_kb"],
                                                                         rss_limit_kb))
    return problems
