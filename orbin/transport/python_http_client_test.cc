// Real transfers through the host's Python HTTP client (examples/
// http_client.py) against an HTTP server on 127.0.0.1 that the test starts,
// with native delegates receiving the results.

#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "absl/time/clock.h"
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
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::Each;
using ::testing::IsEmpty;
using ::testing::Pair;
using ::testing::SizeIs;

// Loopback server: GET /body?size=N sends N bytes with a fixed length,
// GET /stream sends a chunked body, GET /stall sends headers and then
// nothing, GET /trickle sends its head a byte at a time until released,
// GET /raw/<name> sends the canned response of that name as it stands,
// POST /echo answers with the request body.
constexpr char kServer[] = R"(
import http.server
import signal
import threading
import urllib.parse

# An embedded interpreter leaves SIGPIPE at its default, which would end the
# process when the server writes to a connection that a cancelled client
# closed; a Python host ignores it.
signal.signal(signal.SIGPIPE, signal.SIG_IGN)

requests = []
release_stalled = threading.Event()

# Responses that no well-behaved server sends.
RAW = {
    "short": b"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabcd",
    "two-lengths": b"HTTP/1.1 200 OK\r\nContent-Length: 4\r\nContent-Length: 5\r\n\r\nabcde",
    "bad-length": b"HTTP/1.1 200 OK\r\nContent-Length: 4x\r\n\r\nabcd",
    "length-and-chunked": b"HTTP/1.1 200 OK\r\nContent-Length: 4\r\n"
                          b"Transfer-Encoding: chunked\r\n\r\n4\r\nabcd\r\n0\r\n\r\n",
    "short-chunk": b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n9\r\nabcd",
}

