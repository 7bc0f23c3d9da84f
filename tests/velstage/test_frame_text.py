"""The text of outgoing frames: one encoder for the main API's channel and
the server's own sends, floats as the interpreter writes them, and a large
object that repeats in a frame written once."""
import datetime
import decimal
import gc
import json
import math
import random
import struct
import weakref

import numpy as np
import pandas as pd
import pytest

from tests.conftest import decode_frame, drain_channel
from velmora import velstage as vs
from velmora.vl_core import main as core


def reference(func, data):
    return json.dumps({"type": "server_command", "func": func, "data": data}, default=lambda o: True)


def channel_text(client, func, data):
    client.socket.texts.clear()
    vs.send_message(func, data)
    drain_channel()
    (text,) = client.socket.texts
    return text


def random_doubles(n):
    rng = random.Random(5)
    out = [0.0, -0.0, 1e16, 1e15, 9999999999999998.0, 1e-5, 1e-4, 0.0001, 0.00011, 5e-324, -5e-324,
           2.2250738585072014e-308, 2.225073858507201e-308, 1.7976931348623157e308, 0.1, 1 / 3, 100.0,
           123456789012345678.0, 1e22, 1e23, 1.5e-7, 12345.678, -1e100]
    while len(out) < n:
        bits = rng.getrandbits(64)
        if rng.random() < 0.2:
            bits &= 0x800FFFFFFFFFFFFF  # subnormals
        v = struct.unpack("<d", struct.pack("<Q", bits))[0]
        if math.isfinite(v):
            out.append(v)
        out.append(rng.uniform(-1e6, 1e6))
        out.append(float(rng.randint(-10**17, 10**17)))
    return out


def test_floats_are_written_as_repr_writes_them():
    values = random_doubles(30000)
    text = core.encode_frame("f", values)
    assert text == reference("f", values)
    assert json.loads(text)["data"] == values


def test_long_texts_with_escapes_match_json():
    rng = random.Random(9)
    pieces = ["plain words ", '"', "\\", "\n", "\x00", "\x7f", "é", "€", "😀", "/", "\t", "x" * 50]
    texts = ["".join(rng.choice(pieces) for _ in range(rng.randint(0, 80))) for _ in range(500)]
    assert core.encode_frame("t", texts) == reference("t", texts)


def test_the_server_and_the_channel_write_the_same_text(client):
    data = {"nan": math.nan, "inf": [math.inf, -math.inf], "f": random_doubles(200), "s": "a\"b\u20ac",
            7: None, 2.5: (1, 2), "obj": object()}
    assert core.encode_frame("cmd", data) == channel_text(client, "cmd", data)
    frame = {"mutations": [], "components": {"c": {"x": [1.5, math.nan]}}}
    assert core.encode_frame("server_mutation", frame) == channel_text(client, "server_mutation", frame)


def test_the_servers_own_frames_carry_no_bare_nan():
    # json.dumps writes bare NaN/Infinity, which a browser's JSON.parse rejects
    text = core.encode_frame("cmd", {"x": math.nan, "y": [math.inf, -math.inf]})
    assert json.loads(text, parse_constant=lambda token: pytest.fail(f"bare {token} in frame")) == {
        "type": "server_command", "func": "cmd", "data": {"x": None, "y": [None, None]}}


class BrokenMoment(datetime.date):
    def isoformat(self):
        raise ValueError("no text for this one")


