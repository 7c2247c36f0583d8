import pytest

import tesk_native as tn


@pytest.fixture(autouse=True)
def _reset_config():
    """Every test starts with an empty process configuration."""
    tn.init()
    yield
