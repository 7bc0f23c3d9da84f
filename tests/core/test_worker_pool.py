"""The server's worker pool: a ThreadPoolExecutor to asyncio and to apps,
whose workers wait for jobs in native code."""
import asyncio
import concurrent.futures
import threading
import time

import pytest

from velmora.vl_core import _workers
from velmora.vl_core import main as core


@pytest.fixture
def pool():
    p = core.WorkerPool(3, thread_name_prefix="asyncio")
    yield p
    p.shutdown(wait=True)


class Gate:
    """Jobs that wait until the test opens the gate; counts those waiting."""

    def __init__(self):
        self.open = threading.Event()
        self.arrived = threading.Semaphore(0)

    def job(self, value=None):
        self.arrived.release()
        assert self.open.wait(10), "the gate was never opened"
        return value

    def wait_for(self, n):
        for _ in range(n):
            assert self.arrived.acquire(timeout=10), "a job never started"


def wait_until(condition):
    give_up = time.monotonic() + 30  # by the clock: a busy machine stretches each pause
    while not condition():
        if time.monotonic() > give_up:
            raise AssertionError("never happened")
        time.sleep(0.005)


# ---- what asyncio and app code see ----

def test_it_is_the_loops_default_executor_for_run_in_executor_and_to_thread(monkeypatch):
    monkeypatch.setattr(core.config, "worker_threads", 5)
    loop = asyncio.new_event_loop()
    try:
        pool = core.worker_pool(loop)
        assert isinstance(pool, concurrent.futures.ThreadPoolExecutor)
        assert isinstance(pool, core.WorkerPool) and pool._max_workers == 5

        async def main():
            here = await loop.run_in_executor(None, threading.current_thread)
            there = await asyncio.to_thread(threading.current_thread)
            return here, there
        here, there = loop.run_until_complete(main())
        assert {here, there} <= pool._threads
        assert all(t.name.startswith("asyncio_") for t in pool._threads)
    finally:
        loop.run_until_complete(loop.shutdown_default_executor())
        loop.close()
    assert all(not t.is_alive() for t in pool._threads)


def test_a_loop_that_has_an_executor_keeps_it():
    loop = asyncio.new_event_loop()
    own = concurrent.futures.ThreadPoolExecutor(2)
    try:
        loop.set_default_executor(own)
        assert core.worker_pool(loop) is own
    finally:
        loop.close()
        own.shutdown()


def test_submit_and_map_keep_their_contract(pool):
    assert pool.submit(pow, 2, 10).result(5) == 1024
    assert pool.submit(dict, a=1).result(5) == {"a": 1}
    assert list(pool.map(lambda x, y: x * y, range(6), range(6), timeout=10)) == [x * x for x in range(6)]
    with pytest.raises(ZeroDivisionError):
        list(pool.map(lambda x: 1 / x, [1, 0]))


@pytest.mark.parametrize("error", [ValueError("bad"), KeyboardInterrupt(), SystemExit(3)])
def test_an_exception_in_a_job_reaches_its_future_and_the_worker_goes_on(pool, error):
    def fails():
        raise error

    assert pool.submit(fails).exception(5) is error
    assert pool.submit(threading.current_thread).result(5) in pool._threads


def test_threads_are_named_and_start_only_when_all_are_busy(pool):
    for _ in range(5):  # one at a time: one thread does them all
        assert pool.submit(threading.current_thread).result(5).name == "asyncio_0"
        wait_until(lambda: pool._jobs.idle == 1)
    gate = Gate()
    futures = [pool.submit(gate.job, i) for i in range(5)]
    gate.wait_for(3)  # three threads, the most the pool may have
    assert pool._jobs.workers == 3 and pool._jobs.pending == 2
    assert sorted(t.name for t in pool._threads) == ["asyncio_0", "asyncio_1", "asyncio_2"]
    gate.open.set()
    assert [f.result(10) for f in futures] == list(range(5))


def test_the_worker_idle_last_takes_the_next_job(pool):
    gates = threading.Event(), threading.Event()
    started = threading.Semaphore(0)

    def held(gate):
        started.release()
        assert gate.wait(10)
        return threading.current_thread()

    futures = [pool.submit(held, gate) for gate in gates]
    for _ in gates:
        assert started.acquire(timeout=10)
    gates[0].set()
    first = futures[0].result(10)
    wait_until(lambda: pool._jobs.idle == 1)
    gates[1].set()
    last = futures[1].result(10)
    wait_until(lambda: pool._jobs.idle == 2)
    assert first is not last
    for _ in range(5):
        assert pool.submit(threading.current_thread).result(10) is last
        wait_until(lambda: pool._jobs.idle == 2)


