"""Per-model scaling of the 29 custom features, with the module's own formulas.

"minmax" maps the training range to [0, 1] as y = (x - min) * scale, for naive Bayes, which
needs non-negative input; "standard" is y = (x - mean) / scale; "none" passes values through.
A feature that is constant in training gets scale 1, so no division by zero is ever stored.
The arithmetic is element-wise IEEE, so Python and the module compute identical values.
"""
from dataclasses import dataclass
from typing import Optional

import numpy as np

SCALER_KINDS = ("minmax", "standard", "none")


@dataclass
class FeatureScaler:
    kind: str
    mean: Optional[np.ndarray] = None
    scale: Optional[np.ndarray] = None
    minimum: Optional[np.ndarray] = None


def fit_scaler(kind, values):
    values = np.asarray(values, dtype=np.float64)
    if kind == "minmax":
        low, high = values.min(axis=0), values.max(axis=0)
        spread = high - low
        return FeatureScaler(kind, scale=1.0 / np.where(spread > 0, spread, 1.0), minimum=low)
    if kind == "standard":
        deviation = values.std(axis=0)
        return FeatureScaler(kind, mean=values.mean(axis=0),
                             scale=np.where(deviation > 0, deviation, 1.0))
    if kind == "none":
        return FeatureScaler(kind)
    raise ValueError(f"unknown scaler kind {kind!r}")


def apply_scaler(scaler, values):
    values = np.asarray(values, dtype=np.float64)
    if scaler.kind == "minmax":
        return (values - scaler.minimum) * scaler.scale
    if scaler.kind == "standard":
        return (values - scaler.mean) / scaler.scale
    return values.copy()
