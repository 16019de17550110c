"""Layout of the query, suggestion, account, app, mutation, prefetch and
workspace schema files as registered at load: imports, declaration order,
reserved numbers, declared defaults, deprecation, packing, oneofs and maps."""
import pytest
from google.protobuf import descriptor_pb2, descriptor_pool

import orbin  # noqa: F401  (registers the schemas)

ROOT = "apps/vessa/ulmarek/proto/"
FILES = ["query", "suggest", "account", "app", "mutate", "prefetch",
         "workspace"]


def file_proto(name):
    found = descriptor_pool.Default().FindFileByName(ROOT + name + ".proto")
    proto = descriptor_pb2.FileDescriptorProto()
    found.CopyToProto(proto)
    return proto


def message(name, path):
    """The DescriptorProto of `path` ("UserMetadata.Quota") in file `name`."""
    scope = file_proto(name).message_type
    for part in path.split("."):
        found = next(m for m in scope if m.name == part)
        scope = found.nested_type
    return found


def all_messages(name):
    def walk(prefix, messages):
        for m in messages:
            yield prefix + m.name, m
            yield from walk(prefix + m.name + ".", m.nested_type)
    yield from walk("", file_proto(name).message_type)


@pytest.mark.parametrize("name, imports", [
    ("query", ["action_item", "ulmarek_request_descriptor", "delta_type",
               "enterprise_metadata", "item", "item_suggest", "permission",
               "status", "suggest", "apps/vessa/storage/api/authorized_item_id",
               "apps/vessa/storage/api/search_query_metadata"]),
    ("suggest", ["status", "varnel/apps/search/v2beta2/query_service"]),
    ("account", ["account_usage_state", "ulmarek_request_descriptor",
                 "permission", "status", "user_pref",
                 "frameworks/client/data/data_annotation",
                 "google/protobuf/timestamp",
                 "java/com/varnel/apps/lattix/lattix"]),
    ("app", ["ulmarek_request_descriptor", "item", "status",
             "java/com/varnel/apps/lattix/lattix"]),
    ("mutate", ["ulmarek_request_descriptor", "item", "revision", "status",
                "upload_type", "apps/vessa/storage/api/authorized_item_id",
                "java/com/varnel/apps/lattix/lattix"]),
    ("prefetch", ["query", "user_pref", "workspace",
                  "java/com/varnel/apps/lattix/lattix"]),
    ("workspace", ["ulmarek_request_descriptor", "delta_type", "item",
                   "item_suggest", "query", "status",
                   "java/com/varnel/apps/lattix/lattix"]),
])
def test_imports_in_order(name, imports):
    expected = [(i if "/" in i else ROOT + i) + ".proto" for i in imports]
    proto = file_proto(name)
    assert list(proto.dependency) == expected
    assert proto.package == "vessa.lx"
    assert proto.syntax in ("", "proto2")


