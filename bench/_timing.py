"""Timing shared by the widget benchmarks."""
import gc
import time

from velmora.vl_core import main as core


def best_on_empty_manager(fn, repeat=3):
    """The fastest of ``repeat`` runs of ``fn``, each one starting with the
    current manager's components cleared and the collector off: its passes
    over thousands of live records would dominate what is measured."""
    times = []
    for _ in range(repeat):
        core.getcm().components.clear()
        gc.collect()
        gc.disable()
        try:
            t0 = time.perf_counter()
            fn()
            times.append(time.perf_counter() - t0)
        finally:
            gc.enable()
    return min(times)
