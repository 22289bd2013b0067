#pragma once

// Shared pieces of the delivery and provider tests: mocks of the service and
// of the queueing provider interface, a record whose own lifetime is counted,
// and helpers that take a future's outcome or a thrown exception's type.

#include <hitchhiker/HitchhikerService.h>
#include <hitchhiker/HitchhikerServiceProvider.h>
#include <hitchhiker/QueueHitchhiker.h>

#include <framework/Context.h>
#include <framework/Future.h>
#include <framework/Message.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <exception>
#include <memory>
#include <string>
#include <typeinfo>
#include <utility>

namespace connector {
namespace testing {

using Answer = Future<std::unique_ptr<Message>>;

/// The dynamic type and text of the exception a future was rejected with,
/// or that a call threw.
struct Failure {
  const std::type_info* type = nullptr;
  std::string text;
};

/// Takes the outcome of `answer`, which the test expects to be a rejection.
inline Failure takeRejection(Answer& answer) {
  try {
    answer.get();
  } catch (const std::exception& error) {
    return {&typeid(error), error.what()};
  }
  ADD_FAILURE() << "the future resolved instead of being rejected";
  return {};
}

/// Runs `call`, which the test expects to throw.
template <class Call>
Failure failureOf(Call&& call) {
  try {
    call();
  } catch (const std::exception& error) {
    return {&typeid(error), error.what()};
  }
  ADD_FAILURE() << "the call returned instead of throwing";
  return {};
}

/// A QueueHitchhiker that counts its own live instances, so a test can see
/// when the record itself (not only its inner message) is destroyed.
class CountedRecord : public hitchhiker::v1::QueueHitchhiker {
 public:
  CountedRecord(const std::string& name, std::unique_ptr<Message> message)
      : QueueHitchhiker(name, std::move(message)) {
    live_.fetch_add(1, std::memory_order_relaxed);
  }
  ~CountedRecord() override { live_.fetch_sub(1, std::memory_order_relaxed); }

  static long live() { return live_.load(std::memory_order_relaxed); }

 private:
  static inline std::atomic<long> live_{0};
};

class MockHitchhikerService : public hitchhiker::v1::HitchhikerService {
 public:
  MOCK_METHOD(Future<bool>, queueMessage, (const std::string&, std::unique_ptr<Message>&&),
              (override));
  MOCK_METHOD(Future<hitchhiker::v1::MessageMap>, getQueuedMessages, (), (override));
  MOCK_METHOD(std::shared_ptr<hitchhiker::v1::HitchhikerService>, getPtr, (), (override));
};

class MockQueueingProvider : public hitchhiker::v1::HitchhikerServiceProvider {
 public:
  MOCK_METHOD(Answer, handle,
              (std::unique_ptr<hitchhiker::v1::QueueHitchhiker>&&, Address&&,
               std::shared_ptr<Context>&&),
              (override));
};

/// A context holding `value` under `key`.
inline std::shared_ptr<Context> contextWith(const std::string& key, boost::any value) {
  auto context = std::make_shared<Context>();
  context->set(key, std::move(value));
  return context;
}

}  // namespace testing
}  // namespace connector