@pytest.mark.parametrize("name, messages, enums", [
    ("query", [
        "ItemQueryResponse", "ItemQueryDeltaResponse", "DeltaItem",
        "PeoplePredictResponse", "ItemQueryResponseInternal",
        "ItemQueryRequest", "QueryOptions", "ItemQueryWithOptions",
        "FindByIdsRequest", "SortSpec", "GenerateIdsRequest",
        "GenerateIdsResponse", "TitleSpec", "FullTextSpec", "MimeTypeSpec",
        "DateSpec", "ParentSpec", "UserSpec", "SourceSpec", "AncestorSpec",
        "ApprovalSpec", "FolderFeatureSpec", "ActionItemTypeSpec",
        "LocalPropertySpec", "TeamVessaQueryRequest",
        "TeamVessaQueryWithOptions", "TeamVessaFindByIdsRequest",
        "TeamVessaStatsRequest", "CorpusStats",
        "TeamVessaMovePreflightRequest", "TeamVessaMovePreflightResponse",
        "VessaFSQuery", "MachineRootQueryRequest",
        "ArbitrarySyncFolderQueryRequest", "ThumbnailRequest",
        "GetStableIdRequest", "GetStableIdResponse", "GetItemIdRequest",
        "GetItemIdResponse", "PropertiesListRequest",
        "PropertiesInsertRequest", "PropertiesResponse",
        "PartialItemQueryRequest", "PartialItemQueryResponse"],
     ["Visibility", "DataSource", "StoreType"]),
    ("suggest", [
        "QuerySuggestions", "NLPResponse", "SpellResponse", "SpellResult",
        "SpellFragment", "Source", "FilterOptions", "DataSourceRestriction",
        "GetQuerySuggestionsRequest", "EmailAddress", "QuerySuggestion",
        "PeopleSuggestion", "GroupSuggestion", "SuggestionFilter",
        "Suggestion", "GetQuerySuggestionsResponse"], []),
    ("account", ["UserAccountRequest", "UserAccountResponse", "Account",
                 "UserMetadata"], []),
    # The app record follows the requests that carry it.
    ("app", ["ListAppSettingsRequest", "AppSettingsRequest",
             "AppSettingsResponse", "GetAppRequest", "GetAppResponse",
             "InsertAppRequest", "DeleteAppRequest", "UpdateAppRequest",
             "MutateAppResponse", "AuthorizeAppForItemRequest",
             "AuthorizeAppForItemResponse", "App", "Icon", "RankingInfo",
             "TypeScore"], []),
    ("mutate", [
        "MutateItemResponse", "AdminMigrateToTeamVessaRequest",
        "CopyItemRequest", "CreateItemRequest", "CreateItemRequestDebugInfo",
        "DeleteItemRequest", "ReparentItemRequest", "UpdateItemRequest",
        "RemoveItemRequest", "RestoreItemRequest", "UpdateRevisionRequest",
        "DeleteRevisionRequest", "CreateTeamVessaRequest",
        "UpdateTeamVessaRequest", "DeleteTeamVessaRequest",
        "BackgroundImageFile", "BulkChangeSecurityUpdateEnabledRequest",
        "EmptyTrashRequest", "CreateMachineRootRequest",
        "CreateArbitrarySyncFolderRequest", "AccessRequest"], []),
    ("prefetch", ["PrefetchedRequest", "PrefetchedRequestBatch"], []),
    ("workspace", [
        "Workspace", "SuggestedWorkspace", "DeltaWorkspace",
        "DeltaSuggestedWorkspace", "WorkspaceQueryRequest",
        "WorkspaceSortSpec", "WorkspaceQueryResponse",
        "WorkspaceQueryDeltaResponse", "SuggestedWorkspaceQueryRequest",
        "SuggestedWorkspaceQueryResponse",
        "SuggestedWorkspaceQueryDeltaResponse",
        "SuggestedWorkspaceItemQueryRequest",
        "SuggestedWorkspaceItemQueryResponse",
        "SuggestedWorkspaceItemQueryDeltaResponse",
        "WorkspaceFindByIdsRequest", "WorkspaceFindByIdsResponse",
        "WorkspaceFindByIdsDeltaResponse", "CreateWorkspaceRequest",
        "DeleteWorkspaceRequest", "UpdateWorkspaceRequest",
        "MutateWorkspaceResponse", "WorkspaceChange"],
     ["WorkspaceQueryStrategy"]),
])
def test_declaration_order(name, messages, enums):
    proto = file_proto(name)
    assert [m.name for m in proto.message_type] == messages
    assert [e.name for e in proto.enum_type] == enums
    assert not proto.service and not proto.extension


@pytest.mark.parametrize("name, path, nested", [
    ("query", "TeamVessaMovePreflightResponse",
     ["UnmovableFileReason", "SourceResult"]),
    ("suggest", "SuggestionFilter", ["ValueFilter", "CompositeFilter"]),
    ("account", "UserMetadata", [
        "ServiceUsage", "Quota", "ImportFormat", "ExportFormat",
        "MaxUploadSize", "AdditionalRoleInfoSet", "AdditionalRoleInfo",
        "OvalentSubscriptionInfo", "TeamDashboardCapabilities"]),
])
def test_nested_order(name, path, nested):
    assert [m.name for m in message(name, path).nested_type] == nested


# Where declaration order and number order differ, the descriptor keeps the
# declaration order.
@pytest.mark.parametrize("name, path, numbers", [
    ("query", "ItemQueryRequest",
     list(range(1, 16)) + [58, 16, 17, 18, 19, 24, 25, 26, 27]
     + list(range(30, 58)) + [59, 60] + list(range(62, 72))),
    ("query", "ItemQueryResponse",
     [1, 2, 3, 4, 5, 6, 7, 8, 17, 12, 13, 14, 15, 18, 19]),
    ("query", "PeoplePredictResponse", [1, 2, 3, 4, 5, 6, 10, 9]),
    ("prefetch", "PrefetchedRequest", [1, 2, 4, 6, 10, 3, 5, 7, 8, 9]),
])
def test_field_declaration_order(name, path, numbers):
    assert [f.number for f in message(name, path).field] == numbers


