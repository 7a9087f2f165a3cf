"""The Python Engine and Request: construction, results through the request
buffers and the wake descriptor, stop rules, cancellation and shutdown."""

import asyncio
import concurrent.futures
import gc
import math
import re
import select
import sys
import threading
import time
import weakref
from types import SimpleNamespace

import pytest
import torch

import vantorel_core as vc
import vantorel_test_hooks as hooks
from engine_support import (DEVICE, PAGE, Llama, MemoryStore, engine, generate, prompt, run_python, run_to_end,
                            wait_for)

MEMORY_MESSAGE = "kv_cache_gib must be positive and store_gib not negative"
TOO_LARGE = " is too large: a size must be below 17179869184 GiB (2^64 bytes)"
GIB = 2**30
host_only = pytest.mark.skipif(vc.backend != "host", reason="uses the host backend's test controls")


@pytest.fixture(scope="module")
def llama():
    return Llama(seed=1)


class Future:
    """A store future that the test completes by hand."""

    def __init__(self):
        self.callbacks, self.answer = [], None

    def add_done_callback(self, fn):
        self.callbacks.append(fn)

    def result(self):
        return self.answer

    def complete(self, answer):
        self.answer = answer
        for fn in self.callbacks:
            fn(self)


def done(answer):
    future = concurrent.futures.Future()
    future.set_result(answer)
    return future


class PendingStore(MemoryStore):
    """Keeps every fetch pending until the test completes it."""

    def __init__(self):
        super().__init__()
        self.futures = []

    def fetch(self, keys):
        self.fetched.append(list(keys))
        self.futures.append(Future())
        return self.futures[-1]


def unknown_pages(n):
    return vc.State([bytes([i + 1]) * 16 for i in range(n)], [])


