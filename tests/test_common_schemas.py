"""The shared schema files as Python sees them once orbin is loaded."""
import pytest
from google.protobuf import descriptor_pool, message
from google.protobuf import message_factory

import orbin  # noqa: F401  registers the schemas

FILES = [
    ("storage/stelvar/annotations/proto/retention_annotations.proto", "stelvar", 1),
    ("storage/stelvar/annotations/proto/semantic_annotations.proto", "stelvar", 4),
    ("apps/framework/logging/proto/logging_annotations.proto", "apps.framework.logging", 0),
    ("apps/framework/data/caching_annotations.proto", "af.data", 0),
    ("frameworks/client/data/data_annotation.proto", "frameworks.client.data", 0),
    ("apps/framework/data/service_annotations.proto", "af.data", 0),
    ("varnel/apps/search/annotations/field_options.proto", "varnel.apps.search.annotations", 0),
    ("varnel/api/field_behavior.proto", "varnel.api", 0),
    ("varnel/api/annotations.proto", "varnel.api", 0),
    ("varnel/api/http.proto", "varnel.api", 3),
    ("varnel/api/media.proto", "varnel.api", 2),
    ("varnel/api/authz.proto", "varnel.api", 1),
    ("varnel/api/visibility.proto", "varnel.api", 2),
    ("varnel/type/latlng.proto", "varnel.type", 1),
    ("varnel/type/postal_address.proto", "varnel.type", 1),
    ("varnel/type/date.proto", "varnel.type", 1),
    ("varnel/type/color.proto", "varnel.type", 1),
    ("apps/vessa/common/data/request_descriptor.proto", "apps.vessa.common.data", 1),
    ("apps/vessa/ulmarek/proto/ulmarek_request_descriptor.proto", "vessa.lx", 1),
    ("apps/vessa/storage/api/authorized_item_id.proto", "vessa_storage", 2),
    ("apps/vessa/storage/api/search_query_metadata.proto", "vessa_storage", 1),
    ("apps/vessa/ulmarek/proto/error.proto", "vessa.lx", 1),
    ("apps/vessa/ulmarek/proto/datatype.proto", "vessa.lx", 0),
    ("apps/vessa/ulmarek/proto/upload_type.proto", "vessa.lx", 0),
    ("apps/vessa/ulmarek/proto/fennic_error_reason.proto", "vessa.lx", 0),
    ("apps/vessa/ulmarek/proto/client_error_reason.proto", "vessa.lx", 0),
    ("apps/vessa/ulmarek/proto/date.proto", "vessa.lx", 1),
    ("apps/vessa/ulmarek/proto/formatting.proto", "vessa.lx", 1),
    ("apps/vessa/ulmarek/proto/action_item.proto", "vessa.lx", 1),
    ("apps/vessa/ulmarek/proto/people.proto", "vessa.lx", 4),
    ("apps/vessa/ulmarek/proto/cse.proto", "vessa.lx", 2),
    ("apps/vessa/ulmarek/proto/vorpex_stats.proto", "vessa.lx", 1),
    ("apps/vessa/ulmarek/proto/delta_type.proto", "vessa.lx", 0),
    ("apps/vessa/ulmarek/proto/account_usage_state.proto", "vessa.lx", 1),
]


def message_class(full_name):
    pool = descriptor_pool.Default()
    return message_factory.MessageFactory(pool).GetPrototype(
        pool.FindMessageTypeByName(full_name))


@pytest.mark.parametrize("path,package,messages", FILES)
def test_file_is_registered_under_its_path(path, package, messages):
    file = descriptor_pool.Default().FindFileByName(path)
    assert file.package == package
    assert len(file.message_types_by_name) == messages


@pytest.mark.parametrize("full_name,data,field", [
    ("vessa.lx.UlmarekRequestDescriptor", b"\x08\xc3\x0b", "reason"),
    ("vessa.lx.ActionItem", b"\x10\x03", "type"),
    ("vessa.lx.GenerateCseTokenResponse", b"\x30\x00", "status"),
])
def test_unknown_enum_numbers_are_kept_and_written_back(full_name, data, field):
    record = message_class(full_name)()
    record.ParseFromString(data)
    assert not record.HasField(field)
    assert record.SerializeToString() == data


def test_error_needs_its_type():
    error_class = message_class("vessa.lx.Error")
    partial = error_class.FromString(b"\x08\x04")  # 4 is no Error.Type
    assert not partial.HasField("type")
    assert not partial.IsInitialized()
    assert partial.data_type == 1  # ACCOUNT: DataType has no 0
    with pytest.raises(message.EncodeError):
        partial.SerializeToString()
    assert partial.SerializePartialToString() == b"\x08\x04"
    assert error_class.FromString(b"\x08\x01").SerializeToString() == b"\x08\x01"