# what apps hand over from numpy, decimal, datetime and pandas: their plain
# forms, where the fallback's true would show the number 5 as "true"
@pytest.mark.parametrize("value, plain", [
    (np.int64(5), 5), (np.float32(2.5), 2.5), (np.float64("nan"), None), (np.bool_(True), True),
    (np.array([[1, 2], [3, 4]]), [[1, 2], [3, 4]]), (np.array(["a", "b"]), ["a", "b"]),
    (decimal.Decimal("1.50"), 1.5), (decimal.Decimal("NaN"), None),
    (datetime.datetime(2024, 5, 6, 7, 8, 9), "2024-05-06T07:08:09"), (datetime.date(2024, 5, 6), "2024-05-06"),
    (datetime.time(7, 8), "07:08:00"), (pd.Timestamp("2024-01-02 03:04"), "2024-01-02T03:04:00"),
    ([np.int64(1), {"d": datetime.date(2024, 1, 1)}], [1, {"d": "2024-01-01"}]),
    # a chart's x=df["day"], y=df["sales"], or the frame's index
    (pd.Series([1.5, float("nan"), 3]), [1.5, None, 3.0]), (pd.Index(["a", "b"]), ["a", "b"]),
    (pd.Series(pd.to_datetime(["2024-01-02", "2024-01-03"])), ["2024-01-02T00:00:00", "2024-01-03T00:00:00"]),
    (pd.RangeIndex(3), [0, 1, 2]), (pd.Categorical(["x", "y"]), ["x", "y"]),
    (pd.DataFrame({"a": [1]}), True),
    # missing values: blank where a NaN is, never the fallback's true
    (pd.NA, None), (pd.NaT, None), ([pd.NA, {"t": pd.NaT}], [None, {"t": None}]),
    (pd.Series([1, None], dtype="Int64"), [1, None]), (pd.array([True, None], dtype="boolean"), [True, None]),
    (pd.Series(["a", None], dtype="string"), ["a", None]),
    (pd.Series(pd.to_datetime(["2024-01-02", None])), ["2024-01-02T00:00:00", None]),
    (np.array([1, pd.NA], dtype=object), [1, None]),
    (np.ma.masked, None), (np.ma.array([1.5, 2.5, 3.5], mask=[0, 1, 0]), [1.5, None, 3.5]),
    (BrokenMoment(2024, 1, 1), True), (frozenset(), True), (b"x", True), (object(), True),
])
def test_library_numbers_and_moments_go_out_as_what_they_stand_for(client, value, plain):
    data = {"value": value}
    text = core.encode_frame("cmd", data)
    assert text == reference("cmd", {"value": plain}).replace("NaN", "null")
    assert text == channel_text(client, "cmd", data)


def test_a_missing_cell_shown_in_a_widget_goes_out_as_null_and_back(client):
    column = pd.Series([7, None], dtype="Int64")
    shown = vs.text("x")
    client.take()
    for cell, wire in [(column[1], None), (column[0], 7), (column[1], None), (True, True)]:
        shown.value = cell
        drain_channel()
        (component,) = [c for c in client.mutations() if c["id"] == shown.id]
        client.take()
        assert component["content"]["options"]["data"]["value"] == wire


def test_a_class_of_pandas_is_read_as_it_is_now(client):
    # what a class of pandas' own answers is kept per class, not past a change to it or a base
    base = type("Base", (), {"__module__": "pandas.core.probe"})
    kind = type("Kind", (base,), {"__module__": "pandas.core.probe"})
    seen = []
    for change in (None, lambda: setattr(base, "tolist", lambda self: [1, 2]),
                   lambda: setattr(kind, "__module__", "elsewhere"), lambda: setattr(kind, "__module__", "pandas")):
        if change:
            change()
        data = {"value": kind()}
        text = core.encode_frame("cmd", data)
        assert text == channel_text(client, "cmd", data)
        seen.append(json.loads(text)["data"]["value"])
    assert seen == [True, [1, 2], True, [1, 2]]


def test_an_interrupt_while_converting_is_not_swallowed():
    class Interrupting(datetime.date):
        def isoformat(self):
            raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        core.encode_frame("cmd", {"value": Interrupting(2024, 1, 1)})


# --- a repeated object travels once -----------------------------------------

def rows(n):
    return [{"n": i, "v": i / 7} for i in range(n)]


