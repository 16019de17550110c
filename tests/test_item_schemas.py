"""The sharing, suggestion, item, change-feed and related schema files as the
module registers them: files, imports, declaration order, numbering, labels,
defaults, oneofs, maps and packing."""
import pytest
from google.protobuf import descriptor_pb2, descriptor_pool

import orbin  # noqa: F401  (registers the schemas)

PROTO = "apps/vessa/ulmarek/proto/"
LATTIX = "java/com/varnel/apps/lattix/lattix.proto"
pool = descriptor_pool.Default()

FILES = {
    "permission": [PROTO + "ulmarek_request_descriptor.proto",
                   PROTO + "delta_type.proto", PROTO + "status.proto", LATTIX],
    "approval": [PROTO + "ulmarek_request_descriptor.proto",
                 PROTO + "status.proto",
                 "apps/vessa/storage/api/authorized_item_id.proto", LATTIX],
    "item_suggest": [PROTO + "formatting.proto", PROTO + "permission.proto",
                     LATTIX],
    "item": [PROTO + "action_item.proto", PROTO + "approval.proto",
             PROTO + "item_suggest.proto", PROTO + "permission.proto",
             "apps/framework/data/caching_annotations.proto",
             "frameworks/client/data/data_annotation.proto", LATTIX,
             "storage/stelvar/annotations/proto/semantic_annotations.proto"],
    "change": [PROTO + "ulmarek_request_descriptor.proto", PROTO + "item.proto",
               PROTO + "status.proto", LATTIX],
    "capability_checking": [PROTO + "item.proto", LATTIX],
    "revision": [PROTO + "ulmarek_request_descriptor.proto", PROTO + "item.proto",
                 PROTO + "permission.proto", PROTO + "status.proto",
                 "apps/vessa/storage/api/authorized_item_id.proto", LATTIX],
    "user_pref": [PROTO + "ulmarek_request_descriptor.proto",
                  PROTO + "status.proto", LATTIX],
    "local_property": [PROTO + "status.proto", LATTIX],
    "reset_cache": [PROTO + "status.proto", LATTIX],
}

MESSAGE_ORDER = {
    "permission": ["ListPermissionsRequest", "ListPermissionsWithOptions",
                   "ListPermissionsResponse", "ListPermissionsResponseInternal",
                   "ListPermissionsDeltaResponse", "DeletePermissionRequest",
                   "InsertPermissionRequest", "MutatePermissionResponse",
                   "PermissionSummary", "Permission", "PermissionList",
                   "DeltaPermission"],
    "approval": ["Approval", "ReviewerDecision", "ReviewerDecisionCapabilities",
                 "ApprovalCapabilities", "ApprovalSignature", "ApprovalEvent",
                 "ReassignedReviewers", "ApprovalQueryRequest",
                 "ApprovalQueryResponse", "ApprovalFindByIdsRequest",
                 "ApprovalFindByIdsResponse", "ApprovalEventQueryRequest",
                 "ApprovalEventQueryResponse", "CreateApprovalRequest",
                 "CancelApprovalRequest", "CommentApprovalRequest",
                 "ApproveApprovalRequest", "DeclineApprovalRequest",
                 "RecordApprovalDecisionRequest", "SetApprovalDueTimeRequest",
                 "ReviewerReassignment", "ChangeApprovalReviewersRequest",
                 "MutateApprovalResponse"],
    "item_suggest": ["Action", "Justification", "DocumentNotavoAction",
                     "DocumentShareAction", "DocumentViewAction",
                     "EmailViewAction", "CalendarEventAction",
                     "DocumentWorkspaceAction", "DocumentTopicAction",
                     "PopularDocumentAction", "CollaboratorActivityAction",
                     "FormResponseAction", "CreateUserFeedbackRequest",
                     "CreateUserFeedbackResponse", "UserFeedback",
                     "FeedbackItem", "ClientInfo"],
    "item": ["Item", "ExportLink", "LocalOnlyProperty", "Property", "Image",
             "TeamVessaRootData", "LinkedCategory", "OfflineData", "SpaceSpec",
             "Capabilities", "Restrictions", "RestrictionsOverride",
             "CanShareAs", "TemplateData", "QuickAccess", "PeoplePredict",
             "Video", "ContentRestriction", "ApprovalSummary",
             "ShortcutDetails", "ClientEncryptionDetails",
             "LinkShareMetadata"],
    "change": ["ListChangesRequest", "ListChangesResponse", "ItemChange",
               "PollForChangesOptions", "PollForChangesResponse",
               "RemainingChangesRequest", "RemainingChangesResponse",
               "RegisterChangeNotifyObserverRequest",
               "RegisterChangeNotifyObserverResponse",
               "UnregisterChangeNotifyObserverRequest",
               "UnregisterChangeNotifyObserverResponse"],
    "capability_checking": ["CapabilityCheckRequest",
                            "CapabilityCheckResponse"],
    "revision": ["ListRevisionsRequest", "ListRevisionsResponse",
                 "GetRevisionRequest", "GetRevisionResponse", "Revision"],
    "user_pref": ["UserPref", "UserPrefList", "ListUserPrefsRequest",
                  "ListUserPrefsResponse", "UpdateUserPrefRequest",
                  "DeleteUserPrefRequest", "MutateUserPrefResponse"],
    "local_property": ["LocalPropertyMigrateRequest",
                       "LocalPropertyMigrateResponse"],
    "reset_cache": ["ResetCacheRequest", "ResetCacheResponse"],
}

