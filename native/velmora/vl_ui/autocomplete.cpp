// Text input with suggestions. The browser component filters the list it
// was given when mounted; the server only hears the final pick, which goes
// straight to the application's function as the handler.
#include <nanobind/nanobind.h>

#include "errors.hpp"
#include "function.hpp"
#include "inputwidget.hpp"
#include "pyutil.hpp"

namespace nb = nanobind;
namespace in = kit::input;
using kit::arg;

namespace {

// The suggestion list is read once, in mounted(). An empty query offers the whole list; otherwise
// an item stays only if its `value` starts with the query, ignoring case: `ap` keeps `Apple` but
// drops `Grape`, where it is found at index 2 and not 0.
const char *const kComponent = R"vue(<template>
  <div class="demo-autocomplete">
    <el-autocomplete
      v-model="state1"
      :fetch-suggestions="querySearch"
      clearable
      class="w-50"
      placeholder="Please enter search content"
      @select="handleSelect"
    />
  </div>
</template>

<script>
module.exports = {
  name: "AutoCompleteComponent",
  data() {
    return {
      state1: "",
      items: []
    };
  },
  mounted() {
    const data = this.fetchData();
    if (data && data.items !== undefined) {
      this.items = data.items;
    }
  },
  methods: {
    querySearch(queryString, cb) {
      const results = queryString ? this.items.filter(this.createFilter(queryString)) : this.items;
      cb(results);
    },
    createFilter(queryString) {
      return (item) => {
        return item.value.toLowerCase().indexOf(queryString.toLowerCase()) === 0;
      };
    },
    handleSelect(item) {
      console.log("Selected item:", item);
      this.relaybus.forwardData(this, 'onSelect', item);
    }
  }
};
</script>
)vue";

const char *const kDoc =
    "创建自动补全输入框\n"
    "\n"
    "参数:\n"
    "    data: 组件数据，items 为建议项列表，每项的 value 为显示并匹配的文字\n"
    "    onselect: 选中建议项时调用的函数（直接作为事件处理函数）\n"
    "\n"
    "返回:\n"
    "    Vue组件的props对象";

// Suggestions given as a plain list, or as plain texts, never show: the
// console is told why, at the caller's line.
void warn_unless_suggestions(nb::handle data) {
    // A wrong shape only produces a warning, and the caller still goes on to build the component
    // with the same data. Anything but a dict stops here, since the lookup below needs one.
    if (!PyDict_Check(data.ptr())) {
        kit::check(PyErr_WarnFormat(PyExc_UserWarning, 1,
                                    "autocomplete(): data should be a dictionary whose 'items' is a list of "
                                    "{'value': text} records, not %s; no suggestion shows",
                                    Py_TYPE(data.ptr())->tp_name));
        return;
    }
    PyObject *items = nullptr;
    // PyDict_GetItemStringRef hands back a new reference, or null when the key is absent. `held`
    // takes it over before the early return, so it is released on each path; a dict without
    // `items` passes silently.
    kit::check(PyDict_GetItemStringRef(data.ptr(), "items", &items));
    nb::object held = nb::steal(items);
    if (!items) return;
    if (PyObject *first = kit::first_item_unless_dict(held))
        kit::check(PyErr_WarnFormat(PyExc_UserWarning, 1,
                                    "autocomplete(): each of data['items'] should be a dictionary with a 'value' "
                                    "text, not %s; no suggestion shows", Py_TYPE(first)->tp_name));
}

// Builds the keyword arguments for loadvue. The data is handed on as given, even after a warning,
// and a falsy `onselect` leaves `handlers` an empty dict instead of dropping the argument.
nb::object autocomplete_impl(kit::Call &c) {
    nb::handle data = c[0], onselect = c[1];
    warn_unless_suggestions(data);
    nb::dict handlers;
    // This key has to match the event name that handleSelect passes to forwardData, `onSelect`
    // with a capital S; the handler is meant for the whole picked item, not just its text.
    if (kit::truthy(onselect)) handlers["onSelect"] = onselect;
    nb::dict kw;
    // Looked up by name at each call, so the name must have been set by the module's
    // initialisation.
    kw["template"] = in::global("vue_template_basic");
    kw["data"] = data;
    kw["handlers"] = handlers;
    nb::object loadvue = in::global("loadvue");
    // Everything goes by keyword; the empty tuple is there because PyObject_Call requires a
    // positional tuple.
    return kit::steal_checked(PyObject_Call(loadvue.ptr(), nb::tuple().ptr(), kw.ptr()));
}

}  // namespace

NB_MODULE(autocomplete, m) {
    kit::bind_this_module(m);
    kit::import_names("vl_core", {"loadvue"});
    m.attr("vue_template_basic") = nb::str(kComponent);
    kit::def(m, "autocomplete", {arg("data"), arg("onselect", nb::none())}, autocomplete_impl, kDoc);
}
