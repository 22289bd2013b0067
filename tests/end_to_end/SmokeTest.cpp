/*
 * Runs one message down the road on a single thread, then takes a queue record to JSON and back.
 * Both providers share one service, which is how a record delivered to the first reaches a
 * response delivered to the second. The JSON half uses neither provider.
 */
#include <hitchhiker/HitchhikerContainerServiceProvider.h>
#include <hitchhiker/HitchhikerJsonSerialization.h>
#include <hitchhiker/HitchhikerServiceImpl.h>
#include <hitchhiker/HitchhikerServiceProviderImpl.h>
#include <hitchhiker/QueueHitchhiker.h>

#include <gtest/gtest.h>

using namespace connector;
using namespace connector::hitchhiker::v1;

TEST(Smoke, RoadOfOneMessage) {
  auto service = std::make_shared<HitchhikerServiceImpl>();
  auto queueing = std::make_shared<HitchhikerServiceProviderImpl>(service);
  auto container = std::make_shared<HitchhikerContainerServiceProvider>(service);
  queueing->running = true;
  container->running = true;
  std::unique_ptr<Message> record =
      std::make_unique<QueueHitchhiker>("n", std::make_unique<Message>());
  auto answer = queueing->deliver(std::move(record), Address(), std::make_shared<Context>());
  EXPECT_NE(answer.get(), nullptr);
  std::unique_ptr<Message> response = std::make_unique<container::v1::ContainerResponse>();
  auto out = container->deliver(std::move(response), Address(), std::make_shared<Context>());
  auto result = out.get();
  // The cast pointer borrows from result, which must outlive it.
  auto* typed = dynamic_cast<container::v1::ContainerResponse*>(result.get());
  ASSERT_NE(typed, nullptr);
  EXPECT_EQ(typed->messages.at("n").size(), 1u);

  auto serializer = std::make_shared<json::JsonSerializer>();
  {
    // Lives through both conversions and ends with the block, before the serializer.
    HitchhikerJsonSerialization registration(serializer);
    std::unique_ptr<Message> q = std::make_unique<QueueHitchhiker>("x", nullptr);
    const std::string text = serializer->toText(q);
    // Exact text match: a null message is written out, not dropped, and message precedes name.
    EXPECT_EQ(text, R"({"message":null,"name":"x"})");
    // The text carries no type, so the caller names it.
    auto back = serializer->fromText("connector/v1/QueueHitchhiker", text);
    auto* record2 = dynamic_cast<QueueHitchhiker*>(back.get());
    ASSERT_NE(record2, nullptr);
    EXPECT_EQ(record2->name, "x");
    EXPECT_EQ(record2->message, nullptr);
  }
}
