// S3 without a server: the signatures against AWS's published examples
// (Signature Version 4: the four examples of the S3 API reference's "single
// chunk" page and two of the general SigV4 test suite; Version 2: the
// examples of the S3 developer guide's "Signing and Authenticating REST
// Requests"), listings and error documents read by local name whatever
// their namespace, and what a destination URL says (bucket, folder,
// addressing, region, signature version).
#include <gtest/gtest.h>

#include "FileTransferController/AmazonS3TransferController.h"
#include "FileTransferController/S3Signing.h"

namespace quorvel {
namespace {

const char* kEmptyHash = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

struct V4Example {
  const char* name;
  S3V4Request request;
  const char* accessKey;
  const char* secretKey;
  const char* timestamp;
  const char* service;
  const char* expectedAuthorization;
};

TEST(S3Signing, Version4MatchesAWSPublishedExamples) {
  const char* s3Key = "AKIAIOSFODNN7EXAMPLE";
  const char* s3Secret = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";
  const char* host = "examplebucket.s3.amazonaws.com";
  const std::string putHash = SHA256Hex("Welcome to Amazon S3.");
  const V4Example examples[] = {
      {"GET object with a range",
       {"GET", "/test.txt", {}, {{"Host", host}, {"Range", "bytes=0-9"}, {"x-amz-content-sha256", kEmptyHash},
                                 {"x-amz-date", "20130524T000000Z"}}, kEmptyHash},
       s3Key, s3Secret, "20130524T000000Z", "s3",
       "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request,"
       "SignedHeaders=host;range;x-amz-content-sha256;x-amz-date,"
       "Signature=f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41"},
      {"PUT object",
       {"PUT", "/" + S3URIEncode("test$file.text", true), {},
        {{"Date", "Fri, 24 May 2013 00:00:00 GMT"}, {"Host", host}, {"x-amz-content-sha256", putHash},
         {"x-amz-date", "20130524T000000Z"}, {"x-amz-storage-class", "REDUCED_REDUNDANCY"}}, putHash},
       s3Key, s3Secret, "20130524T000000Z", "s3",
       "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request,"
       "SignedHeaders=date;host;x-amz-content-sha256;x-amz-date;x-amz-storage-class,"
       "Signature=98ad721746da40c64f1a55b78f14c238d841ea1380cd77a1b5971af0ece108bd"},
      {"GET bucket lifecycle (a value-less parameter)",
       {"GET", "/", {{"lifecycle", ""}},
        {{"Host", host}, {"x-amz-content-sha256", kEmptyHash}, {"x-amz-date", "20130524T000000Z"}}, kEmptyHash},
       s3Key, s3Secret, "20130524T000000Z", "s3",
       "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request,"
       "SignedHeaders=host;x-amz-content-sha256;x-amz-date,"
       "Signature=fea454ca298b7da1c68078a5d1bdbfbbe0d65c699e0f91ac7a200a0136783543"},
      {"GET bucket listing (parameters sorted)",
       {"GET", "/", {{"prefix", "J"}, {"max-keys", "2"}},
        {{"Host", host}, {"x-amz-content-sha256", kEmptyHash}, {"x-amz-date", "20130524T000000Z"}}, kEmptyHash},
       s3Key, s3Secret, "20130524T000000Z", "s3",
       "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request,"
       "SignedHeaders=host;x-amz-content-sha256;x-amz-date,"
       "Signature=34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7"},
      {"test suite get-vanilla",
       {"GET", "/", {}, {{"Host", "example.amazonaws.com"}, {"X-Amz-Date", "20150830T123600Z"}}, kEmptyHash},
       "AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", "20150830T123600Z", "service",
       "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/service/aws4_request, "
       "SignedHeaders=host;x-amz-date, "
       "Signature=5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31"},
      {"test suite get-vanilla-query-order-key-case",
       {"GET", "/", {{"Param2", "value2"}, {"Param1", "value1"}},
        {{"Host", "example.amazonaws.com"}, {"X-Amz-Date", "20150830T123600Z"}}, kEmptyHash},
       "AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", "20150830T123600Z", "service",
       "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/service/aws4_request, "
       "SignedHeaders=host;x-amz-date, "
       "Signature=b97d918cfa904a5beff61c982a1b6f458b799221646efd99d3219ec94cdf2500"},
  };
  for (const V4Example& example : examples) {
    SCOPED_TRACE(example.name);
    std::string expected = example.expectedAuthorization;
    // The test suite writes ", " between the parts; S3's examples ",".
    for (std::size_t at; (at = expected.find(", ")) != std::string::npos;) expected.erase(at + 1, 1);
    EXPECT_EQ(S3V4Authorization(example.request, example.accessKey, example.secretKey, example.timestamp,
                                "us-east-1", example.service),
              expected);
  }
  // The canonical request of the GET example, as the reference prints it.
  EXPECT_EQ(S3V4CanonicalRequest(examples[0].request),
            std::string("GET\n/test.txt\n\nhost:examplebucket.s3.amazonaws.com\nrange:bytes=0-9\n") +
                "x-amz-content-sha256:" + kEmptyHash + "\nx-amz-date:20130524T000000Z\n\n" +
                "host;range;x-amz-content-sha256;x-amz-date\n" + kEmptyHash);
  EXPECT_EQ(S3V4StringToSign(S3V4CanonicalRequest(examples[0].request), "20130524T000000Z", "us-east-1", "s3"),
            "AWS4-HMAC-SHA256\n20130524T000000Z\n20130524/us-east-1/s3/aws4_request\n"
            "7344ae5b7ee6c3e7e6b0fe0640412a37625d1fbfff95c48bbb2dc43964946972");
}

TEST(S3Signing, CanonicalPartsEncodeAsAWSDoes) {
  struct {
    std::string text;
    bool keepSlash;
    std::string encoded;
  } const encodings[] = {
      {"a b+c/d", true, "a%20b%2Bc/d"},
      {"a b+c/d", false, "a%20b%2Bc%2Fd"},
      {"-._~AZaz09", false, "-._~AZaz09"},
      {"été!*'()", true, "%C3%A9t%C3%A9%21%2A%27%28%29"},
  };
  for (const auto& entry : encodings) EXPECT_EQ(S3URIEncode(entry.text, entry.keepSlash), entry.encoded);
  EXPECT_EQ(S3V4CanonicalQuery({{"prefix", "dir/a b"}, {"marker", ""}, {"delimiter", "/"}}),
            "delimiter=%2F&marker=&prefix=dir%2Fa%20b");
  EXPECT_EQ(S3V4SignedHeaders({{"X-Amz-Date", "1"}, {"Host", "h"}, {"content-type", "t"}}),
            "content-type;host;x-amz-date");
}

struct V2Example {
  const char* name;
  const char* method;
  S3HeaderList headers;
  std::string resource;
  const char* stringToSign;
  const char* signature;
};

TEST(S3Signing, Version2StringToSignAndSignatureMatchAWSExamples) {
  const char* secret = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";
  const V2Example examples[] = {
      {"object GET", "GET", {{"Date", "Tue, 27 Mar 2007 19:36:42 +0000"}},
       S3V2CanonicalResource("johnsmith", "/photos/puppy.jpg", ""),
       "GET\n\n\nTue, 27 Mar 2007 19:36:42 +0000\n/johnsmith/photos/puppy.jpg", "bWq2s1WEIj+Ydj0vQ697zp+IXMU="},
      {"object PUT", "PUT",
       {{"Content-Type", "image/jpeg"}, {"Content-Length", "94328"}, {"Date", "Tue, 27 Mar 2007 21:15:45 +0000"}},
       S3V2CanonicalResource("johnsmith", "/photos/puppy.jpg", ""),
       "PUT\n\nimage/jpeg\nTue, 27 Mar 2007 21:15:45 +0000\n/johnsmith/photos/puppy.jpg",
       "MyyxeRY7whkBe+bq8fHCL/2kKUg="},
      {"bucket listing (no sub-resource)", "GET", {{"Date", "Tue, 27 Mar 2007 19:42:41 +0000"}},
       S3V2CanonicalResource("johnsmith", "", ""), "GET\n\n\nTue, 27 Mar 2007 19:42:41 +0000\n/johnsmith/",
       "htDYFYduRNen8P9ZfE/s9SuKy0U="},
  };
  for (const V2Example& example : examples) {
    SCOPED_TRACE(example.name);
    const std::string stringToSign = S3V2StringToSign(example.method, example.headers, example.resource);
    EXPECT_EQ(stringToSign, example.stringToSign);
    EXPECT_EQ(S3V2Signature(stringToSign, secret), example.signature);
  }
  // Amazon headers, lower-cased and sorted; x-amz-date empties the Date line.
  EXPECT_EQ(S3V2StringToSign("PUT",
                             {{"X-Amz-Meta-B", "2"}, {"x-amz-copy-source", "/b/k%20x"}, {"x-amz-date", "D"},
                              {"Content-MD5", "md5"}},
                             "/b/k"),
            "PUT\nmd5\n\n\nx-amz-copy-source:/b/k%20x\nx-amz-date:D\nx-amz-meta-b:2\n/b/k");
  // Only "location", "logging" and "torrent" are signed sub-resources; a
  // path-style request signs its path as sent.
  EXPECT_EQ(S3V2CanonicalResource("b", "", "location"), "/b/?location");
  EXPECT_EQ(S3V2CanonicalResource("b", "/k", "acl"), "/b/k");
  EXPECT_EQ(S3V2CanonicalResource("", "/b/k", ""), "/b/k");
  EXPECT_EQ(S3V2CanonicalResource("", "", ""), "/");
}

TEST(S3Answers, ListingsAreReadByLocalNameInAnyNamespace) {
  const char* const bodies[] = {
      // AWS (and Swift): the default namespace of the 2006-03-01 API.
      R"(<?xml version="1.0" encoding="UTF-8"?>
<ListBucketResult xmlns="http://s3.amazonaws.com/doc/2006-03-01/"><Name>b</Name><Prefix>f/</Prefix>
<Marker></Marker><NextMarker>f/z</NextMarker><MaxKeys>1000</MaxKeys><IsTruncated>true</IsTruncated>
<Contents><Key>f/a.bin</Key><LastModified>2026-12-08T03:13:38.500Z</LastModified><ETag>"x"</ETag><Size>9</Size></Contents>
<Contents><Key>f/été.txt</Key><LastModified>2026-12-08T03:13:39.000Z</LastModified><Size>0</Size></Contents>
<CommonPrefixes><Prefix>f/sub/</Prefix></CommonPrefixes></ListBucketResult>)",
      // s3rver: another namespace, with a prefix this time.
      R"(<s:ListBucketResult xmlns:s="http://doc.s3.amazonaws.com/2006-03-01/"><s:Name>b</s:Name>
<s:IsTruncated>TRUE</s:IsTruncated><s:NextMarker>f/z</s:NextMarker>
<s:Contents><s:Key>f/a.bin</s:Key><s:LastModified>2026-12-08T03:13:38.500Z</s:LastModified><s:Size>9</s:Size></s:Contents>
<s:Contents><s:Key>f/été.txt</s:Key><s:LastModified>2026-12-08T03:13:39.000Z</s:LastModified><s:Size>0</s:Size></s:Contents>
<s:CommonPrefixes><s:Prefix>f/sub/</s:Prefix></s:CommonPrefixes></s:ListBucketResult>)",
  };
  for (const char* body : bodies) {
    SCOPED_TRACE(body);
    std::string error;
    std::optional<S3ListingPage> page = ParseS3ListBucketResult(body, &error);
    ASSERT_TRUE(page) << error;
    EXPECT_TRUE(page->isTruncated);
    EXPECT_EQ(page->nextMarker, "f/z");
    ASSERT_EQ(page->objects.size(), 2u);
    EXPECT_EQ(page->objects[0].key, "f/a.bin");
    EXPECT_EQ(page->objects[0].size, 9u);
    ASSERT_TRUE(page->objects[0].modified);
    EXPECT_DOUBLE_EQ(page->objects[0].modified->timeIntervalSince1970(), 1796699618.5);
    EXPECT_EQ(page->objects[1].key, "f/été.txt");
    EXPECT_EQ(page->objects[1].size, 0u);
    EXPECT_EQ(page->commonPrefixes, std::vector<std::string>{"f/sub/"});
  }
  std::string error;
  EXPECT_FALSE(ParseS3ListBucketResult("<Error><Code>NoSuchBucket</Code></Error>", &error));
  EXPECT_NE(error.find("not a bucket listing"), std::string::npos) << error;
  EXPECT_FALSE(ParseS3ListBucketResult("not xml", &error));
  EXPECT_NE(error.find("not XML"), std::string::npos) << error;
}

