"""Calling a widget class: what type.__call__ would do, whatever the class
holds as its __new__ and __init__ now."""
import importlib

import pytest

MODULES = ["velmora.vl_core.vuetify", "velmora.vl_core.legacywrap"]
TPL = "<b>{{ data.n }}</b>"


@pytest.fixture(params=MODULES)
def widget_class(request):
    return importlib.import_module(request.param).vuetify


def record_of(client, w):
    return client.cm.components[w.id]


def test_a_direct_call_makes_what_type_call_makes(client, widget_class):
    direct = widget_class(TPL, data={"n": 1}, size=3)
    generic = type.__call__(widget_class, TPL, data={"n": 1}, size=3)
    a, b = record_of(client, direct), record_of(client, generic)
    assert type(direct) is type(generic) is widget_class
    assert a["content"] == b["content"] and a["options"] == b["options"]
    assert list(a["content"]["options"]) == list(b["content"]["options"])


def test_many_keywords_arrive_in_order(client, widget_class):
    options = {f"o{i}": i for i in range(40)}
    w = widget_class(TPL, **options)
    assert list(record_of(client, w)["content"]["options"])[:40] == list(options)


def test_a_replaced_init_is_what_runs(client, widget_class, monkeypatch):
    original = widget_class.__init__
    seen = []

    def init(self, *args, **kwargs):
        seen.append((args, kwargs))
        original(self, *args, **kwargs)

    monkeypatch.setattr(widget_class, "__init__", init)
    w = widget_class(TPL, size=1)
    assert seen == [((TPL,), {"size": 1})] and w.id in client.cm.components
    monkeypatch.undo()
    seen.clear()
    widget_class(TPL)
    assert seen == []


def test_a_replaced_init_that_returns_a_value_is_refused(client, widget_class, monkeypatch):
    monkeypatch.setattr(widget_class, "__init__", lambda self, *a, **k: 5)
    with pytest.raises(TypeError, match="__init__\\(\\) should return None, not 'int'"):
        widget_class(TPL)


def test_subclasses_run_their_own_init(client, widget_class):
    class Card(widget_class):
        def __init__(self, title, **kwargs):
            super().__init__(TPL, **kwargs)
            self.title = title

    class Plain(widget_class):
        pass

    card, plain = Card("t", size=1), Plain(TPL)
    assert type(card) is Card and card.title == "t" and record_of(client, card)["content"]["template"] == TPL
    assert type(plain) is Plain and plain.id in client.cm.components


@pytest.mark.parametrize("args, kwargs, text", [
    ((), {}, "missing 1 required positional argument: 'component_str'"),
    ((TPL, "extra"), {}, "takes 2 positional arguments but 3 were given"),
    ((TPL,), {"component_str": TPL}, "got multiple values for argument 'component_str'"),
])
def test_argument_errors_are_the_init_functions(client, widget_class, args, kwargs, text):
    before = dict(client.cm.components)
    with pytest.raises(TypeError, match=text):
        widget_class(*args, **kwargs)
    assert client.cm.components == before


def test_an_error_in_construction_reaches_the_caller(client, widget_class, monkeypatch):
    import sys
    module = sys.modules[widget_class.__module__]

    def refuse(record):
        raise RuntimeError("no handle")

    monkeypatch.setattr(module, "props", refuse)
    with pytest.raises(RuntimeError, match="no handle"):
        widget_class(TPL)


def test_the_constructor_reads_its_own_attributes_through_class_descriptors(client, widget_class):
    class Wrapped(widget_class):
        @property
        def resource(self):
            return vars(self)["held"]

        @resource.setter
        def resource(self, record):
            vars(self)["held"] = dict(record, wrapped=True)

    w = Wrapped(TPL)
    assert w.props.resource["wrapped"] is True and w.id == w.props.id
