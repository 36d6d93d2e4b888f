// sim.cpp: the simulated device: its configuration, injected failures, and the record of
// what the client did.
//
// One process-wide device, guarded by one lock, because the client library of the device
// is process-wide too. Sources call in from their own threads.
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <string>

#include "ryx-private.h"

namespace {

constexpr guint kDefaultPoolSize = 8;
constexpr gsize kDefaultMaxChunkSize = 65536;

// What the default channels support, best first: the sizes of a 1080p camera's encoder,
// including the 4CIF/D1 family that legacy clients ask for by name.
constexpr RyxResolution kDefaultResolutions[] = {
    {1920, 1080}, {1280, 960}, {1280, 720}, {1024, 768}, {1024, 576}, {800, 600}, {800, 450},
    {720, 576},   {720, 480},  {704, 576},  {704, 480},  {640, 480},  {640, 360}, {480, 360},
    {352, 288},   {352, 240},  {320, 240},  {176, 144},  {176, 120},  {160, 120}};
constexpr RyxResolution kDefaultSize = {1920, 1080};

// An entry with every_time set stays at the front of its call's queue, so entries queued behind it
// are not reached until ryx_sim_clear_failures or ryx_sim_reset.
struct Failure {
  gint code;
  std::string message;
  bool every_time;
};

// Calls that are to wait until released: the next call of a name, once.
struct HeldCalls {
  std::mutex lock;
  std::condition_variable released;
  std::map<std::string, int, std::less<>> to_hold;  // calls of the name still to hold
  std::map<std::string, int, std::less<>> waiting;
  // Only ever counts up, even across ryx_sim_reset, because each waiting call compares it with a
  // target of its own.
  std::map<std::string, guint64, std::less<>> releases;  // of each name, so far
  std::atomic<bool> holding{false};
};

// Has a lock of its own, so a call that waits here does not block the device for other threads.
HeldCalls &held_calls() {
  static HeldCalls *held = new HeldCalls;
  return *held;
}

struct Device {
  std::mutex lock;
  RyxMap *caps = nullptr;
  std::map<guint32, ryx_sim::ChannelConfig> channels;
  guint pool_size = kDefaultPoolSize;
  gsize max_chunk_size = kDefaultMaxChunkSize;
  // Borrowed, like its config: the class must stay valid until the streams started with it are
  // finalized, which calls its stop.
  const RyxSimSourceClass *source = nullptr;
  gpointer source_config = nullptr;
  // Looked up at every client call, a frame's included: by the call's name as given, and
  // not at all while nothing is injected.
  std::map<std::string, std::deque<Failure>, std::less<>> failures;
  // Read without the lock, so that calls cost little while nothing is injected. It stays true
  // after one-time failures are used up; the lookup then simply finds none.
  std::atomic<bool> injecting{false};
  GPtrArray *stream_new_calls = g_ptr_array_new_with_free_func(g_object_unref);
  GPtrArray *set_settings_calls = g_ptr_array_new_with_free_func(g_object_unref);
  guint play_calls = 0;
  guint force_key_frame_calls = 0;
  // Holds no references, as a reference here would keep a stream from ever being finalized.
  std::vector<RyxStream *> streams;  // alive, oldest first

  Device() { reset_locked(); }

  // Leaves the list of streams alone: those still alive stay listed until stream_finalized takes
  // them out.
  void reset_locked() {
    g_clear_object(&caps);
    caps = ryx_map_new();
    for (const char *key : {"stream.h264", "stream.h265", "stream.jpeg", "stream.av1"}) {
      ryx_map_set_boolean(caps, key, TRUE);
    }
    channels.clear();
    // Channel 1 is the one ryx_stream_new takes when the settings name none.
    for (guint32 number : {0u, 1u}) {
      channels[number] =
          ryx_sim::ChannelConfig{std::vector<RyxResolution>(std::begin(kDefaultResolutions),
                                                            std::end(kDefaultResolutions)),
                                 kDefaultSize};
    }
    pool_size = kDefaultPoolSize;
    max_chunk_size = kDefaultMaxChunkSize;
    source = nullptr;
    source_config = nullptr;
    failures.clear();
    injecting = false;
    // Releases the recorded maps but keeps the array, so a pointer got from
    // ryx_sim_stream_new_calls stays valid and is now empty.
    g_ptr_array_set_size(stream_new_calls, 0);
    g_ptr_array_set_size(set_settings_calls, 0);
    play_calls = 0;
    force_key_frame_calls = 0;
  }
};

// Lives for the whole process: streams and their sources may outlast any test.
Device &device() {
  static Device *d = new Device;
  return *d;
}

}  // namespace

// ---- Device configuration ----

