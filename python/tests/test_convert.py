import array
import math
import struct

import pytest

import tesk_native as tn

np = pytest.importorskip("numpy")
hooks = pytest.importorskip("tesk_test_hooks")

VECTOR_ERROR = "vector must be a list/array of floats (dense) or a dict {str: float} (sparse)"


def f32_bits(values):
    return [struct.pack("<f", v) for v in values]


def f64_bits(values):
    return [struct.pack("<d", v) for v in values]


def stored(vector):
    return tn.Doc("a", vectors={"v": vector}).vector("v")


# Values chosen to exercise narrowing: rounding, overflow to inf, underflow to
# subnormals and zero, signed zero and NaN.
SPECIAL = [0.0, -0.0, 1.0, 0.1, -2.5, 1e-40, 1e-50, 3.4028235e38, 1e39, -1e39,
           math.inf, -math.inf, math.nan, 16777217.0, 0.30000000000000004]


def sources():
    f64 = np.array(SPECIAL, dtype=np.float64)
    with np.errstate(over="ignore"):
        f32 = f64.astype(np.float32)
        f16 = f64.astype(np.float16)
    rng = np.random.default_rng(7)
    wide = rng.standard_normal((6, 33))
    return [
        ("float32", f32),
        ("float64", f64),
        ("float32 random", wide.astype(np.float32)[2]),
        ("float64 random", wide[3]),
        ("float32 strided", f32[::2]),
        ("float64 reversed", f64[::-1]),
        ("float32 column", wide.astype(np.float32)[:, 4]),
        ("float64 column", wide[:, 5]),
        ("float16", f16),
        ("int32", np.arange(-5, 5, dtype=np.int32)),
        ("int64 large", np.array([2**53 + 1, -(2**62)], dtype=np.int64)),
        ("uint8", np.arange(4, dtype=np.uint8)),
        ("bool", np.array([True, False])),
        ("big-endian float32", f32.astype(">f4")),
        ("big-endian float64", f64.astype(">f8")),
        ("empty float32", np.zeros(0, dtype=np.float32)),
        ("array f", array.array("f", [1.5, -0.1, 3e38])),
        ("array d", array.array("d", [1.5, -0.1, 1e300])),
        ("array i", array.array("i", [1, -2])),
        ("memoryview d", memoryview(array.array("d", [0.1, 0.2]))),
        ("memoryview strided f", memoryview(array.array("f", [1, 2, 3, 4, 5]))[::2]),
        ("memoryview f from bytes", memoryview(struct.pack("<3f", 0.5, -1.25, 7)).cast("f")),
    ]


@pytest.mark.parametrize("name, source", sources(), ids=[n for n, _ in sources()])
def test_buffer_vectors_equal_element_wise_conversion(name, source):
    # The element-wise reference: each item as a Python float, then narrowed.
    expected = [float(x) for x in source]
    assert f32_bits(stored(source)) == f32_bits(stored(expected))
    # Query vectors keep 64-bit floats: float32 data widens exactly.
    assert f64_bits(tn.Query("v", vector=source).vector) == f64_bits(expected)


def test_buffer_vector_is_a_copy():
    a = np.array([1.0, 2.0], dtype=np.float32)
    d = tn.Doc("a", vectors={"v": a})
    a[0] = 9.0
    assert d.vector("v") == [1.0, 2.0]


@pytest.mark.parametrize(
    "source",
    [np.zeros((2, 3), dtype=np.float32), np.float32(1.0), np.array(1.0), "1.0", b"\x00\x00",
     np.array(["a", "b"])],
    ids=["2-D", "scalar", "0-d", "str", "bytes", "str array"],
)
def test_non_vector_objects_rejected(source):
    with pytest.raises(ValueError) as e:
        stored(source)
    assert str(e.value) == VECTOR_ERROR


def test_sparse_values_accept_numbers():
    v = stored({"a": np.float32(0.5), "b": 2, "c": np.float64(0.1)})
    assert v == {"a": 0.5, "b": 2.0, "c": 0.1}  # sparse weights stay 64-bit


# ---------------------------------------------------------------- JSON to Python

@pytest.mark.parametrize(
    "text, expected, kind",
    [
        ("null", None, type(None)),
        ("true", True, bool),
        ("-1", -1, int),
        ("9223372036854775807", 2**63 - 1, int),
        ("9223372036854775808", 9.223372036854775808e18, float),
        ("18446744073709551615", 1.8446744073709552e19, float),
        ("-9223372036854775808", -(2**63), int),
        ("1.0", 1.0, float),
        ('"s"', "s", str),
        ("[1, 2.5]", [1, 2.5], list),
    ],
)
def test_json_to_py(text, expected, kind):
    got = hooks.json_to_py(text)
    assert got == expected and type(got) is kind


def test_json_to_py_objects_keep_ascending_keys():
    got = hooks.json_to_py('{"b": 1, "a": {"d": [], "c": {}}}')
    assert list(got) == ["a", "b"] and list(got["a"]) == ["c", "d"]


@pytest.mark.parametrize("value", [0, 1, -1, 2**63 - 1, -(2**63), 1.5, "x", [1, [True]],
                                   {"k": {"j": None}}])
def test_field_values_round_trip(value):
    got = tn.Doc("a", fields={"k": value}).field("k")
    assert got == value and type(got) is type(value)


# ---------------------------------------------------------------- codes

def test_parse_data_type():
    valid = list(range(0, 10)) + list(range(20, 28)) + [30, 31] + list(range(40, 49))
    for code in range(0, 60):
        if code in valid:
            assert hooks.parse_data_type(code) == code
        else:
            with pytest.raises(ValueError) as e:
                hooks.parse_data_type(code)
            assert str(e.value) == f"unsupported DataType value: {code}"


def test_parse_metric_type():
    for code in range(5):
        assert hooks.parse_metric_type(code) == code
    for code in [5, 99, 2**32 - 1]:
        with pytest.raises(ValueError) as e:
            hooks.parse_metric_type(code)
        assert str(e.value) == f"invalid argument: unsupported MetricType value: {code}"
