// The transport classes as Python sees them, driven against native delegates
// and Python subclasses in an embedded interpreter.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "absl/time/time.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "orbin/testing/embedded_python.h"
#include "orbin/transport/http_client.h"
#include "orbin/transport/testing/recording_http_delegate.h"
#include "pybind11/eval.h"

namespace py = pybind11;

namespace orbin {
namespace {

using ::orbin::testing::HttpRecord;
using ::orbin::testing::RecordingHttpDelegate;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Pair;

// Checks calls across the language boundary in both directions: Python code calls native recording
// delegates, and native code calls Python subclasses. The snippets of one test share the fixture's
// dict, so a name bound by one snippet, or by AddDelegate, is visible to the next and to native
// code that looks it up there. A failed Python assert becomes a test failure through Run. What a
// native delegate received is read from its HttpRecord, which the test holds by shared_ptr and can
// therefore still inspect after the delegate is destroyed. The raises helper returns the error's
// text and itself fails when nothing is raised.
constexpr char kPrelude[] = R"(
from orbin.proto.status_proto import Status
from orbin.transport.buffer import Buffer
from orbin.transport.chunked_buffer import ChunkedBuffer
from orbin.transport.http_client import HttpClient, HttpMethod, RequestContext
from orbin.transport.http_delegate import HttpDelegate

def raises(kind, fn, *args):
    try:
        fn(*args)
    except kind as error:
        return str(error)
    raise AssertionError(kind.__name__ + " not raised")
)";

// The text of the native runtime error that `call` throws.
template <typename Call>
std::string RuntimeErrorOf(Call call) {
  try {
    call();
  } catch (const std::runtime_error& error) {
    return error.what();
  }
  // Returned when the call did not throw; it differs from every expected message, so the
  // comparison fails with a readable value.
  return "no error";
}

// The constructor prepares the dict that all snippets of a test run in. Since python_ is declared
// before scope_, the dict is created after it and released before it.
class TransportBindingsTest : public ::testing::Test {
 protected:
  TransportBindingsTest() {
    // Code run with this dict as its globals finds built-in names such as str and getattr through
    // this entry.
    scope_["__builtins__"] = py::module_::import("builtins");
    // This is run directly and not through Run, so a failed import throws out of the constructor
    // and does not leave a test running without its names.
    py::exec(kPrelude, scope_);
  }

  // The dict serves as globals and locals at once, so functions and lambdas defined in one snippet
  // can see names bound by a later one. The failure is not fatal: the rest of the snippet is
  // skipped, but the C++ test goes on.
  void Run(const char* code) {
    try {
      py::exec(code, scope_);
    } catch (py::error_already_set& error) {
      ADD_FAILURE() << error.what();
    }
  }

  // A native delegate, owned by the Python object bound to `name`.
  std::shared_ptr<HttpRecord> AddDelegate(const char* name, std::string body = "") {
    auto record = std::make_shared<HttpRecord>();
    record->request_body = std::move(body);
    // Held as a pointer to the base class, so the object Python receives is an HttpDelegate. The
    // cast moves ownership to that object.
    std::unique_ptr<HttpDelegate> delegate = std::make_unique<RecordingHttpDelegate>(record);
    scope_[name] = py::cast(std::move(delegate));
    // Tests set fields such as claimed_count or defer_async_data through this pointer after the
    // delegate has been made, and before the call that uses them.
    return record;
  }

  // The pointer is borrowed: it stays valid as long as Python still refers to the object.
  HttpDelegate* Native(const char* name) { return scope_[name].cast<HttpDelegate*>(); }

