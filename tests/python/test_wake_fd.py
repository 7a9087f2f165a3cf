"""The wake descriptor: readable while a wake is pending, one write per clear."""

import os
import select

import pytest

from vantorel_test_hooks import WakeFd


def readable(fd):
    return bool(select.select([fd], [], [], 0)[0])


def counter(fd):
    """Reads (and so resets) the eventfd counter."""
    return int.from_bytes(os.read(fd, 8), "little")


def test_fresh_descriptor_is_not_readable_and_clear_reads_nothing():
    wake = WakeFd()
    assert not readable(wake.fileno())
    wake.clear()
    assert not readable(wake.fileno())
    wake.notify()  # clear on an empty descriptor left it armed
    assert readable(wake.fileno())


def test_many_notifies_write_once():
    wake = WakeFd()
    for _ in range(1000):
        wake.notify()
    assert readable(wake.fileno())
    assert counter(wake.fileno()) == 1


def test_many_notifies_from_many_threads_write_once():
    wake = WakeFd()
    wake.notify_from_threads(threads=8, each=1000)
    assert counter(wake.fileno()) == 1


def test_clear_then_notify_is_readable_again():
    wake = WakeFd()
    wake.notify()
    wake.clear()
    assert not readable(wake.fileno())
    wake.notify()
    assert readable(wake.fileno())
    wake.notify()
    assert counter(wake.fileno()) == 1


def test_descriptor_is_non_blocking_and_closed_on_exec():
    import fcntl

    wake = WakeFd()
    assert fcntl.fcntl(wake.fileno(), fcntl.F_GETFL) & os.O_NONBLOCK
    assert fcntl.fcntl(wake.fileno(), fcntl.F_GETFD) & fcntl.FD_CLOEXEC
    with pytest.raises(BlockingIOError):
        os.read(wake.fileno(), 8)


def test_each_descriptor_is_its_own_and_closed_when_dropped():
    a, b = WakeFd(), WakeFd()
    assert a.fileno() != b.fileno()
    a.notify()
    assert readable(a.fileno()) and not readable(b.fileno())
    fd = b.fileno()
    del b
    with pytest.raises(OSError):
        os.fstat(fd)
