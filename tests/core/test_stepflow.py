"""Chained follow-up steps on a widget event."""
import gc
import importlib
import inspect
import sys
import types

import pytest

from velmora.vl_core.utils import Event

vuetify = importlib.import_module("velmora.vl_core.vuetify").vuetify
stepflow = importlib.import_module("velmora.vl_core.stepflow")
StepFlow = stepflow.StepFlow


@pytest.fixture
def refreshes(monkeypatch):
    """A stand-in main API module: counts the refreshes between steps."""
    fake = types.ModuleType("velstage")
    fake.count = 0

    def refresh():
        fake.count += 1

    fake.refresh = refresh
    monkeypatch.setitem(sys.modules, "velstage", fake)
    monkeypatch.setitem(sys.modules, "velmora.velstage", fake)
    return fake


@pytest.fixture
def widget(client):
    log = []
    w = vuetify("<button/>", handlers={"click": lambda e: log.append(("own", e.value))})
    w.log = log
    return w


def fire(client, w, value=1, key="click"):
    return client.cm.components[w.id]["handlers"][key](Event(value=value))


def test_first_then_builds_and_later_steps_only_append(client, widget, refreshes):
    chain = StepFlow(widget)
    assert (chain.component, chain.event_type, chain.event_data, chain.queue) == (widget, "click", None, [])
    client.cm.pushes.clear()
    assert chain.then(lambda e: widget.log.append(("f", e.value))) is chain
    handler = client.cm.components[widget.id]["handlers"]["click"]
    assert client.cm.pushes == [widget.id]
    chain.then(lambda: widget.log.append("g"), outputs="out")
    assert client.cm.components[widget.id]["handlers"]["click"] is handler
    assert chain.queue[1] == {"func": chain.queue[1]["func"], "inputs": None, "outputs": "out"}
    assert list(chain.queue[1]) == ["func", "inputs", "outputs"]
    assert fire(client, widget, 7) is None
    assert widget.log == [("own", 7), ("f", 7), "g"] and refreshes.count == 1


def test_handle_event_looks_like_a_one_parameter_function(client, widget, refreshes):
    StepFlow(widget).then(print)
    handler = client.cm.components[widget.id]["handlers"]["click"]
    assert handler.__name__ == "handle_event"
    assert handler.__qualname__ == "StepFlow.build.<locals>.handle_event"
    assert list(inspect.signature(handler).parameters) == ["event"]


@pytest.mark.parametrize("then_args, then_kwargs, expected", [
    ((5,), {}, [(5,)]),
    (([1, 2],), {}, [(1, 2)]),
    ((), {"inputs": []}, [()]),
    (((1, 2),), {}, [((1, 2),)]),
    ((0,), {}, [(0,)]),
    ((1, 2), {}, [(1,)]),
    ((1,), {"inputs": 2}, [(2,)]),
])
def test_inputs_select_the_call(client, widget, refreshes, then_args, then_kwargs, expected):
    calls = []
    StepFlow(widget).then(lambda *a: calls.append(a), *then_args, **then_kwargs)
    fire(client, widget)
    assert calls == expected


@pytest.mark.parametrize("result", [0, "", False, [], 3])
def test_results_but_none_go_to_the_next_step(client, widget, refreshes, result):
    got = []
    StepFlow(widget).then(lambda e: result).then(lambda x: got.append(x))
    fire(client, widget)
    assert got == [result]


def test_none_result_leaves_the_next_step_to_its_parameter_count(client, widget, refreshes):
    got = []
    StepFlow(widget).then(lambda: None).then(lambda e: got.append(type(e).__name__))
    fire(client, widget)
    assert got == ["Event"]


def test_steps_see_the_handle_event_data_object(client, widget, refreshes, monkeypatch):
    seen = []
    real = stepflow.handle_event_data
    monkeypatch.setattr(stepflow, "handle_event_data", lambda e, d: seen.append(d) or real(e, d))
    got = []
    chain = StepFlow(widget, event_data={"row": 1})
    chain.then(lambda e: got.append(e.data))
    chain.event_data = {"changed": "later"}
    fire(client, widget)
    assert seen == [{"row": 1}] and got == [{"row": 1}]


def test_bound_method_counts_self_and_falls_back_to_the_event(client, widget, refreshes):
    got = []

    class Form:
        def on_click(self, event):
            got.append(event.value)

    StepFlow(widget).then(Form().on_click)
    fire(client, widget, 4)
    assert got == [4]


