// A stand-in answer to the protection service's public-folder listing
// request, until the on-demand scanner answers it: run as "<dir>/nvstrods
// -ID:INTERNAL_REQUEST_ENUM_PUBLIC_FOLDERS_" with the credentials on its
// standard input, it walks the simulated store's public folders and writes
// "<dir>/PublicFolderList.txt" (UTF-16LE with a byte-order mark, one folder
// path below the public-folder root per line). It also records what it was
// given in "<dir>/listing.request" ("argv: ...", "stdin: ..."), so a test can
// see where the credentials travelled.
//
// VELMORAN_LISTING_MODE changes the answer: "hang" never ends, "fail" exits
// with 3 after writing a listing, "link" leaves the listing as a symbolic
// link to "<dir>/elsewhere.txt", "raw" copies "<dir>/listing.raw" as the
// listing.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

#include "foundation/text/strings.h"
#include "platform/text.h"
#include "lib/directory/store_folders.h"

namespace {

HRESULT Collect(const char* /*name*/, const char* url, velmoran::exchange::ado::Connection*, void* context) {
  std::string_view u = url;
  const size_t root = std::string_view(velmoran::directory::kPublicFoldersRoot).size();
  if (u.size() > root) static_cast<std::string*>(context)->append(u.substr(root)).append("\n");
  return S_OK;
}

void WriteUtf16(const std::filesystem::path& path, const std::string& text) {
  std::u16string wide = NvAnsiToWideAlloc(text);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.put(static_cast<char>(0xFF)).put(static_cast<char>(0xFE));
  for (char16_t c : wide) out.put(static_cast<char>(c & 0xFF)).put(static_cast<char>(c >> 8));
}

}  // namespace

int main(int argc, char** argv) {
  const std::filesystem::path dir = std::filesystem::path(argv[0]).parent_path();
  std::string credentials;
  std::getline(std::cin, credentials);
  {
    std::ofstream request(dir / "listing.request", std::ios::trunc);
    request << "argv:";
    for (int i = 1; i < argc; ++i) request << ' ' << argv[i];
    request << "\nstdin: " << credentials << "\n";
  }
  if (argc != 2 || std::string(argv[1]) != "-ID:INTERNAL_REQUEST_ENUM_PUBLIC_FOLDERS_") return 2;
  const char* modeVar = std::getenv("VELMORAN_LISTING_MODE");
  const std::string mode = modeVar != nullptr ? modeVar : "";
  const std::filesystem::path listing = dir / "PublicFolderList.txt";
  if (mode == "hang") {
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  if (mode == "link") {
    WriteUtf16(dir / "elsewhere.txt", "/Elsewhere\n");
    std::filesystem::create_symlink(dir / "elsewhere.txt", listing);
    return 0;
  }
  if (mode == "raw") {
    std::filesystem::copy_file(dir / "listing.raw", listing);
    return 0;
  }
  std::string text;
  velmoran::directory::EnumFoldersTree(Collect, 0, &text);
  WriteUtf16(listing, text);
  return mode == "fail" ? 3 : 0;
}
