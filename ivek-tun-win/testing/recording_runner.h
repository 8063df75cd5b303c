// Test-only: a CommandRunner that records every command, in order, and answers by rules.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ivek-tun-win/routes.h"

namespace ivek::tun::testing {

struct Call {
  bool fired = false;
  Command command;
};

// Answers every command with exit 0 and no output unless a rule says otherwise, and records it.
class RecordingRunner : public CommandRunner {
 public:
  using Rule = std::function<std::optional<std::expected<CommandOutput, std::error_code>>(const Command&)>;

  std::expected<CommandOutput, std::error_code> run(const Command& command) override {
    calls.push_back({false, command});
    for (const auto& rule : rules) {
      if (auto answer = rule(command)) return *answer;
    }
    return CommandOutput{};
  }
  std::expected<void, std::error_code> fire(const Command& command) override {
    calls.push_back({true, command});
    if (fire_error) return std::unexpected(fire_error);
    return {};
  }
  void pause(std::chrono::milliseconds duration) override { paused += duration; }

  // "run route.exe PRINT -4", "fire netsh.exe ...": the calls as readable lines.
  [[nodiscard]] std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (const auto& call : calls) out.push_back((call.fired ? "fire " : "run ") + call.command.joined());
    return out;
  }

  std::vector<Rule> rules;
  std::vector<Call> calls;
  std::error_code fire_error;
  std::chrono::milliseconds paused{0};
};

// A rule: commands whose joined line starts with `prefix` exit with `code` and print `output`.
inline RecordingRunner::Rule answer(std::string prefix, std::int32_t code, std::string output = "") {
  return [=](const Command& c) -> std::optional<std::expected<CommandOutput, std::error_code>> {
    if (!c.joined().starts_with(prefix)) return std::nullopt;
    return CommandOutput{code, output};
  };
}

}  // namespace ivek::tun::testing