def test_two_parameters_without_inputs_fail(client, widget, refreshes):
    StepFlow(widget).then(lambda a, b: None)
    with pytest.raises(TypeError) as info:
        fire(client, widget)
    assert isinstance(info.value.__context__, TypeError), "the second attempt chains to the first"


def test_no_parameters_after_a_result_is_called_again_bare(client, widget, refreshes):
    got = []
    StepFlow(widget).then(lambda e: 1).then(lambda: got.append("bare"))
    fire(client, widget)
    assert got == ["bare"]


def test_type_error_from_inside_the_step_also_triggers_the_second_call(client, widget, refreshes):
    calls = []

    def step(a=None, b=None):
        calls.append(a)
        if a is None:
            raise TypeError("inside")

    StepFlow(widget, "other").then(step)
    client.cm.components[widget.id]["handlers"]["other"](Event(value=2))
    assert calls[0] is None and calls[1].value == 2


def test_handlers_none_and_missing_key(client, refreshes):
    w = vuetify("<b/>")
    client.cm.components[w.id]["handlers"] = None
    got = []
    chain = StepFlow(w, "onchange")
    chain.then(lambda e: got.append(e.value))
    handlers = client.cm.components[w.id]["handlers"]
    assert list(handlers) == ["onchange"]
    handlers["onchange"](Event(value=9))
    assert got == [9]


def test_widget_without_record_prints_and_stays_unattached(client, refreshes, capsys):
    w = vuetify("<b/>")
    del client.cm.components[w.id]
    chain = StepFlow(w)
    assert chain.build() is w
    assert capsys.readouterr().out == f"[StepFlow.build] ERROR: component {w.id} not found in cm\n"
    assert chain.then(print).then(print) is chain
    assert capsys.readouterr().out.count("ERROR") == 1


def test_record_without_handlers_item_raises_key_error(client, refreshes):
    w = vuetify("<b/>")
    del client.cm.components[w.id]["handlers"]
    with pytest.raises(KeyError):
        StepFlow(w).build()


def test_coroutine_step_outside_a_loop_is_refused_and_closed(client, widget, refreshes, recwarn):
    got = []

    async def step(e):
        return 1

    StepFlow(widget).then(step).then(lambda c: got.append(c))
    with pytest.raises(RuntimeError, match="no event loop"):
        fire(client, widget)
    gc.collect()
    assert got == [] and not [m for m in recwarn if "never awaited" in str(m.message)]


def test_refresh_errors_are_ignored_but_not_base_exceptions(client, widget, refreshes):
    class Stop(BaseException):
        pass

    got = []
    refreshes.refresh = lambda: 1 / 0
    StepFlow(widget).then(lambda e: 1).then(lambda x: got.append(x))
    fire(client, widget)
    assert got == [1]

    def halt():
        raise Stop

    refreshes.refresh = halt
    with pytest.raises(Stop):
        fire(client, widget)


def test_missing_main_api_module_is_ignored(client, widget, monkeypatch):
    monkeypatch.setitem(sys.modules, "velstage", None)
    got = []
    StepFlow(widget).then(lambda e: 1).then(lambda x: got.append(x))
    fire(client, widget)
    assert got == [1]


def test_failing_step_stops_the_chain_without_refresh(client, widget, refreshes):
    got = []
    StepFlow(widget).then(lambda e: 1 / 0).then(lambda x: got.append(x))
    with pytest.raises(ZeroDivisionError):
        fire(client, widget)
    assert got == [] and refreshes.count == 0


def test_none_step_fails_when_reached(client, widget, refreshes):
    got = []
    StepFlow(widget).then(lambda e: got.append(1)).then()
    with pytest.raises(TypeError):
        fire(client, widget)
    assert got == [1]


def test_steps_added_while_running_are_reached(client, widget, refreshes):
    got = []
    chain = StepFlow(widget)
    chain.then(lambda e: chain.then(lambda: got.append("late")) and None)
    fire(client, widget)
    assert got == ["late"] and refreshes.count == 1


def test_chains_nest_and_rebuilding_wraps_again(client, widget, refreshes):
    got = []
    StepFlow(widget).then(lambda e: got.append("first"))
    second = StepFlow(widget).then(lambda e: got.append("second"))
    fire(client, widget)
    assert got == ["first", "second"] and widget.log == [("own", 1)]
    got.clear()
    second.build()
    fire(client, widget)
    assert got == ["first", "second", "second"]
