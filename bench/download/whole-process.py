#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
# Whole-process timing of counterctl against the tools a user would reach for
# instead: `counterctl inspect` of the 64 KiB bench image in HEX against
# `objcopy -I ihex -O binary`, and `counterctl dump` of the same image raw against
# `xxd`. The four commands run interleaved, round after round, so a machine that
# slows down meanwhile slows all of them alike; the medians and their ratios are
# printed. A ratio below 1.0 means counterctl takes less time than the other tool.
# Usage: bench/download/whole-process.py COUNTERCTL [COUNTERCTL ...] [--rounds N]
import argparse
import pathlib
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent.parent


def run_once(command):
    start = time.perf_counter()
    subprocess.run(command, check=True, stdout=subprocess.DEVNULL)
    return time.perf_counter() - start


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("counterctl", nargs="+", type=pathlib.Path,
                        help="one or more counterctl programs, e.g. an old and a new build")
    parser.add_argument("--rounds", type=int, default=200)
    args = parser.parse_args()

    with tempfile.TemporaryDirectory() as folder:
        work = pathlib.Path(folder)
        hex_file = work / "bench.hex"
        raw_file = work / "bench.bin"
        # The generator also rewrites the sample beside it, with the same bytes.
        subprocess.run([sys.executable, str(ROOT / "res/samples/make-firmware-samples.py"),
                        "--bench-image", str(hex_file)], check=True)
        subprocess.run(["objcopy", "-I", "ihex", "-O", "binary", str(hex_file), str(raw_file)],
                       check=True)
        commands = {"objcopy": ["objcopy", "-I", "ihex", "-O", "binary", str(hex_file),
                                str(work / "out.bin")],
                    "xxd": ["xxd", str(raw_file)]}
        for index, program in enumerate(args.counterctl):
            capacity = ["--capacity", "65535"]
            commands[f"inspect#{index}"] = [str(program), "inspect", *capacity, str(hex_file)]
            commands[f"dump#{index}"] = [str(program), "dump", *capacity, str(raw_file)]
        times = {name: [] for name in commands}
        for _ in range(3):  # warm the caches
            for command in commands.values():
                run_once(command)
        for _ in range(args.rounds):
            for name, command in commands.items():
                times[name].append(run_once(command))

    median = {name: statistics.median(values) for name, values in times.items()}
    print(f"{args.rounds} interleaved rounds, medians:")
    for name, value in median.items():
        print(f"  {name:12s} {value * 1000:8.3f} ms")
    for index, program in enumerate(args.counterctl):
        print(f"{program}: inspect {median[f'inspect#{index}'] / median['objcopy']:.2f}x of "
              f"objcopy, dump {median[f'dump#{index}'] / median['xxd']:.2f}x of xxd")


if __name__ == "__main__":
    main()
