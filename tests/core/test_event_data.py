"""handle_event_data: the object a widget's callback gets, a new Event made as
Event(**event.__dict__) with a ``data`` dict of the event's data and the
widget's own event data merged."""
import pytest

from velmora.vl_core import utils


class Bag:
    def __init__(self, **attrs):
        self.__dict__.update(attrs)


def dispatched(**extra):
    """The dispatcher's Event: its four attributes first."""
    return utils.Event(value="v", data={"isTrusted": True}, bytes_io=None, bytes_len=0, **extra)


@pytest.mark.parametrize("event, event_data, expected", [
    (dispatched(), {"row": 3},
     {"value": "v", "data": {"isTrusted": True, "row": 3}, "bytes_io": None, "bytes_len": 0}),
    (dispatched(), {"isTrusted": False},
     {"value": "v", "data": {"isTrusted": False}, "bytes_io": None, "bytes_len": 0}),
    (dispatched(extra=1), None,
     {"value": "v", "data": {"isTrusted": True}, "bytes_io": None, "bytes_len": 0, "extra": 1}),
    # attributes in another order or fewer: the four defaults first, then the event's over them
    (Bag(other=2, value=7), "not a dict",
     {"value": 7, "data": {}, "bytes_io": None, "bytes_len": 0, "other": 2}),
    (Bag(data=["no", "dict"]), {"k": 1}, {"value": None, "data": {"k": 1}, "bytes_io": None, "bytes_len": 0}),
    (Bag(), {}, {"value": None, "data": {}, "bytes_io": None, "bytes_len": 0}),
    (object(), None, {"value": None, "data": {}, "bytes_io": None, "bytes_len": 0}),
    (None, {"k": 1}, {"value": None, "data": {"k": 1}, "bytes_io": None, "bytes_len": 0}),
], ids=["merged", "widget-wins", "extra", "reordered", "data-no-dict", "empty", "no-dict", "none"])
def test_the_event_attributes_and_merged_data(event, event_data, expected):
    before = dict(getattr(event, "__dict__", {}))
    result = utils.handle_event_data(event, event_data)
    assert type(result) is utils.Event and result is not event
    assert list(vars(result).items()) == list(expected.items())
    assert result.data is not getattr(event, "data", None)
    assert getattr(event, "__dict__", {}) == before  # the event itself is left as it was


def test_dict_subclasses_merge_and_data_is_read_as_the_event_gives_it():
    class Front(dict):
        pass

    class Live:
        reads = 0

        @property
        def data(self):
            Live.reads += 1
            return Front(n=Live.reads)

    result = utils.handle_event_data(Live(), Front(z=3))
    assert type(result.data) is dict and result.data == {"n": 2, "z": 3}


@pytest.mark.parametrize("attrs, message", [
    ({"self": 1}, "got multiple values for argument 'self'"),
    ({1: 2}, "keywords must be strings"),
])
def test_attributes_the_class_call_refuses_are_refused(attrs, message):
    event = Bag()
    event.__dict__.update(attrs)
    with pytest.raises(TypeError, match=message):
        utils.handle_event_data(event, None)


def test_a_dict_that_is_no_mapping_is_refused_as_the_call_refuses_it():
    class Odd:
        __dict__ = 5
    with pytest.raises(TypeError, match=r"Event\(\) argument after \*\* must be a mapping, not int"):
        utils.handle_event_data(Odd(), None)


@pytest.mark.parametrize("replace", ["Event", "__init__", "descriptor"])
def test_a_replaced_event_class_init_or_attribute_is_used(replace, monkeypatch):
    event, made = dispatched(), []

    def init(self, **attrs):
        made.append(attrs)
        self.__dict__.update(attrs)
    if replace == "Event":
        monkeypatch.setattr(utils, "Event", type("AppEvent", (), {"__init__": init}))
    elif replace == "__init__":
        monkeypatch.setattr(utils.Event, "__init__", init)
    else:
        stored = []
        monkeypatch.setattr(utils.Event, "value", property(lambda self: "read", lambda self, v: stored.append(v)),
                            raising=False)
    result = utils.handle_event_data(event, {"row": 1})
    assert type(result) is utils.Event
    if replace == "descriptor":
        # __init__'s own store goes through the class's property; the event's value lands in the dict
        assert stored == [None] and vars(result)["value"] == "v" and result.value == "read"
    else:
        assert made == [{"value": "v", "data": {"isTrusted": True}, "bytes_io": None, "bytes_len": 0}]
        assert result.data == {"isTrusted": True, "row": 1}
