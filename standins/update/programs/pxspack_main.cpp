// pxspack: builds a signed scan-server package the way its publisher does,
// with a throwaway key pair that this machine is made to trust.
//
//   pxspack --publisher NAME --manifest FILE FOLDER PACKAGE.jar MEMBER=TEXT...
//
// Writes FOLDER/PACKAGE.jar (a zip of the members) and FOLDER/FILE, the
// manifest listing it, signed; the certificate becomes the verifier's only
// trusted publisher below the machine root.
#include <cstdio>
#include <string>
#include <vector>

#include "standins/update/signing.h"

int main(int argc, char** argv) {
  std::string publisher, manifest;
  std::vector<std::string> rest;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if ((a == "--publisher" || a == "--manifest") && i + 1 < argc)
      (a == "--publisher" ? publisher : manifest) = argv[++i];
    else
      rest.push_back(a);
  }
  if (publisher.empty() || manifest.empty() || rest.size() < 2) {
    fprintf(stderr, "usage: pxspack --publisher NAME --manifest FILE FOLDER PACKAGE.jar MEMBER=TEXT...\n");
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
  if (!signer.Trust() || !mfverify::WriteSignedPackage(rest[0], rest[1], members, signer, manifest)) {
    fprintf(stderr, "pxspack: cannot write the package into %s\n", rest[0].c_str());
    return 1;
  }
  printf("%s/%s signed by \"%s\"\n", rest[0].c_str(), rest[1].c_str(), publisher.c_str());
  return 0;
}