  orbin::testing::EmbeddedPython python_;
  py::dict scope_;
};

// The argument is the size of the buffer to fill, and the result pairs the count with that many
// bytes. Reads carry on where the last one stopped: from ten bytes, two requests for 4 give 0123
// and then 4567. A negative size is a TypeError.
TEST_F(TransportBindingsTest, RequestDataCrossesAsBytesUpToTheCount) {
  AddDelegate("abc", "abc");
  AddDelegate("none");
  // The length is given because the literal starts with a zero byte, at which a plain C string
  // would end.
  AddDelegate("binary", std::string("\x00\xff\xfe\x00", 4));
  AddDelegate("long", "0123456789");
  Run(R"(
assert abc.OnRequestDataRequested(8) == (3, b"abc")
assert none.OnRequestDataRequested(8) == (0, b"")
assert binary.OnRequestDataRequested(8) == (4, b"\x00\xff\xfe\x00")
assert long.OnRequestDataRequested(4) == (4, b"0123")
assert long.OnRequestDataRequested(4) == (4, b"4567")
raises(TypeError, long.OnRequestDataRequested, -1)
)");
}

// Both callbacks run before their request returns, as the list is checked straight afterwards. A
// delegate without a body still calls back, with a count of 0 and empty bytes.
TEST_F(TransportBindingsTest, AsyncRequestDataCallsBackOnceWithBytes) {
  AddDelegate("binary", std::string("a\x00\xff", 3));
  AddDelegate("none");
  Run(R"(
calls = []
binary.OnRequestDataRequestedAsync(8, lambda count, data: calls.append((count, data)))
none.OnRequestDataRequestedAsync(8, lambda count, data: calls.append((count, data)))
assert calls == [(3, b"a\x00\xff"), (0, b"")], calls
)");
}

TEST_F(TransportBindingsTest, CountBeyondTheBufferIsAnErrorNotPadding) {
  // Nine is one more than the 8 bytes the snippet asks for, so the claim cannot be true of the
  // buffer, whatever the body holds.
  AddDelegate("at_once", "abc")->claimed_count = 9;
  AddDelegate("by_callback", "abc")->claimed_count = 9;
  Run(R"(
assert "exceeds" in raises(ValueError, at_once.OnRequestDataRequested, 8)
calls = []
raises(ValueError, by_callback.OnRequestDataRequestedAsync, 8, lambda *args: calls.append(args))
assert calls == []
)");
}

TEST_F(TransportBindingsTest, RefusedAsyncCountLeavesTheCallbackForTheRightAnswer) {
  std::shared_ptr<HttpRecord> record = AddDelegate("later", "xy");
  // The delegate now keeps the callback in its record and does not answer during the request, so
  // the test decides when and with what count to call it.
  record->defer_async_data = true;
  Run(R"(
calls = []
later.OnRequestDataRequestedAsync(8, lambda *args: calls.append(args))
)");
  ASSERT_TRUE(record->pending_callback);
  // The refused count must not use up the callback: 9 is over the 8 bytes requested and throws,
  // and the answer of 2 that follows is still delivered.
  EXPECT_THROW(record->pending_callback(9), py::value_error);
  record->pending_callback(2);
  Run("assert calls == [(2, b'xy')], calls");
}

TEST_F(TransportBindingsTest, DeferredAsyncCallbackRunsAtMostOnceAndIsReleased) {
  std::shared_ptr<HttpRecord> record = AddDelegate("later", "xy");
  record->defer_async_data = true;
  Run(R"(
import weakref
class Callback:
    def __init__(self):
        self.calls = []
    def __call__(self, count, data):
        self.calls.append((count, data))
callback = Callback()
watch = weakref.ref(callback)
later.OnRequestDataRequestedAsync(8, callback)
assert callback.calls == []
)");
  ASSERT_TRUE(record->pending_data);
  record->pending_data(0);
  // The second answer has to be ignored: the list below holds a single call.
  record->pending_data(0);
  Run("assert callback.calls == [(2, b'xy')], callback.calls");

  // Never called back: the callback is released with the delegate.
  AddDelegate("never", "z")->defer_async_data = true;
  // Once the name is deleted, the waiting request holds the last reference to the callback, and
  // deleting the delegate drops it at once by reference counting. The record is not kept in a C++
  // variable here because a deferred callback waits in it, so holding it would keep the callback
  // alive.
  Run(R"(
callback = Callback()
watch = weakref.ref(callback)
never.OnRequestDataRequestedAsync(8, callback)
del callback
assert watch() is not None
del never
assert watch() is None
)");
}

// Delivering a ChunkedBuffer moves its chunks out, so a second delivery of the same object arrives
// with none. Wrapping a Buffer moves its bytes out, but wrapping it again still makes a chunk, an
// empty one.
TEST_F(TransportBindingsTest, ChunksArriveExactlyAndMovedBuffersEmpty) {
  std::shared_ptr<HttpRecord> record = AddDelegate("d");
  Run(R"(
chunks = ChunkedBuffer(Buffer(b"abcdef", 3))
d.OnResponseDataChunkReceived(chunks)
d.OnResponseDataChunkReceived(chunks)          # moved: no chunk left
d.OnResponseDataChunkReceived("xyz")
d.OnResponseDataChunkReceived(b"\x00\xff")
d.OnResponseDataChunkReceived(ChunkedBuffer("\u00e9"))
d.OnResponseDataChunkReceived(ChunkedBuffer(Buffer(None, 0)))
buffer = Buffer(b"once")
d.OnResponseDataChunkReceived(ChunkedBuffer(buffer))
d.OnResponseDataChunkReceived(ChunkedBuffer(buffer))  # moved: one empty chunk
)");
  using Chunks = std::vector<std::string>;
  // Chunks{} is a delivery without chunks and Chunks{""} is one with a single empty chunk.
  // Buffer(b"abcdef", 3) keeps the first three bytes, and the str with the accented letter arrives
  // as its two UTF-8 bytes.
  EXPECT_THAT(record->deliveries,
              ElementsAre(Chunks{"abc"}, Chunks{}, Chunks{"xyz"}, Chunks{std::string("\0\xff", 2)},
                          Chunks{"\xc3\xa9"}, Chunks{""}, Chunks{"once"}, Chunks{""}));
}

TEST_F(TransportBindingsTest, ResponseEventsReachTheNativeDelegate) {
  std::shared_ptr<HttpRecord> record = AddDelegate("d");
  // Set before the snippet, which then expects exactly the bool False from IsOnline.
  record->online = false;
  Run(R"(
d.OnResponseCodeReceived(404)
d.OnResponseHeaderReceived("Content-Type", "text/plain")
d.OnResponseHeaderReceived(b"X-Raw", b"\xff")
flushed = []
d.FlushReceivedDataChunksAsync(lambda: flushed.append(True))
assert flushed == [True]
assert d.IsOnline() is False
raises(TypeError, d.OnResponseComplete, 1)
d.OnResponseComplete(Status.TIMEOUT_EXCEEDED)
)");
  EXPECT_EQ(record->http_code, 404);
  EXPECT_THAT(record->headers,
              ElementsAre(Pair("Content-Type", "text/plain"), Pair("X-Raw", "\xff")));
  EXPECT_EQ(record->flushes, 1);
  // One entry shows that the call with a plain int was refused before it reached the delegate.
  EXPECT_THAT(record->completions, ElementsAre(vessa::lx::TIMEOUT_EXCEEDED));
}

// HttpDelegate(native) shares the flag of the delegate it is made from, while HttpDelegate() has a
// flag of its own. The test stores once through the original's handle and once through the derived
// object's, and expects the other side to see it each time.
TEST_F(TransportBindingsTest, CancellationFlagIsSharedWithItsCreator) {
  AddDelegate("native");
  HttpDelegate::CancelFlag creator_flag = Native("native")->cancel_flag();
  Run(R"(
sharing = HttpDelegate(native)
fresh = HttpDelegate()
assert not native.ShouldCancelRequest() and not sharing.ShouldCancelRequest()
)");
  creator_flag->store(true);
  Run(R"(
assert native.ShouldCancelRequest() and sharing.ShouldCancelRequest()
assert not fresh.ShouldCancelRequest()
back = HttpDelegate(fresh)
)");
  // A store through the new handle is seen by the delegate it came from.
  Native("back")->cancel_flag()->store(true);
  Run("assert fresh.ShouldCancelRequest()");
}

TEST_F(TransportBindingsTest, PythonSubclassAnswersNativeCallsThroughItsOverrides) {
  // The callback is called twice inside the override, and the second call must raise RuntimeError.
  // If it did not, raises would throw an AssertionError out of the native call below. IsOnline
  // returns None to show that this reads as false natively.
  Run(R"(
class PyDelegate(HttpDelegate):
    def __init__(self):
        super().__init__()
        self.events = []
    def OnRequestDataRequested(self, size):
        return (3, b"a\x00c")
    def OnRequestDataRequestedAsync(self, size, callback):
        self.events.append(("async", size))
        callback(2, "hi")
        raises(RuntimeError, callback, 2, "hi")
    def OnResponseHeaderReceived(self, key, value):
        self.events.append((key, value))
    def OnResponseDataChunkReceived(self, buffer):
        self.events.append(type(buffer).__name__)
    def OnResponseComplete(self, status):
        self.events.append(status)
    def IsOnline(self):
        return None
d = PyDelegate()
)");
  HttpDelegate* native = Native("d");
  char buffer[8] = {};
  EXPECT_EQ(native->OnRequestDataRequested(buffer, sizeof buffer), 3u);
  // Built with a length because the second of the three bytes is zero.
  EXPECT_EQ(std::string(buffer, 3), std::string("a\0c", 3));

  uint64_t async_count = 0;
  char async_buffer[4] = {};
  // The override calls back before this returns, so the local buffer and count are still alive
  // when they are written.
  native->OnRequestDataRequestedAsync(async_buffer, sizeof async_buffer,
                                      [&](uint64_t count) { async_count = count; });
  EXPECT_EQ(async_count, 2u);
  EXPECT_EQ(std::string(async_buffer, 2), "hi");

  native->OnResponseHeaderReceived("Key", "value");
  native->OnResponseDataChunkReceived(ChunkedBuffer(Buffer("x", 1)));
  native->OnResponseComplete(vessa::lx::CANCELLED);
  EXPECT_FALSE(native->IsOnline());
  Run(R"(
assert d.events == [("async", 4), ("Key", "value"), "ChunkedBuffer", Status.CANCELLED], d.events
)");

  // A count beyond the native buffer is refused, not written.
  char small[2] = {};
  // The override still answers with 3 bytes, and this buffer holds 2.
  EXPECT_THROW(native->OnRequestDataRequested(small, sizeof small), py::value_error);
}

// A missing override gives the same message whether Python calls the operation on a plain
// HttpDelegate or native code calls it on a subclass that defines a different operation.
TEST_F(TransportBindingsTest, MissingOverridesRaiseThePureVirtualError) {
  Run(R"(
class OnlyOnline(HttpDelegate):
    def IsOnline(self):
        return True
d = OnlyOnline()
assert raises(RuntimeError, HttpDelegate().IsOnline) == \
    'Tried to call pure virtual function "HttpDelegate::IsOnline"'
)");
  HttpDelegate* native = Native("d");
  EXPECT_TRUE(native->IsOnline());
  EXPECT_EQ(RuntimeErrorOf([&] { native->OnResponseComplete(vessa::lx::SUCCESS); }),
            "Tried to call pure virtual function \"HttpDelegate::OnResponseComplete\"");
}

TEST_F(TransportBindingsTest, BufferConstructorsRefuseMissingBytes) {
  // The count may not exceed the bytes given: 4 is too many for abc, 1 for None, and 3 for the
  // accented letter, which takes two bytes in UTF-8. A value of the wrong type is a TypeError
  // instead.
  Run(R"(
for args in [(b"abc", 4), (None, 1), (b"abc", -1), ("\u00e9", 3)]:
    raises(ValueError, Buffer, *args)
raises(TypeError, Buffer, 3)
raises(TypeError, ChunkedBuffer, None)
raises(TypeError, ChunkedBuffer, 3)
)");
}

// A Python HttpClient that records what native Execute hands it.
constexpr char kCapturingClient[] = R"(
class Capturing(HttpClient):
    def __init__(self):
        super().__init__()
        self.calls = []
    def Execute(self, request_context, delegate):
        self.calls.append((request_context, delegate))
client = Capturing()
)";

