/*
 * Builds the answers of the model routes by appending JSON text piece by piece to one string. The
 * body builders stop at the first text the JSON writer refuses; the half-built string is then
 * dropped and the public writers send the fixed plain-text 500 instead. Enum values pass through
 * the name functions, whose literals are quoted as they are, while paths, URLs and model texts go
 * through the escaping writer.
 */
#include "runtime/records/model_replies.h"

#include "local-ipc/base/result.h"
#include "local-ipc/json/json_writer.h"

namespace brackwen::records {

using namespace json;
namespace {

ModelReply json_reply(std::string body) {
  return ModelReply{200, std::string(kJsonContentType), std::move(body)};
}

// The same body is sent when the refused text is a base URL or a model name, not only when it is a
// path.
ModelReply failure_reply() {
  return ModelReply{500, std::string(kPlainTextContentType), std::string(kInvalidPathBody)};
}

// Only for the fixed names below; a text from outside would break the JSON at its first quote or
// backslash.
void append_name(std::string& out, std::string_view name) {
  // Our own names need no escaping.
  out += '"';
  out += name;
  out += '"';
}

Result<void, Error> append_optional_string(std::string& out,
                                           const std::optional<std::string>& text) {
  // Absent becomes `null`, while a present but empty text becomes `""`, so a reader can tell the
  // two apart.
  if (!text) {
    out += "null";
    return {};
  }
  return append_json_string(out, *text);
}

Result<void, Error> append_provider(std::string& out, const std::optional<ProviderInfo>& info) {
  if (!info) {
    out += "null";
    return {};
  }
  out += R"({"source":)";
  append_name(out, provider_source_name(info->source));
  out += R"(,"format":)";
  append_name(out, provider_format_name(info->format));
  out += R"(,"base_url":)";
  BRACKWEN_TRY(append_json_string(out, info->base_url));
  out += R"(,"model":)";
  BRACKWEN_TRY(append_optional_string(out, info->model));
  out += '}';
  return {};
}

Result<std::string, Error> settings_body(const ModelStatus& status) {
  std::string out;
  out.reserve(128);
  out += R"({"env_file":)";
  // On POSIX `native()` gives the path's bytes unconverted, so a path holding the byte 0xFF
  // reaches the JSON writer as it is and is refused there.
  BRACKWEN_TRY(append_json_string(out, status.env_file.native()));
  out += R"(,"default_model":)";
  BRACKWEN_TRY(append_optional_string(out, status.default_model));
  out += R"(,"manual":)";
  BRACKWEN_TRY(append_provider(out, status.manual));
  out += R"(,"provider":)";
  BRACKWEN_TRY(append_provider(out, status.provider));
  out += R"(,"status":)";
  append_name(out, model_health_name(status.status));
  out += '}';
  return out;
}

Result<std::string, Error> catalog_body(const ModelCatalogReply& catalog) {
  std::string out;
  out.reserve(128);
  out += R"({"models":[)";
  bool first = true;
  for (const ModelChoice& choice : catalog.models) {
    // The comma goes before each entry but the first, so an empty list gives `{"models":[]}`.
    if (!first) out += ',';
    first = false;
    out += R"({"id":)";
    BRACKWEN_TRY(append_json_string(out, choice.id));
    out += R"(,"name":)";
    BRACKWEN_TRY(append_json_string(out, choice.name));
    out += '}';
  }
  out += "]}";
  return out;
}

}  // namespace

std::string_view provider_source_name(ProviderSource source) {
  switch (source) {
    case ProviderSource::kEnvironment:
      return "environment";
    case ProviderSource::kFile:
      return "file";
    case ProviderSource::kDesktop:
      return "desktop";
  }
  // Reached only by a value outside the enum, such as one made by a cast. The switch has no
  // default, which lets compilers warn when a new enumerator is left out.
  return "environment";
}

std::string_view provider_format_name(ProviderFormat format) {
  switch (format) {
    case ProviderFormat::kOpenai:
      return "openai";
    case ProviderFormat::kAnthropic:
      return "anthropic";
  }
  return "openai";
}

std::string_view model_health_name(ModelHealth health) {
  switch (health) {
    case ModelHealth::kMissing:
      return "missing";
    case ModelHealth::kModelMissing:
      return "model_missing";
    case ModelHealth::kInvalid:
      return "invalid";
    case ModelHealth::kUnverified:
      return "unverified";
    case ModelHealth::kConnected:
      return "connected";
    case ModelHealth::kRejected:
      return "rejected";
    case ModelHealth::kUnavailable:
      return "unavailable";
  }
  return "missing";
}

ModelReply write_model_settings_reply(const ModelStatus& status) {
  auto body = settings_body(status);
  if (!body.ok()) return failure_reply();
  return json_reply(std::move(body).value());
}

ModelReply write_model_catalog_reply(const ModelCatalogReply& catalog) {
  auto body = catalog_body(catalog);
  // The catalog's texts come from a JSON reply and so are always UTF-8; should
  // one not be, the answer is the routes' one encoding failure.
  if (!body.ok()) return failure_reply();
  return json_reply(std::move(body).value());
}

}  // namespace brackwen::records
