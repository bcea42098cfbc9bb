"""`tarvo train`: fit the ensemble on labelled corpora and write a model directory.

Besides the nine model files the directory gets manifest.json (the module ignores it): corpus
counts per source and set, options, seed, library versions, file digests, the cross-validated
metrics, the metrics of the held-out corpora and, with --leave-one-out, those of every source
and set left out in turn. Nothing in it depends on the clock, so equal runs give equal
directories.
"""
import hashlib
import json
import os
import pickle
import platform
import sys

import numpy as np

from . import corpus as corpus_module
from . import (label_corrections, metrics, model_files, native, preparation, replaced_files,
               training, validation)
from .progress import Progress


def library_versions():
    import msgpack
    import numpy
    import regex
    import scipy
    import sklearn
    import xgboost
    return {"python": platform.python_version(), "numpy": numpy.__version__,
            "scipy": scipy.__version__, "scikit-learn": sklearn.__version__,
            "xgboost": xgboost.__version__, "msgpack": ".".join(map(str, msgpack.version)),
            "regex": regex.__version__}


def options_from_args(args):
    return training.TrainOptions(
        seed=args.seed, folds=args.folds, min_df=args.min_df, max_df=args.max_df,
        max_features=(args.unigram_vocabulary, args.bigram_vocabulary, args.trigram_vocabulary,
                      args.tree_vocabulary),
        nb_alpha=args.nb_alpha, lr_c=args.lr_c, svm_c=args.svm_c, trees=args.trees,
        tree_depth=args.tree_depth, learning_rate=args.learning_rate, meta_c=args.meta_c,
        min_sources=args.min_sources, meta_folds=args.meta_folds, calibrate=args.calibrate,
        calibration_balance=args.calibration_balance,
        meta_ignores=tuple(args.meta_ignores), meta_balance=args.meta_balance,
        slot_balance=args.slot_balance, slot_balance_power=args.slot_balance_power,
        slot_features=args.slot_features, content_share=args.content_share)


def check_corpus(data, options):
    for label, folder in ((0, "ham"), (1, "spam")):
        if data.count(label) < options.folds:
            raise corpus_module.CorpusError(
                f"{folder}/ has {data.count(label)} readable messages; {options.folds}-fold "
                f"training needs at least {options.folds} of each class")


def corpus_counts(data):
    sets = {}
    for name in corpus_module.qualified_sets(data.sources, data.sets):
        sets[name] = sets.get(name, 0) + 1
    return {"ham": data.count(0), "spam": data.count(1),
            "sources": {name: {"ham": ham, "spam": spam}
                        for name, (ham, spam) in data.source_counts().items()},
            "sets": dict(sorted(sets.items())),
            "not_utf8": data.invalid_utf8, "skipped": len(data.failed),
            "preparation_fallbacks": data.fallbacks,
            **({"relabelled": data.relabelled} if data.relabelled else {})}


def manifest(data, held, options, method, fitted, reports, contents):
    """contents: name -> bytes of the nine model files."""
    files = {}
    for name in model_files.ALL_FILES:
        content = contents[name]
        files[name] = {"bytes": len(content), "sha256": hashlib.sha256(content).hexdigest()}
    document = {
        "classes": model_files.CLASSES,
        "corpus": corpus_counts(data),
        "preparation": method,
        "seed": options.seed,
        "options": options.as_dict(),
        "meta_folds": reports["meta_folds"],
        "scalers": list(training.SLOT_SCALERS),
        "calibrations": [list(pair) for pair in fitted.calibrations],
        "vocabulary_sizes": [len(fit.vocabulary) for fit in fitted.vectorizers],
        "libraries": library_versions(),
        "cross_validation": reports["cross_validation"],
    }
    if held is not None:
        document["held_out"] = {"corpus": corpus_counts(held), **reports["held_out"]}
    if "leave_one_out" in reports:
        document["leave_one_out"] = reports["leave_one_out"]
    document["files"] = files
    return document


def summary_lines(reports):
    report = reports["cross_validation"]
    lines = [f"{report['folds']}-fold cross-validation at threshold {report['threshold']}:"]
    rows = [("meta", report["meta"])] + list(report["base_models"].items())
    for name, m in rows:
        lines.append(f"  {name:<20} {metric_text(m)}")
    if "held_out" in reports:
        lines.append("held-out corpora (final model):")
        for name, m in reports["held_out"]["meta_by_source"].items():
            lines.append(f"  {name:<20} {metric_text(m)}")
    if "leave_one_out" in reports:
        lines.append("each unit left out in turn:")
        for name, m in reports["leave_one_out"]["units"].items():
            lines.append(f"  {name:<20} {metric_text(m)}")
        for name, reason in reports["leave_one_out"].get("skipped", {}).items():
            lines.append(f"  {name:<20} skipped: {reason}")
    return lines


def percent(value):
    return "-" if value is None else f"{100 * value:.2f}%"


def metric_text(m):
    auc = "-" if m["roc_auc"] is None else f"{m['roc_auc']:.4f}"
    return (f"accuracy {percent(m['accuracy'])}  ham->spam {percent(m['false_positive_rate'])}  "
            f"recall {percent(m['recall'])}  roc_auc {auc}")