// The same native context is changed between the second and third calls, and the second Python
// object must keep the earlier URL and idle time. Reading headers gives a fresh list, so appending
// to it changes nothing; assigning the attribute does.
TEST_F(TransportBindingsTest, RequestContextReachesPythonAsItsOwnCopy) {
  Run(kCapturingClient);
  HttpClient* client = scope_["client"].cast<HttpClient*>();

  client->Execute(RequestContext(), nullptr);
  RequestContext context;
  // Python has no named member for this method, so the snippet checks that the value still
  // crosses, as the number 5.
  context.http_method = HttpMethod::PATCH;
  context.url = "https://example.test/upload?x=1";
  context.has_body_data_sender = true;
  context.request_body_size = 12;
  // The repeated name checks that duplicates and their order are kept.
  context.headers = {{"A", "1"}, {"A", "2"}};
  context.max_idle = absl::Milliseconds(2500);
  client->Execute(context, nullptr);
  // Seconds are truncated toward zero: 2500 ms reads as 2 and -2500 ms as -2, not -3.
  context.max_idle = absl::Milliseconds(-2500);
  // This byte is not valid UTF-8. The call itself still succeeds, and the error appears when
  // Python reads the url attribute.
  context.url = "\xff";
  client->Execute(context, nullptr);

  Run(R"(
(default, none), (patch, _), (odd, _) = client.calls
assert none is None
assert default.max_idle_seconds == -2**63 and default.request_body_size == -1
assert default.http_method == HttpMethod.GET and default.headers == []
assert not default.has_body_data_sender and not default.low_priority

assert patch.http_method.value == 5 and patch.http_method not in HttpMethod.__members__.values()
assert patch.url == "https://example.test/upload?x=1"
assert patch.has_body_data_sender and patch.request_body_size == 12
assert patch.max_idle_seconds == 2 and odd.max_idle_seconds == -2
headers = patch.headers
headers.append(("B", "3"))
assert patch.headers == [("A", "1"), ("A", "2")]
patch.headers = [("C", b"4"), ["D", "5"]]
assert patch.headers == [("C", "4"), ("D", "5")]
patch.max_idle_seconds = 60
assert patch.max_idle_seconds == 60
raises(TypeError, setattr, patch, "max_idle_seconds", 1.5)
raises(UnicodeDecodeError, getattr, odd, "url")
patch.url = b"http://h/"
assert patch.url == "http://h/"
raises(TypeError, RequestContext)
)");
}

