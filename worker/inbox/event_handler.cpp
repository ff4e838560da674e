/*
 * Takes one validated inbox event from admission to its acknowledgement. handle() fetches the
 * Topic state and the source message and derives a scope from them; the pending stage in the
 * journal then decides whether to acknowledge, post a stored reply or run the harness.
 * run_new_turn() journals the turn before the harness starts and the reply before it is posted,
 * while turn_ticker() can end the harness run early. post_reply() and complete() send the reply,
 * advance the journal and acknowledge. An event that needs no reply leaves early through finish().
 */
#include "worker/inbox/event_handler.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <nlohmann/json.hpp>
#include <variant>

#include "local-ipc/identifiers.h"
#include "local-ipc/json_strict.h"
#include "local-ipc/local_api.h"
#include "local-ipc/net/clock_timer.h"
#include "local-ipc/unicode_class.h"
#include "local-ipc/utf8.h"
#include "worker/inbox/event_cursor.h"
#include "worker/inbox/event_finish.h"
#include "worker/inbox/event_operations.h"
#include "worker/inbox/prompt_text.h"
#include "worker/inbox/route_admission.h"
#include "worker/inbox/topic_read.h"
#include "worker/registry/lock_file.h"
#include "worker/types/message_records.h"

namespace brackwen::worker::inbox {

namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

using Kind = RemoteErrorKind;

ServeError remote(Kind kind) { return ServeError{RemoteError{kind, 0}}; }
ServeError remote(RemoteError error) { return ServeError{error}; }
ServeError io_fault(IoError error) { return ServeError{std::move(error)}; }
ServeError message(std::string_view text) { return ServeError::message(text); }

// The event can no longer be answered: it is finished, not failed.
bool benign(Kind kind) {
  // Kinds outside this list, such as Transport, go back to the caller as errors, and the event
  // stays unacknowledged as processed.
  return kind == Kind::EventUnavailable || kind == Kind::RouteUnavailable ||
         kind == Kind::StaleGrant || kind == Kind::TopicSuperseded;
}

// A text member of the entry that the step needs: empty is an incomplete
// enrollment.
ServeResult<std::string> require_entry_text(const std::string& text) {
  if (text.empty()) return fail(message(kIncompleteEnrollment));
  return text;
}

// The reply mode comes from the run's effective settings: the entry's top
// level never holds these members.
ReplyMode reply_mode(const Settings& settings, bool topic) {
  // The order matters: "disabled" silences both kinds of event, while "direct-only" is looked at
  // only after direct messages have got their answer.
  if (settings.reply_policy == "disabled") return ReplyMode::kNone;
  if (!topic) return ReplyMode::kDirect;
  if (settings.new_messages == "direct-only") return ReplyMode::kNone;
  return ReplyMode::kTopic;
}

// A harness session id in one of the usual UUID forms, in its lower-case
// hyphenated form.
std::optional<std::string> normalize_uuid(std::string_view text) {
  // The prefix goes first, so a value may carry both the prefix and braces. What is left must be
  // 36 characters with hyphens or 32 without.
  if (text.starts_with("urn:uuid:")) text.remove_prefix(9);
  if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
    text = text.substr(1, 36);
  }
  std::string digits;
  if (text.size() == 36) {
    for (std::size_t i = 0; i < text.size(); ++i) {
      const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
      // One comparison refuses both a missing hyphen at these four places and a stray one
      // elsewhere.
      if (dash != (text[i] == '-')) return std::nullopt;
      if (!dash) digits += text[i];
    }
  } else if (text.size() == 32) {
    digits = text;
  } else {
    return std::nullopt;
  }
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    const char c = digits[i];
    const char lower = (c >= 'A' && c <= 'F') ? static_cast<char>(c - 'A' + 'a') : c;
    if (!((lower >= '0' && lower <= '9') || (lower >= 'a' && lower <= 'f'))) return std::nullopt;
    // These positions count digits without hyphens, so they are 8, 12, 16 and 20 here but 8, 13,
    // 18 and 23 in the hyphenated text above.
    if (i == 8 || i == 12 || i == 16 || i == 20) out += '-';
    out += lower;
  }
  return out;
}

