"""The store while the interpreter finalises, each case in a fresh interpreter.

An engine left running at exit keeps calling its store. CPython 3.13 ends a
thread that takes the GIL while it finalises by unwinding its stack, so the
engine thread must not take the GIL then, and whatever is unwound that way
must be let through.
"""

import os
import subprocess
import sys
import textwrap

import pytest

STORE = """
import sys, threading, time
import torch
import vantorel_test_hooks as hooks

class Store:
    def fetch(self, keys):
        print("store fetch called", flush=True)
    def put(self, keys, pages, owners):
        print("store put called", flush=True)
"""


def run(script):
    done = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(STORE) + textwrap.dedent(script)],
        capture_output=True,
        text=True,
        timeout=60,
        env=os.environ,
    )
    return done.returncode, done.stdout, done.stderr


def test_engine_thread_leaves_python_alone_while_finalizing():
    rc, out, err = run(
        """
        driver = hooks.StoreDriver(Store())
        k = torch.zeros(1, 2, 1, 2)
        driver.put_when_finalizing([bytes(16)], [(k, k)], [(1, 0)])
        driver.fetch_when_finalizing([bytes(16), bytes(range(16))])
        """
    )
    assert rc == 0, err
    assert "put while finalizing returned" in err
    assert "fetch while finalizing answered: 2 of 2 missing" in err
    assert "store" not in out


def test_done_callback_lets_a_forced_thread_exit_through():
    # A store thread completes the future; the callback is inside result(),
    # which releases the GIL, when finalisation begins, and taking the GIL
    # back ends that thread by unwinding it through the callback.
    rc, out, err = run(
        """
        added, entered = threading.Event(), threading.Event()

        class Future:
            def add_done_callback(self, fn):
                self.fn = fn
                added.set()
            def result(self):
                entered.set()
                while not sys.is_finalizing():
                    time.sleep(0.001)
                return [None]

        future = Future()

        class Slow(Store):
            def fetch(self, keys):
                return future

        hooks.linger_at_exit(0.3)
        driver = hooks.StoreDriver(Slow())
        driver.start_fetch([bytes(16)])
        added.wait()
        threading.Thread(target=future.fn, args=(future,), daemon=True).start()
        entered.wait()
        """
    )
    assert rc == 0, err


# The store's own code releases the GIL (as I/O does) when finalisation
# begins; taking it back ends the engine thread by unwinding it.
IN_FLIGHT = """
entered = threading.Event()

def wait_for_exit():
    entered.set()
    while not sys.is_finalizing():
        time.sleep(0.001)

class BusyFuture:
    def add_done_callback(self, fn):
        wait_for_exit()

class Busy(Store):
    def fetch(self, keys):
        if keys == [bytes(16)]:
            wait_for_exit()
        return BusyFuture()
    def put(self, keys, pages, owners):
        wait_for_exit()

hooks.linger_at_exit(0.3)
driver = hooks.StoreDriver(Busy())
k = torch.zeros(1, 2, 1, 2)
"""


def test_engine_thread_ended_inside_put_unwinds_cleanly():
    rc, out, err = run(IN_FLIGHT + "driver.start_put([bytes(16)], [(k, k)], [(1, 0)])\nentered.wait()\n")
    assert rc == 0, err


def test_engine_thread_ended_inside_fetch_unwinds_cleanly():
    rc, out, err = run(IN_FLIGHT + "driver.start_fetch([bytes(16)])\nentered.wait()\n")
    assert rc == 0, err


def test_engine_thread_ended_inside_add_done_callback_unwinds_cleanly():
    rc, out, err = run(IN_FLIGHT + "driver.start_fetch([bytes(range(16))])\nentered.wait()\n")
    assert rc == 0, err



# Each store call fails, and reporting the failure gives up the GIL when
# finalisation begins (sys.unraisablehook waits for it, as a hook that writes
# to a stream may): taking the GIL back ends the thread inside the report.
FAILING = """
entered = threading.Event()

def wait_for_exit(unraisable):
    entered.set()
    while not sys.is_finalizing():
        time.sleep(0.001)

sys.unraisablehook = wait_for_exit

class FailingFuture:
    def add_done_callback(self, fn):
        self.fn = fn
    def result(self):
        raise ValueError("result fails")

future = FailingFuture()

class Failing(Store):
    def fetch(self, keys):
        if keys == [bytes(16)]:
            raise ValueError("fetch fails")
        return future
    def put(self, keys, pages, owners):
        raise ValueError("put fails")

hooks.linger_at_exit(0.3)
driver = hooks.StoreDriver(Failing())
k = torch.zeros(1, 2, 1, 2)
"""


@pytest.mark.parametrize(
    "failing",
    [
        "driver.start_put([bytes(16)], [(k, k)], [(1, 0)])",
        "driver.start_fetch([bytes(16)])",
        # The store's own thread completes the future.
        "driver.start_fetch([bytes(range(16))])\n"
        "while not hasattr(future, 'fn'):\n"
        "    time.sleep(0.001)\n"
        "threading.Thread(target=future.fn, args=(future,), daemon=True).start()",
    ],
    ids=["put", "fetch", "result"],
)
def test_thread_ended_while_reporting_a_store_failure_unwinds_cleanly(failing):
    rc, out, err = run(FAILING + failing + "\nentered.wait()\n")
    assert rc == 0, err

