// The quad channel: read from a key file into one process-wide value.
#include <glib/gstdio.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ryx-reader.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace {

using ryx_test::TempDir;

void set_quad_channel(const TempDir &dir, int channel) {
  std::string file = dir.write("set.conf", "[Common]\nquad_channel=" + std::to_string(channel));
  ASSERT_TRUE(quad_config_setup(file.c_str(), nullptr));
  ASSERT_EQ(channel, quad_config_get_quad_channel());
}

// Taken before any test touches the process-wide value.
struct FreshProcess : testing::Environment {
  void SetUp() override {
    TempDir dir;
    GError *error = nullptr;
    missing_file_ok = quad_config_setup(dir.path("image-upload.conf").c_str(), &error);
    missing_file_error = error != nullptr;
    g_clear_error(&error);
    channel = quad_config_get_quad_channel();
  }
  static inline gboolean missing_file_ok = FALSE;
  static inline bool missing_file_error = true;
  static inline gint32 channel = 0;
};
const auto *const fresh_process = testing::AddGlobalTestEnvironment(new FreshProcess);

TEST(QuadConfig, NoneConfiguredInAFreshProcess) {
  EXPECT_TRUE(FreshProcess::missing_file_ok);
  EXPECT_FALSE(FreshProcess::missing_file_error);
  EXPECT_EQ(-1, FreshProcess::channel);
}

struct Step {
  const char *what;
  const char *contents;  // nullptr: no file at all
  gboolean ok;
  GQuark domain;  // of the error, 0 for none
  int code;
  gint32 channel;  // afterwards
};

// One key file edited step by step: the channel changes only when a read succeeds.
TEST(QuadConfig, ChangesOnlyOnASuccessfulRead) {
  const GQuark key_file = G_KEY_FILE_ERROR;
  const Step steps[] = {
      {"channel 5", "[Common]\nquad_channel=5\n", TRUE, 0, 0, 5},
      {"key removed", "[Common]\nother=1\n", TRUE, 0, 0, 5},
      {"file removed", nullptr, TRUE, 0, 0, 5},
      {"other group only", "[Other]\nquad_channel=7\n", FALSE, key_file,
       G_KEY_FILE_ERROR_GROUP_NOT_FOUND, 5},
      {"not a number", "[Common]\nquad_channel=five\n", FALSE, key_file,
       G_KEY_FILE_ERROR_INVALID_VALUE, 5},
      {"beyond 32 bits", "[Common]\nquad_channel=4294967296\n", FALSE, key_file,
       G_KEY_FILE_ERROR_INVALID_VALUE, 5},
      {"not key-file syntax", "[Common\nquad_channel=7\n", FALSE, key_file, G_KEY_FILE_ERROR_PARSE,
       5},
      // Its error has the number of a missing file, in another domain.
      {"no group before the first key", "quad_channel=7\n", FALSE, key_file,
       G_KEY_FILE_ERROR_GROUP_NOT_FOUND, 5},
      {"other groups and keys ignored", "[A]\nx=y\n[Common]\nname=cam\nquad_channel=2\n", TRUE, 0,
       0, 2},
      {"-1 means none", "[Common]\nquad_channel=-1\n", TRUE, 0, 0, -1},
  };
  TempDir dir;
  const std::string file = dir.path("image-upload.conf");
  for (const Step &step : steps) {
    SCOPED_TRACE(step.what);
    if (step.contents != nullptr) {
      dir.write("image-upload.conf", step.contents);
    } else {
      g_remove(file.c_str());
    }
    GError *error = nullptr;
    EXPECT_EQ(step.ok, quad_config_setup(file.c_str(), &error));
    if (step.domain == 0) {
      EXPECT_EQ(nullptr, error);
    } else {
      ASSERT_NE(nullptr, error);
      EXPECT_EQ(step.domain, error->domain);
      EXPECT_EQ(step.code, error->code);
    }
    g_clear_error(&error);
    EXPECT_EQ(step.channel, quad_config_get_quad_channel());
  }
}

TEST(QuadConfig, MissingFolderPassesAndAFolderFails) {
  TempDir dir;
  set_quad_channel(dir, 3);
  GError *error = nullptr;
  EXPECT_TRUE(quad_config_setup(dir.path("no/such/folder.conf").c_str(), &error));
  EXPECT_EQ(nullptr, error);
  // A folder is not a regular file: a load error that is not "missing".
  EXPECT_FALSE(quad_config_setup(dir.path("").c_str(), &error));
  EXPECT_NE(nullptr, error);
  g_clear_error(&error);
  EXPECT_EQ(3, quad_config_get_quad_channel());
}

// The decision needs the error's code; without an error location it is the same.
TEST(QuadConfig, SameOutcomeWithoutAnErrorLocation) {
  TempDir dir;
  set_quad_channel(dir, 3);
  EXPECT_TRUE(quad_config_setup(dir.path("missing.conf").c_str(), nullptr));
  EXPECT_TRUE(quad_config_setup(dir.write("a.conf", "[Common]\n").c_str(), nullptr));
  EXPECT_FALSE(quad_config_setup(dir.write("b.conf", "[Other]\n").c_str(), nullptr));
  EXPECT_TRUE(
      quad_config_setup(dir.write("c.conf", "[Common]\nquad_channel=9\n").c_str(), nullptr));
  EXPECT_EQ(9, quad_config_get_quad_channel());
}

TEST(QuadConfig, NullFileName) {
  ryx_test::LogCapture log;
  GError *error = nullptr;
  EXPECT_FALSE(quad_config_setup(nullptr, &error));
  EXPECT_EQ(nullptr, error);
  EXPECT_EQ(std::vector<std::string>{"quad_config_setup: assertion 'file_name != NULL' failed"},
            log.at(G_LOG_LEVEL_CRITICAL));
}

}  // namespace
