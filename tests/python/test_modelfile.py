"""Model file decoding, through the modelfile_decode_driver program: records
written by the PyPI msgpack library in both shapes and several encodings
must decode to the values written, and the UTF-8 fault texts must agree with
Python's own UTF-8 decoder."""
import json
import math
import random
import struct

import msgpack
import pytest

DRIVER = "modelfile_decode_driver"


def decode_files(driver, tmp_path, record, blobs):
    """Decodes each blob as `record`; returns the driver's output lines."""
    paths = []
    for i, blob in enumerate(blobs):
        path = tmp_path / f"{record}_{i}.msgpack"
        path.write_bytes(blob)
        paths.append(path)
    out = driver(DRIVER, record, *paths).stdout.decode("utf-8")
    lines = out.split("\n")[:-1]  # not splitlines: terms may hold U+2028
    assert len(lines) == len(blobs)
    return lines


def decode(driver, tmp_path, record, blob):
    line = decode_files(driver, tmp_path, record, [blob])[0]
    return line if line.startswith("ERROR: ") else json.loads(line)


def f32(x):
    """x rounded to a float 32 as C rounds it (to infinity when too large)."""
    try:
        return struct.unpack(">f", struct.pack(">f", x))[0]
    except OverflowError:
        return math.copysign(math.inf, x)


def fit_f32(value):
    """value with floats too large for a float 32 made infinite (msgpack refuses them)."""
    if isinstance(value, float) and math.isfinite(value) and math.isinf(f32(value)):
        return math.copysign(math.inf, value)
    if isinstance(value, dict):
        return {k: fit_f32(v) for k, v in value.items()}
    if isinstance(value, list):
        return [fit_f32(v) for v in value]
    return value


def same(a, b):
    """Equality that also matches NaN with NaN and tells -0.0 from 0.0."""
    if isinstance(a, float) and isinstance(b, float):
        return struct.pack(">d", a) == struct.pack(">d", b) or (math.isnan(a) and math.isnan(b))
    if isinstance(a, (list, tuple)) and isinstance(b, (list, tuple)):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, dict) and isinstance(b, dict):
        return list(a) == list(b) and all(same(a[k], b[k]) for k in a)
    return type(a) is type(b) and a == b


FIELDS = {
    "TfidfModel": ["vocabulary", "idf", "max_features", "sublinear_tf", "norm", "scaler_type",
                   "scaler_mean", "scaler_scale", "scaler_min"],
    "NaiveBayesModel": ["feature_log_prob", "class_log_prior", "classes"],
    "LogisticRegressionModel": ["coef", "intercept", "classes", "scaler_mean", "scaler_scale"],
    "LinearSVMModel": ["coef", "intercept", "classes"],
    "XGBoostModel": ["trees", "n_estimators", "learning_rate", "base_score", "classes"],
}

TERMS = ["free", "money", "Free", "caf\u00e9", "\u03c3\u03bf\u03c6\u03af\u03b1", "a b", "\U0001f600x",
         "q\"uo\\te", "tab\there", "nul\x00in", "", "x" * 40, "\u2028"]


def random_float(rng):
    return rng.choice([
        rng.uniform(-10, 10), rng.lognormvariate(0, 20), -rng.lognormvariate(0, 20), 0.0, -0.0,
        5e-324, 1.7976931348623157e308, float("inf"), float("-inf"), float("nan"),
        rng.randrange(-2**63, 2**64),  # an integer stored where a float is expected
    ])


def as_float(value, single):
    if isinstance(value, int):
        return float(value)
    return f32(value) if single else value


