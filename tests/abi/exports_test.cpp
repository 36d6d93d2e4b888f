// The built plug-in's dynamic interface: it exports exactly its public functions, with C
// names, under its SONAME; and it takes from the device's closed libraries only what their
// interface lists, because the framework opens it with RTLD_NOW and a single import that
// the device's library lacks keeps the plug-in from loading at all.
#include <elf.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct DynamicTable {
  std::set<std::string> defined;    // global or weak symbols the library defines
  std::set<std::string> undefined;  // symbols it imports
  std::vector<std::string> needed;  // DT_NEEDED, in order
  std::string soname;
};

// The types of one ELF class: the plug-in is a 64-bit object on arm64 and x86-64, a
// 32-bit one on armhf.
struct Elf64 {
  using Ehdr = Elf64_Ehdr;
  using Shdr = Elf64_Shdr;
  using Sym = Elf64_Sym;
  using Dyn = Elf64_Dyn;
  static unsigned char bind(unsigned char info) { return ELF64_ST_BIND(info); }
};
struct Elf32 {
  using Ehdr = Elf32_Ehdr;
  using Shdr = Elf32_Shdr;
  using Sym = Elf32_Sym;
  using Dyn = Elf32_Dyn;
  static unsigned char bind(unsigned char info) { return ELF32_ST_BIND(info); }
};

// Reads .dynsym and .dynamic of a mapped ELF object of class E. Every offset and count
// read from the file is checked against its size first.
template <typename E>
void read_sections(const uint8_t *base, size_t size, DynamicTable &table) {
  const auto *ehdr = reinterpret_cast<const typename E::Ehdr *>(base);
  if (size < sizeof(*ehdr) || ehdr->e_shoff > size ||
      (size - ehdr->e_shoff) / sizeof(typename E::Shdr) < ehdr->e_shnum) {
    ADD_FAILURE() << "section headers outside the file";
    return;
  }
  const auto *shdrs = reinterpret_cast<const typename E::Shdr *>(base + ehdr->e_shoff);
  auto within = [size](const typename E::Shdr &sh) {
    return sh.sh_offset <= size && sh.sh_size <= size - sh.sh_offset;
  };
  for (int i = 0; i < ehdr->e_shnum; i++) {
    const typename E::Shdr &sh = shdrs[i];
    if ((sh.sh_type != SHT_DYNSYM && sh.sh_type != SHT_DYNAMIC) || !within(sh) ||
        sh.sh_link >= ehdr->e_shnum || !within(shdrs[sh.sh_link])) {
      continue;
    }
    const char *strtab = reinterpret_cast<const char *>(base + shdrs[sh.sh_link].sh_offset);
    if (sh.sh_type == SHT_DYNSYM) {
      const auto *syms = reinterpret_cast<const typename E::Sym *>(base + sh.sh_offset);
      for (size_t s = 0; s < sh.sh_size / sizeof(typename E::Sym); s++) {
        const unsigned char bind = E::bind(syms[s].st_info);
        if (syms[s].st_name == 0 || (bind != STB_GLOBAL && bind != STB_WEAK)) {
          continue;
        }
        (syms[s].st_shndx != SHN_UNDEF ? table.defined : table.undefined)
            .insert(strtab + syms[s].st_name);
      }
    } else {
      const auto *dyn = reinterpret_cast<const typename E::Dyn *>(base + sh.sh_offset);
      for (size_t d = 0; d < sh.sh_size / sizeof(typename E::Dyn) && dyn[d].d_tag != DT_NULL; d++) {
        if (dyn[d].d_tag == DT_SONAME) {
          table.soname = strtab + dyn[d].d_un.d_val;
        } else if (dyn[d].d_tag == DT_NEEDED) {
          table.needed.emplace_back(strtab + dyn[d].d_un.d_val);
        }
      }
    }
  }
}

// Reads .dynsym and .dynamic of an ELF shared object, as the dynamic linker sees it.
DynamicTable read_dynamic_table(const std::string &path) {
  DynamicTable table;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    ADD_FAILURE() << "cannot open " << path;
    return table;
  }
  struct stat st {};
  fstat(fd, &st);
  const auto size = static_cast<size_t>(st.st_size);
  void *map = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  close(fd);
  if (map == MAP_FAILED) {
    ADD_FAILURE() << "cannot map " << path;
    return table;
  }
  const auto *base = static_cast<const uint8_t *>(map);
  if (size < EI_NIDENT || memcmp(base, ELFMAG, SELFMAG) != 0) {
    ADD_FAILURE() << path << " is no ELF object";
  } else if (base[EI_CLASS] == ELFCLASS64) {
    read_sections<Elf64>(base, size, table);
  } else if (base[EI_CLASS] == ELFCLASS32) {
    read_sections<Elf32>(base, size, table);
  } else {
    ADD_FAILURE() << path << ": ELF class " << int(base[EI_CLASS]);
  }
  munmap(map, size);
  return table;
}

TEST(Exports, ExactlyThePublicFunctions) {
  const std::set<std::string> expected = {
      "quad_config_get_quad_channel",
      "quad_config_setup",
      "util_map_to_str",
      "util_parse_options",
      "reader_create_parameters",
      "util_ryx2av_codec_data_parse",
      "util_ryx2av_codec_data_parse_av1",
      "util_ryx2av_set_caps",
      "util_ryx2av_create_buffer",
      "util_ryx2av_create_packet",
  };
  DynamicTable table = read_dynamic_table(RYX_READER_LIBRARY);
  std::set<std::string> missing, extra;
  std::set_difference(expected.begin(), expected.end(), table.defined.begin(), table.defined.end(),
                      std::inserter(missing, missing.end()));
  std::set_difference(table.defined.begin(), table.defined.end(), expected.begin(), expected.end(),
                      std::inserter(extra, extra.end()));
  for (const auto &name : missing) {
    ADD_FAILURE() << "not exported: " << name;
  }
  for (const auto &name : extra) {
    ADD_FAILURE() << "exported but not public: " << name;
  }
}

