// The tests run with the FFmpeg they were built against: a build pointed at another FFmpeg
// (FFMPEG_PREFIX) that loaded the system's libraries at run time would test neither.
#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
}

TEST(FfmpegLibraries, LoadedAreTheOnesBuiltAgainst) {
  EXPECT_EQ(avcodec_version(), unsigned(LIBAVCODEC_VERSION_INT)) << avcodec_configuration();
  EXPECT_EQ(avformat_version(), unsigned(LIBAVFORMAT_VERSION_INT));
  EXPECT_EQ(avutil_version(), unsigned(LIBAVUTIL_VERSION_INT));
}
