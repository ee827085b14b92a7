#include "foundation/extended_context/extended_context.hpp"

#include <atomic>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace lumora::foundation::extended_context {
namespace {

Status E(const char* text) { return Error(text); }

TEST(WithCancelErr, ErrHoldsTheFirstErrorGivenToCancel) {
  struct Case {
    const char* name;
    std::vector<Status> calls;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {"A then B gives A", {E("A"), E("B")}, "A"},
      {"none then B gives B", {Ok(), E("B")}, "B"},
      {"none only gives none", {Ok(), Ok()}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::stop_source parent;
    auto [ctx, cancel] = WithCancelErr(parent.get_token());
    EXPECT_FALSE(ctx->Done().stop_requested());
    EXPECT_TRUE(ctx->Err());
    cancel(c.calls.front());
    // The context ends with the first call, whatever it carries.
    EXPECT_TRUE(ctx->Done().stop_requested());
    for (std::size_t i = 1; i < c.calls.size(); ++i) cancel(c.calls[i]);
    EXPECT_EQ(!ctx->Err() ? std::optional<std::string>(ctx->Err().error().message()) : std::nullopt, c.want);
    EXPECT_FALSE(parent.stop_requested()) << "cancelling the child stopped the parent";
  }
}

TEST(WithCancelErr, ParentStopEndsTheChildWithoutAnError) {
  std::stop_source parent;
  auto [ctx, cancel] = WithCancelErr(parent.get_token());
  std::atomic<bool> callback_ran{false};
  std::stop_callback on_stop(ctx->Token(), [&] { callback_ran = true; });
  parent.request_stop();
  EXPECT_TRUE(ctx->Done().stop_requested());
  EXPECT_TRUE(callback_ran);
  EXPECT_TRUE(ctx->Err());
}

TEST(WithCancelErr, AStoppedParentGivesAnEndedChild) {
  std::stop_source parent;
  parent.request_stop();
  auto [ctx, cancel] = WithCancelErr(parent.get_token());
  EXPECT_TRUE(ctx->Done().stop_requested());
  EXPECT_TRUE(ctx->Err());
}

TEST(WithCancelErr, ConcurrentCancelsKeepExactlyOneOfTheirErrors) {
  auto [ctx, cancel] = WithCancelErr(std::stop_token());
  constexpr int kThreads = 8;
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&cancel, i] {
        for (int j = 0; j < 100; ++j) cancel(Error("err " + std::to_string(i)));
      });
    }
  }
  ASSERT_FALSE(ctx->Err());
  const std::string kept = ctx->Err().error().message();
  EXPECT_EQ(kept.rfind("err ", 0), 0u) << kept;
  cancel(Error("late"));
  EXPECT_EQ(ctx->Err().error().message(), kept);
}

}  // namespace
}  // namespace lumora::foundation::extended_context