def body_of(size):
    return (bytes(range(251)) * (size // 251 + 1))[:size]

def read_chunked(rfile):
    data = b""
    while True:
        size = int(rfile.readline().split(b";")[0], 16)
        if size == 0:
            rfile.readline()
            return data
        data += rfile.read(size)
        rfile.readline()

class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        self.close_connection = True
        requests.append(("GET", self.path, dict(self.headers)))
        url = urllib.parse.urlsplit(self.path)
        if url.path == "/body":
            body = body_of(int(urllib.parse.parse_qs(url.query)["size"][0]))
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("X-Multi", "one")
            self.send_header("X-Multi", "two")
            self.send_header("X-Seen", self.headers.get("X-Test", ""))
            self.send_header("X-Raw", "caf\u00c3\u00a9")  # UTF-8 of "café", as bytes
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
        elif url.path == "/stream":
            self.send_response(200)
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            for part in (b"alpha", b"beta", b"gamma"):
                self.wfile.write(b"%x\r\n%s\r\n" % (len(part), part))
                self.wfile.flush()
            self.wfile.write(b"0\r\n\r\n")
        elif url.path == "/trickle":
            for byte in b"HTTP/1.1 200 OK\r\n" + b"X-Slow: 1\r\n" * 10000:
                if release_stalled.wait(0.05):
                    break
                self.wfile.write(bytes([byte]))
                self.wfile.flush()
        elif url.path.startswith("/raw/"):
            self.wfile.write(RAW[url.path[len("/raw/"):]])
        elif url.path == "/stall":
            self.send_response(200)
            self.send_header("Content-Length", "10")
            self.end_headers()
            self.wfile.flush()
            release_stalled.wait(30)

    def do_POST(self):
        self.close_connection = True
        if self.headers.get("Transfer-Encoding") == "chunked":
            framing, data = "chunked", read_chunked(self.rfile)
        else:
            framing = "length"
            data = self.rfile.read(int(self.headers["Content-Length"]))
        requests.append(("POST", self.path, dict(self.headers)))
        self.send_response(201)
        self.send_header("X-Framing", framing)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        pass  # clients that cancel leave broken pipes behind

server = Server(("127.0.0.1", 0), Handler)
threading.Thread(target=server.serve_forever, args=(0.05,), daemon=True).start()
base = "http://127.0.0.1:%d" % server.server_address[1]
)";

// The same pattern as body_of in the server: byte i is i % 251. As 1000 is not a multiple of 251,
// a second chunk of 1000 bytes starts at 1000 % 251 = 247 instead of 0, so swapped or repeated
// chunks change the result.
std::string BodyOf(size_t size) {
  std::string body(size, '\0');
  for (size_t i = 0; i < size; ++i) body[i] = static_cast<char>(i % 251);
  return body;
}

// Each test gets its own interpreter scope, server and client, so the server's request list starts
// empty and its counts belong to one test.
class PythonHttpClientTest : public ::testing::Test {
 protected:
  PythonHttpClientTest() {
    // The server code runs in a plain dict instead of a module, and this gives it the builtin
    // names.
    scope_["__builtins__"] = py::module_::import("builtins");
    py::exec(kServer, scope_);
    // The server binds port 0, so the system picks a free port and the address is known only after
    // the script has run. The socket is already listening by then, so a test can connect at once.
    base_ = scope_["base"].cast<std::string>();
    // Small chunks make bodies of a few thousand bytes take several deliveries.
    UseClient(py::dict(py::arg("chunk_size") = 1000));
  }

  ~PythonHttpClientTest() override {
    // The event comes first so that handlers waiting in /stall or /trickle return. shutdown() then
    // waits for the accept loop to end before the socket is closed.
    py::exec("release_stalled.set(); server.shutdown(); server.server_close()", scope_);
  }

  void UseClient(const py::dict& options) {
    client_object_ = py::module_::import("http_client").attr("HttpClient")(**options);
    // The pointer is borrowed from the Python object, so both members must change together; a
    // second call replaces the client for the rest of the test.
    client_ = client_object_.cast<HttpClient*>();
  }

  static RequestContext Request(HttpMethod method, std::string url) {
    RequestContext context;
    context.http_method = method;
    context.url = std::move(url);
    return context;
  }

  // Runs one transfer on this thread with a new recording delegate.
  std::shared_ptr<HttpRecord> Execute(RequestContext context,
                                      std::shared_ptr<HttpRecord> record = nullptr) {
    // A test passes its own record when the delegate needs input, such as a request body, or a
    // hook before the transfer starts. The record is shared because the delegate itself belongs to
    // the client and may be gone when Execute returns.
    if (!record) record = std::make_shared<HttpRecord>();
    client_->Execute(std::move(context), std::make_unique<RecordingHttpDelegate>(record));
    return record;
  }

  // Counts what the handlers recorded: a GET as soon as its head is parsed, a POST only after its
  // body has been read.
  size_t ServerRequests() { return py::len(scope_["requests"]); }

  // Must stay the first member: the interpreter has to exist before the Python objects below are
  // made and outlive their destruction, which runs in reverse order.
  orbin::testing::EmbeddedPython python_;
  py::dict scope_;
  std::string base_;
  // Keeps the Python client alive for as long as client_ points into it.
  py::object client_object_;
  HttpClient* client_ = nullptr;
};

TEST_F(PythonHttpClientTest, GetDeliversCodeEveryHeaderAndTheBodyInChunks) {
  RequestContext context = Request(HttpMethod::GET, base_ + "/body?size=5000");
  context.headers = {{"X-Test", "seen"}};
  std::shared_ptr<HttpRecord> record = Execute(std::move(context));

  EXPECT_EQ(record->http_code, 200);
  EXPECT_THAT(record->headers, Contains(Pair("Content-Type", "application/octet-stream")));
  EXPECT_THAT(record->headers, Contains(Pair("X-Seen", "seen")));
  EXPECT_THAT(record->headers, Contains(Pair("Content-Length", "5000")));
  // The repeated header is collected in order, since a Contains check would also pass if one of
  // the two values were lost.
  std::vector<std::string> multi;
  for (const auto& [key, value] : record->headers) {
    if (key == "X-Multi") multi.push_back(value);
  }
  EXPECT_THAT(multi, ElementsAre("one", "two"));

  EXPECT_EQ(record->Body(), BodyOf(5000));
  // 5000 bytes in pieces of at most 1000 need five deliveries; short reads may make more.
  EXPECT_GE(record->deliveries.size(), 5u);
  for (const auto& delivery : record->deliveries) {
    // ASSERT rather than EXPECT, because the next line indexes the first chunk.
    ASSERT_THAT(delivery, SizeIs(1));
    EXPECT_LE(delivery[0].size(), 1000u);
  }
  EXPECT_EQ(record->flushes, 1);
  EXPECT_THAT(record->completions, ElementsAre(vessa::lx::SUCCESS));
  EXPECT_TRUE(record->destroyed);  // the client drops the delegate when done
}

TEST_F(PythonHttpClientTest, ChunkedResponseAndHeadAreDelivered) {
  std::shared_ptr<HttpRecord> stream = Execute(Request(HttpMethod::GET, base_ + "/stream"));
  // The chunk sizes on the wire, 5, 4 and 5, are framing and must not show up in the body.
  EXPECT_EQ(stream->Body(), "alphabetagamma");
  EXPECT_THAT(stream->completions, ElementsAre(vessa::lx::SUCCESS));

  std::shared_ptr<HttpRecord> head = Execute(Request(HttpMethod::HEAD, base_ + "/body?size=10"));
  EXPECT_EQ(head->http_code, 501);  // the server has no HEAD handler
  // The completion status describes the transport, so a response with an HTTP error code still
  // completes with SUCCESS.
  EXPECT_THAT(head->completions, ElementsAre(vessa::lx::SUCCESS));
}

// One way of supplying a request body, with the framing the server should report back in
// X-Framing. The name becomes part of the test name, so it may hold only letters, digits and
// underscores.
struct PostCase {
  const char* name;
  bool async_reader;
  bool known_size;
  const char* framing;
};

class PythonHttpClientPostTest : public PythonHttpClientTest,
                                 public ::testing::WithParamInterface<PostCase> {};

TEST_P(PythonHttpClientPostTest, PostSendsTheBinaryBodyTheDelegateSupplies) {
  const PostCase& c = GetParam();
  // Zero bytes and bytes that are not UTF-8 must arrive unchanged.
  const std::string body = BodyOf(2500);
  RequestContext context = Request(HttpMethod::POST, base_ + "/echo");
  context.has_body_data_sender = true;
  context.has_async_data_reader = c.async_reader;
  // With 2500 given as the size the client can announce a Content-Length; with -1 it has to send
  // the body chunked.
  context.request_body_size = c.known_size ? static_cast<int64_t>(body.size()) : -1;
  auto record = std::make_shared<HttpRecord>();
  // The record is input as well as output: the delegate serves the request body from it.
  record->request_body = body;
  Execute(std::move(context), record);

  EXPECT_EQ(record->http_code, 201);
  EXPECT_THAT(record->headers, Contains(Pair("X-Framing", c.framing)));
  EXPECT_EQ(record->Body(), body);
  // 2500 bytes in chunks of 1000 take at least three requests: 1000, 1000 and 500.
  EXPECT_GE(record->requests_for_data, 3);
  EXPECT_THAT(record->completions, ElementsAre(vessa::lx::SUCCESS));
}

INSTANTIATE_TEST_SUITE_P(
    BodySources, PythonHttpClientPostTest,
    ::testing::Values(PostCase{"SyncKnownSize", false, true, "length"},
                      PostCase{"SyncUnknownSize", false, false, "chunked"},
                      PostCase{"AsyncKnownSize", true, true, "length"},
                      PostCase{"AsyncUnknownSize", true, false, "chunked"}),
    [](const ::testing::TestParamInfo<PostCase>& info) { return info.param.name; });

TEST_F(PythonHttpClientTest, PostWithoutBodySendsZeroLength) {
  std::shared_ptr<HttpRecord> record = Execute(Request(HttpMethod::POST, base_ + "/echo"));
  // The handler converts Content-Length to a number when the body is not chunked, so without an
  // explicit zero length it would fail before answering 201.
  EXPECT_EQ(record->http_code, 201);
  EXPECT_EQ(record->requests_for_data, 0);
  EXPECT_EQ(record->Body(), "");
  EXPECT_THAT(record->completions, ElementsAre(vessa::lx::SUCCESS));
}

TEST_F(PythonHttpClientTest, RefusedConnectionCompletesWithFailure) {
  // Binding to port 0 finds a free port, and closing the socket leaves nobody listening there, so
  // the connection is refused.
  py::exec(R"(
import socket
probe = socket.socket()
probe.bind(("127.0.0.1", 0))
closed_port = probe.getsockname()[1]
probe.close()
)",
           scope_);
  const std::string url =
      "http://127.0.0.1:" + std::to_string(scope_["closed_port"].cast<int>()) + "/";
  std::shared_ptr<HttpRecord> record = Execute(Request(HttpMethod::GET, url));
  EXPECT_EQ(record->http_code, -1);
  EXPECT_THAT(record->completions, ElementsAre(vessa::lx::NETWORK_TRANSPORT_ERROR));
}

