/*
 * Tests the one-shot future and promise and the state they share, which is completed once by a
 * value, an error or a cancellation and whose outcome can be claimed once. Some tests go through
 * the handles, others act on the state directly to reach steps such as cancel() and
 * setContinuation(). Ownership is followed by counting live CountingMessage objects before and
 * after a step. Continuations count their own destruction, so a test can tell one that ran from
 * one that was merely released. Threads appear only where waking a waiter, or the thread that runs
 * a continuation, is the point.
 */
#include <framework/ErrorTexts.h>
#include <framework/Future.h>
#include <framework/Message.h>
#include <gtest/gtest.h>
#include <support/CountingMessage.h>

#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace connector {
namespace {

using testing::CountingMessage;
using MessagePtr = std::unique_ptr<Message>;
using State = detail::SharedFutureState<int>;

// The handles are move-only: exactly one consumer and one producer per state.
static_assert(!std::is_copy_constructible<Future<int>>::value, "");
static_assert(!std::is_copy_assignable<Future<int>>::value, "");
// Moving a handle cannot fail, so a future can be returned or stored without a path on which its
// outcome gets lost.
static_assert(std::is_nothrow_move_constructible<Future<int>>::value, "");
static_assert(std::is_nothrow_move_assignable<Future<int>>::value, "");
// Tests below use this constructor to put a handle on a state they also hold themselves.
static_assert(std::is_constructible<Future<int>, std::shared_ptr<State>>::value, "");
static_assert(!std::is_copy_constructible<Promise<int>>::value, "");
static_assert(std::is_nothrow_move_constructible<Promise<int>>::value, "");
// getFuture() exists on a promise that can still complete the state, and not
// on a temporary one, whose future nobody could complete.
template <class P, class = void>
struct HasGetFuture : std::false_type {};
// Chosen only if the getFuture() call compiles for the value category that P stands for: an lvalue
// for Promise<int>&, an rvalue for Promise<int>. Otherwise the false primary template remains.
template <class P>
struct HasGetFuture<P, std::void_t<decltype(std::declval<P>().getFuture())>> : std::true_type {};
static_assert(HasGetFuture<Promise<int>&>::value, "");
static_assert(!HasGetFuture<Promise<int>>::value, "");
static_assert(!HasGetFuture<Promise<int>&&>::value, "");
static_assert(!std::is_copy_constructible<State>::value, "");
static_assert(std::is_default_constructible<State>::value, "");
// On completion the state hands its continuation a Future that owns the state, and for that it
// needs a shared reference to itself.
static_assert(std::is_base_of<std::enable_shared_from_this<State>, State>::value, "");
// The numeric values are fixed, not just the names, so reordering the constants stops the build.
static_assert(State::kPending == 0 && State::kResolved == 1 && State::kRejected == 2 &&
                  State::kCancelled == 3,
              "state codes");
static_assert(
    std::is_same<decltype(makeReadyFuture<MessagePtr>(nullptr)), Future<MessagePtr>>::value, "");
static_assert(std::is_same<decltype(makeRejectedFuture<MessagePtr>(std::runtime_error(""))),
                           Future<MessagePtr>>::value,
              "");

// Runs `call`, expecting it to throw an `E`, and returns the exception's text.
template <class E, class F>
std::string whatOf(F&& call) {
  // The handler for E also accepts classes derived from E: a caller that asks for std::logic_error
  // would accept std::invalid_argument too. Tests that care about the exact class have to name the
  // most derived one.
  try {
    call();
  } catch (const E& error) {
    // Copied into the returned string, because the text may go away with the exception object.
    return error.what();
  } catch (...) {
    // Records a failure without stopping the test. The empty string returned next then usually
    // fails the caller's comparison as well.
    ADD_FAILURE() << "threw an exception of another type";
    return {};
  }
  ADD_FAILURE() << "threw nothing";
  return {};
}

// A continuation built from a lambda; counts its destruction so a test can see
// that the state destroyed it, whether or not it ran.
class LambdaContinuation : public detail::FutureContinuation<int> {
 public:
  // The counter is optional and not owned. When given, it must outlive the state, which may hold
  // this object until its own destruction.
  LambdaContinuation(std::function<void(Future<int>&&)> body, std::atomic<int>* destroyed)
      : body_(std::move(body)), destroyed_(destroyed) {}
  ~LambdaContinuation() override {
    // Atomic, because the object can be destroyed on the completing thread while the test runs on
    // another.
    if (destroyed_) destroyed_->fetch_add(1);
  }
  void invoke(Future<int>&& future) override { body_(std::move(future)); }

