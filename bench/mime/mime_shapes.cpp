// mime_shapes [--max-kb N]
// Hostile mail shapes at 1 KB, 10 KB, 100 KB and 1 MB, each parsed and
// walked the way the scanners walk mail: every part by index through the
// message operations (kind, attachment test, name, type, size, extraction),
// the encoded blocks of text parts, attached messages parsed again on the
// mail's part budget, and the rest a limit left out. Shapes: uuencoded
// segments in a plain mail, empty MIME parts, 16 attached messages of many
// parts each; and compound files read by the compound-file reader: one
// whose streams all point at one sector chain, one of many entries; and the
// content of an opaque-signed S/MIME file cut into 100-byte pieces, read at
// 1, 4 and 16 MB, with the time of 16 MB over that of 4 MB and the same per
// byte (linear: within 3). One line per shape and size,
// "key=value": the CPU time per run and per byte, with the default part
// budget and with none; ns_per_byte stays flat when the work is linear (and
// falls once the budget bounds the walk).
#include <malloc.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "mime/cfb/compound_file.h"
#include "mime/enclosed.h"
#include "mime/ops/message_ops.h"
#include "mime/uuencode.h"
#include "platform/bytes.h"
#include "tests/support/mail_shapes.h"

using namespace velmoran;
using namespace velmoran::mime;

namespace {

struct WalkCount {
  uint64_t parts = 0;
  uint64_t rests = 0;
};

void WalkMessage(CMfcMessage* m, WalkCount& c, int depth) {
  const int32_t n = GetNumParts(m);
  for (int32_t i = 0; i < n; ++i) {
    bool compound = false;
    (void)IsPartAttachment(m, i, &compound);
    CMfcString name, type, data;
    (void)GetAttachmentName(m, i, name);
    (void)GetPartMimeType(m, i, type);
    (void)GetPartEncodedSize(m, i);
    if (!ExtractAttachmentToString(m, i, data)) continue;
    ++c.parts;
    if (CMfcBody* segments = GetTextSegments(m, i)) {
      CMfcString decoded;
      for (CMfcUUBodyPart* s = segments->FirstUUPart(); s; s = s->Next())
        if (s->Kind() != kSegPlain) (void)DecodeSegment(*s, decoded);
    }
    if (compound && depth < 8) {
      MessageHolder nested(NewNestedMessage(data, m));
      if (nested.Get()) WalkMessage(nested.Get(), c, depth + 1);
    }
  }
  if (UnwalkedRest(*m).defects) ++c.rests;
}

std::string UuSegments(size_t size) {
  std::string t = "From: a@x.test\r\nSubject: s\r\n\r\n";
  while (t.size() < size) t += "begin 644 a.exe\r\n`\r\nend\r\n";
  return t;
}

std::string MimeParts(size_t size) {
  std::string t = "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n";
  while (t.size() < size) t += "--b\r\n\r\nx\r\n";
  return t + "--b--\r\n";
}

std::string NestedMessages(size_t size) {
  std::string t = "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n";
  const size_t each = size / 16;
  for (int k = 0; k < 16; ++k) {
    t += "--b\r\nContent-Type: message/rfc822\r\n\r\nSubject: inner\r\nMIME-Version: 1.0\r\n"
         "Content-Type: multipart/mixed; boundary=c\r\n\r\n";
    for (size_t used = 0; used < each; used += 10) t += "--c\r\n\r\nx\r\n";
    t += "--c--\r\n";
  }
  return t + "--b--\r\n";
}

// A compound file of about `size` bytes of empty streams in its root, each
// name told apart from all before it (up to the entry cap, about 512 KB).
std::vector<uint8_t> ManyEntries(size_t size) {
  cfb::CompoundFile file;
  const size_t entries = std::max<size_t>(1, std::min<size_t>(cfb::kMaxEntries - 1, size / 128));
  for (size_t i = 0; i < entries; ++i) file.AddStream(0, "stream " + std::to_string(i), {});
  return file.Serialize();
}

// A compound file of about `size` bytes whose streams all point at the
// sector chain of the first one.
std::vector<uint8_t> SharedChain(size_t size) {
  const size_t entries = std::max<size_t>(4, std::min<size_t>(cfb::kMaxEntries - 1, size / 512));
  const size_t chain = std::max<size_t>(cfb::kMiniStreamCutoff, size / 2);
  cfb::CompoundFile file;
  for (size_t i = 0; i < entries; ++i)
    file.AddStream(0, "s" + std::to_string(i), std::vector<uint8_t>(i == 0 ? chain : 1, 0x41));
  std::vector<uint8_t> bytes = file.Serialize();
  uint8_t* dir = bytes.data() + (plat::LoadU32le(bytes.data() + 48) + 1) * cfb::kSectorSize;
  const uint32_t start = plat::LoadU32le(dir + 128 + 116);
  for (size_t i = 2; i <= entries; ++i) {
    plat::StoreU32le(dir + 128 * i + 116, start);
    plat::StoreU32le(dir + 128 * i + 120, static_cast<uint32_t>(chain));
  }
  return bytes;
}

// CPU seconds of this thread: the figures hold on a loaded machine too.
double CpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Runs `once` until 0.2 CPU seconds have passed (at least 3 times); CPU
// seconds per run.
double Time(const std::function<void()>& once) {
  const double t0 = CpuSeconds();
  int runs = 0;
  double elapsed = 0;
  do {
    once();
    ++runs;
    elapsed = CpuSeconds() - t0;
  } while (runs < 3 || elapsed < 0.2);
  return elapsed / runs;
}

}  // namespace