TEST_F(PythonHttpClientTest, CancellingStopsTheTransfer) {
  auto record = std::make_shared<HttpRecord>();
  auto delegate = std::make_unique<RecordingHttpDelegate>(record);
  // Taken before the delegate is moved into Execute, after which this test can no longer reach it.
  HttpDelegate::CancelFlag creator_flag = delegate->cancel_flag();
  record->on_chunk = [creator_flag](int) { creator_flag->store(true); };
  // The full body would need at least 4000 deliveries; the hook sets the flag during the first,
  // and no second one may follow.
  client_->Execute(Request(HttpMethod::GET, base_ + "/body?size=4000000"), std::move(delegate));

  EXPECT_THAT(record->deliveries, SizeIs(1));
  EXPECT_EQ(record->flushes, 0);
  EXPECT_THAT(record->completions, ElementsAre(vessa::lx::CANCELLED));
}

TEST_F(PythonHttpClientTest, RequestsThatMustNotBeSentNeverReachTheServer) {
  auto cancelled = std::make_shared<HttpRecord>();
  auto delegate = std::make_unique<RecordingHttpDelegate>(cancelled);
  // Set before Execute, so the client must look at the flag before it connects.
  delegate->cancel_flag()->store(true);
  client_->Execute(Request(HttpMethod::GET, base_ + "/body?size=1"), std::move(delegate));
  EXPECT_THAT(cancelled->completions, ElementsAre(vessa::lx::CANCELLED));

  auto offline = std::make_shared<HttpRecord>();
  // The delegate has to be offline before the call, because the client is expected to find that
  // out before sending.
  offline->online = false;
  Execute(Request(HttpMethod::GET, base_ + "/body?size=1"), offline);
  EXPECT_THAT(offline->completions, ElementsAre(vessa::lx::UNAVAILABLE_WHILE_OFFLINE));

  // Header values are refused with any control character: a CR LF would
  // smuggle an extra header line.
  for (const std::string& value : {std::string("a\r\nX-Injected: 1"), std::string("a\0b", 3)}) {
    RequestContext context = Request(HttpMethod::GET, base_ + "/body?size=1");
    context.headers = {{"X-Test", value}};
    EXPECT_THAT(Execute(std::move(context))->completions,
                ElementsAre(vessa::lx::INVALID_ARGUMENT));
  }
  // Addresses that cannot be sent, including ones that fail to parse, end
  // with a status rather than an exception out of Execute.
  for (const std::string& url : {base_ + "/a b", std::string("ftp://127.0.0.1/"),
                                 std::string("http://127.0.0.1:port/"),
                                 std::string("http://[::1/"),
                                 std::string("http://127.0.0.1:99999/")}) {
    // In order: a space in the path, a scheme other than HTTP, a port that is not a number, an
    // unclosed IPv6 bracket, and a port above 65535.
    EXPECT_THAT(Execute(Request(HttpMethod::GET, url))->completions,
                ElementsAre(vessa::lx::INVALID_ARGUMENT))
        << url;
  }

  // One check at the end covers all the transfers above, as the server is new for this test.
  EXPECT_EQ(ServerRequests(), 0u);
}

