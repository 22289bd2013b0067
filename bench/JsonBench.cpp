// Item 6: a QueueHitchhiker holding a notice, written to a Poco object and
// read back through the serializer, against the same Poco objects built and
// read by hand. Item 8: a response of many names written as text, per name,
// at 100,000 names against 1,000 (and, for context, 10,000).

#include "ResponseTree.h"

#include <hitchhiker/HitchhikerJsonSerialization.h>
#include <hitchhiker/QueueHitchhiker.h>

#include <framework/JsonSerializer.h>
#include <framework/Message.h>

#include <Poco/JSON/Object.h>
#include <Poco/SharedPtr.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <typeinfo>
#include <utility>

namespace {

using connector::hitchhiker::v1::HitchhikerJsonSerialization;
using connector::hitchhiker::v1::QueueHitchhiker;
using connector::json::JsonSerializer;
using MessagePtr = std::unique_ptr<connector::Message>;
using ObjectPtr = Poco::SharedPtr<Poco::JSON::Object>;

constexpr char kNoticeName[] = "Notice";
constexpr char kNoticeTypeName[] = "connector/v1/Notice";
constexpr char kQueueHitchhikerTypeName[] = "connector/v1/QueueHitchhiker";

/// A small message of the kind users queue: a text and a level.
class Notice : public connector::Message {
 public:
  Notice(std::string text, int level) : text(std::move(text)), level(level) {}
  std::string text;
  int level;
};

ObjectPtr writeNotice(const Notice& notice) {
  ObjectPtr object = new Poco::JSON::Object(0);
  object->set("text", notice.text);
  object->set("level", notice.level);
  return object;
}

std::unique_ptr<Notice> readNotice(const Poco::JSON::Object& object) {
  return std::make_unique<Notice>(object.getValue<std::string>("text"),
                                  object.getValue<int>("level"));
}

MessagePtr makeRecord() {
  return std::make_unique<QueueHitchhiker>(kNoticeName,
                                           std::make_unique<Notice>("disk almost full", 2));
}

void Json_Library(benchmark::State& state) {
  auto serializer = std::make_shared<JsonSerializer>();
  HitchhikerJsonSerialization form(serializer);
  serializer->registerType(
      kNoticeTypeName, typeid(Notice),
      [](const MessagePtr& message) { return writeNotice(static_cast<const Notice&>(*message)); },
      [](ObjectPtr object) -> MessagePtr { return readNotice(*object); });
  // The framework holds its type names as strings; none is built per call.
  const std::string typeName = kQueueHitchhikerTypeName;
  const MessagePtr record = makeRecord();
  for (auto _ : state) {
    ObjectPtr object = serializer->serialize(record);
    MessagePtr back = serializer->deserialize(typeName, object);
    benchmark::DoNotOptimize(back.get());
  }
  serializer->unregisterType(typeid(Notice));
}
BENCHMARK(Json_Library);

void Json_ByHand(benchmark::State& state) {
  const MessagePtr record = makeRecord();
  for (auto _ : state) {
    const auto& queued = static_cast<const QueueHitchhiker&>(*record);
    ObjectPtr object = new Poco::JSON::Object(0);
    object->set("name", queued.name);
    object->set("message", writeNotice(static_cast<const Notice&>(*queued.message)));
    const std::string name = object->optValue<std::string>("name", std::string());
    ObjectPtr inner = object->getObject("message");
    MessagePtr back = std::make_unique<QueueHitchhiker>(name, readNotice(*inner));
    benchmark::DoNotOptimize(back.get());
  }
}
BENCHMARK(Json_ByHand);

// ---- Item 8: JsonSerializer::stringify of a drained response's tree (see
// ResponseTree.h), built beforehand. Timed by the clock around the one call;
// ns_per_name is that time divided by the names.

void Json_WriteNames(benchmark::State& state) {
  const auto names = static_cast<std::size_t>(state.range(0));
  const ObjectPtr tree = bench::responseTree(names);
  double seconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    std::string text = JsonSerializer::stringify(tree);
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(elapsed);
    seconds += elapsed;
    benchmark::DoNotOptimize(text.data());
  }
  state.counters["ns_per_name"] = benchmark::Counter(
      seconds * 1e9 / (static_cast<double>(state.iterations()) * static_cast<double>(names)));
}
BENCHMARK(Json_WriteNames)->Arg(1000)->Arg(10000)->Arg(100000)->UseManualTime();

}  // namespace
