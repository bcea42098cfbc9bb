"""`tarvo classify`: label messages from files, folders, Maildirs, mbox files or stdin.

Messages stream through in batches bounded by count and by bytes, so memory stays flat however
large an mbox is; results are written as each batch is done.
"""
import json
import sys

from . import mail_sources, native
from .progress import Progress

BATCH_BYTES = 16 << 20
PROGRESS_AFTER = 2  # batches; shorter runs finish before a counter would help


def batches(messages, size, max_bytes=BATCH_BYTES):
    batch, held = [], 0
    for message in messages:
        batch.append(message)
        held += len(message.data)
        if len(batch) >= size or held >= max_bytes:
            yield batch
            batch, held = [], 0
    if batch:
        yield batch


def label_of(spam_probability, threshold):
    return "spam" if spam_probability > threshold else "clean"


def explained_record(message, result, features, threshold):
    base, (_, spam) = result
    return {
        "source": message.source,
        "label": label_of(spam, threshold),
        "spam_probability": spam,
        "base_models": [
            {"model": name, "label": label, "spam_probability": probability}
            for name, (label, probability) in zip(native.BASE_MODEL_NAMES, base)],
        "features": dict(zip(native.FEATURE_NAMES, features)),
    }


def classify_batch(ensemble, batch, args):
    """Output records of one batch, in input order."""
    texts = [message.text() for message in batch]
    if args.explain:
        results = native.predict(ensemble.predict_with_base_models, texts, args.trace)
        features = native.extract_features(texts)
        return [explained_record(message, result, row, args.threshold)
                for message, result, row in zip(batch, results, features)]
    pairs = native.predict(ensemble.predict_proba_batch, texts, args.trace)
    return [{"source": message.source, "label": label_of(spam, args.threshold),
             "spam_probability": spam} for message, (_, spam) in zip(batch, pairs)]


def write_record(record, as_json, out):
    if as_json:
        out.write(json.dumps(record, ensure_ascii=False) + "\n")
    else:
        out.write(f"{record['label']:<5}  {record['spam_probability']:.6f}  {record['source']}\n")


def run(args, out=None, err=None):
    out = out or sys.stdout
    err = err or sys.stderr
    ensemble = native.load_ensemble(args.model)
    failed = []

    def on_error(source, reason):
        failed.append(source)
        err.write(f"tarvo classify: skipped {source}: {reason}\n")

    if not args.json:
        out.write(f"{'label':<5}  {'spam_prob':<8}  source\n")
    progress = Progress("tarvo classify", stream=err, quiet=args.trace)
    done = 0
    size = 1 if args.trace else args.batch_size
    messages = mail_sources.input_messages(args.inputs, on_error)
    for number, batch in enumerate(batches(messages, size)):
        for record in classify_batch(ensemble, batch, args):
            write_record(record, args.json, out)
        out.flush()
        done += len(batch)
        if number + 1 == PROGRESS_AFTER:
            progress.start("classified")
        if number + 1 >= PROGRESS_AFTER:
            progress.update(done)
    if done and progress.live and number + 1 >= PROGRESS_AFTER:
        progress.finish(f"{done} messages")
    return 1 if failed else 0
