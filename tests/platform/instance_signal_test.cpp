#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "platform/platform.h"

namespace {

using platform::InstanceSignal;

// A name of this test alone, so that tests running side by side never share a signal.
std::string UniqueName() {
  static std::atomic<int> counter{0};
  return "test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
}

TEST(InstanceSignal, TheFirstCreatesLaterOnesFindItAndItsNameDiesWithIt) {
  const std::string name = UniqueName();
  EXPECT_FALSE(InstanceSignal::Send(name));  // nobody holds it yet
  auto first = std::make_unique<InstanceSignal>(name);
  ASSERT_EQ(first->state(), InstanceSignal::State::kCreated);
  EXPECT_EQ(InstanceSignal(name).state(), InstanceSignal::State::kExists);
  EXPECT_EQ(InstanceSignal(UniqueName()).state(), InstanceSignal::State::kCreated);
  first.reset();
  EXPECT_FALSE(InstanceSignal::Send(name));
  EXPECT_EQ(InstanceSignal(name).state(), InstanceSignal::State::kCreated);
}

TEST(InstanceSignal, SignalsBeforeAWaitCollapseIntoOneWakeUp) {
  const std::string name = UniqueName();
  InstanceSignal holder(name);
  ASSERT_EQ(holder.state(), InstanceSignal::State::kCreated);
  EXPECT_EQ(holder.Wait(0), InstanceSignal::WaitResult::kTimeout);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(InstanceSignal::Send(name));
  EXPECT_EQ(holder.Wait(-1), InstanceSignal::WaitResult::kSignalled);
  EXPECT_EQ(holder.Wait(0), InstanceSignal::WaitResult::kTimeout);
  ASSERT_TRUE(InstanceSignal::Send(name));
  EXPECT_EQ(holder.Wait(-1), InstanceSignal::WaitResult::kSignalled);
}

TEST(InstanceSignal, CloseWakesAWaitingThreadAndLaterWaitsReturnAtOnce) {
  InstanceSignal holder(UniqueName());
  ASSERT_EQ(holder.state(), InstanceSignal::State::kCreated);
  std::atomic<int> result{-1};
  std::thread waiter([&] { result = static_cast<int>(holder.Wait(-1)); });
  holder.Close();
  waiter.join();
  EXPECT_EQ(result, static_cast<int>(InstanceSignal::WaitResult::kClosed));
  EXPECT_EQ(holder.Wait(-1), InstanceSignal::WaitResult::kClosed);
}

}  // namespace
