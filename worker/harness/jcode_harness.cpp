/*
 * Loads provider settings in a preflight and later runs a turn with them. The preflight hands its
 * caller a shared, read-only settings object and drops the directories it opened; the turn
 * recognises that object, opens the directories again and passes both on to the turn runner. The
 * enrolment check stands apart and drives a coroutine to its end on the calling thread.
 */
#include "worker/harness/jcode_harness.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <optional>

#include "llm/health.h"
#include "worker/harness/jcode_launch.h"
#include "worker/harness/jcode_turn.h"

namespace brackwen::worker::harness {

namespace asio = boost::asio;

namespace {

// The provider settings a preflight loaded; the turn takes them over.
class JcodeProviderSettings final : public JcodeModelSettings {
 public:
  explicit JcodeProviderSettings(llm::ProviderConnection connection)
      : connection_(std::move(connection)) {}
  // A digest that changes with the provider, endpoint, model or key and
  // shows none of them.
  std::string provider_identity() const override { return llm::provider_fingerprint(connection_); }
  const llm::ProviderConnection& connection() const { return connection_; }

 private:
  llm::ProviderConnection connection_;
};

// An empty string counts as no file named, which makes the provider load fall back to the default
// configuration directory.
std::optional<std::string> non_empty(const std::optional<std::string>& text) {
  if (!text || text->empty()) return std::nullopt;
  return text;
}

class JcodeHarnessImpl final : public JcodeHarness {
 public:
  ModelSettingsResult preflight(const JcodePreflightRequest& request) override {
    auto context = preflight_jcode_harness(request.state_root_path, request.repo_path, std::nullopt,
                                           non_empty(request.env_file), request.loopback_http);
    if (!context) return fail(context.error());
    return std::shared_ptr<const JcodeModelSettings>(
        std::make_shared<JcodeProviderSettings>(std::move(context->provider)));
  }

  asio::awaitable<Result<HarnessTurn, HarnessError>> run_turn(JcodeTurnRequest request) override {
    const auto* settings = dynamic_cast<const JcodeProviderSettings*>(request.model_settings.get());
    // Null settings and settings of another type both give a null pointer here, so neither reaches
    // the turn.
    if (settings == nullptr) co_return fail(HarnessError::kModelSettings);
    auto context = prepare_harness_dirs(request.state_root_path, request.repo_path, std::nullopt);
    if (!context) co_return fail(context.error());
    // Copied, not moved, because the settings object is const and shared with its other holders.
    context->provider = settings->connection();
    JcodeTurnInput input{std::move(*context), std::move(request.prompt),
                         std::move(request.resume_session), std::move(request.executable),
                         std::move(request.sessions_dir)};
    auto outcome = co_await run_jcode_turn(std::move(input));
    if (!outcome) co_return fail(outcome.error());
    co_return HarnessTurn{std::move(outcome->text), std::move(outcome->session_id)};
  }
};

// Takes check by value so that the coroutine owns its copy; out is a reference and must outlive
// io.run().
asio::awaitable<void> check_into(JcodeProcessCheck check,
                                 std::optional<Result<void, HarnessError>>& out) {
  out.emplace(co_await check_jcode_setup(check.state_root, check.repo, non_empty(check.env_file),
                                         check.loopback_http, check.executable));
}

}  // namespace

Result<void, HarnessError> check_jcode_process(const JcodeProcessCheck& check) {
  asio::io_context io;
  std::optional<Result<void, HarnessError>> out;
  // An exception is dropped here and leaves out empty, which the test after the run turns into an
  // error.
  asio::co_spawn(io, check_into(check, out), [](std::exception_ptr) {});
  io.run();
  if (!out) return fail(HarnessError::kJcodeStockRequired);
  return std::move(*out);
}

std::unique_ptr<JcodeHarness> make_jcode_harness() { return std::make_unique<JcodeHarnessImpl>(); }

}  // namespace brackwen::worker::harness