def test_a_table_sends_its_rows_once_per_frame(client):
    table = vs.table(rows(500))
    # made: the tab gets its whole record once (its pushes while it is built are one frame)
    assert [list(f["components"][table.id]) for f in client.take()] == [
        ["id", "type", "page", "parent", "content", "initial_data"]]
    client.socket.texts.clear()
    table.visible = True  # one push of the component
    drain_channel()
    (text,) = client.socket.texts
    frame = json.loads(text)
    # sent again as the items of its widget data that changed (the browser holds the rest;
    # the rows, no scalar, go each time)
    assert list(frame["components"][table.id]) == ["set"]
    data = frame["components"][table.id]["set"]
    # the mirror in the data's options comes first in the data: it carries the rows
    assert len(data["options"]["tableData"]) == 500 and data["tableData"] is None
    base = ["components", table.id, "set"]
    assert frame["refs"] == [[base + ["tableData"], base + ["options", "tableData"]]]
    assert text.count('"n": 499') == 1
    held = decode_frame(text)["components"][table.id]["set"]
    assert held["options"]["tableData"] is held["tableData"] and held["tableData"] == json.loads(
        json.dumps(table.data["tableData"]))


@pytest.mark.parametrize("shape", ["list", "tuple", "dict", "subclass"])
def test_repeats_anywhere_are_written_once_and_held_as_one_object(shape):
    big = {"list": list(range(40)), "tuple": tuple(range(40)), "dict": {f"k{i}": i for i in range(40)},
           "subclass": type("Rows", (dict,), {})({f"k{i}": [i] for i in range(40)})}[shape]
    data = {"a": big, "b": [1, {"deep": big}], 3: big, "small": [[1, 2], [1, 2]]}
    text = core.encode_frame("cmd", data)
    frame = decode_frame(text)
    held = frame["data"]
    expected = json.loads(json.dumps(big))
    assert held["a"] == expected and held["b"][1]["deep"] is held["a"] and held["3"] is held["a"]
    assert "refs" not in frame and held["small"] == [[1, 2], [1, 2]]
    assert len(json.loads(text)["refs"]) == 2


def test_small_repeats_are_written_twice():
    small = list(range(5))
    text = core.encode_frame("cmd", [small, small])
    assert text == reference("cmd", [small, small]) and "refs" not in text


class FreshItems(dict):
    """A mapping whose items() makes its values anew at each call."""

    def items(self):
        return [(k, [*v]) for k, v in dict.items(self)]


SHARED = list(range(40))


# values the encoder makes while it writes (a library object's plain form, a
# subclass's items) are freed before the frame ends: one made later at the
# same address is another value, and a list of the plain form has a place of
# its own (a chart's x=df["day"], y=df["sales"] showed y as x, or as nothing)
@pytest.mark.parametrize("data, plain", [
    ({"x": np.arange(40), "y": np.arange(100, 140), "z": np.arange(200, 240)},
     {"x": list(range(40)), "y": list(range(100, 140)), "z": list(range(200, 240))}),
    ({"x": pd.Series(range(40)), "y": pd.Index(range(50, 90)), "z": pd.Series(range(60, 100))},
     {"x": list(range(40)), "y": list(range(50, 90)), "z": list(range(60, 100))}),
    ({"grid": np.arange(80).reshape(40, 2), "after": np.arange(300, 340)},
     {"grid": [[i, i + 1] for i in range(0, 80, 2)], "after": list(range(300, 340))}),
    ({"a": FreshItems(k=range(40)), "b": FreshItems(k=range(40, 80)), "c": [list(range(80, 120))]},
     {"a": {"k": list(range(40))}, "b": {"k": list(range(40, 80))}, "c": [list(range(80, 120))]}),
    # the same list inside a library object's items and beside it
    ({"direct": SHARED, "series": pd.Series([SHARED, SHARED], dtype=object), "last": SHARED},
     {"direct": SHARED, "series": [SHARED, SHARED], "last": SHARED}),
])
def test_values_made_while_writing_are_never_taken_for_repeats(client, data, plain):
    for text in (core.encode_frame("cmd", data), channel_text(client, "cmd", data)):
        assert decode_frame(text)["data"] == plain


def test_a_circular_structure_is_still_refused():
    loop_ = list(range(40))
    loop_.append(loop_)
    with pytest.raises(ValueError, match="Circular reference detected"):
        core.encode_frame("cmd", {"x": loop_})


class Ordered(dict):
    """A mapping that lists its items in an order of its own, as json asks it to."""

    def items(self):
        return sorted(dict.items(self), reverse=True)


class Listing(dict):
    def __init__(self, listed, **stored):
        super().__init__(**stored)
        self.listed = listed

    def items(self):
        return self.listed


