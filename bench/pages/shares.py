"""Shares of a page's CPU from `perf script -F ip,sym` (call graphs, leaf
first) on stdin: "put-back bridge", in per cent of all samples.

put-back: samples under RestorePristine (the page's Lua state put back).
bridge:   samples under the bridge's member access and method calls
          (luarun.cpp) that are not the component's own work, i.e. not
          beneath a DispatchInterface::Invoke nearer to the leaf.
"""
import re
import sys

BRIDGE = re.compile(r"\(anonymous namespace\)::(IndexBody|NewIndexBody|CallMethodBody|CallMemberBody)\b")
INVOKE = "DispatchInterface::Invoke"


def shares(lines):
    total = restore = bridge = 0
    stack = []

    def count():
        nonlocal total, restore, bridge
        if not stack:
            return
        total += 1
        if any("RestorePristine" in f for f in stack):
            restore += 1
        for f in stack:
            if INVOKE in f:
                break
            if BRIDGE.search(f):
                bridge += 1
                break

    for line in lines:
        line = line.strip()
        if not line:
            count()
            stack = []
            continue
        parts = line.split(None, 1)
        stack.append(parts[1] if len(parts) > 1 else "")
    count()
    return (100.0 * restore / total, 100.0 * bridge / total) if total else (0.0, 0.0)


if __name__ == "__main__":
    r, b = shares(sys.stdin)
    print(f"{r:.2f} {b:.2f}")