def test_run_soon_runs_without_a_future_and_reports_what_a_job_lets_out(pool, monkeypatch):
    seen, reported = [], []
    done = threading.Event()
    monkeypatch.setattr("sys.unraisablehook", lambda u: reported.append(u.exc_value))

    def fails():
        raise LookupError("lost")

    pool.run_soon(lambda: seen.append(threading.current_thread()))
    pool.run_soon(fails)
    wait_until(lambda: seen and reported)
    pool.run_soon(done.set)  # the worker went on
    assert done.wait(10)
    assert seen[0] in pool._threads
    assert [type(e) for e in reported] == [LookupError]


# ---- a hand-over the caller waits for ----

def with_idle_workers(pool, n):
    """The pool with n workers started and waiting for a job."""
    gate = Gate()
    futures = [pool.submit(gate.job) for _ in range(n)]
    gate.wait_for(n)
    gate.open.set()
    for f in futures:
        f.result(10)
    wait_until(lambda: pool._jobs.idle == n)
    return pool


def test_with_no_idle_worker_a_waited_job_is_queued_as_any(pool):
    ran = threading.Event()
    assert pool._jobs.hand_over(ran.set) is None and not ran.is_set()  # nobody took it
    assert pool.run_soon(ran.set, wait=True) is False  # queued for the worker it started
    assert ran.wait(10)


def test_a_job_that_ended_in_the_wait_has_done_its_work(pool):
    with_idle_workers(pool, 1)
    seen, ended = [], []
    for i in range(300):
        ended.append(pool.run_soon(lambda i=i: seen.append(i), wait=True))
        if ended[-1]:
            assert seen[-1] == i  # its end is what the caller was told of
        wait_until(lambda: pool._jobs.idle == 1)
    assert seen == list(range(300))
    assert set(ended) <= {True, False}


@pytest.mark.parametrize("slow_ended_before_next", [False, True])
def test_the_wait_ends_before_a_slow_job_which_ends_later_and_the_next_is_not_waited_for(
        pool, slow_ended_before_next):
    with_idle_workers(pool, 2)
    gate, ran = Gate(), []

    def slow():
        gate.job()
        time.sleep(0.002)  # longer than the caller's wait, however soon the gate opened
        ran.append("slow")
    assert pool.run_soon(slow, wait=True) is False  # the caller went on while it runs
    gate.wait_for(1)
    if slow_ended_before_next:  # it ran long itself: no late start to forgive
        gate.open.set()
        wait_until(lambda: ran == ["slow"] and pool._jobs.idle == 2)
    # having waited in vain, the caller does not wait for the next job
    assert pool.run_soon(lambda: ran.append("quick"), wait=True) is False
    wait_until(lambda: "quick" in ran)
    gate.open.set()
    wait_until(lambda: pool._jobs.idle == 2)
    assert ran == (["slow", "quick"] if slow_ended_before_next else ["quick", "slow"])


@pytest.mark.parametrize("error", [LookupError("lost"), SystemExit(2)])
def test_a_waited_job_that_fails_ends_the_wait(pool, monkeypatch, error):
    reported = []
    monkeypatch.setattr("sys.unraisablehook", lambda u: reported.append(u.exc_value))
    monkeypatch.setattr("threading.excepthook", lambda a: reported.append(a.exc_value))
    with_idle_workers(pool, 1)

    def fails():
        raise error
    assert pool.run_soon(fails, wait=True) in (True, False)
    if isinstance(error, Exception):  # reported, and the worker goes on
        wait_until(lambda: reported == [error] and pool._jobs.idle == 1)
    else:  # it ends the worker's thread
        wait_until(lambda: reported == [error] and pool._jobs.workers == 0)
    done = threading.Event()
    pool.run_soon(done.set, wait=True)
    assert done.wait(10)


# ---- shutdown ----

def test_shutdown_waits_for_the_pending_jobs(pool):
    gate = Gate()
    futures = [pool.submit(gate.job, i) for i in range(6)]
    gate.wait_for(3)
    threading.Timer(0.05, gate.open.set).start()
    pool.shutdown(wait=True)
    assert [f.result(0) for f in futures] == list(range(6))
    assert all(not t.is_alive() for t in pool._threads)


