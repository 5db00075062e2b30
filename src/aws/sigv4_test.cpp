#include "aws/sigv4.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "support/test_support.h"

namespace ferrowick::aws {
namespace {

base::Time at(std::int64_t unixSeconds) { return base::Time(std::chrono::seconds(unixSeconds)); }

std::string authorization(const HttpRequest& r) {
  for (const auto& [k, v] : r.Headers) {
    if (k == "Authorization") return v;
  }
  return "";
}

// The worked example of AWS's own documentation (GET Object, with a Range
// header): every intermediate step and the signature. S3 does not encode the
// path twice, which makes no difference for this path.
TEST(SigV4, DocumentedExample) {
  HttpRequest r;
  r.Method = "GET";
  r.Host = "examplebucket.s3.amazonaws.com";
  r.Path = "/test.txt";
  r.Headers = {{"Host", "examplebucket.s3.amazonaws.com"},
               {"Range", "bytes=0-9"},
               {"x-amz-content-sha256", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"}};
  Credentials c{"AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY"};
  SignV4(r, c, "us-east-1", "s3", at(1369353600));  // 2013-05-24T00:00:00Z
  EXPECT_EQ(CanonicalRequest(r, {"host", "range", "x-amz-content-sha256", "x-amz-date"}),
            "GET\n/test.txt\n\nhost:examplebucket.s3.amazonaws.com\nrange:bytes=0-9\n"
            "x-amz-content-sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\n"
            "x-amz-date:20130524T000000Z\n\nhost;range;x-amz-content-sha256;x-amz-date\n"
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(StringToSign("20130524T000000Z", "20130524/us-east-1/s3/aws4_request",
                         CanonicalRequest(r, {"host", "range", "x-amz-content-sha256", "x-amz-date"})),
            "AWS4-HMAC-SHA256\n20130524T000000Z\n20130524/us-east-1/s3/aws4_request\n"
            "7344ae5b7ee6c3e7e6b0fe0640412a37625d1fbfff95c48bbb2dc43964946972");
  EXPECT_EQ(authorization(r),
            "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request, "
            "SignedHeaders=host;range;x-amz-content-sha256;x-amz-date, "
            "Signature=f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41");
}

// Our signer and botocore's, on the same requests, fixed time and keys.
TEST(SigV4, AgreesWithBotocore) {
  if (std::system("python3 -c 'import botocore' >/dev/null 2>&1") != 0) GTEST_FAIL() << "python3 with botocore is needed";
  struct Case {
    std::string method, host, path;
    Pairs query, headers;
    std::string body, service, region, token;
  };
  const Case cases[] = {
      // Query protocol: a form-encoded POST.
      {"POST", "sts.amazonaws.com", "/", {}, {{"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"}},
       "Action=GetCallerIdentity&Version=2011-06-15", "sts", "us-east-1", ""},
      // JSON 1.1 with a session token.
      {"POST", "ssm.eu-west-1.amazonaws.com", "/",
       {}, {{"Content-Type", "application/x-amz-json-1.1"}, {"X-Amz-Target", "AmazonSSM.GetParameter"}},
       "{\"Name\":\"/demo/wireguard/peers\"}", "ssm", "eu-west-1", "FwoGZXIvYXdzEBYaDH+token/=="},
      // REST-XML with a query string, unsorted and needing encoding.
      {"GET", "route53.amazonaws.com", "/2013-04-01/hostedzone", {{"maxitems", "100"}, {"marker", "Z1/2 3+"}},
       {}, "", "route53", "us-east-1", ""},
      // A path with an encoded character and folded header blanks.
      {"GET", "example.amazonaws.com", "/a%20b/c~d", {{"Param2", "value2"}, {"Param1", "value 1"}},
       {{"My-Header1", "  a   b   c  "}}, "", "service", "us-east-1", ""},
      // A custom endpoint with a port, as the fake AWS is reached.
      {"POST", "127.0.0.1:5123", "/", {}, {{"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"}},
       "Action=DescribeRegions&Version=2016-11-15", "ec2", "ap-southeast-2", ""},
  };
  for (const Case& c : cases) {
    HttpRequest r;
    r.Method = c.method;
    r.Host = c.host;
    r.Path = c.path;
    r.Query = c.query;
    r.Headers = c.headers;
    r.Body = c.body;
    Credentials creds{"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", c.token};
    SignV4(r, creds, c.region, c.service, at(1440938160));  // 2015-08-30T12:36:00Z

    base::Json req = base::Json::object();
    req["method"] = c.method;
    std::string url = "https://" + c.host + c.path;
    if (!c.query.empty()) url += "?" + QueryString(c.query);
    req["url"] = url;
    base::Json headers = base::Json::object();
    for (const auto& [k, v] : c.headers) headers[k] = v;
    req["headers"] = headers;
    req["body"] = c.body;
    req["key"] = creds.AccessKeyID;
    req["secret"] = creds.SecretAccessKey;
    req["token"] = c.token;
    req["time"] = "20150830T123600Z";
    req["service"] = c.service;
    req["region"] = c.region;
    auto o = ferrowick::testing::RunProgram("/usr/bin/env", {"python3", FERROWICK_SOURCE_DIR "/src/aws/testdata/botocore_sign.py"},
                                            base::EncodeCompact(req));
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(authorization(r) + "\n", o.out) << url;
  }
}

TEST(SigV4, Encoding) {
  EXPECT_EQ(UriEncode("a b/c~d*+é", false), "a%20b%2Fc~d%2A%2B%C3%A9");
  EXPECT_EQ(UriEncode("/a b/", true), "/a%20b/");
  EXPECT_EQ(QueryString({{"Action", "X"}, {"Tag.1", "a=b&c"}}), "Action=X&Tag.1=a%3Db%26c");
}

}  // namespace
}  // namespace ferrowick::aws
