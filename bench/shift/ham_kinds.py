"""Held-out 2002 ham marked spam by kind: list mail, the feed items, and the other mail without
list fields (people's and companies' own mail, the nearest the sources come to the personal and
business ham of a collection the model has not seen).

    python bench/shift/ham_kinds.py [--set key=value ...] [--zero-features NAME ... |
        --constrain-trees NAME ...] [--copies delisted [--share S]] [--columns 2,3,...]

A kind is read from the whole message (data.corpus_ham_kinds): list mail has the
`mailing_list` feature; the feed items are the 2002 easy ham's RSS items, all sent by one
address; the rest is other mail. Each unit of the 2002 corpus is scored by the fit that left it
out, through the meta-classifier design of the default model (calibrated slots, source
weights), as in balance.py.
"""
import argparse
import pathlib
import sys

import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import data as shift_data  # noqa: E402
import meta  # noqa: E402
import scores as shift_scores  # noqa: E402
from run_designs import parse_options  # noqa: E402
from view_copies import copies_variant  # noqa: E402

UNITS = ["corpus/easy-ham", "corpus/hard-ham", "corpus"]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--set", action="append", default=[])
    shift_scores.add_variant_options(parser)
    parser.add_argument("--copies", action="append", default=[],
                        choices=("delisted", "no-trace"))
    parser.add_argument("--share", type=float, default=None)
    meta.add_columns_option(parser)
    args = parser.parse_args()
    record = shift_data.with_content(shift_data.load("mime-1", "whole"))
    options = parse_options(args.set)
    if args.copies:
        if args.zero_features or args.constrain_trees:
            raise SystemExit("--copies is tried alone")
        fit_slot, extra, variant = copies_variant(record, args.copies, args.share)
    else:
        fit_slot, extra, variant = shift_scores.variant_fit_slot(args)
    base = meta.BaseScores(record, options, extra=extra, fit_slot=fit_slot, random=False)
    result = meta.evaluate_design(base, calibrate=True, source_weights=True,
                                  columns=meta.column_indices(args.columns), units=UNITS)
    kinds = shift_data.corpus_ham_kinds(record)
    title = " ".join(args.set + ([variant] if variant else [])) or "default design"
    print(f"## {title}: held-out 2002 ham marked spam, by kind")
    cells = []
    for unit in UNITS:
        held = shift_scores.unit_mask(record, unit)
        spam = result[unit][0]
        for kind in shift_data.HAM_KINDS:
            chosen = kinds[held] == kind
            if chosen.any():
                rate = 100 * np.mean(spam[chosen] >= 0.5)
                print(f"  {unit:18} {kind:6} {chosen.sum():5}  {rate:5.1f}%")
                cells.append(f"{unit.split('/')[-1]} {kind} {rate:.1f}")
    print(f"ROW {title}: " + " | ".join(cells), flush=True)


if __name__ == "__main__":
    main()
