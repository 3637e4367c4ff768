// The QUIC wire codecs take the caller's KVRL_PKT_READER and read through
// its C++ face.  ReaderFace hands what the face consumed back to the
// caller's reader on every return, success or failure: a failed decode may
// leave the reader partly advanced, as the codecs say.  A null reader
// reads as an empty one.
#pragma once

#include "internal/packet.h"

namespace kvrl::quic {

class ReaderFace {
  public:
    explicit ReaderFace(KVRL_PKT_READER *in) noexcept : in_(in), r_(view(in)) {}
    ~ReaderFace() {
        if (in_ != nullptr) {
            *in_ = r_.c();
        }
    }
    ReaderFace(const ReaderFace &) = delete;
    ReaderFace &operator=(const ReaderFace &) = delete;

    PacketReader &r() noexcept { return r_; }

    // A copy to peek through.
    static PacketReader view(const KVRL_PKT_READER *in) noexcept {
        return in != nullptr ? PacketReader(*in) : PacketReader();
    }

  private:
    KVRL_PKT_READER *in_;
    PacketReader r_;
};

}  // namespace kvrl::quic