// The limit counts Unicode scalars, not bytes, so "é" counts once although it takes two bytes in
// UTF-8. Text that does not decode is refused.
bool reply_text_fits(std::string_view text) {
  if (text.empty() || text.find('\0') != std::string_view::npos) return false;
  const auto scalars = ipc::decode_utf8(text);
  return scalars && scalars->size() <= kMaxPostReplyChars;
}

// The state of one event across many suspensions. The journal and the run are held by reference
// and must outlive the handler. The optional members are filled in the order in which handle()
// proceeds, and later steps dereference them without asking again.
class EventHandler {
 public:
  EventHandler(InboxCheckpoint subscription, Journal& journal, InboxRun& run, ValidatedEvent event)
      : subscription_(std::move(subscription)),
        journal_(journal),
        run_(run),
        host_(run.host),
        event_(std::move(event)) {}

  asio::awaitable<ServeResult<void>> handle();

 private:
  const InboxEvent& event() const { return *event_.event; }
  const ManagedConfig& entry() const { return host_.entry().config; }

  asio::awaitable<ServeResult<void>> finish() {
    co_return co_await finish_inbox_event(run_, event_, journal_);
  }

  // Fetches the Topic state again (it must not have changed) and then the
  // message.
  asio::awaitable<Result<SourceFetch, RemoteError>> recheck_event_source() {
    if (topic_) {
      auto again = co_await fetch_event_topic(run_.client, event_.event, host_.clock());
      if (!again) co_return fail(again.error());
      // Any difference from the state first read counts as superseded, because the scope and the
      // guard sent with the reply were built from that first state. A direct message has no Topic
      // state, so only its message is fetched again.
      if (*again != *topic_) co_return fail(RemoteError{Kind::TopicSuperseded, 0});
    }
    co_return co_await fetch_source_message(run_.client, event_.event);
  }

  asio::awaitable<ServeResult<void>> run_new_turn(const std::string& prompt);
  asio::awaitable<ServeResult<HarnessTurn>> race_turn(HarnessTurnRequest request);
  asio::awaitable<ServeError> turn_ticker();
  asio::awaitable<ServeResult<void>> post_reply();
  asio::awaitable<ServeResult<void>> complete(bool keep_session);
  asio::awaitable<Result<void, RemoteError>> send_post(const std::string& text,
                                                       const wire::Message& source);

  InboxCheckpoint subscription_;
  Journal& journal_;
  InboxRun& run_;
  RunHost& host_;
  ValidatedEvent event_;

  std::optional<StrictEvent> strict_;
  // Set for Topic events only; later steps take an empty value to mean a direct message.
  std::optional<TopicRead> topic_;
  // The message as first fetched, against which later fetches are compared.
  std::optional<SourceFetch> source_;
  std::optional<AdmittedRoute> admitted_;
  TurnRoute route_;
  // Ties a journalled turn to the route, the sender and, for a Topic, its two revisions.
  std::string scope_;
  // Kept as a member so that the lock is held through every later step of the event, the harness
  // run included.
  LockHandle turn_lock_;
  Clock::SteadyTime recheck_at_{};
  Clock::SteadyTime renew_at_{};
};

