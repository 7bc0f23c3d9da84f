"""slider: data and template, the px rule for sizes, the change handler and
the follow-up chain method."""
import gc

import pytest

from widgets._input_kit import Calls, elements, fire, options, record, registrations, template, widget_module  # noqa: F401

mod = widget_module("slider")
slider = mod.slider

DEFAULTS = [("label", ""), ("disabled", False), ("marks", {}), ("max", 100), ("min", 0), ("placement", "top"),
            ("range", False), ("show_input", False), ("show_tooltip", True), ("show_stops", False), ("size", ""),
            ("step", 1), ("value", 0), ("vertical", False), ("height", ""), ("width", "")]


def test_defaults_and_registration(client, registrations):
    w = slider()
    [(kind, content, handlers)] = registrations
    assert kind == "vuetify" and list(handlers) == ["onchange"]
    assert list(content["options"]) == ["data", "handlers", "visible"]
    assert list(w._data.items()) == DEFAULTS
    assert w.change.__self__ is w and w.change.__func__.__qualname__ == "slider.<locals>.change"
    assert handlers["onchange"].__qualname__ == "slider.<locals>.myonchange"


def test_template(client):
    w = slider("L")
    root, label, box, el = elements(template(client, w))
    assert (root["tag"], root["attrs"]) == ("div", {"style": "display: block;"})
    assert label["parent"] == 0 and label["attrs"]["v-if"] == "data.label"
    assert label["text"] == "{{ data.label }}"
    assert label["attrs"]["style"] == "font-weight: normal; font-size: smaller; color: #606266; margin: 0; padding: 0;"
    assert box["parent"] == 0 and box["attrs"] == {":style": "{ width: data.width, margin: 0, padding: 0 }"}
    assert el["tag"] == "el-slider" and el["parent"] == 2
    bound = {k: v for k, v in el["attrs"].items() if k.startswith(":")}
    assert el["attrs"]["v-model"] == "data.value"
    assert bound == {f":{k.replace('_', '-')}": f"data.{k}" for k in
                     ["disabled", "height", "marks", "max", "min", "placement", "range", "show_input",
                      "show_tooltip", "show_stops", "size", "step", "vertical"]}
    assert el["attrs"]["\\@change"] == "(value) => onserver('onchange', value)"


@pytest.mark.parametrize("args, kwargs, label", [
    (("pos",), {"label": "L", "title": "T"}, "pos"),
    ((), {"label": "L", "title": "T"}, "L"),
    ((), {"title": "T"}, "T"),
    ((), {"label": None, "title": "T"}, None),
    (("pos", "ignored"), {}, "pos"),
])
def test_label_precedence(client, args, kwargs, label):
    assert slider(*args, **kwargs)._data["label"] == label


@pytest.mark.parametrize("given, stored", [
    (300, "300px"), ("300", "300"), (12.5, 12.5), ("50%", "50%"), (0, ""), (None, ""), ("", ""), (True, "Truepx"),
])
def test_height_and_width_get_px_for_integers_only(client, given, stored):
    w = slider(width=given, height=given)
    assert w._data["width"] == stored and w._data["height"] == stored


def test_unknown_options_leave_no_trace_and_data_is_extended_in_place(client, registrations):
    given = {"extra": 1, "value": 9}
    w = slider(data=given, value=4, visible=False, css_class="c", eventData={"k": 1}, foo=2)
    assert given["value"] == 4 and given["extra"] == 1 and w._data == given
    opts = registrations[0][1]["options"]
    assert list(opts) == ["data", "handlers", "visible"] and opts["visible"] is True
    assert "_css_class" not in w._data and "foo" not in w._data


def test_two_sliders_hold_distinct_marks(client):
    a, b = slider(), slider()
    a._data["marks"][10] = "ten"
    assert b._data["marks"] == {}


def test_change_stores_the_result_value_and_calls_back_with_it(client, monkeypatch):
    made = []
    real = mod.handle_event_data

    def spy(event, event_data):
        r = real(event, event_data)
        r.value = ("converted", event.value)
        made.append(r)
        return r

    monkeypatch.setattr(mod, "handle_event_data", spy)
    got = Calls()
    w = slider(onchange=got, eventData={"who": "s"})
    event = fire(client, w, "onchange", 42, data={"front": 1})
    [r] = made
    assert got == [(r,)] and r is not event
    assert r.data == {"front": 1, "who": "s"}
    assert w._data["value"] == ("converted", 42)


