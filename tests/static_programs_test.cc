// The shipped programs as files: each one is a fully static executable (the
// loader maps nothing, so no shared library is loaded at any point) and
// carries at most one copy of OpenSSL, exactly one where it speaks HTTPS.
#include <elf.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/run_program.h"

namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

struct ElfFacts {
  std::string error;  // "" when the file could be read as a 64-bit ELF
  bool interp = false;
  bool dynamic = false;
  std::map<std::string, int> defined;  // symbol name -> definitions
};

// Reads the program headers and the symbol table of an ELF64 file.
ElfFacts ReadElf(const std::string& path, const std::set<std::string>& names) {
  ElfFacts f;
  const std::string data = ReadFile(path);
  if (data.size() < sizeof(Elf64_Ehdr) || std::memcmp(data.data(), ELFMAG, SELFMAG) != 0 ||
      data[EI_CLASS] != ELFCLASS64) {
    f.error = "not a 64-bit ELF file";
    return f;
  }
  auto at = [&](size_t off, size_t len) { return off <= data.size() && len <= data.size() - off; };
  Elf64_Ehdr eh;
  std::memcpy(&eh, data.data(), sizeof eh);
  for (size_t i = 0; i < eh.e_phnum; ++i) {
    Elf64_Phdr ph;
    const size_t off = eh.e_phoff + i * sizeof ph;
    if (!at(off, sizeof ph)) return f.error = "truncated program headers", f;
    std::memcpy(&ph, data.data() + off, sizeof ph);
    if (ph.p_type == PT_INTERP) f.interp = true;
    if (ph.p_type == PT_DYNAMIC) f.dynamic = true;
  }
  std::vector<Elf64_Shdr> sections(eh.e_shnum);
  for (size_t i = 0; i < sections.size(); ++i) {
    const size_t off = eh.e_shoff + i * sizeof(Elf64_Shdr);
    if (!at(off, sizeof(Elf64_Shdr))) return f.error = "truncated section headers", f;
    std::memcpy(&sections[i], data.data() + off, sizeof(Elf64_Shdr));
  }
  bool symtab = false;
  for (const Elf64_Shdr& sh : sections) {
    if (sh.sh_type != SHT_SYMTAB || sh.sh_link >= sections.size()) continue;
    symtab = true;
    const Elf64_Shdr& strtab = sections[sh.sh_link];
    if (!at(sh.sh_offset, sh.sh_size) || !at(strtab.sh_offset, strtab.sh_size)) {
      return f.error = "truncated symbol table", f;
    }
    for (size_t off = 0; off + sizeof(Elf64_Sym) <= sh.sh_size; off += sizeof(Elf64_Sym)) {
      Elf64_Sym sym;
      std::memcpy(&sym, data.data() + sh.sh_offset + off, sizeof sym);
      if (sym.st_shndx == SHN_UNDEF || sym.st_name >= strtab.sh_size) continue;
      const char* name = data.data() + strtab.sh_offset + sym.st_name;
      const size_t len = strnlen(name, strtab.sh_size - sym.st_name);
      std::string n(name, len);
      if (names.count(n)) ++f.defined[n];
    }
  }
  if (!symtab) f.error = "no symbol table (stripped?)";
  return f;
}

std::vector<std::string> Programs() {
  std::vector<std::string> out;
  std::stringstream list(MODE_PROGRAMS);
  for (std::string name; std::getline(list, name, ',');) out.push_back(name);
  return out;
}

std::string BinDir() {
  const char* dir = std::getenv("MODE_BIN_DIR");
  return dir == nullptr ? "" : dir;
}

TEST(StaticPrograms, EveryProgramIsBuilt) {
  namespace fs = std::filesystem;
  ASSERT_FALSE(BinDir().empty());
  std::set<std::string> in_bin;
  for (const fs::directory_entry& e : fs::directory_iterator(BinDir())) {
    in_bin.insert(e.path().filename().string());
  }
  for (const std::string& name : Programs()) EXPECT_TRUE(in_bin.count(name)) << name;
}

TEST(StaticPrograms, EveryProgramIsFullyStaticWithOneOpenSSL) {
  if (!MODE_PROGRAMS_STATIC) GTEST_SKIP() << "sanitizer builds link dynamically";
  namespace fs = std::filesystem;
  // One definition of each means one libcrypto and one libssl in the file.
  const std::set<std::string> names = {"OPENSSL_init_crypto", "OPENSSL_init_ssl",
                                       "curl_easy_perform"};
  int checked = 0;
  for (const fs::directory_entry& e : fs::directory_iterator(BinDir())) {
    if (!e.is_regular_file()) continue;
    const std::string path = e.path().string();
    SCOPED_TRACE(path);
    ++checked;
    ElfFacts f = ReadElf(path, names);
    ASSERT_EQ(f.error, "");
    EXPECT_FALSE(f.interp) << "asks for a program interpreter";
    EXPECT_FALSE(f.dynamic) << "has a dynamic section";
    EXPECT_LE(f.defined["OPENSSL_init_crypto"], 1);
    EXPECT_LE(f.defined["OPENSSL_init_ssl"], 1);
    if (f.defined["curl_easy_perform"] > 0) {
      EXPECT_EQ(f.defined["curl_easy_perform"], 1);
      EXPECT_EQ(f.defined["OPENSSL_init_crypto"], 1);
      EXPECT_EQ(f.defined["OPENSSL_init_ssl"], 1);
    }

    test_support::RunOptions opts;
    opts.args = {path};
    test_support::ProgramRun ldd = test_support::RunProgram("/usr/bin/ldd", "", opts);
    EXPECT_NE((ldd.out + ldd.err).find("not a dynamic executable"), std::string::npos)
        << ldd.out << ldd.err;
  }
  EXPECT_GE(checked, static_cast<int>(Programs().size()));
}

}  // namespace