@pytest.mark.parametrize("name, path, ranges", [
    ("query", "ItemQueryRequest",
     [(20, 21), (21, 22), (22, 23), (23, 24), (61, 62)]),
    ("query", "ItemQueryResponse", [(9, 12), (16, 17)]),
    ("query", "PeoplePredictResponse", [(7, 8), (8, 9)]),
    ("query", "QueryOptions", [(9, 10), (11, 12)]),
    ("query", "FindByIdsRequest", [(10, 11)]),
    ("query", "SortSpec", [(5, 6)]),
    ("mutate", "MutateItemResponse", [(13, 14)]),
    ("mutate", "CreateItemRequest", [(27, 28)]),
    ("mutate", "ReparentItemRequest", [(7, 8)]),
    ("mutate", "UpdateItemRequest", [(37, 38)]),
    ("workspace", "SuggestedWorkspaceQueryResponse", [(3, 4)]),
    ("workspace", "SuggestedWorkspaceItemQueryResponse", [(3, 4)]),
])
def test_reserved_ranges(name, path, ranges):
    found = message(name, path)
    assert [(r.start, r.end) for r in found.reserved_range] == ranges
    assert not found.reserved_name


EXPECTED_DEFAULTS = {
    "query": {
        "ItemQueryResponse": {"unfenced_results_count": "0",
                              "has_more_data": "true",
                              "title_fallback_response": "false"},
        "PeoplePredictResponse": {"has_more_data": "true"},
        "ItemQueryRequest": {
            "efficient": "false", "limit": "50",
            "include_unsubscribed": "false", "corpora": "SUBSCRIBED",
            "is_quick_access_request": "false", "cached_only": "false",
            "is_people_predict_request": "false", "paired_doc": "false",
            "is_vessa_priority_request": "false",
            "include_items_from_all_vessas": "true",
            "match_unreachable_items": "false", "skip_tombstones": "true"},
        "QueryOptions": {
            "page_size": "1000", "dedupe_partial_results": "true",
            "generate_urls": "true", "skip_localstore": "false",
            "generate_derived_fields": "true", "skip_cloudstore": "false",
            "do_not_cache": "false", "aggregate_responses": "false",
            "background": "false"},
        "FindByIdsRequest": {"efficient": "false", "cached_only": "false",
                             "skip_localstore": "false",
                             "report_permission_errors": "true"},
        "SortSpec": {"type": "TITLE", "direction": "ASCENDING"},
        "GenerateIdsRequest": {"type": "FILES"},
        "TitleSpec": {"invert": "false"},
        "FullTextSpec": {"invert": "false"},
        "MimeTypeSpec": {"invert": "false", "operator": "EQUALS"},
        "ParentSpec": {"invert": "false"},
        "UserSpec": {"invert": "false"},
        "ActionItemTypeSpec": {"invert": "false"},
        "LocalPropertySpec": {"invert": "false"},
        "TeamVessaQueryRequest": {"limit": "20", "skip_localstore": "false"},
        "MachineRootQueryRequest": {"limit": "20",
                                    "return_trashed_items": "false"},
        "ArbitrarySyncFolderQueryRequest": {"limit": "20",
                                            "return_trashed_items": "false"},
        "ThumbnailRequest": {"width": "128", "height": "128",
                             "crop": "true"},
        "GetStableIdRequest": {"add_mapping_if_none_exists": "false"},
    },
    "suggest": {},
    "account": {"UserAccountRequest": {"skip_localstore": "false",
                                       "cached_only": "false"}},
    "app": {"App": {"use_by_default": "false"}},
    "mutate": {
        "MutateItemResponse": {"is_team_vessa": "false"},
        "CopyItemRequest": {"convert": "false"},
        "CreateItemRequest": {"pinned": "false", "shared": "false",
                              "create_content_cache_entry": "true"},
        "BulkChangeSecurityUpdateEnabledRequest": {
            "remove_secure_link_update_for_all_files": "false"},
        "CreateMachineRootRequest": {"is_pvo": "false"},
    },
    "prefetch": {},
    "workspace": {"WorkspaceChange": {"deleted": "false",
                                      "result_of_local_operation": "false"}},
}


@pytest.mark.parametrize("name", FILES)
def test_declared_defaults(name):
    found = {}
    for path, m in all_messages(name):
        for f in m.field:
            if f.HasField("default_value"):
                found.setdefault(path, {})[f.name] = f.default_value
    assert found == EXPECTED_DEFAULTS[name]