// The pending stage steers a repeated pass: Ack needs only the acknowledgement, Ready has a reply
// to post, and Started means that a harness run was begun without a recorded result. With nothing
// pending, a new turn is run.
asio::awaitable<ServeResult<void>> EventHandler::handle() {
  // Admission.
  strict_ = parse_inbox_event_kind(event_.text);
  if (!strict_) co_return fail(message(kInvalidInboxEvent));
  // With 7 completed, an event with sequence 7 or lower is refused, so a finished event is not
  // handled twice.
  if (event().sequence <= journal_.record.completed) co_return fail(message(kCheckpointBehind));
  const AgentIdentity& identity = run_.client.identity();
  // The route is first tried without data. NoTopicData is the wanted answer here: the event itself
  // raised no objection and only the data is lacking. The comparison then makes sure that the
  // strict parse and the validated event describe the same event.
  if (!std::holds_alternative<NoTopicData>(admit_inbox_route(identity, *strict_, std::nullopt)) ||
      strict_->event_id != event().event_id || strict_->sequence != event().sequence) {
    co_return fail(message(kRouteRejected));
  }
  auto lock = host_.lock_turn();
  if (!lock) co_return fail(lock.error());
  turn_lock_ = std::move(lock).value();
  // Checked after the lock is taken, since the entry may have changed while another holder had it.
  auto same = host_.recheck_entry();
  if (!same) co_return fail(at_step(same.error(), "handle_inbox_event"));
  const auto& pending = journal_.record.pending;
  // The reply was dealt with in an earlier pass, so running the steps below again could post it
  // twice.
  if (pending && std::holds_alternative<journal::Ack>(pending->stage)) {
    co_return co_await ack_and_journal_event(run_, event_, journal_);
  }

  // The event's data.
  if (const DmRoute* dm = event().dm()) {
    if (!subscription_.direct_messages) co_return fail(message(kOutsideScope));
    route_ = TurnRoute{false, dm->peer_user_id, event().conversation_id, dm->membership_since,
                       std::nullopt};
  } else {
    if (!event().topic()->reply_requested) co_return co_await finish();
    auto topic = co_await fetch_event_topic(run_.client, event_.event, host_.clock());
    if (!topic) {
      if (benign(topic.error().kind)) co_return co_await finish();
      co_return fail(remote(topic.error()));
    }
    // Later steps dereference the policy revision without a test and rely on this exit.
    if (!topic->policy_revision) co_return co_await finish();
    topic_ = std::move(topic).value();
    route_ = TurnRoute{true, topic_->topic_id, event().conversation_id,
                       topic_->participation_updated_at, topic_->grant_started_at};
  }
  auto source = co_await fetch_source_message(run_.client, event_.event);
  if (!source) {
    if (benign(source.error().kind)) co_return co_await finish();
    co_return fail(remote(source.error()));
  }
  source_ = std::move(source).value();
  // For a Topic the guard holds the policy and deletion revisions, so a change in either gives
  // another scope. Direct messages have no such revisions and use null.
  StateJson guard = nullptr;
  if (topic_)
    guard = StateJson::array({*topic_->policy_revision, topic_->message_deletion_revision});
  const std::string& sender = source_->message.principal_user_id;
  scope_ = host_.build_turn_scope(route_, guard, sender);
  // The pending turn was made under another Topic state, route or sender, so its text is not
  // posted; the event is closed without a reply.
  if (pending && pending->scope != scope_) co_return co_await finish();
  auto connection = require_entry_text(entry().connection_id);
  if (!connection) co_return fail(connection.error());
  RouteData data{
      strict_->topic, strict_->conversation_id, strict_->topic_id, *connection, true, std::nullopt,
      std::nullopt};
  if (topic_) {
    data.first = topic_->participation_updated_at;
    data.second = topic_->grant_started_at;
  } else {
    // A direct message has only its membership start, which takes the place a Topic uses for the
    // grant start.
    data.second = strict_->membership_since;
  }
  // The second admission decides for good, now with the fetched times. Anything but an admitted
  // route is an error here.
  auto decision = admit_inbox_route(identity, *strict_, data);
  auto* admitted = std::get_if<AdmittedRoute>(&decision);
  if (admitted == nullptr) co_return fail(message(kRouteRejected));
  admitted_ = std::move(*admitted);
  auto parsed = wire::parse_source_message(source_->text);
  if (!parsed) co_return fail(message(parsed.error().message));

  // Prompt and resumption.
  auto prompt = format_inbox_prompt(*admitted_, *parsed, reply_mode(host_.settings(), !!topic_));
  if (std::holds_alternative<NotAddressed>(prompt)) co_return co_await finish();
  if (std::holds_alternative<OutsideWindow>(prompt)) {
    // A reply that is already stored for a Topic event is still posted although its message has
    // left the prompt window. Without a stored reply there is nothing to send.
    if (topic_ && pending && std::holds_alternative<journal::Ready>(pending->stage)) {
      co_return co_await post_reply();
    }
    co_return co_await finish();
  }
  if (std::holds_alternative<Refused>(prompt)) co_return fail(message(kSourceNotAuthorized));
  if (pending) {
    if (std::holds_alternative<journal::Started>(pending->stage)) {
      // The harness may have run without its result being recorded; it is
      // never run twice, and the sender learns to check the workspace.
      auto recorded = record_turn_session(journal_, kUnconfirmedTurnNotice, std::nullopt);
      if (!recorded) co_return fail(io_fault(recorded.error()));
      auto written = write_journal(journal_, host_.root());
      if (!written) co_return fail(io_fault(written.error()));
    }
    // Both a stored reply and the notice recorded just above leave through here, so a pending turn
    // never reaches the harness again.
    co_return co_await post_reply();
  }
  co_return co_await run_new_turn(std::get<Prompt>(prompt).text);
}

