"""A tour of tesk_native as it stands: module health, configuration, statuses."""

import warnings

import tesk_native as tn

print(tn.hello())

tn.init(memory_limit_mb=4096, query_threads=2)
print("config:", tn.get_config())

with warnings.catch_warnings(record=True) as caught:
    warnings.simplefilter("always")
    tn.init(log_level="info")
print("advisory warning:", caught[0].message if caught else None)

status = tn.Status(tn.StatusCode.INVALID_ARGUMENT, "example")
print("status:", status, "ok:", status.ok())
