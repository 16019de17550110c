// What the generated code costs on a change-feed page of 100 item changes:
// parsing it (on the heap and on an arena) and serialising it, against a
// memcpy of the same bytes measured in the same run.

#include <cstring>
#include <string>

#include "apps/vessa/ulmarek/proto/change.pb.h"
#include "apps/vessa/ulmarek/proto/item.pb.h"
#include "apps/vessa/ulmarek/proto/permission.pb.h"
#include "benchmark/benchmark.h"
#include "google/protobuf/arena.h"

namespace {

// Used both to build the page and to count items in SetCounters, so the rate per item stays right
// when this changes.
constexpr int kChangesPerPage = 100;

// A page shaped like what the data service returns for an ordinary folder:
// each change carries a full item with owner, capabilities and a few lists.
vessa::lx::ListChangesResponse MakePage() {
  // Nothing here is random or read from the clock, so repeated calls build equal pages. The
  // serialising benchmarks need that: they build their own page but take its size from PageBytes.
  vessa::lx::ListChangesResponse page;
  page.set_status(vessa::lx::SUCCESS);
  page.set_next_change_id(120345);
  page.set_largest_change_id(120400);
  page.set_has_more_changes(true);
  for (int i = 0; i < kChangesPerPage; ++i) {
    vessa::lx::ItemChange* change = page.add_item_change();
    const std::string id = "1Ab2Cd3Ef4Gh5Ij6Kl7Mn8Op9Qr0St" + std::to_string(i);
    change->set_change_id(120300 + i);
    change->set_item_id(id);
    change->set_stable_id(9000000000LL + i);
    // Consecutive changes lie 1000 ms apart.
    change->set_modification_date_millis(1765700000000LL + i * 1000);
    change->add_parent_stable_id(8999999999LL);

    vessa::lx::Item* item = change->mutable_item();
    item->set_id(id);
    item->add_parent("0BxParentFolderIdentifier");
    item->set_title("Quarterly report draft " + std::to_string(i) + ".docx");
    item->set_mime_type(
        "application/vnd.openxmlformats-officedocument.wordprocessingml."
        "document");
    // True for i = 0, 7, ... 98, which is 15 of the 100 items; the others set the field to false.
    item->set_starred(i % 7 == 0);
    item->set_create_date_millis(1765600000000LL + i);
    item->set_modified_date_millis(1765700000000LL + i);
    item->set_modified_by_me_date_millis(1765700000000LL + i);
    item->set_file_size(48213 + i * 17);
    item->set_quota_bytes_used(48213 + i * 17);
    item->set_md5_checksum("9e107d9d372bb6826bd81d3542a419d6");
    item->set_file_extension("docx");
    item->set_etag("\"MTc2NTcwMDAwMDAwMA\"");
    item->set_version(1000 + i);
    item->set_stable_id(9000000000LL + i);
    item->add_parent_stable_id(8999999999LL);
    item->set_head_revision_id("0B1234revision" + std::to_string(i));
    item->set_user_role(vessa::lx::OWNER);
    item->set_owned_by_me(true);
    item->set_resource_key("0-resourcekey" + std::to_string(i));

    vessa::lx::Permission* owner = item->add_owner();
    owner->set_type(vessa::lx::Permission::USER);
    owner->set_id("04512345678901234567");
    owner->set_name("Alex Example");
    owner->set_email("alex@example.com");
    owner->set_role(vessa::lx::OWNER);
    owner->set_is_me(true);
    owner->set_photo_url("https://example.com/photos/alex.png");
    // CopyFrom makes a deep copy, so each item carries the user's strings twice. It has to follow
    // the setters above, or the copy would lack the fields set later.
    item->mutable_last_modifying_user()->CopyFrom(*owner);

    vessa::lx::Capabilities* capabilities = item->mutable_capabilities();
    capabilities->set_can_add_children(false);
    capabilities->set_can_comment(true);
    capabilities->set_can_copy(true);
    capabilities->set_can_delete(true);
    capabilities->set_can_download(true);
    capabilities->set_can_edit(true);
    capabilities->set_can_share(true);
    capabilities->set_can_trash(true);
    capabilities->set_can_rename(true);
    capabilities->set_can_print(true);
    capabilities->set_can_read(true);
    capabilities->set_can_modify_content(true);
    capabilities->set_can_move_item_within_vessa(true);
    // Both calls reach the same submessage: the first creates it and the second finds it there.
    capabilities->mutable_can_share_as()->set_writer(true);
    capabilities->mutable_can_share_as()->set_reader(true);

    item->mutable_permission_summary()->set_entry_count(2);
    item->mutable_permission_summary()->set_user_entry_count(2);
    vessa::lx::SpaceSpec* space = item->add_spaces();
    space->set_space(vessa::lx::SpaceSpec::VESSA);
  }
  return page;
}

const std::string& PageBytes() {
  // Built at the first call and then shared by the benchmarks. The string is deliberately left
  // allocated, so the reference stays valid until the process ends and no destructor runs at exit.
  static const std::string* bytes =
      new std::string(MakePage().SerializeAsString());
  return *bytes;
}

// Called after the timing loop, when state.iterations() holds the final count. Parsing,
// serialising and copying all report against the same page size, so their byte rates compare
// directly with the memcpy baseline.
void SetCounters(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(PageBytes().size()));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) *
                          kChangesPerPage);
}

