"""The enterprise metadata and search schema files as Python sees them once
orbin is loaded."""
import pytest
from google.protobuf import descriptor_pool, message, message_factory

import orbin  # noqa: F401  registers the schemas

POOL = descriptor_pool.Default()

FILES = [
    ("apps/vessa/ulmarek/proto/enterprise_metadata.proto", "vessa.lx", 47),
    ("varnel/apps/search/v2beta2/common_resources.proto", "varnel.apps.search.v2beta2", 23),
    ("varnel/apps/search/v2beta2/people_resources.proto", "varnel.apps.search.v2beta2", 9),
    ("varnel/apps/search/v2beta2/query_resources.proto", "varnel.apps.search.v2beta2", 29),
    ("varnel/apps/search/v2beta2/query_service.proto", "varnel.apps.search.v2beta2", 6),
]


@pytest.mark.parametrize("name,package,messages", FILES)
def test_file_is_registered_at_import(name, package, messages):
    file = POOL.FindFileByName(name)
    assert file.package == package
    assert len(file.message_types_by_name) == messages
    # Every import is registered too, before the file that needs it.
    for dependency in file.dependencies:
        assert POOL.FindFileByName(dependency.name) is dependency


def new(full_name):
    return message_factory.MessageFactory().GetPrototype(
        POOL.FindMessageTypeByName(full_name))()


def test_query_service_is_declared_with_its_methods():
    service = POOL.FindServiceByName("varnel.apps.search.v2beta2.QueryService")
    assert [m.name for m in service.methods] == [
        "Suggest", "SearchStream", "Search", "ListQuerySources"]
    assert service.methods_by_name["Search"].input_type.name == "SearchRequest"


def test_a_bad_string_fails_the_whole_response():
    response = new("varnel.apps.search.v2beta2.SearchResponse")
    with pytest.raises(message.DecodeError):
        # search_result { title: "\xff" }
        response.ParseFromString(b"\x22\x03\x12\x01\xff")


def test_closed_enum_keeps_a_rejected_number_on_the_wire():
    value = new("vessa.lx.AttributeValue")
    value.ParseFromString(b"\x20\x0d")
    assert not value.HasField("value_type")
    assert value.SerializeToString() == b"\x20\x0d"


def test_open_enum_keeps_an_undeclared_number():
    options = new("varnel.apps.search.v2beta2.SortOptions")
    options.ParseFromString(b"\x10\x07")
    assert options.sort_order == 7
    assert options.SerializeToString() == b"\x10\x07"