TEST_F(PythonHttpClientTest, ShortBodyIsRefusedRatherThanLeftHanging) {
  RequestContext context = Request(HttpMethod::POST, base_ + "/echo");
  context.has_body_data_sender = true;
  // The delegate has only 9 of the 100 bytes promised. The server would go on waiting for the
  // other 91, so the client has to end the request itself.
  context.request_body_size = 100;
  auto record = std::make_shared<HttpRecord>();
  record->request_body = "only this";
  Execute(std::move(context), record);
  EXPECT_EQ(record->http_code, -1);
  EXPECT_THAT(record->completions, ElementsAre(vessa::lx::INVALID_ARGUMENT));
}

TEST_F(PythonHttpClientTest, IdleLimitEndsAStalledTransfer) {
  RequestContext context = Request(HttpMethod::GET, base_ + "/stall");
  // The handler sends its head and then waits up to 30 seconds, well past this limit. The code 200
  // below shows that the head arrived before the time ran out.
  context.max_idle = absl::Seconds(1);
  std::shared_ptr<HttpRecord> record = Execute(std::move(context));
  EXPECT_EQ(record->http_code, 200);
  EXPECT_THAT(record->completions, ElementsAre(vessa::lx::TIMEOUT_EXCEEDED));
}

TEST_F(PythonHttpClientTest, TrickledHeadIsBoundedByTheIdleLimit) {
  RequestContext context = Request(HttpMethod::GET, base_ + "/trickle");
  // The server sends a byte about every 0.05 seconds, so a limit restarted by each byte would not
  // run out. The head is over 110,000 bytes long, so the limit has to bound the head as a whole.
  context.max_idle = absl::Seconds(1);
  std::shared_ptr<HttpRecord> record = Execute(std::move(context));
  // The status line may have arrived, since its 17 bytes take about 0.85 seconds, but no code is
  // reported for a head that is incomplete.
  EXPECT_EQ(record->http_code, -1);
  EXPECT_THAT(record->completions, ElementsAre(vessa::lx::TIMEOUT_EXCEEDED));
}

