// AmazonS3TransferController: a destination in an S3 bucket ("http" URLs;
// SecureAmazonS3TransferController for "https"), on Amazon S3 or an
// S3-compatible server, over the request machinery of HTTPTransferController.
//
// The destination URL. The user is the access key ID, the password the
// secret access key. Two forms:
//   scheme://KEY:SECRET@SERVICE-HOST[:PORT]/BUCKET[/FOLDER][?PARAMETERS]
//   scheme://KEY:SECRET@BUCKET.SERVICE-HOST[:PORT][/FOLDER][?PARAMETERS]
// The second form is recognised by a host label "s3" or "s3-..." after the
// bucket (mybucket.s3.amazonaws.com, mybucket.s3.eu-west-1.amazonaws.com,
// b.s3.localhost); otherwise the host is the service host and the path's
// first component the bucket. FOLDER (optional, any depth) is a key prefix:
// the backup's files are the keys FOLDER/NAME, and "folders" below it are key
// prefixes (a bucket host URL with a path is taken too: a folder lets several
// backups share a bucket).
//
// Which URLs are S3 (FileTransferController chooses the class): those whose
// host ends with the S3 service domain (user default "S3ServiceDomain",
// "amazonaws.com"; the query parameter "service-domain" for one URL), and
// those whose query says "s3" (any host: S3-compatible servers).
//
// Query parameters (each also a user default, which the parameter overrides):
//   signature=4|2          signature version (default 4; "S3SignatureVersion")
//   region=NAME            V4 region (default: from an AWS host such as
//                          s3.eu-west-1.amazonaws.com, else "S3Region",
//                          else us-east-1)
//   addressing=path|virtual  requests to SERVICE-HOST/BUCKET/KEY or to
//                          BUCKET.SERVICE-HOST/KEY ("S3AddressingStyle",
//                          default auto: virtual for a URL of the second form
//                          and for Amazon's hosts when the bucket name is a
//                          valid host label; path otherwise, which every
//                          S3-compatible server takes)
//   bucket-location=NAME   location constraint of a bucket this controller
//                          creates (default: the region unless us-east-1)
//   insecure-tls, ca-file  as for HTTPTransferController
// The query is never sent to the server.
//
// Requests are signed (V4 by default, V2 when asked) just before they go
// out; an upload's body is not hashed (V4 "UNSIGNED-PAYLOAD"; the engine's
// own digests check the stored files), small bodies are. Answers are XML,
// read by element local names (S3-compatible servers answer in namespaces
// of their own). Refusals carry an error document whose Code and Message
// make the error's text; a refused key or signature (403
// SignatureDoesNotMatch, InvalidAccessKeyId, AccessDenied, ...) is a
// permanent error naming the destination, never the secret key.
//
// Operations: listings of a folder (GET bucket, prefix and delimiter "/",
// followed page by page with the marker while the answer is truncated),
// createDirectoryAtPath of the destination's root creates the bucket when it
// is missing (other folders need nothing: keys make them), uploads (PUT),
// downloads (GET), copies (PUT with x-amz-copy-source), deletions (DELETE of
// a key; of the bucket itself for the root of a destination without a
// folder), bucket location (GET ?location). Moves are not offered.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "FileTransferController/HTTPTransferController.h"

namespace quorvel {

// One page of a ListBucketResult.
struct S3ListingPage {
  struct Object {
    std::string key;
    std::uint64_t size = 0;
    std::optional<Date> modified;
  };
  std::vector<Object> objects;
  std::vector<std::string> commonPrefixes;
  bool isTruncated = false;
  std::string nextMarker;
  std::string nextContinuationToken;
};

// Reads a ListBucketResult by local names (any namespace, any prefix).
// Nothing, with *error set, when the text is not XML or its root is not
// ListBucketResult.
std::optional<S3ListingPage> ParseS3ListBucketResult(const std::string& body, std::string* error);
// The Code and Message of an S3 error document (<Error>), empty when absent
// or not XML.
std::pair<std::string, std::string> ParseS3ErrorDocument(const std::string& body);
// "2009-10-12T17:50:30.000Z".
std::optional<Date> ParseS3Date(const std::string& text);
// The bucket names this program makes: 3 to 63 of a-z, 0-9 and "-", not
// ending in "-".
bool IsS3BucketNameValid(const std::string& name);
// Whether a URL names an S3 destination (see above).
bool IsS3URL(const Url& url);

class AmazonS3TransferController : public HTTPTransferController {
 public:
  enum class Addressing { Path, VirtualHost };

