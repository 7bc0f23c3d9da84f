"""autocomplete: the component text registered through loadvue, its handler
table, the handle it returns, and the suggestion rule run in node."""
import base64
import inspect
import json
import re
import shutil
import subprocess
import warnings

import pytest

from widgets._input_kit import Calls, registrations, widget_module  # noqa: F401

mod = widget_module("autocomplete")
autocomplete = mod.autocomplete
PREFIX = "data:text/plain;base64,"


def component_text(content):
    url = content["vuefile"]
    assert url.startswith(PREFIX)
    return base64.b64decode(url[len(PREFIX):]).decode("utf-8")


def test_signature_and_module():
    assert str(inspect.signature(autocomplete)) == "(data, onselect=None)"
    import velmora
    assert velmora.vl_ui.autocomplete is autocomplete


def test_registration_and_handle(client, registrations):
    data = {"items": [{"value": "Apple"}]}
    pick = Calls()
    handle = autocomplete(data, pick)
    [(kind, content, handlers)] = registrations
    assert kind == "vue_file" and content["data"] is data and handlers == {"onSelect": pick}
    assert component_text(content) == mod.vue_template_basic
    assert type(handle).__name__ == "myprops" and handle.id in client.cm.components
    assert handle.data is data
    handle.data = {"items": []}
    assert client.cm.components[handle.id]["content"]["data"] == {"items": []}
    assert client.cm.pushes[-1] == handle.id


@pytest.mark.parametrize("onselect", [None, False, 0, ""])
def test_false_onselect_gives_an_empty_table(client, registrations, onselect):
    autocomplete({}, onselect)
    assert registrations[0][2] == {}


@pytest.mark.parametrize("data, said", [
    (["alpha", "beta"], r"data should be a dictionary whose 'items' is a list of \{'value': text\} records, not list"),
    ({"items": ["alpha", "beta"]}, r"each of data\['items'\] should be a dictionary with a 'value' text, not str"),
])
def test_suggestions_given_as_plain_texts_are_registered_with_a_warning(client, registrations, data, said):
    with pytest.warns(UserWarning, match=r"^autocomplete\(\): " + said + "; no suggestion shows$") as warned:
        autocomplete(data)
    assert warned[0].filename == __file__
    assert registrations[0][1]["data"] is data


@pytest.mark.parametrize("data", [{}, {"items": []}, {"items": [{"value": "a"}]}])
def test_suggestion_records_give_no_warning(client, registrations, data):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        autocomplete(data)


@pytest.mark.parametrize("args, kwargs", [((), {}), (({}, None, 3), {}), (({},), {"other": 1})])
def test_wrong_arguments(client, registrations, args, kwargs):
    with pytest.raises(TypeError):
        autocomplete(*args, **kwargs)
    assert registrations == []


def test_component_text():
    text = mod.vue_template_basic
    assert '<div class="demo-autocomplete">' in text
    tag = re.search(r"<el-autocomplete(.*?)/>", text, re.S).group(1)
    attrs = re.findall(r'(\S+?)(?:="([^"]*)")?(?=\s|$)', tag.strip())
    assert attrs == [("v-model", "state1"), (":fetch-suggestions", "querySearch"), ("clearable", ""),
                     ("class", "w-50"), ("placeholder", "Please enter search content"),
                     ("@select", "handleSelect")]
    assert "\\@" not in text and "module.exports = {" in text
    assert 'name: "AutoCompleteComponent"' in text
    assert "this.relaybus.forwardData(this, 'onSelect', item)" in text
    assert "item.value.toLowerCase().indexOf(queryString.toLowerCase()) === 0" in text


NODE_RUNNER = r"""
const source = process.argv[1];
const module = { exports: {} };
new Function('module', source)(module);
const opts = module.exports;
const run = (data, queries) => {
  const vm = { ...opts.data(), fetchData: () => data, sent: [] };
  vm.relaybus = { forwardData: (self, key, value) => vm.sent.push([key, value]) };
  for (const [k, f] of Object.entries(opts.methods)) vm[k] = f.bind(vm);
  opts.mounted.call(vm);
  const out = {};
  for (const q of queries) vm.querySearch(q, (r) => { out[q] = r.map((i) => i.value); });
  console.log = () => {};
  vm.handleSelect(data && data.items ? data.items[0] : null);
  return { out, sent: vm.sent };
};
const cases = JSON.parse(process.argv[2]);
process.stdout.write(JSON.stringify(cases.map(([d, q]) => run(d, q))));
"""


@pytest.mark.skipif(shutil.which("node") is None, reason="node is not installed")
def test_suggestion_rule_in_the_component_script():
    script = re.search(r"<script>(.*)</script>", mod.vue_template_basic, re.S).group(1)
    items = [{"value": "Apple", "id": 1}, {"value": "apricot"}, {"value": "grape"}]
    cases = [({"items": items}, ["ap", "AP", "pe", ""]), ({}, ["a", ""]), ({"items": []}, ["a", ""])]
    proc = subprocess.run(["node", "-e", NODE_RUNNER, script, json.dumps(cases)],
                          capture_output=True, text=True, timeout=30, check=True)
    full, no_items, empty = json.loads(proc.stdout)
    assert full["out"] == {"ap": ["Apple", "apricot"], "AP": ["Apple", "apricot"], "pe": [],
                           "": ["Apple", "apricot", "grape"]}
    assert full["sent"] == [["onSelect", {"value": "Apple", "id": 1}]]
    assert no_items["out"] == {"a": [], "": []} and empty["out"] == {"a": [], "": []}
