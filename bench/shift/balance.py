"""Class weights shared among sets or sources, in the slots and in the meta-classifier: random-
fold and leave-one-unit-out figures of the chosen design with each balance.

    python bench/shift/balance.py [--slot-balance none|sources|sets|kinds] [--meta-balance ...]
        [--power P] [--set key=value ...] [--zero-features NAME ...] [--columns 2,3,...]
        [--constrain-trees NAME ... [--constraint-mode features|alone]]

--power P tempers the slot weights: a unit of n rows gets a share proportional to n^(1 - P)
of its class (P = 1, the default, gives every unit the same share; P = 0 is no balance).
"kinds" are the sets with the 2002 ham split further into list mail, RSS items and other mail
(data.corpus_ham_kinds).
--set changes another slot option; --zero-features fits the slots with those feature columns
empty (scores.zeroing_fit_slot); --constrain-trees keeps features out of the trees'
interactions with terms (scores.constraining_fit_slot); --columns names the meta inputs it
may weigh (default the calibrated pairs of slots 2 to 4, 2-7; the features are 8-36).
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

UNITS = ["corpus", "linux-mips", "usrp-users", "linux-api", "csdmc2010", "nazario-phishing",
         "corpus/easy-ham", "corpus/hard-ham", "corpus/spam", "phishing-pot"]
NON_2002 = ["linux-mips", "usrp-users", "linux-api", "csdmc2010", "nazario-phishing",
            "phishing-pot"]


def accuracy_row(summary):
    """The log's row of a leave-one-out table: accuracy % per unit, then the non-2002 mean."""
    row = " ".join(f"{100 * summary[u][0]:.1f}" for u in UNITS)
    mean = np.mean([100 * summary[u][0] for u in NON_2002])
    return f"{row} | non-2002 mean {mean:.1f}"


def cv_text(figures):
    """The log's cross-validation figures, as they open a row."""
    return f"CV hard {figures['hard']:.1f} spam02 {figures['spam02']:.1f} " \
           f"acc {figures['acc']:.2f} | "


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--slot-balance", default="none")
    parser.add_argument("--meta-balance", action="append", default=[])
    parser.add_argument("--power", type=float, default=1.0,
                        help="--slot-balance-power (cached runs: 1 and 0.5)")
    parser.add_argument("--set", action="append", default=[])
    shift_scores.add_variant_options(parser)
    meta.add_columns_option(parser)
    args = parser.parse_args()
    record = shift_data.with_content(shift_data.load("mime-1", "whole"))
    options = parse_options([f"slot_balance={args.slot_balance!r}",
                             f"slot_balance_power={args.power!r}"] + args.set)
    fit_slot, extra, variant_name = shift_scores.variant_fit_slot(args)
    base = meta.BaseScores(record, options, extra=extra, fit_slot=fit_slot, random=True)
    columns = meta.column_indices(args.columns)
    parts = list(args.set)
    if variant_name:
        parts.append(variant_name)
    if args.columns != meta.DEFAULT_COLUMNS:
        parts.append(f"columns {args.columns}")
    variant = " ".join(parts)
    for balance in args.meta_balance or ["sources", "sets"]:
        title = f"slots {args.slot_balance}^{args.power:g}, meta {balance}"
        if variant:
            title += f" ({variant})"
        figures = meta.cv_table(record, meta.cross_validation(base, columns=columns,
                                                              balance=balance), title)
        summary = meta.table(record, meta.evaluate_design(
            base, calibrate=True, source_weights=True, columns=columns, balance=balance),
            f"LOUO {title}")
        print(f"ROW {title}: {cv_text(figures)}{accuracy_row(summary)}", flush=True)


if __name__ == "__main__":
    main()
