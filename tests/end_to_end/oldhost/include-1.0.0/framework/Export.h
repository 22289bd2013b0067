#pragma once

// Symbol visibility for the connector libraries.
//
// Every library here is built with hidden visibility by default, so only what
// is marked CONNECTOR_EXPORT is part of a shared object's interface. Class
// templates and header-only classes carry the mark too: it makes their vtables
// and type_info objects visible, so a dynamic_cast or typeid comparison across
// shared objects sees one type, not one per library.
#if defined(__GNUC__) || defined(__clang__)
#define CONNECTOR_EXPORT __attribute__((visibility("default")))
#else
#define CONNECTOR_EXPORT
#endif
