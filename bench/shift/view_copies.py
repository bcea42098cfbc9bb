"""Slots fitted on every training message also in other views (delisted, without trace fields),
with the same label, so that the presence of list or relay fields stops telling spam from ham:
leave-one-unit-out figures on whole messages and on held-out messages in those views, and the
random-fold figures of `tarvo train` (hard ham, 2002 spam).

    python bench/shift/view_copies.py --copies delisted [--copies no-trace] [--share S]
        [--view delisted --view no-trace] [--no-cv]

Each message keeps its weight: its copies share S of it (default: an equal part for the
message and each copy). The vocabulary, idf and scaler are fitted on the messages as they
come, so the copies change only what the classifiers learn.
"""
import argparse
import pathlib
import sys

import numpy as np
import scipy.sparse as sp

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import data as shift_data  # noqa: E402
import meta  # noqa: E402
from balance import accuracy_row, cv_text  # noqa: E402

from tarvo_tools import scaling, tfidf, training  # noqa: E402
from tarvo_tools.train_options import TrainOptions  # noqa: E402


def in_columns_of(view_counts, counts):
    """A view's counts moved into the columns of the whole messages' counts (terms the whole
    messages never hold are dropped: no fit could choose them)."""
    position = {term: j for j, term in enumerate(counts.terms)}
    found = [(i, position[t]) for i, t in enumerate(view_counts.terms) if t in position]
    keep = np.array([i for i, _ in found])
    target = np.array([j for _, j in found])
    sub = view_counts.counts[:, keep].tocoo()
    matrix = sp.csr_matrix((sub.data, (sub.row, target[sub.col])),
                           shape=(view_counts.counts.shape[0], len(counts.terms)))
    return tfidf.TermCounts(counts.terms, matrix, view_counts.lengths)


def copies_fit_slot(record, views, share):
    """A fit_slot that also learns from each training row's copy in every view."""
    moved = [[in_columns_of(view["counts"][slot], record["counts"][slot]) for slot in range(4)]
             for view in views]
    features = [view["features"] for view in views]
    own_share = 1.0 - share

    def fit_slot(slot, counts, rows, labels, record_features, options, sources=None,
                 weight_units=None):
        fit, columns = tfidf.fit_on_rows(counts, rows, training.tokens.MODES[slot],
                                         options.min_df, options.max_df,
                                         options.max_features[slot],
                                         min_sources=options.min_sources, sources=sources,
                                         content_share=options.content_share)
        scaler = scaling.fit_scaler(training.SLOT_SCALERS[slot], record_features[rows])
        blocks = [training.model_matrix(
            slot, tfidf.transform_counts(counts, rows, columns, fit),
            scaling.apply_scaler(scaler, record_features[rows]))]
        for view_counts, view_features in zip(moved, features):
            scaled = scaling.apply_scaler(scaler, view_features[rows])
            if slot == 0:
                # A copy's feature may fall below its training minimum (fewer header lines);
                # naive Bayes takes no negative counts.
                scaled = np.maximum(scaled, 0.0)
            blocks.append(training.model_matrix(
                slot, tfidf.transform_counts(view_counts[slot], rows, columns, fit), scaled))
        weights = np.ones(len(rows))
        if options.slot_balance != "none" and weight_units is not None:
            weights = training.slot_weights(labels[rows], weight_units[rows],
                                            options.slot_balance_power)
        all_weights = np.concatenate([weights * own_share] +
                                     [weights * share / len(views)] * len(views))
        model = training.make_classifier(slot, options)
        model.fit(sp.vstack(blocks, format="csr"), np.tile(labels[rows], len(blocks)),
                  sample_weight=all_weights)
        return fit, columns, scaler, model

    return fit_slot


def copies_variant(record, copies, share=None):
    """The fit_slot, cache extra and title of fits that learn from copies in the named views,
    sharing `share` of each message's weight (default: an equal part for the message and each
    copy)."""
    copies = sorted(set(copies))
    share = share if share is not None else len(copies) / (len(copies) + 1.0)
    fit_slot = copies_fit_slot(
        record, [shift_data.load(record["method"], name) for name in copies], share)
    return fit_slot, {"copies": copies, "copy_share": share}, \
        f"copies {'+'.join(copies)} share {share:.2f}"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--copies", action="append", required=True,
                        choices=("delisted", "no-trace"))
    parser.add_argument("--share", type=float, default=None)
    parser.add_argument("--view", action="append", choices=("delisted", "no-trace"))
    parser.add_argument("--no-cv", action="store_true")
    args = parser.parse_args()
    record = shift_data.with_content(shift_data.load("mime-1", "whole"))
    options = TrainOptions()
    fit_slot, extra, title = copies_variant(record, args.copies, args.share)
    views = {name: shift_data.load("mime-1", name) for name in args.view or
             ["delisted", "no-trace"]}
    base = meta.BaseScores(record, options, extra=extra, fit_slot=fit_slot,
                           random=not args.no_cv, views=views)
    columns = np.arange(2, 8)
    design = dict(calibrate=True, source_weights=True, columns=columns)
    summary = meta.table(record, meta.evaluate_design(base, **design), f"LOUO {title}")
    cv = ""
    if not args.no_cv:
        cv = cv_text(meta.cv_table(record, meta.cross_validation(base, columns=columns), title))
    print(f"ROW {title}: {cv}{accuracy_row(summary)}", flush=True)
    for name in views:
        meta.table(record, meta.evaluate_design(base, view=name, **design),
                   f"LOUO {title}, held-out messages {name}")


if __name__ == "__main__":
    main()
