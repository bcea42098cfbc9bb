"""The `tarvo` command: train, evaluate and classify.

Failures the user can act on (a missing module, a bad model directory, an unusable corpus,
unreadable inputs) are reported as one line on standard error, never as a traceback, and set
the exit status documented in the help text.
"""
from __future__ import annotations

import argparse
import math
import os
import sys
from collections.abc import Iterable, Sequence
from typing import TYPE_CHECKING

from . import __version__, native, portable_numerics
from .command_filter import probability

if TYPE_CHECKING:
    # What add_subparsers gives: the object each command's parser is added to.
    Commands = argparse._SubParsersAction[argparse.ArgumentParser]

EXIT_OK, EXIT_SOME_INPUTS_FAILED, EXIT_ERROR = 0, 1, 2

EXIT_STATUS_HELP = """exit status:
  0  success
  1  finished, but some inputs could not be read; they were reported and skipped
  2  usage error, missing module, bad model directory or unusable corpus"""


SUBFOLDERS_HELP = ("read only a Maildir's own cur/ and new/, not its subfolders (Maildir++ .Junk, "
                   ".Sent, ...)")


RELABEL_HELP = ("corrections to the labels the ham/ and spam/ folders give: lines of "
                "<source>/<path inside the source>, a tab, and ham or spam (for messages a "
                "collection files under the wrong class)")


RAW_HELP = ("hand the module each message's bytes decoded as UTF-8 with replacement, as "
            "models trained with --raw expect, instead of the preparation the model records")


def positive(text: str) -> int:
    value = int(text)
    if value < 1:
        raise argparse.ArgumentTypeError(f"{text} is not a positive number")
    return value


def positive_real(text: str) -> float:
    value = float(text)
    if not (math.isfinite(value) and value > 0):
        raise argparse.ArgumentTypeError(f"{text} is not a positive number")
    return value


def step_size(text: str) -> float:
    value = positive_real(text)
    if value > 1:
        raise argparse.ArgumentTypeError(f"{text} is not a step size above 0 and at most 1")
    return value


def fold_count(text: str) -> int:
    value = positive(text)
    if value < 2:
        raise argparse.ArgumentTypeError(f"{text} is fewer than the 2 folds cross-validation "
                                         "needs")
    return value


def seed(text: str) -> int:
    value = int(text)
    if not 0 <= value < 2 ** 32:
        raise argparse.ArgumentTypeError(f"{text} is not a seed from 0 to {2 ** 32 - 1}")
    return value


def meta_input_names(text: str) -> list[str]:
    """Slot and feature names; "features" stands for all 29 features."""
    from .native import BASE_MODEL_NAMES, FEATURE_NAMES
    names: list[str] = []
    for name in (name for name in text.split(",") if name):
        names += list(FEATURE_NAMES) if name == "features" else [name]
    unknown = [name for name in names if name not in FEATURE_NAMES + BASE_MODEL_NAMES]
    if unknown:
        raise argparse.ArgumentTypeError(f"unknown slot or feature {', '.join(unknown)}")
    return list(dict.fromkeys(names))


def meta_inputs_text(names: Sequence[str]) -> str:
    from .native import FEATURE_NAMES
    if set(FEATURE_NAMES) <= set(names):
        names = [name for name in names if name not in FEATURE_NAMES] + ["features"]
    return ",".join(names) or "none"


