import io
import os

import pytest
from hypothesis import HealthCheck, settings

try:
    import corvel._corvel_testing  # noqa: F401
except ImportError:
    pytest.exit("corvel._corvel_testing is missing: the tests need "
                "pip install '.[test]' -C cmake.define.CORVEL_TESTING=ON", returncode=4)

settings.register_profile("default", max_examples=300, deadline=None)
settings.register_profile("ci", max_examples=600, deadline=None, suppress_health_check=[HealthCheck.too_slow])
# The sanitizer build is several times slower; fewer examples keep it in budget.
settings.register_profile("asan", max_examples=80, deadline=None, suppress_health_check=list(HealthCheck))
settings.load_profile(os.environ.get("CORVEL_HYPOTHESIS_PROFILE", "default"))


class Chunked(io.RawIOBase):
    """A file-like object whose read() returns at most `step` bytes."""

    def __init__(self, data, step=1):
        self.data = data
        self.pos = 0
        self.step = step
        self.calls = 0

    def read(self, n=-1):
        self.calls += 1
        chunk = self.data[self.pos : self.pos + min(n, self.step)]
        self.pos += len(chunk)
        return bytes(chunk)
