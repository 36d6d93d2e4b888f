// The built plug-in exports exactly its public functions, with C names, under its SONAME.
#include <elf.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <string>

namespace {

struct DynamicTable {
  std::set<std::string> defined;  // global or weak symbols the library defines
  std::string soname;
};

// Reads .dynsym and .dynamic of a 64-bit ELF shared object, as the dynamic linker sees it.
DynamicTable read_dynamic_table(const std::string &path) {
  DynamicTable table;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    ADD_FAILURE() << "cannot open " << path;
    return table;
  }
  struct stat st {};
  fstat(fd, &st);
  void *map = mmap(nullptr, st.st_size, PROT_READ, MAP_PRIVATE, fd, 0);
  close(fd);
  if (map == MAP_FAILED) {
    ADD_FAILURE() << "cannot map " << path;
    return table;
  }
  const auto *base = static_cast<const uint8_t *>(map);
  const auto *ehdr = reinterpret_cast<const Elf64_Ehdr *>(base);
  EXPECT_EQ(0, memcmp(ehdr->e_ident, ELFMAG, SELFMAG));
  EXPECT_EQ(ELFCLASS64, ehdr->e_ident[EI_CLASS]);
  const auto *shdrs = reinterpret_cast<const Elf64_Shdr *>(base + ehdr->e_shoff);
  for (int i = 0; i < ehdr->e_shnum; i++) {
    const Elf64_Shdr &sh = shdrs[i];
    const char *strtab = reinterpret_cast<const char *>(base + shdrs[sh.sh_link].sh_offset);
    if (sh.sh_type == SHT_DYNSYM) {
      const auto *syms = reinterpret_cast<const Elf64_Sym *>(base + sh.sh_offset);
      for (size_t s = 0; s < sh.sh_size / sizeof(Elf64_Sym); s++) {
        int bind = ELF64_ST_BIND(syms[s].st_info);
        if (syms[s].st_shndx != SHN_UNDEF && (bind == STB_GLOBAL || bind == STB_WEAK) &&
            syms[s].st_name != 0) {
          table.defined.insert(strtab + syms[s].st_name);
        }
      }
    } else if (sh.sh_type == SHT_DYNAMIC) {
      const auto *dyn = reinterpret_cast<const Elf64_Dyn *>(base + sh.sh_offset);
      for (size_t d = 0; d < sh.sh_size / sizeof(Elf64_Dyn) && dyn[d].d_tag != DT_NULL; d++) {
        if (dyn[d].d_tag == DT_SONAME) {
          table.soname = strtab + dyn[d].d_un.d_val;
        }
      }
    }
  }
  munmap(map, st.st_size);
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

}  // namespace