TEST_F(TransportBindingsTest, HeaderValuesWithControlCharactersAreRefused) {
  Run(kCapturingClient);
  // Python cannot construct a RequestContext, so a native call supplies one to work on.
  scope_["client"].cast<HttpClient*>()->Execute(RequestContext(), nullptr);
  // A line break, a zero byte, a space in the name and an empty name are each refused, and a
  // refused assignment leaves the old headers in place. A tab inside a value is allowed.
  Run(R"(
context = client.calls[0][0]
for headers in ([("X", "a\r\nInjected: 1")], [("X", "a\x00")], [("Bad Name", "v")], [("", "v")]):
    raises(ValueError, setattr, context, "headers", headers)
assert context.headers == []
context.headers = [("Authorization", "Bearer t\tok")]
)");
}

TEST_F(TransportBindingsTest, NativeRequestWithUnsendableHeaderNeverReachesPython) {
  Run(kCapturingClient);
  HttpClient* client = scope_["client"].cast<HttpClient*>();
  const std::vector<std::pair<std::string, std::string>> headers = {
      {"Authorization", "OAuth t\r\nInjected: 1"},
      {"Authorization", "checkin 4242:77\n v1"},
      {"X-Varn-Api-Key", std::string("k\0", 2)},
      {"Authorization", "checkin \xff\xfe:77 v1"},
      {"Bad Name", "v"}};
  for (const auto& header : headers) {
    // A new record for each header, so that completions counts the answers to that one request.
    auto record = std::make_shared<HttpRecord>();
    RequestContext request;
    // The acceptable header comes first to show that one bad header refuses the whole request.
    request.headers = {{"Content-Type", "application/json"}, header};
    client->Execute(request, std::make_unique<RecordingHttpDelegate>(record));
    // The delegate is told of the refusal exactly once and is gone by the time Execute returns, so
    // the native caller still gets an answer.
    EXPECT_THAT(record->completions, ElementsAre(vessa::lx::INVALID_ARGUMENT)) << header.second;
    EXPECT_TRUE(record->destroyed);
  }
  Run("assert client.calls == []");
}

