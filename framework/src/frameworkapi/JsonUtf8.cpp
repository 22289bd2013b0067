#include "JsonUtf8.h"

#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>

#include <cstddef>
#include <cstdio>
#include <stdexcept>
#include <string>

namespace connector {
namespace json {
namespace detail {

namespace {

using Poco::Dynamic::Var;
using Poco::JSON::Array;
using Poco::JSON::Object;

constexpr char kNotUtf8[] = "Cannot write JSON text: it can hold only valid UTF-8, but ";

// Offset of the first byte of the first ill-formed sequence in `text`, or
// std::string::npos when `text` is valid UTF-8.
std::size_t findInvalidUtf8(const std::string& text) {
  const auto byte = [&text](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const auto trailing = [&](std::size_t i, unsigned char low, unsigned char high) {
    return i < text.size() && byte(i) >= low && byte(i) <= high;
  };
  std::size_t i = 0;
  while (i < text.size()) {
    const unsigned char lead = byte(i);
    std::size_t length = 0;
    unsigned char low = 0x80;  // range of the second byte; the others are 80..BF
    unsigned char high = 0xBF;
    if (lead < 0x80) {
      length = 1;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) low = 0xA0;   // overlong below U+0800
      if (lead == 0xED) high = 0x9F;  // surrogates U+D800..U+DFFF
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) low = 0x90;   // overlong below U+10000
      if (lead == 0xF4) high = 0x8F;  // above U+10FFFF
    } else {
      return i;  // 80..C1 and F5..FF never start a character
    }
    if (length > 1 && !trailing(i + 1, low, high)) return i;
    for (std::size_t k = 2; k < length; ++k) {
      if (!trailing(i + k, 0x80, 0xBF)) return i;
    }
    i += length;
  }
  return std::string::npos;
}

void throwNotUtf8(const std::string& text, std::size_t offset, const std::string& where) {
  char detail[64];
  // NOLINTNEXTLINE(cert-err33-c): the longest text (45 bytes) fits; nothing to check.
  std::snprintf(detail, sizeof detail, "byte 0x%02X at offset %zu of ",
                static_cast<unsigned>(static_cast<unsigned char>(text[offset])), offset);
  throw std::invalid_argument(kNotUtf8 + std::string(detail) + where + " is not.");
}

void requireUtf8InString(const std::string& text, const std::string& path) {
  const std::size_t bad = findInvalidUtf8(text);
  if (bad != std::string::npos) throwNotUtf8(text, bad, "the string at " + path);
}

// NOLINTBEGIN(misc-no-recursion): one level per level of the document, whose
// depth requireUtf8()'s caller bounds.
void requireUtf8At(const Var& value, std::string& path);

void requireUtf8InObject(const Object& object, std::string& path) {
  for (const auto& member : object) {
    const std::size_t bad = findInvalidUtf8(member.first);
    if (bad != std::string::npos) {
      const std::string where = path.empty() ? "/" : path;
      throwNotUtf8(member.first, bad, "a member name in the object at " + where);
    }
    const std::size_t parentLength = path.size();
    path += '/';
    path += member.first;
    requireUtf8At(member.second, path);
    path.resize(parentLength);
  }
}

void requireUtf8InArray(const Array& array, std::string& path) {
  for (unsigned int i = 0; i < array.size(); ++i) {
    const std::size_t parentLength = path.size();
    path += '/' + std::to_string(i);
    requireUtf8At(array.get(i), path);
    path.resize(parentLength);
  }
}

// requireUtf8() for `value`, found at `path` (one "/key" or "/index" per
// level, "" for the document itself).
void requireUtf8At(const Var& value, std::string& path) {
  if (value.type() == typeid(Object::Ptr)) {
    const Object::Ptr& object = value.extract<Object::Ptr>();
    if (!object.isNull()) requireUtf8InObject(*object, path);
  } else if (value.type() == typeid(Object)) {
    requireUtf8InObject(value.extract<Object>(), path);
  } else if (value.type() == typeid(Array::Ptr)) {
    const Array::Ptr& array = value.extract<Array::Ptr>();
    if (!array.isNull()) requireUtf8InArray(*array, path);
  } else if (value.type() == typeid(Array)) {
    requireUtf8InArray(value.extract<Array>(), path);
  } else if (value.type() == typeid(std::string)) {
    requireUtf8InString(value.extract<std::string>(), path);
  } else if (value.isString()) {
    requireUtf8InString(value.convert<std::string>(), path);
  }
}
// NOLINTEND(misc-no-recursion)

}  // namespace

void requireUtf8(const Var& document) {
  std::string path;
  requireUtf8At(document, path);
}

}  // namespace detail
}  // namespace json
}  // namespace connector
