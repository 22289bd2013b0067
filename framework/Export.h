#pragma once

// Kind: shared by the templates and the declarations (see framework/README.md).
//
// Symbol visibility for the connector libraries, and what a host compiling
// the headers must share with the libraries. Every public header, of the
// framework and of the library, includes this one first.
//
// The libraries are built as C++17 with libstdc++ in its normal mode, and a
// host allocates their classes, whose members are standard containers, with
// its own copy of these headers: a host compiled otherwise lays out those
// members differently, or cannot compile the headers at all. It is stopped
// here with one error naming the cause, rather than a cascade from deep in
// the headers or memory corruption at run time. _GLIBCXX_ASSERTIONS changes
// no layout and is let through; _GLIBCXX_DEBUG (the checked containers) and
// libc++ change the layout of every container. A host compiled without C++
// exceptions (-fno-exceptions) cannot use the headers at all: they throw and
// catch (a rejected future's get() rethrows its error), and every refusal of
// the libraries is an exception. g++ would stop deep inside Poco's headers,
// and clang would build a host whose first refusal calls std::terminate, so it
// is stopped here too, before any other header.
//
// Every library here is built with hidden visibility by default, so only what
// is marked CONNECTOR_EXPORT is part of a shared object's interface. Class
// templates and header-only classes carry the mark too: it makes their vtables
// and type_info objects visible, so a dynamic_cast or typeid comparison across
// shared objects sees one type, not one per library. Which of the marked
// symbols a library exports, and in which version node, its linker version
// script says (exports.map beside its sources).

// Any standard header defines the library's own macro (_LIBCPP_VERSION for
// libc++), which the check below needs.
#include <cstddef>

#if __cplusplus < 201703L
#error \
    "The connector headers need C++17 or later: compile the host with -std=c++17 (or a later standard)."
#elif defined(_LIBCPP_VERSION)
#error \
    "The connector libraries are built with libstdc++: a host built with libc++ (_LIBCPP_VERSION) lays out their classes' standard members differently; build it with libstdc++."
#elif defined(_GLIBCXX_DEBUG)
#error \
    "The connector libraries are built without _GLIBCXX_DEBUG, which changes the layout of the standard containers their classes hold: build the host without it (_GLIBCXX_ASSERTIONS keeps the checks and the layout)."
#elif !defined(__cpp_exceptions) || !defined(__EXCEPTIONS)
#error \
    "The connector headers need C++ exceptions, which this host is compiled without (-fno-exceptions): futures rethrow their errors and the libraries report every refusal by throwing. Compile the host with exceptions."
#endif

#if defined(__GNUC__) || defined(__clang__)
#define CONNECTOR_EXPORT __attribute__((visibility("default")))
#else
#define CONNECTOR_EXPORT
#endif