TEST_F(TransportBindingsTest, ExecuteHandsTheDelegateToPythonAsSoleOwner) {
  Run(kCapturingClient);
  HttpClient* client = scope_["client"].cast<HttpClient*>();
  auto record = std::make_shared<HttpRecord>();
  client->Execute(RequestContext(), std::make_unique<RecordingHttpDelegate>(record));
  // Execute has returned, but the client's list still holds the delegate.
  EXPECT_FALSE(record->destroyed);
  // Two references exist here, the name and the tuple in the list. Dropping both must destroy the
  // native delegate at once, which fails if native code kept a share.
  Run(R"(
delegate = client.calls[0][1]
assert type(delegate) is HttpDelegate
delegate.OnResponseCodeReceived(204)
del delegate
client.calls.clear()
)");
  EXPECT_EQ(record->http_code, 204);
  EXPECT_TRUE(record->destroyed);
}

// Calling the base Execute from outside an override reaches the override, with the identical
// delegate object but a new context. The native call made first is entry 0, so these are entries 1
// and 2. Inside the override the same base call runs the pure base operation, so Recursing gets
// its error and not endless recursion.
TEST_F(TransportBindingsTest, BaseExecuteFromPythonForwardsTheSameDelegate) {
  Run(kCapturingClient);
  scope_["client"].cast<HttpClient*>()->Execute(RequestContext(), nullptr);
  AddDelegate("d");
  Run(R"(
context = client.calls[0][0]
HttpClient.Execute(client, context, d)
received_context, received = client.calls[1]
assert received is d
assert received_context is not context
HttpClient.Execute(client, context, None)
assert client.calls[2][1] is None
raises(TypeError, HttpClient.Execute, client, context, "not a delegate")

class Recursing(HttpClient):
    def Execute(self, request_context, delegate):
        HttpClient.Execute(self, request_context, delegate)
assert "HttpClient::Execute" in raises(RuntimeError, Recursing().Execute, context, d)
)");
}

