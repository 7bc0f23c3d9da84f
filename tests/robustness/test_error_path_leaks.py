"""Error paths give back what they took.

Hot functions are driven 10^4 times into an ordinary exception; afterwards
neither the memory the interpreter traces nor the number of objects the
collector sees may have grown by anything like one object per call. A batch
that did grow is followed by an equal one, which must not: a leak grows in
every batch, while a table that was resized or rebuilt once does not.
"""
import gc
import importlib
import sys
import tracemalloc

import pytest

ROUNDS = 10_000
WARMUP = 300
# one leaked object per call is at least 16 bytes * ROUNDS; caches and free lists stay far below
MAX_TRACED_GROWTH = 64 * 1024
MAX_OBJECT_GROWTH = 200


class Hostile:
    def __getattr__(self, name):
        raise ValueError(name)

    def __bool__(self):
        raise ValueError("bool")

    def __iter__(self):
        raise ValueError("iter")

    def __str__(self):
        raise ValueError("str")

    __hash__ = None


def mod(name):
    return importlib.import_module(name)


def drive(coro):
    # the loop of the conftest module that made the client fixture (imported under the package name)
    return sys.modules[CLIENT_MODULE[0]].LOOP.run_until_complete(coro)


CLIENT_MODULE = []


CASES = {
    "vuetify hostile keyword": lambda c: mod("velmora.vl_core.vuetify").vuetify("v-btn", style=Hostile()),
    "loadvue hostile template": lambda c: mod("velmora.vl_core.vuetify").loadvue(template=Hostile()),
    "button hostile label": lambda c: mod("velmora.vl_ui.button").button(Hostile()),
    "button hostile style": lambda c: mod("velmora.vl_ui.button").button("x", style=Hostile()),
    "button too many arguments": lambda c: mod("velmora.vl_ui.button").button(1, 2, 3, 4),
    "button unknown keyword list": lambda c: mod("velmora.vl_ui.button").button_toggle(1, 2, 3, 4, 5),
    "checkboxes hostile": lambda c: mod("velmora.vl_ui.checkbox").checkboxes(Hostile()),
    "table hostile rows": lambda c: mod("velmora.vl_ui.table").table(Hostile()),
    "ledgeralt hostile rows": lambda c: mod("velmora.vl_ui.ledgeralt").table(Hostile()),
    "tabs hostile titles": lambda c: mod("velmora.vl_ui.tabs").tabs(Hostile()),
    "columns hostile count": lambda c: mod("velmora.vl_ui.columns").columns(Hostile()),
    "splitter hostile panels": lambda c: mod("velmora.vl_ui.splitter").splitter(Hostile()),
    "State missing attribute": lambda c: mod("velmora.vl_core.reactive").State(a=1).nope,
    "ReactiveValue hostile set": lambda c: mod("velmora.vl_core.reactive").ReactiveValue(Hostile(), Hostile()).set(
        Hostile()),
    "dict_factory no cursor": lambda c: mod("velmora.vl_api.sqlite").dict_factory(None, None),
    "update_style_with_defaults hostile": lambda c: mod("velmora.velstage").update_style_with_defaults(Hostile()),
    # errors inside the worker call are reported to the client (a queued notice): only binding fails bare
    "execute_func_with_error_handling missing arguments": lambda c: mod(
        "velmora.velstage").execute_func_with_error_handling(None, 5, None),
    "handle_component_event unhashable target": lambda c: drive(
        mod("velmora.vl_modules.handlers").handle_component_event(c.session, Hostile(), "click", None, {}, b"")),
    "front_notify no session": lambda c: drive(mod("velmora.vl_modules.pages").front_notify(None, None, None)),
    "pyramid hostile rows": lambda c: mod("velmora.pyramid").print_diamond(Hostile()),
}


def measure(call, rounds):
    for _ in range(rounds):
        try:
            call()
        except Exception:
            pass


def batch_growth(call, capsys):
    """How many more objects the collector sees, and bytes tracemalloc
    traces, after ROUNDS failing calls."""
    gc.collect()
    before_objects = len(gc.get_objects())
    before_traced = tracemalloc.get_traced_memory()[0]
    measure(call, ROUNDS)
    capsys.readouterr()
    gc.collect()
    return len(gc.get_objects()) - before_objects, tracemalloc.get_traced_memory()[0] - before_traced


def grew(growth):
    objects, traced = growth
    return objects >= MAX_OBJECT_GROWTH or traced >= MAX_TRACED_GROWTH


@pytest.mark.parametrize("name", CASES)
def test_error_path_does_not_leak(client, name, capsys):
    case = CASES[name]
    CLIENT_MODULE[:] = [type(client).__module__]
    call = lambda: case(client)  # noqa: E731
    try:
        call()
    except Exception:
        pass
    else:
        pytest.fail(f"{name}: no longer an error path")
    # traced from the warm-up on: what the warm-up made and a batch lets go
    # of counts as given back
    tracemalloc.start()
    try:
        measure(call, WARMUP)
        client.take()
        growths = [batch_growth(call, capsys)]
        if grew(growths[0]):
            # A leak grows in every batch; a table that grew or was rebuilt
            # once in the first one (its old storage allocated before the
            # tracing began) does not grow again in an equal second one.
            growths.append(batch_growth(call, capsys))
    finally:
        tracemalloc.stop()
    assert not grew(growths[-1]), (
        f"{name}: after each batch of {ROUNDS} failing calls (more objects, more bytes traced): {growths}")
