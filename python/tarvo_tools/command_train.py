"""`tarvo train`: fit the ensemble on a labelled corpus and write a model directory.

Besides the nine model files the directory gets manifest.json (the module ignores it): corpus
counts, options, seed, library versions, file digests and the cross-validated metrics. Nothing
in it depends on the clock, so equal runs give equal directories.
"""
import hashlib
import json
import os
import pickle
import platform
import sys

from . import corpus as corpus_module
from . import model_files, native, preparation, training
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
        tree_depth=args.tree_depth, learning_rate=args.learning_rate, meta_c=args.meta_c)


def check_corpus(data, options):
    for label, folder in ((0, "ham"), (1, "spam")):
        if data.count(label) < options.folds:
            raise corpus_module.CorpusError(
                f"{folder}/ has {data.count(label)} readable messages; {options.folds}-fold "
                f"training needs at least {options.folds} of each class")


def manifest(data, options, method, fitted, report, directory):
    sets = {}
    for name in data.sets:
        sets[name] = sets.get(name, 0) + 1
    files = {}
    for name in model_files.ALL_FILES:
        with open(os.path.join(directory, name), "rb") as stream:
            content = stream.read()
        files[name] = {"bytes": len(content), "sha256": hashlib.sha256(content).hexdigest()}
    return {
        "classes": model_files.CLASSES,
        "corpus": {"ham": data.count(0), "spam": data.count(1), "sets": dict(sorted(sets.items())),
                   "not_utf8": data.invalid_utf8, "skipped": len(data.failed),
                   "preparation_fallbacks": data.fallbacks},
        "preparation": method,
        "seed": options.seed,
        "options": options.as_dict(),
        "scalers": list(training.SLOT_SCALERS),
        "vocabulary_sizes": [len(fit.vocabulary) for fit in fitted.vectorizers],
        "libraries": library_versions(),
        "cross_validation": report,
        "files": files,
    }


def summary_lines(report):
    lines = [f"{report['folds']}-fold cross-validation at threshold {report['threshold']}:"]
    rows = [("meta", report["meta"])] + list(report["base_models"].items())
    for name, m in rows:
        lines.append(f"  {name:<20} accuracy {100 * m['accuracy']:.2f}%  "
                     f"ham->spam {100 * m['false_positive_rate']:.2f}%  "
                     f"recall {100 * m['recall']:.2f}%  roc_auc {m['roc_auc']:.4f}")
    return lines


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
    data = corpus_module.read_corpus(
        args.corpus, warn=warn, method=method,
        maildir_subfolders=not getattr(args, "no_maildir_subfolders", False))
    check_corpus(data, options)
    progress.finish(f"{data.count(0)} ham, {data.count(1)} spam")
    if data.fallbacks:
        warn(f"{data.fallbacks} messages could not be parsed as MIME and were used as raw text")
    if data.invalid_utf8:
        warn(f"{data.invalid_utf8} messages are not valid UTF-8 and were decoded with "
             + ("replacement characters" if method == preparation.RAW else
                "the charsets they declare (windows-1252 where they declare none)"))
    os.makedirs(args.out_dir, exist_ok=True)  # fail before the long stages, not after them
    progress.start("custom features")
    features = native.extract_features(data.texts)
    progress.finish()

    fitted, report = training.train(data.texts, data.labels, features, options, progress,
                                    data.sets)
    progress.start("writing model files")
    model_files.write_records(args.out_dir, training.model_records(fitted))
    document = manifest(data, options, method, fitted, report, args.out_dir)
    with open(os.path.join(args.out_dir, model_files.MANIFEST_FILE), "w") as stream:
        stream.write(json.dumps(document, indent=2) + "\n")
    if args.keep_fitted:
        with open(args.keep_fitted, "wb") as stream:
            pickle.dump(fitted, stream, protocol=4)
    progress.finish(args.out_dir)
    out.write("\n".join(summary_lines(report)) + "\n")
    return 1 if data.failed else 0
