// Item query and query-suggestion schemas: defaults against presence, wire
// encodings, closed enums, the per-item failure map, required-field paths
// and merging, each as a table of cases.

#include <memory>
#include <string>
#include <vector>

#include "apps/vessa/ulmarek/proto/query.pb.h"
#include "apps/vessa/ulmarek/proto/suggest.pb.h"
#include "schemas/apps/vessa/ulmarek/proto/schema_test_util.h"
#include "gtest/gtest.h"

namespace schema_test {
namespace {

// Pins the behaviour of the query and suggestion messages by feeding tables of literal cases to
// parameterized suites that take the message by full name. Rows hold protobuf text, hex bytes or
// both, so a changed field number, default, label or enum value shows up as a failing row. The
// tables lean on each other: wire rows use numbers just outside the ranges in the enum table, and
// several encode rows leave out fields that the initialization table shows to be required. Two
// closing tests use the generated classes directly, for recursion depth and for arena copies,
// which rows cannot express.
INSTANTIATE_TEST_SUITE_P(
    Query, TableDefaultTest,
    testing::ValuesIn(std::vector<DefaultCase>{
        {"vessa.lx.ItemQueryRequest", "limit", "50"},
        {"vessa.lx.ItemQueryRequest", "corpora", "SUBSCRIBED"},
        {"vessa.lx.ItemQueryRequest", "include_items_from_all_vessas", "true"},
        {"vessa.lx.ItemQueryRequest", "skip_tombstones", "true"},
        {"vessa.lx.ItemQueryRequest", "template_gallery_state", "UNAVAILABLE"},
        {"vessa.lx.ItemQueryRequest", "visibility", "PUBLIC"},
        {"vessa.lx.ItemQueryRequest", "efficient", "false"},
        // Declared defaults win over the enums' first values.
        {"vessa.lx.SortSpec", "type", "TITLE"},
        {"vessa.lx.SortSpec", "direction", "ASCENDING"},
        {"vessa.lx.TitleSpec", "operator", "CONTAINS"},
        {"vessa.lx.MimeTypeSpec", "operator", "EQUALS"},
        {"vessa.lx.DateSpec", "operator", "LESS_EQUALS"},
        {"vessa.lx.ActionItemTypeSpec", "value", "MENTION"},
        {"vessa.lx.QueryOptions", "page_size", "1000"},
        {"vessa.lx.QueryOptions", "dedupe_partial_results", "true"},
        {"vessa.lx.QueryOptions", "generate_urls", "true"},
        {"vessa.lx.QueryOptions", "generate_derived_fields", "true"},
        {"vessa.lx.QueryOptions", "background", "false"},
        {"vessa.lx.FindByIdsRequest", "report_permission_errors", "true"},
        {"vessa.lx.FindByIdsRequest", "skip_tombstones", "false"},
        {"vessa.lx.GenerateIdsRequest", "type", "FILES"},
        {"vessa.lx.GenerateIdsResponse", "status", "SUCCESS"},
        {"vessa.lx.ItemQueryResponse", "status", "SUCCESS"},
        {"vessa.lx.ItemQueryResponse", "has_more_data", "true"},
        {"vessa.lx.ItemQueryResponse", "data_source", "UNKNOWN_DATA_SOURCE"},
        {"vessa.lx.ItemQueryResponse", "results_source", "NONE"},
        {"vessa.lx.PeoplePredictResponse", "has_more_data", "true"},
        {"vessa.lx.DeltaItem", "type", "INSERT"},
        {"vessa.lx.TeamVessaQueryRequest", "limit", "20"},
        {"vessa.lx.TeamVessaMovePreflightResponse", "status",
         "UNKNOWN_PREFLIGHT_STATUS"},
        {"vessa.lx.MachineRootQueryRequest", "limit", "20"},
        {"vessa.lx.ArbitrarySyncFolderQueryRequest", "limit", "20"},
        {"vessa.lx.PartialItemQueryResponse", "status", "SUCCESS"},
        {"vessa.lx.ThumbnailRequest", "width", "128"},
        {"vessa.lx.ThumbnailRequest", "height", "128"},
        {"vessa.lx.ThumbnailRequest", "crop", "true"},
        {"vessa.lx.GetItemIdResponse", "status", "SUCCESS"},
        {"vessa.lx.SpellFragment", "status", "CORRECT"},
        {"vessa.lx.Suggestion", "type", "UNKNOWN"},
        {"vessa.lx.SuggestionFilter.CompositeFilter", "logic_operator", "AND"},
        {"vessa.lx.GetQuerySuggestionsResponse", "status", "SUCCESS"},
    }),
    CaseName<DefaultCase>);

// Each row gives a message as text and the bytes it must serialize to. A tag is the field number
// times 8 plus the wire type, as a varint: limit is field 32, so 32 * 8 + 0 = 256 gives 80 02, and
// 50 is 32 in hex. A negative integer takes ten bytes, hence the length 0A in the packed
// stable_id: -1 row. The three-key map row expects a, ab, b although the text lists b, ab, a,
// because sorted keys are the one order that can be compared; protobuf leaves map order open
// unless serialization is deterministic.
INSTANTIATE_TEST_SUITE_P(
    Query, TableEncodingTest,
    testing::ValuesIn(std::vector<EncodeCase>{
        {"vessa.lx.ItemQueryRequest", "", ""},
        // A field set to its default is present and written.
        {"vessa.lx.ItemQueryRequest", "limit: 50", "80 02 32"},
        // Wire order follows numbers: creator (58) lands between 57 and 59.
        {"vessa.lx.ItemQueryRequest",
         "categories {} creator { value: 'c' } approval { value: 'a' }",
         "CA 03 03 0A 01 61 D2 03 03 0A 01 63 DA 03 00"},
        {"vessa.lx.ItemQueryRequest", "field: 3 field: 1 team_vessa_stable_id: -1",
         "08 03 08 01 A8 03" MINUS_ONE_VARINT},
        {"vessa.lx.SortSpec", "type: TITLE", "08 04"},
        {"vessa.lx.ParentSpec", "value: '' stable_id: 0", "0A 00 18 00"},
        {"vessa.lx.DateSpec", "operator: LESS_THAN date_millis: -1",
         "08 02 10" MINUS_ONE_VARINT},
        {"vessa.lx.QueryOptions", "", ""},
        {"vessa.lx.QueryOptions", "page_size: 1000", "08 E8 07"},
        {"vessa.lx.QueryOptions", "page_size: -1", "08" MINUS_ONE_VARINT},
        {"vessa.lx.FindByIdsRequest", "field: 2 stable_id: 300 stable_id: 1",
         "08 02 30 AC 02 30 01"},
        {"vessa.lx.GenerateIdsRequest", "type: UNKNOWN", "18 00"},
        {"vessa.lx.ItemQueryResponse", "status: SUCCESS has_more_data: true",
         "08 01 28 01"},
        // Never packed on output, whatever came in.
        {"vessa.lx.ItemQueryResponse", "queried_team_vessa_stable_id: [1, 2]",
         "70 01 70 02"},
        {"vessa.lx.DeltaItem", "type: INSERT prev_position: -1",
         "08 01 18" MINUS_ONE_VARINT},
        // Both parts of a map entry are always written.
        {"vessa.lx.ItemQueryResponse", "cloud_get_failures { key: '' value {} }",
         "9A 01 04 0A 00 12 00"},
        {"vessa.lx.ItemQueryResponse",
         "cloud_get_failures { key: 'b' value {} }"
         "cloud_get_failures { key: 'ab' value {} }"
         "cloud_get_failures { key: 'a' value {} }",
         "9A 01 05 0A 01 61 12 00 9A 01 06 0A 02 61 62 12 00"
         " 9A 01 05 0A 01 62 12 00",
         true},
        {"vessa.lx.TeamVessaQueryRequest", "limit: 20", "18 14"},
        {"vessa.lx.TeamVessaQueryRequest", "limit: -1",
         "18" MINUS_ONE_VARINT},
        {"vessa.lx.PartialItemQueryRequest", "", ""},
        {"vessa.lx.PartialItemQueryRequest", "stable_id: [1, 300]",
         "12 03 01 AC 02"},
        {"vessa.lx.PartialItemQueryRequest", "stable_id: -1",
         "12 0A" MINUS_ONE_VARINT},
        {"vessa.lx.MachineRootQueryRequest", "return_trashed_items: false",
         "20 00"},
        {"vessa.lx.ArbitrarySyncFolderQueryRequest",
         "machine_root_stable_id: 7 limit: 20", "20 14 28 07"},
        {"vessa.lx.ThumbnailRequest", "width: 128", "18 80 01"},
        {"vessa.lx.ThumbnailRequest", "crop: false", "28 00"},
        {"vessa.lx.GetItemIdRequest", "stable_id: -1", "08" MINUS_ONE_VARINT},
        // The list and insert requests number the same fields differently.
        {"vessa.lx.PropertiesListRequest",
         "authorized_item_id {} item_stable_id: 2 item_id: 'i'",
         "0A 01 69 10 02 1A 00"},
        {"vessa.lx.PropertiesInsertRequest",
         "authorized_item_id {} item_stable_id: 2 item_id: 'i'",
         "0A 01 69 18 02 22 00"},
        {"vessa.lx.QuerySuggestions", "", ""},
        {"vessa.lx.SpellFragment", "original: '' status: INCORRECT",
         "0A 00 10 02"},
        {"vessa.lx.QuerySuggestions",
         "spell_response { result { fragment { original: 'a' status: CORRECT } } }",
         "0A 09 0A 07 0A 05 0A 01 61 10 01"},
        {"vessa.lx.SuggestionFilter.ValueFilter.Value", "double_value: 1.5",
         "11 00 00 00 00 00 00 F8 3F"},
        {"vessa.lx.SuggestionFilter.CompositeFilter",
         "logic_operator: NOT sub_filters {} sub_filters { value_filter {} }",
         "08 02 12 00 12 02 0A 00"},
        {"vessa.lx.SuggestionFilter.CompositeFilter", "logic_operator: OR",
         "08 01"},
        {"vessa.lx.FilterOptions", "object_type: 'x'", "1A 01 78"},
        {"vessa.lx.EmailAddress", "primary: false", "10 00"},
        {"vessa.lx.Suggestion", "query_suggestion {}", "22 00"},
        // The suggestion type is carried apart from the member that is set.
        {"vessa.lx.Suggestion", "type: PEOPLE filter_suggestion {}",
         "18 03 3A 00"},
        {"vessa.lx.GetQuerySuggestionsRequest",
         "query: 'q' search_request { query: 'x' }", "0A 03 12 01 78 12 01 71"},
        {"vessa.lx.GetQuerySuggestionsResponse", "", ""},
    }),
    CaseName<EncodeCase>);

// Each row parses the first hex string and expects the second on writing back. The flag tells
// whether all required fields are present afterwards, and the names that follow are a field that
// must be unset and one that must be set. Take E8 02 05 48 01: tag 360 is field 45, corpora, whose
// enum ends at 4, so 5 becomes an unknown field, corpora stays unset, and the known field 9 is
// written ahead of it. A rejected value in a required enum leaves the message incomplete, as with
// SortSpec 08 08. Repeated fields accept packed and unpacked input alike, whichever form they
// write.
INSTANTIATE_TEST_SUITE_P(
    Query, TableWireTest,
    testing::ValuesIn(std::vector<WireCase>{
        // Numbers outside a closed enum go to the unknown fields, written last.
        {"vessa.lx.ItemQueryRequest", "E8 02 05 48 01", "48 01 E8 02 05", true,
         "corpora"},
        {"vessa.lx.ItemQueryRequest", "D0 02 00", "D0 02 00", true, "visibility"},
        {"vessa.lx.ItemQueryRequest", "D0 02 06", "D0 02 06", true, "visibility"},
        {"vessa.lx.ItemQueryRequest", "C8 02 04", "C8 02 04", true,
         "template_gallery_state"},
        // A rejected number leaves the earlier valid value in place.
        {"vessa.lx.ItemQueryRequest", "E8 02 03 E8 02 09", "E8 02 03 E8 02 09",
         true, "", "corpora"},
        // Packed field list with 15, which the field enum lacks.
        {"vessa.lx.ItemQueryRequest", "0A 03 01 0F 02", "08 01 08 02 08 0F",
         true},
        {"vessa.lx.ItemQueryRequest", "AA 03 02 05 06 A8 03 07",
         "A8 03 05 A8 03 06 A8 03 07", true},
        // Reserved and free numbers are kept as they came.
        {"vessa.lx.ItemQueryRequest", "A0 01 07 E0 01 01 E8 03 02",
         "A0 01 07 E0 01 01 E8 03 02", true},
        // A declared number under another wire type is unknown too.
        {"vessa.lx.ItemQueryRequest", "82 02 01 00", "82 02 01 00", true,
         "limit"},
        {"vessa.lx.ItemQueryRequest", "48 02", "48 01", true, "", "trashed"},
        {"vessa.lx.SortSpec", "08 08", "08 08", false, "type"},
        {"vessa.lx.SortSpec", "28 01 10 02 08 04", "08 04 10 02 28 01", true},
        {"vessa.lx.TitleSpec", "12 01 78", "12 01 78", false, "operator"},
        // 2 is no MimeTypeSpec operator, though TitleSpec has one.
        {"vessa.lx.MimeTypeSpec", "0A 01 61 18 02", "0A 01 61 18 02", true,
         "operator"},
        {"vessa.lx.TitleSpec", "08 02 12 00", "08 02 12 00", true, "",
         "operator"},
        {"vessa.lx.DateSpec", "08 06 10 01", "10 01 08 06", false, "operator"},
        {"vessa.lx.ActionItemTypeSpec", "08 03", "08 03", true, "value"},
        {"vessa.lx.QueryOptions", "48 01 58 02 08 05", "08 05 48 01 58 02", true,
         "", "page_size"},
        {"vessa.lx.FindByIdsRequest", "0A 02 01 0F 50 01", "08 01 08 0F 50 01",
         true},
        {"vessa.lx.FindByIdsRequest", "32 02 01 02 30 03", "30 01 30 02 30 03",
         true},
        {"vessa.lx.GenerateIdsRequest", "18 03", "18 03", true, "type"},
        {"vessa.lx.GenerateIdsResponse", "10 00", "10 00", true, "status"},
        {"vessa.lx.GenerateIdsResponse", "10 8B 02", "10 8B 02", true, "status"},
        {"vessa.lx.ItemQueryResponse", "", "", false, "status"},
        {"vessa.lx.ItemQueryResponse", "08 E7 07 12 02 0A 00",
         "12 02 0A 00 08 E7 07", false, "status"},
        {"vessa.lx.ItemQueryResponse", "08 01 60 0B", "08 01 60 0B", true,
         "data_source"},
        {"vessa.lx.ItemQueryResponse", "08 01 60 04", "08 01 60 04", true, "",
         "data_source"},
        {"vessa.lx.ItemQueryResponse", "08 01 60 07", "08 01 60 07", true, "",
         "data_source"},
        {"vessa.lx.ItemQueryResponse", "08 01 68 03", "08 01 68 03", true,
         "results_source"},
        {"vessa.lx.ItemQueryResponse", "48 01 82 01 00 08 01",
         "08 01 48 01 82 01 00", true},
        {"vessa.lx.ItemQueryResponse", "08 01 72 02 01 02 70 03",
         "08 01 70 01 70 02 70 03", true},
        // Two occurrences of the suggestions merge.
        {"vessa.lx.ItemQueryResponse",
         "08 01 3A 04 12 02 0A 00 3A 04 12 02 0A 00",
         "08 01 3A 06 12 04 0A 00 0A 00", true},
        // Map: the later entry for a key replaces the earlier one whole.
        {"vessa.lx.ItemQueryResponse",
         "08 01 9A 01 07 0A 01 61 12 02 10 01 9A 01 08 0A 01 61 12 03 22 01 78",
         "08 01 9A 01 08 0A 01 61 12 03 22 01 78", true},
        {"vessa.lx.ItemQueryResponse", "08 01 9A 01 02 12 00",
         "08 01 9A 01 04 0A 00 12 00", true},
        {"vessa.lx.ItemQueryResponse", "08 01 9A 01 03 0A 01 61",
         "08 01 9A 01 05 0A 01 61 12 00", true},
        // Other fields inside an entry are dropped.
        {"vessa.lx.ItemQueryResponse", "08 01 9A 01 05 0A 01 61 18 01",
         "08 01 9A 01 05 0A 01 61 12 00", true},
        {"vessa.lx.PeoplePredictResponse", "08 01 48 0B", "08 01 48 0B", true,
         "data_source"},
        {"vessa.lx.PeoplePredictResponse", "08 01 32 00", "08 01 32 00", true},
        {"vessa.lx.DeltaItem", "08 05", "08 05", false, "type"},
        {"vessa.lx.ItemQueryResponseInternal", "0A 00", "0A 00", false},
        {"vessa.lx.ItemQueryResponseInternal", "0A 02 08 01", "0A 02 08 01",
         true},
        {"vessa.lx.ItemQueryWithOptions", "1A 02 12 00", "1A 02 12 00", false},
        {"vessa.lx.TeamVessaQueryRequest", "08 02 0A 02 03 0F",
         "08 02 08 03 08 0F", true},
        {"vessa.lx.TeamVessaFindByIdsRequest", "0A 02 0F 01 08 02",
         "08 01 08 02 08 0F", true},
        {"vessa.lx.TeamVessaMovePreflightResponse", "18 09 0A 00", "0A 00 18 09",
         true, "status"},
        {"vessa.lx.TeamVessaMovePreflightResponse",
         "18" MINUS_ONE_VARINT, "18" MINUS_ONE_VARINT, true, "status"},
        {"vessa.lx.TeamVessaMovePreflightRequest", "12 02 FF FE", "12 02 FF FE",
         true, "", "destination_id"},
        {"vessa.lx.PartialItemQueryRequest", "10 01 10 AC 02", "12 03 01 AC 02",
         true},
        {"vessa.lx.PartialItemQueryRequest", "12 01 05 10 07", "12 02 05 07",
         true},
        {"vessa.lx.PartialItemQueryResponse", "", "", true, "status"},
        {"vessa.lx.PartialItemQueryResponse", "08 00", "08 00", true, "status"},
        {"vessa.lx.PartialItemQueryResponse", "08 8B 02 12 02 0A 00",
         "12 02 0A 00 08 8B 02", true, "status"},
        {"vessa.lx.PartialItemQueryResponse", "12 00", "12 00", false},
        {"vessa.lx.VessaFSQuery", "22 00", "22 00", false},
        {"vessa.lx.MachineRootQueryRequest", "08 01 0A 01 0F", "08 01 08 0F",
         true},
        {"vessa.lx.GetStableIdResponse", "10 00", "10 00", true, "status"},
        {"vessa.lx.PropertiesInsertRequest", "12 02 12 00", "12 02 12 00", false},
        {"vessa.lx.PropertiesResponse", "", "", true},
        // Suggestion file.
        {"vessa.lx.SpellFragment", "10 04 0A 01 61", "0A 01 61 10 04", false,
         "status"},
        {"vessa.lx.QuerySuggestions", "0A 04 0A 02 0A 00 0A 04 0A 02 0A 00",
         "0A 08 0A 02 0A 00 0A 02 0A 00", false},
        {"vessa.lx.QuerySuggestions", "12 02 0A 00", "12 02 0A 00", true},
        {"vessa.lx.GetQuerySuggestionsResponse", "08 00", "08 00", true,
         "status"},
        {"vessa.lx.GetQuerySuggestionsResponse", "08 8A 02", "08 8A 02", true,
         "", "status"},
        {"vessa.lx.GetQuerySuggestionsResponse", "08 8B 02", "08 8B 02", true,
         "status"},
        {"vessa.lx.Source", "0A 01 78 10 03", "10 03", true, "name",
         "predefined_source"},
        {"vessa.lx.Source", "10 03 10 0C", "10 03 10 0C", true, "",
         "predefined_source"},
        {"vessa.lx.Source", "10 03 0A 01 78", "0A 01 78", true,
         "predefined_source", "name"},
        // The last oneof member on the wire wins; the same member merges.
        {"vessa.lx.Suggestion", "2A 00 32 00", "32 00", true,
         "people_suggestion", "group_suggestion"},
        {"vessa.lx.Suggestion", "2A 03 0A 01 61 2A 05 0A 01 62 1A 00",
         "2A 05 0A 01 62 1A 00", true, "", "people_suggestion"},
        {"vessa.lx.Suggestion", "22 00", "22 00", true, "", "query_suggestion"},
        {"vessa.lx.Suggestion", "18 09", "18 09", true, "type"},
        {"vessa.lx.SuggestionFilter", "0A 00 12 00", "12 00", true,
         "value_filter", "composite_filter"},
        {"vessa.lx.SuggestionFilter",
         "0A 08 0A 01 61 12 03 0A 01 73 0A 07 0A 01 62 12 02 18 01",
         "0A 07 0A 01 62 12 02 18 01", true},
        {"vessa.lx.SuggestionFilter.ValueFilter.Value", "0A 01 78 18 05",
         "18 01", true, "string_value", "boolean_value"},
        {"vessa.lx.SuggestionFilter.CompositeFilter", "08 03", "08 03", true,
         "logic_operator"},
    }),
    CaseName<WireCase>);

INSTANTIATE_TEST_SUITE_P(
    Query, TableInitializationTest,
    testing::ValuesIn(std::vector<InitCase>{
        {"vessa.lx.ItemQueryRequest", "", ""},
        {"vessa.lx.ItemQueryRequest",
         "spaces {} action_item_type {} authorized_item_id {} "
         "request_descriptor {} categories {} search_query_metadata {}",
         ""},
        // Presence counts: a sort reading TITLE only by default is incomplete.
        {"vessa.lx.ItemQueryRequest",
         "sort { type: TITLE property_first {} } title { value: 'x' } "
         "modified_date { operator: EQUALS } creator {}",
         "sort.direction, sort.property_first.key, title[0].operator, "
         "modified_date[0].date_millis, creator.value"},
        {"vessa.lx.ItemQueryRequest",
         "local_property { or_local_property_spec { property {} "
         "or_local_property_spec { property { key: 'k' } } } }",
         "local_property[0].or_local_property_spec.property.key"},
        {"vessa.lx.ItemQueryRequest",
         "local_property { property { key: 'a' } or_local_property_spec { "
         "property { key: 'b' } or_local_property_spec { property { key: 'c' } "
         "} } }",
         ""},
        {"vessa.lx.ItemQueryWithOptions", "options {}", ""},
        {"vessa.lx.ItemQueryWithOptions", "request { sort { type: TITLE } }",
         "request.sort.direction"},
        {"vessa.lx.ItemQueryResponse", "", "status"},
        {"vessa.lx.ItemQueryResponse",
         "status: SUCCESS item {} cloud_get_failures { key: 'k' value {} } "
         "query_suggestions { nlp_response {} spell_response { result { "
         "fragment { original: '' } } } }",
         "item[0].id, "
         "query_suggestions.spell_response.result[0].fragment[0].status"},
        {"vessa.lx.ItemQueryDeltaResponse", "delta_item { item {} }",
         "status, delta_item[0].type, delta_item[0].item.id"},
        {"vessa.lx.ItemQueryResponseInternal", "response {}", "response.status"},
        {"vessa.lx.ItemQueryResponseInternal", "pavlor_url: 'u'", ""},
        {"vessa.lx.PeoplePredictResponse", "status: SUCCESS predicted_people {}",
         ""},
        {"vessa.lx.PeoplePredictResponse", "item {}", "status, item[0].id"},
        {"vessa.lx.VessaFSQuery", "local_property {}", "local_property.key"},
        {"vessa.lx.PartialItemQueryRequest", "local_property { key: '' }", ""},
        {"vessa.lx.PartialItemQueryResponse", "item {}", "item[0].id"},
        {"vessa.lx.PropertiesInsertRequest", "property { value: 'v' }",
         "property.key"},
        {"vessa.lx.PropertiesResponse", "properties { key: 'k' } properties {}",
         "properties[1].key"},
        {"vessa.lx.SpellFragment", "correction: 'c'", "original, status"},
        {"vessa.lx.TeamVessaMovePreflightResponse",
         "source_results { unmovable_file_reasons {} }", ""},
        {"vessa.lx.GetQuerySuggestionsRequest", "search_request {}", ""},
    }),
    CaseName<InitCase>);

// Each row merges the second text into the first and expects the third. Singular scalars change
// only if the source has them set, so limit: 3 survives a request that carries just field: 2,
// while the repeated field values append to 1, 2. Singular submessages merge field by field at
// every depth. A oneof keeps its contents if both sides hold the same member and drops them
// otherwise: people_suggestion gives way to group_suggestion whole, yet two people_suggestion
// values combine. In the ValueFilter row the inner oneof switches from string to double while
// operator_name beside it stays.
INSTANTIATE_TEST_SUITE_P(
    Query, TableMergeTest,
    testing::ValuesIn(std::vector<MergeCase>{
        {"vessa.lx.ItemQueryRequest",
         "field: 1 field: 2 sort { type: TITLE direction: DESCENDING } limit: 5",
         "field: 3 sort { folders_first: true } efficient: false",
         "field: 1 field: 2 field: 3 sort { type: TITLE direction: DESCENDING "
         "folders_first: true } limit: 5 efficient: false"},
        {"vessa.lx.LocalPropertySpec",
         "property { key: 'a' } or_local_property_spec { invert: true }",
         "or_local_property_spec { property { key: 'b' } }",
         "property { key: 'a' } or_local_property_spec { property { key: 'b' } "
         "invert: true }"},
        // A map value is replaced, not blended; other keys stay.
        {"vessa.lx.ItemQueryResponse",
         "cloud_get_failures { key: 'k' value { http_code: 5 } } "
         "cloud_get_failures { key: 'z' value { reason: 'r' } }",
         "cloud_get_failures { key: 'k' value { message: 'm' } }",
         "cloud_get_failures { key: 'k' value { message: 'm' } } "
         "cloud_get_failures { key: 'z' value { reason: 'r' } }"},
        {"vessa.lx.TeamVessaQueryWithOptions",
         "request { field: 1 limit: 3 } continuation_token: 't'",
         "request { field: 2 }",
         "request { field: 1 field: 2 limit: 3 } continuation_token: 't'"},
        {"vessa.lx.Suggestion",
         "suggested_query: 'q' people_suggestion { name: 'a' }",
         "group_suggestion { name: 'g' }",
         "suggested_query: 'q' group_suggestion { name: 'g' }"},
        {"vessa.lx.Suggestion",
         "people_suggestion { name: 'a' display_name: 'x' }",
         "people_suggestion { display_name: 'y' }",
         "people_suggestion { name: 'a' display_name: 'x' display_name: 'y' }"},
        {"vessa.lx.SuggestionFilter",
         "value_filter { operator_name: 'a' value { string_value: 's' } }",
         "value_filter { value { double_value: 2 } }",
         "value_filter { operator_name: 'a' value { double_value: 2 } }"},
        {"vessa.lx.SuggestionFilter.CompositeFilter",
         "logic_operator: OR sub_filters {}",
         "sub_filters { composite_filter {} }",
         "logic_operator: OR sub_filters {} sub_filters { composite_filter {} }"},
    }),
    CaseName<MergeCase>);

// Each row ties an enum to its generated IsValid function and the exact set of numbers it accepts,
// written as inclusive ranges. Gaps matter: SortSpec.Type is 1-7,9-13, so 8 is refused, which is
// why the wire table uses 08 08 as its rejected sort type. A new enum value therefore needs its
// range extended here, and also a look at the wire rows that rely on the first number past the
// end, such as 11 for DataSource or 3 for LogicOperator.
INSTANTIATE_TEST_SUITE_P(
    Query, TableEnumTest,
    testing::ValuesIn(std::vector<EnumCase>{
        {"vessa.lx.ItemQueryRequest.Corpora",
         vessa::lx::ItemQueryRequest_Corpora_IsValid, "0-4"},
        {"vessa.lx.SortSpec.Type", vessa::lx::SortSpec_Type_IsValid,
         "1-7,9-13"},
        {"vessa.lx.SortSpec.Direction", vessa::lx::SortSpec_Direction_IsValid,
         "1-2"},
        {"vessa.lx.GenerateIdsRequest.Type",
         vessa::lx::GenerateIdsRequest_Type_IsValid, "0-2"},
        {"vessa.lx.TitleSpec.Operator", vessa::lx::TitleSpec_Operator_IsValid,
         "1-2"},
        {"vessa.lx.MimeTypeSpec.Operator",
         vessa::lx::MimeTypeSpec_Operator_IsValid, "0-1"},
        {"vessa.lx.DateSpec.Operator", vessa::lx::DateSpec_Operator_IsValid,
         "1-5"},
        {"vessa.lx.TeamVessaMovePreflightResponse.PreflightStatus",
         vessa::lx::TeamVessaMovePreflightResponse_PreflightStatus_IsValid,
         "0-8"},
        {"vessa.lx.Visibility", vessa::lx::Visibility_IsValid, "1-5"},
        {"vessa.lx.DataSource", vessa::lx::DataSource_IsValid, "0-10"},
        {"vessa.lx.StoreType", vessa::lx::StoreType_IsValid, "0-2"},
        {"vessa.lx.SpellFragment.Status", vessa::lx::SpellFragment_Status_IsValid,
         "1-3"},
        {"vessa.lx.Source.PredefinedSource",
         vessa::lx::Source_PredefinedSource_IsValid, "0-9"},
        {"vessa.lx.SuggestionFilter.CompositeFilter.LogicOperator",
         vessa::lx::SuggestionFilter_CompositeFilter_LogicOperator_IsValid,
         "0-2"},
        {"vessa.lx.Suggestion.SuggestionType",
         vessa::lx::Suggestion_SuggestionType_IsValid, "0-5"},
    }),
    CaseName<EnumCase>);

// These inputs must make parsing fail, unlike unknown fields or enum numbers, which parse and are
// kept. In order, they hold a tag with no value, a length of 5 with one byte left, and a map value
// whose length 5 runs past its 4-byte entry. Then come two packed runs ending in AC, whose high
// bit promises another byte, and a double with three of its eight bytes. The last two are bad
// tags: 0C closes a group that was never opened, and 00 names field number zero, which the wire
// format forbids.
INSTANTIATE_TEST_SUITE_P(
    Query, TableMalformedTest,
    testing::ValuesIn(std::vector<MalformedCase>{
        {"vessa.lx.ItemQueryResponse", "08"},
        {"vessa.lx.ItemQueryResponse", "1A 05 61"},
        // A map entry whose value is malformed fails the whole parse.
        {"vessa.lx.ItemQueryResponse", "9A 01 04 0A 00 12 05"},
        // A packed run that ends inside a varint.
        {"vessa.lx.PartialItemQueryRequest", "12 02 01 AC"},
        {"vessa.lx.ItemQueryRequest", "0A 02 01 AC"},
        {"vessa.lx.SuggestionFilter.ValueFilter.Value", "11 00 00 00"},
        {"vessa.lx.QueryOptions", "0C"},
        {"vessa.lx.SortSpec", "00 01"},
    }),
    CaseName<MalformedCase>);

// Nested specs cost one level each of the parser's recursion limit (100):
// a chain within it parses, a deeper one fails without harm.
TEST(LocalPropertySpecTest, ChainDeeperThanRecursionLimitFailsToParse) {
  // Builds the bytes of a spec with depth further specs nested below the root, so chain(0) would
  // be the root alone. Each mutable_ call creates the child and moves link down to it, and invert
  // is set only on the innermost one. Building and writing are not held to the parser's limit,
  // which lets the test produce input that is too deep to read back. The partial form of
  // serialization skips the required-field check, so nesting is the only thing that decides the
  // outcome.
  auto chain = [](int depth) {
    vessa::lx::LocalPropertySpec root;
    vessa::lx::LocalPropertySpec* link = &root;
    for (int i = 0; i < depth; ++i) link = link->mutable_or_local_property_spec();
    link->set_invert(true);
    return root.SerializePartialAsString();
  };
  // One message serves both parses, since ParseFromString clears it first and nothing from the
  // first chain carries over into the second.
  vessa::lx::LocalPropertySpec parsed;
  // The root itself does not use up a level, so 99 nested specs stay below the limit of 100. This
  // half shows that the failure below comes from depth and not from the way the chain is built.
  EXPECT_TRUE(parsed.ParseFromString(chain(99)));
  // At 101 the parser runs out of levels and returns false instead of recursing further. The two
  // depths sit on either side of the limit, and exactly 100 is not asserted. The message may be
  // left partly filled after a failed parse, so nothing reads it afterwards.
  EXPECT_FALSE(parsed.ParseFromString(chain(101)));
}

// Map entries, like every other part of a response, live on the arena of the
// message that holds them, and copy out to the heap intact.
TEST(ItemQueryResponseTest, MapOnArenaCopiesToHeap) {
  // Declared first so that it is destroyed last: it owns the response and everything allocated
  // under it, and must outlive every use of that pointer.
  google::protobuf::Arena arena;
  // The arena frees this message together with its own memory, so the pointer must never be
  // deleted or handed to a smart pointer.
  auto* response =
      google::protobuf::Arena::CreateMessage<vessa::lx::ItemQueryResponse>(
          &arena);
  // The bytes hold status SUCCESS (08 01), one item with an empty id (12 02 0A 00) and a map entry
  // in field 19 whose key is 'a' and whose value has message 'x'. Status and the item's id are
  // there because ParseFromString also fails when a required field is missing. ASSERT stops the
  // test here on failure, since everything after it depends on the parsed content.
  ASSERT_TRUE(response->ParseFromString(HexBytes(
      "08 01 12 02 0A 00 9A 01 08 0A 01 61 12 03 22 01 78")));
  // Parsing must leave the message on its arena. Entries 'b' and 'c' are then added by hand
  // through the mutable map, so the copy below covers entries that came from the wire as well as
  // entries created afterwards.
  EXPECT_EQ(response->GetArena(), &arena);
  (*response->mutable_cloud_get_failures())["b"].set_http_code(404);
  // Looking up an absent key inserts a status with no field set.
  EXPECT_EQ((*response->mutable_cloud_get_failures())["c"].status(),
            vessa::lx::GENERIC_ERROR);

  // The copy constructor takes no arena, so this is a deep copy whose strings, items and map
  // entries are its own. It shares no memory with the arena and would stay valid after the arena
  // is gone.
  vessa::lx::ItemQueryResponse copy(*response);
  // A null arena means the copy manages its own memory and did not pick up the arena of its
  // source.
  EXPECT_EQ(copy.GetArena(), nullptr);
  // Three entries: 'a' from the parsed bytes, 'b' from setting http_code, and 'c' from merely
  // reading through operator[]. Dropping the lookup of 'c' above would bring this down to 2.
  EXPECT_EQ(copy.cloud_get_failures().size(), 3u);
  // Unlike operator[], at() does not insert, so these checks cannot create the entry they look
  // for. The key must exist, because at() does not return a default for a missing one.
  EXPECT_EQ(copy.cloud_get_failures().at("a").message(), "x");
  // Covers an entry that was never on the wire: it was created in the arena's map after parsing
  // and still has to reach the copy.
  EXPECT_EQ(copy.cloud_get_failures().at("b").http_code(), 404);
  // Compares everything else at once, including the item and the empty value under 'c', which is
  // written even with no field set. Both sides need deterministic output, because two maps with
  // equal entries may iterate in different orders and so give different bytes under plain
  // serialization.
  EXPECT_EQ(SerializeDeterministic(copy),
            SerializeDeterministic(*response));
}

}  // namespace
}  // namespace schema_test
