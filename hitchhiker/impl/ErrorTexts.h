#pragma once

// The fixed texts and keys of the hitchhiker library, in one place.
namespace connector {
namespace hitchhiker {
namespace v1 {
namespace texts {

inline constexpr char kBeforeHandlerNotImplemented[] = "Hitchhiker before handler not implemented.";
inline constexpr char kQueueFull[] = "Hitchhiker queue is full.";
inline constexpr char kQueueingProviderWithoutService[] =
    "HitchhikerServiceProviderImpl needs a hitchhiker service, but was given an empty pointer.";
inline constexpr char kContainerProviderWithoutService[] =
    "HitchhikerContainerServiceProvider needs a hitchhiker service, but was given an empty "
    "pointer.";
inline constexpr char kSerializationWithoutSerializer[] =
    "HitchhikerJsonSerialization needs a JSON serializer, but was given an empty pointer.";
inline constexpr char kWriterGivenNoMessage[] =
    "The QueueHitchhiker JSON writer was given an empty message.";
inline constexpr char kUnknownOverflow[] = "BoundedHitchhikerService: unknown Overflow value ";
inline constexpr char kWriterGivenOtherType[] =
    "The QueueHitchhiker JSON writer was given a message of another type: ";

// Context state key that marks a state request.
inline constexpr char kIsStateRequestKey[] = "isStateRequest";

// JSON form of QueueHitchhiker.
inline constexpr char kQueueHitchhikerTypeName[] = "connector/v1/QueueHitchhiker";
inline constexpr char kTypeNamePrefix[] = "connector/v1/";
inline constexpr char kNameKey[] = "name";
inline constexpr char kMessageKey[] = "message";

}  // namespace texts
}  // namespace v1
}  // namespace hitchhiker
}  // namespace connector
