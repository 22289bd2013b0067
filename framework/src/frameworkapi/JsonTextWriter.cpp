#include "BoundedText.h"
#include "JsonText.h"
#include "JsonUtf8.h"

#include <framework/ErrorTexts.h>

#include <Poco/Dynamic/Struct.h>
#include <Poco/JSON/Array.h>
#include <Poco/JSONString.h>

#include <cmath>
#include <cstdio>
#include <deque>
#include <list>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

namespace connector {
namespace json {
namespace detail {

namespace {

using Poco::Dynamic::Var;
using Poco::JSON::Array;
using Poco::JSON::Object;

// False for a floating-point infinity or NaN, true for any other value.
bool isFinite(const Var& value) {
  if (value.type() == typeid(double)) return std::isfinite(value.extract<double>());
  if (value.type() == typeid(float)) return std::isfinite(value.extract<float>());
  return true;
}

// One walk over the tree, writing as it goes. Poco's Stringifier decides how
// each value is written; this follows it branch for branch, so the bytes are
// the same, but reads the tree without copying or changing it.
class Writer {
 public:
  explicit Writer(bool escapeUnicode)
      : options_(Poco::JSON_WRAP_STRINGS | (escapeUnicode ? Poco::JSON_ESCAPE_UNICODE : 0)) {}

  std::string write(const Object& document) {
    writeObject(document, 1);
    return std::move(out_);
  }

 private:
  // A member name or an array index, from the document to the value being
  // written; used only to say where a bad string is.
  struct Step {
    const std::string* name;  // nullptr for an array element
    std::size_t index;
  };

  void checkDepth(std::size_t depth) const {
    if (depth > kDepthLimit) {
      refuse(errors::kJsonTooDeepToWrite + std::to_string(kDepthLimit));
    }
  }

  // writeValue(), writeObject(), writeMember() and writeArray() recurse once per level of
  // nesting, and checkDepth() stops them at kDepthLimit levels.
  // NOLINTBEGIN(misc-no-recursion)
  // `value`, held by a container at level `depth`.
  void writeValue(const Var& value, std::size_t depth) {
    const std::type_info& type = value.type();
    if (type == typeid(Object::Ptr)) {
      const Object::Ptr& pointer = value.extract<Object::Ptr>();
      if (pointer.isNull()) {
        out_ += kNull;
      } else {
        writeObject(*pointer, depth + 1);
      }
    } else if (type == typeid(Array::Ptr)) {
      const Array::Ptr& pointer = value.extract<Array::Ptr>();
      if (pointer.isNull()) {
        out_ += kNull;
      } else {
        writeArray(*pointer, depth + 1);
      }
    } else if (type == typeid(Object)) {
      writeObject(value.extract<Object>(), depth + 1);
    } else if (type == typeid(Array)) {
      writeArray(value.extract<Array>(), depth + 1);
    } else if (value.isEmpty()) {
      out_ += kNull;
    } else {
      writeScalar(value, depth);
    }
  }

  // `value`, held by a container at level `depth`.
  void writeScalar(const Var& value, std::size_t depth) {
    if (value.isNumeric() || value.isBoolean()) {
      if (value.type() == typeid(char)) {
        writeString(value.convert<std::string>());
      } else {
        const std::string text = value.convert<std::string>();
        requireFinite(value, text);
        out_ += text;
      }
    } else if (value.isString() || value.isDateTime() || value.isDate() || value.isTime()) {
      writeString(value.convert<std::string>());
    } else {
      // A Poco::Dynamic array or struct, among others: Poco writes it whole,
      // numbers and all, so whatever it holds is checked before.
      requireFiniteWithin(value, depth);
      const std::string text = value.convert<std::string>();  // written unquoted, as Poco does
      requireUtf8(text, "the value at ");
      out_ += text;
    }
  }

  // Members in the object's own order. An object of one member has one
  // order; for a larger one getNames() gives it, and for an object in key
  // order (and for stretches of one that keeps insertion order) each member
  // is the next one in the map, found without a lookup.
  void writeObject(const Object& object, std::size_t depth) {
    checkDepth(depth);
    out_ += '{';
    if (object.size() == 1) {
      writeMember(object.begin()->first, object.begin()->second, depth);
    } else if (object.size() > 1) {
      Object::NameList names;
      names.reserve(object.size());
      object.getNames(names);
      auto next = object.begin();
      for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) out_ += ',';
        if (next != object.end() && next->first == names[i]) {
          writeMember(names[i], next->second, depth);
          ++next;
        } else {
          writeMember(names[i], object.get(names[i]), depth);
        }
      }
    }
    out_ += '}';
  }

  // "name":value, in an object at level `depth`.
  void writeMember(const std::string& name, const Var& value, std::size_t depth) {
    requireUtf8(name, "a member name in the object at ");
    out_ += Poco::toJSON(name, options_);
    out_ += ':';
    path_.push_back(Step{&name, 0});
    writeValue(value, depth);
    path_.pop_back();
  }

  void writeArray(const Array& array, std::size_t depth) {
    checkDepth(depth);
    out_ += '[';
    std::size_t index = 0;
    for (auto element = array.begin(); element != array.end(); ++element, ++index) {
      if (index > 0) out_ += ',';
      path_.push_back(Step{nullptr, index});
      writeValue(*element, depth);
      path_.pop_back();
    }
    out_ += ']';
  }

