// Setup of the plug-in: the settings it requests, the channel and legacy resolution, the
// first caps table, and what a failed setup leaves for free.
#include <glib-object.h>
#include <gtest/gtest.h>

#include <string>

#include "reader_host.h"

namespace ryx_test {
namespace {

// Gives the settings passed to the index-th ryx_stream_new call since the simulator was reset, or
// null when there were fewer calls.
RyxMap *requested(guint index = 0) {
  GPtrArray *calls = ryx_sim_stream_new_calls();
  return index < calls->len ? static_cast<RyxMap *>(g_ptr_array_index(calls, index)) : nullptr;
}

// A missing key becomes "<absent>", because a std::string cannot be built from null and the text
// shows up in the failure message.
std::string caps_value(CommonParameters *reader, const char *key) {
  auto *value = static_cast<const char *>(g_hash_table_lookup(common_reader_get_caps(reader), key));
  return value ? value : "<absent>";
}

using SetupTest = ReaderTest;

TEST_F(SetupTest, WritesTheFixedSettingsAfterLoggingTheOptions) {
  start_reader("videocodec=h265&fps=25");
  RyxMap *settings = requested();
  ASSERT_NE(settings, nullptr);
  // The fallback given to each getter differs from the expected value, so a setting that was not
  // written fails the check instead of passing by default.
  EXPECT_FALSE(ryx_map_get_boolean(settings, "socket.blocking", TRUE));
  EXPECT_EQ(ryx_map_get_uint32(settings, "intent", 0), 21u);
  EXPECT_EQ(ryx_map_get_uint32(settings, "timestamp.type", 0), 1u);
  EXPECT_TRUE(ryx_map_get_boolean(settings, "frame.chunks", FALSE));
  EXPECT_EQ(ryx_map_get_uint32(settings, "buffer.strategy", 0), 4u);
  EXPECT_EQ(ryx_map_get_uint32(settings, "format", 99), 1u);
  EXPECT_FALSE(ryx_map_contains(settings, "buffer_us"));

  auto lines = infos();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("[cam] Ryx stream settings: ", 0), 0u) << lines[0];
  // The logged line must not contain "intent", which is written to the same settings: this shows
  // that the line was made before the fixed settings went in.
  EXPECT_EQ(lines[0].find("intent"), std::string::npos) << lines[0];
}

TEST_F(SetupTest, NullOptionsAreEmptyOptions) {
  start_reader(nullptr);
  free_reader();
  start_reader("");
  // The simulator is not reset between the two readers, so both requests are on its list.
  // Comparing them as variants covers all their entries at once.
  GVariant *first = ryx_map_to_variant(requested(0));
  GVariant *second = ryx_map_to_variant(requested(1));
  EXPECT_TRUE(g_variant_equal(first, second));
  g_variant_unref(first);
  g_variant_unref(second);
}

struct BufferCase {
  const char *name;
  gboolean prebuffering;
  gint32 buffer_ms;
  gint64 buffer_us;  // -1: not written
};

class BufferUsTest : public ReaderTest, public ::testing::WithParamInterface<BufferCase> {};

// Milliseconds become microseconds: 1500 gives 1500000. A zero or negative time, or a stream that
// is not prebuffered, leaves the key out entirely. 5000000 ms would be 5000000000, above the
// 32-bit maximum of 4294967295; wrapped, it would come out as 705032704.
TEST_P(BufferUsTest, WrittenOnlyForAPrebufferedStream) {
  const BufferCase &c = GetParam();
  start_reader("", c.buffer_ms, c.prebuffering);
  RyxMap *settings = requested();
  ASSERT_NE(settings, nullptr);
  if (c.buffer_us < 0) {
    EXPECT_FALSE(ryx_map_contains(settings, "buffer_us"));
  } else {
    EXPECT_EQ(ryx_map_get_uint32(settings, "buffer_us", 0), static_cast<guint32>(c.buffer_us));
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, BufferUsTest,
                         ::testing::Values(BufferCase{"prebuffered", TRUE, 1500, 1500000},
                                           BufferCase{"zero_time", TRUE, 0, -1},
                                           BufferCase{"negative", TRUE, -5, -1},
                                           BufferCase{"not_prebuffering", FALSE, 1500, -1},
                                           // 5000 s does not fit 32-bit microseconds: as long as it
                                           // gets, not a wrapped short pre-buffer.
                                           BufferCase{"clamped", TRUE, 5000000, 4294967295}),
                         [](const auto &info) { return std::string(info.param.name); });

struct CapsCase {
  const char *options;
  const char *mimetype;
  const char *num;
  const char *den;
};

class FirstCapsTest : public ReaderTest, public ::testing::WithParamInterface<CapsCase> {};

// No frame has been pushed, so these values come from the options and the stream alone. A whole
// rate gets the denominator 1, while 30000/1001 stays the exact fraction.
TEST_P(FirstCapsTest, DescribesWhatTheStreamPromises) {
  const CapsCase &c = GetParam();
  CommonParameters *reader = start_reader(c.options);
  ASSERT_EQ(g_list_length(reader->caps_list), 1u);
  EXPECT_EQ(caps_value(reader, "mediatype"), "video");
  EXPECT_EQ(caps_value(reader, "mimetype"), c.mimetype);
  EXPECT_EQ(caps_value(reader, "frameratenum"), c.num);
  EXPECT_EQ(caps_value(reader, "framerateden"), c.den);
  // The size the stream reports: here the channel's default.
  EXPECT_EQ(caps_value(reader, "width"), "1920");
  EXPECT_EQ(caps_value(reader, "height"), "1080");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FirstCapsTest,
    ::testing::Values(CapsCase{"videocodec=h264&fps=25", "video/x-h264", "25", "1"},
                      CapsCase{"videocodec=h265&fps=30000/1001", "video/x-h265", "30000", "1001"},
                      CapsCase{"videocodec=av1&fps=50", "video/x-av1", "50", "1"},
                      CapsCase{"videocodec=jpeg&fps=10", "image/jpeg", "10", "1"}));

TEST_F(SetupTest, OverviewNeedsChannelsZeroAndOne) {
  start_reader("overview=1&resolution=1280x720");
  RyxMap *settings = requested();
  ASSERT_NE(settings, nullptr);
  EXPECT_EQ(ryx_map_get_uint32(settings, "channel", 99), 0u);
  EXPECT_EQ(ryx_map_get_uint32(settings, "width", 0), 1280u);
  free_reader();

  // Removed only after the first reader is freed. create() follows instead of start_reader(),
  // which would fail the test when setup fails.
  ryx_sim_remove_channel(0);
  create();
  GError *error = nullptr;
  EXPECT_FALSE(common_reader_setup(reader_, "overview=1", &error));
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->code, RYX_ERROR_NOT_FOUND);
  g_error_free(error);
}

// A resolution without a channel option switches to the "legacy" selection. The caps follow the
// chosen 1280 here, not the channel's default width of 1920.
TEST_F(SetupTest, LegacyResolutionTakesTheFirstEntry) {
  start_reader("resolution=1280x720");
  RyxMap *settings = requested();
  ASSERT_NE(settings, nullptr);
  EXPECT_STREQ(ryx_map_get_string(settings, "select", ""), "legacy");
  EXPECT_STREQ(ryx_map_get_string(settings, "default_video", ""), "PAL");
  EXPECT_EQ(ryx_map_get_uint32(settings, "width", 0), 1280u);
  EXPECT_EQ(ryx_map_get_uint32(settings, "height", 0), 720u);
  EXPECT_EQ(caps_value(reader_, "width"), "1280");
}

TEST_F(SetupTest, FailuresNameTheirCause) {
  struct Case {
    const char *name;
    const char *options;
    // Lambdas without captures convert to this pointer. Each runs after the simulator's reset,
    // which would otherwise undo what it arranged.
    void (*arrange)();
    const char *message;  // part of the error's message
  } cases[] = {
      {"no_such_channel", "camera=7", [] {}, ""},
      {"empty_resolution_list", "resolution=640x480",
       [] { ryx_sim_set_resolutions(1, nullptr, 0); }, "channel 1"},
      {"stream_does_not_start", "",
       [] { ryx_sim_fail_call("ryx_stream_start", RYX_ERROR_TIMED_OUT, "no answer", FALSE); },
       "no answer"},
      {"event_fd_fails", "",
       [] { ryx_sim_fail_call("ryx_stream_get_event_fd", RYX_ERROR_IO, "no events", FALSE); },
       "no events"},
      {"bad_option", "fps=fast", [] {}, "fps"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ryx_sim_reset();
    c.arrange();
    create();
    GError *error = nullptr;
    EXPECT_FALSE(common_reader_setup(reader_, c.options, &error));
    ASSERT_NE(error, nullptr);
    // An empty expected message is found in any text, so "no_such_channel" checks only that setup
    // fails with an error set.
    EXPECT_NE(std::string(error->message).find(c.message), std::string::npos) << error->message;
    g_error_free(error);
    // free releases whatever the failed setup had created.
    free_reader();
    EXPECT_EQ(ryx_sim_streams_alive(), 0u);
  }
  // The log is not cleared between the cases, so the warning of "stream_does_not_start" can still
  // be found after the loop.
  EXPECT_TRUE(log_.contains(G_LOG_LEVEL_WARNING, "[cam] Failed new recording stream: no answer"));
}

// The service reports no error for an empty list; the reader's own names the channel and
// the requested resolution.
TEST_F(SetupTest, EmptyResolutionListFailsWithTheReadersError) {
  ryx_sim_set_resolutions(1, nullptr, 0);
  create();
  GError *error = nullptr;
  EXPECT_FALSE(common_reader_setup(reader_, "resolution=640x480", &error));
  ASSERT_NE(error, nullptr);
  // The domain tells the reader's own error from one passed on by the service.
  EXPECT_EQ(g_quark_from_string("RyxReaderError"), error->domain);
  EXPECT_STREQ("channel 1 has no resolution for \"640x480\"", error->message);
  g_error_free(error);
}

// Each call in turn is made to fail with its own name as the message, so the error that comes back
// shows which call caused it. Whatever was created before that call has to be gone after
// free_reader(), as the count of live streams checks.
TEST_F(SetupTest, EveryFailingServiceCallFailsSetupWithItsError) {
  const char *calls[] = {"ryx_system_new",          "ryx_system_get_caps",
                         "ryx_channel_get",         "ryx_channel_get_resolutions",
                         "ryx_stream_new",          "ryx_stream_start",
                         "ryx_stream_get_settings", "ryx_stream_get_info",
                         "ryx_stream_get_fd",       "ryx_stream_get_event_fd"};
  for (const char *call : calls) {
    SCOPED_TRACE(call);
    ryx_sim_reset();
    ryx_sim_fail_call(call, RYX_ERROR_PERMISSION_DENIED, call, FALSE);
    create();
    GError *error = nullptr;
    // "resolution" makes setup ask for the channel's resolutions.
    EXPECT_FALSE(common_reader_setup(reader_, "resolution=640x480", &error));
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->code, RYX_ERROR_PERMISSION_DENIED);
    EXPECT_STREQ(error->message, call);
    g_error_free(error);
    free_reader();
    EXPECT_EQ(ryx_sim_streams_alive(), 0u);
  }
}

TEST_F(SetupTest, FailsWithoutAnErrorLocation) {
  for (const char *call : {"ryx_system_new", "ryx_channel_get", "ryx_stream_start"}) {
    SCOPED_TRACE(call);
    ryx_sim_reset();
    ryx_sim_fail_call(call, RYX_ERROR_FAILED, "down", FALSE);
    create();
    // Calls setup through the record with a null error location. Code that reads the message
    // through the caller's pointer, or writes to it unchecked, would crash here.
    EXPECT_FALSE(reader_->setup("", reader_, nullptr));
    free_reader();
  }
}

// Before setup the record has nothing in reserved, and priv points back to the record itself, so
// free has to cope with a reader that never got its own state.
TEST_F(SetupTest, FreeWithoutSetupReleasesOnlyTheRecord) {
  CommonParameters *reader = create();
  EXPECT_EQ(reader->reserved, nullptr);
  EXPECT_EQ(reader->priv, reader);
  free_reader();
}

}  // namespace
}  // namespace ryx_test