 private:
  std::function<void(Future<int>&&)> body_;
  std::atomic<int>* destroyed_;
};

// Returns the base type that setContinuation() takes, so a test can pass a lambda directly.
std::unique_ptr<detail::FutureContinuation<int>> continuation(
    std::function<void(Future<int>&&)> body, std::atomic<int>* destroyed = nullptr) {
  return std::make_unique<LambdaContinuation>(std::move(body), destroyed);
}

TEST(Future, ReadyFutureGivesItsValueOnceThenReportsTheSecondGet) {
  Future<int> future = makeReadyFuture<int>(42);
  EXPECT_TRUE(future.valid());
  EXPECT_EQ(future.get(), 42);
  EXPECT_EQ(whatOf<std::runtime_error>([&] { future.get(); }), errors::kFutureAlreadyRetrieved);
  // valid() tells whether the handle has a state, not whether a value is left, so it stays true
  // after the value is taken.
  EXPECT_TRUE(future.valid());
}

TEST(Future, RejectedFutureThrowsTheErrorsOwnTypeAndText) {
  Future<MessagePtr> invalid = makeRejectedFuture<MessagePtr>(std::invalid_argument("bad arg"));
  EXPECT_EQ(whatOf<std::invalid_argument>([&] { invalid.get(); }), "bad arg");
  // The failed get still claimed the outcome.
  EXPECT_EQ(whatOf<std::runtime_error>([&] { invalid.get(); }), errors::kFutureAlreadyRetrieved);

  Future<MessagePtr> runtime = makeRejectedFuture<MessagePtr>(std::runtime_error("stopped"));
  EXPECT_EQ(whatOf<std::runtime_error>([&] { runtime.get(); }), "stopped");
}

TEST(Future, StoredExceptionPointerIsUnwrappedExactlyOneLevel) {
  auto once = std::make_shared<State>();
  // The argument is already an exception_ptr. Stored without unwrapping, it would make get() throw
  // the pointer object, and a handler for std::invalid_argument would not match.
  once->reject(std::make_exception_ptr(std::invalid_argument("inner")));
  EXPECT_EQ(whatOf<std::invalid_argument>([&] { once->get(); }), "inner");

  // Two levels deep: get unwraps one and throws the exception_ptr object beneath.
  auto twice = std::make_shared<State>();
  twice->reject(std::make_exception_ptr(std::make_exception_ptr(std::logic_error("deep"))));
  try {
    twice->get();
    FAIL() << "threw nothing";
  } catch (const std::exception_ptr& inner) {
    // The object that was caught is itself an exception_ptr, so it has to be rethrown once more to
    // reach the std::logic_error.
    EXPECT_EQ(whatOf<std::logic_error>([&] { std::rethrow_exception(inner); }), "deep");
  }
}

TEST(Future, NullExceptionPointerIsRefusedAndTheStateStaysPending) {
  auto state = std::make_shared<State>();
  EXPECT_EQ(whatOf<std::invalid_argument>([&] { state->reject(std::exception_ptr()); }),
            errors::kNullExceptionPointer);
  // This call is the proof that the state is still pending: on a state that was already resolved
  // or rejected it would throw.
  state->resolve(7);
  EXPECT_EQ(state->get(), 7);
}

// All four orders of resolve and reject are covered. The two completions carry different values
// and texts, so an outcome that was overwritten would show in the final get().
TEST(Future, SecondCompletionIsRefusedAndLeavesTheOutcome) {
  enum class Completion { kResolve, kReject };
  struct Case {
    const char* name;
    Completion first;
    Completion second;
  };
  const Case cases[] = {{"resolve then resolve", Completion::kResolve, Completion::kResolve},
                        {"resolve then reject", Completion::kResolve, Completion::kReject},
                        {"reject then resolve", Completion::kReject, Completion::kResolve},
                        {"reject then reject", Completion::kReject, Completion::kReject}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto state = std::make_shared<State>();
    if (c.first == Completion::kResolve) {
      state->resolve(1);
    } else {
      state->reject(std::runtime_error("first"));
    }
    // The refusal has the same type and text whichever kind of completion came second.
    EXPECT_EQ(whatOf<std::runtime_error>([&] {
                if (c.second == Completion::kResolve) {
                  state->resolve(2);
                } else {
                  state->reject(std::invalid_argument("second"));
                }
              }),
              errors::kPromiseAlreadyResolved);
    if (c.first == Completion::kResolve) {
      EXPECT_EQ(state->get(), 1);
    } else {
      EXPECT_EQ(whatOf<std::runtime_error>([&] { state->get(); }), "first");
    }
  }
}

TEST(Future, RefusedValueIsDestroyed) {
  const long before = CountingMessage::live();
  auto state = std::make_shared<detail::SharedFutureState<MessagePtr>>();
  state->resolve(std::make_unique<CountingMessage>("kept"));
  EXPECT_THROW(state->resolve(std::make_unique<CountingMessage>("refused")), std::runtime_error);
  // The refused message is gone as soon as the call has thrown, while the kept one still sits in
  // the state: one more than before, not two.
  EXPECT_EQ(CountingMessage::live(), before + 1);
  state.reset();
  EXPECT_EQ(CountingMessage::live(), before);
}

TEST(Future, CancelledStateDropsCompletionsSilently) {
  const long before = CountingMessage::live();
  auto state = std::make_shared<detail::SharedFutureState<MessagePtr>>();
  Future<MessagePtr> future(state);
  ASSERT_TRUE(state->cancel());
  // cancel() returns true only for the call that made the change, so the second one reports false.
  EXPECT_FALSE(state->cancel());

  // A cancelled state differs from a resolved one here: late completions are ignored without an
  // exception, so a producer need not know that the consumer gave up.
  EXPECT_NO_THROW(state->resolve(std::make_unique<CountingMessage>("dropped")));
  EXPECT_NO_THROW(state->reject(std::runtime_error("dropped")));
  // The state is still alive, so the dropped value was destroyed by the call itself and not kept
  // until the end.
  EXPECT_EQ(CountingMessage::live(), before);
  EXPECT_EQ(whatOf<std::runtime_error>([&] { future.get(); }), errors::kFutureCancelled);
}

TEST(Future, CancelLeavesACompletedStateAlone) {
  auto state = std::make_shared<State>();
  state->resolve(5);
  EXPECT_FALSE(state->cancel());
  EXPECT_EQ(state->get(), 5);
}

// Two threads call get on one pending state. Exactly one claims the outcome
// and waits; the other fails at once, while the state is still pending. Only
// then does the main thread complete the state, and the waiter sees that.
TEST(Future, WaitingGetWakesOnCompletionFromAnotherThread) {
  struct Case {
    const char* name;
    std::function<void(State&)> complete;
    std::string outcome;
  };
  const std::vector<Case> cases = {
      {"resolve", [](State& s) { s.resolve(9); }, "value 9"},
      {"reject", [](State& s) { s.reject(std::invalid_argument("late")); },
       "invalid_argument late"},
      {"cancel", [](State& s) { s.cancel(); },
       std::string("runtime_error ") + errors::kFutureCancelled},
  };
  // A cancelled waiter also ends with a std::runtime_error, so the whole text is needed to tell
  // the refused thread from the one that waited.
  const std::string refused = std::string("runtime_error ") + errors::kFutureAlreadyRetrieved;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto state = std::make_shared<State>();
    std::atomic<int> refusals{0};
    std::atomic<bool> completed{false};
    // Each thread builds a handle of its own on the same state, so the two compete for the claim
    // inside the state and not for one Future object.
    auto take = [&](std::string* outcome) {
      Future<int> future(state);
      try {
        *outcome = "value " + std::to_string(future.get());
      } catch (const std::invalid_argument& error) {
        *outcome = std::string("invalid_argument ") + error.what();
      } catch (const std::runtime_error& error) {
        *outcome = std::string("runtime_error ") + error.what();
      }
      if (*outcome == refused) {
        // The main thread sets the flag only after it has seen a refusal, so the refused thread
        // must still read false. A get() that waited before it refused would leave the loop below
        // spinning for ever.
        EXPECT_FALSE(completed.load());  // failed at once, not on completion
        refusals.fetch_add(1);
      }
    };
    // One slot for each thread, read only after both joins, so the strings need no lock.
    std::string outcomes[2];
    std::thread a(take, &outcomes[0]);
    std::thread b(take, &outcomes[1]);
    while (refusals.load() == 0) std::this_thread::yield();
    // Set before the state is completed, so a refusal that arrived only because of the completion
    // would find it true.
    completed.store(true);
    c.complete(*state);
    a.join();
    b.join();
    EXPECT_EQ(refusals.load(), 1);
    // Either thread may win the claim, so the check picks the outcome that is not the refusal.
    EXPECT_EQ(outcomes[0] == refused ? outcomes[1] : outcomes[0], c.outcome);
  }
}