TEST_F(PythonHttpClientTest, CancellingEndsATransferWhileTheHeadTrickles) {
  auto record = std::make_shared<HttpRecord>();
  auto delegate = std::make_unique<RecordingHttpDelegate>(record);
  HttpDelegate::CancelFlag creator_flag = delegate->cancel_flag();
  // Execute blocks this thread, so another one has to cancel. It touches only the atomic flag and
  // no Python object, and therefore needs no GIL. After 300 ms only about six bytes of the head
  // have been sent.
  std::thread canceller([creator_flag] {
    absl::SleepFor(absl::Milliseconds(300));
    creator_flag->store(true);
  });
  client_->Execute(Request(HttpMethod::GET, base_ + "/trickle"), std::move(delegate));
  // A std::thread that is still joinable when destroyed ends the process, so the join comes before
  // the checks.
  canceller.join();
  EXPECT_EQ(record->http_code, -1);
  EXPECT_THAT(record->completions, ElementsAre(vessa::lx::CANCELLED));
}

TEST_F(PythonHttpClientTest, InfiniteIdleLimitMeansNoLimit) {
  RequestContext context = Request(HttpMethod::GET, base_ + "/body?size=10");
  // The default is minus infinity; plus infinity must also mean no limit.
  context.max_idle = absl::InfiniteDuration();
  std::shared_ptr<HttpRecord> record = Execute(std::move(context));
  EXPECT_EQ(record->Body(), BodyOf(10));
  EXPECT_THAT(record->completions, ElementsAre(vessa::lx::SUCCESS));
}

TEST_F(PythonHttpClientTest, HeaderBytesCrossUnchangedBothWays) {
  // The values hold a two-byte and two three-byte UTF-8 sequences.
  for (const std::string value : {"caf\xc3\xa9", "\xe6\x97\xa5\xe6\x9c\xac"}) {
    RequestContext context = Request(HttpMethod::GET, base_ + "/body?size=1");
    context.headers = {{"X-Test", value}};
    std::shared_ptr<HttpRecord> record = Execute(std::move(context));
    EXPECT_THAT(record->completions, ElementsAre(vessa::lx::SUCCESS)) << value;
    // The server's string holds U+00C3 and U+00A9, which http.server writes as the Latin-1 bytes
    // C3 A9; together they are the UTF-8 form of one character.
    EXPECT_THAT(record->headers, Contains(Pair("X-Raw", "caf\xc3\xa9")));
    // The server reads and writes headers as Latin-1, which maps each byte to one character, so
    // its echo returns the bytes it received.
    EXPECT_THAT(record->headers, Contains(Pair("X-Seen", value)));
    // What reached the server, byte for byte.
    scope_["value"] = py::bytes(value);
    // Index 2 of a recorded request is its header dict; encoding as Latin-1 undoes the server's
    // decoding. A failed assert reaches the test as a C++ exception.
    py::exec("assert requests[-1][2]['X-Test'].encode('latin-1') == value, requests[-1]",
             scope_);
  }
}

// Framing headers set by the caller, next to the body the delegate offers. A body_size of -1 gives
// no size, and framing is compared only when the request should succeed.
struct FramingCase {
  const char* name;
  std::vector<std::pair<std::string, std::string>> headers;
  bool has_body;
  int64_t body_size;
  vessa::lx::Status status;
  const char* framing;  // what the server saw, when sent
};

class PythonHttpClientFramingTest : public PythonHttpClientTest,
                                    public ::testing::WithParamInterface<FramingCase> {};

