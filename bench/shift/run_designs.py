"""Leave-one-unit-out tables of meta designs over one slot design (cached base scores).

    python bench/shift/run_designs.py [--variant whole] [--method raw] [--set key=value ...]

--set changes a TrainOptions field of the slots (for example min_df=3, nb_alpha=0.1).
"""
import argparse
import ast
import pathlib
import sys

import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import data as shift_data  # noqa: E402
import meta  # noqa: E402

from tarvo_tools import native  # noqa: E402
from tarvo_tools.train_options import TrainOptions  # noqa: E402


def parse_options(pairs):
    options = TrainOptions()
    for pair in pairs:
        key, value = pair.split("=", 1)
        setattr(options, key, ast.literal_eval(value))
    return options


def feature_columns(excluded_names):
    keep = list(range(8))
    keep += [8 + i for i, name in enumerate(native.FEATURE_NAMES) if name not in excluded_names]
    return np.array(keep)


SOURCE_MARKS = ("mailing_list", "reply_marker")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--method", default="raw")
    parser.add_argument("--variant", default="whole")
    parser.add_argument("--set", action="append", default=[])
    parser.add_argument("--no-random", action="store_true")
    parser.add_argument("--slots", default="0,1,2,3",
                        help="fit only these slots and show them alone (no meta designs)")
    args = parser.parse_args()
    record = shift_data.load(args.method, args.variant)
    options = parse_options(args.set)
    if options.content_share > 0:
        shift_data.with_content(record)
    slots = [int(k) for k in args.slots.split(",")]
    base = meta.BaseScores(record, options, random=not args.no_random and len(slots) == 4,
                           slots=slots)
    title = f"{args.method}-{args.variant} {' '.join(args.set) or 'default slots'}"
    # Each slot alone, at its own 0.5.
    for slot in slots:
        meta.table(record, meta.slot_alone(base, slot),
                   f"{title}: slot {native.BASE_MODEL_NAMES[slot]} alone")
    if len(slots) < 4:
        return
    designs = {
        "random-fold meta (current)": dict(meta_source="fold"),
        "out-of-source meta": dict(meta_source="source"),
        "out-of-source meta, no source marks": dict(
            meta_source="source", columns=feature_columns(SOURCE_MARKS)),
        "out-of-source meta, probabilities only": dict(
            meta_source="source", columns=np.arange(8)),
        "out-of-source meta, calibrated slots": dict(meta_source="source", calibrate=True),
        "out-of-source meta, calibrated, no source marks": dict(
            meta_source="source", calibrate=True, columns=feature_columns(SOURCE_MARKS)),
    }
    for name, design in designs.items():
        if args.no_random and design.get("meta_source") == "fold":
            continue
        meta.table(record, meta.evaluate_design(base, **design), f"{title}: {name}")


if __name__ == "__main__":
    main()