// Everything that can fail locally comes first: checkout, settings, session directory and
// guidance. Only then is the event accepted at the service, the turn journalled and the harness
// started. Moving a step across one of these points changes what a later pass finds after a stop.
asio::awaitable<ServeResult<void>> EventHandler::run_new_turn(const std::string& prompt) {
  const ManagedConfig& entry = this->entry();
  auto harness = require_entry_text(entry.harness);
  if (!harness) co_return fail(harness.error());
  const std::string& sender = source_->message.principal_user_id;
  WorkspaceAccess access = WorkspaceAccess::kNone;
  // Full access is granted only on top of the read permission; the entry's full setting alone
  // gives nothing.
  if (host_.entry_allows_workspace_read(route_, sender)) {
    access = entry.workspace_full ? WorkspaceAccess::kReadWrite : WorkspaceAccess::kRead;
  }
  CheckoutSyncRequest sync;
  for (auto [text, field] :
       {std::pair{&entry.repo, &sync.repo}, std::pair{&entry.baseline, &sync.baseline},
        std::pair{&entry.branch, &sync.branch}}) {
    auto value = require_entry_text(*text);
    if (!value) co_return fail(value.error());
    *field = std::move(*value);
  }
  sync.checkout_path = host_.checkout_path();
  sync.base = journal_.record.base;
  // The flag is set only for codex with read access; a turn with write access or none leaves it
  // off.
  sync.sync = access == WorkspaceAccess::kRead && *harness == "codex";
  sync.cancel = std::make_shared<std::atomic<bool>>(false);
  auto cancel = sync.cancel;
  // Covers the exits that skip the line after the sync: if the coroutine is destroyed or an
  // exception leaves it during the wait, the destructor still raises the flag, and the shared
  // pointer keeps the flag alive for whoever still reads it.
  struct CancelOnExit {
    std::shared_ptr<std::atomic<bool>> flag;
    ~CancelOnExit() { flag->store(true); }
  } cancel_on_exit{cancel};
  auto base = co_await host_.sync_checkout(std::move(sync), turn_lock_);
  cancel->store(true);
  if (!base) co_return fail(base.error());
  journal_.record.base = std::move(*base);
  // The sync may take long, so the entry is checked again before anything built on it is used.
  auto same = host_.recheck_entry();
  if (!same) co_return fail(at_step(same.error(), "run_new_turn, after the checkout sync"));

  auto again = co_await recheck_event_source();
  if (!again) co_return fail(remote(again.error()));
  // The whole text is compared, so any change in the fetched message during the sync stops the
  // turn before the harness sees an outdated prompt.
  if (again->text != source_->text) co_return fail(message(kRequestChanged));

  if (*harness != "codex" && *harness != "jcode")
    co_return fail(message(kUnsupportedWorkerHarness));
  std::shared_ptr<const TurnModel> model;
  if (*harness == "codex") {
    for (const std::string* text : {&entry.codex, &entry.codex_env_file}) {
      auto value = require_entry_text(*text);
      if (!value) co_return fail(value.error());
    }
  } else {
    auto jcode = require_entry_text(entry.jcode);
    if (!jcode) co_return fail(jcode.error());
    // The preflight takes an empty file as none.
    std::optional<std::string> env_file;
    if (!entry.jcode_env_file.empty()) env_file = entry.jcode_env_file;
    auto repo = require_entry_text(entry.repo);
    if (!repo) co_return fail(repo.error());
    auto origin = require_entry_text(entry.api_origin);
    if (!origin) co_return fail(origin.error());
    auto preflight =
        co_await host_.preflight_harness(*jcode, env_file, *repo, route_.peer_or_topic,
                                         route_.conversation_id, origin->starts_with("http://"));
    if (!preflight) co_return fail(preflight.error());
    model = std::move(*preflight);
  }
  std::optional<journal::ModelSession> model_session;
  // Only the jcode branch sets a model, so a codex turn looks for a session to resume without a
  // model session.
  if (model) {
    model_session = model_session_for_scope(journal_, scope_, model->provider, event().sequence);
  }
  auto resume = find_resumable_session(journal_, scope_, model_session);
  auto sessions_dir = host_.ensure_sessions_dir(scope_);
  if (!sessions_dir) co_return fail(sessions_dir.error());
  const bool sender_match = host_.entry_matches_sender(route_, sender);
  auto document = host_.worktree_guidance(*harness, prompt, access, sender_match);
  if (!document) co_return fail(document.error());

  // Accepting the event.
  auto accepted = co_await ack_inbox_event(run_.client, event_.event, AckStage::Accepted);
  if (accepted) {
    // Set before the call, so the run holds the event's text even if the preparation fails or is
    // interrupted.
    run_.pending_preparation = event_.text;
    accepted =
        co_await prepare_event_reply(run_.client, event_.event, ReplyPreparationMode::Prepare);
  }
  // Catches a failure of either call above, since the preparation is tried only after the
  // acknowledgement succeeded.
  if (!accepted) {
    if (benign(accepted.error().kind) || accepted.error().kind == Kind::PreparationFinished) {
      co_return co_await finish();
    }
    co_return fail(remote(accepted.error()));
  }
  auto parsed = ipc::parse_json_strict(event_.text);
  if (!parsed) co_return fail(message(parsed.error().message));
  auto begun =
      begin_journal_turn(journal_, json::JsonValue(std::move(*parsed)), scope_, model_session);
  if (!begun) co_return fail(io_fault(begun.error()));
  // The turn must be on disk before the harness starts. If the worker stops during the run, the
  // next pass finds it as started and sends the notice instead of running the harness again.
  auto written = write_journal(journal_, host_.root());
  if (!written) co_return fail(io_fault(written.error()));
  same = host_.recheck_entry();
  if (!same) co_return fail(at_step(same.error(), "run_new_turn, before the harness"));

  // The harness turn.
  HarnessTurnRequest request{
      *harness, access, std::move(*document), model, std::move(resume), std::move(*sessions_dir)};
  auto turn = co_await race_turn(std::move(request));
  if (!turn) co_return fail(turn.error());
  std::optional<std::string> session = turn->session;
  // Codex ids are brought to one spelling before they are stored, so "{ABCDEF01-...}" becomes
  // "abcdef01-...". Ids from jcode are kept as they come.
  if (*harness == "codex" && session) {
    session = normalize_uuid(*session);
    if (!session) {
      co_return fail(ServeError{invalid_data("harness answer: its session id is not a UUID",
                                             "run_new_turn, after the harness")});
    }
  }
  // The harness's words may quote a credential; what is journalled is what
  // is posted, so retries send the same bytes.
  auto recorded = record_turn_session(journal_, redact_credentials(turn->reply), session);
  if (!recorded) co_return fail(io_fault(recorded.error()));
  // From this write on, a stop costs no harness run: the next pass finds the reply stored and goes
  // straight to posting.
  written = write_journal(journal_, host_.root());
  if (!written) co_return fail(io_fault(written.error()));
  co_return co_await post_reply();
}

