// velmora.pyramid: a console demo printing seven character figures.
//
// Every piece of output is one call of the interpreter's print, looked up
// as a Python function would (module globals, then builtins) at each call,
// so redirected or replaced output sees exactly the calls a Python version
// makes. Row ranges and leading spaces come from Python arithmetic on `rows`,
// so a `rows` of the wrong type fails as the same expression would.
#include <nanobind/nanobind.h>

#include "errors.hpp"
#include "function.hpp"
#include "pyutil.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace {

constexpr const char *module_doc =
    "\nPrint various forms of pyramids\n打印多种形式的金字塔\n"
    "Supports: basic pyramid, reverse pyramid, number pyramid, letter pyramid, hollow pyramid, "
    "etc.\n支持：基本金字塔、倒金字塔、数字金字塔、字母金字塔、空心金字塔等\n";

const char *const rule = "==================================================";

// One figure being printed: the print function and the `rows` it was given.
class Figure {
public:
    Figure(nb::handle module, nb::handle rows) : print_(lookup_print(module)), rows_(rows) {}

    void line(nb::handle text) { print_(text); }
    void piece(nb::handle item) { print_(item, "end"_a = ""); }
    void end_line() { print_(); }

    void headings(const char *english, const char *chinese) {
        line(nb::str(english));
        line(nb::str(chinese));
    }

    // The leading spaces of a row: " " * (rows - i - offset), without a line end.
    void indent(nb::handle i, long offset) {
        nb::object count = nb::steal(kit::check(PyNumber_Subtract(rows_.ptr(), i.ptr())));
        if (offset) {
            nb::object by = nb::int_(offset);
            count = nb::steal(kit::check(PyNumber_Subtract(count.ptr(), by.ptr())));
        }
        nb::object space = nb::str(" ");
        piece(nb::steal(kit::check(PyNumber_Multiply(space.ptr(), count.ptr()))));
    }

    nb::object rows_plus(long delta) const {
        nb::object by = nb::int_(delta);
        return kit::concat(rows_, by);
    }
    nb::handle rows() const { return rows_; }

private:
    static nb::object lookup_print(nb::handle module) {
        PyObject *found = nullptr;
        nb::object name = nb::str("print");
        nb::handle globals = PyModule_GetDict(module.ptr());
        if (kit::check(PyDict_GetItemRef(globals.ptr(), name.ptr(), &found)) == 0 &&
            kit::check(PyDict_GetItemRef(PyEval_GetBuiltins(), name.ptr(), &found)) == 0)
            kit::raise(PyExc_NameError, "name 'print' is not defined");
        return nb::steal(found);
    }

    nb::object print_;
    nb::handle rows_;
};

nb::object range(nb::handle start, nb::handle stop, long step = 1) {
    nb::handle type = reinterpret_cast<PyObject *>(&PyRange_Type);
    return type(start, stop, step);
}
nb::object range(long start, nb::handle stop, long step = 1) { return range(nb::int_(start), stop, step); }
nb::object range(nb::handle stop) {
    nb::handle type = reinterpret_cast<PyObject *>(&PyRange_Type);
    return type(stop);
}

long as_long(nb::handle i) {
    long value = PyLong_AsLong(i.ptr());
    if (value == -1 && PyErr_Occurred()) throw nb::python_error();
    return value;
}

nb::object stars(long count) {
    std::string text(count > 0 ? static_cast<std::size_t>(count) : 0, '*');
    return nb::str(text.data(), text.size());
}

nb::object number(long value) { return nb::int_(value); }

nb::object letter(long offset) {
    return nb::steal(kit::check(PyUnicode_FromOrdinal(static_cast<int>(65 + offset))));
}

// Calls `row` with each index of `indices`, as a C++ integer and as the
// Python int the range gave.
template <typename Row>
void each_row(nb::handle indices, Row &&row) {
    for (nb::handle i : indices) row(i, as_long(i));
}

void basic_pyramid(Figure &f) {
    f.headings("\n1. Basic Pyramid:", "1. 基本金字塔：");
    each_row(range(1, f.rows_plus(1)), [&](nb::handle i, long n) {
        f.indent(i, 0);
        f.line(stars(2 * n - 1));
    });
}

void reverse_pyramid(Figure &f) {
    f.headings("\n2. Reverse Pyramid:", "2. 倒金字塔：");
    each_row(range(f.rows(), nb::int_(0), -1), [&](nb::handle i, long n) {
        f.indent(i, 0);
        f.line(stars(2 * n - 1));
    });
}

