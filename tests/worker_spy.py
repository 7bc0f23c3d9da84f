"""A stand-in for ``vl.thread`` that keeps the future of every job started through it
(the dispatcher hands each synchronous handler to ``vl.thread``): tests and benchmarks
wait for the worker jobs a dispatch started."""


def spying_thread(thread, futures):
    """``thread`` (the real ``vl.thread``), each started job's future appended to ``futures``."""
    def spy(func):
        wrapper = thread(func)

        def start(*args, **kwargs):
            future = wrapper(*args, **kwargs)
            futures.append(future)
            return future

        return start

    return spy