def random_record(rng, record):
    """(values to write, values expected back) for one random record."""
    floats = lambda n: [random_float(rng) for _ in range(n)]
    classes = [rng.choice(TERMS) for _ in range(rng.randrange(0, 4))]
    if record == "TfidfModel":
        vocab = [(rng.choice(TERMS) + str(i % 7), rng.randrange(0, 2**64))
                 for i in range(rng.randrange(0, 30))]
        values = {"vocabulary": dict(vocab), "idf": floats(rng.randrange(0, 20)),
                  "max_features": rng.randrange(0, 2**64), "sublinear_tf": rng.random() < 0.5,
                  "norm": rng.choice(["l1", "l2", "L2", "", "none"]),
                  "scaler_type": rng.choice([None, "standard", "minmax"]),
                  "scaler_mean": rng.choice([None, floats(3)]), "scaler_scale": rng.choice([None, []]),
                  "scaler_min": rng.choice([None, floats(29)])}
    elif record in ("NaiveBayesModel", "LinearSVMModel", "LogisticRegressionModel"):
        rows = [floats(rng.randrange(0, 8)) for _ in range(rng.randrange(0, 4))]
        values = dict(zip(FIELDS[record], [rows, floats(rng.randrange(0, 4)), classes]))
        if record == "LogisticRegressionModel":
            values["scaler_mean"] = rng.choice([None, floats(5)])
            values["scaler_scale"] = rng.choice([None, floats(5)])
    else:
        values = {"trees": [random_tree(rng, 3) for _ in range(rng.randrange(0, 4))],
                  "n_estimators": rng.randrange(0, 1000), "learning_rate": random_float(rng),
                  "base_score": random_float(rng), "classes": classes}
    return values


def random_tree(rng, depth):
    node = {"nodeid": rng.randrange(0, 100)}
    if depth == 0 or rng.random() < 0.3:
        node["leaf"] = random_float(rng)
    else:
        node.update(split=f"f{rng.randrange(0, 50)}", split_condition=random_float(rng),
                    yes=1, no=2, missing=rng.choice([1, None]),
                    children=[random_tree(rng, depth - 1) for _ in range(2)])
    return node


def expected_document(value, single):
    if isinstance(value, float):
        value = as_float(value, single)
        return None if math.isnan(value) or math.isinf(value) else value
    if isinstance(value, dict):
        return {k: expected_document(value[k], single) for k in sorted(value, key=lambda k: k.encode())}
    if isinstance(value, list):
        return [expected_document(v, single) for v in value]
    return value


def expected_record(record, values, single):
    def floats(xs):
        return None if xs is None else [as_float(x, single) for x in xs]

    out = {}
    for name in FIELDS[record]:
        v = values.get(name)
        if name == "vocabulary":
            v = [[k, i] for k, i in v.items()]
        elif name in ("idf", "class_log_prior", "intercept", "scaler_mean", "scaler_scale",
                      "scaler_min"):
            v = floats(v)
        elif name in ("coef", "feature_log_prob"):
            v = [floats(row) for row in v]
        elif name in ("learning_rate", "base_score"):
            v = as_float(v, single)
        elif name == "trees":
            v = expected_document(v, single)
        out[name] = v
    return out


@pytest.mark.parametrize("record", list(FIELDS))
@pytest.mark.parametrize("shape", ["keyed", "positional"])
@pytest.mark.parametrize("options", [
    dict(use_bin_type=True),
    dict(use_bin_type=False),
    dict(use_bin_type=True, use_single_float=True),
], ids=["bin-type", "raw-str", "float32"])
def test_random_records_decode_to_the_values_written(driver, tmp_path, record, shape, options):
    rng = random.Random(f"{record}/{shape}/{sorted(options.items())}")
    single = options.get("use_single_float", False)
    written, expected = [], []
    for _ in range(25):
        values = random_record(rng, record)
        if single:
            values = fit_f32(values)
        obj = values if shape == "keyed" else [values[name] for name in FIELDS[record]]
        written.append(msgpack.packb(obj, **options))
        expected.append(expected_record(record, values, single))
    for line, want in zip(decode_files(driver, tmp_path, record, written), expected):
        assert not line.startswith("ERROR"), line
        got = json.loads(line)
        assert same(got, want), (got, want)


def test_bin_keys_and_bin_strings_are_text(driver, tmp_path):
    values = {b"vocabulary": {b"caf\xc3\xa9": 1}, b"idf": [1], 2: 7, b"norm": b"l1",
              b"classes": [b"x"]}
    got = decode(driver, tmp_path, "TfidfModel", msgpack.packb(values, use_bin_type=True))
    assert got["vocabulary"] == [["caf\u00e9", 1]]
    assert (got["idf"], got["max_features"], got["norm"]) == ([1.0], 7, "l1")


