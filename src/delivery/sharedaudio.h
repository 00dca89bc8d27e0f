// One G.711 to AAC transcoder per live stream, shared by every viewer of that
// stream who asked for audio: started with the first, stopped when the last
// leaves. (An ffmpeg child per viewer would let viewers multiply processes
// and memory.)
//
// The transcoder is fed by its own subscription to the stream's publisher,
// exempt from the subscriber limit, and its frames are handed to each
// member's sink on one pump thread. A transcoder that fails stops the audio
// of its members (their video goes on) and is replaced for the next joiner.
//
// Thread-safety: Join and member release may be called from any thread; a
// member must not be released from inside its own sink.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/log.h"
#include "liveaudio/transcoder.h"
#include "stream/publisher.h"

namespace ovix::delivery {

class SharedAudio {
 public:
  // Gets every AAC frame (8000 Hz, on the stream's clock) from the moment of
  // joining, on the pump thread; must not block for long.
  using Sink = std::function<void(const liveaudio::AACFrame&)>;

  struct Hub;
  struct State;

  // A member's place at its stream's transcoder. Releasing it stops the
  // deliveries to its sink (waiting for one in progress); the last member
  // stops the transcoder and reaps its child.
  class Member {
   public:
    Member(std::shared_ptr<Hub> hub, uint64_t id) : hub_(std::move(hub)), id_(id) {}
    ~Member();
    Member(const Member&) = delete;
    Member& operator=(const Member&) = delete;

   private:
    std::shared_ptr<Hub> hub_;
    uint64_t id_;
  };

  explicit SharedAudio(log::Logger logger);
  ~SharedAudio();  // members may outlive it

  // Joins the transcoder of pub's stream (input codec CodecPCMA or CodecPCMU;
  // ffmpeg: the executable, "" for "ffmpeg"), starting it for the first
  // member.
  Result<std::unique_ptr<Member>> Join(const std::shared_ptr<stream::Publisher>& pub,
                                       domain::Codec codec, const std::string& ffmpeg, Sink sink);

  // Transcoders running now.
  size_t Running() const;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace ovix::delivery