// Runs beside the harness and returns only to end the turn, so its result is an error in every
// case. The entry is checked on each tick, the request and the reply preparation at longer
// intervals of their own.
asio::awaitable<ServeError> EventHandler::turn_ticker() {
  const Clock& clock = host_.clock();
  auto next_tick = clock.now_steady();
  for (;;) {
    co_await net::sleep_until(clock, next_tick);
    // Counted from the planned time and not from now, so the time spent in a tick's requests does
    // not push later ticks back.
    next_tick += kTurnTick;
    auto same = host_.recheck_entry();
    if (!same) co_return at_step(same.error(), "turn_ticker");
    if (clock.now_steady() >= recheck_at_) {
      auto again = co_await recheck_event_source();
      // A recheck that could not reach the service says nothing about the
      // request; only a refusal ends the turn.
      if (!again && again.error().kind != Kind::Transport) co_return remote(again.error());
      // Counted from now, after the request has ended, so a slow answer does not bring on the next
      // recheck at once.
      recheck_at_ = clock.now_steady() + kRecheckInterval;
    }
    if (clock.now_steady() >= renew_at_) {
      auto renewed =
          co_await prepare_event_reply(run_.client, event_.event, ReplyPreparationMode::Renew);
      // A renewal whose effect is unknown is let pass and tried again after the interval. Other
      // kinds end the turn, Transport among them, unlike in the recheck above.
      if (!renewed && renewed.error().kind != Kind::UnconfirmedWrite) {
        co_return remote(renewed.error());
      }
      renew_at_ = clock.now_steady() + kRenewInterval;
    }
  }
}

