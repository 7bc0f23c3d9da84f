// A modal message box (alert, confirmation or prompt) opened in the browser
// when the component mounts; how the user closed it comes back as the event
// "onclose" to the application's callback.
#include <nanobind/nanobind.h>

#include "function.hpp"
#include "inputwidget.hpp"
#include "pyutil.hpp"

namespace nb = nanobind;
namespace in = kit::input;
using kit::arg;

namespace {

// The template is empty because the box is opened from script: mounted() reads the type once and
// picks confirm, prompt or, for any other text, alert, so the default empty msg_type shows an
// alert. What reaches 'onclose' depends on the branch: true after OK in an alert or confirmation,
// the entered value after OK in a prompt, false when a confirmation or prompt is cancelled. A
// prompt callback must therefore tell false from entered text.
const char *const kComponent = R"vue(
    <template>
    </template>
    <script>

    module.exports = {
        data() {
            return {
                title: '',
                message: '',
                type: ''
            }
        },
        mounted: function () {
            // 从后端获取选项列表
            const data = this.fetchData();
            if (data.type == 'confirm') {
                this.confirm();
            } else if (data.type == 'prompt') {
                this.prompt();
            } else {
                this.alert();
            }
        },
        methods: {
            alert() {
                const data = this.fetchData();
                ElModalnote.alert(data.message, data.title, {
                    confirmButtonText: 'OK',
                    type: 'warning'
                }).then(() => {
                    this.relaybus.forwardData(this, 'onclose', true);
                });
            },
            confirm() {
                const data = this.fetchData();
                ElModalnote.confirm(data.message, data.title, {
                    confirmButtonText: 'OK',
                    cancelButtonText: 'Cancel',
                    type: 'warning'
                }).then(() => {
                    this.relaybus.forwardData(this, 'onclose', true);
                }).catch(() => {
                    this.relaybus.forwardData(this, 'onclose', false);
                });
            },
            prompt() {
                const data = this.fetchData();
                ElModalnote.prompt(data.message, data.title, {
                    confirmButtonText: 'OK',
                    cancelButtonText: 'Cancel'
                }).then(({ value }) => {
                    this.relaybus.forwardData(this, 'onclose', value);
                }).catch(() => {
                    // 取消时发送false值
                    this.relaybus.forwardData(this, 'onclose', false);
                });
            }
        }
    }
    </script>
    )vue";

// The indexes into c follow the order of the arg list in NB_MODULE, so a parameter added or moved
// there shifts the numbers here.
nb::object modalnote_impl(kit::Call &c) {
    nb::dict data;
    // These three keys are the ones the component's script reads from fetchData(); renaming one
    // means changing both places.
    data["title"] = c[0];
    data["message"] = c[1];
    data["type"] = c[2];
    nb::dict handlers;
    // The key has to equal the event name the script passes to forwardData.
    handlers["onclose"] = c[3];
    nb::dict kw;
    kw["template"] = nb::str(kComponent);
    kw["data"] = data;
    kw["handlers"] = handlers;
    // PyObject_Call needs a real tuple even without positional arguments, hence the empty one. It
    // returns a new reference, which nb::steal takes over.
    return nb::steal(kit::check(PyObject_Call(in::global("loadvue").ptr(), nb::tuple().ptr(), kw.ptr())));
}

}  // namespace

NB_MODULE(modalnote, m) {
    kit::bind_this_module(m);
    // modalnote_impl looks loadvue up by this name at call time.
    kit::import_names("vl_core", {"loadvue"});
    kit::def(m, "modalnote",
             {arg("title", nb::str("title")), arg("message", nb::str("this is a message")), arg("msg_type", nb::str("")),
              arg("onclose", nb::none())},
             modalnote_impl);
}