def test_change_flushes_pending_data_first_and_only_marks_its_own_write(client):
    w = slider()
    w._check_data_update()
    w._data["label"] = "pending"
    before = list(client.cm.pushes)
    fire(client, w, "onchange", [10, 20])
    assert client.cm.pushes == before + [w.id], "the pending label went out before the write"
    assert w._data["value"] == [10, 20] and w._data._needs_update is True


def test_callback_error_keeps_the_value_and_coroutines_outside_a_loop_are_refused(client, recwarn):
    ran = []

    def boom(r):
        raise LookupError("callback")

    w = slider(onchange=boom)
    with pytest.raises(LookupError):
        fire(client, w, "onchange", 7)
    assert w._data["value"] == 7

    async def later(r):
        ran.append(r)

    w2 = slider(onchange=later)
    with pytest.raises(RuntimeError, match="no event loop"):
        fire(client, w2, "onchange", 3)
    gc.collect()
    assert ran == [] and w2._data["value"] == 3
    assert not [m for m in recwarn if "never awaited" in str(m.message)]


def test_state_binding_of_value_goes_both_ways(client):
    from velmora.vl_core import State
    st = State(level=30)
    w = slider(value=st.level)
    assert w._data["value"] == 30
    fire(client, w, "onchange", 55)
    assert st.level.value == 55
    st.level = 70
    assert w._data["value"] == 70


# ---------------------------------------------------------------- follow-up chains

def test_change_without_function_returns_an_unbuilt_chain(client):
    w = slider()
    own = record(client, w)["handlers"]["onchange"]
    chain = w.change()
    assert type(chain).__name__ == "StepFlow" and chain.queue == []
    assert chain.component is w and chain.event_type == "onchange"
    assert record(client, w)["handlers"]["onchange"] is own
    steps = []
    chain.then(lambda r: steps.append(r.value))
    assert record(client, w)["handlers"]["onchange"] is not own
    fire(client, w, "onchange", 5)
    assert w._data["value"] == 5 and steps == [5]


def test_change_with_function_builds_once_and_then_joins(client, monkeypatch):
    builds = []
    real_build = mod.StepFlow.build
    monkeypatch.setattr(mod.StepFlow, "build", lambda self: builds.append(self) or real_build(self))
    order, got = [], Calls()
    w = slider(onchange=got, eventData={"e": 1})
    chain = w.change(lambda r: order.append(("f", r.value)) or "from f")
    assert chain.then(lambda prev: order.append(("g", prev))) is chain
    assert builds == [chain] and chain.event_data == {"e": 1}
    fire(client, w, "onchange", 8)
    assert len(got) == 1 and w._data["value"] == 8
    assert order == [("f", 8), ("g", "from f")]


def test_change_keywords_name_the_step(client):
    w = slider()
    f, h = (lambda: None), (lambda: None)
    chain = w.change(h, fn=f, inputs=[1, 2], outputs=["x"], other=3)
    assert chain.queue == [{"func": f, "inputs": [1, 2], "outputs": ["x"]}]
    assert list(chain.queue[0]) == ["func", "inputs", "outputs"]


def test_change_on_a_component_that_is_gone(client, capsys):
    w = slider()
    client.cm.remove(w.id)
    chain = w.change(lambda: None)
    assert chain.queue and "not found in cm" in capsys.readouterr().out


def test_widget_with_its_chain_is_collected_with_its_component(client):
    import weakref
    w = slider(onchange=Calls())
    chain = w.change(lambda: None).then(lambda: None)
    refs = [weakref.ref(w), weakref.ref(chain)]
    client.cm.remove(w.id)
    client.take()  # queued pushes hold the record's options, handlers included
    del w, chain
    gc.collect()
    assert [r() for r in refs] == [None, None]


def test_any_bound_option_follows_its_state(client):
    from velmora.vl_core import State
    st = State(top=50, label="Level")
    w = slider(st.label, max=st.top)
    assert (w._data["label"], w._data["max"]) == ("Level", 50)
    st.top = 80
    assert w._data["max"] == 80
