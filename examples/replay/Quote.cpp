/*
 * Forwards report text to the framework's own quoting, escaping and shortening functions.
 */
#include "Quote.h"

#include "BoundedText.h"
#include "JsonUtf8.h"

namespace replay {

std::string quoted(const std::string& text) { return connector::json::detail::quoted(text); }

std::string escaped(const std::string& text) {
  // The range 0 to npos spans the whole text, whatever its length.
  return connector::json::detail::escaped(text, 0, std::string::npos);
}

std::string bounded(const std::string& report) { return connector::errors::bounded(report); }

}  // namespace replay
