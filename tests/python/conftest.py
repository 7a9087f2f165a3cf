import os
import sys

# The engine's operators on tiny tensors: torch's intra-op threads only spin
# against each other on a loaded machine. Read when torch loads, so before
# any test module imports it.
os.environ.setdefault("OMP_NUM_THREADS", "1")
# Every model of these tests is built here; nothing may reach the hub.
os.environ.setdefault("HF_HUB_OFFLINE", "1")

import torch  # noqa: E402  (loaded its own way, before the flags change)

# The test hooks carry their own copy of the core. With the module's symbols
# global, the hooks' calls into the core bind to the module's copy, so the
# host backend's test controls act on the engines the module builds.
_flags = sys.getdlopenflags()
sys.setdlopenflags(_flags | os.RTLD_GLOBAL)
import vantorel_core  # noqa: E402,F401

sys.setdlopenflags(_flags)