TEST(S3Answers, ErrorDocumentsGiveCodeAndMessage) {
  EXPECT_EQ(ParseS3ErrorDocument("<?xml version=\"1.0\"?><Error><Code>SignatureDoesNotMatch</Code>"
                                 "<Message>The request signature we calculated does not match</Message></Error>"),
            (std::pair<std::string, std::string>("SignatureDoesNotMatch",
                                                 "The request signature we calculated does not match")));
  EXPECT_EQ(ParseS3ErrorDocument("<e:Error xmlns:e=\"urn:x\"><e:Code>NoSuchKey</e:Code></e:Error>").first,
            "NoSuchKey");
  EXPECT_EQ(ParseS3ErrorDocument(""), (std::pair<std::string, std::string>()));
  EXPECT_EQ(ParseS3ErrorDocument("<html>bad gateway"), (std::pair<std::string, std::string>()));
}

TEST(S3Answers, BucketNamesAreThreeToSixtyThreeLowercaseLettersDigitsAndHyphens) {
  for (const char* valid : {"abc", "my-bucket-1", "123"}) EXPECT_TRUE(IsS3BucketNameValid(valid)) << valid;
  for (const char* invalid : {"ab", "my-bucket-", "My.Bucket", "a.b.c", ""})
    EXPECT_FALSE(IsS3BucketNameValid(invalid)) << invalid;
  EXPECT_FALSE(IsS3BucketNameValid(std::string(64, 'a')));
  EXPECT_TRUE(IsS3BucketNameValid(std::string(63, 'a')));
}

