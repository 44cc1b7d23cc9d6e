// pxspack: builds a signed scan-server package the way its publisher does,
// with a throwaway key pair that this machine is made to trust.
//
//   pxspack --publisher NAME --manifest FILE --channel CHANNEL --version N FOLDER PACKAGE.jar MEMBER=TEXT...
//
// Writes FOLDER/PACKAGE.jar (a zip of the members) and FOLDER/FILE, the
// manifest listing it as release N of CHANNEL, signed; the certificate
// becomes the verifier's only trusted publisher below the machine root.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "standins/update/signing.h"

int main(int argc, char** argv) {
  std::string publisher, manifest, channel, version;
  std::vector<std::string> rest;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--publisher" && i + 1 < argc)
      publisher = argv[++i];
    else if (a == "--manifest" && i + 1 < argc)
      manifest = argv[++i];
    else if (a == "--channel" && i + 1 < argc)
      channel = argv[++i];
    else if (a == "--version" && i + 1 < argc)
      version = argv[++i];
    else
      rest.push_back(a);
  }
  char* end = nullptr;
  const long number = version.empty() ? 0 : std::strtol(version.c_str(), &end, 10);
  if (publisher.empty() || manifest.empty() || channel.empty() || number <= 0 || number > INT32_MAX || *end != '\0' ||
      rest.size() < 2) {
    fprintf(stderr,
            "usage: pxspack --publisher NAME --manifest FILE --channel CHANNEL --version N FOLDER PACKAGE.jar "
            "MEMBER=TEXT...\n");
    return 2;
  }
  std::vector<std::pair<std::string, std::string>> members;
  for (size_t i = 2; i < rest.size(); ++i) {
    const size_t eq = rest[i].find('=');
    if (eq == std::string::npos || eq == 0) {
      fprintf(stderr, "pxspack: member '%s' is not NAME=TEXT\n", rest[i].c_str());
      return 2;
    }
    members.emplace_back(rest[i].substr(0, eq), rest[i].substr(eq + 1));
  }
  mfverify::Publisher signer(publisher);
  const mfverify::PackageRelease release{channel, static_cast<int32_t>(number)};
  if (!signer.Trust() || !mfverify::WriteSignedPackage(rest[0], rest[1], members, signer, manifest, release)) {
    fprintf(stderr, "pxspack: cannot write the package into %s\n", rest[0].c_str());
    return 1;
  }
  printf("%s/%s signed by \"%s\"\n", rest[0].c_str(), rest[1].c_str(), publisher.c_str());
  return 0;
}
