// What a module reads from other modules at each use, declared as a list of
// names:
//
//     KIT_USES(Uses, kit::Attr, vl, notify, config);
//
// is `struct Uses { kit::Attr vl{"vl"}; kit::Attr notify{"notify"}; ... };`,
// one field per name, called as the name it reads. A kit::Attr field reads
// that attribute of the object it is given (`uses().notify.of(vl)`), a
// kit::Global field this module's global (`uses().config()`); either looks
// the name up at each use, so what the host or a test rebinds is what the
// next use gets. A module keeps its table for the process (kit::leaked).
#pragma once

#include "pyutil.hpp"

#define KIT_USES(Table, Kind, ...) \
    struct Table {                 \
        KIT_DETAIL_FOR_EACH(KIT_DETAIL_USE, Kind, __VA_ARGS__)                     \
    }

#define KIT_DETAIL_USE(Kind, name) Kind name{#name};

// KIT_DETAIL_FOR_EACH(m, k, a, b, c) is m(k, a) m(k, b) m(k, c): each step
// names the next one only after a rescan, and the expansions below rescan
// 256 times, more names than a module reads.
#define KIT_DETAIL_FOR_EACH(macro, kind, ...) \
    __VA_OPT__(KIT_DETAIL_EXPAND(KIT_DETAIL_FOR_EACH_STEP(macro, kind, __VA_ARGS__)))
#define KIT_DETAIL_FOR_EACH_STEP(macro, kind, first, ...) \
    macro(kind, first) __VA_OPT__(KIT_DETAIL_FOR_EACH_AGAIN KIT_DETAIL_PARENS(macro, kind, __VA_ARGS__))
#define KIT_DETAIL_FOR_EACH_AGAIN() KIT_DETAIL_FOR_EACH_STEP
#define KIT_DETAIL_PARENS ()
#define KIT_DETAIL_EXPAND(...) KIT_DETAIL_EXPAND4(KIT_DETAIL_EXPAND4(KIT_DETAIL_EXPAND4(KIT_DETAIL_EXPAND4(__VA_ARGS__))))
#define KIT_DETAIL_EXPAND4(...) KIT_DETAIL_EXPAND3(KIT_DETAIL_EXPAND3(KIT_DETAIL_EXPAND3(KIT_DETAIL_EXPAND3(__VA_ARGS__))))
#define KIT_DETAIL_EXPAND3(...) KIT_DETAIL_EXPAND2(KIT_DETAIL_EXPAND2(KIT_DETAIL_EXPAND2(KIT_DETAIL_EXPAND2(__VA_ARGS__))))
#define KIT_DETAIL_EXPAND2(...) KIT_DETAIL_EXPAND1(KIT_DETAIL_EXPAND1(KIT_DETAIL_EXPAND1(KIT_DETAIL_EXPAND1(__VA_ARGS__))))
#define KIT_DETAIL_EXPAND1(...) __VA_ARGS__