def read_inputs(args, warn, method):
    subfolders = not getattr(args, "no_maildir_subfolders", False)
    corrections = label_corrections.read(args.relabel) if args.relabel else None
    data = corpus_module.read_corpora(args.corpora, warn=warn, method=method,
                                      maildir_subfolders=subfolders, corrections=corrections)
    held = None
    if args.held_out:
        held = corpus_module.read_corpora(args.held_out, warn=warn, require_both=False,
                                          method=method, maildir_subfolders=subfolders,
                                          corrections=corrections)
        both = set(data.sources) & set(held.sources)
        if both:
            raise corpus_module.CorpusError(
                f"{', '.join(sorted(both))} is both trained on and held out")
    return data, held


def labelled_data(data, held, options, progress):
    texts = data.texts + (held.texts if held else [])
    progress.start("custom features")
    features = np.asarray(native.extract_features(texts), dtype=np.float64)
    progress.finish()
    counts = training.count_all(texts, options, progress)
    extra = held or corpus_module.LabelledCorpus()
    return training.LabelledData(
        counts=counts, labels=np.asarray(data.labels + extra.labels, dtype=np.int64),
        features=features, sources=np.asarray(data.sources + extra.sources),
        sets=np.asarray(data.sets + extra.sets),
        held_out=np.asarray([False] * len(data.texts) + [True] * len(extra.texts)),
        relabelled=np.asarray(data.corrected + extra.corrected, dtype=bool))


def fit_and_validate(labelled, options, leave_one_out, progress):
    from threadpoolctl import threadpool_limits
    fitted, design, fits, final = training.train(labelled, options, progress)
    reports = {"meta_folds": design.fold_kind}
    with threadpool_limits(limits=1):
        reports["cross_validation"] = validation.cross_validation(fits, design, progress)
        held = np.flatnonzero(labelled.held_out)
        if len(held):
            scores = training.final_scores(final, labelled, held)
            spam = validation.spam_of((fitted.calibrations, fitted.meta_scaler,
                                       fitted.meta_model), scores, labelled.features[held])
            reports["held_out"] = metrics.rounded(validation.breakdown(labelled, held, spam))
        if leave_one_out:
            reports["leave_one_out"] = validation.leave_one_out(fits, progress)
    return fitted, reports


def check_keep_fitted(path):
    """The pickle is written after the training: find out now whether it can be."""
    try:
        replaced_files.check_creatable(path)
    except OSError as error:
        raise _cannot_keep(path, error) from None


def keep_fitted(path, fitted):
    """Pickled beside path, then renamed into place: a failure (a full disk) leaves no partial
    pickle where a complete one is expected."""
    try:
        with replaced_files.replacing(path) as stream:
            pickle.dump(fitted, stream, protocol=4)
    except OSError as error:
        raise _cannot_keep(path, error, " (the model files are written)") from None


def _cannot_keep(path, error, aftermath=""):
    return OSError(f"cannot write --keep-fitted {path}: {error.strerror or error}{aftermath}")


def run(args, out=None, err=None):
    out = out or sys.stdout
    err = err or sys.stderr
    if os.path.exists(args.out_dir) and not os.path.isdir(args.out_dir):
        raise corpus_module.CorpusError(f"{args.out_dir} exists and is not a directory")
    options = options_from_args(args)
    progress = Progress("tarvo train", stream=err, quiet=args.quiet)

    def warn(text):
        err.write(f"tarvo train: warning: {text}\n")

    progress.start("reading corpus")
    method = preparation.RAW if args.raw else preparation.DEFAULT
    data, held = read_inputs(args, warn, method)
    check_corpus(data, options)
    progress.finish(f"{data.count(0)} ham, {data.count(1)} spam" +
                    (f", {len(held.texts)} held out" if held else ""))
    fallbacks = data.fallbacks + (held.fallbacks if held else 0)
    invalid = data.invalid_utf8 + (held.invalid_utf8 if held else 0)
    if fallbacks:
        warn(f"{fallbacks} messages could not be parsed as MIME and were used as raw text")
    if invalid:
        warn(f"{invalid} messages are not valid UTF-8 and were decoded with "
             + ("replacement characters" if method == preparation.RAW else
                "the charsets they declare (windows-1252 where they declare none)"))
    os.makedirs(args.out_dir, exist_ok=True)  # fail before the long stages, not after them
    model_files.check_writable(args.out_dir)
    if args.keep_fitted:
        check_keep_fitted(args.keep_fitted)
    labelled = labelled_data(data, held, options, progress)
    fitted, reports = fit_and_validate(labelled, options, args.leave_one_out, progress)

    progress.start("writing model files")
    records = training.model_records(fitted)
    contents = {name: model_files.encode(records[name]) for name in model_files.ALL_FILES}
    document = manifest(data, held, options, method, fitted, reports, contents)
    contents[model_files.MANIFEST_FILE] = (json.dumps(document, indent=2) + "\n").encode()
    model_files.write_files(args.out_dir, contents)
    if args.keep_fitted:
        keep_fitted(args.keep_fitted, fitted)
    progress.finish(args.out_dir)
    out.write("\n".join(summary_lines(reports)) + "\n")
    failed = data.failed + (held.failed if held else [])
    return 1 if failed else 0
