import pytest

import tesk_native as tn


def test_status_construction_and_ok():
    assert tn.Status().ok() and tn.Status().message == ""
    s = tn.Status(3, "bad")
    assert (s.code, s.message, s.ok()) == (3, "bad", False)
    assert tn.Status(code=1, message="x").code == 1
    with pytest.raises(OverflowError):
        tn.Status(2**31)
    with pytest.raises(TypeError):
        tn.Status(0, 5)


def test_status_codes():
    expected = [
        ("OK", 0), ("NOT_FOUND", 1), ("ALREADY_EXISTS", 2), ("INVALID_ARGUMENT", 3),
        ("PERMISSION_DENIED", 4), ("FAILED_PRECONDITION", 5), ("RESOURCE_EXHAUSTED", 6),
        ("UNAVAILABLE", 7), ("INTERNAL_ERROR", 8), ("INTERNAL", 8), ("NOT_SUPPORTED", 9),
        ("UNKNOWN", 10),
    ]
    for name, value in expected:
        assert getattr(tn.StatusCode, name) == value
    with pytest.raises(TypeError):
        tn.StatusCode()


def test_status_with_count_cannot_be_built():
    with pytest.raises(TypeError):
        tn.StatusWithCount()
