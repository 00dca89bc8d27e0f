// Fuzzes configuration decoding and validation (the file and, later, the
// configuration API's request bodies).
#include <cstddef>
#include <cstdint>
#include <string>

#include "config/config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto cfg = ovix::config::Parse(std::string(reinterpret_cast<const char*>(data), size));
  if (cfg) {
    for (const auto& id : cfg->OrderedCameraIDs()) {
      (void)cfg->ThumbnailSourceStream(id);
      (void)cfg->Records(id);
    }
  }
  return 0;
}