asio::awaitable<ServeResult<HarnessTurn>> EventHandler::race_turn(HarnessTurnRequest request) {
  const auto now = host_.clock().now_steady();
  // Both times are set before the ticker starts. Its first tick comes at once and then checks the
  // entry alone, as the request was checked shortly before.
  recheck_at_ = now + kRecheckInterval;
  renew_at_ = now + kRenewInterval;
  auto ticking = turn_ticker();
  auto turning = host_.dispatch_harness(std::move(request));
  // Neither coroutine runs before this point. The operator starts both, and when one finishes it
  // cancels the other; index 0 is the ticker, whose result is the error that ended the turn.
  auto raced = co_await (std::move(ticking) || std::move(turning));
  if (raced.index() == 0) co_return fail(std::get<0>(std::move(raced)));
  ServeResult<HarnessTurn> turn = std::get<1>(std::move(raced));
  co_return turn;
}

// Posts the text and believes the service only if the returned message is provably this reply. The
// caller must have set the Topic state for a Topic event, because the operation, the grant header
// and the guard are chosen by it.
asio::awaitable<Result<void, RemoteError>> EventHandler::send_post(const std::string& text,
                                                                   const wire::Message& source) {
  const bool topic = topic_.has_value();
  const auto operation = topic ? AgentApiOperation::TopicReply : AgentApiOperation::DmReply;
  auto request = build_agent_api_request(run_.client, "POST", format_message_path(event()));
  // The key depends on the event alone, so a retry after an unclear result repeats the same key
  // and can be recognised as the same post.
  request.header("idempotency-key", "runtime-" + event().event_id);
  const std::optional<json::Timestamp> grant_start =
      topic ? topic_->grant_started_at : event().dm()->membership_since;
  if (grant_start)
    request.header(std::string(ipc::kGrantStartHeader), json::format_rfc3339(*grant_start));
  std::optional<TopicGuard> guard;
  if (topic) {
    guard = TopicGuard{*topic_->policy_revision, topic_->message_deletion_revision, std::nullopt};
  }
  request.json_body(serialize_reply_body(text, event().message_id, guard, std::nullopt));
  auto reply = co_await send_agent_api_request(std::move(request), operation);
  if (!reply) co_return fail(reply.error());
  auto body = co_await read_json_reply_text(std::move(*reply), operation, kReplyReceiptCap);
  if (!body) co_return fail(body.error());
  auto receipt = wire::parse_message(*body);
  const AgentIdentity& identity = run_.client.identity();
  // The receipt must be a new message in this conversation, from this Agent, in reply to the
  // source and with the same text. It must also come later: for a source with sequence 12, a
  // receipt with 12 is refused and one with 13 passes. Otherwise the write is unconfirmed and the
  // turn stays pending.
  if (!receipt || !ipc::is_prefixed_hex_id(receipt->message_id, ipc::kMessagePrefix) ||
      receipt->message_id == event().message_id ||
      receipt->conversation_id != event().conversation_id || receipt->actor_type != "agent" ||
      receipt->actor_id != identity.connection_id ||
      receipt->principal_user_id != identity.user_id || receipt->authorship != "agent_sent" ||
      receipt->reply_to != std::optional<std::string>(event().message_id) ||
      receipt->sequence <= source.sequence || receipt->payload.text != text) {
    co_return fail(RemoteError{Kind::UnconfirmedWrite, 0});
  }
  co_return Result<void, RemoteError>();
}