struct URLCase {
  const char* url;
  bool isS3;
  const char* bucket;
  const char* folder;
  const char* serviceHost;
  AmazonS3TransferController::Addressing addressing;
  const char* region;
  int signature;
  const char* requestForFile;  // absoluteURLForRemotePath("f.txt")
};

TEST(S3Destination, TheURLSaysBucketFolderAddressingRegionAndSignature) {
  using A = AmazonS3TransferController::Addressing;
  const URLCase cases[] = {
      {"https://K:S@s3.amazonaws.com/bucket/backups/mac", true, "bucket", "backups/mac", "s3.amazonaws.com",
       A::VirtualHost, "us-east-1", 4, "https://bucket.s3.amazonaws.com/backups/mac/f.txt"},
      {"https://K:S@my-bucket.s3.eu-west-1.amazonaws.com/", true, "my-bucket", "", "s3.eu-west-1.amazonaws.com",
       A::VirtualHost, "eu-west-1", 4, "https://my-bucket.s3.eu-west-1.amazonaws.com/f.txt"},
      {"https://K:S@s3-eu-central-1.amazonaws.com/b.with.dots?signature=2", true, "b.with.dots", "",
       "s3-eu-central-1.amazonaws.com", A::Path, "eu-central-1", 2,
       "https://s3-eu-central-1.amazonaws.com/b.with.dots/f.txt"},
      {"http://K:S@127.0.0.1:19000/bucket/a/b?s3=1", true, "bucket", "a/b", "127.0.0.1", A::Path, "us-east-1", 4,
       "http://127.0.0.1:19000/bucket/a/b/f.txt"},
      {"http://K:S@s3.localhost:19000/bucket/x?s3&addressing=virtual&region=eu-north-1", true, "bucket", "x",
       "s3.localhost", A::VirtualHost, "eu-north-1", 4, "http://bucket.s3.localhost:19000/x/f.txt"},
      {"http://K:S@bucket.s3.localhost:19000/x?s3=1&addressing=path", true, "bucket", "x", "s3.localhost", A::Path,
       "us-east-1", 4, "http://s3.localhost:19000/bucket/x/f.txt"},
      {"http://K:S@minio.example.org:9000/data?service-domain=example.org", true, "data", "", "minio.example.org",
       A::Path, "us-east-1", 4, "http://minio.example.org:9000/data/f.txt"},
      {"http://K:S@dav.example.org/dav/", false, "", "", "", A::Path, "", 0, ""},
  };
  for (const URLCase& entry : cases) {
    SCOPED_TRACE(entry.url);
    std::optional<Url> url = Url::URLWithString(entry.url);
    ASSERT_TRUE(url);
    EXPECT_EQ(IsS3URL(*url), entry.isS3);
    std::shared_ptr<FileTransferController> client = FileTransferController::fileTransferControllerWithURL(*url);
    ASSERT_TRUE(client);
    auto s3 = std::dynamic_pointer_cast<AmazonS3TransferController>(client);
    if (!entry.isS3) {
      EXPECT_FALSE(s3);
      continue;
    }
    ASSERT_TRUE(s3);
    EXPECT_EQ(s3->className(), url->scheme() == "https" ? "SecureAmazonS3TransferController"
                                                          : "AmazonS3TransferController");
    EXPECT_EQ(s3->bucket(), entry.bucket);
    EXPECT_EQ(s3->folder(), entry.folder);
    EXPECT_EQ(s3->serviceHost(), entry.serviceHost);
    EXPECT_EQ(s3->addressing(), entry.addressing);
    EXPECT_EQ(s3->region(), entry.region);
    EXPECT_EQ(s3->signatureVersion(), entry.signature);
    std::optional<Url> request = s3->absoluteURLForRemotePath("f.txt");
    ASSERT_TRUE(request);
    EXPECT_EQ(request->absoluteString(), entry.requestForFile);
    EXPECT_TRUE(s3->supportsOperation(TransferOperation::CopyPath));
    EXPECT_FALSE(s3->supportsOperation(TransferOperation::MovePath));
  }
  // Both keys are needed.
  EXPECT_FALSE(FileTransferController::fileTransferControllerWithURL(
      *Url::URLWithString("https://K@s3.amazonaws.com/bucket")));
  // A region's bucket is created with its location.
  auto regional = std::dynamic_pointer_cast<AmazonS3TransferController>(
      FileTransferController::fileTransferControllerWithURL(
          *Url::URLWithString("http://K:S@127.0.0.1/b?s3=1&region=eu-west-3")));
  ASSERT_TRUE(regional);
  EXPECT_EQ(regional->newBucketLocation(), "eu-west-3");
}

}  // namespace
}  // namespace quorvel
