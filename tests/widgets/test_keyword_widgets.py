"""What the keyword-only input widgets share: no positional arguments, only
their own options reach the widget, and a handler that stores the browser's
value (or nothing, for upload) and hands the dispatcher's Event itself to
the application's callback."""
import gc

import pytest

from widgets._input_kit import Calls, fire, record, registrations, widget_module  # noqa: F401

# widget name -> (event key, callback option, data key the handler writes or None)
WIDGETS = {
    "digitfield": ("onchange", "onchange", "value"),
    "switch": ("onchange", "onchange", "value"),
    "rate": ("onchange", "onchange", "value"),
    "huechooser": ("onchange", "onchange", "color"),
    "upload": ("on_uploaded", "onsuccess", None),
}


def factory(name):
    return getattr(widget_module(name), name)


@pytest.fixture(params=sorted(WIDGETS))
def widget(request):
    name = request.param
    return (name, factory(name)) + WIDGETS[name]


def test_positional_arguments_are_refused(client, widget):
    name, make, *_ = widget
    with pytest.raises(TypeError, match=rf"^{name}\(\) takes 0 positional arguments but 1 was given$"):
        make("x")


def test_unknown_options_reach_neither_data_nor_widget(client, registrations, widget):
    name, make, key, *_ = widget
    plain = make()
    w = make(visible=False, css_class="c", eventData={"e": 1}, foo=1)
    assert dict(w._data) == dict(plain._data)
    opts = registrations[-1][1]["options"]
    assert opts["visible"] is True and "_css_class" not in w._data
    expected = ["data", "style", "handlers", "visible"] if name == "switch" else ["data", "handlers", "visible"]
    assert list(opts) == expected and list(registrations[-1][2]) == [key]
    assert registrations[-1][2][key].__qualname__.startswith(f"{name}.<locals>.")


def test_callers_data_is_written_into_and_keeps_its_other_keys(client, widget):
    name, make, *_ = widget
    given = {"extra": "kept"}
    w = make(data=given)
    assert given["extra"] == "kept" and w._data == given and w._data is not given


def test_callback_gets_the_event_itself(client, widget):
    name, make, key, callback, stored = widget
    got = Calls()
    w = make(**{callback: got})
    before = dict(w._data)
    event = fire(client, w, key, "#abc" if stored == "color" else 3)
    assert got == [(event,)]
    if stored is None:
        assert dict(w._data) == before
    else:
        assert w._data[stored] == event.value


def test_without_callback_the_handler_only_stores(client, widget):
    name, make, key, callback, stored = widget
    w = make()
    assert fire(client, w, key, 2) is not None
    if stored:
        assert w._data[stored] == 2


def test_callback_error_reaches_the_dispatcher_after_the_store(client, widget):
    name, make, key, callback, stored = widget

    def boom(event):
        raise KeyError("app")

    w = make(**{callback: boom})
    with pytest.raises(KeyError):
        fire(client, w, key, 5)
    if stored:
        assert w._data[stored] == 5


def test_coroutine_callback_outside_a_loop_is_refused_and_closed(client, widget, recwarn):
    name, make, key, callback, stored = widget
    ran = []

    async def later(event):
        ran.append(event)

    w = make(**{callback: later})
    with pytest.raises(RuntimeError, match="no event loop"):
        fire(client, w, key, 1)
    gc.collect()
    assert ran == [] and not [m for m in recwarn if "never awaited" in str(m.message)]
    if stored:
        assert w._data[stored] == 1


def test_handler_takes_exactly_one_argument(client, widget):
    name, make, key, *_ = widget
    handler = record(client, make())["handlers"][key]
    with pytest.raises(TypeError):
        handler()
    with pytest.raises(TypeError):
        handler(1, 2)


def test_widget_and_handler_are_collected_together(client, widget):
    import weakref
    name, make, key, callback, stored = widget
    w = make(**{callback: Calls()})
    ref = weakref.ref(w)
    client.cm.remove(w.id)
    del w
    gc.collect()
    assert ref() is None