  // Walks a value that Poco is to write itself, down every container it can
  // hold (Poco::Dynamic arrays and structs, and the JSON objects and arrays
  // in them), and refuses an infinity or NaN wherever one is.
  // requireFiniteWithin() and the walks below recurse once per level,
  // and checkDepth() stops them at kDepthLimit levels, as Poco's text of
  // them has as many.
  void requireFiniteWithin(const Var& value, std::size_t depth) {
    const std::type_info& type = value.type();
    if (type == typeid(double) || type == typeid(float)) {
      requireFinite(value, value.convert<std::string>());
    } else if (type == typeid(Object::Ptr)) {
      const Object::Ptr& pointer = value.extract<Object::Ptr>();
      if (!pointer.isNull()) requireFiniteInMembers(*pointer, depth + 1);
    } else if (type == typeid(Array::Ptr)) {
      const Array::Ptr& pointer = value.extract<Array::Ptr>();
      if (!pointer.isNull()) requireFiniteInElements(*pointer, depth + 1);
    } else if (type == typeid(Object)) {
      requireFiniteInMembers(value.extract<Object>(), depth + 1);
    } else if (type == typeid(Array)) {
      requireFiniteInElements(value.extract<Array>(), depth + 1);
    } else if (type == typeid(std::vector<Var>)) {
      requireFiniteInElements(value.extract<std::vector<Var>>(), depth + 1);
    } else if (type == typeid(std::list<Var>)) {
      requireFiniteInElements(value.extract<std::list<Var>>(), depth + 1);
    } else if (type == typeid(std::deque<Var>)) {
      requireFiniteInElements(value.extract<std::deque<Var>>(), depth + 1);
    } else if (type == typeid(std::vector<double>)) {
      requireFiniteInElements(value.extract<std::vector<double>>(), depth + 1);
    } else if (type == typeid(std::vector<float>)) {
      requireFiniteInElements(value.extract<std::vector<float>>(), depth + 1);
    } else if (type == typeid(Poco::DynamicStruct)) {
      requireFiniteInMembers(value.extract<Poco::DynamicStruct>(), depth + 1);
    } else if (type == typeid(Poco::OrderedDynamicStruct)) {
      requireFiniteInMembers(value.extract<Poco::OrderedDynamicStruct>(), depth + 1);
    } else if (type == typeid(Poco::Dynamic::Struct<int>)) {
      requireFiniteInMembers(value.extract<Poco::Dynamic::Struct<int>>(), depth + 1);
    }
  }

  // Every element of `elements`, a container at level `depth`.
  template <typename Elements>
  void requireFiniteInElements(const Elements& elements, std::size_t depth) {
    checkDepth(depth);
    std::size_t index = 0;
    for (const auto& element : elements) {
      path_.push_back(Step{nullptr, index++});
      requireFiniteElement(element, depth);
      path_.pop_back();
    }
  }

  // Every member of `members`, a container at level `depth`, whose names are
  // strings or, for a Poco::Dynamic::Struct<int>, numbers.
  template <typename Members>
  void requireFiniteInMembers(const Members& members, std::size_t depth) {
    checkDepth(depth);
    for (const auto& member : members) {
      const std::string name = nameText(member.first);
      path_.push_back(Step{&name, 0});
      requireFiniteWithin(member.second, depth);
      path_.pop_back();
    }
  }

  void requireFiniteElement(const Var& element, std::size_t depth) {
    requireFiniteWithin(element, depth);
  }  // NOLINTEND(misc-no-recursion)
  void requireFiniteElement(double element, std::size_t) {
    if (!std::isfinite(element)) requireFinite(element, Var(element).convert<std::string>());
  }
  void requireFiniteElement(float element, std::size_t) {
    if (!std::isfinite(element)) requireFinite(element, Var(element).convert<std::string>());
  }

  static const std::string& nameText(const std::string& name) { return name; }
  static std::string nameText(int name) { return std::to_string(name); }

  void writeString(const std::string& text) {
    requireUtf8(text, "the string at ");
    out_ += Poco::toJSON(text, options_);
  }

  // Throws when `text` is not valid UTF-8: Poco copies string bytes out
  // unchanged, so the text would be refused by a reader or altered by one.
  // `what` says what `text` is, ahead of the path to where it is.
  void requireUtf8(const std::string& text, const char* what) const {
    const std::size_t bad = findInvalidUtf8(text);
    if (bad == std::string::npos) return;
    char detail[64];
    (void)std::snprintf(detail, sizeof detail, "byte 0x%02X at offset %zu of ",
                        static_cast<unsigned>(static_cast<unsigned char>(text[bad])), bad);
    refuse(errors::kJsonCannotWriteNotUtf8 + std::string(detail) + what + pathText() + " is not.");
  }

  // Throws when `value` is a floating-point infinity or NaN: Poco writes
  // them as inf, -inf and nan (`text`), which are no JSON, so no reader, this
  // one included, would read the document back.
  void requireFinite(const Var& value, const std::string& text) const {
    if (!isFinite(value)) {
      refuse(errors::kJsonCannotWriteNotFinite + pathText() + errors::kJsonHolds + text);
    }
  }

  // "/name/index/..." down to the value being written, "/" for the document,
  // each name quoted short and escaped. Every level is there: refuse() cuts
  // the middle of a long error, so its outermost and innermost levels stay.
  std::string pathText() const {
    if (path_.empty()) return "/";
    std::string text;
    for (const Step& step : path_) {
      text += '/';
      text += step.name != nullptr ? escaped(*step.name) : std::to_string(step.index);
    }
    return text;
  }

  [[noreturn]] static void refuse(const std::string& message) {
    throw std::invalid_argument(errors::bounded(message));
  }

  const int options_;
  std::string out_;
  std::vector<Step> path_;
};

}  // namespace

std::string writeDocument(const Object& object) {
  return Writer(object.getEscapeUnicode()).write(object);
}

}  // namespace detail
}  // namespace json
}  // namespace connector
