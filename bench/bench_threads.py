"""Reading two workbooks on two threads against reading one on one thread.

    python bench/bench_threads.py --rows 200000

Each workbook holds `rows` rows of 8 cells (numbers, text, dates).  The
figure is the throughput of two threads over that of one (2.0: the second
thread reads for free; 1.0: the threads take turns); the one-thread and
two-thread runs alternate, best of five turns each.
"""

import argparse
import datetime as dt
import os
import tempfile
import threading
import time

import corvel


def make(path, rows):
    wb = corvel.new_workbook()
    ws = wb.create_sheet("Data")
    day = dt.datetime(2026, 1, 1)
    for i in range(rows):
        ws.append([i, i * 0.25, f"item {i % 5000}", day, -i, f"note {i}", i % 7 == 0, i / 3])
    wb.save(path)


def read(path):
    with corvel.open(path) as wb:
        for _ in wb[0].rows():
            pass


def one(paths):
    start = time.perf_counter()
    read(paths[0])
    return time.perf_counter() - start


def two(paths):
    threads = [threading.Thread(target=read, args=(p,)) for p in paths]
    start = time.perf_counter()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return time.perf_counter() - start


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--rows", type=int, default=200_000)
    ap.add_argument("--turns", type=int, default=5)
    args = ap.parse_args()
    with tempfile.TemporaryDirectory() as folder:
        paths = [os.path.join(folder, f"book{i}.xlsx") for i in range(2)]
        for p in paths:
            make(p, args.rows)
        size = os.path.getsize(paths[0])
        print(f"input: two workbooks of {args.rows:,} rows x 8 cells, {size / 1e6:.1f} MB each")
        best_one = best_two = float("inf")
        for _ in range(args.turns):
            best_one = min(best_one, one(paths))
            best_two = min(best_two, two(paths))
        print(f"one thread, one workbook:  {best_one:.3f} s")
        print(f"two threads, two workbooks: {best_two:.3f} s")
        print(f"throughput of two threads / one: {2 * best_one / best_two:.2f}x (2.00 would be perfect scaling)")


if __name__ == "__main__":
    main()