@pytest.mark.parametrize("data", [
    [], (), {}, [[], {}, ()], {"a": [], "b": {}, "c": ()}, [1, (2, [3, {"x": (4,)}])],
    Ordered(a=1, b=[2], c=Ordered(d={})), Ordered(), [Ordered(z=1), {"y": Ordered(x=[])}],
    Listing([], a=1),  # its items are what it writes: none
    Listing([("k", 1)]),  # empty as a dict: written empty, as json does
    Listing([("k", [1, {}])], a=1),
], ids=repr)
def test_every_kind_of_container_is_written_as_json_writes_it(data):
    assert core.encode_frame("cmd", data) == reference("cmd", data)


def mutation_reference(data):
    return json.dumps({"type": "server_mutation", "mutations": data["mutations"],
                       "components": data["components"]}, default=lambda o: True)


BIG = list(range(40))


@pytest.mark.parametrize("data", [
    {"mutations": [], "components": {}},
    {"mutations": [{"op": "remove", "id": "vl1"}], "components": {"vl2": {"set": {"value": 'a "b"\n'}}}},
    {"mutations": (), "components": Ordered(b=1, a=[2, {}])},
    {"components": {"vl1": {"k": [1.5, None, True]}}, "mutations": ["x"], "other": "not written"},
    {"mutations": [object()], "components": "not a dict"},
], ids=["empty", "escapes", "tuple and subclass", "key order and extra items", "anything"])
def test_a_mutation_frame_is_written_as_json_writes_its_three_items(data):
    assert core.encode_frame("server_mutation", data) == mutation_reference(data)


@pytest.mark.parametrize("data, refs", [
    ({"mutations": [BIG], "components": {"vl1": {"rows": BIG}}},
     [[["components", "vl1", "rows"], ["mutations", 0]]]),
    ({"mutations": [], "components": {"vl1": {"a": BIG, "b": [BIG]}}},
     [[["components", "vl1", "b", 0], ["components", "vl1", "a"]]]),
], ids=["across the items", "within the components"])
def test_a_repeat_in_a_mutation_frame_is_a_reference_by_its_path(data, refs):
    text = core.encode_frame("server_mutation", data)
    assert json.loads(text)["refs"] == refs and text.startswith('{"type": "server_mutation", "mutations": ')
    held = decode_frame(text)
    assert held["mutations"] == json.loads(json.dumps(data["mutations"]))
    assert held["components"] == json.loads(json.dumps(data["components"]))


def test_a_mutation_frame_nests_as_deep_as_a_command():
    def nested(depth):
        value = []
        for _ in range(depth):
            value = [value]
        return value

    def encodes(func, depth):  # the nested lists one level below the frame either way
        data = {"mutations": nested(depth), "components": {}} if func == "server_mutation" else nested(depth)
        try:
            core.encode_frame(func, data)
        except RecursionError:
            return False
        return True

    def deepest(func):
        low, high = 1, 1 << 16  # encodes at low, not at high
        assert encodes(func, low) and not encodes(func, high)
        while high - low > 1:
            mid = (low + high) // 2
            low, high = (mid, high) if encodes(func, mid) else (low, mid)
        return low

    assert deepest("server_mutation") == deepest("cmd")


def circular_dict():
    d = {"a": 1}
    d["self"] = [d]
    return d


def circular_subclass():
    d = Ordered(a=1)
    d["self"] = (d,)
    return d


@pytest.mark.parametrize("data, error, message", [
    (circular_dict(), ValueError, "Circular reference detected"),
    (circular_subclass(), ValueError, "Circular reference detected"),
    (Listing([("k", 1, 2)], a=1), ValueError, "items must return 2-tuples"),
    (Listing(["ab"], a=1), ValueError, "items must return 2-tuples"),
])
def test_containers_json_refuses_are_refused(data, error, message):
    with pytest.raises(error, match=message):
        json.dumps(data)
    with pytest.raises(error, match=message):
        core.encode_frame("cmd", data)


class Mapped(dict):
    """A dict subclass; its class may be given an items() of its own."""


