"""`tarvo evaluate`: how a model directory does on labelled corpora.

The meta prediction and each base model are scored from one predict_with_base_models pass:
accuracy, precision, recall, false-positive rate on clean mail, ROC AUC and the confusion
matrix, plus the meta prediction per source (corpus folder) and per set of messages (for example
easy and hard ham). With several corpora a set is named "source/set" unless it is the whole
source.
"""
import json
import os
import sys

from . import corpus as corpus_module
from . import label_corrections, metrics, models, native, replaced_files
from .progress import Progress

BATCH = 256


def spam_probabilities(ensemble, texts, progress):
    """Spam probabilities of the meta prediction and of the four base models."""
    meta, base = [], [[] for _ in native.BASE_MODEL_NAMES]
    for start in range(0, len(texts), BATCH):
        results = native.predict(ensemble.predict_with_base_models, texts[start:start + BATCH])
        for base_predictions, (_, spam) in results:
            meta.append(spam)
            for column, (_, probability) in zip(base, base_predictions):
                column.append(probability)
        progress.update(min(start + BATCH, len(texts)), len(texts))
    return meta, base


def evaluation(labels, sources, sets, meta, base, threshold):
    return {
        "threshold": threshold,
        "meta": metrics.summary(labels, meta, threshold),
        "meta_by_source": metrics.by_set(labels, meta, sources, threshold),
        "meta_by_set": metrics.by_set(labels, meta, corpus_module.qualified_sets(sources, sets),
                                      threshold),
        "base_models": {name: metrics.summary(labels, column, threshold)
                        for name, column in zip(native.BASE_MODEL_NAMES, base)},
        "thresholds": metrics.ham_limited_thresholds(labels, meta),
    }


def _cell(value, percent=True):
    if value is None:
        return "-"
    return f"{100 * value:.2f}%" if percent else f"{value:.4f}"


def report_lines(result):
    rows = [("meta", result["meta"])] + list(result["base_models"].items())
    lines = [f"threshold {result['threshold']}",
             f"{'model':<20} {'accuracy':>9} {'precision':>9} {'recall':>9} {'ham->spam':>9} "
             f"{'roc_auc':>7}  confusion [[ham ok, ham->spam], [spam missed, spam caught]]"]
    for name, m in rows:
        lines.append(f"{name:<20} {_cell(m['accuracy']):>9} {_cell(m['precision']):>9} "
                     f"{_cell(m['recall']):>9} {_cell(m['false_positive_rate']):>9} "
                     f"{_cell(m['roc_auc'], False):>7}  {m['confusion']}")
    for title, key in (("source", "meta_by_source"), ("set", "meta_by_set")):
        lines.append(f"meta prediction by {title}:")
        for name, m in result[key].items():
            lines.append(f"  {name:<24} {m['messages']:>6} messages  accuracy "
                         f"{_cell(m['accuracy'])}  ham->spam {_cell(m['false_positive_rate'])}  "
                         f"recall {_cell(m['recall'])}  roc_auc {_cell(m['roc_auc'], False)}")
    if result["thresholds"]:
        lines.append("lowest threshold that keeps the ham marked spam to at most a share "
                     "(meta prediction; give it as --threshold):")
        lines.append(f"  {'at most':>7}  {'threshold':>9}  {'ham->spam':<21}  spam caught")
        for row in result["thresholds"]:
            ham = f"{row['ham_marked_spam']} ({_cell(row['false_positive_rate'])})"
            caught = (f"{row['spam_caught']} ({_cell(row['recall'])})"
                      if row["recall"] is not None else "-")
            lines.append(f"  {metrics.share_text(row['ham_marked_spam_at_most']):>7}  "
                         f"{row['threshold']:>9.6f}  {ham:<21}  {caught}")
    return lines


def plot(path, labels, meta, base):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as pyplot
    figure, (roc, pr) = pyplot.subplots(1, 2, figsize=(11, 5))
    for name, scores in [("meta", meta)] + list(zip(native.BASE_MODEL_NAMES, base)):
        points = metrics.curve_points(labels, scores)
        roc.plot([p[0] for p in points], [p[1] for p in points], label=name)
        pr.plot([p[1] for p in points[1:]], [p[2] for p in points[1:]], label=name)
    roc.set(title="ROC", xlabel="clean marked spam (false-positive rate)",
            ylabel="spam caught (recall)")
    pr.set(title="Precision-recall", xlabel="recall", ylabel="precision")
    for axes in (roc, pr):
        axes.grid(True, alpha=0.3)
        axes.legend(loc="lower right" if axes is roc else "lower left")
    figure.tight_layout()
    try:
        with replaced_files.replacing(path) as stream:
            figure.savefig(stream, format=plot_format(path), dpi=120)
    except OSError as error:
        raise _cannot_plot(path, error) from None


def plot_format(path):
    """The image format --plot's file name asks for by its suffix. Checked before the
    evaluation: matplotlib refuses an unknown suffix, and adds .png to a name without one,
    only when it saves."""
    from matplotlib.backend_bases import FigureCanvasBase
    suffix = os.path.splitext(path)[1][1:].lower()
    supported = FigureCanvasBase.get_supported_filetypes()
    if suffix not in supported:
        raise native.NativeError(
            f"--plot {path}: the name must end in the suffix of an image format: "
            + ", ".join("." + name for name in sorted(supported)))
    return suffix


def check_plot(path):
    plot_format(path)
    try:
        replaced_files.check_creatable(path)
    except OSError as error:
        raise _cannot_plot(path, error) from None


def _cannot_plot(path, error):
    return native.NativeError(f"cannot write --plot {path}: {error.strerror or error}")


def run(args, out=None, err=None):
    out = out or sys.stdout
    err = err or sys.stderr
    if args.plot:
        try:
            import matplotlib  # noqa: F401
        except ImportError:
            raise native.NativeError("--plot needs matplotlib, which is not installed "
                                     "(pip install matplotlib)") from None
        check_plot(args.plot)
    model = models.load_model(args.model_dir, raw=args.raw)
    ensemble = model.ensemble
    data = corpus_module.read_corpora(
        args.corpora, warn=lambda text: err.write(f"tarvo evaluate: {text}\n"),
        require_both=False, method=model.preparation,
        maildir_subfolders=not getattr(args, "no_maildir_subfolders", False),
        corrections=label_corrections.read(args.relabel) if args.relabel else None)
    progress = Progress("tarvo evaluate", stream=err, quiet=args.quiet)
    progress.start("predicting")
    meta, base = spam_probabilities(ensemble, data.texts, progress)
    progress.finish(f"{len(data.texts)} messages")
    result = evaluation(data.labels, data.sources, data.sets, meta, base, args.threshold)
    if args.json:
        out.write(json.dumps(metrics.rounded(result), indent=2) + "\n")
    else:
        out.write("\n".join(report_lines(result)) + "\n")
    if args.plot:
        plot(args.plot, data.labels, meta, base)
        err.write(f"tarvo evaluate: wrote {args.plot}\n")
    return 1 if data.failed else 0
