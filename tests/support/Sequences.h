#pragma once

#include <hitchhiker/HitchhikerService.h>
#include <support/CountingMessage.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace connector {
namespace testing {

/// Names to the sequence numbers of their CountingMessages, in map order:
/// what a drain handed out, in the form the tests' expectations are written
/// in. Every message of `map` must be a CountingMessage.
using Sequences = std::map<std::string, std::vector<std::uint64_t>>;

inline Sequences sequencesOf(const hitchhiker::v1::MessageMap& map) {
  Sequences sequences;
  for (const auto& entry : map) {
    std::vector<std::uint64_t>& out = sequences[entry.first];
    for (const auto& message : entry.second) {
      out.push_back(dynamic_cast<const CountingMessage&>(*message).sequence);
    }
  }
  return sequences;
}

}  // namespace testing
}  // namespace connector
