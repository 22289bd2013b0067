// A host's plug-in with a JSON form of its own, as a framework team writes
// one: built from the installed headers alone, it registers the form of its
// own message type (Reading) and the library's QueueHitchhiker form with the
// framework's JsonSerializer, reads a record holding a Reading from JSON
// text, queues it through the queueing provider, drains it through a
// container response, writes what came out back to text and checks that it
// is the text it read. Every Poco object is built, read and destroyed inside
// the plug-in, so Poco's template code is instantiated here as in any such
// plug-in. The C loader (PluginLoader.c) opens it, calls plugin_run() and
// closes it, again and again; plugin.map is the version script that keeps
// everything but plugin_run() local.

#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>
#include <Poco/SharedPtr.h>
#include <framework/ContainerServiceProvider.h>
#include <framework/Context.h>
#include <framework/JsonSerializer.h>
#include <framework/Message.h>
#include <hitchhiker/HitchhikerContainerServiceProvider.h>
#include <hitchhiker/HitchhikerJsonSerialization.h>
#include <hitchhiker/HitchhikerServiceImpl.h>
#include <hitchhiker/HitchhikerServiceProviderImpl.h>
#include <hitchhiker/QueueHitchhiker.h>

#include <cstddef>
#include <exception>
#include <memory>
#include <string>
#include <typeinfo>
#include <utility>
#include <vector>

namespace {

using connector::Address;
using connector::Context;
using connector::Message;
using connector::container::v1::ContainerResponse;
using connector::json::JsonSerializer;
using namespace connector::hitchhiker::v1;

constexpr char kQueueName[] = "Reading";
// QueueHitchhiker's form reads the inner message of a record named N under
// "connector/v1/N".
constexpr char kReadingType[] = "connector/v1/Reading";
constexpr char kRecordType[] = "connector/v1/QueueHitchhiker";
// The text the forms write: a record's members in name order (its form's
// object sorts them), a Reading's in the order set, as Poco writes them.
constexpr char kRecordText[] =
    R"({"message":{"sensor":"boiler","celsius":71.5,"samples":[3,1,4]},"name":"Reading"})";

/// The plug-in's own message: one sensor's reading.
class Reading : public Message {
 public:
  Reading(std::string sensor, double celsius, std::vector<int> samples)
      : sensor(std::move(sensor)), celsius(celsius), samples(std::move(samples)) {}

  const std::string sensor;
  const double celsius;
  const std::vector<int> samples;
};

Poco::SharedPtr<Poco::JSON::Object> writeReading(const std::unique_ptr<Message>& message) {
  const auto& reading = dynamic_cast<const Reading&>(*message);
  Poco::SharedPtr<Poco::JSON::Object> object =
      new Poco::JSON::Object(Poco::JSON_PRESERVE_KEY_ORDER);
  object->set("sensor", reading.sensor);
  object->set("celsius", reading.celsius);
  Poco::JSON::Array::Ptr samples = new Poco::JSON::Array();
  for (const int sample : reading.samples) samples->add(sample);
  object->set("samples", samples);
  return object;
}

std::unique_ptr<Message> readReading(Poco::SharedPtr<Poco::JSON::Object> object) {
  std::vector<int> samples;
  const Poco::JSON::Array::Ptr array = object->getArray("samples");
  for (std::size_t i = 0; array && i < array->size(); ++i) {
    samples.push_back(array->getElement<int>(static_cast<unsigned int>(i)));
  }
  return std::make_unique<Reading>(object->getValue<std::string>("sensor"),
                                   object->getValue<double>("celsius"), std::move(samples));
}

/// The Reading form registered for as long as this object lives.
class ReadingForm {
 public:
  explicit ReadingForm(std::shared_ptr<JsonSerializer> serializer)
      : serializer_(std::move(serializer)) {
    serializer_->registerType(kReadingType, typeid(Reading), &writeReading, &readReading);
  }
  ~ReadingForm() { serializer_->unregisterType(typeid(Reading)); }

  ReadingForm(const ReadingForm&) = delete;
  ReadingForm& operator=(const ReadingForm&) = delete;

 private:
  const std::shared_ptr<JsonSerializer> serializer_;
};

// `record` queued through a store's queueing provider and drained through a
// container response: the message the response carried under kQueueName, or
// an empty one.
std::unique_ptr<Message> road(std::unique_ptr<Message> record) {
  auto store = std::make_shared<HitchhikerServiceImpl>();
  auto queueing = std::make_shared<HitchhikerServiceProviderImpl>(store);
  auto container = std::make_shared<HitchhikerContainerServiceProvider>(store);
  queueing->running = true;
  container->running = true;
  queueing->deliver(std::move(record), Address(), std::make_shared<Context>()).get();
  std::unique_ptr<Message> response = std::make_unique<ContainerResponse>();
  std::unique_ptr<Message> out =
      container->deliver(std::move(response), Address(), std::make_shared<Context>()).get();
  auto* carried = dynamic_cast<ContainerResponse*>(out.get());
  if (carried == nullptr) return nullptr;
  auto found = carried->messages.find(kQueueName);
  if (found == carried->messages.end() || found->second.size() != 1) return nullptr;
  return std::move(found->second.front());
}

}  // namespace

// 0 when the record read from text came through the store and wrote back to
// the same text; 1 otherwise, or on any exception.
extern "C" __attribute__((visibility("default"))) int plugin_run() {
  try {
    auto serializer = std::make_shared<JsonSerializer>();
    const ReadingForm reading(serializer);
    const HitchhikerJsonSerialization record(serializer);
    std::unique_ptr<Message> delivered = road(serializer->fromText(kRecordType, kRecordText));
    if (dynamic_cast<const Reading*>(delivered.get()) == nullptr) return 1;
    std::unique_ptr<Message> back =
        std::make_unique<QueueHitchhiker>(kQueueName, std::move(delivered));
    return serializer->toText(back) == kRecordText ? 0 : 1;
  } catch (const std::exception&) {
    return 1;
  }
}
