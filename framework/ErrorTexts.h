#pragma once

// Kind: the fixed texts of the templates, and of the stand-ins' container
// provider and JSON serializer (see framework/README.md).
//
// The fixed texts of the errors that the framework's futures, delivery path and
// JSON serializer report. Callers may compare against them; they never change.
//
// Each is a constexpr array at namespace scope, so of internal linkage: every
// translation unit has its own copy, and none is a symbol of a shared object.
// An inline variable would be one object for the whole process, which g++
// emits as a GNU-unique symbol, and the loader never unloads a shared object
// that defines one: a host's plug-in that merely includes Future.h would stay
// mapped after its last dlclose(). Compare the texts by content (std::string,
// strcmp), never by address: two translation units hold two copies.

#include <framework/Export.h>

namespace connector {
namespace errors {

// Future and promise misuse.
constexpr char kPromiseAlreadyResolved[] = "Promise already resolved.";
constexpr char kFutureAlreadyRetrieved[] =
    "Future already returned it's value or has an associated continuation.";
constexpr char kFutureCancelled[] = "Future has been cancelled.";
constexpr char kInvalidFutureState[] = "Invalid Future state reached.";
constexpr char kFutureNotValid[] = "Future state isn't valid!";
constexpr char kPromiseHasNoState[] = "Promise has no state: it was moved from.";
constexpr char kNullExceptionPointer[] = "A null std::exception_ptr carries no error.";
constexpr char kEmptyContinuation[] = "The continuation is empty.";

// Delivery to a provider.
constexpr char kServiceNotRunning[] = "Service exists but is not running.";
constexpr char kIncorrectMessageType[] = "Incorrect message type. Expected: ";
constexpr char kUnableToDeliver[] =
    "Unable to deliver to service. Incorrect message type. Expected: ";
constexpr char kButFound[] = " but found ";

// Default handlers of the container provider.
constexpr char kContainerRequestNotImplemented[] = "ContainerRequest handler not implemented.";
constexpr char kContainerResponseNotImplemented[] = "ContainerResponse handler not implemented.";

// The JSON serializer's registry. A name or type follows each.
constexpr char kNoJsonWriter[] = "No JSON writer is registered for message type ";
constexpr char kNoJsonReader[] = "No JSON reader is registered for type name ";
constexpr char kJsonTypeTaken[] = "A JSON form is already registered for message type ";
constexpr char kJsonNameTaken[] = "A JSON form is already registered under type name ";
constexpr char kJsonNestedTooDeep[] =
    "Messages nested deeper than the JSON text form carries; its depth limit is ";

// Reading JSON text. A refusal reads kInvalidJsonText, the reason,
// kJsonAtOffset and the offset, then the text from there, quoted (or
// kJsonAtTheEnd). Like every error of the text form, it is at most 256 bytes
// long: the middle of a longer one gives way to kQuoteCut.
constexpr char kInvalidJsonText[] = "Invalid JSON text: ";
constexpr char kJsonNotAnObject[] = "JSON text does not hold an object or null.";
constexpr char kJsonAtOffset[] = " at byte offset ";
constexpr char kJsonAtTheEnd[] = " (the end of the text)";
constexpr char kJsonNotUtf8[] = "the text is not valid UTF-8";
constexpr char kJsonByteOrderMark[] =
    "a UTF-8 byte-order mark stands before the document, and JSON text does not carry one";
constexpr char kJsonTextAfterDocument[] = "only white space may follow the document";
constexpr char kJsonExpectedValue[] = "expected a JSON value";
constexpr char kJsonExpectedName[] = "expected a member name (a string)";
constexpr char kJsonExpectedColon[] = "expected ':' after the member name";
constexpr char kJsonExpectedMemberEnd[] = "expected ',' or '}' after the member";
constexpr char kJsonExpectedElementEnd[] = "expected ',' or ']' after the element";
constexpr char kJsonUnterminatedString[] = "unterminated string";
constexpr char kJsonControlInString[] = "unescaped control character in a string";
constexpr char kJsonBadEscape[] = "invalid escape in a string";
constexpr char kJsonBadUnicodeEscape[] = "\\u must be followed by four hexadecimal digits";
constexpr char kJsonLoneSurrogate[] =
    "a \\u escape gives half of a UTF-16 surrogate pair without the other half";
constexpr char kJsonBadNumber[] = "invalid number";
constexpr char kJsonNumberOutOfRange[] =
    "number out of range (an integer must fit in 64 bits, any other number in a double)";
constexpr char kJsonNumberTooLong[] = "number too long; its text may hold at most ";
constexpr char kJsonCharacters[] = " characters";
constexpr char kJsonDuplicateName[] = "a member name appears twice in one object";
constexpr char kJsonNestedTooDeepToRead[] = "nested deeper than the limit of ";
constexpr char kJsonLevels[] = " levels";

// Writing JSON text.
constexpr char kJsonTooDeepToWrite[] =
    "JSON object nested deeper than the parser reads back (or cyclic); its depth limit is ";
constexpr char kJsonCannotWriteNotUtf8[] =
    "Cannot write JSON text: it can hold only valid UTF-8, but ";
// A path and kJsonHolds follow, then the number as Poco writes it: inf, -inf
// or nan.
constexpr char kJsonCannotWriteNotFinite[] =
    "Cannot write JSON text: it has no number for an infinity or NaN, but the value at ";
constexpr char kJsonHolds[] = " holds ";

// The mark of a cut: after the closing quote of input quoted in part, and in
// place of the middle of an error text too long to keep whole.
constexpr char kQuoteCut[] = "...";

}  // namespace errors
}  // namespace connector
