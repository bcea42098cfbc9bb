"""The number texts of traces and error messages against Python's repr.

repr gives the shortest digits that read back as the same double; the
driver's four forms must carry exactly those digits, laid out as each form
asks, for values from the smallest subnormal to the largest double.
"""
import math
import random
import struct
from decimal import Decimal

from model_dirs import debug_number


def plain(value):
    """Shortest digits, positional, no trailing '.0' (trace base_score)."""
    if not math.isfinite(value):
        return debug_number(value)
    return format(Decimal(repr(value)).normalize(), "f")


def with_point(value):
    """As plain, '.0' kept on integral values (decoding errors' {found})."""
    text = plain(value)
    return text if not math.isfinite(value) or "." in text else text + ".0"


def fixed6(value):
    return "%.6f" % value if math.isfinite(value) else debug_number(value)


def bits_of(value):
    return struct.unpack("<Q", struct.pack("<d", value))[0]


def sample_values(count, seed):
    """Random doubles from every binade, plus the places where forms change."""
    rng = random.Random(seed)
    values = [0.0, -0.0, math.inf, -math.inf, math.nan, 5e-324, -5e-324, 2.2250738585072014e-308,
              2.225073858507201e-308, 1.7976931348623157e308, 1e16, 1e-4, 1e22, 1e23,
              2.0 ** 53, 2.0 ** 53 + 2, 2.0 ** 63, 2.0 ** 64, 1.2345678901234567e19]
    for edge in (1e16, 1e-4, 1e-5, 1e15, 1e17, 2.0 ** 53):
        below = above = edge
        for _ in range(3):
            below, above = math.nextafter(below, 0.0), math.nextafter(above, math.inf)
            values += [below, above]
    while len(values) < count:
        kind = rng.randrange(4)
        if kind == 0:    # any bit pattern: every exponent, subnormals included
            value = struct.unpack("<d", struct.pack("<Q", rng.getrandbits(64)))[0]
        elif kind == 1:  # short decimals at any scale, whose digits get padded
            value = float(f"{rng.randrange(1, 10 ** rng.randint(1, 17))}e{rng.randint(-330, 300)}")
        elif kind == 2:  # large integers, past the exactly representable ones
            value = float(rng.randrange(10 ** 15, 10 ** 25))
        else:            # ordinary probabilities and feature values
            value = rng.random() * 10 ** rng.randint(-6, 6)
        values.append(-value if rng.random() < 0.5 else value)
    return values


def test_forms_carry_the_shortest_digits_of_repr(driver):
    values = sample_values(20000, seed=18)
    payload = "".join(f"{bits_of(v):016x}\n" for v in values).encode()
    lines = driver("util_number_format_driver", input=payload).stdout.decode().splitlines()
    assert len(lines) == len(values)
    mismatches = []
    for value, line in zip(values, lines):
        expected = [plain(value), with_point(value), debug_number(value), fixed6(value)]
        if line.split("\t") != expected:
            mismatches.append((repr(value), line.split("\t"), expected))
    assert mismatches[:5] == []
