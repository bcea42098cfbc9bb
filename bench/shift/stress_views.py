"""A design's leave-one-unit-out figures when the held-out messages are handed over in another
view (data.py): without their trace fields, or without their list fields ("delisted"), to see
how much the model leans on them. Delisted ham stands in for the personal and business mail the
corpora lack.

    python bench/shift/stress_views.py --set key=value ... [--columns 2,3,4,5,6,7] [--view V ...]

Every --view is scored by the same fits (default: no-trace).
"""
import argparse
import pathlib
import sys

import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import data as shift_data  # noqa: E402
import meta  # noqa: E402
from run_designs import parse_options  # noqa: E402


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--method", default="mime-1")
    parser.add_argument("--set", action="append", default=[])
    parser.add_argument("--columns", default="2,3,4,5,6,7")
    parser.add_argument("--calibrate", action="store_true")
    parser.add_argument("--view", action="append", choices=("no-trace", "delisted", "body"))
    args = parser.parse_args()
    record = shift_data.load(args.method, "whole")
    options = parse_options(args.set)
    if options.content_share > 0:
        shift_data.with_content(record)
    views = {name: shift_data.load(args.method, name) for name in args.view or ["no-trace"]}
    base = meta.BaseScores(record, options, random=False, views=views)
    columns = np.array([int(c) for c in args.columns.split(",")])
    design = dict(columns=columns, source_weights=True, calibrate=args.calibrate)
    title = f"{' '.join(args.set)} columns {args.columns} calibrate {args.calibrate}"
    meta.table(record, meta.evaluate_design(base, **design), f"{title}: whole messages")
    for name in views:
        meta.table(record, meta.evaluate_design(base, view=name, **design),
                   f"{title}: held-out messages, view {name}")


if __name__ == "__main__":
    main()
