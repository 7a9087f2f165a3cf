"""The page store behind a Python object, called from an engine-like thread.

StoreDriver (test hooks) runs the store's fetch and put on a thread of its own
with an event loop, without the GIL, as the engine thread does.
"""

import asyncio
import concurrent.futures
import gc
import sys
import threading
import time

import pytest
import torch

from vantorel_test_hooks import StoreDriver

KEYS = [bytes([i]) * 16 for i in (1, 2, 3)]
ANSWER_TIMEOUT = 10


def page(seed):
    k = torch.arange(8, dtype=torch.float32).reshape(1, 2, 2, 2) + seed
    return (k, -k)


class Future:
    """A future-like object that the test completes by hand."""

    def __init__(self, result=None, error=None):
        self.callbacks = []
        self._result, self._error = result, error
        self.result_calls = 0

    def add_done_callback(self, fn):
        self.callbacks.append(fn)

    def complete(self):
        for fn in self.callbacks:
            fn(self)

    def result(self):
        self.result_calls += 1
        if self._error is not None:
            raise self._error
        return self._result


class Store:
    """Answers every fetch with the future that `answer(keys)` makes."""

    def __init__(self, answer=None):
        self.answer = answer
        self.fetched = []
        self.puts = []

    def fetch(self, keys):
        self.fetched.append(keys)
        return self.answer(keys)

    def put(self, keys, pages, owners):
        self.puts.append((keys, pages, owners))


def done(result):
    f = concurrent.futures.Future()
    f.set_result(result)
    return f


@pytest.fixture
def unraisable(monkeypatch):
    seen = []
    monkeypatch.setattr(sys, "unraisablehook", seen.append)
    return seen


def fetch(driver, keys):
    driver.start_fetch(keys)
    answer = driver.wait_answer(ANSWER_TIMEOUT)
    assert answer is not None, "the fetch was never answered"
    return answer


def assert_same_pages(got, expected):
    assert len(got) == len(expected)
    for g, e in zip(got, expected):
        if e is None:
            assert g is None
        else:
            assert g is not None
            # The very tensors, not copies.
            assert g[0].data_ptr() == e[0].data_ptr() and torch.equal(g[0], e[0])
            assert g[1].data_ptr() == e[1].data_ptr() and torch.equal(g[1], e[1])


class TestFetch:
    def test_answered_at_once(self, unraisable):
        pages = [page(1), None, page(3)]
        store = Store(lambda keys: done(pages))
        driver = StoreDriver(store)
        assert_same_pages(fetch(driver, KEYS), pages)
        assert store.fetched == [KEYS]
        assert unraisable == []

    def test_answered_later_from_another_thread(self):
        pages = [None, page(2), None]
        pending = []
        store = Store(lambda keys: pending.append(concurrent.futures.Future()) or pending[-1])
        driver = StoreDriver(store)
        driver.start_fetch(KEYS)
        assert driver.wait_answer(0.2) is None  # still waiting for the store
        assert len(pending) == 1
        t = threading.Thread(target=pending[0].set_result, args=(pages,))
        t.start()
        t.join()
        assert_same_pages(driver.wait_answer(ANSWER_TIMEOUT), pages)

    def test_every_fetch_answered_on_its_own(self):
        futures = []
        store = Store(lambda keys: futures.append(Future(result=[page(len(futures))] * len(keys))) or futures[-1])
        driver = StoreDriver(store)
        driver.start_fetch(KEYS[:1])
        driver.start_fetch(KEYS[:2])
        while len(futures) < 2:
            assert driver.wait_answer(0.01) is None
        futures[1].complete()
        assert len(driver.wait_answer(ANSWER_TIMEOUT)) == 2
        futures[0].complete()
        assert len(driver.wait_answer(ANSWER_TIMEOUT)) == 1

    def test_a_list_for_a_pair_is_accepted(self):
        k, v = page(0)
        driver = StoreDriver(Store(lambda keys: done([[k, v]])))
        assert_same_pages(fetch(driver, KEYS[:1]), [(k, v)])

    def test_empty_fetch(self):
        driver = StoreDriver(Store(lambda keys: done([])))
        assert fetch(driver, []) == []

    def test_done_callback_called_twice_resolves_once(self, unraisable):
        first, second = [page(1)], [page(2)]
        future = Future(result=first)
        driver = StoreDriver(Store(lambda keys: future))
        driver.start_fetch(KEYS[:1])
        while not future.callbacks:
            assert driver.wait_answer(0.01) is None
        future.complete()
        future._result = second
        future.complete()  # ignored
        assert_same_pages(driver.wait_answer(ANSWER_TIMEOUT), first)
        assert driver.wait_answer(0.1) is None
        assert unraisable == []

    def test_done_callback_runs_only_after_completion(self):
        future = Future(result=[page(1)])
        driver = StoreDriver(Store(lambda keys: future))
        driver.start_fetch(KEYS[:1])
        assert driver.wait_answer(0.2) is None
        assert future.result_calls == 0
        future.complete()
        assert driver.wait_answer(ANSWER_TIMEOUT) is not None


