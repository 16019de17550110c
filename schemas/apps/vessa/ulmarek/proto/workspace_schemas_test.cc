// Workspace and prefetch schemas: defaults against presence, wire
// encodings, closed enums, the lookup maps, required-field paths through the
// envelope, merging and the option values recorded in the descriptors.

#include <memory>
#include <string>
#include <vector>

#include "apps/vessa/ulmarek/proto/prefetch.pb.h"
#include "apps/vessa/ulmarek/proto/workspace.pb.h"
#include "schemas/apps/vessa/ulmarek/proto/schema_test_util.h"
#include "gtest/gtest.h"

namespace schema_test {
namespace {

// The expected readings are text-format values, so enums appear by name. An unset status reads
// SUCCESS in these responses, so only its presence tells a missing status from a reported one.
// Test names join the short type name and the row's index, which keeps the two WorkspaceSortSpec
// rows apart as WorkspaceSortSpec_5 and WorkspaceSortSpec_6; a row inserted higher up renames the
// ones after it.
INSTANTIATE_TEST_SUITE_P(
    Workspace, TableDefaultTest,
    testing::ValuesIn(std::vector<DefaultCase>{
        {"vessa.lx.PrefetchedRequest", "key", "UNSPECIFIED_PREFETCHED_REQUEST"},
        {"vessa.lx.Workspace", "state", "STATE_UNKNOWN"},
        {"vessa.lx.DeltaWorkspace", "type", "INSERT"},
        {"vessa.lx.DeltaSuggestedWorkspace", "type", "INSERT"},
        {"vessa.lx.WorkspaceQueryRequest", "cache_checking_strategy",
         "DEFAULT_WORKSPACE_QUERY_STRATEGY"},
        {"vessa.lx.WorkspaceSortSpec", "type", "TYPE_UNSPECIFIED"},
        {"vessa.lx.WorkspaceSortSpec", "direction", "DIRECTION_UNSPECIFIED"},
        {"vessa.lx.WorkspaceQueryResponse", "status", "SUCCESS"},
        {"vessa.lx.SuggestedWorkspaceItemQueryDeltaResponse", "status",
         "SUCCESS"},
        {"vessa.lx.WorkspaceFindByIdsRequest", "cache_checking_strategy",
         "DEFAULT_WORKSPACE_QUERY_STRATEGY"},
        {"vessa.lx.WorkspaceFindByIdsResponse", "data_source",
         "UNKNOWN_DATA_SOURCE"},
        {"vessa.lx.WorkspaceFindByIdsDeltaResponse", "status", "SUCCESS"},
        {"vessa.lx.UpdateWorkspaceRequest", "state", "STATE_UNKNOWN"},
        {"vessa.lx.MutateWorkspaceResponse", "status", "SUCCESS"},
        {"vessa.lx.WorkspaceChange", "deleted", "false"},
        {"vessa.lx.WorkspaceChange", "result_of_local_operation", "false"},
    }),
    CaseName<DefaultCase>);

// Each tag is the field number times 8 plus the wire type, so 12 is field 2 with a length and 18
// is field 3 as a varint. Several rows write their text out of number order to show that the
// output is sorted. A field set to its default is still written (28 00), while an unset one adds
// nothing. Repeated numbers are not packed: 1 and 300 give 18 01 18 AC 02, one tag each. In the
// map row, 22 0D opens an entry of 13 bytes: a key tag, ten bytes for -1, and two for the empty
// value.
INSTANTIATE_TEST_SUITE_P(
    Workspace, TableEncodingTest,
    testing::ValuesIn(std::vector<EncodeCase>{
        // The two oneofs are independent; members go by number across both.
        {"vessa.lx.PrefetchedRequest",
         "json_string_response: '' key: QUICK_ACCESS_PREFETCHED_REQUEST",
         "08 01 1A 00"},
        {"vessa.lx.PrefetchedRequest",
         "item_query_response { status: SUCCESS } item_query_request {}",
         "12 00 4A 02 08 01"},
        {"vessa.lx.PrefetchedRequest",
         "suggested_workspace_query_request {} prefetched_request_batch {}",
         "3A 00 52 00"},
        {"vessa.lx.PrefetchedRequestBatch",
         "request { key: PREFETCHED_REQUEST_BATCH } request {}",
         "0A 02 08 05 0A 00"},
        {"vessa.lx.Workspace",
         "stable_id: 3 state: ACTIVE update_time_millis: 2 "
         "create_time_millis: 1 title: 't' id: 'i'",
         "0A 01 69 12 01 74 18 01 20 02 28 01 30 03"},
        {"vessa.lx.WorkspaceQueryResponse", "", ""},
        {"vessa.lx.WorkspaceQueryResponse", "status: SUCCESS", "08 01"},
        {"vessa.lx.WorkspaceQueryRequest",
         "sort_spec {} cache_checking_strategy: CACHE_ONLY request_descriptor {} "
         "limit: 2 state: ARCHIVED",
         "08 02 10 02 1A 00 20 03 2A 00"},
        {"vessa.lx.SuggestedWorkspaceItemQueryRequest", "empty_workspace: false",
         "28 00"},
        {"vessa.lx.UpdateWorkspaceRequest", "stable_id: 5 title: 't'",
         "12 01 74 20 05"},
        {"vessa.lx.WorkspaceFindByIdsRequest", "stable_id: [1, 300]",
         "18 01 18 AC 02"},
        // Deterministic output sorts string keys bytewise, int64 keys signed.
        {"vessa.lx.WorkspaceFindByIdsResponse",
         "data_source: NETWORK_DATA "
         "workspace_by_stable_id { key: 5 value {} } "
         "workspace_by_stable_id { key: -1 value {} } "
         "workspace { key: 'ab' value {} } workspace { key: 'a' value {} }",
         "12 05 0A 01 61 12 00 12 06 0A 02 61 62 12 00"
         " 22 0D 08" MINUS_ONE_VARINT " 12 00 22 04 08 05 12 00 28 01",
         true},
        {"vessa.lx.DeleteWorkspaceRequest", "stable_id: -1", "10" MINUS_ONE_VARINT},
        {"vessa.lx.WorkspaceChange", "deleted: false", "20 00"},
        {"vessa.lx.WorkspaceChange",
         "location: 'l' old_workspace {} result_of_local_operation: true "
         "workspace {} deleted: true workspace_stable_id: 3 workspace_id: 'w' "
         "change_id: 1",
         "08 01 12 01 77 18 03 20 01 2A 00 30 01 3A 00 42 01 6C"},
        {"vessa.lx.MutateWorkspaceResponse", "", ""},
    }),
    CaseName<EncodeCase>);

// Undeclared enum numbers leave the field absent and are written back after the known fields: 08
// 03 08 08 keeps key 3 and carries the 8 along as unknown. A submessage sent twice is merged, so
// 50 01 and 48 01 come back as one, sorted. Packed input is accepted and rewritten unpacked. A map
// entry without a key gets key 0, one without a value gets an empty value, and an unknown field
// inside an entry is dropped. A bool sent as 2 is written as 1. Rows marked false hold a
// submessage or map value that lacks a required field.
INSTANTIATE_TEST_SUITE_P(
    Workspace, TableWireTest,
    testing::ValuesIn(std::vector<WireCase>{
        // The last member of a oneof on the wire wins.
        {"vessa.lx.PrefetchedRequest", "1A 00 4A 00", "4A 00", false,
         "json_string_response", "item_query_response"},
        {"vessa.lx.PrefetchedRequest", "4A 00 1A 00", "1A 00", true,
         "item_query_response", "json_string_response"},
        {"vessa.lx.PrefetchedRequest", "12 02 50 01 12 02 48 01",
         "12 04 48 01 50 01", true, "", "item_query_request"},
        {"vessa.lx.PrefetchedRequest", "08 08", "08 08", true, "key"},
        {"vessa.lx.PrefetchedRequest", "08" MINUS_ONE_VARINT, "08" MINUS_ONE_VARINT, true,
         "key"},
        {"vessa.lx.PrefetchedRequest", "08 03 08 08", "08 03 08 08", true, "",
         "key"},
        {"vessa.lx.PrefetchedRequest", "3A 08 0A 06 3A 04 0A 02 4A 00",
         "3A 08 0A 06 3A 04 0A 02 4A 00", false},
        {"vessa.lx.Workspace", "28 03", "28 03", true, "state"},
        {"vessa.lx.DeltaWorkspace", "", "", false, "type"},
        {"vessa.lx.DeltaWorkspace", "08 00", "08 00", false, "type"},
        {"vessa.lx.DeltaWorkspace", "08 02", "08 02", true, "", "type"},
        {"vessa.lx.WorkspaceQueryResponse", "08 00", "08 00", true, "status"},
        {"vessa.lx.WorkspaceQueryResponse", "08 8B 02", "08 8B 02", true,
         "status"},
        {"vessa.lx.WorkspaceQueryResponse", "12 03 0A 01 61 1A 01 65 12 03 0A 01 62",
         "12 03 0A 01 61 12 03 0A 01 62 1A 01 65", true},
        {"vessa.lx.SuggestedWorkspaceQueryResponse", "18 01", "18 01", true},
        {"vessa.lx.SuggestedWorkspaceItemQueryResponse", "1A 00", "1A 00", true},
        {"vessa.lx.WorkspaceQueryRequest", "08 03 20 04 2A 04 08 03 10 03",
         "2A 04 08 03 10 03 08 03 20 04", true, "state"},
        {"vessa.lx.WorkspaceFindByIdsRequest", "1A 03 01 AC 02",
         "18 01 18 AC 02", true},
        {"vessa.lx.WorkspaceFindByIdsRequest", "20 07", "20 07", true,
         "cache_checking_strategy"},
        {"vessa.lx.WorkspaceFindByIdsResponse", "08 00", "08 00", true,
         "status"},
        {"vessa.lx.WorkspaceFindByIdsResponse", "28 0B", "28 0B", true,
         "data_source"},
        // The later entry for a key replaces the earlier one whole.
        {"vessa.lx.WorkspaceFindByIdsResponse",
         "12 0B 0A 01 61 12 06 0A 01 78 12 01 74 12 08 0A 01 61 12 03 12 01 75",
         "12 08 0A 01 61 12 03 12 01 75", true},
        {"vessa.lx.WorkspaceFindByIdsResponse", "22 02 12 00",
         "22 04 08 00 12 00", true},
        {"vessa.lx.WorkspaceFindByIdsResponse", "12 03 0A 01 61",
         "12 05 0A 01 61 12 00", true},
        {"vessa.lx.WorkspaceFindByIdsResponse", "12 05 0A 01 61 18 01",
         "12 05 0A 01 61 12 00", true},
        {"vessa.lx.WorkspaceFindByIdsDeltaResponse", "12 05 0A 01 61 12 00",
         "12 05 0A 01 61 12 00", false},
        {"vessa.lx.WorkspaceFindByIdsDeltaResponse", "12 07 0A 01 61 12 02 08 01",
         "12 07 0A 01 61 12 02 08 01", true},
        {"vessa.lx.UpdateWorkspaceRequest", "18 03", "18 03", true, "state"},
        {"vessa.lx.MutateWorkspaceResponse", "08 00", "08 00", true, "status"},
        {"vessa.lx.MutateWorkspaceResponse", "08 8B 02", "08 8B 02", true,
         "status"},
        {"vessa.lx.WorkspaceChange", "20 02", "20 01", true, "", "deleted"},
    }),
    CaseName<WireCase>);

// Paths name each step down to the missing field, with an index for repeated fields and map
// entries, and several are joined by a comma and a space in field order. The check goes through
// nested batches and into map values: an empty value in the delta map lacks its type, while the
// plain map's empty values lack nothing. A submessage that is not set is not searched, so a
// DeltaSuggestedWorkspace with only a type is complete, yet one whose workspace holds an empty
// item reports workspace.item[0].id.
INSTANTIATE_TEST_SUITE_P(
    Workspace, TableInitializationTest,
    testing::ValuesIn(std::vector<InitCase>{
        {"vessa.lx.PrefetchedRequest",
         "prefetched_request_batch { request { prefetched_request_batch { "
         "request { item_query_response {} } } } }",
         "prefetched_request_batch.request[0].prefetched_request_batch."
         "request[0].item_query_response.status"},
        {"vessa.lx.PrefetchedRequest",
         "item_query_request { title {} } list_user_prefs_response {}",
         "item_query_request.title[0].operator, "
         "item_query_request.title[0].value, list_user_prefs_response.status"},
        {"vessa.lx.PrefetchedRequest",
         "workspace_query_request {} workspace_query_response { workspace {} }",
         ""},
        {"vessa.lx.PrefetchedRequest",
         "list_user_prefs_request {} json_string_response: ''", ""},
        {"vessa.lx.PrefetchedRequestBatch",
         "request {} request { item_query_response {} }",
         "request[1].item_query_response.status"},
        {"vessa.lx.SuggestedWorkspace", "item {} justification {}",
         "item[0].id"},
        {"vessa.lx.DeltaSuggestedWorkspace", "type: DELETE workspace { item {} }",
         "workspace.item[0].id"},
        {"vessa.lx.DeltaSuggestedWorkspace", "type: UPDATE", ""},
        {"vessa.lx.DeltaWorkspace", "workspace {}", "type"},
        {"vessa.lx.WorkspaceQueryDeltaResponse", "workspace { type: MOVE } "
         "workspace {}",
         "workspace[1].type"},
        {"vessa.lx.SuggestedWorkspaceQueryResponse", "workspace { item {} }",
         "workspace[0].item[0].id"},
        {"vessa.lx.SuggestedWorkspaceQueryDeltaResponse", "workspace {}",
         "workspace[0].type"},
        {"vessa.lx.SuggestedWorkspaceItemQueryResponse", "items {}",
         "items[0].id"},
        {"vessa.lx.SuggestedWorkspaceItemQueryDeltaResponse", "items {}",
         "items[0].type"},
        {"vessa.lx.WorkspaceFindByIdsDeltaResponse",
         "workspace { key: 'a' value {} }", "workspace[0].value.type"},
        {"vessa.lx.WorkspaceFindByIdsResponse",
         "workspace { key: 'a' value {} } "
         "workspace_by_stable_id { key: 1 value {} }",
         ""},
        {"vessa.lx.MutateWorkspaceResponse", "workspace {} extended_status {}",
         ""},
    }),
    CaseName<InitCase>);

// Set scalars overwrite, unset ones leave the target alone, and repeated elements are appended, so
// 'a' is followed by 'b'. The last two rows show a difference that is easy to miss. A map value is
// replaced whole: key 'k' ends with title 'u' and has lost its id 'i'. A singular submessage is
// merged field by field: it takes title 'u' and keeps id 'i'.
INSTANTIATE_TEST_SUITE_P(
    Workspace, TableMergeTest,
    testing::ValuesIn(std::vector<MergeCase>{
        // A different member replaces the old one; the other oneof stays.
        {"vessa.lx.PrefetchedRequest",
         "item_query_request { limit: 1 } json_string_response: 'x'",
         "item_query_response { status: SUCCESS } key: WORKSPACES_PREFETCHED_REQUEST",
         "key: WORKSPACES_PREFETCHED_REQUEST item_query_request { limit: 1 } "
         "item_query_response { status: SUCCESS }"},
        {"vessa.lx.WorkspaceQueryResponse",
         "workspace { id: 'a' } error_message: 'e'",
         "status: SUCCESS workspace { id: 'b' }",
         "status: SUCCESS workspace { id: 'a' } workspace { id: 'b' } "
         "error_message: 'e'"},
        {"vessa.lx.WorkspaceFindByIdsResponse",
         "workspace { key: 'k' value { id: 'i' title: 't' } } "
         "workspace_by_stable_id { key: 1 value { id: 'j' } }",
         "workspace { key: 'k' value { title: 'u' } } "
         "workspace_by_stable_id { key: 2 value {} }",
         "workspace { key: 'k' value { title: 'u' } } "
         "workspace_by_stable_id { key: 1 value { id: 'j' } } "
         "workspace_by_stable_id { key: 2 value {} }"},
        {"vessa.lx.WorkspaceChange",
         "workspace { id: 'i' title: 't' }", "workspace { title: 'u' }",
         "workspace { id: 'i' title: 'u' }"},
    }),
    CaseName<MergeCase>);

// The function pointer selects the enum; the type text is never looked up and serves only for test
// names and failure messages, so the two must be kept in step. These limits also explain rows in
// the wire table: key 8 lies outside 0-7 and state 3 outside 0-2, so the parser treats both as
// unknown fields.
INSTANTIATE_TEST_SUITE_P(
    Workspace, TableEnumTest,
    testing::ValuesIn(std::vector<EnumCase>{
        {"vessa.lx.PrefetchedRequest.Key", vessa::lx::PrefetchedRequest_Key_IsValid,
         "0-7"},
        {"vessa.lx.Workspace.State", vessa::lx::Workspace_State_IsValid, "0-2"},
        {"vessa.lx.WorkspaceQueryStrategy",
         vessa::lx::WorkspaceQueryStrategy_IsValid, "0-3"},
        {"vessa.lx.WorkspaceSortSpec.Type",
         vessa::lx::WorkspaceSortSpec_Type_IsValid, "0-2"},
        {"vessa.lx.WorkspaceSortSpec.Direction",
         vessa::lx::WorkspaceSortSpec_Direction_IsValid, "0-2"},
    }),
    CaseName<EnumCase>);

// Option values live in the descriptors only; a sample of them.
INSTANTIATE_TEST_SUITE_P(
    Workspace, TableOptionTest,
    testing::ValuesIn(std::vector<OptionCase>{
        {"vessa.lx.WorkspaceQueryRequest", "lattix.generate_xid", true},
        {"vessa.lx.SuggestedWorkspaceQueryRequest", "lattix.generate_xid", true},
        {"vessa.lx.SuggestedWorkspaceItemQueryRequest", "lattix.generate_xid",
         false},
    }),
    CaseName<OptionCase>);

// In order: a map value claims 5 bytes when its entry has none left; an entry claims 2 bytes and
// one follows; 0C is an end-group tag for field 1 with no group open; a nested field claims 4
// bytes when its enclosing message has one left; and a varint runs to eleven bytes, one more than
// the longest allowed. In the fourth row enough bytes follow in the input as a whole, so only the
// limit of the enclosing message makes it fail.
INSTANTIATE_TEST_SUITE_P(
    Workspace, TableMalformedTest,
    testing::ValuesIn(std::vector<MalformedCase>{
        {"vessa.lx.WorkspaceFindByIdsResponse", "12 04 0A 00 12 05"},
        {"vessa.lx.WorkspaceFindByIdsResponse", "22 02 08"},
        {"vessa.lx.PrefetchedRequest", "0C"},
        {"vessa.lx.PrefetchedRequest", "4A 04 9A 01 04 0A 00 12 05"},
        {"vessa.lx.WorkspaceChange", "08 FF FF FF FF FF FF FF FF FF FF 01"},
    }),
    CaseName<MalformedCase>);

// Setting or clearing one oneof of the envelope leaves the other alone, and
// clearing a batch member drops the calls it holds.
TEST(PrefetchedRequestTest, RequestAndResponseAreIndependent) {
  vessa::lx::PrefetchedRequest prefetched;
  prefetched.mutable_item_query_request()->set_limit(7);
  // The batch is itself a response member and holds further envelopes, so this fills the response
  // side while the request side is already set.
  prefetched.mutable_prefetched_request_batch()->add_request()->set_key(
      vessa::lx::PrefetchedRequest::PREFETCHED_REQUEST_BATCH);
  EXPECT_EQ(prefetched.request_case(),
            vessa::lx::PrefetchedRequest::kItemQueryRequest);
  EXPECT_EQ(prefetched.response_case(),
            vessa::lx::PrefetchedRequest::kPrefetchedRequestBatch);

  // Setting the member is what switches the oneof, not its content, so even an empty string
  // replaces the batch.
  prefetched.set_json_string_response("");
  EXPECT_EQ(prefetched.response_case(),
            vessa::lx::PrefetchedRequest::kJsonStringResponse);
  // Reading a member that is not the active one returns its empty default and does not switch the
  // oneof back, so a size of 0 shows that the added request is gone.
  EXPECT_EQ(prefetched.prefetched_request_batch().request_size(), 0);

  prefetched.clear_response();
  EXPECT_EQ(prefetched.response_case(),
            vessa::lx::PrefetchedRequest::RESPONSE_NOT_SET);
  // The limit set at the start is still there after the response side was set, replaced and
  // cleared.
  EXPECT_EQ(prefetched.item_query_request().limit(), 7);

  // Handing over null still clears the whole request oneof first, so the item query request is
  // dropped although the call names a different member, and nothing takes its place.
  prefetched.set_allocated_workspace_query_request(nullptr);
  EXPECT_EQ(prefetched.request_case(),
            vessa::lx::PrefetchedRequest::REQUEST_NOT_SET);
}

}  // namespace
}  // namespace schema_test
