#!/usr/bin/env python3
"""How slow clients delay another client's small download.

    slowclients.py PORT BIG_TARGET SMALL_TARGET [COUNTS...]

For each count N (default 0 30 100 300 1000): N readers that take BIG_TARGET
at about 95 KB/s, then N clients that send a chunked POST body at about
600 B/s; while they run, 20 fetches of SMALL_TARGET one after the other.
Prints the median and the slowest fetch for each, in milliseconds.
"""
import asyncio
import statistics
import sys
import time

READ_RATE = 95_000   # bytes/s of each slow reader
BODY_RATE = 600      # bytes/s of each slow body
TICK = 0.1


async def slow_reader(port, target, stop):
    try:
        r, w = await asyncio.open_connection("127.0.0.1", port, limit=1 << 16)
    except OSError:
        return
    w.write(f"GET {target} HTTP/1.1\r\nHost: bench\r\n\r\n".encode())
    await w.drain()
    try:
        while not stop.is_set():
            if not await r.read(int(READ_RATE * TICK)):
                break
            await asyncio.sleep(TICK)
    except (OSError, asyncio.IncompleteReadError):
        pass
    w.close()


async def slow_body(port, stop):
    try:
        r, w = await asyncio.open_connection("127.0.0.1", port)
    except OSError:
        return
    w.write(b"POST /upload?folder=. HTTP/1.1\r\nHost: bench\r\nTransfer-Encoding: chunked\r\n\r\n")
    piece = int(BODY_RATE * TICK)
    try:
        while not stop.is_set():
            w.write(b"%x\r\n" % piece + b"x" * piece + b"\r\n")
            await w.drain()
            await asyncio.sleep(TICK)
    except OSError:
        pass
    w.close()


async def fetch(port, target):
    start = time.monotonic()
    r, w = await asyncio.open_connection("127.0.0.1", port)
    w.write(f"GET {target} HTTP/1.1\r\nHost: bench\r\nConnection: close\r\n\r\n".encode())
    await w.drain()
    data = await r.read()
    w.close()
    if not data.startswith(b"HTTP/1.1 200"):
        return None
    return (time.monotonic() - start) * 1000


async def round_of(port, big, small, kind, count):
    stop = asyncio.Event()
    tasks = [asyncio.create_task(slow_reader(port, big, stop) if kind == "readers" else slow_body(port, stop))
             for _ in range(count)]
    await asyncio.sleep(3 if count else 0)  # all of them under way
    times = []
    for _ in range(20):
        t = await fetch(port, small)
        times.append(t if t is not None else float("inf"))
    stop.set()
    await asyncio.gather(*tasks, return_exceptions=True)
    return statistics.median(times), max(times)


async def main():
    port, big, small = int(sys.argv[1]), sys.argv[2], sys.argv[3]
    counts = [int(c) for c in sys.argv[4:]] or [0, 30, 100, 300, 1000]
    for kind in ("readers", "bodies"):
        for count in counts:
            median, worst = await round_of(port, big, small, kind, count)
            print(f"{count:5d} slow {kind:8s}: 4 KiB fetch median {median:8.1f} ms, slowest {worst:8.1f} ms",
                  flush=True)


asyncio.run(main())