def test_a_dict_subclass_is_written_from_its_items_whichever_they_are(client):
    data = Mapped(a=1, b=2)
    assert json.loads(core.encode_frame("cmd", data))["data"] == {"a": 1, "b": 2}
    Mapped.items = lambda self: [("only", 0)]  # what json.dumps would write, once the class says so
    try:
        assert json.loads(core.encode_frame("cmd", data))["data"] == {"only": 0}
        assert core.encode_frame("cmd", data) == json.dumps({"type": "server_command", "func": "cmd", "data": data})
    finally:
        del Mapped.items
    assert json.loads(core.encode_frame("cmd", data))["data"] == {"a": 1, "b": 2}


# --- one send per change ----------------------------------------------------

def comps(*ids):
    return {"mutations": [], "components": {i: {"id": i, "n": 1} for i in ids}}


def sent(client):
    drain_channel()
    out = [f if isinstance(f, bytes) else
           (f["type"], list(f["components"]) if f["type"] == "server_mutation" else f["func"])
           for f in client.socket.frames]
    client.socket.frames.clear()
    return out


def test_a_table_goes_out_once_when_built_and_sent_with_its_page(client):
    table = vs.table(rows(100))
    assert len(client.cm.pushes) >= 2  # building pushes it more than once
    active = core.get_active_components(client.session, "main", clientid=client.id)
    vs.send_message("server_mutation", {"mutations": [], "components": {
        cid: core.wire_record(r) for cid, r in active.items()}})
    assert sent(client) == [("server_mutation", [table.id])]


@pytest.mark.parametrize("queued, expected", [
    # earlier frames whose components a later one carries are not sent
    ([comps("a"), comps("a"), comps("b", "a")], [["b", "a"]]),
    ([comps("a"), comps("b"), comps("a")], [["b"], ["a"]]),
    # a frame carrying more than the later one is sent
    ([comps("a", "b"), comps("a")], [["a", "b"], ["a"]]),
    # nothing to drop for: frames with mutations, empty frames
    ([comps("a"), {"mutations": [{"op": 1}], "components": {"a": {}}}], [["a"], ["a"]]),
    ([{"mutations": [{"op": 1}], "components": {"a": {}}}, comps("a")], [["a"], ["a"]]),
    ([{"mutations": [], "components": {}}, comps("a")], [[], ["a"]]),
    # an empty frame between hides nothing: the earlier one is still dropped
    ([comps("a"), {"mutations": [], "components": {}}, comps("a")], [[], ["a"]]),
])
def test_redundant_component_frames_are_dropped(client, queued, expected):
    for data in queued:
        vs.send_message("server_mutation", data)
    assert sent(client) == [("server_mutation", ids) for ids in expected]


class Data(dict):
    """Frame data that can be watched for being freed."""


def test_frames_another_reader_took_from_the_queue_are_not_held(client):
    data = Data(comps("a"))
    freed = weakref.ref(data)
    vs.send_message("server_mutation", data)
    del data
    queue = vs.message_queue
    while not queue.empty():  # emptied by another reader than the sender
        queue.get_nowait()
        queue.task_done()
    vs.send_message("server_mutation", comps("a"))
    gc.collect()
    assert freed() is None
    assert sent(client) == [("server_mutation", ["a"])]


def test_other_items_between_keep_both_frames(client):
    vs.send_message("server_mutation", comps("a"))
    vs.send_message("call_method", {"cid": "a"})
    vs.send_message("server_mutation", comps("a"))
    vs.send_binary_message(b"x")
    vs.send_message("server_mutation", comps("a"))
    assert sent(client) == [("server_mutation", ["a"]), ("server_command", "call_method"),
                            ("server_mutation", ["a"]), b"x", ("server_mutation", ["a"])]


def test_a_frame_already_sent_is_not_taken_back_and_sockets_are_apart(client, make_client):
    other = make_client()
    vs.send_message("server_mutation", comps("a"))
    assert sent(client) == [("server_mutation", ["a"])]
    vs.send_message("server_mutation", comps("a"))
    other.enter()
    try:
        vs.send_message("server_mutation", comps("a"))
    finally:
        other.leave()
    assert sent(client) == [("server_mutation", ["a"])]
    assert [f["components"].keys() for f in other.frames()] == [{"a": 0}.keys()]
