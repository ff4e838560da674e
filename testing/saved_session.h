// Test support: a live saved Human session for an API origin, written
// through the CLI's own session store as `tolve auth login` leaves it.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "cli/login/session_store.h"
#include "local-ipc/session.h"

namespace brackwen::testing {

inline ::testing::AssertionResult save_live_session(const std::filesystem::path& config,
                                                    const std::string& origin,
                                                    const std::string& token) {
  const ipc::Session session{token, std::chrono::time_point_cast<std::chrono::nanoseconds>(
                                        std::chrono::system_clock::now() + std::chrono::hours(1))};
  auto absent = cli::snapshot_human_session(config, origin);
  if (!absent.ok()) return ::testing::AssertionFailure() << "no session snapshot";
  auto saved = cli::save_human_session(config, origin, session, *absent);
  if (!saved.ok() || !*saved) return ::testing::AssertionFailure() << "session not saved";
  return ::testing::AssertionSuccess();
}

}  // namespace brackwen::testing
