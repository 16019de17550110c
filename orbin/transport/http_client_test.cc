/*
 * Tests the method names, the header checks and the defaults of a request, and also the run-once
 * wrapper that comes in through the delegate header. The header tests go from single bytes to
 * whole requests; the wrapper tests watch both how often the callable runs and when it is
 * destroyed.
 */
#include "orbin/transport/http_client.h"

#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace orbin {
namespace {

TEST(HttpMethodTest, NamesRoundTrip) {
  for (HttpMethod method : {HttpMethod::GET, HttpMethod::POST, HttpMethod::PUT,
                            HttpMethod::HEAD, HttpMethod::DELETE, HttpMethod::PATCH}) {
    EXPECT_EQ(HttpMethodFromString(HttpMethodToString(method)), method);
  }
  // PATCH is 5, so 6 is the first value outside the enum.
  EXPECT_EQ(HttpMethodToString(static_cast<HttpMethod>(6)), "");
}

TEST(HttpMethodTest, UnknownOrLowerCaseNameGivesGet) {
  EXPECT_EQ(HttpMethodFromString("PATCH"), HttpMethod::PATCH);
  EXPECT_EQ(HttpMethodFromString("post"), HttpMethod::GET);
  EXPECT_EQ(HttpMethodFromString(""), HttpMethod::GET);
}

TEST(HttpMethodTest, OnlyPostPutAndPatchHaveBodies) {
  EXPECT_TRUE(HttpMethodHasBody(HttpMethod::POST));
  EXPECT_TRUE(HttpMethodHasBody(HttpMethod::PUT));
  EXPECT_TRUE(HttpMethodHasBody(HttpMethod::PATCH));
  EXPECT_FALSE(HttpMethodHasBody(HttpMethod::GET));
  EXPECT_FALSE(HttpMethodHasBody(HttpMethod::HEAD));
  EXPECT_FALSE(HttpMethodHasBody(HttpMethod::DELETE));
}

TEST(HeaderFieldTest, RefusesControlCharactersAndNonTokens) {
  // A lone 0x80 passes here because this check looks only for control characters; the UTF-8 check
  // comes with IsSendableHeaderValue.
  EXPECT_TRUE(IsValidHeaderValue("Bearer abc\tdef \x80"));
  EXPECT_TRUE(IsValidHeaderValue(""));
  for (const std::string& bad : std::vector<std::string>{"a\r\nX-Injected: 1", "a\n",
                                                        std::string("a\0b", 3), "\x7f"}) {
    EXPECT_FALSE(IsValidHeaderValue(bad)) << bad;
  }
  EXPECT_TRUE(IsValidHeaderName("X-Request-Id"));
  for (const std::string& bad : std::vector<std::string>{"", "Bad Name", "a:b", "a\r\n"}) {
    EXPECT_FALSE(IsValidHeaderName(bad)) << bad;
  }
}

TEST(HeaderFieldTest, SendableValuesAreValidUtf8) {
  EXPECT_TRUE(IsSendableHeaderValue("checkin 4242:77 v\xc3\xa9"));
  // In order: a control character, a continuation byte with no lead, a lead byte with no
  // continuation, an encoded surrogate, and an overlong form of "/".
  for (const std::string& bad : std::vector<std::string>{
           "a\n", "\x80", "\xc3", "\xed\xa0\x80" /* a surrogate */, "\xc0\xaf"}) {
    EXPECT_FALSE(IsSendableHeaderValue(bad)) << bad;
  }
  RequestContext request;
  // One bad value refuses the whole request; 0xff does not occur in UTF-8.
  request.headers = {{"A", "1"}, {"Authorization", "OAuth \xff"}};
  EXPECT_FALSE(HasSendableHeaders(request));
  request.headers.pop_back();
  EXPECT_TRUE(HasSendableHeaders(request));
}

TEST(RequestContextTest, DefaultsMeanNoBodyNoSizeNoIdleLimit) {
  RequestContext context;
  EXPECT_EQ(context.http_method, HttpMethod::GET);
  EXPECT_EQ(context.request_body_size, -1);
  EXPECT_TRUE(context.use_request_timeout);
  EXPECT_EQ(context.max_idle, -absl::InfiniteDuration());
}

TEST(CallAtMostOnceWrapperTest, RunsOnceOverAllCopies) {
  int calls = 0;
  int last = 0;
  internal::CallAtMostOnceWrapper<std::function<void(int)>> wrapper(
      [&](int value) { ++calls; last = value; });
  auto copy = wrapper;
  EXPECT_FALSE(copy.called());
  // This call uses up the state shared with `wrapper`, so 8 and 9 are dropped.
  copy(7);
  wrapper(8);
  copy(9);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(last, 7);
  EXPECT_TRUE(wrapper.called());
}

TEST(CallAtMostOnceWrapperTest, LastCopyDestroysTheCallableUncalled) {
  auto owned = std::make_shared<int>(0);
  // A weak pointer sees the callable's destruction without keeping its capture alive.
  std::weak_ptr<int> watch = owned;
  {
    std::function<void()> stored;
    {
      internal::CallAtMostOnceWrapper<std::function<void()>> wrapper(
          [owned = std::move(owned)] { ++*owned; });
      // The stored copy shares the state, so the callable outlives `wrapper` and goes when
      // `stored` does.
      stored = wrapper;
    }
    EXPECT_FALSE(watch.expired());
  }
  EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace orbin
