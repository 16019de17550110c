// Account, app and item-mutation schemas: defaults against presence, wire
// encodings, closed enums, required-field paths, merging and the option
// values recorded in the descriptors.

#include <memory>
#include <string>
#include <vector>

#include "apps/vessa/ulmarek/proto/account.pb.h"
#include "apps/vessa/ulmarek/proto/app.pb.h"
#include "apps/vessa/ulmarek/proto/mutate.pb.h"
#include "schemas/apps/vessa/ulmarek/proto/schema_test_util.h"
#include "gtest/gtest.h"

namespace schema_test {
namespace {

// The rows give a message type, a field and the text of the value it reads while unset.
// UserAccountResponse.status reads SUCCESS on a response that carries no status at all, so
// presence has to be tested before the value is believed. WEB_ONLY, APPLICATION and INSTALLED
// belong to enums that have no zero either, as the enum table below shows.
// create_content_cache_entry is the odd one: it reads true when unset, so a sender who wants no
// entry has to write false, which the encoding table shows as A0 01 00.
INSTANTIATE_TEST_SUITE_P(
    AccountAppMutate, TableDefaultTest,
    testing::ValuesIn(std::vector<DefaultCase>{
        {"vessa.lx.UserAccountRequest", "skip_localstore", "false"},
        {"vessa.lx.UserAccountResponse", "status", "SUCCESS"},
        {"vessa.lx.UserMetadata", "admin_secure_link_setting", "UNKNOWN"},
        {"vessa.lx.UserMetadata.ServiceUsage", "service_key", "UNKNOWN"},
        // QuotaType has no zero value.
        {"vessa.lx.UserMetadata.Quota", "quota_type", "LIMITED"},
        {"vessa.lx.UserMetadata.Quota", "usage_state", "UNKNOWN"},
        {"vessa.lx.UserMetadata.Quota", "quota_status", "UNKNOWN_STATUS"},
        {"vessa.lx.UserMetadata.OvalentSubscriptionInfo", "status", "UNKNOWN"},
        {"vessa.lx.UserMetadata.TeamDashboardCapabilities",
         "can_administer_team", "false"},
        {"vessa.lx.App", "type", "WEB_ONLY"},
        {"vessa.lx.App", "use_by_default", "false"},
        {"vessa.lx.Icon", "category", "APPLICATION"},
        {"vessa.lx.ListAppSettingsRequest", "type", "INSTALLED"},
        {"vessa.lx.GetAppResponse", "status", "SUCCESS"},
        {"vessa.lx.MutateAppResponse", "status", "SUCCESS"},
        {"vessa.lx.MutateItemResponse", "status", "SUCCESS"},
        {"vessa.lx.MutateItemResponse", "upload_type", "DEFAULT_UPLOAD_TYPE"},
        {"vessa.lx.MutateItemResponse", "is_team_vessa", "false"},
        {"vessa.lx.CreateItemRequest", "create_content_cache_entry", "true"},
        {"vessa.lx.CreateItemRequest", "convert", "false"},
        {"vessa.lx.CopyItemRequest", "convert", "false"},
        {"vessa.lx.CreateMachineRootRequest", "is_pvo", "false"},
    }),
    CaseName<DefaultCase>);

// The second column is text format, the third the bytes expected for it. Fields go out by number,
// not in the order of the text: the Quota row names quota_status first, yet yields 08 01 (field 1,
// bytes total), 2A 00 (field 5, empty service_usage), 30 03 (field 6, POOLED) and 78 01 (field 15,
// UNDER_LIMIT). Numbers above 15 need a longer tag, so App.type, field 23, begins with B8 01. A
// field set to false, '' or {} is present and is written. Repeated numbers are unpacked: [3, 1]
// gives two B0 01 records.
INSTANTIATE_TEST_SUITE_P(
    AccountAppMutate, TableEncodingTest,
    testing::ValuesIn(std::vector<EncodeCase>{
        {"vessa.lx.UserAccountResponse", "status: SUCCESS", "08 01"},
        {"vessa.lx.UserAccountRequest", "skip_localstore: false", "10 00"},
        {"vessa.lx.UserAccountResponse", "largest_change_id: -1",
         "20" MINUS_ONE_VARINT},
        {"vessa.lx.Account", "last_updated_sec: -1 DEPRECATED_pref {}",
         "12 00 20" MINUS_ONE_VARINT},
        {"vessa.lx.UserMetadata.TeamDashboardCapabilities",
         "can_administer_team: true can_manage_invites: false", "08 01 10 00"},
        // Order and duplicates are kept; an empty string is an element.
        {"vessa.lx.UserMetadata.ImportFormat", "target: 'a' target: '' target: 'a'",
         "12 01 61 12 00 12 01 61"},
        {"vessa.lx.UserMetadata.Quota",
         "quota_status: UNDER_LIMIT service_usage {} quota_bytes_total: 1 "
         "quota_type: POOLED",
         "08 01 2A 00 30 03 78 01"},
        {"vessa.lx.UserMetadata.Quota.GracePeriodInfo",
         "end_timestamp_millis: 5 end_timestamp { seconds: 1 }",
         "0A 02 08 01 18 05"},
        {"vessa.lx.App", "id: '' type: WEB_ONLY", "0A 00 B8 01 01"},
        {"vessa.lx.App", "id: 'a' app_data_quota_bytes_used: -1",
         "0A 01 61 D0 01" MINUS_ONE_VARINT},
        {"vessa.lx.UpdateAppRequest", "app_id: '' use_by_default: false",
         "0A 00 10 00"},
        {"vessa.lx.MutateItemResponse", "status: SUCCESS parent_stable_id: [3, 1]",
         "08 01 B0 01 03 B0 01 01"},
        {"vessa.lx.CreateItemRequest",
         "mime_type: '' create_content_cache_entry: false", "0A 00 A0 01 00"},
        {"vessa.lx.CreateItemRequest", "mime_type: 'm' debug_info {}",
         "0A 01 6D 7A 00"},
        {"vessa.lx.CreateItemRequestDebugInfo", "file_size: 0", "08 00"},
        {"vessa.lx.DeleteItemRequest", "id: 'x' store_tombstone: false",
         "0A 01 78 10 00"},
        {"vessa.lx.CreateMachineRootRequest",
         "local_title: 'l' request_descriptor {} is_pvo: true title: 't'",
         "0A 01 74 10 01 1A 00 22 01 6C"},
        {"vessa.lx.BulkChangeSecurityUpdateEnabledRequest",
         "request_descriptor {} remove_secure_link_update_for_all_files: false "
         "id: ''",
         "0A 00 10 00 1A 00"},
        {"vessa.lx.BackgroundImageFile", "x_coordinate: -1", "10" MINUS_ONE_VARINT},
        {"vessa.lx.EmptyTrashRequest", "", ""},
        {"vessa.lx.AccessRequest", "", ""},
        {"vessa.lx.UpdateTeamVessaRequest", "id: '' title: ''", "0A 00 12 00"},
    }),
    CaseName<EncodeCase>);

// The columns are type, input bytes, bytes written back, whether the required fields are complete,
// and optionally a field left unset. An undeclared enum number moves to the unknown fields, which
// follow the known ones: 08 00 12 00 comes back as 12 00 08 00. In 08 8B 02 the value is 11 + 2 *
// 128 = 267, no status value, so the required status is missing. Nonzero bools are rewritten as 1,
// packed runs as single records (B2 01 02 01 02 becomes B0 01 01 B0 01 02), and a singular field
// that arrives twice keeps its last value.
INSTANTIATE_TEST_SUITE_P(
    AccountAppMutate, TableWireTest,
    testing::ValuesIn(std::vector<WireCase>{
        {"vessa.lx.UserAccountResponse", "", "", false, "status"},
        {"vessa.lx.UserAccountResponse", "08 00 12 00", "12 00 08 00", false,
         "status"},
        {"vessa.lx.UserAccountRequest", "10 02 18 05", "10 01 18 01", true},
        {"vessa.lx.UserMetadata.Quota", "30 00", "30 00", true, "quota_type"},
        {"vessa.lx.UserMetadata.Quota", "68 07", "68 07", true, "usage_state"},
        {"vessa.lx.UserMetadata.Quota", "78 04", "78 04", true, "quota_status"},
        {"vessa.lx.UserMetadata", "50 04", "50 04", true,
         "admin_secure_link_setting"},
        {"vessa.lx.UserMetadata.OvalentSubscriptionInfo", "08 05", "08 05", true,
         "status"},
        {"vessa.lx.UserMetadata.ServiceUsage", "18 06", "18 06", true,
         "service_key"},
        {"vessa.lx.UserMetadata.TeamDashboardCapabilities", "08 02 10 00",
         "08 01 10 00", true},
        {"vessa.lx.App", "", "", false},
        {"vessa.lx.App", "0A 00 B8 01 04", "0A 00 B8 01 04", true, "type"},
        {"vessa.lx.App", "B8 01 00 0A 00", "0A 00 B8 01 00", true, "type"},
        {"vessa.lx.Icon", "08 00", "08 00", true, "category"},
        {"vessa.lx.ListAppSettingsRequest", "08 05", "08 05", false, "type"},
        {"vessa.lx.ListAppSettingsRequest", "08 00", "08 00", false, "type"},
        {"vessa.lx.AppSettingsResponse", "08 01 12 00", "08 01 12 00", false},
        {"vessa.lx.AppSettingsResponse", "08 01", "08 01", true},
        {"vessa.lx.GetAppResponse", "", "", true, "status"},
        {"vessa.lx.MutateAppResponse", "08 00", "08 00", false, "status"},
        {"vessa.lx.AuthorizeAppForItemResponse", "08 00", "08 00", false,
         "status"},
        {"vessa.lx.DeleteAppRequest", "0A 00", "0A 00", true},
        {"vessa.lx.MutateItemResponse", "08 01 B2 01 02 01 02 B0 01 03",
         "08 01 B0 01 01 B0 01 02 B0 01 03", true},
        // Reserved 13 and the free 6, 14 and 15 are no fields.
        {"vessa.lx.MutateItemResponse", "68 01 30 01 70 01 78 01 08 01",
         "08 01 68 01 30 01 70 01 78 01", true},
        {"vessa.lx.MutateItemResponse", "08 8B 02", "08 8B 02", false, "status"},
        {"vessa.lx.MutateItemResponse", "08 01 50 04", "08 01 50 04", true,
         "upload_type"},
        {"vessa.lx.CreateItemRequest", "0A 00 D8 01 01", "0A 00 D8 01 01", true},
        {"vessa.lx.CreateItemRequest", "0A 00 98 01 07 9A 01 02 01 02",
         "0A 00 98 01 07 98 01 01 98 01 02", true},
        {"vessa.lx.CopyItemRequest", "3A 02 05 06 0A 00", "0A 00 38 05 38 06",
         true},
        {"vessa.lx.ReparentItemRequest", "38 01 0A 00", "0A 00 38 01", true},
        {"vessa.lx.UpdateItemRequest", "0A 00 78 05", "0A 00 78 01", true},
        {"vessa.lx.UpdateItemRequest", "F0 01 01 A8 02 01 0A 00",
         "0A 00 F0 01 01 A8 02 01", true},
        {"vessa.lx.UpdateItemRequest", "0A 00 DA 01 02 01 02 D8 01 03",
         "0A 00 D8 01 01 D8 01 02 D8 01 03", true},
        {"vessa.lx.UpdateItemRequest", "92 02 01 09 0A 00", "0A 00 90 02 09",
         true},
        {"vessa.lx.RemoveItemRequest", "0A 00 30 01 30 02", "0A 00 30 02", true},
        {"vessa.lx.UpdateRevisionRequest", "0A 01 69", "0A 01 69", false},
        {"vessa.lx.DeleteItemRequest", "0A 02 FF FE", "0A 02 FF FE", true},
    }),
    CaseName<WireCase>);

// The third column lists the paths of missing required fields and is empty when the message is
// complete. A message's own missing fields come first, then those of submessages that are present:
// with two apps of which the second has id: '', the result is status, app[0].id, because an empty
// string satisfies a required field. Indexes count from 0, so a second property_to_set without a
// key is reported as property_to_set[1].key. An absent submessage is not searched, which is why
// GetAppResponse needs app.id only once app is there. The first row nests deeply and still lacks
// just status.
INSTANTIATE_TEST_SUITE_P(
    AccountAppMutate, TableInitializationTest,
    testing::ValuesIn(std::vector<InitCase>{
        {"vessa.lx.UserAccountResponse",
         "account { user {} DEPRECATED_pref {} metadata { quota { "
         "grace_period_info { end_timestamp {} } } } }",
         "status"},
        {"vessa.lx.UserAccountResponse", "status: SUCCESS account {}", ""},
        {"vessa.lx.AppSettingsResponse", "app {} app { id: '' }",
         "status, app[0].id"},
        {"vessa.lx.GetAppResponse", "app {}", "app.id"},
        {"vessa.lx.MutateAppResponse", "status: SUCCESS app {}", "app.id"},
        {"vessa.lx.AuthorizeAppForItemResponse", "status: SUCCESS item {}",
         "item.id"},
        {"vessa.lx.ListAppSettingsRequest", "request_descriptor {}", "type"},
        {"vessa.lx.InsertAppRequest", "", "app_id"},
        {"vessa.lx.UpdateAppRequest", "use_by_default: true", "app_id"},
        {"vessa.lx.DeleteAppRequest", "app_id: ''", ""},
        {"vessa.lx.AuthorizeAppForItemRequest", "request_descriptor {}", ""},
        {"vessa.lx.App", "app_icon {} ranking_info { mime_type_score {} }", "id"},
        {"vessa.lx.MutateItemResponse", "status: SUCCESS item {}", "item.id"},
        {"vessa.lx.MutateItemResponse", "status: SUCCESS extended_status {}", ""},
        {"vessa.lx.AdminMigrateToTeamVessaRequest", "", "id, parent_id"},
        {"vessa.lx.CopyItemRequest", "parent: 'p'", "id"},
        {"vessa.lx.CreateItemRequest", "property_to_set {} authorized_item_id {}",
         "mime_type, property_to_set[0].key"},
        {"vessa.lx.UpdateItemRequest",
         "id: 'x' property_to_set { key: 'k' } property_to_set {} "
         "content_restriction {}",
         "property_to_set[1].key"},
        {"vessa.lx.DeleteItemRequest", "", "id"},
        {"vessa.lx.ReparentItemRequest", "authorized_item_id {}", "id"},
        {"vessa.lx.RemoveItemRequest", "", "id"},
        {"vessa.lx.RestoreItemRequest", "", "id"},
        {"vessa.lx.UpdateRevisionRequest", "item_id: 'i'", "revision_id"},
        {"vessa.lx.DeleteRevisionRequest", "", "item_id, revision_id"},
        {"vessa.lx.UpdateTeamVessaRequest",
         "property_to_set {} background_image_file {}",
         "id, property_to_set[0].key"},
        {"vessa.lx.DeleteTeamVessaRequest", "", "id"},
        {"vessa.lx.CreateTeamVessaRequest", "request_descriptor {}", ""},
    }),
    CaseName<InitCase>);

// The columns are type, target, source and the target after the merge. Singular scalars set in the
// source overwrite, those unset there leave the target alone: App.id turns from 'a' to 'b' while
// name stays 'n'. Submessages merge field by field, so quota ends with both bytes_limit 1 and
// bytes_remaining 2. Repeated fields are appended, target first and without matching elements up,
// which gives Account two empty DEPRECATED_pref entries. The same rules apply at depth, as in
// ranking_info. The last source has no id although it is required; a merge does not ask for
// complete messages.
INSTANTIATE_TEST_SUITE_P(
    AccountAppMutate, TableMergeTest,
    testing::ValuesIn(std::vector<MergeCase>{
        {"vessa.lx.Account",
         "user {} DEPRECATED_pref {} metadata { root_folder_id: 'r' } "
         "last_updated_sec: 1",
         "DEPRECATED_pref {} metadata { domain_sharing_policy: 'd' }",
         "user {} DEPRECATED_pref {} DEPRECATED_pref {} metadata { "
         "root_folder_id: 'r' domain_sharing_policy: 'd' } last_updated_sec: 1"},
        {"vessa.lx.UserMetadata",
         "quota { bytes_limit: 1 } import_format { source: 'a' } "
         "admin_secure_link_setting: USER_CAN_CHOOSE",
         "quota { bytes_remaining: 2 } import_format { source: 'b' } "
         "team_dashboard_capabilities { can_manage_invites: true }",
         "quota { bytes_limit: 1 bytes_remaining: 2 } import_format { source: "
         "'a' } import_format { source: 'b' } team_dashboard_capabilities { "
         "can_manage_invites: true } admin_secure_link_setting: USER_CAN_CHOOSE"},
        {"vessa.lx.App",
         "id: 'a' name: 'n' primary_mime_type: 'x' ranking_info { "
         "absolute_score: 1 mime_type_score { type: 't' } }",
         "id: 'b' type: BRISEL_EXTENSION_ONLY primary_mime_type: 'y' "
         "ranking_info { mime_type_score { type: 'u' } }",
         "id: 'b' name: 'n' primary_mime_type: 'x' primary_mime_type: 'y' type: "
         "BRISEL_EXTENSION_ONLY ranking_info { absolute_score: 1 "
         "mime_type_score { type: 't' } mime_type_score { type: 'u' } }"},
        {"vessa.lx.UpdateTeamVessaRequest",
         "id: 'v' property_to_remove: 'a' background_image_file { id: 'i' }",
         "property_to_remove: 'b' background_image_file { width: 3 }",
         "id: 'v' property_to_remove: 'a' property_to_remove: 'b' "
         "background_image_file { id: 'i' width: 3 }"},
    }),
    CaseName<MergeCase>);

// The string gives the numbers the generated validity function has to accept. These enums are
// closed, so the range decides whether a parsed number reaches its field. The wire table above
// relies on the same limits and uses numbers just outside them: 6 for service_key (0-5), 4 for
// quota_status (0-3), 0 for quota_type (1-3), 0 and 5 for the list request's type (1-4). Extending
// one of these ranges therefore means changing both tables. The name and the function in a row
// must belong to the same enum, which the compiler cannot check, as the name is just a string.
INSTANTIATE_TEST_SUITE_P(
    AccountAppMutate, TableEnumTest,
    testing::ValuesIn(std::vector<EnumCase>{
        {"vessa.lx.UserMetadata.ServiceUsage.ServiceKey",
         vessa::lx::UserMetadata_ServiceUsage_ServiceKey_IsValid, "0-5"},
        {"vessa.lx.UserMetadata.OvalentSubscriptionInfo.Status",
         vessa::lx::UserMetadata_OvalentSubscriptionInfo_Status_IsValid, "0-4"},
        {"vessa.lx.UserMetadata.QuotaType",
         vessa::lx::UserMetadata_QuotaType_IsValid, "1-3"},
        {"vessa.lx.UserMetadata.QuotaStatus",
         vessa::lx::UserMetadata_QuotaStatus_IsValid, "0-3"},
        {"vessa.lx.UserMetadata.AdminSecureLinkSetting",
         vessa::lx::UserMetadata_AdminSecureLinkSetting_IsValid, "0-3"},
        {"vessa.lx.App.AppType", vessa::lx::App_AppType_IsValid, "1-3"},
        {"vessa.lx.Icon.Category", vessa::lx::Icon_Category_IsValid, "1-3"},
        {"vessa.lx.ListAppSettingsRequest.Type",
         vessa::lx::ListAppSettingsRequest_Type_IsValid, "1-4"},
    }),
    CaseName<EnumCase>);

// Option values live in the descriptors only; a sample of them.
INSTANTIATE_TEST_SUITE_P(
    AccountAppMutate, TableOptionTest,
    testing::ValuesIn(std::vector<OptionCase>{
        {"vessa.lx.UserMetadata.Quota", "lattix.generate_xid", true},
        {"vessa.lx.UserMetadata.Quota", "frameworks.client.data.injectable",
         true},
        {"vessa.lx.UserMetadata.OvalentSubscriptionInfo", "lattix.generate_xid",
         true},
        {"vessa.lx.UserMetadata.TeamDashboardCapabilities",
         "frameworks.client.data.injectable", true},
        {"vessa.lx.UserMetadata", "lattix.generate_xid", false},
        {"vessa.lx.App", "lattix.generate_xid", false},
    }),
    CaseName<OptionCase>);

// These inputs are broken at the level of the wire format, unlike an undeclared enum number, which
// parses. In order: a tag without its value; a length of 5 with one byte left; field number 0,
// which is not legal; a packed run of two bytes whose last, AC, has its continuation bit set with
// nothing after it; and a varint of eleven bytes where ten is the limit. In the last row field 1
// arrives as a varint although App.id is a string; such a record counts as unknown, but its varint
// must still be well formed.
INSTANTIATE_TEST_SUITE_P(
    AccountAppMutate, TableMalformedTest,
    testing::ValuesIn(std::vector<MalformedCase>{
        {"vessa.lx.MutateItemResponse", "08"},
        {"vessa.lx.MutateItemResponse", "1A 05 61"},
        {"vessa.lx.MutateItemResponse", "00 01"},
        {"vessa.lx.CreateItemRequest", "9A 01 02 01 AC"},
        {"vessa.lx.App", "08 FF FF FF FF FF FF FF FF FF FF 01"},
    }),
    CaseName<MalformedCase>);

}  // namespace
}  // namespace schema_test
