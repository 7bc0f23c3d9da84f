// Plug-in components: an HTML file of the app shown in a frame
// (`component`), whose handle posts messages to it.
#pragma once

#include "module.hpp"

namespace velstage::plugin {

// handle.postMessage(msg_type, **msg_data); captures the record.
inline nb::object post_message(kit::Call &k) {
    // The record is captured by reference and read at each call, so a message carries the type and
    // id the record holds at that moment.
    nb::handle record = k.capture(0);
    nb::dict payload;
    payload["componentType"] = item(record, names().type);
    payload["componentId"] = item(record, names().id);
    payload["msg"] = k[1];
    // Merged last, so a keyword that repeats a key set above wins: msg="x" replaces the message
    // type.
    kit::check(PyDict_Update(payload.ptr(), k[2].ptr()));
    send("postMessage", payload);
    return nb::none();
}

// A class of its own per component, over the server core's props.
inline nb::object handle_of(nb::handle record) {
    nb::object base = uses().props();
    nb::object cls = make_class("myprops", "component.<locals>.myprops", nb::make_tuple(base));
    kit::method(cls, "__init__", {kit::arg("self"), kit::arg("res")}, [](kit::Call &k) -> nb::object {
        // The captured base is the one the class was made from, so a later rebinding of props does
        // not split the class from its initializer.
        nb::borrow(k.capture(0)).attr("__init__")(k[0], k[1]);
        return nb::none();
    }, nullptr, {base});
    kit::method(cls, "postMessage", {kit::arg("self"), kit::arg("msg_type"), kit::var_kwargs("msg_data")},
                post_message, nullptr, {nb::borrow(record)});
    return cls(record);
}

inline nb::object component(kit::Call &c) {
    const Names &n = names();
    nb::object convert = nb::module_::import_("vl_core.utils").attr("convertPath2Url");
    nb::object url = convert(c[0]);
    console(nb::str("检查iframe html_fullpath路径:"), url);
    // A missing handlers argument gets a new dict on each call, so components never share one.
    nb::object handlers = c[4].is_none() ? nb::object(nb::dict()) : nb::borrow(c[4]);
    nb::dict content;
    content["src"] = url;
    content["width"] = c[1];
    content["height"] = c[2];
    content["style"] = c[3];
    nb::object record = uses().getcm()().attr("add_component")("plugin", "content"_a = content, "handlers"_a = handlers);
    // Without data the record is left as add_component returned it, with no None written under
    // initial_data.
    if (!c[5].is_none()) set_item(record, n.initial_data, c[5]);
    // The id comes from the record, so the final src can be built only after add_component. A url
    // of "/a.html" with id 7 becomes "/a.html?componentId=7", replacing the plain url set in
    // content.
    nb::object src = concat(concat(text_of(url), nb::str("?componentId=")), text_of(item(record, n.id)));
    set_item(item(record, n.content), n.src, src);
    return handle_of(record);
}

inline void define_plugin(nb::module_ &m) {
    // The order of these parameters fixes the indexes component reads, from c[0] for path to c[5]
    // for data; a new one belongs at the end.
    kit::def(m, "component",
             {kit::arg("path"), kit::arg("width", nb::none()), kit::arg("height", nb::none()),
              kit::arg("style", nb::none()), kit::arg("handlers", nb::none()), kit::arg("data", nb::none())},
             component);
}

}  // namespace velstage::plugin
