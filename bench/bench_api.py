"""corvel's public API against its engine and the peers: see corvel.benchmark.

Usage: python bench/bench_api.py [FILE.xlsx] [--rows 200000] [--repeat 3]
(the same as `corvel bench`).
"""

from corvel.benchmark import main

if __name__ == "__main__":
    main()
