#!/usr/bin/env python3
"""Print the 29 custom features of each e-mail file given.

    python examples/show_features.py examples/mail/*.eml

Each file is prepared as the default model expects (tarvo_tools.Classifier), which is the text
the classifier sees for it.
"""
import pathlib
import sys

from tarvo_tools import Classifier
from tarvo_tools.native import FEATURE_NAMES


def main(paths):
    if not paths:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    classifier = Classifier()
    results = classifier.classify_many((pathlib.Path(p) for p in paths), explain=True)
    width = max(len(name) for name in FEATURE_NAMES)
    for path, result in zip(paths, results):
        print(f"== {path}")
        for index, name in enumerate(FEATURE_NAMES):
            print(f"  {index:2d} {name:<{width}}  {result.features[name]:.6g}")
        print()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
