/*
 * Fetches a document together with its detached minisign signature and decides whether to accept
 * it. GetSignedBytes downloads the body and then url + ".minisig", and hands both to
 * VerifyRelease. VerifyRelease picks the signing key through TrustedKeys::KeyFor, verifies the
 * bytes, and requires the trusted comment to be a release stamp naming the URL's file name.
 * CheckSignatureAge and AcceptRelease are further checks the caller applies to the returned stamp,
 * since nothing here calls them. Every refusal is a ReleaseRefused, and each success is written to
 * the diagnostic record.
 */
#include "sign/SignedRelease.h"

#include "Limits.h"
#include "http/BodyText.h"
#include "http/HttpClient.h"
#include "record/DiagnosticRecord.h"
#include "sign/Minisign.h"

namespace kestrune {

std::string UrlFileName(std::string_view url) {
  url = url.substr(0, url.find_first_of("?#"));
  const std::size_t scheme = url.find("://");
  if (scheme != std::string_view::npos) url.remove_prefix(scheme + 3);
  const std::size_t path = url.find('/');
  if (path == std::string_view::npos) return {};
  return std::string(url.substr(url.rfind('/') + 1));
}

// Key lines are parsed afresh, in order, on every call. A line that does not parse throws BadKey
// as soon as the loop reaches it, even when a later line would match. The first key whose id
// matches decides the outcome, and later keys with the same id are never tried.
minisign::PublicKey TrustedKeys::KeyFor(std::string_view signature, std::int64_t now) const {
  std::array<unsigned char, 8> id{};
  try {
    id = minisign::SignatureKeyId(signature);
  } catch (const minisign::SignatureError& e) {
    throw ReleaseRefused(ReleaseRefused::Kind::BadSignature, e.what());
  }
  for (const SigningKey& trusted : keys_) {
    minisign::PublicKey key;
    try {
      key = minisign::ParsePublicKey(trusted.key);
    } catch (const minisign::SignatureError& e) {
      throw ReleaseRefused(ReleaseRefused::Kind::BadKey,
                           std::string("the launcher's public key is unusable: ") + e.what());
    }
    if (key.keyId != id) continue;
    // A key whose expiry equals `now` already counts as expired.
    if (trusted.expires <= now) {
      throw ReleaseRefused(ReleaseRefused::Kind::KeyExpired,
                           "signed by the key " + minisign::KeyIdHex(id) + ", which expired on " +
                               FormatKeysDate(trusted.expires));
    }
    return key;
  }
  throw ReleaseRefused(ReleaseRefused::Kind::BadSignature, "the signature was made by another key");
}

minisign::ReleaseStamp VerifyRelease(const TrustedKeys& keys, std::string_view signature,
                                     std::string_view data, std::string_view fileName) {
  minisign::PublicKey key;
  try {
    key = keys.KeyFor(signature, UnixSecondsNow());
  } catch (const ReleaseRefused& e) {
    // BadKey concerns the launcher's own key rather than this file, so it passes through without
    // the ".minisig" prefix that the other kinds get.
    if (e.kind() == ReleaseRefused::Kind::BadKey) throw;
    throw ReleaseRefused(e.kind(), std::string(fileName) + ".minisig: " + e.what());
  }
  std::string comment;
  try {
    comment = minisign::Verify(key, signature, data);
  } catch (const minisign::SignatureError& e) {
    throw ReleaseRefused(ReleaseRefused::Kind::BadSignature,
                         std::string(fileName) + ".minisig: " + e.what());
  }
  // A trusted comment that is no stamp at all is refused as OtherFile, just like one naming
  // another file.
  const std::optional<minisign::ReleaseStamp> stamp = minisign::ParseReleaseStamp(comment);
  if (!stamp || stamp->file != fileName) {
    throw ReleaseRefused(ReleaseRefused::Kind::OtherFile,
                         "the signature is not for " + std::string(fileName) + " but says \"" +
                             record::Excerpt(comment) + "\"");
  }
  record::Write(record::Kind::Check, std::string(fileName) + ": signature by the key " +
                                         minisign::KeyIdHex(key.keyId) + " verified, serial " +
                                         std::to_string(stamp->serial));
  return *stamp;
}

void CheckSignatureAge(const minisign::ReleaseStamp& stamp,
                       std::chrono::system_clock::time_point now, std::int32_t maxDays) {
  // A maxDays of 0 or less turns the age check off.
  if (maxDays <= 0) return;
  const std::int64_t nowSeconds =
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  // Compared as a difference of seconds, so that no stamp time can overflow it.
  if (stamp.time < nowSeconds && nowSeconds - stamp.time > std::int64_t{maxDays} * 86400) {
    throw ReleaseRefused(ReleaseRefused::Kind::TooOld,
                         "signed more than " + std::to_string(maxDays) + " days ago");
  }
}

void AcceptRelease(const minisign::ReleaseStamp& stamp, std::uint64_t highest) {
  // An equal serial is accepted, so the same release can be fetched again.
  if (stamp.serial < highest) {
    throw ReleaseRefused(ReleaseRefused::Kind::Rollback, "serial " + std::to_string(stamp.serial) +
                                                             " is lower than the accepted " +
                                                             std::to_string(highest));
  }
  record::Write(record::Kind::Check,
                stamp.file + ": serial " + std::to_string(stamp.serial) +
                    " accepted (the highest before: " + std::to_string(highest) + ")");
}

std::string GetBytes(HttpClient& http, const std::string& url, std::int64_t maxBody) {
  // The limit stays set on the client after the call. After GetSignedBytes, the client is left at
  // limits::kSignatureBody.
  http.MaxBodySize = maxBody;
  return http.GetBody(url);
}

SignedText GetSignedDocument(HttpClient& http, const std::string& url, std::int64_t maxBody,
                             const TrustedKeys& keys) {
  // Decoding happens only after verification, with a fixed content type instead of whatever the
  // server sent.
  SignedBytes signedBytes = GetSignedBytes(http, url, maxBody, keys);
  return {http::BodyToText("application/xml", std::move(signedBytes.bytes)),
          std::move(signedBytes.stamp)};
}

SignedBytes GetSignedBytes(HttpClient& http, const std::string& url, std::int64_t maxBody,
                           const TrustedKeys& keys) {
  std::string bytes = GetBytes(http, url, maxBody);
  std::string signature;
  try {
    // The signature has its own size bound, independent of `maxBody`.
    signature = GetBytes(http, url + ".minisig", limits::kSignatureBody);
  } catch (const HttpError& e) {
    // The server has none to give: the document stands unsigned, refused, and said so. A
    // failed transfer stays what it is.
    if (e.kind() != HttpError::Kind::Protocol) throw;
    throw ReleaseRefused(ReleaseRefused::Kind::BadSignature,
                         "no signature from " + record::UrlForRecord(url + ".minisig") + ": " +
                             record::Reason(std::current_exception()));
  }
  // The expected file name comes from the URL, so a valid signature for another file served at
  // this URL fails as OtherFile.
  minisign::ReleaseStamp stamp = VerifyRelease(keys, signature, bytes, UrlFileName(url));
  return {std::move(bytes), std::move(stamp)};
}

}  // namespace kestrune