void number_pyramid(Figure &f) {
    f.headings("\n3. Number Pyramid:", "3. 数字金字塔：");
    each_row(range(1, f.rows_plus(1)), [&](nb::handle i, long n) {
        f.indent(i, 0);
        for (long j = 1; j <= n; ++j) f.piece(number(j));
        for (long j = n - 1; j >= 1; --j) f.piece(number(j));
        f.end_line();
    });
}

void letter_pyramid(Figure &f) {
    f.headings("\n4. Letter Pyramid:", "4. 字母金字塔：");
    each_row(range(f.rows()), [&](nb::handle i, long n) {
        f.indent(i, 1);
        for (long j = 0; j <= n; ++j) f.piece(letter(j));
        for (long j = n - 1; j >= 0; --j) f.piece(letter(j));
        f.end_line();
    });
}

void hollow_pyramid(Figure &f) {
    f.headings("\n5. Hollow Pyramid:", "5. 空心金字塔：");
    nb::object star = nb::str("*"), space = nb::str(" ");
    each_row(range(f.rows()), [&](nb::handle i, long n) {
        f.indent(i, 1);
        nb::object last_index = f.rows_plus(-1);
        bool last = kit::equals(i, last_index);
        for (long j = 0; j <= 2 * n; ++j) f.piece(j == 0 || j == 2 * n || last ? star : space);
        f.end_line();
    });
}

void diamond(Figure &f) {
    f.headings("\n6. Diamond (Double Pyramid):", "6. 菱形（双金字塔）：");
    auto row = [&](nb::handle i, long n) {
        f.indent(i, 1);
        f.line(stars(2 * n + 1));
    };
    each_row(range(f.rows()), row);
    each_row(range(f.rows_plus(-2), nb::int_(-1), -1), row);
}

void even_pyramid(Figure &f) {
    f.headings("\n7. Even Rows Pyramid:", "7. 偶数行金字塔：");
    each_row(range(1, f.rows_plus(1)), [&](nb::handle i, long n) {
        f.indent(i, 0);
        f.line(stars(2 * n));
    });
}

using Draw = void (*)(Figure &);

void define_figure(nb::module_ &m, const char *name, const char *doc, Draw draw) {
    kit::def(m, name, {kit::arg("rows")},
             [draw](kit::Call &c) -> nb::object {
                 Figure figure(c.capture(0), c[0]);
                 draw(figure);
                 return nb::none();
             },
             doc, {nb::borrow(m)});
}

nb::object run_main(kit::Call &c) {
    nb::handle module = c.capture(0);
    Figure out(module, nb::none());
    out.line(nb::str("Print various forms of pyramids"));
    out.line(nb::str("多种形式的金字塔打印"));
    out.line(nb::str(rule));
    nb::object rows = nb::int_(5);
    for (const char *name : {"print_basic_pyramid", "print_reverse_pyramid", "print_number_pyramid",
                             "print_letter_pyramid", "print_hollow_pyramid", "print_diamond",
                             "print_even_pyramid"})
        module.attr(name)(rows);
    out.line(nb::str("\n") + nb::str(rule));
    out.line(nb::str("所有金字塔打印完成！"));
    return nb::none();
}

}  // namespace

NB_MODULE(pyramid, m) {
    m.doc() = module_doc;
    define_figure(m, "print_basic_pyramid", "Print basic pyramid\n    打印基本金字塔", basic_pyramid);
    define_figure(m, "print_reverse_pyramid", "Print reverse pyramid\n    打印倒金字塔", reverse_pyramid);
    define_figure(m, "print_number_pyramid", "Print number pyramid\n    打印数字金字塔", number_pyramid);
    define_figure(m, "print_letter_pyramid", "Print letter pyramid\n    打印字母金字塔", letter_pyramid);
    define_figure(m, "print_hollow_pyramid", "Print hollow pyramid\n    打印空心金字塔", hollow_pyramid);
    define_figure(m, "print_diamond", "Print diamond (double pyramid)\n    打印菱形（双金字塔）", diamond);
    define_figure(m, "print_even_pyramid", "Print even rows pyramid\n    打印偶数行金字塔", even_pyramid);
    kit::def(m, "main", {}, run_main, "Main function\n    主函数", {nb::borrow(m)});
    // Loaded as the main program (under the name __main__), the demo runs itself.
    if (nb::str("__main__").equal(m.attr("__name__"))) m.attr("main")();
}

// The same module under the name __main__: an extension module's init
// function is found by the last part of the name it is loaded as, so this
// lets the library be loaded as the main program.
extern "C" NB_EXPORT PyObject *PyInit___main__(void) { return PyInit_pyramid(); }