ENUM_ORDER = {
    "permission": ["Role", "PeopleDataStatus"],
    "item": ["Field", "PartialState", "RecencyReason", "OrbinItemOrigin",
             "PairedDocType"],
    "change": ["ChangeType"],
}


def message(name):
    return pool.FindMessageTypeByName("vessa.lx." + name)


def enum(name):
    return pool.FindEnumTypeByName("vessa.lx." + name)


def as_proto(descriptor, proto_class):
    proto = proto_class()
    descriptor.CopyToProto(proto)
    return proto


@pytest.mark.parametrize("stem", sorted(FILES))
def test_file_is_registered_with_its_imports_and_order(stem):
    f = pool.FindFileByName(PROTO + stem + ".proto")
    assert f.package == "vessa.lx"
    assert f.syntax == "proto2"
    assert [d.name for d in f.dependencies] == FILES[stem]
    assert list(f.message_types_by_name) == MESSAGE_ORDER[stem]
    assert list(f.enum_types_by_name) == ENUM_ORDER.get(stem, [])


def test_suggestion_file_holds_43_message_types():
    def count(d):
        return 1 + sum(count(n) for n in d.nested_types)
    f = pool.FindFileByName(PROTO + "item_suggest.proto")
    assert sum(count(d) for d in f.message_types_by_name.values()) == 43
    action = message("Action")
    assert len(action.nested_types) == 16
    assert [f.number for f in action.oneofs_by_name["action_detail"].fields] \
        == list(range(2, 12))
    assert not [f for f in action.fields if f.containing_oneof is None]


@pytest.mark.parametrize("name,numbers", [
    ("Approval", [1, 2, 3, 4, 5, 12, 6, 7, 8, 9, 10, 11]),
    ("ReviewerDecision", [1, 2, 4, 3]),
    ("ApprovalEvent.DecisionEvent", [1, 3, 2]),
    ("CreateApprovalRequest", [1, 2, 3, 4, 7, 5, 6, 8]),
    ("ItemChange", list(range(1, 5)) + list(range(7, 17)) + [5, 17]),
    ("ListChangesResponse", [1, 2, 3, 4, 5, 8, 9, 10]),
    ("DocumentShareAction", [2, 3, 4, 5]),
    ("ClientInfo", [1, 3, 5, 8]),
    ("LinkShareMetadata", [2, 3, 4, 5]),
    ("Capabilities", list(range(1, 56))),
    ("Revision", [1, 2, 3, 4, 5, 7, 8, 9, 10]),
])
def test_declaration_order(name, numbers):
    assert [f.number for f in message(name).fields] == numbers