def raise_(error):
    raise error


class NoCallbacks:
    pass


class ForgetfulCallbacks:
    def add_done_callback(self, fn):
        pass


class RaisingCallbacks:
    def add_done_callback(self, fn):
        raise RuntimeError("no callbacks today")


# Each store breaks the protocol in its own way; every asked page is then
# missing, and the failure reaches the unraisable hook: its type and a piece
# of its message (None: nothing is reported).
FAILURES = {
    "fetch raises": (lambda keys: raise_(RuntimeError("store down")), RuntimeError, "store down"),
    "fetch returns no future": (lambda keys: NoCallbacks(), AttributeError, "add_done_callback"),
    "add_done_callback raises": (lambda keys: RaisingCallbacks(), RuntimeError, "no callbacks today"),
    "result raises": (lambda keys: done_error(KeyError("gone")), KeyError, "gone"),
    "one item too many": (lambda keys: done([page(0)] * (len(keys) + 1)), ValueError,
                          "the store returned 4 pages for 3 hashes"),
    "one item too few": (lambda keys: done([page(0)] * (len(keys) - 1)), ValueError,
                         "the store returned 2 pages for 3 hashes"),
    "result is not a sequence": (lambda keys: done(42), TypeError,
                                 "the store's answer is a int, not a sequence of pages"),
    "result is a string": (lambda keys: done("abc"), TypeError, "the store's answer is a str"),
    "an item is a bare tensor": (lambda keys: done([page(0), page(1)[0], None]), TypeError,
                                 "item 1 of the store's answer is a "),
    "an item is a triple": (lambda keys: done([page(0), page(1) + (page(1)[0],), None]), TypeError,
                            "item 1 of the store's answer is a tuple, not None or a (keys, values) pair of tensors"),
    "an item is a pair of non-tensors": (lambda keys: done([page(0), (1, 2), None]), TypeError,
                                         "item 1 of the store's answer holds a int for its keys, not a tensor"),
    "values are not a tensor": (lambda keys: done([page(0), None, (page(2)[0], [0.0])]), TypeError,
                                "item 2 of the store's answer holds a list for its values, not a tensor"),
    "an item is a string": (lambda keys: done([page(0), "kv", None]), TypeError,
                            "item 1 of the store's answer is a str"),
    "future dropped unfinished": (lambda keys: Future(), RuntimeError,
                                  "the store dropped the future of a fetch of 3 pages without completing it"),
    "future that keeps no callback": (lambda keys: ForgetfulCallbacks(), RuntimeError, "dropped the future"),
}


def done_error(error):
    f = concurrent.futures.Future()
    f.set_exception(error)
    return f


@pytest.mark.parametrize("answer, error, message", FAILURES.values(), ids=FAILURES.keys())
def test_broken_store_gives_missing_pages(answer, error, message, unraisable):
    driver = StoreDriver(Store(answer))
    got = fetch(driver, KEYS)
    assert got == [None, None, None]
    gc.collect()
    if error is None:
        assert unraisable == []
    else:
        [report] = unraisable
        assert report.object == "vantorel page store fetch"
        assert report.exc_type is error
        assert message in str(report.exc_value)
    # The engine side goes on: a later fetch of a sound store still works.
    good = [page(7), None, None]
    driver2 = StoreDriver(Store(lambda keys: done(good)))
    assert_same_pages(fetch(driver2, KEYS), good)
    assert len(unraisable) == (error is not None)


