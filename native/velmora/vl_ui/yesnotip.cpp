// Pop-up confirmation: a trigger area (a button and a slot for the
// application's own widgets) that opens a bubble with confirm and cancel.
// The application's two functions are the handlers themselves, so the
// dispatcher calls them by their own parameter count.
#include <nanobind/nanobind.h>

#include "errors.hpp"
#include "function.hpp"
#include "inputwidget.hpp"
#include "pyutil.hpp"

namespace nb = nanobind;
namespace in = kit::input;
using kit::arg;

namespace {

// The confirm event is sent as 'onconfirm' but the cancel event as plain 'cancel', and the handler
// keys must follow that uneven spelling. The button is merely hidden when its text is empty; the
// slot div beside it stays, so widgets placed there can still open the bubble.
const char *const kTemplate = R"tpl(<div style="display: contents">
    <el-yesnotip
        :title="data.title"
        :confirm-button-text="data.confirm_button_text"
        :cancel-button-text="data.cancel_button_text"
        :confirm-button-type="data.confirm_button_type"
        :cancel-button-type="data.cancel_button_type"
        :placement="data.placement"
        \@confirm="onserver('onconfirm')"
        \@cancel="onserver('cancel')">
        <template #reference>
            <div>
                <el-button v-show="data.button_text">{{ data.button_text }}</el-button>
                <div :id="data.ref_slot_id"></div>
            </div>
        </template>
        <div data-content="true"></div>
    </el-yesnotip>
</div>)tpl";

const char *const kDoc =
    "创建气泡确认框\n"
    "\n"
    "参数:\n"
    "    title: 气泡标题\n"
    "    confirm_button_text, cancel_button_text: 确认、取消按钮文字\n"
    "    confirm_button_type, cancel_button_type: 确认、取消按钮类型\n"
    "    placement: 气泡出现的位置\n"
    "    button_text: 触发按钮文字（默认同 placement，为空时隐藏按钮）\n"
    "    onconfirm, oncancel: 确认、取消时调用的函数\n"
    "\n"
    "返回的组件带有 ref_slot，可在 with 块中向触发区域添加组件";

// Takes no parameters, which suits a dispatcher that passes arguments according to the handler's
// parameter count.
nb::object do_nothing() {
    return in::closure("yesnotip", "<lambda>", {}, {}, [](kit::Call &) -> nb::object { return nb::none(); });
}

// The first 8 characters of a random UUID, then "-ref_slot".
nb::object ref_slot_id() {
    // `uuid` is looked up among the module's globals on each call, so the import at module load
    // must have put it there.
    nb::object text = kit::text_of(in::global("uuid").attr("uuid4")());
    // The first 8 characters are the hexadecimal digits before the first hyphen:
    // "1b9d6bcd-bbfd-4b2d-..." gives "1b9d6bcd-ref_slot".
    nb::object head = kit::steal_checked(PySequence_GetSlice(text.ptr(), 0, 8));
    return kit::steal_checked(PyUnicode_FromFormat("%U-ref_slot", head.ptr()));
}

nb::object yesnotip_impl(kit::Call &c) {
    nb::dict kw = c.varkwargs(0);
    // A `data` keyword supplies the starting dictionary, but the keys set below are written
    // regardless. Passing data={"title": "x"} without a `title` keyword still ends with the title
    // "yesnotip"; only keys not set here survive.
    nb::object data = kit::option(kw, "data", nb::dict());
    kit::set_item(data, "title", kit::option(kw, "title", nb::str("yesnotip")));
    kit::set_item(data, "confirm_button_text", kit::option(kw, "confirm_button_text", nb::str("确认")));
    kit::set_item(data, "cancel_button_text", kit::option(kw, "cancel_button_text", nb::str("取消")));
    kit::set_item(data, "confirm_button_type", kit::option(kw, "confirm_button_type", nb::str("primary")));
    kit::set_item(data, "cancel_button_type", kit::option(kw, "cancel_button_type", nb::str("default")));
    kit::set_item(data, "placement", kit::option(kw, "placement", nb::str("top-start")));
    // Read back from `data` so that the button text can default to the placement in use: with
    // neither given the button reads "top-start", and placement="bottom" gives "bottom".
    nb::object placement = kit::steal_checked(PyObject_GetItem(data.ptr(), nb::str("placement").ptr()));
    kit::set_item(data, "button_text", kit::option(kw, "button_text", placement));
    // One id for two uses: the template puts it on the trigger's div and the slot context below
    // targets it. Generating it twice would leave the slot pointing at no element.
    nb::object slot_id = ref_slot_id();
    kit::set_item(data, "ref_slot_id", slot_id);

    nb::dict handlers;
    handlers["onconfirm"] = kit::option(kw, "onconfirm", do_nothing());
    // The caller's keyword is `oncancel`, while the key is "cancel" because that is the name the
    // template sends.
    handlers["cancel"] = kit::option(kw, "oncancel", do_nothing());
    nb::object w = in::make_widget(in::template_object(kTemplate), {{"data", data}, {"handlers", handlers}});
    // Needs the id of the finished widget, so it cannot move ahead of `make_widget`.
    nb::object slot = in::global("inner_context")(w.attr("id"), 0, slot_id);
    // A failure to set the attribute raises here, so a returned widget always has its `ref_slot`.
    kit::check(PyObject_SetAttrString(w.ptr(), "ref_slot", slot.ptr()));
    return w;
}

}  // namespace

NB_MODULE(yesnotip, m) {
    kit::bind_this_module(m);
    kit::import_module("uuid");
    // `inner_context` is fetched by name when the factory runs, so dropping it from this list
    // would break calls rather than the import.
    kit::import_names("vl_core", {"vuetify", "inner_context"});
    kit::def(m, "yesnotip", {kit::var_kwargs("kwargs")}, yesnotip_impl, kDoc);
}