TEST(Future, NullBuiltOrMovedFromFutureIsNotValid) {
  // nullptr becomes an empty shared pointer, which gives a handle without a state.
  Future<int> nullBuilt(nullptr);
  Future<int> source = makeReadyFuture<int>(3);
  Future<int> moved(std::move(source));
  Future<int> assigned(nullptr);
  Future<int> assignedFrom = makeReadyFuture<int>(4);
  assigned = std::move(assignedFrom);

  struct Case {
    const char* name;
    Future<int>* future;
  };
  // NOLINTBEGIN(bugprone-use-after-move): the moved-from state is what is tested.
  const Case invalid[] = {{"null-built", &nullBuilt},
                          {"moved-from by construction", &source},
                          {"moved-from by assignment", &assignedFrom}};
  // NOLINTEND(bugprone-use-after-move)
  for (const Case& c : invalid) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(c.future->valid());
    // A handle without a state has its own error text, distinct from the one for an outcome that
    // was already taken.
    EXPECT_EQ(whatOf<std::runtime_error>([&] { c.future->get(); }), errors::kFutureNotValid);
  }
  // The value moved along with the handle. Only the source lost its state.
  EXPECT_EQ(moved.get(), 3);
  EXPECT_EQ(assigned.get(), 4);
}

TEST(Future, MoveAssignmentReleasesTheOldUntakenValue) {
  const long before = CountingMessage::live();
  Future<MessagePtr> target = makeReadyFuture<MessagePtr>(std::make_unique<CountingMessage>("old"));
  // `target` held the last reference to the old state, so the assignment destroys the value "old",
  // which nobody had taken.
  target = makeReadyFuture<MessagePtr>(std::make_unique<CountingMessage>("new"));
  EXPECT_EQ(CountingMessage::live(), before + 1);
  MessagePtr taken = target.get();
  EXPECT_EQ(static_cast<CountingMessage&>(*taken).tag, "new");
}