def test_shutdown_can_cancel_what_has_not_started(pool):
    gate = Gate()
    futures = [pool.submit(gate.job, i) for i in range(5)]
    gate.wait_for(3)
    late = []
    pool.run_soon(lambda: late.append(1))  # nothing to cancel it with: it still runs

    def open_once_closed():  # before, a freed worker may start a job that was to be cancelled
        wait_until(lambda: pool._jobs.closed)
        gate.open.set()
    threading.Thread(target=open_once_closed).start()
    pool.shutdown(wait=True, cancel_futures=True)
    assert [f.result(0) for f in futures[:3]] == [0, 1, 2]
    assert all(f.cancelled() for f in futures[3:])
    assert late == [1]


def test_nothing_is_taken_after_shutdown(pool):
    pool.shutdown(wait=False)
    with pytest.raises(RuntimeError, match="after shutdown"):
        pool.submit(int)
    with pytest.raises(RuntimeError, match="after shutdown"):
        pool.run_soon(int)
    with pytest.raises(RuntimeError, match="after shutdown"):
        pool.run_soon(int, wait=True)


def test_shutdown_from_a_worker_does_not_wait_for_itself(pool):
    assert pool.submit(pool.shutdown).result(10) is None
    with pytest.raises(RuntimeError):
        pool.submit(int)


def test_a_pool_dropped_without_shutdown_lets_its_workers_end():
    p = core.WorkerPool(2)
    p.submit(int).result(5)
    (worker,) = p._threads
    del p
    worker.join(10)
    assert not worker.is_alive()


# ---- the queue itself, misused ----

@pytest.mark.parametrize("make, error, text", [
    (lambda: _workers.Jobs(0), ValueError, "greater than 0"),
    (lambda: _workers.Jobs(-2), ValueError, "greater than 0"),
    (lambda: _workers.Jobs("4"), TypeError, "integer"),
    (lambda: _workers.Jobs(1).put(42), TypeError, "callable"),
    (lambda: _workers.Jobs(1).put(int, cancel=42), TypeError, "callable or None"),
    (lambda: _workers.Jobs(1).hand_over(42), TypeError, "callable"),
    (lambda: _workers.Jobs(1).work(), RuntimeError, "main thread"),
])
def test_misuse_of_the_queue_is_refused(make, error, text):
    with pytest.raises(error, match=text):
        make()


def test_a_closed_queue_refuses_jobs_and_its_workers_end():
    jobs = _workers.Jobs(2)
    ran = []
    assert jobs.put(lambda: ran.append(1)) is True  # no worker yet: the caller starts one
    worker = threading.Thread(target=jobs.work)
    worker.start()
    assert jobs.close() == []
    worker.join(10)
    assert not worker.is_alive() and ran == [1] and jobs.closed
    with pytest.raises(RuntimeError, match="after shutdown"):
        jobs.put(int)
    assert jobs.workers == 0


def test_a_queue_dropped_with_jobs_releases_them():
    import weakref

    class Job:
        def __call__(self):
            pass
    job = Job()
    ref = weakref.ref(job)
    jobs = _workers.Jobs(1)
    jobs.put(job, job)
    del job, jobs
    assert ref() is None


def test_a_thread_kept_to_one_cpu_is_never_told_cpus_are_spare():
    # a worker spinning there would hold the only CPU its loop has
    import os
    answers = []

    def kept_to_one():
        os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})  # this thread only
        jobs = _workers.Jobs(1)
        end = time.monotonic() + 0.15  # the answer is read again every 50 ms
        while time.monotonic() < end:
            answers.append(jobs.spare_cpus)
            time.sleep(0.005)
    thread = threading.Thread(target=kept_to_one)
    thread.start()
    thread.join(10)
    assert answers and not any(answers)


def test_a_worker_moved_to_another_cpu_keeps_all_its_cpus(pool):
    # While CPUs are spare, the pool moves the worker of quick waited jobs to
    # another CPU now and then (to find out where they run fastest): through a
    # moment on that one CPU only, which must never outlast the move.
    import os
    everywhere = os.sched_getaffinity(0)
    with_idle_workers(pool, 1)
    seen = set()
    give_up = time.monotonic() + 30
    for _ in range(2000):  # windows of 64 jobs: moves to find out after 2, 6, 14, 30 windows
        pool.run_soon(lambda: seen.add(frozenset(os.sched_getaffinity(0))), wait=True)
        while pool._jobs.idle != 1:  # no pause: a worker left idle long sleeps, anywhere
            assert time.monotonic() < give_up, "the worker never came back"
    assert seen == {frozenset(everywhere)}
    for worker in pool._threads:
        assert os.sched_getaffinity(worker.native_id) == everywhere
