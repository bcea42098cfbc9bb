"""A design's leave-one-unit-out figures when the held-out messages are handed over in another
view (data.py): without their trace fields, or without their list fields ("delisted"), to see
how much the model leans on them. Delisted ham stands in for the personal and business mail the
corpora lack.

    python bench/shift/stress_views.py --set key=value ... [--columns 2,3,4,5,6,7] [--view V ...]
        [--zero-features NAME ... | --constrain-trees NAME ... [--constraint-mode M]]

Every --view is scored by the same fits (default: no-trace). --zero-features fits the slots
with those feature columns empty (no weight for them; scores.zeroing_fit_slot);
--constrain-trees keeps features out of the trees' interactions with terms
(scores.constraining_fit_slot).
"""
import argparse
import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import data as shift_data  # noqa: E402
import meta  # noqa: E402
import scores as shift_scores  # noqa: E402
from balance import accuracy_row  # noqa: E402
from run_designs import parse_options  # noqa: E402

# Ham marked spam and spam recall of the held-out views, in the order of the log's tables.
HAM_UNITS = ["corpus", "linux-mips", "usrp-users", "linux-api", "csdmc2010"]
SPAM_UNITS = ["csdmc2010", "nazario-phishing", "phishing-pot"]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--method", default="mime-1")
    parser.add_argument("--set", action="append", default=[])
    meta.add_columns_option(parser)
    parser.add_argument("--calibrate", action="store_true")
    parser.add_argument("--view", action="append", choices=("no-trace", "delisted", "body"))
    shift_scores.add_variant_options(parser)
    args = parser.parse_args()
    record = shift_data.load(args.method, "whole")
    options = parse_options(args.set)
    if options.content_share > 0:
        shift_data.with_content(record)
    views = {name: shift_data.load(args.method, name) for name in args.view or ["no-trace"]}
    fit_slot, extra, variant = shift_scores.variant_fit_slot(args)
    base = meta.BaseScores(record, options, extra=extra, fit_slot=fit_slot, random=False,
                           views=views)
    columns = meta.column_indices(args.columns)
    design = dict(columns=columns, source_weights=True, calibrate=args.calibrate)
    named = " ".join(args.set + ([variant] if variant else []))
    title = f"{named} columns {args.columns} calibrate {args.calibrate}"
    summary = meta.table(record, meta.evaluate_design(base, **design), f"{title}: whole messages")
    print(f"ROW {title}: whole {accuracy_row(summary)}")
    for name in views:
        summary = meta.table(record, meta.evaluate_design(base, view=name, **design),
                             f"{title}: held-out messages, view {name}")
        print(f"ROW {title}: {name} ham->spam " +
              " / ".join(f"{100 * summary[u][1]:.2f}" for u in HAM_UNITS) + "   recall " +
              " / ".join(f"{100 * summary[u][2]:.1f}" for u in SPAM_UNITS), flush=True)


if __name__ == "__main__":
    main()