def test_store_without_fetch_gives_missing_pages(unraisable):
    driver = StoreDriver(object())
    assert fetch(driver, KEYS[:2]) == [None, None]
    [report] = unraisable
    assert report.object == "vantorel page store fetch" and report.exc_type is AttributeError


def test_future_dropped_later_gives_missing_pages(unraisable):
    held = []
    driver = StoreDriver(Store(lambda keys: held.append(Future()) or held[-1]))
    driver.start_fetch(KEYS[:2])
    while not held:
        assert driver.wait_answer(0.01) is None
    assert driver.wait_answer(0.1) is None
    assert unraisable == []
    held.clear()  # the future and its callback go
    assert driver.wait_answer(ANSWER_TIMEOUT) == [None, None]
    [report] = unraisable
    assert report.object == "vantorel page store fetch" and report.exc_type is RuntimeError
    assert "a fetch of 2 pages" in str(report.exc_value)


def test_each_dropped_future_is_reported_once_and_a_completed_one_never(unraisable):
    held = []
    driver = StoreDriver(Store(lambda keys: held.append(Future(result=[None] * len(keys))) or held[-1]))
    for keys in (KEYS[:1], KEYS[:2], KEYS):
        driver.start_fetch(keys)
        while len(held) < 1:
            assert driver.wait_answer(0.01) is None
        if len(keys) == 2:
            held[0].complete()
            assert driver.wait_answer(ANSWER_TIMEOUT) == [None, None]
        held.clear()
        if len(keys) != 2:
            assert driver.wait_answer(ANSWER_TIMEOUT) == [None] * len(keys)
    gc.collect()
    assert [str(r.exc_value).split(" without")[0] for r in unraisable] == [
        "the store dropped the future of a fetch of 1 pages",
        "the store dropped the future of a fetch of 3 pages",
    ]


@pytest.fixture
def loop():
    """An asyncio loop running on a thread of its own, idle unless woken."""
    loop = asyncio.new_event_loop()
    server = threading.Thread(target=loop.run_forever, name="asyncio loop")
    server.start()
    yield loop
    loop.call_soon_threadsafe(loop.stop)
    server.join()
    loop.close()


def wait_for(predicate):
    deadline = time.monotonic() + ANSWER_TIMEOUT
    while not predicate():
        assert time.monotonic() < deadline, "timed out"
        time.sleep(0.001)


class WatchedFuture(asyncio.Future):
    """An asyncio future that notes the threads its callbacks are added on."""

    def __init__(self, loop):
        super().__init__(loop=loop)
        self.added_on = []

    def add_done_callback(self, fn, **kwargs):
        self.added_on.append(threading.current_thread().name)
        super().add_done_callback(fn, **kwargs)