def add_train(commands: Commands) -> None:
    from .train_options import TrainOptions
    d = TrainOptions()
    p = commands.add_parser(
        "train", help="train a model directory from corpora with ham/ and spam/ folders",
        description="Train the stacked ensemble on one or more CORPUS folders (each with ham/ "
        "and/or spam/ holding message files, Maildirs or mbox files; each corpus is a source, "
        "named by its folder) and write the nine model files and manifest.json to OUT_DIR. "
        "The same corpora, options and seed give identical files.",
        epilog=EXIT_STATUS_HELP, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("corpora", nargs="+", metavar="CORPUS")
    p.add_argument("out_dir", metavar="OUT_DIR")
    p.add_argument("--seed", type=seed, default=d.seed, help=f"random seed (default {d.seed})")
    p.add_argument("--folds", type=fold_count, default=d.folds,
                   help=f"cross-validation folds for the meta-classifier (default {d.folds})")
    p.add_argument("--min-df", type=positive, default=d.min_df,
                   help=f"drop terms found in fewer messages (default {d.min_df})")
    p.add_argument("--max-df", type=probability, default=d.max_df,
                   help=f"drop terms found in a larger share of messages (default {d.max_df})")
    sizes = d.max_features
    for index, name in enumerate(("unigram", "bigram", "trigram", "tree")):
        p.add_argument(f"--{name}-vocabulary", type=positive, default=sizes[index],
                       metavar="N", help=f"vocabulary size of slot {index + 1} "
                       f"(default {sizes[index]})")
    p.add_argument("--trees", type=positive, default=d.trees,
                   help=f"boosting rounds (default {d.trees})")
    p.add_argument("--tree-depth", type=positive, default=d.tree_depth,
                   help=f"maximum tree depth (default {d.tree_depth})")
    p.add_argument("--learning-rate", type=step_size, default=d.learning_rate,
                   help=f"boosting step size (default {d.learning_rate})")
    p.add_argument("--nb-alpha", type=positive_real, default=d.nb_alpha,
                   help=f"naive Bayes smoothing (default {d.nb_alpha})")
    p.add_argument("--lr-c", type=positive_real, default=d.lr_c,
                   help=f"inverse regularisation of the logistic regression (default {d.lr_c})")
    p.add_argument("--svm-c", type=positive_real, default=d.svm_c,
                   help=f"inverse regularisation of the linear SVM (default {d.svm_c})")
    p.add_argument("--meta-c", type=positive_real, default=d.meta_c,
                   help=f"inverse regularisation of the meta-classifier (default {d.meta_c})")
    p.add_argument("--min-sources", type=positive, default=d.min_sources,
                   help="keep only terms that occur in at least this many sources, or in all "
                   f"when there are fewer (default {d.min_sources})")
    p.add_argument("--content-share", type=probability, default=d.content_share,
                   help="keep only terms that occur in what the sender wrote (the subject and the "
                   "body, without part headers and boundaries) in at least this share of "
                   "their messages "
                   f"(default {d.content_share})")
    p.add_argument("--meta-folds", choices=("sources", "random"), default=d.meta_folds,
                   help="the meta-classifier learns from predictions of slots fitted without "
                   "each source, or without each random fold (default "
                   f"{d.meta_folds}; random when the sources do not allow it)")
    p.add_argument("--calibrate", action=argparse.BooleanOptionalAction, default=d.calibrate,
                   help="recalibrate each slot's probability from its held-out predictions")
    p.add_argument("--calibration-balance", choices=("classes", "sources", "sets"),
                   default=d.calibration_balance,
                   help="weigh the calibrations' rows so that each class, or each class of each "
                   f"source or set, counts the same (default {d.calibration_balance})")
    p.add_argument("--meta-ignores", type=meta_input_names, default=list(d.meta_ignores),
                   metavar="NAME,...", help="slots (naive_bayes, ...) and custom features the "
                   "meta-classifier gives no weight; features stands for all 29; an empty value "
                   f"for none (default {meta_inputs_text(d.meta_ignores)})")
    p.add_argument("--meta-balance", choices=("classes", "sources", "sets"),
                   default=d.meta_balance,
                   help="weigh the meta-classifier's rows so that each class, or each class of "
                   f"each source or set, counts the same (default {d.meta_balance})")
    p.add_argument("--slot-balance", choices=("none", "sources", "sets"),
                   default=d.slot_balance,
                   help="weigh the base classifiers' rows so that each class keeps its size, "
                   "shared among its sources or sets (see --slot-balance-power), or not at all "
                   f"(default {d.slot_balance})")
    p.add_argument("--slot-balance-power", type=probability, default=d.slot_balance_power,
                   help="with --slot-balance, a unit of n messages gets a share of its class "
                   "in proportion to n^(1 - power): 1 gives every unit the same share, 0 "
                   f"changes nothing (default {d.slot_balance_power})")
    p.add_argument("--slot-features", action=argparse.BooleanOptionalAction,
                   default=d.slot_features,
                   help="let the four base classifiers weigh the 29 custom features beside "
                   "their terms (default: they do not)")
    p.add_argument("--held-out", action="append", default=[], metavar="CORPUS",
                   help="a corpus that is scored, never trained on (repeatable)")
    p.add_argument("--relabel", metavar="FILE", help=RELABEL_HELP)
    p.add_argument("--leave-one-out", action="store_true",
                   help="also fit the whole design without each source, and without each set "
                   "of a source that has several, scoring the part left out (slow)")
    p.add_argument("--raw", action="store_true",
                   help="train on each message's bytes decoded as UTF-8 with replacement "
                   "instead of the prepared message (headers and decoded text parts, "
                   "attachments reduced to a stand-in); the model records the choice")
    p.add_argument("--no-maildir-subfolders", action="store_true", help=SUBFOLDERS_HELP)
    p.add_argument("--keep-fitted", metavar="FILE",
                   help="also pickle the fitted scikit-learn/XGBoost objects to FILE")
    p.add_argument("--quiet", action="store_true", help="no progress on standard error")


def add_evaluate(commands: Commands) -> None:
    from .metrics import HAM_MARKED_SPAM_LIMITS, share_text
    *shares, last = map(share_text, HAM_MARKED_SPAM_LIMITS)
    p = commands.add_parser(
        "evaluate", help="score a model directory on labelled corpora",
        description="Classify every message of each CORPUS (ham/ and/or spam/) and report "
        "accuracy, precision, recall, the share of ham marked spam, ROC AUC and the confusion "
        "matrix for the meta prediction and each base model, the meta prediction per "
        "source and per set, and the lowest thresholds that keep the ham marked spam to at "
        f"most {', '.join(shares)} and {last} (to choose --threshold for your own mail). "
        "Without MODEL_DIR (a first path that holds no ham/ or spam/ "
        "folder, or --model) the installed default model is used.",
        epilog=EXIT_STATUS_HELP, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("paths", nargs="+", metavar="[MODEL_DIR] CORPUS")
    p.add_argument("--model", metavar="DIR",
                   help="model directory; every path is then a corpus")
    p.add_argument("--threshold", type=probability, default=0.5,
                   help="spam when the spam probability is above this (default 0.5)")
    p.add_argument("--json", action="store_true", help="print the metrics as JSON")
    p.add_argument("--raw", action="store_true", help=RAW_HELP)
    p.add_argument("--no-maildir-subfolders", action="store_true", help=SUBFOLDERS_HELP)
    p.add_argument("--relabel", metavar="FILE", help=RELABEL_HELP)
    p.add_argument("--plot", metavar="FILE.png",
                   help="draw ROC and precision-recall curves (needs matplotlib)")
    p.add_argument("--quiet", action="store_true", help="no progress on standard error")


def add_classify(commands: Commands) -> None:
    p = commands.add_parser(
        "classify", help="classify messages",
        description="Classify each message of the inputs: files of one raw message, folders "
        "(recursively), Maildirs (cur/ and new/, and their subfolders), mbox files (files "
        "compressed with gzip, bzip2 or xz are read as what they hold), or - for one message "
        "on standard input. Inputs that are empty or not mail are reported and "
        "skipped. Each message is prepared as the model was trained (see --raw). Prints label, "
        "spam probability and source per message.",
        epilog=EXIT_STATUS_HELP, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("inputs", nargs="+", metavar="INPUT")
    p.add_argument("--model", metavar="DIR", help="model directory (default: the installed one)")
    p.add_argument("--json", action="store_true", help="one JSON object per message")
    p.add_argument("--explain", action="store_true",
                   help="JSON output with the base models' predictions and the 29 features")
    p.add_argument("--threshold", type=probability, default=0.5,
                   help="spam when the spam probability is above this (default 0.5)")
    p.add_argument("--raw", action="store_true", help=RAW_HELP)
    p.add_argument("--mbox", action="store_true",
                   help="standard input is an mbox of many messages, not one message")
    p.add_argument("--no-maildir-subfolders", action="store_true", help=SUBFOLDERS_HELP)
    p.add_argument("--trace", action="store_true",
                   help="classify one message at a time and let the module's diagnostic "
                   "trace through to standard error")
    p.add_argument("--jobs", type=positive, default=None, metavar="N",
                   help="classify in N worker processes, each on its share of the processors "
                   "(default: one for every two processors available, at most 16; 1: in this "
                   "process). A run with - among its inputs, with --trace, or of one task's "
                   "files or fewer is classified in this process, and so are pipes and files "
                   "too large to read whole (mbox archives over 16 MiB), in their place")
    p.add_argument("--batch-size", type=positive, default=256, help=argparse.SUPPRESS)
    add_classify_dask(p)


def add_classify_dask(p: argparse.ArgumentParser) -> None:
    g = p.add_argument_group(
        "on a Dask cluster (needs the tarvo[dask] extra)",
        "The workers read the inputs and the model directory by the paths given here, so they "
        "must see them too (one machine or a shared filesystem); folders are listed here. "
        "Output and exit status are those of a local run.")
    g.add_argument("--dask", metavar="SCHEDULER_ADDRESS",
                   help="classify on the Dask cluster whose scheduler is at this address "
                   "(such as tcp://host:8786)")
    g.add_argument("--parquet", metavar="DIR",
                   help="with --dask: write the verdicts (source, label, spam_probability, "
                   "error) to the Parquet dataset DIR instead of printing them")
    g.add_argument("--files-per-task", type=positive, default=None, metavar="N",
                   help="input files per task of --dask (default 500) or of --jobs "
                   "(default 512; there a file counts one more for every 4 KiB it holds)")


def add_filter(commands: Commands) -> None:
    from . import command_filter
    p = commands.add_parser(
        "filter", help="mark one message on standard input with verdict headers",
        description=command_filter.DESCRIPTION, epilog=command_filter.EPILOG,
        formatter_class=argparse.RawDescriptionHelpFormatter)
    command_filter.add_arguments(p)


def add_milter(commands: Commands) -> None:
    from . import command_milter
    p = commands.add_parser(
        "milter", help="run a milter for Postfix or Sendmail",
        description=command_milter.DESCRIPTION,
        formatter_class=argparse.RawDescriptionHelpFormatter)
    command_milter.add_arguments(p)


def parser() -> argparse.ArgumentParser:
    top = argparse.ArgumentParser(
        prog="tarvo", description="Stacked-ensemble spam classifier for raw e-mail.",
        epilog=EXIT_STATUS_HELP, formatter_class=argparse.RawDescriptionHelpFormatter)
    top.add_argument("--version", action="version", version=f"tarvo {__version__}")
    commands = top.add_subparsers(dest="command", metavar="COMMAND", required=True)
    add_train(commands)
    add_evaluate(commands)
    add_classify(commands)
    add_filter(commands)
    add_milter(commands)
    return top


def is_corpus(path: str) -> bool:
    return any(os.path.isdir(os.path.join(path, folder)) for folder in ("ham", "spam"))


def evaluate_paths(args: argparse.Namespace) -> tuple[str | None, list[str]]:
    """(model directory or None, corpora): the first of several paths names the model unless
    it is a corpus itself."""
    if args.model is not None:
        return args.model, args.paths
    if len(args.paths) > 1 and not is_corpus(args.paths[0]):
        return args.paths[0], args.paths[1:]
    return None, args.paths


def dispatch(args: argparse.Namespace, arguments: argparse.ArgumentParser) -> int:
    from .corpus import CorpusError
    try:
        # The training commands carry no annotations yet (see pyproject.toml); mypy reports
        # these ignores as unused once they do.
        if args.command == "train":
            # Before numpy is imported: it chooses its loops then.
            portable_numerics.use_portable_numerics()
            from . import command_train
            return command_train.run(args)  # type: ignore[no-untyped-call, no-any-return]
        if args.command == "evaluate":
            args.model_dir, args.corpora = evaluate_paths(args)
            from . import command_evaluate
            return command_evaluate.run(args)  # type: ignore[no-untyped-call, no-any-return]
        if args.command == "milter":
            from . import command_milter
            return command_milter.run(args)
        from . import command_classify
        return command_classify.run(args)
    except (native.NativeError, CorpusError) as error:
        sys.stderr.write(f"tarvo {args.command}: error: {error}\n")
        return EXIT_ERROR
    except ImportError as error:
        sys.stderr.write(f"tarvo {args.command}: error: {error.name or error} is needed "
                         "(install tarvo[train])\n")
        return EXIT_ERROR
    except MemoryError:
        hint = " (training holds every message's token counts at once: the training guide " \
               "says how much memory a corpus needs and how to sample one)" \
            if args.command == "train" else ""
        sys.stderr.write(f"tarvo {args.command}: error: out of memory{hint}\n")
        return EXIT_ERROR
    except OSError as error:
        if isinstance(error, BrokenPipeError):
            raise
        sys.stderr.write(f"tarvo {args.command}: error: {error}\n")
        return EXIT_ERROR


def printing_any_file_name() -> None:
    """Let standard output print every file name. Names whose bytes are not UTF-8 are str
    with lone surrogates (os.fsdecode), which a UTF-8 stream refuses under most locales; they
    are written as the bytes they stand for, as ls and find print them, rather than end the
    run with a traceback. Under an encoding other than UTF-8, what it lacks is escaped."""
    import codecs
    import io
    stream = sys.stdout
    if isinstance(stream, io.TextIOWrapper):
        utf8 = codecs.lookup(stream.encoding).name == "utf-8"
        stream.reconfigure(errors="surrogateescape" if utf8 else "backslashreplace")


def main(argv: Iterable[str] | None = None) -> int:
    argv = sys.argv[1:] if argv is None else list(argv)
    if argv[:1] == ["filter"]:
        # The filter parses its own options: a bad one must pass the message through, not exit.
        from . import command_filter
        return command_filter.main(argv[1:])
    printing_any_file_name()
    arguments = parser()
    args = arguments.parse_args(argv)
    if getattr(args, "explain", False):
        args.json = True
    try:
        return dispatch(args, arguments)
    except KeyboardInterrupt:
        sys.stderr.write("tarvo: interrupted\n")
        return 130
    except BrokenPipeError:
        sys.stderr.close()
        return EXIT_OK


if __name__ == "__main__":
    sys.exit(main())