void ryx_sim_reset(void) {
  {
    // This lock is dropped before the one of the held calls is taken; the two are never held
    // together.
    Device &d = device();
    std::lock_guard guard(d.lock);
    d.reset_locked();
  }
  HeldCalls &h = held_calls();
  std::lock_guard guard(h.lock);
  h.to_hold.clear();
  // A waiting call's target is at most one above the current count, so adding the number of
  // waiting calls lets all of them go.
  for (const auto &[name, count] : h.waiting) {
    h.releases[name] += static_cast<guint64>(count);
  }
  h.holding = false;
  h.released.notify_all();
}

void ryx_sim_set_capability(const gchar *key, gboolean value) {
  RYX_RETURN_IF_FAIL(key != NULL);
  Device &d = device();
  std::lock_guard guard(d.lock);
  ryx_map_set_boolean(d.caps, key, value);
}

// Replaces a channel that already has this number.
void ryx_sim_add_channel(guint32 number, const RyxResolution *resolutions, gsize n_resolutions,
                         RyxResolution default_size) {
  RYX_RETURN_IF_FAIL(resolutions != NULL || n_resolutions == 0);
  Device &d = device();
  std::lock_guard guard(d.lock);
  d.channels[number] = ryx_sim::ChannelConfig{
      std::vector<RyxResolution>(resolutions, resolutions + n_resolutions), default_size};
}

void ryx_sim_remove_channel(guint32 number) {
  Device &d = device();
  std::lock_guard guard(d.lock);
  d.channels.erase(number);
}

// The default size stays as it was: a 1920x1080 channel given only 640x360 still reports 1920x1080
// for a stream that asks for no size.
void ryx_sim_set_resolutions(guint32 number, const RyxResolution *resolutions, gsize n) {
  RYX_RETURN_IF_FAIL(resolutions != NULL || n == 0);
  Device &d = device();
  std::lock_guard guard(d.lock);
  auto it = d.channels.find(number);
  if (it == d.channels.end()) {
    g_warning("ryx_sim_set_resolutions: no channel %u", number);
    return;
  }
  it->second.resolutions.assign(resolutions, resolutions + n);
}

// ryx_stream_new reads this once, so existing streams keep their pool. A size of 0 becomes 1,
// since with 0 a playing stream would drop every frame.
void ryx_sim_set_pool_size(guint n) {
  Device &d = device();
  std::lock_guard guard(d.lock);
  d.pool_size = MAX(n, 1u);
}

void ryx_sim_set_max_chunk_size(gsize size) {
  Device &d = device();
  std::lock_guard guard(d.lock);
  d.max_chunk_size = MAX(size, gsize{1});
}

// Takes effect for streams started later. With NULL they start without a source and get only what
// is pushed into them. start and stop are required because streams call them unchecked, unlike
// play and force_key_frame.
void ryx_sim_set_source(const RyxSimSourceClass *source, gpointer config) {
  RYX_RETURN_IF_FAIL(source == NULL || source->start != NULL);
  RYX_RETURN_IF_FAIL(source == NULL || source->stop != NULL);
  Device &d = device();
  std::lock_guard guard(d.lock);
  d.source = source;
  d.source_config = source ? config : nullptr;
}

// ---- Failure injection ----

void ryx_sim_fail_call(const gchar *call, gint code, const gchar *message, gboolean every_time) {
  RYX_RETURN_IF_FAIL(call != NULL);
  Device &d = device();
  std::lock_guard guard(d.lock);
  d.failures[call].push_back(Failure{code, message ? message : "", every_time != FALSE});
  d.injecting = true;
}

void ryx_sim_clear_failures(void) {
  Device &d = device();
  std::lock_guard guard(d.lock);
  d.failures.clear();
  d.injecting = false;
}

// Holds add up: two of them make the next two calls of that name wait.
void ryx_sim_hold_next_call(const gchar *call) {
  RYX_RETURN_IF_FAIL(call != NULL);
  HeldCalls &h = held_calls();
  std::lock_guard guard(h.lock);
  h.to_hold[call]++;
  h.holding = true;
}

// Frees only calls that already wait, so a caller should first see the call in ryx_sim_calls_held;
// an earlier release does not let a later held call through.
void ryx_sim_release_call(const gchar *call) {
  RYX_RETURN_IF_FAIL(call != NULL);
  HeldCalls &h = held_calls();
  std::lock_guard guard(h.lock);
  h.releases[call]++;
  // One condition variable serves all names, so every waiter has to wake and check its own count.
  h.released.notify_all();
}

guint ryx_sim_calls_held(const gchar *call) {
  RYX_RETURN_VAL_IF_FAIL(call != NULL, 0);
  HeldCalls &h = held_calls();
  std::lock_guard guard(h.lock);
  auto it = h.waiting.find(call);
  return it != h.waiting.end() ? static_cast<guint>(it->second) : 0;
}

// ---- What the client did ----