TEST_F(TransportBindingsTest, ExecuteWithoutOverrideFailsAndDestroysTheDelegate) {
  Run(R"(
class NoExecute(HttpClient):
    pass
client = NoExecute()
)");
  HttpClient* client = scope_["client"].cast<HttpClient*>();
  auto record = std::make_shared<HttpRecord>();
  // The delegate was moved into the call, so it has to be destroyed while the error unwinds; the
  // record outlives it and shows this.
  EXPECT_EQ(RuntimeErrorOf([&] {
              client->Execute(RequestContext(), std::make_unique<RecordingHttpDelegate>(record));
            }),
            "Tried to call pure virtual function \"HttpClient::Execute\"");
  EXPECT_TRUE(record->destroyed);
}

TEST_F(TransportBindingsTest, ExceptionInExecuteReachesTheNativeCaller) {
  Run(R"(
class Failing(HttpClient):
    def Execute(self, request_context, delegate):
        raise KeyError("no transport")
client = Failing()
)");
  HttpClient* client = scope_["client"].cast<HttpClient*>();
  auto record = std::make_shared<HttpRecord>();
  try {
    client->Execute(RequestContext(), std::make_unique<RecordingHttpDelegate>(record));
    // Reached when Execute returns normally, in which case the handler below would not run and the
    // test would pass unnoticed.
    ADD_FAILURE() << "no error";
  } catch (py::error_already_set& error) {
    // The Python exception keeps its type on the way through native code and is not turned into a
    // generic runtime error.
    EXPECT_TRUE(error.matches(PyExc_KeyError));
    EXPECT_THAT(error.what(), HasSubstr("no transport"));
  }
}

}  // namespace
}  // namespace orbin
