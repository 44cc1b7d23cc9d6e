// Rebuilds a stored attachment as a released message N times, as the
// release does: map the stored file, expand the explanation template for
// the object, compose the message (quoted-printable explanation, base64
// attachment, marked Message-Id) and link it whole into the output folder.
// Each message is removed again once written.
//   release_rebuild STORED_FILE OUT_DIR COUNT
// Prints rebuilds_per_s, mb_per_s (of stored bytes) and peak_kb.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "quarantine-client/release/release_compose.h"
#include "quarantine-client/spool_request.h"
#include "lib/templates/warning_message.h"

using namespace velmoran::release;

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: release_rebuild STORED_FILE OUT_DIR COUNT\n");
    return 2;
  }
  const std::string outDir = argv[2];
  const int count = std::atoi(argv[3]);
  // The release mark's secret lives below the machine root.
  setenv("VELMORAN_ROOT", outDir.c_str(), 1);
  size_t stored = 0;
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < count; ++i) {
    int fd = open(argv[1], O_RDONLY | O_CLOEXEC);
    struct stat st{};
    if (fd < 0 || fstat(fd, &st) != 0 || st.st_size == 0) return 1;
    void* map = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
    close(fd);
    if (map == MAP_FAILED) return 1;
    std::string_view content(static_cast<const char*>(map), static_cast<size_t>(st.st_size));

    WarningMessageInfoList list;
    auto info = std::make_unique<WarningMessageInfo>();
    info->set("report.bin", "Worm.Test", "N/A", "4711", static_cast<uint32_t>(content.size()), "", 2);
    list.add(std::move(info));
    std::string subject = "Released: $AFFECTED-FILENAME";
    std::string body = "$REPORT-BEGIN\nThe attachment $AFFECTED-FILENAME ($AFFECTED-FILESIZE bytes) was released "
                       "from the quarantine (id $QUARANTINE-ID).\n$REPORT-END";
    MakeWarningMessage(subject, list, 0, "sender@example.test", "rcpt@example.test", "Quarterly report");
    MakeWarningMessage(body, list, 0, "sender@example.test", "rcpt@example.test", "Quarterly report");

    AttachmentMessage m;
    m.sender = "postmaster@example.test";
    m.toText = BuildToText({"alice@example.test", "bob@example.test"});
    m.quarantineId = 4711;
    m.vltId = VltIdPrefix(false, false, 4711) + ",none";
    m.subject = subject;
    m.body = body;
    m.name = "report.bin";
    m.content = content;
    m.now = 1700000000;
    velmoran::mime::CMfcString text;
    if (!ComposeAttachmentMessage(m, text)) return 1;
    munmap(map, static_cast<size_t>(st.st_size));
    std::string path = outDir + "/NVAVMSE" + std::to_string(i) + ".eml";
    if (WriteBufferListToFile(path.c_str(), {{text.data(), text.length()}}) != 0) return 1;
    unlink(path.c_str());
    stored += content.size();
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  struct rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  std::printf("rebuilds_per_s=%.2f mb_per_s=%.1f peak_kb=%ld\n", count / seconds, stored / seconds / 1e6,
              ru.ru_maxrss);
  return 0;
}
