/*
 * Turns the replies and failures of the status commands into what is printed. A model status is
 * parsed into a record, checked, and written again from that record, so undeclared members vanish.
 * A failure can be swapped for one fixed message with a hint about the fallback file, while the
 * Runtime status is edited in place.
 */
#include "cli/commands/status_output.h"

#include <algorithm>
#include <filesystem>

#include "cli/login/records.h"
#include "cli/output/redaction.h"
#include "local-ipc/dirs.h"
#include "local-ipc/origin.h"

namespace brackwen::cli {

namespace {

constexpr std::string_view kSources[] = {"file", "agent", "desktop", "environment"};
constexpr std::string_view kFormats[] = {"anthropic", "openai"};

template <std::size_t N>
bool one_of(const std::string& text, const std::string_view (&names)[N]) {
  return std::find(std::begin(names), std::end(names), text) != std::end(names);
}

bool sound_provider(const std::optional<ProviderInfo>& info) {
  return !info || (one_of(info->source, kSources) && one_of(info->format, kFormats) &&
                   ipc::normalize_origin(info->base_url).has_value());
}

std::string fallback_hint() {
  std::optional<std::filesystem::path> dir = ipc::config_dir();
  // A relative path, or one with a ".." part such as "/home/ann/../conf", is not shown; the
  // general advice is given instead.
  if (dir && dir->is_absolute() &&
      std::none_of(dir->begin(), dir->end(), [](const auto& part) { return part == ".."; })) {
    return "Private fallback for this shell: " + (*dir / "jcode.env").string();
  }
  return "Set BRACKWEN_CONFIG_DIR to an absolute private directory for jcode.env.";
}

}  // namespace

Result<DaemonReply, CliError> shape_model_status(DaemonReply reply) {
  Json value;
  CliError error;
  if (!expect_valid_reply(std::move(reply), value, error)) return fail(std::move(error));
  auto status = model_status_from_value(value);
  if (!status || !status->env_file.starts_with('/') || !sound_provider(status->manual) ||
      !sound_provider(status->provider)) {
    return fail(invalid_response_error());
  }
  return DaemonReply(serialize_model_status(*status));
}

CliError model_status_unchecked_error(CliError error) {
  CliError replaced = new_cli_error(
      error.exit_status, "model_status_unchecked",
      "Model configuration status could not be checked. Runtime installation is separate. " +
          fallback_hint());
  // Runs after the hint is joined, so the path in it passes through redaction too.
  redact_cli_error(replaced, std::nullopt);
  return replaced;
}

void describe_read_only_access(Json& reply) {
  if (!reply.is_object()) return;
  auto agents = reply.find("agents");
  if (agents == reply.end() || !agents->is_array()) return;
  for (Json& agent : *agents) {
    if (!agent.is_object()) continue;
    auto access = agent.find("workspaceAccess");
    if (access != agent.end() && access->is_string() && *access == "read-only") {
      *access = "No file access authorized";
    }
  }
}

}  // namespace brackwen::cli
