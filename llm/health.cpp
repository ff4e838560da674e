/*
 * Ties the outcome of a connection test to the exact configuration tested by storing a digest of
 * that configuration beside the status. Saving resolves the provider again from the connection's
 * directory and writes only when both digests agree, so a test that ends after a settings change
 * records nothing. Reading only parses; comparing fingerprints is left to the caller.
 */
#include "llm/health.h"

#include <nlohmann/json.hpp>

#include "llm/config_dir.h"
#include "llm/provider_config.h"
#include "llm/settings.h"
#include "local-ipc/json/json_reader.h"
#include "local-ipc/platform/private_dir.h"
#include "local-ipc/sha256.h"

namespace brackwen::llm {

namespace {

using Json = nlohmann::ordered_json;

}  // namespace

std::string provider_fingerprint(const ProviderConnection& connection) {
  std::string text(format_display_name(connection.format));
  // The separators keep the field boundaries in the digest: endpoint "ab" with model "c" and
  // endpoint "a" with model "bc" would otherwise hash the same text.
  text += '\0';
  text += connection.endpoint;
  text += '\0';
  text += connection.model;
  text += '\0';
  text += connection.key;
  return ipc::sha256_hex(text);
}

Result<Health, Error> read_health(std::string_view bytes) {
  return json::read_json_text(bytes, [](const Json& value) -> Result<Health, Error> {
    Health health;
    const json::Field fields[] = {
        {"fingerprint", json::Presence::kRequired, json::into(health.fingerprint, json::read_text)},
        {"status", json::Presence::kRequired, json::into(health.status, read_status)},
    };
    BRACKWEN_TRY(json::read_record(value, json::kTolerantRecord, fields));
    return health;
  });
}

void save_llm_health(const ProviderConnection& connection, Status status) {
  if (!connection.location) return;
  const std::filesystem::path& config_dir = *connection.location;
  const std::string fingerprint = provider_fingerprint(connection);
  auto current = load_effective_provider(config_dir);
  if (!current || provider_fingerprint(*current) != fingerprint) return;

  auto dir = ipc::open_existing_private_dir(config_dir);
  if (!dir && dir.error().kind == ipc::IoKind::kNotFound) {
    if (!ipc::create_private_dir(config_dir)) return;
    dir = ipc::open_existing_private_dir(config_dir);
  }
  if (!dir) return;
  // The bytes are not used: this read only finds out whether the record may be replaced. A missing
  // file is fine; any other failure, such as a file over the limit, ends the save.
  auto existing = ipc::read_file_limited(*dir, config_dir / kHealthFileName, kModelFileLimit);
  if (!existing && existing.error().kind != ipc::IoKind::kNotFound) return;

  Json record = Json::object();
  record["fingerprint"] = fingerprint;
  record["status"] = status_name(status);
  const std::string text = record.dump();
  if (text.size() > kModelFileLimit) return;
  // A fresh private file moved over the old record: one written with the
  // umask's mode would fail the owner-only check of every later reader and
  // writer, and block the record for good.
  (void)ipc::write_private_file_atomic(*dir, kHealthFileName, text);
}

}  // namespace brackwen::llm