TEST(Future, UntakenValueIsDestroyedWithTheLastReference) {
  const long before = CountingMessage::live();
  {
    Future<MessagePtr> future =
        makeReadyFuture<MessagePtr>(std::make_unique<CountingMessage>("untaken"));
    EXPECT_EQ(CountingMessage::live(), before + 1);
  }
  EXPECT_EQ(CountingMessage::live(), before);

  // The promise keeps the state, and so the value, after the future is gone.
  Promise<MessagePtr> promise;
  { Future<MessagePtr> future = promise.getFuture(); }
  // Completing works with no future left, because the promise still owns the state.
  promise.resolve(std::make_unique<CountingMessage>("held by the promise"));
  EXPECT_EQ(CountingMessage::live(), before + 1);
  // Replacing the promise drops the last reference to the state, and the value inside goes with
  // it.
  promise = Promise<MessagePtr>();
  EXPECT_EQ(CountingMessage::live(), before);

  // A taken value belongs to the caller; the state frees only the emptied shell.
  MessagePtr taken;
  {
    Future<MessagePtr> future =
        makeReadyFuture<MessagePtr>(std::make_unique<CountingMessage>("taken"));
    taken = future.get();
  }
  EXPECT_EQ(CountingMessage::live(), before + 1);
  taken.reset();
  EXPECT_EQ(CountingMessage::live(), before);
}