@pytest.mark.parametrize("name,reserved", [
    ("Item", [16, 18, 32, 33, 65, 68, 80, 129, 130, 131]),
    ("Action", [1]),
    ("DocumentShareAction", [1]),
    ("DocumentViewAction", [1]),
    ("EmailViewAction", [1]),
    ("ClientInfo", [2, 4, 6, 7]),
    ("LinkShareMetadata", [1]),
    ("ItemChange", [6]),
    ("ListChangesResponse", []),
    ("Revision", []),
])
def test_reserved_numbers(name, reserved):
    proto = as_proto(message(name), descriptor_pb2.DescriptorProto)
    assert [n for r in proto.reserved_range for n in range(r.start, r.end)] \
        == reserved


def test_item_fields():
    item = message("Item")
    numbers = [f.number for f in item.fields]
    assert len(numbers) == 133
    assert sorted(numbers) == (list(range(1, 16)) + [17] + list(range(19, 32))
                               + list(range(34, 65)) + [66, 67]
                               + list(range(69, 80)) + list(range(81, 129))
                               + list(range(132, 144)))
    assert numbers.index(137) == numbers.index(76) + 1
    deprecated = {f.name for f in item.fields if f.GetOptions().deprecated}
    assert deprecated == {"user", "visibility", "total_user_count",
                          "available_offline", "local_only", "editable",
                          "can_comment", "primary_domain_name"}
    assert [f.name for f in item.fields if f.has_default_value] == ["partial"]
    assert [f.name for f in item.fields
            if f.label == f.LABEL_REQUIRED] == ["id"]
    assert sum(f.label == f.LABEL_REPEATED for f in item.fields) == 23
    assert not item.oneofs


def test_field_selector_enum():
    field = enum("Field")
    values = [(v.name, v.number) for v in field.values]
    assert len(values) == 221
    assert values[0] == ("PARENTS", 1)
    assert values[-1] == ("RESTRICTIONS", 122)
    assert values[13:15] == [("OWNERS", 14), ("OWNERS__ID", 164)]
    assert ("QUOTA_BYTES_USED_IN_VESSA", 218) == values[
        values.index(("QUOTA_BYTES_USED", 32)) + 1]
    assert sorted(n for _, n in values) == (
        list(range(1, 15)) + [16] + list(range(18, 22)) + list(range(24, 36))
        + list(range(38, 60)) + list(range(61, 225)) + list(range(1002, 1006)))
    proto = as_proto(field, descriptor_pb2.EnumDescriptorProto)
    assert [(r.start, r.end) for r in proto.reserved_range] == [(1001, 1001)]


@pytest.mark.parametrize("name,numbers", [
    ("ClientInfo.PlatformType", [0, 1, 2, 6, 7, 8, 3, 4, 5]),
    ("ClientInfo.ScenarioType",
     [0, 1, 2, 4, 8, 9, 12, 13, 22, 14, 15, 16, 19, 21, 32, 33, 34, 35, 36,
      37, 38, 43, 5, 11, 17, 18, 20] + list(range(23, 32))),
    ("UserPref.Namespace", [1, 3, 4, 2, 5, 6, 7, 8, 9, 10, 12]),
    ("OrbinItemOrigin", list(range(10))),
    ("PartialState", [1, 2, 3, 4, 5]),
    ("PollForChangesOptions.PollReason", list(range(8))),
    ("Permission.Type", [1, 2, 3, 4, 5]),
    ("Role", list(range(1, 8))),
])
def test_enum_declaration_order(name, numbers):
    assert [v.number for v in enum(name).values] == numbers


