"""The store and the engine while the interpreter finalises, each case in a
fresh interpreter.

An engine left running at exit keeps calling its store. CPython 3.13 ends a
thread that takes the GIL while it finalises by unwinding its stack, so the
engine thread must not take the GIL then, and whatever is unwound that way
must be let through. An engine let go on another thread (a daemon's) at exit
is destroyed before finalisation begins, or stopped and left.
"""

import pytest

from engine_support import run_python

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


def test_engine_thread_leaves_python_alone_while_finalizing():
    done = run_python(
        STORE,
        """
        driver = hooks.StoreDriver(Store())
        k = torch.zeros(1, 2, 1, 2)
        driver.put_when_finalizing([bytes(16)], [(k, k)], [(1, 0)])
        driver.fetch_when_finalizing([bytes(16), bytes(range(16))])
        """
    )
    assert done.returncode == 0, done.stderr
    assert "put while finalizing returned" in done.stderr
    assert "fetch while finalizing answered: 2 of 2 missing" in done.stderr
    assert "store" not in done.stdout


def test_done_callback_lets_a_forced_thread_exit_through():
    # A store thread completes the future; the callback is inside result(),
    # which releases the GIL, when finalisation begins, and taking the GIL
    # back ends that thread by unwinding it through the callback.
    done = run_python(
        STORE,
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
    assert done.returncode == 0, done.stderr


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


@pytest.mark.parametrize(
    "call",
    ["driver.start_put([bytes(16)], [(k, k)], [(1, 0)])", "driver.start_fetch([bytes(16)])",
     "driver.start_fetch([bytes(range(16))])"],
    ids=["put", "fetch", "add_done_callback"],
)
def test_engine_thread_ended_inside_a_store_call_unwinds_cleanly(call):
    done = run_python(STORE, IN_FLIGHT + call + "\nentered.wait()\n")
    assert done.returncode == 0, done.stderr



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
    done = run_python(STORE, FAILING + failing + "\nentered.wait()\n")
    assert done.returncode == 0, done.stderr


# The engine tests' tiny model and store, and a server that holds an engine in
# a reference cycle, for the collector to free.
ENGINE = """
import gc, sys, threading, time
import torch
import vantorel_core as vc
from engine_support import Llama, MemoryStore, engine, prompt


class Server:
    pass
"""


# Registered before the module's own exit hook, so it runs after that one:
# the last before the interpreter finalises.
LATE_EXIT_HOOK = """
import atexit

late = []
atexit.register(lambda: late[0]())
"""


@pytest.mark.parametrize("requests", [0, 3], ids=["idle", "in_flight"])
@pytest.mark.parametrize("how", ["dropped", "collected"])
@pytest.mark.parametrize("when", ["main_returns", "last_exit_hook"])
def test_daemon_thread_lets_an_engine_go_as_the_interpreter_exits(when, how, requests):
    # A daemon thread drops the last reference, or runs the collector on a
    # cycle that holds it, as the main thread returns: whether the exit
    # overtakes the teardown is a matter of timing (under load an idle
    # engine's teardown mostly wins). Or it does so in the exit's last hook,
    # which has the GIL back only once the daemon thread, about to let the
    # engine go, gives it up: if the teardown does, the interpreter
    # finalises right then.
    script = f"""
        gc.disable()
        server = Server()
        server.itself = server
        server.engine = engine(Llama(seed=1), MemoryStore())
        running = [server.engine.submit(vc.State(), prompt(20, i, 128), max_tokens=10_000) for i in range({requests})]
        holder = [server]
        del server
        go, dropping = threading.Event(), threading.Event()

        def let_go():
            go.wait()
            dropping.set()
            if {how == "collected"}:
                holder.clear()
                gc.collect()
            else:
                engine = holder[0].engine
                holder[0].engine = None
                holder.clear()
                del engine

        def at_exit():
            go.set()
            assert dropping.wait(30)

        threading.Thread(target=let_go, daemon=True).start()
        if {when == "main_returns"}:
            late.append(lambda: None)
            go.set()
        else:
            late.append(at_exit)
        """
    done = run_python(LATE_EXIT_HOOK, ENGINE, script)
    assert done.returncode == 0, done.stderr


@pytest.mark.parametrize(
    "work", ["eng.submit(vc.State(), [1, 2, 3], max_tokens=1)", "engine(model, MemoryStore())"],
    ids=["submitting", "building"])
def test_daemon_thread_giving_up_the_gil_as_the_interpreter_exits(work):
    # A daemon thread keeps giving up the GIL, to submit or to build (and
    # drop) an engine, as the main thread ends. Past the exit's wait it must
    # keep the GIL: taking it back would end the thread inside a destructor.
    script = f"""
        model = Llama(seed=1)
        eng = engine(model, MemoryStore())
        looping = threading.Event()

        def work():
            while True:
                {work}
                looping.set()

        threading.Thread(target=work, daemon=True).start()
        looping.wait()
        """
    for _ in range(2):
        done = run_python(ENGINE, script)
        assert done.returncode == 0, done.stderr


# Fetches that stay pending, with futures of the test's own or of an asyncio
# loop that never runs; `registered` once the engine thread has added (or
# asked the loop to add) its callback and let the GIL go. A report of missing
# pages gives up the GIL a while, as a hook that writes to a stream may.
UNFINISHED = """
import asyncio
import vantorel_test_hooks as hooks
from engine_support import wait_for

registered = False
reporting = threading.Event()


def slow_hook(unraisable):
    reporting.set()
    time.sleep(0.3)
    print("reported:", unraisable.exc_value, flush=True)


class Future:
    def add_done_callback(self, fn):
        global registered
        self.fn = fn
        registered = True


class Loop(asyncio.SelectorEventLoop):
    def call_soon_threadsafe(self, *args, **kwargs):
        global registered
        handle = super().call_soon_threadsafe(*args, **kwargs)
        registered = True
        return handle


class Unfinished(MemoryStore):
    def __init__(self, make):
        super().__init__()
        self.make, self.futures = make, []

    def fetch(self, keys):
        self.futures.append(self.make())
        return self.futures[-1]


loop = Loop()
hooks.linger_at_exit(1.0)
sys.unraisablehook = slow_hook
"""


@pytest.mark.parametrize(
    "future, let_go, why",
    [("Future", "store.futures.clear()", "the store dropped the future of a fetch of 2 pages without completing it"),
     ("loop.create_future", "loop.close()",
      "the loop of the store's future of a fetch of 2 pages was closed before the future completed")],
    ids=["future_dropped", "loop_closed"])
def test_daemon_thread_reporting_a_lost_fetch_as_the_interpreter_exits(future, let_go, why):
    # A daemon thread drops a fetch's future unfinished, or closes its loop
    # before the loop added the callback, and the report of the missing
    # pages gives up the GIL as the main thread ends: the exit waits for it.
    done = run_python(ENGINE, UNFINISHED, f"""
        store = Unfinished({future})
        eng = engine(Llama(seed=1), store)
        waiting = eng.submit(vc.State([bytes(16)], []), [3])

        def let_go():
            wait_for(lambda: registered)
            {let_go}

        threading.Thread(target=let_go, daemon=True).start()
        assert reporting.wait(30)
        """)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == [f"reported: {why}: every page counts as missing"]


# A store whose put keeps the engine thread a while with the GIL given up
# (until the engine is let go, or a second at most), and a daemon thread to
# let the engine go meanwhile, which notes whether the put was still running
# once it had.
SLOW_PUT = """
entered, dropping, gone, released, put_ended = (threading.Event() for _ in range(5))
left_in_put = []


class Store(MemoryStore):
    def __init__(self):
        super().__init__()
        self.copies = []

    def put(self, keys, pages, owners):
        super().put(keys, pages, owners)
        self.copies += [(k.clone(), v.clone()) for k, v in pages]
        entered.set()
        released.wait(1)
        put_ended.set()

    def __del__(self):
        intact = all(torch.equal(k, kc) and torch.equal(v, vc_) for (k, v), (kc, vc_) in
                     zip(self.pages.values(), self.copies))
        print(f"store let go holding {len(self.pages)} pages, intact: {intact}", flush=True)


store = Store()
holder = [engine(Llama(seed=1), store)]
running = holder[0].submit(vc.State(), prompt(20, 0, 128), max_tokens=10_000)
entered.wait()


def let_go():
    dropping.set()
    holder.clear()
    left_in_put.append(not put_ended.is_set())
    released.set()
    gone.set()


def let_go_in_the_teardown():
    # The GIL passes only where a thread gives it up: the main thread gets it
    # back from dropping.wait() once the daemon thread, inside the engine's
    # teardown, does.
    sys.setswitchinterval(1000)
    threading.Thread(target=let_go, daemon=True).start()
    dropping.wait()
"""


def test_exit_waits_for_an_engine_a_daemon_thread_is_destroying():
    # The daemon thread is joining the engine thread, which is in put, when
    # the main thread ends: the exit waits for the engine to go, and with it
    # the store and every page it holds.
    done = run_python(ENGINE, SLOW_PUT, """
        del store
        let_go_in_the_teardown()
        """)
    assert done.returncode == 0, done.stderr
    assert "store let go holding 2 pages, intact: True" in done.stdout.splitlines()



def test_forked_child_exits_while_its_parent_destroys_an_engine():
    # The child of a fork() made while a daemon thread destroys an engine has
    # no such thread: its exit waits for nothing. A hang ends it by its alarm.
    done = run_python(ENGINE, SLOW_PUT, """
        import os, signal, warnings
        warnings.simplefilter("ignore", DeprecationWarning)  # fork() with threads running
        let_go_in_the_teardown()
        pid = os.fork()
        if pid == 0:
            signal.alarm(20)
            sys.exit(0)
        _, status = os.waitpid(pid, 0)
        print("child exited with", os.waitstatus_to_exitcode(status), flush=True)
        """)
    assert done.returncode == 0, done.stderr
    assert "child exited with 0" in done.stdout.splitlines()


def test_engine_let_go_after_the_exit_waited_is_left_at_once():
    # Past the exit's wait for engines the daemon thread cannot give up the
    # GIL to join the engine thread, which is in put: it stops the engine and
    # leaves it, with its store, and the exit goes on.
    done = run_python(
        LATE_EXIT_HOOK,
        ENGINE,
        SLOW_PUT,
        """
        def at_exit():
            threading.Thread(target=let_go, daemon=True).start()
            assert gone.wait(30)
            print("left at once" if left_in_put[0] else "joined", flush=True)

        late.append(at_exit)
        """,
    )
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == ["left at once"]


def test_engine_left_after_the_exit_waited_still_stops():
    # Every request of an engine left unreleased ends with LOOP_EXITED: its
    # thread stopped.
    done = run_python(
        LATE_EXIT_HOOK,
        ENGINE,
        """
        holder = [engine(Llama(seed=1), MemoryStore())]
        running = [holder[0].submit(vc.State(), prompt(20, i, 128), max_tokens=10_000) for i in range(3)]
        gone = threading.Event()

        def let_go():
            holder.clear()
            gone.set()

        def at_exit():
            threading.Thread(target=let_go, daemon=True).start()
            assert gone.wait(10)
            outcomes = [None] * len(running)
            deadline = time.monotonic() + 10
            while None in outcomes and time.monotonic() < deadline:
                for i, r in enumerate(running):
                    outcomes[i] = outcomes[i] or r.take()[2]
                time.sleep(0.01)
            print(outcomes, flush=True)

        late.append(at_exit)
        """,
    )
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == ["[" + ", ".join(["<RequestError.LOOP_EXITED: 3>"] * 3) + "]"]