TEST(Promise, CompletesItsFutureAndRefusesUseAfterMove) {
  Promise<int> promise;
  Future<int> future = promise.getFuture();
  // Resolved before get(), since on a single thread a get() on a pending state would wait for
  // ever.
  promise.resolve(11);
  EXPECT_EQ(future.get(), 11);

  Promise<int> rejecting;
  Future<int> rejected = rejecting.getFuture();
  Promise<int> movedTo(std::move(rejecting));
  // NOLINTNEXTLINE(bugprone-use-after-move): the moved-from promise is what is tested.
  EXPECT_EQ(whatOf<std::logic_error>([&] { rejecting.reject(std::runtime_error("x")); }),
            errors::kPromiseHasNoState);
  // The empty promise cannot give out a future either, as it has no state to attach one to.
  EXPECT_THROW(rejecting.getFuture(), std::logic_error);
  // The future refers to the state and not to the promise object, so moving the promise does not
  // disturb it.
  EXPECT_TRUE(rejected.valid());
  movedTo.reject(std::runtime_error("rejected by the promise moved to"));
  EXPECT_EQ(whatOf<std::runtime_error>([&] { rejected.get(); }),
            "rejected by the promise moved to");
}

// A promise that goes away without completing its state cancels it, so a
// consumer waiting on another thread wakes instead of waiting for ever; one
// that completed leaves the outcome alone.
TEST(Promise, GoingAwayWhilePendingCancelsItsState) {
  // Held through a pointer, so the test decides when the promise is destroyed.
  auto promise = std::make_unique<Promise<int>>();
  Future<int> waited = promise->getFuture();
  std::string outcome;
  // The waiter may reach get() before or after the promise is gone. Both orders must give the same
  // text, so the test needs no further synchronisation.
  std::thread waiter([&] { outcome = whatOf<std::runtime_error>([&] { waited.get(); }); });
  promise.reset();
  waiter.join();
  EXPECT_EQ(outcome, errors::kFutureCancelled);

  Promise<int> assignedOver;
  Future<int> dropped = assignedOver.getFuture();
  // Assigning over a promise abandons its old state just as destroying it does.
  assignedOver = Promise<int>();
  EXPECT_EQ(whatOf<std::runtime_error>([&] { dropped.get(); }), errors::kFutureCancelled);

  Future<int> kept = [] {
    // Destroyed at the end of the lambda, after it has resolved. The returned future keeps the
    // state alive and still gives 3.
    Promise<int> completed;
    Future<int> future = completed.getFuture();
    completed.resolve(3);
    return future;
  }();
  EXPECT_EQ(kept.get(), 3);
}

TEST(FutureContinuation, RunsOnceOnTheCompletingThreadAndMayTakeTheValue) {
  auto state = std::make_shared<State>();
  std::atomic<int> runs{0};
  std::atomic<int> destroyed{0};
  std::thread::id ranOn;
  int seen = 0;
  state->setContinuation(continuation(
      [&](Future<int>&& future) {
        runs.fetch_add(1);
        ranOn = std::this_thread::get_id();
        seen = future.get();  // the retrieved flag was cleared for it
      },
      &destroyed));
  // While attached, get is refused without claiming the outcome.
  EXPECT_EQ(whatOf<std::runtime_error>([&] { state->get(); }), errors::kFutureAlreadyRetrieved);

  std::thread::id completer;
  std::thread producer([&] {
    completer = std::this_thread::get_id();
    // The continuation runs inside this call, on this thread, before resolve() returns.
    state->resolve(21);
  });
  // After the join the plain variables written on the producer thread, such as `seen` and `ranOn`,
  // can be read here without a lock.
  producer.join();
  EXPECT_EQ(runs.load(), 1);
  EXPECT_EQ(ranOn, completer);
  EXPECT_EQ(seen, 21);
  // Destroyed after its single run, although the test still holds the state.
  EXPECT_EQ(destroyed.load(), 1);
  // The continuation took the value; the state is complete and has none to give.
  EXPECT_EQ(whatOf<std::runtime_error>([&] { state->get(); }), errors::kFutureAlreadyRetrieved);
  EXPECT_THROW(state->resolve(0), std::runtime_error);
}