int main(int argc, char** argv) {
  size_t maxKb = 1024;
  for (int i = 1; i < argc; ++i)
    if (!std::strcmp(argv[i], "--max-kb") && i + 1 < argc) maxKb = static_cast<size_t>(std::atol(argv[++i]));
  struct Shape {
    const char* name;
    std::string (*make)(size_t);
  };
  const Shape shapes[] = {{"uu_segments", UuSegments}, {"mime_parts", MimeParts}, {"nested_rfc822", NestedMessages}};
  // With the default part budget, and with none: the walk itself is linear,
  // the budget bounds it.
  for (const bool budget : {true, false}) {
    for (const Shape& shape : shapes) {
      for (size_t kb = 1; kb <= maxKb; kb *= 10) {
        const size_t size = kb == 1000 ? 1024 * 1024 : kb * 1024;
        const std::string text = shape.make(size);
        const CMfcString input(text.data(), static_cast<uint32_t>(text.size()));
        MfcLimits unbounded;
        unbounded.parts = 1 << 30;
        WalkCount c;
        const double s = Time([&] {
          c = WalkCount();
          MessageHolder m(NewMessage(input));
          if (!budget) m.Get()->SetLimits(unbounded);
          WalkMessage(m.Get(), c, 0);
        });
        std::printf("shape=%s budget=%s bytes=%zu parts_walked=%llu rests=%llu us_per_run=%.1f ns_per_byte=%.1f\n",
                    shape.name, budget ? "default" : "none", text.size(), static_cast<unsigned long long>(c.parts),
                    static_cast<unsigned long long>(c.rests), s * 1e6, s * 1e9 / static_cast<double>(text.size()));
      }
    }
  }
  const struct {
    const char* name;
    std::vector<uint8_t> (*make)(size_t);
  } files[] = {{"cfb_shared_chain", SharedChain}, {"cfb_entries", ManyEntries}};
  for (const auto& f : files) {
    for (size_t kb = 1; kb <= maxKb; kb *= 10) {
      const std::vector<uint8_t> bytes = f.make(kb == 1000 ? 1024 * 1024 : kb * 1024);
      bool read = false;
      const double s = Time([&] {
        cfb::CompoundFile file;
        read = cfb::CompoundFile::Parse(bytes, file);
      });
      std::printf("shape=%s bytes=%zu read=%d us_per_run=%.1f ns_per_byte=%.1f\n", f.name, bytes.size(), read, s * 1e6,
                  s * 1e9 / static_cast<double>(bytes.size()));
    }
  }
  // Every large buffer mapped afresh, at every size: the allocator's reuse
  // of a freed block (which it does below a threshold it moves) would
  // spare the smaller sizes the page faults the larger ones pay.
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  double at4 = 0;
  for (const size_t mb : {1, 4, 16}) {
    const std::string signedData = test::shapes::SignedData(std::string(mb << 20, 'x'), true);
    const CMfcString input(signedData.data(), static_cast<uint32_t>(signedData.size()));
    CMfcString content;
    const double s = Time([&] { (void)SignedDataContent(input, content); });
    if (mb == 4) at4 = s;
    // Linear: a byte of 16 MB costs no more than three of 4 MB.
    std::string verdict;
    if (mb == 16) {
      const double perByte = s / (4 * at4);
      verdict = " time_16_over_4=" + std::to_string(s / at4) + " per_byte_16_over_4=" + std::to_string(perByte) +
                (perByte <= 3 ? " linear" : " NOT LINEAR");
    }
    std::printf("shape=smime_pieces bytes=%zu content=%u us_per_run=%.1f ns_per_byte=%.1f%s\n", signedData.size(),
                content.length(), s * 1e6, s * 1e9 / static_cast<double>(signedData.size()), verdict.c_str());
  }
  return 0;
}
