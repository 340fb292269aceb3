#include "drivers/common/include/alsa_pcm.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using tovak::alsa::Pcm;

// ALSA's "null" device is part of every alsa-lib configuration: it takes
// what is written and completes every read at once, with no sound card
// behind it.
TEST(AlsaPcm, OpensTransfersAndRefusesWithAlsasReason) {
  struct Case {
    const char* device;
    Pcm::Direction direction;
    int rate;
    int channels;
    const char* error;  // empty: opens
  } cases[] = {
      {"null", Pcm::Direction::Playback, 48000, 2, ""},
      {"null", Pcm::Direction::Capture, 16000, 1, ""},
      {"null", Pcm::Direction::Capture, 192000, 2, ""},
      {"tovak_no_such_pcm", Pcm::Direction::Playback, 48000, 2, "No such file or directory"},
      {"tovak_no_such_pcm", Pcm::Direction::Capture, 48000, 1, "No such file or directory"},
      {"null", Pcm::Direction::Playback, 0, 2, "rate and channels must be above 0"},
      {"null", Pcm::Direction::Capture, 48000, 0, "rate and channels must be above 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.device) + (c.direction == Pcm::Direction::Playback ? " playback " : " capture ") +
                 std::to_string(c.rate) + " Hz x" + std::to_string(c.channels));
    if (*c.error != '\0') {
      try {
        Pcm pcm(c.device, c.direction, c.rate, c.channels);
        ADD_FAILURE() << "opened";
      } catch (const std::exception& e) {
        EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
      }
      continue;
    }
    Pcm pcm(c.device, c.direction, c.rate, c.channels);
    EXPECT_EQ(pcm.rate(), c.rate);
    EXPECT_EQ(pcm.channels(), c.channels);
    EXPECT_EQ(pcm.direction(), c.direction);
    // More than the 100 ms buffer, so the transfer takes several rounds.
    const int frames = c.rate / 4;
    std::vector<int16_t> samples(static_cast<size_t>(frames) * c.channels, 0x5a5a);
    if (c.direction == Pcm::Direction::Playback) {
      EXPECT_NO_THROW(pcm.write(samples.data(), frames));
      EXPECT_NO_THROW(pcm.drain());
    } else {
      EXPECT_NO_THROW(pcm.read(samples.data(), frames));
    }
  }
}

}  // namespace
