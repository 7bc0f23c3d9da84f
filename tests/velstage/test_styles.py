"""Raw HTML, style sheets with page namespaces, themes and style helpers."""
import pytest

from velmora import velstage as vs
from velmora.vl_core import main as core
from velmora.vl_core.component import props


def records(client):
    return list(client.cm.components.values())


def test_html_registers_the_component(client):
    handlers = {"click": lambda: None}
    handle = vs.html("<b>x</b>", handlers=handlers)
    (record,) = records(client)
    assert isinstance(handle, props) and handle.id == record["id"]
    assert record["type"] == "html" and record["handlers"] is handlers
    assert record["content"] == {"html": "<b>x</b>", "visible": True, "is_root_style": False}
    assert list(record["content"]) == ["html", "visible", "is_root_style"]


@pytest.mark.parametrize("scoped,root", [(False, True), (True, False), (1, False)])
def test_css_is_a_hidden_style_component(client, scoped, root):
    vs.css("a{}", scoped=scoped)
    (record,) = records(client)
    assert record["content"] == {"html": "<style>a{}</style>", "visible": False,
                                 "is_root_style": root}
    assert record["handlers"] == {}


def test_css_converts_non_text(client):
    vs.css(12)
    assert records(client)[0]["content"]["html"] == "<style>12</style>"
    with pytest.raises(TypeError):
        vs.css(12, use_namespace=True)
    assert len(records(client)) == 1


@pytest.mark.parametrize("cp,css,out", [
    ("main", ".a, .b {color:red}", ".page-main .a,.page-main .b {color:red}"),
    ("second_about", ".a, .b {color:red}", "#second_about .a,#second_about .b {color:red}"),
    ("main", ".a,\n.b {x:1}", ".a,\n.page-main .b {x:1}"),
    ("main", "/* x */ .a {x:1}", "/* x */ .a {x:1}"),
    ("main", ".a { color: red; } .b {x:1}",
     ".page-main .a {.page-main color: red; } .b {x:1}"),
    ("main", "@media (max-width: 5px) {\n  .a {x:1}\n}",
     "@media (max-width: 5px) {\n.page-main .a {x:1}\n}"),
    ("main", "@keyframes k {\n from {a:1}\n 50% {a:2}\n}",
     "@keyframes k {\n.page-main from {a:1}\n.page-main 50% {a:2}\n}"),
    ("main", "  .a\n{x:1}", ".page-main .a {x:1}"),
    # a page key is escaped as a CSS identifier: a folder page's key still
    # selects its container, and a page name cannot break out of the selector
    ("second_reports/daily", ".a {x:1}", "#second_reports\\/daily .a {x:1}"),
    ("second_x{} body{display:none} #y", ".a {x:1}",
     "#second_x\\{\\}\\ body\\{display\\:none\\}\\ \\#y .a {x:1}"),
    ("second_页\n", ".a {x:1}", "#second_页\\a  .a {x:1}"),
])
def test_namespaced_selectors(client, cp, css, out):
    core.config.cp = cp
    vs.css(css, use_namespace=True)
    assert records(client)[0]["content"]["html"] == f"<style>{out}</style>"


@pytest.mark.parametrize("cp,ns", [
    ("main", "page-main"), ("header_bar", "page-header-bar"), ("second_a___b", "second_a___b"),
    ("9x", "page-page-9x"), ("", "page-page-"), ("页面", "page-page---"), ("-a", "page-page--a"),
])
def test_get_namespace(cp, ns):
    core.config.cp = cp
    assert vs.get_namespace() == ns


def test_get_namespace_needs_text():
    core.config.cp = None
    with pytest.raises(AttributeError):
        vs.get_namespace()


def test_page_background(client):
    assert vs.page_background() is None and vs.page_background(background="") is None
    assert records(client) == []
    w = vs.page_background(background="#f7f7f4", other=1)
    style, wrapper = records(client)
    assert style["type"] == "html" and style["content"]["visible"] is False
    assert style["content"]["is_root_style"] is True
    assert style["content"]["html"] == (
        "<style>\n        /* 背景容器样式 */\n        .page-bg-wrapper {\n"
        "            position: relative;\n            background: #f7f7f4;\n"
        "            margin: -15px -30px -0px -30px;  /* 负 margin 覆盖 vl_app_page 的 padding/margin */\n"
        "            padding: 15px 30px;  /* 内部 padding 恢复内容间距 */\n"
        "            width: calc(100% + 60px);  /* 宽度补偿负 margin */\n"
        "            box-sizing: border-box;\n            overflow: hidden;\n        }\n    </style>")
    assert wrapper["type"] == "vuetify" and w.id == wrapper["id"]
    assert wrapper["content"]["template"] == (
        '\n        <div class="page-bg-wrapper">\n            <slot></slot>\n        </div>\n    ')
    assert wrapper["content"]["options"]["data"] == {}
    with w:
        inner = vs.html("x")
    assert client.cm.components[inner.id]["parent"] == w.id
    with pytest.raises(TypeError):
        vs.page_background("#fff")


def test_theme(client):
    assert vs.theme(sidebar_bg="#fff") is None and records(client) == []
    assert vs.theme(background="#f5f7fa") is None
    (record,) = records(client)
    html = record["content"]["html"]
    assert html.startswith("<style>\n        /* 页面背景 */\n        .vl_app_page {\n"
                           "            background: #f5f7fa;\n        }")
    assert html.count("#f5f7fa") == 3 and html.count("white !important") == 2
    assert "#left-sidebar-content {\n            background-color: white !important;\n        }\n    </style>" in html
    with pytest.raises(TypeError):
        vs.theme("#fff")


@pytest.mark.parametrize("style,defaults,out", [
    ("color: red; ;margin:0", {"color": "blue", "padding": "4px"}, "color: red; margin: 0; padding: 4px;"),
    ("", {}, ";"),
    (None, {"a": 1}, None),
    ("background: url(a:b)", {}, "background: url(a:b);"),
    ("a: 1; a: 2; b: 3", {}, "a: 2; b: 3;"),
    ("x", {"font_size": 12}, "font_size: 12;"),
])
def test_update_style_with_defaults(style, defaults, out):
    assert vs.update_style_with_defaults(style, **defaults) == out


def test_update_style_with_defaults_needs_text():
    with pytest.raises(AttributeError):
        vs.update_style_with_defaults(5)


class Owner:
    def __init__(self):
        self.changes, self.updates = [], []

    def prop_changed(self, key, value):
        self.changes.append((key, value))

    def update(self, **kwargs):
        self.updates.append(kwargs)


def test_observable_dict():
    owner = Owner()
    d = vs.ObservableDict(owner)
    assert isinstance(d, dict) and type(d).__bases__ == (dict,)
    d["x"] = 1
    d.y = 2
    d._z = 3
    assert owner.changes == [("x", 1), ("y", 2)]
    assert d == {"x": 1, "y": 2} and d._z == 3
    assert d["missing"] is None and d.missing is None
    d.update({"a": 1}, b=2)
    assert d["a"] == 1 and d["b"] == 2
    assert owner.changes == [("x", 1), ("y", 2)] and owner.updates == [{"b": 2}]
    owner2 = Owner()
    d2 = vs.ObservableDict(owner2, {"a": 1})
    assert owner2.updates == [{"a": 1}] and d2["a"] is None and len(d2) == 0


def test_observable_dict_failures():
    d = vs.ObservableDict(object())
    with pytest.raises(AttributeError):
        d["k"] = 1
    assert dict.__getitem__(d, "k") == 1
    with pytest.raises(TypeError):
        vs.ObservableDict(Owner(), 5)
