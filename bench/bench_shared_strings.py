"""read_string_table against the package's pure-Python reader on the same bytes.

Usage: python bench/bench_shared_strings.py [--items 1000000] [--repeat 5]

The generated table has mostly plain items (about half with non-ASCII text,
some with entity references), some with rich runs (with a few distinct
run-property texts) and some with phonetic runs; --ascii-plain gives plain
ASCII items only.  Prints items/s of both readers (the best of turns in which
they alternate) and the ratio.
"""

import argparse
import io
import random

from corvel import _corvel
from corvel.benchmark import take_turns
from corvel.read.helpers import reader_helpers
from corvel.read.strings import read_shared_strings_py

MAIN = "http://schemas.openxmlformats.org/spreadsheetml/2006/main"
WORDS = ["alpha", "beta", "gamma", "Straße", "東京", "x", "Total", "Q3 2026", "n/a", "a&amp;b"]
RPRS = ['<rPr><b/><sz val="11"/><color theme="1"/><rFont val="Calibri"/><family val="2"/><scheme val="minor"/></rPr>',
        '<rPr><i/><sz val="10"/><rFont val="Arial"/></rPr>']


def table(n, seed=7, ascii_plain=False):
    rnd = random.Random(seed)
    if ascii_plain:  # the best case: plain ASCII items only
        return (f'<sst xmlns="{MAIN}" count="{n}">' + "".join(f"<si><t>item {i} of the table</t></si>"
                                                              for i in range(n)) + "</sst>").encode()
    parts = [f'<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n<sst xmlns="{MAIN}" count="{n}" '
             f'uniqueCount="{n}">']
    for i in range(n):
        k = rnd.random()
        w = " ".join(rnd.choice(WORDS) for _ in range(rnd.randint(1, 4)))
        if k < 0.9:
            parts.append(f"<si><t>{w} {i}</t></si>")
        elif k < 0.97:
            parts.append(f'<si><r>{rnd.choice(RPRS)}<t>{w}</t></r><r><t xml:space="preserve"> {i}</t></r></si>')
        else:
            parts.append(f'<si><t>{w}</t><rPh sb="0" eb="1"><t>yomi</t></rPh><phoneticPr fontId="1"/></si>')
    parts.append("</sst>")
    return "".join(parts).encode()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--items", type=int, default=1_000_000)
    ap.add_argument("--repeat", type=int, default=5)
    ap.add_argument("--ascii-plain", action="store_true", help="plain ASCII items only (the best case)")
    args = ap.parse_args()
    data = table(args.items, ascii_plain=args.ascii_plain)
    helpers = reader_helpers()
    print(f"input: generated shared-string table, {args.items} items, {len(data) / 1e6:.1f} MB")
    assert _corvel.read_string_table(io.BytesIO(data), helpers) == read_shared_strings_py(io.BytesIO(data))
    # The readers take turns: the machine's speed drifts within minutes.
    # Each table is freed once its time is taken (the read is timed, not
    # the release of a million strs) and before the next read begins.
    times, _ = take_turns({"native": lambda: _corvel.read_string_table(io.BytesIO(data), helpers),
                           "python": lambda: read_shared_strings_py(io.BytesIO(data))}, args.repeat, keep=False)
    t_nat, t_py = times["native"], times["python"]
    print(f"read_string_table     {args.items / t_nat / 1e6:8.2f} M items/s  ({t_nat * 1e3:.0f} ms)")
    print(f"pure-Python reader    {args.items / t_py / 1e6:8.2f} M items/s  ({t_py * 1e3:.0f} ms)")
    print(f"ratio: {t_py / t_nat:.1f}x")


if __name__ == "__main__":
    main()