class TestAsyncioFutures:
    def test_done_future_of_an_idle_loop_is_read_at_once(self, loop, unraisable):
        # Scheduled with call_soon from the engine thread, its callback would
        # wait for something to wake the loop.
        pages = [page(1), None, page(3)]
        future = WatchedFuture(loop)
        loop.call_soon_threadsafe(future.set_result, pages)
        wait_for(future.done)
        driver = StoreDriver(Store(lambda keys: future))
        assert_same_pages(fetch(driver, KEYS), pages)
        assert future.added_on == []
        assert unraisable == []

    @pytest.mark.parametrize("completed", ["later", "as fetch returns"])
    def test_pending_future_gets_its_callback_on_its_loop(self, loop, completed, unraisable):
        pages = [None, page(2), None]
        futures = []

        def answer(keys):
            futures.append(WatchedFuture(loop))
            if completed == "as fetch returns":
                loop.call_soon_threadsafe(futures[-1].set_result, pages)
            return futures[-1]

        driver = StoreDriver(Store(answer))
        driver.start_fetch(KEYS)
        if completed == "later":
            wait_for(lambda: futures and futures[0].added_on)
            assert driver.wait_answer(0.1) is None  # still waiting for the store
            loop.call_soon_threadsafe(futures[0].set_result, pages)
        assert_same_pages(driver.wait_answer(ANSWER_TIMEOUT), pages)
        # Completed as fetch returns, it may be done, and read at once, before its callback would be added.
        assert futures[0].added_on == ["asyncio loop"] or completed != "later" and futures[0].added_on == []
        assert unraisable == []

    @pytest.mark.parametrize("closed", ["before fetch", "before the callback was added"])
    def test_future_whose_loop_closes_first_gives_missing_pages(self, closed, monkeypatch):
        # The store keeps its future: only the closed loop can tell. The hook
        # keeps no traceback, whose frames would keep what the engine handed
        # to the loop.
        unraisable = []
        monkeypatch.setattr(sys, "unraisablehook",
                            lambda u: unraisable.append((u.object, u.exc_type, str(u.exc_value))))
        loop = asyncio.new_event_loop()  # never run
        futures = []

        def answer(keys):
            futures.append(loop.create_future())
            return futures[-1]

        if closed == "before fetch":
            loop.close()
        driver = StoreDriver(Store(answer))
        driver.start_fetch(KEYS)
        if closed != "before fetch":
            assert driver.wait_answer(0.1) is None
            loop.close()
        assert driver.wait_answer(ANSWER_TIMEOUT) == [None, None, None]
        gc.collect()
        assert unraisable == [("vantorel page store fetch", RuntimeError, {
            "before fetch": "Event loop is closed",
            "before the callback was added": "the loop of the store's future of a fetch of 3 pages was closed before "
                                             "the future completed: every page counts as missing",
        }[closed])]
        assert len(futures) == 1 and not futures[0].done()
        # The engine side goes on: a later fetch of a sound store still works.
        good = [page(7), None, None]
        assert_same_pages(fetch(StoreDriver(Store(lambda keys: done(good))), KEYS), good)
        assert len(unraisable) == 1


class TestPut:
    def test_arguments(self):
        store = Store()
        driver = StoreDriver(store)
        pages = [page(1), page(2)]
        driver.put(KEYS[:2], pages, [(7, 0), (8, 0), (8, 1)])
        [(keys, got, owners)] = store.puts
        assert keys == KEYS[:2]
        assert all(type(k) is bytes for k in keys)
        assert owners == [(7, 0), (8, 0), (8, 1)]
        assert all(type(o) is tuple for o in owners)
        assert all(type(p) is tuple for p in got)
        assert_same_pages(got, pages)

    def test_put_returns_only_after_the_store_did(self):
        order = []

        class Slow(Store):
            def put(self, keys, pages, owners):
                threading.Event().wait(0.1)
                order.append("store put")

        driver = StoreDriver(Slow())
        driver.put(KEYS[:1], [page(0)], [(1, 0)])
        order.append("driver put")
        assert order == ["store put", "driver put"]

    @pytest.mark.parametrize("store", [object(), Store()], ids=["no put", "put raises"])
    def test_failure_reaches_the_unraisable_hook(self, store, unraisable):
        if isinstance(store, Store):
            store.put = lambda keys, pages, owners: raise_(ValueError("disk full"))
        driver = StoreDriver(store)
        driver.put(KEYS[:1], [page(0)], [(1, 0)])
        [report] = unraisable
        assert report.object == "vantorel page store put"
        assert report.exc_type is (AttributeError if type(store) is object else ValueError)
        # The next hand-over goes on as usual.
        driver.put(KEYS[:1], [page(0)], [(1, 0)])
        assert len(unraisable) == 2


def test_store_object_is_released_when_the_driver_closes():
    import weakref

    store = Store(lambda keys: done([None]))
    ref = weakref.ref(store)
    driver = StoreDriver(store)
    del store
    assert fetch(driver, KEYS[:1]) == [None]
    assert ref() is not None
    driver.close()
    assert ref() is None
