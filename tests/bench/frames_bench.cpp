// The cost of turning one service frame into a packet (util_ryx2av_create_buffer and
// util_ryx2av_create_packet), next to a plain copy of the same bytes: the payload is
// allocated once and each byte copied once, so a conversion should cost about one memcpy
// of the frame plus the allocation. Real 720p H.265 and 320x240 H.264 frames, with the pool
// and with av_malloc; "allocs/frame" counts the pool's allocations.
#include <benchmark/benchmark.h>
#include <gemla-sim.h>
#include <ryx-sim.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/codecs.h"
#include "ryx-reader.h"
#include "support/bitstreams.h"
#include "util_ryx2av/av_peers.h"

namespace {

struct Input {
  RyxFormat format;
  std::vector<ryx_test::Bytes> units;
  size_t bytes = 0;
};

Input load(RyxFormat format, const char *relative) {
  Input input{format, {}, 0};
  std::vector<uint8_t> file = ryx_test::read_file(ryx_test::bitstreams_dir() + "/" + relative);
  input.units = ryx_test::split_access_units(ryx_reader::codecs::codec_of_format(format)->id, file);
  for (const auto &unit : input.units) {
    input.bytes += unit.size();
  }
  return input;
}

const Input &input(int which) {
  static const Input h265 = load(RYX_FORMAT_H265, "h265/realworld_720p.h265");
  static const Input h264 = load(RYX_FORMAT_H264, "h264/cars_320x240.h264");
  return which == 0 ? h265 : h264;
}

std::vector<RyxFrame *> make_frames(const Input &in) {
  std::vector<RyxFrame *> frames;
  for (const auto &unit : in.units) {
    frames.push_back(
        ryx_sim_frame_new_from_access_unit(in.format, unit.data(), unit.size(), 0, nullptr));
  }
  return frames;
}

// range(0): 0 for the H.265 stream, 1 for H.264; range(1): 1 with the pool, 0 av_malloc.
void BM_CreateBufferAndPacket(benchmark::State &state) {
  const Input &in = input(static_cast<int>(state.range(0)));
  Gemla *gemla = state.range(1) != 0 ? gemla_create() : nullptr;
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<RyxFrame *> frames = make_frames(in);
    state.ResumeTiming();
    for (RyxFrame *frame : frames) {
      GError *error = nullptr;
      AVBufferRef *buffer =
          util_ryx2av_create_buffer(nullptr, frame, nullptr, nullptr, gemla, nullptr, &error);
      if (buffer == nullptr) {
        state.SkipWithError(error->message);
        g_error_free(error);
        break;
      }
      AVPacket *packet = util_ryx2av_create_packet(frame, buffer, 0);
      benchmark::DoNotOptimize(packet->data);
      av_packet_free(&packet);
    }
    state.PauseTiming();
    for (RyxFrame *frame : frames) {
      g_object_unref(frame);
    }
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * in.units.size()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.bytes));
  if (gemla != nullptr) {
    GemlaStats stats;
    gemla_sim_get_stats(gemla, &stats);
    state.counters["allocs/frame"] = static_cast<double>(stats.allocations) /
                                     static_cast<double>(state.iterations() * in.units.size());
    gemla_free(gemla);
  }
}
BENCHMARK(BM_CreateBufferAndPacket)->ArgsProduct({{0, 1}, {0, 1}});

// The floor: one copy of every frame's bytes into a buffer kept across frames.
void BM_MemcpyOfTheFrames(benchmark::State &state) {
  const Input &in = input(static_cast<int>(state.range(0)));
  std::vector<uint8_t> out;
  for (const auto &unit : in.units) {
    out.resize(std::max(out.size(), unit.size()));
  }
  for (auto _ : state) {
    for (const auto &unit : in.units) {
      memcpy(out.data(), unit.data(), unit.size());
      benchmark::DoNotOptimize(out.data());
      benchmark::ClobberMemory();
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * in.units.size()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.bytes));
}
BENCHMARK(BM_MemcpyOfTheFrames)->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