EXPECTED_DEPRECATED = {
    "query": {"ItemQueryRequest.efficient"},
    "suggest": {"GetQuerySuggestionsRequest.search_request",
                "GetQuerySuggestionsResponse.search_response"},
    "account": {"Account.DEPRECATED_pref", "UserMetadata.Quota.quota_bytes_total",
                "UserMetadata.Quota.quota_bytes_used",
                "UserMetadata.Quota.quota_bytes_used_aggregate",
                "UserMetadata.Quota.quota_bytes_used_in_trash"},
    "app": set(),
    "mutate": {"MutateItemResponse.deprecated_swapped_item_id_one",
               "MutateItemResponse.deprecated_swapped_item_id_two",
               "CreateItemRequest.do_not_upload",
               "CreateItemRequest.team_vessa_id",
               "ReparentItemRequest.team_vessa_id",
               "UpdateItemRequest.team_vessa_id",
               "CreateTeamVessaRequest.theme_image_url",
               "CreateTeamVessaRequest.theme_color",
               "UpdateTeamVessaRequest.theme_image_url",
               "UpdateTeamVessaRequest.theme_color"},
    "prefetch": set(),
    "workspace": set(),
}


# Deprecation and packing are the only field options besides defaults; only
# the partial query's stable ids are packed.
@pytest.mark.parametrize("name", FILES)
def test_field_options(name):
    deprecated, packed = set(), set()
    for path, m in all_messages(name):
        for f in m.field:
            if f.options.deprecated:
                deprecated.add(path + "." + f.name)
            if f.options.HasField("packed"):
                packed.add((path + "." + f.name, f.options.packed))
    assert deprecated == EXPECTED_DEPRECATED[name]
    assert packed == ({("PartialItemQueryRequest.stable_id", True)}
                      if name == "query" else set())


@pytest.mark.parametrize("name, path, oneofs", [
    ("suggest", "Source", {"source": ["name", "predefined_source"]}),
    ("suggest", "Suggestion", {"suggestion": [
        "query_suggestion", "people_suggestion", "group_suggestion",
        "filter_suggestion"]}),
    ("suggest", "SuggestionFilter",
     {"filter": ["value_filter", "composite_filter"]}),
    ("suggest", "SuggestionFilter.ValueFilter.Value",
     {"value": ["string_value", "double_value", "boolean_value"]}),
    ("prefetch", "PrefetchedRequest", {
        "request": ["item_query_request", "list_user_prefs_request",
                    "workspace_query_request",
                    "suggested_workspace_query_request"],
        "response": ["json_string_response", "list_user_prefs_response",
                     "prefetched_request_batch", "workspace_query_response",
                     "item_query_response"]}),
])
def test_oneofs(name, path, oneofs):
    found = message(name, path)
    members = {o.name: [] for o in found.oneof_decl}
    for f in found.field:
        if f.HasField("oneof_index"):
            members[found.oneof_decl[f.oneof_index].name].append(f.name)
    assert members == oneofs


@pytest.mark.parametrize("name, path, field, entry, key_type, value_type", [
    ("query", "ItemQueryResponse", "cloud_get_failures",
     "CloudGetFailuresEntry", "TYPE_STRING", ".vessa.lx.ExtendedStatus"),
    ("workspace", "WorkspaceFindByIdsResponse", "workspace", "WorkspaceEntry",
     "TYPE_STRING", ".vessa.lx.Workspace"),
    ("workspace", "WorkspaceFindByIdsResponse", "workspace_by_stable_id",
     "WorkspaceByStableIdEntry", "TYPE_INT64", ".vessa.lx.Workspace"),
    ("workspace", "WorkspaceFindByIdsDeltaResponse", "workspace",
     "WorkspaceEntry", "TYPE_STRING", ".vessa.lx.DeltaWorkspace"),
])
def test_map_fields(name, path, field, entry, key_type, value_type):
    outer = message(name, path)
    f = next(f for f in outer.field if f.name == field)
    assert f.label == f.LABEL_REPEATED
    assert f.type_name == ".vessa.lx." + path + "." + entry
    found = next(m for m in outer.nested_type if m.name == entry)
    assert found.options.map_entry
    key, value = found.field
    assert (key.name, key.number, descriptor_pb2.FieldDescriptorProto.Type.Name(
        key.type)) == ("key", 1, key_type)
    assert (value.name, value.number, value.type_name) == (
        "value", 2, value_type)
