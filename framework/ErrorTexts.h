#pragma once

// Kind: the fixed texts of the templates, and of the stand-ins' container
// provider and JSON serializer (see framework/README.md).
//
// The fixed texts of the errors that the framework's futures, delivery path and
// JSON serializer report. Callers may compare against them; they never change.

#include <framework/Export.h>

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

// The JSON serializer's registry. A name or type follows each.
inline constexpr char kNoJsonWriter[] = "No JSON writer is registered for message type ";
inline constexpr char kNoJsonReader[] = "No JSON reader is registered for type name ";
inline constexpr char kJsonTypeTaken[] = "A JSON form is already registered for message type ";
inline constexpr char kJsonNameTaken[] = "A JSON form is already registered under type name ";
inline constexpr char kJsonNestedTooDeep[] =
    "Messages nested deeper than the JSON text form carries; its depth limit is ";

// Reading JSON text. A refusal reads kInvalidJsonText, the reason,
// kJsonAtOffset and the offset, then the text from there, quoted (or
// kJsonAtTheEnd). Like every error of the text form, it is at most 256 bytes
// long: the middle of a longer one gives way to kQuoteCut.
inline constexpr char kInvalidJsonText[] = "Invalid JSON text: ";
inline constexpr char kJsonNotAnObject[] = "JSON text does not hold an object or null.";
inline constexpr char kJsonAtOffset[] = " at byte offset ";
inline constexpr char kJsonAtTheEnd[] = " (the end of the text)";
inline constexpr char kJsonNotUtf8[] = "the text is not valid UTF-8";
inline constexpr char kJsonByteOrderMark[] =
    "a UTF-8 byte-order mark stands before the document, and JSON text does not carry one";
inline constexpr char kJsonTextAfterDocument[] = "only white space may follow the document";
inline constexpr char kJsonExpectedValue[] = "expected a JSON value";
inline constexpr char kJsonExpectedName[] = "expected a member name (a string)";
inline constexpr char kJsonExpectedColon[] = "expected ':' after the member name";
inline constexpr char kJsonExpectedMemberEnd[] = "expected ',' or '}' after the member";
inline constexpr char kJsonExpectedElementEnd[] = "expected ',' or ']' after the element";
inline constexpr char kJsonUnterminatedString[] = "unterminated string";
inline constexpr char kJsonControlInString[] = "unescaped control character in a string";
inline constexpr char kJsonBadEscape[] = "invalid escape in a string";
inline constexpr char kJsonBadUnicodeEscape[] = "\\u must be followed by four hexadecimal digits";
inline constexpr char kJsonLoneSurrogate[] =
    "a \\u escape gives half of a UTF-16 surrogate pair without the other half";
inline constexpr char kJsonBadNumber[] = "invalid number";
inline constexpr char kJsonNumberOutOfRange[] =
    "number out of range (an integer must fit in 64 bits, any other number in a double)";
inline constexpr char kJsonNumberTooLong[] = "number too long; its text may hold at most ";
inline constexpr char kJsonCharacters[] = " characters";
inline constexpr char kJsonDuplicateName[] = "a member name appears twice in one object";
inline constexpr char kJsonNestedTooDeepToRead[] = "nested deeper than the limit of ";
inline constexpr char kJsonLevels[] = " levels";

// Writing JSON text.
inline constexpr char kJsonTooDeepToWrite[] =
    "JSON object nested deeper than the parser reads back (or cyclic); its depth limit is ";
inline constexpr char kJsonCannotWriteNotUtf8[] =
    "Cannot write JSON text: it can hold only valid UTF-8, but ";
// A path and kJsonHolds follow, then the number as Poco writes it: inf, -inf
// or nan.
inline constexpr char kJsonCannotWriteNotFinite[] =
    "Cannot write JSON text: it has no number for an infinity or NaN, but the value at ";
inline constexpr char kJsonHolds[] = " holds ";

// The mark of a cut: after the closing quote of input quoted in part, and in
// place of the middle of an error text too long to keep whole.
inline constexpr char kQuoteCut[] = "...";

}  // namespace errors
}  // namespace connector
