# SPDX-License-Identifier: MIT
"""The change and load callbacks: other processes' changes, delivered
bytes, exceptions, lifetimes."""

import gc
import logging
import queue
import threading

import pytest

import zurocontrol
from conftest import CROSSFEED_BYTES, FILTER_BYTES, needs_zcctl, zcctl
from zurocontrol import SetResult, Status, ZuroControlError

# Long enough for a loaded machine; a passing test never waits it out.
WAIT = 30


def wait_for(calls, wanted):
    """Takes calls until ``wanted`` comes. The watcher may still be running
    passes for earlier writes (the start's own resolution among them)."""
    while True:
        if calls.get(timeout=WAIT) == wanted:
            return


def on_main_thread():
    return threading.current_thread() is threading.main_thread()


def select_installed(library, package):
    library.install(package)
    library.speaker_model = "HD 600"
    assert library.set("filter_class", 2) is SetResult.CHANGED


@needs_zcctl
def test_change_by_another_process_reaches_on_change(library):
    seen = queue.Queue()
    # Called on the library's watcher thread; it may call the library.
    library.on_change(lambda: seen.put((on_main_thread(), library.room)))
    zcctl("set", "room", "3")
    wait_for(seen, (False, 3))


@needs_zcctl
def test_installed_filter_bytes_reach_on_load(library, headphones):
    select_installed(library, headphones)
    requested, watched = [], queue.Queue()

    def on_load(delivery):
        if not on_main_thread():
            watched.put(delivery.data if delivery.is_installed else delivery.handle)
            return
        assert (delivery.is_installed, delivery.is_builtin) == (True, False)
        requested.append((delivery.source, delivery.handle, delivery.flags, delivery.length, delivery.data,
                          delivery.read(len(FILTER_BYTES)), delivery))

    library.on_load(on_load)
    library.request_filter()  # delivers on this thread
    ((source, handle, flags, length, data, read, delivery),) = requested
    assert (source, handle, flags) == (zurocontrol.SOURCE_INSTALLED, 0, 1)
    assert length == len(FILTER_BYTES)
    assert data == read == FILTER_BYTES
    # After the callback the buffer is gone: only the copy kept stays.
    assert delivery.data == FILTER_BYTES
    with pytest.raises(ValueError, match="only while the load callback runs"):
        delivery.read(1)

    # A change made elsewhere is delivered by the watcher.
    zcctl("set", "effect", "1")
    wait_for(watched, CROSSFEED_BYTES)


@needs_zcctl
def test_read_beyond_the_delivered_length_is_refused(library, headphones):
    select_installed(library, headphones)
    answers = []

    def on_load(delivery):
        # The watcher's delivery of the selection just made may come too.
        if not on_main_thread():
            return True
        for size in (len(FILTER_BYTES) + 1, 1 << 30):
            try:
                delivery.read(size)
            except ValueError as error:
                answers.append(str(error))

    library.on_load(on_load)
    library.request_filter()
    assert answers == [f"the delivered data holds {len(FILTER_BYTES)} bytes, not {size}"
                       for size in (len(FILTER_BYTES) + 1, 1 << 30)]


def test_builtin_filter_arrives_by_handle(library):
    library.room = 2
    library.sample_rate = 44100
    deliveries = []
    library.on_load(lambda d: deliveries.append(d) if on_main_thread() else None)
    library.request_filter()
    (delivery,) = deliveries
    assert (delivery.is_builtin, delivery.source, delivery.handle, delivery.flags, delivery.length) == (True, 0, 5, 1, 0)
    with pytest.raises(ValueError, match="no bytes"):
        delivery.read(1)
    with pytest.raises(ValueError, match="no bytes"):
        delivery.data


@pytest.mark.parametrize("callback, logged", [
    (lambda d: 1 / 0, "raised"),
    (lambda d: False, None),
    (lambda d: 0, "returned 0"),  # C's "accept" is not Python's
])
def test_load_callback_refusals(library, caplog, callback, logged):
    library.on_load(callback)
    with pytest.raises(ZuroControlError) as raised:
        library.request_filter()
    assert raised.value.status == Status.StatusLoadFailed
    # The watcher may have delivered too, with the same outcome.
    records = [r for r in caplog.records if r.name == "zurocontrol"]
    if logged is None:
        assert records == []
    else:
        assert records and all(logged in r.getMessage() and "refused" in r.getMessage() for r in records)
    if logged == "raised":
        assert all(r.exc_info[0] is ZeroDivisionError for r in records)
    library.on_load(lambda d: None)  # None accepts
    library.request_filter()
    library.on_load(None)
    with pytest.raises(ZuroControlError, match="StatusLoadFailed"):
        library.request_filter()  # no callback any more


@needs_zcctl
def test_change_callback_that_raises_is_logged_and_called_again(library, caplog):
    calls = queue.Queue()

    def on_change():
        calls.put(library.room)
        raise RuntimeError("broken client")

    library.on_change(on_change)
    with caplog.at_level(logging.ERROR, logger="zurocontrol"):
        zcctl("set", "room", "3")
        wait_for(calls, 3)
        zcctl("set", "room", "4")  # the watcher lives on
        wait_for(calls, 4)
    records = [r for r in caplog.records if r.name == "zurocontrol"]
    assert records and all(r.exc_info and r.exc_info[0] is RuntimeError for r in records)
    assert "the change callback" in records[0].getMessage()


def test_start_and_stop_are_refused_inside_callbacks(library):
    errors = queue.Queue()

    def try_start_and_stop(*_):
        for call in (library.stop, library.start):
            try:
                call()
            except RuntimeError as error:
                errors.put((on_main_thread(), str(error)))

    library.on_load(try_start_and_stop)  # on this thread
    library.request_filter()
    library.on_load(None)
    library.on_change(try_start_and_stop)  # on the watcher thread
    library.room = 2
    seen = set()
    while {thread for thread, _ in seen} != {True, False}:
        seen.add(errors.get(timeout=WAIT))
    assert all("from a ZuroControl callback" in text for _, text in seen)
    assert library.started


def test_callbacks_are_kept_alive_while_registered(library):
    calls = queue.Queue()
    # Nothing but the binding holds these functions.
    library.on_change(lambda: calls.put("change"))
    library.on_load(lambda d: calls.put(("load", d.handle)))
    gc.collect()
    library.room = 2  # the watcher delivers, then calls the change callback
    wait_for(calls, ("load", 2))
    assert calls.get(timeout=WAIT) == "change"


def test_change_callback_stays_registered_across_stop_and_start(library):
    calls = queue.Queue()
    library.on_change(lambda: calls.put(library.room))
    library.stop()
    gc.collect()
    library.start()
    library.room = 5
    wait_for(calls, 5)


def test_replacing_callbacks_while_changes_run(library):
    # A replaced callback object must outlive the calls the watcher may still
    # make through it. The window is narrow, so this is a smoke test of the
    # replacement path under load rather than a sure catch of that fault.
    stop = threading.Event()

    def writer():
        room = 0
        while not stop.is_set():
            room += 1
            library.room = room % 7

    thread = threading.Thread(target=writer)
    thread.start()
    try:
        for _ in range(300):
            library.on_change(lambda: None)
            library.on_load(lambda d: None)
            gc.collect(0)
    finally:
        stop.set()
        thread.join()
    calls = queue.Queue()
    library.on_change(lambda: calls.put(library.room))
    library.room = 9
    wait_for(calls, 9)
