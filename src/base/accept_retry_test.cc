/*
 * Checks which accept errors count as passing shortages, and the sequence of pauses AcceptBackoff
 * hands out.
 */
#include "base/accept_retry.h"

#include <cerrno>
#include <utility>
#include <vector>

#include <asio/error.hpp>
#include <gtest/gtest.h>

namespace tallo {
namespace {

TEST(AcceptRetryTest, OnlyPassingShortagesAreRetried) {
  // The category decides as much as the number: EMFILE in the generic category is rejected,
  // because only the system category and Asio's system category are recognised.
  const std::pair<std::error_code, bool> cases[] = {
      {asio::error::no_descriptors, true},
      {std::error_code(ENFILE, std::system_category()), true},
      {std::error_code(EMFILE, std::system_category()), true},
      {asio::error::no_buffer_space, true},
      {asio::error::no_memory, true},
      {asio::error::connection_aborted, true},
      {asio::error::operation_aborted, false},
      {asio::error::bad_descriptor, false},
      {asio::error::invalid_argument, false},
      {asio::error::eof, false},
      {std::error_code(EMFILE, std::generic_category()), false},
  };
  for (const auto& [ec, transient] : cases) {
    EXPECT_EQ(IsTransientAcceptError(ec), transient) << ec.category().name() << " " << ec.message();
  }
}

TEST(AcceptRetryTest, BackoffDoublesUpToASecondAndResets) {
  AcceptBackoff backoff;
  std::vector<long long> pauses;
  for (int i = 0; i < 10; ++i) pauses.push_back(backoff.Next().count());
  // Each pause doubles from 5 ms. 640 doubled is 1280, which is capped to 1000, and the pause
  // stays there until Reset.
  EXPECT_EQ(pauses, (std::vector<long long>{5, 10, 20, 40, 80, 160, 320, 640, 1000, 1000}));
  backoff.Reset();
  EXPECT_EQ(backoff.Next().count(), 5);
}

}  // namespace
}  // namespace tallo