// Baseline: copying the page's bytes.
void BM_ChangeFeedPage_Memcpy(benchmark::State& state) {
  // Fetched before the loop so that building and serialising the page is not timed.
  const std::string& bytes = PageBytes();
  std::string copy(bytes.size(), '\0');
  for (auto _ : state) {
    std::memcpy(&copy[0], bytes.data(), bytes.size());
    // The pointer is handed to DoNotOptimize and memory is then clobbered, so the compiler must
    // assume the copy is read. Without the pair it could drop the memcpy, as nothing else uses the
    // result.
    benchmark::DoNotOptimize(copy.data());
    benchmark::ClobberMemory();
  }
  SetCounters(state);
}
BENCHMARK(BM_ChangeFeedPage_Memcpy);

void BM_ChangeFeedPage_ParseHeap(benchmark::State& state) {
  const std::string& bytes = PageBytes();
  for (auto _ : state) {
    // Declared inside the loop, so each iteration also pays for allocating the message's parts and
    // freeing them again.
    vessa::lx::ListChangesResponse page;
    bool ok = page.ParseFromString(bytes);
    benchmark::DoNotOptimize(ok);
  }
  SetCounters(state);
}
BENCHMARK(BM_ChangeFeedPage_ParseHeap);

void BM_ChangeFeedPage_ParseArena(benchmark::State& state) {
  const std::string& bytes = PageBytes();
  google::protobuf::ArenaOptions options;
  // Block sizes follow the page size, from twice up to eight times the serialised bytes, so that a
  // parsed page needs few blocks.
  options.start_block_size = 2 * bytes.size();
  options.max_block_size = 8 * bytes.size();
  google::protobuf::Arena arena(options);
  for (auto _ : state) {
    // The arena owns the message, so it is not deleted here.
    auto* page = google::protobuf::Arena::CreateMessage<
        vessa::lx::ListChangesResponse>(&arena);
    bool ok = page->ParseFromString(bytes);
    benchmark::DoNotOptimize(ok);
    // Ends the life of the page, which must not be touched after this. Without the reset the arena
    // would grow by one parsed page per iteration.
    arena.Reset();
  }
  SetCounters(state);
}
BENCHMARK(BM_ChangeFeedPage_ParseArena);

// Parsing into a message that is cleared and reused keeps its allocations.
void BM_ChangeFeedPage_ParseReused(benchmark::State& state) {
  const std::string& bytes = PageBytes();
  // Kept outside the loop, unlike in the heap benchmark. ParseFromString clears the message first,
  // so the changes do not pile up from one iteration to the next.
  vessa::lx::ListChangesResponse page;
  for (auto _ : state) {
    bool ok = page.ParseFromString(bytes);
    benchmark::DoNotOptimize(ok);
  }
  SetCounters(state);
}
BENCHMARK(BM_ChangeFeedPage_ParseReused);

// Into a buffer of the right size; includes the size pass and the
// required-field check that the checked serialiser makes.
void BM_ChangeFeedPage_Serialize(benchmark::State& state) {
  const vessa::lx::ListChangesResponse page = MakePage();
  // SerializeToArray fails when the buffer is too small, so the size comes from the serialised
  // form of an equal page. Allocating it here keeps the allocation out of the timing.
  std::string out(PageBytes().size(), '\0');
  for (auto _ : state) {
    bool ok = page.SerializeToArray(&out[0], static_cast<int>(out.size()));
    benchmark::DoNotOptimize(ok);
  }
  SetCounters(state);
}
BENCHMARK(BM_ChangeFeedPage_Serialize);

void BM_ChangeFeedPage_SerializeToString(benchmark::State& state) {
  const vessa::lx::ListChangesResponse page = MakePage();
  // Lives across iterations so that its capacity can be reused; clear() drops the contents. The
  // measured cost is then mostly serialising, with the string's growth falling on the first pass.
  std::string out;
  for (auto _ : state) {
    out.clear();
    bool ok = page.SerializeToString(&out);
    benchmark::DoNotOptimize(ok);
  }
  // When this benchmark runs alone, PageBytes is first built here, after the timed loop.
  SetCounters(state);
}
BENCHMARK(BM_ChangeFeedPage_SerializeToString);

}  // namespace
