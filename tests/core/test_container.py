"""Widget objects and slot contexts as containers on the client's stack."""
import importlib

import pytest

vuetify = importlib.import_module("velmora.vl_core.vuetify").vuetify
container = importlib.import_module("velmora.vl_core.container")
inner_context = container.inner_context

TPL = "<div data-content='true'></div>"


def entry(cid, index, sec_id=None, owner="columns"):
    return {"id": cid, "owner": owner, "index": index, "sec_id": sec_id}


# ---------------------------------------------------------------- widget objects

def test_with_pushes_the_record_id_and_binds_none(client):
    w = vuetify(TPL)
    w.id = "not-this-one"
    with w as target:
        assert target is None
        assert client.cm.container_stack == [w.resource["id"]]
        child = vuetify("<span/>")
    assert client.cm.container_stack == []
    assert client.cm.components[child.id]["parent"] == w.resource["id"]


def test_start_and_end_return_the_widget(client):
    w = vuetify(TPL)
    assert w.start() is w and client.cm.container_stack == [w.id]
    assert w.end() is w and client.cm.container_stack == []


@pytest.mark.parametrize("flag", [False, 0, None, ""])
def test_widget_without_context_refuses_with(client, flag):
    w = vuetify(TPL, with_context=flag)
    for enter in (w.start, w.__enter__):
        with pytest.raises(TypeError, match=r"^'vuetify' object does not support the 'with' statement$"):
            enter()
    assert client.cm.container_stack == []
    client.cm.container_stack.append("outer")
    assert w.end() is w and w.__exit__(None, None, None) is None
    assert client.cm.container_stack == ["outer"]


def test_container_ability_is_read_at_every_enter_and_exit(client):
    class Panel(vuetify):
        pass

    w = Panel(TPL, with_context=False)
    with pytest.raises(TypeError, match="^'Panel' object"):
        w.start()
    w._with_context = True
    w.start()
    w._with_context = False
    w.end()
    assert client.cm.container_stack == [w.id]


def test_start_and_end_go_through_overridable_methods(client):
    log = []

    class Logged(vuetify):
        def __enter__(self):
            log.append("enter")

        def __exit__(self, *exc):
            log.append(("exit", exc))

    w = Logged(TPL)
    w.start().end()
    assert log == ["enter", ("exit", (None, None, None))]


# ---------------------------------------------------------------- slot contexts

def test_slot_context_attributes_and_defaults(client):
    slot = inner_context("vl1", 2)
    assert list(slot.__dict__.items()) == [("id", "vl1"), ("index", 2), ("sec_id", None), ("owner", "columns")]
    assert client.cm.container_stack == []
    assert inner_context.__mro__[1] is container.PlaceHolder
    with pytest.raises(TypeError):
        inner_context("vl1")


def test_slot_context_pushes_a_fresh_entry_from_its_attributes(client):
    slot = inner_context("vl1", "a", sec_id="s1", owner="markdown")
    with slot as target:
        assert target == "vl1"
        [pushed] = client.cm.container_stack
        assert pushed == entry("vl1", "a", "s1", "markdown") and list(pushed) == ["id", "owner", "index", "sec_id"]
    slot.owner, slot.sec_id = "tabs", "s2"
    assert slot.start() == "vl1"
    assert client.cm.container_stack == [entry("vl1", "a", "s2", "tabs")]
    assert slot.end() is None and client.cm.container_stack == []


def test_slot_inside_widget_nests_and_unwinds(client):
    w = vuetify(TPL)
    slot = inner_context(w.id, 0)
    with w:
        with slot:
            with slot:
                assert client.cm.container_stack == [w.id, entry(w.id, 0), entry(w.id, 0)]
        assert client.cm.container_stack == [w.id]
    assert client.cm.container_stack == []


@pytest.mark.parametrize("make", [lambda: vuetify(TPL), lambda: inner_context("vl1", 0)])
def test_errors_inside_the_block_propagate_after_the_pop(client, make):
    obj = make()
    with pytest.raises(ZeroDivisionError):
        with obj:
            1 / 0
    assert client.cm.container_stack == []


@pytest.mark.parametrize("make", [lambda: vuetify(TPL), lambda: inner_context("vl1", 0)])
def test_unbalanced_end_pops_whatever_is_on_top(client, make):
    client.cm.container_stack.append("outer")
    make().end()
    assert client.cm.container_stack == []
    with pytest.raises(IndexError):
        make().end()


def test_pop_from_empty_stack_replaces_the_block_error(client):
    slot = inner_context("vl1", 0)
    with pytest.raises(IndexError) as info:
        with slot:
            client.cm.container_stack.clear()
            raise KeyError("inner")
    assert isinstance(info.value.__context__, KeyError)


def test_each_push_and_pop_acts_on_the_current_client(make_client):
    a, b = make_client(), make_client()
    slot = inner_context("vl1", 0)
    a.enter()
    slot.start()
    b.enter()
    slot.start()
    slot.end()
    b.leave()
    assert a.cm.container_stack == [entry("vl1", 0)] and b.cm.container_stack == []
    slot.end()
    a.leave()


def test_overrides_of_start_and_end_run_under_with(client):
    log = []

    class Slot(inner_context):
        def start(self):
            log.append("start")
            return "ignored"

        def end(self):
            log.append("end")

    with Slot("vl7", 1) as target:
        assert target == "vl7"
    assert log == ["start", "end"] and client.cm.container_stack == []


def test_docs_and_names():
    assert inner_context.__doc__ == "上下文管理类，用于组件内容的动态挂载和容器栈管理"
    assert inner_context.start.__doc__ == "开始容器，将组件添加到容器栈"
    assert inner_context.end.__doc__ == "结束容器，从容器栈中移除组件"
    assert vuetify.start.__doc__ == "Start the container context (equivalent to __enter__)"
    assert inner_context.__module__ == "velmora.vl_core.container"
    assert inner_context.__init__.__qualname__ == "inner_context.__init__"