def test_retired_scenarios():
    scenario = enum("ClientInfo.ScenarioType")
    deprecated = [v.number for v in scenario.values if v.GetOptions().deprecated]
    assert deprecated == [5, 11, 17, 18, 20] + list(range(23, 32))
    proto = as_proto(scenario, descriptor_pb2.EnumDescriptorProto)
    assert [(r.start, r.end) for r in proto.reserved_range] == [
        (3, 3), (6, 6), (7, 7), (10, 10)]
    names = {v.name for v in scenario.values}
    info = message("ClientInfo")
    for other in ("PlatformType", "RequestType"):
        assert not names & set(info.enum_types_by_name[other].values_by_name)


@pytest.mark.parametrize("name,deprecated", [
    ("ApproveApprovalRequest", True),
    ("DeclineApprovalRequest", True),
    ("CancelApprovalRequest", False),
])
def test_deprecated_messages(name, deprecated):
    assert message(name).GetOptions().deprecated is deprecated


@pytest.mark.parametrize("name,field,packed", [
    ("ListUserPrefsRequest", "namespace", True),
    ("UserPrefList", "synced_namespace", False),
    ("ListChangesRequest", "field", False),
    ("ListChangesResponse", "reset_shared_vessa_stable_id", False),
    ("ItemChange", "parent_stable_id", False),
    ("Item", "parent_stable_id", False),
    ("Item", "workspace_stable_id", False),
])
def test_packing(name, field, packed):
    f = message(name).fields_by_name[field]
    assert f.label == f.LABEL_REPEATED
    assert f.GetOptions().packed is packed
    assert f.GetOptions().HasField("packed") is packed


@pytest.mark.parametrize("name,field,value_type", [
    ("ApprovalFindByIdsResponse", "approval", "vessa.lx.Approval"),
    ("PollForChangesResponse", "largest_team_vessa_change_ids", "int64"),
])
def test_maps(name, field, value_type):
    entry = message(name).fields_by_name[field].message_type
    assert entry.GetOptions().map_entry
    key, value = entry.fields
    assert (key.number, key.type) == (1, key.TYPE_STRING)
    assert value.number == 2
    assert (value.message_type.full_name if value.message_type
            else "int64") == value_type


@pytest.mark.parametrize("name,required", [
    ("ListPermissionsRequest", ["id"]),
    ("InsertPermissionRequest", ["item_id", "role", "type"]),
    ("DeltaPermission", ["type"]),
    ("ListChangesRequest", ["start_change_id"]),
    ("ListChangesResponse", ["status"]),
    ("ItemChange", []),
    ("LocalOnlyProperty", ["key"]),
    ("Property", ["key"]),
    ("CapabilityCheckResponse", ["status"]),
    ("Revision", ["id", "mime_type", "modified_date_millis",
                  "last_modifying_user"]),
    ("ListUserPrefsResponse", ["status"]),
    ("ResetCacheResponse", []),
    ("ApprovalQueryResponse", []),
])
def test_required_fields(name, required):
    assert [f.name for f in message(name).fields
            if f.label == f.LABEL_REQUIRED] == required


@pytest.mark.parametrize("name,defaults", [
    ("InsertPermissionRequest", {"skip_notification_email": False,
                                 "is_listed": False}),
    ("Permission", {"people_data_status": 0}),
    ("ListChangesRequest", {"max_results": 100, "include_deleted": True,
                            "include_subscribed": True, "efficient": False}),
    ("ListChangesResponse", {"change_type": 0, "client_initiated": True}),
    ("ItemChange", {"deleted": False, "result_of_local_operation": False,
                    "rejected": False}),
    ("PollForChangesOptions", {"notified_change_id": -1, "poll_once": False,
                               "poll_reason": 0,
                               "skip_polling_team_vessas": False}),
    ("PollForChangesResponse", {"changelog_has_more_changes": False}),
    ("ListRevisionsRequest", {"limit": 1000}),
    ("ListUserPrefsRequest", {"skip_localstore": False}),
    ("ResetCacheRequest", {"skip_poll_for_changes": False}),
    ("CapabilityCheckResponse", {}),
    ("TemplateData", {}),
])
def test_declared_defaults(name, defaults):
    declared = {f.name: f.default_value for f in message(name).fields
                if f.has_default_value}
    assert declared == defaults