class TestConstruction:
    @pytest.mark.parametrize(
        "kv_cache_gib, store_gib, message",
        [(0.0, 0.01, MEMORY_MESSAGE), (-1.0, 0.01, MEMORY_MESSAGE), (math.nan, 0.01, "kv_cache_gib must be a number, not nan"),
         (math.inf, 0.01, "kv_cache_gib inf" + TOO_LARGE), (2.0**34, 0.01, "kv_cache_gib 17179869184" + TOO_LARGE),
         (0.01, -1.0, MEMORY_MESSAGE), (0.01, math.nan, "store_gib must be a number, not nan"),
         (0.01, math.inf, "store_gib inf" + TOO_LARGE), (0.01, 2.0**34, "store_gib 17179869184" + TOO_LARGE)],
        ids=["kv 0", "kv -1", "kv nan", "kv inf", "kv 2^64 bytes",
             "store -1", "store nan", "store inf", "store 2^64 bytes"])
    def test_memory_sizes_out_of_range_are_refused(self, llama, kv_cache_gib, store_gib, message):
        store = MemoryStore()
        with pytest.raises(ValueError) as error:
            engine(llama, store, kv_cache_gib=kv_cache_gib, store_gib=store_gib)
        assert str(error.value) == message

    def test_byte_sizes_are_gib_times_two_to_the_thirty_truncated(self):
        assert hooks.engine_config_bytes(1.5, 0.0) == (3 * GIB // 2, 0)
        assert hooks.engine_config_bytes(1e-9, 2.5e-9) == (1, 2)  # 1.07 and 2.68 bytes
        # the largest sizes that 64 bits of bytes hold
        top = math.nextafter(2.0**34, 0)
        assert hooks.engine_config_bytes(top, top) == (int(top * GIB), int(top * GIB))
        with pytest.raises(ValueError, match="^kv_cache_gib 17179869184" + re.escape(TOO_LARGE) + "$"):
            hooks.engine_config_bytes(2.0**34, 0.0)

    def test_no_store_memory_is_accepted(self, llama):
        eng = engine(llama, store_gib=0.0)
        assert len(generate(eng, [1, 2, 3], max_tokens=2).tokens) == 2  # no full page: nothing to hand over

    def test_model_errors_reach_python(self, llama):
        capital = vc.ModelConfig(architecture="Llama", n_layers=2, n_heads=4, n_kv_heads=2, head_dim=32, hidden=64,
                                 intermediate=128, vocab_size=128, rope=llama.config.rope, rms_eps=1e-5,
                                 relevance_layers=[])
        store = MemoryStore()
        with pytest.raises(ValueError, match='^unknown architecture "Llama"$'):
            engine(SimpleNamespace(config=capital, weights=llama.weights, dtype=llama.dtype), store)
        released = weakref.ref(store)
        del store
        assert released() is None  # the engine let its store go
        missing = dict(llama.weights)
        del missing["model.layers.1.mlp.up_proj.weight"]
        with pytest.raises(ValueError, match="^LlamaModel: missing weight 'model.layers.1.mlp.up_proj.weight'$"):
            engine(SimpleNamespace(config=llama.config, weights=missing, dtype=llama.dtype))

    def test_backend_names_the_device_an_engine_takes(self, llama):
        assert vc.backend in ("host", "cuda")
        other = torch.device("cuda" if vc.backend == "host" else "cpu")
        with pytest.raises(ValueError, match=f"^the engine's device {other.type} is not a {DEVICE.type} device$"):
            engine(llama, device=other)

    def test_request_has_no_constructor(self):
        with pytest.raises(TypeError):
            vc.Request()

    @host_only
    def test_engine_is_built_without_the_gil(self, llama):
        # The host page pool's pinned allocation is held while the engine is
        # built on another thread; this thread gets to run Python meanwhile
        # only if the builder let the GIL go.
        built, seen = [], []
        hooks.hold_pinned_allocations(5.0)
        try:
            builder = threading.Thread(target=lambda: built.append(engine(llama)))
            builder.start()
            assert hooks.wait_for_held_pinned_allocation(10), "the builder kept the GIL"
            seen.append(hooks.held_pinned_allocations())
        finally:
            hooks.release_pinned_allocations()
        builder.join()
        assert seen == [1], "the builder kept the GIL"
        assert built and len(generate(built[0], [5, 6, 7], max_tokens=1).tokens) == 1


def test_engine_is_destroyed_without_the_gil():
    # The engine thread is inside the store's put, which waits for a Python
    # thread; destroying the engine joins that thread, so it must let the GIL
    # go. A fresh interpreter, so a hang fails only this test.
    done = run_python(
        """
        import threading, time, vantorel_core as vc
        from engine_support import Llama, MemoryStore, engine

        entered, release = threading.Event(), threading.Event()

        class Store(MemoryStore):
            def put(self, keys, pages, owners):
                entered.set()
                release.wait()

        eng = engine(Llama(seed=1), Store())
        r = eng.submit(vc.State(), list(range(20)), max_tokens=100)
        entered.wait()
        threading.Thread(target=lambda: (time.sleep(0.05), release.set())).start()
        del eng
        print("destroyed", r.take()[2])
        """,
        timeout=30,
        hang="destroying the engine hung: it kept the GIL while joining its thread",
    )
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "destroyed RequestError.LOOP_EXITED"


# A store whose put runs the collector on the engine thread until the engine
# that `released` (a weak reference) names is gone, and then calls
# dropped_here() there; and a server to hold an engine in a reference cycle.
DROPPED_IN_PUT = """
import gc, threading, time, weakref
import vantorel_core as vc
from engine_support import Llama, MemoryStore, engine, prompt

gc.disable()


class DroppingStore(MemoryStore):
    def put(self, keys, pages, owners):
        super().put(keys, pages, owners)
        if released() is not None:
            gc.collect()
            if released() is None:
                dropped_here()


class Server:
    pass
"""


def test_engine_dropped_on_its_own_thread():
    # A server holds its engine in a reference cycle, and the cyclic garbage
    # collector runs inside the store's put, on the engine thread: the last
    # reference goes there. The loop stops, every request ends once with
    # LOOP_EXITED, and the engine is destroyed all the same.
    done = run_python(DROPPED_IN_PUT, """
        dropped_on = []

        def dropped_here():
            dropped_on.append(threading.current_thread() is threading.main_thread())

        store = DroppingStore()
        server = Server()
        server.itself = server
        server.engine = engine(Llama(seed=1), store)
        released = weakref.ref(server.engine)
        running = [server.engine.submit(vc.State(), prompt(20, i, 128), max_tokens=10_000) for i in range(3)]
        del server
        ends = [[] for _ in running]
        deadline = time.monotonic() + 30
        while any(len(e) == 0 for e in ends):
            assert time.monotonic() < deadline, "a request did not end"
            for r, e in zip(running, ends):
                _, _, outcome = r.take()
                if outcome is not None:
                    e.append(outcome)
            time.sleep(0.01)
        time.sleep(0.1)
        assert all(r.take() == ([], [], None) for r in running)
        print(dropped_on, [e for e in ends])
        # The engine let its store go: it was destroyed.
        store_gone = weakref.ref(store)
        del store
        while store_gone() is not None:
            assert time.monotonic() < deadline, "the engine was never destroyed"
            time.sleep(0.01)
        print("destroyed")
        """)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == [
        "[False] [[<RequestError.LOOP_EXITED: 3>], [<RequestError.LOOP_EXITED: 3>], [<RequestError.LOOP_EXITED: 3>]]",
        "destroyed",
    ]


def test_exit_waits_for_an_engine_destroyed_by_another_thread():
    # The engine goes on its own thread, whose put then waits for the
    # interpreter's exit: its thread ends, and the engine's store goes, only
    # after the main thread reached the exit, which must wait for that.
    done = run_python(DROPPED_IN_PUT, """
        import atexit

        exiting = threading.Event()
        atexit.register(exiting.set)  # after the module's hook, so before its wait

        def dropped_here():
            assert exiting.wait(30)

        class Store(DroppingStore):
            def __del__(self):
                print("store finalised", flush=True)

        server = Server()
        server.itself = server
        server.engine = engine(Llama(seed=1), Store())
        released = weakref.ref(server.engine)
        running = server.engine.submit(vc.State(), prompt(20, 0, 128), max_tokens=10_000)
        del server
        deadline = time.monotonic() + 30
        while released() is not None:
            assert time.monotonic() < deadline, "the engine was never dropped"
            time.sleep(0.01)
        print("exiting", flush=True)
        """)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == ["exiting", "store finalised"]


def test_engines_in_store_cycles_are_collected():
    # A store that keeps its engine: only the collector can free the pair,
    # and with the engine go its thread and its store. A fresh interpreter,
    # so that no other test's threads come and go meanwhile.
    done = run_python(
        """
        import gc, os, weakref
        from engine_support import Llama, MemoryStore, engine, generate, prompt

        def threads():
            return len(os.listdir("/proc/self/task"))

        model = Llama(seed=1)
        generate(engine(model), [1, 2, 3], max_tokens=2)  # the emulator's workers and callback thread exist now
        before = threads()
        finalised = []
        gc.disable()
        for i in range(5):
            store = MemoryStore()
            store.engine = engine(model, store)
            assert gc.is_tracked(store.engine)
            weakref.finalize(store, finalised.append, i)
            assert len(generate(store.engine, prompt(20, i, 128), max_tokens=3).tokens) == 3
            del store
        print(finalised, threads() - before)
        gc.collect()
        print(sorted(finalised), threads() - before)
        """
    )
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == ["[] 5", "[0, 1, 2, 3, 4] 0"]


def test_engine_in_a_store_cycle_collected_on_its_own_thread():
    # The collector runs on the engine thread, inside the future's
    # add_done_callback (the store's own frame would keep the store alive),
    # and frees the engine there: another thread destroys it.
    done = run_python(
        """
        import concurrent.futures, gc, os, threading, time, weakref
        import vantorel_core as vc
        from engine_support import Llama, MemoryStore, engine, generate

        model = Llama(seed=1)
        generate(engine(model), [1, 2, 3], max_tokens=2)
        before = len(os.listdir("/proc/self/task"))
        gc.disable()
        collected_on = []

        submitted = threading.Event()

        class Future(concurrent.futures.Future):
            def add_done_callback(self, fn):
                submitted.wait(30)  # the main thread holds the engine until its submit returns
                gc.collect()
                collected_on.append((threading.current_thread() is threading.main_thread(), released() is None))
                super().add_done_callback(fn)
                self.set_result([None] * self.keys)

        class Store(MemoryStore):
            def fetch(self, keys):
                future = Future()
                future.keys = len(keys)
                return future

        store = Store()
        store.engine = engine(model, store)
        released = weakref.ref(store.engine)
        store_gone = threading.Event()
        weakref.finalize(store, store_gone.set)
        del store
        running = released().submit(vc.State([bytes(16)], []), [3])
        submitted.set()
        deadline = time.monotonic() + 30
        outcome = None
        while outcome is None:
            assert time.monotonic() < deadline, "the request did not end"
            outcome = running.take()[2]
            time.sleep(0.01)
        assert store_gone.wait(30), "the store was never let go"
        while len(os.listdir("/proc/self/task")) != before:
            assert time.monotonic() < deadline, "the engine thread is still there"
            time.sleep(0.01)
        print(collected_on, outcome in (vc.RequestError.MISS, vc.RequestError.LOOP_EXITED), running.take())
        """
    )
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == ["[(False, True)] True ([], [], None)"]


@pytest.mark.skipif(vc.backend != "host", reason="a forked child cannot use CUDA that its parent initialised")
@pytest.mark.parametrize("parent_keeps_its_engine", [True, False], ids=["kept", "destroyed"])
def test_forked_child_builds_and_serves_its_own_engine(parent_keeps_its_engine):
    # After engines ran in the parent (one of them still alive at the fork),
    # an engine built in the child serves the parent's tokens. The engine the
    # child inherited has no thread there: it refuses requests and goes
    # without a hang. A hang ends the child by its alarm. The child has the
    # emulator's workers and callback thread of its own.
    done = run_python(
        f"""
        import os
        import torch
        import vantorel_core as vc
        from engine_support import Llama, engine, generate, in_forked_child, prompt

        def threads():
            return len(os.listdir("/proc/self/task"))

        torch.set_num_threads(1)  # PyTorch's own workers would blur the count
        model = Llama(seed=1)
        tokens = prompt(40, 1, 128)
        kept = engine(model)
        parent = generate(kept, tokens, max_tokens=6).tokens
        if not {parent_keeps_its_engine}:
            del kept
        # The emulator's workers and its callback thread, and the kept engine's thread.
        parent_threads = threads() - {parent_keeps_its_engine}

        def in_the_child():
            global kept
            child = generate(engine(model), tokens, max_tokens=6).tokens
            helped = threads() == parent_threads
            refused = None
            if {parent_keeps_its_engine}:
                try:
                    kept.submit(vc.State(), tokens)
                except RuntimeError as e:
                    refused = str(e)
                del kept
            return repr((child, helped, refused))

        child, helped, refused = eval(in_forked_child(in_the_child))
        print(child == parent, len(child), helped, refused and refused.replace(str(os.getpid()), "PARENT"))
        """
    )
    assert done.returncode == 0, done.stderr
    refused = ("this engine belongs to process PARENT, the parent of this forked process, and its thread does not run "
               "here: build a new engine in this process") if parent_keeps_its_engine else None
    assert done.stdout.splitlines() == [f"True 6 True {refused}"]


SPAWN_REFUSAL = ("an engine cannot use CUDA in a child of os.fork() whose parent process had initialised CUDA: start "
                 "the process that builds the engine with the 'spawn' start method "
                 "(multiprocessing.get_context('spawn'))")

# What a script needs to drive the host backend's test controls (see conftest.py).
WITH_HOOKS = """
import os, sys
import torch
_flags = sys.getdlopenflags()
sys.setdlopenflags(_flags | os.RTLD_GLOBAL)
import vantorel_core as vc
sys.setdlopenflags(_flags)
import vantorel_test_hooks as hooks
"""


@pytest.mark.skipif(vc.backend != "host", reason="the host backend's virtual device plays the GPU")
def test_a_cuda_initialization_error_in_a_forked_child_names_the_spawn_start_method():
    # A parent that initialised CUDA without PyTorch's lazy initialisation
    # (torch.cuda.is_available(), another CUDA library) leaves a child whose
    # every CUDA call fails with "initialization error", as the virtual device
    # answers here when told. In the child that is refused as PyTorch's own
    # bad-fork check refuses; in a process that was not forked it stays
    # CUDA's error. A child whose CUDA works keeps its own errors. A hang
    # ends the child by its alarm.
    done = run_python(WITH_HOOKS, """
from engine_support import Llama, engine, in_forked_child

model = Llama(seed=1)
unfit = Llama(seed=1)
del unfit.weights["model.norm.weight"]

def attempt(fault, weights):
    if fault:
        hooks.inject_device_error(0, 3)
    try:
        engine(weights)
        return "built"
    except (RuntimeError, ValueError) as e:
        return type(e).__name__ + ": " + str(e)
    finally:
        hooks.clear_device_error(0)

cases = [(True, model), (False, unfit)]
for fault, weights in cases:
    print(attempt(fault, weights))
for fault, weights in cases:
    print(in_forked_child(lambda: attempt(fault, weights)))
""")
    assert done.returncode == 0, done.stderr
    missing = "ValueError: LlamaModel: missing weight 'model.norm.weight'"
    assert done.stdout.splitlines() == ["RuntimeError: CUDA error: initialization error", missing,
                                        "RuntimeError: " + SPAWN_REFUSAL, missing]


def test_a_request_inherited_through_fork_is_refused():
    # The child has a copy of the parent's Request, but its engine runs in
    # the parent only: take and cancel refuse, naming fork, where take would
    # otherwise answer nothing for ever; dropping it there cancels nothing.
    # The parent's request goes on. A hang ends the child by its alarm.
    done = run_python("""
        import os, time
        from concurrent.futures import Future
        import vantorel_core as vc
        from engine_support import Llama, MemoryStore, engine, in_forked_child, run_to_end

        class PendingStore(MemoryStore):
            def __init__(self):
                super().__init__()
                self.futures = []

            def fetch(self, keys):
                self.futures.append((Future(), len(keys)))
                return self.futures[-1][0]

        store = PendingStore()
        eng = engine(Llama(seed=1), store)
        waiting = eng.submit(vc.State([bytes([1]) * 16], []), [3])  # waits for its fetch
        while not store.futures:
            time.sleep(0.01)

        def in_the_child():
            global waiting
            answers = []
            for call in (waiting.take, waiting.cancel):
                try:
                    answers.append(repr(call()))
                except RuntimeError as e:
                    answers.append(str(e).replace(str(os.getppid()), "PARENT"))
            del waiting
            return repr(answers)

        answers = eval(in_forked_child(in_the_child))
        future, keys = store.futures[0]
        future.set_result([None] * keys)
        for answer in answers:
            print(answer)
        print(run_to_end(eng, [waiting])[0].outcome)
        """)
    assert done.returncode == 0, done.stderr
    refused = ("this request belongs to process PARENT, the parent of this forked process, and its engine does not run "
               "here: submit it to an engine built in this process")
    assert done.stdout.splitlines() == [refused, refused, "RequestError.MISS"]


class TestResults:
    def test_take_hands_out_each_result_once(self, llama):
        store = PendingStore()
        eng = engine(llama, store)
        r = eng.submit(unknown_pages(2), [3])
        wait_for(lambda: store.futures)
        assert r.take() == ([], [], None)  # the fetch is still pending
        store.futures[0].complete([None] * 4)
        assert run_to_end(eng, [r])[0].outcome == vc.RequestError.MISS
        assert r.take() == ([], [], None)

    def test_normal_end_gives_a_state_once_then_nothing(self, llama):
        eng = engine(llama)
        r = eng.submit(vc.State(), prompt(20, 2, llama.vocab), max_tokens=5)
        result = run_to_end(eng, [r])[0]
        assert len(result.tokens) == 5 and isinstance(result.outcome, vc.State)
        assert r.take() == ([], [], None)

    def test_cycle_ends_report_the_state_reached(self, llama):
        eng = engine(llama)
        tokens = prompt(20, 3, llama.vocab)
        result = generate(eng, tokens, max_tokens=30, eviction=vc.EvictionPolicy(cycle_tokens=16))
        forwarded = tokens + result.tokens[:-1]
        assert [c.token_count for c in result.cycles] == [16, 32, 48]  # 49 forwarded, a cycle every 16
        for c in result.cycles:
            n = c.token_count
            assert c.reached.page_hashes == eng.page_digests(forwarded[:n])
            assert c.reached.tail == forwarded[n // PAGE * PAGE:n]

    def test_max_tokens_and_stop_ids_end_the_request(self, llama):
        tokens = prompt(20, 4, llama.vocab)
        free = generate(engine(llama), tokens, max_tokens=12).tokens
        assert len(free) == 12
        stop = free[5]
        first = free.index(stop)
        never = next(t for t in range(llama.vocab) if t not in free)  # a stop id that never comes
        stopped = generate(engine(llama, stop_ids=[never, stop]), tokens, max_tokens=12)
        assert stopped.tokens == free[:first + 1]
        assert isinstance(stopped.outcome, vc.State)
        assert generate(engine(llama), tokens, max_tokens=1).tokens == free[:1]

    def test_invalid_requests_raise_value_error(self, llama):
        eng = engine(llama)
        cases = [
            (vc.State([], list(range(PAGE))), [1], {}, "the initial state's tail holds 16 tokens"),
            (vc.State(), [], {}, "the request has no token to forward"),
            (vc.State([], [4]), [llama.vocab], {}, f"token id {llama.vocab} is outside"),
            (vc.State(), [1], {"eviction": vc.EvictionPolicy(attention_mass_decay=math.nan)},
             "attention_mass_decay nan is outside"),
        ]
        for state, tokens, extra, message in cases:
            with pytest.raises(ValueError, match=message):
                eng.submit(state, tokens, **extra)
        assert len(generate(eng, [1], max_tokens=1).tokens) == 1

    def test_pages_are_handed_over_under_the_request_id(self, llama):
        store = MemoryStore()
        eng = engine(llama, store)
        generate(eng, prompt(2 * PAGE + 3, 5, llama.vocab), max_tokens=1, request_id=77)
        keys, owners = store.puts[0]
        assert len(keys) == 2 * llama.layers  # two pages of each KV layer
        assert owners == [(77, i) for i in range(len(keys))]


@pytest.fixture
def unraisable(monkeypatch):
    seen = []
    monkeypatch.setattr(sys, "unraisablehook", seen.append)
    return seen


def test_a_request_that_can_never_fit_is_out_of_room_before_its_first_step(llama):
    # 0.001 GiB holds 131 lines of 8 KiB, 65 pages of 16 tokens for each of
    # the two layers: 1,040 tokens. A prompt of 1,100 without eviction can
    # never be served; it must not be prefilled first, nor hold up the small
    # request beside it.
    small = prompt(20, 3, llama.vocab)
    alone = generate(engine(llama), small, max_tokens=8).tokens
    store = MemoryStore()
    eng = engine(llama, store, kv_cache_gib=0.001)
    hopeless = eng.submit(vc.State(), prompt(1100, 4, llama.vocab), request_id=7)
    beside = eng.submit(vc.State(), small, max_tokens=8, request_id=8)
    results = run_to_end(eng, [hopeless, beside])
    assert results[0].outcome == vc.RequestError.OOM and results[0].tokens == []
    assert results[1].tokens == alone and isinstance(results[1].outcome, vc.State)
    # Nothing of the hopeless request was forwarded: none of its pages was handed over.
    assert {owner for _, owners in store.puts for owner, _ in owners} == {8}
    # One that fits, just, is served as before: 1,039 prompt tokens and one more.
    fits = generate(eng, prompt(1039, 5, llama.vocab), max_tokens=2)
    assert len(fits.tokens) == 2 and isinstance(fits.outcome, vc.State)


def test_a_request_whose_cycle_end_would_find_no_lines_is_out_of_room_before_its_first_step(llama):
    # 96 lines of 8 KiB hold 48 pages of 16 tokens for each of the two layers:
    # 768 tokens, a cycle and a half. A request takes a whole cycle's lines at
    # admission and at each cycle end, so one that must forward more than 512
    # tokens needs 64 pages at the first cycle end.
    kv = 96 * 8192 / 2**30
    store = MemoryStore()
    with_stop = engine(llama, store, kv_cache_gib=kv, stop_ids=[0])
    without = engine(llama, store, kv_cache_gib=kv)
    cases = [
        # engine, prompt tokens, tokens it gets alone (None: refused)
        (with_stop, 768, None),  # its prompt fits, its first cycle end would not
        (with_stop, 512, 1),  # its first token may end it: the prompt alone must fit
        (without, 767, None),  # its first token is forwarded too: 768 tokens
        (without, 511, 2),  # 512 tokens forwarded in the first cycle, then it runs out
    ]
    for eng, n, tokens in cases:
        result = generate(eng, prompt(n, 6, llama.vocab), request_id=n)
        owners = {owner for _, owners in store.puts for owner, _ in owners}
        if tokens is None:
            assert result.outcome == vc.RequestError.OOM and result.tokens == [], n
            assert n not in owners, n  # nothing of it was forwarded
        else:
            assert len(result.tokens) == tokens and n in owners, n
    # Below a cycle, even a prompt that fills the cache is refused: the first
    # cycle's 32 pages never fit in 16.
    small = engine(llama, store, kv_cache_gib=32 * 8192 / 2**30, stop_ids=[0])
    result = generate(small, prompt(256, 6, llama.vocab), request_id=256)
    assert result.outcome == vc.RequestError.OOM and result.tokens == []
    assert 256 not in {owner for _, owners in store.puts for owner, _ in owners}


class TestStoreFaults:
    class Raising(MemoryStore):
        def fetch(self, keys):
            raise OSError("store unreachable")

    class KeepsFuturesOfAClosedLoop(MemoryStore):
        """Futures of an asyncio loop closed before any completes."""

        def __init__(self):
            super().__init__()
            self.loop = asyncio.new_event_loop()
            self.loop.close()
            self.kept = []

        def fetch(self, keys):
            self.kept.append(self.loop.create_future())
            return self.kept[-1]

    @pytest.mark.parametrize("store, fault", [
        (Raising, (OSError, "store unreachable")),
        (KeepsFuturesOfAClosedLoop, (RuntimeError, "Event loop is closed")),
    ], ids=["raising fetch", "closed loop"])
    def test_failed_fetch_is_reported_and_misses(self, llama, unraisable, store, fault):
        eng = engine(llama, store())
        assert generate(eng, [3], state=unknown_pages(2)).outcome == vc.RequestError.MISS
        [report] = unraisable
        assert report.object == "vantorel page store fetch"
        assert (report.exc_type, str(report.exc_value)) == fault
        assert len(generate(eng, [1, 2, 3], max_tokens=2).tokens) == 2
        assert eng.exception() is None

    # What a store does to the keys of every page it gives back, and what the
    # report says of them (a float32 cache: pages [1, 16, 2, 32]).
    UNFIT = {
        "half": (lambda t: t.half(), "its keys are torch.float16, the line's are torch.float32"),
        "flattened": (lambda t: t.reshape(-1), "its keys are [1024], the line's are [1, 16, 2, 32]"),
        "halved": (lambda t: t[:, :PAGE // 2], "its keys are [1, 8, 2, 32], the line's are [1, 16, 2, 32]"),
        "transposed": (lambda t: t.transpose(1, 2), "its keys are [1, 2, 16, 32], the line's are [1, 16, 2, 32]"),
        "meta": (lambda t: t.to("meta"), "its keys are on meta, not on the CPU"),
        "nested": (lambda t: torch.nested.nested_tensor([t[0]]), "its keys are a nested tensor, not a strided one"),
    }

    @host_only
    @pytest.mark.parametrize("spoil, why", UNFIT.values(), ids=UNFIT.keys())
    def test_unfit_page_misses_for_its_request_only(self, llama, unraisable, spoil, why):
        tokens = prompt(2 * PAGE + 5, 13, llama.vocab)
        store = MemoryStore()
        state = generate(engine(llama, store), tokens, max_tokens=1).outcome
        assert len(state.page_hashes) == 2

        class Spoiling(MemoryStore):
            def fetch(self, keys):
                future = store.fetch(keys)
                answer = [None if p is None else (spoil(p[0]), p[1]) for p in future.result()]
                return done(answer)

        bystander_tokens = prompt(20, 14, llama.vocab)
        alone = generate(engine(llama), bystander_tokens, max_tokens=40).tokens
        eng = engine(llama, Spoiling())
        bystander = eng.submit(vc.State(), bystander_tokens, max_tokens=40)
        first = []
        wait_for(lambda: first.extend(bystander.take()[0]) or first)  # decoding now
        resumed = eng.submit(state, [1])
        results = run_to_end(eng, [bystander, resumed])
        assert results[1].outcome == vc.RequestError.MISS
        assert first + results[0].tokens == alone
        assert isinstance(results[0].outcome, vc.State)
        [report] = unraisable
        assert report.object == "vantorel page store fetch" and report.exc_type is ValueError
        assert str(report.exc_value) == (f"fetched page 0 of 4 (KV layer 0) cannot go into its line: {why}; "
                                         "4 pages of this fetch were refused")
        # The engine serves on.
        assert eng.exception() is None
        assert generate(eng, bystander_tokens, max_tokens=40).tokens == alone
        assert generate(eng, [2], state=state).outcome == vc.RequestError.MISS


def test_pages_handed_over_are_let_go_before_the_gil_is(llama):
    # Once a tensor has a Python object, letting go of its last C++
    # reference takes the GIL, which the engine thread must not do in a
    # destructor while the interpreter finalises: its own references to the
    # pages of a put go while it still holds the GIL of the call. A thread
    # not made by Python has a fresh thread state, and so fresh thread-local
    # data, each time it takes the GIL.
    call = threading.local()
    let_go_in_the_call = []

    class Store(MemoryStore):
        def put(self, keys, pages, owners):  # keeps nothing
            call.marked = True
            weakref.finalize(pages[0][0], lambda: let_go_in_the_call.append(getattr(call, "marked", False)))

    generate(engine(llama, Store()), prompt(20, 0, llama.vocab), max_tokens=2)
    assert let_go_in_the_call == [True]


class TestCancellation:
    def test_cancel_ends_the_request_as_cancelled(self, llama):
        eng = engine(llama, kv_cache_gib=0.1)
        r = eng.submit(vc.State(), [1, 2, 3])  # no limit
        wait_for(lambda: r.take()[0])
        r.cancel()
        assert run_to_end(eng, [r])[0].outcome == vc.RequestError.CANCELLED

    def test_dropping_the_request_cancels_it(self, llama):
        # Unlimited, it would go on far beyond the wait below; dropped, the
        # engine ends it and the descriptor falls quiet.
        eng = engine(llama, kv_cache_gib=0.1)
        r = eng.submit(vc.State(), [1, 2, 3])
        wait_for(lambda: r.take()[0])
        del r
        quiet = False
        for _ in range(100):
            eng.clear_wake()
            if not select.select([eng.fileno()], [], [], 0.5)[0]:
                quiet = True
                break
        assert quiet, "the dropped request kept producing results"


def admitted(eng, request):
    """Waits until the request has a token (it was admitted) or has ended;
    returns its outcome then, or None."""
    got = []
    wait_for(lambda: got.append(request.take()) or got[-1][0] or got[-1][2] is not None)
    return got[-1][2]


class TestCancellationWhileFetching:
    # Room for 66 lines of the tiny Llama (8 KiB each, both layers in one table).
    KV_GIB = 66 * 8192 / 2**30

    def test_cancel_ends_at_once_and_a_late_answer_leaks_nothing(self, llama, unraisable):
        store = PendingStore()
        eng = engine(llama, store, kv_cache_gib=self.KV_GIB)
        # One fresh line beside its two pages: with a whole cycle's, it could
        # never be served and would end before fetching anything.
        r = eng.submit(unknown_pages(2), [3], max_tokens=1)
        wait_for(lambda: store.futures)
        start = time.monotonic()
        r.cancel()
        assert run_to_end(eng, [r], timeout=1)[0].outcome == vc.RequestError.CANCELLED
        assert time.monotonic() - start < 1

        # The answer comes after all: it changes nothing for the request and
        # keeps nothing.
        page = torch.zeros(1, PAGE, llama.kv_heads, llama.head_dim)
        released = weakref.ref(page)
        future = store.futures.pop()
        future.complete([(page, page)] * 4)
        del page, future
        wait_for(lambda: released() is None)
        assert r.take() == ([], [], None)
        # Every line is back: an endless request takes 32 lines per layer, of 66.
        assert admitted(eng, eng.submit(vc.State(), [1, 2, 3])) is None
        assert eng.exception() is None and unraisable == []

    def test_dropping_the_request_ends_its_fetch_wait(self, llama, unraisable):
        store = PendingStore()
        eng = engine(llama, store)
        r = eng.submit(unknown_pages(1), [3])
        wait_for(lambda: store.futures)
        eng.clear_wake()
        del r
        # Its end, unread, still wakes the descriptor.
        assert select.select([eng.fileno()], [], [], 1)[0], "the dropped request did not end"
        # The future, never completed, is reported once it is dropped.
        del eng
        store.futures.clear()
        gc.collect()
        [report] = unraisable
        assert "dropped the future" in str(report.exc_value)

    def test_a_request_waiting_on_the_cancelled_ones_fetch_still_gets_its_pages(self, llama):
        tokens = prompt(2 * PAGE + 5, 15, llama.vocab)
        memory = MemoryStore()
        state = generate(engine(llama, memory), tokens, max_tokens=1).outcome
        whole = generate(engine(llama, memory), [7], state=state, max_tokens=6).tokens

        store = PendingStore()
        eng = engine(llama, store)
        first = eng.submit(state, [7], max_tokens=6)
        wait_for(lambda: store.futures)
        second = eng.submit(state, [7], max_tokens=6)  # waits for the first one's fetch
        first.cancel()
        assert run_to_end(eng, [first], timeout=1)[0].outcome == vc.RequestError.CANCELLED
        assert second.take() == ([], [], None) and len(store.futures) == 1
        store.futures[0].complete(memory.fetch(store.fetched[0]).result())
        assert run_to_end(eng, [second])[0].tokens == whole


class TestShutdown:
    def test_request_outliving_its_engine_ends_with_loop_exited(self, llama):
        eng = engine(llama, kv_cache_gib=0.1)
        r = eng.submit(vc.State(), [1, 2, 3])
        wait_for(lambda: r.take()[0])
        del eng
        gc.collect()
        assert r.take()[2] == vc.RequestError.LOOP_EXITED  # before the destructor returned
        assert r.take() == ([], [], None)

    def test_store_future_completed_after_the_engine_is_gone(self, llama):
        store = PendingStore()
        eng = engine(llama, store)
        r = eng.submit(unknown_pages(2), [3])
        wait_for(lambda: store.futures)
        del eng
        gc.collect()
        assert r.take() == ([], [], vc.RequestError.LOOP_EXITED)
        page = torch.zeros(1, PAGE, llama.kv_heads, llama.head_dim)
        store.futures[0].complete([(page, page)] * 4)  # nobody waits for it any more
        store.futures.clear()
        gc.collect()

    @host_only
    def test_stream_failure_stops_the_engine(self, llama):
        eng = engine(llama, kv_cache_gib=0.1)
        assert eng.exception() is None
        running = eng.submit(vc.State(), [1, 2, 3])
        wait_for(lambda: running.take()[0])
        hooks.fail_next_stream_callback()
        assert run_to_end(eng, [running])[0].outcome == vc.RequestError.LOOP_EXITED
        wait_for(lambda: eng.exception() is not None)
        assert eng.exception() == "synchronize: an illegal memory access was encountered"
        late = eng.submit(vc.State(), [1, 2, 3])
        assert late.take() == ([], [], vc.RequestError.LOOP_EXITED)

    @host_only
    def test_pytorch_error_is_reported_without_its_backtrace(self, llama):
        # Admission pins the host copy of the request's page table; failing
        # that raises PyTorch's out-of-memory error on the engine thread.
        eng = engine(llama)
        hooks.fail_next_pinned_allocations(1)
        assert generate(eng, [1, 2, 3]).outcome == vc.RequestError.LOOP_EXITED
        wait_for(lambda: eng.exception() is not None)
        text = eng.exception()
        assert text.startswith("pinned: cannot pin ") and text.endswith(" bytes: out of memory"), text
        assert "frame #" not in text and "Exception raised from" not in text and "\n" not in text, text

class TestConcurrency:
    def test_threads_submitting_at_once(self, llama):
        eng = engine(llama)
        threads, each = 8, 3
        start = threading.Barrier(threads)
        submitted = [[] for _ in range(threads)]

        def submit(t):
            start.wait()
            for i in range(each):
                tokens = prompt(PAGE + t + i, 100 * t + i, llama.vocab)
                submitted[t].append((tokens, eng.submit(vc.State(), tokens, max_tokens=4, request_id=t)))

        workers = [threading.Thread(target=submit, args=(t,)) for t in range(threads)]
        for w in workers:
            w.start()
        for w in workers:
            w.join()
        pairs = [p for per_thread in submitted for p in per_thread]
        results = run_to_end(eng, [r for _, r in pairs])
        for (tokens, _), result in zip(pairs, results):
            assert len(result.tokens) == 4
            forwarded = tokens + result.tokens[:-1]
            assert result.outcome.page_hashes == eng.page_digests(forwarded)
            assert result.outcome.tail == forwarded[len(forwarded) // PAGE * PAGE:]

    @pytest.mark.parametrize("recipe", ["run_coroutine_threadsafe", "call_soon_threadsafe", "done at once"])
    def test_asyncio_store(self, llama, recipe):
        # A store served by an asyncio loop on a thread of its own: through a
        # concurrent future, or an asyncio one that its loop completes later,
        # or that is done before fetch returns it (and the loop idle then).
        tokens = prompt(2 * PAGE + 5, 16, llama.vocab)
        memory = MemoryStore()
        state = generate(engine(llama, memory), tokens, max_tokens=1).outcome
        whole = generate(engine(llama, memory), [9], state=state, max_tokens=4).tokens
        loop = asyncio.new_event_loop()
        server = threading.Thread(target=loop.run_forever)
        server.start()

        class AsyncStore(MemoryStore):
            async def lookup(self, keys):
                await asyncio.sleep(0.01)
                return memory.fetch(keys).result()

            def fetch(self, keys):
                if recipe == "run_coroutine_threadsafe":
                    return asyncio.run_coroutine_threadsafe(self.lookup(keys), loop)
                future = loop.create_future()
                answer = memory.fetch(keys).result()
                if recipe == "done at once":
                    loop.call_soon_threadsafe(future.set_result, answer)
                    wait_for(future.done)
                else:
                    loop.call_soon_threadsafe(loop.call_later, 0.01, future.set_result, answer)
                return future

        try:
            assert generate(engine(llama, AsyncStore()), [9], state=state, max_tokens=4).tokens == whole
        finally:
            loop.call_soon_threadsafe(loop.stop)
            server.join()
            loop.close()

    def test_asyncio_reader_drives_a_request_to_its_end(self, llama):
        eng = engine(llama)
        tokens = prompt(20, 6, llama.vocab)
        expected = generate(eng, tokens, max_tokens=8).tokens

        async def main():
            loop = asyncio.get_running_loop()
            finished = loop.create_future()
            r = eng.submit(vc.State(), tokens, max_tokens=8)
            got = []

            def on_readable():
                eng.clear_wake()
                new, _, outcome = r.take()
                got.extend(new)
                if outcome is not None:
                    finished.set_result(outcome)

            loop.add_reader(eng.fileno(), on_readable)
            try:
                outcome = await asyncio.wait_for(finished, 30)
            finally:
                loop.remove_reader(eng.fileno())
            return got, outcome

        got, outcome = asyncio.run(main())
        assert got == expected
        assert isinstance(outcome, vc.State)
