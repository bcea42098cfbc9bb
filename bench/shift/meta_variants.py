"""Meta-classifier variants over one slot design's cached scores (no fitting of slots).

    python bench/shift/meta_variants.py [--method mime-1] [--set key=value ...]
"""
import argparse
import pathlib
import sys

import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import data as shift_data  # noqa: E402
import meta  # noqa: E402
from run_designs import SOURCE_MARKS, feature_columns, parse_options  # noqa: E402


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--method", default="mime-1")
    parser.add_argument("--variant", default="whole")
    parser.add_argument("--set", action="append", default=[])
    args = parser.parse_args()
    record = shift_data.load(args.method, args.variant)
    options = parse_options(args.set)
    if options.content_share > 0:
        shift_data.with_content(record)
    base = meta.BaseScores(record, options, random=False)
    title = f"{args.method}-{args.variant} {' '.join(args.set) or 'default slots'}"
    no_marks = feature_columns(SOURCE_MARKS)
    def slots_and(features, slots):
        probabilities = [c for k in slots for c in (2 * k, 2 * k + 1)]
        return np.array(probabilities + [c for c in features if c >= 8])

    designs = {
        "oos meta, slots 2-4, no marks": dict(columns=slots_and(no_marks, [1, 2, 3])),
        "oos meta, slots 2-4, sources weighted, no marks": dict(
            source_weights=True, columns=slots_and(no_marks, [1, 2, 3])),
        "oos meta, slots 2-4 only": dict(columns=slots_and([], [1, 2, 3])),
        "oos meta, slots 2-4 only, sources weighted": dict(
            source_weights=True, columns=slots_and([], [1, 2, 3])),
        "oos meta, slots 3-4 only, sources weighted": dict(
            source_weights=True, columns=slots_and([], [2, 3])),
        "oos meta, all slots, no features, sources weighted, calibrated": dict(
            source_weights=True, calibrate=True, columns=np.arange(8)),
        "oos meta, sources weighted equally": dict(source_weights=True),
        "oos meta, sources weighted, calibrated": dict(source_weights=True, calibrate=True),
        "oos meta, sources weighted, no marks": dict(source_weights=True, columns=no_marks),
        "oos meta, sources weighted, probabilities only": dict(source_weights=True,
                                                                columns=np.arange(8)),
        "oos meta C=1": dict(c=1.0),
        "oos meta C=0.003": dict(c=0.003),
        "oos meta, unweighted classes": dict(class_weight=None),
    }
    for name, design in designs.items():
        meta.table(record, meta.evaluate_design(base, **design), f"{title}: {name}")


if __name__ == "__main__":
    main()