  static std::shared_ptr<AmazonS3TransferController> initWithBaseURL(const Url& url);
  // The service host (region endpoint), the keys and the bucket.
  static std::shared_ptr<AmazonS3TransferController> initWithAccessKeyID(const std::string& accessKeyID,
                                                                        const std::string& secretAccessKey,
                                                                        const std::string& bucket);

  explicit AmazonS3TransferController(ConstructionKey key) : HTTPTransferController(key) {}

  std::string className() const override { return "AmazonS3TransferController"; }
  bool hasUploadDataStream() const override { return true; }

  const std::string& bucket() const { return bucket_; }
  const std::string& folder() const { return folder_; }
  const std::string& serviceHost() const { return serviceHost_; }
  const std::string& region() const { return region_; }
  int signatureVersion() const { return signatureVersion_; }
  void setSignatureVersion(int version) { signatureVersion_ = version == 2 ? 2 : 4; }
  Addressing addressing() const { return addressing_; }
  const std::string& newBucketLocation() const { return newBucketLocation_; }
  void setNewBucketLocation(std::string location) { newBucketLocation_ = std::move(location); }

  bool supportsOperation(TransferOperation operation) const override;
  std::optional<Dictionary> contentsOfDirectoryAtPath(const std::string& path) override;
  bool createDirectoryAtPath(const std::string& path) override;
  bool deleteFileAtPath(const std::string& path) override;
  bool deleteDirectoryAtPath(const std::string& path) override;
  bool copyPath(const std::string& fromPath, const std::string& toPath) override;
  // The bucket's location constraint ("" for the default region).
  std::optional<std::string> locationForPath(const std::string& path);
  // One page of the bucket's listing (keys as stored, full).
  std::optional<S3ListingPage> bucketKeys(const std::string& prefix, const std::string& marker,
                                          const std::string& delimiter, unsigned maxKeys);

  // The object key of a remote path (the folder joined with it).
  std::string keyForPath(const std::string& path) const;
  // The request URL of a remote path (no credentials, no query).
  // (A missing key or bucket is HTTPTransferController's missing item: 404.)
  std::optional<Url> absoluteURLForRemotePath(const std::string& path) override;

  // For tests: the clock the signatures use (seconds since 1970; null: now).
  void setClockForTesting(std::function<double()> clock) { clock_ = std::move(clock); }

 protected:
  bool initializeWithBaseURL(const Url& url) override;
  bool prepareRequest(Request& request, Error* error) override;
  bool answersAuthenticationChallenges() const override { return false; }
  bool findsUploadURLFirst() const override { return false; }
  bool needsUploadLength() const override { return true; }
  bool performTransfer(Request& request, const std::string& path, std::initializer_list<long> accepted) override;

 private:
  // The URL of a key (empty: the bucket itself), with the query parameters.
  std::string requestURL(const std::string& key, const std::vector<std::pair<std::string, std::string>>& query,
                         std::string* host, std::string* escapedPath) const;
  // Builds, runs and judges a request; the error body parsed for refusals.
  // An answer outside `accepted` whose error Code is one of `acceptedCodes`
  // counts as success too.
  bool run(Request& request, const std::string& key, const std::vector<std::pair<std::string, std::string>>& query,
           std::initializer_list<long> accepted, std::initializer_list<const char*> acceptedCodes = {});
  Error s3ErrorForResponse(const std::string& body) const;

  std::string bucket_;
  std::string folder_;
  std::string serviceHost_;
  std::string region_ = "us-east-1";
  std::string newBucketLocation_;
  Addressing addressing_ = Addressing::Path;
  int signatureVersion_ = 4;
  std::string accessKey_;
  std::string secretKey_;
  std::function<double()> clock_;
  // What prepareRequest signs: set by run() for the request under way.
  struct Pending {
    std::string host;
    std::string escapedPath;
    std::vector<std::pair<std::string, std::string>> query;
    std::string payloadHash;
  } pending_;
  std::string errorBody_;
};

class SecureAmazonS3TransferController : public AmazonS3TransferController {
 public:
  static constexpr const char* kURLScheme = "https";
  static std::shared_ptr<SecureAmazonS3TransferController> initWithBaseURL(const Url& url);
  explicit SecureAmazonS3TransferController(ConstructionKey key) : AmazonS3TransferController(key) {}
  std::string urlScheme() const override { return kURLScheme; }
  std::string className() const override { return "SecureAmazonS3TransferController"; }
};

}  // namespace quorvel
