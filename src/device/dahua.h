// Dahua cameras: registered by name so configurations can say so, with no
// vendor feature behind it yet (events, stills and clock setting are not
// offered; services skip such cameras).
#pragma once

#include "device/device.h"

namespace ovix::device::dahua {

class Adapter : public device::Adapter {
 public:
  std::string Name() const override { return "dahua"; }
};

}  // namespace ovix::device::dahua