TEST_P(PythonHttpClientFramingTest, CallersFramingHeadersMustAgreeWithTheBody) {
  const FramingCase& c = GetParam();
  RequestContext context = Request(HttpMethod::POST, base_ + "/echo");
  context.headers = c.headers;
  context.has_body_data_sender = c.has_body;
  context.request_body_size = c.body_size;
  auto record = std::make_shared<HttpRecord>();
  // "hello" is 5 bytes, so a Content-Length of 5 in the table agrees with the body and 7
  // contradicts it.
  record->request_body = c.has_body ? "hello" : "";
  Execute(std::move(context), record);
  EXPECT_THAT(record->completions, ElementsAre(c.status));
  if (c.status == vessa::lx::SUCCESS) {
    EXPECT_THAT(record->headers, Contains(Pair("X-Framing", c.framing)));
    EXPECT_EQ(record->Body(), record->request_body);
  } else {
    // A contradiction must be found before sending: the request ends with a status and the server
    // records nothing.
    EXPECT_EQ(ServerRequests(), 0u);
  }
}

// The caller's headers may fill in or choose the framing: a length supplies a size that was not
// given, in either letter case, and "chunked" takes the place of a known size. Headers that
// contradict the body, or each other, are refused, as is an encoding other than chunked.
INSTANTIATE_TEST_SUITE_P(
    CallerHeaders, PythonHttpClientFramingTest,
    ::testing::Values(
        FramingCase{"LengthAgrees", {{"Content-Length", "5"}}, true, 5, vessa::lx::SUCCESS,
                    "length"},
        FramingCase{"LengthGivesUnknownSize", {{"content-length", "5"}}, true, -1,
                    vessa::lx::SUCCESS, "length"},
        FramingCase{"ChunkedForKnownSize", {{"Transfer-Encoding", "chunked"}}, true, 5,
                    vessa::lx::SUCCESS, "chunked"},
        FramingCase{"LengthContradictsSize", {{"Content-Length", "7"}}, true, 5,
                    vessa::lx::INVALID_ARGUMENT, ""},
        FramingCase{"LengthWithoutBody", {{"Content-Length", "3"}}, false, -1,
                    vessa::lx::INVALID_ARGUMENT, ""},
        FramingCase{"TwoLengths", {{"Content-Length", "5"}, {"Content-Length", "6"}}, true, 5,
                    vessa::lx::INVALID_ARGUMENT, ""},
        FramingCase{"LengthNotANumber", {{"Content-Length", "5x"}}, true, 5,
                    vessa::lx::INVALID_ARGUMENT, ""},
        FramingCase{"LengthAndChunked",
                    {{"Content-Length", "5"}, {"Transfer-Encoding", "chunked"}}, true, 5,
                    vessa::lx::INVALID_ARGUMENT, ""},
        FramingCase{"OtherEncoding", {{"Transfer-Encoding", "gzip"}}, true, 5,
                    vessa::lx::INVALID_ARGUMENT, ""}),
    [](const ::testing::TestParamInfo<FramingCase>& info) { return info.param.name; });

TEST_F(PythonHttpClientTest, ResponseThatEndsShortOrFramesAmbiguouslyFails) {
  for (const char* name :
       {"short", "two-lengths", "bad-length", "length-and-chunked", "short-chunk"}) {
    // The server closes the connection after each canned response. "short" promises 10 bytes and
    // sends 4, and "short-chunk" announces 9 and sends 4, so both end early; the other three carry
    // conflicting or malformed lengths.
    std::shared_ptr<HttpRecord> record =
        Execute(Request(HttpMethod::GET, base_ + "/raw/" + name));
    // A status line of 200 does not make the transfer a success when the end of the body is in
    // doubt.
    EXPECT_THAT(record->completions, ElementsAre(vessa::lx::NETWORK_TRANSPORT_ERROR)) << name;
  }
}

TEST_F(PythonHttpClientTest, BackgroundTransferCompletesOnItsOwnThread) {
  // Replaces the client made by the fixture, so the chunk size of 1000 set there is not passed to
  // this one.
  UseClient(py::dict(py::arg("run_in_background") = true));
  std::shared_ptr<HttpRecord> record = Execute(Request(HttpMethod::GET, base_ + "/body?size=300"));
  {
    // This thread holds the GIL, which the background transfer and the server's threads need to
    // run Python. Waiting without releasing it would block them until the timeout.
    py::gil_scoped_release release;
    ASSERT_TRUE(record->completed.WaitForNotificationWithTimeout(absl::Seconds(30)));
  }
  // The delegate is still alive while it reports completion, so the notification alone does not
  // show that it has been dropped. The record is read only after the client's wait has returned.
  client_object_.attr("wait")();
  EXPECT_EQ(record->Body(), BodyOf(300));
  EXPECT_THAT(record->completions, ElementsAre(vessa::lx::SUCCESS));
  EXPECT_TRUE(record->destroyed);
}

}  // namespace
}  // namespace orbin
