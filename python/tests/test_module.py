import inspect
import warnings

import pytest

import tesk_native as tn


@pytest.mark.parametrize(
    "func, signature",
    [
        (tn.hello, "()"),
        (tn.init, "(**kwargs)"),
        (tn.get_config, "()"),
        (tn.require_module, "(module_name, install_hint='')"),
        (tn.load_diskann_plugin, "(path='')"),
        (tn.is_diskann_plugin_loaded, "()"),
        (tn.is_libaio_available, "()"),
        (tn.Status, "(code=0, message='')"),
    ],
)
def test_text_signatures(func, signature):
    assert str(inspect.signature(func)) == signature


def test_hello_and_constants():
    assert tn.hello() == "hello from tesk-core"
    assert (tn.DISKANN_PLUGIN_OK, tn.DISKANN_PLUGIN_UNSUPPORTED_PLATFORM) == (0, -1)
    assert (tn.DISKANN_PLUGIN_LIBAIO_MISSING, tn.DISKANN_PLUGIN_DLOPEN_FAILED) == (-2, -3)


def test_init_replaces_config_and_keeps_order():
    tn.init(b=1, a=[1.5, {"k": None}], c=True)
    assert list(tn.get_config().items()) == [("b", 1), ("a", [1.5, {"k": None}]), ("c", True)]
    tn.init()
    assert tn.get_config() == {}


def test_init_query_threads_sized_once():
    tn.init(query_threads=4)
    tn.init(query_threads=8)
    assert tn.get_config() == {"query_threads": 8}


def test_init_memory_limit_values_are_stored():
    tn.init(memory_limit_mb=-5)
    assert tn.get_config() == {"memory_limit_mb": -5}
    tn.init(memory_limit_mb=0)
    assert tn.get_config() == {"memory_limit_mb": 0}


def test_init_warns_once_for_advisory_keys():
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        tn.init(log_level="info", unknown=1, log_type="console")
    assert len(caught) == 1
    assert caught[0].category is UserWarning
    assert str(caught[0].message) == (
        "tesk.init(): the following parameters are accepted but not yet applied in tesk-native: "
        "log_level, log_type. They are stored for inspection via get_config() only."
    )
    assert tn.get_config() == {"log_level": "info", "unknown": 1, "log_type": "console"}


def test_init_warning_as_error_raises_after_storing():
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(UserWarning):
            tn.init(log_level="x")
    assert tn.get_config() == {"log_level": "x"}


@pytest.mark.parametrize(
    "value, exc, message",
    [
        (float("nan"), ValueError, "cannot serialize NaN/inf to JSON value"),
        ((1, 2), ValueError, "unsupported field value type; use JSON-like values"),
        (2**63, OverflowError, None),
    ],
)
def test_init_conversion_errors_stop_at_the_failing_key(value, exc, message):
    with pytest.raises(exc) as info:
        tn.init(first=1, bad=value, last=2)
    if message:
        assert str(info.value) == message
    assert tn.get_config() == {"first": 1}


def test_init_rejects_values_nested_too_deeply():
    value = []
    for _ in range(200):
        value = [value]
    with pytest.raises(ValueError, match="field value nested too deeply"):
        tn.init(deep=value)


def test_require_module():
    tn.require_module("json")
    with pytest.raises(ImportError) as info:
        tn.require_module("no_such_module_xyz", "pip install xyz")
    assert str(info.value) == "'no_such_module_xyz' is required but not installed. Install it with: pip install xyz"
    with pytest.raises(ImportError) as info:
        tn.require_module("no_such_module_xyz")
    assert str(info.value) == "'no_such_module_xyz' is required but not installed."
    with pytest.raises(TypeError, match="module_name"):
        tn.require_module(5)


def test_diskann_switches():
    assert tn.is_libaio_available() is True
    assert tn.load_diskann_plugin("/any/path") == 0
    assert tn.is_diskann_plugin_loaded() is True
    with pytest.raises(TypeError, match="path"):
        tn.load_diskann_plugin(3)