def test_unknown_keys_of_any_kind_are_skipped(driver, tmp_path):
    packer = msgpack.Packer(use_bin_type=True)
    blob = packer.pack_map_header(7)
    for key, value in [("ext", msgpack.ExtType(5, b"\x00" * 300)),
                       ("nested", {"a": [[], {"b": msgpack.ExtType(127, b"")}], "c": b"\xff"}),
                       (b"\xff\xfe", None), (9, "position past the end"),
                       ("coef", [[1.5]]), ("intercept", [0.25]), ("classes", ["a", "b"])]:
        blob += packer.pack(key) + packer.pack(value)
    got = decode(driver, tmp_path, "LinearSVMModel", blob)
    assert got == {"coef": [[1.5]], "intercept": [0.25], "classes": ["a", "b"]}


def test_repeated_document_keys_keep_the_last_value(driver, tmp_path):
    packer = msgpack.Packer()
    node = packer.pack_map_header(3) + b"".join(
        packer.pack(k) + packer.pack(v) for k, v in [("nodeid", 1), ("leaf", 0.5), ("nodeid", 2)])
    blob = packer.pack_array_header(5) + packer.pack_array_header(1) + node + packer.pack(1) + \
        packer.pack(0.3) + packer.pack(0.5) + packer.pack([])
    assert decode(driver, tmp_path, "XGBoostModel", blob)["trees"] == [{"leaf": 0.5, "nodeid": 2}]


@pytest.mark.parametrize("value, expected", [
    (msgpack.ExtType(1, b"ab"), "ERROR: wrong msgpack marker FixExt2"),
    ("5", "ERROR: wrong msgpack marker FixStr(1)"),
    (5.0, "ERROR: invalid type: floating point `5.0`, expected u64"),
    (-1, "ERROR: invalid value: integer `-1`, expected u64"),
    (None, "ERROR: invalid type: null, expected u64"),
])
def test_unsigned_field_rejects(driver, tmp_path, value, expected):
    blob = msgpack.packb({"vocabulary": {}, "idf": [], "max_features": value})
    assert decode(driver, tmp_path, "TfidfModel", blob) == expected


@pytest.mark.parametrize("depth, expected_ok", [(1022, True), (1023, False)])
def test_nesting_limit_counts_the_record_itself(driver, tmp_path, depth, expected_ok):
    deep = b"\x91" * depth + b"\xc0"
    blob = b"\x84" + msgpack.packb("deep") + deep + msgpack.packb("coef") + msgpack.packb([]) + \
        msgpack.packb("intercept") + msgpack.packb([]) + msgpack.packb("classes") + msgpack.packb([])
    got = decode(driver, tmp_path, "LinearSVMModel", blob)
    assert (got == "ERROR: depth limit exceeded") != expected_ok


def utf8_fault_text(data):
    """The fault text for bytes, worked out with Python's UTF-8 decoder."""
    try:
        data.decode("utf-8")
        return None
    except UnicodeDecodeError as e:
        if e.reason == "unexpected end of data":
            return f"incomplete utf-8 byte sequence from index {e.start}"
        return f"invalid utf-8 sequence of {e.end - e.start} bytes from index {e.start}"


def test_utf8_faults_agree_with_python(driver, tmp_path):
    rng = random.Random(7)
    pieces = [b"a", b"\xc3\xa9", b"\xe2\x82\xac", b"\xf0\x9f\x98\x80", b"\x80", b"\xbf", b"\xc0",
              b"\xc1", b"\xc2", b"\xe0", b"\xe0\xa0", b"\xe0\x9f", b"\xed\x9f", b"\xed\xa0", b"\xef",
              b"\xf0", b"\xf0\x90", b"\xf0\x8f", b"\xf4\x8f\xbf", b"\xf4\x90", b"\xf5", b"\xff"]
    cases = [b"".join(rng.choice(pieces) for _ in range(rng.randrange(0, 6))) for _ in range(600)]
    cases += [bytes([a, b]) for a in range(0xc0, 0x100, 3)
              for b in (0x7f, 0x80, 0x9f, 0xa0, 0xbf, 0xc0)]
    head = b"\x84" + b"".join(msgpack.packb(v) for v in ["vocabulary", {}, "idf", [],
                                                         "max_features", 1, "norm"])
    blobs = [head + msgpack.packb(c, use_bin_type=False) for c in cases]  # bytes as str
    for case, line in zip(cases, decode_files(driver, tmp_path, "TfidfModel", blobs)):
        fault = utf8_fault_text(case)
        if fault is None:
            assert json.loads(line)["norm"] == case.decode("utf-8")
        else:
            assert line == f"ERROR: string found to be invalid utf8: {fault}", case
