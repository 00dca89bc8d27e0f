// Publisher lookup for the live delivery handlers: a stream key
// "{cam}/{stream}" to the stream's current publisher (none when the stream is
// unknown or not live). The camera manager supplies it.
#pragma once

#include <memory>
#include <string_view>

#include "stream/publisher.h"

namespace ovix::delivery {

class PublisherProvider {
 public:
  virtual ~PublisherProvider() = default;
  virtual std::shared_ptr<stream::Publisher> Publisher(std::string_view key) const = 0;
};

}  // namespace ovix::delivery
