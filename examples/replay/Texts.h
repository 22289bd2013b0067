#pragma once

// The fixed texts of hitchhiker-replay, in one place: type names, the members
// of its input events and output objects, its messages and its usage.
namespace replay {
namespace texts {

inline constexpr char kProgram[] = "hitchhiker-replay";
inline constexpr char kStdinName[] = "<stdin>";

// Type names under which the serializer knows the message types. A message
// filed under a name is read as kTypeNamePrefix followed by that name, as the
// library's QueueHitchhiker reader does.
inline constexpr char kTypeNamePrefix[] = "connector/v1/";
inline constexpr char kQueueHitchhikerTypeName[] = "connector/v1/QueueHitchhiker";
inline constexpr char kNoticeTypeName[] = "connector/v1/Notice";
inline constexpr char kNoticeText[] = "text";

// Input events: each line is an object with exactly one of these members.
inline constexpr char kQueue[] = "queue";
inline constexpr char kRespond[] = "respond";
inline constexpr char kRequest[] = "request";
inline constexpr char kStats[] = "stats";
inline constexpr char kStop[] = "stop";
inline constexpr char kStart[] = "start";
inline constexpr char kMessages[] = "messages";  // in "respond"
inline constexpr char kContext[] = "context";    // in "respond"
inline constexpr char kHitchhiker[] = "hitchhiker";
inline constexpr char kContainer[] = "container";

// Output objects, one per event.
inline constexpr char kQueued[] = "queued";
inline constexpr char kResponse[] = "response";
inline constexpr char kAnswer[] = "answer";
inline constexpr char kRunning[] = "running";
inline constexpr char kError[] = "error";
inline constexpr char kErrorType[] = "type";
inline constexpr char kErrorWhat[] = "what";
// The members of {"stats": {...}}, written in this order: the order in which
// BoundedHitchhikerService::Stats declares its fields, of the same names.
inline constexpr char kStatsMessages[] = "messages";
inline constexpr char kStatsNames[] = "names";
inline constexpr char kStatsQueued[] = "queued";
inline constexpr char kStatsDrained[] = "drained";
inline constexpr char kStatsDrains[] = "drains";
inline constexpr char kStatsRefused[] = "refused";
inline constexpr char kStatsDropped[] = "dropped";

// Why a line is bad (standard error, after "SOURCE:LINE: "). A name from the
// script follows several of them, quoted (see Quote.h).
inline constexpr char kNotAnEvent[] =
    "an event is a JSON object with exactly one member: \"queue\", \"respond\", \"request\", "
    "\"stats\", \"stop\" or \"start\"";
inline constexpr char kUnknownEvent[] = "unknown event ";
inline constexpr char kQueueNotAnObject[] =
    "\"queue\" takes a QueueHitchhiker object (with \"name\" and \"message\") or null";
inline constexpr char kRespondNotAnObject[] =
    "\"respond\" takes an object with the optional members \"messages\" and \"context\"";
inline constexpr char kRespondUnknownMember[] = "\"respond\" has no member ";
inline constexpr char kMessagesNotAnObject[] =
    "\"messages\" takes an object from a name to an array of messages";
inline constexpr char kEntryNotAnArray[] = "\"messages\" needs an array under ";
inline constexpr char kMessageNotAnObject[] = "a message is an object or null, under ";
inline constexpr char kMessageUnreadable[] = "cannot read a message under ";
inline constexpr char kContextNotAnObject[] = "\"context\" takes an object";
inline constexpr char kContextValue[] =
    "a context value is a boolean, an integer (of int range), a string or null, under ";
inline constexpr char kRequestNotAnObject[] = "\"request\" takes an object";
inline constexpr char kStatsNotAnObject[] = "\"stats\" takes an empty object";
inline constexpr char kStatsUnknownMember[] = "\"stats\" takes an empty object; it has no member ";
inline constexpr char kProviderName[] = "\" takes \"hitchhiker\" or \"container\"";
inline constexpr char kNoticeNeedsText[] = "a Notice is an object with a string \"text\"";
inline constexpr char kNotANotice[] = "the Notice writer was given another message";
inline constexpr char kQueueUnprintable[] =
    "the queued message could not be printed in the response that takes it: ";
inline constexpr char kCannotWrite[] = "cannot write the answer: ";
// A line longer than --max-line-bytes: its length, the limit, its start.
inline constexpr char kLineTooLong[] = "the line is ";
inline constexpr char kLineLimit[] = " bytes, more than the limit of ";
inline constexpr char kLineStart[] = " (--max-line-bytes), and is skipped; it starts ";

// Usage errors (exit status 2).
inline constexpr char kUnknownOption[] = "unknown option ";
inline constexpr char kTooManyScripts[] = "more than one script given";
inline constexpr char kCannotOpen[] = "cannot open ";
inline constexpr char kCannotRead[] = "cannot read ";
inline constexpr char kCannotWriteOutput[] = "cannot write standard output";
// Options that bound the store, and what is wrong with one: a quoted option
// name or value stands before or between these.
inline constexpr char kMaxMessagesOption[] = "--max-messages";
inline constexpr char kMaxPerNameOption[] = "--max-per-name";
inline constexpr char kOverflowOption[] = "--overflow";
inline constexpr char kMaxLineBytesOption[] = "--max-line-bytes";
// The values of --overflow, one per BoundedHitchhikerService::Overflow.
inline constexpr char kRefuseNew[] = "refuse-new";
inline constexpr char kDropOldest[] = "drop-oldest";
inline constexpr char kOptionNeedsValue[] = " needs a value";
inline constexpr char kBadValue[] = "bad value ";
inline constexpr char kValueFor[] = " for ";
inline constexpr char kOptionTwice[] = " given twice";
// Ends both of a bound's reports, followed by the largest std::size_t.
inline constexpr char kLimitRange[] = "; N is a decimal integer from 0 (no limit) to ";
// Ends both of --max-line-bytes's reports, followed by the largest std::size_t.
inline constexpr char kLineLimitRange[] = "; N is a decimal integer from 1 to ";
// Ends both of --overflow's reports.
inline constexpr char kOverflowChoices[] = "; it is refuse-new (the default) or drop-oldest";
inline constexpr char kTryHelp[] = "Try 'hitchhiker-replay --help'.";

inline constexpr char kUsage[] =
    R"(Usage: hitchhiker-replay [--help] [--max-messages N] [--max-per-name N]
                         [--overflow refuse-new|drop-oldest]
                         [--max-line-bytes N] [SCRIPT]

Replays framework events through the hitchhiker providers, as a framework
would deliver them, and prints one JSON object per event on standard output.
SCRIPT holds one JSON object per line; without SCRIPT, or with "-", standard
input is read. Blank lines and lines whose first non-blank character is '#'
are skipped. Each other line must be exactly one JSON object in UTF-8, with
nothing after it but white space; a UTF-8 byte-order mark is not skipped, so
a line that starts with one is bad.

Options:
  --help, -h            print this and exit
  --max-messages N      the store holds at most N messages in all
  --max-per-name N      the store holds at most N messages under any one name
  --overflow refuse-new|drop-oldest
                        what a record that would take the store past a limit
                        does; refuse-new is the default
  --max-line-bytes N    a line of more than N bytes (its '\n' not counted) is
                        bad; from 1, 16777216 (16 MiB) by default
N is a decimal integer; 0, the default, is no limit. --max-messages=N,
--max-per-name=N and --overflow=VALUE work too. With refuse-new, a record
that would take the store past a limit is refused with the error
"Hitchhiker queue is full." and nothing is queued; the next response that
takes the store's messages makes room again. With drop-oldest, the oldest
message under the record's name is dropped to make room and the record is
queued; a record whose name holds nothing (only the limit in all can be
reached then) is refused as with refuse-new. A line longer than
--max-line-bytes (or --max-line-bytes=N) is not held in memory: it is read
to its end, reported with its length and its start, and skipped. After "--",
every argument is a script.

Events:
  {"queue": {"name": NAME, "message": MESSAGE}}    a QueueHitchhiker for the
                                                   hitchhiker provider
  {"respond": {"messages": {NAME: [MESSAGE or null, ...]},
               "context": {KEY: VALUE}}}           an outgoing ContainerResponse
                                                   for the container provider
  {"request": {}}                                  a ContainerRequest
  {"stats": {}}                                    the store's view now
  {"stop": "hitchhiker" | "container"}             the framework stops or starts
  {"start": "hitchhiker" | "container"}            that provider

A MESSAGE under NAME has the type "connector/v1/NAME". Known types:
"connector/v1/Notice", {"text": STRING}, and "connector/v1/QueueHitchhiker".
Context values: true or false (bool), integers (int), strings, null (empty).
{"context": {"isStateRequest": true}} makes a state request.

Output, one line per event:
  {"queued": NAME}                                 the record was queued
  {"response": {"messages": {NAME: [...]}}}        the answered response
  {"running": {"hitchhiker": BOOL, "container": BOOL}}
  {"stats": {"messages": N, "names": N, "queued": N, "drained": N,
             "drains": N, "refused": N, "dropped": N}}
                                                   the store's view
  {"error": {"type": TYPE, "what": TEXT}}          a rejected or thrown answer
In the store's view, "messages" and "names" are what it holds now; since the
start, "queued" counts the messages taken in, "drained" those that responses
took out, "drains" the responses that took what it held (even nothing; state
requests take nothing and do not count), "refused" the records refused by a
limit and "dropped" the messages dropped to make room. "queued" is always
"drained" plus "messages" plus "dropped".

A bad line is reported on standard error with its line number and skipped.
Exit status: 0 when every line was read, 1 when any line was bad, 2 for a
usage error (an unknown or repeated option, a bad or missing value, a script
or standard input that cannot be read) or when standard output cannot be
written.
)";

}  // namespace texts
}  // namespace replay