// Posts the reply stored in the journal, whether it comes from this pass or an earlier one. The
// source is fetched again first, since the message may have gone or the Topic changed while the
// harness ran or the worker was stopped.
asio::awaitable<ServeResult<void>> EventHandler::post_reply() {
  auto again = co_await recheck_event_source();
  if (!again) {
    // Nobody can receive the reply any more, so the turn is closed without keeping its session.
    if (benign(again.error().kind)) co_return co_await complete(false);
    co_return fail(remote(again.error()));
  }
  const wire::Message& fresh = again->message;
  if (fresh.principal_user_id != source_->message.principal_user_id ||
      fresh.actor_id != source_->message.actor_id) {
    co_return fail(remote(Kind::IdentityMismatch));
  }
  const auto& pending = journal_.record.pending;
  // The text is taken from the journal and not from the harness result, so a first attempt and a
  // retry send the same words.
  const auto* ready = pending ? std::get_if<journal::Ready>(&pending->stage) : nullptr;
  if (ready == nullptr) co_return fail(remote(Kind::InvalidInput));

  auto id = require_entry_text(entry().id);
  if (!id) co_return fail(id.error());
  // Held over the last checks and the post itself, so that replies under the same entry id go out
  // one at a time.
  auto reply_lock = lock_agent_reply(host_.root(), *id);
  if (!reply_lock) co_return fail(io_fault(reply_lock.error()));
  auto same = host_.recheck_entry();
  if (!same) co_return fail(at_step(same.error(), "post_reply"));
  auto identity = check_client_identity(run_.client, event());
  if (!identity) co_return fail(remote(identity.error()));

  // The trimmed text is what is measured, sent and compared with the receipt; a reply of white
  // space alone becomes empty and is refused.
  const std::string text(ipc::trim_white_space(ready->text));
  // Only a message written by a human is answered, which keeps Agents from replying to each other
  // without end.
  bool fits =
      fresh.actor_type == "human" && fresh.authorship == "human_authored" && reply_text_fits(text);
  if (const DmRoute* dm = event().dm()) {
    fits = fits && dm->peer_user_id == fresh.principal_user_id;
  } else {
    const bool own = topic_->topic_id == run_.client.identity().topic_id;
    // The comparison works as an exclusive or: in the Agent's own Topic there must be no grant
    // start, and in any other Topic there must be one. That grant must not be later than the
    // event: a grant from 10:00 covers an event from 10:00 or 10:05, but not one from 09:59.
    fits = fits && own != topic_->grant_started_at.has_value() &&
           (!topic_->grant_started_at || *topic_->grant_started_at <= event().created_at) &&
           topic_->policy_revision && is_lowercase_uuid(*topic_->policy_revision) &&
           topic_->message_deletion_revision >= 0;
  }
  if (!fits) co_return fail(remote(Kind::InvalidInput));

  auto posted = co_await send_post(text, fresh);
  // Released by hand before the completion, whose requests to the service do not need it.
  reply_lock->reset();
  if (!posted) {
    if (benign(posted.error().kind)) co_return co_await complete(false);
    co_return fail(remote(posted.error()));
  }
  co_return co_await complete(true);
}

// The order carries the guarantee: the advanced stage is written first, so a stop during the two
// requests that follow leads to another acknowledgement and not to another post.
asio::awaitable<ServeResult<void>> EventHandler::complete(bool keep_session) {
  auto advanced = advance_journal_stage(journal_, keep_session);
  if (!advanced) co_return fail(io_fault(advanced.error()));
  auto written = write_journal(journal_, host_.root());
  if (!written) co_return fail(io_fault(written.error()));
  // The outcome is dropped on purpose: the journal already counts the reply as dealt with, so a
  // failed release must not hold back the acknowledgement.
  auto released =
      co_await prepare_event_reply(run_.client, event_.event, ReplyPreparationMode::Release);
  (void)released;
  co_return co_await ack_and_journal_event(run_, event_, journal_);
}

}  // namespace

asio::awaitable<ServeResult<void>> handle_inbox_event(InboxCheckpoint subscription,
                                                      Journal& journal, InboxRun& run,
                                                      ValidatedEvent event) {
  // The handler lives in this coroutine's frame, which keeps it in place until handle() has ended.
  EventHandler handler(std::move(subscription), journal, run, std::move(event));
  co_return co_await handler.handle();
}

}  // namespace brackwen::worker::inbox
