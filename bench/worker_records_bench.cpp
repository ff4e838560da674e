// Reading an event page and an event envelope, side by side with the JSON
// library's own parse of the same bytes (the floor), for a 1 KB and a 60 KB
// event.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <string>

#include "worker/types/event_envelope.h"
#include "worker/types/inbox_records.h"

namespace {

using brackwen::worker::wire::parse_event_envelope;
using brackwen::worker::wire::parse_event_page;

// An event whose document is about `size` bytes, most of it in an undeclared
// member that the envelope reader would refuse; so the envelope carries its
// bulk in the message id instead.
std::string event(std::size_t size) {
  std::string filler(size > 400 ? size - 400 : 1, 'x');
  for (std::size_t i = 0; i < filler.size(); i += 61) filler[i] = ' ';
  return R"({"event_id":"evt_0123456789abcdef0123456789abcdef","sequence":42,"version":"1.0",)"
         R"("created_at":"2025-03-01T10:00:00.123456Z","type":"dm.agent.message.created",)"
         R"("recipient":{"user_id":"usr_0123456789abcdef0123456789abcdef"},"data":{)"
         R"("conversation_id":"conv_0123456789abcdef0123456789abcdef","message_id":")" +
         filler + R"(","target_agent_id":"agtc_0123456789abcdef0123456789abcdef"}})";
}

std::string page(const std::string& item) {
  return R"({"items":[)" + item +
         R"(],"next_cursor":"cur_0123456789abcdef","has_more":true,"retry_pending":false})";
}

void BM_ParseEventPage(benchmark::State& state) {
  const std::string body = page(event(static_cast<std::size_t>(state.range(0))));
  for (auto _ : state) benchmark::DoNotOptimize(parse_event_page(body));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}

void BM_LibraryParsePage(benchmark::State& state) {
  const std::string body = page(event(static_cast<std::size_t>(state.range(0))));
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(body));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}

void BM_ParseEventEnvelope(benchmark::State& state) {
  const std::string item = event(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(parse_event_envelope(item));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * item.size()));
}

void BM_LibraryParseEnvelope(benchmark::State& state) {
  const std::string item = event(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(item));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * item.size()));
}

BENCHMARK(BM_ParseEventPage)->Arg(1024)->Arg(60 * 1024);
BENCHMARK(BM_LibraryParsePage)->Arg(1024)->Arg(60 * 1024);
BENCHMARK(BM_ParseEventEnvelope)->Arg(1024)->Arg(60 * 1024);
BENCHMARK(BM_LibraryParseEnvelope)->Arg(1024)->Arg(60 * 1024);

}  // namespace

BENCHMARK_MAIN();