TEST(FutureContinuation, TakingTheFutureOverKeepsTheStateAlive) {
  Future<int> kept(nullptr);
  auto state = std::make_shared<State>();
  state->setContinuation(continuation([&](Future<int>&& future) { kept = std::move(future); }));
  // By the time this returns, the continuation has moved the future into `kept`, which now owns
  // the state as well.
  state->reject(std::runtime_error("later"));
  std::weak_ptr<State> watch = state;
  state.reset();
  // The test's own pointer is gone, so `kept` is the only owner left.
  EXPECT_FALSE(watch.expired());
  EXPECT_EQ(whatOf<std::runtime_error>([&] { kept.get(); }), "later");
}

TEST(FutureContinuation, AttachedAfterCompletionRunsAtOnce) {
  auto state = std::make_shared<State>();
  state->resolve(8);
  int seen = 0;
  std::atomic<int> destroyed{0};
  // The state is already complete, so the continuation runs on the calling thread and is destroyed
  // before this call returns.
  state->setContinuation(continuation([&](Future<int>&& f) { seen = f.get(); }, &destroyed));
  EXPECT_EQ(seen, 8);
  EXPECT_EQ(destroyed.load(), 1);
}

TEST(FutureContinuation, AttachIsRefusedWhenTheOutcomeIsClaimed) {
  auto retrieved = std::make_shared<State>();
  retrieved->resolve(1);
  // Claims the outcome, which leaves a continuation nothing to receive.
  retrieved->get();
  EXPECT_EQ(whatOf<std::runtime_error>(
                [&] { retrieved->setContinuation(continuation([](Future<int>&&) {})); }),
            errors::kFutureAlreadyRetrieved);

  auto attached = std::make_shared<State>();
  // The state is still pending here: attaching alone claims the outcome, so neither a second
  // continuation nor a get() is accepted.
  attached->setContinuation(continuation([](Future<int>&&) {}));
  EXPECT_EQ(whatOf<std::runtime_error>(
                [&] { attached->setContinuation(continuation([](Future<int>&&) {})); }),
            errors::kFutureAlreadyRetrieved);

  // The state already has a continuation, yet the error is about the empty argument, so the
  // argument is checked first.
  EXPECT_EQ(whatOf<std::invalid_argument>([&] { attached->setContinuation(nullptr); }),
            errors::kEmptyContinuation);
}

TEST(FutureContinuation, StateNotOwnedBySharedPtrThrowsBadWeakPtrOnCompletion) {
  State unowned;
  std::atomic<int> runs{0};
  std::atomic<int> destroyed{0};
  unowned.setContinuation(continuation([&](Future<int>&&) { runs.fetch_add(1); }, &destroyed));
  // To hand over a future, the state needs a shared reference to itself, and an object on the
  // stack has none. The continuation is destroyed without having run.
  EXPECT_THROW(unowned.resolve(3), std::bad_weak_ptr);
  EXPECT_EQ(runs.load(), 0);
  EXPECT_EQ(destroyed.load(), 1);
  // The state did complete before the continuation was taken out.
  EXPECT_EQ(whatOf<std::runtime_error>([&] { unowned.resolve(4); }),
            errors::kPromiseAlreadyResolved);
}

TEST(FutureContinuation, ThrowingContinuationPropagatesToTheCompleter) {
  auto state = std::make_shared<State>();
  std::atomic<int> destroyed{0};
  state->setContinuation(continuation(
      [](Future<int>&&) { throw std::logic_error("continuation failed"); }, &destroyed));
  // The state does not catch what a continuation throws. It surfaces in the thread that called
  // resolve(), and the continuation is destroyed all the same.
  EXPECT_EQ(whatOf<std::logic_error>([&] { state->resolve(1); }), "continuation failed");
  EXPECT_EQ(destroyed.load(), 1);
}

TEST(FutureContinuation, NeverRunsOnACancelledStateAndIsDestroyedWithIt) {
  auto state = std::make_shared<State>();
  std::atomic<int> runs{0};
  std::atomic<int> destroyed{0};
  state->setContinuation(continuation([&](Future<int>&&) { runs.fetch_add(1); }, &destroyed));
  // Cancelling neither runs the continuation nor frees it. It stays with the state, so whatever it
  // captured must live that long.
  state->cancel();
  // Dropped silently, because the state is already cancelled.
  state->resolve(1);
  EXPECT_EQ(runs.load(), 0);
  EXPECT_EQ(destroyed.load(), 0);
  state.reset();
  EXPECT_EQ(destroyed.load(), 1);
}

}  // namespace
}  // namespace connector
