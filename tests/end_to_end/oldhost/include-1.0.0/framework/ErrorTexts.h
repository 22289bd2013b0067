#pragma once

// The fixed texts of the errors that the framework's futures and delivery path
// report. Callers may compare against them; they never change.
namespace connector {
namespace errors {

// Future and promise misuse.
inline constexpr char kPromiseAlreadyResolved[] = "Promise already resolved.";
inline constexpr char kFutureAlreadyRetrieved[] =
    "Future already returned it's value or has an associated continuation.";
inline constexpr char kFutureCancelled[] = "Future has been cancelled.";
inline constexpr char kInvalidFutureState[] = "Invalid Future state reached.";
inline constexpr char kFutureNotValid[] = "Future state isn't valid!";
inline constexpr char kPromiseHasNoState[] = "Promise has no state: it was moved from.";
inline constexpr char kNullExceptionPointer[] = "A null std::exception_ptr carries no error.";
inline constexpr char kEmptyContinuation[] = "The continuation is empty.";

// Delivery to a provider.
inline constexpr char kServiceNotRunning[] = "Service exists but is not running.";
inline constexpr char kIncorrectMessageType[] = "Incorrect message type. Expected: ";
inline constexpr char kUnableToDeliver[] =
    "Unable to deliver to service. Incorrect message type. Expected: ";
inline constexpr char kButFound[] = " but found ";

// Default handlers of the container provider.
inline constexpr char kContainerRequestNotImplemented[] =
    "ContainerRequest handler not implemented.";
inline constexpr char kContainerResponseNotImplemented[] =
    "ContainerResponse handler not implemented.";

}  // namespace errors
}  // namespace connector