GPtrArray *ryx_sim_stream_new_calls(void) {
  Device &d = device();
  std::lock_guard guard(d.lock);
  return d.stream_new_calls;
}

GPtrArray *ryx_sim_set_settings_calls(void) {
  Device &d = device();
  std::lock_guard guard(d.lock);
  return d.set_settings_calls;
}

guint ryx_sim_play_calls(void) {
  Device &d = device();
  std::lock_guard guard(d.lock);
  return d.play_calls;
}

guint ryx_sim_force_key_frame_calls(void) {
  Device &d = device();
  std::lock_guard guard(d.lock);
  return d.force_key_frame_calls;
}

// Borrowed, without a new reference. Once the newest stream is finalized, the one created before
// it is returned.
RyxStream *ryx_sim_last_stream(void) {
  Device &d = device();
  std::lock_guard guard(d.lock);
  return d.streams.empty() ? nullptr : d.streams.back();
}

guint ryx_sim_streams_alive(void) {
  Device &d = device();
  std::lock_guard guard(d.lock);
  return d.streams.size();
}

namespace ryx_sim {

// Copies the configuration out, so the caller can use it without the lock; out is untouched when
// the channel does not exist.
bool device_channel(guint32 number, ChannelConfig *out) {
  Device &d = device();
  std::lock_guard guard(d.lock);
  auto it = d.channels.find(number);
  if (it == d.channels.end()) {
    return false;
  }
  *out = it->second;
  return true;
}

RyxMap *device_caps() {
  Device &d = device();
  std::lock_guard guard(d.lock);
  return map_copy(d.caps);
}

guint device_pool_size() {
  Device &d = device();
  std::lock_guard guard(d.lock);
  return d.pool_size;
}

gsize device_max_chunk_size() {
  Device &d = device();
  std::lock_guard guard(d.lock);
  return d.max_chunk_size;
}

// Reads both under one lock, so that a class never comes with the config of another.
void device_source(const RyxSimSourceClass **source, gpointer *config) {
  Device &d = device();
  std::lock_guard guard(d.lock);
  *source = d.source;
  *config = d.source_config;
}

// Waits while the call is held (ryx_sim_hold_next_call).
void wait_if_held(const char *call) {
  HeldCalls &h = held_calls();
  if (!h.holding) {
    return;
  }
  std::unique_lock guard(h.lock);
  auto it = h.to_hold.find(call);
  if (it == h.to_hold.end() || it->second == 0) {
    return;
  }
  it->second--;
  // Only releases from now on count: with 2 so far the target is 3, and the next release opens it.
  const guint64 release = h.releases[call] + 1;
  h.waiting[call]++;
  // Waiting gives up the lock, which lets ryx_sim_release_call in, and the condition is checked
  // again after each wake-up.
  h.released.wait(guard, [&] { return h.releases[call] >= release; });
  h.waiting[call]--;
}

bool injected_failure(const char *call, GError **error) {
  // Waits first, so a failure injected while the call is held still applies to it.
  wait_if_held(call);
  Device &d = device();
  if (!d.injecting) {
    return false;
  }
  std::lock_guard guard(d.lock);
  auto it = d.failures.find(call);
  if (it == d.failures.end() || it->second.empty()) {
    return false;
  }
  // Copied, because pop_front destroys the entry before its message is used.
  Failure failure = it->second.front();
  if (!failure.every_time) {
    it->second.pop_front();
  }
  g_set_error_literal(error, RYX_ERROR, failure.code, failure.message.c_str());
  return true;
}

// ryx_stream_new records before it checks for failures, so failed attempts are listed too. The
// copy keeps the settings as they were at the call, and the array owns it.
void record_stream_new(RyxMap *settings) {
  RyxMap *copy = map_copy(settings);
  Device &d = device();
  std::lock_guard guard(d.lock);
  g_ptr_array_add(d.stream_new_calls, copy);
}

// Records just the settings passed in this call, not the merged result.
void record_set_settings(RyxMap *settings) {
  RyxMap *copy = map_copy(settings);
  Device &d = device();
  std::lock_guard guard(d.lock);
  g_ptr_array_add(d.set_settings_calls, copy);
}

void record_play() {
  Device &d = device();
  std::lock_guard guard(d.lock);
  d.play_calls++;
}

void record_force_key_frame() {
  Device &d = device();
  std::lock_guard guard(d.lock);
  d.force_key_frame_calls++;
}

// Called last in ryx_stream_new, so a stream whose creation failed is never listed.
void stream_created(RyxStream *stream) {
  Device &d = device();
  std::lock_guard guard(d.lock);
  d.streams.push_back(stream);
}

// Finds nothing to erase for a stream dropped during a failed creation, which is harmless.
void stream_finalized(RyxStream *stream) {
  Device &d = device();
  std::lock_guard guard(d.lock);
  std::erase(d.streams, stream);
}

}  // namespace ryx_sim
