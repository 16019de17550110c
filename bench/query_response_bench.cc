// An item query response of 100 items, parsed and serialised by the
// generated code, against two baselines measured in the same run: a memcpy of
// the same bytes, and a parse that keeps every field as unknown (the cost of
// walking the wire format alone).

#include <cstring>
#include <string>

#include "apps/vessa/ulmarek/proto/item.pb.h"
#include "apps/vessa/ulmarek/proto/query.pb.h"
#include "benchmark/benchmark.h"
#include "google/protobuf/arena.h"
#include "google/protobuf/io/coded_stream.h"
#include "google/protobuf/io/zero_copy_stream_impl_lite.h"
#include "google/protobuf/text_format.h"
#include "google/protobuf/unknown_field_set.h"

namespace {

constexpr int kItemsPerResponse = 100;

// One search hit as the data service describes it; each item of the page is
// a copy with its own ids.
constexpr char kItemTemplate[] = R"pb(
  id: "template"
  title: "Budget planning 2027 (shared copy).xlsx"
  mime_type: "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"
  parent: "0AFolderOfTheTeamBudgets"
  parent_stable_id: 7700000001
  modified_date_millis: 1765712345678
  file_size: 734011
  md5_checksum: "d41d8cd98f00b204e9800998ecf8427e"
  owner {
    name: "Robin Sample"
    email: "robin@example.org"
    photo_url: "https://example.org/p/robin.jpg"
  }
  capabilities { can_edit: true can_comment: true can_share: true }
  workspace_id: "ws-planning"
  workspace_stable_id: 4400000002
)pb";

vessa::lx::ItemQueryResponse MakeResponse() {
  vessa::lx::Item item;
  google::protobuf::TextFormat::ParseFromString(kItemTemplate, &item);
  vessa::lx::ItemQueryResponse response;
  response.set_status(vessa::lx::SUCCESS);
  response.set_has_more_data(true);
  response.set_continuation_token("CiQKIgogMTc2NTcxMjM0NTY3OC0xMDAtcGFnZS0y");
  response.set_data_source(vessa::lx::NETWORK_DATA);
  response.set_results_source(vessa::lx::CLOUD_STORE);
  for (int i = 0; i < kItemsPerResponse; ++i) {
    vessa::lx::Item* hit = response.add_item();
    *hit = item;
    hit->set_id("1QrS" + std::to_string(1000000 + i) + "TuVwXyZ");
    hit->set_stable_id(9100000000LL + i);
    response.add_glimmet_item_ids(hit->id());
  }
  // A few keyed failures, so that the map takes part.
  for (int i = 0; i < 5; ++i) {
    vessa::lx::ExtendedStatus& failure =
        (*response.mutable_cloud_get_failures())["0Bmissing" +
                                                 std::to_string(i)];
    failure.set_status(vessa::lx::GENERIC_ERROR);
    failure.set_http_code(404);
  }
  return response;
}

const std::string& ResponseBytes() {
  static const std::string* bytes =
      new std::string(MakeResponse().SerializeAsString());
  return *bytes;
}

void CountWork(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(ResponseBytes().size()));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) *
                          kItemsPerResponse);
}

void BM_QueryResponse_BaselineMemcpy(benchmark::State& state) {
  const std::string& bytes = ResponseBytes();
  std::string target(bytes.size(), '\0');
  for (auto _ : state) {
    std::memcpy(&target[0], bytes.data(), bytes.size());
    benchmark::DoNotOptimize(target.data());
    benchmark::ClobberMemory();
  }
  CountWork(state);
}
BENCHMARK(BM_QueryResponse_BaselineMemcpy);

// The top level only: each item stays one length-delimited unknown field.
void BM_QueryResponse_BaselineUnknownFields(benchmark::State& state) {
  const std::string& bytes = ResponseBytes();
  for (auto _ : state) {
    google::protobuf::UnknownFieldSet fields;
    bool ok = fields.ParseFromString(bytes);
    benchmark::DoNotOptimize(ok);
  }
  CountWork(state);
}
BENCHMARK(BM_QueryResponse_BaselineUnknownFields);

void BM_QueryResponse_Parse(benchmark::State& state) {
  const std::string& bytes = ResponseBytes();
  for (auto _ : state) {
    vessa::lx::ItemQueryResponse response;
    bool ok = response.ParseFromString(bytes);
    benchmark::DoNotOptimize(ok);
  }
  CountWork(state);
}
BENCHMARK(BM_QueryResponse_Parse);

void BM_QueryResponse_ParseOnArena(benchmark::State& state) {
  const std::string& bytes = ResponseBytes();
  google::protobuf::ArenaOptions options;
  options.start_block_size = 4 * bytes.size();
  google::protobuf::Arena arena(options);
  for (auto _ : state) {
    auto* response =
        google::protobuf::Arena::CreateMessage<vessa::lx::ItemQueryResponse>(
            &arena);
    bool ok = response->ParseFromString(bytes);
    benchmark::DoNotOptimize(ok);
    arena.Reset();
  }
  CountWork(state);
}
BENCHMARK(BM_QueryResponse_ParseOnArena);

void BM_QueryResponse_Serialize(benchmark::State& state) {
  const vessa::lx::ItemQueryResponse response = MakeResponse();
  std::string out;
  for (auto _ : state) {
    out.clear();
    bool ok = response.SerializeToString(&out);
    benchmark::DoNotOptimize(ok);
  }
  CountWork(state);
}
BENCHMARK(BM_QueryResponse_Serialize);

// Sorting the failure map by key is the only extra work.
void BM_QueryResponse_SerializeDeterministic(benchmark::State& state) {
  const vessa::lx::ItemQueryResponse response = MakeResponse();
  std::string out;
  for (auto _ : state) {
    out.clear();
    google::protobuf::io::StringOutputStream stream(&out);
    google::protobuf::io::CodedOutputStream coded(&stream);
    coded.SetSerializationDeterministic(true);
    bool ok = response.SerializeToCodedStream(&coded);
    benchmark::DoNotOptimize(ok);
  }
  CountWork(state);
}
BENCHMARK(BM_QueryResponse_SerializeDeterministic);

}  // namespace
