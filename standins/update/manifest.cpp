#include "standins/update/manifest.h"

#include <cstdint>
#include <set>

namespace mfverify {
namespace {

constexpr std::string_view kVersionLine = "PXS-Manifest: 1";
constexpr std::string_view kChannelTag = "Channel: ";
constexpr std::string_view kPackageVersionTag = "Version: ";
constexpr std::string_view kFileTag = "File: ";
constexpr std::string_view kCertificateTag = "Certificate: ";
constexpr std::string_view kSignatureTag = "Signature: ";

bool StartsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

bool Fail(std::string& error, const char* why) {
  error = why;
  return false;
}

bool IsChannel(std::string_view text) {
  if (text.empty() || text.size() > kMaxManifestChannelBytes) return false;
  for (char c : text)
    if (c <= ' ' || c > '~') return false;
  return true;
}

// A version: decimal digits without a sign or a leading zero, 1 to INT32_MAX.
bool ParseVersion(std::string_view text, int32_t& out) {
  if (text.empty() || text.size() > 10 || text[0] == '0') return false;
  int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  if (value > INT32_MAX) return false;
  out = static_cast<int32_t>(value);
  return true;
}

}  // namespace

bool IsPlainFileName(std::string_view name) {
  if (name.empty() || name.size() > kMaxManifestNameBytes || name == "." || name == "..") return false;
  for (char c : name) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F || c == '/' || c == '\\') return false;
  }
  return true;
}

std::string DigestHex(const Digest& digest) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : digest) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

bool ParseDigestHex(std::string_view text, Digest& out) {
  if (text.size() != out.size() * 2) return false;
  for (size_t i = 0; i < out.size(); ++i) {
    const int hi = HexValue(text[2 * i]), lo = HexValue(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return true;
}

bool DecodeBase64(std::string_view text, std::string& out) {
  out.clear();
  if (text.empty() || text.size() % 4 != 0) return false;
  for (size_t i = 0; i < text.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = text[i + k];
      if (c == '=' && i + 4 == text.size() && k >= 2) {
        v[k] = 0;
        ++pad;
        continue;
      }
      if (pad > 0) return false;  // data after padding
      v[k] = Base64Value(c);
      if (v[k] < 0) return false;
    }
    const uint32_t n = static_cast<uint32_t>(v[0] << 18 | v[1] << 12 | v[2] << 6 | v[3]);
    out += static_cast<char>(n >> 16);
    if (pad < 2) out += static_cast<char>(n >> 8 & 0xFF);
    if (pad < 1) out += static_cast<char>(n & 0xFF);
  }
  return true;
}

std::string EncodeBase64(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < bytes.size(); i += 3) {
    const size_t n = std::min<size_t>(3, bytes.size() - i);
    uint32_t v = 0;
    for (size_t k = 0; k < 3; ++k) v = v << 8 | (k < n ? static_cast<unsigned char>(bytes[i + k]) : 0u);
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += n > 1 ? kAlphabet[v >> 6 & 63] : '=';
    out += n > 2 ? kAlphabet[v & 63] : '=';
  }
  return out;
}

bool ReadManifest(std::string_view text, Manifest& out, std::string& error) {
  out = Manifest{};
  if (text.size() > kMaxManifestBytes) return Fail(error, "manifest too large");
  std::set<std::string_view> names;
  bool sawVersion = false, sawChannel = false, sawPackageVersion = false, sawCertificate = false;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    const size_t next = end == std::string_view::npos ? text.size() : end + 1;
    std::string_view line = text.substr(pos, (end == std::string_view::npos ? text.size() : end) - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!sawVersion) {
      if (line != kVersionLine) return Fail(error, "not a manifest of version 1");
      sawVersion = true;
    } else if (!sawChannel) {
      if (!StartsWith(line, kChannelTag) || !IsChannel(line.substr(kChannelTag.size())))
        return Fail(error, "no channel");
      out.channel = std::string(line.substr(kChannelTag.size()));
      sawChannel = true;
    } else if (!sawPackageVersion) {
      if (!StartsWith(line, kPackageVersionTag) || !ParseVersion(line.substr(kPackageVersionTag.size()), out.version))
        return Fail(error, "no package version");
      sawPackageVersion = true;
    } else if (StartsWith(line, kFileTag)) {
      if (sawCertificate) return Fail(error, "file line after the certificate");
      std::string_view rest = line.substr(kFileTag.size());
      const size_t blank = rest.find(' ');
      ManifestFile f;
      if (blank == std::string_view::npos || !ParseDigestHex(rest.substr(0, blank), f.sha256))
        return Fail(error, "bad digest");
      const std::string_view name = rest.substr(blank + 1);
      if (!IsPlainFileName(name)) return Fail(error, "bad file name");
      if (!names.insert(name).second) return Fail(error, "file listed twice");
      if (out.files.size() >= kMaxManifestFiles) return Fail(error, "too many files");
      f.name = std::string(name);
      out.files.push_back(std::move(f));
    } else if (StartsWith(line, kCertificateTag)) {
      if (sawCertificate || out.files.empty()) return Fail(error, "certificate out of place");
      const std::string_view b64 = line.substr(kCertificateTag.size());
      if (b64.size() > kMaxCertificateBytes * 4 / 3 + 4 || !DecodeBase64(b64, out.certificate))
        return Fail(error, "bad certificate");
      sawCertificate = true;
    } else if (StartsWith(line, kSignatureTag)) {
      if (!sawCertificate) return Fail(error, "signature before the certificate");
      if (next != text.size()) return Fail(error, "data after the signature");
      const std::string_view b64 = line.substr(kSignatureTag.size());
      if (b64.size() > kMaxSignatureBytes * 4 / 3 + 4 || !DecodeBase64(b64, out.signature))
        return Fail(error, "bad signature");
      out.signedLength = pos;
      return true;
    } else {
      return Fail(error, "unknown line");
    }
    pos = next;
  }
  return Fail(error, sawVersion ? "no signature" : "empty manifest");
}

const ManifestFile* FindManifestFile(const Manifest& manifest, std::string_view name) {
  for (const ManifestFile& f : manifest.files)
    if (f.name == name) return &f;
  return nullptr;
}

}  // namespace mfverify
