"""Class weights shared among sets or sources, in the slots and in the meta-classifier: random-
fold and leave-one-unit-out figures of the chosen design with each balance.

    python bench/shift/balance.py [--slot-balance none|sources|sets] [--meta-balance ...]
        [--power P]

--power P tempers the slot weights: a unit of n rows gets a share proportional to n^(1 - P)
of its class (P = 1, the default, gives every unit the same share; P = 0 is no balance).
"""
import argparse
import pathlib
import sys

import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import data as shift_data  # noqa: E402
import meta  # noqa: E402

from tarvo_tools.train_options import TrainOptions  # noqa: E402

UNITS = ["corpus", "linux-mips", "usrp-users", "linux-api", "csdmc2010", "nazario-phishing",
         "corpus/easy-ham", "corpus/hard-ham", "corpus/spam", "phishing-pot"]
NON_2002 = ["linux-mips", "usrp-users", "linux-api", "csdmc2010", "nazario-phishing",
            "phishing-pot"]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--slot-balance", default="none")
    parser.add_argument("--meta-balance", action="append", default=[])
    parser.add_argument("--power", type=float, default=1.0,
                        help="--slot-balance-power (cached runs: 1 and 0.5)")
    args = parser.parse_args()
    record = shift_data.with_content(shift_data.load("mime-1", "whole"))
    options = TrainOptions(slot_balance=args.slot_balance, slot_balance_power=args.power)
    base = meta.BaseScores(record, options, random=True)
    columns = np.arange(2, 8)
    for balance in args.meta_balance or ["sources", "sets"]:
        title = f"slots {args.slot_balance}^{args.power:g}, meta {balance}"
        figures = meta.cv_table(record, meta.cross_validation(base, columns=columns,
                                                              balance=balance), title)
        summary = meta.table(record, meta.evaluate_design(
            base, calibrate=True, source_weights=True, columns=columns, balance=balance),
            f"LOUO {title}")
        row = [100 * summary[u][0] for u in UNITS]
        mean = np.mean([100 * summary[u][0] for u in NON_2002])
        print(f"ROW {title}: CV hard {figures['hard']:.1f} spam02 {figures['spam02']:.1f} "
              f"acc {figures['acc']:.2f} | " + " ".join(f"{v:.1f}" for v in row) +
              f" | non-2002 mean {mean:.1f}", flush=True)


if __name__ == "__main__":
    main()