TEST(Exports, Soname) {
  EXPECT_EQ("libryx-reader.so.0", read_dynamic_table(RYX_READER_LIBRARY).soname);
}

// What the device's closed libraries offer the plug-in, as their interface lists it. The
// plug-in may use less, never more.
//
// No GType function (ryx_map_get_type and the like) is listed: the service's objects are
// only passed around and released with g_object_unref, and no type-check macro or cast
// that would call one is used; so the plug-in imports none.
const std::set<std::string> kPlatformInterface = {
    // The video service client, by the table of its operations.
    "ryx_system_new",
    "ryx_system_get_caps",
    "ryx_channel_get",
    "ryx_channel_get_resolutions",
    "ryx_map_new",
    "ryx_map_contains",
    "ryx_map_get_boolean",
    "ryx_map_get_uint32",
    "ryx_map_get_double",
    "ryx_map_set_boolean",
    "ryx_map_set_uint32",
    "ryx_map_set_double",
    "ryx_map_set_string",
    "ryx_map_set_quad32u",
    "ryx_map_to_variant",
    "ryx_stream_new",
    "ryx_stream_start",
    "ryx_stream_get_settings",
    "ryx_stream_get_info",
    "ryx_stream_get_fd",
    "ryx_stream_get_event_fd",
    "ryx_stream_get_buffer",
    "ryx_stream_buffer_unref",
    "ryx_stream_get_event",
    "ryx_stream_play",
    "ryx_stream_set_settings",
    "ryx_stream_force_key_frame",
    "ryx_buffer_get_frame",
    // The frame's getters: type, size, header size, sequence number, timestamp, custom
    // timestamp, extra-info map.
    "ryx_frame_get_frame_type",
    "ryx_frame_get_size",
    "ryx_frame_get_header_size",
    "ryx_frame_get_sequence_nbr",
    "ryx_frame_get_timestamp",
    "ryx_frame_get_custom_timestamp",
    "ryx_frame_get_extra_info",
    "ryx_frame_is_segment_start",
    "ryx_frame_take_chunk",
    // The URL option parser, and the accessors of its value types.
    "url_option_parser_context_new",
    "url_option_parser_set_stream_profiles",
    "url_option_parser_set_supported_video_media_types",
    "url_option_parser_add_option",
    "url_option_parser_parse",
    "url_option_parser_get_raw_values",
    "url_option_parser_get_parsed_values",
    "url_option_parser_error_quark",
    "parse_bool",
    "g_value_get_fraction",
    "g_value_get_unsigned_pair",
    // The frame-memory allocator: the reader's handle, and the frames' blocks.
    "gemla_create",
    "gemla_free",
    "gemla_alloc",
    "gemla_free_av",
    // The framework: the record's release.
    "common_reader_free_common_parameters",
};

// The prefixes of the closed libraries' names.
constexpr const char *kPlatformPrefixes[] = {"ryx_", "gemla_", "url_option_parser_",
                                             "common_reader_"};

bool has_platform_prefix(const std::string &name) {
  return std::any_of(std::begin(kPlatformPrefixes), std::end(kPlatformPrefixes),
                     [&](const char *prefix) { return name.starts_with(prefix); });
}

TEST(Imports, FromTheClosedLibrariesOnlyTheirInterface) {
  const DynamicTable table = read_dynamic_table(RYX_READER_LIBRARY);
  EXPECT_FALSE(table.undefined.empty());
  for (const std::string &name : table.undefined) {
    if (has_platform_prefix(name)) {
      EXPECT_TRUE(kPlatformInterface.contains(name))
          << "imported but not in the interface: " << name;
    }
  }
}

// Names without the libraries' prefixes (parse_bool, the value accessors) too: whatever
// the plug-in takes from a stand-in of a closed library must be in the interface, or the
// device's library may not have it.
TEST(Imports, WhatTheStandInsProvideIsInTheInterface) {
  std::stringstream paths(RYX_READER_STAND_INS);
  std::string path;
  std::set<std::string> provided;
  while (std::getline(paths, path, ':')) {
    const DynamicTable stand_in = read_dynamic_table(path);
    EXPECT_FALSE(stand_in.defined.empty()) << path;
    provided.insert(stand_in.defined.begin(), stand_in.defined.end());
  }
  const DynamicTable table = read_dynamic_table(RYX_READER_LIBRARY);
  for (const std::string &name : table.undefined) {
    if (provided.contains(name)) {
      EXPECT_TRUE(kPlatformInterface.contains(name)) << "taken from a stand-in but not in the "
                                                        "interface: "
                                                     << name;
    }
  }
}

// GIO is no dependency of the plug-in, and the device need not have it where the plug-in
// is loaded.
TEST(Imports, NoGio) {
  const DynamicTable table = read_dynamic_table(RYX_READER_LIBRARY);
  EXPECT_FALSE(table.needed.empty());
  for (const std::string &needed : table.needed) {
    EXPECT_FALSE(needed.starts_with("libgio-")) << needed;
  }
  for (const std::string &name : table.undefined) {
    EXPECT_FALSE(name.starts_with("g_io_") || name.starts_with("g_cancellable_")) << name;
  }
}

}  // namespace
