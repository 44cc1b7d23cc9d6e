// make_oletemplate FILE: writes the OLE package template that the store
// scanner carries as its "OLETEMPLATE" resource (build time).
#include <cstdio>
#include <fstream>

#include "store-scanner/oletemplate/ole_package.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_oletemplate FILE\n");
    return 2;
  }
  const std::vector<uint8_t> bytes = velmoran::storescan::BuildOleTemplate();
  if (bytes.size() != velmoran::storescan::kOleTemplateSize) {
    std::fprintf(stderr, "make_oletemplate: the template has %zu bytes\n", bytes.size());
    return 1;
  }
  std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return out.good() ? 0 : 1;
}
