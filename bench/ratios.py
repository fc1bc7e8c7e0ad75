#!/usr/bin/env python3
"""Pairs Google Benchmark results named .../ours and .../<peer> and prints throughput ratios.

Usage: bench/ratios.py RESULT.json   (from --benchmark_format=json or --benchmark_out=...;
       add --benchmark_repetitions=N to take the best of N runs)
"""
import json
import sys


def main() -> None:
    with open(sys.argv[1]) as f:
        results = json.load(f)["benchmarks"]
    # With --benchmark_repetitions the best run of each counts: on a shared machine the slower
    # runs measure the neighbours, not the code.
    speed = {}
    for r in results:
        if "bytes_per_second" in r and r.get("run_type", "iteration") == "iteration":
            name = r.get("run_name", r["name"])
            speed[name] = max(speed.get(name, 0.0), r["bytes_per_second"] / 2**20)
    print(f"{'benchmark':48} {'ours MB/s':>10} {'peer MB/s':>10} {'ratio':>6}")
    for name, ours in speed.items():
        if not name.endswith("/ours"):
            continue
        base = name[: -len("/ours")]
        for peer_name, peer in speed.items():
            if peer_name.startswith(base + "/") and peer_name != name:
                print(f"{base:48} {ours:10.1f} {peer:10.1f} {ours / peer:6.2f}")


if __name__ == "__main__":
    main()
